#pragma once
// One way for every operation to take the paths a user typed.
#include <filesystem>

namespace kavrin {

// A path the user typed, taken against startFolder when it is relative (the
// working folder when startFolder is empty), normal and long-prefixed; throws
// a file-system error for a relative path when startFolder is no folder. The
// working folder itself is never changed: other operations of the process may
// be resolving their own paths at the same time.
std::filesystem::path makeAbsolute(const std::filesystem::path& path, const std::filesystem::path& startFolder);

}  // namespace kavrin
