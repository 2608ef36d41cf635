// The fixes of single items: missing roms and disks copied (or moved) in
// from the sources the scan found for them, and files of a set that bear a
// wrong name given the right one. What could not be fixed stays listed and
// its source stays where it is.
#include <algorithm>
#include <map>
#include <optional>

#include "foundation/archives/archive_entry_chd.h"
#include "foundation/archives/archive_entry_file.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/common/path_key.h"
#include "foundation/common/strings.h"
#include "model/machine.h"
#include "scanner/scan_helpers.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// What bears a name in a set after a fix: a member of the set's archive, a
// CHD or another plain file; null when nothing does.
ArchiveEntryPtr placedEntry(Scanner& scanner, const ArchivePtr& archive, const std::string& archivePath,
                            const std::string& name, bool chd) {
    if (!archivePath.empty()) return archive ? archive->getEntry(name) : nullptr;
    try {
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(name, ec))) return nullptr;
        if (chd) return std::make_shared<ArchiveEntryChd>(name, scanner.getLogger());
        return std::make_shared<ArchiveEntryFile>(name, scanner.getLogger());
    } catch (const fs::filesystem_error&) {
        return nullptr;
    }
}

// The same test as the set scan's: size and CRC, and the SHA-1 where the
// scan would compute it (SHA-1 mode, or a CRC that stands for several roms).
bool holdsRom(Scanner& scanner, const Rom& rom, ArchiveEntry& entry) {
    if (entry.isDirectory() || entry.getSize() != rom.getSize()) return false;
    const bool sha1Needed =
        !rom.getSha1().empty() && (scanner.sha1Mode || scanner.viewBuilder->ambiguousCrcs.count(rom.getCrc()));
    if (scan::entryCrc(entry, sha1Needed) != rom.getCrc()) return false;
    return !sha1Needed || scan::sha1Agrees(rom.getSha1(), entry);
}

bool holdsDisk(const Disk& disk, ArchiveEntry& entry) {
    return !entry.isDirectory() && (disk.getSha1().empty() || entry.getSha1() == disk.getSha1());
}

bool holdsItem(Scanner& scanner, const Rom& rom, ArchiveEntry& entry) { return holdsRom(scanner, rom, entry); }
bool holdsItem(Scanner&, const Disk& disk, ArchiveEntry& entry) { return holdsDisk(disk, entry); }
// Samples have no hashes: what bears the name is taken as the sample.
bool holdsItem(Scanner&, const Sample&, ArchiveEntry&) { return true; }

constexpr const char* itemKind(const Rom*) { return "rom"; }
constexpr const char* itemKind(const Disk*) { return "disk"; }
constexpr const char* itemKind(const Sample*) { return "sample"; }

// An item counts as fixed only when what now bears its name is the item.
// Otherwise the fix failed for it: that is logged, and what bears the name
// is of no use to the set there. A verified place is one the clean-up after
// the fixes leaves alone.
// `archive` is the set's archive, opened after the fix, at `archivePath`
// (both empty for a set kept as a folder).
template <typename Item>
bool verifyPlaced(Scanner& scanner, MachineScanResult& result, const std::string& setName, const Item& item,
                  const ArchivePtr& archive, const std::string& archivePath, const std::string& target) {
    auto entry = placedEntry(scanner, archive, archivePath, target, std::is_same_v<Item, Disk>);
    const auto place = scan::joinItemPath(archivePath, target);
    if (entry && holdsItem(scanner, item, *entry)) {
        scanner.placedItemFiles.insert(pathKey(place));
        return true;
    }
    scanner.getLogger()->error("can't fix {} of {}: {} is not that {}, it stays listed", item.getName(), setName,
                               place, itemKind(&item));
    if (entry) result.unneeded.emplace_back(archivePath, target);
    return false;
}

std::string destinationName(const FixDestination& destination, const std::string& itemName) {
    // In a folder set "\" separates like "/", as inside the archives.
    return destination.archive.empty() ? (fs::path(destination.folder) / pathKey(itemName)).string() : itemName;
}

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

// A place whose content failed its check in this run: no source.
bool damagedPlace(const FileInfo& place) {
    return !place.archivePath.empty() && knownDamage(place.archivePath, place.name).has_value();
}

// The places an item can come from, best first: `first` (the scan's
// choice), then every other place registered for the item; each where it
// is now, each once, none known to be damaged.
std::vector<FileInfo> gatherPlaces(Scanner& scanner, const std::string& fullName, const std::string& itemName,
                                   const FileInfo& first, const RelocatedFiles& relocatedFiles) {
    std::vector<FileInfo> places;
    auto add = [&](const FileInfo& info) {
        auto place = scan::currentPlace(info, relocatedFiles);
        const auto key = getFileInfoPathKey(place);
        if (damagedPlace(place) || std::any_of(places.begin(), places.end(), [&](const FileInfo& known) {
                return pathsEqual(getFileInfoPathKey(known), key);
            }))
            return;
        places.push_back(std::move(place));
    };
    add(first);
    std::lock_guard lock(scanner.fixSourcesMutex);
    if (auto others = scanner.fixSourcesByItem.find(makeItemKey(fullName, itemName));
        others != scanner.fixSourcesByItem.end())
        for (const auto& other : others->second) add(*other);
    return places;
}

// The damaged places an item met on its way: each is a warning when another
// place served the item; otherwise the lines their reading logged are told
// (one line when they were told already), and the item's fix failed.
void tellDamagedPlaces(Scanner& scanner, const std::vector<FileInfo>& damaged, const std::string& itemName,
                       const std::string& setName, const FileInfo* servedFrom, bool failed) {
    if (damaged.empty()) return;
    auto log = scanner.getLogger();
    std::set<std::string> told;
    for (const auto& place : damaged) {
        if (!told.insert(pathKey(getFileInfoPathKey(place))).second) continue;
        auto lines = scanner.heldDamageLines.extract(place.archivePath);
        const auto reason = knownDamage(place.archivePath, place.name).value_or("damage");
        if (servedFrom)
            log->warn("passed over {} in {} due to {}: {} of {} came from {}", place.name, place.archivePath, reason,
                      itemName, setName, servedFrom->getFullPath());
        else if (lines && !lines.mapped().empty())
            releaseLines(log, lines.mapped());
        else
            log->error("can't copy file {} from {} due to {}", place.name, place.archivePath, reason);
    }
    if (!servedFrom && failed) scanner.failedChanges.add();
}

// Members of an archive that a fix unpacked into the set's folder or copied
// into another archive, and found there: they leave their archive, as a
// move within one container would take them away. Later fixes find them
// at their new place.
void removeMovedMembers(Scanner& scanner, const std::string& archivePath, std::vector<std::string> names,
                        RelocatedFiles& relocatedFiles) {
    auto log = scanner.getLogger();
    if (!scanner.safeRoots.contains(archivePath)) {
        log->error("can't remove files from {} due to {}", archivePath, kOutsideRootsReason);
        scanner.failedChanges.add(names.size());
        return;
    }
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return comparePaths(a, b) < 0; });
    names.erase(std::unique(names.begin(), names.end(), [](const auto& a, const auto& b) { return pathsEqual(a, b); }),
                names.end());
    auto archive = createArchive(archivePath, log);
    if (!archive || !archive->removeFiles(names, true)) {
        scanner.failedChanges.add(names.size());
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
                   const std::string& location, int kind, RelocatedFiles& relocatedFiles,
                   ItemNameMap<ItemSource<Item>>& wrongNamed, ItemNameMap<std::shared_ptr<Item>>& missing,
                   ItemNameMap<ItemSource<Item>>& gaveWay, RightName rightName, BeforeCopy beforeCopy) {
    const auto destination = scanner.determineDestinationPath(view, location, kind);
    const bool toArchive = !destination.archive.empty();
    struct Group {
        std::string container;
        std::vector<EntryPair> pairs;
        std::vector<std::string> items;
        std::vector<std::string> destinations;
    };
    std::map<std::string, Group> groups;
    for (const auto& [itemName, found] : wrongNamed) {
        beforeCopy(found);
        auto& group = groups[found.source.archivePath + destination.archive];
        group.container = found.source.archivePath;
        auto target = destinationName(destination, rightName(found));
        group.pairs.emplace_back(found.source.name, target);
        group.items.push_back(itemName);
        group.destinations.push_back(target);
    }

    ItemNameMap<ItemSource<Item>> left;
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
                if (!verifyPlaced(scanner, result, view->getFullName(), *entry.item, placed, destination.archive,
                                  group.destinations[i]))
                    missing.emplace(group.items[i], entry.item);
                else if (leavesArchive)
                    movedOut.push_back(group.pairs[i].first);
                else if (leavesFolder)
                    scanner.placedLooseSources.emplace_back(std::string(), group.pairs[i].first);
                result.wholeSetMissing = false;
                continue;
            }
            // A member that failed its check is no source: the item is
            // taken from its next place, by the fix of missing items, and
            // the member is of no use.
            if (!stopped && damagedPlace(entry.source) &&
                !gatherPlaces(scanner, view->getFullName(), entry.item->getName(), entry.source, relocatedFiles)
                     .empty()) {
                gaveWay.emplace(group.items[i], entry);
                result.unneeded.push_back(entry.source);
                continue;
            }
            if (!stopped && damagedPlace(entry.source))
                tellDamagedPlaces(scanner, {entry.source}, entry.item->getName(), view->getFullName(), nullptr, true);
            // Listed as it is now: setting aside may have renamed the file.
            if (!stopped) scanner.keptFiles.insert(getFileInfoPathKey(entry.source));
            left.emplace(group.items[i], entry);
        }
        // An archive with a damaged member is not rewritten: it goes whole or stays.
        if (!movedOut.empty() && !scanner.keptFiles.count(getFileInfoPathKey(FileInfo({}, group.container))) &&
            !knownDamageIn(group.container))
            removeMovedMembers(scanner, group.container, std::move(movedOut), relocatedFiles);
    }
    wrongNamed = std::move(left);
}

}  // namespace

void Scanner::addFixableMissingRoms(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                    const std::string& romLocation, UsedFixSources& usedFixSources,
                                    RelocatedFiles& relocatedFiles) {
    auto log = getLogger();
    const auto fullName = view->getFullName();
    const auto destination = determineDestinationPath(view, romLocation, FixKind::Roms);
    const bool toArchive = !destination.archive.empty();
    // A rom and the places it can come from, best first: the source the
    // scan chose, then every other place registered for it. A place whose
    // content failed its check in this run is none.
    struct Work {
        std::string name;
        ItemSource<Rom> found;
        std::vector<FileInfo> places;
        std::size_t next = 0;  // the place being tried
        const FileInfo& source() const { return places[next]; }
        // The archive, or the folder of a loose file: one batch each.
        std::string container() const {
            const auto& s = source();
            return s.archivePath.empty() ? fs::path(s.name).parent_path().string() : s.archivePath;
        }
    };
    std::vector<Work> work;
    for (const auto& [name, fixable] : result.fixableMissingRoms)
        work.push_back(
            {name, fixable, gatherPlaces(*this, fullName, fixable.item->getName(), fixable.source, relocatedFiles)});

    // The damaged places a rom met: the scan's source, when its check
    // failed, and the places tried up to `end`.
    auto damagedMet = [&](const Work& w, std::size_t end) {
        std::vector<FileInfo> met;
        if (auto first = scan::currentPlace(w.found.source, relocatedFiles); damagedPlace(first))
            met.push_back(std::move(first));
        for (std::size_t i = 0; i < end && i < w.places.size(); ++i)
            if (damagedPlace(w.places[i])) met.push_back(w.places[i]);
        return met;
    };
    auto served = [&](const Work& w) {
        tellDamagedPlaces(*this, damagedMet(w, w.next), w.found.item->getName(), fullName, &w.source(), false);
    };
    ItemNameMap<ItemSource<Rom>> left;
    auto keep = [&](const Work& w) {
        // A rom whose last place failed on damage, or that had none, failed
        // here; another failure was counted where it happened.
        const bool damageOnly = w.places.empty() || damagedPlace(w.places[std::min(w.next, w.places.size() - 1)]);
        tellDamagedPlaces(*this, damagedMet(w, w.next + 1), w.found.item->getName(), fullName, nullptr, damageOnly);
        for (std::size_t i = 0; i <= w.next && i < w.places.size(); ++i)
            if (!damagedPlace(w.places[i])) keptFiles.insert(getFileInfoPathKey(w.places[i]));
        // Still the scan's word: a damaged source stays where it is too.
        keptFiles.insert(getFileInfoPathKey(scan::currentPlace(w.found.source, relocatedFiles)));
        left.emplace(w.name, w.found);
    };
    // A rom whose place failed takes its next place, when the failure was
    // the place's damage; otherwise it stays listed.
    std::vector<Work> retry;
    auto failed = [&](Work& w) {
        while (damagedPlace(w.source()) && w.next + 1 < w.places.size()) {
            ++w.next;
            if (!damagedPlace(w.source())) {
                retry.push_back(std::move(w));
                return;
            }
        }
        keep(w);
    };
    std::erase_if(work, [&](const Work& w) {
        if (!w.places.empty()) return false;
        keep(w);
        return true;
    });
    // A loose file of the rom paths that no other rom needs moves in.
    const bool pairByPair = !usedRomSourceFiles.empty() && !toArchive;
    while (!work.empty()) {
        std::stable_sort(work.begin(), work.end(),
                         [](const Work& a, const Work& b) { return a.container() < b.container(); });
        for (std::size_t begin = 0; begin < work.size();) {
            std::size_t end = begin;
            while (end < work.size() && work[end].container() == work[begin].container()) ++end;
            const auto container = work[begin].source().archivePath;
            if (pairByPair) {
                for (std::size_t i = begin; i < end; ++i) {
                    auto& w = work[i];
                    const auto& source = w.source();
                    const bool move =
                        usedRomSourceFiles.count(source.name) && !sharedRomSourceFiles.count(source.name);
                    const auto target = destinationName(destination, w.found.item->getName());
                    ReachedNames reached;
                    copyEntries(result, {{source.name, target}}, container, {}, !container.empty(), false,
                                relocatedFiles, move, &reached);
                    if (!reached.count(target) ||
                        !verifyPlaced(*this, result, fullName, *w.found.item, nullptr, {}, target)) {
                        failed(w);
                        continue;
                    }
                    served(w);
                    if (!move) usedFixSources.push_back(source);
                }
            } else {
                std::vector<EntryPair> pairs;
                for (std::size_t i = begin; i < end; ++i)
                    pairs.emplace_back(work[i].source().name,
                                       destinationName(destination, work[i].found.item->getName()));
                ReachedNames reached;
                copyEntries(result, pairs, container, destination.archive, !container.empty(), toArchive,
                            relocatedFiles, false, &reached);
                ArchivePtr placed = toArchive && !reached.empty() ? createArchive(destination.archive, log) : nullptr;
                for (std::size_t i = begin; i < end; ++i) {
                    const auto& target = pairs[i - begin].second;
                    if (reached.count(target) &&
                        verifyPlaced(*this, result, fullName, *work[i].found.item, placed, destination.archive, target)) {
                        served(work[i]);
                        usedFixSources.push_back(work[i].source());
                    } else {
                        failed(work[i]);
                    }
                }
            }
            begin = end;
        }
        work = std::move(retry);
        retry.clear();
    }
    if (left.size() != result.fixableMissingRoms.size()) result.wholeSetMissing = false;
    // A set renamed before may have noted attempts already.
    for (const auto& [name, fixable] : result.fixableMissingRoms) result.fixAttemptedRoms.insert_or_assign(name, fixable);
    result.fixableMissingRoms = std::move(left);
}

void Scanner::addFixableMissingDisks(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                     const std::string& diskLocation, UsedFixSources& usedFixSources,
                                     RelocatedFiles& relocatedFiles) {
    const auto fullName = view->getFullName();
    // Looked for once, when the first disk is to be put in place.
    std::optional<FixDestination> destination;
    ItemNameMap<ItemSource<Disk>> left;
    bool fromWrongNamedSet = false;
    // Puts the disk in place from one place; false when that failed.
    auto placeFrom = [&](const ItemSource<Disk>& fixable, const FileInfo& place) {
        // A disk image inside an archive is copied from a copy unpacked for
        // this one use, which goes afterwards.
        std::filesystem::path unpacked;
        if (!place.archivePath.empty()) {
            unpacked = unpackDiskImage(place);
            if (unpacked.empty()) return false;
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
        if (!destination) destination = determineDestinationPath(view, diskLocation, FixKind::Disks);
        const auto target = (fs::path(destination->folder) / pathKey(fixable.item->getName())).string();
        const bool move = usedDiskSourceFiles.count(source) && !sharedDiskSourceFiles.count(source);
        if (!copyEntries(result, {{source, target}}, {}, {}, false, false, relocatedFiles, move) ||
            !verifyPlaced(*this, result, fullName, *fixable.item, nullptr, {}, target)) {
            if (unpacked.empty()) keptFiles.insert(getFileInfoPathKey(FileInfo({}, source)));
            return false;
        }
        checkChdVersion(*this, result, fixable.item, target);
        if (!move) usedFixSources.push_back(place);
        return true;
    };
    for (const auto& [name, fixable] : result.fixableMissingDisks) {
        // The next place only when the one tried failed its check.
        const auto places = gatherPlaces(*this, fullName, fixable.item->getName(), fixable.source, relocatedFiles);
        std::vector<FileInfo> damaged;
        if (auto first = scan::currentPlace(fixable.source, relocatedFiles); damagedPlace(first))
            damaged.push_back(std::move(first));
        const FileInfo* placed = nullptr;
        // A failure other than damage was counted where it happened.
        bool damageOnly = true;
        for (const auto& place : places) {
            if (placeFrom(fixable, place)) {
                placed = &place;
                break;
            }
            damageOnly = damagedPlace(place);
            if (!damageOnly) break;
            damaged.push_back(place);
        }
        tellDamagedPlaces(*this, damaged, fixable.item->getName(), fullName, placed, damageOnly);
        if (placed) continue;
        // Still the scan's word: a damaged source stays where it is too.
        if (const auto first = scan::currentPlace(fixable.source, relocatedFiles); damagedPlace(first))
            keptFiles.insert(getFileInfoPathKey(first));
        left.emplace(name, fixable);
    }
    if (left.size() != result.fixableMissingDisks.size()) result.wholeSetMissing = false;
    for (const auto& [name, fixable] : result.fixableMissingDisks)
        result.fixAttemptedDisks.insert_or_assign(name, fixable);
    result.fixableMissingDisks = std::move(left);
    if (result.fixableMissingDisks.empty() && fromWrongNamedSet) wrongNamedSets.erase(view->getFullName());
}

void Scanner::fixWrongNamedRoms(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                const std::string& romLocation, RelocatedFiles& relocatedFiles,
                                ItemNameMap<ItemSource<Rom>>& wrongNamedRoms) {
    fixWrongNamed(
        *this, result, view, romLocation, FixKind::Roms, relocatedFiles, wrongNamedRoms, result.missingRoms,
        result.fixableMissingRoms, [](const ItemSource<Rom>& found) { return found.item->getName(); }, [](const ItemSource<Rom>&) {});
}

void Scanner::fixWrongNamedDisks(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                 const std::string& diskLocation, RelocatedFiles& relocatedFiles,
                                 ItemNameMap<ItemSource<Disk>>& wrongNamedDisks) {
    fixWrongNamed(
        *this, result, view, diskLocation, FixKind::Disks, relocatedFiles, wrongNamedDisks, result.missingDisks,
        result.fixableMissingDisks, [](const ItemSource<Disk>& found) { return found.item->getName(); },
        [&](const ItemSource<Disk>& found) { checkChdVersion(*this, result, found.item, found.source.name); });
}

void Scanner::fixWrongNamedSamples(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                   const std::string& sampleLocation, RelocatedFiles& relocatedFiles,
                                   ItemNameMap<ItemSource<Sample>>& wrongNamedSamples) {
    // Samples have no other places to come from.
    ItemNameMap<ItemSource<Sample>> noOtherPlace;
    fixWrongNamed(
        *this, result, view, sampleLocation, FixKind::Samples, relocatedFiles, wrongNamedSamples,
        result.missingSamples, noOtherPlace,
        [](const ItemSource<Sample>& found) {
            return found.item->getName() + toLower(fs::path(found.source.name).extension().string());
        },
        [](const ItemSource<Sample>&) {});
}

}  // namespace kavrin
