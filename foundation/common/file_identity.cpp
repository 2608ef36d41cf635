#include "foundation/common/file_identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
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

void KeptPlaces::walk(const fs::path& folder, std::set<FileIdentity>& walked, const Reach& reach, bool top,
                      const std::function<bool()>& stop) {
    if (cut_) return;
    const auto identity = fileIdentity(folder);
    // Each folder once, however many links lead to it (a loop too).
    if (!identity || !walked.insert(*identity).second) return;
    std::error_code ec;
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (stop && stop()) {
            cut_ = true;
            return;
        }
        const fs::path& place = it->path();
        std::error_code typeError;
        const auto type = it->symlink_status(typeError).type();
        if (typeError) continue;
        if (type == fs::file_type::symlink) {
            add(place);
            if (!fs::is_directory(place, typeError)) continue;
            if (top) walk(place, walked, reach, false, stop);
            else
                for (const auto& below : reach.through(place)) walk(below, walked, reach, false, stop);
        } else if (type == fs::file_type::directory) {
            walk(place, walked, reach, false, stop);
        } else {
            entries_[EntryIdentity{*identity, place.filename().string()}].push_back(place);
            struct stat info {};
            if (::lstat(place.c_str(), &info) == 0 && S_ISREG(info.st_mode))
                files_[FileIdentity{info.st_dev, info.st_ino}].push_back(place);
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
