#include "foundation/files/aside_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "foundation/common/aside_name.h"
#include "foundation/common/strings.h"
#include "foundation/run/folder_locks.h"
#include "foundation/run/leftovers.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalMark = "aside-";
// A journal before it is locked and named: a killed maker leaves it empty.
constexpr std::string_view kNewMark = "aside-new-";

// The journal this process writes; never destroyed, as a stop may meet it
// while the process ends.
struct OwnJournal {
    std::mutex mutex;
    int directory = -1;
    int fd = -1;
    // Why no journal can be kept this run; empty while one can.
    std::string unusable;
    std::string name;
    int runs = 0;
    bool leftAside = false;
    // Notes on disk ahead of their renames, by their lines.
    std::multiset<std::string> ahead;
};

// A journal read whole up to this size; a larger one is none of the
// program's (a run writes a few lines a file).
constexpr off_t kLargestJournal = off_t(1) << 30;

OwnJournal& own() {
    static auto* journal = new OwnJournal;
    return *journal;
}

std::string hexOf(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    constexpr char digits[] = "0123456789abcdef";
    for (const unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

bool textOf(std::string_view hex, std::string& out) {
    out.clear();
    if (hex == "-") return true;
    if (hex.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        if (error != std::errc() || end != hex.data() + i + 2) return false;
        out += static_cast<char>(value);
    }
    return true;
}

std::string errorText(int error) { return std::generic_category().message(error); }

// The folder of the journals, kept across reboots.
fs::path journalFolder() {
    const fs::path state = userStateFolder();
    return state.empty() ? fs::path() : state / "journals";
}

// Opens, locks and names this process's journal, on disk with its name;
// under the mutex.
bool openJournal(OwnJournal& journal) {
    if (journal.fd >= 0) return true;
    if (!journal.unusable.empty()) return false;
    if (journal.directory < 0) {
        const fs::path folder = journalFolder();
        if (folder.empty()) {
            journal.unusable = "no state folder of this user's can be found (its home folder is not its own)";
            return false;
        }
        makePrivateParents(folder);
        journal.directory = openPrivateFolder(folder, journal.unusable);
        if (journal.directory < 0) return false;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::string tail = fmt::format("{}-{:08x}{:08x}", ::getpid(), random(), random());
        const std::string fresh = std::string(kNewMark) + tail;
        const int fd = ::openat(journal.directory, fresh.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            journal.unusable = fmt::format("can't make a journal in {} due to {}", pathText(journalFolder()),
                                           errorText(errno));
            return false;
        }
        // Locked before any other run can see it under a journal's name,
        // and named on disk before its first note counts.
        const std::string named = std::string(kJournalMark) + tail;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::renameat(journal.directory, fresh.c_str(), journal.directory, named.c_str()) == 0 &&
            ::fsync(journal.directory) == 0) {
            journal.fd = fd;
            journal.name = named;
            return true;
        }
        journal.unusable = fmt::format("can't make a journal in {} due to {}", pathText(journalFolder()),
                                       errorText(errno));
        ::unlinkat(journal.directory, fresh.c_str(), 0);
        ::unlinkat(journal.directory, named.c_str(), 0);
        ::close(fd);
        return false;
    }
    journal.unusable = fmt::format("can't make a journal in {}", pathText(journalFolder()));
    return false;
}

std::string absoluteFolder(const std::string& folderPath) {
    // Absolute, so that a later run finds it from any working folder.
    std::error_code ec;
    return fs::absolute(folderPath.empty() ? "." : folderPath, ec).lexically_normal().string();
}

// A note's line but its sign, as the journal holds it.
std::string lineOf(const SetAsideNote& note) {
    std::string line = fmt::format(
        "{} {} {} {} {} {} {} {} {}", static_cast<unsigned long long>(note.folder.device),
        static_cast<unsigned long long>(note.folder.inode), static_cast<unsigned long long>(note.file.device),
        static_cast<unsigned long long>(note.file.inode), note.size, note.mtimeNs, hexOf(absoluteFolder(note.folderPath)),
        hexOf(note.name), hexOf(note.aside));
    if (note.replaced)
        line += fmt::format(" {} {} {} {}", static_cast<unsigned long long>(note.replacement.device),
                            static_cast<unsigned long long>(note.replacement.inode), note.replacementSize,
                            note.replacementMtimeNs);
    return line;
}

// Appends whole lines by one write: a line is in the journal whole or, cut
// by a kill, unread. With `sync`, on disk when true; else the reason.
bool append(OwnJournal& journal, const std::string& lines, bool sync, std::string& failure) {
    if (!openJournal(journal)) {
        failure = journal.unusable;
        return false;
    }
    for (std::size_t done = 0; done < lines.size();) {
        const ssize_t n = ::write(journal.fd, lines.data() + done, lines.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = fmt::format("can't write the run's journal {} due to {}",
                                  pathText(journalFolder() / journal.name), errorText(n < 0 ? errno : ENOSPC));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (sync && ::fdatasync(journal.fd) != 0) {
        failure = fmt::format("can't write the run's journal {} due to {}", pathText(journalFolder() / journal.name),
                              errorText(errno));
        return false;
    }
    return true;
}

template <typename T>
bool numberOf(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// The fields of a journal's line, as one space parts them.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at <= line.size();) {
        const auto space = line.find(' ', at);
        const auto end = space == std::string_view::npos ? line.size() : space;
        fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

// A note's line as lineOf makes it; false for a line cut by a kill.
bool parse(std::string_view line, char& sign, SetAsideNote& note) {
    const auto fields = fieldsOf(line);
    if ((fields.size() != 10 && fields.size() != 14) || fields[0].size() != 1 ||
        (fields[0][0] != '+' && fields[0][0] != '-'))
        return false;
    sign = fields[0][0];
    unsigned long long folderDevice = 0, folderInode = 0, device = 0, inode = 0;
    if (!numberOf(fields[1], folderDevice) || !numberOf(fields[2], folderInode) || !numberOf(fields[3], device) ||
        !numberOf(fields[4], inode) || !numberOf(fields[5], note.size) || !numberOf(fields[6], note.mtimeNs))
        return false;
    note.folder = {static_cast<dev_t>(folderDevice), static_cast<ino_t>(folderInode)};
    note.file = {static_cast<dev_t>(device), static_cast<ino_t>(inode)};
    if (fields.size() == 14) {
        unsigned long long replacementDevice = 0, replacementInode = 0;
        if (!numberOf(fields[10], replacementDevice) || !numberOf(fields[11], replacementInode) ||
            !numberOf(fields[12], note.replacementSize) || !numberOf(fields[13], note.replacementMtimeNs))
            return false;
        note.replaced = true;
        note.replacement = {static_cast<dev_t>(replacementDevice), static_cast<ino_t>(replacementInode)};
    }
    return textOf(fields[7], note.folderPath) && textOf(fields[8], note.name) && textOf(fields[9], note.aside) &&
           !note.name.empty() && !note.aside.empty() && note.name.find('/') == std::string::npos &&
           note.aside.find('/') == std::string::npos;
}

// A temporary's line as noteTemporary makes it.
bool parseTemporary(std::string_view line, FileIdentity& folder, std::string& folderPath, std::string& name) {
    const auto fields = fieldsOf(line);
    unsigned long long device = 0, inode = 0;
    if (fields.size() != 5 || fields[0] != "t" || !numberOf(fields[1], device) || !numberOf(fields[2], inode) ||
        !textOf(fields[3], folderPath) || !textOf(fields[4], name) || name.empty() ||
        name.find('/') != std::string::npos)
        return false;
    folder = {static_cast<dev_t>(device), static_cast<ino_t>(inode)};
    return true;
}

// The notes of a journal held open as `fd`, a regular file; false when it
// can't be read whole. A line cut by a kill, or any other that is no note,
// is passed over: its rename never followed.
template <typename Temporary>
bool readJournal(int fd, std::vector<SetAsideNote>& notes, std::vector<Temporary>& temporaries) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kLargestJournal) return false;
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<off_t>(text.size()) > kLargestJournal) return false;
    }
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        if (end == std::string::npos) break;
        const auto line = std::string_view(text).substr(at, end - at);
        at = end + 1;
        char sign = 0;
        SetAsideNote note;
        Temporary temporary;
        if (parseTemporary(line, temporary.folder, temporary.folderPath, temporary.name)) {
            temporaries.push_back(std::move(temporary));
        } else if (parse(line, sign, note)) {
            if (sign == '+') {
                notes.push_back(std::move(note));
            } else {
                for (auto it = notes.rbegin(); it != notes.rend(); ++it)
                    if (*it == note) {
                        notes.erase(std::next(it).base());
                        break;
                    }
            }
        }
    }
    return true;
}

enum class Found { Yes, No, Unknown };

// Whether a name in a folder of a note still bears what `bears` says;
// Unknown while the folder can't be reached as it was noted.
Found lookIn(const std::string& folderPath, const FileIdentity& identity, const std::string& name,
             const std::function<bool(const struct stat&)>& bears) {
    const int folder = ::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return Found::Unknown;
    struct stat info {};
    Found found = Found::Unknown;
    if (::fstat(folder, &info) == 0 && info.st_dev == identity.device && info.st_ino == identity.inode) {
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            found = bears(info) ? Found::Yes : Found::No;
        else
            found = errno == ENOENT ? Found::No : Found::Unknown;
    }
    ::close(folder);
    return found;
}

bool ownerGone(std::string_view tail) {
    const auto dash = tail.find('-');
    long long pid = 0;
    if (dash == std::string_view::npos || !numberOf(tail.substr(0, dash), pid) || pid <= 0 || pid > INT_MAX)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

bool noteSetAside(const SetAsideNote& note, std::string& failure) {
    auto& journal = own();
    const std::string line = lineOf(note);
    std::lock_guard lock(journal.mutex);
    // On disk already, written ahead.
    if (const auto found = journal.ahead.find(line); found != journal.ahead.end()) {
        journal.ahead.erase(found);
        return true;
    }
    // A replacement of a file noted ahead: its note, which names the file
    // that takes the name, stands in for that one without a sync of its
    // own. Lost to a power cut, the note ahead still names the file aside.
    if (note.replaced) {
        SetAsideNote plain = note;
        plain.replaced = false;
        plain.replacement = {};
        plain.replacementSize = 0;
        plain.replacementMtimeNs = 0;
        const std::string ahead = lineOf(plain);
        if (const auto found = journal.ahead.find(ahead); found != journal.ahead.end()) {
            journal.ahead.erase(found);
            return append(journal, "- " + ahead + "\n+ " + line + "\n", false, failure);
        }
    }
    return append(journal, "+ " + line + "\n", true, failure);
}

void noteNotSetAside(const SetAsideNote& note) {
    auto& journal = own();
    const std::string line = lineOf(note);
    std::lock_guard lock(journal.mutex);
    // Lost, the withdrawal leaves a note whose file is not aside: settled.
    std::string failure;
    append(journal, "- " + line + "\n", false, failure);
}

void noteLeftAside() {
    auto& journal = own();
    std::lock_guard lock(journal.mutex);
    journal.leftAside = true;
}

void noteRemovalsAhead(const std::vector<std::pair<fs::path, SourceState>>& files) {
    std::vector<std::string> lines;
    std::string text;
    std::map<fs::path, std::optional<FileIdentity>> folders;
    for (const auto& [path, state] : files) {
        const fs::path plain = path.has_filename() ? path : path.parent_path();
        const fs::path folder = plain.parent_path();
        auto known = folders.find(folder);
        if (known == folders.end()) known = folders.emplace(folder, fileIdentity(folder.empty() ? "." : folder)).first;
        if (!known->second) continue;
        SetAsideNote note;
        note.folder = *known->second;
        note.folderPath = folder.string();
        note.file = {static_cast<dev_t>(state.device), static_cast<ino_t>(state.inode)};
        note.size = state.size;
        note.mtimeNs = state.mtimeNs;
        note.name = plain.filename().string();
        note.aside = asideName(note.name, 1);
        lines.push_back(lineOf(note));
        text += "+ " + lines.back() + "\n";
    }
    if (lines.empty()) return;
    auto& journal = own();
    std::lock_guard lock(journal.mutex);
    if (journal.runs == 0) return;
    std::string failure;
    if (append(journal, text, true, failure)) journal.ahead.insert(lines.begin(), lines.end());
}

void beginSetAsideRun() {
    auto& journal = own();
    std::lock_guard lock(journal.mutex);
    ++journal.runs;
}

void endSetAsideRun() {
    auto& journal = own();
    std::lock_guard lock(journal.mutex);
    if (journal.runs > 0) --journal.runs;
    if (journal.runs > 0) return;
    // The next run looks for a journal folder afresh.
    journal.unusable.clear();
    journal.ahead.clear();
    if (journal.fd >= 0) {
        // Every file noted was removed or put back, else it stays for a later run.
        if (!journal.leftAside) ::unlinkat(journal.directory, journal.name.c_str(), 0);
        ::close(journal.fd);
        journal.fd = -1;
        journal.name.clear();
        journal.leftAside = false;
    }
    if (journal.directory >= 0) ::close(journal.directory);
    journal.directory = -1;
}

// Every run that holds folders is one of the journal's: watched from the
// start, as this file is linked wherever the door is.
[[maybe_unused]] const bool watchingHeldRuns = (watchHeldRuns(beginSetAsideRun, endSetAsideRun), true);

bool isNotedFile(const SetAsideNote& note, const struct stat& info) {
    return info.st_dev == note.file.device && info.st_ino == note.file.inode &&
           static_cast<std::uint64_t>(info.st_size) == note.size &&
           static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec == note.mtimeNs;
}

bool isNotedReplacement(const SetAsideNote& note, const struct stat& info) {
    return note.replaced && info.st_dev == note.replacement.device && info.st_ino == note.replacement.inode &&
           static_cast<std::uint64_t>(info.st_size) == note.replacementSize &&
           static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec ==
               note.replacementMtimeNs;
}

void noteTemporary(const fs::path& temp) {
    auto& journal = own();
    {
        std::lock_guard lock(journal.mutex);
        if (journal.runs == 0) return;
    }
    const fs::path folder = temp.parent_path();
    const auto identity = fileIdentity(folder.empty() ? "." : folder);
    if (!identity) return;
    const std::string line = fmt::format("t {} {} {} {}\n", static_cast<unsigned long long>(identity->device),
                                         static_cast<unsigned long long>(identity->inode),
                                         hexOf(absoluteFolder(folder.string())), hexOf(temp.filename().string()));
    std::lock_guard lock(journal.mutex);
    std::string failure;
    append(journal, line, false, failure);
}

bool temporaryOfKilledRun(const fs::path& leftover) {
    const fs::path folder = leftover.parent_path();
    const auto identity = fileIdentity(folder.empty() ? "." : folder);
    if (!identity) return false;
    const KilledRunsAside killed;
    return killed.namesTemporary(*identity, leftover.filename().string());
}

// The proof of the program's temporaries, from the start, as this file is
// linked wherever the door is.
[[maybe_unused]] const bool provingTemporaries = (proveTemporariesWith(noteTemporary, temporaryOfKilledRun), true);

KilledRunsAside::KilledRunsAside() {
    const fs::path folder = journalFolder();
    if (folder.empty()) return;
    std::string failure;
    directory_ = openPrivateFolder(folder, failure);
    if (directory_ < 0) return;
    const int listingFd = ::openat(directory_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listingFd < 0 ? nullptr : ::fdopendir(listingFd);
    if (!listing) {
        if (listingFd >= 0) ::close(listingFd);
        return;
    }
    std::string ownName;
    {
        std::lock_guard lock(own().mutex);
        ownName = own().name;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(kNewMark)) {
            // Made by a run killed before it locked it: it holds nothing.
            if (ownerGone(name.substr(kNewMark.size()))) ::unlinkat(directory_, entry->d_name, 0);
        } else if (name.starts_with(kJournalMark) && name != ownName) {
            names.emplace_back(name);
        }
    }
    ::closedir(listing);
    for (auto& name : names) {
        // Never through a link, never waiting on a FIFO.
        const int fd = ::openat(directory_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // Held: a live run's. Shared, so that runs on other folders read it too.
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        Journal journal{fd, std::move(name), {}, {}};
        // One that can't be read is none, and stays.
        if (!readJournal(fd, journal.notes, journal.temporaries)) {
            ::close(fd);
            continue;
        }
        journals_.push_back(std::move(journal));
    }
}

KilledRunsAside::~KilledRunsAside() {
    for (const auto& journal : journals_) ::close(journal.fd);
    if (directory_ >= 0) ::close(directory_);
}

bool KilledRunsAside::nothingNoted() const {
    for (const auto& journal : journals_)
        if (!journal.notes.empty() || !journal.temporaries.empty()) return false;
    return true;
}

std::vector<SetAsideNote> KilledRunsAside::in(const FileIdentity& folder) const {
    std::vector<SetAsideNote> notes;
    for (const auto& journal : journals_)
        for (const auto& note : journal.notes)
            if (note.folder == folder) notes.push_back(note);
    return notes;
}

bool KilledRunsAside::namesTemporary(const FileIdentity& folder, const std::string& name) const {
    for (const auto& journal : journals_)
        for (const auto& temporary : journal.temporaries)
            if (temporary.folder == folder && temporary.name == name) return true;
    return false;
}

void KilledRunsAside::release(const SetAsideNote& note) { released_.push_back(note); }

void KilledRunsAside::removeSettled() {
    for (const auto& journal : journals_) {
        bool settled = true;
        for (const auto& note : journal.notes) {
            if (std::find(released_.begin(), released_.end(), note) != released_.end()) continue;
            if (lookIn(note.folderPath, note.folder, note.aside,
                       [&](const struct stat& info) { return isNotedFile(note, info); }) != Found::No) {
                settled = false;
                break;
            }
        }
        // A temporary whose folder can't be reached is only a copy: found
        // later, unnoted, it is a user's file like any other, backed up
        // before it goes.
        for (const auto& temporary : journal.temporaries) {
            if (!settled) break;
            if (lookIn(temporary.folderPath, temporary.folder, temporary.name,
                       [](const struct stat&) { return true; }) == Found::Yes)
                settled = false;
        }
        if (settled) ::unlinkat(directory_, journal.name.c_str(), 0);
    }
}

}  // namespace kavrin
