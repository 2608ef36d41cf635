#pragma once
// The datfile library: one entry per folder and datfile below "datfiles",
// and the cache "profiles.xml" that keeps each datfile's header texts so
// that a refresh reads a header again only when the file changed.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace kavrin {

struct DirFile {
    // A folder or file found on disk; a status or time that cannot be read throws.
    explicit DirFile(const std::filesystem::directory_entry& entry);
    // A file entry as the cache keeps it.
    DirFile(std::filesystem::path path, std::uint64_t size, std::string date);

    bool isDirectory = false;
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::string date;
    std::string datName;
    std::string datVersion;
    std::string datDescription;
    std::string id;
    bool cached = true;
    int status = 0;
};
using DirFilePtr = std::shared_ptr<DirFile>;

// A file name the library takes as a datfile: ".dat" or ".xml", in any letter case.
bool isDatfileName(const std::filesystem::path& name);
// A random version-4 UUID text; new for every entry, never stored.
std::string makeEntryId();
// The last write time as local "%Y-%m-%d %H:%M:%S"; "-" when it cannot be converted.
std::string formatFileDate(const std::filesystem::path& path);
// A path's place in the library: its path below root with "/" between
// names ("arcade/mame.xml"); empty for root.
std::string libraryPathKey(const std::filesystem::path& root, const std::filesystem::path& path);
// The entry's place in the library (its path's).
inline std::string libraryEntryKey(const std::filesystem::path& root, const DirFile& entry) {
    return libraryPathKey(root, entry.path);
}
// Adds the entry's element below its folders' elements (made when missing).
pugi::xml_node appendEntryElement(pugi::xml_node root, const DirFile& entry, const std::string& key);
// The file entries at and below one cache element, their paths below base.
void readCacheNode(const pugi::xml_node& element, const std::filesystem::path& base, std::vector<DirFilePtr>& out);
// The whole cache of the entries still cached, written in their order; false when it could not be written.
bool saveProfilesCache(const std::filesystem::path& file, const std::filesystem::path& root,
                       const std::vector<DirFilePtr>& entries);
// The cached file entries of a cache file, their paths below root; none when it is missing or does not parse.
std::vector<DirFilePtr> readProfilesCache(const std::filesystem::path& file, const std::filesystem::path& root);

}  // namespace kavrin
