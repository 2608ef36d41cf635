#pragma once
// The one door through which kavrin changes a user's collection.
//
// A user's file is any file or folder of the rom, sample, add and backup
// paths, a rebuild's sources and destination, and the Profiler's datfile
// folders. Nothing else in the program may remove, replace, rename, move or
// link such a file: no fs::remove, fs::rename, unlink or link on one outside
// foundation/files/. The program's own files (its temporary folders,
// settings, results) are not users' files.
//
// The door's parts:
// - here: removals (removeUserFile, removeUserMembers, removeEmptyFolder),
//   a replacement of a file that was backed up (replaceUserFile) or of an
//   archive rewritten (handDoorTo), renames (renameNoReplace of
//   rename_no_replace.h, below the archives so that their writers publish
//   a new archive by it too; renameLetterCase);
// - file_transfer.h: copies, moves and links of files and archive members
//   (transferFile, moveFileNoReplace, copyFileIntoPlace, copyArchiveEntries);
// - backup.h: copies into the backup path (backupFile, backupFiles);
// - folder_removal.h: a folder that was backed up, removed as far as what
//   it holds is what its backup read (removeBackedUpFolder).
// - run_journal.h: the run's journal, a note of each file before its
//   rename to a private name and of each temporary before it is made, that
//   a later run reads after a kill or a stop;
// - interrupted_runs.h: what an interrupted run left under a private name
//   or a temporary one, settled by the next run (settleInterruptedRuns);
// - own_steps.h: the record of the run's own steps, that tells them from
//   another program's change (noteOwnStep, ownStepsLead).
//
// How a file is removed or replaced, whatever asks for it:
// 1. A place the run keeps that would lose its data with the name (a link
//    of the collection that leads to it, a file bound there) keeps it: the
//    kept-places rule, its identities read now, not at an earlier walk.
// 2. The file is taken out of the user's sight atomically: renamed, never
//    over anything, to a private name in its own folder.
// 3. What bears the private name is compared with what was read: device,
//    inode, size, modification and change time. Where only the times differ
//    (a new link to it, a new mode, a touch) and its CRC is known, its bytes
//    decide; for a file that was backed up, the CRC of its copy is known.
//    A small file backed up has its bytes read aside in any case: a write in
//    place between the last look and the rename aside that keeps its size
//    and sets its times back shows only there, or in the kernel's watch of
//    the file: where its copy was made in the kernel with both watched
//    (change_watch.h), the watch is asked once the file is aside instead,
//    and the bytes decide only where it saw the file touched.
// 4. A removal that a backup allows checks that backup's copy: as placed,
//    or where its state moved, its bytes against the CRC it was placed with.
// 5. Only then is it removed. On a mismatch it goes back under its name and
//    the removal fails with the reason: another program's data is never
//    removed unseen. A kill at any moment leaves it under its name or under
//    the private name beside it, never gone.
// A move or a link checks that what arrived is what was checked, and a move
// across file systems removes its source by this protocol.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/archives/archive.h"
#include "foundation/archives/staged_archives.h"
#include "foundation/common/file_identity.h"
#include "foundation/common/logging.h"
#include "foundation/common/rename_no_replace.h"
#include "foundation/common/source_state.h"
#include "foundation/files/backup.h"
#include "foundation/files/file_transfer.h"
#include "foundation/files/safe_paths.h"

namespace kavrin {

// A file as the run read it, to be removed or replaced: the state it was
// listed or hashed in, and its CRC where that is known. Without a state the
// file is compared with its state when the removal begins. A removal that a
// backup allows carries that backup's copy: it goes only while the copy is
// what the backup placed.
struct AsRead {
    std::optional<SourceState> state;
    std::optional<std::uint32_t> crc;
    std::optional<BackupCopy> backup = std::nullopt;
};

struct RemovalResult {
    enum class Outcome {
        Removed,  // it was what was read, and it is gone
        Absent,   // nothing bore the name
        Kept,     // a kept place leads to it (keptBy): it stays, no failure
        Changed,  // not what was read: it stays under its name (reason)
        Failed,   // the system refused (reason)
        Outside   // its folder, as opened, lies outside the folders given: it stays
    };
    Outcome outcome = Outcome::Failed;
    std::string reason;
    std::filesystem::path keptBy;
    bool removed() const { return outcome == Outcome::Removed; }
    // A failed change: it should have gone, and it stays.
    bool failed() const {
        return outcome == Outcome::Changed || outcome == Outcome::Failed || outcome == Outcome::Outside;
    }
};

// An Outside removal whose folder, or a given folder above it, was moved
// away after it was opened (its reason says where): not the link that
// leads out, which the caller names.
inline bool movedAway(const RemovalResult& removal) {
    return removal.outcome == RemovalResult::Outcome::Outside && !removal.reason.empty() &&
           removal.reason != kOutsideRootsReason;
}

// The one line, a warning, for a file a run was to remove that was gone
// before its removal (another program took it): nothing of it is lost by the
// run, so it is no failed change.
void warnGoneBeforeRemoval(const Logger& logger, const std::string& name);

// Removes a file, a link (not what it leads to) or an empty folder, by the
// protocol above; a folder that holds anything stays (Failed): one whose
// files were read goes by removeBackedUpFolder. `within`, when given, is asked first about
// the folder the name stands in, as opened: a link on the way that leads out
// of the given folders refuses the removal (Outside). `kept`, when given, is
// asked next.
RemovalResult removeUserFile(const std::filesystem::path& path, const AsRead& read,
                             const KeptPlaces* kept = nullptr, const SafeRoots* within = nullptr);

// Replaces `target`, which the run read in `read` (and backed up), by
// `replacement`, a file the run wrote beside it: the old file leaves by the
// protocol above, and the new one takes the free name. False with `reason`
// when the old one is not what was read (it stays) or a step fails. Its
// folder (or a given one above it) found moved away right after the new
// one took the name, that rename is undone: the new one goes back under
// `replacement`, the old one under its name.
bool replaceUserFile(const std::filesystem::path& replacement, const std::filesystem::path& target,
                     const AsRead& read, std::string& reason);

// How many files replaceUserFile put new ones in the place of in this
// process, each by one rename aside: what a run's replacements cost.
std::uint64_t userFilesReplaced();

// Hands the door to an archive's writes: an archive they rewrite (members
// added, renamed or removed) takes the place of the one they read through
// replaceUserFile, only while that is still the file read; else the new one
// is not put in place and the write fails, told in one error line.
void handDoorTo(Archive& archive);

// A fix's archives staged (foundation/archives/staged_archives.h): from
// beginStagingArchives() on, a zip archive below the folders `within`
// (a fix's rom and sample paths) rewritten through the door waits
// beside its target as its stage, and every read of it reads the stage.
// commitStagedArchives() puts the stages of `only` (all the session's, when empty) in
// their targets' places by replaceUserFile, their notes ahead in the run's
// journal with one sync for the batch; each that can't (its target not the
// file read any more) is answered with the reason, its target left as it
// was and its stage gone; `committed`, where given, gets the targets put
// in place. endStagingArchives() commits what is left and
// stages no more. Whatever removes the data an archive's stage holds
// elsewhere (a source copied into it) commits that stage first.
StagingSession beginStagingArchives(const std::vector<std::filesystem::path>& within);
std::vector<std::pair<std::filesystem::path, std::string>> commitStagedArchives(
    StagingSession session, const std::vector<std::filesystem::path>& only = {},
    std::vector<std::filesystem::path>* committed = nullptr);
std::vector<std::pair<std::filesystem::path, std::string>> endStagingArchives(StagingSession session);

// Sets the modification time of what bears `path` to now: a link's own
// time, never that of the file or folder it leads to, which may lie outside
// every given folder. False when the system refuses.
bool touchName(const std::filesystem::path& path);

// Removes a folder of a user's only when it is empty; false otherwise, with
// errno set and, where given, `why` the reason a line tells (the folder it
// stands in moved away, a link on the way leading out).
bool removeEmptyFolder(const std::filesystem::path& folder, std::string* why = nullptr);

// Removes members from a user's archive (the archive too when `removeEmpty`
// and none is left). The archive is opened once; with a read state, only
// while what that descriptor opened is the file read (else it stays, told
// by the archive in one error line), and the members listed, the archive
// rewritten under a temporary name and put in its place, or the archive
// emptied and removed, are that file's, through the door and only while
// its name still holds it.
bool removeUserMembers(const ArchivePtr& archive, const std::vector<std::string>& names, bool removeEmpty,
                       const std::optional<SourceState>& read = std::nullopt);

}  // namespace kavrin
