#include "foundation/run/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/common/folder_identity.h"
#include "foundation/common/strings.h"
#include "foundation/run/leftovers.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// As the system counts links on one path before it gives up (ELOOP).
constexpr int kMaxLinks = 40;

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Where the links of `path` end: the last path on the way that is no link,
// or that does not exist (a link that leads nowhere yet is written as its
// target, as a shell's redirection does). Links inside the folders on the
// way are left to the system, which follows them the same way.
bool followLinks(const fs::path& path, fs::path& end, std::string& reason) {
    fs::path current = path;
    for (int links = 0;; ++links) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                reason = errnoText(errno);
                return false;
            }
            break;
        }
        if (!S_ISLNK(info.st_mode)) break;
        if (links == kMaxLinks) {
            reason = errnoText(ELOOP);
            return false;
        }
        std::error_code ec;
        const fs::path target = fs::read_symlink(current, ec);
        if (ec) {
            reason = ec.message();
            return false;
        }
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    end = current;
    return true;
}

// SIGPIPE held back on this thread while it writes into a stream whose
// reader may go: the write fails with EPIPE instead of ending the process.
// A SIGPIPE raised meanwhile is taken off before the thread's mask is put back.
class PipeSignalHeld {
public:
    PipeSignalHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        // One pending from before is not this write's to take.
        held_ = sigpending(&pending) == 0 && !sigismember(&pending, SIGPIPE) &&
                pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
    }
    ~PipeSignalHeld() {
        if (!held_) return;
        const timespec none{};
        while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool held_ = false;
};

bool writeStream(const fs::path& path, const std::function<std::string(int fd)>& write, std::string& reason) {
    struct stat info {};
    const bool fifo = ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
    // A FIFO that no one reads would hold the run for ever.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0));
    if (fd < 0) {
        reason = fifo && errno == ENXIO ? "no program reads the FIFO" : errnoText(errno);
        return false;
    }
    if (fifo) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    {
        const PipeSignalHeld held;
        reason = write(fd);
    }
    if (::close(fd) != 0 && reason.empty() && errno != EINTR) reason = errnoText(errno);
    return reason.empty();
}

// A descriptor the process was given: the bytes go into it at its place
// (appended where the shell opened it with ">>"), and it stays open.
bool writeDescriptor(int fd, const std::function<std::string(int fd)>& write, std::string& reason) {
    if (fd == STDOUT_FILENO) std::fflush(stdout);
    if (fd == STDERR_FILENO) std::fflush(stderr);
    const PipeSignalHeld held;
    reason = write(fd);
    return reason.empty();
}

// Whether the existing regular file `file` (`old` its state) may be removed
// without changing what anyone sees but it: the user's own, of one link,
// without an access list, in a folder the user may write.
bool replaceable(const fs::path& file, const struct stat& old) {
    if (old.st_uid != ::geteuid() || old.st_nlink != 1) return false;
    if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) return false;
    if (::getxattr(file.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) return false;
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

const char* const kAccessList = "system.posix_acl_access";

// Why the regular file `file` (`old` its state, or none yet when `old` is
// null) can't be replaced whole by a new file of its folder renamed over it,
// keeping its owner, group, mode and access list; empty when it can. It is
// never written into as it stands: a kill in that write would leave it cut.
std::string replaceProblem(const fs::path& file, const struct stat* old) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    if (old != nullptr) {
        // A new file would part the names; one written into could be one
        // of a collection's files under another name.
        if (old->st_nlink > 1)
            return "it is one of " + std::to_string(old->st_nlink) + " hard links of one file: give a name of its own";
        // As the shell's ">" is refused.
        if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) return errnoText(errno);
        if (old->st_uid != ::geteuid() && ::geteuid() != 0)
            return "it is another user's file, whose owner a new file can't keep";
    }
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return old == nullptr ? errnoText(errno)
                              : errnoText(errno) + " (its folder takes no new file, and the file is only replaced "
                                                   "whole)";
    return {};
}

// Gives the new file `fd` the owner, group, mode and access list of the
// file `file` (`old` its state) it replaces; the reason where it can't.
std::string keepAttributes(int fd, const fs::path& file, const struct stat& old) {
    const uid_t owner = old.st_uid == ::geteuid() ? static_cast<uid_t>(-1) : old.st_uid;
    if (::fchown(fd, owner, old.st_gid) != 0) return "its owner and group can't be kept (" + errnoText(errno) + ")";
    // After the owner: a change of owner clears the set-ID bits.
    if (::fchmod(fd, old.st_mode & 07777) != 0) return errnoText(errno);
    const ssize_t size = ::getxattr(file.c_str(), kAccessList, nullptr, 0);
    if (size < 0) return {};
    std::vector<char> list(static_cast<std::size_t>(size));
    const ssize_t read = ::getxattr(file.c_str(), kAccessList, list.data(), list.size());
    if (read < 0 || ::fsetxattr(fd, kAccessList, list.data(), static_cast<std::size_t>(read), 0) != 0)
        return "its access list can't be kept (" + errnoText(errno) + ")";
    return {};
}

bool writeFile(const fs::path& file, const std::function<std::string(int fd)>& write, std::string& reason) {
    // The leftovers of runs that are gone go first.
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    removeDeadLeftoverFiles(folder);
    struct stat old {};
    const bool replaces = ::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (reason = replaceProblem(file, replaces ? &old : nullptr); !reason.empty()) return false;
    fs::path temporary;
    const int fd = createTemporaryBeside(file, temporary);
    if (fd < 0) {
        reason = errnoText(errno);
        return false;
    }
    // A file kept private stays private, a group's file the group's.
    if (replaces) reason = keepAttributes(fd, file, old);
    if (reason.empty()) reason = write(fd);
    // The data must be on disk before the rename makes it the new file.
    if (reason.empty() && ::fsync(fd) != 0) reason = errnoText(errno);
    if (::close(fd) != 0 && reason.empty()) reason = errnoText(errno);
    if (reason.empty()) {
        std::error_code ec;
        const bool renamed = renameTemporary(temporary, [&] {
            fs::rename(temporary, file, ec);
            return !ec;
        });
        if (!renamed && !ec) ec = std::make_error_code(std::errc::operation_canceled);
        if (ec) reason = ec.message();
    }
    if (!reason.empty()) discardTemporary(temporary);
    return reason.empty();
}

// A descriptor the process was given as it started, and what it was open on.
struct GivenDescriptor {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    bool writable = false;
    bool readable = false;
};

// The descriptors open as the process starts (its static objects are made
// before main runs, and before it opens anything of its own): the user's
// (the shell's redirections, "3>>file", "2>&1"), never one the program
// opened itself.
std::vector<GivenDescriptor> descriptorsGiven() {
    std::vector<int> open;
    if (DIR* folder = ::opendir("/proc/self/fd"); folder != nullptr) {
        const int own = ::dirfd(folder);
        while (const dirent* entry = ::readdir(folder)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd != own && fd >= 0 && fd <= INT_MAX)
                open.push_back(static_cast<int>(fd));
        }
        ::closedir(folder);
    } else {
        for (int fd = 0; fd < 1024; ++fd) open.push_back(fd);
    }
    std::sort(open.begin(), open.end());
    std::vector<GivenDescriptor> given;
    for (const int fd : open) {
        struct stat info {};
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fstat(fd, &info) != 0) continue;
        const bool path = (flags & O_PATH) != 0;
        given.push_back({fd, info.st_dev, info.st_ino, (flags & O_ACCMODE) != O_RDONLY && !path,
                         (flags & O_ACCMODE) != O_WRONLY && !path});
    }
    return given;
}

const std::vector<GivenDescriptor> kGivenDescriptors = descriptorsGiven();

// The given descriptor `fd` while it is still open on what it was given on.
const GivenDescriptor* stillGiven(int fd) {
    for (const auto& given : kGivenDescriptors) {
        if (given.fd != fd) continue;
        struct stat info {};
        if (::fstat(fd, &info) != 0 || info.st_dev != given.device || info.st_ino != given.inode) return nullptr;
        return &given;
    }
    return nullptr;
}

// The number N of `path` when it is an entry of the process's own
// descriptor folder (/proc/<pid>/fd/N, which /proc/self/fd/N and /dev/fd/N
// lead to; a thread's /proc/<pid>/task/<tid>/fd/N); -1 otherwise.
int descriptorEntry(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr) return -1;
    const std::string own = "/proc/" + std::to_string(::getpid());
    const std::string_view found(resolved);
    auto digits = [](std::string_view text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    bool ours = found == own + "/fd";
    if (!ours && found.size() > own.size() + 9 && found.starts_with(own + "/task/") && found.ends_with("/fd"))
        ours = digits(found.substr(own.size() + 6, found.size() - own.size() - 6 - 3));
    return ours ? std::stoi(name) : -1;
}

// The descriptor `path` names, following its links (/dev/stderr leads to
// /proc/self/fd/2); -1 where it names none.
int descriptorNamed(const fs::path& path) {
    fs::path current = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        if (const int fd = descriptorEntry(current); fd >= 0) return fd;
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return -1;
        std::error_code ec;
        const fs::path target = fs::read_symlink(current, ec);
        if (ec) return -1;
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return -1;
}

// See outputDescriptor; `reason` says why a descriptor named can't take the
// output (-1 then too).
int descriptorOfOutput(const fs::path& path, std::string& reason) {
    if (const int named = descriptorNamed(path); named >= 0) {
        const GivenDescriptor* given = stillGiven(named);
        if (given == nullptr)
            reason = "descriptor " + std::to_string(named) + " is not open";
        else if (!given->writable)
            reason = "descriptor " + std::to_string(named) + " is open for reading only";
        return given != nullptr && given->writable ? named : -1;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return -1;
    auto takes = [&](const GivenDescriptor& given) {
        return given.writable && given.device == info.st_dev && given.inode == info.st_ino &&
               stillGiven(given.fd) != nullptr;
    };
    for (const int standard : {STDOUT_FILENO, STDERR_FILENO})
        for (const auto& given : kGivenDescriptors)
            if (given.fd == standard && takes(given)) return standard;
    for (const auto& given : kGivenDescriptors)
        if (given.fd != STDOUT_FILENO && given.fd != STDERR_FILENO && takes(given)) return given.fd;
    return -1;
}

}  // namespace

int outputDescriptor(const fs::path& path) {
    std::string reason;
    return descriptorOfOutput(path, reason);
}

bool findOutputPlace(const fs::path& path, OutputPlace& place, std::string& reason) {
    reason.clear();
    if (const int fd = descriptorOfOutput(path, reason); fd >= 0) {
        place = {OutputPlace::Kind::Descriptor, path, fd};
        return true;
    }
    if (!reason.empty()) return false;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
            place = {OutputPlace::Kind::Stream, path};
            return true;
        }
        if (S_ISDIR(info.st_mode)) {
            reason = "it is a folder";
            return false;
        }
        if (!S_ISREG(info.st_mode)) {
            reason = S_ISSOCK(info.st_mode) ? "it is a socket" : "it is a device that takes no file";
            return false;
        }
    } else if (errno != ENOENT) {
        reason = errnoText(errno);
        return false;
    }
    fs::path end;
    if (!followLinks(path, end, reason)) return false;
    place = {OutputPlace::Kind::File, end};
    return true;
}

bool outputWritable(const fs::path& path, std::string& reason) {
    OutputPlace place;
    if (!findOutputPlace(path, place, reason)) return false;
    if (place.kind == OutputPlace::Kind::Descriptor) return true;
    // As the write will be asked: for the user the process runs as.
    auto allows = [&](const fs::path& target, int mode) {
        if (::faccessat(AT_FDCWD, target.c_str(), mode, AT_EACCESS) == 0) return true;
        reason = errnoText(errno);
        return false;
    };
    if (place.kind == OutputPlace::Kind::Stream) return allows(place.path, W_OK);
    struct stat old {};
    const bool replaces = ::stat(place.path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    reason = replaceProblem(place.path, replaces ? &old : nullptr);
    return reason.empty();
}

namespace {

// The device of the process's controlling terminal, which /dev/tty leads
// to; 0 where it has none.
dev_t controllingTerminal() {
    char text[1024];
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    // "pid (name) state ppid pgrp session tty_nr ...": the name may hold
    // anything but ends at the last ')'.
    const char* at = std::strrchr(text, ')');
    int ppid = 0, group = 0, session = 0;
    long long device = 0;
    char state = 0;
    if (at == nullptr || std::sscanf(at + 1, " %c %d %d %d %lld", &state, &ppid, &group, &session, &device) != 5)
        return 0;
    // The kernel's encoding of tty_nr, as the device numbers of stat.
    const auto number = static_cast<unsigned long long>(device);
    return makedev(static_cast<unsigned>((number >> 8) & 0xfff),
                   static_cast<unsigned>((number & 0xff) | ((number >> 12) & 0xfff00)));
}

}  // namespace

bool outputShares(const OutputPlace& place, int standard) {
    // A standard stream the caller closed is no stream, whatever the
    // program opened on its number since.
    struct stat stream {};
    if (stillGiven(standard) == nullptr || ::fstat(standard, &stream) != 0) return false;
    struct stat output {};
    if (place.kind == OutputPlace::Kind::Descriptor) {
        if (place.descriptor == standard) return true;
        if (::fstat(place.descriptor, &output) != 0) return false;
    } else if (::stat(place.path.c_str(), &output) != 0) {
        return false;
    }
    if (S_ISCHR(output.st_mode)) {
        // One terminal shows the lines of both in one stream, whichever
        // names lead to it (/dev/fd/3 3>&1, /dev/pts/N, /dev/tty). Other
        // devices (/dev/null) keep nothing to mix.
        if (!S_ISCHR(stream.st_mode) || ::isatty(standard) == 0) return false;
        dev_t device = output.st_rdev;
        if (device == makedev(5, 0)) device = controllingTerminal();
        return device == stream.st_rdev;
    }
    return output.st_dev == stream.st_dev && output.st_ino == stream.st_ino;
}

FifoWriterHeld::FifoWriterHeld(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode) || outputDescriptor(path) >= 0) return;
    // O_NONBLOCK: an open for writing fails at once (ENXIO) where no one
    // reads, where without it it would wait for a reader.
    fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) problem_ = errno == ENXIO ? "no program reads the FIFO" : errnoText(errno);
}

FifoWriterHeld::~FifoWriterHeld() {
    if (fd_ >= 0) ::close(fd_);
}

bool descriptorGiven(int fd) { return stillGiven(fd) != nullptr; }

bool findInputPlace(const fs::path& path, InputPlace& place, std::string& reason) {
    place = {};
    reason.clear();
    const int named = descriptorNamed(path);
    if (named < 0) return true;
    place.descriptor = named;
    const GivenDescriptor* given = stillGiven(named);
    if (given == nullptr || !given->readable) {
        reason = "descriptor " + std::to_string(named) +
                 (given == nullptr ? " is not open" : " is open for writing only");
        return false;
    }
    struct stat info {};
    if (::fstat(named, &info) != 0) {
        reason = errnoText(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        place.stream = !S_ISDIR(info.st_mode);
        return true;
    }
    // The file's own name, while it still leads to the very file.
    std::error_code ec;
    const fs::path file = fs::read_symlink("/proc/self/fd/" + std::to_string(named), ec);
    struct stat atName {};
    if (!ec && file.is_absolute() && ::stat(file.c_str(), &atName) == 0 && atName.st_dev == info.st_dev &&
        atName.st_ino == info.st_ino)
        place.file = file;
    return true;
}

std::string outputMeetsRunFiles(const fs::path& path, const std::vector<RunFolder>& folders, const fs::path& datfile,
                                bool ownFolder) {
    OutputPlace place;
    // What can't be written at all is told by the checks of its own.
    if (std::string reason; !findOutputPlace(path, place, reason) || place.kind == OutputPlace::Kind::Stream)
        return {};
    fs::path file = place.path;
    std::string opening = "it leads to ";
    struct stat info {};
    bool exists = false;
    if (place.kind == OutputPlace::Kind::Descriptor) {
        // A stream holds no file of a collection.
        if (::fstat(place.descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return {};
        std::error_code ec;
        file = fs::read_symlink("/proc/self/fd/" + std::to_string(place.descriptor), ec);
        opening = "it is descriptor " + std::to_string(place.descriptor) + ", open on ";
        exists = true;
    } else {
        exists = ::stat(file.c_str(), &info) == 0;
    }
    if (exists && !datfile.empty()) {
        if (struct stat dat {}; ::stat(datfile.c_str(), &dat) == 0 && dat.st_dev == info.st_dev &&
                                dat.st_ino == info.st_ino)
            return (place.kind == OutputPlace::Kind::Descriptor ? opening : std::string("it is ")) + "the datfile " +
                   pathText(datfile);
    }
    if (file.empty() || !file.is_absolute()) {
        std::error_code ec;
        file = fs::absolute(file, ec);
    }
    const FolderSnapshot snapshot;
    const fs::path holder = file.parent_path();
    if (ownFolder && place.kind == OutputPlace::Kind::File &&
        snapshot.same(holder, path.has_parent_path() ? path.parent_path() : fs::path(".")))
        return {};
    for (const auto& [folder, below] : folders) {
        if (folder.empty()) continue;
        if (below ? snapshot.inside(holder, folder) : snapshot.same(holder, folder))
            return opening + pathText(file) + " in " + pathText(folder);
    }
    return {};
}

bool removeOutputFile(const fs::path& path, bool& writeInstead, std::string& reason) {
    writeInstead = false;
    reason.clear();
    // A file a descriptor of the process is open on stays where it is.
    if (descriptorOfOutput(path, reason) >= 0 || !reason.empty()) {
        writeInstead = reason.empty();
        return false;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return true;
        reason = errnoText(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode) || !replaceable(path, info)) {
        writeInstead = true;
        return false;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        reason = errnoText(errno);
        return false;
    }
    return true;
}

bool writeOutputFile(const fs::path& path, const std::function<std::string(int fd)>& write, std::string& reason,
                     const std::function<bool(const fs::path&)>& unchanged) {
    OutputPlace place;
    if (!findOutputPlace(path, place, reason)) return false;
    if (place.kind == OutputPlace::Kind::Descriptor) return writeDescriptor(place.descriptor, write, reason);
    if (place.kind == OutputPlace::Kind::Stream) return writeStream(place.path, write, reason);
    if (unchanged && unchanged(place.path)) return true;
    return writeFile(place.path, write, reason);
}

}  // namespace kavrin
