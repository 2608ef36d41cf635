#pragma once
// Progress and stop interfaces every operation holds, with do-nothing forms.
#include <atomic>
#include <cstdint>
#include <string>

namespace kavrin {

class ProgressBar {
public:
    virtual ~ProgressBar() = default;
    virtual void step(const std::string& text) = 0;
    virtual void setText(const std::string& text) = 0;
    virtual void init(std::uint64_t total) = 0;
    virtual void setMarquee(bool on, const std::string& text) = 0;
};

class ProgressNIL final : public ProgressBar {
public:
    void step(const std::string&) override {}
    void setText(const std::string&) override {}
    void init(std::uint64_t) override {}
    void setMarquee(bool, const std::string&) override {}
};

// isCancelled is polled from pool tasks and must be safe from any thread.
class CancelHandler {
public:
    virtual ~CancelHandler() = default;
    virtual void cancel() = 0;
    virtual void reset() = 0;
    virtual bool isCancelled() const = 0;
};

class CancelHandlerNIL final : public CancelHandler {
public:
    void cancel() override {}
    void reset() override {}
    bool isCancelled() const override { return false; }
};

// A cancel handler with a real flag, for front ends and tests.
class CancelFlag final : public CancelHandler {
public:
    void cancel() override { flag_.store(true); }
    void reset() override { flag_.store(false); }
    bool isCancelled() const override { return flag_.load(); }

private:
    std::atomic<bool> flag_{false};
};

}  // namespace kavrin
