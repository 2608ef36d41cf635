#include "foundation/run/changed_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "foundation/common/absolute_path.h"

namespace kavrin {

namespace fs = std::filesystem;

struct HeldFolder {
    std::vector<std::string> parts;  // the absolute path as written, by name
    std::string real;                // where it is, links resolved, when opened
    std::string written;             // the absolute path as written
    bool link = false;               // its last name was a link when opened
    int fd = -1;
    FileIdentity identity;
    ~HeldFolder() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

// The names of an absolute path as written: "." and empty parts dropped, a
// ".." kept (it means the parent of a link's target, not a step back here).
std::vector<std::string> partsOf(const fs::path& path) {
    std::vector<std::string> parts;
    // One absolute and normal already is cut at its separators.
    if (const std::string& text = path.native(); isAbsoluteAndNormal(text)) {
        for (std::size_t at = 1; at < text.size();) {
            const std::size_t end = std::min(text.find('/', at), text.size());
            parts.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return parts;
    }
    for (const auto& part : path) {
        const auto text = part.string();
        if (text.empty() || text == "." || text == "/") continue;
        parts.push_back(text);
    }
    return parts;
}

std::string realOf(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0 || target[0] != '/') return {};
    target[n] = '\0';
    std::string real(target);
    if (real.ends_with(" (deleted)")) return {};
    return real;
}

bool below(const std::string& real, const std::string& root) {
    if (root.empty() || real.empty()) return false;
    if (root == "/") return true;
    return real == root || (real.starts_with(root) && real[root.size()] == '/');
}

// Whether the folder opened as `fd` lies within the folders changed (their
// real places `reals`), judged by where the system says it is.
bool withinChangedFolders(int fd, const std::vector<std::string>& reals) {
    const auto real = realOf(fd);
    return std::any_of(reals.begin(), reals.end(), [&](const std::string& root) { return below(real, root); });
}

struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<HeldFolder>> held;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

ChangedFolder::ChangedFolder(const fs::path& given) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(given, ec);
    if (ec) return;
    auto held = std::make_shared<HeldFolder>();
    held->fd = ::open(given.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (held->fd < 0) return;
    struct stat info {};
    if (::fstat(held->fd, &info) != 0) return;
    held->identity = {info.st_dev, info.st_ino};
    held->real = realOf(held->fd);
    held->parts = partsOf(absolute);
    held->written = absolute.string();
    struct stat name {};
    held->link = ::lstat(held->written.c_str(), &name) == 0 && S_ISLNK(name.st_mode);
    auto& known = registry();
    std::lock_guard lock(known.mutex);
    known.held.push_back(held);
    held_ = std::move(held);
}

ChangedFolder::~ChangedFolder() {
    if (!held_) return;
    auto& known = registry();
    std::lock_guard lock(known.mutex);
    std::erase(known.held, held_);
}

FolderBeneath::FolderBeneath(const fs::path& folder) {
    std::shared_ptr<HeldFolder> root;
    std::error_code ec;
    const std::vector<std::string> parts =
        partsOf(isAbsoluteAndNormal(folder.native()) ? folder : fs::absolute(folder.empty() ? fs::path(".") : folder, ec));
    std::vector<std::string> reals;
    {
        auto& known = registry();
        std::lock_guard lock(known.mutex);
        if (known.held.empty()) return;
        // The given folder that holds the path as written, the deepest.
        for (const auto& held : known.held) {
            if (held->parts.size() > parts.size() || (root && held->parts.size() <= root->parts.size())) continue;
            if (std::equal(held->parts.begin(), held->parts.end(), parts.begin())) root = held;
        }
        if (!root) return;
        for (const auto& held : known.held) reals.push_back(held->real);
    }
    const std::vector<std::string> rest(parts.begin() + static_cast<std::ptrdiff_t>(root->parts.size()), parts.end());
    // A step back below a given folder is no name in it.
    if (std::find(rest.begin(), rest.end(), "..") != rest.end()) return;
    root_ = root;
    std::string shown;
    for (const auto& part : root->parts) shown += "/" + part;
    levels_.push_back({root->fd, false, false, {}, root->identity, shown});
    for (const auto& name : rest) {
        shown += "/" + name;
        const int above = levels_.back().fd;
        bool throughLink = false;
        int fd = ::openat(above, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            // A link of the user's inside the given folders is followed; one
            // that leads out of them all is not.
            struct stat info {};
            if (::fstatat(above, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
                fd = ::openat(above, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (fd >= 0) {
                    if (!withinChangedFolders(fd, reals)) {
                        ::close(fd);
                        found_ = Found::Outside;
                        return;
                    }
                    throughLink = true;
                }
            } else {
                errno = ENOTDIR;
            }
        }
        if (fd < 0) {
            found_ = Found::Failed;
            error_ = errno;
            return;
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            error_ = errno;
            ::close(fd);
            found_ = Found::Failed;
            return;
        }
        levels_.push_back({fd, true, throughLink, name, FileIdentity{info.st_dev, info.st_ino}, shown});
    }
    found_ = Found::Opened;
}

FolderBeneath::~FolderBeneath() {
    for (const auto& level : levels_)
        if (level.owned && level.fd >= 0) ::close(level.fd);
}

std::string FolderBeneath::moved() const {
    // The given folder stands at its name as the user wrote it: a link the
    // user gave still leads to it, and a folder the user gave is still the
    // folder there, not moved away (a link left at its name or not).
    if (root_ && !levels_.empty()) {
        struct stat info {};
        if (::fstatat(AT_FDCWD, root_->written.c_str(), &info, root_->link ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
            FileIdentity{info.st_dev, info.st_ino} != root_->identity || !S_ISDIR(info.st_mode))
            return "its folder " + levels_.front().shown + " was moved away after it was opened";
    }
    for (std::size_t i = 1; i < levels_.size(); ++i) {
        const auto& level = levels_[i];
        struct stat info {};
        if (::fstatat(levels_[i - 1].fd, level.name.c_str(), &info, level.throughLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
            FileIdentity{info.st_dev, info.st_ino} != level.identity || !S_ISDIR(info.st_mode))
            return "its folder " + level.shown + " was moved away after it was opened";
    }
    return {};
}

}  // namespace kavrin
