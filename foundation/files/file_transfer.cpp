#include "foundation/files/file_transfer.h"
#include "foundation/files/same_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/archives/archive_factory.h"
#include "foundation/common/folder_identity.h"
#include "foundation/common/hash.h"
#include "foundation/common/regular_file.h"
#include "foundation/common/strings.h"
#include "foundation/files/folder_removal.h"
#include "foundation/files/own_steps.h"
#include "foundation/files/run_journal.h"
#include "foundation/files/safe_paths.h"
#include "foundation/files/user_files.h"
#include "foundation/run/leftovers.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

std::error_code errorOf(int error) { return std::error_code(error, std::generic_category()); }

// Copies the bytes of `source` into `out`, the open temporary, with the
// source's permissions. Through the descriptor, never by name: once a stop
// has removed the temporary, nothing may bring a file of that name back.
// With `crc`, the bytes pass through a buffer and their CRC is counted as
// they are copied, unless `watched` is given and both the source and the
// temporary can be watched: the copy is made in the kernel then, the source
// watched from before its first byte is read (its state taken after that).
void copyIntoTemporary(const fs::path& source, int out, const fs::path& temp, std::uint32_t* crc = nullptr,
                       CopyWatches* watched = nullptr) {
    OpenFailure failure;
    struct stat info {};
    const int in = openRegularFile(source, &failure, &info);
    if (in < 0)
        throw fs::filesystem_error("open", source,
                                   failure.error ? errorOf(failure.error)
                                                 : std::make_error_code(std::errc::invalid_argument));
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closeIn{in};
    if (::fchmod(out, info.st_mode & 07777) != 0) throw fs::filesystem_error("chmod", temp, errorOf(errno));
    if (watched && watchableFileSystem(out))
        if (auto watch = ChangeWatch::start(in, true, info.st_dev)) {
            if (const auto state = sourceStateOf(in)) {
                watched->source = *state;
                watched->sourceWatch = std::move(watch);
                crc = nullptr;
            }
        }
    // In the kernel where the file systems allow it, else through a buffer.
    bool kernel = crc == nullptr;
    std::vector<char> buffer;
    for (;;) {
        ssize_t n = -1;
        if (kernel) {
            n = ::copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernel = false;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(1 << 20);
            n = ::read(in, buffer.data(), buffer.size());
            if (n > 0 && crc)
                *crc = crc32Update(*crc, reinterpret_cast<const unsigned char*>(buffer.data()),
                                   static_cast<std::size_t>(n));
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) throw fs::filesystem_error("write", temp, errorOf(errno));
                done += w;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw fs::filesystem_error("copy", source, temp, errorOf(errno));
        if (n == 0) return;
    }
}

// Whether what an interrupted run set aside, its journal kept, is all the
// folder holds (with the folders holding it).
bool holdsOnlyWhatWaitsAside(const fs::path& folder) {
    bool any = false;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec)) continue;
        if (!setAsideByInterruptedRun(it->path())) return false;
        any = true;
    }
    return any && !ec;
}

// A folder's entries into `to`, real folders made and walked, files (and
// links to files) copied by their bytes. A folder link is passed over
// unless `throughFolderLinks`: a scan does not look through it, so it holds
// nothing of a set, and it stays with the folder it is in (whose removal
// takes it as the name it is). A file an interrupted run set aside, which a
// kept journal still notes, is not copied, nor a folder that holds only such
// files: it waits at its place for the run that puts it back, and the
// removal of the folder leaves it there.
void copyFolderEntries(const fs::path& from, const fs::path& to, bool throughFolderLinks) {
    for (const auto& entry : fs::directory_iterator(from)) {
        const auto target = to / entry.path().filename();
        if (entry.is_directory()) {
            if ((entry.is_symlink() && !throughFolderLinks) || holdsOnlyWhatWaitsAside(entry.path())) continue;
            // A folder moved keeps the permissions of the folders it holds.
            if (throughFolderLinks) fs::create_directory(target, entry.path());
            else fs::create_directory(target);
            copyFolderEntries(entry.path(), target, throughFolderLinks);
        } else if (!setAsideByInterruptedRun(entry.path())) {
            fs::copy(entry.path(), target);
        }
    }
}

// The data is copied beside the destination under a temporary name, its size
// checked and synced, and only then renamed into place, never over a file
// that bears the name, so that a kill never leaves a half-written file under
// the final name and another program's file there stays. A folder moved by
// this copy takes what its links show; a folder copied takes its own
// entries only (see copyFolderEntries).
void copyIntoPlace(const fs::path& source, const fs::path& destination, const ExpectedContent* expected = nullptr,
                   bool throughFolderLinks = true, std::uint32_t* copiedCrc = nullptr,
                   CopyWatches* watched = nullptr) {
    // The temporary is made exclusively: a name taken by anything, leftover
    // or not, is never reused.
    fs::path temp;
    const bool folder = fs::is_directory(source);
    int fd = -1;
    if (folder) {
        std::error_code ec;
        if (!createTemporaryFolderBeside(destination, temp, ec)) throw fs::filesystem_error("create", temp, ec);
    } else {
        fd = createTemporaryBeside(destination, temp);
        if (fd < 0) throw fs::filesystem_error("create", temp, errorOf(errno));
    }
    struct CloseTemporary {
        int& fd;
        ~CloseTemporary() {
            if (fd >= 0) ::close(fd);
        }
    } closeTemporary{fd};
    try {
        if (folder) {
            // Entry by entry into the folder made above: a copy never makes
            // that folder itself, which a stop may have removed.
            copyFolderEntries(source, temp, throughFolderLinks);
        } else {
            std::uint32_t crc = 0;
            copyIntoTemporary(source, fd, temp, expected || copiedCrc ? &crc : nullptr, expected ? nullptr : watched);
            struct stat written {};
            if (::fstat(fd, &written) != 0) throw fs::filesystem_error("stat", temp, errorOf(errno));
            if (static_cast<std::uintmax_t>(written.st_size) != fs::file_size(source))
                throw fs::filesystem_error("size differs after copy", source, temp,
                                           std::make_error_code(std::errc::io_error));
            if (expected)
                if (auto differs = contentDifference(*expected, crc, static_cast<std::uint64_t>(written.st_size));
                    !differs.empty())
                    throw ContentMismatch(source.string(), differs);
            const bool inKernel = watched && watched->sourceWatch;
            if (copiedCrc && !inKernel) *copiedCrc = crc;
            // Durable before the rename publishes it.
            if (::fsync(fd) != 0) throw fs::filesystem_error("fsync", temp, errorOf(errno));
            // Watched from once this run is through with writing it.
            if (inKernel) watched->copyWatch = ChangeWatch::start(fd, false, written.st_dev);
            ::close(fd);
            fd = -1;
        }
        std::error_code ec;
        const bool renamed = renameTemporaryInto(temp, destination, ec);
        if (!renamed && !ec) ec = std::make_error_code(std::errc::operation_canceled);
        if (ec) throw fs::filesystem_error("rename", temp, destination, ec);
    } catch (...) {
        discardTemporary(temp);
        throw;
    }
}

// A move that can't rename (to another file system, or out of a folder its
// user may not change): copied into place first, and only then is the source
// removed, by the door's protocol against its state before the copy (or when
// it was hashed). Why the source stays beside its copy, empty when it went.
std::string moveByCopy(const fs::path& source, const fs::path& destination, const ExpectedContent* expected = nullptr) {
    // A folder (not a link to one) goes file by file, each as it was
    // before the copy began.
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(source, ec))) {
        const auto read = folderAsItStands(source);
        copyIntoPlace(source, destination, expected);
        return whyFolderStays(removeBackedUpFolder(source, read));
    }
    AsRead read;
    if (expected && expected->state) read = {expected->state, expected->crc};
    else read.state = stateOfLinkItself(source);
    copyIntoPlace(source, destination, expected);
    const auto removal = removeUserFile(source, read);
    return removal.failed() ? removal.reason : std::string();
}

// A rename refused for the source's folder: the data still reaches its place
// by a copy, and the source's removal is what fails.
bool renameRefusedForSource(const std::error_code& ec) {
    return ec == std::errc::cross_device_link || ec == std::errc::permission_denied ||
           ec == std::errc::operation_not_permitted || ec == std::errc::read_only_file_system;
}

// The state of what bears the name (a link followed only with `follow`).
std::optional<SourceState> stateAt(const fs::path& path, bool follow = false) {
    return follow ? stateFollowingLinks(path) : stateOfLinkItself(path);
}

// A rename or link of a file by its path takes whatever bears the path at
// that moment: what arrived must be the file checked, as it was checked
// (device, inode, size and modification time; a rename or a link changes
// the change time alone). On a mismatch the rename is undone (the link
// removed); the reason is returned, empty when the right file arrived.
std::string checkArrived(const fs::path& source, const fs::path& destination, const std::optional<SourceState>& checked,
                         bool renamed, bool symbolic) {
    if (!checked) return {};
    const auto arrived = stateAt(destination, symbolic);
    if (arrived && sameFileUnchanged(*checked, *arrived)) return {};
    std::error_code ec;
    if (renamed) renameNoReplace(destination, source, ec);
    else fs::remove(destination, ec);
    const bool same = arrived && arrived->device == checked->device && arrived->inode == checked->inode;
    const std::string what = same ? "the file was written after it was checked" : "another file than the one checked arrived there";
    return ec ? what + ", and it can't be put back (" + ec.message() + ")" : what + "; it is put back";
}

// A symbolic link about to be moved or linked by its own name: a relative
// text is read from the folder the link stands in, so at another place it
// may lead elsewhere or nowhere. `text` is the text that leads from the
// destination's folder to the same file, where it must change.
struct MovedLink {
    bool link = false;
    std::optional<fs::path> text;
};

MovedLink movedLink(const fs::path& source, const fs::path& destination) {
    // One call tells a plain file (EINVAL) from a link.
    std::string text(4096, '\0');
    const ssize_t n = ::readlink(source.c_str(), text.data(), text.size());
    if (n < 0 || static_cast<std::size_t>(n) >= text.size()) return {n >= 0, std::nullopt};
    text.resize(static_cast<std::size_t>(n));
    const fs::path written(text);
    if (written.is_absolute()) return {true, std::nullopt};
    std::error_code ec;
    const fs::path from = fs::canonical(fs::absolute(source).parent_path(), ec);
    if (ec) return {true, std::nullopt};
    const fs::path to = fs::canonical(fs::absolute(destination).parent_path(), ec);
    if (ec || to == from) return {true, std::nullopt};
    const fs::path relative = (from / written).lexically_normal().lexically_relative(to);
    if (relative.empty()) return {true, from / written};
    if (relative == written) return {true, std::nullopt};
    return {true, relative};
}

// Puts a link of `text` at `destination`, never over anything, and checks
// that it leads to `leadsTo`, the file the source link leads to. Where the
// text made shorter does not (a folder link on its way that it climbs out
// of), the source folder's own path and the link's text are taken, which
// the system reads as it read the source. Empty once placed; otherwise why
// not, and nothing is left at the destination.
std::string placeLink(const fs::path& source, const fs::path& destination, const fs::path& text,
                      const SourceState& leadsTo) {
    auto leadsThere = [&] {
        const auto now = stateFollowingLinks(destination);
        return now && sameFileUnchanged(leadsTo, *now);
    };
    fs::create_symlink(text, destination);
    if (leadsThere()) return {};
    std::error_code ec;
    fs::remove(destination, ec);
    if (ec) return "the link placed leads elsewhere, and it can't be taken back (" + ec.message() + ")";
    const fs::path from = fs::canonical(fs::absolute(source).parent_path(), ec);
    if (!ec) {
        fs::path whole = from;
        whole += "/";
        whole += fs::read_symlink(source, ec).native();
        if (!ec) {
            fs::create_symlink(whole, destination);
            if (leadsThere()) return {};
            fs::remove(destination, ec);
        }
    }
    return "the link can't be made to lead to the file it led to";
}

// The source link of a move, once its set file is placed, removed by the
// door as the file it leads to (`leadsTo`). With `sourceStays`, a link that
// can't be removed stays beside the set file, said and set there; without
// it the set file goes again. Empty when done, else why.
std::string removeMovedLink(const fs::path& source, const fs::path& destination, const SourceState& leadsTo,
                            const Logger& logger, bool* sourceStays) {
    const auto removal = removeUserFile(source, AsRead{leadsTo, std::nullopt});
    if (!removal.failed() && removal.outcome != RemovalResult::Outcome::Absent) return {};
    if (removal.failed() && sourceStays) {
        logger->error("can't remove {} due to {}", pathText(source), removal.reason);
        *sourceStays = true;
        return {};
    }
    std::error_code ignored;
    fs::remove(destination, ignored);
    return removal.failed() ? "the source can't be removed: " + removal.reason : "the source went meanwhile";
}

// A link moved whose text must change: a new link of the text that leads
// there from the destination, then the source link removed by the door (as
// the file it leads to). With `sourceStays`, a link that can't be removed
// stays beside the new one, said and set there. Empty when done, else why.
std::string moveLinkRewritten(const fs::path& source, const fs::path& destination, const fs::path& text,
                              const Logger& logger, bool* sourceStays) {
    const auto leadsTo = stateFollowingLinks(source);
    if (!leadsTo) return "it leads nowhere";
    if (auto wrong = placeLink(source, destination, text, *leadsTo); !wrong.empty()) return wrong;
    return removeMovedLink(source, destination, *leadsTo, logger, sourceStays);
}

// A copied or moved file is new in its place. A moved one that has other
// names gave them its new time too: this run's own step from `before`, the
// state it was moved in.
void touchPlaced(const fs::path& destination, const std::optional<SourceState>& before) {
    touchName(destination);
    if (!before) return;
    struct stat after {};
    if (::lstat(destination.c_str(), &after) == 0 && S_ISREG(after.st_mode) && after.st_nlink > 1 &&
        static_cast<std::uint64_t>(after.st_size) == before->size)
        noteOwnStep(*before, sourceStateOf(after));
}

// A hard link of the file the link `source` leads to (not of the link,
// whose relative text would lead elsewhere from the destination), checked
// to be that file; with `move` the link then goes by the door. Empty when
// done, else why; the system's refusal (another file system) is thrown.
std::string hardLinkToFile(const fs::path& source, const fs::path& destination, bool move, bool* sourceStays,
                           const Logger& logger) {
    const auto leadsTo = stateFollowingLinks(source);
    if (!leadsTo) return "it leads nowhere";
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) != 0)
        throw fs::filesystem_error("link", source, destination, errorOf(errno));
    const auto arrived = stateOfLinkItself(destination);
    if (!arrived || !sameFileUnchanged(*leadsTo, *arrived)) {
        std::error_code ignored;
        fs::remove(destination, ignored);
        return "another file than the one checked arrived there; it is put back";
    }
    noteOwnStep(*leadsTo, *arrived);
    return move ? removeMovedLink(source, destination, *arrived, logger, sourceStays) : std::string();
}

// A new name moved the change time of the file's other names: this run's
// own step from `before`, the state it was linked in.
void noteLinkStep(const fs::path& destination, const std::optional<SourceState>& before) {
    const auto linked = stateOfLinkItself(destination);
    if (before && linked && linked->size == before->size && linked->mtimeNs == before->mtimeNs)
        noteOwnStep(*before, *linked);
}

// Creates the destination's folder unless the known folders list it.
void ensureFolder(const fs::path& destination, KnownFolders& knownFolders) {
    const fs::path folder = destination.parent_path();
    if (folder.empty() || knownFolders.count(folder.string())) return;
    // Made meanwhile by another task is as good as made here.
    if (!fs::exists(folder)) fs::create_directories(folder);
    knownFolders.insert(folder.string());
}

}  // namespace

bool copyFileIntoPlace(const fs::path& source, const fs::path& destination, std::error_code& ec,
                       std::uint32_t* crc, CopyWatches* watched) {
    ec.clear();
    try {
        copyIntoPlace(source, destination, nullptr, true, crc, watched);
        return true;
    } catch (const fs::filesystem_error& e) {
        ec = e.code();
        return false;
    }
}

bool renameLetterCase(const fs::path& from, const fs::path& to, std::error_code& ec) {
    fs::path through = to;
    through += ".kavrin-rename";
    if (!renameNoReplace(from, through, ec)) return false;
    if (renameNoReplace(through, to, ec)) return true;
    std::error_code ignored;
    renameNoReplace(through, from, ignored);
    return false;
}

bool moveFileNoReplace(fs::path source, fs::path destination, KnownFolders& knownFolders, const Logger& logger) {
    std::optional<SourceState> checked;
    try {
        ensureFolder(destination, knownFolders);
        std::error_code ec;
        if (const auto link = movedLink(source, destination); link.text) {
            if (const auto wrong = moveLinkRewritten(source, destination, *link.text, logger, nullptr); !wrong.empty()) {
                logger->error("can't move from {} to {} due to {}", pathText(source), pathText(destination), wrong);
                return false;
            }
            logger->trace("{} -> {} moved", pathText(source), pathText(destination));
            return true;
        }
        checked = stateAt(source);
        if (renameNoReplace(source, destination, ec)) {
            if (const auto wrong = checkArrived(source, destination, checked, true, false); !wrong.empty()) {
                logger->error("can't move from {} to {} due to {}", pathText(source), pathText(destination), wrong);
                return false;
            }
        } else {
            if (ec != std::errc::cross_device_link) throw fs::filesystem_error("rename", source, destination, ec);
            if (const auto stays = moveByCopy(source, destination); !stays.empty()) {
                logger->error("can't move from {} to {} due to the source stays after its copy: {}", pathText(source),
                              pathText(destination), stays);
                return false;
            }
        }
    } catch (const fs::filesystem_error& e) {
        logger->error("can't move from {} to {}", pathText(source), pathText(destination));
        logger->trace("{}", e.what());
        return false;
    }
    touchPlaced(destination, checked);
    logger->trace("{} -> {} moved", pathText(source), pathText(destination));
    return true;
}

bool transferFile(fs::path source, fs::path destination, bool move, KnownFolders& knownFolders, bool link,
                  bool symbolic, const Logger& logger, const std::vector<fs::path>& roots, ContentCheck* check,
                  bool* sourceStays, bool* linkPlaced) {
    if (sourceStays) *sourceStays = false;
    if (linkPlaced) *linkPlaced = false;
    // Move with a symbolic link is a move: see the header.
    const bool linking = link && !(move && symbolic);
    const char* verb = linking ? "link" : move ? "move" : "copy";
    if (!roots.empty()) {
        const SafeRoots safe(roots);
        const bool destinationInside = safe.contains(destination);
        if (!destinationInside || (move && !safe.contains(source))) {
            logger->error("can't {} from {} to {} due to {}", verb, pathText(source), pathText(destination),
                          safe.outsideReason(destinationInside ? source : destination));
            return false;
        }
    }
    // What a rename or link takes is the file as it is checked now (against
    // its state when hashed, where that is known).
    std::optional<SourceState> checked;
    if (move || link) checked = stateAt(source, linking && symbolic);
    const ExpectedContent* expected = check ? check->find(source.string()) : nullptr;
    if (expected && (move || link)) {
        // The file itself lands in the destination: it must be as it was
        // hashed. A link or rename changes its change time, so where that
        // alone differs the content decides.
        const auto now = stateFollowingLinks(source);
        // Another name of it that this run moved or removed moved its
        // times: the run's own steps, no change.
        const bool ownSteps = expected->state && now && ownStepsLead(*expected->state, *now);
        auto differs = ownSteps ? std::string() : stateDifference(*expected, now, false);
        if (!ownSteps && differs.empty() && (!expected->state || now->ctimeNs != expected->state->ctimeNs))
            differs = fileDifference(*expected, source);
        if (!differs.empty()) {
            check->refuse(source.string(), pathText(source), pathText(destination), differs);
            return false;
        }
    }
    std::string wrong;
    try {
        ensureFolder(destination, knownFolders);
        // A link itself renamed or hard-linked into place (not followed as a
        // copy is) must lead on to the same file from there.
        // A hard link asked for is made to the file the link leads to.
        const MovedLink moved = (move && !linking) || (linking && !symbolic) ? movedLink(source, destination) : MovedLink{};
        const bool hardToFile = moved.text && linking;
        if (linkPlaced) *linkPlaced = moved.link && !hardToFile;
        if (hardToFile) {
            wrong = hardLinkToFile(source, destination, move, sourceStays, logger);
        } else if (moved.text) {
            wrong = moveLinkRewritten(source, destination, *moved.text, logger, sourceStays);
        } else if (!move && !link) {
            copyIntoPlace(source, destination, expected, false);
        } else if (!move && !symbolic) {
            fs::create_hard_link(source, destination);
            wrong = checkArrived(source, destination, checked, false, false);
            if (wrong.empty()) noteLinkStep(destination, checked);
        } else if (!move) {
            // The link must name the file wherever it is read from.
            fs::create_symlink(fs::absolute(source), destination);
            wrong = checkArrived(source, destination, checked, false, true);
        } else if (!linking) {
            std::error_code ec;
            // Never over a file that bears the name: a set file that must be
            // replaced is moved beside it and replaces it through the door.
            renameNoReplace(source, destination, ec);
            // Where the caller hears of a source that stays, a folder that
            // refuses the rename is no reason to leave the copy undone.
            if (ec == std::errc::cross_device_link || (sourceStays && renameRefusedForSource(ec))) {
                const auto stays = moveByCopy(source, destination, expected);
                if (!stays.empty() && sourceStays) {
                    // The copy is in its place: the removal alone failed.
                    logger->error("can't remove {} due to {}", pathText(source), stays);
                    *sourceStays = true;
                } else if (!stays.empty()) {
                    wrong = "the source stays after its copy: " + stays;
                }
            } else if (ec) {
                throw fs::filesystem_error("rename", source, destination, ec);
            } else {
                wrong = checkArrived(source, destination, checked, true, false);
            }
        } else {
            // What was linked must be what was checked, as for a rename; the
            // source's name then goes by the door's protocol, as the file
            // that arrived (a link by the file it leads to, as the door
            // compares a link).
            fs::create_hard_link(source, destination);
            wrong = checkArrived(source, destination, checked, false, false);
            if (wrong.empty()) {
                noteLinkStep(destination, checked);
                const auto removal = removeUserFile(source, AsRead{stateFollowingLinks(destination), std::nullopt});
                if (removal.outcome == RemovalResult::Outcome::Absent)
                    throw fs::filesystem_error("remove", source,
                                               std::make_error_code(std::errc::no_such_file_or_directory));
                if (removal.failed()) {
                    std::error_code ignored;
                    fs::remove(destination, ignored);
                    wrong = "the source can't be removed: " + removal.reason;
                }
            }
        }
    } catch (const ContentMismatch& e) {
        check->refuse(source.string(), pathText(source), pathText(destination), e.what());
        return false;
    } catch (const fs::filesystem_error& e) {
        logger->error("can't {} from {} to {} due to {}", verb, pathText(source), pathText(destination),
                      e.code().message());
        return false;
    }
    if (!wrong.empty()) {
        logger->error("can't {} from {} to {} due to {}", verb, pathText(source), pathText(destination), wrong);
        return false;
    }
    // A copy or a moved file is new in its place. A link that leaves the
    // source is the source itself (a symbolic one is followed): its time is
    // the source's, which a later target of the source finds as hashed.
    if (!linking || move) touchPlaced(destination, move ? checked : std::nullopt);
    logger->trace("{} -> {} {}", pathText(source), pathText(destination),
                  linking ? "linked" : move ? "moved" : "copied");
    return true;
}

bool needsRecompression(ArchivePtr archive, std::vector<NamePair> names, int method, const Logger&) {
    std::vector<ArchiveEntryPtr> entries;
    if (names.empty()) {
        entries = archive->getEntries();
    } else {
        for (auto& [name, ignored] : names)
            if (auto entry = archive->getEntry(name)) entries.push_back(std::move(entry));
    }
    for (auto& entry : entries)
        if (entry->hasCompressionMethod() && entry->getCompressionMethod() != method) return true;
    return false;
}

bool copyArchiveEntries(const std::string& module, ArchivePtr source, fs::path destination,
                        std::vector<NamePair> names, KnownFolders& knownFolders, bool forceRecompress,
                        SettingsPtr settings, const Logger& logger, int method, const std::string& level,
                        const std::vector<fs::path>& roots, int threads,
                        std::shared_ptr<zip::MemberCompressor> ahead, ContentCheckPtr check) {
    const fs::path sourcePath(source->getPath());
    // A link standing at the archive's name is replaced, never written through.
    if (const SafeRoots safe(roots); !roots.empty() && !safe.contains(destination)) {
        logger->error("can't copy archive entries from {} to {} due to {}", source->getPath(), pathText(destination),
                      safe.outsideReason(destination));
        return false;
    }
    // Nothing is copied from an archive that can't be listed: how its
    // members are to be written depends on what they are.
    if (!names.empty() && source->getEntries().empty()) {
        logger->error("can't copy archive entries from {} to {} due to it lists no members", source->getPath(),
                      pathText(destination));
        return false;
    }
    const fs::path temp = settings->getTempFolder(module, logger, sourcePath.stem().string());
    // Without a folder of its own nothing is unpacked (the failure is logged).
    if (temp.empty()) return false;
    // Members are checked where they leave the source: a raw copy by its
    // records, an extraction by what it decodes.
    source->setContentCheck(check);
    handDoorTo(*source);
    struct Unset {
        Archive& archive;
        ~Unset() { archive.setContentCheck(nullptr); }
    } unset{*source};
    bool added = false;
    bool addingDone = false;
    try {
        auto kindExtension = [](const fs::path& p) { return getArchiveExtension(getArchiveTypeByExtension(p)); };
        if (!forceRecompress && kindExtension(destination) == kindExtension(sourcePath) &&
            !needsRecompression(source, names, method, logger)) {
            const std::string folder = destination.parent_path().string();
            const bool newFolder = !knownFolders.count(folder);
            bool ok = source->copyFiles(names, destination, temp, newFolder);
            if (ok && newFolder) knownFolders.insert(folder);
            return ok;
        }
        std::vector<ExtractPair> extract;
        std::vector<AddPair> add;
        makeTransitPairs(names, temp, extract, add);
        if (source->decompressFiles(extract)) {
            if (ArchivePtr dest = createArchive(destination, logger)) {
                handDoorTo(*dest);
                dest->setCompressionLevel(level);
                dest->setCompressionMethod(method);
                dest->setCompressionThreads(threads);
                if (ahead) dest->setMemberCompressor(ahead);
                added = dest->addFiles(add);
            }
        }
        addingDone = true;
        fs::remove_all(temp);
        return added;
    } catch (const fs::filesystem_error& e) {
        logger->error("can't copy archive entries from {} to {} due to {}", source->getPath(), pathText(destination),
                      e.code().message());
        if (!addingDone) {
            std::error_code ignored;
            fs::remove_all(temp, ignored);
        }
        return addingDone && added;
    }
}

}  // namespace kavrin
