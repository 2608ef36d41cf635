#include "foundation/run/stop_signals.h"

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "foundation/run/folder_locks.h"
#include "foundation/run/leftovers.h"

namespace kavrin {

namespace {

std::mutex handlerMutex;
const void* handlerOwner = nullptr;
std::function<void()> handler;
std::once_flag watcherStarted;

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

[[noreturn]] void watchStopSignals() {
    auto set = stopSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        std::lock_guard lock(handlerMutex);
        if (handler) handler();
        // What the run was writing under a temporary name goes with it.
        removeLiveTemporaries();
        // And so do the lock files it made in the folders it was changing.
        removeFolderLockFilesAtStop();
        // End the process the way the signal itself would have.
        std::signal(signal, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        std::raise(signal);
        std::_Exit(128 + signal);
    }
}

}  // namespace

void setStopHandler(const void* owner, std::function<void()> onStop) {
    std::call_once(watcherStarted, [] {
        // Threads started later (the stage pools) inherit the blocked mask, so
        // only the watcher receives the two signals.
        auto set = stopSignals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread(watchStopSignals).detach();
    });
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

}  // namespace kavrin
