#include "foundation/folder_locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "foundation/strings.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// How long a run waits for another one that is taking or releasing locks:
// moments, unless that run was stopped right then.
constexpr int kGuardWaitMilliseconds = 5000;

struct FolderKey {
    dev_t device;
    ino_t inode;
    auto operator<=>(const FolderKey&) const = default;
};

struct Wanted {
    fs::path shown;
    FolderAccess access;
};

bool folderKey(const fs::path& folder, FolderKey& key) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    key = {info.st_dev, info.st_ino};
    return true;
}

void want(std::map<FolderKey, Wanted>& wanted, const FolderKey& key, const fs::path& shown, FolderAccess access) {
    auto [it, added] = wanted.try_emplace(key, Wanted{shown, access});
    if (added) return;
    // A folder given by the run wins over the same folder met as an ancestor.
    if (access == FolderAccess::Write && it->second.access == FolderAccess::Read) it->second = {shown, access};
}

std::string errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string lockFileName(const FolderKey& key) {
    return fmt::format("{:x}-{:x}.lock", static_cast<unsigned long long>(key.device),
                       static_cast<unsigned long long>(key.inode));
}

bool isLockFileName(std::string_view name) {
    constexpr std::string_view suffix = ".lock";
    if (!name.ends_with(suffix)) return false;
    name.remove_suffix(suffix.size());
    const auto dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (i != dash && !((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    return true;
}

// A runtime folder that only this user can reach.
bool ownRuntimeFolder(const char* path) {
    if (!path || path[0] != '/') return false;
    struct stat info {};
    return ::lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0 && ::access(path, W_OK | X_OK) == 0;
}

// Lock files are made and removed only under an flock on the lock folder
// itself, held for moments: no file is then removed between another run's
// opening and locking it, and no run meets the exclusive lock that a release
// takes for a moment to learn whether it is the last holder.
bool guardFolder(int directory) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardWaitMilliseconds);
    while (::flock(directory, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Removes the lock files that nobody holds: those of killed runs. Called
// under the guard.
void removeUnheldLockFiles(int directory) {
    const int listingFd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listingFd < 0) return;
    DIR* listing = ::fdopendir(listingFd);
    if (!listing) {
        ::close(listingFd);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if (!isLockFileName(entry->d_name)) continue;
        const int fd = ::openat(directory, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlinkat(directory, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(listing);
}

}  // namespace

fs::path folderLockDirectory() {
    // Without a runtime folder in the environment (a job started by cron),
    // the user's runtime folder where it exists: runs of both kinds meet.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (ownRuntimeFolder(runtime)) return fs::path(runtime) / "kavrin";
    const std::string userRuntime = fmt::format("/run/user/{}", ::geteuid());
    if (ownRuntimeFolder(userRuntime.c_str())) return fs::path(userRuntime) / "kavrin";
    return fmt::format("/tmp/kavrin-{}", ::geteuid());
}

int openPrivateFolder(const fs::path& folder, std::string& failure) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        failure = fmt::format("can't make {} due to {}", pathText(folder), errorText(errno));
        return -1;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR)
            failure = fmt::format("{} is a link or a file, not a folder of this user's", pathText(folder));
        else
            failure = fmt::format("can't open {} due to {}", pathText(folder), errorText(error));
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        failure = fmt::format("can't open {} due to {}", pathText(folder), errorText(errno));
    else if (info.st_uid != ::geteuid())
        failure = fmt::format("{} belongs to another user", pathText(folder));
    else if ((info.st_mode & 077) != 0)
        failure = fmt::format("{} is open to other users (mode {:o})", pathText(folder), info.st_mode & 07777);
    else
        return fd;
    ::close(fd);
    return -1;
}

FolderLocks::~FolderLocks() { release(); }

void FolderLocks::dropHeld(bool removeUnshared) {
    for (const auto& [fd, name] : held_) {
        // Only the last holder can take the lock exclusively; it removes the file.
        if (removeUnshared && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlinkat(directory_, name.c_str(), 0);
        // Closing the descriptor ends its flock.
        ::close(fd);
    }
    held_.clear();
}

void FolderLocks::release() {
    if (directory_ < 0) return;
    if (!held_.empty()) {
        // Without the guard the files stay for a later run to remove.
        const bool guarded = guardFolder(directory_);
        dropHeld(guarded);
        if (guarded) ::flock(directory_, LOCK_UN);
    }
    ::close(directory_);
    directory_ = -1;
}

bool FolderLocks::acquire(const std::vector<FolderUse>& uses, std::string& failure) {
    release();
    failure.clear();
    std::map<FolderKey, Wanted> wanted;
    // Named when the lock folder fails: the run's first folder.
    fs::path shown;
    for (const auto& use : uses) {
        if (use.folder.empty()) continue;
        std::error_code ec;
        const fs::path real = fs::canonical(use.folder, ec);
        FolderKey key{};
        if (ec || !folderKey(real, key)) continue;
        if (shown.empty()) shown = use.folder;
        want(wanted, key, use.folder, use.access);
        for (fs::path up = real.parent_path(); !up.empty(); up = up.parent_path()) {
            FolderKey upKey{};
            if (folderKey(up, upKey)) want(wanted, upKey, up, FolderAccess::Read);
            if (up == up.root_path()) break;
        }
    }
    if (wanted.empty()) return true;

    const fs::path directory = folderLockDirectory();
    std::string reason;
    directory_ = openPrivateFolder(directory, reason);
    if (directory_ < 0) {
        failure = fmt::format("can't lock {} due to {}", pathText(shown), reason);
        return false;
    }
    if (!guardFolder(directory_)) {
        failure = fmt::format("can't lock {} due to {} staying busy", pathText(shown), pathText(directory));
        release();
        return false;
    }
    removeUnheldLockFiles(directory_);
    for (const auto& [key, folder] : wanted) {
        const std::string name = lockFileName(key);
        // Read access is enough for flock; a file that exists keeps its mode.
        const int fd = ::openat(directory_, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        int result = fd < 0 ? -1 : 0;
        if (fd >= 0) {
            const int operation = (folder.access == FolderAccess::Write ? LOCK_EX : LOCK_SH) | LOCK_NB;
            do result = ::flock(fd, operation);
            while (result != 0 && errno == EINTR);
        }
        if (result != 0) {
            const int error = errno;
            if (fd >= 0) ::close(fd);
            if (error == EWOULDBLOCK)
                failure = fmt::format("can't use {} because another run holds it", pathText(folder.shown));
            else
                failure = fmt::format("can't lock {} due to {}", pathText(folder.shown), errorText(error));
            dropHeld(true);
            ::flock(directory_, LOCK_UN);
            release();
            return false;
        }
        held_.emplace_back(fd, name);
    }
    ::flock(directory_, LOCK_UN);
    return true;
}

}  // namespace kavrin
