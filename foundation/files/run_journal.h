#pragma once
// The run's journal: what the door (user_files.h) sets aside under a private
// name (foundation/common/aside_name.h) before it removes or replaces a
// file, and the temporaries the run makes beside the user's files. A note
// goes into the journal BEFORE each rename aside, written to a file of this
// process in the user's state folder (journalFolders() below), and is on
// disk (the file synced, and its folder once it is made) before that
// rename: neither a kill nor a reboot after a crash or a power cut loses
// it. A note that can't be written means no rename aside: the file stays
// under its name, and its removal fails. A note is withdrawn once the run
// itself removed its file or put it back, so that a journal holds only what
// may still be aside.
//
// A journal begins with a small header naming the folders its runs change
// (each by its path and by the identities of it and the folders above it):
// a later run reads the notes of only the journals that bear on the folders
// it was given, a note at a time, and acts only on the notes of files in
// those folders, and only while the file under the private name is the
// very file noted (device, inode, size, modification time) and the private
// name is the one the door gives it. Any other file bearing a private name
// is a user's file like any other. Likewise a later run removes a temporary
// of a killed run only where a journal of that run names it.
//
// A process's journal is held by an exclusive flock while it is open, so a
// journal nobody holds is an interrupted run's (or one whose runs all
// ended). It is closed when the last run of the process that holds folders
// ends, or the process is stopped, and removed then unless a file of its
// notes stays aside. A journal of an interrupted run goes once nothing it
// notes is aside any more; one whose files are all in folders that can't
// be reached (a disk not mounted, a collection deleted) is told once,
// naming those folders, and kept for them alone. One that is no regular
// file, or can't be read, is none: what it might note is a user's file like
// any other.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/common/folder_identity.h"
#include "foundation/common/logging.h"
#include "foundation/common/source_state.h"

namespace kavrin {

struct SetAsideNote {
    // The folder the name stands in, and its absolute path.
    FileIdentity folder;
    std::string folderPath;
    // The file as it stood under its name.
    FileIdentity file;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::string name;
    std::string aside;
    // A replacement: the file that takes the name once this one is aside, as
    // it was written (a rename keeps these).
    bool replaced = false;
    FileIdentity replacement;
    std::uint64_t replacementSize = 0;
    std::int64_t replacementMtimeNs = 0;
    bool operator==(const SetAsideNote&) const = default;
};

// The note of `path` (as it stood: `own`) in the folder of identity
// `folder`, before the private name is chosen.
SetAsideNote setAsideNote(const std::filesystem::path& path, const std::optional<FileIdentity>& folder,
                          const SourceState& own);

// Before the rename of `note.name` to `note.aside`: true once the note is on
// disk; false, with the reason in `failure`, when it can't be written (the
// rename must not follow). A folder path that is relative is taken from the
// working folder.
bool noteSetAside(const SetAsideNote& note, std::string& failure);
// The rename failed: whatever bears the private name is not the file noted.
void withdrawNote(const SetAsideNote& note);
// The file the run set aside as `aside` in the folder `folder` left that
// name by the run's own step (removed, or back under its name): its note is
// withdrawn, written with the next note or before a folder goes.
void noteSettled(const FileIdentity& folder, const std::string& aside);
// Writes the withdrawals not written yet: before a folder goes, so that no
// note of a file that was in it outlives it.
void writeSettledNotes();

// Removals that come one after the other (`path`, in the state it was read
// in): their notes are written ahead, with one sync for them all, so that
// each rename aside finds its note on disk already. Only while a run holds
// folders; one that can't be written is written again at its rename. A
// file so noted that is replaced instead has its replacement's note written
// in place of the note ahead, with no sync of its own.
void noteRemovalsAhead(const std::vector<std::pair<std::filesystem::path, SourceState>>& files);

// A run that holds folders began (changing `changed`) or ended; see above.
void beginJournalRun(const std::vector<std::filesystem::path>& changed = {});
void endJournalRun();

// The file a note names, as it stood under its name, and the replacement
// it notes as that was written.
SourceState notedState(const SetAsideNote& note);
SourceState notedReplacementState(const SetAsideNote& note);

// A temporary of this program (foundation/run/leftovers.h), noted before it
// is made, while a run holds folders; no sync: one whose note a power cut
// lost is a user's file like any other.
// `folder`, where given, is the identity of the folder it is made in, as
// that was opened.
void noteTemporary(const std::filesystem::path& temp, const std::optional<FileIdentity>& folder = std::nullopt);
// Whether the journal of a run that is gone names the temporary `leftover`.
bool temporaryOfInterruptedRun(const std::filesystem::path& leftover);
// Whether `file` bears the door's private name and is one an interrupted
// run set aside, its journal kept still: one the settlement the run began
// with could not put back (its folder not found where the journal looked).
bool setAsideByInterruptedRun(const std::filesystem::path& file);

// The folders the journals are kept in, in the order a journal is made:
// "journals" in the user's state folder (userStateFolder() of
// foundation/run/folder_locks.h); unless XDG_STATE_HOME names that, then
// "journals" in the folder of the user's locks, taken where the home has no
// state folder of the user's or one that can't be made or written. A later
// run reads both.
std::vector<std::filesystem::path> journalFolders();

// The journals of interrupted runs (that no process holds) which bear on
// the folders a run was given, read a note at a time.
class InterruptedRunJournals {
public:
    // What a settlement does with what the journals note in the folders:
    // `setAside` with a note whose file still bears its private name (the
    // folder held open as `fd`, shown as `path`), `temporary` with a noted
    // temporary that is still there.
    struct Acts {
        std::function<void(int fd, const std::filesystem::path& path, const SetAsideNote& note)> setAside;
        std::function<void(const std::filesystem::path& temporary)> temporary;
    };

    explicit InterruptedRunJournals(const std::vector<std::filesystem::path>& folders);
    InterruptedRunJournals(const InterruptedRunJournals&) = delete;
    InterruptedRunJournals& operator=(const InterruptedRunJournals&) = delete;

    // Reads each journal that bears on the folders and acts on its notes
    // there; then removes each journal none of whose files is aside any
    // more, tells once of one whose files are all in folders that can't be
    // reached and keeps it for those, and keeps the others.
    void settle(const Acts& acts, const Logger& logger);
    // Whether a journal that bears on the folders names the temporary
    // `name` in the folder of identity `folder`.
    bool namesTemporary(const FileIdentity& folder, const std::string& name);
    // Whether a journal that bears on the folders notes the file `aside`,
    // as it stands (`state`), set aside in the folder of identity `folder`.
    bool notesAside(const FileIdentity& folder, const std::string& aside, const SourceState& state);

private:
    std::vector<std::filesystem::path> folders_;
};

}  // namespace kavrin
