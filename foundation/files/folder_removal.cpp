#include "foundation/files/folder_removal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/files/run_journal.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNewSinceBackup = "it was put there after its folder was read";
constexpr const char* kSetAsideByInterruptedRun =
    "an interrupted run set it aside, and its journal keeps it for the run that puts it back";

// The name as written without a trailing separator: "a/b/" is "a/b".
fs::path plainName(const fs::path& path) { return path.has_filename() ? path : path.parent_path(); }

std::string errorText(int error) { return std::generic_category().message(error); }

// What stays below `folder` that its backup did not read, each place once: a
// new folder with all it holds, a file that took a folder's name.
void nameWhatIsNew(const fs::path& folder, const std::set<fs::path>& readFiles, const std::set<fs::path>& readFolders,
                   const std::set<fs::path>& told, FolderRemovalResult& result) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path place = it->path();
        std::error_code statusError;
        const bool aFolder = it->is_directory(statusError) && !it->is_symlink(statusError);
        if (told.count(place)) {
            it.disable_recursion_pending();
        } else if (aFolder && readFolders.count(place)) {
            continue;
        } else if (!aFolder && readFiles.count(place)) {
            // A file the backup read that is here again after its removal.
            result.stayed.emplace_back(place, kNewSinceBackup);
        } else {
            if (aFolder) it.disable_recursion_pending();
            result.stayed.emplace_back(place, kNewSinceBackup);
        }
    }
    if (ec) result.stayed.emplace_back(folder, ec.message());
}

}  // namespace

BackedUpFolder folderAsItStands(const fs::path& written) {
    BackedUpFolder read;
    const fs::path folder = plainName(written);
    read.state = stateFollowingLinks(folder);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) read.note(*it);
    return read;
}

std::optional<BackedUpFolder> folderHoldingNoFile(const fs::path& written) {
    const fs::path folder = plainName(written);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    BackedUpFolder read;
    read.state = sourceStateOf(info);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_symlink(ec) || !it->is_directory(ec)) return std::nullopt;
        read.note(*it);
    }
    if (ec) return std::nullopt;
    return read;
}

std::string whyFolderStays(const FolderRemovalResult& result) {
    using Outcome = RemovalResult::Outcome;
    if (result.folder.outcome == Outcome::Removed || result.folder.outcome == Outcome::Absent) return {};
    if (result.stayed.empty()) return result.folder.reason;
    std::string why;
    for (const auto& [place, reason] : result.stayed)
        why += (why.empty() ? "" : "; ") + place.string() + ": " + reason;
    return why;
}

FolderRemovalResult removeBackedUpFolder(const fs::path& written, const BackedUpFolder& read,
                                         const KeptPlaces* kept) {
    using Outcome = RemovalResult::Outcome;
    FolderRemovalResult result;
    const fs::path folder = plainName(written);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        result.folder = errno == ENOENT ? RemovalResult{Outcome::Absent, {}, {}}
                                        : RemovalResult{Outcome::Failed, errorText(errno), {}};
        return result;
    }
    // A link is the user's name for the folder it shows: the name goes, as
    // any link does, and what it shows stays where it is.
    if (S_ISLNK(info.st_mode)) {
        result.folder = removeUserFile(folder, AsRead{read.state, std::nullopt}, kept);
        return result;
    }
    // Another folder (or file) at its name holds nothing that was backed up.
    const auto now = sourceStateOf(info);
    if (!S_ISDIR(info.st_mode) || !read.state || now.device != read.state->device ||
        now.inode != read.state->inode) {
        result.folder = {Outcome::Changed, "another file took its name after it was read", {}};
        return result;
    }
    if (kept)
        if (auto place = kept->lostBy(folder)) {
            result.folder = {Outcome::Kept, {}, *place};
            return result;
        }
    // A file an interrupted run set aside, which a kept journal still notes,
    // waits there for the run that puts it back: it stays, and so do the
    // folders that hold it.
    std::set<fs::path> readFiles, readFolders, told;
    for (const auto& entry : read.entries)
        if (!entry.folder && setAsideByInterruptedRun(entry.path)) {
            result.stayed.emplace_back(entry.path, kSetAsideByInterruptedRun);
            told.insert(entry.path);
        }
    // The files' notes in the run's journal, on disk by one sync before the
    // first of them is taken aside.
    std::vector<std::pair<fs::path, SourceState>> ahead;
    for (const auto& entry : read.entries)
        if (!entry.folder && entry.state && !told.count(entry.path)) ahead.emplace_back(entry.path, *entry.state);
    noteRemovalsAhead(ahead);
    for (const auto& entry : read.entries) {
        if (entry.folder) {
            readFolders.insert(entry.path);
            continue;
        }
        if (told.count(entry.path)) continue;
        readFiles.insert(entry.path);
        // Compared with its state when its backup read it: a file written
        // since then stays, and so does one whose copy is no longer what
        // the backup placed.
        const auto removal = removeUserFile(entry.path, AsRead{entry.state, std::nullopt, entry.copy});
        if (removal.failed()) {
            result.stayed.emplace_back(entry.path, removal.reason);
            told.insert(entry.path);
        }
    }
    // The deepest first: a walk lists a folder before what it holds.
    for (auto entry = read.entries.rbegin(); entry != read.entries.rend(); ++entry) {
        std::string why;
        if (!entry->folder || removeEmptyFolder(entry->path, &why)) continue;
        const int error = errno;
        if (error == ENOTEMPTY || error == EEXIST || error == ENOENT) continue;
        result.stayed.emplace_back(entry->path, why);
        told.insert(entry->path);
    }
    std::string why;
    if (removeEmptyFolder(folder, &why)) {
        result.folder = {Outcome::Removed, {}, {}};
        return result;
    }
    const int error = errno;
    if (error == ENOENT && result.stayed.empty()) {
        result.folder = {Outcome::Removed, {}, {}};
        return result;
    }
    nameWhatIsNew(folder, readFiles, readFolders, told, result);
    if (result.stayed.empty()) result.stayed.emplace_back(folder, why);
    result.folder = {Outcome::Changed, result.stayed.front().second, {}};
    return result;
}

}  // namespace kavrin
