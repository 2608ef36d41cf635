// The rebuild from start to end: preparation, matching, the listing of the
// destination, the statistics and the writing of the sets batch by batch.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "foundation/archive_factory.h"
#include "foundation/safe_paths.h"
#include "foundation/strings.h"
#include "foundation/thread_pool.h"
#include "model/machine.h"
#include "model/view_builder.h"
#include "rebuilder/rebuilder.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// Sets the working flag of the target's rom or disk, and of every
// same-named one of its set when the target was matched more than once.
void flagTarget(const DestinationFile& target, const ViewBuilder& builder, int flag) {
    const MachinePtr* view = nullptr;
    if (target.duplicate) {
        auto found = builder.views.find(target.setKey);
        if (found != builder.views.end()) view = &found->second;
    }
    if (target.disk) {
        target.disk->setFlag(flag);
        if (view)
            for (const auto& disk : (*view)->getDisks())
                if (disk->getName() == target.disk->getName()) disk->setFlag(flag);
    }
    if (target.rom) {
        target.rom->setFlag(flag);
        if (view)
            for (const auto& rom : (*view)->getRoms())
                if (rom->getName() == target.rom->getName()) rom->setFlag(flag);
    }
}

}  // namespace

std::vector<RebuildItem> Rebuilder::sortedRebuildList() const {
    // Items of one source lie together, and within one source they follow
    // the destination archive and then the file name.
    std::vector<std::pair<std::string, RebuildItem>> keyed;
    for (const auto& matched : matchedFiles) {
        const fs::path sourceKey = fs::path(matched->archivePath.empty() ? "_dummy_" : matched->archivePath) /
                                   matched->name;
        for (const auto& target : matched->destinations) {
            const auto archive = destinationArchivePath(*target);
            const fs::path targetKey = (archive.empty() ? fs::path("_dummy_") : archive) / target->fileName;
            keyed.emplace_back(sourceKey.string() + targetKey.string(), RebuildItem{matched, target});
        }
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<RebuildItem> items;
    items.reserve(keyed.size());
    for (auto& [key, item] : keyed) items.push_back(std::move(item));
    return items;
}

void Rebuilder::rebuild() {
    auto log = getLogger();
    auto cancelled = [this] {
        if (!cancelHandler->isCancelled()) return false;
        cleanup();
        return true;
    };

    prepare();
    if (cancelHandler->isCancelled()) return;
    log->info("rebuild start");
    const auto start = std::chrono::steady_clock::now();

    std::vector<fs::directory_entry> files;
    const auto counts = analyzeSource(files);
    if (cancelled()) return;
    threadCount = determineThreadCount(log, counts, threads, threadCount);
    matchSource(files);
    if (cancelled()) return;

    std::uint64_t romSources = 0, chdSources = 0, romTargets = 0, chdTargets = 0;
    for (const auto& matched : matchedFiles) ++(matched->isChd ? chdSources : romSources);
    for (const auto& [key, target] : destinationFiles) ++(target->isChd ? chdTargets : romTargets);

    log->info("analyzing rebuilder destination {}, please be patient", pathText(destination));
    {
        std::error_code walkError;
        fs::recursive_directory_iterator it(destination, fs::directory_options::skip_permission_denied, walkError);
        for (; !walkError && it != fs::recursive_directory_iterator(); it.increment(walkError))
            destinationEntries.insert(it->path().string());
        if (walkError)
            log->error("error while collecting files in {} failed due to {}", pathText(destination),
                       fs::filesystem_error("directory iteration", destination, walkError).what());
    }
    if (cancelled()) return;

    progressBar->setMarquee(true, "optimizing");
    log->info("optimizing");
    if (cancelled()) return;

    if (romSources != 0) log->info("{} files can be rebuilt to {} roms", romSources, romTargets);
    if (chdSources != 0) log->info("{} files can be rebuilt to {} chds", chdSources, chdTargets);

    if (cancelled()) return;
    const auto items = sortedRebuildList();
    batchIsChd = false;
    batchAction = RebuildAction::None;
    batchPairs.clear();
    batchItems.clear();
    batchSourceName.clear();
    batchSourceArchive.clear();
    batchDestination.clear();
    if (!items.empty()) {
        log->info("rebuilding files, please be patient");
        progressBar->init(items.size());
    }

    // Nothing is written outside the destination, not even through a link
    // met below it.
    const SafeRoots inside({destination});
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (cancelled()) return;
        const auto& [matched, target] = items[k];
        flagTarget(*target, *viewBuilder, 1);
        if (cancelled()) return;
        const bool archived = compression != RebuildCompression::None && !matched->isChd;
        const fs::path archivePath = destinationArchivePath(*target);
        const fs::path targetPath = archived ? archivePath : destinationFilePath(*target);
        if (!inside.contains(targetPath)) {
            log->error("can't write {} due to {}", pathText(targetPath), kOutsideRootsReason);
            matched->written = false;
            continue;
        }
        const fs::path sourceArchive = matched->archivePath;
        int action = archived ? (sourceArchive.empty() ? RebuildAction::Pack : RebuildAction::CopyEntries)
                              : (sourceArchive.empty() ? RebuildAction::CopyFile : RebuildAction::Unpack);
        // A batch holds items of one kind from one source archive (or one
        // loose file) into one destination archive.
        const bool closes = action != batchAction || sourceArchive != batchSourceArchive ||
                            (archived ? archivePath != batchDestination
                                      : sourceArchive.empty() && fs::path(matched->name) != batchSourceName);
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

    progressBar->setMarquee(true, "finalizing and cleaning up");
    log->info("finalizing and cleaning up");
    if (!batchItems.empty()) rebuildDestination(items);
    cleanup();
    log->info("rebuild end, took {}", formatDuration(getElapsedMilliseconds(start)));
}

}  // namespace kavrin
