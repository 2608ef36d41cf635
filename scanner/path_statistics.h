#pragma once
// Where the path walk found the sets of each kind: the basis on which the
// preferred-path stage places the sets it did not find.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "foundation/common/path_key.h"

namespace kavrin {

using PathSet = std::set<std::string, PathKeyLess>;

struct PathStatistics {
    PathSet devicePaths;
    PathSet biosPaths;
    PathSet mechanicalPaths;
    // Ordered, so that ties are always met in the same order.
    std::map<std::string, std::uint64_t, PathKeyLess> defaultPathCounts;
    // Bios set name -> paths holding that bios or a set that uses it.
    std::unordered_map<std::string, PathSet> biosSetPaths;
    std::string devicePath;
    std::string biosPath;
    std::string mechanicalPath;
    std::string defaultPath;
    std::string mostUsedPath;
    std::unordered_map<std::string, std::string> biosPathByName;
};

}  // namespace kavrin
