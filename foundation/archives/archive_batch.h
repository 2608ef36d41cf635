#pragma once
// The form in which every archive takes a batch of member names or pairs:
// sorted in path order, repeats (equal as paths) dropped.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/archives/archive.h"
#include "foundation/common/logging.h"
#include "foundation/common/path_key.h"

namespace kavrin {

namespace batch_detail {
inline std::string_view key(const std::string& name) { return name; }
inline std::string_view key(const std::filesystem::path& path) { return path.native(); }
}  // namespace batch_detail

inline void sortBatch(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end(), PathKeyLess{});
    names.erase(std::unique(names.begin(), names.end(), PathKeyEqual{}), names.end());
}

// Pairs by their first part, then their second (NamePair, ExtractPair, AddPair).
template <class Pair>
void sortBatch(std::vector<Pair>& pairs) {
    using batch_detail::key;
    std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
        const int c = comparePaths(key(a.first), key(b.first));
        return c != 0 ? c < 0 : comparePaths(key(a.second), key(b.second)) < 0;
    });
    pairs.erase(std::unique(pairs.begin(), pairs.end(),
                            [](const Pair& a, const Pair& b) {
                                return pathsEqual(key(a.first), key(b.first)) &&
                                       pathsEqual(key(a.second), key(b.second));
                            }),
                pairs.end());
}

// True when removing `names` (a sorted batch) from an archive listed as
// `listing` (listed name -> entry) takes at least one member and leaves
// nothing but folder entries: such an archive holds no file and is empty.
// Only a listing that succeeded counts: a failed one looks empty.
template <class Listing>
bool removalEmptiesArchive(const Listing& listing, const std::vector<std::string>& names) {
    auto named = [&](const std::string& name) {
        return std::binary_search(names.begin(), names.end(), name, PathKeyLess{});
    };
    bool takesOne = false;
    for (const auto& [name, entry] : listing) {
        if (named(name)) takesOne = true;
        else if (!entry->isDirectory()) return false;
    }
    return takesOne;
}

struct ArchiveDeletion {
    bool deleted = false;  // the file was there and is gone now
    bool failed = false;   // it stays: another file, changed since it was read, or refused
};

// Deletes an archive file that a removal empties, through `remove` (the
// door handed in) and only while it is the file read in `read`. One that was
// not there, or that stays, is logged as "can't remove {} due to {}".
inline ArchiveDeletion deleteArchiveFile(const std::filesystem::path& path, const std::optional<SourceState>& read,
                                         const RemoveFile& remove, const Logger& logger) {
    ArchiveDeletion result;
    std::string reason = NoDoorHanded;
    bool gone = false;
    result.deleted = remove && remove(path, read, reason, gone);
    result.failed = !result.deleted && !gone;
    if (!result.deleted)
        logger->error("can't remove {} due to {}", path.string(), gone ? "it is no longer there" : reason);
    return result;
}

// Extraction and adding pairs that carry members through numbered files of
// `tempFolder`: a member name never decides where a temporary file lands.
inline void makeTransitPairs(const std::vector<NamePair>& names, const std::filesystem::path& tempFolder,
                             std::vector<ExtractPair>& extract, std::vector<AddPair>& add) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::filesystem::path temp = tempFolder / ("member" + std::to_string(i));
        extract.emplace_back(names[i].first, temp);
        add.emplace_back(temp, names[i].second);
    }
}

}  // namespace kavrin
