#pragma once
// Names that a file system which folds letter case takes for one file,
// found by what that file system does rather than by the names.
#include <filesystem>
#include <string>

namespace kavrin {

// Whether the folder's listing holds an entry of the very name: a file
// system that folds case finds "Game.zip" when asked for "game.zip", but
// lists it under its own name only.
bool listedAsItStands(const std::filesystem::path& folder, const std::string& name);

// Whether two names lead to one entry (links not followed).
bool sameEntry(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kavrin
