#pragma once
// A test waits on another process (one it started, or a run held at a FIFO)
// only so long: past a limit far beyond what any such wait takes, reached
// only when something is wrong, the wait ends, the process waited on is
// ended, and the test fails saying what it waited for, where it would
// otherwise wait for ever.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace kavrin::test {

// For another process to reach a point: a FIFO opened, a report written.
inline constexpr std::chrono::seconds kPartnerLimit{120};
// For a whole run of a program (or a tool) to end.
inline constexpr std::chrono::seconds kRunLimit{600};

// What a wait reads the time from: the steady clock, unless a test of the
// waits themselves gives one of its own (empty: the steady clock).
using WaitClock = std::function<std::chrono::steady_clock::time_point()>;

// "within 120 s": for the failure lines.
std::string withinLimit(std::chrono::seconds limit);

// Starts "/bin/sh -c <command>" as the leader of a process group of its own,
// so that what it starts ends with it. The child's id, or -1.
pid_t spawnShell(const std::string& command);

// Waits for the child `pid` to end and reaps it into `status` (as waitpid
// gives it). Past `limit`, kills it with SIGKILL (its whole group where it
// leads one), reaps it and answers false.
bool waitForChild(pid_t pid, int& status, std::chrono::seconds limit = kPartnerLimit, const WaitClock& clock = {});

// Calls `ready` every few milliseconds until it answers true; false once
// `limit` has passed without.
bool waitUntil(const std::function<bool()>& ready, std::chrono::seconds limit = kPartnerLimit,
               const WaitClock& clock = {});

// Waits until `fd` has something to read or its writer has closed it; false
// once `limit` has passed without.
bool waitReadable(int fd, std::chrono::seconds limit = kPartnerLimit, const WaitClock& clock = {});

// Opens the FIFO `path` for writing (O_WRONLY, blocking writes) once a reader
// has it open; -1 once `limit` has passed without one.
int openFifoForWriting(const std::string& path, std::chrono::seconds limit = kPartnerLimit,
                       const WaitClock& clock = {});

}  // namespace kavrin::test
