#include <filesystem>

#include "foundation/settings.h"
#include "foundation/stop_signals.h"
#include "foundation/strings.h"
#include "model/view_builder.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

void Scanner::registerStopHandler() {
    setStopHandler(this, [this] { stopOnSignal(); });
}

void Scanner::unregisterStopHandler() { clearStopHandler(this); }

void Scanner::stopOnSignal() {
    // Stage tasks may still run: their data stay; the process ends next.
    auto log = getLogger();
    log->info("scanning stopped, cleaning up...");
    log->flush();
    progressBar->setMarquee(false, "");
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
    // An earlier run may have removed a folder it had made or met.
    knownFolders.clear();
}

void Scanner::cleanup() {
    clearScanData();
    progressBar->setMarquee(false, "");
}

}  // namespace kavrin
