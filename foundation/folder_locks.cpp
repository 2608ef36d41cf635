#include "foundation/folder_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "foundation/strings.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

fs::path folderLockDirectory() {
    // The system's folder for lock files, shared by every user; /tmp where
    // there is none.
    struct stat info {};
    if (::stat("/run/lock", &info) == 0 && S_ISDIR(info.st_mode) && ::access("/run/lock", W_OK | X_OK) == 0)
        return "/run/lock/kavrin";
    return "/tmp/kavrin-locks";
}

FolderLocks::~FolderLocks() { release(); }

void FolderLocks::release() {
    // Closing the descriptor ends its flock.
    for (int fd : descriptors_) ::close(fd);
    descriptors_.clear();
}

bool FolderLocks::acquire(const std::vector<FolderUse>& uses, std::string& failure) {
    release();
    failure.clear();
    std::map<FolderKey, Wanted> wanted;
    for (const auto& use : uses) {
        if (use.folder.empty()) continue;
        std::error_code ec;
        const fs::path real = fs::canonical(use.folder, ec);
        FolderKey key{};
        if (ec || !folderKey(real, key)) continue;
        want(wanted, key, use.folder, use.access);
        for (fs::path up = real.parent_path(); !up.empty(); up = up.parent_path()) {
            FolderKey upKey{};
            if (folderKey(up, upKey)) want(wanted, upKey, up, FolderAccess::Read);
            if (up == up.root_path()) break;
        }
    }
    if (wanted.empty()) return true;

    const fs::path directory = folderLockDirectory();
    if (::mkdir(directory.c_str(), 01777) == 0) {
        // Past the umask, so that every user's runs can add their lock files.
        ::chmod(directory.c_str(), 01777);
    } else if (errno != EEXIST) {
        failure = fmt::format("can't lock {} due to {}", pathText(wanted.begin()->second.shown), errorText(errno));
        return false;
    }
    for (const auto& [key, folder] : wanted) {
        const fs::path file = directory / fmt::format("{:x}-{:x}.lock", static_cast<unsigned long long>(key.device),
                                                      static_cast<unsigned long long>(key.inode));
        // Read access is enough for flock; the file stays readable for all.
        int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) ::fchmod(fd, 0644);
        int result = fd < 0 ? -1 : 0;
        if (fd >= 0) {
            const int operation = (folder.access == FolderAccess::Write ? LOCK_EX : LOCK_SH) | LOCK_NB;
            do result = ::flock(fd, operation);
            while (result != 0 && errno == EINTR);
        }
        if (result != 0) {
            const int error = errno;
            if (fd >= 0) ::close(fd);
            release();
            if (error == EWOULDBLOCK)
                failure = fmt::format("can't use {} because another run holds it", pathText(folder.shown));
            else
                failure = fmt::format("can't lock {} due to {}", pathText(folder.shown), errorText(error));
            return false;
        }
        descriptors_.push_back(fd);
    }
    return true;
}

}  // namespace kavrin
