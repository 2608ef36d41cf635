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

SetAsideNote setAsideNote(const fs::path& path, const std::optional<FileIdentity>& folder, const SourceState& own) {
    SetAsideNote note;
    if (folder) note.folder = *folder;
    note.folderPath = path.parent_path().string();
    note.file = {static_cast<dev_t>(own.device), static_cast<ino_t>(own.inode)};
    note.size = own.size;
    note.mtimeNs = own.mtimeNs;
    note.name = path.filename().string();
    return note;
}

bool KeptAside::holds(const fs::directory_entry& entry) const {
    if (files_.empty() || nameBeforeAside(entry.path().filename().string()).empty()) return false;
    struct stat info {};
    return ::lstat(entry.path().c_str(), &info) == 0 && files_.count(FileIdentity{info.st_dev, info.st_ino}) != 0;
}

namespace {

// Walks deeper than this are not looked through: no run walks them either.
constexpr int kDeepest = 256;

struct PutBack {
    const KilledRunsAside& killed;
    const Logger& logger;
    KeptAside& kept;

    void stays(const fs::path& aside, const struct stat& info, const std::string& why) {
        logger->warn("{} was set aside by an interrupted run, and {}: it stays where it is", pathText(aside), why);
        kept.add(FileIdentity{info.st_dev, info.st_ino});
    }

    // The notes of the folder held as `fd`, at `path`.
    void putBack(int fd, const fs::path& path, const SetAsideNote& note) {
        struct stat aside {}, named {};
        if (::fstatat(fd, note.aside.c_str(), &aside, AT_SYMLINK_NOFOLLOW) != 0 || !isNotedFile(note, aside)) return;
        const fs::path asidePath = path / note.aside, place = path / note.name;
        if (::fstatat(fd, note.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
            if (named.st_dev != aside.st_dev || named.st_ino != aside.st_ino)
                return stays(asidePath, aside, pathText(place) + " is taken");
            // The run's own second name of the file, which stands under its name.
            const auto removal = removeUserFile(asidePath, AsRead{sourceStateOf(aside), std::nullopt});
            if (removal.removed())
                logger->info("removed {}, a second name of {} that an interrupted run made", pathText(asidePath),
                             pathText(place));
            else if (removal.failed())
                stays(asidePath, aside, "can't be removed as a second name of " + pathText(place) + " due to " +
                                            removal.reason);
            return;
        }
        if (errno != ENOENT) return stays(asidePath, aside, "its name can't be looked at due to " + errorText(errno));
        std::error_code ec;
        // Never over a file another program put at the name meanwhile.
        if (renameNoReplaceAt(fd, note.aside.c_str(), fd, note.name.c_str(), ec)) {
            logger->warn("{} is back under its name: an interrupted run had set it aside as {}", pathText(place),
                         pathText(asidePath));
            return;
        }
        if (ec == std::errc::file_exists) return stays(asidePath, aside, pathText(place) + " is taken");
        stays(asidePath, aside, "can't be put back under its name due to " + ec.message());
    }

    // One folder, opened as `fd` (taken over), then the folders it holds:
    // each opened from the descriptor of the one that holds it, never
    // through a link. What was set aside is put back once the folder has
    // been read.
    void below(int fd, const fs::path& path, int depth) {
        DIR* folder = ::fdopendir(fd);
        if (!folder) {
            ::close(fd);
            return;
        }
        std::vector<std::string> folders;
        while (const dirent* entry = ::readdir(folder)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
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
                const int inner =
                    ::openat(::dirfd(folder), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner >= 0) below(inner, path / name, depth + 1);
            }
        struct stat info {};
        if (::fstat(::dirfd(folder), &info) == 0)
            for (const auto& note : killed.in(FileIdentity{info.st_dev, info.st_ino}))
                putBack(::dirfd(folder), path, note);
        ::closedir(folder);
    }

    static std::string errorText(int error) { return std::generic_category().message(error); }
};

}  // namespace

void putBackSetAside(const fs::path& folder, const Logger& logger, KeptAside& kept) {
    KilledRunsAside killed;
    if (!killed.empty()) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) PutBack{killed, logger, kept}.below(fd, folder, 0);
    }
    killed.removeSettled();
}

}  // namespace kavrin
