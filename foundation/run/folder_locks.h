#pragma once
// Locks that keep two runs off one collection: a run that changes files in a
// folder holds it exclusively, a run that only reads it holds it shared.
//
// A folder's lock is an flock on a file named after the folder's device and
// inode in the user's own lock folder, so a folder that is only read gets
// nothing written into it, read-only folders lock as well, and no other user
// can see or hold these locks. Every lock file is opened anew, so two runs of
// one process conflict like two processes do. A folder's ancestors are held
// shared as well: a run on a folder and a run on a folder inside it meet
// there (a reader of a folder does not see a writer inside it: it changes
// nothing). Locks are taken without waiting, so no run ever blocks on
// another. A lock file goes with its last holder, and those of killed runs
// with the next run's locks.
//
// A run that changes a folder also holds the file ".kavrin-lock" inside it
// exclusively, so that runs of other users who may change it are kept off
// as well. Only those who can write the folder can make that file, and it
// is made writable for them alone and opened for writing: a user who can't
// change the folder can't hold it. The file goes when the run ends, or is
// stopped; one left by a killed run holds nothing (the kernel ends an flock
// with its process), and the walks pass it over. A file of that name with
// something in it is a user's: it is held as well, and never removed. One
// the run made and can't remove at its end (its folder was made read-only
// meanwhile) is a change of the run's that failed, told and counted.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/common/logging.h"
#include "foundation/run/changed_folders.h"
#include "foundation/run/failed_changes.h"
#include "foundation/run/run_outcome.h"

namespace kavrin {

// The lock file inside a folder that a run changes.
inline constexpr std::string_view FolderLockFileName = ".kavrin-lock";

enum class FolderAccess { Read, Write };

struct FolderUse {
    std::filesystem::path folder;
    FolderAccess access = FolderAccess::Read;
    bool operator==(const FolderUse&) const = default;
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
    // Ends the run's hold on the lock files inside the folders it changed,
    // before the run tells its count of failed changes: each one it made and
    // can't remove has an error line and counts as one. The locks in the lock
    // folder stay until release().
    void releaseInside(const Logger& log, FailedChanges& failed);
    // How a run whose acquire failed ends: another run holds a folder, or no
    // lock folder can be used at all.
    RunOutcome failureOutcome() const { return lockFolderUnusable_ ? RunOutcome::LockFolderUnusable : RunOutcome::FolderHeld; }

    // A lock file held inside a changed folder: its descriptor, the
    // folder's, whether the run may remove it when it ends, whether the run
    // made it, and the folder's path.
    struct Inside {
        int file = -1;
        int folder = -1;
        bool removable = true;
        bool made = false;
        std::filesystem::path path;
    };
    // 0, or the error of a removal that failed.
    static int removeInsideFile(const Inside& inside);

private:
    void dropHeld(bool removeUnshared);
    bool lockInside(const std::filesystem::path& folder, const std::filesystem::path& shown, std::string& failure);
    void dropInside(const Logger* log = nullptr, FailedChanges* failed = nullptr);

    int directory_ = -1;
    bool lockFolderUnusable_ = false;
    // Told to the watches of runs that hold folders.
    bool watchedRun_ = false;
    // Descriptor and name of every lock file held.
    std::vector<std::pair<int, std::string>> held_;
    std::vector<Inside> inside_;
    // The folders changed, opened as given, for the door while they are held.
    std::vector<std::unique_ptr<ChangedFolder>> changed_;
};

// What lives as long as the runs that hold folders (the run's journal and
// the record of the run's own steps, which lie above this library): `begin`
// is called with the folders the run changes once it holds its folders,
// `end` as it lets them go, before its locks are dropped.
void watchHeldRuns(void (*begin)(const std::vector<std::filesystem::path>& changed), void (*end)());

// For a stop (the process ends next): removes the lock files that this
// process's runs made inside the folders they change, as the run's end
// would; their locks end with the process. Answers how many were held.
int removeFolderLockFilesAtStop();

// The places for the user's folder of lock files, in the order they are
// tried: "kavrin" in the session's runtime folder ($XDG_RUNTIME_DIR, else
// /run/user/<uid>) when that is the user's alone; "locks" in the user's
// state folder (userStateFolder) where there is one; /tmp/kavrin-<uid>.
std::vector<std::filesystem::path> folderLockCandidates();

// "kavrin" in the user's state folder, which a reboot keeps:
// $XDG_STATE_HOME where it is set (an absolute path), whatever the home
// folder is; else ~/.local/state when the home folder is the user's; empty
// when it is not.
std::filesystem::path userStateFolder();
// Whether the environment names the state folder (XDG_STATE_HOME holds an
// absolute path).
bool stateFolderNamed();

// Makes the missing folders above `folder`, for the user alone; false with
// the failing step in `failure`.
bool makePrivateParents(const std::filesystem::path& folder, std::string& failure);

// The first of the candidates that is a usable lock folder (made when
// missing), or, when none is, the first candidate.
std::filesystem::path folderLockDirectory();

// Opens a folder that must belong to this user alone, making it with mode
// 0700 when it is missing; never through a link. -1 with the reason in
// `failure` when it is a link or no folder, another user's, or open to
// others; its mode is never changed.
int openPrivateFolder(const std::filesystem::path& folder, std::string& failure);

}  // namespace kavrin
