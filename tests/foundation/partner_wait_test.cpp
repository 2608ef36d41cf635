// A test's wait on another process ends at its limit: the process is ended
// and the wait answers so, where it would otherwise wait for ever.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/partner_wait.h"
#include "support/temp_dir.h"

namespace kavrin::test {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A clock for the waits that throws out of one once read a thousand times,
// where a wait that heeds its limit reads it a few: a wait that no longer
// heeds its limit fails its test, where it would hang it. With `step`, each
// reading is that much further on than the one before; without, the steady
// clock's.
WaitClock readAtMost1000(std::optional<seconds> step = {}) {
    auto readings = std::make_shared<int>(0);
    const auto start = Clock::now();
    return [readings, start, step] {
        if (++*readings > 1000) throw std::runtime_error("the wait went on past its limit");
        return step ? start + *step * *readings : Clock::now();
    };
}

TEST(PartnerWait, AWaitPastItsLimitEndsTheProcess) {
    const pid_t ended = spawnShell("exit 3");
    ASSERT_GT(ended, 0);
    int status = 0;
    ASSERT_TRUE(waitForChild(ended, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);

    const pid_t waiting = spawnShell("sleep 300");
    ASSERT_GT(waiting, 0);
    EXPECT_FALSE(waitForChild(waiting, status, seconds(0), readAtMost1000()));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    EXPECT_FALSE(waitUntil([] { return false; }, seconds(0), readAtMost1000()));
    EXPECT_TRUE(waitUntil([] { return true; }, seconds(0), readAtMost1000()));
}

TEST(PartnerWait, AFifoNoProcessOpensIsNotWaitedForPastTheLimit) {
    TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(openFifoForWriting(fifo.string(), seconds(0), readAtMost1000()), -1);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(waitReadable(reader, seconds(0), readAtMost1000()));
    const int writer = openFifoForWriting(fifo.string(), seconds(0), readAtMost1000());
    ASSERT_GE(writer, 0);
    EXPECT_EQ(::write(writer, "x", 1), 1);
    EXPECT_TRUE(waitReadable(reader, seconds(0), readAtMost1000()));
    ::close(writer);
    ::close(reader);
}

// Every wait ends at its limit as its clock tells it, here a clock a second
// further on at each reading: no wait takes the machine's time to end.
TEST(PartnerWait, EveryWaitEndsAtItsLimitNeverPastIt) {
    TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int quiet[2];  // a pipe nothing is written to
    ASSERT_EQ(::pipe(quiet), 0);
    const pid_t sleeper = spawnShell("exec sleep 300");
    ASSERT_GT(sleeper, 0);
    int status = 0;
    const auto limit = seconds(1);
    struct Case {
        const char* what;
        std::function<bool(const WaitClock&)> endsUnready;
    };
    const std::vector<Case> cases{
        {"a condition never met", [&](const WaitClock& clock) { return !waitUntil([] { return false; }, limit, clock); }},
        {"a child that does not end", [&](const WaitClock& clock) { return !waitForChild(sleeper, status, limit, clock); }},
        {"a pipe nothing is written to", [&](const WaitClock& clock) { return !waitReadable(quiet[0], limit, clock); }},
        {"a FIFO no process opens",
         [&](const WaitClock& clock) { return openFifoForWriting(fifo.string(), limit, clock) < 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool ended = false;
        EXPECT_NO_THROW(ended = c.endsUnready(readAtMost1000(seconds(1))));
        EXPECT_TRUE(ended);
    }
    // Ended by its wait; by the test where the wait threw.
    if (::waitpid(sleeper, &status, WNOHANG) == 0) {
        ::kill(-sleeper, SIGKILL);
        ::waitpid(sleeper, &status, 0);
    }
    ::close(quiet[0]);
    ::close(quiet[1]);
}

}  // namespace
}  // namespace kavrin::test
