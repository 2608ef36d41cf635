// Writing one batch of the rebuild into a destination archive or folder.
#include <filesystem>

#include "foundation/archive_batch.h"
#include "foundation/archive_factory.h"
#include "foundation/strings.h"
#include "rebuilder/rebuilder.h"

namespace kavrin {

namespace fs = std::filesystem;

void Rebuilder::writeLooseFiles(bool& ok) {
    auto pairs = batchPairs;
    sortBatch(pairs);
    ok = true;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const bool move = ok && deleteSources && i + 1 == pairs.size();
        ok = transferFile(pairs[i].first, pairs[i].second, move, destinationEntries, linkMode != LinkMode::None,
                          linkMode == LinkMode::Sym, getLogger(), {destination}) &&
             ok;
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
                                                  {destination});
                break;
            case RebuildAction::Pack: {
                auto archive = createArchive(batchDestination, log);
                ok = archive != nullptr;
                if (archive) {
                    archive->setCompressionLevel(compressionLevel);
                    archive->setCompressionMethod(compressionMethod);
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
    for (auto index : batchItems) items[index].first->written = ok;
    batchItems.clear();
    batchPairs.clear();
}

}  // namespace kavrin
