#pragma once
// A progress bar whose step throws when it is called with a given text from
// another thread than the one that made it: an exception escaping a task of
// an operation's thread pool.
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/run/progress.h"

namespace kavrin::test {

class FailingStep final : public ProgressBar {
public:
    explicit FailingStep(std::string text) : text_(std::move(text)), owner_(std::this_thread::get_id()) {}
    void step(const std::string& text) override {
        if (text == text_ && std::this_thread::get_id() != owner_) throw std::runtime_error("the step broke");
    }
    void setText(const std::string&) override {}
    void init(std::uint64_t) override {}
    void setMarquee(bool, const std::string&) override {}

private:
    std::string text_;
    std::thread::id owner_;
};

}  // namespace kavrin::test
