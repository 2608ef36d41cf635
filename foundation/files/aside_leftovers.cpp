#include "foundation/files/aside_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "foundation/common/strings.h"
#include "foundation/files/user_files.h"
#include "foundation/run/leftovers.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAsideMark = ".kavrin-remove";
// The door tries this many numbered names before it gives up.
constexpr int kAsideNames = 100;

}  // namespace

std::string nameBeforeAside(std::string_view name) {
    const auto at = name.rfind(kAsideMark);
    if (at == std::string_view::npos || at == 0) return {};
    const auto number = name.substr(at + kAsideMark.size());
    if (!number.empty()) {
        int value = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (error != std::errc() || end != number.data() + number.size() || number.front() == '0' || value < 2 ||
            value > kAsideNames)
            return {};
    }
    return std::string(name.substr(0, at));
}

namespace {

// Walks deeper than this are not looked through: no run walks them either.
constexpr int kDeepest = 256;

void putBack(const fs::path& aside, const fs::path& place, const Logger& logger, std::string_view whenTaken) {
    struct stat info {};
    if (::lstat(place.c_str(), &info) == 0) {
        logger->warn("{} was set aside by an interrupted run, and {} is taken: {}", pathText(aside), pathText(place),
                     whenTaken);
        return;
    }
    std::error_code ec;
    if (errno != ENOENT) ec = std::error_code(errno, std::generic_category());
    else if (renameNoReplace(aside, place, ec)) {
        logger->warn("{} is back under its name: an interrupted run had set it aside as {}", pathText(place),
                     pathText(aside));
        return;
    }
    logger->warn("{} was set aside by an interrupted run and can't be put back under its name due to {}: {}",
                 pathText(aside), ec.message(), whenTaken);
}

// One folder, opened as `fd` (taken over), then the folders it holds: each
// opened from the descriptor of the one that holds it, never through a
// link. What was set aside is put back once the folder has been read.
void putBackBelow(int fd, const fs::path& path, int depth, const Logger& logger, std::string_view whenTaken) {
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        ::close(fd);
        return;
    }
    std::vector<std::string> aside, folders;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!nameBeforeAside(name).empty()) {
            aside.emplace_back(name);
            continue;
        }
        // Another run's temporaries are its own business.
        if (isLeftoverName(name)) continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            isFolder = ::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISDIR(info.st_mode);
        }
        if (isFolder) folders.emplace_back(name);
    }
    if (depth < kDeepest)
        for (const auto& name : folders) {
            const int inner = ::openat(::dirfd(folder), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner >= 0) putBackBelow(inner, path / name, depth + 1, logger, whenTaken);
        }
    ::closedir(folder);
    for (const auto& name : aside) putBack(path / name, path / nameBeforeAside(name), logger, whenTaken);
}

}  // namespace

void putBackSetAside(const fs::path& folder, const Logger& logger, std::string_view whenTaken) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) putBackBelow(fd, folder, 0, logger, whenTaken);
}

}  // namespace kavrin
