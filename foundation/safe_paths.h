#pragma once
// Guard for every step that moves, removes, replaces or backs up a user's
// file: a symbolic link may lead out of the folders the user handed over, and
// nothing outside them may be changed through it.
#include <filesystem>
#include <vector>

namespace kavrin {

// The path's real location: links resolved as far as the path exists, the
// rest made absolute and normalised. Never throws.
std::filesystem::path realLocation(const std::filesystem::path& path);

// True when the real location of `path` lies inside the real location of one
// of `roots` (a root lies inside itself). Empty roots are ignored.
bool isInsideRoots(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

}  // namespace kavrin
