// After the fixes: what is of no use is backed up and then removed, fix
// sources whose content now lies in a set are removed, folders left empty
// go. Nothing is removed that was not backed up or put in a set first;
// what can't be backed up or removed stays listed.
#include <algorithm>
#include <map>
#include <optional>

#include "foundation/archives/archive_factory.h"
#include "foundation/common/file_identity.h"
#include "foundation/common/folder_identity.h"
#include "foundation/files/user_files.h"
#include "model/machine.h"
#include "model/view_builder.h"
#include "scanner/scan_helpers.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNestedArchiveReason = "it lies in an archive inside another archive, which is left as it is";

// Where an entry is now, when a fix moved or set aside it or a folder above it.
FileInfo relocate(FileInfo entry, const RelocatedFiles& relocatedFiles, const std::set<fs::path>& roots) {
    entry = scan::currentPlace(std::move(entry), relocatedFiles);
    if (!entry.archivePath.empty()) return entry;
    fs::path current = fs::path(entry.name).parent_path();
    for (;;) {
        if (current.empty() || scan::isOneOfFolders(current, roots)) return entry;
        // A plain file set aside where a set's folder now stands takes
        // nothing below that folder with it.
        if (auto moved = relocatedFiles.find(current.string());
            moved != relocatedFiles.end() && fs::is_directory(moved->second.name)) {
            entry.name = moved->second.name + entry.name.substr(current.string().size());
            return entry;
        }
        fs::path parent = current.parent_path();
        if (parent == current) return entry;
        current = parent;
    }
}

// True when the item is in its set now.
template <typename Item>
bool itemPresent(const MachineScanResult& record, const std::string& name) {
    if (record.wholeSetMissing) return false;
    if constexpr (std::is_same_v<Item, Rom>)
        return !record.missingRoms.count(name) && !record.fixableMissingRoms.count(name) &&
               !record.wrongNamedRoms.count(name);
    else
        return !record.missingDisks.count(name) && !record.fixableMissingDisks.count(name) &&
               !record.wrongNamedDisks.count(name);
}

}  // namespace

KeptPlaces Scanner::collectionPlaces() const {
    KeptPlaces places;
    const auto given = givenFolders();
    for (const auto& root : collectionFolders()) places.addTree(root, given);
    return places;
}

void Scanner::backupAndRemoveUsed(UsedFixSources& usedFixSources, RelocatedFiles& relocatedFiles) {
    auto log = getLogger();
    const auto roots = collectionFolders();

    // With "--ar", add-path sources go too, but only those whose content a
    // set now holds: a source that no fix could use stays.
    if (addPathRemove) {
        std::set<std::string> removable;
        for (const auto& [fullName, view] : viewBuilder->views) {
            auto record = machineResults.find(fullName);
            if (record == machineResults.end()) continue;
            // A set passed over on the word of the previous result was not looked at.
            if (fastScanAvailable && !fastScanNames.count(fullName)) continue;
            auto note = [&](const std::string& itemName, bool present) {
                if (!present) return;
                auto sources = fixSourcesByItem.find(makeItemKey(fullName, itemName));
                if (sources == fixSourcesByItem.end()) return;
                for (const auto& source : sources->second)
                    if (source->tag == FileTag::AddFile) removable.insert(pathKey(getFileInfoPathKey(*source)));
            };
            for (const auto& rom : view->getRoms()) note(rom->getName(), itemPresent<Rom>(record->second, rom->getName()));
            for (const auto& disk : view->getDisks())
                note(disk->getName(), itemPresent<Disk>(record->second, disk->getName()));
        }
        for (const auto& [key, source] : fixSourcesByPath)
            if (source->tag == FileTag::AddFile && removable.count(pathKey(key))) usedFixSources.push_back(*source);
    }
    for (auto& source : usedFixSources) source = relocate(source, relocatedFiles, roots);
    // Taken as they are: relocated, they would lead to the member they
    // were copied to.
    usedFixSources.insert(usedFixSources.end(), fixRun.placedLooseSources.begin(), fixRun.placedLooseSources.end());

    // A source whose fix failed stays where the result says it is, and so
    // does the archive or folder that holds it: a fix whose preparation
    // failed (an unpack that could not be done) removes nothing of it.
    auto kept = [&](const FileInfo& entry) {
        // The datfile and the result files of this run stay where they are.
        if (!runFileNote(entry).empty()) return true;
        const auto key = getFileInfoPathKey(entry);
        auto below = fixRun.keptFiles.lower_bound(key);
        if (below != fixRun.keptFiles.end() && below->starts_with(key)) return true;
        // A member of an archive kept as a whole, or of one with a damaged
        // member: such an archive goes whole or not at all.
        return !entry.archivePath.empty() &&
               (fixRun.keptFiles.count(getFileInfoPathKey(FileInfo({}, entry.archivePath))) ||
                knownDamageIn(entry.archivePath));
    };

    // What is backed up, and what stays listed when that fails. Everything is
    // backed up at once, so that the members of one archive go in one write.
    struct Pending {
        FileInfo entry;
        std::string tag;                  // the set, or the tag of an unneeded file
        FileInfo listed;                  // stays listed when the backup fails
        std::vector<FileInfo>* remaining;
    };
    std::vector<Pending> pending;

    std::map<std::string, std::vector<FileInfo>> remainingSetEntries;
    for (auto& [fullName, record] : machineResults) {
        std::set<std::string, PathKeyLess> fixedNames;
        for (const auto& [name, item] : record.fixAttemptedRoms)
            if (!record.fixableMissingRoms.count(name)) fixedNames.insert(name);
        for (const auto& [name, item] : record.fixAttemptedDisks)
            if (!record.fixableMissingDisks.count(name)) fixedNames.insert(name);
        // An archive with a damaged member can't be rewritten member by
        // member: when all it holds is of no use, it goes whole.
        std::map<std::string, std::set<std::string, PathKeyLess>> damagedArchives;
        for (const auto& unneeded : record.unneeded) {
            auto entry = relocate(unneeded, relocatedFiles, roots);
            if (!entry.archivePath.empty() && knownDamageIn(entry.archivePath))
                damagedArchives[entry.archivePath].insert(entry.name);
        }
        std::set<std::string> wholeArchives;
        for (const auto& [archivePath, names] : damagedArchives) {
            const FileInfo file({}, archivePath);
            auto archive = createArchive(archivePath, log);
            if (!archive || kept(file)) continue;
            const auto entries = archive->getEntries();
            if (std::all_of(entries.begin(), entries.end(),
                            [&](const ArchiveEntryPtr& member) { return names.count(member->getName()) != 0; })) {
                wholeArchives.insert(archivePath);
                pending.push_back({file, fullName, file, &remainingSetEntries[fullName]});
            } else if (getArchiveTypeByExtension(archivePath) != ArchiveType::Rar) {
                // The set's own archive, which holds sound roms too: its
                // damaged members leave it once it is backed up whole; what
                // else of no use it holds is backed up member by member.
                dropDamagedMembers(record, archivePath);
            }
        }
        for (const auto& unneeded : record.unneeded) {
            auto entry = relocate(unneeded, relocatedFiles, roots);
            if (fixedNames.count(entry.name) || wholeArchives.count(entry.archivePath)) continue;
            auto& remaining = remainingSetEntries[fullName];
            if (kept(entry)) remaining.push_back(entry);
            else pending.push_back({entry, fullName, entry, &remaining});
        }
    }

    std::vector<FileInfo> remainingRomFiles, remainingSampleFiles;
    auto allMembersGo = [&](const std::string& archivePath, const std::vector<FileInfo>& members) {
        return std::all_of(members.begin(), members.end(), [&](const FileInfo& member) {
            return pathsEqual(member.archivePath, archivePath) && !kept(member);
        });
    };
    auto backupTopLevel = [&](const std::vector<FileInfo>& list, const UnneededMemberMap& folders, const char* tag,
                              std::vector<FileInfo>& remaining) {
        for (const auto& entry : list) {
            auto folder = folders.find(entry.name);
            // A folder stands for its members.
            const std::vector<FileInfo> single{entry};
            // An archive with a damaged member can't be backed up member by
            // member: it goes whole, as a plain file. So does one none of
            // whose members stays, as an archive of no use from the start
            // would: a member no fix read may fail its check only now.
            const bool whole = folder == folders.end() ||
                               (entry.archivePath.empty() &&
                                (knownDamageIn(entry.name) || allMembersGo(entry.name, folder->second)));
            const auto& members = whole ? single : folder->second;
            for (const auto& listed : members) {
                // A member a fix moved into a set is no longer here; one a fix
                // set aside is backed up from where it lies now, never from
                // what took its name.
                if (auto moved = relocatedFiles.find(scan::joinItemPath(listed.archivePath, listed.name));
                    moved != relocatedFiles.end() && moved->second.keepAfterBackup)
                    continue;
                const auto member = scan::currentPlace(listed, relocatedFiles);
                if (member.keepAfterBackup) continue;
                if (kept(member)) remaining.push_back(entry);
                else pending.push_back({member, tag, entry, &remaining});
            }
        }
    };
    backupTopLevel(unneededFiles, unneededMembers, FileTag::QvsRoms, remainingRomFiles);
    backupTopLevel(unneededSampleFiles, unneededSampleMembers, FileTag::QvsSamples, remainingSampleFiles);

    // What the run keeps, taken after the fixes and before anything goes:
    // every file of the rom and sample paths, links followed. A file one of
    // them leads to (a link into an add path, a file bind-mounted there)
    // stays, with a warning: it is no failed change. Such a file of no use
    // is not backed up either: it stays listed, as a fresh scan lists it.
    auto tellKept = [&](const std::string& removed, const fs::path& place) {
        if (place.string().starts_with(removed + "/"))
            log->warn("{} is not removed: {} lies too deep below it to be looked through", removed, place.string());
        else
            log->warn("{} is not removed: {} leads to it", removed, place.string());
    };
    std::optional<KeptPlaces> keptPlaces;
    auto keptPlaceOf = [&](const std::string& removed) {
        if (!keptPlaces) keptPlaces = collectionPlaces();
        return keptPlaces->lostBy(removed);
    };
    // Each place judged and told once, whether of no use or a used source.
    std::map<std::string, bool> judged;
    auto leadsToKept = [&](const std::string& removed) {
        auto [known, added] = judged.try_emplace(removed, false);
        if (!added) return known->second;
        const auto place = keptPlaceOf(removed);
        if (place) tellKept(removed, *place);
        return known->second = place.has_value();
    };
    std::erase_if(pending, [&](const Pending& p) {
        const bool stays = leadsToKept(p.entry.archivePath.empty() ? p.entry.name : p.entry.archivePath);
        if (stays) p.remaining->push_back(p.listed);
        return stays;
    });
    // A file or an archive's members at a time, so that a stop takes
    // effect between two backups; what a stop leaves stays listed.
    std::vector<std::vector<std::size_t>> backupGroups;
    std::map<std::string, std::size_t> groupOfArchive;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const auto& archivePath = pending[i].entry.archivePath;
        if (archivePath.empty()) {
            backupGroups.push_back({i});
            continue;
        }
        const auto [group, added] = groupOfArchive.try_emplace(archivePath, backupGroups.size());
        if (added) backupGroups.emplace_back();
        backupGroups[group->second].push_back(i);
    }
    std::vector<bool> backedUp(pending.size(), false);
    std::vector<bool> reached(pending.size(), false);
    // What is removed after its backup must be what was backed up: the state
    // of each container is taken before its bytes are read for the backup.
    std::map<std::string, std::optional<SourceState>, PathKeyLess> readBeforeBackup;
    std::size_t backupsDone = 0;
    for (const auto& group : backupGroups) {
        const auto& first = pending[group.front()].entry;
        const auto name = first.archivePath.empty() ? first.getFullPath() : first.archivePath;
        if (stopBeforeChange("the backup of " + name, backupsDone, backupGroups.size(), "backups")) break;
        std::vector<FileInfo> toBackup;
        for (std::size_t i : group) {
            toBackup.push_back(pending[i].entry);
            // Whatever its flags say, nothing of no use goes without a copy.
            toBackup.back().noBackup = false;
            reached[i] = true;
        }
        for (const auto& entry : toBackup) {
            const auto& container = entry.archivePath.empty() ? entry.name : entry.archivePath;
            if (!readBeforeBackup.count(container))
                readBeforeBackup.emplace(container, sourceStateOf(fs::path(container)));
        }
        const auto done = backupFiles(toBackup, toolName, backupPath, roots, settings, log);
        for (std::size_t k = 0; k < group.size(); ++k) backedUp[group[k]] = done[k];
        ++backupsDone;
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
        auto& p = pending[i];
        if (!reached[i]) {
            p.remaining->push_back(p.listed);
        } else if (backedUp[i]) {
            p.entry.tag = p.tag;
            usedFixSources.push_back(p.entry);
        } else {
            p.remaining->push_back(p.listed);
            log->error("can't backup {}", p.entry.getFullPath());
            failedChanges.add();
        }
    }

    sortUniqueFileInfos(usedFixSources);
    std::vector<FileInfo> selected;
    std::string lastKey;
    // An item at its wanted name, or a folder or archive that holds one, stays.
    auto holdsPlacedItem = [&](const FileInfo& entry) {
        const auto place = pathKey(scan::joinItemPath(entry.archivePath, entry.name));
        if (fixRun.placedItemFiles.count(place)) return true;
        auto below = fixRun.placedItemFiles.lower_bound(place + "/");
        return below != fixRun.placedItemFiles.end() && below->starts_with(place + "/");
    };
    // An add-path source that is a file of the rom or sample paths (a folder
    // reached two ways) is the collection's own: it stays. Judged by the
    // folder its name stands in: a link there is a name of the add path's,
    // wherever it leads.
    const FolderIdentities collection(std::vector<fs::path>(roots.begin(), roots.end()));
    for (const auto& entry : usedFixSources) {
        const auto key = getFileInfoPathKey(entry);
        if (entry.keep || kept(entry) || entry.keepAfterBackup || holdsPlacedItem(entry)) continue;
        if (entry.tag == FileTag::AddFile &&
            collection.contains(fs::path(entry.archivePath.empty() ? entry.name : entry.archivePath).parent_path())) {
            log->error("can't remove {} due to it being a file of the rom or sample paths", entry.getFullPath());
            failedChanges.add();
            continue;
        }
        if (!lastKey.empty() && pathKey(key).starts_with(pathKey(lastKey))) continue;
        selected.push_back(entry);
        // A folder or archive file goes with all it holds; a folder record
        // inside an archive goes alone.
        if (entry.archivePath.empty()) lastKey = key;
    }

    auto giveBack = [&](const FileInfo& entry) {
        if (entry.tag == FileTag::QvsSamples) remainingSampleFiles.push_back(entry);
        else if (entry.tag == FileTag::QvsRoms) remainingRomFiles.push_back(entry);
        else if (!entry.tag.empty()) remainingSetEntries[entry.tag].push_back(entry);
    };
    // What the run read of a file it removes: its state before its backup,
    // or an add-path file's when it was listed.
    auto readOf = [&](const std::string& container) {
        if (auto found = readBeforeBackup.find(container); found != readBeforeBackup.end()) return found->second;
        return listedState(container);
    };
    // Kept where it is: what is of no use stays listed, an add-path source
    // simply stays.
    auto keepListed = [&](const FileInfo& entry) {
        if (entry.tag != FileTag::AddFile) giveBack(entry);
    };
    std::set<std::string> touched;
    std::string batchArchive;
    std::vector<FileInfo> batch;
    const fs::path tempFolder = settings->getTempFolder(toolName, log);
    // Members can't be taken out of a rar: an add-path rar some of whose
    // members no set used stays as it is, with a warning, and that is no
    // failed change. One whose every member goes is removed whole.
    auto keepPartlyUsedRar = [&] {
        if (batch.empty() || getArchiveTypeByExtension(batchArchive) != ArchiveType::Rar) return;
        auto archive = createArchive(batchArchive, log);
        if (!archive) return;
        std::set<std::string> going;
        for (const auto& member : batch) going.insert(pathKey(member.name));
        const auto members = archive->getEntries();
        if (std::all_of(members.begin(), members.end(), [&](const ArchiveEntryPtr& member) {
                return member->isDirectory() || going.count(pathKey(member->getName()));
            }))
            return;
        const auto before = batch.size();
        std::erase_if(batch, [](const FileInfo& member) { return member.tag == FileTag::AddFile; });
        if (batch.size() != before)
            log->warn("{} stays as it is: members can't be taken out of a rar archive, and not all of its members "
                      "were used",
                      batchArchive);
    };
    std::size_t removalsDone = 0;
    auto flush = [&] {
        keepPartlyUsedRar();
        if (batch.empty()) return;
        if (!tempFolder.empty() && isInsideRoots(batchArchive, {tempFolder})) {
            // Read from the copy unpacked out of the archive that holds it;
            // the holding archive is never rewritten. It stays as a partly
            // used rar does: what it holds is safe, and nothing failed.
            // Named as the user knows it.
            log->warn("{} stays as it is: {}", viewBuilder->shownPath(batchArchive), kNestedArchiveReason);
            for (const auto& member : batch) keepListed(member);
        } else if (leadsToKept(batchArchive)) {
            for (const auto& member : batch) keepListed(member);
        } else if (auto archive = createArchive(batchArchive, log)) {
            std::vector<std::string> names;
            for (const auto& member : batch) names.push_back(member.name);
            if (!safeRoots.contains(batchArchive)) {
                log->error("can't remove files from {} due to {}", batchArchive, safeRoots.outsideReason(batchArchive));
                failedChanges.add();
                for (const auto& member : batch) giveBack(member);
            } else if (!removeUserMembers(archive, names, true, log, readOf(batchArchive))) {
                // One removal from one archive, told by the archive in one line.
                failedChanges.add();
                for (const auto& member : batch) giveBack(member);
            } else {
                for (const auto& member : batch) log->info("removed {}", member.getFullPath());
            }
        }
        removalsDone += batch.size();
        batch.clear();
    };
    // A stop takes effect between two removals (a file, or an archive's
    // members in one write); what it leaves stays, as a file that can't go does.
    bool stopped = false;
    auto stopHere = [&](const std::string& next) {
        if (!stopped && stopBeforeChange("the removal of " + next, removalsDone, selected.size(), "removals")) {
            stopped = true;
            for (const auto& member : batch) keepListed(member);
            batch.clear();
        }
        return stopped;
    };
    // The collection's own entries go first: a link among them that goes
    // keeps nothing any more, and an add-path source it led to may go next.
    std::stable_partition(selected.begin(), selected.end(),
                          [](const FileInfo& entry) { return entry.tag != FileTag::AddFile; });
    for (const auto& entry : selected) {
        if (stopped) {
            keepListed(entry);
            continue;
        }
        const bool member = !entry.archivePath.empty();
        touched.insert(fs::path(member ? entry.archivePath : entry.name).parent_path().string());
        if (member) {
            if (batchArchive != entry.archivePath) {
                if (!batch.empty() && stopHere(batchArchive)) {
                    keepListed(entry);
                    continue;
                }
                flush();
            }
            batchArchive = entry.archivePath;
            batch.push_back(entry);
            continue;
        }
        if (stopHere(entry.name)) {
            keepListed(entry);
            continue;
        }
        ++removalsDone;
        if (!safeRoots.contains(entry.name)) {
            giveBack(entry);
            log->error("can't remove {} due to {}", entry.name, safeRoots.outsideReason(entry.name));
            failedChanges.add();
            continue;
        }
        if (leadsToKept(entry.name)) {
            keepListed(entry);
            continue;
        }
        const auto removal = removeUserFile(entry.name, ReadFile{readOf(entry.name), std::nullopt}, &*keptPlaces);
        if (removal.outcome == RemovalResult::Outcome::Kept) {
            log->warn("{} is not removed: {} leads to it", entry.name, removal.keptBy.string());
            keepListed(entry);
        } else if (removal.removed()) {
            log->info("removed {}", entry.name);
            keptPlaces->forget(entry.name);
        } else if (removal.failed()) {
            giveBack(entry);
            // One line, with the reason where the system or the check gave one.
            if (removal.reason.empty()) log->error("can't remove {}", entry.name);
            else log->error("can't remove {} due to {}", entry.name, removal.reason);
            failedChanges.add();
        }
    }
    std::error_code ec;
    if (!batch.empty() && fs::exists(batchArchive, ec)) {
        if (!stopHere(batchArchive)) flush();
    } else if (ec) {
        log->error("can't remove files from {} due to {}", batchArchive, ec.message());
        failedChanges.add();
        for (const auto& member : batch) giveBack(member);
    }

    unneededSampleFiles = std::move(remainingSampleFiles);
    unneededFiles = std::move(remainingRomFiles);
    for (auto& [tag, list] : remainingSetEntries) machineResults[tag].unneeded = std::move(list);
    touched.insert(fixRun.foldersLeftByMoves.begin(), fixRun.foldersLeftByMoves.end());
    removeEmptyFolders(touched);
    touchFolders(touched);
}

void Scanner::removeEmptyFolders(const std::set<std::string>& folders) {
    std::set<fs::path> protectedFolders(romPaths.begin(), romPaths.end());
    protectedFolders.insert(samplePaths.begin(), samplePaths.end());
    protectedFolders.insert(addPaths.begin(), addPaths.end());
    protectedFolders.insert(backupPath);
    for (const auto& folder : folders) {
        fs::path current = fs::path(folder).lexically_normal();
        for (;;) {
            if (scan::isOneOfFolders(current, protectedFolders)) break;
            fs::path parent = current.parent_path();
            if (parent == current || parent.empty()) break;
            // Only inside the collection, never through a link out of it; a
            // link is a name of the user's, not an empty folder.
            std::error_code ec;
            if (!safeRoots.contains(current) || fs::is_symlink(fs::symlink_status(current, ec))) break;
            if (!removeEmptyFolder(current)) break;
            current = parent;
        }
    }
}

}  // namespace kavrin
