#include "foundation/common/rename_no_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace kavrin {

namespace fs = std::filesystem;

bool renameNoReplace(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int error = errno;
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        // A file system without the flag: a hard link claims the new name
        // only when it is free, then the old name goes.
        if (::link(from.c_str(), to.c_str()) == 0) {
            if (::unlink(from.c_str()) == 0) return true;
            error = errno;
            ::unlink(to.c_str());
        } else if (errno == EEXIST) {
            error = EEXIST;
        } else {
            // Neither the flag nor links (or a folder): look, then rename.
            std::error_code ignored;
            if (fs::exists(fs::symlink_status(to, ignored))) {
                error = EEXIST;
            } else if (::rename(from.c_str(), to.c_str()) == 0) {
                return true;
            } else {
                error = errno;
            }
        }
    }
    ec = std::error_code(error, std::generic_category());
    return false;
}

}  // namespace kavrin
