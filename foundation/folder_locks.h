#pragma once
// Locks that keep two runs off one collection: a run that changes files in a
// folder holds it exclusively, a run that only reads it holds it shared.
//
// A folder's lock is an flock on a file named after the folder's device and
// inode in the user's own lock folder, so nothing is written into the
// collection, read-only folders lock as well, and no other user can see or
// hold these locks. Every lock file is opened anew, so two runs of one
// process conflict like two processes do. A folder's ancestors are held
// shared as well: a run on a folder and a run on a folder inside it meet
// there (a reader of a folder does not see a writer inside it: it changes
// nothing). Locks are taken without waiting, so no run ever blocks on
// another. A lock file goes with its last holder, and those of killed runs
// with the next run's locks.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kavrin {

enum class FolderAccess { Read, Write };

struct FolderUse {
    std::filesystem::path folder;
    FolderAccess access = FolderAccess::Read;
};

// The locks of one run, released when the object goes.
class FolderLocks {
public:
    FolderLocks() = default;
    ~FolderLocks();
    FolderLocks(const FolderLocks&) = delete;
    FolderLocks& operator=(const FolderLocks&) = delete;

    // Takes the locks of every folder that exists (a folder named twice is
    // locked once, with the stronger access), or none of them. On failure
    // `failure` says which folder, and whether another run holds it.
    bool acquire(const std::vector<FolderUse>& uses, std::string& failure);
    void release();

private:
    void dropHeld(bool removeUnshared);

    int directory_ = -1;
    // Descriptor and name of every lock file held.
    std::vector<std::pair<int, std::string>> held_;
};

// The user's folder of lock files: "kavrin" in the session's runtime folder
// ($XDG_RUNTIME_DIR, else /run/user/<uid>) when that is the user's alone,
// else /tmp/kavrin-<uid>.
std::filesystem::path folderLockDirectory();

// Opens a folder that must belong to this user alone, making it with mode
// 0700 when it is missing; never through a link. -1 with the reason in
// `failure` when it is a link or no folder, another user's, or open to
// others; its mode is never changed.
int openPrivateFolder(const std::filesystem::path& folder, std::string& failure);

}  // namespace kavrin
