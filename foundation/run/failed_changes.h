#pragma once
// The changes of one run that failed (a move, a copy, a backup, a member
// written): counted where their error lines are logged, so that a run that
// went through but could not make every change says so in its last lines and
// in its exit code. Tasks of a stage add from several threads.
#include <atomic>
#include <cstddef>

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

}  // namespace kavrin
