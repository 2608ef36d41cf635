// Sets found whole under a wrong name given their right one: copied to the
// right name when that is free (the wrong-named container goes later, after
// its backup, as any unneeded entry), or renamed when the right name is the
// same file spelt in another letter case. The set is then scanned afresh and
// its record tells what the renamed set still lacks.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "foundation/archives/archive_entry_file.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/archives/member_name.h"
#include "foundation/common/strings.h"
#include "foundation/files/user_files.h"
#include "model/machine.h"
#include "scanner/fix_placement.h"
#include "scanner/scan_helpers.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// A file that stands where its set's folder goes steps aside under a
// passing name, the folder is made, and the file moves in under its own
// name: a stop at any moment leaves it at one of its names, and the next
// run finds it there. Answers its new path, empty when it stays.
std::string moveIntoOwnFolder(Scanner& scanner, const std::string& file, const std::string& folder) {
    auto log = scanner.getLogger();
    const auto inside = (fs::path(folder) / fs::path(file).filename()).string();
    const auto aside = file + ".kavrin-rename";
    std::error_code ec;
    if (!renameNoReplace(file, aside, ec)) {
        log->error("can't rename file from {} to {}", file, aside);
        scanner.failedChanges.add();
        return {};
    }
    fs::create_directory(folder, ec);
    if (!ec && moveFileNoReplace(aside, inside, scanner.knownFolders, log)) return inside;
    if (ec) log->error("can't create {} due to {}", folder, ec.message());
    scanner.failedChanges.add();
    // Back where it was; a folder made for it goes again.
    std::error_code ignored;
    removeEmptyFolder(folder);
    if (!renameNoReplace(aside, file, ignored)) log->error("can't rename file from {} to {}", aside, file);
    return {};
}

// The places the whole set can be put at `target` from, best first: where
// the target is free, the wrong-named containers of its kind; where it is
// taken, only the set itself, spelt otherwise.
std::vector<std::string> wholeSetPlaces(const std::vector<WrongNamedSet>& locations, const std::string& target,
                                        bool targetFree) {
    std::vector<std::string> places;
    const int kind = getArchiveTypeByExtension(target);
    std::error_code ec;
    for (const auto& [location, expected] : locations)
        if (targetFree ? getArchiveTypeByExtension(location) == kind
                       : iequalsAscii(location, target) && fs::equivalent(location, target, ec))
            places.push_back(location);
    return places;
}

// The whole set at `location` (listed by the scan as `listed`) copied to
// its free place `target`; answers the place, empty when nothing was done.
// An archive that can't be copied whole for what it holds sets `byMembers`:
// its members go one by one.
std::string copyWholeSet(Scanner& scanner, const std::string& location, const std::string& listed,
                         const std::string& target, bool folderTarget, RelocatedFiles& relocatedFiles,
                         bool* byMembers) {
    auto log = scanner.getLogger();
    auto failed = [&scanner] {
        scanner.failedChanges.add();
        return std::string();
    };
    if (!scanner.safeRoots.contains(target)) {
        log->error("can't fix {} due to {}", target, scanner.safeRoots.outsideReason(target));
        return failed();
    }
    // Copied as a file: with what this run changed in it.
    if (!scanner.commitStaged({location})) return failed();
    std::error_code ec;
    // A plain file never takes a folder's place: the folder is made and the
    // file goes inside it, moved when no other fix needs it.
    if (folderTarget && !fs::is_directory(location, ec)) {
        const auto inside = (fs::path(target) / fs::path(listed).filename()).string();
        const bool move =
            scanner.usedRomSourceFiles.count(listed) != 0 && scanner.sharedRomSourceFiles.count(listed) == 0;
        if (!move)
            return transferFile(location, inside, false, scanner.knownFolders, false, false, log) ? target : failed();
        if (!moveFileNoReplace(location, inside, scanner.knownFolders, log)) return failed();
        scanner.movedSetPaths.insert(listed);
        relocatedFiles.emplace(location, FileInfo({}, inside, false, false, {}, true));
        return target;
    }
    // A copied file carries its data and records unread: an archive with a
    // damaged member, or whose records disagree, is not copied; its sound
    // members are added one by one. Its damage is told by the fixes of the
    // items it was to supply, once they know whether another place served
    // them.
    if (fs::is_regular_file(location, ec)) {
        HeldLog held(log);
        auto archive = createArchive(location, held.logger());
        if (archive && !archive->checkRecords()) {
            if (byMembers) *byMembers = true;
            return {};
        }
        if (archive && !archive->checkMembers()) {
            if (byMembers) *byMembers = true;
            auto lines = held.stopHolding();
            auto& damageLines = scanner.fixRun.heldDamageLines[location];
            damageLines.insert(damageLines.end(), lines.begin(), lines.end());
            log->info("{} has damaged members: its sound members are put into {} one by one", location, target);
            return {};
        }
    }
    return transferFile(location, target, false, scanner.knownFolders, false, false, log) ? target : failed();
}

// The set, found at its place spelt otherwise, renamed to `target` (or, a
// plain file, the set's one rom, named like the set's folder, moved into
// it); answers the place, empty when nothing was done.
std::string renameWholeSet(Scanner& scanner, const std::string& location, const std::string& target,
                           bool folderTarget, RelocatedFiles& relocatedFiles) {
    auto log = scanner.getLogger();
    if (!scanner.safeRoots.contains(location)) {
        log->error("can't fix {} due to {}", location, scanner.safeRoots.outsideReason(location));
        scanner.failedChanges.add();
        return {};
    }
    // Renamed as a file: with what this run changed in it.
    if (!scanner.commitStaged({location})) return {};
    std::error_code ec;
    if (folderTarget && !fs::is_directory(location, ec)) {
        const auto inside = moveIntoOwnFolder(scanner, location, target);
        if (inside.empty()) return {};
        scanner.movedSetPaths.insert(location);
        relocatedFiles.emplace(location, FileInfo({}, inside, false, false, {}, true));
        return target;
    }
    if (!renameLetterCase(location, target, ec)) {
        log->error("can't rename file from {} to {}", location, target);
        scanner.failedChanges.add();
        return {};
    }
    scanner.movedSetPaths.insert(location);
    relocatedFiles.emplace(location, FileInfo({}, target, false, false, {}, true));
    return target;
}

// Puts the whole set at its place from its first place (wholeSetPlaces);
// answers the place, empty when nothing was done. What is not done there
// is left to the fixes of the set's items, each from its own places.
std::string placeWrongNamedSet(Scanner& scanner, const std::string& fullName, const std::string& target,
                               bool folderTarget, WrongNamedSetMap& wrongNamedSets, RelocatedFiles& relocatedFiles,
                               bool* byMembers = nullptr) {
    std::error_code ec;
    const bool targetFree = !fs::exists(fs::symlink_status(target, ec));
    // A plain file set aside where another set's folder now stands is
    // found under its new name, never as that folder.
    auto locations = wrongNamedSets.at(fullName);
    std::map<std::string, std::string> listedAs;
    for (auto& [location, expected] : locations) {
        const auto now = scan::currentPlace(FileInfo({}, location), relocatedFiles);
        if (now.keepAfterBackup || !now.archivePath.empty() || now.name == location) continue;
        listedAs.emplace(now.name, location);
        location = now.name;
    }
    const auto places = wholeSetPlaces(locations, target, targetFree);
    if (places.empty()) {
        // The right name is taken by something else: the set is not renamed.
        if (!targetFree) wrongNamedSets.erase(fullName);
        return {};
    }
    const auto listed = listedAs.find(places.front());
    return targetFree ? copyWholeSet(scanner, places.front(), listed == listedAs.end() ? places.front() : listed->second,
                                     target, folderTarget, relocatedFiles, byMembers)
                      : renameWholeSet(scanner, places.front(), target, folderTarget, relocatedFiles);
}

// The samples of a container by the key they are matched with (the name in
// lower case without its sample extension): member name inside it, and for
// a folder the file's path, for an archive the member name again.
using SampleFiles = std::map<std::string, std::pair<std::string, std::string>>;

SampleFiles sampleFilesOf(const std::string& container, const ArchivePtr& archive) {
    SampleFiles files;
    auto add = [&](const std::string& name, const std::string& source) {
        files.try_emplace(pathKey(toLower(removeSampleExtension(name))), name, source);
    };
    if (archive) {
        for (const auto& entry : archive->getEntries())
            if (!entry->isDirectory()) add(entry->getName(), entry->getName());
        return files;
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(container, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec))
            add(it->path().lexically_relative(container).generic_string(), it->path().string());
    }
    if (ec) throw fs::filesystem_error("directory iteration", container, ec);
    return files;
}

// A sample set has no hashes that would rebuild it from its contents: a
// container found whole under a wrong name, of a kind the run does not
// want, beside the set's own container that lacks some of it, or with a
// damaged member, is its only source. Its samples are carried into the
// set's container through the one routine every fix puts files with, those
// the container holds already (by name) passed over; a damaged member is
// passed over too, and its sample is missing. The wrong-named container goes
// later, after its backup, as any unneeded entry. Answers the set's place,
// empty when nothing was done; every failure is a failed change.
std::string fillSampleSet(Scanner& scanner, MachineScanResult& result, const std::string& setName,
                          const std::string& location, const FixDestination& destination,
                          RelocatedFiles& relocatedFiles) {
    auto log = scanner.getLogger();
    const bool folderTarget = destination.archive.empty();
    const std::string target = folderTarget ? destination.folder : destination.archive;
    auto failed = [&](std::size_t changes = 1) {
        scanner.failedChanges.add(changes);
        return std::string();
    };
    if (!scanner.safeRoots.contains(target)) {
        log->error("can't fix {} due to {}", target, scanner.safeRoots.outsideReason(target));
        return failed();
    }
    try {
        ArchivePtr source;
        if (!fs::is_directory(location)) {
            source = createArchive(location, log);
            if (!source || !source->load()) {
                log->error("can't copy {} to {} due to it can't be read as an archive", location, target);
                return failed();
            }
        }
        const auto wanted = sampleFilesOf(location, source);
        ArchivePtr existing;
        if (!folderTarget && fs::exists(target)) {
            existing = createArchive(target, log);
            if (!existing || !existing->load()) {
                log->error("can't copy {} to {} due to {} can't be read as an archive", location, target, target);
                return failed();
            }
        }
        const bool targetFound = folderTarget ? fs::is_directory(target) : existing != nullptr;
        const auto present = targetFound ? sampleFilesOf(target, existing) : SampleFiles{};
        std::vector<EntryPair> pairs;
        bool anyFailed = false;
        for (const auto& [key, file] : wanted) {
            if (present.count(key)) continue;
            const auto& [name, from] = file;
            if (!isMemberName(name)) {
                log->error("can't copy {} to {} due to invalid member name \"{}\"", location, target, name);
                scanner.failedChanges.add();
                anyFailed = true;
                continue;
            }
            pairs.emplace_back(from, folderTarget ? (fs::path(target) / name).string() : name);
        }
        if (pairs.empty()) return anyFailed ? std::string() : target;
        // Failures are counted where they happen; a damaged member is left
        // out and known for the run.
        ReachedNames reached;
        scanner.copyEntries(result, pairs, source ? location : std::string(), destination.archive,
                            source != nullptr, !folderTarget, relocatedFiles, false, &reached);
        for (const auto& [from, to] : pairs) {
            if (reached.count(to)) {
                scanner.fixRun.placedItemFiles.insert(pathKey(scan::joinItemPath(destination.archive, to)));
                if (log->should_log(spdlog::level::trace)) log->trace("{} {} -> {} copied", location, from, target);
            } else if (source && knownDamage(location, from)) {
                fix::tellDamagedPlaces(scanner, {FileInfo(location, from)}, removeSampleExtension(from), setName,
                                       nullptr, false, true);
            } else {
                anyFailed = true;
            }
        }
        // A sample that failed otherwise keeps its source where it is.
        return anyFailed ? std::string() : target;
    } catch (const fs::filesystem_error& e) {
        log->error("can't copy {} to {} due to {}", location, target, e.code().message());
        return failed();
    }
}

// A sample set put in place: copied or renamed as a rom set is, else (also
// when the copy left it for its damaged members) carried into the set's
// container.
std::string placeSampleSet(Scanner& scanner, MachineScanResult& result, const std::string& fullName,
                           const FixDestination& destination, RelocatedFiles& relocatedFiles) {
    const auto target = destination.archive.empty() ? destination.folder : destination.archive;
    const auto locations = scanner.wrongNamedSampleSets.at(fullName);
    std::error_code ec;
    const bool targetFree = !fs::exists(fs::symlink_status(target, ec));
    // A wrong-named set is never only removed: where no location can be
    // copied or renamed to the set's place, one is carried into it.
    const auto places = wholeSetPlaces(locations, target, targetFree);
    if (!places.empty()) {
        bool byMembers = false;
        auto placed = placeWrongNamedSet(scanner, fullName, target, destination.archive.empty(),
                                         scanner.wrongNamedSampleSets, relocatedFiles, &byMembers);
        if (!byMembers) return placed;
        return fillSampleSet(scanner, result, fullName, places.front(), destination, relocatedFiles);
    }
    return fillSampleSet(scanner, result, fullName, locations.front().first, destination, relocatedFiles);
}

// What is still missing after the set was put in place; an item that a fix
// source can still supply stays fixable.
template <typename Item>
void keepStillMissing(ItemNameMap<std::shared_ptr<Item>>& missing, ItemNameMap<ItemSource<Item>>& fixable,
                      const ItemNameMap<std::shared_ptr<Item>>& freshMissing) {
    ItemNameMap<ItemSource<Item>> stillFixable;
    missing.clear();
    for (const auto& [name, item] : freshMissing) {
        auto found = fixable.find(name);
        if (found != fixable.end()) stillFixable.emplace(name, found->second);
        else missing.emplace(name, item);
    }
    fixable = std::move(stillFixable);
}

// The set is found at its new place (and no longer at a place renamed away).
void noteLocation(SetLocationMap& locations, const std::string& fullName, const std::string& target,
                  const std::set<std::string>& movedSetPaths) {
    auto& places = locations[fullName];
    std::erase_if(places, [&](const std::string& place) { return movedSetPaths.count(place) != 0; });
    if (std::find(places.begin(), places.end(), target) == places.end()) places.push_back(target);
}

// The unneeded entries of the renamed set join those the record had.
void joinUnneeded(MachineScanResult& result, const MachineScanResult& fresh) {
    std::unordered_set<std::string, PathKeyHash, PathKeyEqual> listed;
    for (const auto& known : result.unneeded) listed.insert(getFileInfoPathKey(known));
    for (const auto& entry : fresh.unneeded)
        if (listed.insert(getFileInfoPathKey(entry)).second) result.unneeded.push_back(entry);
}

}  // namespace

void Scanner::renameWrongNamedSet(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                  SetContainer& container, RelocatedFiles& relocatedFiles) {
    const auto fullName = view->getFullName();
    if (!wrongNamedSets.count(fullName)) return;
    const auto destination = setContainer(container);
    if (destination.unreadable) {
        // The set under its wrong name stays where it is.
        for (const auto& [location, expected] : wrongNamedSets.at(fullName))
            fixRun.keptFiles.insert(getFileInfoPathKey(FileInfo({}, location)));
        return;
    }
    const auto target = destination.archive.empty() ? destination.folder : destination.archive;
    if (placeWrongNamedSet(*this, fullName, target, destination.archive.empty(), wrongNamedSets, relocatedFiles)
            .empty())
        return;

    noteLocation(romSetLocations, fullName, target, movedSetPaths);
    MachineScanResult fresh;
    scanSet(view, fresh);
    if (!fresh.wrongNamedRoms.empty()) fixWrongNamedRoms(fresh, view, container, relocatedFiles, fresh.wrongNamedRoms);
    result.wrongNamedRoms = fresh.wrongNamedRoms;
    wrongNamedSets.erase(fullName);

    // What the renamed set holds decides what is fixed: a container known
    // through its disks need not hold the roms.
    result.wholeSetMissing = false;
    result.fixAttemptedRoms = result.fixableMissingRoms;
    keepStillMissing(result.missingRoms, result.fixableMissingRoms, fresh.missingRoms);
    // Wrong-named files of the renamed set that failed their check gave way.
    result.fixableMissingRoms.merge(fresh.fixableMissingRoms);
    result.fixAttemptedDisks = result.fixableMissingDisks;
    keepStillMissing(result.missingDisks, result.fixableMissingDisks, fresh.missingDisks);
    result.fixableMissingDisks.merge(fresh.fixableMissingDisks);
    result.wrongNamedDisks = fresh.wrongNamedDisks;
    result.wrongVersionDisks = fresh.wrongVersionDisks;
    joinUnneeded(result, fresh);
}

void Scanner::renameWrongNamedSampleSet(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                        SetContainer& container, RelocatedFiles& relocatedFiles) {
    const auto fullName = view->getFullName();
    if (!wrongNamedSampleSets.count(fullName)) return;
    const auto destination = setContainer(container);
    const auto target = destination.archive.empty() ? destination.folder : destination.archive;
    if (destination.unreadable || placeSampleSet(*this, result, fullName, destination, relocatedFiles).empty()) {
        // Not put in place: its only sources stay where they are.
        if (auto found = wrongNamedSampleSets.find(fullName); found != wrongNamedSampleSets.end())
            for (const auto& [location, expected] : found->second)
                fixRun.keptFiles.insert(getFileInfoPathKey(FileInfo({}, location)));
        return;
    }

    noteLocation(sampleSetLocations, fullName, target, movedSetPaths);
    wrongNamedSampleSets.erase(fullName);
    MachineScanResult fresh;
    scanSet(view, fresh);
    if (!fresh.wrongNamedSamples.empty())
        fixWrongNamedSamples(fresh, view, container, relocatedFiles, fresh.wrongNamedSamples);
    result.wrongNamedSamples = fresh.wrongNamedSamples;
    result.wholeSetMissing = false;
    result.missingSamples = fresh.missingSamples;
    joinUnneeded(result, fresh);
}

bool Scanner::rewriteRarSet(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                            SetContainer& container, RelocatedFiles& relocatedFiles, bool changing) {
    const auto fullName = view->getFullName();
    auto locations = romSetLocations.find(fullName);
    if (locations == romSetLocations.end() || cancelHandler->isCancelled()) return true;
    std::string rarPath;
    for (const auto& place : locations->second) {
        std::error_code ec;
        if (getArchiveTypeByExtension(place) == ArchiveType::Rar && fs::is_regular_file(fs::symlink_status(place, ec))) {
            rarPath = place;
            break;
        }
    }
    if (rarPath.empty()) return true;
    const auto inRar = [&](const FileInfo& entry) { return pathsEqual(entry.archivePath, rarPath); };
    // What the unneeded mask keeps is no change, and is carried over.
    const auto ofNoUseInRar = [&](const FileInfo& entry) {
        return inRar(entry) && (unneededMask.empty() || !matchesUnneededMask(entry.name));
    };
    if (!changing && std::none_of(result.unneeded.begin(), result.unneeded.end(), ofNoUseInRar)) return true;

    auto log = getLogger();
    const auto& destination = setContainer(container);
    if (destination.unreadable) return false;
    const bool toArchive = !destination.archive.empty();
    const auto target = toArchive ? destination.archive : destination.folder;
    auto rar = createArchive(rarPath, log);
    if (!rar || !rar->load()) {
        // No set at all (junk bytes, a rar cut short): it goes whole, as a
        // junk zip or 7z does, and the set is written anew where a new set
        // goes. One that failed to be read stays.
        if (!scan::holdsNoArchive(rarPath, log)) {
            log->error("can't fix {}: it can't be read as an archive, the set stays as it is", rarPath);
            failedChanges.add();
            return false;
        }
        if (!giveWayUnreadable(rarPath)) return false;
        std::erase_if(locations->second, [&](const std::string& place) { return pathsEqual(place, rarPath); });
        return true;
    }
    // Its members of no use stay in the rar, which goes whole.
    std::set<std::string> ofNoUse;
    for (const auto& entry : result.unneeded)
        if (ofNoUseInRar(entry)) ofNoUse.insert(pathKey(entry.name));
    std::vector<EntryPair> pairs;
    std::vector<ArchiveEntryPtr> members;
    for (const auto& member : rar->getEntries()) {
        if (member->isDirectory() || ofNoUse.count(pathKey(member->getName()))) continue;
        if (!isMemberName(member->getName())) {
            log->error("can't fix {} due to invalid member name \"{}\", the set stays as it is", rarPath,
                       member->getName());
            failedChanges.add();
            return false;
        }
        pairs.emplace_back(member->getName(), fix::destinationName(destination, member->getName()));
        members.push_back(member);
    }
    // Which members decode is learnt before anything is written. One that no
    // decoder at hand reads says nothing of its data: a rom of the set whose
    // content lies elsewhere comes from there, as for a damaged member;
    // without such a place the set can't be carried over, and nothing is.
    {
        HeldLog held(log);
        std::vector<std::string> names;
        for (const auto& pair : pairs) names.push_back(pair.first);
        if (auto checked = createArchive(rarPath, held.logger()); checked && !names.empty())
            checked->checkMembers(names);
        auto lines = held.stopHolding();
        auto& damageLines = fixRun.heldDamageLines[rarPath];
        damageLines.insert(damageLines.end(), lines.begin(), lines.end());
    }
    for (const auto& pair : pairs) {
        const auto& from = pair.first;
        if (!knownUndecodable(rarPath, from)) continue;
        bool elsewhere = false;
        for (const auto& rom : view->getRoms()) {
            if (!pathsEqual(rom->getName(), from)) continue;
            findRomInValidSets(fullName, rom);
            elsewhere = !fix::gatherPlaces(*this, fullName, rom->getName(), FileInfo(rarPath, from), relocatedFiles)
                             .empty();
        }
        if (elsewhere) continue;
        fixRun.heldDamageLines.erase(rarPath);
        log->error("can't fix {}: {} in {} can't be read due to {}, the set stays as it is", fullName, from, rarPath,
                   knownDamage(rarPath, from).value_or("damage"));
        failedChanges.add();
        return false;
    }
    log->info("{} can't be written: the set is written anew into {}", rarPath, target);
    std::error_code ec;
    const bool targetMade = fs::symlink_status(target, ec).type() == fs::file_type::not_found;
    ReachedNames reached;
    if (!pairs.empty())
        copyEntries(result, pairs, rarPath, destination.archive, true, toArchive, relocatedFiles, false, &reached);

    // Each member is checked at its new place against the rar's record; one
    // that failed its check in the rar is no source, and the rom that bears
    // its name comes from its next place, as a missing one does.
    ArchivePtr placed = toArchive && !reached.empty() ? createArchive(destination.archive, log) : nullptr;
    std::set<std::string> romNames;
    for (const auto& rom : view->getRoms()) romNames.insert(pathKey(rom->getName()));
    bool carried = true;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [from, to] = pairs[i];
        // A member that no decoder at hand reads (its rom has another place,
        // as checked above) gives way as a damaged one does.
        if (knownDamage(rarPath, from)) {
            for (const auto& rom : view->getRoms()) {
                if (!pathsEqual(rom->getName(), from) || result.fixableMissingRoms.count(rom->getName())) continue;
                findRomInValidSets(fullName, rom);
                result.fixableMissingRoms.emplace(rom->getName(), ItemSource<Rom>{rom, FileInfo(rarPath, from)});
            }
            continue;
        }
        if (!reached.count(to)) {
            // Counted as failed where it failed, or a stop.
            carried = false;
            continue;
        }
        ArchiveEntryPtr entry = toArchive ? (placed ? placed->getEntry(to) : nullptr)
                                          : std::make_shared<ArchiveEntryFile>(to, log);
        if (!entry || entry->getSize() != members[i]->getSize() ||
            scan::entryCrc(*entry, false) != members[i]->getCrc()) {
            log->error("can't fix {}: {} is not {} of {}", fullName, scan::joinItemPath(destination.archive, to), from,
                       rarPath);
            failedChanges.add();
            carried = false;
            continue;
        }
        if (romNames.count(pathKey(from)))
            fixRun.placedItemFiles.insert(pathKey(scan::joinItemPath(destination.archive, to)));
    }
    // Not carried over whole: the rar stays the set's, and nothing more is
    // put into the new container. One made for it goes again: it holds only
    // copies of what the rar holds.
    if (!carried) {
        if (targetMade && toArchive) {
            removeUserFile(target, {});
        } else if (targetMade) {
            for (const auto& name : reached) removeUserFile(name, {});
            removeEmptyFolder(target);
        }
        return false;
    }

    // The set lies at its new container; the rar is of no use and goes to
    // the backup path whole with what it holds.
    std::erase_if(result.unneeded, inRar);
    result.unneeded.emplace_back(std::string(), rarPath);
    for (auto& [name, found] : result.wrongNamedRoms) {
        if (!inRar(found.source) || knownDamage(rarPath, found.source.name)) continue;
        found.source.name = fix::destinationName(destination, found.source.name);
        found.source.archivePath = destination.archive;
    }
    auto& places = locations->second;
    std::erase_if(places, [&](const std::string& place) { return pathsEqual(place, rarPath); });
    if (std::none_of(places.begin(), places.end(), [&](const std::string& place) { return pathsEqual(place, target); }))
        places.push_back(target);
    return true;
}

}  // namespace kavrin
