// Writing one batch of the rebuild into a destination archive or folder.
#include <filesystem>

#include "foundation/archive_batch.h"
#include "foundation/archive_factory.h"
#include "foundation/settings.h"
#include "foundation/strings.h"
#include "rebuilder/rebuilder.h"

namespace kavrin {

namespace fs = std::filesystem;

std::vector<fs::path> Rebuilder::transferRoots() const {
    // A move takes a source (or a file unpacked into the temporary folder);
    // where it lands was checked against the destination already.
    auto roots = sourcePaths;
    roots.push_back(destination);
    if (settings) roots.push_back(settings->getTempFolder(toolName, getLogger()));
    return roots;
}

void Rebuilder::writeLooseFiles(bool& ok) {
    auto log = getLogger();
    auto pairs = batchPairs;
    sortBatch(pairs);
    ok = true;
    const auto roots = transferRoots();
    const bool link = linkMode != LinkMode::None;
    const bool symbolic = linkMode == LinkMode::Sym;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [from, to] = pairs[i];
        const bool move = ok && deleteSources && i + 1 == pairs.size();
        bool done = false;
        if (replaceFiles.count(to)) {
            // The old file is backed up: the new one is made beside it and
            // renamed over it.
            const fs::path beside = to + ".kavrin-new";
            std::error_code ec;
            fs::remove(beside, ec);
            done = transferFile(from, beside, move, destinationEntries, link, symbolic, log, roots);
            if (done) {
                fs::rename(beside, to, ec);
                if (ec) {
                    log->error("can't move from {} to {} due to {}", pathText(beside), to, ec.message());
                    done = false;
                }
            }
        } else {
            done = transferFile(from, to, move, destinationEntries, link, symbolic, log, roots);
        }
        if (done && move) movedSources.insert(from);
        ok = done && ok;
    }
}

void Rebuilder::rebuildDestination(const std::vector<RebuildItem>& items) {
    auto log = getLogger();
    bool ok = true;
    if (!batchPairs.empty()) {
        ArchivePtr source;
        if (!batchSourceArchive.empty()) {
            std::lock_guard lock(sourceArchiveMutex);
            auto known = sourceArchives.find(batchSourceArchive.string());
            source = known != sourceArchives.end() ? known->second : createArchive(batchSourceArchive, log);
        }
        switch (batchAction) {
            case RebuildAction::CopyEntries:
                ok = source && copyArchiveEntries(toolName, source, batchDestination, batchPairs, destinationEntries,
                                                  rezip, settings, log, compressionMethod, compressionLevel,
                                                  {destination}, threadCount);
                break;
            case RebuildAction::Pack: {
                auto archive = createArchive(batchDestination, log);
                ok = archive != nullptr;
                if (archive) {
                    archive->setCompressionLevel(compressionLevel);
                    archive->setCompressionMethod(compressionMethod);
                    archive->setCompressionThreads(threadCount);
                    std::vector<AddPair> adds;
                    for (const auto& [file, member] : batchPairs) adds.emplace_back(file, member);
                    ok = archive->addFiles(adds);
                }
                break;
            }
            case RebuildAction::Unpack: {
                std::vector<ExtractPair> extracts;
                for (const auto& [member, file] : batchPairs) extracts.emplace_back(member, file);
                ok = source && source->decompressFiles(extracts);
                break;
            }
            case RebuildAction::CopyFile: writeLooseFiles(ok); break;
            default: break;
        }
        if (ok && log->should_log(spdlog::level::trace)) {
            for (const auto& [from, to] : batchPairs) {
                if (batchAction == RebuildAction::CopyEntries)
                    log->trace("{} {} -> {} {} copied", pathText(batchSourceArchive), from,
                               pathText(batchDestination), to);
                else if (batchAction == RebuildAction::Unpack)
                    log->trace("{} {} -> {} unpacked", pathText(batchSourceArchive), from, to);
                else if (batchAction == RebuildAction::Pack)
                    log->trace("{} -> {} {} packed", from, pathText(batchDestination), to);
            }
        }
    }
    for (auto index : batchItems) {
        items[index].first->written = ok;
        if (index < itemWritten.size()) itemWritten[index] = ok;
    }
    batchItems.clear();
    batchPairs.clear();
}

}  // namespace kavrin
