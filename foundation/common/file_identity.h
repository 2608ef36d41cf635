#pragma once
// Files a run keeps, known by what they are, not by the name they are
// reached through: before a run removes or replaces a file (or rewrites an
// archive) it asks whether that takes the data of a file it keeps.
//
// A kept file that is a symbolic link is the file it leads to, and every
// link on its way; a file bind-mounted at a kept place is the file it shows.
// A second hard link is a name of its own: removing another name of the
// file leaves it its data.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/common/folder_identity.h"

namespace kavrin {

// A name in a folder, the folder known by its identity (links followed).
struct EntryIdentity {
    FileIdentity folder;
    std::string name;
    auto operator<=>(const EntryIdentity&) const = default;
};

// The name `path` has in its folder (the last part not followed); none when
// the folder can't be looked at.
std::optional<EntryIdentity> entryIdentity(const std::filesystem::path& path);

// Every name `path` is reached through: each symbolic link on its way (of
// the folders above it too) and the name it ends at. Empty when it leads
// nowhere.
std::vector<EntryIdentity> routeOf(const std::filesystem::path& path);

class KeptPlaces {
public:
    // How many folder levels below a removal are looked through.
    static constexpr int kDepthLookedThrough = 256;

    // Every file below `folder` (and the folder itself) is kept: links to
    // files are followed, each folder walked once. A folder link is followed
    // only as far as it reaches files the run may remove or move, those of
    // the `given` folders: in full when it leads into one; through it into
    // each given folder only when it leads to a folder holding some (the
    // root, a home). A link among `folder`'s own entries is followed in full,
    // as the scan reads it: the walk reads no more than the run does. A far
    // folder met deeper is not read: it holds nothing the run changes.
    // `stop`, asked before each entry, cuts the walk short: what it did not
    // see may be kept, so every removal is then taken for one (cut()).
    void addTree(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& given,
                 const std::function<bool()>& stop = {});
    // One kept file.
    void add(const std::filesystem::path& place);

    // The kept place whose data goes when `removed` goes by its own name (a
    // link is removed, not what it leads to; a folder with all it holds):
    // one that leads to it through a link, or that shows the file while it
    // is its last name. None when removing it takes nothing kept; a kept
    // place written as `removed`, or below it (a name seen through a link
    // that goes), goes with it. What the walk found is
    // checked again as it is now: a name or an inode number reused since
    // leads nowhere. A folder deeper than is looked through answers the folder
    // at the limit: it may hold one. After a walk cut short, `removed` itself.
    std::optional<std::filesystem::path> lostBy(const std::filesystem::path& removed) const;
    // The same for a name whose status (`own`, the name itself) and entry
    // (its folder's identity and its last part) the caller took already from
    // the folder it holds open: nothing is resolved again.
    std::optional<std::filesystem::path> lostBy(const std::filesystem::path& removed, const struct stat& own,
                                                const EntryIdentity& entry) const;

    // A kept place (a file, or a folder with all below it) that the run has
    // removed by its own name since the walk: it keeps nothing any more.
    void forget(const std::filesystem::path& place);

    bool empty() const { return entries_.empty() && files_.empty(); }
    // A stop cut a walk short.
    bool cut() const { return cut_; }

private:
    struct Reach;
    void walk(const std::filesystem::path& folder, std::set<FileIdentity>& walked, const Reach& reach, bool top,
              const std::function<bool()>& stop);
    // `whole` is the removal asked about (absolute, normal): what is
    // written below it goes with it.
    std::optional<std::filesystem::path> lostByName(const std::filesystem::path& removed,
                                                    const std::filesystem::path& whole, int depth) const;
    std::optional<std::filesystem::path> lostByEntry(const std::filesystem::path& removed, const struct stat& own,
                                                     const EntryIdentity* entry, const std::filesystem::path& whole,
                                                     int depth) const;

    void readMountPoints();

    std::map<EntryIdentity, std::vector<std::filesystem::path>> entries_;
    std::map<FileIdentity, std::vector<std::filesystem::path>> files_;
    // The names something is mounted at, read once; the devices whose
    // listings give a file's inode as its status does.
    std::optional<std::set<EntryIdentity>> mountPoints_;
    std::map<dev_t, bool> inodesListed_;
    std::set<std::filesystem::path> forgotten_;
    bool cut_ = false;
};

}  // namespace kavrin
