#pragma once
// The changes of one run that failed (a move, a copy, a backup, a member
// written): counted where their error lines are logged, so that a run that
// went through but could not make every change says so in its last lines and
// in its exit code. Tasks of a stage add from several threads.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "foundation/common/logging.h"

namespace kavrin {

// A count of one run's failures of one kind, each logged where it is added.
class RunCount {
public:
    void add(std::size_t n = 1) { count_.fetch_add(n, std::memory_order_relaxed); }
    std::size_t count() const { return count_.load(std::memory_order_relaxed); }
    // Every run starts from none.
    void reset() { count_.store(0, std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> count_{0};
};

class FailedChanges : public RunCount {};

// The error lines an operation logs, counted on their way to the front end's
// logger. Each is a change that failed or a place that could not be read;
// a line whose site forgot to count it is counted all the same at the run's
// end, so that a run with an error line never ends as if all went well.
class ErrorLines {
public:
    ErrorLines() = default;
    ErrorLines(const ErrorLines&) = delete;
    ErrorLines& operator=(const ErrorLines&) = delete;

    // The logger the operation logs to: it passes every line on to `target`,
    // which shows what its level lets through, and counts the error lines
    // among them, whatever is shown.
    Logger pass(Logger target) {
        target_ = std::move(target);
        logger_ = makeLogger(target_->name(), {std::make_shared<Sink>(target_, count_)});
        follow();
        return logger_;
    }
    // The error lines since the last reset.
    std::size_t count() const { return count_->count(); }
    // Every run starts from none, and at the level its front end set.
    void reset() {
        count_->reset();
        follow();
    }
    // A stop: nothing more is told, neither by the operation nor through
    // the front end's logger.
    void silence() {
        if (logger_) logger_->set_level(spdlog::level::off);
        if (target_) target_->set_level(spdlog::level::off);
    }

private:
    void follow() {
        if (logger_) logger_->set_level(std::min(target_->level(), spdlog::level::err));
    }

    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        Sink(Logger target, std::shared_ptr<RunCount> count) : target_(std::move(target)), count_(std::move(count)) {}

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            if (msg.level >= spdlog::level::err && msg.level != spdlog::level::off) count_->add();
            target_->log(msg.level, "{}", std::string_view(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override { target_->flush(); }

    private:
        Logger target_;
        std::shared_ptr<RunCount> count_;
    };

    // Shared with the sink: the logger may outlive the operation.
    std::shared_ptr<RunCount> count_ = std::make_shared<RunCount>();
    Logger target_;
    Logger logger_;
};

}  // namespace kavrin
