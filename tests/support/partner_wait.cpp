/*
 * Bounds each wait by a deadline taken once at its start, so that interrupted or repeated looks
 * never extend it. Time is read through one helper, which lets a given clock stand in for the
 * steady one. Waits on a descriptor sleep in poll, in slices; the others look again after a short
 * pause. A child started here leads its own group, which is what lets the wait for it end the
 * whole group.
 */
#include "support/partner_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

extern char** environ;

namespace kavrin::test {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point now(const WaitClock& clock) { return clock ? clock() : Clock::now(); }

// A few milliseconds between two looks; a test's own clock is read instead,
// as it moves on by itself.
void pause(const WaitClock& clock) {
    if (clock) clock();
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Milliseconds left until `deadline`, for poll().
int millisecondsLeft(Clock::time_point deadline, const WaitClock& clock) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now(clock)).count();
    // Capped at a second, so the callers' loops read the clock again at least that often: 120 s
    // left gives 1000, 250 ms gives 250, and a passed deadline gives 0, a look without waiting.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

}  // namespace

std::string withinLimit(std::chrono::seconds limit) { return "within " + std::to_string(limit.count()) + " s"; }

pid_t spawnShell(const std::string& command) {
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return -1;
    // Together with group 0 below, this makes the child's own id its group id.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself; 0 means the child was started.
    return failed ? -1 : pid;
}

bool waitForChild(pid_t pid, int& status, std::chrono::seconds limit, const WaitClock& clock) {
    const auto deadline = now(clock) + limit;
    // Woken as the child ends where the kernel gives it a descriptor;
    // otherwise looked at every few milliseconds.
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        // Looked at before the deadline is checked, so a child that has already ended is reaped
        // even with no time left.
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        // An error other than an interruption, such as a pid that is no child of this process,
        // ends the wait with false and kills nothing.
        if (got == pid || (got < 0 && errno != EINTR)) {
            if (ended >= 0) ::close(ended);
            return got == pid;
        }
        if (got == 0 && now(clock) >= deadline) break;
        if (ended >= 0) {
            pollfd watch{ended, POLLIN, 0};
            ::poll(&watch, 1, millisecondsLeft(deadline, clock));
        } else {
            pause(clock);
        }
    }
    // The child is still unreaped here, so its id can't have passed to another process. The
    // negative id reaches its group, and is used only where the child leads it.
    if (ended >= 0) ::close(ended);
    ::kill(::getpgid(pid) == pid ? -pid : pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) continue;
    return false;
}

bool waitUntil(const std::function<bool()>& ready, std::chrono::seconds limit, const WaitClock& clock) {
    const auto deadline = now(clock) + limit;
    while (!ready()) {
        if (now(clock) >= deadline) return false;
        pause(clock);
    }
    return true;
}

bool waitReadable(int fd, std::chrono::seconds limit, const WaitClock& clock) {
    const auto deadline = now(clock) + limit;
    for (;;) {
        pollfd watch{fd, POLLIN, 0};
        const int n = ::poll(&watch, 1, millisecondsLeft(deadline, clock));
        // A writer that closed counts too: poll reports the hang-up without being asked.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
        if (now(clock) >= deadline) return false;
    }
}

int openFifoForWriting(const std::string& path, std::chrono::seconds limit, const WaitClock& clock) {
    int fd = -1;
    // Without a reader, a non-blocking open fails with ENXIO at once.
    const bool opened = waitUntil(
        [&] {
            // Close-on-exec keeps programs started later from holding the write end open, which
            // would keep the reader from seeing the end.
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // Only ENXIO is worth another try. Any other error, such as a missing path, ends the
            // wait at once with fd still -1, which the check below turns into the answer.
            return fd >= 0 || errno != ENXIO;
        },
        limit, clock);
    if (!opened || fd < 0) return -1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace kavrin::test
