#pragma once
// One way for every operation to take the paths a user typed.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kavrin {

// A path the user typed, taken against startFolder when it is relative (the
// working folder when startFolder is empty), normal and long-prefixed. Its
// ".." parts mean what they mean to the system: "link/.." is the parent of
// the link's target, not the folder that holds the link; a path without
// ".." keeps its links as typed. Throws
// a file-system error for a relative path when startFolder is no folder. The
// working folder itself is never changed: other operations of the process may
// be resolving their own paths at the same time.
std::filesystem::path makeAbsolute(const std::filesystem::path& path, const std::filesystem::path& startFolder);
// The same without throwing: empty, with the error in `ec`, where it would throw.
std::filesystem::path makeAbsolute(const std::filesystem::path& path, const std::filesystem::path& startFolder,
                                   std::error_code& ec);

// Whether `path` is absolute and normal as it is written: a "/" and names
// none of which is empty, "." or "..", no separator at its end (or "/"
// alone). Such a path is its own std::filesystem::absolute() and
// lexically_normal(), which the many paths of a run need not make anew.
bool isAbsoluteAndNormal(std::string_view path);

// Whether `file` has a file name and stands in the folder `other` stands in,
// as parent_path() compares the two: told by their text where no run of
// separators makes two spellings one, with no path objects built.
bool besideInOneFolder(const std::filesystem::path& file, const std::filesystem::path& other);

// A path the user typed as a message names it: its absolute form
// (makeAbsolute's), followed by the words typed where they differ from it
// ("/home/u/roms (given as './roms/')").
std::string pathAsGiven(const std::filesystem::path& absolute, const std::string& typed);

// The error line of a path that could not be taken: "can't determine
// absolute path of <path> due to <reason>" (a link loop, a name too long, a
// start folder that is gone).
std::string absolutePathError(const std::filesystem::filesystem_error& error);

}  // namespace kavrin
