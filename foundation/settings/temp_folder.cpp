// Temporary folders of the tools: one base folder per tool and run, and
// uniquely named sub-folders below it for the tasks.
//
// The base folder is always a folder of the run's own, "kavrin-XXXXXX", made
// exclusively with mode 0700 below the "TempFolder" setting or the system's
// temporary folder (where neither can be used, the user's cache folder), and
// locked (an flock on the folder itself) while the
// run uses it; the file ".kavrin-run.lock" in it marks it as a run's. Such a
// folder may sit in a place every user can write (/tmp): every level is made
// and entered through descriptors, never through a link, and only what the
// run made is removed, through the same descriptors. The old layout
// "<TempFolder>/_vexal_/<tool>" is not used: that name could be anyone's.
#include <dirent.h>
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

#include <fmt/format.h>

#include "foundation/common/strings.h"
#include "foundation/run/stop_signals.h"
#include "foundation/settings/settings.h"

namespace kavrin {

namespace {

namespace fs = std::filesystem;

// Attempts at a free name before giving up; each attempt creates
// atomically, so only a folder full of taken names can exhaust them.
constexpr int kSubFolderAttempts = 1000;

// Passes over a temporary folder that tasks may still be writing to.
constexpr int kRemovalRounds = 5;

// The file in a run's folder that the run keeps locked while it uses it.
constexpr const char* kRunLockName = ".kavrin-run.lock";
constexpr std::string_view kRunFolderPrefix = "kavrin-";
constexpr std::string_view kRemovingSuffix = ".removing";

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// "kavrin-XXXXXX", or that name with ".removing" as removeTempFolder renames it.
bool isRunFolderName(std::string_view name) {
    if (!name.starts_with(kRunFolderPrefix)) return false;
    name.remove_prefix(kRunFolderPrefix.size());
    if (name.ends_with(kRemovingSuffix)) name.remove_suffix(kRemovingSuffix.size());
    return name.size() == 6 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Opens a folder below `parent` that must be this user's: never a link.
int openOwnFolderAt(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Removes everything inside the open folder, never following a link: links
// go as links, folders are entered by descriptor. False when something stays.
bool removeContents(int folder, std::string_view keep = {}) {
    const int listingFd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listingFd < 0) return false;
    DIR* listing = ::fdopendir(listingFd);
    if (!listing) {
        ::close(listingFd);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && name != keep) names.emplace_back(name);
    }
    ::closedir(listing);
    bool all = true;
    for (const auto& name : names) {
        if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) {
            all = false;
            continue;
        }
        const int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) {
            all = all && errno == ENOENT;
            continue;
        }
        const bool emptied = removeContents(inner);
        ::close(inner);
        if (!emptied || (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)) all = false;
    }
    return all;
}

// Whether `name` in `parent` is still the folder open as `folder`.
bool stillNamed(int parent, const char* name, int folder) {
    struct stat named {}, held {};
    return ::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(folder, &held) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Locks a run folder exclusively, without waiting, and answers whether it
// is still the one under its name: one removed meanwhile counts as taken.
bool lockWhileNamed(int folder, int parent, const char* name) {
    return ::flock(folder, LOCK_EX | LOCK_NB) == 0 && stillNamed(parent, name, folder);
}

// Opens the folder that the run folders are made in. Other users must not
// be able to rename or replace what this user makes there: it is this
// user's or root's, and where others may write it has the sticky bit (as
// /tmp has). The folder itself may be reached through links of the user's
// configuration.
int openParentFolder(const fs::path& folder, std::string& refusal) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        refusal = lastError().message();
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        refusal = lastError().message();
    else if (info.st_uid != ::geteuid() && info.st_uid != 0)
        refusal = "it belongs to another user";
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
        refusal = "other users may write it and it has no sticky bit";
    else
        return fd;
    ::close(fd);
    return -1;
}

// Removes the run folders of runs that are gone: this user's folders of
// this program that no run holds (a killed run's lock went with it), and
// whose mark a run can take as well (runs of earlier versions hold only
// that). A folder without its mark yet goes only when empty. Links, other
// users' folders and other names stay.
void removeAbandonedTempFolders(int parent, const fs::path& parentPath, const Logger& logger) {
    const int listingFd = ::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listingFd < 0) return;
    DIR* listing = ::fdopendir(listingFd);
    if (!listing) {
        ::close(listingFd);
        return;
    }
    std::vector<std::string> names;
    // The user's lock folder in /tmp may have a name of the same form.
    const std::string lockFolderName = fmt::format("kavrin-{}", ::geteuid());
    while (const dirent* entry = ::readdir(listing))
        if (isRunFolderName(entry->d_name) && entry->d_name != lockFolderName) names.emplace_back(entry->d_name);
    ::closedir(listing);
    for (const auto& name : names) {
        int folder = openOwnFolderAt(parent, name.c_str());
        if (folder < 0) continue;
        if (!lockWhileNamed(folder, parent, name.c_str())) {
            closeFd(folder);
            continue;
        }
        int mark = ::openat(folder, kRunLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (mark < 0) {
            if (errno == ENOENT) ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        } else if (::flock(mark, LOCK_EX | LOCK_NB) == 0) {
            removeContents(folder, kRunLockName);
            ::unlinkat(folder, kRunLockName, 0);
            if (stillNamed(parent, name.c_str(), folder) && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 &&
                logger)
                logger->info("removed {}, left by an interrupted run", pathText(parentPath / name));
        }
        closeFd(mark);
        closeFd(folder);
    }
}

std::string randomRunFolderName(std::mt19937& generator) {
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name(kRunFolderPrefix);
    for (int i = 0; i < 6; ++i) name += letters[generator() % letters.size()];
    return name;
}

// A fresh folder of this run's own below `parentPath`, made atomically so
// that no other process can take the same name, and locked; its path, with
// the folder's descriptor in `folder`. A run removing abandoned folders
// meanwhile may take a new folder before it is locked: then another is made.
fs::path makeRunFolder(const fs::path& parentPath, std::mt19937& generator, int& folder, const Logger& logger,
                       std::string& refusal) {
    const int parent = openParentFolder(parentPath, refusal);
    if (parent < 0) return {};
    removeAbandonedTempFolders(parent, parentPath, logger);
    for (int attempt = 0; attempt < kSubFolderAttempts; ++attempt) {
        const std::string name = randomRunFolderName(generator);
        if (::mkdirat(parent, name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            refusal = fmt::format("can't create a folder in it due to {}", lastError().message());
            break;
        }
        // Made just now; opened without following a link and checked, as
        // the name may have been replaced meanwhile.
        int made = openOwnFolderAt(parent, name.c_str());
        if (made < 0) continue;
        int mark = -1;
        if (lockWhileNamed(made, parent, name.c_str()) &&
            (mark = ::openat(made, kRunLockName, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) >= 0) {
            ::close(mark);
            ::close(parent);
            folder = made;
            return addLongPathPrefix(parentPath / name);
        }
        closeFd(made);
    }
    if (refusal.empty()) refusal = "no free name for a folder in it";
    ::close(parent);
    return {};
}

// Makes the (relative) sub-folder chain below the open folder, never through
// a link; the last level is made exclusively: false when it existed already.
bool makeSubFolder(int base, const fs::path& relative) {
    int current = ::dup(base);
    if (current < 0) throw fs::filesystem_error("can't create folder", relative, lastError());
    std::vector<std::string> parts;
    for (const auto& part : relative)
        if (!part.empty() && part != ".") parts.push_back(part.string());
    if (parts.empty()) {
        ::close(current);
        throw fs::filesystem_error("can't create folder", relative, std::make_error_code(std::errc::invalid_argument));
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == ".." || (::mkdirat(current, parts[i].c_str(), 0700) != 0 && errno != EEXIST)) {
            const auto error = parts[i] == ".." ? std::make_error_code(std::errc::invalid_argument) : lastError();
            ::close(current);
            throw fs::filesystem_error("can't create folder", relative, error);
        }
        const int next = ::openat(current, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const auto error = lastError();
        ::close(current);
        if (next < 0) throw fs::filesystem_error("can't create folder", relative, error);
        current = next;
    }
    const int made = parts.back() == ".." ? -1 : ::mkdirat(current, parts.back().c_str(), 0700);
    const int error = parts.back() == ".." ? EINVAL : errno;
    ::close(current);
    if (made == 0) return true;
    if (error != EEXIST)
        throw fs::filesystem_error("can't create folder", relative, std::error_code(error, std::generic_category()));
    return false;
}

// The user's cache folder for this program ("$XDG_CACHE_HOME/kavrin" or
// "~/.cache/kavrin"): a place of the user's own where the configured and the
// system's temporary folders can't be used. Empty when neither is known.
fs::path userCacheFolder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && fs::path(cache).is_absolute()) return fs::path(cache) / "kavrin";
    const char* home = std::getenv("HOME");
    if (home && fs::path(home).is_absolute()) return fs::path(home) / ".cache" / "kavrin";
    return {};
}

}  // namespace

// The cached folder of a tool is valid while its descriptor (the held
// lock) is open; after its removal the next request makes a new folder.
fs::path* Settings::cachedTempFolder(std::string_view tool) {
    if (tool == ModuleScanner) return &scannerTempFolder_;
    if (tool == ModuleRebuilder) return &rebuilderTempFolder_;
    return nullptr;
}

int* Settings::cachedTempLock(std::string_view tool) {
    return tool == ModuleScanner ? &scannerTempLock_ : &rebuilderTempLock_;
}

Settings::~Settings() {
    clearLastStopStep(this);
    for (int lock : {scannerTempLock_, rebuilderTempLock_})
        if (lock >= 0) ::close(lock);
}

fs::path Settings::getTempFolder(std::string_view tool, const Logger& logger, const std::string& subFolder) {
    try {
        std::lock_guard lock(tempMutex_);
        if (tempStopped_) return {};
        if (!tempNameGeneratorSeeded_) {
            tempNameGenerator_.seed(std::random_device{}());
            tempNameGeneratorSeeded_ = true;
        }
        fs::path* cached = cachedTempFolder(tool);
        if (!cached) return {};
        int& folder = *cachedTempLock(tool);
        if (folder < 0) {
            const std::string configured = getValue("TempFolder");
            fs::path setting;
            if (!configured.empty()) setting = addLongPathPrefix(fs::absolute(configured));
            std::string refusal;
            fs::path made;
            // The configured folder is used only when it exists; it is never created.
            if (!setting.empty() && fs::is_directory(setting)) {
                made = makeRunFolder(setting, tempNameGenerator_, folder, logger, refusal);
                if (made.empty() && logger)
                    logger->warn("can't use {} for temporary files due to {}, using the system's temporary folder",
                                 pathText(setting), refusal);
            }
            if (made.empty()) {
                std::error_code ec;
                const fs::path systemTemp = fs::temp_directory_path(ec);
                refusal = ec ? ec.message() : std::string();
                if (!ec) made = makeRunFolder(systemTemp, tempNameGenerator_, folder, logger, refusal);
                // Never a name of the program's or anyone's: a folder of the
                // run's own in the user's cache folder, or none.
                const fs::path cache = made.empty() ? userCacheFolder() : fs::path();
                if (!cache.empty()) {
                    const std::string shown = ec ? "the system's temporary folder" : pathText(systemTemp);
                    // The user's alone, whatever the umask.
                    fs::create_directories(cache.parent_path(), ec);
                    if (!ec && ::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) ec = lastError();
                    std::string cacheRefusal = ec ? ec.message() : std::string();
                    if (!ec) made = makeRunFolder(cache, tempNameGenerator_, folder, logger, cacheRefusal);
                    if (!made.empty() && logger)
                        logger->warn("can't use {} for temporary files due to {}, using {}", shown, refusal,
                                     pathText(cache));
                    if (made.empty()) refusal += ", nor " + pathText(cache) + " due to " + cacheRefusal;
                }
                if (made.empty())
                    throw fs::filesystem_error("can't use the system's temporary folder due to " + refusal,
                                               std::make_error_code(std::errc::permission_denied));
            }
            *cached = made;
        }
        if (subFolder.empty()) return *cached;

        // Each name is made atomically, so two tasks asking for the same
        // name never share one folder.
        fs::path relative = subFolder;
        for (int attempt = 0; attempt < kSubFolderAttempts; ++attempt) {
            if (makeSubFolder(folder, relative)) return *cached / relative;
            relative = subFolder + std::to_string(tempNameGenerator_());
        }
        if (logger) logger->error("can't get valid temporary folder");
        return {};
    } catch (const fs::filesystem_error& e) {
        if (logger) {
            logger->error("can't get valid temporary folder");
            logger->debug("{}", e.what());
        }
        return {};
    }
}

namespace {

// Renames the run folder open as `folder`, named `name` in `parent`, away,
// so that nothing new appears in it by its name; the name it then has.
std::string renameRunFolderAway(int parent, const std::string& name, int folder) {
    const std::string doomed = name + std::string(kRemovingSuffix);
    if (parent >= 0 && stillNamed(parent, name.c_str(), folder) &&
        ::renameat(parent, name.c_str(), parent, doomed.c_str()) == 0)
        return doomed;
    return name;
}

// Removes the run folder open as `folder`, named `name` in `parent` (-1 when
// its parent could not be opened), gone through again should a task have
// added to it meanwhile. The contents go through the folder's descriptor, so
// a link put in its place is never followed; its name goes only while it is
// still this folder, and only empty.
bool removeRunFolder(int parent, const std::string& name, int folder) {
    bool removed = false;
    for (int round = 0; round < kRemovalRounds && !removed; ++round) {
        // The mark goes last: a run killed meanwhile leaves a folder that a
        // later run still knows for abandoned and empties, not one without
        // its mark that only goes when empty.
        removeContents(folder, kRunLockName);
        ::unlinkat(folder, kRunLockName, 0);
        if (parent >= 0 && stillNamed(parent, name.c_str(), folder)) ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        // Gone, whoever took the last step: another run may remove an
        // empty folder whose mark went.
        struct stat info {};
        removed = ::fstat(folder, &info) == 0 && info.st_nlink == 0;
    }
    return removed;
}

}  // namespace

void Settings::removeTempFolder(std::string_view tool, const Logger& logger) {
    fs::path path;
    int folder = -1;
    // Held to the end: a stop meanwhile waits for the removal in its last
    // step, instead of ending the process halfway through it.
    std::lock_guard lock(tempMutex_);
    fs::path* cached = cachedTempFolder(tool);
    if (!cached) return;
    path = *cached;
    std::swap(folder, *cachedTempLock(tool));
    if (folder < 0) return;
    // After a stop signal the run's tasks may still write below the folder
    // while it goes.
    const int parent = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool removed = removeRunFolder(parent, renameRunFolderAway(parent, path.filename().string(), folder), folder);
    if (parent >= 0) ::close(parent);
    ::close(folder);
    // The GUI may close without any page logger: the failure is then silent.
    // What is left of the folder is for a later run to remove.
    if (!removed && logger) logger->error("can't remove {}", path.string());
}

void Settings::emptyTempFolderAtStop(std::string_view tool) {
    std::lock_guard lock(tempMutex_);
    if (!cachedTempFolder(tool)) return;
    const int folder = *cachedTempLock(tool);
    if (folder >= 0) removeContents(folder, kRunLockName);
}

void Settings::removeTempFoldersAtStop() {
    std::lock_guard lock(tempMutex_);
    tempStopped_ = true;
    // Tasks may still unpack below a folder by its path, making its folders
    // anew: once the folder is renamed away its name is held by an empty file
    // of no use to them, which goes as the very last step.
    struct Placeholder {
        int parent;
        std::string name;
        int fd;
    };
    std::vector<Placeholder> placeholders;
    for (const std::string_view tool : {ModuleScanner, ModuleRebuilder}) {
        int& folder = *cachedTempLock(tool);
        if (folder < 0) continue;
        const fs::path path = *cachedTempFolder(tool);
        const std::string name = path.filename().string();
        const int parent = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const std::string current = renameRunFolderAway(parent, name, folder);
        if (current != name) {
            const int fd = ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
            if (fd >= 0) placeholders.push_back({::dup(parent), name, fd});
        }
        removeRunFolder(parent, current, folder);
        if (parent >= 0) ::close(parent);
        ::close(folder);
        folder = -1;
    }
    for (const auto& placeholder : placeholders) {
        if (placeholder.parent >= 0 && stillNamed(placeholder.parent, placeholder.name.c_str(), placeholder.fd))
            ::unlinkat(placeholder.parent, placeholder.name.c_str(), 0);
        ::close(placeholder.fd);
        if (placeholder.parent >= 0) ::close(placeholder.parent);
    }
}

}  // namespace kavrin
