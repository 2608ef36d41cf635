#pragma once
// Lets the threads that match one run's sources take turns at reading: one
// file is read at a time (a disk that seeks serves one reader best), while
// the others hash what they have read.
#include <atomic>
#include <mutex>

namespace kavrin {

class ReadTurn {
public:
    // Makes `turn` the one this thread's reads wait for, for the scope.
    class Use {
    public:
        explicit Use(ReadTurn& turn);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        ReadTurn* previous_;
    };

    // Holds this thread's turn, when it has one, until released or gone. A
    // thread that holds it already holds it on: nothing waits.
    class Hold {
    public:
        Hold();
        ~Hold() { release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        void release();

    private:
        ReadTurn* held_ = nullptr;
    };

    // Threads waiting for the turn now.
    int waiting() const { return waiting_.load(); }

private:
    std::mutex mutex_;
    std::atomic<int> waiting_{0};
};

}  // namespace kavrin
