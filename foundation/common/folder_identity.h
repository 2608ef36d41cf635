#pragma once
// Folders compared by what they are, not by how they are written: a folder
// reached through a symbolic link or a bind mount is the folder itself. A
// folder is known by the device and inode of itself and of every folder
// above it; above the root of a bind mount that shows a folder from inside
// a file system, the folders above that folder where the file system is
// mounted in full count as well.
//
// Every check of a run that keeps two folders apart (scan, fix, rebuild,
// dir2dat, in the console and the GUI) asks here, so that two spellings of
// one folder never pass as two folders.
#include <sys/types.h>

#include <compare>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace kavrin {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// The identity of what the path leads to (links followed); none when
// nothing is there.
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);

// Folders known by their identities, for tests of many paths against them.
class FolderIdentities {
public:
    FolderIdentities() = default;
    explicit FolderIdentities(const std::vector<std::filesystem::path>& folders);
    // True when `path` is one of the folders or lies inside one, however
    // either is reached, or as written. A path that does not exist yet is
    // taken where its nearest existing folder is.
    bool contains(const std::filesystem::path& path) const;

private:
    struct MountTable;
    std::vector<std::filesystem::path> written_;
    mutable std::shared_ptr<MountTable> mounts_;
    std::set<FileIdentity> identities_;
};

// True when `inner` is `outer` or lies inside it (see FolderIdentities).
bool sameOrInsideFolder(const std::filesystem::path& inner, const std::filesystem::path& outer);

// True when the two paths name one folder (or one file): equal as written,
// or of one identity.
bool samePlace(const std::filesystem::path& a, const std::filesystem::path& b);

// Each place once, in the given order: a later path naming the place of an
// earlier one (a folder given twice, however written) is dropped.
void takeEachPlaceOnce(std::vector<std::filesystem::path>& paths);

// True when removing `removed` would take away the file that `kept` names:
// one identity reached through one name, as through a link or a bind mount
// of a folder above it. A second hard link of a file is a name of its own.
bool sameDirectoryEntry(const std::filesystem::path& removed, const std::filesystem::path& kept);

}  // namespace kavrin
