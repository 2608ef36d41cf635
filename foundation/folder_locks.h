#pragma once
// Locks that keep two runs off one collection: a run that changes files in a
// folder holds it exclusively, a run that only reads it holds it shared.
//
// A folder's lock is an flock on a file named after the folder's device and
// inode in one machine-wide lock folder, so nothing is written into the
// user's folders and read-only folders lock as well. Every lock file is
// opened anew, so two runs of one process conflict like two processes do.
// A folder's ancestors are held shared as well: a run on a folder and a run
// on a folder inside it meet there (a reader of a folder does not see a
// writer inside it: it changes nothing). Locks are taken without waiting, so no
// run ever blocks on another.
#include <filesystem>
#include <string>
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
    std::vector<int> descriptors_;
};

// The machine-wide folder of the lock files.
std::filesystem::path folderLockDirectory();

}  // namespace kavrin
