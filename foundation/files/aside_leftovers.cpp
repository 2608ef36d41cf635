#include "foundation/files/aside_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/archives/archive_factory.h"
#include "foundation/common/strings.h"
#include "foundation/files/user_files.h"
#include "foundation/run/leftovers.h"

namespace kavrin {

namespace fs = std::filesystem;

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

namespace {

// Walks deeper than this are not looked through: no run walks them either.
constexpr int kDeepest = 256;

// Whether the archive `replacement` holds every member of `old`, by size and
// CRC; false for what is no archive or can't be read.
bool holdsEveryMember(const fs::path& old, const fs::path& replacement) {
    const auto quiet = makeNullLogger();
    auto was = createArchive(old, quiet), now = createArchive(replacement, quiet);
    if (!was || !now || !was->load() || !now->load()) return false;
    std::multiset<std::pair<std::uint64_t, std::uint32_t>> held;
    for (const auto& entry : now->getEntries()) held.emplace(entry->getSize(), entry->getCrc());
    for (const auto& entry : was->getEntries()) {
        const auto found = held.find({entry->getSize(), entry->getCrc()});
        if (found == held.end()) return false;
        held.erase(found);
    }
    return true;
}

struct PutBack {
    KilledRunsAside& killed;
    const Logger& logger;

    // It stays under its private name, a file like any other from now on:
    // used where a set needs what it holds, backed up before it goes.
    void stays(const fs::path& aside, const SetAsideNote& note, const std::string& why) {
        logger->warn("{} was set aside by an interrupted run, and {}: it keeps that name, a file like any other "
                     "from now on",
                     pathText(aside), why);
        killed.release(note);
    }

    // The notes of the folder held as `fd`, at `path`.
    void putBack(int fd, const fs::path& path, const SetAsideNote& note) {
        struct stat aside {}, named {};
        if (::fstatat(fd, note.aside.c_str(), &aside, AT_SYMLINK_NOFOLLOW) != 0 || !isNotedFile(note, aside)) return;
        const fs::path asidePath = path / note.aside, place = path / note.name;
        if (::fstatat(fd, note.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
            if (isNotedReplacement(note, named)) return finishReplacement(asidePath, place, aside, note);
            if (named.st_dev != aside.st_dev || named.st_ino != aside.st_ino)
                return stays(asidePath, note, pathText(place) + " is taken");
            // The run's own second name of the file, which stands under its name.
            const auto removal = removeUserFile(asidePath, AsRead{sourceStateOf(aside), std::nullopt});
            if (removal.removed())
                logger->info("removed {}, a second name of {} that an interrupted run made", pathText(asidePath),
                             pathText(place));
            else if (removal.failed())
                stays(asidePath, note, "can't be removed as a second name of " + pathText(place) + " due to " +
                                           removal.reason);
            return;
        }
        if (errno != ENOENT) return stays(asidePath, note, "its name can't be looked at due to " + errorText(errno));
        std::error_code ec;
        // Never over a file another program put at the name meanwhile.
        if (renameNoReplaceAt(fd, note.aside.c_str(), fd, note.name.c_str(), ec)) {
            logger->warn("{} is back under its name: an interrupted run had set it aside as {}", pathText(place),
                         pathText(asidePath));
            return;
        }
        if (ec == std::errc::file_exists) return stays(asidePath, note, pathText(place) + " is taken");
        stays(asidePath, note, "can't be put back under its name due to " + ec.message());
    }

    // A replacement a kill cut short after the new file took the name: the
    // old one goes as a replaced one goes, where the new one holds all it
    // held; else it is a file of no use like any other, backed up before it
    // goes.
    void finishReplacement(const fs::path& asidePath, const fs::path& place, const struct stat& aside,
                           const SetAsideNote& note) {
        if (holdsEveryMember(asidePath, place)) {
            const auto removal = removeUserFile(asidePath, AsRead{sourceStateOf(aside), std::nullopt});
            if (removal.removed()) {
                logger->info("removed {}, which an interrupted run had replaced by {}", pathText(asidePath),
                             pathText(place));
                return;
            }
            if (removal.outcome == RemovalResult::Outcome::Absent) return;
        }
        logger->warn("{} was replaced by {} in an interrupted run: it keeps its name, a file like any other from now "
                     "on",
                     pathText(asidePath), pathText(place));
        killed.release(note);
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
        std::vector<std::string> folders, temporaries;
        while (const dirent* entry = ::readdir(folder)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            // Another run's temporaries are its own business; a killed
            // run's go below, once its journal is read.
            if (isLeftoverName(name)) {
                temporaries.emplace_back(name);
                continue;
            }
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
        if (::fstat(::dirfd(folder), &info) == 0) {
            const FileIdentity identity{info.st_dev, info.st_ino};
            for (const auto& note : killed.in(identity)) putBack(::dirfd(folder), path, note);
            // What a killed run left under the temporary names its journal
            // notes goes now, so that the journal is settled with the rest.
            for (const auto& name : temporaries)
                if (killed.namesTemporary(identity, name))
                    removeLeftoverIfFree(fs::directory_entry(path / name), logger);
        }
        ::closedir(folder);
    }

    static std::string errorText(int error) { return std::generic_category().message(error); }
};

}  // namespace

void putBackSetAside(const fs::path& folder, const Logger& logger) {
    KilledRunsAside killed;
    if (!killed.nothingNoted()) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) PutBack{killed, logger}.below(fd, folder, 0);
    }
    killed.removeSettled();
}

}  // namespace kavrin
