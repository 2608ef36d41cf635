#include <filesystem>

#include "foundation/common/strings.h"
#include "foundation/run/stop_signals.h"
#include "foundation/settings/settings.h"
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
    // What the run's threads fail at from here on is the stop's own doing
    // (their temporary folder goes next, and no temporary can be made any
    // more): the stop stays the last line.
    log->set_level(spdlog::level::off);
    if (settings) settings->emptyTempFolderAtStop(ModuleScanner);
}

bool Scanner::stopBeforeChange(const std::string& next, std::size_t done, std::size_t total, const char* what) {
    if (!cancelHandler->isCancelled()) return false;
    if (fixRun.stopTold) return true;
    if (what)
        getLogger()->warn("fix stopped before {}: {} of {} {} done, the rest stays where it was", next, done, total,
                          what);
    else
        getLogger()->warn("fix stopped before {}, the rest stays where it was", next);
    fixRun.stopTold = true;
    return true;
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
    listedAddFiles.clear();
    listedAddCrcs.clear();
    foundSampleEntries.clear();
    foundRomEntries.clear();
    usedRomSourceFiles.clear();
    sharedRomSourceFiles.clear();
    usedDiskSourceFiles.clear();
    sharedDiskSourceFiles.clear();
    foundCrcs.clear();
    foundDiskSha1s.clear();
    machineResults.clear();
    fixRun = {};
    dupes.clear();
    // An earlier run may have removed a folder it had made or met.
    knownFolders.clear();
}

std::string Scanner::runFileNote(const FileInfo& entry) const {
    if (!entry.archivePath.empty() || entry.name.empty()) return {};
    std::error_code ec;
    const auto place = std::filesystem::weakly_canonical(entry.name, ec);
    if (ec) return {};
    auto holds = [&](const std::filesystem::path& file) {
        if (file.empty()) return false;
        std::error_code fileError;
        const auto canonical = std::filesystem::weakly_canonical(file, fileError);
        if (fileError) return false;
        const auto below = canonical.lexically_relative(place);
        return !below.empty() && *below.begin() != "..";
    };
    if (holds(datfilePath)) {
        const bool itself = std::filesystem::weakly_canonical(datfilePath, ec) == place && !ec;
        return itself ? "the datfile in use" : "holds the datfile in use";
    }
    for (const auto* file : {&scanFolder, &fixdatFolder, &scanFile, &fixdatFile})
        if (holds(*file)) return "holds this run's result files";
    return {};
}

void Scanner::cleanup() {
    clearScanData();
    progressBar->setMarquee(false, "");
}

}  // namespace kavrin
