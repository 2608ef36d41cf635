#pragma once
// A sink that keeps every record, so tests can assert exact messages.
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "foundation/common/logging.h"

namespace kavrin::test {

struct CapturedRecord {
    spdlog::level::level_enum level;
    std::string text;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<CapturedRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // Texts of the records at exactly the given level.
    std::vector<std::string> texts(spdlog::level::level_enum level) {
        std::vector<std::string> out;
        for (auto& r : records())
            if (r.level == level) out.push_back(r.text);
        return out;
    }
    bool contains(spdlog::level::level_enum level, const std::string& text) {
        for (auto& r : records())
            if (r.level == level && r.text == text) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<CapturedRecord> records_;
};

// A trace-level logger writing into a fresh capture sink.
struct CapturedLogger {
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    Logger logger = makeLogger("test", {sink});
};

}  // namespace kavrin::test
