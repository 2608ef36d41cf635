#include "foundation/files/run_journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "foundation/common/absolute_path.h"
#include "foundation/common/aside_name.h"
#include "foundation/common/strings.h"
#include "foundation/files/journal_format.h"
#include "foundation/files/same_file.h"
#include "foundation/run/folder_locks.h"
#include "foundation/run/leftovers.h"
#include "foundation/run/stop_signals.h"

namespace kavrin {

namespace fs = std::filesystem;
using namespace journal;

namespace {

// Withdrawals held before they are written.
constexpr std::size_t kWithdrawalsHeld = 32 * 1024;

// A note that may be aside: its line, by its folder and private name.
struct Live {
    std::string line;
    SetAsideNote note;
};

// The journal this process writes; never destroyed, as a stop may meet it
// while the process ends.
struct OwnJournal {
    std::mutex mutex;
    int directory = -1;
    int fd = -1;
    // Why no journal can be kept this run; empty while one can.
    std::string unusable;
    fs::path folder;
    std::string name;
    int runs = 0;
    // A stop began: no note is written any more.
    bool stopping = false;
    bool stopStepSet = false;
    // The folders the runs change, and whether a note was written outside
    // of any run (it may lie anywhere).
    std::vector<JournalFolder> held;
    bool anywhere = false;
    std::string header;
    // Notes on disk ahead of their renames, by their lines.
    std::multiset<std::string> ahead;
    // Notes whose files may be aside, and the withdrawals not written yet.
    std::multimap<std::pair<FileIdentity, std::string>, Live> aside;
    std::string withdrawals;
};

OwnJournal& own() {
    static auto* journal = new OwnJournal;
    return *journal;
}

std::string ownHeader(const OwnJournal& journal) {
    Header header;
    header.any = journal.anywhere || journal.held.empty();
    if (!header.any) header.held = journal.held;
    return render(std::move(header));
}

// The header again, once the runs change more folders; under the mutex.
void rewriteHeader(OwnJournal& journal) {
    if (journal.fd < 0) return;
    const std::string header = ownHeader(journal);
    if (header == journal.header) return;
    // Synced: a note of the new folders follows only once a later run can
    // find it by the header.
    if (::pwrite(journal.fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size()) &&
        ::fdatasync(journal.fd) == 0)
        journal.header = header;
}

void stopJournal();

// Opens, locks and names this process's journal, on disk with its name;
// under the mutex.
bool openJournal(OwnJournal& journal) {
    if (journal.fd >= 0) return true;
    if (!journal.unusable.empty()) return false;
    if (journal.directory < 0) {
        std::string refusals;
        for (const auto& candidate : journalFolders()) {
            std::string reason;
            const int fd = makePrivateParents(candidate, reason) ? openPrivateFolder(candidate, reason) : -1;
            if (fd >= 0) {
                journal.directory = fd;
                journal.folder = candidate;
                break;
            }
            refusals += (refusals.empty() ? "" : "; ") + reason;
        }
        if (journal.directory < 0) {
            journal.unusable = fmt::format("{}: set XDG_STATE_HOME to a folder of this user's alone",
                                           refusals.empty() ? "no state folder of this user's can be found" : refusals);
            return false;
        }
    }
    if (!journal.stopStepSet) {
        setLastStopStep(&journal, stopJournal);
        journal.stopStepSet = true;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::string tail = fmt::format("{}-{:08x}{:08x}", ::getpid(), random(), random());
        const std::string fresh = std::string(kNewMark) + tail;
        const int fd = ::openat(journal.directory, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            journal.unusable = fmt::format("can't make a journal in {} due to {}", pathText(journal.folder),
                                           errorText(errno));
            return false;
        }
        // Locked before any other run can see it under a journal's name,
        // and named on disk before its first note counts.
        const std::string named = std::string(kJournalMark) + tail;
        const std::string header = ownHeader(journal);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && writeAll(fd, header) &&
            ::renameat(journal.directory, fresh.c_str(), journal.directory, named.c_str()) == 0 &&
            ::fsync(journal.directory) == 0) {
            journal.fd = fd;
            journal.name = named;
            journal.header = header;
            return true;
        }
        journal.unusable = fmt::format("can't make a journal in {} due to {}", pathText(journal.folder),
                                       errorText(errno));
        ::unlinkat(journal.directory, fresh.c_str(), 0);
        ::unlinkat(journal.directory, named.c_str(), 0);
        ::close(fd);
        return false;
    }
    journal.unusable = fmt::format("can't make a journal in {}", pathText(journal.folder));
    return false;
}

// Appends whole lines by one write, after the withdrawals held: a line is
// in the journal whole or, cut by a kill, unread. With `sync`, on disk when
// true; else the reason.
bool append(OwnJournal& journal, const std::string& lines, bool sync, std::string& failure) {
    if (!openJournal(journal)) {
        failure = journal.unusable;
        return false;
    }
    const std::string text = journal.withdrawals + lines;
    journal.withdrawals.clear();
    if (!writeAll(journal.fd, text) || (sync && ::fdatasync(journal.fd) != 0)) {
        failure = fmt::format("can't write the run's journal {} due to {}", pathText(journal.folder / journal.name),
                              errorText(errno));
        return false;
    }
    return true;
}

void writeWithdrawals(OwnJournal& journal) {
    if (journal.fd < 0 || journal.withdrawals.empty()) {
        journal.withdrawals.clear();
        return;
    }
    // Lost, a withdrawal leaves a note whose file is not aside: settled by
    // a later run all the same.
    writeAll(journal.fd, journal.withdrawals);
    journal.withdrawals.clear();
}

// Drops the live note `found`, its withdrawal held; under the mutex.
void withdraw(OwnJournal& journal, std::multimap<std::pair<FileIdentity, std::string>, Live>::iterator found) {
    journal.withdrawals += "- " + found->second.line + "\n";
    journal.aside.erase(found);
    if (journal.withdrawals.size() >= kWithdrawalsHeld) writeWithdrawals(journal);
}

// Whether the file of a live note bears its private name; true where that
// can't be told.
bool stillAside(const SetAsideNote& note) {
    const int folder = ::open(note.folderPath.empty() ? "." : note.folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return true;
    struct stat info {};
    bool aside = true;
    if (identityOfFd(folder) == note.folder) {
        if (::fstatat(folder, note.aside.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            aside = sameFileUnchanged(notedState(note), sourceStateOf(info));
        else
            aside = errno != ENOENT;
    }
    ::close(folder);
    return aside;
}

// A stop's last step (the process ends next): the journal goes where
// nothing it noted is aside, else it is left for a later run whole.
void stopJournal() {
    auto& journal = own();
    std::lock_guard lock(journal.mutex);
    journal.stopping = true;
    if (journal.fd < 0) return;
    const bool anyAside = std::any_of(journal.aside.begin(), journal.aside.end(),
                                      [](const auto& live) { return stillAside(live.second.note); });
    if (anyAside)
        writeWithdrawals(journal);
    else
        ::unlinkat(journal.directory, journal.name.c_str(), 0);
}

std::pair<FileIdentity, std::string> keyOf(const SetAsideNote& note) { return {note.folder, note.aside}; }

}  // namespace

std::vector<fs::path> journalFolders() {
    std::vector<fs::path> folders;
    if (const fs::path state = userStateFolder(); !state.empty()) folders.push_back(state / "journals");
    // One the user names is used alone: where it can't be, the user is told
    // what to mend rather than have journals kept where a reboot may empty
    // them.
    if (stateFolderNamed()) return folders;
    // Where the home folder is not the user's, or the state folder can't be
    // made or written there (a read-only home), beside the user's locks.
    if (const fs::path locks = folderLockDirectory(); !locks.empty()) folders.push_back(locks / "journals");
    return folders;
}

namespace {

// A path's folder and name as parent_path() and filename() split it: from
// its text where it is absolute and normal, as the paths of a run are.
std::pair<std::string, std::string> folderAndName(const fs::path& path) {
    const std::string& text = path.native();
    if (text.size() > 1 && isAbsoluteAndNormal(text)) {
        const auto slash = text.rfind('/');
        return {text.substr(0, slash == 0 ? 1 : slash), text.substr(slash + 1)};
    }
    return {path.parent_path().string(), path.filename().string()};
}

}  // namespace

SetAsideNote setAsideNote(const fs::path& path, const std::optional<FileIdentity>& folder, const SourceState& own) {
    SetAsideNote note;
    if (folder) note.folder = *folder;
    std::tie(note.folderPath, note.name) = folderAndName(path);
    note.file = {static_cast<dev_t>(own.device), static_cast<ino_t>(own.inode)};
    note.size = own.size;
    note.mtimeNs = own.mtimeNs;
    return note;
}

SourceState notedState(const SetAsideNote& note) {
    return {static_cast<std::uint64_t>(note.file.device), static_cast<std::uint64_t>(note.file.inode), note.size,
            note.mtimeNs, 0};
}

SourceState notedReplacementState(const SetAsideNote& note) {
    return {static_cast<std::uint64_t>(note.replacement.device), static_cast<std::uint64_t>(note.replacement.inode),
            note.replacementSize, note.replacementMtimeNs, 0};
}

bool noteSetAside(const SetAsideNote& note, std::string& failure) {
    auto& journal = own();
    std::size_t plainLength = 0;
    const std::string line = lineOf(note, &plainLength);
    std::lock_guard lock(journal.mutex);
    if (journal.stopping) {
        failure = "the run is being stopped";
        return false;
    }
    // A note of no run's: it may lie anywhere.
    if (journal.runs == 0 && !journal.anywhere) {
        journal.anywhere = true;
        rewriteHeader(journal);
    }
    // On disk already, written ahead.
    if (const auto found = journal.ahead.find(line); found != journal.ahead.end()) {
        journal.ahead.erase(found);
        journal.aside.emplace(keyOf(note), Live{line, note});
        return true;
    }
    // A replacement of a file noted ahead: its note, which names the file
    // that takes the name, stands in for that one without a sync of its
    // own. Lost to a power cut, the note ahead still names the file aside.
    bool written = false;
    if (note.replaced) {
        // The line of the note without its replacement.
        const std::string ahead = line.substr(0, plainLength);
        if (const auto found = journal.ahead.find(ahead); found != journal.ahead.end()) {
            journal.ahead.erase(found);
            if (!append(journal, "- " + ahead + "\n+ " + line + "\n", false, failure)) return false;
            written = true;
        }
    }
    if (!written && !append(journal, "+ " + line + "\n", true, failure)) return false;
    journal.aside.emplace(keyOf(note), Live{line, note});
    return true;
}

void withdrawNote(const SetAsideNote& note) {
    auto& journal = own();
    std::size_t plainLength = 0;
    const std::string line = lineOf(note, &plainLength);
    std::lock_guard lock(journal.mutex);
    const auto [first, last] = journal.aside.equal_range(keyOf(note));
    for (auto it = first; it != last; ++it)
        if (it->second.line == line) return withdraw(journal, it);
}

void noteSettled(const FileIdentity& folder, const std::string& aside) {
    auto& journal = own();
    std::lock_guard lock(journal.mutex);
    if (const auto found = journal.aside.find({folder, aside}); found != journal.aside.end()) withdraw(journal, found);
}

void writeSettledNotes() {
    auto& journal = own();
    std::lock_guard lock(journal.mutex);
    writeWithdrawals(journal);
}

void noteRemovalsAhead(const std::vector<std::pair<fs::path, SourceState>>& files) {
    std::vector<std::string> lines;
    std::string text;
    // A batch's files share a few folders: each looked up once, by the
    // text of its path.
    std::unordered_map<std::string, std::optional<FileIdentity>> folders;
    for (const auto& [path, state] : files) {
        const fs::path plain = path.has_filename() ? path : path.parent_path();
        SetAsideNote note = setAsideNote(plain, std::nullopt, state);
        auto known = folders.find(note.folderPath);
        if (known == folders.end())
            known = folders.emplace(note.folderPath, fileIdentity(note.folderPath.empty() ? "." : note.folderPath)).first;
        if (!known->second) continue;
        note.folder = *known->second;
        note.aside = asideName(note.name, 1);
        lines.push_back(lineOf(note));
        text.append("+ ").append(lines.back()).append("\n");
    }
    if (lines.empty()) return;
    auto& journal = own();
    std::lock_guard lock(journal.mutex);
    if (journal.runs == 0 || journal.stopping) return;
    std::string failure;
    if (append(journal, text, true, failure)) journal.ahead.insert(lines.begin(), lines.end());
}

void beginJournalRun(const std::vector<fs::path>& changed) {
    std::vector<JournalFolder> folders;
    for (const auto& folder : changed) {
        JournalFolder held{absoluteFolder(folder.string()), chainOfPath(folder)};
        if (!held.chain.empty()) folders.push_back(std::move(held));
    }
    auto& journal = own();
    std::lock_guard lock(journal.mutex);
    ++journal.runs;
    for (auto& folder : folders)
        if (std::none_of(journal.held.begin(), journal.held.end(), [&](const JournalFolder& known) {
                return known.chain.front() == folder.chain.front() && known.path == folder.path;
            }))
            journal.held.push_back(std::move(folder));
    rewriteHeader(journal);
}

void endJournalRun() {
    auto& journal = own();
    std::lock_guard lock(journal.mutex);
    if (journal.runs > 0) --journal.runs;
    if (journal.runs > 0) return;
    // The next run looks for a journal folder afresh.
    journal.unusable.clear();
    journal.ahead.clear();
    if (journal.fd >= 0) {
        // Every file noted was removed or put back, else it stays for a later run.
        if (journal.aside.empty())
            ::unlinkat(journal.directory, journal.name.c_str(), 0);
        else
            writeWithdrawals(journal);
        ::close(journal.fd);
        journal.fd = -1;
        journal.name.clear();
    }
    journal.aside.clear();
    journal.withdrawals.clear();
    journal.held.clear();
    journal.anywhere = false;
    journal.header.clear();
    if (journal.directory >= 0) ::close(journal.directory);
    journal.directory = -1;
}

// Every run that holds folders is one of the journal's: watched from the
// start, as this file is linked wherever the door is.
[[maybe_unused]] const bool watchingHeldRuns =
    (watchHeldRuns([](const std::vector<fs::path>& changed) { beginJournalRun(changed); }, endJournalRun), true);

void noteTemporary(const fs::path& temp, const std::optional<FileIdentity>& opened) {
    auto& journal = own();
    {
        std::lock_guard lock(journal.mutex);
        if (journal.runs == 0) return;
    }
    const auto [folder, name] = folderAndName(temp);
    const auto identity = opened ? opened : fileIdentity(folder.empty() ? fs::path(".") : fs::path(folder));
    if (!identity) return;
    std::string line = fmt::format("t {} {} ", static_cast<unsigned long long>(identity->device),
                                   static_cast<unsigned long long>(identity->inode));
    line.append(folderField(folder)).append(" ").append(hexOf(name)).append("\n");
    std::lock_guard lock(journal.mutex);
    if (journal.stopping) return;
    std::string failure;
    append(journal, line, false, failure);
}

std::string journal::ownJournalName() {
    std::lock_guard lock(own().mutex);
    return own().name;
}

bool temporaryOfInterruptedRun(const fs::path& leftover) {
    const fs::path folder = leftover.parent_path();
    const auto identity = fileIdentity(folder.empty() ? "." : folder);
    if (!identity) return false;
    InterruptedRunJournals journals({folder.empty() ? fs::path(".") : folder});
    return journals.namesTemporary(*identity, leftover.filename().string());
}

bool setAsideByInterruptedRun(const fs::path& file) {
    if (nameBeforeAside(file.filename().string()).empty()) return false;
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    const auto identity = fileIdentity(folder);
    const auto state = stateOfLinkItself(file);
    if (!identity || !state) return false;
    InterruptedRunJournals journals({folder});
    return journals.notesAside(*identity, file.filename().string(), *state);
}

// The proof of the program's temporaries, and of what interrupted runs set
// aside, from the start, as this file is linked wherever the door is.
[[maybe_unused]] const bool provingTemporaries =
    (proveTemporariesWith(noteTemporary, temporaryOfInterruptedRun), proveSetAsideWith(setAsideByInterruptedRun),
     true);

}  // namespace kavrin
