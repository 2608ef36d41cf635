#include "foundation/run/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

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

// The process's own standard output: the bytes go into the descriptor it
// has, at its place (appended where the shell opened it with ">>"), and it
// stays open.
bool writeStandardOutput(const std::function<std::string(int fd)>& write, std::string& reason) {
    std::fflush(stdout);
    const PipeSignalHeld held;
    reason = write(STDOUT_FILENO);
    return reason.empty();
}

// Whether the existing regular file `file` (`old` its state) may be replaced
// by a new file renamed over it without changing what anyone sees but its
// content: the user's own, of one link, without an access list, in a folder
// the user may write. Else it is written into as the shell's ">" does.
bool replaceable(const fs::path& file, const struct stat& old) {
    if (old.st_uid != ::geteuid() || old.st_nlink != 1) return false;
    if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) return false;
    if (::getxattr(file.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) return false;
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// As the shell's ">" into an existing file: opened (refused where the user
// may not write it), emptied and written; its owner, group, mode and links
// stay.
bool writeInPlace(const fs::path& file, const std::function<std::string(int fd)>& write, std::string& reason) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        reason = errnoText(errno);
        return false;
    }
    reason = write(fd);
    if (reason.empty() && ::fsync(fd) != 0) reason = errnoText(errno);
    if (::close(fd) != 0 && reason.empty()) reason = errnoText(errno);
    return reason.empty();
}

bool writeFile(const fs::path& file, const std::function<std::string(int fd)>& write, std::string& reason) {
    // The leftovers of runs that are gone go first.
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    removeDeadLeftoverFiles(folder);
    struct stat old {};
    const bool replaces = ::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (replaces && !replaceable(file, old)) return writeInPlace(file, write, reason);
    fs::path temporary;
    const int fd = createTemporaryBeside(file, temporary);
    if (fd < 0) {
        reason = errnoText(errno);
        return false;
    }
    // The new file keeps the old one's group, where it can take it (else
    // the old one is written into instead), and its mode: a file kept
    // private stays private.
    if (replaces && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        ::close(fd);
        discardTemporary(temporary);
        return writeInPlace(file, write, reason);
    }
    if (replaces && ::fchmod(fd, old.st_mode & 07777) != 0) reason = errnoText(errno);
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

}  // namespace

bool namesStandardOutput(const fs::path& path) {
    struct stat own {};
    struct stat named {};
    return ::fstat(STDOUT_FILENO, &own) == 0 && ::stat(path.c_str(), &named) == 0 && own.st_dev == named.st_dev &&
           own.st_ino == named.st_ino;
}

bool findOutputPlace(const fs::path& path, OutputPlace& place, std::string& reason) {
    reason.clear();
    if (namesStandardOutput(path)) {
        place = {OutputPlace::Kind::StandardOutput, path};
        return true;
    }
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

bool removeOutputFile(const fs::path& path, bool& writeInstead, std::string& reason) {
    writeInstead = false;
    reason.clear();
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
    if (place.kind == OutputPlace::Kind::StandardOutput) return writeStandardOutput(write, reason);
    if (place.kind == OutputPlace::Kind::Stream) return writeStream(place.path, write, reason);
    if (unchanged && unchanged(place.path)) return true;
    return writeFile(place.path, write, reason);
}

}  // namespace kavrin
