// After the fixes: what is of no use is backed up and then removed, fix
// sources whose content now lies in a set are removed, folders left empty
// go. Nothing is removed that was not backed up or put in a set first;
// what can't be backed up or removed stays listed.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/archives/archive_factory.h"
#include "foundation/common/file_identity.h"
#include "foundation/common/folder_identity.h"
#include "foundation/common/strings.h"
#include "foundation/files/run_journal.h"
#include "foundation/files/folder_removal.h"
#include "foundation/files/user_files.h"
#include "model/machine.h"
#include "model/view_builder.h"
#include "model/view_items.h"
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

// One clean-up after the fixes, in the steps it runs: what goes (the used
// sources, what is of no use), its backup, the check of the backup, the
// removals, and what stays listed afterwards.
class UsedCleanup {
public:
    UsedCleanup(Scanner& scanner, UsedFixSources& usedFixSources, RelocatedFiles& relocatedFiles)
        : s(scanner),
          log(scanner.getLogger()),
          roots(scanner.collectionFolders()),
          runFiles(scanner.runFilePlaces()),
          usedFixSources(usedFixSources),
          relocatedFiles(relocatedFiles) {}

    void run() {
        takeUsedSources();
        takeUnneededOfSets();
        takeUnneededFiles(s.unneededFiles, s.unneededMembers, FileTag::QvsRoms, remainingRomFiles);
        takeUnneededFiles(s.unneededSampleFiles, s.unneededSampleMembers, FileTag::QvsSamples, remainingSampleFiles);
        leaveWhatKeptPlacesNeed();
        groupBackups();
        // Each file's removal follows its backup closely enough that its
        // bytes are still in the page cache when its removal reads them
        // again: the backups and removals go a batch at a time.
        tempFolder = s.settings->getTempFolder(s.toolName, log);
        for (const auto& part : cutIntoBatches()) {
            selected.clear();
            backUpPending(part.groups);
            auto going = settleBackups(part.pending, part.sources);
            selectRemovals(going);
            // An add-path source goes after all the collection's own entries.
            auto own = std::stable_partition(
                selected.begin(), selected.end(), [](const FileInfo& entry) { return entry.tag != FileTag::AddFile; });
            addPathRemovals.insert(addPathRemovals.end(), own, selected.end());
            selected.erase(own, selected.end());
            removeSelected();
        }
        selected = std::move(addPathRemovals);
        removeSelected();
        handBack();
    }

private:
    // The steps before the first backup and between the last backup and the
    // first removal read every entry's place: on a full list they take
    // long. A stop is taken between two entries there as between two
    // changes; what is not looked at then stays listed, nothing after it is
    // backed up or removed.
    bool stopBeforeBackups() { return stopped || (stopped = s.stopBeforeChange("its first backup")); }
    bool stopBeforeRemovals() {
        return stopped ||
               (stopped = s.stopBeforeChange(removalsDone == 0 ? "its first removal" : "its next removal", backupsDone,
                                             backupGroups.size(), "backups"));
    }

    // What is backed up, and what stays listed when that fails.
    struct Pending {
        FileInfo entry;
        std::string tag;                  // the set, or the tag of an unneeded file
        FileInfo listed;                  // stays listed when the backup fails
        std::vector<FileInfo>* remaining;
    };

    // --- what goes ---

    // With "--ar", add-path sources go too, but only those whose content a
    // set now holds: a source that no fix could use stays.
    void takeUsedSources() {
        if (s.addPathRemove) {
            std::set<std::string> removable;
            for (const auto& [fullName, view] : s.viewBuilder->views) {
                auto record = s.machineResults.find(fullName);
                if (record == s.machineResults.end()) continue;
                // A set passed over on the word of the previous result was not looked at.
                if (s.fastScanAvailable && !s.fastScanNames.count(fullName)) continue;
                auto note = [&](const std::string& itemKey, bool present) {
                    if (!present) return;
                    auto sources = s.fixSourcesByItem.find(itemKey);
                    if (sources == s.fixSourcesByItem.end()) return;
                    for (const auto& source : sources->second)
                        if (source->tag == FileTag::AddFile) removable.insert(pathKey(getFileInfoPathKey(*source)));
                };
                // A rom by its finding key: one left without a file name is never present.
                for (const auto& rom : view->getRoms())
                    note(makeItemKey(fullName, *rom), itemPresent<Rom>(record->second, findingKey(*rom)));
                for (const auto& disk : view->getDisks())
                    note(makeItemKey(fullName, disk->getName()),
                         itemPresent<Disk>(record->second, disk->getName()));
            }
            for (const auto& [key, source] : s.fixSourcesByPath)
                if (source->tag == FileTag::AddFile && removable.count(pathKey(key)))
                    usedFixSources.push_back(*source);
        }
        for (auto& source : usedFixSources) source = relocate(source, relocatedFiles, roots);
        // Taken as they are: relocated, they would lead to the member they
        // were copied to.
        usedFixSources.insert(usedFixSources.end(), s.fixRun.placedLooseSources.begin(),
                              s.fixRun.placedLooseSources.end());
    }

    // A source whose fix failed stays where the result says it is, and so
    // does the archive or folder that holds it: a fix whose preparation
    // failed (an unpack that could not be done) removes nothing of it.
    bool kept(const FileInfo& entry) const {
        // The datfile and the result files of this run stay where they are.
        // An add-path file is judged by the state it was listed in.
        const auto listed = entry.archivePath.empty() ? s.listedState(entry.name) : std::nullopt;
        if (!runFiles.note(entry, listed).empty()) return true;
        const auto key = getFileInfoPathKey(entry);
        auto below = s.fixRun.keptFiles.lower_bound(key);
        if (below != s.fixRun.keptFiles.end() && below->starts_with(key)) return true;
        // A member of an archive kept as a whole, or of one with a damaged
        // member: such an archive goes whole or not at all.
        return !entry.archivePath.empty() &&
               (s.fixRun.keptFiles.count(getFileInfoPathKey(FileInfo({}, entry.archivePath))) ||
                knownDamageIn(entry.archivePath));
    }

    // What of each set's own entries is of no use; everything is backed up
    // at once, so that the members of one archive go in one write.
    void takeUnneededOfSets() {
        for (auto& [fullName, record] : s.machineResults) {
            // Its list stays as it is.
            if (stopBeforeBackups()) continue;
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
            for (const auto& damaged : damagedArchives) {
                const auto& archivePath = damaged.first;
                const auto& names = damaged.second;
                const FileInfo file({}, archivePath);
                auto archive = createArchive(archivePath, log);
                if (!archive || kept(file)) continue;
                const auto entries = archive->getEntries();
                if (std::all_of(entries.begin(), entries.end(), [&](const ArchiveEntryPtr& member) {
                        return names.count(member->getName()) != 0;
                    })) {
                    wholeArchives.insert(archivePath);
                    pending.push_back({file, fullName, file, &remainingSetEntries[fullName]});
                } else if (getArchiveTypeByExtension(archivePath) != ArchiveType::Rar) {
                    // The set's own archive, which holds sound roms too: its
                    // damaged members leave it once it is backed up whole; what
                    // else of no use it holds is backed up member by member.
                    s.dropDamagedMembers(record, archivePath);
                }
            }
            for (const auto& unneeded : record.unneeded) {
                auto entry = relocate(unneeded, relocatedFiles, roots);
                if (fixedNames.count(entry.name) || wholeArchives.count(entry.archivePath)) continue;
                auto& remaining = remainingSetEntries[fullName];
                if (stopBeforeBackups() || kept(entry)) remaining.push_back(entry);
                else pending.push_back({entry, fullName, entry, &remaining});
            }
        }
    }

    bool allMembersGo(const std::string& archivePath, const std::vector<FileInfo>& members) const {
        return std::all_of(members.begin(), members.end(), [&](const FileInfo& member) {
            return pathsEqual(member.archivePath, archivePath) && !kept(member);
        });
    }

    // The files and folders of no use at the top of the rom or sample paths.
    void takeUnneededFiles(const std::vector<FileInfo>& list, const UnneededMemberMap& folders, const char* tag,
                           std::vector<FileInfo>& remaining) {
        for (const auto& entry : list) {
            if (stopBeforeBackups()) {
                remaining.push_back(entry);
                continue;
            }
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
    }

    // The walk of what the run keeps, made once, when first asked.
    const KeptPlaces& keptWalk() {
        if (!keptPlaces) keptPlaces = s.collectionPlaces([this] { return s.cancelHandler->isCancelled(); });
        return *keptPlaces;
    }

    // What the run keeps, taken after the fixes and before anything goes:
    // every file of the rom and sample paths, links followed. A file one of
    // them leads to (a link into an add path, a file bind-mounted there)
    // stays, with a warning: it is no failed change. Each place is judged
    // and told once, whether of no use or a used source.
    bool leadsToKept(const std::string& removed) {
        auto [known, added] = judged.try_emplace(removed, false);
        if (!added) return known->second;
        // A walk a stop cut short knows not what stays: everything does.
        if (keptWalk().cut()) return known->second = true;
        const auto place = keptPlaces->lostBy(removed);
        if (place) {
            // The answer for what lies beyond the levels looked through is
            // the folder at the limit; a kept place nearer leads to it.
            const fs::path below = place->lexically_relative(removed);
            if (!below.empty() && *below.begin() != ".." &&
                std::distance(below.begin(), below.end()) >= KeptPlaces::kDepthLookedThrough)
                log->warn("{} is not removed: {} lies too deep below it to be looked through", removed,
                          place->string());
            else
                log->warn("{} is not removed: {} leads to it", removed, place->string());
        }
        return known->second = place.has_value();
    }

    // Such a file of no use is not backed up either: it stays listed, as a
    // fresh scan lists it.
    void leaveWhatKeptPlacesNeed() {
        std::erase_if(pending, [&](const Pending& p) {
            // Left pending, it is not backed up after a stop and stays listed.
            if (stopBeforeBackups()) return false;
            const bool stays = leadsToKept(p.entry.archivePath.empty() ? p.entry.name : p.entry.archivePath);
            if (stays) p.remaining->push_back(p.listed);
            return stays;
        });
    }

    // --- its backup ---

    // A file or an archive's members at a time, so that a stop takes effect
    // between two backups; what a stop leaves stays listed.
    void groupBackups() {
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
        backedUp.assign(pending.size(), false);
        reached.assign(pending.size(), false);
        failures.assign(pending.size(), {});
    }

    // What goes, backed up and removed a batch at a time: its backup groups,
    // its pending entries and the used sources among it, each in the order
    // the whole list has them.
    struct Batch {
        std::vector<std::size_t> groups, pending, sources;
    };

    // The batches follow the order of the removals (by path); a batch ends
    // only before an entry that lies below none of its own, so that a folder
    // or archive and all it holds, and an archive's members, are one batch,
    // and what is selected in one is as it would be in the whole list.
    std::vector<Batch> cutIntoBatches() const {
        struct Place {
            std::string key, top;  // where it sorts; what holds it in the batch
            bool source;
            std::size_t index;
        };
        std::vector<Place> places;
        auto add = [&](const FileInfo& entry, bool source, std::size_t index) {
            const auto key = pathKey(getFileInfoPathKey(entry));
            places.push_back({key,
                              entry.archivePath.empty() ? key
                                                        : pathKey(getFileInfoPathKey(FileInfo({}, entry.archivePath))),
                              source, index});
        };
        for (std::size_t i = 0; i < usedFixSources.size(); ++i) add(usedFixSources[i], true, i);
        for (std::size_t i = 0; i < pending.size(); ++i) add(pending[i].entry, false, i);
        std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.key < b.key; });
        std::vector<std::size_t> groupOf(pending.size());
        for (std::size_t g = 0; g < backupGroups.size(); ++g)
            for (std::size_t i : backupGroups[g]) groupOf[i] = g;
        std::vector<std::size_t> batchOfGroup(backupGroups.size());
        std::vector<bool> counted(backupGroups.size(), false);
        std::vector<Batch> batches(1);
        std::string top;
        std::uintmax_t bytes = 0;
        for (const auto& place : places) {
            if (top.empty() || !place.key.starts_with(top)) {
                if (bytes >= s.removalBatchBytes) {
                    batches.emplace_back();
                    bytes = 0;
                }
                top = place.top;
            }
            if (place.source) {
                batches.back().sources.push_back(place.index);
                continue;
            }
            const auto group = groupOf[place.index];
            batchOfGroup[group] = batches.size() - 1;
            if (counted[group]) continue;
            counted[group] = true;
            const auto& entry = pending[place.index].entry;
            std::error_code ec;
            const auto size = fs::file_size(entry.archivePath.empty() ? entry.name : entry.archivePath, ec);
            if (!ec) bytes += size;
        }
        for (std::size_t g = 0; g < backupGroups.size(); ++g) {
            auto& batch = batches[batchOfGroup[g]];
            batch.groups.push_back(g);
            batch.pending.insert(batch.pending.end(), backupGroups[g].begin(), backupGroups[g].end());
        }
        for (auto& batch : batches) {
            std::sort(batch.pending.begin(), batch.pending.end());
            std::sort(batch.sources.begin(), batch.sources.end());
        }
        return batches;
    }

    void backUpPending(const std::vector<std::size_t>& groups) {
        for (std::size_t g : groups) {
            const auto& group = backupGroups[g];
            const auto& first = pending[group.front()].entry;
            const auto name = first.archivePath.empty() ? first.getFullPath() : first.archivePath;
            if (stopped || s.stopBeforeChange("the backup of " + name, backupsDone, backupGroups.size(), "backups")) {
                stopped = true;
                break;
            }
            std::vector<FileInfo> toBackup;
            for (std::size_t i : group) {
                toBackup.push_back(pending[i].entry);
                // Whatever its flags say, nothing of no use goes without a copy.
                toBackup.back().noBackup = false;
                reached[i] = true;
            }
            // What is removed after its backup must be what was backed up:
            // the state of each container is taken before its bytes are
            // read for the backup.
            for (const auto& entry : toBackup) {
                const auto& container = entry.archivePath.empty() ? entry.name : entry.archivePath;
                if (!readBeforeBackup.count(container))
                    readBeforeBackup.emplace(container, stateFollowingLinks(fs::path(container)));
            }
            // A folder of no use inside a set, or left of a folder whose
            // files went into a set, that holds no file (the empty folder a
            // set folder renamed to its set's name took along, a wrong-named
            // set folder whose files a fix moved into the set) has nothing
            // to keep: it goes as it was read, and leaves no empty folder in
            // the backup. A folder of no use found as it is keeps its backup.
            const auto& going = pending[group.front()];
            const bool inside = (going.tag != FileTag::QvsRoms && going.tag != FileTag::QvsSamples) ||
                                !pathsEqual(going.listed.name, going.entry.name) ||
                                (going.entry.archivePath.empty() && filesMovedOutOf(going.entry.name));
            if (toBackup.size() == 1 && inside && toBackup.front().archivePath.empty())
                if (auto empty = folderHoldingNoFile(toBackup.front().name)) {
                    backedUpFolders[toBackup.front().name] = std::move(*empty);
                    backedUp[group.front()] = true;
                    ++backupsDone;
                    continue;
                }
            // A failure is told below, one line for each entry with its reason.
            std::vector<std::string> reasons;
            const auto done =
                backupFiles(toBackup, s.toolName, s.backupPath, roots, s.settings, log, &backedUpFolders, &reasons,
                            &backupCopies);
            for (std::size_t k = 0; k < group.size(); ++k) {
                backedUp[group[k]] = done[k];
                failures[group[k]] = reasons[k];
            }
            ++backupsDone;
        }
    }

    // The check of the backup: what was backed up goes with the used
    // sources; what was not stays listed, a failed backup a failed change.
    // Gives what goes of the batch: its used sources, then what was backed up.
    std::vector<FileInfo> settleBackups(const std::vector<std::size_t>& batchPending,
                                        const std::vector<std::size_t>& sources) {
        std::vector<FileInfo> going;
        for (std::size_t i : sources) going.push_back(usedFixSources[i]);
        for (std::size_t i : batchPending) {
            auto& p = pending[i];
            if (!reached[i]) {
                p.remaining->push_back(p.listed);
            } else if (backedUp[i]) {
                p.entry.tag = p.tag;
                going.push_back(p.entry);
                backedUpKeys.insert(getFileInfoPathKey(p.entry));
            } else {
                p.remaining->push_back(p.listed);
                log->error("can't backup {}{}", p.entry.getFullPath(), dueTo(failures[i]));
                s.failedChanges.add();
            }
        }
        return going;
    }

    // Whether a fix moved a file from below the folder.
    bool filesMovedOutOf(const std::string& folder) {
        if (!movedFromFolders) {
            movedFromFolders.emplace();
            for (const auto& [former, now] : relocatedFiles)
                for (fs::path up = fs::path(former).parent_path(); !up.empty() && up != up.root_path();
                     up = up.parent_path())
                    if (!movedFromFolders->insert(pathKey(up.string())).second) break;
        }
        return movedFromFolders->count(pathKey(folder)) != 0;
    }

    // --- the removals ---

    // An item at its wanted name, or a folder or archive that holds one, stays.
    bool holdsPlacedItem(const FileInfo& entry) const {
        const auto place = pathKey(scan::joinItemPath(entry.archivePath, entry.name));
        if (s.fixRun.placedItemFiles.count(place)) return true;
        auto below = s.fixRun.placedItemFiles.lower_bound(place + "/");
        return below != s.fixRun.placedItemFiles.end() && below->starts_with(place + "/");
    }

    // What goes, each once: a folder or archive file with all it holds.
    void selectRemovals(std::vector<FileInfo>& going) {
        sortUniqueFileInfos(going);
        std::string lastKey;
        // An add-path source that is a file of the rom or sample paths (a
        // folder reached two ways) is the collection's own: it stays. Judged
        // by the folder its name stands in: a link there is a name of the add
        // path's, wherever it leads.
        const FolderIdentities collection(std::vector<fs::path>(roots.begin(), roots.end()));
        for (const auto& entry : going) {
            // What a stop leaves unjudged is kept by the removals.
            if (stopBeforeRemovals()) {
                selected.push_back(entry);
                continue;
            }
            const auto key = getFileInfoPathKey(entry);
            if (entry.keep || kept(entry) || entry.keepAfterBackup || holdsPlacedItem(entry)) continue;
            if (entry.tag == FileTag::AddFile &&
                collection.contains(
                    fs::path(entry.archivePath.empty() ? entry.name : entry.archivePath).parent_path())) {
                log->error("can't remove {} due to it being a file of the rom or sample paths", entry.getFullPath());
                s.failedChanges.add();
                continue;
            }
            if (!lastKey.empty() && pathKey(key).starts_with(pathKey(lastKey))) continue;
            selected.push_back(entry);
            // A folder or archive file goes with all it holds; a folder record
            // inside an archive goes alone.
            if (entry.archivePath.empty()) lastKey = key;
        }
        removalsSelected += selected.size();
    }

    void giveBack(const FileInfo& entry) {
        if (entry.tag == FileTag::QvsSamples) remainingSampleFiles.push_back(entry);
        else if (entry.tag == FileTag::QvsRoms) remainingRomFiles.push_back(entry);
        else if (!entry.tag.empty()) remainingSetEntries[entry.tag].push_back(entry);
    }

    // Kept where it is: what is of no use stays listed, an add-path source
    // simply stays.
    void keepListed(const FileInfo& entry) {
        if (entry.tag != FileTag::AddFile) giveBack(entry);
    }

    // What the run read of a file it removes: its state before its backup,
    // or an add-path file's when it was listed.
    std::optional<SourceState> readOf(const std::string& container) {
        if (auto found = readBeforeBackup.find(container); found != readBeforeBackup.end()) return found->second;
        return s.listedState(container);
    }

    // A stop takes effect between two removals (a file, or an archive's
    // members in one write); what it leaves stays, as a file that can't go does.
    bool stopHere(const std::string& next) {
        if (!stopped && s.stopBeforeChange("the removal of " + next, removalsDone, removalsSelected, "removals")) {
            stopped = true;
            for (const auto& member : batch) keepListed(member);
            batch.clear();
        }
        return stopped;
    }

    void removeSelected() {
        // The files' notes in the run's journal, on disk by one sync before
        // the first of them is taken aside, not one sync a file.
        std::vector<std::pair<fs::path, SourceState>> ahead;
        for (const auto& entry : selected)
            if (entry.archivePath.empty() && !backedUpFolders.count(entry.name))
                if (auto read = readOf(entry.name)) ahead.emplace_back(entry.name, *read);
        noteRemovalsAhead(ahead);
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
                    removeMembers();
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
            if (!stagesHoldNoDataOf({entry})) {
                keepListed(entry);
                continue;
            }
            removeFile(entry);
        }
        std::error_code ec;
        if (!batch.empty() && fs::exists(batchArchive, ec)) {
            if (!stopHere(batchArchive)) removeMembers();
        } else if (ec) {
            log->error("can't remove files from {} due to {}", batchArchive, ec.message());
            s.failedChanges.add();
            for (const auto& member : batch) giveBack(member);
        }
        batch.clear();
        batchArchive.clear();
    }

    // A file, link or folder, through the door.
    void removeFile(const FileInfo& entry) {
        if (auto folder = backedUpFolders.find(entry.name); folder != backedUpFolders.end()) {
            if (!s.safeRoots.contains(entry.name)) return refuseOutside(entry);
            if (leadsToKept(entry.name)) return keepListed(entry);
            return removeFolder(entry, folder->second);
        }
        // Told as kept already; after a walk cut short, everything is kept.
        if (auto known = judged.find(entry.name); known != judged.end() && known->second) return keepListed(entry);
        if (keptWalk().cut()) return keepListed(entry);
        // The door judges the folder it opens, and asks the kept places with
        // the status it takes there: the path is resolved once.
        AsRead read{readOf(entry.name), s.listedCrc(entry.name)};
        if (auto copy = backupCopies.find(entry.name); copy != backupCopies.end()) {
            read.backup = std::move(copy->second);
            // Its watches (change_watch.h) end with its removal.
            backupCopies.erase(copy);
        }
        const auto removal = removeUserFile(entry.name, read, &*keptPlaces, &s.safeRoots);
        if (removal.outcome == RemovalResult::Outcome::Outside) {
            refuseOutside(entry, &removal);
        } else if (removal.outcome == RemovalResult::Outcome::Kept) {
            log->warn("{} is not removed: {} leads to it", entry.name, removal.keptBy.string());
            keepListed(entry);
        } else if (removal.removed()) {
            log->info("removed {}", entry.name);
            keptPlaces->forget(entry.name);
        } else if (removal.outcome == RemovalResult::Outcome::Absent) {
            warnGoneBeforeRemoval(log, entry.name);
        } else if (removal.failed()) {
            giveBack(entry);
            // One line, with the reason where the system or the check gave one.
            if (removal.reason.empty()) log->error("can't remove {}", entry.name);
            else log->error("can't remove {} due to {}", entry.name, removal.reason);
            s.failedChanges.add();
        }
    }

    // Reached through a link that leads out of the given folders: it stays.
    void refuseOutside(const FileInfo& entry, const RemovalResult* removal = nullptr) {
        giveBack(entry);
        log->error("can't remove {} due to {}", entry.name,
                   removal && movedAway(*removal) ? removal->reason : s.safeRoots.outsideReason(entry.name));
        s.failedChanges.add();
    }

    // A folder that was backed up goes as far as what it holds is what its
    // backup read; each place that stays is told and counted.
    void removeFolder(const FileInfo& entry, const BackedUpFolder& read) {
        const auto removal = removeBackedUpFolder(entry.name, read, &*keptPlaces);
        switch (removal.folder.outcome) {
        case RemovalResult::Outcome::Kept:
            log->warn("{} is not removed: {} leads to it", entry.name, removal.folder.keptBy.string());
            keepListed(entry);
            return;
        case RemovalResult::Outcome::Removed:
            log->info("removed {}", entry.name);
            keptPlaces->forget(entry.name);
            return;
        case RemovalResult::Outcome::Absent:
            return;
        default:
            break;
        }
        giveBack(entry);
        if (removal.stayed.empty()) {
            log->error("can't remove {} due to {}", entry.name, removal.folder.reason);
            s.failedChanges.add();
        }
        for (const auto& [place, reason] : removal.stayed) {
            log->error("can't remove {} due to {}", place.string(), reason);
            s.failedChanges.add();
        }
    }

    // Members can't be taken out of a rar: an add-path rar some of whose
    // members no set used stays as it is, with a warning, and that is no
    // failed change. One whose every member goes is removed whole.
    void keepPartlyUsedRar() {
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
    }

    // What no backup holds (a source whose content a fix put into a set)
    // goes only once the staged set archives have taken their places; when
    // one could not, it stays where it is.
    bool stagesHoldNoDataOf(const std::vector<FileInfo>& entries) {
        if (std::all_of(entries.begin(), entries.end(),
                        [&](const FileInfo& entry) { return backedUpKeys.count(getFileInfoPathKey(entry)) != 0; }))
            return true;
        // An archive backed up from its stage is, once that took its place,
        // the file its backup read.
        std::vector<std::string> committed;
        s.commitStaged({}, &committed);
        for (const auto& archive : committed)
            if (auto read = readBeforeBackup.find(archive); read != readBeforeBackup.end())
                read->second = stateFollowingLinks(fs::path(archive));
        return !s.fixRun.stageFailed;
    }

    // The members gathered of one archive, in one write.
    void removeMembers() {
        keepPartlyUsedRar();
        if (batch.empty()) return;
        if (!stagesHoldNoDataOf(batch)) {
            for (const auto& member : batch) keepListed(member);
            removalsDone += batch.size();
            batch.clear();
            return;
        }
        if (!tempFolder.empty() && isInsideRoots(batchArchive, {tempFolder})) {
            // Read from the copy unpacked out of the archive that holds it;
            // the holding archive is never rewritten. It stays as a partly
            // used rar does: what it holds is safe, and nothing failed.
            // Named as the user knows it.
            log->warn("{} stays as it is: {}", s.viewBuilder->shownPath(batchArchive), kNestedArchiveReason);
            for (const auto& member : batch) keepListed(member);
        } else if (leadsToKept(batchArchive)) {
            for (const auto& member : batch) keepListed(member);
        } else if (auto archive = createArchive(batchArchive, log)) {
            std::vector<std::string> names;
            for (const auto& member : batch) names.push_back(member.name);
            if (!s.safeRoots.contains(batchArchive)) {
                log->error("can't remove files from {} due to {}", batchArchive,
                           s.safeRoots.outsideReason(batchArchive));
                s.failedChanges.add();
                for (const auto& member : batch) giveBack(member);
            } else if (!removeUserMembers(archive, names, true, readOf(batchArchive))) {
                // One removal from one archive, told by the archive in one line.
                s.failedChanges.add();
                for (const auto& member : batch) giveBack(member);
            } else {
                for (const auto& member : batch) log->info("removed {}", member.getFullPath());
            }
        }
        removalsDone += batch.size();
        batch.clear();
    }

    // --- what stays ---

    // What stays listed replaces the lists; the folders the removals
    // emptied go.
    void handBack() {
        s.unneededSampleFiles = std::move(remainingSampleFiles);
        s.unneededFiles = std::move(remainingRomFiles);
        for (auto& [tag, list] : remainingSetEntries) s.machineResults[tag].unneeded = std::move(list);
        touched.insert(s.fixRun.foldersLeftByMoves.begin(), s.fixRun.foldersLeftByMoves.end());
        s.removeEmptyFolders(touched);
        s.touchFolders(touched);
    }

    Scanner& s;
    const Logger log;
    const std::set<fs::path> roots;
    // Resolved once for all entries.
    const RunFilePlaces runFiles;
    UsedFixSources& usedFixSources;
    RelocatedFiles& relocatedFiles;

    // What goes after its backup, and what stays listed.
    std::vector<Pending> pending;
    std::map<std::string, std::vector<FileInfo>> remainingSetEntries;
    std::vector<FileInfo> remainingRomFiles, remainingSampleFiles;
    std::optional<KeptPlaces> keptPlaces;
    std::map<std::string, bool> judged;
    // The folders below which a fix moved files away, made once when first asked.
    std::optional<std::set<std::string>> movedFromFolders;

    // The backups: which were begun, which hold their entry, and the state
    // of each container before its bytes were read for it.
    std::vector<std::vector<std::size_t>> backupGroups;  // a file, or an archive's members
    std::size_t backupsDone = 0;
    std::vector<bool> backedUp, reached;
    std::vector<std::string> failures;  // why a backup failed, where known
    std::map<std::string, std::optional<SourceState>, PathKeyLess> readBeforeBackup;
    BackedUpFolders backedUpFolders;
    BackupCopies backupCopies;
    // The entries whose backup holds them: their removal takes no data a
    // staged set archive holds.
    std::set<std::string> backedUpKeys;

    // The removals, and the members of one archive gathered for one write.
    std::vector<FileInfo> selected;
    // The collection's own entries go first: a link among them that goes
    // keeps nothing any more, and an add-path source it led to may go next.
    std::vector<FileInfo> addPathRemovals;
    std::set<std::string> touched;
    std::string batchArchive;
    std::vector<FileInfo> batch;
    fs::path tempFolder;
    std::size_t removalsDone = 0;
    std::size_t removalsSelected = 0;  // in the batches so far
    bool stopped = false;
};

}  // namespace

KeptPlaces Scanner::collectionPlaces(const std::function<bool()>& stop) const {
    KeptPlaces places;
    const auto given = givenFolders();
    for (const auto& root : collectionFolders()) places.addTree(root, given, stop);
    return places;
}

void Scanner::backupAndRemoveUsed(UsedFixSources& usedFixSources, RelocatedFiles& relocatedFiles) {
    UsedCleanup(*this, usedFixSources, relocatedFiles).run();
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
