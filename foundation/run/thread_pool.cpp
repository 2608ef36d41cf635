/*
 * Workers take tasks from a shared queue under one mutex and run them with it released. Shutdown
 * sets a flag under that mutex, wakes the workers and joins them, but a worker leaves only once
 * the queue is empty, so queued tasks still run. Separate functions turn the thread setting into a
 * pool size.
 */
#include "foundation/run/thread_pool.h"

#include <algorithm>
#include <stdexcept>

namespace kavrin {

ThreadPool::ThreadPool(int count) {
    workers_.reserve(static_cast<std::size_t>(std::max(count, 0)));
    try {
        for (int i = 0; i < count; ++i) workers_.emplace_back([this] { workerLoop(); });
    } catch (...) {
        // The destructor doesn't run when the constructor throws, and destroying a joinable thread
        // would terminate the process.
        stopAndJoin();
        throw;
    }
}

ThreadPool::~ThreadPool() { stopAndJoin(); }

void ThreadPool::stopAndJoin() {
    {
        // Without the lock, a worker could test the flag, miss the notification and then sleep on.
        std::lock_guard lock(mutex_);
        stop_.exchange(true);
    }
    condition_.notify_all();
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
}

std::size_t ThreadPool::finish() {
    stopAndJoin();
    // Read after the join, when no worker can add to it.
    return failures_.load();
}

void ThreadPool::fail(const Logger& logger, const std::string& what, const std::string& reason) {
    ++failures_;
    if (logger) logger->error("{} failed due to {}", what, reason);
}

void ThreadPool::push(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stop_) throw std::runtime_error("ThreadPool was shutdown already. No new tasks can be added.");
        tasks_.push_back(std::move(task));
    }
    condition_.notify_one();
}

void ThreadPool::workerLoop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            condition_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            if (stop_ && tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // An exception escaping here would end the process; enqueue and submit wrap their
        // callables to catch it.
        task();
    }
}

int determineThreadCount(const Logger& logger, std::pair<std::uint64_t, std::uint64_t> counts,
                         const std::string& threads, int previous) {
    return determineThreadCount(logger, counts, threads, previous, std::thread::hardware_concurrency());
}

int determineThreadCount(const Logger& logger, std::pair<std::uint64_t, std::uint64_t> counts,
                         const std::string& threads, int previous, unsigned hardwareThreads) {
    const unsigned long hw = hardwareThreads;
    unsigned long n = 0;
    if (threads == "auto") {
        n = counts.first > counts.second ? 1 : hw;
        n = std::min(n, 25UL);
    } else {
        // strtoul's reading: leading blanks allowed, trailing characters
        // ignored, a minus sign wraps around.
        try {
            n = std::stoul(threads);
        } catch (const std::exception&) {
            n = 0;
        }
    }
    // With 8 hardware threads, "64" gives 8, "-1" wraps to a huge number and gives 8 too, and "0"
    // ends as 1.
    unsigned long result = std::min(n, hw);
    if (result == 0) result = 1;
    const int size = static_cast<int>(result);
    if (size != previous) logger->trace("thread pool size {}", size);
    return size;
}

}  // namespace kavrin
