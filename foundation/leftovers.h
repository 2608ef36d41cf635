#pragma once
// What a run that was killed leaves behind: the files and folders this
// program writes under a temporary name beside their target before it
// renames them into place. None of them holds the only copy of anything.
#include <filesystem>
#include <string_view>

#include "foundation/logging.h"

namespace kavrin {

// True for the temporary names of this program's writers, and only those:
//   ".<target>.<12 hex digits>.tmp"     archives of the zip writer
//   ".<target>.<process id>.tmp"        XML files
//   ".<target>.<17 to 32 hex digits>"   the 7z writer and extracted members
//   "<target>.kavrin-part"              copies of files and folders
// Not the names a rebuild or a rename passes a whole file through
// ("<target>.kavrin-new", "<target>.kavrin-rename"): that may be the only
// copy.
bool isLeftoverName(std::string_view name);

// A walk's test of one entry: true when it is a leftover, which the walk
// then passes over (a recursive walk does not descend into it). With
// `remove` it is removed as well; only a run that holds the folder
// exclusively may ask for that, since then no live run writes there.
bool passOverLeftover(const std::filesystem::directory_entry& entry, bool remove, const Logger& logger);
bool passOverLeftover(std::filesystem::recursive_directory_iterator& it, bool remove, const Logger& logger);

// Removes every leftover below a folder that the run holds exclusively.
void removeLeftovers(const std::filesystem::path& folder, const Logger& logger);

}  // namespace kavrin
