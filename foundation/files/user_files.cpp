#include "foundation/files/user_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/archives/content_check.h"
#include "foundation/archives/staged_archives.h"
#include "foundation/common/absolute_path.h"
#include "foundation/common/hash.h"
#include "foundation/common/strings.h"
#include "foundation/files/interrupted_runs.h"
#include "foundation/files/own_steps.h"
#include "foundation/files/run_journal.h"
#include "foundation/files/safe_paths.h"
#include "foundation/run/leftovers.h"
#include "foundation/run/changed_folders.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

std::string errorText(int error) { return std::generic_category().message(error); }

std::atomic<std::uint64_t> replacements{0};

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

// The folder a name stands in, opened once: every step on the name acts
// relative to it, so that a folder renamed meanwhile, or another put at its
// path, can't redirect a later step to another file of the same name. A
// folder below a folder the run changes is opened from that one down, name
// by name, never through a link that leads out of the folders changed.
class NameInFolder {
public:
    explicit NameInFolder(const fs::path& path)
        : path_(plainName(path)), beneath_(path_.parent_path().empty() ? fs::path(".") : path_.parent_path()) {
        const fs::path folder = path_.parent_path();
        name_ = path_.filename().string();
        switch (beneath_.found()) {
        case FolderBeneath::Found::Opened:
            fd_ = beneath_.fd();
            identity_ = beneath_.identity();
            return;
        case FolderBeneath::Found::Outside:
            outside_ = true;
            error_ = ELOOP;
            return;
        case FolderBeneath::Found::Failed:
            error_ = beneath_.error();
            return;
        case FolderBeneath::Found::NotBelow:
            break;
        }
        fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) error_ = errno;
        owned_ = true;
    }
    ~NameInFolder() {
        if (owned_ && fd_ >= 0) ::close(fd_);
    }
    NameInFolder(const NameInFolder&) = delete;
    NameInFolder& operator=(const NameInFolder&) = delete;

    // The folder could not be opened (error()), or the name is no plain part.
    bool opened() const { return fd_ >= 0 && !name_.empty() && name_ != "." && name_ != ".."; }
    int error() const { return error_ != 0 ? error_ : EINVAL; }
    // A link on the way to the folder leads out of the folders changed.
    bool outside() const { return outside_; }
    // Why the folder no longer stands where it was opened; empty while it does.
    std::string moved() const { return beneath_.moved(); }
    int folder() const { return fd_; }
    const fs::path& path() const { return path_; }
    const std::string& name() const { return name_; }

    // The status of `name` in the folder, the name itself (a link not
    // followed) unless `follow`; errno set on failure.
    bool status(const std::string& name, struct stat& info, bool follow = false) const {
        return ::fstatat(fd_, name.c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
    }
    std::optional<SourceState> stateOf(const std::string& name, bool follow = false) const {
        struct stat info {};
        if (!status(name, info, follow)) return std::nullopt;
        return sourceStateOf(info);
    }
    // The folder's own identity, looked up once.
    std::optional<FileIdentity> identity() const {
        if (!identity_) {
            struct stat info {};
            if (::fstat(fd_, &info) != 0) return std::nullopt;
            identity_ = FileIdentity{info.st_dev, info.st_ino};
        }
        return identity_;
    }
    // The folder's identity and the name in it, as the kept places know them.
    std::optional<EntryIdentity> entry() const {
        const auto folder = identity();
        if (!folder) return std::nullopt;
        return EntryIdentity{*folder, name_};
    }
    fs::path beside(const std::string& name) const { return path_.parent_path() / name; }

private:
    fs::path path_;
    FolderBeneath beneath_;
    std::string name_;
    int fd_ = -1;
    bool owned_ = false;
    bool outside_ = false;
    int error_ = 0;
    mutable std::optional<FileIdentity> identity_;
};

// The journal's note of the first private name, written before the last
// look at the file where the state read foretells it: then nothing but the
// rename aside follows that look. Withdrawn unless takeAside takes it over.
class EarlyNote {
public:
    EarlyNote(const NameInFolder& at, const std::optional<SourceState>& read) {
        if (!read) return;
        note_ = setAsideNote(at.path(), at.identity(), *read);
        note_->aside = asideName(at.name(), 1);
        // Not written: takeAside tries again, and tells why.
        if (std::string failure; !noteSetAside(*note_, failure)) note_.reset();
    }
    ~EarlyNote() {
        if (note_) withdrawNote(*note_);
    }
    EarlyNote(const EarlyNote&) = delete;
    EarlyNote& operator=(const EarlyNote&) = delete;
    // True when it stands for `note` (the file as looked at, under the first
    // name): it is taken over. Otherwise it is withdrawn now.
    bool takeOver(const SetAsideNote& note) {
        if (!note_) return false;
        const bool same = *note_ == note;
        if (!same) withdrawNote(*note_);
        note_.reset();
        return same;
    }

private:
    std::optional<SetAsideNote> note_;
};

// A free private name beside the file that it is renamed to, never over
// anything; false with `reason` (and `error`, 0 where the journal can't be
// written) when none could be taken. Each name is noted in the run's journal,
// on disk, before the rename, so that a later run puts back what a kill left
// aside, and nothing else of that name; without its note the file stays. A
// replacement's note names the file that is to take the name.
bool takeAside(const NameInFolder& at, const SourceState& own, std::string& aside, int& error, std::string& reason,
               EarlyNote* early = nullptr, const struct stat* replacement = nullptr) {
    auto note = setAsideNote(at.path(), at.identity(), own);
    if (replacement) {
        note.replaced = true;
        note.replacement = {replacement->st_dev, replacement->st_ino};
        note.replacementSize = static_cast<std::uint64_t>(replacement->st_size);
        note.replacementMtimeNs = sourceStateOf(*replacement).mtimeNs;
    }
    for (int n = 1; n <= kAsideNames; ++n) {
        aside = asideName(at.name(), n);
        note.aside = aside;
        if (n != 1 || !early || !early->takeOver(note)) {
            if (std::string failure; !noteSetAside(note, failure)) {
                error = 0;
                reason = failure;
                return false;
            }
        }
        std::error_code ec;
        if (renameNoReplaceAt(at.folder(), at.name().c_str(), at.folder(), aside.c_str(), ec)) return true;
        withdrawNote(note);
        if (ec != std::errc::file_exists) {
            error = ec.value();
            reason = ec.message();
            return false;
        }
    }
    error = EEXIST;
    reason = errorText(EEXIST);
    return false;
}

// Back under its name; the reason it stays, with where it stays when its
// name was taken meanwhile.
std::string putBack(const NameInFolder& at, const std::string& aside, const std::string& reason) {
    std::error_code ec;
    if (renameNoReplaceAt(at.folder(), aside.c_str(), at.folder(), at.name().c_str(), ec)) {
        if (const auto folder = at.identity()) noteSettled(*folder, aside);
        return reason;
    }
    return reason + "; it stays as " + pathText(at.beside(aside)) + " (" + ec.message() + ")";
}

// The file as it stands under its name before it is taken aside: its own
// state, and whether it is what was read (a link compared by the file it
// leads to, as a listing sees it). Its times alone differing, its size
// kept, is left to the bytes where their CRC is known (`bytesDecide`).
struct Before {
    SourceState own;
    std::optional<std::uint32_t> crc;
    bool bytesDecide = false;
    bool regular = false;  // bytes of its own: no link, no folder
    // The watches that stand for the read of its bytes (watchedCopy).
    const CopyWatches* watched = nullptr;
};

constexpr std::uint64_t kReadAsideUpTo = 16u << 20;

// The CRC the bytes answer to: the one read, else that of the backup's copy
// where the copy holds the very bytes of the file.
std::optional<std::uint32_t> knownCrc(const AsRead& read) {
    if (read.crc) return read.crc;
    if (read.backup && read.backup->exact) return read.backup->crc;
    return std::nullopt;
}

// The watches of a backup's copy made in the kernel that stand for a read
// of the file's bytes: the file watched from the state the removal compares
// with (so nothing wrote to it between that look and the watch), the copy
// holding the very bytes of the file, of its size and of the CRC the run
// knows where it knows one. Null where the bytes must decide.
const CopyWatches* watchedCopy(const AsRead& read) {
    if (!read.backup || !read.backup->exact || !read.backup->watches || !read.state) return nullptr;
    const CopyWatches& watches = *read.backup->watches;
    if (!watches.sourceWatch || !watches.copyWatch || watches.source != *read.state ||
        read.backup->placed.size != read.state->size || (read.crc && *read.crc != read.backup->crc))
        return nullptr;
    return &watches;
}

std::string checkBefore(const NameInFolder& at, const struct stat& info, const AsRead& read, Before& before) {
    before.own = sourceStateOf(info);
    before.crc = knownCrc(read);
    before.regular = S_ISREG(info.st_mode);
    // What a backup allows to go is read aside whatever its state says, up
    // to a size whose read costs little next to its backup: the backup
    // holds those bytes or the file stays. No state can stand for that
    // read: a write between this look and the rename aside, its times put
    // back, leaves only its change time moved, and the rename stamps a new
    // change time over it. The kernel's watch of the file can: it tells of
    // every write and every change of times through any name or descriptor,
    // the instant before the rename included, so where the copy was made
    // in the kernel with both files watched, the watch is asked once the
    // file is aside (checkAside), and only a touch makes the bytes decide,
    // whatever the file's size.
    if (read.backup && before.crc && S_ISREG(info.st_mode)) {
        before.watched = watchedCopy(read);
        before.bytesDecide = before.watched == nullptr && before.own.size <= kReadAsideUpTo;
    }
    if (!read.state) return {};
    std::optional<SourceState> followed = before.own;
    if (S_ISLNK(info.st_mode)) {
        // A link whose file went meanwhile (moved into a set by this run),
        // one that leads round in a loop, or one that leads to a FIFO, a
        // socket or a device holds no data: its name goes as it is. Nothing
        // it leads to is opened.
        struct stat end {};
        if (!at.status(at.name(), end, true) || (!S_ISREG(end.st_mode) && !S_ISDIR(end.st_mode))) return {};
        followed = sourceStateOf(end);
    }
    // Another name of the file that this run renamed, linked, removed or
    // gave a new time moved its times: the run's own steps, no change.
    if (followed->device != read.state->device || followed->inode != read.state->inode ||
        followed->size != read.state->size)
        return ownStepsLead(*read.state, *followed) ? std::string() : difference(*read.state, followed, false);
    const bool written = followed->mtimeNs != read.state->mtimeNs;
    if (!written && followed->ctimeNs == read.state->ctimeNs) return {};
    if (ownStepsLead(*read.state, *followed)) return {};
    // A file that bears no bytes of its own here (a link) is only its state.
    if (!before.crc || (written && !S_ISREG(info.st_mode)))
        return written ? "it was written after it was read" : "it was changed after it was read";
    before.bytesDecide = true;
    return {};
}

// The CRC and size of what bears `aside`, read through one descriptor that
// is the file taken aside; why not, when it is not or can't be read.
std::string bytesDifference(const NameInFolder& at, const std::string& aside, const Before& before,
                            const AsRead& read) {
    const int fd = ::openat(at.folder(), aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "it can't be read: " + errorText(errno);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    if (auto differs = difference(before.own, sourceStateOf(fd), false); !differs.empty()) return differs;
    const std::uint64_t size = read.state ? read.state->size : before.own.size;
    if (auto differs = descriptorDifference(ExpectedContent{*before.crc, size, std::nullopt}, fd); !differs.empty())
        return differs;
    // Written while it was read: the bytes counted are not all it holds.
    return difference(before.own, sourceStateOf(fd), false);
}

// Whether what bears `aside` now is the file that stood under its name.
// Its times alone moved between the last look and the rename aside (another
// program's touch): where its CRC is known, its bytes decide, as they do for
// such a change seen at the last look; read against its state now.
std::string checkAside(const NameInFolder& at, const std::string& aside, Before& before, const AsRead& read) {
    const auto now = at.stateOf(aside);
    if (auto differs = difference(before.own, now, false); !differs.empty()) {
        const bool timesAlone = now && now->device == before.own.device && now->inode == before.own.inode &&
                                now->size == before.own.size;
        if (!timesAlone || !before.crc || !before.regular) return differs;
        before.own = *now;
        before.bytesDecide = true;
    }
    // Out of sight under its private name, nothing reaches it by name any
    // more: what touched it up to now the watch has told, where it is the
    // file watched (the run's own steps may have led its name to another).
    // The copy's own watch is asked with the copy (backupCopyDifference).
    if (before.watched && !before.bytesDecide &&
        (before.own.device != before.watched->source.device || before.own.inode != before.watched->source.inode ||
         !before.watched->sourceWatch->untouched()))
        before.bytesDecide = true;
    if (!before.bytesDecide) return {};
    return bytesDifference(at, aside, before, read);
}

// A file that has other names, held open (by path only) across a step that
// moves its change time alone: the other names see the step as the run's
// own. Nothing is held for a file of one name.
class OtherNames {
public:
    OtherNames(const NameInFolder& at, const std::string& name, const struct stat& info, const SourceState& before)
        : before_(before) {
        if (S_ISREG(info.st_mode) && info.st_nlink > 1)
            fd_ = ::openat(at.folder(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    ~OtherNames() {
        if (fd_ >= 0) ::close(fd_);
    }
    OtherNames(const OtherNames&) = delete;
    OtherNames& operator=(const OtherNames&) = delete;
    // The step is done: noted where it moved nothing but the change time.
    void stepDone() const {
        if (fd_ < 0) return;
        const auto after = sourceStateOf(fd_);
        if (after && after->size == before_.size && after->mtimeNs == before_.mtimeNs) noteOwnStep(before_, *after);
    }

private:
    SourceState before_;
    int fd_ = -1;
};

// Removes what was taken aside by its name in the folder held. A folder
// goes only empty: what it holds was compared with nothing read (its own
// state says nothing of its files), so a folder that still holds something
// goes back under its name. A folder whose files were read goes file by
// file (removeBackedUpFolder).
std::error_code removeAside(const NameInFolder& at, const std::string& aside, bool folder) {
    // No note of a file that was in a folder outlives the folder.
    if (folder) writeSettledNotes();
    if (::unlinkat(at.folder(), aside.c_str(), folder ? AT_REMOVEDIR : 0) != 0)
        return std::error_code(errno, std::generic_category());
    if (const auto identity = at.identity()) noteSettled(*identity, aside);
    return {};
}

}  // namespace

namespace {
RemovalResult removeUnstaged(const fs::path& written, const AsRead& read, const KeptPlaces* kept,
                             const SafeRoots* within);
}  // namespace

RemovalResult removeUserFile(const fs::path& path, const AsRead& read, const KeptPlaces* kept,
                             const SafeRoots* within) {
    auto removal = removeUnstaged(path, read, kept, within);
    // An archive that goes takes its stage with it: what the stage added
    // came from places that are still there.
    if (removal.removed())
        for (const auto& stage : stagedArchives().take(0, {path})) discardTemporary(stage.file);
    return removal;
}

namespace {

RemovalResult removeUnstaged(const fs::path& written, const AsRead& read, const KeptPlaces* kept,
                             const SafeRoots* within) {
    using Outcome = RemovalResult::Outcome;
    const NameInFolder at(written);
    if (at.outside()) return {Outcome::Outside, kOutsideRootsReason, {}};
    if (!at.opened()) {
        if (at.error() == ENOENT) return {Outcome::Absent, {}, {}};
        return {Outcome::Failed, errorText(at.error()), {}};
    }
    // Judged by the folder opened, not by its path: what is judged is where
    // the removal acts.
    if (within) {
        const auto folder = at.identity();
        if (!folder || !within->holdsOpenedFolder(at.folder(), *folder, at.path()))
            return {Outcome::Outside, {}, {}};
    }
    EarlyNote early(at, read.state);
    struct stat info {};
    if (!at.status(at.name(), info)) {
        if (errno == ENOENT) return {Outcome::Absent, {}, {}};
        return {Outcome::Failed, errorText(errno), {}};
    }
    if (kept) {
        const auto entry = at.entry();
        if (auto place = entry ? kept->lostBy(at.path(), info, *entry) : kept->lostBy(at.path()))
            return {Outcome::Kept, {}, *place};
    }
    // Changed already under its name: it is not touched at all.
    Before before;
    if (auto differs = checkBefore(at, info, read, before); !differs.empty()) return {Outcome::Changed, differs, {}};
    std::string aside, why;
    int error = 0;
    if (!takeAside(at, before.own, aside, error, why, &early)) {
        if (error == ENOENT) return {Outcome::Absent, {}, {}};
        return {Outcome::Failed, why, {}};
    }
    if (auto differs = checkAside(at, aside, before, read); !differs.empty())
        return {Outcome::Changed, putBack(at, aside, differs), {}};
    // Right before the removal: the backup that allows it still holds it.
    if (read.backup)
        if (auto differs = backupCopyDifference(*read.backup); !differs.empty())
            return {Outcome::Changed, putBack(at, aside, differs), {}};
    if (auto moved = at.moved(); !moved.empty()) return {Outcome::Outside, putBack(at, aside, moved), {}};
    const OtherNames others(at, aside, info, before.own);
    if (const auto ec = removeAside(at, aside, S_ISDIR(info.st_mode)))
        return {Outcome::Failed, putBack(at, aside, ec.message()), {}};
    others.stepDone();
    return {Outcome::Removed, {}, {}};
}

}  // namespace

namespace {

// The replacement takes the name. One written beside it is taken from the
// folder the door holds, as the name is: a folder path that another program
// swapped for a link to elsewhere meanwhile leads neither to another place.
bool renameInto(const NameInFolder& at, const fs::path& replacement, std::error_code& ec) {
    if (besideInOneFolder(replacement, at.path()))
        return renameNoReplaceAt(at.folder(), replacement.filename().c_str(), at.folder(), at.name().c_str(), ec);
    return renameNoReplaceAt(AT_FDCWD, replacement.c_str(), at.folder(), at.name().c_str(), ec);
}

// The replacement took the name, and only then is the folder found moved
// away (the given one, or one on the way): the rename is undone, the new
// file going back under the name it was written at and the old one, set
// aside, back under its own. Why it is not in place, with what stays where
// when a step back fails.
std::string undoRenameInto(const NameInFolder& at, const fs::path& replacement, const std::string& aside,
                           const std::string& moved) {
    std::error_code ec;
    const bool beside = besideInOneFolder(replacement, at.path());
    const bool back = beside ? renameNoReplaceAt(at.folder(), at.name().c_str(), at.folder(),
                                                 replacement.filename().c_str(), ec)
                             : renameNoReplaceAt(at.folder(), at.name().c_str(), AT_FDCWD, replacement.c_str(), ec);
    if (!back) {
        return moved + "; the new file stays as " + pathText(at.path()) + " (" + ec.message() + ")" +
               (aside.empty() ? std::string() : ", the old one as " + pathText(at.beside(aside)));
    }
    return aside.empty() ? moved : putBack(at, aside, moved);
}

}  // namespace

bool replaceUserFile(const fs::path& replacement, const fs::path& target, const AsRead& read, std::string& reason) {
    std::error_code ec;
    const NameInFolder at(target);
    if (at.outside()) {
        reason = kOutsideRootsReason;
        return false;
    }
    if (!at.opened()) {
        reason = errorText(at.error());
        return false;
    }
    struct stat info {};
    if (!at.status(at.name(), info)) {
        if (errno != ENOENT) {
            reason = errorText(errno);
            return false;
        }
        if (reason = at.moved(); !reason.empty()) return false;
        // Nothing to give way: the new file takes the free name. A rename
        // that fails because the folder went is told as the folder's move.
        if (!renameInto(at, replacement, ec)) {
            const auto moved = at.moved();
            reason = moved.empty() ? ec.message() : moved;
            return false;
        }
        if (auto moved = at.moved(); !moved.empty()) {
            reason = undoRenameInto(at, replacement, {}, moved);
            return false;
        }
        return true;
    }
    Before before;
    if (auto differs = checkBefore(at, info, read, before); !differs.empty()) {
        reason = differs;
        return false;
    }
    // The replacement as written: a later run that finds it under the name
    // knows the replacement was made.
    struct stat written {};
    const bool besideIt = besideInOneFolder(replacement, at.path());
    const bool known = besideIt ? at.status(replacement.filename().string(), written)
                                : ::lstat(replacement.c_str(), &written) == 0;
    std::string aside;
    int error = 0;
    if (!takeAside(at, before.own, aside, error, reason, nullptr, known ? &written : nullptr)) return false;
    if (auto differs = checkAside(at, aside, before, read); !differs.empty()) {
        reason = putBack(at, aside, differs);
        return false;
    }
    if (auto moved = at.moved(); !moved.empty()) {
        reason = putBack(at, aside, moved);
        return false;
    }
    if (!renameInto(at, replacement, ec)) {
        const auto moved = at.moved();
        reason = putBack(at, aside, moved.empty() ? ec.message() : moved);
        return false;
    }
    if (auto moved = at.moved(); !moved.empty()) {
        reason = undoRenameInto(at, replacement, aside, moved);
        return false;
    }
    // The old file was backed up and is what was read; a failure to remove
    // it leaves it beside the new one.
    const OtherNames others(at, aside, info, before.own);
    if (::unlinkat(at.folder(), aside.c_str(), 0) != 0) {
        reason = "the old file stays as " + pathText(at.beside(aside)) + " (" + errorText(errno) + ")";
        return false;
    }
    if (const auto folder = at.identity()) noteSettled(*folder, aside);
    others.stepDone();
    ++replacements;
    return true;
}

std::uint64_t userFilesReplaced() { return replacements.load(); }

namespace {

// An archive a removal empties goes by the protocol above, as it was read.
bool removeArchiveThroughDoor(const fs::path& target, const std::optional<SourceState>& read, std::string& reason,
                              bool& gone) {
    // A staged archive emptied: its stage takes its place first, and goes
    // as it stands then.
    std::optional<SourceState> asRead = read;
    if (const auto stage = stagedArchives().find(target)) {
        if (const auto failed = commitStagedArchives(stage->session, {target}); !failed.empty()) {
            reason = failed.front().second;
            return false;
        }
        asRead.reset();
    }
    const auto removal = removeUserFile(target, AsRead{asRead, std::nullopt});
    gone = removal.outcome == RemovalResult::Outcome::Absent;
    reason = removal.reason;
    return removal.removed();
}

}  // namespace

namespace {

// An archive's new file, a listed temporary, in its target's place now.
bool replaceNow(const fs::path& written, const fs::path& target, const SourceState& read, std::string& reason) {
    return renameTemporary(written, [&] { return replaceUserFile(written, target, AsRead{read, std::nullopt}, reason); });
}

// The door's step for an archive rewritten while a fix stages (see
// staged_archives.h): the first new archive waits beside its target, which
// must still be the file read; a later one takes the place of the stage,
// which must still be the stage written. A name that is no plain file is
// replaced as it would be without a stage, and refused there.
bool stageArchive(StagingSession session, const fs::path& written, const fs::path& target, const SourceState& read,
                  std::string& reason) {
    auto& stages = stagedArchives();
    const auto writtenState = stateOfLinkItself(written);
    if (!writtenState) {
        reason = errorText(errno);
        return false;
    }
    // A set's archive is staged anew by each step of its fix: the stage is
    // changed where it stands in the list.
    std::optional<fs::path> before;
    if (stages.update(target, [&](ArchiveStage& known) {
            if (auto differs = difference(known.fileState, read, true); !differs.empty()) {
                reason = std::move(differs);
                return;
            }
            before = std::exchange(known.file, written);
            known.fileState = *writtenState;
        })) {
        // The stage before is the run's own temporary, of no use now.
        if (before) discardTemporary(*before);
        return before.has_value();
    }
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !besideInOneFolder(written, target))
        return replaceNow(written, target, read, reason);
    if (const auto differs = difference(read, sourceStateOf(info), true); !differs.empty()) {
        reason = differs;
        return false;
    }
    stages.put({target, written, *writtenState, read, session});
    return true;
}

}  // namespace

StagingSession beginStagingArchives(const std::vector<fs::path>& within) {
    return stagedArchives().open([within](StagingSession session) -> StageArchive {
        return [within, session](const fs::path& written, const fs::path& target, const SourceState& read,
                                 std::string& reason) -> std::optional<bool> {
            // Only the archives of the run's folders, by the text of the
            // paths alone: a backup, a rebuild elsewhere meanwhile, or a name
            // that reaches the folders another way, puts each archive in
            // place as it is written.
            if (std::none_of(within.begin(), within.end(),
                             [&](const fs::path& root) { return liesBelowByText(target, root); }))
                return std::nullopt;
            return stageArchive(session, written, target, read, reason);
        };
    });
}

std::vector<std::pair<fs::path, std::string>> commitStagedArchives(StagingSession session,
                                                                   const std::vector<fs::path>& only,
                                                                   std::vector<fs::path>* committed) {
    auto stages = stagedArchives().take(session, only);
    std::vector<std::pair<fs::path, std::string>> failures;
    if (stages.empty()) return failures;
    // Their notes on disk by one sync for the batch, not one an archive.
    std::vector<std::pair<fs::path, SourceState>> ahead;
    for (const auto& stage : stages) ahead.emplace_back(stage.target, stage.original);
    noteRemovalsAhead(ahead);
    for (const auto& stage : stages) {
        std::string reason;
        if (renameTemporary(stage.file, [&] {
                return replaceUserFile(stage.file, stage.target, AsRead{stage.original, std::nullopt}, reason);
            })) {
            if (committed) committed->push_back(stage.target);
            continue;
        }
        // The target stays as it was read; its stage, the run's own, goes
        // (a stop removed it already).
        if (reason.empty()) reason = errorText(errno);
        discardTemporary(stage.file);
        failures.emplace_back(stage.target, reason);
    }
    return failures;
}

std::vector<std::pair<fs::path, std::string>> endStagingArchives(StagingSession session) {
    stagedArchives().close(session);
    return commitStagedArchives(session);
}

void handDoorTo(Archive& archive) {
    archive.setReplaceFile([](const fs::path& written, const fs::path& target, const SourceState& read,
                              std::string& reason) {
        return replaceUserFile(written, target, AsRead{read, std::nullopt}, reason);
    });
    archive.setRemoveFile(removeArchiveThroughDoor);
}

void warnGoneBeforeRemoval(const Logger& logger, const std::string& name) {
    logger->warn("{} was gone before its removal", name);
}

bool touchName(const fs::path& path) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    return ::utimensat(AT_FDCWD, plainName(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool removeEmptyFolder(const fs::path& folder, std::string* why) {
    const NameInFolder at(folder);
    auto fail = [&](int error, std::string reason) {
        if (why) *why = reason.empty() ? errorText(error) : std::move(reason);
        errno = error;
        return false;
    };
    if (at.outside()) return fail(ELOOP, kOutsideRootsReason);
    if (!at.opened()) return fail(at.error(), {});
    if (auto moved = at.moved(); !moved.empty()) return fail(ELOOP, moved);
    // No note of a file that was in the folder outlives it.
    writeSettledNotes();
    if (::unlinkat(at.folder(), at.name().c_str(), AT_REMOVEDIR) == 0) return true;
    return fail(errno, {});
}

bool removeUserMembers(const ArchivePtr& archive, const std::vector<std::string>& names, bool removeEmpty,
                       const std::optional<SourceState>& read) {
    if (!archive) return false;
    handDoorTo(*archive);
    // The archive is compared as it is opened for the removal: the file
    // listed, rewritten or removed is the file read, and its state goes to
    // the rewrite and to the removal of an archive emptied.
    ReadCheck asRead;
    if (read)
        asRead = [&read](const SourceState& opened) {
            // Another name of the archive that this run rewrote or removed
            // moved its change time: the run's own step, no change.
            auto differs = difference(*read, opened, true);
            return differs.empty() || ownStepsLead(*read, opened) ? std::string() : differs;
        };
    return archive->removeFiles(names, removeEmpty, asRead);
}

}  // namespace kavrin
