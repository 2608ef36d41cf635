#include "foundation/run/stop_signals.h"

#include <atomic>
#include <csignal>
#include <map>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "foundation/run/folder_locks.h"
#include "foundation/run/leftovers.h"

namespace kavrin {

namespace {

std::mutex handlerMutex;
const void* handlerOwner = nullptr;
std::function<void()> handler;
// Taken after handlerMutex, never before it. Never destroyed: owners that
// live until the process ends (a handler's captures) clear their step at exit.
std::mutex& lastStepsMutex = *new std::mutex;
std::map<const void*, std::function<void()>>& lastSteps = *new std::map<const void*, std::function<void()>>;
std::once_flag watcherStarted;
// Which comes first, a stop or the program's own end: the other then waits
// for it (the program) or lets it be (the watcher).
enum : int { Running, Stopping, Ending };
std::atomic<int> endState{Running};
sigset_t startMask = [] {
    sigset_t none;
    sigemptyset(&none);
    return none;
}();

// Whether SIGHUP was left to its default when the stop signals were taken:
// one started with it ignored (nohup) is meant to outlive its terminal.
std::atomic<bool> takesHangup{false};

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (takesHangup) sigaddset(&set, SIGHUP);
    return set;
}

[[noreturn]] void watchStopSignals() {
    auto set = stopSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        // The program is ending with its run done: its own exit code stands.
        int running = Running;
        if (!endState.compare_exchange_strong(running, Stopping)) continue;
        std::lock_guard lock(handlerMutex);
        if (handler) handler();
        // What the run was writing under a temporary name goes with it.
        removeLiveTemporaries();
        // And so do the lock files it made in the folders it was changing.
        removeFolderLockFilesAtStop();
        {
            std::lock_guard steps(lastStepsMutex);
            for (const auto& [owner, step] : lastSteps) step();
        }
        // End the process the way the signal itself would have.
        std::signal(signal, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        std::raise(signal);
        std::_Exit(128 + signal);
    }
}

}  // namespace

void takeStopSignals() {
    std::call_once(watcherStarted, [] {
        // Threads started later inherit the blocked mask, so only the watcher
        // receives the two signals. Blocked, a signal is kept pending for the
        // watcher even where its disposition is to ignore it; the disposition
        // itself, process-wide, stays as inherited.
        struct sigaction hangup {};
        takesHangup = sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN;
        auto set = stopSignals();
        pthread_sigmask(SIG_BLOCK, &set, &startMask);
        std::thread watcher(watchStopSignals);
        // Told apart from the run's threads in the process's thread list.
        pthread_setname_np(watcher.native_handle(), "kavrin-stops");
        watcher.detach();
    });
}

void awaitStopInProgress() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool signalled = sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
                           (takesHangup && sigismember(&pending, SIGHUP) == 1);
    int running = Running;
    if (!signalled && endState.compare_exchange_strong(running, Ending)) return;
    // A stop came first: the watcher ends the process by its signal once
    // its clean-up is done, whatever this thread would have returned.
    for (;;) ::pause();
}

void restoreStartSignalMask() { sigprocmask(SIG_SETMASK, &startMask, nullptr); }

void setStopHandler(const void* owner, std::function<void()> onStop) {
    takeStopSignals();
    std::lock_guard lock(handlerMutex);
    handlerOwner = owner;
    handler = std::move(onStop);
}

void clearStopHandler(const void* owner) {
    std::lock_guard lock(handlerMutex);
    if (handlerOwner != owner) return;
    handlerOwner = nullptr;
    handler = nullptr;
}

void setLastStopStep(const void* owner, std::function<void()> step) {
    std::lock_guard lock(lastStepsMutex);
    lastSteps[owner] = std::move(step);
}

void clearLastStopStep(const void* owner) {
    std::lock_guard lock(lastStepsMutex);
    lastSteps.erase(owner);
}

}  // namespace kavrin
