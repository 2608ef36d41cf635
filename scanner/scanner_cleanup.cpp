#include <sys/stat.h>

#include <algorithm>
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
    // As a stop through the cancel handler tells it.
    if (fixRanThrough) log->warn("{}", FixRanToItsEnd);
    log->flush();
    progressBar->setMarquee(false, "");
    // What the run's threads fail at from here on is the stop's own doing
    // (their temporary folder goes next, and no temporary can be made any
    // more): the stop stays the last line.
    errorLines.silence();
    if (settings) settings->emptyTempFolderAtStop(ModuleScanner);
}

bool Scanner::stopBeforeChange(const std::string& next, std::size_t done, std::size_t total, const char* what) {
    if (!cancelHandler->isCancelled()) return false;
    if (fixRun.stopTold) return true;
    fixStopLine = what ? fmt::format("fix stopped before {}: {} of {} {} done, the rest stays where it was", next,
                                         done, total, what)
                           : fmt::format("fix stopped before {}, the rest stays where it was", next);
    getLogger()->warn("{}", fixStopLine);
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
    refusedSets.clear();
    setsFoldingTogether.clear();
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

RunFilePlaces::Place RunFilePlaces::placeOf(const fs::path& file) {
    Place place;
    std::error_code ec;
    place.real = fs::weakly_canonical(file, ec);
    if (ec) place.real.clear();
    for (fs::path at = place.real; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0) {
            const FileIdentity identity{info.st_dev, info.st_ino};
            place.lineage.insert(identity);
            if (at == place.real) place.itself = identity;
        }
        if (at == at.root_path()) break;
    }
    return place;
}

RunFilePlaces::RunFilePlaces(const fs::path& datfile, const std::vector<fs::path>& results) {
    if (!datfile.empty()) datfile_ = placeOf(datfile);
    for (const auto& file : results)
        if (!file.empty()) results_.push_back(placeOf(file));
}

bool RunFilePlaces::holds(const fs::path& entry, const struct stat& info, const Place& place) {
    if (place.real.empty() || !place.lineage.count(FileIdentity{info.st_dev, info.st_ino})) return false;
    // A folder can't be a second name of another; a file with more than
    // one name may be another name of the run's file, which its path tells.
    if (S_ISDIR(info.st_mode) || info.st_nlink <= 1) return true;
    std::error_code ec;
    const auto real = fs::weakly_canonical(entry, ec);
    if (ec) return false;
    const auto below = place.real.lexically_relative(real);
    return !below.empty() && *below.begin() != "..";
}

std::string RunFilePlaces::note(const FileInfo& entry, const std::optional<SourceState>& listed) const {
    if (!entry.archivePath.empty() || entry.name.empty()) return {};
    if (listed) {
        const FileIdentity identity{listed->device, listed->inode};
        const auto inLineage = [&](const Place& place) { return place.lineage.count(identity) != 0; };
        if (!(datfile_ && inLineage(*datfile_)) && std::none_of(results_.begin(), results_.end(), inLineage))
            return {};
    }
    struct stat info {};
    if (::stat(entry.name.c_str(), &info) != 0) return {};
    if (datfile_ && holds(entry.name, info, *datfile_)) {
        const bool itself = datfile_->itself == FileIdentity{info.st_dev, info.st_ino};
        return itself ? "the datfile in use" : "holds the datfile in use";
    }
    for (const auto& place : results_)
        if (holds(entry.name, info, place)) return "holds this run's result files";
    return {};
}

RunFilePlaces Scanner::runFilePlaces() const {
    return RunFilePlaces(datfilePath, {scanFolder, fixdatFolder, scanFile, fixdatFile});
}

void Scanner::cleanup() {
    clearScanData();
    progressBar->setMarquee(false, "");
}

}  // namespace kavrin
