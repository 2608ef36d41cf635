// Delete mode: sources go only after everything they feed is written and
// found in the destination, and never from below the destination.
#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "foundation/archives/archive_entry_chd.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/common/folder_identity.h"
#include "foundation/common/strings.h"
#include "foundation/files/run_journal.h"
#include "foundation/files/safe_paths.h"
#include "model/machine.h"
#include "rebuilder/rebuilder.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// A source goes only from inside the source folders and never from below the
// destination, however that is reached (a bind mount of it included): there
// it is what the run keeps. The folders are resolved once for a whole pass,
// each folder of the sources' names once: the door judges again the folder
// it opens, and removes only the file that was read.
class RemovableSources {
public:
    RemovableSources(const std::vector<fs::path>& sourcePaths, const fs::path& destination)
        : sources_(sourcePaths),
          destination_({destination}),
          destinationFolder_({destination}, std::make_shared<FolderSnapshot>()) {}
    bool allows(const fs::path& path) const {
        return sources_.containsResolvingOnce(path) && !destination_.containsResolvingOnce(path) &&
               !destinationFolder_.contains(path);
    }
    const SafeRoots& sources() const { return sources_; }
    // Why a path allows() refuses may not go.
    std::string refusal(const fs::path& path) const {
        if (!sources_.containsResolvingOnce(path)) return sources_.outsideReason(path);
        return "it lies in the rebuilder destination";
    }

private:
    SafeRoots sources_;
    SafeRoots destination_;
    FolderIdentities destinationFolder_;
};

// What the door did with a whole source file: one that is no longer what
// was read stays, and that is a failed change.
void tellSourceRemoval(const std::string& name, const RemovalResult& removal, const Logger& log,
                       FailedChanges& failed, RunCount& removed) {
    if (removal.removed()) {
        log->trace("{} removed", name);
        removed.add();
        return;
    }
    if (removal.outcome == RemovalResult::Outcome::Absent) return warnGoneBeforeRemoval(log, name);
    if (!removal.reason.empty())
        log->error("can't remove {} due to {}", name, removal.reason);
    else
        log->error("can't remove {}", name);
    failed.add();
}

// A used source the run leaves where it is for a reason: it should have
// gone, so it is a failed change, told in one line.
void tellSourceLeft(const std::string& name, const std::string& reason, const Logger& log, FailedChanges& failed) {
    log->error("can't remove {} due to {}", name, reason);
    failed.add();
}

}  // namespace

bool Rebuilder::foundInDestination(const MatchedFile& matched, const DestinationFile& target,
                                   PathMap<ArchivePtr>& opened) {
    auto log = getLogger();
    const bool archived = compression != RebuildCompression::None && !matched.isChd;
    std::error_code ec;
    if (!archived) {
        const auto file = destinationFilePath(target);
        if (!fs::is_regular_file(file, ec)) return false;
        if (matched.isChd) return ArchiveEntryChd(file, log).getSha1() == matched.sha1;
        return fs::file_size(file, ec) == target.rom->getSize() && !ec;
    }
    const auto archivePath = destinationArchivePath(target).string();
    const bool first = !opened.contains(archivePath);
    // A set that is gone keeps its sources, as a file that is gone does.
    if (first && !fs::exists(archivePath, ec) && !ec) {
        opened.emplace(archivePath, nullptr);
        return false;
    }
    auto archive = loadedArchive(opened, archivePath, log);
    // One that can't be read back (told by its load) keeps them too: a place
    // not read, counted once.
    if (!archive) {
        if (first) unreadPlaces.add();
        return false;
    }
    auto entry = archive->getEntry(target.fileName);
    return entry && entry->getCrc() == matched.crc && entry->getSize() == target.rom->getSize();
}

void Rebuilder::removeSourceEntries(std::vector<SourceEntry> entries, const PathMap<AsRead>& reads) {
    auto log = getLogger();
    const RemovableSources removable(sourcePaths, destination);
    std::sort(entries.begin(), entries.end(), [](const SourceEntry& a, const SourceEntry& b) {
        return (fs::path(a.first) / a.second).string() < (fs::path(b.first) / b.second).string();
    });
    // Members of archives unpacked from other archives live in the
    // temporary folder: the outer archive stays as it is, and that is no
    // failure.
    const fs::path temp = settings ? settings->getTempFolder(toolName, log) : fs::path();
    auto leaves = [&](const std::string& path) {
        if (removable.allows(path)) return false;
        if (temp.empty() || !isInsideRoots(path, {temp}))
            tellSourceLeft(path, removable.refusal(path), log, failedChanges);
        return true;
    };
    // The files' notes in the run's journal, on disk by one sync before the
    // first of them is taken aside.
    std::vector<std::pair<fs::path, SourceState>> ahead;
    for (const auto& [archivePath, name] : entries)
        if (const auto read = reads.find(name); archivePath.empty() && read != reads.end() && read->second.state)
            ahead.emplace_back(name, *read->second.state);
    noteRemovalsAhead(ahead);
    std::map<std::string, std::vector<std::string>, PathKeyLess> members;
    for (const auto& [archivePath, name] : entries) {
        if (cancelHandler->isCancelled()) return;
        if (!archivePath.empty()) {
            members[archivePath].push_back(name);
            continue;
        }
        if (leaves(name)) continue;
        const auto read = reads.find(name);
        removeSourceFile(name, read == reads.end() ? AsRead{} : read->second, &removable.sources());
    }
    for (auto& [archivePath, names] : members) {
        if (cancelHandler->isCancelled()) return;
        if (leaves(archivePath) || keptThroughDestination(archivePath)) continue;
        ArchivePtr archive;
        {
            std::lock_guard lock(sourceArchiveMutex);
            auto known = sourceArchives.find(archivePath);
            if (known != sourceArchives.end()) archive = known->second;
        }
        if (!archive) archive = createArchive(archivePath, log);
        if (!archive) continue;
        sortAndRemoveDuplicates(names);
        // The archive is listed afresh and rewritten without the named
        // members only, and only while it is the file matched: one another
        // program wrote since stays as it is. One removal from one archive,
        // told in one line.
        std::optional<SourceState> matchedState;
        if (const auto state = matchedArchiveStates.find(archivePath); state != matchedArchiveStates.end())
            matchedState = state->second;
        if (!removeUserMembers(archive, names, true, matchedState)) {
            failedChanges.add();
            continue;
        }
        removedSources.add(names.size());
        if (log->should_log(spdlog::level::trace))
            for (const auto& name : names) log->trace("{} {} removed", archivePath, name);
    }
}

void Rebuilder::removeSourceFile(const std::string& name, const AsRead& read, const SafeRoots* within) {
    // The door asks the destination's kept places with the status it takes,
    // and judges the folder it opens: the name is resolved once.
    const auto removal = removeUserFile(name, read, &destinationPlaces, within);
    // Its folder, as the door opened it, lies outside the sources, or was
    // moved away from where it was opened (the reason says so): it stays.
    if (removal.outcome == RemovalResult::Outcome::Outside)
        return tellSourceLeft(name, movedAway(removal) || !within ? removal.reason : within->outsideReason(name),
                              getLogger(), failedChanges);
    if (removal.outcome == RemovalResult::Outcome::Kept) return tellKeptSource(name, removal.keptBy);
    tellSourceRemoval(name, removal, getLogger(), failedChanges, removedSources);
}

void Rebuilder::removeUsedSources(const std::vector<RebuildItem>& items, const WorkPlan& plan) {
    auto log = getLogger();
    // A source goes when every item it feeds was written and is found in
    // the destination; one failed or missing target keeps it.
    std::map<std::pair<std::string, std::string>, bool> removable;
    PathMap<AsRead> reads;
    PathMap<ArchivePtr> opened;
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (cancelHandler->isCancelled()) return;
        const auto& [matched, target] = items[k];
        auto key = std::make_pair(matched->archivePath, matched->name);
        auto [slot, fresh] = removable.try_emplace(key, true);
        if (fresh && matched->archivePath.empty()) reads[matched->name] = readOf(*matched);
        if (!slot->second) continue;
        slot->second = itemWritten[k] && foundInDestination(*matched, *target, opened);
    }
    std::vector<SourceEntry> used;
    for (const auto& [key, ok] : removable) {
        if (!ok) continue;
        // A loose file that was moved into place is gone already.
        if (key.first.empty() && movedSources.count(key.second)) continue;
        used.push_back(key);
    }
    // Redundant sources: what they hold was present in the destination, or
    // another source holds it. They go once it is found there: where the
    // other source's target was not written, every name of it stays.
    for (const auto& matched : plan.redundantSources) {
        if (cancelHandler->isCancelled()) return;
        const auto& held = matched->heldElsewhere;
        if (held.empty() || !std::all_of(held.begin(), held.end(), [&](const DestinationFilePtr& target) {
                return foundInDestination(*matched, *target, opened);
            }))
            continue;
        if (matched->archivePath.empty()) reads[matched->name] = readOf(*matched);
        used.emplace_back(matched->archivePath, matched->name);
    }
    opened.clear();
    removeSourceEntries(std::move(used), reads);

    // Exact copies of a chosen whole copy go once that copy is in place.
    const RemovableSources removableCopies(sourcePaths, destination);
    for (const auto& source : plan.duplicateSources) {
        if (cancelHandler->isCancelled()) return;
        if (!fs::exists(source)) continue;
        auto pairs = wholeCopies.find(source);
        if (pairs == wholeCopies.end()) continue;
        auto original = createArchive(source, log);
        if (!original || !original->load()) continue;
        bool present = true;
        for (const auto& [from, target] : pairs->second) {
            // The copy is the source itself, reached another way.
            if (sameDirectoryEntry(source, target)) present = false;
            auto copy = createArchive(target, log);
            present = present && copy && copy->load() && copy->getEntryCount() == original->getEntryCount();
            if (!present) break;
            for (const auto& member : original->getEntries()) {
                auto there = copy->getEntry(member->getName());
                present = present && there && there->getCrc() == member->getCrc() &&
                          there->getSize() == member->getSize();
            }
        }
        if (!present) continue;
        if (!removableCopies.allows(source)) {
            tellSourceLeft(source, removableCopies.refusal(source), log, failedChanges);
            continue;
        }
        const auto matchedState = wholeCopyStates.find(source);
        removeSourceFile(source,
                         AsRead{matchedState == wholeCopyStates.end() ? std::nullopt : matchedState->second,
                                  std::nullopt},
                         &removableCopies.sources());
    }
}

}  // namespace kavrin
