// Writing one batch of the rebuild into a destination archive or folder.
#include <filesystem>

#include "foundation/archive_batch.h"
#include "foundation/archive_factory.h"
#include "foundation/damaged_archives.h"
#include "foundation/safe_paths.h"
#include "foundation/settings.h"
#include "foundation/strings.h"
#include "foundation/zip/member_compressor.h"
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

bool Rebuilder::mayLink(const fs::path& source) const {
    if (linkMode == LinkMode::None) return false;
    if (linkMode != LinkMode::Sym || !settings) return true;
    // A file unpacked from an archive lives only there; a hard link keeps
    // its data when the folder goes.
    return !isInsideRoots(source, {settings->getTempFolder(toolName, getLogger())});
}

void Rebuilder::writeLooseFiles(bool& ok, ContentCheck* check) {
    auto log = getLogger();
    auto pairs = batchPairs;
    sortBatch(pairs);
    ok = true;
    const auto roots = transferRoots();
    const bool symbolic = linkMode == LinkMode::Sym;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [from, to] = pairs[i];
        const bool link = mayLink(from);
        const bool move = ok && deleteSources && i + 1 == pairs.size();
        bool done = false;
        if (replaceFiles.count(to)) {
            // The old file is backed up: the new one is made beside it and
            // renamed over it. A file that has the name already is a user's,
            // or the only copy a killed run left: it stays.
            fs::path beside = to + ".kavrin-new";
            std::error_code ec;
            for (int n = 2; fs::exists(fs::symlink_status(beside, ec)); ++n) beside = to + ".kavrin-new" + std::to_string(n);
            done = transferFile(from, beside, move, destinationEntries, link, symbolic, log, roots, check);
            if (done) {
                fs::rename(beside, to, ec);
                if (ec) {
                    log->error("can't move from {} to {} due to {}", pathText(beside), to, ec.message());
                    done = false;
                }
            }
        } else {
            done = transferFile(from, to, move, destinationEntries, link, symbolic, log, roots, check);
        }
        if (done && move) movedSources.insert(from);
        ok = done && ok;
    }
}

ContentCheckPtr Rebuilder::batchContentCheck(const std::vector<RebuildItem>& items) {
    auto check = std::make_shared<ContentCheck>(getLogger(), &failedChanges);
    for (auto index : batchItems) {
        const auto& matched = *items[index].first;
        // A CHD is matched by the SHA-1 of its header, not by a CRC.
        if (matched.isChd) continue;
        check->expect(matched.name, ExpectedContent{matched.crc, matched.size, matched.state});
    }
    return check;
}

bool Rebuilder::writeBatch(const ArchivePtr& source, const ContentCheckPtr& check) {
    auto log = getLogger();
    switch (batchAction) {
        case RebuildAction::CopyEntries:
            return source && copyArchiveEntries(toolName, source, batchDestination, batchPairs, destinationEntries,
                                                rezip, settings, log, compressionMethod, compressionLevel,
                                                {destination}, compressionThreadCount, compressAhead, check);
        case RebuildAction::Pack: {
            auto archive = createArchive(batchDestination, log);
            if (!archive) return false;
            archive->setCompressionLevel(compressionLevel);
            archive->setCompressionMethod(compressionMethod);
            archive->setCompressionThreads(compressionThreadCount);
            if (compressAhead) archive->setMemberCompressor(compressAhead);
            archive->setContentCheck(check);
            std::vector<AddPair> adds;
            for (const auto& [file, member] : batchPairs) adds.emplace_back(file, member);
            return archive->addFiles(adds);
        }
        case RebuildAction::Unpack: {
            if (!source) return false;
            std::vector<ExtractPair> extracts;
            for (const auto& [member, file] : batchPairs) extracts.emplace_back(member, file);
            source->setContentCheck(check);
            const bool ok = source->decompressFiles(extracts);
            source->setContentCheck(nullptr);
            return ok;
        }
        case RebuildAction::CopyFile: {
            bool ok = true;
            writeLooseFiles(ok, check.get());
            return ok;
        }
        default: return true;
    }
}

bool Rebuilder::dropDamagedPairs(NameSet& damaged) {
    const auto archive = batchSourceArchive.string();
    const auto before = batchPairs.size();
    std::erase_if(batchPairs, [&](const auto& pair) {
        if (!knownDamage(archive, pair.first)) return false;
        damaged.insert(pair.first);
        return true;
    });
    return batchPairs.size() != before;
}

void Rebuilder::rebuildDestination(const std::vector<RebuildItem>& items) {
    auto log = getLogger();
    bool ok = true;
    // Members of the source archive that do not decode to their CRC: they
    // reach no set, and the rest of the batch is written without them.
    NameSet damaged;
    if (!batchPairs.empty()) {
        ArchivePtr source;
        if (!batchSourceArchive.empty()) {
            std::lock_guard lock(sourceArchiveMutex);
            auto known = sourceArchives.find(batchSourceArchive.string());
            source = known != sourceArchives.end() ? known->second : createArchive(batchSourceArchive, log);
        }
        const bool members = batchAction == RebuildAction::CopyEntries || batchAction == RebuildAction::Unpack;
        if (members) dropDamagedPairs(damaged);
        const auto check = batchContentCheck(items);
        ok = batchPairs.empty() || writeBatch(source, check);
        // A source that is not as it was matched is refused (and said) by
        // the write, which then leaves everything as it was: the rest of the
        // batch is written without it.
        for (auto refused = check->takeRefused(); !ok && !refused.empty(); refused = check->takeRefused()) {
            const NameSet gone(refused.begin(), refused.end());
            std::erase_if(batchPairs, [&](const auto& pair) { return gone.contains(pair.first); });
            damaged.insert(refused.begin(), refused.end());
            ok = batchPairs.empty() || writeBatch(source, check);
        }
        if (!ok && members && source) {
            // A write stops at a damaged member: find which ones are, and
            // write the others again.
            std::vector<std::string> names;
            for (const auto& [member, ignored] : batchPairs) names.push_back(member);
            source->checkMembers(names);
            if (dropDamagedPairs(damaged)) ok = batchPairs.empty() || writeBatch(source, check);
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
        const bool done = ok && !damaged.contains(items[index].first->name);
        items[index].first->written = done;
        if (index < itemWritten.size()) itemWritten[index] = done;
    }
    // What was compressed for items up to here (also skipped ones) is of no
    // further use.
    if (compressAhead && !batchItems.empty()) compressAhead->passed(batchItems.back());
    batchItems.clear();
    batchPairs.clear();
}

}  // namespace kavrin
