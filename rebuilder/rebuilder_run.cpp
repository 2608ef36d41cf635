// The rebuild from start to end: preparation, matching, the listing of the
// destination, the statistics and the writing of the sets batch by batch.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "foundation/archives/archive_factory.h"
#include "foundation/archives/archive_zip.h"
#include "foundation/archives/zip/commit_queue.h"
#include "foundation/archives/zip/member_compressor.h"
#include "foundation/common/hash.h"
#include "foundation/common/held_log.h"
#include "foundation/common/regular_file.h"
#include "foundation/common/strings.h"
#include "foundation/files/file_info.h"
#include "foundation/files/safe_paths.h"
#include "foundation/run/folder_locks.h"
#include "foundation/files/interrupted_runs.h"
#include "foundation/run/leftovers.h"
#include "foundation/run/stop_signals.h"
#include "foundation/run/thread_pool.h"
#include "foundation/settings/settings.h"
#include "model/datfile_open.h"
#include "model/machine.h"
#include "model/view_builder.h"
#include "rebuilder/archive_writers.h"
#include "rebuilder/rebuilder.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {
// What the 7z archives written side by side may take together.
constexpr std::uint64_t kArchiveWriterMemory = 2ull << 30;
// The largest loose file compressed before the datfile says it is wanted.
constexpr std::uint64_t kCompressedBeforeMatchingAtMost = 4ull << 20;
// The files and folders looked at for them, at most: sources that are
// archives or large files are not walked twice.
constexpr std::size_t kLookedAtBeforeMatching = 4096;

// Whether the folder holds anything the walks look at (a run's lock or
// temporary file is not); a folder that is not there holds nothing, one
// that can't be read may hold anything.
bool holdsAnything(const fs::path& folder, const Logger& log) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return ec != std::errc::no_such_file_or_directory;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (!passOverLeftover(*it, false, log)) return true;
    return static_cast<bool>(ec);
}

// A folder sorts as the paths of the files in it do: with its separator,
// so that "a/x" follows "a.zip" and "a-b" as it does in a sorted listing.
std::string pathOrderKey(const fs::path& path, bool folder) {
    return folder ? (path / "").native() : path.native();
}

// Hands `take` the plain files below `folder` in the order of their paths,
// reading one folder at a time, until it answers false or `left` entries
// are looked at (then false too). A few folders' reads give what a whole
// listing sorted by path starts with. Links to folders are not followed,
// as the listing does not follow them.
bool firstFilesByPath(const fs::path& folder, bool recursive, const std::atomic<bool>& stop, const Logger& quiet,
                      std::size_t& left, const std::function<bool(const fs::directory_entry&)>& take) {
    struct Entry {
        std::string key;
        fs::directory_entry entry;
        bool folder;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (passOverLeftover(*it, false, quiet)) continue;
        std::error_code error;
        const bool isFolder = !it->is_symlink(error) && it->is_directory(error);
        entries.push_back({pathOrderKey(it->path(), isFolder), *it, isFolder});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    for (const auto& [key, entry, isFolder] : entries) {
        if (stop.load(std::memory_order_relaxed) || left == 0) return false;
        --left;
        if (!isFolder) {
            if (!take(entry)) return false;
        } else if (recursive && !firstFilesByPath(entry.path(), recursive, stop, quiet, left, take)) {
            return false;
        }
    }
    return true;
}

// The sources listed on a thread of their own while the run prepares, or
// when taken. The listing's lines are held until then, to stand where a
// listing in its turn tells them; a run that ends first drops both.
class ListingAhead {
public:
    // `first` runs on the listing's thread before it lists.
    ListingAhead(const Rebuilder& rebuilder, const Logger& log, bool ahead,
                 std::function<void(const std::atomic<bool>& stop)> first = {})
        : rebuilder_(rebuilder), log_(log), lines_(log) {
        if (ahead)
            thread_ = std::thread([this, first = std::move(first)] {
                try {
                    if (first) first(stop_);
                    rebuilder_.listSources(listing_, lines_.logger(), stop_);
                } catch (...) {
                    failure_ = std::current_exception();
                }
            });
    }
    ~ListingAhead() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        lines_.stopHolding();
    }
    ListingAhead(const ListingAhead&) = delete;
    ListingAhead& operator=(const ListingAhead&) = delete;

    Rebuilder::SourceListing take() {
        if (thread_.joinable())
            thread_.join();
        else
            rebuilder_.listSources(listing_, log_, stop_);
        if (failure_) std::rethrow_exception(failure_);
        releaseLines(log_, lines_.stopHolding());
        return std::move(listing_);
    }

private:
    const Rebuilder& rebuilder_;
    Logger log_;
    HeldLog lines_;
    Rebuilder::SourceListing listing_;
    std::atomic<bool> stop_{false};
    std::exception_ptr failure_;
    std::thread thread_;
};
}  // namespace

struct Rebuilder::HeadStart {
    std::vector<FolderUse> uses;
    bool recursive = false;
    FolderLocks locks;
    bool locked = false;
    std::string failure;
    // Compresses the first loose files while the datfile loads; serves
    // a run of the same compression only.
    std::shared_ptr<zip::MemberCompressor> compressor;
    zip::Compression packed;
    int compressorThreads = 0;
    std::optional<ListingAhead> listing;
};

std::vector<FolderUse> Rebuilder::folderUses() const {
    // The sources change only when they are deleted; the destination and
    // the backup path always may.
    std::vector<FolderUse> uses;
    for (const auto& source : sourcePaths)
        uses.push_back({source, deleteSources ? FolderAccess::Write : FolderAccess::Read});
    uses.push_back({destination, FolderAccess::Write});
    uses.push_back({backupPath, FolderAccess::Write});
    return uses;
}

RunOutcome Rebuilder::beginAhead() {
    // Before the listing's thread, which takes the blocked stop signals.
    setStopHandler(this, [this] { stopOnSignal(); });
    auto ahead = std::make_shared<HeadStart>();
    ahead->uses = folderUses();
    ahead->recursive = recursive;
    ahead->locked = ahead->locks.acquire(ahead->uses, ahead->failure);
    if (!ahead->locked) {
        getLogger()->error("{}", ahead->failure);
        return ahead->locks.failureOutcome();
    }
    // Sources that are deleted are listed once the run is sure to go on.
    if (!deleteSources) ahead->listing.emplace(*this, getLogger(), true, compressBeforeMatching(*ahead));
    headStart = std::move(ahead);
    return RunOutcome::Ran;
}

std::function<void(const std::atomic<bool>& stop)> Rebuilder::compressBeforeMatching(HeadStart& ahead) {
    // Only into a destination with nothing in it: one that holds sets may
    // already have what the first sources would become.
    if (compression != RebuildCompression::Zip || holdsAnything(destination, getLogger())) return {};
    // The run tells the thread count in its turn.
    compressionThreadCount = determineThreadCount(makeNullLogger(), {0, 1}, threads, threadCount);
    ahead.compressor = makeCompressorAhead();
    if (!ahead.compressor) return {};
    ahead.packed = aheadCompression();
    ahead.compressorThreads = compressionThreadCount;
    // The cores are idle until the datfile is loaded and the first sources
    // matched. The first loose files by path are the first the run writes
    // where they are wanted: a few of them are compressed meanwhile, as
    // anticipated members that the run's matching claims or drops. They
    // are found folder by folder, so that the threads start before the
    // whole listing is made. Small ones only, so that a thread soon leaves
    // one that is not wanted. A run that does not take the threads over
    // lets them go at once.
    auto folders = sourcePaths;
    std::sort(folders.begin(), folders.end(),
              [](const auto& a, const auto& b) { return pathOrderKey(a, true) < pathOrderKey(b, true); });
    return [taken = std::weak_ptr(ahead.compressor), packed = ahead.packed, folders = std::move(folders),
            recursive = recursive, compressed = afterCompressingAhead](const std::atomic<bool>& stop) {
        const auto compressor = taken.lock();
        if (!compressor) return;
        const std::uint64_t bound = compressor->budget() / 4;
        std::uint64_t bytes = 0;
        std::vector<fs::path> anticipated;
        auto take = [&](const fs::directory_entry& file) {
            if (getArchiveTypeByExtension(file.path()) != ArchiveType::File) return true;
            std::error_code ec;
            const auto size = file.file_size(ec);
            if (ec || size > kCompressedBeforeMatchingAtMost) return true;
            if (bytes + size > bound) return false;
            bytes += size;
            compressor->anticipate(file.path(), packed, size);
            if (compressed) anticipated.push_back(file.path());
            return true;
        };
        const auto quiet = makeNullLogger();
        std::size_t left = kLookedAtBeforeMatching;
        for (const auto& folder : folders)
            if (!firstFilesByPath(folder, recursive, stop, quiet, left, take)) break;
        if (!compressed || stop) return;
        for (const auto& file : anticipated) compressor->waitCompressed(file, packed);
        compressed(anticipated);
    };
}

std::vector<RebuildItem> Rebuilder::sortedRebuildList() const {
    // The targets of one destination archive lie together, in the order of
    // their set's roms, so that the archive is written once and the same way
    // every time. Plain-file targets: the items of one source lie together,
    // and within one source they follow the destination and the file name.
    struct Keyed {
        int group = 0;
        std::string key;
        std::size_t position = 0;
        std::string name;
        RebuildItem item;
    };
    std::map<const Machine*, std::unordered_map<const Rom*, std::size_t>> romOrder;
    auto positionOf = [&](const DestinationFile& target) -> std::size_t {
        auto view = viewBuilder->views.find(target.setKey);
        if (view == viewBuilder->views.end() || !target.rom) return SIZE_MAX;
        auto [order, fresh] = romOrder.try_emplace(view->second.get());
        if (fresh) {
            const auto& roms = view->second->getRoms();
            for (std::size_t i = 0; i < roms.size(); ++i) order->second.try_emplace(roms[i].get(), i);
        }
        auto at = order->second.find(target.rom.get());
        return at == order->second.end() ? SIZE_MAX : at->second;
    };
    // The archive of a set: worked out once per set, not once per target.
    std::unordered_map<std::string, fs::path> archiveOfSet;
    const fs::path noArchive;
    auto archiveOf = [&](const DestinationFile& target) -> const fs::path& {
        if (target.isChd) return noArchive;
        auto [at, fresh] = archiveOfSet.try_emplace(target.setKey);
        if (fresh) at->second = destinationArchivePath(target);
        return at->second;
    };
    // A rom whose name differs only in letter case from one listed before
    // it in its set comes after the other plain-file targets: where the file
    // system folds case, the one listed first takes the name.
    std::unordered_map<const Machine*, std::unordered_set<const Rom*>> laterCaseTwins;
    auto laterCaseTwin = [&](const DestinationFile& target) {
        auto view = viewBuilder->views.find(target.setKey);
        if (view == viewBuilder->views.end() || !target.rom) return false;
        auto [twins, fresh] = laterCaseTwins.try_emplace(view->second.get());
        if (fresh) {
            std::unordered_set<std::string> folded;
            for (const auto& rom : view->second->getRoms())
                if (!rom->getName().empty() && !folded.insert(toLower(rom->getName())).second)
                    twins->second.insert(rom.get());
        }
        return twins->second.count(target.rom.get()) != 0;
    };
    std::vector<Keyed> keyed;
    for (const auto& matched : matchedFiles) {
        const bool archived = compression != RebuildCompression::None && !matched->isChd;
        for (const auto& target : matched->destinations) {
            const auto& archive = archiveOf(*target);
            if (archived) {
                keyed.push_back({0, archive.string(), positionOf(*target), target->fileName, {matched, target}});
                continue;
            }
            const fs::path sourceKey =
                fs::path(matched->archivePath.empty() ? "_dummy_" : matched->archivePath) / matched->name;
            const fs::path targetKey = (archive.empty() ? fs::path("_dummy_") : archive) / target->fileName;
            keyed.push_back(
                {laterCaseTwin(*target) ? 2 : 1, sourceKey.string() + targetKey.string(), 0, {}, {matched, target}});
        }
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return std::tie(a.group, a.key, a.position, a.name) < std::tie(b.group, b.key, b.position, b.name);
    });
    std::vector<RebuildItem> items;
    items.reserve(keyed.size());
    for (auto& entry : keyed) items.push_back(std::move(entry.item));
    return items;
}

zip::Compression Rebuilder::aheadCompression() const {
    ArchiveZip format("", getLogger());
    format.setCompressionLevel(compressionLevel);
    format.setCompressionMethod(compressionMethod);
    return format.getCompression();
}

std::shared_ptr<zip::MemberCompressor> Rebuilder::makeCompressorAhead() const {
    if (compression != RebuildCompression::Zip || compressionThreadCount <= 1) return nullptr;
    if (aheadCompression().method == zip::kMethodStore) return nullptr;
    auto ahead = std::make_shared<zip::MemberCompressor>(compressionThreadCount, zip::MemberCompressor::kDefaultBudget,
                                                         largestHeldMember);
    // Large members are compressed ahead too, into the run's temporary folder.
    if (settings) ahead->spillTo(settings->getTempFolder(toolName, getLogger()));
    return ahead;
}

void Rebuilder::logCompressorAhead() const {
    getLogger()->trace("compressing ahead on {} threads, holding at most {} MiB of members and encoders",
                       compressAhead->workers(), compressAhead->budget() >> 20);
}

void Rebuilder::anticipateMembers(const SourceCandidates& found, const zip::Compression& packed) const {
    if (!compressAhead) return;
    for (const auto& entry : found.entries) {
        const auto& matched = entry.matched;
        if (matched.isChd || !matched.archivePath.empty()) continue;
        // A target whose archive is there may be in it already (a run over
        // a complete collection compresses nothing): such files wait for
        // their turns.
        const bool fresh = std::any_of(entry.sets.begin(), entry.sets.end(), [this](const auto& set) {
            std::error_code ec;
            return !set.second.empty() && (destinationHeldNothing || (!fs::exists(set.second, ec) && !ec));
        });
        if (fresh) compressAhead->anticipate(matched.name, packed, matched.size);
    }
}

void Rebuilder::scheduleCompressingAhead(const std::vector<RebuildItem>& items) const {
    if (!compressAhead) return;
    const auto packed = aheadCompression();
    // A loose file that feeds several targets in a row is compressed once.
    for (std::size_t k = 0; k < items.size(); ++k) {
        const auto& [matched, target] = items[k];
        if (matched->isChd || !matched->archivePath.empty() || target->state == DestinationState::Unknown) continue;
        compressAhead->schedule(matched->name, packed, k);
    }
    compressAhead->settle();
}

void Rebuilder::copyWholeArchives(const WorkPlan& plan) {
    if (plan.wholeCopies.empty()) return;
    auto log = getLogger();
    log->info("copying archives, please be patient");
    progressBar->init(plan.wholeCopies.size());
    const auto roots = transferRoots();
    const SafeRoots inside({destination});
    for (std::size_t k = 0; k < plan.wholeCopies.size(); ++k) {
        const auto& [source, target] = plan.wholeCopies[k];
        auto set = copySetBySource.find(source);
        if (set != copySetBySource.end()) {
            auto view = viewBuilder->views.find(set->second);
            if (view != viewBuilder->views.end())
                for (const auto& rom : view->second->getRoms()) rom->setFlag(1);
        }
        if (cancelHandler->isCancelled()) return;
        if (!inside.contains(target)) {
            log->error("can't write {} due to {}", target, inside.outsideReason(target));
            failedChanges.add();
            continue;
        }
        // In delete mode the last copy of a source that feeds nothing else moves it.
        const bool last = k + 1 == plan.wholeCopies.size() || !pathsEqual(plan.wholeCopies[k + 1].first, source);
        const bool move = deleteSources && last && !plan.stillUsedWholeSources.count(source) &&
                          !keptThroughDestination(source);
        progressBar->step("copying archives");
        // No longer the file that was matched: not written, and kept.
        if (auto refused = wholeCopyRefusals.find(source); refused != wholeCopyRefusals.end()) {
            wholeCopyCheck->refuse(source, pathText(source), pathText(target), refused->second);
            continue;
        }
        // The check says what it refuses (and counts it). A copy in place
        // whose source can't go is copied whole, and its removal failed.
        bool sourceStays = false;
        bool linkPlaced = false;
        if (transferFile(source, target, move, destinationEntries, mayLink(source), linkMode == LinkMode::Sym, log,
                         roots, wholeCopyCheck.get(), &sourceStays, &linkPlaced)) {
            copiedWholeSources.insert(source);
            keepLinkPlaced(target, linkPlaced);
            if (move && !sourceStays) removedSources.add();
        } else if (wholeCopyCheck->takeRefused().empty())
            failedChanges.add();
        if (sourceStays) failedChanges.add();
    }
}

void Rebuilder::finishCommits(const std::vector<RebuildItem>* items) {
    if (!commits) return;
    PathSet failed;
    for (auto& failure : commits->finish()) {
        getLogger()->error("can't write {} due to {}", pathText(failure.target), failure.reason);
        failedChanges.add();
        failed.insert(failure.target.string());
    }
    if (failed.empty() || !items) return;
    for (std::size_t k = 0; k < items->size() && k < itemWritten.size(); ++k) {
        const auto& [matched, target] = (*items)[k];
        if (!itemWritten[k] || matched->isChd || !failed.count(destinationArchivePath(*target).string())) continue;
        itemWritten[k] = 0;
        matched->written = false;
    }
}

void Rebuilder::logSummary(const std::vector<RebuildItem>& items, bool stopped) {
    // The sets this run wrote to, and whether each now has every rom and
    // disk it needs, written now or found in place.
    std::set<std::string> written;
    for (std::size_t k = 0; k < items.size(); ++k)
        if (itemWritten[k]) written.insert(items[k].second->setKey);
    std::size_t complete = 0;
    for (const auto& setKey : written) {
        auto view = viewBuilder->views.find(setKey);
        if (view == viewBuilder->views.end()) continue;
        bool whole = true;
        for (const auto& rom : view->second->getRoms())
            whole = whole && (rom->isNoDump() || rom->getFlag() != 0);
        for (const auto& disk : view->second->getDisks())
            whole = whole && (disk->isNoDump() || disk->getFlag() != 0);
        if (whole) ++complete;
    }
    const auto failed = failedChanges.count();
    // Places that could not be read are told only where there are any.
    const auto unread = unreadPlaces.count();
    const std::string places = unread != 0 ? fmt::format(", {} places could not be read", unread) : std::string();
    // What a rebuild with delete took from its sources, as it took it.
    const std::string removed =
        deleteSources ? fmt::format(", {} sources removed", removedSources.count()) : std::string();
    if (stopped) {
        stopLine = fmt::format("rebuild stopped: {} sets written complete, {} written incomplete, {} archives copied "
                               "whole{}, {} changes failed{}; the rest stays where it was",
                               complete, written.size() - complete, copiedWholeSources.size(), removed, failed, places);
        getLogger()->warn("{}", stopLine);
        return;
    }
    getLogger()->log(failed != 0 || unread != 0 ? spdlog::level::warn : spdlog::level::info,
                     "rebuild summary: {} sets written complete, {} written incomplete, {} archives copied whole{}, "
                     "{} changes failed{}",
                     complete, written.size() - complete, copiedWholeSources.size(), removed, failed, places);
}

// What one rebuild holds from its start to its end. Its members go in the
// reverse order of their places here: the archive writers (which read the
// item list) before the list, the locks the run made before those taken
// first, and the digests' warm-up last.
struct Rebuilder::RebuildRun {
    explicit RebuildRun(std::unique_ptr<ArchiveWriters>& writers) : writersEnd{writers} {}
    // OpenSSL sets itself up on the process's first digest, a few
    // milliseconds: done beside the preparation rather than when the first
    // source is hashed. Waited for when the run returns.
    std::future<void> digestsWarmed;
    // The locks are held until the run returns. Those taken ahead serve
    // when the folders are still the same.
    std::shared_ptr<HeadStart> ahead;
    FolderLocks ownLocks;
    std::optional<ListingAhead> ownListing;
    ListingAhead* listing = nullptr;
    // A destination that is missing is made only once the run goes on, and
    // locked as the others were.
    FolderLocks madeLocks;
    std::chrono::steady_clock::time_point start;
    // Once the rebuild began, a stop says what it wrote and removed, as its
    // end would: the items listed so far, each as far as it was written.
    bool begun = false;
    const std::vector<RebuildItem>* listedItems = nullptr;
    std::uint64_t romSources = 0, chdSources = 0, romTargets = 0, chdTargets = 0;
    WorkPlan plan;
    std::vector<RebuildItem> items;
    // Archives written side by side read the list: they end before it goes.
    struct WritersEnd {
        std::unique_ptr<ArchiveWriters>& writers;
        ~WritersEnd() { writers.reset(); }
    } writersEnd;
};

// Where the targets of the list are judged, one path after the other.
struct Rebuilder::TargetJudgement {
    // Nothing is written outside the destination, not even through a link
    // met below it.
    SafeRoots inside;
    // The items of one archive follow each other: its path is resolved once,
    // not once per member (a dozen system calls each). No target path is
    // empty, and an empty one would be outside.
    std::filesystem::path judgedPath;
    std::set<std::string> uncountedTargets;
    bool judgedInside = false;
    // A link leading nowhere at the archive's name gave way, or none was there.
    bool judgedFree = false;
    // No link leading nowhere stands on the way to it below the destination.
    bool judgedFolders = false;
};

void Rebuilder::markWrittenTargets(const std::vector<RebuildItem>& items) {
    for (std::size_t k = 0; k < items.size(); ++k)
        if (!itemWritten[k]) flagTarget(*items[k].second, *viewBuilder, 0);
    for (std::size_t k = 0; k < items.size(); ++k)
        if (itemWritten[k]) flagTarget(*items[k].second, *viewBuilder, 1);
}

void Rebuilder::tellStop(RebuildRun& run) {
    if (!run.begun) return;
    static const std::vector<RebuildItem> none;
    const auto& items = run.listedItems ? *run.listedItems : none;
    markWrittenTargets(items);
    logSummary(items, true);
}

bool Rebuilder::stopped(RebuildRun& run) {
    if (!cancelHandler->isCancelled()) return false;
    // Archives under way are finished: their writers read the run's lists.
    if (archiveWriters) archiveWriters->finish();
    archiveWriters.reset();
    tellStop(run);
    cleanup();
    return true;
}

RunOutcome Rebuilder::holdFolders(RebuildRun& run) {
    auto log = getLogger();
    const auto uses = folderUses();
    run.ahead = std::move(headStart);
    if (run.ahead && (run.ahead->uses != uses || run.ahead->recursive != recursive)) run.ahead.reset();
    if (run.ahead && !run.ahead->locked) {
        log->error("{}", run.ahead->failure);
        return run.ahead->locks.failureOutcome();
    }
    if (std::string failure; !run.ahead && !run.ownLocks.acquire(uses, failure)) {
        log->error("{}", failure);
        return run.ownLocks.failureOutcome();
    }
    // The backup path is not walked; what an interrupted run left there goes now.
    if (!backupPath.empty()) removeLeftovers(backupPath, log);
    // What the door of an interrupted run set aside goes back under its name
    // in the folders this run holds, before they are walked.
    std::vector<fs::path> given{destination};
    if (deleteSources)
        for (const auto& source : sourcePaths) given.emplace_back(source);
    settleInterruptedRuns(given, log);

    // The sources are listed while the views are built (or already while
    // the datfile was loaded), neither needing the other. Where they are
    // deleted, leftovers found in them are removed as they are listed: that
    // waits until the run is sure to go on.
    if (!run.ahead || !run.ahead->listing) run.ownListing.emplace(*this, log, !deleteSources);
    run.listing = run.ownListing ? &*run.ownListing : &*run.ahead->listing;
    return RunOutcome::Ran;
}

void Rebuilder::startCompressing(RebuildRun& run) {
    // Compressing threads start while the views are built. Loose files are
    // read one at a time; compressing is work for every core whatever the
    // sources are.
    auto& ahead = run.ahead;
    compressionThreadCount = determineThreadCount(getLogger(), {0, 1}, threads, threadCount);
    if (ahead && ahead->compressor && ahead->compressorThreads == compressionThreadCount &&
        compression == RebuildCompression::Zip && ahead->packed == aheadCompression()) {
        compressAhead = std::move(ahead->compressor);
        logCompressorAhead();
    } else {
        if (ahead) ahead->compressor.reset();
        compressAhead = makeCompressorAhead();
        if (compressAhead) logCompressorAhead();
    }
}

RunOutcome Rebuilder::prepareRun(RebuildRun& run) {
    auto log = getLogger();
    if (!prepare()) return RunOutcome::NothingSelected;
    if (cancelHandler->isCancelled()) {
        cleanup();
        return RunOutcome::Stopped;
    }
    if (patternLeadsOutside()) {
        cleanup();
        return RunOutcome::PathsRefused;
    }
    // A folder that can't be looked at is left to the run's own checks.
    if (std::error_code ec; !fs::exists(destination, ec) && !ec) {
        fs::create_directories(destination, ec);
        if (ec) {
            log->error("can't create {} due to {}", pathText(destination), ec.message());
            cleanup();
            return RunOutcome::WriteFailed;
        }
        if (std::string failure; !run.madeLocks.acquire({{destination, FolderAccess::Write}}, failure)) {
            log->error("{}", failure);
            cleanup();
            return run.madeLocks.failureOutcome();
        }
    }
    return RunOutcome::Ran;
}

bool Rebuilder::matchListedSources(RebuildRun& run) {
    auto log = getLogger();
    log->info("rebuild start");
    run.begun = true;
    run.start = std::chrono::steady_clock::now();

    auto listed = run.listing->take();
    unreadPlaces.add(listed.unreadable);
    std::vector<fs::directory_entry> files = std::move(listed.files);
    {
        std::lock_guard lock(sourceFolderMutex);
        sourceFolders = std::move(listed.folders);
    }
    const auto counts = countSources(files);
    if (stopped(run)) return false;
    threadCount = determineThreadCount(log, counts, threads, threadCount);
    // Two readers that take turns at the disk keep less than two cores
    // busy: one compressing thread more fills the rest.
    if (compressAhead) compressAhead->setReaders(takesTurnsAtReading() ? 1 : threadCount);
    destinationHeldNothing = compressAhead && !holdsAnything(destination, log);
    commits = compression == RebuildCompression::Zip ? std::make_shared<zip::CommitQueue>() : nullptr;
    matchSource(files);
    if (stopped(run)) return false;
    if (afterMatching) afterMatching();
    return true;
}

bool Rebuilder::analyzeDestination(RebuildRun& run) {
    auto log = getLogger();
    for (const auto& matched : matchedFiles) ++(matched->isChd ? run.chdSources : run.romSources);
    for (const auto& [key, target] : destinationFiles) ++(target->isChd ? run.chdTargets : run.romTargets);

    log->info("analyzing rebuilder destination {}, please be patient", pathText(destination));
    const auto destinationCounts = collectDestinationFiles();
    if (stopped(run)) return false;
    if (!destinationEntries.empty() || !destinationListed) {
        threadCount = determineThreadCount(log, destinationCounts, threads, threadCount);
        checkDestination();
    }
    return !stopped(run);
}

bool Rebuilder::planRun(RebuildRun& run) {
    auto log = getLogger();
    progressBar->setMarquee(true, "optimizing");
    log->info("optimizing");
    if (!planWork(run.plan)) {
        tellStop(run);
        cleanup();
        return false;
    }

    std::uint64_t skipped = 0, replaced = 0;
    for (const auto& [key, target] : destinationFiles) {
        if (target->state == DestinationState::Exists) ++skipped;
        if (target->state == DestinationState::Replace) ++replaced;
    }
    if (run.romSources != 0) log->info("{} files can be rebuilt to {} roms", run.romSources, run.romTargets);
    if (run.chdSources != 0) log->info("{} files can be rebuilt to {} chds", run.chdSources, run.chdTargets);
    if (!run.plan.wholeCopies.empty()) log->info("{} archives can be fully copied", run.plan.wholeCopies.size());
    if (skipped != 0) log->info("{} files already exist and will be skipped", skipped);
    if (replaced != 0) log->info("{} files already exist and will be replaced", replaced);
    return true;
}

bool Rebuilder::copyWholeSources(RebuildRun& run) {
    // What the destination holds before anything is written: a source one
    // of its files leads to is never moved or removed.
    if (deleteSources) {
        destinationPlaces = KeptPlaces();
        keptSources.clear();
        // Links are followed as far as they reach the run's own folders
        // (reading only): a far folder holds no source.
        destinationPlaces.addTree(destination, transferRoots());
    }
    copyWholeArchives(run.plan);
    return !stopped(run);
}

void Rebuilder::beginWrites(RebuildRun& run) {
    run.items = sortedRebuildList();
    const auto& items = run.items;
    itemWritten.assign(items.size(), 0);
    run.listedItems = &items;
    batchIsChd = false;
    batchAction = RebuildAction::None;
    batchPairs.clear();
    batchItems.clear();
    batchSourceName.clear();
    batchSourceArchive.clear();
    batchDestination.clear();
    if (!items.empty()) {
        getLogger()->info("rebuilding files, please be patient");
        progressBar->init(items.size());
    }
    scheduleCompressingAhead(items);
    // The encoder codes a 7z archive on one thread: more threads write
    // several archives at once.
    if (compression == RebuildCompression::SevenZip && compressionThreadCount > 1)
        archiveWriters = std::make_unique<ArchiveWriters>(*this, items, compressionThreadCount, kArchiveWriterMemory);
}

bool Rebuilder::mayWriteTarget(const RebuildItem& item, bool archived, const fs::path& archivePath,
                               const fs::path& targetPath, TargetJudgement& judged) {
    auto log = getLogger();
    const auto& [matched, target] = item;
    if (targetPath != judged.judgedPath) {
        judged.judgedPath = targetPath;
        // A set folder that is a link leading nowhere gives way first: the
        // folder made in its place is inside.
        judged.judgedFolders = giveWayToFolders(targetPath, judged.inside);
        judged.judgedInside = !judged.judgedFolders || judged.inside.contains(targetPath);
        judged.judgedFree = !judged.judgedFolders || !judged.judgedInside || !archived ||
                            giveWayToArchive(targetPath, judged.inside);
    }
    // Told and counted once for its folder.
    if (!judged.judgedFolders) return false;
    if (!judged.judgedInside) {
        log->error("can't write {} due to {}", pathText(targetPath), judged.inside.outsideReason(targetPath));
        failedChanges.add();
        return false;
    }
    // Told and counted once for its archive.
    if (!judged.judgedFree) return false;
    if (target->state == DestinationState::Unknown) {
        // Its check failed (logged once for the file or archive): not
        // written over, one failed change for it.
        const bool told = uncheckedTargets.count(targetPath.string()) != 0;
        if (!told || judged.uncountedTargets.erase(targetPath.string()) != 0) failedChanges.add();
        return false;
    }
    if (target->state == DestinationState::Replace) {
        // The file there now goes to the backup path first; without a
        // backup it stays and this target is not written.
        const FileInfo existing(archived ? archivePath.string() : std::string(),
                                archived ? target->fileName : targetPath.string());
        // A link that holds no data (it leads nowhere, round in a loop,
        // to a FIFO or a device) has nothing to back up: it goes as the
        // name it is.
        const auto leads = archived ? std::string() : whereLinkHoldingNoDataLeads(targetPath);
        const bool holdsNoData = !leads.empty();
        const auto beforeBackup = archived || holdsNoData ? std::nullopt : stateFollowingLinks(targetPath);
        if (holdsNoData) log->warn("{} leads {}: it is replaced", pathText(targetPath), leads);
        if (!holdsNoData && !backupFile(existing, toolName, backupPath, {destination}, settings, log)) {
            failedChanges.add();
            return false;
        }
        // Such a link is replaced only while it still holds no data: as
        // read, its own state.
        if (!archived)
            replaceFiles.emplace(targetPath.string(), holdsNoData ? stateOfLinkItself(targetPath) : beforeBackup);
    }
    return true;
}

bool Rebuilder::writeSets(RebuildRun& run) {
    const auto& items = run.items;
    TargetJudgement judged{SafeRoots({destination}), {}, uncheckedTargets};
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (stopped(run)) return false;
        const auto& [matched, target] = items[k];
        flagTarget(*target, *viewBuilder, 1);
        if (stopped(run)) return false;
        const bool archived = compression != RebuildCompression::None && !matched->isChd;
        const fs::path archivePath = destinationArchivePath(*target);
        const fs::path targetPath = archived ? archivePath : destinationFilePath(*target);
        if ((!archived && refusesCaseTwin(items[k], targetPath)) ||
            !mayWriteTarget(items[k], archived, archivePath, targetPath, judged)) {
            matched->written = false;
            continue;
        }
        const fs::path sourceArchive = matched->archivePath;
        int action = archived ? RebuildAction::Assemble
                              : (sourceArchive.empty() ? RebuildAction::CopyFile : RebuildAction::Unpack);
        // A batch holds everything that goes into one destination archive,
        // or items of one kind from one source archive (or one loose file)
        // into folders.
        const bool closes = action != batchAction ||
                            (archived ? archivePath != batchDestination
                                      : sourceArchive != batchSourceArchive ||
                                            (sourceArchive.empty() && fs::path(matched->name) != batchSourceName));
        if (closes) rebuildDestination(items);
        batchPairs.emplace_back(matched->name, archived ? target->fileName : targetPath.string());
        batchAction = action;
        batchDestination = archivePath;
        batchIsChd = matched->isChd;
        batchSourceArchive = sourceArchive;
        batchSourceName = matched->name;
        progressBar->step("rebuilding files");
        batchItems.push_back(k);
    }
    return true;
}

void Rebuilder::finishWrites(RebuildRun& run) {
    const auto& items = run.items;
    progressBar->setMarquee(true, "finalizing and cleaning up");
    getLogger()->info("finalizing and cleaning up");
    if (!batchItems.empty()) rebuildDestination(items);
    if (archiveWriters) archiveWriters->finish();
    archiveWriters.reset();
    // Everything written is in its place before it is counted, or a source
    // goes.
    finishCommits(&items);
    // The marks tell what this run wrote: a target that was not written
    // (its member damaged, its write failed) loses its mark, so that its set
    // does not show as complete.
    markWrittenTargets(items);
}

RunOutcome Rebuilder::endRun(RebuildRun& run) {
    auto log = getLogger();
    const auto& items = run.items;
    if (deleteSources && !cancelHandler->isCancelled()) removeUsedSources(items, run.plan);
    if (!cancelHandler->isCancelled()) {
        // Nothing changes any more: the lock files in the changed folders
        // go, and one that can't is a failed change of the run's.
        (run.ahead ? run.ahead->locks : run.ownLocks).releaseInside(log, failedChanges);
        run.madeLocks.releaseInside(log, failedChanges);
        // Every error line is counted, where it was logged or here.
        if (const auto counted = failedChanges.count() + unreadPlaces.count(); errorLines.count() > counted)
            failedChanges.add(errorLines.count() - counted);
        logSummary(items);
    } else {
        logSummary(items, true);
    }
    cleanup();
    log->info("rebuild end, took {}", formatDuration(getElapsedMilliseconds(run.start)));
    if (cancelHandler->isCancelled()) return RunOutcome::Stopped;
    // Work there was, and not one target reached its place.
    const bool anyWork = !items.empty() || !run.plan.wholeCopies.empty() || !refusedNames.empty();
    const bool anyWritten = std::any_of(itemWritten.begin(), itemWritten.end(), [](char done) { return done != 0; }) || !copiedWholeSources.empty();
    if (anyWork && !anyWritten) return RunOutcome::WriteFailed;
    return failedChanges.count() != 0 || unreadPlaces.count() != 0 ? RunOutcome::ChangesFailed : RunOutcome::Ran;
}

RunOutcome Rebuilder::rebuild() {
    failedChanges.reset();
    unreadPlaces.reset();
    errorLines.reset();
    removedSources.reset();
    stopLine.clear();
    // Nothing can be matched to a datfile without machines.
    if (datFile && refuseEmptyDatFile(*datFile, {}, getLogger())) return RunOutcome::DatfileRefused;
    // Before the run's first thread: threads take the blocked stop signals
    // of the thread that starts them, and a stop must reach the watcher.
    setStopHandler(this, [this] { stopOnSignal(); });
    RebuildRun run(archiveWriters);
    try {
        run.digestsWarmed = std::async(std::launch::async, [] {
            try {
                warmDigests();
            } catch (const std::exception&) {
                // The first hash fails alike, and tells.
            }
        });
    } catch (const std::system_error&) {
    }

    if (const auto held = holdFolders(run); held != RunOutcome::Ran) return held;
    startCompressing(run);
    if (const auto prepared = prepareRun(run); prepared != RunOutcome::Ran) return prepared;
    if (!matchListedSources(run) || !analyzeDestination(run) || !planRun(run) || !copyWholeSources(run))
        return RunOutcome::Stopped;
    beginWrites(run);
    if (!writeSets(run)) return RunOutcome::Stopped;
    finishWrites(run);
    return endRun(run);
}

}  // namespace kavrin
