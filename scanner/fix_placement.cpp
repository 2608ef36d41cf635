// The placement rule of the fixes (see fix_placement.h): the set's
// container, the places of its items, the check of what was placed, and the
// damaged places passed over.
#include "scanner/fix_placement.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "foundation/archives/archive_entry_chd.h"
#include "foundation/archives/archive_entry_file.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/archives/member_name.h"
#include "foundation/common/folded_names.h"
#include "foundation/common/path_key.h"
#include "foundation/common/strings.h"
#include "model/machine.h"
#include "model/view_builder.h"
#include "model/view_items.h"
#include "foundation/common/held_log.h"
#include "scanner/scan_helpers.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// Score of a found set folder for the kind of items wanted there: a folder
// of CHDs for disks, of other files for roms and samples.
int scoreFolder(Scanner& scanner, const fs::path& folder, int kind, bool& unreadable) {
    auto log = scanner.getLogger();
    bool anyChd = false;
    bool anyOther = false;
    std::error_code walkError;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, walkError);
    for (; !walkError && it != fs::recursive_directory_iterator(); it.increment(walkError)) {
        if (scanner.cancelHandler->isCancelled()) break;
        try {
            // A link that holds no data holds nothing of either kind.
            if (it->is_symlink() && linkHoldsNoData(it->path())) continue;
            if (isChdFile(it->path(), log)) anyChd = true;
            else anyOther = true;
            // Both kinds seen: the rest of the folder can't change the score.
            if (anyChd && anyOther) break;
        } catch (const fs::filesystem_error& e) {
            reportAnalysisFailure(log, *it, e);
        }
    }
    if (walkError) {
        log->error("determine destination path in {} failed due to {}", folder.string(), walkError.message());
        unreadable = true;
    }
    if (anyChd && anyOther) return 2;
    if (anyChd) return kind == FixKind::Disks ? 3 : 0;
    if (anyOther) return kind == FixKind::Disks ? 0 : 3;
    return kind == FixKind::Disks || scanner.predominantType == ArchiveType::Uncompressed ? 1 : 0;
}

// What bears a name in a set after a fix: a member of the set's archive, a
// CHD or another plain file; null when nothing does.
ArchiveEntryPtr placedEntry(Scanner& scanner, const ArchivePtr& archive, const std::string& archivePath,
                            const std::string& name, bool chd) {
    if (!archivePath.empty()) return archive ? archive->getEntry(name) : nullptr;
    try {
        // A link put at the name (renamed, not followed) is checked by what it shows.
        std::error_code ec;
        if (!fs::is_regular_file(fs::status(name, ec))) return nullptr;
        if (chd) return std::make_shared<ArchiveEntryChd>(name, scanner.getLogger());
        return std::make_shared<ArchiveEntryFile>(name, scanner.getLogger());
    } catch (const fs::filesystem_error&) {
        return nullptr;
    }
}

// The same test as the set scan's: size and CRC, and the SHA-1 where the
// scan would compute it (SHA-1 mode, or a CRC that stands for several roms).
bool holdsItem(Scanner& scanner, const Rom& rom, ArchiveEntry& entry) {
    if (entry.isDirectory() || entry.getSize() != rom.getSize()) return false;
    const bool sha1Needed =
        !rom.getSha1().empty() && (scanner.sha1Mode || scanner.viewBuilder->ambiguousCrcs.count(rom.getCrc()));
    if (scan::entryCrc(entry, sha1Needed) != rom.getCrc()) return false;
    return !sha1Needed || scan::sha1Agrees(rom.getSha1(), entry);
}
bool holdsItem(Scanner&, const Disk& disk, ArchiveEntry& entry) {
    return !entry.isDirectory() && (disk.getSha1().empty() || entry.getSha1() == disk.getSha1());
}
// Samples have no hashes: what bears the name is taken as the sample.
bool holdsItem(Scanner&, const Sample&, ArchiveEntry&) { return true; }

// A set's file or folder names: its archive of either kind, its folder.
constexpr const char* setFileSuffixes[] = {".zip", ".7z", ""};

constexpr const char* itemKind(const Rom*) { return "rom"; }
constexpr const char* itemKind(const Disk*) { return "disk"; }
constexpr const char* itemKind(const Sample*) { return "sample"; }

}  // namespace

FixDestination Scanner::determineDestinationPath(const std::shared_ptr<Machine>& view, const std::string& location,
                                                 int kind) {
    const auto fullName = view->getFullName();
    const bool storedAsFolders = predominantType == ArchiveType::Uncompressed;
    const bool archiveMode = kind != FixKind::Disks && !storedAsFolders;

    fs::path subPath = view->getName();
    if (auto found = viewBuilder->destinations.find(fullName);
        found != viewBuilder->destinations.end() && !found->second.empty())
        subPath = fs::path(found->second) / view->getName();
    FixDestination destination;
    destination.folder = (fs::path(location) / subPath).string();
    if (archiveMode) destination.archive = destination.folder + getArchiveExtension(predominantType);

    // A rom set kept whole under a wrong name in a sound zip or 7z of its
    // own keeps its kind whatever most sets are kept in: it is renamed, not
    // rewritten. One with a damaged member is no whole set.
    auto keepWholeKind = [&] {
        if (kind != FixKind::Roms) return;
        auto whole = wrongNamedSets.find(fullName);
        if (whole == wrongNamedSets.end()) return;
        for (const auto& place : whole->second) {
            const int type = getArchiveTypeByExtension(place.first);
            if (type != ArchiveType::Zip && type != ArchiveType::SevenZip) continue;
            std::error_code ec;
            if (!fs::is_regular_file(fs::symlink_status(place.first, ec))) continue;
            HeldLog held(getLogger());
            auto archive = createArchive(place.first, held.logger());
            const bool sound = archive && archive->checkRecords() && archive->checkMembers();
            // The damage is told by the fixes of the items it touches.
            held.stopHolding();
            if (!sound) continue;
            destination.archive = destination.folder + getArchiveExtension(type);
            return;
        }
    };
    const auto& foundSets = kind == FixKind::Samples ? sampleSetLocations : romSetLocations;
    auto found = foundSets.find(fullName);
    if (found == foundSets.end()) {
        keepWholeKind();
        return destination;
    }
    int bestScore = 0;
    bool archiveFound = false;
    // Where folders predominate, a set kept in a zip or 7z of its own is
    // still fixed inside it: a new folder beside it would leave the set in
    // two containers. A folder that holds the set's files wins over it.
    std::string ownArchive;
    for (const auto& path : found->second) {
        const int type = getArchiveTypeByExtension(path);
        const bool isArchive = type == ArchiveType::Zip || type == ArchiveType::Rar || type == ArchiveType::SevenZip;
        // Rar can't be written: a rom set kept in one that a fix must change
        // is written anew where a new set goes (Scanner::rewriteRarSet).
        if (type == ArchiveType::Rar && kind == FixKind::Roms) continue;
        if (isArchive && !storedAsFolders && kind != FixKind::Disks) {
            destination.archive = path;
            archiveFound = true;
            continue;
        }
        if (isArchive && kind != FixKind::Disks) {
            // Rar can't be written: where folders predominate, a set kept
            // in one gets a folder of its name, as a new set does.
            if (type == ArchiveType::Rar) continue;
            std::error_code ec;
            const auto status = fs::symlink_status(path, ec);
            if (ec && ec != std::errc::no_such_file_or_directory) {
                getLogger()->error("determine destination path in {} failed due to {}", path, ec.message());
                destination.unreadable = true;
            } else if (fs::exists(status))
                ownArchive = path;
            continue;
        }
        if (archiveFound) continue;
        std::error_code ec;
        auto status = fs::status(path, ec);
        if (ec) {
            // A location that can't be looked at is no place to fix into.
            if (ec != std::errc::no_such_file_or_directory) {
                getLogger()->error("determine destination path in {} failed due to {}", path, ec.message());
                destination.unreadable = true;
            }
            continue;
        }
        if (!fs::is_directory(status)) continue;
        const int score = scoreFolder(*this, path, kind, destination.unreadable);
        if (score > bestScore) {
            bestScore = score;
            destination.folder = path;
            destination.archive.clear();
        }
    }
    if (!ownArchive.empty() && bestScore <= 1)
        destination.archive = ownArchive;
    else if (!archiveFound && bestScore == 0)
        keepWholeKind();
    return destination;
}

namespace {

// Where a set's folder lies below a rom path (its archive is this plus an
// extension), as the fix chooses it.
fs::path setFolderIn(const ViewBuilder& builder, const Machine& view, const std::string& location) {
    fs::path subPath = view.getName();
    if (auto found = builder.destinations.find(view.getFullName());
        found != builder.destinations.end() && !found->second.empty())
        subPath = fs::path(found->second) / view.getName();
    return fs::path(location) / subPath;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> Scanner::setFileOfAnother(const std::shared_ptr<Machine>& view,
                                                                            const std::string& location) const {
    const auto group = setsFoldingTogether.find(view->getFullName());
    if (group == setsFoldingTogether.end() || location.empty()) return std::nullopt;
    const fs::path own = setFolderIn(*viewBuilder, *view, location);
    for (const char* suffix : setFileSuffixes) {
        const fs::path mine = own.string() + suffix;
        struct stat info {};
        if (::lstat(mine.c_str(), &info) != 0 || listedAsItStands(own.parent_path(), view->getName() + suffix))
            continue;
        for (const auto& other : group->second) {
            const fs::path theirs = setFolderIn(*viewBuilder, *other, location).string() + suffix;
            if (sameEntry(mine, theirs) && listedAsItStands(theirs.parent_path(), other->getName() + suffix))
                return std::pair{theirs.string(), "its name finds " + theirs.string() + ", set " +
                                                      other->getFullName() + "'s, on this file system"};
        }
    }
    return std::nullopt;
}

void Scanner::refuseSetsWithoutAFileOfTheirOwn() {
    refusedSets.clear();
    setsFoldingTogether.clear();
    const auto& builder = *viewBuilder;
    auto locationOf = [&](const std::string& fullName) {
        const auto found = preferredRomPaths.find(fullName);
        return found == preferredRomPaths.end() ? std::string() : found->second;
    };
    auto refuse = [&](const MachinePtr& view, const std::string& place, std::string reason) {
        const auto fullName = view->getFullName();
        if (!refusedSets.try_emplace(fullName, place, std::move(reason)).second) return;
        // What the scan found at the name is another set's: all of this
        // one is missing, and nothing there is its business.
        auto& record = machineResults[fullName];
        record.missingRoms.clear();
        for (const auto& rom : view->getRoms()) record.missingRoms.emplace(findingKey(*rom), rom);
        record.missingDisks.clear();
        for (const auto& disk : view->getDisks())
            if (!disk->getName().empty()) record.missingDisks.emplace(disk->getName(), disk);
        record.wrongNamedRoms.clear();
        record.wrongNamedDisks.clear();
        record.wrongVersionDisks.clear();
        record.fixableMissingRoms.clear();
        record.fixableMissingDisks.clear();
        record.refusedRoms.clear();
        record.unneeded.clear();
        record.wholeSetMissing = true;
        romSetLocations.erase(fullName);
        missingFound = true;
    };

    // A name longer than a file name may be, with the extension its archive gets.
    const std::size_t suffix = predominantType == ArchiveType::Uncompressed ? 0
                               : predominantType == ArchiveType::SevenZip   ? 3
                                                                            : 4;
    for (const auto& [fullName, view] : builder.views) {
        const auto location = locationOf(fullName);
        const auto name = view->getName();
        if (location.empty() || name.empty()) continue;
        const std::size_t bytes = name.size() + (view->getRoms().empty() ? 0 : suffix);
        if (bytes > kFileNameBytes)
            refuse(view, location,
                   fmt::format("its file name is {} bytes, longer than a file name may be ({} bytes)", bytes,
                               kFileNameBytes));
    }

    // Names that become one ("td." and "td"): a set in place is never undone.
    auto inPlace = [&](const Machine& view) {
        const auto record = machineResults.find(view.getFullName());
        if (record == machineResults.end() || !romSetLocations.count(view.getFullName())) return false;
        return record->second.missingRoms.size() < view.getRoms().size() ||
               record->second.missingDisks.size() < view.getDisks().size();
    };
    for (const auto& [losing, keeper] : builder.setsLosingTheirName(inPlace)) {
        if (refusedSets.count(keeper->getFullName())) continue;
        const auto place = setFolderIn(builder, *losing, locationOf(losing->getFullName())).string();
        refuse(losing, place,
               "its name becomes " + keeper->getName() + ", the file name of set " + keeper->getFullName());
    }

    // Names that differ only in letter case are one file where the file
    // system folds case: found by what a lookup finds.
    std::unordered_map<std::string, std::vector<MachinePtr>> folded;
    for (const auto& [fullName, view] : builder.views) {
        const auto location = locationOf(fullName);
        if (location.empty() || view->getName().empty()) continue;
        folded[toLower(setFolderIn(builder, *view, location).string())].push_back(view);
    }
    for (auto& [key, group] : folded) {
        if (group.size() < 2) continue;
        for (const auto& view : group)
            for (const auto& other : group)
                if (other != view && other->getName() != view->getName())
                    setsFoldingTogether[view->getFullName()].push_back(other);
    }
    for (const auto& [fullName, others] : setsFoldingTogether) {
        const auto view = builder.views.find(fullName);
        if (view == builder.views.end()) continue;
        if (auto taken = setFileOfAnother(view->second, locationOf(fullName)))
            refuse(view->second, taken->first, std::move(taken->second));
    }
}

bool Scanner::refusesSet(const std::string& fullName, const std::shared_ptr<Machine>& view,
                         MachineScanResult& result) {
    std::optional<std::pair<std::string, std::string>> refused;
    if (const auto known = refusedSets.find(fullName); known != refusedSets.end())
        refused = known->second;
    else if (const auto location = preferredRomPaths.find(fullName); location != preferredRomPaths.end())
        refused = setFileOfAnother(view, location->second);
    if (!refused) return false;
    getLogger()->error("can't fix set {} at {} due to {}; it stays missing", fullName, refused->first,
                       refused->second);
    failedChanges.add();
    for (const auto& [name, fixable] : result.fixableMissingRoms) result.missingRoms.try_emplace(name, fixable.item);
    for (const auto& [name, fixable] : result.fixableMissingDisks)
        result.missingDisks.try_emplace(name, fixable.item);
    result.fixableMissingRoms.clear();
    result.fixableMissingDisks.clear();
    return true;
}

const FixDestination& Scanner::setContainer(SetContainer& container) {
    if (!container.chosen) {
        container.chosen = determineDestinationPath(container.view, container.location, container.kind);
        if (container.chosen->unreadable) failedChanges.add();
    }
    return *container.chosen;
}

std::optional<std::pair<std::string, std::string>> Scanner::refusedRomName(const std::shared_ptr<Machine>& view,
                                                                            const std::string& romName,
                                                                            const MachineScanResult* record) {
    // A rom in place keeps its place: a rom of a name above its own ("a" for
    // "a/b.bin"), or one whose name finds its file on a file system that
    // folds case ("a.bin" finds "A.bin"), is refused rather than put there.
    std::string below;
    std::vector<std::string> folding;
    if (record) {
        auto inPlace = [&](const std::string& name) {
            return !record->missingRoms.count(name) && !record->wrongNamedRoms.count(name);
        };
        const auto lowered = toLower(romName);
        for (const auto& rom : view->getRoms()) {
            const auto name = rom->getName();
            if (name.empty() || pathsEqual(name, romName) || !inPlace(name)) continue;
            if (below.empty() && name.size() > romName.size() && name[romName.size()] == '/' &&
                pathsEqual(std::string_view(name).substr(0, romName.size()), romName))
                below = name;
            if (toLower(name) == lowered) folding.push_back(name);
        }
    }
    // Only a name some kind of set can't hold is worth the look.
    const auto above = romNameAbove(*view, romName);
    if (above.empty() && below.empty() && folding.empty() && !setNameRefusal(romName, SetKind::SevenZip) &&
        !fileNameRefusal(romName))
        return std::nullopt;
    std::string container;
    SetKind kind = SetKind::Folder;
    if (const auto location = preferredRomPaths.find(view->getFullName());
        location != preferredRomPaths.end() && !location->second.empty()) {
        // The very choice the fix makes (setContainer).
        const auto destination = determineDestinationPath(view, location->second, FixKind::Roms);
        container = destination.archive.empty() ? destination.folder : destination.archive;
        if (!destination.archive.empty())
            kind = getArchiveTypeByExtension(destination.archive) == ArchiveType::SevenZip ? SetKind::SevenZip
                                                                                          : SetKind::Zip;
    } else if (!romName.empty()) {
        // No fix could put it anywhere; a name no set can hold is refused all the same.
        return std::nullopt;
    }
    if (!above.empty()) return std::pair{container, belowAnotherRomsName(above)};
    if (!below.empty())
        return std::pair{container, "its name is a folder of " + below + ", another rom's name in the set"};
    if (kind == SetKind::Folder)
        for (const auto& name : folding) {
            const fs::path theirs = fs::path(container) / name;
            if (sameEntry(fs::path(container) / romName, theirs) &&
                listedAsItStands(theirs.parent_path(), theirs.filename().string()))
                return std::pair{container, "its name finds " + name + ", another rom's file in the set, on this file system"};
        }
    const char* reason = setNameRefusal(romName, kind);
    if (!reason) return std::nullopt;
    return std::pair{container, std::string(reason)};
}

namespace fix {

bool damagedPlace(const FileInfo& place) {
    return !place.archivePath.empty() && knownDamage(place.archivePath, place.name).has_value();
}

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

void tellDamagedPlaces(Scanner& scanner, const std::vector<FileInfo>& damaged, const std::string& itemName,
                       const std::string& setName, const FileInfo* servedFrom, bool failed, bool lacking) {
    if (damaged.empty()) return;
    auto log = scanner.getLogger();
    std::set<std::string> told;
    bool changed = false;
    for (const auto& place : damaged) {
        if (!told.insert(pathKey(getFileInfoPathKey(place))).second) continue;
        auto lines = scanner.fixRun.heldDamageLines.extract(place.archivePath);
        const auto reason = knownDamage(place.archivePath, place.name).value_or("damage");
        // A source that changed after the scan listed it is no damage found
        // on the way but a change the fix could not make, as for a loose
        // file that changed.
        if (scanner.changedSinceScan(place.archivePath)) {
            changed = true;
            if (servedFrom)
                log->error("{} in {} changed since the scan ({}): {} of {} came from {}", place.name,
                           place.archivePath, reason, itemName, setName, servedFrom->getFullPath());
            else
                log->error("can't fix {} of {}: {} in {} changed since the scan ({}), it stays listed", itemName,
                           setName, place.name, place.archivePath, reason);
        } else if (servedFrom)
            log->warn("passed over {} in {} due to {}: {} of {} came from {}", place.name, place.archivePath, reason,
                      itemName, setName, servedFrom->getFullPath());
        else if (lacking)
            log->warn("passed over {} in {} due to {}: no sound copy of {} of {} is left, it is missing",
                      place.name, place.archivePath, reason, itemName, setName);
        else if (lines && !lines.mapped().empty())
            releaseLines(log, lines.mapped());
        else
            log->error("can't copy file {} from {} due to {}", place.name, place.archivePath, reason);
    }
    if (changed || (!servedFrom && !lacking && failed)) scanner.failedChanges.add();
}

template <typename Item>
bool verifyPlaced(Scanner& scanner, MachineScanResult& result, const std::string& setName, const Item& item,
                  const ArchivePtr& archive, const std::string& archivePath, const std::string& target) {
    auto entry = placedEntry(scanner, archive, archivePath, target, std::is_same_v<Item, Disk>);
    const auto place = scan::joinItemPath(archivePath, target);
    if (entry && holdsItem(scanner, item, *entry)) {
        scanner.fixRun.placedItemFiles.insert(pathKey(place));
        return true;
    }
    scanner.getLogger()->error("can't fix {} of {}: {} is not that {}, it stays listed", item.getName(), setName,
                               place, itemKind(&item));
    scanner.failedChanges.add();
    if (entry) result.unneeded.emplace_back(archivePath, target);
    return false;
}

template bool verifyPlaced<Rom>(Scanner&, MachineScanResult&, const std::string&, const Rom&, const ArchivePtr&,
                                const std::string&, const std::string&);
template bool verifyPlaced<Disk>(Scanner&, MachineScanResult&, const std::string&, const Disk&, const ArchivePtr&,
                                 const std::string&, const std::string&);
template bool verifyPlaced<Sample>(Scanner&, MachineScanResult&, const std::string&, const Sample&,
                                   const ArchivePtr&, const std::string&, const std::string&);

}  // namespace fix

}  // namespace kavrin
