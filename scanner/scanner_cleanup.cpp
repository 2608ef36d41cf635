#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "foundation/settings.h"
#include "foundation/strings.h"
#include "model/view_builder.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// The Scanner whose preparation ran last. The watcher reads it under the
// mutex, and a Scanner that goes away removes itself under the same mutex,
// so a stop request never reaches a destroyed Scanner.
std::mutex activeScannerMutex;
Scanner* activeScanner = nullptr;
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
        std::lock_guard lock(activeScannerMutex);
        if (activeScanner) activeScanner->stopOnSignal();
        // End the process the way the signal itself would have.
        std::signal(signal, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        std::raise(signal);
        std::_Exit(128 + signal);
    }
}

}  // namespace

void Scanner::registerStopHandler() {
    std::call_once(watcherStarted, [] {
        // Threads started later (the stage pools) inherit the blocked mask, so
        // only the watcher receives the two signals.
        auto set = stopSignals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread(watchStopSignals).detach();
    });
    std::lock_guard lock(activeScannerMutex);
    activeScanner = this;
}

void Scanner::unregisterStopHandler() {
    std::lock_guard lock(activeScannerMutex);
    if (activeScanner == this) activeScanner = nullptr;
}

void Scanner::stopOnSignal() {
    // Stage tasks may still run: their data stay; the process ends next.
    auto log = getLogger();
    log->info("scanning stopped, cleaning up...");
    log->flush();
    progressBar->setMarquee(false, "");
    std::error_code ec;
    fs::current_path(getExeFolder(), ec);
    if (settings) settings->removeTempFolder(ModuleScanner, log);
}

void Scanner::clearScanData() {
    romSetLocations.clear();
    sampleSetLocations.clear();
    romSetOccurrences.clear();
    sampleSetOccurrences.clear();
    movedSetPaths.clear();
    unneededFiles.clear();
    unneededMembers.clear();
    wrongNamedSets.clear();
    wrongNamedDiskContainers.clear();
    unneededSampleFiles.clear();
    unneededSampleMembers.clear();
    wrongNamedSampleSets.clear();
    preferredRomPaths.clear();
    preferredSamplePaths.clear();
    preferredDiskPaths.clear();
    fixSourcesByItem.clear();
    fixSourcesByPath.clear();
    foundSampleEntries.clear();
    foundRomEntries.clear();
    usedRomSourceFiles.clear();
    sharedRomSourceFiles.clear();
    usedDiskSourceFiles.clear();
    sharedDiskSourceFiles.clear();
    foundCrcs.clear();
    foundDiskSha1s.clear();
    machineResults.clear();
    keptFiles.clear();
    dupes.clear();
}

void Scanner::cleanup() {
    clearScanData();
    progressBar->setMarquee(false, "");
    fs::current_path(getExeFolder());
}

}  // namespace kavrin
