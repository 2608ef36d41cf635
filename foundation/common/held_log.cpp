/*
 * Keeps log lines in memory until stopHolding takes them; from then on the same logger passes new
 * lines straight to the target. One flag in the sink decides between the two.
 */
#include "foundation/common/held_log.h"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace kavrin {

class HeldLog::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit Sink(Logger target) : target_(std::move(target)) {}
    std::vector<HeldLine> stopHolding() {
        // The base sink holds this mutex around sink_it_, so no line slips in between the flag and
        // the move.
        std::lock_guard lock(mutex_);
        holding_ = false;
        return std::move(lines_);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string text(msg.payload.data(), msg.payload.size());
        if (holding_) lines_.push_back({msg.level, std::move(text)});
        else target_->log(msg.level, "{}", text);
    }
    void flush_() override {}

private:
    Logger target_;
    bool holding_ = true;
    std::vector<HeldLine> lines_;
};

void releaseLines(const Logger& logger, const std::vector<HeldLine>& lines) {
    for (const auto& line : lines) logger->log(line.level, "{}", line.text);
}

HeldLog::HeldLog(Logger target)
    : sink_(std::make_shared<Sink>(target)), logger_(makeLogger(target->name(), {sink_})) {}

// Lines still held when nobody took them are told as they were.
HeldLog::~HeldLog() {
    auto lines = sink_->stopHolding();
    // Holding has ended by now, so these lines reach the target instead of being stored again.
    if (!lines.empty()) releaseLines(logger_, lines);
}

std::vector<HeldLine> HeldLog::stopHolding() { return sink_->stopHolding(); }

}  // namespace kavrin
