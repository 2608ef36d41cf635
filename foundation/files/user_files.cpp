#include "foundation/files/user_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/archives/content_check.h"
#include "foundation/common/strings.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

std::string errorText(int error) { return std::generic_category().message(error); }

// The name as written without a trailing separator: "a/b/" is "a/b".
fs::path plainName(const fs::path& path) {
    if (path.has_filename()) return path;
    return path.parent_path();
}

// Why the state `now` is not the state `then` the file was read in; empty
// when it is. The change time is compared only with `changeTime`: a rename
// sets it, so once the file is aside it says nothing.
std::string difference(const SourceState& then, const std::optional<SourceState>& now, bool changeTime) {
    if (!now) return "it is no longer there";
    if (now->device != then.device || now->inode != then.inode) return "another file took its name after it was read";
    if (now->size != then.size) return "its size changed after it was read";
    if (now->mtimeNs != then.mtimeNs) return "it was written after it was read";
    if (changeTime && now->ctimeNs != then.ctimeNs) return "it was changed after it was read";
    return {};
}

// A free private name beside `path` that the file is renamed to, never over
// anything; false with `error` set when none could be taken.
bool takeAside(const fs::path& path, fs::path& aside, int& error) {
    for (int n = 1; n <= 100; ++n) {
        aside = path;
        aside += n == 1 ? std::string(".kavrin-remove") : ".kavrin-remove" + std::to_string(n);
        std::error_code ec;
        if (renameNoReplace(path, aside, ec)) return true;
        if (ec != std::errc::file_exists) {
            error = ec.value();
            return false;
        }
    }
    error = EEXIST;
    return false;
}

// Back under its name; the reason it stays, with where it stays when its
// name was taken meanwhile.
std::string putBack(const fs::path& aside, const fs::path& path, const std::string& reason) {
    std::error_code ec;
    if (renameNoReplace(aside, path, ec)) return reason;
    return reason + "; it stays as " + pathText(aside) + " (" + ec.message() + ")";
}

// The file as it stands under its name before it is taken aside: its own
// state, and whether it is what was read (a link compared by the file it
// leads to, as a listing sees it). The change time alone differing is left
// to the bytes where their CRC is known (`bytesDecide`).
struct Before {
    SourceState own;
    bool bytesDecide = false;
};

std::string checkBefore(const fs::path& path, const struct stat& info, const AsRead& read, Before& before) {
    before.own = sourceStateOf(info);
    if (!read.state) return {};
    const auto followed = S_ISLNK(info.st_mode) ? stateFollowingLinks(path) : std::optional<SourceState>(before.own);
    // A link whose file went meanwhile (moved into a set by this run) holds
    // no data: its name goes as it is.
    if (S_ISLNK(info.st_mode) && !followed) return {};
    if (auto differs = difference(*read.state, followed, false); !differs.empty()) return differs;
    if (followed->ctimeNs == read.state->ctimeNs) return {};
    if (!read.crc) return "it was changed after it was read";
    before.bytesDecide = true;
    return {};
}

// Whether what bears `aside` now is the file that stood under its name.
std::string checkAside(const fs::path& aside, const Before& before, const AsRead& read) {
    if (auto differs = difference(before.own, stateOfLinkItself(aside), false); !differs.empty()) return differs;
    if (!before.bytesDecide) return {};
    ExpectedContent expected{*read.crc, read.state->size, std::nullopt};
    if (auto differs = fileDifference(expected, aside); !differs.empty()) return differs;
    // The bytes were read through the name: still the same file.
    return difference(before.own, stateOfLinkItself(aside), false);
}

}  // namespace

RemovalResult removeUserFile(const fs::path& written, const AsRead& read, const KeptPlaces* kept) {
    using Outcome = RemovalResult::Outcome;
    const fs::path path = plainName(written);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return {Outcome::Absent, {}, {}};
        return {Outcome::Failed, errorText(errno), {}};
    }
    if (kept)
        if (auto place = kept->lostBy(path)) return {Outcome::Kept, {}, *place};
    // Changed already under its name: it is not touched at all.
    Before before;
    if (auto differs = checkBefore(path, info, read, before); !differs.empty()) return {Outcome::Changed, differs, {}};
    fs::path aside;
    int error = 0;
    if (!takeAside(path, aside, error)) {
        if (error == ENOENT) return {Outcome::Absent, {}, {}};
        return {Outcome::Failed, errorText(error), {}};
    }
    if (auto differs = checkAside(aside, before, read); !differs.empty())
        return {Outcome::Changed, putBack(aside, path, differs), {}};
    std::error_code ec;
    if (S_ISDIR(info.st_mode)) fs::remove_all(aside, ec);
    else if (::unlink(aside.c_str()) != 0) ec = std::error_code(errno, std::generic_category());
    if (ec) return {Outcome::Failed, putBack(aside, path, ec.message()), {}};
    return {Outcome::Removed, {}, {}};
}

bool replaceUserFile(const fs::path& replacement, const fs::path& target, const AsRead& read, std::string& reason) {
    std::error_code ec;
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            reason = errorText(errno);
            return false;
        }
        // Nothing to give way: the new file takes the free name.
        if (renameNoReplace(replacement, target, ec)) return true;
        reason = ec.message();
        return false;
    }
    Before before;
    if (auto differs = checkBefore(target, info, read, before); !differs.empty()) {
        reason = differs;
        return false;
    }
    fs::path aside;
    int error = 0;
    if (!takeAside(target, aside, error)) {
        reason = errorText(error);
        return false;
    }
    if (auto differs = checkAside(aside, before, read); !differs.empty()) {
        reason = putBack(aside, target, differs);
        return false;
    }
    if (!renameNoReplace(replacement, target, ec)) {
        reason = putBack(aside, target, ec.message());
        return false;
    }
    // The old file was backed up and is what was read; a failure to remove
    // it leaves it beside the new one.
    if (::unlink(aside.c_str()) != 0) {
        reason = "the old file stays as " + pathText(aside) + " (" + errorText(errno) + ")";
        return false;
    }
    return true;
}

void handDoorTo(Archive& archive) {
    archive.setReplaceFile([](const fs::path& written, const fs::path& target, const SourceState& read,
                              std::string& reason) {
        return replaceUserFile(written, target, AsRead{read, std::nullopt}, reason);
    });
}

bool removeEmptyFolder(const fs::path& folder) { return ::rmdir(plainName(folder).c_str()) == 0; }

bool removeUserMembers(const ArchivePtr& archive, const std::vector<std::string>& names, bool removeEmpty,
                       const Logger& logger, const std::optional<SourceState>& read) {
    if (!archive) return false;
    if (read) {
        const fs::path path(archive->getPath());
        if (auto differs = difference(*read, stateFollowingLinks(path), true); !differs.empty()) {
            logger->error("can't remove files from {} due to {}", pathText(path), differs);
            return false;
        }
    }
    handDoorTo(*archive);
    return archive->removeFiles(names, removeEmpty);
}

}  // namespace kavrin
