// Missing roms and disks looked up in the other sets on disk and in the fix
// sources registered so far; an item with a source becomes fixable.
#include <algorithm>
#include <optional>
#include <set>

#include "foundation/common/strings.h"
#include "foundation/run/thread_pool.h"
#include "model/view_builder.h"
#include "scanner/scan_helpers.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* updateStepText = "updating missing information";

using StillMissingRoms = ItemNameMap<std::shared_ptr<Rom>>;
using StillMissingDisks = ItemNameMap<std::shared_ptr<Disk>>;

// The record of another set, when it has one (every selected set has one
// before the lookup starts, so nothing is inserted here).
const MachineScanResult* findRecord(const Scanner& scanner, const std::string& fullName) {
    auto found = scanner.machineResults.find(fullName);
    return found == scanner.machineResults.end() ? nullptr : &found->second;
}

// A location's kind; a location that vanished counts as an archive that
// holds nothing, any other failure is passed on.
fs::file_status locationStatus(const std::string& location) {
    std::error_code error;
    auto status = fs::status(location, error);
    if (error && error != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("status", location, error);
    return status;
}

// Another selected set that may supply an item: found in the rom paths and
// not wholly missing. Gives its locations (null when it can't supply) and its
// record (null when it has none).
std::pair<const std::vector<std::string>*, const MachineScanResult*> supplyingSet(const Scanner& scanner,
                                                                                  const std::string& other) {
    auto locations = scanner.romSetLocations.find(other);
    if (locations == scanner.romSetLocations.end()) return {nullptr, nullptr};
    const auto* record = findRecord(scanner, other);
    if (record && record->wholeSetMissing) return {nullptr, nullptr};
    return {&locations->second, record};
}

// The entry recorded where another set holds the item under a wrong name is
// the real source.
template <typename Item>
FileInfo preferWrongNamedEntry(const ItemNameMap<ItemSource<Item>>& wrongNamed, const std::string& name,
                               FileInfo source) {
    auto found = wrongNamed.find(name);
    if (found == wrongNamed.end()) return source;
    const auto& recorded = found->second.source;
    return FileInfo(recorded.archivePath, recorded.name, true, true, recorded.tag, recorded.keepAfterBackup);
}

// The other set holds its copy of the item only under a wrong name.
template <typename Item>
bool heldUnderWrongName(const MachineScanResult* record, ItemNameMap<ItemSource<Item>> MachineScanResult::*wrongNamed,
                        const std::shared_ptr<Item>& copy) {
    return record && (record->*wrongNamed).count(copy->getName());
}

// The lookup of one machine's missing items. The missing maps of every
// record are only read while the tasks run; what stays missing is collected
// apart and replaces them after the pool.
void lookUpMissing(Scanner& scanner, const MachinePtr& view, MachineScanResult& record,
                   StillMissingRoms& stillRoms, StillMissingDisks& stillDisks) {
    auto log = scanner.getLogger();
    const auto fullName = view->getFullName();
    if (!record.missingSamples.empty() && scanner.wrongNamedSampleSets.count(fullName)) {
        record.wholeSetMissing = false;
        if (!scanner.fix) record.missingSamples.clear();
    }

    // A set refused for its name gains nothing: all it lacks stays missing.
    if (scanner.refusedSets.count(fullName)) {
        stillRoms = record.missingRoms;
        stillDisks = record.missingDisks;
        return;
    }
    for (const auto& [name, rom] : record.missingRoms) {
        if (scanner.cancelHandler->isCancelled()) break;
        auto key = makeItemKey(fullName, *rom);
        bool lookUp = !scanner.newScan;
        if (!lookUp) {
            std::lock_guard lock(scanner.foundCrcsMutex);
            lookUp = scanner.foundCrcs.count(rom->getCrc()) != 0;
        }
        try {
            // A fix looks at every place that holds the content: the first
            // one found may fail its check.
            if (lookUp && (!scanner.newScan || scanner.fix || !scanner.hasFixSource(key)))
                scanner.findRomInValidSets(fullName, rom);
        } catch (const std::exception& e) {
            log->error("looking up {} failed due to {}", key, e.what());
        }
        if (scanner.hasFixSource(key)) {
            // A source the set's container can't take under the rom's name
            // supplies nothing: the rom stays missing.
            if (auto refused = scanner.refusedRomName(view, rom->getName(), &record)) {
                record.refusedRoms.insert_or_assign(
                    name, RefusedRom{*scanner.chooseFixSource(key, fullName), std::move(refused->first),
                                     std::move(refused->second)});
                record.fixableMissingRoms.erase(name);
                stillRoms.emplace(name, rom);
                continue;
            }
            if (!record.fixableMissingRoms.count(name))
                record.fixableMissingRoms.emplace(name, ItemSource<Rom>{rom, *scanner.chooseFixSource(key, fullName)});
            record.wholeSetMissing = false;
        } else {
            stillRoms.emplace(name, rom);
        }
    }

    for (const auto& [name, disk] : record.missingDisks) {
        if (scanner.cancelHandler->isCancelled()) break;
        auto key = makeItemKey(fullName, disk->getName());
        bool lookUp = !scanner.newScan;
        if (!lookUp) {
            std::lock_guard lock(scanner.foundDiskSha1sMutex);
            lookUp = scanner.foundDiskSha1s.count(disk->getSha1()) != 0;
        }
        try {
            if (lookUp && (!scanner.newScan || scanner.fix || !scanner.hasFixSource(key)))
                scanner.findDiskInValidSets(fullName, disk);
        } catch (const std::exception& e) {
            log->error("looking up {} failed due to {}", key, e.what());
        }
        if (scanner.hasFixSource(key)) {
            if (!record.fixableMissingDisks.count(name))
                record.fixableMissingDisks.emplace(name,
                                                   ItemSource<Disk>{disk, *scanner.chooseFixSource(key, fullName)});
            record.wholeSetMissing = false;
        } else {
            stillDisks.emplace(name, disk);
        }
    }

    // Without "--fix" a set known under a wrong name is fixed by renaming,
    // not by copying its items in.
    if (!scanner.fix) {
        auto wrongNamed = scanner.wrongNamedSets.find(fullName);
        if (wrongNamed != scanner.wrongNamedSets.end()) {
            record.fixableMissingRoms.clear();
            for (const auto& copy : wrongNamed->second)
                if (scanner.wrongNamedDiskContainers.count(copy.first)) {
                    record.fixableMissingDisks.clear();
                    break;
                }
        }
    }
}

}  // namespace

void Scanner::updateMissingInformation() {
    auto log = getLogger();
    log->info("update missing information");
    // What stays missing of each looked-up set, kept apart until the pool is done.
    struct StillMissing {
        const MachinePtr* view;
        MachineScanResult* record;
        StillMissingRoms roms;
        StillMissingDisks disks;
    };
    std::vector<StillMissing> stillMissing;
    const auto& views = viewBuilder->views;
    // Room for every set: the tasks keep pointers into it.
    stillMissing.reserve(views.size());
    progressBar->init(views.size());
    // Tasks read the records of other sets: all of them exist before the first task.
    for (const auto& [fullName, view] : views) machineResults.try_emplace(fullName);
    {
        ThreadPool pool(scan::stagePoolSize(*this));
        // A lookup is too short to be worth a task of its own.
        BatchedSubmitter batches(
            pool, log, stillMissing, scan::setBatchSize,
            [](const StillMissing& set) { return "looking up what " + (*set.view)->getFullName() + " lacks"; },
            [this](StillMissing& set) {
                lookUpMissing(*this, *set.view, *set.record, set.roms, set.disks);
                progressBar->step(updateStepText);
            });
        for (const auto& [fullName, view] : views) {
            if (cancelHandler->isCancelled()) break;
            auto& record = machineResults.find(fullName)->second;
            if (record.wholeSetMissing || !record.missingRoms.empty() || !record.missingDisks.empty() ||
                !record.missingSamples.empty()) {
                stillMissing.push_back({&view, &record, {}, {}});
                batches.added();
            } else {
                progressBar->step(updateStepText);
            }
        }
        batches.flush();
        failedTasks += pool.finish();
    }

    // A set whose archive is the datfile in use (or holds the run's result
    // files) is never written there: nothing supplies what it lacks, which
    // stays missing, as the fixdat lists it.
    std::optional<RunFilePlaces> runFiles;
    for (auto& still : stillMissing) {
        auto& record = *still.record;
        const auto& view = *still.view;
        const auto places = romSetLocations.find(view->getFullName());
        const auto location = preferredRomPaths.find(view->getFullName());
        if (record.fixableMissingRoms.empty() || places == romSetLocations.end() ||
            location == preferredRomPaths.end() || location->second.empty())
            continue;
        if (!runFiles) runFiles = runFilePlaces();
        // Only where a run file stands among its places is its archive looked for.
        if (std::none_of(places->second.begin(), places->second.end(),
                         [&](const std::string& place) { return !runFiles->note(FileInfo({}, place)).empty(); }))
            continue;
        const auto destination = determineDestinationPath(view, location->second, FixKind::Roms);
        if (destination.archive.empty() || runFiles->note(FileInfo({}, destination.archive)).empty()) continue;
        for (const auto& [name, fixable] : record.fixableMissingRoms) still.roms.try_emplace(name, fixable.item);
        record.fixableMissingRoms.clear();
        if (still.roms.size() == view->getRoms().size() && view->getDisks().empty()) record.wholeSetMissing = true;
    }

    // Loose files of the rom paths that supply items, once or several times;
    // the fixes move a file that supplies one item only.
    usedRomSourceFiles.clear();
    sharedRomSourceFiles.clear();
    usedDiskSourceFiles.clear();
    sharedDiskSourceFiles.clear();
    std::set<std::string> sourceFolders;
    for (const auto& path : addPaths)
        if (!path.empty()) sourceFolders.insert(path.string());
    // Without a backup path nothing lies below it (an empty prefix would match every file).
    if (!backupPath.empty()) sourceFolders.insert(backupPath.string());
    // A file a link of the collection leads to is copied, never moved: the
    // link would lead nowhere.
    std::optional<KeptPlaces> kept;
    auto keptLeadsTo = [&](const std::string& name) {
        if (!kept) kept = collectionPlaces();
        return kept->lostBy(name).has_value();
    };
    auto noteSource = [&](const FileInfo& source, std::set<std::string>& used, std::set<std::string>& shared) {
        // A file a set keeps (one it holds under a wrong name) is copied, never moved away.
        if (source.tag == FileTag::ValidSet || source.keep) return;
        for (const auto& folder : sourceFolders)
            if (source.name.rfind(folder, 0) == 0) return;
        if (used.count(source.name) || keptLeadsTo(source.name)) shared.insert(source.name);
        used.insert(source.name);
    };
    for (const auto& [fullName, record] : machineResults) {
        for (const auto& [name, fixable] : record.fixableMissingDisks)
            noteSource(fixable.source, usedDiskSourceFiles, sharedDiskSourceFiles);
        for (const auto& [name, fixable] : record.fixableMissingRoms)
            if (fixable.source.archivePath.empty())
                noteSource(fixable.source, usedRomSourceFiles, sharedRomSourceFiles);
    }

    for (auto& still : stillMissing) {
        still.record->missingRoms = std::move(still.roms);
        still.record->missingDisks = std::move(still.disks);
    }
}

void Scanner::findRomInValidSets(const std::string& setName, const std::shared_ptr<Rom>& rom) {
    // Only a set found in the rom paths supplies anything.
    if (romSetLocations.empty()) return;
    const auto& builder = *viewBuilder;
    auto refs = builder.romsByCrc.find(rom->getCrc());
    if (refs == builder.romsByCrc.end()) return;
    const auto itemKey = makeItemKey(setName, *rom);
    for (const auto& ref : refs->second) {
        const auto other = ref.view->getFullName();
        auto [locations, record] = supplyingSet(*this, other);
        if (!locations) continue;
        auto copy = ref.view->getRom(ref.index);
        if (other == setName && pathsEqual(copy->getName(), rom->getName())) continue;
        if (copy->getSize() != rom->getSize() || copy->getSha1() != rom->getSha1()) continue;
        if (record && record->missingRoms.count(copy->getName())) continue;
        for (const auto& location : *locations) {
            FileInfo source;
            if (fs::is_directory(locationStatus(location))) {
                auto file = fs::path(location) / copy->getName();
                // Lacking the right name, the folder may hold the rom under a wrong one.
                if (!fs::exists(file) && !heldUnderWrongName(record, &MachineScanResult::wrongNamedRoms, copy))
                    continue;
                source = FileInfo({}, file.string(), true, true, FileTag::ValidSet);
            } else {
                source = FileInfo(location, copy->getName(), true, true, FileTag::ValidSet);
            }
            if (record) source = preferWrongNamedEntry(record->wrongNamedRoms, copy->getName(), source);
            addFixSource(itemKey, source);
        }
    }
}

void Scanner::findDiskInValidSets(const std::string& setName, const std::shared_ptr<Disk>& disk) {
    if (romSetLocations.empty()) return;
    const auto& builder = *viewBuilder;
    const auto& copies = scan::copiedDisks(builder, disk->getSha1());
    if (copies.empty()) return;
    const auto itemKey = makeItemKey(setName, disk->getName());
    for (const auto& ref : copies) {
        const auto other = ref.view->getFullName();
        auto [locations, record] = supplyingSet(*this, other);
        if (!locations) continue;
        auto copy = ref.view->getDisk(ref.index);
        if (other == setName && pathsEqual(copy->getName(), disk->getName())) continue;
        if (record && record->missingDisks.count(copy->getName())) continue;
        for (const auto& location : *locations) {
            // Disk images are taken from set folders only, never from archives.
            if (!fs::is_directory(locationStatus(location))) continue;
            auto file = fs::path(location) / copy->getName();
            if (!fs::exists(file) && !heldUnderWrongName(record, &MachineScanResult::wrongNamedDisks, copy)) continue;
            FileInfo source({}, file.string(), true, true, FileTag::ValidSet);
            if (record) source = preferWrongNamedEntry(record->wrongNamedDisks, copy->getName(), source);
            addFixSource(itemKey, source);
        }
    }
}

std::shared_ptr<FileInfo> Scanner::chooseFixSource(const std::string& itemKey, const std::string& setName) {
    // "/alpha/" for the set alpha, "/list1/beta/" for the software "list1#beta".
    std::string fragment = "/";
    for (const auto& part : splitString(setName, "#")) {
        if (part.empty()) continue;
        fragment += part + "/";
    }
    fragment = toLower(fragment);

    std::lock_guard lock(fixSourcesMutex);
    auto found = fixSourcesByItem.find(itemKey);
    if (found == fixSourcesByItem.end() || found->second.empty()) return nullptr;
    for (const auto& source : found->second) {
        std::string container;
        if (!source->archivePath.empty()) {
            fs::path archive(source->archivePath);
            container = (archive.parent_path() / archive.stem()).string();
        } else {
            container = source->name;
        }
        container += "/";
        if (pathKey(toLower(container)).find(fragment) != std::string::npos) return source;
    }
    return found->second.front();
}

}  // namespace kavrin
