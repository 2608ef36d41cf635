// The first stages of a rebuild: the views, the walk over the source folders
// and the matching of every source file on a thread pool.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/archives/archive_factory.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/archives/zip/zip_writer.h"
#include "foundation/common/regular_file.h"
#include "foundation/common/strings.h"
#include "foundation/run/leftovers.h"
#include "foundation/run/read_turn.h"
#include "foundation/run/stop_signals.h"
#include "foundation/run/thread_pool.h"
#include "foundation/settings/settings.h"
#include "model/machine.h"
#include "model/view_builder.h"
#include "model/views.h"
#include "rebuilder/rebuilder.h"

namespace kavrin {

namespace fs = std::filesystem;

bool Rebuilder::prepare() {
    auto log = getLogger();
    setStopHandler(this, [this] { stopOnSignal(); });
    // Damaged archives are read, and reported, once per run.
    forgetDamagedArchives();
    progressBar->setMarquee(true, "preparing");
    warnOfUnknownPlaceholders(pattern, log);
    if (!viewBuilder)
        viewBuilder = std::make_unique<ViewBuilder>(datFile, log, settings, cancelHandler, mergeMode, pattern, toolName);
    viewBuilder->mergeMode = mergeMode;
    viewBuilder->destinationPattern = pattern;
    viewBuilder->forgetNestedOrigins();
    auto selection = viewBuilder->selectMachines(filter, {}, false);
    if (selection == std::set<std::string>{ViewBuilder::selectsNothing}) {
        log->error("filter {} selects no set; nothing was changed", filter);
        cleanup();
        return false;
    }

    const auto modeName = getMergeModeName();
    log->info("building {} view, rebuilder map and destination patterns", modeName);
    // Merged sets name their members after the output format: archives keep
    // a clone's roms in a folder of their own.
    const bool archived = compression != RebuildCompression::None;
    const bool unchanged = selection == cachedSelection && pattern == cachedPattern &&
                           modeName == cachedMergeModeName && destination == cachedDestination &&
                           archived == cachedArchived;
    if (!unchanged) {
        auto built = viewBuilder->buildViews(selection, archived);
        viewBuilder->buildHashMapsAndDestinations(destination);
        cachedModeText = built.modeText;
        cachedTotalCount = built.totalCount;
        cachedSelectedCount = built.selectedCount;
    }
    if (!selection.empty())
        log->info("{} of {} {} machines selected", cachedSelectedCount, cachedTotalCount, cachedModeText);
    else
        log->info("{} {} machines selected", cachedTotalCount, cachedModeText);
    cachedMergeModeName = modeName;
    cachedPattern = pattern;
    cachedDestination = destination;
    cachedSelection = selection;
    cachedArchived = archived;

    if (cancelHandler->isCancelled()) {
        cleanup();
        return true;
    }
    wholeCopies.clear();
    wholeCopyStates.clear();
    matchedArchiveStates.clear();
    wholeCopyCheck.reset();
    wholeCopyRefusals.clear();
    partialSources.clear();
    copySourceBySet.clear();
    copySetBySource.clear();
    matchedFiles.clear();
    destinationFiles.clear();
    duplicateCrcs.clear();
    sourceArchives.clear();
    {
        std::lock_guard lock(sourceFolderMutex);
        sourceFolders.clear();
    }
    destinationEntries.clear();
    destinationArchives.clear();
    existingDestinationArchives.clear();
    archiveLinksHoldingNoData.clear();
    archiveLinksKept.clear();
    foldersOnTheWayFree.clear();
    folderLinksKept.clear();
    uncheckedTargets.clear();
    refusedNames.clear();
    refusedSets.clear();
    for (const auto& [losing, keeper] :
         viewBuilder->setsLosingTheirName([this](const Machine& view) { return setFileHoldsRomsOf(view); }))
        refusedSets.emplace(losing->getFullName(), "its name becomes " + keeper->getName() +
                                                       ", the file name of set " + keeper->getFullName());
    refuseSetsFoldingTogether();
    replaceFiles.clear();
    unpackedFiles.clear();
    copiedWholeSources.clear();
    itemWritten.clear();
    movedSources.clear();
    lastDeletedIndex = -1;
    threadCount = 0;
    // A reused view builder starts without the state of the last run.
    for (const auto& [name, view] : viewBuilder->views) {
        reportNamesWithoutFile(log, *view);
        for (const auto& rom : view->getRoms()) rom->setFlag(0);
        for (const auto& disk : view->getDisks()) disk->setFlag(0);
    }
    return true;
}

void Rebuilder::listSources(SourceListing& listing, const Logger& log, const std::atomic<bool>& stop) const {
    for (const auto& folder : sourcePaths) {
        log->info("analyzing rebuilder source {}, please be patient", pathText(folder));
        auto visit = [&](const fs::directory_entry& entry) {
            try {
                // A FIFO, a device or a socket, or a link that holds no data
                // (it leads nowhere, round in a loop, to one of those) is
                // told once and passed over: none is ever opened.
                // The kinds the listing gave are taken as they stand.
                std::error_code statusError;
                if (!entry.is_regular_file(statusError) && !entry.is_directory(statusError) &&
                    reportUnreadable(log, entry.path(), entry.status(statusError)))
                    return;
                if (entry.is_directory())
                    listing.folders.push_back(entry.path());
                else
                    listing.files.push_back(entry);
            } catch (const fs::filesystem_error& e) {
                reportAnalysisFailure(log, entry, e);
            }
        };
        auto stopped = [&] { return stop.load(std::memory_order_relaxed) || cancelHandler->isCancelled(); };
        std::error_code walkError;
        if (recursive) {
            fs::recursive_directory_iterator it(folder, walkError);
            for (; !walkError && it != fs::recursive_directory_iterator(); it.increment(walkError)) {
                if (stopped()) break;
                // Sources are held exclusively only when they are deleted.
                if (passOverLeftover(it, deleteSources, log)) continue;
                // Passed over in silence, its sources would pass for none.
                if (std::string reason; passOverUnlistable(it, reason)) {
                    log->error("can't read {} due to {}", pathText(it->path()), reason);
                    ++listing.unreadable;
                    continue;
                }
                visit(*it);
            }
        } else {
            fs::directory_iterator it(folder, walkError);
            for (; !walkError && it != fs::directory_iterator(); it.increment(walkError)) {
                if (stopped()) break;
                if (passOverLeftover(*it, deleteSources, log)) continue;
                visit(*it);
            }
        }
        if (walkError) {
            log->error("analyzing rebuilder source {} failed due to {}", pathText(folder),
                       fs::filesystem_error("directory iteration", folder, walkError).what());
            ++listing.unreadable;
        }
    }
}

std::pair<std::uint64_t, std::uint64_t> Rebuilder::countSources(const std::vector<fs::directory_entry>& files) const {
    std::pair<std::uint64_t, std::uint64_t> counts{0, 0};
    for (const auto& file : files)
        ++(viewBuilder->extractableTypes.count(getArchiveTypeByExtension(file.path())) ? counts.second : counts.first);
    return counts;
}

void Rebuilder::matchSource(const std::vector<fs::directory_entry>& files) {
    progressBar->init(files.size());
    hashedArchives.clear();
    // Read by path: sets tend to be written in that order too, so that what
    // is compressed while the rest is read is soon wanted.
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return files[a].path().native() < files[b].path().native(); });
    const auto packed = compressAhead ? aheadCompression() : zip::Compression{};
    // Each task fills the slot of its file. Of several sources of one
    // content the first by path supplies it, however the tasks were timed:
    // the claims follow the path order, each as soon as every file before
    // it is in, so that little is left to claim when the last task ends.
    std::vector<SourceCandidates> found(files.size());
    std::vector<char> done(files.size(), 0);
    std::mutex claimMutex;
    std::size_t claimed = 0;  // of `order`
    std::exception_ptr claimFailure;
    auto claimDone = [&] {  // under claimMutex
        for (; claimed < order.size() && done[order[claimed]] && !claimFailure; ++claimed) {
            if (cancelHandler->isCancelled()) return;
            try {
                claimCandidates(found[order[claimed]]);
            } catch (...) {
                claimFailure = std::current_exception();
            }
        }
    };
    const bool takeTurns = takesTurnsAtReading();
    ReadTurn turn;
    {
        ThreadPool pool(takeTurns ? 2 : threadCount);
        for (auto i : order) {
            if (cancelHandler->isCancelled()) break;
            pool.enqueue([this, i, &file = files[i], &slot = found[i], &packed, &turn, takeTurns, &done, &claimMutex,
                          &claimDone] {
                std::optional<ReadTurn::Use> turns;
                if (takeTurns) turns.emplace(turn);
                // A failure costs this file only, and is said.
                try {
                    if (auto reason = readFailure(file.path()); !reason.empty()) {
                        unreadPlaces.report(getLogger(), pathText(file.path()), reason);
                    } else if (!cancelHandler->isCancelled()) {
                        slot = matchSourceFile(file);
                        anticipateMembers(slot, packed);
                    }
                } catch (const std::exception& e) {
                    reportAnalysisFailure(getLogger(), file, e);
                }
                progressBar->step("analyzing source files");
                std::lock_guard lock(claimMutex);
                done[i] = 1;
                claimDone();
            });
        }
    }
    if (claimFailure) std::rethrow_exception(claimFailure);
}

bool Rebuilder::takesTurnsAtReading() const {
    return threads == "auto" && threadCount == 1 && std::thread::hardware_concurrency() > 1;
}

SourceCandidates Rebuilder::matchSourceFile(const fs::directory_entry& file) {
    std::vector<ArchiveEntryPtr> entries;
    ArchiveMap opened;
    // Where threads take turns at reading: an archive is read under the turn
    // to its last member; a loose file takes it again for its own read.
    ReadTurn::Hold turn;
    viewBuilder->collectArchiveEntries(file.path(), entries, opened);
    if (opened.empty()) turn.release();
    PathMap<ArchivePtr> archives(opened.begin(), opened.end());
    auto found = findCandidates(entries, archives);
    turn.release();
    const auto count = found.counted;
    auto log = getLogger();
    if (log->should_log(spdlog::level::trace)) {
        if (count == 0)
            log->trace("{} no match", pathText(file.path()));
        else if (count == 1)
            log->trace("{} 1 match", pathText(file.path()));
        else
            log->trace("{} {} matches", pathText(file.path()), count);
    }
    if (count != 0 && !archives.empty()) {
        std::lock_guard lock(sourceArchiveMutex);
        for (const auto& [path, archive] : archives) sourceArchives.try_emplace(path, archive);
    }
    return found;
}

}  // namespace kavrin
