#pragma once
// A fixed set of worker threads over one first-in first-out task queue. A
// parallel stage builds its own pool, enqueues one task per item and lets the
// pool go out of scope, which runs every queued task before it returns.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/common/logging.h"

namespace kavrin {

class ThreadPool {
public:
    // Starts count workers (at least one is expected). When a worker can't
    // be started, the ones already running are stopped and joined and the
    // system error is raised.
    explicit ThreadPool(int count);
    // Runs every task queued so far, then joins the workers. Must not be
    // called from one of the pool's own tasks.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues the callable; its exception, if any, is kept in the future.
    // Throws std::runtime_error once the pool is shutting down.
    template <class F>
    std::future<void> enqueue(F&& callable) {
        auto task = std::make_shared<std::packaged_task<void()>>(std::forward<F>(callable));
        auto future = task->get_future();
        push([task] { (*task)(); });
        return future;
    }

    // Queues a task whose exception is never lost: it is logged at error
    // level as "<what> failed due to <reason>" and counted. `what` (a
    // callable giving the text) tells what the task was doing; it is asked
    // only when the task fails.
    template <class F, class What>
    void submit(const Logger& logger, What what, F&& callable) {
        push([this, logger, what = std::move(what), task = std::forward<F>(callable)]() mutable {
            runGuarded(logger, what, task);
        });
    }

    // Runs the callable at once, its exception logged and counted as those
    // of submitted tasks are: one task may so do the work of many small ones
    // whose hand-over would cost more than they do.
    template <class F, class What>
    void runGuarded(const Logger& logger, const What& what, F& callable) {
        try {
            callable();
        } catch (const std::exception& e) {
            fail(logger, what(), e.what());
        } catch (...) {
            fail(logger, what(), "an unknown error");
        }
    }

    // Runs every task queued so far and joins the workers (as the destructor
    // does); answers how many submitted tasks failed.
    std::size_t finish();

private:
    void push(std::function<void()> task);
    void fail(const Logger& logger, const std::string& what, const std::string& reason);
    void workerLoop();
    void stopAndJoin();

    std::vector<std::thread> workers_;
    std::deque<std::function<void()>> tasks_;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> failures_{0};
};

// Hands the items of a list to a pool in batches, one task per batch, for
// work per item too short to be worth a task of its own. Each item still runs
// guarded on its own (what(item) names it in a failure). The list must not
// reallocate while tasks run: reserve it for every item beforehand.
template <class Item, class What, class Work>
class BatchedSubmitter {
public:
    BatchedSubmitter(ThreadPool& pool, Logger logger, std::vector<Item>& items, std::size_t batchSize, What what,
                     Work work)
        : pool_(pool),
          logger_(std::move(logger)),
          items_(items),
          batchSize_(batchSize),
          what_(std::move(what)),
          work_(std::move(work)) {}

    // Called after each item added to the list.
    void added() {
        if (items_.size() - handedOver_ >= batchSize_) flush();
    }

    // Hands over what was added since the last batch.
    void flush() {
        if (handedOver_ == items_.size()) return;
        Item* first = items_.data() + handedOver_;
        Item* last = items_.data() + items_.size();
        handedOver_ = items_.size();
        // The task holds copies: it never needs the submitter.
        pool_.submit(
            logger_, [what = what_, first] { return what(*first) + " and the next ones"; },
            [pool = &pool_, logger = logger_, what = what_, work = work_, first, last] {
                for (Item* item = first; item != last; ++item) {
                    auto run = [&work, item] { work(*item); };
                    pool->runGuarded(logger, [&what, item] { return what(*item); }, run);
                }
            });
    }

private:
    ThreadPool& pool_;
    Logger logger_;
    std::vector<Item>& items_;
    std::size_t batchSize_;
    What what_;
    Work work_;
    std::size_t handedOver_ = 0;
};

// Pool size for a stage: "auto" gives the hardware threads capped at 25, or
// one thread when loose files (counts.first) outnumber archives
// (counts.second); a number gives that many, never more than the hardware
// threads and at least one. Logs the size at trace level when it differs
// from previous.
int determineThreadCount(const Logger& logger, std::pair<std::uint64_t, std::uint64_t> counts,
                         const std::string& threads, int previous);
// The same with the hardware thread count given (0: unknown).
int determineThreadCount(const Logger& logger, std::pair<std::uint64_t, std::uint64_t> counts,
                         const std::string& threads, int previous, unsigned hardwareThreads);

}  // namespace kavrin
