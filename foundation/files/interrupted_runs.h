#pragma once
// What an interrupted run (killed, or stopped with a file aside) leaves for
// the next: before the door (user_files.h) removes or replaces a file it
// renames it to "<name>.kavrin-remove" (or ".kavrin-remove2" and on, where
// that is taken) beside its name, noted first in the run's journal
// (foundation/files/run_journal.h), and it makes temporaries noted there
// too. Cut off there, the file is out of the user's sight; it is the
// user's file, never a leftover to remove. A file that merely bears such a
// name, which no journal of an interrupted run names, is a user's file
// like any other.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/common/aside_name.h"
#include "foundation/common/folder_identity.h"
#include "foundation/common/logging.h"
#include "foundation/common/source_state.h"
#include "foundation/files/run_journal.h"

namespace kavrin {

// Settles, in `folders` (which the run holds), what the journals of
// interrupted runs note there. Each file still set aside as noted goes back
// under its name where that is free, told in one warning. One whose name is
// taken meanwhile stays where it is, named in one warning, a file like any
// other from then on. One whose name bears the very same file (a kill
// between the two steps of a rename without the kernel's no-replace flag)
// loses only that second name. One whose name bears the file that was to
// replace it (a kill right after the replacement took the name) goes where
// that holds every member it held and each of its members reads back to
// its CRC; else it stays, a file like any other. A noted temporary goes.
// The journals then settled are removed (run_journal.h).
void settleInterruptedRuns(const std::vector<std::filesystem::path>& folders, const Logger& logger);

}  // namespace kavrin
