// The fixes of single items: missing roms and disks copied (or moved) in
// from the sources the scan found for them, and files of a set that bear a
// wrong name given the right one. What could not be fixed stays listed and
// its source stays where it is.
#include <algorithm>
#include <map>
#include <optional>

#include "foundation/archive_entry_chd.h"
#include "foundation/strings.h"
#include "model/machine.h"
#include "scanner/scan_helpers.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// Where a source is now: an earlier fix of this run may have moved it or
// set it aside.
FileInfo currentPlace(const FileInfo& source, const RelocatedFiles& relocatedFiles) {
    auto moved = relocatedFiles.find(scan::joinItemPath(source.archivePath, source.name));
    return moved == relocatedFiles.end() ? source : moved->second;
}

std::string destinationName(const FixDestination& destination, const std::string& itemName) {
    return destination.archive.empty() ? (fs::path(destination.folder) / itemName).string() : itemName;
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

// The wrong-named files of one kind, grouped by the container they lie in,
// each group moved into the set in one batch.
template <typename Item, typename RightName, typename BeforeCopy>
void fixWrongNamed(Scanner& scanner, MachineScanResult& result, const std::shared_ptr<Machine>& view,
                   const std::string& location, int kind, RelocatedFiles& relocatedFiles,
                   ItemNameMap<ItemSource<Item>>& wrongNamed, RightName rightName, BeforeCopy beforeCopy) {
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
        for (std::size_t i = 0; i < group.items.size(); ++i) {
            if (fixed || reached.count(group.destinations[i])) {
                result.wholeSetMissing = false;
                continue;
            }
            // Listed as it is now: setting aside may have renamed the file.
            const auto& entry = wrongNamed.at(group.items[i]);
            if (!stopped) scanner.keptFiles.insert(getFileInfoPathKey(entry.source));
            left.emplace(group.items[i], entry);
        }
    }
    wrongNamed = std::move(left);
}

}  // namespace

void Scanner::addFixableMissingRoms(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                    const std::string& romLocation, UsedFixSources& usedFixSources,
                                    RelocatedFiles& relocatedFiles) {
    const auto destination = determineDestinationPath(view, romLocation, FixKind::Roms);
    const bool toArchive = !destination.archive.empty();
    struct Work {
        FileInfo source;
        std::shared_ptr<Rom> rom;
        std::string name;
        std::string container;  // the archive, or the folder of a loose file
    };
    std::vector<Work> work;
    for (const auto& [name, fixable] : result.fixableMissingRoms) {
        auto source = currentPlace(fixable.source, relocatedFiles);
        auto container =
            source.archivePath.empty() ? fs::path(source.name).parent_path().string() : source.archivePath;
        work.push_back({std::move(source), fixable.item, name, std::move(container)});
    }
    std::stable_sort(work.begin(), work.end(), [](const Work& a, const Work& b) { return a.container < b.container; });

    ItemNameMap<ItemSource<Rom>> left;
    auto keep = [&](const Work& w) {
        keptFiles.insert(getFileInfoPathKey(w.source));
        left.emplace(w.name, ItemSource<Rom>{w.rom, w.source});
    };
    // A loose file of the rom paths that no other rom needs moves in.
    const bool pairByPair = !usedRomSourceFiles.empty() && !toArchive;
    for (std::size_t begin = 0; begin < work.size();) {
        std::size_t end = begin;
        while (end < work.size() && work[end].container == work[begin].container) ++end;
        const auto& container = work[begin].source.archivePath;
        if (pairByPair) {
            for (std::size_t i = begin; i < end; ++i) {
                const auto& w = work[i];
                const bool move = usedRomSourceFiles.count(w.source.name) && !sharedRomSourceFiles.count(w.source.name);
                const auto target = destinationName(destination, w.rom->getName());
                ReachedNames reached;
                copyEntries(result, {{w.source.name, target}}, container, {}, !container.empty(), false,
                            relocatedFiles, move, &reached);
                if (!reached.count(target)) keep(w);
                else if (!move) usedFixSources.push_back(w.source);
            }
        } else {
            std::vector<EntryPair> pairs;
            for (std::size_t i = begin; i < end; ++i)
                pairs.emplace_back(work[i].source.name, destinationName(destination, work[i].rom->getName()));
            ReachedNames reached;
            copyEntries(result, pairs, container, destination.archive, !container.empty(), toArchive, relocatedFiles,
                        false, &reached);
            for (std::size_t i = begin; i < end; ++i) {
                if (reached.count(pairs[i - begin].second)) usedFixSources.push_back(work[i].source);
                else keep(work[i]);
            }
        }
        begin = end;
    }
    if (left.size() != result.fixableMissingRoms.size()) result.wholeSetMissing = false;
    // A set renamed before may have noted attempts already.
    for (const auto& [name, fixable] : result.fixableMissingRoms) result.fixAttemptedRoms.insert_or_assign(name, fixable);
    result.fixableMissingRoms = std::move(left);
}

void Scanner::addFixableMissingDisks(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                     const std::string& diskLocation, UsedFixSources& usedFixSources,
                                     RelocatedFiles& relocatedFiles) {
    // Looked for once, when the first disk is to be put in place.
    std::optional<FixDestination> destination;
    ItemNameMap<ItemSource<Disk>> left;
    bool fromWrongNamedSet = false;
    for (const auto& [name, fixable] : result.fixableMissingDisks) {
        // Disk images are copied from plain files only; one inside an
        // archive stays a fixable disk.
        if (!fixable.source.archivePath.empty()) {
            left.emplace(name, fixable);
            continue;
        }
        const auto source = currentPlace(fixable.source, relocatedFiles).name;
        for (const auto& container : wrongNamedDiskContainers)
            if (source.rfind(container, 0) == 0) fromWrongNamedSet = true;
        if (!destination) destination = determineDestinationPath(view, diskLocation, FixKind::Disks);
        const auto target = (fs::path(destination->folder) / fixable.item->getName()).string();
        const bool move = usedDiskSourceFiles.count(source) && !sharedDiskSourceFiles.count(source);
        if (copyEntries(result, {{source, target}}, {}, {}, false, false, relocatedFiles, move)) {
            checkChdVersion(*this, result, fixable.item, target);
            if (!move) usedFixSources.push_back(fixable.source);
        } else {
            keptFiles.insert(getFileInfoPathKey(FileInfo({}, source)));
            left.emplace(name, fixable);
        }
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
        *this, result, view, romLocation, FixKind::Roms, relocatedFiles, wrongNamedRoms,
        [](const ItemSource<Rom>& found) { return found.item->getName(); }, [](const ItemSource<Rom>&) {});
}

void Scanner::fixWrongNamedDisks(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                 const std::string& diskLocation, RelocatedFiles& relocatedFiles,
                                 ItemNameMap<ItemSource<Disk>>& wrongNamedDisks) {
    fixWrongNamed(
        *this, result, view, diskLocation, FixKind::Disks, relocatedFiles, wrongNamedDisks,
        [](const ItemSource<Disk>& found) { return found.item->getName(); },
        [&](const ItemSource<Disk>& found) { checkChdVersion(*this, result, found.item, found.source.name); });
}

void Scanner::fixWrongNamedSamples(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                   const std::string& sampleLocation, RelocatedFiles& relocatedFiles,
                                   ItemNameMap<ItemSource<Sample>>& wrongNamedSamples) {
    fixWrongNamed(
        *this, result, view, sampleLocation, FixKind::Samples, relocatedFiles, wrongNamedSamples,
        [](const ItemSource<Sample>& found) {
            return found.item->getName() + toLower(fs::path(found.source.name).extension().string());
        },
        [](const ItemSource<Sample>&) {});
}

}  // namespace kavrin
