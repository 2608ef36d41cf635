/*
 * Asks the file system itself how it treats a name, by listing a folder or by comparing device and
 * inode.
 */
#include "foundation/common/folded_names.h"

#include <sys/stat.h>

#include <system_error>

namespace kavrin {

namespace fs = std::filesystem;

bool listedAsItStands(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    // A failed open or step ends the loop, so an unreadable folder answers false.
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string() == name) return true;
    return false;
}

bool sameEntry(const fs::path& a, const fs::path& b) {
    struct stat first {}, second {};
    return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

}  // namespace kavrin
