#include "foundation/run/read_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/archives/archive_entry_file.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"

using namespace kavrin;
using kavrin::test::CapturedLogger;
using kavrin::test::TempDir;
using kavrin::test::writeFile;

// Threads that share a turn hold it one at a time, a hold inside a hold
// waits for nothing, and a thread without a turn is never held up.
TEST(ReadTurn, OneHolderAtATime) {
    ReadTurn turn;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    auto work = [&] {
        ReadTurn::Use use(turn);
        for (int i = 0; i < 2000; ++i) {
            ReadTurn::Hold outer;
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            {
                ReadTurn::Hold nested;
                nested.release();
            }
            --inside;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back(work);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(most.load(), 1);

    // The same, told without depending on timing: a second thread waits
    // until the first lets the turn go, a hold inside the first's does not.
    ReadTurn::Use use(turn);
    auto held = std::make_unique<ReadTurn::Hold>();
    std::atomic<bool> entered{false};
    std::thread second([&] {
        ReadTurn::Use secondUse(turn);
        ReadTurn::Hold hold;
        entered = true;
    });
    while (turn.waiting() == 0 && !entered) std::this_thread::yield();
    EXPECT_FALSE(entered.load());
    {
        ReadTurn::Hold nested;
    }
    EXPECT_FALSE(entered.load());
    held.reset();
    second.join();
    EXPECT_TRUE(entered.load());

    ReadTurn::Hold again;
    bool ran = false;
    std::thread outside([&] {
        ReadTurn::Hold none;
        ran = true;
    });
    outside.join();
    EXPECT_TRUE(ran);
}

// A loose file's hash waits while another thread holds the turn, and gives
// the turn back when it is done, whether the file is read in one piece or
// in several.
TEST(ReadTurn, HashingALooseFileTakesTheTurn) {
    TempDir dir;
    CapturedLogger log;
    for (std::size_t size : {std::size_t{5}, std::size_t{20} << 20}) {
        SCOPED_TRACE(size);
        const auto path = dir / std::to_string(size);
        writeFile(path, std::string(size, 'x'));
        ReadTurn turn;
        ReadTurn::Use use(turn);
        std::atomic<bool> done{false};
        std::string sha1;
        auto held = std::make_unique<ReadTurn::Hold>();
        std::thread hasher([&] {
            ReadTurn::Use hasherUse(turn);
            ArchiveEntryFile entry(path, log.logger);
            sha1 = entry.getSha1();
            done = true;
        });
        // Once the hasher waits for the turn (or, without one, is done),
        // the hash cannot be done before the turn goes.
        while (turn.waiting() == 0 && !done) std::this_thread::yield();
        EXPECT_FALSE(done.load());
        held.reset();
        hasher.join();
        EXPECT_TRUE(done.load());
        EXPECT_EQ(sha1.size(), 40u);
        // Free again: this hold does not wait.
        ReadTurn::Hold again;
    }
    EXPECT_TRUE(log.sink->records().empty());
}
