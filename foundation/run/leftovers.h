#pragma once
// What a run that was killed leaves behind: the files and folders this
// program writes under a temporary name before it renames them into place.
// None of them holds the only copy of anything.
//
// Every such name has one exact form, ".kavrin-tmp-<process id>-<16 hex
// digits>", marked as this program's and naming the process that writes it:
// a later run takes it for a leftover only when that process is gone. Any
// other name, however temporary it looks, is a user's file.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/common/logging.h"

namespace kavrin {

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

// Creates a file exclusively under a fresh temporary name in the folder of
// `target` (never through a link); its descriptor, or -1 with errno set.
int createTemporaryBeside(const std::filesystem::path& target, std::filesystem::path& temp, mode_t mode = 0666);

// A walk's test of one entry: true when it is a leftover, which the walk
// then passes over (a recursive walk does not descend into it). With
// `remove` it is removed as well once its process is gone; only a run that
// holds the folder exclusively may ask for that.
bool passOverLeftover(const std::filesystem::directory_entry& entry, bool remove, const Logger& logger);
bool passOverLeftover(std::filesystem::recursive_directory_iterator& it, bool remove, const Logger& logger);

// Removes every leftover below a folder that the run holds exclusively.
void removeLeftovers(const std::filesystem::path& folder, const Logger& logger);

// Removes the leftover files directly in a folder that this program writes
// its own files to (settings, results, outputs) once their processes are
// gone; answers how many went. Silent: nothing there is a user's.
int removeDeadLeftoverFiles(const std::filesystem::path& folder);

}  // namespace kavrin
