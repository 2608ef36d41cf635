#include <algorithm>
#include <chrono>
#include <utility>
#include <fmt/ranges.h>

#include <pugixml.hpp>

#include "foundation/archives/archive_factory.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/run/folder_locks.h"
#include "foundation/files/interrupted_runs.h"
#include "foundation/files/run_journal.h"
#include "foundation/files/user_files.h"
#include "foundation/run/leftovers.h"
#include "foundation/settings/settings.h"
#include "foundation/common/strings.h"
#include "foundation/common/user_regex.h"
#include "foundation/settings/xml_file.h"
#include "foundation/archives/archive_entry_file.h"
#include "model/datfile.h"
#include "model/datfile_open.h"
#include "model/machine.h"
#include "model/view_builder.h"
#include "model/view_items.h"
#include "model/views.h"
#include "scanner/scan_helpers.h"
#include "scanner/scanner.h"
#include "foundation/run/output_file.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

struct UnnamedItems {
    ItemNameMap<ItemSource<Rom>> fixableRoms;
    ItemNameMap<ItemSource<Rom>> wrongRoms;
    ItemNameMap<ItemSource<Disk>> fixableDisks;
    ItemNameMap<ItemSource<Disk>> wrongDisks;
    ItemNameMap<ItemSource<Sample>> wrongSamples;
};

// Moves the entries of items whose name is empty (no file can bear it).
template <typename Map>
void setAside(Map& from, Map& to) {
    for (auto it = from.begin(); it != from.end();) {
        if (it->first.empty()) to.insert(from.extract(it++));
        else ++it;
    }
}

}  // namespace


void Scanner::setPattern(const std::string& text) {
    pattern = normalizeDestinationPattern(datFile.get(), text);
}

void Scanner::logProgress(const std::shared_ptr<Machine>& view, const std::string& text) {
    auto log = getLogger();
    if (!view || !log->should_log(spdlog::level::trace)) return;
    auto list = view->getSoftwareListName();
    if (list.empty())
        log->trace("{} {} [{}]", text, view->getDescription(), view->getName());
    else
        log->trace("{} [{}] {}[{}]", text, list, view->getDescription(), view->getName());
}

std::vector<FolderUse> Scanner::folderUses() const {
    const auto access = fix ? FolderAccess::Write : FolderAccess::Read;
    std::vector<FolderUse> uses;
    for (const auto* paths : {&romPaths, &samplePaths, &addPaths})
        for (const auto& path : *paths) uses.push_back({path, access});
    if (fix || backupAsAddPath) uses.push_back({backupPath, access});
    return uses;
}

bool Scanner::lockAhead(std::string& failure, RunOutcome& outcome) {
    aheadLocks.reset();
    auto locks = std::make_shared<FolderLocks>();
    aheadUses = folderUses();
    if (!locks->acquire(aheadUses, failure)) {
        outcome = locks->failureOutcome();
        return false;
    }
    aheadLocks = std::move(locks);
    return true;
}

RunOutcome Scanner::run() {
    auto log = getLogger();
    auto cancelled = [this] { return cancelHandler->isCancelled(); };
    failedChanges.reset();
    errorLines.reset();
    fixStopLine.clear();
    fixRanThrough = false;
    // Without a machine every file would count as unneeded.
    if (datFile && refuseEmptyDatFile(*datFile, pathText(datfilePath), log)) return RunOutcome::DatfileRefused;
    if (outputsMeetRunFiles(datfilePath)) return RunOutcome::PathsRefused;

    // Held until the run returns.
    auto locks = std::move(aheadLocks);
    const auto uses = folderUses();
    if (locks && aheadUses != uses) locks.reset();
    if (!locks) {
        locks = std::make_shared<FolderLocks>();
        if (std::string failure; !locks->acquire(uses, failure)) {
            log->error("{}", failure);
            return locks->failureOutcome();
        }
    }
    // Not every fix walks the backup path; what an interrupted run left
    // there goes now.
    unremovedLeftovers.reset();
    if (fix) removeLeftovers(backupPath, log, &unremovedLeftovers);
    // What the door of an interrupted run set aside goes back under its name
    // before anything is walked: a set's archive among it is the set's again.
    if (fix) {
        std::vector<fs::path> given;
        for (const auto* folders : {&romPaths, &samplePaths, &addPaths})
            for (const auto& folder : *folders) given.emplace_back(folder);
        settleInterruptedRuns(given, log);
    }

    if (!prepare()) return RunOutcome::NothingSelected;
    // Stopped while the views were built: nothing was looked at.
    if (cancelled()) return RunOutcome::Stopped;
    // A fix would put such sets where no rom path reaches, set by set.
    if (fix && patternLeadsOutside()) {
        cleanup();
        return RunOutcome::PathsRefused;
    }
    readFastScanInformation();
    log->info("scan process start");
    auto start = std::chrono::steady_clock::now();
    findIssues();
    log->info("scan process end, took {}", formatDuration(getElapsedMilliseconds(start)));

    UsedFixSources usedFixSources;
    RelocatedFiles relocatedFiles;
    start = std::chrono::steady_clock::now();
    // An error line of the scan that no count took is a task that failed
    // all the same: what it was to look at may be missing from the findings.
    if (const auto counted = failedTasks + unreadPlaces.count() + failedChanges.count(); errorLines.count() > counted)
        failedTasks += errorLines.count() - counted;
    // Findings with a gap are reported, never acted on.
    const std::size_t incomplete = failedTasks + unreadPlaces.count();
    const bool fixing = fix && incomplete == 0;
    // What no fix told is told as the scan met it.
    auto tellHeld = [&] {
        for (const auto& [file, lines] : heldFindingLines) releaseLines(log, lines);
        heldFindingLines.clear();
    };
    if (!fixing) tellHeld();
    if (fix && !fixing) {
        log->error("the scan is incomplete ({}), nothing is fixed", incompleteness());
        // The fix asked for is not done: the run must not end as if it were.
        failedChanges.add();
    }
    // Each set archive the fix changes is written once: its changes wait in
    // its stage until the fix is through with it, or until data the stage
    // holds would be removed elsewhere.
    struct Staging {
        Scanner& scanner;
        bool on;
        bool end() {
            if (!std::exchange(on, false)) return true;
            const bool placed = scanner.commitStaged();
            endStagingArchives(scanner.stagingSession);
            return placed;
        }
        ~Staging() {
            if (on) endStagingArchives(scanner.stagingSession);
        }
    } staging{*this, fixing && !cancelled()};
    stagingSession = 0;
    if (staging.on) {
        const auto folders = collectionFolders();
        stagingSession = beginStagingArchives({folders.begin(), folders.end()});
    }
    if (fixing && !cancelled()) {
        log->info("fix process start");
        fixSets(usedFixSources, relocatedFiles);
        // A stop right after the last set is a stop before the first backup.
        stopBeforeChange("its first backup", machineResults.size(), machineResults.size(), "sets");
    }
    tellHeld();
    const bool asked = fix;
    fix = fixing;
    if (!cancelled()) cleanupUnneeded();
    fix = asked;
    if (fixing) {
        // A stop while what is of no use was sorted out comes before the first backup.
        if (!stopBeforeChange("its first backup")) backupAndRemoveUsed(usedFixSources, relocatedFiles);
        // The staged set archives take their places, the fix's last change;
        // a stop that removed stages before they did cut it short.
        const bool placed = staging.end();
        fixRanThrough = !fixRun.stopTold && (placed || !cancelled());
        if (!cancelled()) forgetVanishedDupes();
        // A stopped fix said where it stopped.
        if (!cancelled()) log->info("fix process end, took {}", formatDuration(getElapsedMilliseconds(start)));
        if (!cancelled()) findIssuesAfterFix();
        tellHeld();
    }
    // Stopped once the fix made its last change: no change was left to stop.
    if (cancelled() && fixRanThrough) {
        fixStopLine = FixRanToItsEnd;
        log->warn("{}", fixStopLine);
    }
    const bool saved = cancelled() || saveOutput();
    cleanup();
    if (cancelled()) return RunOutcome::Stopped;
    // Nothing changes any more: the lock files in the changed folders go,
    // and one that can't is a failed change of the run's.
    locks->releaseInside(log, failedChanges);
    // Every error line is counted, where it was logged or here: one since
    // the fix began as a change that failed, one of a scan as its task.
    if (fix) {
        if (const auto counted = incomplete + failedChanges.count(); errorLines.count() > counted)
            failedChanges.add(errorLines.count() - counted);
    } else if (const auto counted = failedTasks + unreadPlaces.count() + failedChanges.count();
               errorLines.count() > counted) {
        failedTasks += errorLines.count() - counted;
    }
    if (!saved) return RunOutcome::WriteFailed;
    // A scan that could not look everywhere says so last, and ends as a run
    // with failures: its result lacks what those places hold.
    if (!fix && failedTasks + unreadPlaces.count() != 0) {
        log->error("the scan is incomplete ({}; see the error lines above)", incompleteness());
        return RunOutcome::ChangesFailed;
    }
    if (const auto failed = failedChanges.count(); failed != 0) {
        log->error("{} of the fix's changes failed (see the error lines above); what they would have changed stays "
                   "where it was",
                   failed);
        return RunOutcome::ChangesFailed;
    }
    return RunOutcome::Ran;
}

bool Scanner::commitStaged(const std::vector<std::string>& only, std::vector<std::string>* committed) {
    std::vector<fs::path> placed;
    const auto failures =
        commitStagedArchives(stagingSession, std::vector<fs::path>(only.begin(), only.end()), &placed);
    if (committed)
        for (const auto& archive : placed) committed->push_back(archive.string());
    // A stop removed the stages, as it removes every temporary: their
    // archives stay as they were, and that is no failure.
    if (!cancelHandler->isCancelled())
        for (const auto& [archive, reason] : failures) {
            getLogger()->error("can't replace {} due to {}", archive.string(), reason);
            failedChanges.add();
        }
    if (!failures.empty()) fixRun.stageFailed = true;
    return failures.empty();
}

std::string Scanner::incompleteness() const {
    // Each gap once: a place that could not be read is no failed task too.
    std::vector<std::string> parts;
    if (failedTasks != 0) parts.push_back(fmt::format("{} of its tasks failed", failedTasks));
    if (const auto unread = unreadPlaces.count(); unread != 0)
        parts.push_back(fmt::format("{} places could not be read", unread));
    return fmt::format("{}", fmt::join(parts, ", "));
}

void Scanner::findIssues() {
    auto cancelled = [this] { return cancelHandler->isCancelled(); };
    if (!cancelled()) analyzePaths();
    if (!cancelled()) determinePreferredPaths();
    if (!cancelled()) testFoundUnneeded();
    if (!cancelled()) choosePredominantType();
    if (!cancelled()) detectDupes();
    if (!cancelled()) scanMachines();
    if ((missingFound || addPathRemove || (fix && (wrongNamedReadAcross() || rarSetToRewrite()))) && !cancelled() &&
        (backupAsAddPath || !addPaths.empty()))
        scanBackupAndAddPaths();
    if (!cancelled()) updateMissingInformation();
}

bool Scanner::wrongNamedReadAcross() const {
    // Where folders predominate, or the set lies in more than one container,
    // a wrong-named member is decoded out of its archive rather than renamed
    // inside it: when it proves damaged, its content's other places serve.
    for (const auto& [fullName, record] : machineResults) {
        auto locations = romSetLocations.find(fullName);
        const bool across = predominantType == ArchiveType::Uncompressed ||
                            (locations != romSetLocations.end() && locations->second.size() > 1);
        if (!across) continue;
        auto inArchive = [](const auto& wrongNamed) {
            return std::any_of(wrongNamed.begin(), wrongNamed.end(),
                               [](const auto& entry) { return !entry.second.source.archivePath.empty(); });
        };
        if (inArchive(record.wrongNamedRoms) || inArchive(record.wrongNamedDisks)) return true;
    }
    return false;
}

bool Scanner::rarSetToRewrite() const {
    // A member that proves damaged then is no source: its content's other
    // places serve.
    for (const auto& [fullName, record] : machineResults) {
        if (!record.hasIssues()) continue;
        auto locations = romSetLocations.find(fullName);
        if (locations == romSetLocations.end()) continue;
        if (std::any_of(locations->second.begin(), locations->second.end(), [](const std::string& place) {
                return getArchiveTypeByExtension(place) == ArchiveType::Rar;
            }))
            return true;
    }
    return false;
}

void Scanner::findIssuesAfterFix() {
    // Sets found whole and in their place are no fix's business: they stay
    // as found, and only the others are looked at again.
    std::set<std::string> touched;
    for (const auto& [name, record] : machineResults)
        if (record.hasIssues() || dupes.count(name) || wrongNamedSets.count(name) || wrongNamedSampleSets.count(name))
            touched.insert(name);
    if (touched.empty() && unneededFiles.empty() && unneededSampleFiles.empty()) return;
    getLogger()->info("scanning the fixed sets");
    resetFindings();
    const bool reusable = fastScanAvailable;
    auto known = std::move(fastScanNames);
    fastScanNames = std::move(touched);
    fastScanAvailable = true;
    findIssues();
    // What is left is reported as a scan without "--fix" reports it.
    fix = false;
    if (!cancelHandler->isCancelled()) cleanupUnneeded();
    fix = true;
    fastScanNames = std::move(known);
    fastScanAvailable = reusable;
}

void Scanner::resetFindings() {
    missingFound = false;
    clearScanData();
    threadCount = 0;
    predominantType = ArchiveType::Zip;
    containerTypeCounts.clear();
    foundEntryKinds.clear();
    containerTypeCounts[ArchiveType::Uncompressed] = 0;
    for (int type : viewBuilder->archiveTypes) containerTypeCounts[type] = 0;
}

// The archives of the sets whose roms a fix adds or renames, each a zip or
// 7z at its set's name in the rom path it belongs to: noted ahead in the
// run's journal, with one sync for them all, so that each one a fix
// replaces finds its note on disk already rather than syncing the journal
// once an archive. A note ahead that no replacement takes up settles. Only
// a set the scan found a 7z of is looked for one: a 7z come since is noted
// at its replacement, with a sync of its own.
namespace {

void noteSetArchivesAhead(const std::unordered_map<std::string, MachineScanResult>& results,
                          const PreferredPathMap& romLocations, const SetLocationMap& found) {
    std::vector<std::pair<fs::path, SourceState>> ahead;
    for (const auto& [name, result] : results) {
        if (result.wholeSetMissing.load() || (result.fixableMissingRoms.empty() && result.wrongNamedRoms.empty()))
            continue;
        const auto location = romLocations.find(name);
        if (location == romLocations.end() || location->second.empty()) continue;
        const auto places = found.find(name);
        if (places == found.end() || std::none_of(places->second.begin(), places->second.end(), [](const auto& place) {
                return getArchiveTypeByExtension(place) == ArchiveType::SevenZip;
            }))
            continue;
        // A zip is noted with its batch as its stage takes its place
        // (commitStaged): noted twice, a kill would find it twice.
        for (const char* extension : {".7z"}) {
            const fs::path archive = fs::path(location->second) / (name + extension);
            if (const auto state = stateOfLinkItself(archive)) ahead.emplace_back(archive, *state);
        }
    }
    noteRemovalsAhead(ahead);
}

}  // namespace

void Scanner::tellRefusedRom(const MachineScanResult& result, const std::string& romName, const RefusedRom& refused) {
    auto rom = result.missingRoms.find(romName);
    const auto shown = rom == result.missingRoms.end() ? romName : shownName(*rom->second);
    // A file the set holds already would have been renamed.
    const auto& source = refused.source;
    const auto inSetFolder =
        source.archivePath.empty() ? fs::path(source.name).lexically_relative(refused.container) : fs::path();
    if (!source.archivePath.empty() && pathsEqual(source.archivePath, refused.container))
        getLogger()->error("can't rename {} in {} to {} due to {}", source.name, refused.container, shown,
                           refused.reason);
    else if (!inSetFolder.empty() && *inSetFolder.begin() != "..")
        getLogger()->error("can't rename {} in {} to {} due to {}", inSetFolder.string(), refused.container, shown,
                           refused.reason);
    else
        getLogger()->error("can't add file {} to {} as {} due to {}", refused.source.getFullPath(), refused.container,
                           shown, refused.reason);
    failedChanges.add();
}

void Scanner::fixSets(UsedFixSources& usedFixSources, RelocatedFiles& relocatedFiles) {
    fixRun = {};
    giveWayUnreadableSetFiles();
    noteSetArchivesAhead(machineResults, preferredRomPaths, romSetLocations);
    progressBar->init(machineResults.size());
    std::size_t setsDone = 0;
    for (auto& [name, result] : machineResults) {
        std::shared_ptr<Machine> view;
        if (viewBuilder) {
            auto found = viewBuilder->views.find(name);
            if (found != viewBuilder->views.end()) view = found->second;
        }
        bool fixIt = view && (result.hasIssues() || wrongNamedSampleSets.count(name) || wrongNamedSets.count(name));
        if (fixIt && stopBeforeChange("set " + name, setsDone, machineResults.size(), "sets")) break;
        ++setsDone;
        if (fixIt && reportNamesWithoutFile(getLogger(), *view)) fixIt = false;
        if (fixIt && refusesSet(name, view, result)) fixIt = false;
        if (fixIt) {
            // A rom the set's container can't hold under its name is refused
            // alone, with its line: the set's other items are fixed.
            for (const auto& [romName, refused] : result.refusedRoms) tellRefusedRom(result, romName, refused);
            // Items no file can be named after stay as they were found.
            UnnamedItems unnamed;
            setAside(result.fixableMissingRoms, unnamed.fixableRoms);
            setAside(result.wrongNamedRoms, unnamed.wrongRoms);
            setAside(result.fixableMissingDisks, unnamed.fixableDisks);
            setAside(result.wrongNamedDisks, unnamed.wrongDisks);
            setAside(result.wrongNamedSamples, unnamed.wrongSamples);
            auto location = [&name = name](const PreferredPathMap& map) {
                auto found = map.find(name);
                return found == map.end() ? std::string() : found->second;
            };
            auto romLocation = location(preferredRomPaths);
            auto diskLocation = location(preferredDiskPaths);
            auto sampleLocation = location(preferredSamplePaths);
            // Every condition is taken before the first step changes the record.
            bool renameSet = !romLocation.empty() && wrongNamedSets.count(name);
            bool addRoms = !romLocation.empty() && !result.fixableMissingRoms.empty();
            bool fixRoms = !romLocation.empty() && !result.wrongNamedRoms.empty();
            bool addDisks = !diskLocation.empty() && !result.fixableMissingDisks.empty();
            bool fixDisks = !diskLocation.empty() && !result.wrongNamedDisks.empty();
            bool renameSampleSet = !sampleLocation.empty() && wrongNamedSampleSets.count(name);
            bool fixSamples = !sampleLocation.empty() && !result.wrongNamedSamples.empty();
            logProgress(view, "fixing");
            // Each kind of the set's items goes to one container, chosen once.
            SetContainer roms{view, romLocation, FixKind::Roms, {}};
            SetContainer disks{view, diskLocation, FixKind::Disks, {}};
            SetContainer samples{view, sampleLocation, FixKind::Samples, {}};
            if (!romLocation.empty()) {
                if (!rewriteRarSet(result, view, roms, relocatedFiles, renameSet || addRoms || fixRoms))
                    renameSet = addRoms = fixRoms = false;
                // Members of the rar that failed their check come from their next places.
                else addRoms = !result.fixableMissingRoms.empty();
            }
            if (renameSet) renameWrongNamedSet(result, view, roms, relocatedFiles);
            if (addRoms) addFixableMissingRoms(result, view, roms, usedFixSources, relocatedFiles);
            // A wrong-named file that failed its check gives way: its item
            // comes from its next place, as a missing one does.
            if (fixRoms) {
                auto stillMissing = std::exchange(result.fixableMissingRoms, {});
                fixWrongNamedRoms(result, view, roms, relocatedFiles, result.wrongNamedRoms);
                if (!result.fixableMissingRoms.empty())
                    addFixableMissingRoms(result, view, roms, usedFixSources, relocatedFiles);
                result.fixableMissingRoms.merge(stillMissing);
            }
            if (addDisks) addFixableMissingDisks(result, view, disks, usedFixSources, relocatedFiles);
            if (fixDisks) {
                auto stillMissing = std::exchange(result.fixableMissingDisks, {});
                fixWrongNamedDisks(result, view, disks, relocatedFiles, result.wrongNamedDisks);
                if (!result.fixableMissingDisks.empty())
                    addFixableMissingDisks(result, view, disks, usedFixSources, relocatedFiles);
                result.fixableMissingDisks.merge(stillMissing);
            }
            if (renameSampleSet) renameWrongNamedSampleSet(result, view, samples, relocatedFiles);
            if (fixSamples) fixWrongNamedSamples(result, view, samples, relocatedFiles, result.wrongNamedSamples);
            result.fixableMissingRoms.merge(unnamed.fixableRoms);
            result.wrongNamedRoms.merge(unnamed.wrongRoms);
            result.fixableMissingDisks.merge(unnamed.fixableDisks);
            result.wrongNamedDisks.merge(unnamed.wrongDisks);
            result.wrongNamedSamples.merge(unnamed.wrongSamples);
        }
        progressBar->step("fixing missing/wrong named roms/disks/samples");
    }
    // Damage that no fix told about is told as it was met.
    for (const auto& [archive, lines] : fixRun.heldDamageLines) releaseLines(getLogger(), lines);
    fixRun.heldDamageLines.clear();
    for (const auto* sources : {&usedFixSources, &fixRun.placedLooseSources})
        for (const auto& source : *sources)
            if (source.archivePath.empty()) fixRun.usedLooseFiles.insert(source.name);
    // A file that a fix moved away is no longer of no use where it was.
    std::unordered_set<std::string, PathKeyHash, PathKeyEqual> movedAway;
    for (const auto& [former, now] : relocatedFiles)
        if (now.keepAfterBackup) movedAway.insert(former);
    if (movedAway.empty()) return;
    for (auto& [name, result] : machineResults)
        std::erase_if(result.unneeded, [&](const FileInfo& entry) {
            return movedAway.count(scan::joinItemPath(entry.archivePath, entry.name)) != 0;
        });
}

void Scanner::createViewBuilder() {
    if (!viewBuilder)
        viewBuilder = std::make_unique<ViewBuilder>(datFile, getLogger(), settings, cancelHandler, mergeMode, pattern,
                                                    toolName);
    viewBuilder->mergeMode = mergeMode;
    viewBuilder->destinationPattern = pattern;
}

bool Scanner::patternLeadsOutside() const {
    if (romPaths.empty()) return false;
    const fs::path& romPath = romPaths.front();
    const auto outside = viewBuilder->destinationOutside(romPath);
    if (!outside) return false;
    getLogger()->error("the pattern {} puts {} in {}, outside the scanner rom path {}; nothing was changed", pattern,
                       outside->first, pathText(outside->second), pathText(romPath));
    return true;
}

bool Scanner::takeUnneededMask() {
    // Without its mask a fix would move the very files the mask names.
    if (UserRegex compiled(unneededMask); compiled.valid()) {
        unneededMaskRegex = std::move(compiled);
        return true;
    }
    getLogger()->error("illegal regex {} for the unneeded mask; nothing was changed", unneededMask);
    return false;
}

bool Scanner::outputsMeetRunFiles(const fs::path& datfile) const {
    std::vector<RunFolder> folders;
    for (const auto& folder : givenFolders())
        if (!folder.empty()) folders.push_back({folder, true});
    for (const fs::path& output : {scanFile, fixdatFile}) {
        if (output.empty()) continue;
        if (const std::string reason = outputMeetsRunFiles(output, folders, datfile, true); !reason.empty()) {
            getLogger()->error("can't write {} due to {}; nothing was changed", pathText(output), reason);
            return true;
        }
    }
    return false;
}

RunOutcome Scanner::checkAhead(const std::string& patternText, const fs::path& datfile) {
    if (!takeUnneededMask()) return RunOutcome::NothingSelected;
    // The outputs of a scan never go into a file of the collection.
    if (outputsMeetRunFiles(datfile)) return RunOutcome::PathsRefused;
    if (fix && !romPaths.empty()) {
        if (const auto outside = patternLeavesRoot(patternText, romPaths.front(), datfile)) {
            getLogger()->error("the pattern {} puts the sets in {}, outside the scanner rom path {}; nothing was "
                               "changed",
                               patternText, pathText(*outside), pathText(romPaths.front()));
            return RunOutcome::PathsRefused;
        }
    }
    return RunOutcome::Ran;
}

bool Scanner::prepare() {
    auto log = getLogger();
    registerStopHandler();
    // Damaged archives are read, and reported, once per run.
    forgetDamagedArchives();
    failedTasks = 0;
    unreadPlaces.reset();
    heldFindingLines.clear();
    passedOverPaths.clear();
    linksHoldingNoDataMet.clear();
    safeRoots = SafeRoots(givenFolders());
    outsideReports.reset();
    progressBar->setMarquee(true, "preparing");
    if (!takeUnneededMask()) {
        cleanup();
        return false;
    }
    warnOfUnknownPlaceholders(pattern, log);
    createViewBuilder();
    viewBuilder->forgetNestedOrigins();
    hasSamplePaths = !samplePaths.empty();

    std::vector<fs::path> folders = romPaths;
    folders.insert(folders.end(), samplePaths.begin(), samplePaths.end());
    auto selected = viewBuilder->selectMachines(filter, folders, hasSamplePaths);
    if (selected == std::set<std::string>{ViewBuilder::selectsNothing}) {
        // Without a set every file would count as unneeded: nothing is
        // looked at, moved or written.
        log->error("filter {} selects no set; nothing was changed", filter);
        cleanup();
        return false;
    }

    auto modeName = getMergeModeName();
    log->info("building {} view, hash maps and destination patterns", modeName);
    // Merged sets name their members after what the paths hold: archives
    // keep a clone's roms in a folder of their own. A fix may change that.
    bool archived = true;
    if (mergeMode == 1 || mergeMode == 2) {
        auto roms = probeContainers(romPaths);
        bool samplesArchived = false;
        if (!roms.archiveFound) samplesArchived = probeContainers(samplePaths).archiveFound;
        archived = !(roms.fileSeen && !roms.archiveFound && !samplesArchived);
    }
    bool unchanged = samplePaths == lastSamplePaths && romPaths == lastRomPaths && selected == lastSelection &&
                     pattern == lastPattern && modeName == lastModeName && archived == lastArchived;
    if (!unchanged) {
        auto built = viewBuilder->buildViews(selected, archived);
        viewBuilder->buildHashMapsAndDestinations(fs::path());
        lastModeText = built.modeText;
        lastTotalCount = built.totalCount;
        lastSelectedCount = built.selectedCount;
    }
    if (!selected.empty())
        log->info("{} of {} {} machines selected", lastSelectedCount, lastTotalCount, lastModeText);
    else
        log->info("{} {} machines selected", lastTotalCount, lastModeText);
    lastSamplePaths = samplePaths;
    lastRomPaths = romPaths;
    lastModeName = modeName;
    lastPattern = pattern;
    lastSelection = selected;
    lastArchived = archived;

    if (cancelHandler->isCancelled()) {
        cleanup();
        return true;
    }
    resetFindings();
    return true;
}

void Scanner::readFastScanInformation() {
    auto document = takePreviousResult();
    bool loaded = document != nullptr;
    if (!loaded) {
        document = std::make_shared<pugi::xml_document>();
        std::string reason;
        loaded = loadXmlFile(*document, scanFile, reason);
    }
    fastScanAvailable = false;
    fastScanNames.clear();
    if (cancelHandler->isCancelled()) return;

    auto log = getLogger();
    if (loaded) {
        auto root = document->first_child();
        while (root && root.type() != pugi::node_element) root = root.next_sibling();
        auto settingsNode = root.child("settings");
        auto datfileNode = settingsNode.child("datfile");
        auto readPaths = [&settingsNode](const char* name) {
            std::vector<fs::path> paths;
            for (auto p : settingsNode.child(name).children("path")) paths.emplace_back(p.text().as_string());
            std::sort(paths.begin(), paths.end());
            paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
            return paths;
        };
        bool reusable = fs::path(datfileNode.text().as_string()) == datfilePath &&
                        datfileNode.attribute("sha1").as_string() == getDatfileSha1() &&
                        settingsNode.child("mode").text().as_string() == getMergeModeName() &&
                        settingsNode.child("pattern").text().as_string() == pattern &&
                        settingsNode.child("filter").text().as_string() == filter &&
                        std::string(settingsNode.child("sha1Mode").text().as_string()) ==
                            (sha1Mode ? "true" : "false") &&
                        readPaths("rompaths") == romPaths && readPaths("samplepaths") == samplePaths;
        if (reusable) {
            auto addList = [this](pugi::xml_node list) {
                std::string prefix = std::string(list.attribute("name").as_string()) + "#";
                for (auto m : list.children("machine")) fastScanNames.insert(prefix + m.attribute("name").as_string());
            };
            switch (datFile ? static_cast<int>(datFile->getType()) : 0) {
                case 2:
                    for (auto list : root.child("softwarelists").children("softwarelist")) addList(list);
                    break;
                case 1: addList(root.child("softwarelist")); break;
                default:
                    for (auto m : root.child("mame").children("machine"))
                        fastScanNames.insert(m.attribute("name").as_string());
                    break;
            }
            fastScanAvailable = !newScan;
        }
    }
    if (fastScanAvailable)
        log->info("fastscan information available");
    else
        log->info("no fastscan information available.");
}

}  // namespace kavrin
