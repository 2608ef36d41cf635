#pragma once
// What a run that was killed leaves behind: the files and folders this
// program writes under a temporary name before it renames them into place.
// None of them holds the only copy of anything.
//
// Every such name has one exact form, ".kavrin-tmp-<process id>-<16 hex
// digits>", marked as this program's and naming the process that writes it.
// A name proves nothing, as a user may give any: a later run takes it for a
// leftover only when that process is gone and the run's journal (the door's,
// foundation/files/run_journal.h) names it. Any other name, however
// temporary it looks, is a user's file like any other.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "foundation/common/folder_identity.h"
#include "foundation/common/logging.h"
#include "foundation/run/failed_changes.h"

namespace kavrin {

// The proof that a temporary is this program's: `made` notes one before it
// is made (with the identity of its folder where that was opened already),
// `madeByKilledRun` answers whether a run that is gone noted the leftover.
// Set by the door's journal, which lies above this library; without it no
// name is taken for a leftover.
void proveTemporariesWith(void (*made)(const std::filesystem::path&, const std::optional<FileIdentity>&),
                          bool (*madeByKilledRun)(const std::filesystem::path&));

// The proof that a file bearing the door's private name (aside_name.h) is
// one an interrupted run set aside, which its journal still notes: one the
// run's settlement could not put back where its journal looked (a folder
// moved since). Such a file is passed over by every walk, neither a source
// nor a file of no use, and keeps its name. Set by the door's journal, as
// above.
void proveSetAsideWith(bool (*setAsideByInterruptedRun)(const std::filesystem::path&));

// A fresh temporary name of this process.
std::string temporaryName();

// True for names of exactly the temporary form, whoever wrote them. Not the
// names a rebuild or a rename passes a whole file through
// ("<target>.kavrin-new", "<target>.kavrin-rename"): that may be the only
// copy.
bool isLeftoverName(std::string_view name);

// True for a temporary name whose process no longer runs, so that nothing
// writes it any more. A name of this process is never gone.
bool leftoverOwnerGone(std::string_view name);

// The temporaries this process writes are kept in a list until they are
// renamed into place or given up, so that a stop (the process ends next)
// removes them: each is only a copy of data that is still in its old place.

// Creates a file exclusively under a fresh temporary name in the folder of
// `target` (never through a link); its descriptor, or -1 with errno set
// (ECANCELED once a stop has begun). The file is listed.
int createTemporaryBeside(const std::filesystem::path& target, std::filesystem::path& temp, mode_t mode = 0666);
// The same for a folder; false with `ec` set.
bool createTemporaryFolderBeside(const std::filesystem::path& target, std::filesystem::path& temp, std::error_code& ec);

// Gives a listed temporary its final name through `rename` and unlists it
// when that succeeds. Once a stop has removed the temporary, `rename` is not
// called and the answer is false with errno ECANCELED: a stop and a rename
// never meet halfway. `rename` answers true on success (or throws).
bool renameTemporary(const std::filesystem::path& temp, const std::function<bool()>& rename);

// Gives a listed temporary file its final name `target` beside it, never
// over anything (renameNoReplace). One made in a folder held open is
// renamed within that folder, and only while it (and the folder given
// above it) still stands where it was opened, before the rename and right
// after it; found moved away after, the rename is undone. False with `ec`
// set ("no such file or directory" for a folder moved away, and then, where
// given, `moved` telling which folder moved, for the line that says why).
bool renameTemporaryInto(const std::filesystem::path& temp, const std::filesystem::path& target,
                         std::error_code& ec, std::string* moved = nullptr);

// Whether the file system takes names that differ only in letter case for
// one in `folder` (or the nearest folder above it that stands): a
// temporary made there is looked up with its letters' case turned, then
// given up. False where that can't be told.
bool foldsLetterCase(const std::filesystem::path& folder);

// Removes a listed temporary that is given up (a file or a whole folder)
// and unlists it; one not listed (never made, or removed by a stop) is left
// alone.
void discardTemporary(const std::filesystem::path& temp);

// For a stop: removes every listed temporary; from now on none is made or
// renamed into place. Answers how many went.
int removeLiveTemporaries();

// Tests: `made` is called with each temporary once it is made and listed,
// on the thread that made it; an empty function ends the watch.
void watchTemporaries(std::function<void(const std::filesystem::path&)> made);

// The leftovers one run could not remove: each is a failed change, told and
// counted once however many walks meet it. Walks on several threads share it.
class UnremovedLeftovers {
public:
    explicit UnremovedLeftovers(RunCount& failures) : failures_(failures) {}
    // True the first time the leftover is met this run; counted then.
    bool firstFailure(const std::filesystem::path& leftover);
    // Every run starts from none.
    void reset();

private:
    RunCount& failures_;
    std::mutex mutex_;
    std::set<std::filesystem::path> told_;
};

// A walk's test of one entry: true when it is a leftover, which the walk
// then passes over (a recursive walk does not descend into it): a temporary
// name of a process that runs, or one of a process that is gone that its
// journal names. With `remove` the latter is removed as well, when it is the
// user's own; only a run that holds the folder exclusively may ask for that.
// One that can't be removed is an error line and a failed change of
// `unremoved`, once a run.
bool passOverLeftover(const std::filesystem::directory_entry& entry, bool remove, const Logger& logger,
                      UnremovedLeftovers* unremoved = nullptr);
bool passOverLeftover(std::filesystem::recursive_directory_iterator& it, bool remove, const Logger& logger,
                      UnremovedLeftovers* unremoved = nullptr);

// Removes a leftover as passOverLeftover does, told at info level; one that
// can't be removed is left, untold, to the walk that meets it. With
// `noted`, the caller read its note in the journal of its run already.
bool removeLeftoverIfFree(const std::filesystem::directory_entry& entry, const Logger& logger, bool noted = false);

// Removes every leftover below a folder that the run holds exclusively.
void removeLeftovers(const std::filesystem::path& folder, const Logger& logger,
                     UnremovedLeftovers* unremoved = nullptr);

// Removes the leftover files directly in a folder that this program writes
// its own files to (settings, results, outputs) once their processes are
// gone; answers how many went. Silent: nothing there is a user's.
int removeDeadLeftoverFiles(const std::filesystem::path& folder);

}  // namespace kavrin
