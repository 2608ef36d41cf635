/*
 * Checks a thread pool's queueing, failure handling and shutdown, and the function that turns a
 * thread setting, two file counts and a hardware limit into a pool size. The pool tests that look
 * at what tasks wrote first end the pool's scope, reset it or call finish, so the workers are done
 * before the test reads. Failures are followed down two paths: through the future that enqueue
 * returns, and through the log and count that submit feeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/run/thread_pool.h"
#include "support/capture_sink.h"

using namespace kavrin;
using kavrin::test::CapturedLogger;

TEST(ThreadPool, OneWorkerRunsTasksInQueueOrder) {
    // Needs no lock: the single worker is the only writer, and the pool's scope ends before the
    // comparison.
    std::vector<int> order;
    {
        ThreadPool pool(1);
        for (int i = 0; i < 20; ++i) pool.enqueue([&order, i] { order.push_back(i); });
    }
    std::vector<int> expected(20);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
}

TEST(ThreadPool, DestructorRunsEveryQueuedTask) {
    std::atomic<int> done{0};
    {
        ThreadPool pool(2);
        for (int i = 0; i < 10; ++i)
            pool.enqueue([&done] {
                // Keeps tasks waiting when the destructor starts: ten tasks of 2 ms on two workers
                // take about 10 ms, far longer than queueing them.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ++done;
            });
    }
    EXPECT_EQ(done.load(), 10);
}

TEST(ThreadPool, TaskExceptionStaysInItsFuture) {
    ThreadPool pool(2);
    auto failing = pool.enqueue([] { throw std::logic_error("task failed"); });
    auto fine = pool.enqueue([] {});
    EXPECT_THROW(failing.get(), std::logic_error);
    EXPECT_NO_THROW(fine.get());
}

// A submitted task's exception is never lost: it is logged with what the
// task was doing and counted; the other tasks run on.
TEST(ThreadPool, ASubmittedTaskThatFailsIsLoggedAndCounted) {
    CapturedLogger log;
    std::atomic<int> done{0};
    ThreadPool pool(2);
    pool.submit(log.logger, [] { return std::string("reading x"); }, [] { throw std::logic_error("x is gone"); });
    // An int is no std::exception and has no what(), so the log can only name an unknown error.
    pool.submit(log.logger, [] { return std::string("reading y"); }, [] { throw 42; });
    for (int i = 0; i < 5; ++i) pool.submit(log.logger, [] { return std::string("counting"); }, [&done] { ++done; });
    EXPECT_EQ(pool.finish(), 2u);
    EXPECT_EQ(done.load(), 5);
    auto errors = log.sink->texts(spdlog::level::err);
    // Two workers may log the failures in either order, so the texts are sorted before the
    // comparison.
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{"reading x failed due to x is gone",
                                                "reading y failed due to an unknown error"}));
}

TEST(ThreadPool, RefusesTasksOnceShuttingDown) {
    std::string refusal;
    {
        // The optional lets reset() run the destructor at a chosen moment, while the task still
        // loops on the only worker.
        std::optional<ThreadPool> pool(std::in_place, 1);
        pool->enqueue([&] {
            // Keeps queueing until the destructor has begun.
            for (;;) {
                // The refusal's exception is the loop's only way out; without it the task would
                // never end.
                try {
                    pool->enqueue([] {});
                } catch (const std::runtime_error& e) {
                    refusal = e.what();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        pool.reset();
    }
    EXPECT_EQ(refusal, "ThreadPool was shutdown already. No new tasks can be added.");
}

TEST(ThreadPool, DetermineThreadCount) {
    struct Case {
        const char* threads;
        std::uint64_t loose, archives;
        unsigned hw;
        int expected;
    };
    // Leading digits count, so "12x" reads as 12: it stands with 16 hardware threads and is cut to
    // 8 with 8. Zero, text without a number and a number too large to hold give 1.
    const Case cases[] = {
        {"auto", 10, 3, 32, 1},   // loose files predominate
        {"auto", 3, 10, 32, 25},  // capped
        {"auto", 3, 10, 8, 8},
        {"auto", 0, 0, 8, 8},
        {"auto", 0, 0, 64, 25},
        {"auto", 0, 0, 0, 1},  // the platform can't tell
        {"4", 0, 0, 8, 4},
        {"64", 0, 0, 8, 8},
        {"0", 0, 0, 8, 1},
        {"abc", 0, 0, 8, 1},
        {"", 0, 0, 8, 1},
        {"12x", 0, 0, 16, 12},
        {"12x", 0, 0, 8, 8},
        {" 3", 0, 0, 8, 3},
        {"-3", 0, 0, 8, 8},  // wraps around to a large number
        {"99999999999999999999999", 0, 0, 8, 1},
        {"AUTO", 0, 0, 8, 1},  // only the exact text means auto
    };
    CapturedLogger log;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.threads) + " hw=" + std::to_string(c.hw));
        EXPECT_EQ(determineThreadCount(log.logger, {c.loose, c.archives}, c.threads, 0, c.hw), c.expected);
    }
}

TEST(ThreadPool, ThreadCountIsLoggedOnlyWhenItChanges) {
    CapturedLogger log;
    EXPECT_EQ(determineThreadCount(log.logger, {0, 0}, "4", 0, 8), 4);
    // The fourth argument is the count from before; it equals the result here, so this call logs
    // nothing.
    EXPECT_EQ(determineThreadCount(log.logger, {0, 0}, "4", 4, 8), 4);
    EXPECT_EQ(log.sink->texts(spdlog::level::trace), std::vector<std::string>{"thread pool size 4"});
    // Counts records of every level, so the one trace line is all that both calls logged.
    EXPECT_EQ(log.sink->records().size(), 1u);

    // Without a given count, the platform's hardware threads decide.
    unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0, which becomes 1; 64 would become 25.
    int expected = static_cast<int>(std::max(1u, std::min(hw, 25u)));
    EXPECT_EQ(determineThreadCount(log.logger, {0, 0}, "auto", 0), expected);
}
