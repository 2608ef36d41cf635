#pragma once
// Guard for every step that moves, removes, replaces or backs up a user's
// file: a symbolic link may lead out of the folders the user handed over, and
// nothing outside them may be changed through it. A link is a name of the
// user's: a step acts on the name, never through it, so a path is judged by
// the folder its name stands in (links on the way followed), not by where a
// link at its end leads.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/common/folder_identity.h"
#include "foundation/common/logging.h"

namespace kavrin {

// The path's real location: links resolved as far as the path exists, the
// rest made absolute and normalised. Never throws.
std::filesystem::path realLocation(const std::filesystem::path& path);

// True when the real location of `path` (a link at its end followed) lies
// inside the real location of one of `roots` (a root lies inside itself).
// Empty roots are ignored. For folders a step writes into.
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
    // True when the name `path` stands in a folder inside the roots (or is a
    // root): a link at its end may lead anywhere, the name is the user's.
    bool contains(const std::filesystem::path& path) const;
    // True when what `path` leads to, the last link followed too, lies inside.
    bool leadsInside(const std::filesystem::path& path) const;
    // True when the path as written lies inside a root but a folder link on
    // its way leads out of them all.
    bool leftThroughLink(const std::filesystem::path& path) const;
    // Why a path that contains() refuses lies outside: the link on its way
    // that leads out, with where it leads, or else its own ".." parts, which
    // only a destination pattern brings.
    std::string outsideReason(const std::filesystem::path& path) const;
    // The first link on the way of `path` (itself included) that leads out
    // of the roots, and where it leads; none for a path written outside.
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> linkLeadingOut(
        const std::filesystem::path& path) const;
    bool empty() const { return real_.empty(); }
    // True when `name` stands inside the roots, judged by the folder it
    // stands in as the caller opened it (`folder`, of identity `identity`):
    // where that folder really is, as the system tells it for the open
    // descriptor. Each folder is judged once and known by its identity
    // after, so that the names of one folder cost one look for all.
    bool holdsOpenedFolder(int folder, const FileIdentity& identity, const std::filesystem::path& name) const;
    // contains(), each folder on the way resolved once for these roots: for
    // the many names of a listing, judged again where a change acts on one.
    bool containsResolvingOnce(const std::filesystem::path& path) const;

private:
    // True when a path as written (absolute, normal) lies below a root as written.
    bool writtenBelow(const std::filesystem::path& written) const;

    std::vector<std::filesystem::path> written_;  // absolute and normal, links kept
    std::vector<std::filesystem::path> real_;
    // The opened folders judged so far, shared by the copies of these roots.
    struct Judged {
        std::mutex mutex;
        std::map<FileIdentity, bool> inside;
        std::map<std::filesystem::path, std::filesystem::path> realFolders;  // written, real
    };
    std::shared_ptr<Judged> judged_ = std::make_shared<Judged>();
};

// The reason a modifying step gives when it refuses such a path: the link
// may lead into another of the given folders (a rebuild's input), which this
// change may not touch all the same.
inline constexpr const char* kOutsideRootsReason = "a link leading out of the folders this change may touch";
inline constexpr const char* kPatternOutsideReason = "a destination pattern leading outside the destination";

// The scan's warning for an entry left alone: "{} is reached through a link
// that leaves the given folders (... leads to ...); it is left alone", told
// once per path in a run however often the run's scans meet it.
class OutsideRootsReports {
public:
    void report(const Logger& logger, const std::string& path, const SafeRoots& roots);
    // A new run tells each again.
    void reset();

private:
    std::mutex mutex_;
    std::set<std::string> told_;
};

}  // namespace kavrin
