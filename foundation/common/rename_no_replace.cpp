#include "foundation/common/rename_no_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kavrin {

namespace fs = std::filesystem;

bool renameNoReplaceAt(int fromFolder, const char* from, int toFolder, const char* to, std::error_code& ec) {
    ec.clear();
    if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) return true;
    int error = errno;
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        // A file system without the flag: a hard link claims the new name
        // only when it is free, then the old name goes.
        if (::linkat(fromFolder, from, toFolder, to, 0) == 0) {
            if (::unlinkat(fromFolder, from, 0) == 0) return true;
            error = errno;
            ::unlinkat(toFolder, to, 0);
        } else if (errno == EEXIST) {
            error = EEXIST;
        } else {
            // Neither the flag nor links (or a folder): look, then rename.
            struct stat info {};
            if (::fstatat(toFolder, to, &info, AT_SYMLINK_NOFOLLOW) == 0) {
                error = EEXIST;
            } else if (::renameat(fromFolder, from, toFolder, to) == 0) {
                return true;
            } else {
                error = errno;
            }
        }
    }
    ec = std::error_code(error, std::generic_category());
    return false;
}

bool renameNoReplace(const fs::path& from, const fs::path& to, std::error_code& ec) {
    return renameNoReplaceAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), ec);
}

}  // namespace kavrin
