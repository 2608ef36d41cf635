// The fixes of single items: missing roms and disks copied (or moved) in
// from the places the scan found for them, and files of a set that bear a
// wrong name given the right one. Each follows the placement rule of
// fix_placement.h; what could not be fixed stays listed and its source
// stays where it is.
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "foundation/archives/archive_entry_chd.h"
#include "foundation/archives/archive_entry_file.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/archives/member_name.h"
#include "foundation/common/path_key.h"
#include "foundation/common/strings.h"
#include "foundation/files/user_files.h"
#include "model/machine.h"
#include "model/view_items.h"
#include "scanner/fix_placement.h"
#include "scanner/scan_helpers.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// A CHD of another version than the one asked for is noted (bad dumps only
// when they are to be checked too).
void checkChdVersion(Scanner& scanner, MachineScanResult& result, const std::shared_ptr<Disk>& disk,
                     const std::string& file) {
    if (scanner.chdVersion == -1) return;
    ArchiveEntryChd chd(file, scanner.getLogger());
    const int version = static_cast<int>(chd.getChdVersion());
    if (version != scanner.chdVersion && (!disk->isBadDump() || scanner.chdVersionBadDumps))
        result.wrongVersionDisks.emplace(disk->getName(), DiskVersion{disk, version});
}

// The places an item that stays listed was tried at, and the scan's word,
// stay where they are: the result names them as its sources.
template <typename Item>
void keepPlaces(Scanner& scanner, const fix::WantedItem<Item>& w, const RelocatedFiles& relocatedFiles) {
    for (std::size_t i = 0; i <= w.next && i < w.places.size(); ++i)
        if (!fix::damagedPlace(w.places[i])) scanner.fixRun.keptFiles.insert(getFileInfoPathKey(w.places[i]));
    scanner.fixRun.keptFiles.insert(getFileInfoPathKey(scan::currentPlace(w.found.source, relocatedFiles)));
}

// The placement rule's steps 2 to 4 for the fixable missing items of one
// kind: those placed leave `fixable`, which keeps the ones whose sources stay
// listed; those with no sound place are missing. A set renamed before may
// have noted attempts already.
template <typename Item, typename TryGroup>
void placeMissing(Scanner& scanner, MachineScanResult& result, const std::string& fullName,
                  const RelocatedFiles& relocatedFiles, ItemNameMap<ItemSource<Item>>& fixable,
                  ItemNameMap<std::shared_ptr<Item>>& missing, ItemNameMap<ItemSource<Item>>& attempted,
                  TryGroup tryGroup) {
    auto keep = [&](const fix::WantedItem<Item>& w) { keepPlaces(scanner, w, relocatedFiles); };
    ItemNameMap<std::shared_ptr<Item>> lacking;
    auto left = fix::placeFromPlaces<Item>(scanner, fullName, relocatedFiles, fixable, tryGroup, keep, lacking);
    if (left.size() + lacking.size() != fixable.size()) result.wholeSetMissing = false;
    missing.merge(lacking);
    for (const auto& [name, found] : fixable) attempted.insert_or_assign(name, found);
    fixable = std::move(left);
}

// Members of an archive that a fix unpacked into the set's folder or copied
// into another archive, and found there: they leave their archive, as a
// move within one container would take them away. Later fixes find them
// at their new place.
void removeMovedMembers(Scanner& scanner, const std::string& archivePath, std::vector<std::string> names,
                        const std::string& destinationArchive, RelocatedFiles& relocatedFiles) {
    auto log = scanner.getLogger();
    // Their data is in the set once its archive has taken its place.
    if (!destinationArchive.empty() && !scanner.commitStaged({destinationArchive})) return;
    if (!scanner.safeRoots.contains(archivePath)) {
        log->error("can't remove files from {} due to {}", archivePath, scanner.safeRoots.outsideReason(archivePath));
        scanner.failedChanges.add();
        return;
    }
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return comparePaths(a, b) < 0; });
    names.erase(std::unique(names.begin(), names.end(), [](const auto& a, const auto& b) { return pathsEqual(a, b); }),
                names.end());
    auto archive = createArchive(archivePath, log);
    if (!removeUserMembers(archive, names, true)) {
        // One removal from one archive, told by the archive in one line.
        scanner.failedChanges.add();
        return;
    }
    for (const auto& name : names) log->info("removed {}", FileInfo(archivePath, name).getFullPath());
    for (const auto& name : names)
        if (auto moved = relocatedFiles.find(scan::joinItemPath(archivePath, name)); moved != relocatedFiles.end())
            moved->second.keepAfterBackup = true;
}

// The wrong-named files of one kind, grouped by the container they lie in,
// each group moved into the set in one batch.
template <typename Item, typename RightName, typename BeforeCopy>
void fixWrongNamed(Scanner& scanner, MachineScanResult& result, const std::shared_ptr<Machine>& view,
                   SetContainer& container, RelocatedFiles& relocatedFiles,
                   ItemNameMap<ItemSource<Item>>& wrongNamed, ItemNameMap<std::shared_ptr<Item>>& missing,
                   ItemNameMap<ItemSource<Item>>& gaveWay, RightName rightName, BeforeCopy beforeCopy) {
    const auto& destination = scanner.setContainer(container);
    if (destination.unreadable) return;
    const bool toArchive = !destination.archive.empty();
    struct Group {
        std::string container;
        std::vector<EntryPair> pairs;
        std::vector<std::string> items;
        std::vector<std::string> destinations;
    };
    std::map<std::string, Group> groups;
    ItemNameMap<ItemSource<Item>> left;
    const bool sevenZip = toArchive && getArchiveTypeByExtension(destination.archive) == ArchiveType::SevenZip;
    for (const auto& [itemName, found] : wrongNamed) {
        beforeCopy(found);
        auto target = fix::destinationName(destination, rightName(found));
        // A name the set's archive can't hold is refused alone, before the
        // batch: the others are renamed, and the file stays as it is.
        if (const char* refusal = toArchive ? memberNameRefusal(target, sevenZip) : nullptr) {
            if (pathsEqual(found.source.archivePath, destination.archive))
                scanner.getLogger()->error("can't rename {} in {} to {} due to {}", found.source.name,
                                           destination.archive, target, refusal);
            else
                scanner.getLogger()->error("can't add file {} to {} as {} due to {}", found.source.getFullPath(),
                                           destination.archive, target, refusal);
            scanner.failedChanges.add();
            scanner.fixRun.keptFiles.insert(getFileInfoPathKey(found.source));
            left.emplace(itemName, found);
            continue;
        }
        auto& group = groups[found.source.archivePath + destination.archive];
        group.container = found.source.archivePath;
        group.pairs.emplace_back(found.source.name, target);
        group.items.push_back(itemName);
        group.destinations.push_back(target);
    }

    bool stopped = false;
    for (auto& [key, group] : groups) {
        stopped = stopped || scanner.cancelHandler->isCancelled();
        ReachedNames reached;
        bool fixed = !stopped && scanner.copyEntries(result, group.pairs, group.container, destination.archive,
                                                     !group.container.empty(), toArchive, relocatedFiles, true,
                                                     &reached);
        ArchivePtr placed = toArchive && (fixed || !reached.empty())
                                ? createArchive(destination.archive, scanner.getLogger())
                                : nullptr;
        const bool leavesArchive = !group.container.empty() && !pathsEqual(group.container, destination.archive);
        // A loose file copied into the set's archive goes with the used
        // sources after the fixes, unless a fix still needs it then.
        const bool leavesFolder = group.container.empty() && toArchive;
        std::vector<std::string> movedOut;
        for (std::size_t i = 0; i < group.items.size(); ++i) {
            const auto& entry = wrongNamed.at(group.items[i]);
            if (fixed || reached.count(group.destinations[i])) {
                // What the name holds now is of no use there when it is not
                // the item: the item is missing.
                if (!fix::verifyPlaced(scanner, result, view->getFullName(), *entry.item, placed, destination.archive,
                                  group.destinations[i]))
                    missing.emplace(group.items[i], entry.item);
                else if (leavesArchive)
                    movedOut.push_back(group.pairs[i].first);
                else if (leavesFolder)
                    scanner.fixRun.placedLooseSources.emplace_back(std::string(), group.pairs[i].first);
                result.wholeSetMissing = false;
                continue;
            }
            // A member that failed its check is no source: the item is
            // taken from its next place, by the fix of missing items, and
            // the member is of no use.
            if (!stopped && fix::damagedPlace(entry.source) &&
                !fix::gatherPlaces(scanner, view->getFullName(), entry.item->getName(), entry.source, relocatedFiles)
                     .empty()) {
                gaveWay.emplace(group.items[i], entry);
                result.unneeded.push_back(entry.source);
                continue;
            }
            // With no other place, the item is missing.
            if (!stopped && fix::damagedPlace(entry.source)) {
                fix::tellDamagedPlaces(scanner, {entry.source}, entry.item->getName(), view->getFullName(), nullptr,
                                       false, true);
                missing.emplace(group.items[i], entry.item);
                result.unneeded.push_back(entry.source);
                continue;
            }
            // Listed as it is now: setting aside may have renamed the file.
            if (!stopped) scanner.fixRun.keptFiles.insert(getFileInfoPathKey(entry.source));
            left.emplace(group.items[i], entry);
        }
        // An archive with a damaged member is not rewritten: it goes whole or stays.
        if (!movedOut.empty() &&
            !scanner.fixRun.keptFiles.count(getFileInfoPathKey(FileInfo({}, group.container))) &&
            !knownDamageIn(group.container))
            removeMovedMembers(scanner, group.container, std::move(movedOut), destination.archive, relocatedFiles);
    }
    wrongNamed = std::move(left);
}

// Roms of `from` whose names differ only in letter case from another rom's
// of the set: where the set is a folder on a file system that folds case
// they are one file, which only a file at one of the names shows. Taken out
// of `from`, by their keys there, in the datfile's order: every such rom
// with `firstToo` (wrong-named roms, whose twin may be in place or put there
// by this fix), else all but the first of each name in `from` (roms added).
using CaseTwins = std::vector<std::pair<std::string, ItemSource<Rom>>>;
CaseTwins takeCaseTwins(const Machine& view, ItemNameMap<ItemSource<Rom>>& from, bool firstToo) {
    std::map<std::string, int> folded;
    for (const auto& rom : view.getRoms())
        if (!rom->getName().empty()) ++folded[toLower(rom->getName())];
    CaseTwins twins;
    std::set<std::string> seen;
    for (const auto& rom : view.getRoms()) {
        const auto key = findingKey(*rom);
        const auto found = from.find(key);
        if (rom->getName().empty() || found == from.end() || found->second.item != rom) continue;
        const auto lowered = toLower(rom->getName());
        const bool first = seen.insert(lowered).second;
        if (folded[lowered] < 2 || (first && !firstToo)) continue;
        twins.emplace_back(key, std::move(found->second));
        from.erase(found);
    }
    return twins;
}

// A rom whose name differs only in case from another's, at its turn: where
// its name finds no file of another rom of the set, false; else it is
// refused with its line, missing, and its source stays where it is.
bool refusesCaseTwin(Scanner& scanner, MachineScanResult& result, const std::shared_ptr<Machine>& view,
                     const std::string& key, const ItemSource<Rom>& twin) {
    auto refused = scanner.refusedRomName(view, twin.item->getName(), &result);
    if (!refused) return false;
    result.missingRoms.emplace(key, twin.item);
    const auto told = result.refusedRoms.insert_or_assign(
        key, RefusedRom{twin.source, std::move(refused->first), std::move(refused->second)});
    scanner.tellRefusedRom(result, key, told.first->second);
    scanner.fixRun.keptFiles.insert(getFileInfoPathKey(twin.source));
    return true;
}

}  // namespace

void Scanner::addFixableMissingRoms(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                    SetContainer& container, UsedFixSources& usedFixSources,
                                    RelocatedFiles& relocatedFiles) {
    auto log = getLogger();
    const auto fullName = view->getFullName();
    const auto& destination = setContainer(container);
    if (destination.unreadable) return;
    const bool toArchive = !destination.archive.empty();
    // A loose file of the rom paths that no other rom needs moves in.
    const bool pairByPair = !usedRomSourceFiles.empty() && !toArchive;
    auto tryGroup = [&](const std::vector<fix::WantedItem<Rom>*>& group) {
        std::vector<bool> placed(group.size(), false);
        const auto container = group.front()->place().archivePath;
        if (pairByPair) {
            for (std::size_t i = 0; i < group.size(); ++i) {
                const auto& source = group[i]->place();
                const bool move = usedRomSourceFiles.count(source.name) && !sharedRomSourceFiles.count(source.name);
                const auto target = fix::destinationName(destination, group[i]->found.item->getName());
                ReachedNames reached;
                copyEntries(result, {{source.name, target}}, container, {}, !container.empty(), false, relocatedFiles,
                            move, &reached);
                placed[i] = reached.count(target) &&
                            fix::verifyPlaced(*this, result, fullName, *group[i]->found.item, nullptr, {}, target);
                if (placed[i] && !move) usedFixSources.push_back(source);
            }
            return placed;
        }
        std::vector<EntryPair> pairs;
        for (const auto* w : group)
            pairs.emplace_back(w->place().name, fix::destinationName(destination, w->found.item->getName()));
        ReachedNames reached;
        copyEntries(result, pairs, container, destination.archive, !container.empty(), toArchive, relocatedFiles,
                    false, &reached);
        ArchivePtr archive = toArchive && !reached.empty() ? createArchive(destination.archive, log) : nullptr;
        for (std::size_t i = 0; i < group.size(); ++i) {
            const auto& target = pairs[i].second;
            placed[i] = reached.count(target) && fix::verifyPlaced(*this, result, fullName, *group[i]->found.item,
                                                                   archive, destination.archive, target);
            if (placed[i]) usedFixSources.push_back(group[i]->place());
        }
        return placed;
    };
    // A rom whose name differs only in case from another's goes in after
    // it, alone, where its name finds no file of another rom of the set.
    CaseTwins twins;
    if (!toArchive) twins = takeCaseTwins(*view, result.fixableMissingRoms, false);
    placeMissing(*this, result, fullName, relocatedFiles, result.fixableMissingRoms, result.missingRoms,
                 result.fixAttemptedRoms, tryGroup);
    for (const auto& [key, twin] : twins) {
        // Stopped: it stays listed, as a rom whose turn did not come.
        if (cancelHandler->isCancelled()) {
            result.fixableMissingRoms.emplace(key, twin);
            continue;
        }
        if (refusesCaseTwin(*this, result, view, key, twin)) continue;
        auto others = std::exchange(result.fixableMissingRoms, {{key, twin}});
        placeMissing(*this, result, fullName, relocatedFiles, result.fixableMissingRoms, result.missingRoms,
                     result.fixAttemptedRoms, tryGroup);
        result.fixableMissingRoms.merge(others);
    }
}

void Scanner::addFixableMissingDisks(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                     SetContainer& container, UsedFixSources& usedFixSources,
                                     RelocatedFiles& relocatedFiles) {
    const auto fullName = view->getFullName();
    // Chosen before the first disk is put in place.
    if (setContainer(container).unreadable) return;
    bool fromWrongNamedSet = false;
    // Disks go one by one, each from its current place.
    auto placeFrom = [&](const ItemSource<Disk>& fixable, const FileInfo& place) {
        // A disk image inside an archive is copied from a copy unpacked for
        // this one use, which goes afterwards.
        std::filesystem::path unpacked;
        if (!place.archivePath.empty()) {
            unpacked = unpackDiskImage(place);
            if (unpacked.empty()) {
                // Damage gives way to the next place; any other failure is a
                // failed change, and the image's archive stays.
                if (!fix::damagedPlace(place)) failedChanges.add();
                return false;
            }
        }
        struct RemoveUnpacked {
            const std::filesystem::path& file;
            ~RemoveUnpacked() {
                std::error_code ec;
                if (!file.empty()) fs::remove_all(file.parent_path(), ec);
            }
        } removeUnpacked{unpacked};
        const auto source = unpacked.empty() ? place.name : unpacked.string();
        for (const auto& container : wrongNamedDiskContainers)
            if (source.rfind(container, 0) == 0) fromWrongNamedSet = true;
        const auto target = (fs::path(setContainer(container).folder) / pathKey(fixable.item->getName())).string();
        const bool move = usedDiskSourceFiles.count(source) && !sharedDiskSourceFiles.count(source);
        if (!copyEntries(result, {{source, target}}, {}, {}, false, false, relocatedFiles, move) ||
            !fix::verifyPlaced(*this, result, fullName, *fixable.item, nullptr, {}, target)) {
            if (unpacked.empty()) fixRun.keptFiles.insert(getFileInfoPathKey(FileInfo({}, source)));
            return false;
        }
        checkChdVersion(*this, result, fixable.item, target);
        if (!move) usedFixSources.push_back(place);
        return true;
    };
    auto tryGroup = [&](const std::vector<fix::WantedItem<Disk>*>& group) {
        std::vector<bool> placed;
        for (const auto* w : group) placed.push_back(placeFrom(w->found, w->place()));
        return placed;
    };
    placeMissing(*this, result, fullName, relocatedFiles, result.fixableMissingDisks, result.missingDisks,
                 result.fixAttemptedDisks, tryGroup);
    if (result.fixableMissingDisks.empty() && fromWrongNamedSet) wrongNamedSets.erase(view->getFullName());
}

void Scanner::fixWrongNamedRoms(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                SetContainer& container, RelocatedFiles& relocatedFiles,
                                ItemNameMap<ItemSource<Rom>>& wrongNamedRoms) {
    auto fix = [&](ItemNameMap<ItemSource<Rom>>& roms) {
        fixWrongNamed(
            *this, result, view, container, relocatedFiles, roms, result.missingRoms, result.fixableMissingRoms,
            [](const ItemSource<Rom>& found) { return found.item->getName(); }, [](const ItemSource<Rom>&) {});
    };
    const auto& destination = setContainer(container);
    CaseTwins twins;
    if (!destination.unreadable && destination.archive.empty()) twins = takeCaseTwins(*view, wrongNamedRoms, true);
    fix(wrongNamedRoms);
    // A rom whose name differs only in case from another's is renamed after
    // the others, alone, where its name finds no file of another rom of the
    // set: never onto that file. Listed until its turn, it counts as not in
    // place for the others.
    for (const auto& [key, twin] : twins) wrongNamedRoms.emplace(key, twin);
    for (const auto& [key, twin] : twins) {
        // Stopped: it stays listed, as a rom whose turn did not come.
        if (cancelHandler->isCancelled()) break;
        if (refusesCaseTwin(*this, result, view, key, twin)) {
            wrongNamedRoms.erase(key);
            continue;
        }
        ItemNameMap<ItemSource<Rom>> alone;
        alone.insert(wrongNamedRoms.extract(key));
        fix(alone);
        wrongNamedRoms.merge(alone);
    }
}

void Scanner::fixWrongNamedDisks(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                 SetContainer& container, RelocatedFiles& relocatedFiles,
                                 ItemNameMap<ItemSource<Disk>>& wrongNamedDisks) {
    fixWrongNamed(
        *this, result, view, container, relocatedFiles, wrongNamedDisks, result.missingDisks,
        result.fixableMissingDisks, [](const ItemSource<Disk>& found) { return found.item->getName(); },
        [&](const ItemSource<Disk>& found) { checkChdVersion(*this, result, found.item, found.source.name); });
}

void Scanner::fixWrongNamedSamples(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                   SetContainer& container, RelocatedFiles& relocatedFiles,
                                   ItemNameMap<ItemSource<Sample>>& wrongNamedSamples) {
    // Samples have no other places to come from.
    ItemNameMap<ItemSource<Sample>> noOtherPlace;
    fixWrongNamed(
        *this, result, view, container, relocatedFiles, wrongNamedSamples,
        result.missingSamples, noOtherPlace,
        [](const ItemSource<Sample>& found) {
            return found.item->getName() + toLower(fs::path(found.source.name).extension().string());
        },
        [](const ItemSource<Sample>&) {});
}

}  // namespace kavrin
