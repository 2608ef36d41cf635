#include "foundation/common/file_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string_view>
#include <system_error>

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// A link chain longer than the kernel follows leads nowhere.
constexpr int kMaxLinks = 40;

fs::path absoluteNormal(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::absolute(path, ec);
    if (ec) out = path;
    out = out.lexically_normal();
    if (out.has_filename() || out == out.root_path()) return out;
    return out.parent_path();  // "a/b/" is "a/b"
}

}  // namespace

std::optional<EntryIdentity> entryIdentity(const fs::path& path) {
    const fs::path normal = absoluteNormal(path);
    if (normal == normal.root_path()) return std::nullopt;
    const auto folder = fileIdentity(normal.parent_path());
    if (!folder) return std::nullopt;
    return EntryIdentity{*folder, normal.filename().string()};
}

std::vector<EntryIdentity> routeOf(const fs::path& path) {
    std::vector<EntryIdentity> route;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return {};
    std::deque<fs::path> rest(absolute.begin(), absolute.end());
    // `at` never holds a link: it is the real folder reached so far.
    fs::path at = absolute.root_path();
    if (!rest.empty() && rest.front() == absolute.root_path()) rest.pop_front();
    int links = 0;
    while (!rest.empty()) {
        const fs::path part = rest.front();
        rest.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / part;
        struct stat own {};
        if (::lstat(next.c_str(), &own) != 0) return {};
        if (!S_ISLNK(own.st_mode)) {
            at = next;
            continue;
        }
        const auto folder = fileIdentity(at);
        if (!folder || ++links > kMaxLinks) return {};
        route.push_back({*folder, part.string()});
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) return {};
        std::vector<fs::path> parts(target.begin(), target.end());
        if (target.is_absolute()) {
            at = target.root_path();
            parts.erase(parts.begin());
        }
        rest.insert(rest.begin(), parts.begin(), parts.end());
    }
    if (at == at.root_path()) return route;
    const auto folder = fileIdentity(at.parent_path());
    if (!folder) return {};
    route.push_back({*folder, at.filename().string()});
    return route;
}

// Where a folder link leads the walk: the given folders it reaches.
struct KeptPlaces::Reach {
    FolderIdentities given;
    std::vector<fs::path> real;  // the given folders, links resolved

    explicit Reach(const std::vector<fs::path>& folders) : given(folders) {
        for (const auto& folder : folders) {
            std::error_code ec;
            const fs::path location = fs::canonical(folder, ec);
            if (!ec) real.push_back(location);
        }
    }

    // The places below `link` to walk: the link itself when it leads into
    // a given folder, else each given folder inside the folder it leads to,
    // reached through it; nothing when it leads elsewhere.
    std::vector<fs::path> through(const fs::path& link) const {
        std::error_code ec;
        const fs::path target = fs::canonical(link, ec);
        if (ec) return {};
        if (given.contains(target)) return {link};
        std::vector<fs::path> places;
        for (const auto& folder : real) {
            const fs::path rest = folder.lexically_relative(target);
            if (!rest.empty() && *rest.begin() != ".." && rest != ".") places.push_back(link / rest);
        }
        return places;
    }
};

void KeptPlaces::addTree(const fs::path& folder, const std::vector<fs::path>& given,
                         const std::function<bool()>& stop) {
    for (const auto& entry : routeOf(folder)) entries_[entry].push_back(folder);
    std::set<FileIdentity> walked;
    walk(folder, walked, Reach(given), true, stop);
}

void KeptPlaces::add(const fs::path& place) {
    for (const auto& entry : routeOf(place)) entries_[entry].push_back(place);
    struct stat info {};
    if (::stat(place.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        files_[FileIdentity{info.st_dev, info.st_ino}].push_back(place);
}

namespace {

// One name of a folder as a read of the folder gives it.
struct Listed {
    std::string name;
    unsigned char type;  // DT_*
    ino_t inode;
};

// The names of an open folder, read in as few calls as the system allows;
// on a failure, those read so far.
std::vector<Listed> listFolder(int fd) {
    std::vector<Listed> names;
    alignas(struct dirent64) char buffer[32768];
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
        if (got <= 0) return names;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            names.push_back({std::string(name), entry->d_type, entry->d_ino});
        }
    }
}

// File systems whose folder listings give every file's inode as its status
// does: there a file's identity needs no call of its own.
bool inodesAsListed(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x01021994:  // tmpfs
        return true;
    default:
        return false;
    }
}

}  // namespace

// Every name that something is mounted at, known by its folder and its
// last part: what a listing shows there is not what the name shows.
void KeptPlaces::readMountPoints() {
    if (mountPoints_) return;
    mountPoints_.emplace();
    for (const auto& at : mountPoints()) {
        if (!at.has_filename() || at == at.root_path()) continue;
        if (const auto folder = fileIdentity(at.parent_path()))
            mountPoints_->insert(EntryIdentity{*folder, at.filename().string()});
    }
}

void KeptPlaces::walk(const fs::path& folder, std::set<FileIdentity>& walked, const Reach& reach, bool top,
                      const std::function<bool()>& stop) {
    if (cut_) return;
    readMountPoints();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    struct stat own {};
    if (::fstat(fd, &own) != 0) return;
    const FileIdentity identity{own.st_dev, own.st_ino};
    // Each folder once, however many links lead to it (a loop too).
    if (!walked.insert(identity).second) return;
    auto [trusted, fresh] = inodesListed_.try_emplace(own.st_dev, false);
    if (fresh) trusted->second = inodesAsListed(fd);
    for (const auto& listed : listFolder(fd)) {
        if (stop && stop()) {
            cut_ = true;
            return;
        }
        const fs::path place = folder / listed.name;
        const EntryIdentity here{identity, listed.name};
        unsigned char type = listed.type;
        FileIdentity file{identity.device, listed.inode};
        // A name something is mounted at shows another file than the
        // listing says; so may one on a file system that lists other numbers.
        const bool mounted = mountPoints_->count(here) != 0;
        if (type == DT_UNKNOWN || mounted || (type == DT_REG && !trusted->second)) {
            struct stat info {};
            if (::fstatat(fd, listed.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
            file = FileIdentity{info.st_dev, info.st_ino};
        }
        if (type == DT_LNK) {
            add(place);
            std::error_code typeError;
            if (!fs::is_directory(place, typeError)) continue;
            if (top) walk(place, walked, reach, false, stop);
            else
                for (const auto& below : reach.through(place)) walk(below, walked, reach, false, stop);
        } else if (type == DT_DIR) {
            walk(place, walked, reach, false, stop);
        } else {
            entries_[here].push_back(place);
            if (type == DT_REG) files_[file].push_back(place);
        }
    }
}

void KeptPlaces::forget(const fs::path& place) { forgotten_.insert(absoluteNormal(place)); }

std::optional<fs::path> KeptPlaces::lostBy(const fs::path& removed) const {
    if (cut_) return removed;
    if (empty()) return std::nullopt;
    return lostByName(removed, absoluteNormal(removed), 0);
}

std::optional<fs::path> KeptPlaces::lostBy(const fs::path& removed, const struct stat& own,
                                           const EntryIdentity& entry) const {
    if (cut_) return removed;
    if (empty()) return std::nullopt;
    return lostByEntry(removed, own, &entry, absoluteNormal(removed), 0);
}

std::optional<fs::path> KeptPlaces::lostByName(const fs::path& removed, const fs::path& whole, int depth) const {
    struct stat own {};
    if (::lstat(removed.c_str(), &own) != 0) return std::nullopt;
    const auto entry = entryIdentity(removed);
    return lostByEntry(removed, own, entry ? &*entry : nullptr, whole, depth);
}

std::optional<fs::path> KeptPlaces::lostByEntry(const fs::path& removed, const struct stat& own,
                                                const EntryIdentity* entry, const fs::path& whole, int depth) const {
    auto forgotten = [&](const fs::path& place) {
        if (forgotten_.empty()) return false;
        for (fs::path at = place; !at.empty(); at = at.parent_path()) {
            if (forgotten_.count(at)) return true;
            if (at == at.root_path()) break;
        }
        return false;
    };
    // The walk only points at candidates: whether a kept place leads here is
    // read now, since a name or an inode number may have changed hands since.
    // A kept place written as the removal, or below it (a name seen through
    // a link that goes, a file of a folder that goes), goes with it: no loss.
    auto ownName = [&](const fs::path& normal) {
        const fs::path rest = normal.lexically_relative(whole);
        return !rest.empty() && *rest.begin() != "..";
    };
    auto other = [&](const std::vector<fs::path>& places,
                     const std::function<bool(const fs::path&)>& leadsHereNow) -> std::optional<fs::path> {
        for (const auto& place : places) {
            const fs::path normal = absoluteNormal(place);
            if (!ownName(normal) && !forgotten(normal) && leadsHereNow(place)) return place;
        }
        return std::nullopt;
    };
    // A kept place reached through this name: a link on its way, the file
    // a link leads to, or the name itself reached by another way.
    if (entry)
        if (const auto found = entries_.find(*entry); found != entries_.end())
            if (auto place = other(found->second, [&](const fs::path& kept) {
                    const auto route = routeOf(kept);
                    return std::find(route.begin(), route.end(), *entry) != route.end();
                }))
                return place;
    // The last name of a file a kept place shows (a bind mount of it): the
    // data would go with the name. A hard link keeps it.
    if (S_ISREG(own.st_mode) && own.st_nlink <= 1)
        if (const auto found = files_.find(FileIdentity{own.st_dev, own.st_ino}); found != files_.end())
            if (auto place = other(found->second, [&](const fs::path& kept) {
                    struct stat now {};
                    return ::stat(kept.c_str(), &now) == 0 && now.st_dev == own.st_dev && now.st_ino == own.st_ino;
                }))
                return place;
    // A folder goes with all it holds; what lies too deep to be looked
    // through is taken for kept.
    if (S_ISDIR(own.st_mode) && depth >= kDepthLookedThrough) return removed;
    if (S_ISDIR(own.st_mode)) {
        std::error_code ec;
        for (fs::directory_iterator it(removed, ec), end; !ec && it != end; it.increment(ec))
            if (auto place = lostByName(it->path(), whole, depth + 1)) return place;
    }
    return std::nullopt;
}

}  // namespace kavrin
