#pragma once
// The journal of what the door (foundation/files/user_files.h) sets aside
// under a private name ("<name>.kavrin-remove", "...2" and on) before it
// removes or replaces a file. A note goes into the journal BEFORE each
// rename, by one write appended to a file of this process in the user's
// lock folder, which a kill of the process can't undo: a run killed at any
// moment leaves every file it set aside named in its journal. A later run
// puts back what such a journal names, and only while the file under the
// private name is the very file noted (device, inode, size, modification
// time); any other file bearing a private name is a user's file.
//
// A process's journal is held by an exclusive flock while it is open, so a
// journal nobody holds is a killed run's (or one whose runs all ended). It is
// closed when the last run of the process that holds folders ends, and
// removed then unless a file of its notes stays aside. Power lost before the
// system wrote the journal may lose a note: the file set aside is then a
// user's file under that name, handled as any other (never lost).
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/common/folder_identity.h"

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
    bool operator==(const SetAsideNote&) const = default;
};

// Before the rename of `note.name` to `note.aside`. A folder path that is
// relative is taken from the working folder.
void noteSetAside(const SetAsideNote& note);
// The rename failed: whatever bears the private name is not the file noted.
void noteNotSetAside(const SetAsideNote& note);
// A file set aside stays under its private name after the run's own step
// (it could not be put back): the journal stays for a later run.
void noteLeftAside();

// A run that holds folders began or ended; see above.
void beginSetAsideRun();
void endSetAsideRun();

// Whether `info`, the status of what bears the private name, is the file
// the note names.
bool isNotedFile(const SetAsideNote& note, const struct stat& info);

// The journals in the user's lock folder that no process holds, read once:
// what killed runs set aside.
class KilledRunsAside {
public:
    KilledRunsAside();
    ~KilledRunsAside();
    KilledRunsAside(const KilledRunsAside&) = delete;
    KilledRunsAside& operator=(const KilledRunsAside&) = delete;

    bool empty() const;
    // The notes of a folder, by its identity.
    std::vector<SetAsideNote> in(const FileIdentity& folder) const;
    // Removes each journal none of whose files is under its private name
    // any more (put back, removed, or never renamed).
    void removeSettled();

private:
    struct Journal {
        int fd = -1;
        std::string name;
        std::vector<SetAsideNote> notes;
    };
    int directory_ = -1;
    std::vector<Journal> journals_;
};

}  // namespace kavrin
