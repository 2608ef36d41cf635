// Places every selected set that the path walk did not find: the rom path
// for its rom set, the rom path for its CHD folder and the sample path for
// its sample set, from where its kind, its destination folder and its
// relatives already lie. Sets that were found keep where they were found.
#include <filesystem>

#include "model/machine.h"
#include "model/view_builder.h"
#include "scanner/path_statistics.h"
#include "scanner/result_xml.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// The empty string answers both for no path and for several: only a single path tells where a kind
// of set belongs.
std::string onlyElement(const PathSet& paths) { return paths.size() == 1 ? *paths.begin() : std::string(); }

// A missing name gives the empty string, so callers can test the answer with empty() and the map
// gains no entry.
std::string lookup(const PreferredPathMap& map, const std::string& key) {
    auto found = map.find(key);
    return found == map.end() ? std::string() : found->second;
}

// Bios sets are known by their set name, for the bios itself and its users.
std::string biosName(const Machine& machine) { return datMachineName(machine); }

}  // namespace

// Takes the statistics of the found sets, then gives each view its missing paths. Placed paths go
// into the same maps as the found ones, so a set placed early can guide a relative placed later,
// while the statistics stay as they were.
void Scanner::determinePreferredPaths() {
    getLogger()->info("determine preferred path for machines");
    // determinePreferredRomPath reads this member for CHD folders, so it must be settled before
    // the loop. It is cleared first because nothing is assigned when the disk paths are none or
    // several, and a value from an earlier run would remain.
    auto& uniqueDiskPath = preferredPathScratch;
    uniqueDiskPath.clear();
    PathSet diskPaths;
    for (const auto& [name, path] : preferredDiskPaths) diskPaths.insert(path);
    if (diskPaths.size() == 1) uniqueDiskPath = *diskPaths.begin();

    // Both are taken before any set is placed, so a decision never feeds the
    // statistics of the next one.
    PathStatistics romStatistics;
    PathStatistics sampleStatistics;
    collectPathStatistics(preferredRomPaths, romStatistics);
    collectPathStatistics(preferredSamplePaths, sampleStatistics);

    progressBar->init(viewBuilder->views.size());
    for (const auto& [fullName, view] : viewBuilder->views) {
        // Sets not reached before a cancel simply get no entry in the preferred maps.
        if (cancelHandler->isCancelled()) break;
        determinePreferredPath(view, romStatistics, sampleStatistics);
        progressBar->step("determine preferred paths");
    }
}

// Each found set is filed under the first branch that fits. A mechanical set that uses a bios
// therefore counts for that bios alone, neither for the mechanical paths nor for the default
// counts.
void Scanner::collectPathStatistics(const PreferredPathMap& locations, PathStatistics& statistics) const {
    for (const auto& [fullName, path] : locations) {
        auto found = viewBuilder->views.find(fullName);
        // A location whose name has no view tells nothing about its kind and is left out of the
        // counts.
        if (found == viewBuilder->views.end()) continue;
        const auto& view = *found->second;
        if (view.isBios()) {
            statistics.biosPaths.insert(path);
            statistics.biosSetPaths[biosName(view)].insert(path);
        } else if (view.hasBios() && view.getBios()) {
            // Filed under the name of the bios, not of the set itself: a bios in /r1 with a user
            // in /r2 has two paths and so gets no entry in biosPathByName.
            statistics.biosSetPaths[biosName(*view.getBios())].insert(path);
        } else if (view.isDevice()) {
            statistics.devicePaths.insert(path);
        } else if (view.isMechanical()) {
            statistics.mechanicalPaths.insert(path);
        } else {
            ++statistics.defaultPathCounts[path];
        }
    }
    statistics.biosPath = onlyElement(statistics.biosPaths);
    statistics.devicePath = onlyElement(statistics.devicePaths);
    statistics.mechanicalPath = onlyElement(statistics.mechanicalPaths);
    for (const auto& [name, paths] : statistics.biosSetPaths)
        if (paths.size() == 1) statistics.biosPathByName.emplace(name, *paths.begin());
    // Set only if all ordinary sets lie in one path; kindRule then uses it as its last resort for
    // sets of every kind.
    if (statistics.defaultPathCounts.size() == 1) statistics.defaultPath = statistics.defaultPathCounts.begin()->first;

    std::uint64_t maximum = 0;
    std::vector<std::string> tied;
    // With counts a:2, b:5, c:5 the path b clears the list and becomes the most used, and c is
    // listed as tied. With no counts mostUsedPath stays empty, and the callers fall back to the
    // first configured path.
    for (const auto& [path, count] : statistics.defaultPathCounts) {
        if (count > maximum) {
            statistics.mostUsedPath = path;
            maximum = count;
            tied.clear();
        } else if (count == maximum) {
            tied.push_back(path);
        }
    }
    // Among equally used paths, one that holds no CHD set is preferred.
    if (!tied.empty()) {
        // The first of the equals is not in the list yet. Added last, it wins whenever it holds no
        // CHD set, since the loop below keeps the last path that passes; if all of them hold CHD
        // sets, it stays chosen as well.
        tied.push_back(statistics.mostUsedPath);
        PathSet diskPaths;
        for (const auto& [name, path] : preferredDiskPaths) diskPaths.insert(path);
        for (const auto& path : tied)
            if (!diskPaths.count(path)) statistics.mostUsedPath = path;
    }
}

void Scanner::determinePreferredPath(const std::shared_ptr<Machine>& view, const PathStatistics& romStatistics,
                                     const PathStatistics& sampleStatistics) {
    auto fullName = view->getFullName();
    // The right side is evaluated before operator[] inserts the name, so the set still has no
    // entry while its path is worked out. destinationWalk and the rules for relatives test for
    // that entry.
    if (!samplePaths.empty() && !view->getSamples().empty() && !preferredSamplePaths.count(fullName))
        preferredSamplePaths[fullName] = determinePreferredSamplePath(view, sampleStatistics);
    if (!romPaths.empty() && !view->getRoms().empty() && !preferredRomPaths.count(fullName))
        preferredRomPaths[fullName] = determinePreferredRomPath(view, romStatistics, false);
    // Runs after the rom set was placed, so a set with roms already has its entry in
    // preferredRomPaths here.
    if (!romPaths.empty() && !view->getDisks().empty() && !preferredDiskPaths.count(fullName))
        preferredDiskPaths[fullName] = determinePreferredRomPath(view, romStatistics, true);
}

namespace {

// The rules every kind of location shares: where all bios, mechanical,
// device or ordinary sets lie. Answers empty when none applies.
std::string kindRule(const Machine& view, const PathStatistics& statistics) {
    if (view.isBios() && !statistics.biosPath.empty()) return statistics.biosPath;
    if (view.isBios()) {
        // Reached when the bios sets lie in no path or in several. The entry may come from users
        // alone: a bios not found, whose users all lie in /r2, goes to /r2.
        auto found = statistics.biosPathByName.find(biosName(view));
        if (found != statistics.biosPathByName.end()) return found->second;
    }
    if (view.hasBios() && view.getBios()) {
        auto found = statistics.biosPathByName.find(biosName(*view.getBios()));
        if (found != statistics.biosPathByName.end()) return found->second;
    }
    if (view.isMechanical() && !statistics.mechanicalPath.empty()) return statistics.mechanicalPath;
    if (view.isDevice() && !statistics.devicePath.empty()) return statistics.devicePath;
    if (!statistics.defaultPath.empty()) return statistics.defaultPath;
    return {};
}

// Walks the set's destination folder upwards; the highest level that a path
// of the wanted kind already holds decides.
std::string destinationWalk(const ViewBuilder& viewBuilder, const std::string& destination,
                            const PreferredPathMap& decided, const std::string& fullName, bool samplePath,
                            std::string result) {
    // The leading "." gives the key form of destinationFolders: for a/b the walk looks up "./a/b/"
    // and then "./a/".
    auto current = fs::path(".") / destination;
    while (!decided.count(fullName)) {
        auto finds = viewBuilder.destinationFolders.find(current.string() + "/");
        if (finds != viewBuilder.destinationFolders.end()) {
            for (const auto& [path, isSamplePath] : finds->second) {
                // The walk lists rom and sample paths together, so the flag must match; the first
                // match of a level is taken.
                if (isSamplePath == samplePath) {
                    // No return here: a hit at "./a/" still has to replace one at "./a/b/".
                    result = path;
                    break;
                }
            }
        }
        auto parent = current.parent_path();
        // Stops below the root, whose key would fit every set; the other two tests end the loop
        // for paths that cannot get shorter.
        if (parent == "." || parent.empty() || parent == current) break;
        current = parent;
    }
    return result;
}

}  // namespace

std::string Scanner::determinePreferredRomPath(const std::shared_ptr<Machine>& view,
                                               const PathStatistics& statistics, bool forDisks) const {
    // The fallback that the later rules replace: the most used path, or the first rom path when no
    // ordinary set was found.
    auto result = statistics.mostUsedPath.empty() && !romPaths.empty() ? romPaths.front().string()
                                                                       : statistics.mostUsedPath;
    const auto& uniqueDiskPath = preferredPathScratch;
    if (forDisks && !uniqueDiskPath.empty()) return uniqueDiskPath;
    if (auto byKind = kindRule(*view, statistics); !byKind.empty()) return byKind;
    // With a single rom path there is nothing to weigh, so destination and relatives are not
    // consulted.
    if (romPaths.size() < 2) return result;

    auto fullName = view->getFullName();
    auto destination = lookup(viewBuilder->destinations, fullName);
    // A set with a destination is settled by the walk alone; its relatives count only when it has
    // none.
    if (!destination.empty())
        return destinationWalk(*viewBuilder, destination, preferredRomPaths, fullName, false, result);

    // Relatives: later rules replace earlier ones, so the last device with a
    // place wins over the bios, the bios over the clones, the clones over the
    // parent.
    if (view->isClone() && view->getParent()) {
        // A parent that is neither found nor placed yet gives the empty string and leaves the
        // result as it is.
        auto parentPath = lookup(preferredRomPaths, view->getParent()->getFullName());
        if (!parentPath.empty()) result = parentPath;
    }
    if (!preferredRomPaths.count(fullName)) {
        if (view->hasClones())
            for (const auto& clone : view->getClones())
                if (auto path = lookup(preferredRomPaths, clone->getFullName()); !path.empty()) result = path;
        if (view->hasBios() && view->getBios())
            if (auto path = lookup(preferredRomPaths, view->getBios()->getFullName()); !path.empty()) result = path;
        if (view->hasDevices())
            for (const auto& device : view->getDevices())
                if (auto path = lookup(preferredRomPaths, device->getFullName()); !path.empty()) result = path;
    }
    return result;
}

// Same order of rules as for rom sets, but over the sample maps, and with only the sample parent
// and sample clones as relatives.
std::string Scanner::determinePreferredSamplePath(const std::shared_ptr<Machine>& view,
                                                  const PathStatistics& statistics) const {
    auto result = statistics.mostUsedPath.empty() && !samplePaths.empty() ? samplePaths.front().string()
                                                                          : statistics.mostUsedPath;
    if (auto byKind = kindRule(*view, statistics); !byKind.empty()) return byKind;
    if (samplePaths.size() < 2) return result;

    auto fullName = view->getFullName();
    auto destination = lookup(viewBuilder->destinations, fullName);
    if (!destination.empty())
        return destinationWalk(*viewBuilder, destination, preferredSamplePaths, fullName, true, result);

    if (view->isSampleClone() && view->getSampleParent()) {
        auto parentPath = lookup(preferredSamplePaths, view->getSampleParent()->getFullName());
        if (!parentPath.empty()) result = parentPath;
    }
    // A clone with a place replaces the parent's answer, and among several clones the last one
    // with a place wins.
    if (!preferredSamplePaths.count(fullName) && view->hasSampleClones())
        for (const auto& clone : view->getSampleClones())
            if (auto path = lookup(preferredSamplePaths, clone->getFullName()); !path.empty()) result = path;
    return result;
}

}  // namespace kavrin
