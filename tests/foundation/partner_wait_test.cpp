// A test's wait on another process ends at its limit: the process is ended
// and the wait answers so, where it would otherwise wait for ever.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "support/partner_wait.h"
#include "support/temp_dir.h"

namespace kavrin::test {
namespace {

using std::chrono::seconds;

TEST(PartnerWait, AWaitPastItsLimitEndsTheProcess) {
    const pid_t ended = spawnShell("exit 3");
    ASSERT_GT(ended, 0);
    int status = 0;
    ASSERT_TRUE(waitForChild(ended, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);

    const pid_t waiting = spawnShell("sleep 300");
    ASSERT_GT(waiting, 0);
    EXPECT_FALSE(waitForChild(waiting, status, seconds(0)));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    EXPECT_FALSE(waitUntil([] { return false; }, seconds(0)));
    EXPECT_TRUE(waitUntil([] { return true; }, seconds(0)));
}

TEST(PartnerWait, AFifoNoProcessOpensIsNotWaitedForPastTheLimit) {
    TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(openFifoForWriting(fifo.string(), seconds(0)), -1);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(waitReadable(reader, seconds(0)));
    const int writer = openFifoForWriting(fifo.string(), seconds(0));
    ASSERT_GE(writer, 0);
    EXPECT_EQ(::write(writer, "x", 1), 1);
    EXPECT_TRUE(waitReadable(reader, seconds(0)));
    ::close(writer);
    ::close(reader);
}

}  // namespace
}  // namespace kavrin::test
