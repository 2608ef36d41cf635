#pragma once
// What the door (user_files.h) left aside when a run was killed: before it
// removes or replaces a file it renames it to "<name>.kavrin-remove" (or
// ".kavrin-remove2" and on, where that is taken) beside its name. Killed
// there, the file is out of the user's sight and under no name a scan
// knows; it is the user's file, never a leftover to remove.
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/common/logging.h"

namespace kavrin {

// The name a file had before the door set it aside under `name`; empty for
// any other name.
std::string nameBeforeAside(std::string_view name);

// Puts back each file or folder below `folder` (which the run holds) that
// the door of an interrupted run set aside: under its name where that is
// free, told in one warning. One whose name is taken meanwhile stays where
// it is, named in one warning that ends with `whenTaken` (what the run does
// with it).
void putBackSetAside(const std::filesystem::path& folder, const Logger& logger, std::string_view whenTaken);

}  // namespace kavrin
