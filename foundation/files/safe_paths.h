#pragma once
// Guard for every step that moves, removes, replaces or backs up a user's
// file: a symbolic link may lead out of the folders the user handed over, and
// nothing outside them may be changed through it.
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/common/logging.h"

namespace kavrin {

// The path's real location: links resolved as far as the path exists, the
// rest made absolute and normalised. Never throws.
std::filesystem::path realLocation(const std::filesystem::path& path);

// True when the real location of `path` lies inside the real location of one
// of `roots` (a root lies inside itself). Empty roots are ignored.
bool isInsideRoots(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// True when `path` names something strictly below `root` by its text alone,
// links not resolved: ".." parts that climb out of it answer false. For
// places a destination pattern makes before anything exists there.
bool liesBelowByText(const std::filesystem::path& path, const std::filesystem::path& root);

// The same test with the roots resolved once, for loops over many paths.
class SafeRoots {
public:
    SafeRoots() = default;
    explicit SafeRoots(const std::vector<std::filesystem::path>& roots);
    bool contains(const std::filesystem::path& path) const;
    // True when the path as written lies inside a root but its real location
    // lies outside them all: a link leads out.
    bool leftThroughLink(const std::filesystem::path& path) const;
    // Why a path that contains() refuses lies outside: a link on its way, or
    // else its own ".." parts, which only a destination pattern brings.
    const char* outsideReason(const std::filesystem::path& path) const;
    bool empty() const { return real_.empty(); }

private:
    std::vector<std::filesystem::path> written_;  // absolute and normal, links kept
    std::vector<std::filesystem::path> real_;
};

// The reason a modifying step gives when it refuses such a path.
inline constexpr const char* kOutsideRootsReason = "a link leading outside the given folders";
inline constexpr const char* kPatternOutsideReason = "a destination pattern leading outside the destination";

// The scan's warning for an entry left alone: "{} is reached through a link
// that leaves the given folders; it is left alone".
void reportOutsideRoots(const Logger& logger, const std::string& path);

}  // namespace kavrin
