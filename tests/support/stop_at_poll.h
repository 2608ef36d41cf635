#pragma once
// A cancel handler that reports a stop from a given poll on, so that tests
// can stop an operation at a chosen point.
#include <atomic>

#include "foundation/run/progress.h"

namespace kavrin::test {

class StopAtPoll final : public CancelHandler {
public:
    explicit StopAtPoll(int poll) : stopAt(poll) {}
    void cancel() override {}
    void reset() override {}
    bool isCancelled() const override { return ++polls >= stopAt; }
    mutable std::atomic<int> polls{0};
    int stopAt;
};

}  // namespace kavrin::test
