#pragma once
// The run's journal: what the door (user_files.h) sets aside under a private
// name (foundation/common/aside_name.h) before it removes or replaces a
// file, and the temporaries the run makes beside the user's files. A note
// goes into the journal BEFORE each rename aside, appended to a file of this
// process in the user's state folder ("journals" in userStateFolder() of
// foundation/run/folder_locks.h), and is on disk (the file synced, and its
// folder once it is made) before that rename: neither a kill nor a reboot
// after a crash or a power cut loses it. A note that can't be written means
// no rename aside: the file stays under its name, and its removal fails.
//
// A later run puts back what such a journal names, and only while the file
// under the private name is the very file noted (device, inode, size,
// modification time); any other file bearing a private name is a user's
// file like any other. Likewise a later run removes a temporary of a killed
// run only where a journal of that run names it.
//
// A process's journal is held by an exclusive flock while it is open, so a
// journal nobody holds is a killed run's (or one whose runs all ended). It is
// closed when the last run of the process that holds folders ends, and
// removed then unless a file of its notes stays aside. A journal of a killed
// run stays until nothing it notes is aside any more, and while a folder it
// notes can't be reached. One that is no regular file, or can't be read, is
// none: what it might note is a user's file like any other.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/common/folder_identity.h"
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

// Before the rename of `note.name` to `note.aside`: true once the note is on
// disk; false, with the reason in `failure`, when it can't be written (the
// rename must not follow). A folder path that is relative is taken from the
// working folder.
bool noteSetAside(const SetAsideNote& note, std::string& failure);
// The rename failed: whatever bears the private name is not the file noted.
void noteNotSetAside(const SetAsideNote& note);
// A file set aside stays under its private name after the run's own step
// (it could not be put back): the journal stays for a later run.
void noteLeftAside();

// Removals that come one after the other (`path`, in the state it was read
// in): their notes are written ahead, with one sync for them all, so that
// each rename aside finds its note on disk already. Only while a run holds
// folders; one that can't be written is written again at its rename. A
// file so noted that is replaced instead has its replacement's note written
// in place of the note ahead, with no sync of its own.
void noteRemovalsAhead(const std::vector<std::pair<std::filesystem::path, SourceState>>& files);

// A run that holds folders began or ended; see above.
void beginSetAsideRun();
void endSetAsideRun();

// Whether `info`, the status of what bears the private name, is the file
// the note names.
bool isNotedFile(const SetAsideNote& note, const struct stat& info);
// Whether `info`, the status of what bears the name, is the note's
// replacement as it was written.
bool isNotedReplacement(const SetAsideNote& note, const struct stat& info);

// A temporary of this program (foundation/run/leftovers.h), noted before it
// is made, while a run holds folders; no sync: one whose note a power cut
// lost is a user's file like any other.
void noteTemporary(const std::filesystem::path& temp);
// Whether the journal of a run that is gone names the temporary `leftover`.
bool temporaryOfKilledRun(const std::filesystem::path& leftover);

// The journals in the user's state folder that no process holds, read once:
// what killed runs set aside, and the temporaries they made.
class KilledRunsAside {
public:
    KilledRunsAside();
    ~KilledRunsAside();
    KilledRunsAside(const KilledRunsAside&) = delete;
    KilledRunsAside& operator=(const KilledRunsAside&) = delete;

    // No journal notes a file set aside or a temporary.
    bool nothingNoted() const;
    // The notes of a folder, by its identity.
    std::vector<SetAsideNote> in(const FileIdentity& folder) const;
    // Whether a journal names the temporary `name` in the folder.
    bool namesTemporary(const FileIdentity& folder, const std::string& name) const;
    // The file a note names stays under its private name, a file like any
    // other from now on: the note no longer keeps its journal.
    void release(const SetAsideNote& note);
    // Removes each journal none of whose files is under its private name any
    // more (put back, removed, never renamed, or released), and none of whose
    // temporaries is left; one with a file set aside in a folder that can't
    // be reached stays.
    void removeSettled();

private:
    struct Temporary {
        FileIdentity folder;
        std::string folderPath;
        std::string name;
    };
    struct Journal {
        int fd = -1;
        std::string name;
        std::vector<SetAsideNote> notes;
        std::vector<Temporary> temporaries;
    };
    int directory_ = -1;
    std::vector<Journal> journals_;
    std::vector<SetAsideNote> released_;
};

}  // namespace kavrin
