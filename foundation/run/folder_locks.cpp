#include "foundation/run/folder_locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/common/strings.h"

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

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    // Without HOME (a service, a cron job) the password database knows it.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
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

// The lock files this process holds inside changed folders, for a stop:
// the process ends next, and what it made goes as its temporaries do.
std::mutex insideMutex;
std::vector<FolderLocks::Inside>& insideHeld() {
    static auto* held = new std::vector<FolderLocks::Inside>();
    return *held;
}

struct HeldRunWatch {
    void (*begin)(const std::vector<fs::path>&);
    void (*end)();
};

std::mutex watchMutex;
std::vector<HeldRunWatch>& heldRunWatches() {
    static auto* watches = new std::vector<HeldRunWatch>();
    return *watches;
}

std::vector<HeldRunWatch> watchesNow() {
    std::lock_guard lock(watchMutex);
    return heldRunWatches();
}

}  // namespace

void watchHeldRuns(void (*begin)(const std::vector<fs::path>& changed), void (*end)()) {
    std::lock_guard lock(watchMutex);
    heldRunWatches().push_back({begin, end});
}

bool stateFolderNamed() {
    const char* state = std::getenv("XDG_STATE_HOME");
    return state && state[0] == '/';
}

fs::path userStateFolder() {
    // Where the user names one, whatever the home folder is (a service, a
    // container): the folder is checked as the user's own where it is used.
    if (stateFolderNamed()) return fs::path(std::getenv("XDG_STATE_HOME")) / "kavrin";
    // No other user can make a folder in the user's home, as anyone can in /tmp.
    const fs::path home = homeFolder();
    struct stat info {};
    if (home.empty() || ::stat(home.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return {};
    return home / ".local" / "state" / "kavrin";
}

std::vector<fs::path> folderLockCandidates() {
    std::vector<fs::path> candidates;
    // Without a runtime folder in the environment (a job started by cron),
    // the user's runtime folder where it exists: runs of both kinds meet.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (ownRuntimeFolder(runtime)) candidates.push_back(fs::path(runtime) / "kavrin");
    const std::string userRuntime = fmt::format("/run/user/{}", ::geteuid());
    if (ownRuntimeFolder(userRuntime.c_str()) && (candidates.empty() || candidates.back().parent_path() != userRuntime))
        candidates.push_back(fs::path(userRuntime) / "kavrin");
    if (const fs::path state = userStateFolder(); !state.empty()) candidates.push_back(state / "locks");
    candidates.push_back(fmt::format("/tmp/kavrin-{}", ::geteuid()));
    return candidates;
}

bool makePrivateParents(const fs::path& folder, std::string& failure) {
    std::vector<fs::path> missing;
    for (fs::path up = folder.parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path()) {
        struct stat info {};
        if (::lstat(up.c_str(), &info) == 0) break;
        missing.push_back(up);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            failure = fmt::format("can't make {} due to {}", pathText(*it), errorText(errno));
            return false;
        }
    return true;
}

namespace {

// Opens the first usable lock folder; -1 with every candidate's refusal and
// what the user can do about it in `failure`.
int openLockFolder(fs::path& chosen, std::string& failure) {
    const auto candidates = folderLockCandidates();
    std::string refusals;
    for (const auto& candidate : candidates) {
        std::string reason;
        const int fd = makePrivateParents(candidate, reason) ? openPrivateFolder(candidate, reason) : -1;
        if (fd >= 0) {
            chosen = candidate;
            return fd;
        }
        refusals += (refusals.empty() ? "" : "; ") + reason;
    }
    chosen = candidates.empty() ? fs::path() : candidates.front();
    failure = fmt::format(
        "no folder for the run's locks can be used ({}): remove {} if it is not this user's own folder, or set "
        "XDG_RUNTIME_DIR or XDG_STATE_HOME to a folder of this user's alone",
        refusals, pathText(candidates.back()));
    return -1;
}

}  // namespace

fs::path folderLockDirectory() {
    fs::path chosen;
    std::string failure;
    const int fd = openLockFolder(chosen, failure);
    if (fd >= 0) ::close(fd);
    return chosen;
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

int FolderLocks::removeInsideFile(const Inside& inside) {
    if (!inside.removable) return 0;
    // Only the file this lock holds, and only while nothing was written into
    // it: a file of the user's name is the user's.
    struct stat held {}, named {};
    const std::string name(FolderLockFileName);
    if (::fstat(inside.file, &held) != 0 || held.st_size != 0 ||
        ::fstatat(inside.folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino)
        return 0;
    return ::unlinkat(inside.folder, name.c_str(), 0) == 0 ? 0 : errno;
}

void FolderLocks::dropInside(const Logger* log, FailedChanges* failed) {
    std::lock_guard lock(insideMutex);
    auto& registered = insideHeld();
    for (const auto& inside : inside_) {
        std::erase_if(registered, [&](const Inside& other) { return other.file == inside.file; });
        // Removed while still held, so a run that opened it meanwhile finds
        // it no longer named and takes a new one. One the run found there
        // and may not remove (another user's, in a folder with the sticky
        // bit) stays as it was and holds nothing.
        const int error = removeInsideFile(inside);
        if (error != 0 && inside.made && log && failed) {
            (*log)->error("can't remove {} due to {}: the run's lock file stays there, holding nothing",
                          pathText(inside.path / FolderLockFileName), errorText(error));
            failed->add();
        }
        ::close(inside.file);
        ::close(inside.folder);
    }
    inside_.clear();
}

void FolderLocks::releaseInside(const Logger& log, FailedChanges& failed) { dropInside(&log, &failed); }

int removeFolderLockFilesAtStop() {
    std::lock_guard lock(insideMutex);
    int removed = 0;
    for (const auto& inside : insideHeld()) {
        FolderLocks::removeInsideFile(inside);
        ++removed;
    }
    // The descriptors stay open, and their locks held, until the process ends.
    insideHeld().clear();
    return removed;
}

// The lock file inside a folder the run changes. Made, when missing, with
// the folder's write permissions as its read and write permissions (and the
// folder's group), so that exactly those who may change the folder may open
// it for writing.
bool FolderLocks::lockInside(const fs::path& folder, const fs::path& shown, std::string& failure) {
    const std::string name(FolderLockFileName);
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return true;
    struct stat folderInfo {};
    if (::fstat(directory, &folderInfo) != 0) {
        ::close(directory);
        return true;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        bool created = true;
        int fd = ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            created = false;
            fd = ::openat(directory, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile by its holder
        }
        if (fd < 0) {
            const int error = errno;
            // A folder this user can't change is nothing this run changes
            // there, and no one else is kept off it by this run.
            if (::faccessat(directory, ".", W_OK, AT_EACCESS) != 0 || error == EROFS) {
                ::close(directory);
                return true;
            }
            failure = fmt::format("can't lock {} due to {}: {}; if no run of another user is using the folder, remove it",
                                  pathText(shown), pathText(folder / name), errorText(error));
            ::close(directory);
            return false;
        }
        if (created) {
            mode_t mode = 0600;
            if (folderInfo.st_mode & S_IWGRP) mode |= 0060;
            if (folderInfo.st_mode & S_IWOTH) mode |= 0006;
            // Without the folder's group the file's group may be one that
            // can't change the folder: it gets no access then.
            if ((mode & 0060) && ::fchown(fd, static_cast<uid_t>(-1), folderInfo.st_gid) != 0) mode &= ~0060;
            ::fchmod(fd, mode);
        }
        int result;
        do result = ::flock(fd, LOCK_EX | LOCK_NB);
        while (result != 0 && errno == EINTR);
        if (result != 0) {
            const int error = errno;
            ::close(fd);
            ::close(directory);
            if (error == EWOULDBLOCK)
                failure = fmt::format("can't use {} because another run holds it", pathText(shown));
            else
                failure = fmt::format("can't lock {} due to {}", pathText(shown), errorText(error));
            return false;
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            // One with content is a user's file of that name: it holds the
            // lock as well, and stays. An empty one is this run's or one a
            // killed run left.
            const Inside inside{fd, directory, held.st_size == 0, created, folder};
            inside_.push_back(inside);
            std::lock_guard lock(insideMutex);
            insideHeld().push_back(inside);
            return true;
        }
        ::close(fd);
        if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(named.st_mode)) {
            failure = fmt::format("can't lock {} due to {} not being a file", pathText(shown), pathText(folder / name));
            ::close(directory);
            return false;
        }
    }
    failure = fmt::format("can't use {} because another run holds it", pathText(shown));
    ::close(directory);
    return false;
}

void FolderLocks::release() {
    changed_.clear();
    dropInside();
    if (watchedRun_)
        for (const auto& watch : watchesNow()) watch.end();
    watchedRun_ = false;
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
    lockFolderUnusable_ = false;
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

    fs::path directory;
    std::string reason;
    directory_ = openLockFolder(directory, reason);
    if (directory_ < 0) {
        failure = fmt::format("can't lock {}: {}", pathText(shown), reason);
        lockFolderUnusable_ = true;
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
    // Runs of other users meet only in the folders that are changed.
    std::map<FolderKey, fs::path> changed;
    for (const auto& use : uses) {
        if (use.folder.empty() || use.access != FolderAccess::Write) continue;
        std::error_code ec;
        const fs::path real = fs::canonical(use.folder, ec);
        FolderKey key{};
        if (!ec && folderKey(real, key)) changed.try_emplace(key, real);
    }
    for (const auto& [key, real] : changed) {
        // A folder that could not be looked at above is shown as it is now.
        const auto known = wanted.find(key);
        if (!lockInside(real, known != wanted.end() ? known->second.shown : real, failure)) {
            release();
            return false;
        }
    }
    std::vector<fs::path> changedFolders;
    for (const auto& use : uses)
        if (!use.folder.empty() && use.access == FolderAccess::Write) {
            changed_.push_back(std::make_unique<ChangedFolder>(use.folder));
            changedFolders.push_back(use.folder);
        }
    for (const auto& watch : watchesNow()) watch.begin(changedFolders);
    watchedRun_ = true;
    return true;
}

}  // namespace kavrin
