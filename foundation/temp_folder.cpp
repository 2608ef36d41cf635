// Temporary folders of the tools: one base folder per tool and process,
// and uniquely named sub-folders below it for the tasks.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/settings.h"
#include "foundation/strings.h"

namespace kavrin {

namespace {

namespace fs = std::filesystem;

// Attempts at a free sub-folder name before giving up; each attempt creates
// atomically, so only a folder full of taken names can exhaust them.
constexpr int kSubFolderAttempts = 1000;

// Passes over a temporary folder that tasks may still be writing to.
constexpr int kRemovalRounds = 5;

// The file in a system temporary folder that its run keeps locked while the
// folder is in use.
constexpr const char* kRunLockName = ".kavrin-run.lock";

// "kavrin-XXXXXX" as mkdtemp makes it, or that name with ".removing" as
// removeTempFolder renames it.
bool isSystemTempFolderName(std::string_view name) {
    constexpr std::string_view prefix = "kavrin-";
    constexpr std::string_view removing = ".removing";
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    if (name.ends_with(removing)) name.remove_suffix(removing.size());
    return name.size() == 6 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

// Locks the open lock file exclusively, without waiting, and answers whether
// it is still the one under its name: one removed meanwhile counts as taken.
bool lockWhileNamed(int lock, const fs::path& path) {
    struct stat held {}, named {};
    return ::flock(lock, LOCK_EX | LOCK_NB) == 0 && ::fstat(lock, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

// Removes the system temporary folders of runs that are gone: this user's
// folders of this program whose lock a run can take (a killed run's lock
// went with it). A folder without its lock file yet goes only when empty.
void removeAbandonedTempFolders(const fs::path& systemTemp, const Logger& logger) {
    std::error_code ec;
    for (fs::directory_iterator it(systemTemp, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path folder = it->path();
        if (!isSystemTempFolderName(folder.filename().string())) continue;
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
        const fs::path lockPath = folder / kRunLockName;
        const int lock = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (lock < 0) {
            if (errno == ENOENT) ::rmdir(folder.c_str());
            continue;
        }
        if (lockWhileNamed(lock, lockPath)) {
            std::error_code removal;
            fs::remove_all(folder, removal);
            if (!removal && logger) logger->info("removed {}, left by an interrupted run", pathText(folder));
        }
        ::close(lock);
    }
}

// A fresh folder in the system's temporary folder, created atomically so
// that no other process can take the same name, with its lock file locked in
// `lock`. A run removing abandoned folders meanwhile may take a new folder
// before its lock is held: then another is made.
fs::path makeUniqueSystemTempFolder(int& lock, const Logger& logger) {
    const fs::path systemTemp = fs::temp_directory_path();
    removeAbandonedTempFolders(systemTemp, logger);
    const std::string pattern = (systemTemp / "kavrin-XXXXXX").string();
    for (int attempt = 0;; ++attempt) {
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data()))
            throw fs::filesystem_error("can't create temporary folder", fs::path(pattern),
                                       std::error_code(errno, std::generic_category()));
        const fs::path folder(buffer.data());
        const fs::path lockPath = folder / kRunLockName;
        lock = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock < 0) {
            // Gone already (ENOENT) is a folder another run removed.
            const int error = errno;
            if (error != ENOENT) {
                ::rmdir(folder.c_str());
                throw fs::filesystem_error("can't lock temporary folder", folder,
                                           std::error_code(error, std::generic_category()));
            }
        } else {
            if (lockWhileNamed(lock, lockPath)) return addLongPathPrefix(folder);
            ::close(lock);
            lock = -1;
        }
        if (attempt == kSubFolderAttempts)
            throw fs::filesystem_error("can't lock temporary folder", folder,
                                       std::make_error_code(std::errc::resource_unavailable_try_again));
    }
}

fs::path fallbackFolder() {
    try {
        return getExeFolder() / TempFolderName;
    } catch (const fs::filesystem_error&) {
        return fs::path(TempFolderName);
    }
}

}  // namespace

fs::path* Settings::cachedTempFolder(std::string_view tool) {
    if (tool == ModuleScanner) return &scannerTempFolder_;
    if (tool == ModuleRebuilder) return &rebuilderTempFolder_;
    return nullptr;
}

int* Settings::cachedTempLock(std::string_view tool) {
    return tool == ModuleScanner ? &scannerTempLock_ : &rebuilderTempLock_;
}

Settings::~Settings() {
    for (int lock : {scannerTempLock_, rebuilderTempLock_})
        if (lock >= 0) ::close(lock);
}

fs::path Settings::getTempFolder(std::string_view tool, const Logger& logger, const std::string& subFolder) {
    try {
        fs::path base;
        {
            std::lock_guard lock(tempMutex_);
            fs::path* cached = cachedTempFolder(tool);
            if (cached && cached->empty()) {
                fs::path folder;
                const std::string configured = getValue("TempFolder");
                fs::path setting;
                if (!configured.empty()) setting = addLongPathPrefix(fs::absolute(configured));
                // The configured folder is used only when it exists; it is never created.
                if (!setting.empty() && fs::is_directory(setting))
                    folder = setting / TempFolderName / std::string(tool);
                else
                    folder = makeUniqueSystemTempFolder(*cachedTempLock(tool), logger);
                fs::create_directories(folder);
                *cached = folder;
            }
            if (cached) base = *cached;
            if (!subFolder.empty() && !tempNameGeneratorSeeded_) {
                tempNameGenerator_.seed(std::random_device{}());
                tempNameGeneratorSeeded_ = true;
            }
        }
        if (subFolder.empty()) return base;

        // create_directory tells atomically whether this call made the folder,
        // so two tasks asking for the same name never share one folder.
        fs::path candidate = base / subFolder;
        // The base folder may have been removed since; the chain is made anew.
        fs::create_directories(candidate.parent_path());
        for (int attempt = 0; attempt < kSubFolderAttempts; ++attempt) {
            std::error_code ec;
            if (fs::create_directory(candidate, ec)) return candidate;
            if (ec && !fs::exists(candidate)) throw fs::filesystem_error("can't create folder", candidate, ec);
            std::uint32_t number;
            {
                std::lock_guard lock(tempMutex_);
                number = tempNameGenerator_();
            }
            candidate = base / (subFolder + std::to_string(number));
        }
        return fallbackFolder();
    } catch (const fs::filesystem_error&) {
        logger->error("can't get valid temporary folder");
        return fallbackFolder();
    }
}

void Settings::removeTempFolder(std::string_view tool, const Logger& logger) {
    fs::path folder;
    {
        std::lock_guard lock(tempMutex_);
        if (fs::path* cached = cachedTempFolder(tool)) folder = *cached;
    }
    std::error_code probe;
    if (folder.empty() || !fs::is_directory(folder, probe)) return;
    // After a stop signal the run's tasks may still write below the folder
    // while it goes: it is renamed away first, so that nothing new appears
    // in what is removed, and gone through again should a task have made it
    // anew meanwhile.
    fs::path doomed = folder;
    doomed += ".removing";
    bool removed = false;
    for (int round = 0; round < kRemovalRounds; ++round) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(folder, ec))) {
            removed = round > 0;
            break;
        }
        fs::rename(folder, doomed, ec);
        const fs::path& target = ec ? folder : doomed;
        removed = false;
        for (int attempt = 0; attempt < kRemovalRounds && !removed; ++attempt) {
            ec.clear();
            removed = fs::remove_all(target, ec) != 0 && !ec;
        }
        if (!removed) break;
    }
    // The GUI may close without any page logger: the failure is then silent.
    if (!removed && logger) logger->error("can't remove {}", folder.string());
    // What is left of the folder is now for a later run to remove.
    std::lock_guard lock(tempMutex_);
    if (int* held = cachedTempLock(tool); *held >= 0) {
        ::close(*held);
        *held = -1;
    }
}

}  // namespace kavrin
