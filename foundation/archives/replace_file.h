#pragma once
// How a rewritten archive takes the place of the file it was read from, and
// how an archive a removal empties goes. The archives can't reach the door
// that changes a user's file (foundation/files): the door is handed in.
//
// ReplaceFile puts `written` at `target` only while `target` is still the
// file read in `read`, and otherwise answers false with `reason`, `written`
// left where it is and `target` as it stands.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "foundation/common/source_state.h"

namespace kavrin {

using ReplaceFile = std::function<bool(const std::filesystem::path& written, const std::filesystem::path& target,
                                       const SourceState& read, std::string& reason)>;

// RemoveFile removes the archive `target` only while it is still the file
// read in `read` (as it is when the removal begins, without one); otherwise,
// or when it is gone or the system refuses, false with `reason` and `target`
// as it stands. `gone` is set when nothing bore the name.
using RemoveFile = std::function<bool(const std::filesystem::path& target, const std::optional<SourceState>& read,
                                      std::string& reason, bool& gone)>;

// Why the archive file, as a member removal opened it (the state of the
// descriptor it reads through), is not the file the run read; empty when it
// is. The removal lists, rewrites and removes only a file it accepts.
using ReadCheck = std::function<std::string(const SourceState& opened)>;

// Why an archive file was neither replaced nor removed: nothing was handed
// to change a user's file through.
inline constexpr const char* NoDoorHanded = "no way to change a user's file was handed to the archive";

// Why a new archive, begun where nothing was, did not take its name.
inline constexpr const char* NameTakenWhileWritten = "another file took its name while the archive was written";

}  // namespace kavrin
