// Writing one batch of the rebuild into a destination archive or folder.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "foundation/archives/archive_batch.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/archives/content_check.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/archives/zip/member_compressor.h"
#include "foundation/common/regular_file.h"
#include "foundation/common/source_state.h"
#include "foundation/common/strings.h"
#include "foundation/files/safe_paths.h"
#include "foundation/files/user_files.h"
#include "foundation/settings/settings.h"
#include "rebuilder/archive_writers.h"
#include "rebuilder/rebuilder.h"

namespace kavrin {

namespace fs = std::filesystem;

std::vector<fs::path> Rebuilder::transferRoots() const {
    // A move takes a source (or a file unpacked into the temporary folder);
    // where it lands was checked against the destination already.
    auto roots = sourcePaths;
    roots.push_back(destination);
    if (settings)
        if (auto temp = settings->getTempFolder(toolName, getLogger()); !temp.empty()) roots.push_back(std::move(temp));
    return roots;
}

namespace {

// A free name beside a set file that is to be replaced, where the new file
// is made before it takes the old one's place. A file that has the name
// already is a user's, or the only copy a killed run left: it stays.
fs::path freeNameBeside(const std::string& to) {
    fs::path beside = to + ".kavrin-new";
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(beside, ec)); ++n) beside = to + ".kavrin-new" + std::to_string(n);
    return beside;
}

}  // namespace

bool Rebuilder::mayLink(const fs::path& source) const {
    if (linkMode == LinkMode::None) return false;
    if (linkMode != LinkMode::Sym || !settings) return true;
    // A file unpacked from an archive lives only there; a hard link keeps
    // its data when the folder goes.
    const auto temp = settings->getTempFolder(toolName, getLogger());
    return temp.empty() || !isInsideRoots(source, {temp});
}

bool Rebuilder::keptThroughDestination(const fs::path& source) {
    const auto place = destinationPlaces.lostBy(source);
    if (!place) return false;
    tellKeptSource(source, *place);
    return true;
}

void Rebuilder::keepLinkPlaced(const fs::path& place, bool linkPlaced) {
    // A link the run put into the destination leads to a file a later
    // source of the run may be: that one is then kept, as for the links
    // the destination held before.
    if (linkPlaced && deleteSources) destinationPlaces.add(place);
}

bool Rebuilder::giveWayToArchive(const fs::path& archivePath, const SafeRoots& inside) {
    if (archiveLinksKept.contains(archivePath.string())) return false;
    const auto link = archiveLinksHoldingNoData.find(archivePath.string());
    if (link == archiveLinksHoldingNoData.end()) return true;
    // Only the link as it was checked goes: one that leads somewhere now is
    // another file, and stays.
    const auto read = link->second;
    archiveLinksHoldingNoData.erase(link);
    return replaceLinkHoldingNoData(archivePath, read, inside, "its archive", archiveLinksKept);
}

bool Rebuilder::replaceLinkHoldingNoData(const fs::path& link, const std::optional<SourceState>& read,
                                          const SafeRoots& inside, const char* notWritten, PathSet& kept) {
    auto log = getLogger();
    // Told as it was when it went: the door removes it only while it still
    // holds no data.
    const auto leads = whereLinkHoldingNoDataLeads(link);
    const auto removal = removeUserFile(link, AsRead{read, std::nullopt}, nullptr, &inside);
    if (!removal.removed() && removal.outcome != RemovalResult::Outcome::Absent) {
        log->error("can't remove {} due to {}, {} is not written", pathText(link),
                   removal.reason.empty() ? std::string(kOutsideRootsReason) : removal.reason, notWritten);
        failedChanges.add();
        kept.insert(link.string());
        return false;
    }
    log->warn("{} leads {}: it is replaced", pathText(link), leads.empty() ? "nowhere" : leads);
    return true;
}

bool Rebuilder::giveWayToFolders(const fs::path& targetPath, const SafeRoots& inside) {
    const fs::path folder = targetPath.parent_path();
    if (foldersOnTheWayFree.contains(folder.string())) return true;
    // The folders below the destination, outermost first.
    std::vector<fs::path> onTheWay;
    for (fs::path at = folder; at.has_relative_path() && liesBelowByText(at, destination); at = at.parent_path())
        onTheWay.insert(onTheWay.begin(), at);
    for (const auto& at : onTheWay) {
        if (folderLinksKept.contains(at.string())) return false;
        if (!linkHoldsNoData(at)) continue;
        // Read now as the link it is: one that leads somewhere by the time
        // it would go is another folder, and stays.
        if (!replaceLinkHoldingNoData(at, stateOfLinkItself(at), inside, "its set", folderLinksKept)) return false;
        // The folder is made where the link was.
        destinationEntries.erase(at.string());
    }
    foldersOnTheWayFree.insert(folder.string());
    return true;
}

void Rebuilder::tellKeptSource(const fs::path& source, const fs::path& place) {
    std::lock_guard lock(keptSourcesMutex);
    if (keptSources.insert(source.string()).second)
        getLogger()->warn("{} is not removed: {} leads to it", pathText(source), pathText(place));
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
        const bool move = ok && deleteSources && i + 1 == pairs.size() && !keptThroughDestination(from);
        bool done = false;
        // Said by the transfer; counted once, and the source is not tried again.
        bool sourceStays = false;
        bool linkPlaced = false;
        if (const auto replaced = replaceFiles.find(to); replaced != replaceFiles.end()) {
            // The old file is backed up: the new one is made beside it and
            // renamed over it. A file that has the name already is a user's,
            // or the only copy a killed run left: it stays.
            const fs::path beside = freeNameBeside(to);
            done = transferFile(from, beside, move, destinationEntries, link, symbolic, log, roots, check, &sourceStays,
                                &linkPlaced);
            if (done) {
                const auto made = stateOfLinkItself(beside);
                std::string reason;
                if (!replaceUserFile(beside, to, AsRead{replaced->second, std::nullopt}, reason)) {
                    log->error("can't move from {} to {} due to {}", pathText(beside), to, reason);
                    done = false;
                    // What the run made beside it is its own: a source moved
                    // there goes back under its name, a copy or a link goes.
                    if (move && !sourceStays) {
                        moveFileNoReplace(beside, from, destinationEntries, log);
                    } else if (const auto removal = removeUserFile(beside, AsRead{made, std::nullopt});
                               removal.failed()) {
                        log->error("can't remove {} due to {}", pathText(beside), removal.reason);
                    }
                }
            }
        } else {
            done = transferFile(from, to, move, destinationEntries, link, symbolic, log, roots, check, &sourceStays,
                                &linkPlaced);
        }
        if (done) keepLinkPlaced(to, linkPlaced);
        if (sourceStays) failedChanges.add();
        if ((done || sourceStays) && move) movedSources.insert(from);
        if (done && move && !sourceStays) removedSources.add();
        ok = done && ok;
    }
}

ContentCheckPtr Rebuilder::batchContentCheck(const std::vector<RebuildItem>& items, FailedChanges* counted) {
    auto check = std::make_shared<ContentCheck>(getLogger(), counted);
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
            handDoorTo(*archive);
            std::vector<AddPair> adds;
            for (const auto& [file, member] : batchPairs) adds.emplace_back(file, member);
            return archive->addFiles(adds);
        }
        case RebuildAction::Unpack: {
            if (!source) return false;
            std::vector<ExtractPair> extracts;
            // A member never lands on a file that bears its name: a wrong
            // file that was backed up is replaced through the door by the
            // member unpacked beside it, only while it is the file backed up.
            std::vector<std::pair<fs::path, std::string>> besides;
            // Each member takes its free name as it is unpacked: one an
            // earlier attempt of the batch placed before it stopped at a
            // damaged member is not unpacked again.
            std::vector<std::string> free;
            for (const auto& [member, file] : batchPairs) {
                if (unpackedFiles.contains(file)) continue;
                if (!replaceFiles.contains(file)) {
                    extracts.emplace_back(member, file);
                    std::error_code ec;
                    if (!fs::exists(fs::symlink_status(file, ec))) free.push_back(file);
                    continue;
                }
                besides.emplace_back(freeNameBeside(file), file);
                extracts.emplace_back(member, besides.back().first);
            }
            source->setContentCheck(check);
            bool ok = extracts.empty() || source->decompressFiles(extracts);
            source->setContentCheck(nullptr);
            for (const auto& file : free) {
                std::error_code ec;
                if (fs::exists(fs::symlink_status(file, ec))) unpackedFiles.insert(file);
            }
            for (const auto& [beside, to] : besides) {
                std::string reason;
                if (ok && replaceUserFile(beside, to, AsRead{replaceFiles.at(to), std::nullopt}, reason)) continue;
                if (ok) log->error("can't move from {} to {} due to {}", pathText(beside), to, reason);
                // Only a copy of a member: it goes again.
                removeUserFile(beside, {});
                ok = false;
            }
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

std::vector<char> Rebuilder::assembleArchive(const std::vector<RebuildItem>& items,
                                             const std::vector<std::uint64_t>& batch, const fs::path& destinationPath,
                                             int threads) {
    auto log = getLogger();
    const std::size_t count = batch.size();
    std::vector<char> done(count, 0);
    // The refusals of the batch's checks; the batch counts its failures
    // when it ends.
    FailedChanges counted;
    auto itemAt = [&](std::size_t i) -> const RebuildItem& { return items[batch[i]]; };
    auto expectedOf = [](const MatchedFile& matched) {
        return ExpectedContent{matched.crc, matched.size, matched.state};
    };
    // Positions in the batch still to be written; a member found damaged, or
    // a source not as it was matched, leaves, and the rest of the archive is
    // written without it.
    std::vector<std::size_t> live;
    for (std::size_t i = 0; i < count; ++i) live.push_back(i);
    auto dropDamaged = [&] {
        const auto before = live.size();
        std::erase_if(live, [&](std::size_t i) {
            const auto& matched = *itemAt(i).first;
            return !matched.archivePath.empty() && knownDamage(matched.archivePath, matched.name);
        });
        return live.size() != before;
    };
    // Takes out the positions whose key (from `keyOf`) the check refused.
    auto dropRefused = [&](ContentCheck& check, const std::function<std::string(std::size_t)>& keyOf) {
        const auto refused = check.takeRefused();
        if (refused.empty()) return false;
        const std::unordered_set<std::string> gone(refused.begin(), refused.end());
        std::erase_if(live, [&](std::size_t i) { return gone.contains(keyOf(i)); });
        return true;
    };
    auto sourceArchive = [&](const std::string& path) {
        std::lock_guard lock(sourceArchiveMutex);
        auto known = sourceArchives.find(path);
        return known != sourceArchives.end() ? known->second : createArchive(path, log);
    };
    const bool zipOut = compression == RebuildCompression::Zip;
    // Each round takes out at least one position, or ends.
    for (int round = 0; round <= static_cast<int>(count) + 1; ++round) {
        dropDamaged();
        if (live.empty()) break;
        // The members of each source archive, in the batch's order.
        std::map<std::string, std::vector<std::size_t>, PathKeyLess> bySource;
        for (auto i : live)
            if (!itemAt(i).first->archivePath.empty()) bySource[itemAt(i).first->archivePath].push_back(i);
        // Members copied as they are stored, or unpacked to be packed anew.
        std::unordered_map<std::size_t, ArchivePtr> stored;
        std::unordered_map<std::size_t, fs::path> unpacked;
        std::vector<std::pair<ArchivePtr, std::vector<std::string>>> used;
        fs::path temp;
        bool unpackFailed = false, refusedSome = false;
        for (const auto& group : bySource) {
            const auto& path = group.first;
            const auto& positions = group.second;
            auto source = sourceArchive(path);
            std::vector<std::string> names;
            std::vector<NamePair> pairs;
            for (auto i : positions) {
                names.push_back(itemAt(i).first->name);
                pairs.emplace_back(itemAt(i).first->name, itemAt(i).second->fileName);
            }
            if (!source) {
                // Its members can't arrive.
                std::erase_if(live, [&](std::size_t i) { return pathsEqual(itemAt(i).first->archivePath, path); });
                continue;
            }
            used.emplace_back(source, names);
            if (zipOut && !rezip && getArchiveTypeByExtension(path) == ArchiveType::Zip &&
                !needsRecompression(source, pairs, compressionMethod, log)) {
                for (auto i : positions) stored.emplace(i, source);
                continue;
            }
            // A folder of its own: archives may be written side by side.
            if (temp.empty()) temp = settings->getTempFolder(toolName, log, "members");
            if (temp.empty()) {
                // Said by the temporary folders; nothing can be unpacked.
                unpackFailed = true;
                live.clear();
                break;
            }
            std::vector<ExtractPair> extract;
            auto check = std::make_shared<ContentCheck>(log, &counted);
            for (auto i : positions) {
                const auto file = temp / ("member" + std::to_string(i));
                extract.emplace_back(itemAt(i).first->name, file);
                check->expect(itemAt(i).first->name, expectedOf(*itemAt(i).first));
                unpacked.emplace(i, file);
            }
            // A source archive holds one check at a time.
            std::lock_guard lock(sourceCheckMutex);
            source->setContentCheck(check);
            const bool extracted = source->decompressFiles(extract);
            source->setContentCheck(nullptr);
            if (extracted) continue;
            unpackFailed = true;
            if (dropRefused(*check, [&](std::size_t i) {
                    return pathsEqual(itemAt(i).first->archivePath, path) ? itemAt(i).first->name : std::string();
                }))
                refusedSome = true;
            else
                source->checkMembers(names);
        }
        bool ok = false;
        auto check = std::make_shared<ContentCheck>(log, &counted);
        auto checkKeyOf = [&](std::size_t i) {
            const auto& matched = *itemAt(i).first;
            if (stored.count(i)) return matched.archivePath + " " + matched.name;
            if (auto file = unpacked.find(i); file != unpacked.end()) return file->second.string();
            return matched.name;
        };
        if (!unpackFailed && !live.empty()) {
            std::vector<MemberSource> members;
            for (auto i : live) {
                const auto& [matched, target] = itemAt(i);
                MemberSource member;
                member.name = target->fileName;
                if (auto raw = stored.find(i); raw != stored.end()) {
                    member.archive = raw->second;
                    member.member = matched->name;
                    member.checkKey = checkKeyOf(i);
                } else if (auto file = unpacked.find(i); file != unpacked.end()) {
                    member.file = file->second;
                } else {
                    member.file = matched->name;
                }
                check->expect(checkKeyOf(i), expectedOf(*matched));
                members.push_back(std::move(member));
            }
            if (auto archive = createArchive(destinationPath, log)) {
                archive->setCompressionLevel(compressionLevel);
                archive->setCompressionMethod(compressionMethod);
                archive->setCompressionThreads(threads);
                if (compressAhead) archive->setMemberCompressor(compressAhead);
                if (commits) archive->setCommitQueue(commits);
                archive->setContentCheck(check);
                handDoorTo(*archive);
                ok = archive->addMembers(std::move(members));
            }
        }
        if (!temp.empty()) {
            std::error_code ignored;
            fs::remove_all(temp, ignored);
        }
        if (ok) {
            for (auto i : live) done[i] = 1;
            break;
        }
        if (!unpackFailed && dropRefused(*check, checkKeyOf)) continue;
        if (refusedSome) continue;
        // A write stops at a damaged member: find which ones are, and write
        // the others again.
        if (!unpackFailed) {
            std::lock_guard lock(sourceCheckMutex);
            for (auto& [source, names] : used) source->checkMembers(names);
        }
        if (!dropDamaged()) break;
    }
    if (log->should_log(spdlog::level::trace)) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!done[i]) continue;
            const auto& [matched, target] = itemAt(i);
            if (matched->archivePath.empty())
                log->trace("{} -> {} {} packed", matched->name, pathText(destinationPath), target->fileName);
            else
                log->trace("{} {} -> {} {} copied", matched->archivePath, matched->name, pathText(destinationPath),
                           target->fileName);
        }
    }
    countBatchFailures(items, batch, done, counted);
    return done;
}

void Rebuilder::countBatchFailures(const std::vector<RebuildItem>& items, const std::vector<std::uint64_t>& batch,
                                   const std::vector<char>& done, const FailedChanges& counted) {
    // Whatever kept an item from its place said so (a refusal, a damaged
    // member, a full disk, a source gone): each set left short is a failed
    // change, or each refusal where those are more.
    std::set<std::string> unwritten;
    for (std::size_t i = 0; i < batch.size() && i < done.size(); ++i)
        if (!done[i]) unwritten.insert(items[batch[i]].second->setKey);
    failedChanges.add(std::max(counted.count(), unwritten.size()));
}

void Rebuilder::recordAssembled(const std::vector<RebuildItem>& items, const std::vector<std::uint64_t>& batch,
                                const std::vector<char>& done) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto index = batch[i];
        items[index].first->written = done[i] != 0;
        if (index < itemWritten.size()) itemWritten[index] = done[i];
    }
}

void Rebuilder::rebuildDestination(const std::vector<RebuildItem>& items) {
    auto log = getLogger();
    if (batchAction == RebuildAction::Assemble && !batchItems.empty()) {
        if (archiveWriters) {
            archiveWriters->write(std::move(batchItems), batchDestination);
        } else {
            const auto done = assembleArchive(items, batchItems, batchDestination, compressionThreadCount);
            recordAssembled(items, batchItems, done);
            if (compressAhead) compressAhead->passed(batchItems.back());
        }
        batchItems.clear();
        batchPairs.clear();
        return;
    }
    bool ok = true;
    // Members of the source archive that do not decode to their CRC: they
    // reach no set, and the rest of the batch is written without them.
    NameSet damaged;
    FailedChanges counted;
    if (!batchPairs.empty()) {
        ArchivePtr source;
        if (!batchSourceArchive.empty()) {
            std::lock_guard lock(sourceArchiveMutex);
            auto known = sourceArchives.find(batchSourceArchive.string());
            source = known != sourceArchives.end() ? known->second : createArchive(batchSourceArchive, log);
        }
        const bool members = batchAction == RebuildAction::CopyEntries || batchAction == RebuildAction::Unpack;
        if (members) dropDamagedPairs(damaged);
        const auto check = batchContentCheck(items, &counted);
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
    std::vector<char> written;
    for (auto index : batchItems) {
        const bool done = ok && !damaged.contains(items[index].first->name);
        items[index].first->written = done;
        if (index < itemWritten.size()) itemWritten[index] = done;
        written.push_back(done);
    }
    countBatchFailures(items, batchItems, written, counted);
    // What was compressed for items up to here (also skipped ones) is of no
    // further use.
    if (compressAhead && !batchItems.empty()) compressAhead->passed(batchItems.back());
    batchItems.clear();
    batchPairs.clear();
}

}  // namespace kavrin
