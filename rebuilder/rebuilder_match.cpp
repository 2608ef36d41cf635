// Matching the entries of one source file against the needed roms and disks,
// and where each target lands in the destination.
#include <algorithm>
#include <filesystem>
#include <map>

#include "foundation/archives/archive_entry_file.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/common/folded_names.h"
#include "foundation/common/path_key.h"
#include "foundation/common/strings.h"
#include "foundation/run/leftovers.h"
#include "foundation/files/safe_paths.h"
#include "foundation/archives/member_name.h"
#include "model/machine.h"
#include "model/view_builder.h"
#include "model/view_items.h"
#include "model/views.h"
#include "rebuilder/rebuilder.h"

namespace kavrin {

namespace fs = std::filesystem;

// Gives an empty path for a disk, as a disk is never packed. The lookups use at(), so a setKey
// missing from either map throws instead of yielding a wrong path. planWork compares the text of
// this path with the archives that whole copies produce, so both must be built the same way.
fs::path Rebuilder::destinationArchivePath(const DestinationFile& target) const {
    if (target.isChd) return {};
    const auto folder = viewBuilder->destinations.at(target.setKey);
    const auto& view = viewBuilder->views.at(target.setKey);
    return fs::path(folder) / (view->getName() + getArchiveExtension(compression));
}

// Used for loose roms and, whatever the compression, for disks: the set's name becomes a folder
// and the file goes below it.
fs::path Rebuilder::destinationFilePath(const DestinationFile& target) const {
    const auto folder = viewBuilder->destinations.at(target.setKey);
    const auto& view = viewBuilder->views.at(target.setKey);
    // "\" separates like "/", as inside the archives: "sub\a.bin" is a.bin in sub.
    return fs::path(folder) / view->getName() / pathKey(target.fileName);
}

// A true result means the run has to stop. Unlike refusesTarget this adds nothing to
// failedChanges, so the caller has to act on the result.
bool Rebuilder::patternLeadsOutside() const {
    const auto outside = viewBuilder->destinationOutside(destination);
    if (!outside) return false;
    getLogger()->error("the pattern {} puts {} in {}, outside the rebuilder destination {}; nothing was written",
                       pattern, outside->first, pathText(outside->second), pathText(destination));
    return true;
}

// True means the target must be skipped. Each refusal is logged and counted anew, without the
// once-per-name check that refusesRomName makes.
bool Rebuilder::refusesTarget(const fs::path& target) {
    // By exact text: a set, rom or disk name never leads outside the destination.
    if (liesBelowByText(target, destination)) return false;
    getLogger()->error("{} lies outside the rebuilder destination {}, not written", pathText(target),
                       pathText(destination));
    failedChanges.add();
    return true;
}

// True means this rom gets no target in this set. Reasons against the whole set are tested before
// reasons against the rom's own name. Each refusal is logged and counted once, however many
// sources match, but the answer stays true for the later ones.
bool Rebuilder::refusesRomName(const MatchedFile& matched, const Machine& view, const Rom& rom) {
    const SetKind kind = compression == RebuildCompression::None  ? SetKind::Folder
                         : compression == RebuildCompression::Zip ? SetKind::Zip
                                                                  : SetKind::SevenZip;
    // A set no file can be named after is refused whole, in one line.
    const auto setFile =
        view.getName() + (kind == SetKind::Folder ? std::string() : getArchiveExtension(compression));
    // A reason left by refuseSetsFoldingTogether goes before the length test. The length is taken
    // in bytes with the extension included, and a name of exactly kFileNameBytes still passes.
    std::string setReason;
    if (const auto refused = refusedSets.find(view.getFullName()); refused != refusedSets.end())
        setReason = refused->second;
    else if (setFile.size() > kFileNameBytes)
        setReason = fmt::format("its file name is {} bytes, longer than a file name may be ({} bytes)",
                                setFile.size(), kFileNameBytes);
    if (!setReason.empty()) {
        {
            // The lock covers just the insert that decides who reports; logging happens after it
            // is released.
            std::lock_guard lock(destinationMutex);
            // The key ends in "/" with no rom name after it, so the set's own entry stays apart
            // from those of its roms: "full/" for the set, "full/a.bin" for a rom.
            if (!refusedNames.insert(view.getFullName() + "/").second) return true;
        }
        getLogger()->error("set {} is not written to {} due to {}", view.getFullName(),
                           pathText(fs::path(viewBuilder->destinations.at(view.getFullName())) / setFile), setReason);
        failedChanges.add();
        return true;
    }
    // A clash with another rom's name is looked for first; setNameRefusal is asked only when there
    // is none, so one reason at most is reported.
    const auto above = romNameAbove(view, rom.getName());
    const char* nameReason = above.empty() ? setNameRefusal(rom.getName(), kind) : nullptr;
    if (above.empty() && !nameReason) return false;
    const std::string reason = nameReason ? std::string(nameReason) : belowAnotherRomsName(above);
    const auto name = shownName(rom);
    {
        std::lock_guard lock(destinationMutex);
        if (!refusedNames.insert(view.getFullName() + "/" + name).second) return true;
    }
    const auto set = fs::path(viewBuilder->destinations.at(view.getFullName())) /
                     (view.getName() + (kind == SetKind::Folder ? std::string() : getArchiveExtension(compression)));
    // A plain file has no archive path and is shown by its name alone; a member is shown as
    // archive/member.
    const auto source = matched.archivePath.empty() ? matched.name : matched.archivePath + "/" + matched.name;
    getLogger()->error("{} as {} is not written to {} due to {}", source, name, pathText(set), reason);
    failedChanges.add();
    return true;
}

// Catches two roms of one set whose names differ only in letter case, where the file system leads
// both to one file. With "a.bin" in place and "A.bin" about to be written, the lowered names
// agree, sameEntry finds one entry and the folder lists it as "a.bin", so "A.bin" is refused and
// the other rom's file is kept. Where case matters the two paths are different entries and both
// can be written. Disks are passed over, as is a set without a view.
bool Rebuilder::refusesCaseTwin(const RebuildItem& item, const fs::path& targetPath) {
    const auto& [matched, target] = item;
    if (!target->rom || matched->isChd) return false;
    const auto view = viewBuilder->views.find(target->setKey);
    if (view == viewBuilder->views.end()) return false;
    const auto name = target->rom->getName();
    const auto lowered = toLower(name);
    const fs::path set = fs::path(viewBuilder->destinations.at(target->setKey)) / view->second->getName();
    for (const auto& rom : view->second->getRoms()) {
        const auto other = rom->getName();
        // The rom itself and exact repeats of its name are no twins; just another spelling of the
        // same lowered name goes on to the file system tests.
        if (other.empty() || other == name || toLower(other) != lowered) continue;
        const fs::path theirs = set / pathKey(other);
        // Both tests are needed: the target must reach the other rom's entry, and that entry must
        // be listed under the other rom's spelling. If it is listed under this rom's own spelling,
        // the file is this rom's and may be replaced.
        if (!sameEntry(targetPath, theirs) || !listedAsItStands(theirs.parent_path(), theirs.filename().string()))
            continue;
        const auto shown = shownName(*target->rom);
        {
            std::lock_guard lock(destinationMutex);
            if (!refusedNames.insert(target->setKey + "/" + shown).second) return true;
        }
        const auto source = matched->archivePath.empty() ? matched->name : matched->archivePath + "/" + matched->name;
        getLogger()->error("{} as {} is not written to {} due to its name finds {}, another rom's file in the set, "
                           "on this file system",
                           source, shown, pathText(set), other);
        failedChanges.add();
        return true;
    }
    return false;
}

// Finds sets whose files or folders would fall together on a file system that ignores letter case,
// and leaves all but one of them in refusedSets with a reason. That map is filled here without a
// lock and refusesRomName reads it without one, so this must be finished before sources are
// matched in parallel.
void Rebuilder::refuseSetsFoldingTogether() {
    const std::string extension =
        compression == RebuildCompression::None ? std::string() : getArchiveExtension(compression);
    auto fileOf = [&](const MachinePtr& view) {
        return fs::path(viewBuilder->destinations.at(view->getFullName())) / (view->getName() + extension);
    };
    // Groups by the lowered full path, not just the set name, so sets in different folders meet
    // only if the folders fold together as well.
    std::map<std::string, std::vector<MachinePtr>> folded;
    // Sets without a destination or a name, and sets refused already, can't take a file and so
    // don't compete for one.
    for (const auto& [fullName, view] : viewBuilder->views)
        if (viewBuilder->destinations.count(fullName) && !view->getName().empty() && !refusedSets.count(fullName))
            folded[toLower(fileOf(view).string())].push_back(view);
    for (auto& [key, group] : folded) {
        if (group.size() < 2) continue;
        // The set whose file is in place under its own name keeps it, else
        // the first by name.
        auto inPlace = [&](const MachinePtr& view) {
            // The link itself is looked at, not what it leads to, so a dangling link under the
            // set's name also counts as in place.
            std::error_code ec;
            const auto file = fileOf(view);
            return fs::exists(fs::symlink_status(file, ec)) &&
                   listedAsItStands(file.parent_path(), file.filename().string());
        };
        std::vector<std::pair<bool, MachinePtr>> ranked;
        // The flag is negated because false sorts before true: with "Alpha" absent and "alpha" in
        // place the pairs are (true, Alpha) and (false, alpha), so "alpha" comes first and keeps
        // the file. With neither in place the full name decides, which gives the same keeper on
        // every run.
        for (const auto& view : group) ranked.emplace_back(!inPlace(view), view);
        std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
            return std::pair(a.first, a.second->getFullName()) < std::pair(b.first, b.second->getFullName());
        });
        const auto& [keeperAbsent, keeper] = ranked.front();
        const auto theirs = fileOf(keeper);
        // The folder's handling of letter case is asked only when no set of the group is in place;
        // otherwise the entries on disk give the answer.
        const bool folds = keeperAbsent && foldsLetterCase(theirs.parent_path());
        for (auto it = std::next(ranked.begin()); it != ranked.end(); ++it) {
            const auto& view = it->second;
            // With no file in place, the others are refused only if the folder folds case. With
            // the keeper in place, a set is refused only if its own path reaches the keeper's
            // entry, so two separate files on a case-sensitive file system both stay.
            if (keeperAbsent ? !folds : !sameEntry(fileOf(view), theirs)) continue;
            refusedSets.emplace(view->getFullName(),
                                keeperAbsent ? "its file is " + pathText(theirs) + ", set " + keeper->getFullName() +
                                                   "'s, on this file system"
                                             : "its name finds " + pathText(theirs) + ", set " +
                                                   keeper->getFullName() + "'s, on this file system");
        }
    }
}

// True as soon as one rom of the view is found with its name, size and CRC in the set's folder or
// archive; it doesn't say that the set is complete. A missing destination, a link in place of the
// folder or archive, or an archive that can't be opened gives false.
bool Rebuilder::setFileHoldsRomsOf(const Machine& view) const {
    const auto folder = viewBuilder->destinations.find(view.getFullName());
    if (folder == viewBuilder->destinations.end()) return false;
    // The files are only probed here, so what reading them would log is dropped.
    const auto quiet = makeNullLogger();
    const auto roms = view.getRoms();
    std::error_code ec;
    if (compression == RebuildCompression::None) {
        const fs::path set = fs::path(folder->second) / view.getName();
        if (!fs::is_directory(fs::symlink_status(set, ec))) return false;
        // The tests run from cheap to dear: the CRC is asked for only after the file is known to
        // be a regular one of the rom's size.
        return std::any_of(roms.begin(), roms.end(), [&](const auto& rom) {
            const fs::path file = set / pathKey(rom->getName());
            return !rom->getName().empty() && fs::is_regular_file(fs::symlink_status(file, ec)) &&
                   fs::file_size(file, ec) == rom->getSize() && ArchiveEntryFile(file, quiet).getCrc() == rom->getCrc();
        });
    }
    const fs::path file = fs::path(folder->second) / (view.getName() + getArchiveExtension(compression));
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
    const auto archive = createArchive(file, quiet);
    if (!archive) return false;
    for (const auto& entry : archive->getEntries())
        for (const auto& rom : roms)
            if (!entry->isDirectory() && pathsEqual(entry->getName(), rom->getName()) &&
                entry->getSize() == rom->getSize() && entry->getCrc() == rom->getCrc())
                return true;
    return false;
}

// Claims a target for a source; the first source to ask gets it. For a later one the target is
// noted in heldElsewhere, its CRC is kept under the set for planWork, and false is returned. The
// lookup and the insert share one lock, so two tasks can't both win the same target.
bool Rebuilder::addDestinationFile(MatchedFile& matched, const DestinationFile& target) {
    // The file name goes through pathKey, so "sub\a.bin" and "sub/a.bin" are one target.
    const auto key = (fs::path(target.setKey) / pathKey(target.fileName)).string();
    std::lock_guard lock(destinationMutex);
    auto known = destinationFiles.find(key);
    if (known != destinationFiles.end()) {
        // The mark goes on the object the first claimer shares. flagTarget reads it and then flags
        // every rom or disk of that name in the set, not just the one matched.
        known->second->duplicate = true;
        matched.heldElsewhere.push_back(known->second);
        duplicateCrcs[target.setKey].push_back(matched.crc);
        return false;
    }
    auto shared = std::make_shared<DestinationFile>(target);
    destinationFiles.emplace(key, shared);
    matched.destinations.push_back(std::move(shared));
    return true;
}

// Records that the source can become the set's archive unchanged. One source may serve several
// sets, so its pairs add up, while try_emplace keeps the first state, the first source of a set
// and the first set of a source. planWork still decides which of the copies are made.
void Rebuilder::addWholeArchiveCopy(const std::string& sourceArchive, const std::string& destinationArchive,
                                    const std::string& setKey, const std::optional<SourceState>& matchedState) {
    std::lock_guard lock(wholeCopyMutex);
    wholeCopies[sourceArchive].emplace_back(sourceArchive, destinationArchive);
    wholeCopyStates.try_emplace(sourceArchive, matchedState);
    copySourceBySet.try_emplace(setKey, sourceArchive);
    copySetBySource.try_emplace(sourceArchive, setKey);
}

// A source with a set left here after the first step of planWork is not copied whole. Sets that
// another whole copy produces are mostly dropped there.
void Rebuilder::addPartialArchiveUse(const std::string& sourceArchive, const std::string& setKey) {
    std::lock_guard lock(partialUseMutex);
    partialSources[sourceArchive].push_back(setKey);
}

// Finds first and claims second, so the costly hashing is done before any target is taken. The
// result counts the entries known by hash, including those whose targets were all refused or
// claimed before.
std::size_t Rebuilder::matchArchiveEntry(const std::vector<ArchiveEntryPtr>& entries,
                                         const PathMap<ArchivePtr>& archives) {
    auto candidates = findCandidates(entries, archives);
    claimCandidates(candidates);
    return candidates.counted;
}

// Looks up the entries of one source by size and hash and collects the targets they could fill,
// without claiming any. After a cancel it returns what it has so far, with wholeArchive still
// empty.
SourceCandidates Rebuilder::findCandidates(const std::vector<ArchiveEntryPtr>& entries,
                                           const PathMap<ArchivePtr>& archives) {
    SourceCandidates found;
    // Folder members are counted too. claimCandidates compares this with the number of matched
    // members, so an archive with a folder entry is not taken for a whole copy.
    found.entryCount = entries.size();
    if (entries.empty()) return found;
    auto log = getLogger();
    auto& builder = *viewBuilder;
    std::string lastArchivePath;
    bool oneArchive = true;

    for (const auto& entry : entries) {
        if (cancelHandler->isCancelled()) return found;
        SourceCandidates::Entry candidate;
        MatchedFile& matched = candidate.matched;
        matched.archivePath = entry->getArchivePath();
        matched.name = entry->getName();
        matched.isChd = entry->getType() == ArchiveType::Chd;
        if (!matched.archivePath.empty() && !lastArchivePath.empty() &&
            !pathsEqual(matched.archivePath, lastArchivePath))
            oneArchive = false;

        if (matched.isChd) {
            // Disks are found by SHA-1 alone; one without a SHA-1 matches nothing.
            const auto sha1 = entry->getSha1();
            auto refs = sha1.empty() ? builder.disksBySha1.end() : builder.disksBySha1.find(sha1);
            if (refs == builder.disksBySha1.end()) continue;
            matched.sha1 = sha1;
            for (const auto& ref : refs->second) {
                // A set or disk no file can be named after gets nothing.
                if (ref.view->getName().empty() || ref.view->getDisk(ref.index)->getName().empty()) continue;
                DestinationFile target;
                target.setKey = ref.view->getFullName();
                target.disk = ref.view->getDisk(ref.index);
                target.fileName = target.disk->getName();
                target.isChd = true;
                if (refusesTarget(destinationFilePath(target))) continue;
                candidate.targets.push_back(std::move(target));
                // The empty path only fills the slot: sets must stay as long as targets, since
                // claimCandidates reads both with one index.
                candidate.sets.emplace_back(ref.view, fs::path());
            }
            ++found.counted;
        } else {
            // A folder member holds no data, not even an empty rom.
            if (entry->isDirectory()) continue;
            const auto size = entry->getSize();
            // A size no needed rom has ends the matter before any hash is asked for, which spares
            // reading large unrelated files.
            if (!builder.romSizes.count(size)) continue;
            const bool plainFile = matched.archivePath.empty();
            // Both hashes are asked for in one call. In Input mode members are left out here and
            // get their SHA-1 from the archive-wide pass below.
            if (sha1Mode == Sha1Mode::Both || (sha1Mode == Sha1Mode::Input && plainFile))
                entry->getHash({HashType::Crc32, HashType::Sha1});
            const auto crc = entry->getCrc();
            auto refs = builder.romsByCrc.find(crc);
            if (refs == builder.romsByCrc.end()) continue;
            matched.crc = crc;
            matched.size = size;
            // A plain file carries its own state; for members the state of the archive is recorded
            // once, further down.
            if (plainFile)
                if (const auto* file = dynamic_cast<const ArchiveEntryFile*>(entry.get())) matched.state = file->hashedState();
            // CRC and size decide alone unless the CRC is listed as ambiguous or the mode asks for
            // SHA-1 on input.
            const bool compareSha1 = builder.ambiguousCrcs.count(crc) != 0 || sha1Mode == Sha1Mode::Input ||
                                     sha1Mode == Sha1Mode::Both;
            for (const auto& ref : refs->second) {
                auto rom = ref.view->getRom(ref.index);
                // romSizes only showed that some rom has this size. If one rom is 10 bytes and
                // another 20, a 20-byte entry passes that test, yet must not match the 10-byte rom
                // when their CRCs agree.
                if (rom->getSize() != size) continue;
                // A set no file can be named after gets nothing.
                if (ref.view->getName().empty()) continue;
                if (compareSha1) {
                    if (!plainFile) {
                        // The SHA-1 of every member comes in one pass over the
                        // archive. Each source file is one task, so no other
                        // task reads this archive meanwhile.
                        bool hashNow = false;
                        {
                            std::lock_guard lock(hashMutex);
                            // The insert succeeds for just the first entry that gets here, so the
                            // pass runs once per archive even though many members and roms come
                            // by.
                            hashNow = hashedArchives.insert(matched.archivePath).second;
                        }
                        auto archive = archives.find(matched.archivePath);
                        if (hashNow && archive != archives.end() && archive->second &&
                            archive->second->getEntryCount() > 1) {
                            const auto count = archive->second->getEntryCount();
                            if (count > 100)
                                log->info("getting hash values for {} files in {}, please be patient", count,
                                          matched.archivePath);
                            archive->second->getHashes({HashType::Sha1});
                        }
                    }
                    matched.sha1 = entry->getSha1();
                    const auto romSha1 = rom->getSha1();
                    // A rom with no SHA-1 on record is accepted by CRC and size. If the rom has
                    // one and the entry yields none, the two differ and the match is dropped.
                    if (!romSha1.empty() && romSha1 != matched.sha1) continue;
                } else {
                    matched.sha1.clear();
                }
                // A rom whose name the set can't hold is refused alone.
                if (refusesRomName(matched, *ref.view, *rom)) continue;
                DestinationFile target;
                target.setKey = ref.view->getFullName();
                target.fileName = rom->getName();
                target.rom = rom;
                const auto archivePath = destinationArchivePath(target);
                // The rom name is part of the path tested, so a name with ".." steps is judged as
                // well, for archives as for folders.
                if (refusesTarget(compression == RebuildCompression::None ? destinationFilePath(target)
                                                                          : archivePath / target.fileName))
                    continue;
                // Set only once a target is accepted, so an archive that gives nothing doesn't
                // become a candidate for a whole copy.
                if (!plainFile) lastArchivePath = matched.archivePath;
                candidate.targets.push_back(std::move(target));
                candidate.sets.emplace_back(ref.view, archivePath);
            }
            ++found.counted;
        }
        if (!candidate.targets.empty() && !matched.isChd && !matched.archivePath.empty()) {
            const auto archive = archives.find(matched.archivePath);
            std::lock_guard lock(matchedArchiveMutex);
            // The first state recorded for an archive stays. One that isn't among the opened
            // archives gets an empty state.
            matchedArchiveStates.try_emplace(matched.archivePath, archive != archives.end() && archive->second
                                                                      ? archive->second->listedState()
                                                                      : std::nullopt);
        }
        if (!candidate.targets.empty()) found.entries.push_back(std::move(candidate));
    }

    // Whether the source archive can go to a set as it is: of the right kind
    // and stored with the wanted method (which members it holds is decided
    // when the targets are claimed).
    if (rezip || compression == RebuildCompression::None || lastArchivePath.empty() || !oneArchive) return found;
    // The source's extension is lowered first, so "Set.ZIP" is not turned away for its letter
    // case.
    if (toLower(fs::path(lastArchivePath).extension().string()) != getArchiveExtension(compression)) return found;
    auto source = archives.count(lastArchivePath) ? archives.at(lastArchivePath) : createArchive(lastArchivePath, log);
    if (!source || needsRecompression(source, {}, compressionMethod, log)) return found;
    // A non-empty path is the sign claimCandidates goes by; the state goes along so that planWork
    // can tell whether the archive has changed since it was listed.
    found.wholeArchive = lastArchivePath;
    found.wholeArchiveState = source->listedState();
    return found;
}

// Claims the targets found, stores the matches, then decides for each set whether the source is
// its whole copy or feeds it in part. The matches are moved out of the candidates, so a second
// call with the same object would store emptied ones.
void Rebuilder::claimCandidates(SourceCandidates& candidates) {
    // Member name -> the (set, rom name) pairs it matched.
    std::map<std::string, std::set<std::pair<std::string, std::string>>, PathKeyLess> memberMatches;
    // Set key -> the set's view and destination archive.
    std::map<std::string, std::pair<MachinePtr, fs::path>> setTargets;
    for (auto& candidate : candidates.entries) {
        auto& matched = candidate.matched;
        const bool member = !matched.isChd && !matched.archivePath.empty();
        for (std::size_t t = 0; t < candidate.targets.size(); ++t) {
            const auto& target = candidate.targets[t];
            if (!matched.isChd) {
                // Noted before the claim is tried: a set whose rom another source already holds
                // still counts in the comparison below.
                if (member) memberMatches[matched.name].emplace(target.setKey, pathKey(target.fileName));
                setTargets[target.setKey] = candidate.sets[t];
            }
            // A target claimed by an earlier source ends this source's claims.
            if (!addDestinationFile(matched, target)) break;
        }
        std::lock_guard lock(matchedMutex);
        // Stored even when no target was won; planWork sorts such sources out and may list them as
        // redundant.
        matchedFiles.push_back(std::make_shared<MatchedFile>(std::move(matched)));
    }
    if (candidates.wholeArchive.empty() || memberMatches.empty()) return;
    const auto& archivePath = candidates.wholeArchive;
    for (const auto& [setKey, target] : setTargets) {
        if (cancelHandler->isCancelled()) return;
        std::vector<std::string> romNames;
        for (const auto& rom : target.first->getRoms()) romNames.push_back(rom->getName());
        std::vector<std::string> ownNames;
        // A member counts as the set's own only if it matched the rom of its own name. One with
        // the right data under another name doesn't, since a copy of the file would keep the wrong
        // name.
        for (const auto& [member, matches] : memberMatches)
            if (matches.count({setKey, pathKey(member)})) ownNames.push_back(member);
        std::sort(romNames.begin(), romNames.end(), PathKeyLess{});
        std::sort(ownNames.begin(), ownNames.end(), PathKeyLess{});
        // The set's roms, the matched members and all entries must agree in number and name. For
        // roms a.bin and b.bin, a source with both and a readme gives 2, 2 and 3, so it is a
        // partial use. The sizes are compared first because std::equal with three iterators needs
        // the second range to be at least as long; the sorting above lets it go pair by pair.
        const bool whole = romNames.size() == ownNames.size() && ownNames.size() == candidates.entryCount &&
                           std::equal(romNames.begin(), romNames.end(), ownNames.begin(), PathKeyEqual{});
        if (whole)
            addWholeArchiveCopy(archivePath, target.second.string(), setKey, candidates.wholeArchiveState);
        else
            addPartialArchiveUse(archivePath, setKey);
    }
}

}  // namespace kavrin
