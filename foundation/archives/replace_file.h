#pragma once
// How a rewritten archive takes the place of the file it was read from. The
// archives can't reach the door that changes a user's file (foundation/files):
// the door is handed in. It puts `written` at `target` only while `target` is
// still the file read in `read`, and otherwise answers false with `reason`,
// `written` left where it is and `target` as it stands.
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/common/source_state.h"

namespace kavrin {

using ReplaceFile = std::function<bool(const std::filesystem::path& written, const std::filesystem::path& target,
                                       const SourceState& read, std::string& reason)>;

// Why a new archive, begun where nothing was, did not take its name.
inline constexpr const char* NameTakenWhileWritten = "another file took its name while the archive was written";

}  // namespace kavrin
