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
#include <string>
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

// Where something is mounted now, as the system's table of mounts says.
std::vector<std::filesystem::path> mountPoints();

// What keeps the folder from being used at all, as the end of its error line:
// "does not exist", "can't be reached due to Permission denied" (a folder on
// the way its user can't enter), "is not a folder"; empty when it is a folder.
std::string folderProblem(const std::filesystem::path& folder);

// What keeps a run from reading the folder it is given, as the end of its
// error line ("does not exist", "is not a folder", "can't be read due to
// Permission denied"); empty when the folder can be listed and entered.
std::string folderReadProblem(const std::filesystem::path& folder);

// The folders of one run's checks as they are when the checks begin: the
// mount table is read once, and every folder's identity and the identities
// above it are looked up once, so that checking many paths against each
// other costs in the number of paths, not in their pairs times the mounts.
// Shared between threads.
class FolderSnapshot {
public:
    FolderSnapshot();
    ~FolderSnapshot();
    FolderSnapshot(const FolderSnapshot&) = delete;
    FolderSnapshot& operator=(const FolderSnapshot&) = delete;

    // True when `inner` is `outer` or lies inside it, however either is
    // reached (a symbolic link, a bind mount of it or of a folder above it,
    // a bind mount of it inside `outer`), or as written. A path that does
    // not exist yet is taken where its nearest existing folder is; a
    // symbolic link whose target is missing, where its target would be.
    bool inside(const std::filesystem::path& inner, const std::filesystem::path& outer) const;
    // True when the two paths name one folder (or one file).
    bool same(const std::filesystem::path& a, const std::filesystem::path& b) const;
    std::optional<FileIdentity> identity(const std::filesystem::path& path) const;
    // The identities of the folder that `path` names or would be made in,
    // of every folder above it, and of every folder it can be reached in.
    std::set<FileIdentity> lineage(const std::filesystem::path& path) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Folders known by their identities, for tests of many paths against them.
class FolderIdentities {
public:
    FolderIdentities() = default;
    explicit FolderIdentities(const std::vector<std::filesystem::path>& folders,
                              std::shared_ptr<const FolderSnapshot> snapshot = nullptr);
    // True when `path` is one of the folders or lies inside one (see
    // FolderSnapshot::inside).
    bool contains(const std::filesystem::path& path) const;

private:
    std::vector<std::filesystem::path> written_;
    std::shared_ptr<const FolderSnapshot> snapshot_;
    std::set<FileIdentity> identities_;
};

// True when `inner` is `outer` or lies inside it (see FolderSnapshot::inside):
// for one test; a run's checks share one FolderSnapshot.
bool sameOrInsideFolder(const std::filesystem::path& inner, const std::filesystem::path& outer);

// True when the two paths name one folder (or one file): equal as written,
// or of one identity.
bool samePlace(const std::filesystem::path& a, const std::filesystem::path& b);

// Each place once, in the given order: a later path naming the place of an
// earlier one (a folder given twice, however written) is dropped. With the
// run's snapshot, each identity is looked up once.
void takeEachPlaceOnce(std::vector<std::filesystem::path>& paths, const FolderSnapshot* folders = nullptr);

// True when removing `removed` would take away the file that `kept` names:
// one identity reached through one name, as through a link or a bind mount
// of a folder above it. A second hard link of a file is a name of its own.
bool sameDirectoryEntry(const std::filesystem::path& removed, const std::filesystem::path& kept);

}  // namespace kavrin
