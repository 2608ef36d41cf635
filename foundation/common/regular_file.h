#pragma once
// Files are opened for reading only when they are regular files: a FIFO
// named like an archive would block the open (or the first read) for ever,
// and a device may never end.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/common/logging.h"

namespace kavrin {

struct OpenFailure {
    int error = 0;       // the system's error number; 0 when the file is not a regular file
    std::string reason;  // "not a regular file", "is a directory" or the system's text
};

// A read-only descriptor (closed on exec) of a regular file, or -1 with the
// reason in `failure` when given; `info` gets the file's status. Never waits
// for a writer.
int openRegularFile(const std::filesystem::path& path, OpenFailure* failure = nullptr, struct stat* info = nullptr);

// Reads up to `size` bytes from the start of a regular file; the number
// read (fewer only at its end), or nullopt with the reason.
std::optional<std::size_t> readFileStart(const std::filesystem::path& path, void* buffer, std::size_t size,
                                         std::string& reason);

// The kind of a file that must not be opened for reading ("a FIFO",
// "a socket", ...); empty for a regular file, a folder or a path that can't
// be examined. Links are followed.
std::string unreadableKind(const std::filesystem::file_status& status);
std::string unreadableKind(const std::filesystem::path& path);

// For the walks over the users' folders: logs "{} is skipped: not a regular
// file ({})" at warn level and answers true for such a file, and as much,
// with its own warning, for a symbolic link that leads nowhere or round in
// a loop (whose status is not_found or none).
bool reportUnreadable(const Logger& logger, const std::filesystem::path& path,
                      const std::filesystem::file_status& status);

// True for a symbolic link that holds no data: its end is not there (its
// disk not mounted, its file gone), it leads round in a loop of links, or it
// leads to a FIFO, a socket or a device, which are never opened. Such a
// name holds no rom: where a set is written it gives way, elsewhere it is
// passed over. Nothing is opened to tell.
bool linkHoldsNoData(const std::filesystem::path& path);

// Where such a link leads, for the lines that name it: "nowhere",
// "round in a loop", "to a FIFO", "to a character device", ...; empty for
// any other path.
std::string whereLinkHoldingNoDataLeads(const std::filesystem::path& path);
// The same for a name whose own status (lstat) the caller took: only a
// link's end is looked at.
std::string whereLinkHoldingNoDataLeads(const std::filesystem::path& path, const struct stat& itself);

// Why this process can't read a place a walk met: a regular file that does
// not open for reading, a folder that can't be listed (or its status can't
// be taken); empty when it can be read, is gone, or is of another kind
// (reportUnreadable tells of those).
std::string readFailure(const std::filesystem::path& path);

// For the recursive walks over the users' folders: the folder the iterator
// would enter next can't be listed. It is not entered (the walk goes on
// with the rest) and true is answered with the reason, for the caller to
// tell: skipped in silence, a folder's sets would pass for missing.
bool passOverUnlistable(std::filesystem::recursive_directory_iterator& it, std::string& reason);

}  // namespace kavrin
