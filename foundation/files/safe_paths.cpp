#include "foundation/files/safe_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "foundation/common/absolute_path.h"

namespace fs = std::filesystem;

namespace kavrin {

namespace {

// "a/b/" and "a/b" are one folder: drop the empty last element.
fs::path withoutTrailingSeparator(fs::path path) {
    if (!path.empty() && !path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

// Absolute and normal, links not resolved.
fs::path writtenLocation(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return withoutTrailingSeparator((ec ? path : absolute).lexically_normal());
}

bool startsWith(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Where a name stands: its folder's real location, the name itself kept
// (a link at the end is not followed).
fs::path nameLocation(const fs::path& path) {
    const fs::path written = writtenLocation(path);
    if (!written.has_filename() || written == written.root_path()) return realLocation(written);
    return realLocation(written.parent_path()) / written.filename();
}

}  // namespace

fs::path realLocation(const fs::path& path) {
    // A path that stands: where the system's own walk of it ends, as the
    // descriptor it opened tells. One walk, where following the path part
    // by part costs a look at each part.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
        char link[32];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        std::string text(PATH_MAX + 1, '\0');
        const ssize_t n = ::readlink(link, text.data(), text.size());
        ::close(fd);
        // Without /proc, or a name the system tells otherwise (gone, or out
        // of this process's reach): followed part by part below.
        if (n > 0 && static_cast<std::size_t>(n) < text.size() && text[0] == '/') {
            text.resize(static_cast<std::size_t>(n));
            if (!text.ends_with(" (deleted)")) return withoutTrailingSeparator(fs::path(text).lexically_normal());
        }
    } else if ((errno == ENOENT || errno == ENOTDIR) && path.has_parent_path() && path.parent_path() != path) {
        // Not there (yet): where the part that stands really is, the rest as
        // written.
        return withoutTrailingSeparator((realLocation(path.parent_path()) / path.filename()).lexically_normal());
    }
    std::error_code ec;
    fs::path real = fs::weakly_canonical(path, ec);
    // A folder on the way cannot be read: judge by the written form.
    if (ec) return writtenLocation(path);
    return withoutTrailingSeparator(real.lexically_normal());
}

bool liesBelowByText(const fs::path& path, const fs::path& root) {
    // Both normal and absolute as written (the paths of a run mostly are):
    // their texts tell, with nothing to make.
    const std::string& text = path.native();
    const std::string& above = root.native();
    if (isAbsoluteAndNormal(text) && isAbsoluteAndNormal(above)) {
        if (above == "/") return text != "/";
        return text.size() > above.size() && text.starts_with(above) && text[above.size()] == '/';
    }
    const auto relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || relative.is_absolute()) return false;
    const auto first = *relative.begin();
    return first != ".." && first != ".";
}

bool isInsideRoots(const fs::path& path, const std::vector<fs::path>& roots) {
    return SafeRoots(roots).leadsInside(path);
}

SafeRoots::SafeRoots(const std::vector<fs::path>& roots) {
    for (const auto& root : roots) {
        if (root.empty()) continue;
        written_.push_back(writtenLocation(root));
        real_.push_back(realLocation(root));
    }
}

bool SafeRoots::leftThroughLink(const fs::path& path) const {
    if (path.empty()) return false;
    return writtenBelow(writtenLocation(path)) && !contains(path);
}

bool SafeRoots::writtenBelow(const fs::path& written) const {
    return std::any_of(written_.begin(), written_.end(), [&](const fs::path& root) { return startsWith(written, root); });
}

std::optional<std::pair<fs::path, fs::path>> SafeRoots::linkLeadingOut(const fs::path& path) const {
    if (path.empty()) return std::nullopt;
    const fs::path written = writtenLocation(path);
    if (!writtenBelow(written)) return std::nullopt;
    // Links above the roots are the roots' own way there.
    fs::path at;
    for (const auto& part : written) {
        at /= part;
        if (!writtenBelow(at)) continue;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(at, ec)) && !leadsInside(at)) return std::make_pair(at, realLocation(at));
    }
    return std::nullopt;
}

std::string SafeRoots::outsideReason(const fs::path& path) const {
    const auto link = linkLeadingOut(path);
    if (!link) {
        // A path of a given folder (by its name or where it was) that no
        // longer stands where it was judged: the folder moved away.
        const fs::path written = writtenLocation(path);
        for (std::size_t i = 0; i < written_.size(); ++i)
            if ((startsWith(written, written_[i]) || startsWith(written, real_[i])) &&
                realLocation(written_[i]) != real_[i])
                return "its folder " + written_[i].string() + " was moved away after it was opened";
        return leftThroughLink(path) ? kOutsideRootsReason : kPatternOutsideReason;
    }
    return std::string(kOutsideRootsReason) + " (" + link->first.string() + " leads to " + link->second.string() + ")";
}

bool SafeRoots::contains(const fs::path& path) const {
    if (path.empty()) return false;
    // A root is inside itself, however it is reached.
    const fs::path written = writtenLocation(path);
    if (std::find(written_.begin(), written_.end(), written) != written_.end()) return true;
    const fs::path at = nameLocation(path);
    return std::any_of(real_.begin(), real_.end(), [&](const fs::path& root) { return startsWith(at, root); });
}

bool SafeRoots::holdsOpenedFolder(int folder, const FileIdentity& identity, const fs::path& name) const {
    {
        std::lock_guard lock(judged_->mutex);
        if (auto known = judged_->inside.find(identity); known != judged_->inside.end()) return known->second;
    }
    // Where the descriptor's folder is, links resolved; without /proc, where
    // the name's folder is now.
    std::error_code ec;
    const fs::path real = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(folder), ec);
    bool inside = false;
    if (!ec && real.is_absolute() && !real.string().ends_with(" (deleted)")) {
        const fs::path at = withoutTrailingSeparator(real.lexically_normal());
        inside = std::any_of(real_.begin(), real_.end(), [&](const fs::path& root) { return startsWith(at, root); });
    } else {
        inside = contains(name);
    }
    std::lock_guard lock(judged_->mutex);
    judged_->inside.emplace(identity, inside);
    return inside;
}

bool SafeRoots::containsResolvingOnce(const fs::path& path) const {
    if (path.empty()) return false;
    const fs::path written = writtenLocation(path);
    if (std::find(written_.begin(), written_.end(), written) != written_.end()) return true;
    if (!written.has_filename() || written == written.root_path()) return contains(path);
    const fs::path folder = written.parent_path();
    fs::path real;
    {
        std::lock_guard lock(judged_->mutex);
        if (auto known = judged_->realFolders.find(folder); known != judged_->realFolders.end()) real = known->second;
    }
    if (real.empty()) {
        real = realLocation(folder);
        std::lock_guard lock(judged_->mutex);
        judged_->realFolders.emplace(folder, real);
    }
    const fs::path at = real / written.filename();
    return std::any_of(real_.begin(), real_.end(), [&](const fs::path& root) { return startsWith(at, root); });
}

bool SafeRoots::leadsInside(const fs::path& path) const {
    if (path.empty()) return false;
    const fs::path real = realLocation(path);
    return std::any_of(real_.begin(), real_.end(), [&](const fs::path& root) { return startsWith(real, root); });
}

void OutsideRootsReports::reset() {
    std::lock_guard lock(mutex_);
    told_.clear();
}

void OutsideRootsReports::report(const Logger& logger, const std::string& path, const SafeRoots& roots) {
    {
        std::lock_guard lock(mutex_);
        if (!told_.insert(path).second) return;
    }
    if (const auto link = roots.linkLeadingOut(path))
        logger->warn("{} is reached through a link that leaves the given folders ({} leads to {}); it is left alone",
                     path, link->first.string(), link->second.string());
    else
        logger->warn("{} is reached through a link that leaves the given folders; it is left alone", path);
}

}  // namespace kavrin
