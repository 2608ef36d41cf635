// Sets found whole under a wrong name given their right one: copied to the
// right name when that is free (the wrong-named container goes later, after
// its backup, as any unneeded entry), or renamed when the right name is the
// same file spelt in another letter case. The set is then scanned afresh and
// its record tells what the renamed set still lacks.
#include <algorithm>
#include <unordered_set>

#include "foundation/archive_factory.h"
#include "foundation/file_transfer.h"
#include "foundation/strings.h"
#include "model/machine.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// Puts the set in place; answers the place, empty when nothing was done.
std::string placeWrongNamedSet(Scanner& scanner, const std::string& fullName, const std::string& target,
                               WrongNamedSetMap& wrongNamedSets, RelocatedFiles& relocatedFiles) {
    auto log = scanner.getLogger();
    const auto& locations = wrongNamedSets.at(fullName);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) {
        const int kind = getArchiveTypeByExtension(target);
        for (const auto& [location, expected] : locations) {
            if (getArchiveTypeByExtension(location) != kind) continue;
            if (!scanner.safeRoots.contains(target)) {
                log->error("can't fix {} due to {}", target, scanner.safeRoots.outsideReason(target));
                return {};
            }
            // A copied file carries its data and records unread: an archive
            // with a damaged member, or whose records disagree, is not
            // copied; its sound members are added one by one.
            if (fs::is_regular_file(location, ec)) {
                auto archive = createArchive(location, log);
                if (archive && !archive->checkRecords()) return {};
                if (archive && !archive->checkMembers()) {
                    log->error("can't copy {} to {} due to damaged members", location, target);
                    return {};
                }
            }
            return transferFile(location, target, false, scanner.knownFolders, false, false, log) ? target
                                                                                                 : std::string();
        }
        return {};
    }
    // The right name is taken: only by the set itself, spelt otherwise.
    for (const auto& [location, expected] : locations) {
        if (!iequalsAscii(location, target) || !fs::equivalent(location, target, ec)) continue;
        if (!scanner.safeRoots.contains(location)) {
            log->error("can't fix {} due to {}", location, scanner.safeRoots.outsideReason(location));
            return {};
        }
        if (!renameLetterCase(location, target, ec)) {
            log->error("can't rename file from {} to {}", location, target);
            return {};
        }
        scanner.movedSetPaths.insert(location);
        relocatedFiles.emplace(location, FileInfo({}, target, false, false, {}, true));
        return target;
    }
    wrongNamedSets.erase(fullName);
    return {};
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
                                  const std::string& romLocation, RelocatedFiles& relocatedFiles) {
    const auto fullName = view->getFullName();
    if (!wrongNamedSets.count(fullName)) return;
    const auto destination = determineDestinationPath(view, romLocation, FixKind::Roms);
    const auto target = destination.archive.empty() ? destination.folder : destination.archive;
    if (placeWrongNamedSet(*this, fullName, target, wrongNamedSets, relocatedFiles).empty()) return;

    noteLocation(romSetLocations, fullName, target, movedSetPaths);
    MachineScanResult fresh;
    scanSet(view, fresh);
    if (!fresh.wrongNamedRoms.empty()) fixWrongNamedRoms(fresh, view, romLocation, relocatedFiles, fresh.wrongNamedRoms);
    result.wrongNamedRoms = fresh.wrongNamedRoms;
    wrongNamedSets.erase(fullName);

    // What the renamed set holds decides what is fixed: a container known
    // through its disks need not hold the roms.
    result.wholeSetMissing = false;
    result.fixAttemptedRoms = result.fixableMissingRoms;
    keepStillMissing(result.missingRoms, result.fixableMissingRoms, fresh.missingRoms);
    result.fixAttemptedDisks = result.fixableMissingDisks;
    keepStillMissing(result.missingDisks, result.fixableMissingDisks, fresh.missingDisks);
    result.wrongNamedDisks = fresh.wrongNamedDisks;
    result.wrongVersionDisks = fresh.wrongVersionDisks;
    joinUnneeded(result, fresh);
}

void Scanner::renameWrongNamedSampleSet(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                        const std::string& sampleLocation, RelocatedFiles& relocatedFiles) {
    const auto fullName = view->getFullName();
    if (!wrongNamedSampleSets.count(fullName)) return;
    const auto destination = determineDestinationPath(view, sampleLocation, FixKind::Samples);
    const auto target = destination.archive.empty() ? destination.folder : destination.archive;
    if (placeWrongNamedSet(*this, fullName, target, wrongNamedSampleSets, relocatedFiles).empty()) return;

    noteLocation(sampleSetLocations, fullName, target, movedSetPaths);
    wrongNamedSampleSets.erase(fullName);
    MachineScanResult fresh;
    scanSet(view, fresh);
    if (!fresh.wrongNamedSamples.empty())
        fixWrongNamedSamples(fresh, view, sampleLocation, relocatedFiles, fresh.wrongNamedSamples);
    result.wrongNamedSamples = fresh.wrongNamedSamples;
    result.wholeSetMissing = false;
    result.missingSamples = fresh.missingSamples;
    joinUnneeded(result, fresh);
}

}  // namespace kavrin
