/*
 * Opens files by kind, so that a FIFO or a device is turned away instead of being read, and puts
 * into words why a path can't be read. Reads and trial opens of files go through one function,
 * which checks the kind by name and again on the descriptor. The helpers for links and walks build
 * on it and on stat and lstat. Where they answer with a text, an empty one means there is nothing
 * to tell, and callers branch on that.
 */
#include "foundation/common/regular_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavrin {

namespace {

// Only the kinds that are turned away are told apart: a regular file or a folder would come out as
// unknown, so callers rule those out first.
std::filesystem::file_type typeOf(mode_t mode) {
    using std::filesystem::file_type;
    if (S_ISFIFO(mode)) return file_type::fifo;
    if (S_ISSOCK(mode)) return file_type::socket;
    if (S_ISCHR(mode)) return file_type::character;
    if (S_ISBLK(mode)) return file_type::block;
    return file_type::unknown;
}

// errno is set last, after the reason was stored, so a caller can read it as after a failed open.
// Error 0, the wrong kind, leaves errno as it was.
int fail(OpenFailure* failure, int error, std::string reason) {
    if (failure) *failure = OpenFailure{error, std::move(reason)};
    if (error != 0) errno = error;
    return -1;
}

}  // namespace

int openRegularFile(const std::filesystem::path& path, OpenFailure* failure, struct stat* info) {
    auto notRegular = [&](mode_t mode) {
        return fail(failure, 0, "not a regular file (" + unreadableKind(std::filesystem::file_status(typeOf(mode))) + ")");
    };
    // A device is not even opened: opening some has effects of its own.
    struct stat st {};
    // A failed stat is not reported here: the open below decides and gives the error. A folder
    // passes too, so that it ends as EISDIR and not as a wrong kind.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return notRegular(st.st_mode);
    // Without O_NONBLOCK the open of a FIFO waits for a writer; the kind is
    // checked again on the descriptor, so a file swapped in meanwhile is caught.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        return fail(failure, e, std::strerror(e));
    }
    if (::fstat(fd, &st) != 0) {
        // Kept before the close, which may overwrite errno.
        const int e = errno;
        ::close(fd);
        return fail(failure, e, std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) return fail(failure, EISDIR, std::strerror(EISDIR));
        return notRegular(st.st_mode);
    }
    // O_NONBLOCK stays: reads of a regular file ignore it.
    if (info) *info = st;
    return fd;
}

std::optional<std::size_t> readFileStart(const std::filesystem::path& path, void* buffer, std::size_t size,
                                         std::string& reason) {
    OpenFailure failure;
    const int fd = openRegularFile(path, &failure);
    if (fd < 0) {
        reason = failure.reason;
        return std::nullopt;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    // One read may give less than was asked for, so reading goes on until the buffer is full or
    // the file ends: for 512 bytes of a 100-byte file it may get 100, then 0, and answers 100.
    while (got < size) {
        const ssize_t n = ::read(fd, out + got, size - got);
        // A signal came before any byte was read: the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got;
}

std::string unreadableKind(const std::filesystem::file_status& status) {
    using std::filesystem::file_type;
    switch (status.type()) {
        case file_type::fifo: return "a FIFO";
        case file_type::socket: return "a socket";
        case file_type::character: return "a character device";
        case file_type::block: return "a block device";
        case file_type::unknown: return "a special file";
        // Takes in none and not_found as well, so a status that could not be taken gives an empty
        // text.
        default: return {};
    }
}

std::string unreadableKind(const std::filesystem::path& path) {
    std::error_code ec;
    return unreadableKind(std::filesystem::status(path, ec));
}

bool reportUnreadable(const Logger& logger, const std::filesystem::path& path,
                      const std::filesystem::file_status& status) {
    using std::filesystem::file_type;
    if (status.type() == file_type::not_found || status.type() == file_type::none) {
        // A link that leads nowhere or round in a loop holds no data:
        // nothing to read, back up or put into a set. It stays as the user
        // left it.
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(path, ec);
        // Not a link: a missing file or a failed status is left to the caller.
        if (ec) return false;
        if (status.type() == file_type::not_found) {
            logger->warn("{} is left alone: it is a link to {}, which is not there", path.string(), target.string());
            return true;
        }
        // Status none also stands for other failures, such as a folder on the way that may not be
        // searched, so the link is examined again before anything is said of it.
        const auto where = whereLinkHoldingNoDataLeads(path);
        if (where.empty() || where == "nowhere") return false;
        logger->warn("{} is left alone: it is a link to {}, which leads {}", path.string(), target.string(), where);
        return true;
    }
    const std::string kind = unreadableKind(status);
    if (kind.empty()) return false;
    logger->warn("{} is skipped: not a regular file ({})", path.string(), kind);
    return true;
}

std::string whereLinkHoldingNoDataLeads(const std::filesystem::path& path) {
    struct stat itself {};
    if (::lstat(path.c_str(), &itself) != 0) return {};
    return whereLinkHoldingNoDataLeads(path, itself);
}

std::string whereLinkHoldingNoDataLeads(const std::filesystem::path& path, const struct stat& itself) {
    if (!S_ISLNK(itself.st_mode)) return {};
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // ENOTDIR means that a part of the way is no folder, so the link's end can't exist either.
        if (errno == ENOENT || errno == ENOTDIR) return "nowhere";
        if (errno == ELOOP) return "round in a loop";
        // Other errors, such as EACCES, don't tell whether the end holds data, so the link is not
        // counted among those without.
        return {};
    }
    if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) return {};
    return "to " + unreadableKind(std::filesystem::file_status(typeOf(info.st_mode)));
}

bool linkHoldsNoData(const std::filesystem::path& path) { return !whereLinkHoldingNoDataLeads(path).empty(); }

std::string readFailure(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return errno == ENOENT ? std::string() : std::strerror(errno);
    if (S_ISDIR(info.st_mode)) {
        // Only trying tells whether this process may list the folder; its mode bits alone don't.
        DIR* folder = ::opendir(path.c_str());
        if (folder == nullptr) return std::strerror(errno);
        ::closedir(folder);
        return {};
    }
    if (!S_ISREG(info.st_mode)) return {};
    OpenFailure failure;
    const int fd = openRegularFile(path, &failure);
    // The file may have gone since the stat above, which is no failure to read it.
    if (fd < 0) return failure.error == ENOENT ? std::string() : failure.reason;
    ::close(fd);
    return {};
}

bool passOverUnlistable(std::filesystem::recursive_directory_iterator& it, std::string& reason) {
    namespace fs = std::filesystem;
    // Must be called while the iterator stands on the entry, before it is advanced: the pending
    // flag is about this entry alone.
    if (!it.recursion_pending()) return false;
    std::error_code ec;
    // In a walk that doesn't follow links, a link to a folder is not entered, so it must be judged
    // by its own status.
    const bool follow = (it.options() & fs::directory_options::follow_directory_symlink) != fs::directory_options::none;
    const auto status = follow ? it->status(ec) : it->symlink_status(ec);
    if (ec || !fs::is_directory(status)) return false;
    reason = readFailure(it->path());
    if (reason.empty()) return false;
    it.disable_recursion_pending();
    return true;
}

}  // namespace kavrin
