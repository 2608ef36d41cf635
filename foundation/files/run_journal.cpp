#include "foundation/files/run_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "foundation/common/aside_name.h"
#include "foundation/common/strings.h"
#include "foundation/files/same_file.h"
#include "foundation/run/folder_locks.h"
#include "foundation/run/leftovers.h"
#include "foundation/run/stop_signals.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalMark = "journal-";
// A journal before it is locked and named: a killed maker leaves it empty.
constexpr std::string_view kNewMark = "journal-new-";
// Journals of the earlier form, without a header: read by every run.
constexpr std::string_view kEarlierMark = "aside-";
constexpr std::string_view kEarlierNewMark = "aside-new-";
// The header: its first line, and the room it takes before the notes.
constexpr std::string_view kMagic = "kavrin journal 2\n";
constexpr std::size_t kHeaderBytes = 4096;
// Withdrawals held before they are written.
constexpr std::size_t kWithdrawalsHeld = 32 * 1024;
// Folders a journal kept for them names in its header; past that, it is
// read by every run that bears on its runs' folders.
constexpr std::size_t kWaitedNamed = 32;
// Folders whose state a reading keeps at once.
constexpr std::size_t kFoldersKept = 256;
// A line longer than this is none of the program's.
constexpr std::size_t kLongestLine = 1 << 16;

using Chain = std::vector<FileIdentity>;

// A folder the journal's runs change: its absolute path, and its identity
// and those of the folders above it.
struct JournalFolder {
    std::string path;
    Chain chain;
};

struct Header {
    // Bears on every run: a journal of the earlier form, one whose header
    // is cut or garbage, or one whose notes may lie anywhere.
    bool any = false;
    std::vector<JournalFolder> held;
    // Told already: it waits for the folders named, or more.
    bool told = false;
    bool waitsForMore = false;
    std::vector<std::pair<FileIdentity, std::string>> waited;
};

std::string errorText(int error) { return std::generic_category().message(error); }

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

template <typename T>
bool numberOf(std::string_view text, T& value, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// The fields of a line, as one space parts them.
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

std::string identityText(const FileIdentity& identity) {
    return fmt::format("{:x}:{:x}", static_cast<unsigned long long>(identity.device),
                       static_cast<unsigned long long>(identity.inode));
}

bool identityOf(std::string_view text, FileIdentity& identity) {
    const auto colon = text.find(':');
    unsigned long long device = 0, inode = 0;
    if (colon == std::string_view::npos || !numberOf(text.substr(0, colon), device, 16) ||
        !numberOf(text.substr(colon + 1), inode, 16))
        return false;
    identity = {static_cast<dev_t>(device), static_cast<ino_t>(inode)};
    return true;
}

std::optional<FileIdentity> identityOfFd(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

// The identities of the folder held as `fd` and of every folder above it,
// as the file system has them (links play no part).
Chain chainOf(int fd) {
    Chain chain;
    const auto self = identityOfFd(fd);
    if (!self) return chain;
    chain.push_back(*self);
    int at = fd;
    for (int depth = 0; depth < 256; ++depth) {
        const int up = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (at != fd) ::close(at);
        if (up < 0) return chain;
        at = up;
        const auto identity = identityOfFd(up);
        if (!identity || *identity == chain.back()) break;
        chain.push_back(*identity);
    }
    if (at != fd) ::close(at);
    return chain;
}

Chain chainOfPath(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    Chain chain = chainOf(fd);
    ::close(fd);
    return chain;
}

std::string absoluteFolder(const std::string& folderPath) {
    // Absolute, so that a later run finds it from any working folder.
    std::error_code ec;
    return fs::absolute(folderPath.empty() ? "." : folderPath, ec).lexically_normal().string();
}

// Whether `inner` is `outer` or lies below it, by their absolute paths.
bool pathWithin(const std::string& inner, const std::string& outer) {
    if (outer.empty() || inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
    return inner.size() == outer.size() || outer.back() == '/' || inner[outer.size()] == '/';
}

bool related(const JournalFolder& a, const JournalFolder& b) {
    if (pathWithin(a.path, b.path) || pathWithin(b.path, a.path)) return true;
    if (a.chain.empty() || b.chain.empty()) return false;
    return std::find(a.chain.begin(), a.chain.end(), b.chain.front()) != a.chain.end() ||
           std::find(b.chain.begin(), b.chain.end(), a.chain.front()) != b.chain.end();
}

std::string renderOnce(const Header& header) {
    std::string text(kMagic);
    if (header.any) text += "h *\n";
    for (const auto& folder : header.held) {
        text += "h " + hexOf(folder.path) + " ";
        for (std::size_t i = 0; i < folder.chain.size(); ++i)
            text += (i == 0 ? "" : ",") + identityText(folder.chain[i]);
        text += "\n";
    }
    if (header.told) text += "told\n";
    if (header.waitsForMore) text += "w *\n";
    for (const auto& [identity, path] : header.waited) text += "w " + identityText(identity) + " " + hexOf(path) + "\n";
    const auto sum = ::crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    text += fmt::format("c {:08x}\n", sum);
    return text;
}

// The header as written: always kHeaderBytes long; what does not fit is
// given up for the wider form (every run, every folder).
std::string render(Header header) {
    std::string text = renderOnce(header);
    if (text.size() > kHeaderBytes) {
        header.any = true;
        header.held.clear();
        text = renderOnce(header);
    }
    if (text.size() > kHeaderBytes) {
        header.waitsForMore = true;
        header.waited.clear();
        text = renderOnce(header);
    }
    text.resize(kHeaderBytes, '\n');
    return text;
}

// The header read from a journal's first bytes; nullopt where they are not
// a whole header of this form.
std::optional<Header> parseHeader(std::string_view text) {
    if (!text.starts_with(kMagic)) return std::nullopt;
    Header header;
    for (std::size_t at = kMagic.size(); at < text.size();) {
        const auto end = text.find('\n', at);
        if (end == std::string_view::npos) return std::nullopt;
        const auto line = text.substr(at, end - at);
        if (line.starts_with("c ")) {
            unsigned long sum = 0;
            if (!numberOf(line.substr(2), sum, 16) ||
                sum != ::crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(at)))
                return std::nullopt;
            return header;
        }
        at = end + 1;
        const auto fields = fieldsOf(line);
        if (line == "h *") {
            header.any = true;
        } else if (line == "told") {
            header.told = true;
        } else if (line == "w *") {
            header.waitsForMore = true;
        } else if (fields.size() == 3 && fields[0] == "h") {
            JournalFolder folder;
            if (!textOf(fields[1], folder.path)) return std::nullopt;
            for (std::size_t from = 0; from <= fields[2].size();) {
                const auto comma = std::min(fields[2].find(',', from), fields[2].size());
                FileIdentity identity;
                if (!identityOf(fields[2].substr(from, comma - from), identity)) return std::nullopt;
                folder.chain.push_back(identity);
                from = comma + 1;
            }
            header.held.push_back(std::move(folder));
        } else if (fields.size() == 3 && fields[0] == "w") {
            FileIdentity identity;
            std::string path;
            if (!identityOf(fields[1], identity) || !textOf(fields[2], path)) return std::nullopt;
            header.waited.emplace_back(identity, std::move(path));
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool writeAll(int fd, std::string_view text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A note's line but its sign, as the journal holds it.
std::string lineOf(const SetAsideNote& note) {
    std::string line = fmt::format(
        "{} {} {} {} {} {} {} {} {}", static_cast<unsigned long long>(note.folder.device),
        static_cast<unsigned long long>(note.folder.inode), static_cast<unsigned long long>(note.file.device),
        static_cast<unsigned long long>(note.file.inode), note.size, note.mtimeNs,
        hexOf(absoluteFolder(note.folderPath)), hexOf(note.name), hexOf(note.aside));
    if (note.replaced)
        line += fmt::format(" {} {} {} {}", static_cast<unsigned long long>(note.replacement.device),
                            static_cast<unsigned long long>(note.replacement.inode), note.replacementSize,
                            note.replacementMtimeNs);
    return line;
}

// A note's line as lineOf makes it, with its sign; false for a line cut by
// a kill, and for one whose private name is not the one the door gives
// the name noted (not written by this program).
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
           !note.name.empty() && note.name.find('/') == std::string::npos && note.name != "." && note.name != ".." &&
           nameBeforeAside(note.aside) == note.name;
}

// A temporary's line as noteTemporary makes it; only a name of the
// program's temporary form.
bool parseTemporary(std::string_view line, FileIdentity& folder, std::string& folderPath, std::string& name) {
    const auto fields = fieldsOf(line);
    unsigned long long device = 0, inode = 0;
    if (fields.size() != 5 || fields[0] != "t" || !numberOf(fields[1], device) || !numberOf(fields[2], inode) ||
        !textOf(fields[3], folderPath) || !textOf(fields[4], name) || !isLeftoverName(name))
        return false;
    folder = {static_cast<dev_t>(device), static_cast<ino_t>(inode)};
    return true;
}

// Calls `line` with each whole line of the file from `from` on, reading a
// block at a time; a last line cut by a kill is passed over. False when
// the file can't be read.
template <typename Line>
bool forEachLine(int fd, off_t from, Line&& line) {
    std::string carry;
    bool tooLong = false;
    char buffer[65536];
    for (off_t at = from;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        at += n;
        std::string_view block(buffer, static_cast<std::size_t>(n));
        for (std::size_t begin = 0; begin < block.size();) {
            const auto end = block.find('\n', begin);
            if (end == std::string_view::npos) {
                if (!tooLong) carry.append(block.substr(begin));
                if (carry.size() > kLongestLine) {
                    carry.clear();
                    tooLong = true;
                }
                break;
            }
            if (!tooLong) {
                if (carry.empty()) {
                    line(block.substr(begin, end - begin));
                } else {
                    carry.append(block.substr(begin, end - begin));
                    line(std::string_view(carry));
                }
            }
            carry.clear();
            tooLong = false;
            begin = end + 1;
        }
    }
}

bool ownerGone(std::string_view tail) {
    const auto dash = tail.find('-');
    long long pid = 0;
    if (dash == std::string_view::npos || !numberOf(tail.substr(0, dash), pid) || pid <= 0 || pid > INT_MAX)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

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
    if (const fs::path state = userStateFolder(); !state.empty()) return {state / "journals"};
    // Without a state folder of the user's (no XDG_STATE_HOME, and a home
    // that is not the user's), beside the user's locks.
    const fs::path locks = folderLockDirectory();
    if (locks.empty()) return {};
    return {locks / "journals"};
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
    const std::string line = lineOf(note);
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
        SetAsideNote plain = note;
        plain.replaced = false;
        plain.replacement = {};
        plain.replacementSize = 0;
        plain.replacementMtimeNs = 0;
        const std::string ahead = lineOf(plain);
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
    const std::string line = lineOf(note);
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
    if (journal.stopping) return;
    std::string failure;
    append(journal, line, false, failure);
}

bool temporaryOfInterruptedRun(const fs::path& leftover) {
    const fs::path folder = leftover.parent_path();
    const auto identity = fileIdentity(folder.empty() ? "." : folder);
    if (!identity) return false;
    InterruptedRunJournals journals({folder.empty() ? fs::path(".") : folder});
    return journals.namesTemporary(*identity, leftover.filename().string());
}

// The proof of the program's temporaries, from the start, as this file is
// linked wherever the door is.
[[maybe_unused]] const bool provingTemporaries =
    (proveTemporariesWith(noteTemporary, temporaryOfInterruptedRun), true);

namespace {

// A journal of an interrupted run, open and held shared.
struct JournalFile {
    int directory = -1;
    fs::path folder;
    std::string name;
    int fd = -1;
    Header header;
    off_t body = 0;
    bool earlier = false;
};

// A folder of the journals, to be read: the user's alone, never made.
int openJournalFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) return fd;
    ::close(fd);
    return -1;
}

// Whether a folder named in a header stands at its path.
bool standsThere(const FileIdentity& identity, const std::string& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool there = identityOfFd(fd) == identity;
    ::close(fd);
    return there;
}

// Calls `each` with every journal of an interrupted run that bears on
// `given`, held shared; it is closed after. Journals left unnamed by a
// killed maker go.
template <typename Each>
void forEachBearing(const std::vector<JournalFolder>& given, Each&& each) {
    if (given.empty()) return;
    std::string ownName;
    {
        std::lock_guard lock(own().mutex);
        ownName = own().name;
    }
    for (const auto& folder : journalFolders()) {
        const int directory = openJournalFolder(folder);
        if (directory < 0) continue;
        const int listingFd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* listing = listingFd < 0 ? nullptr : ::fdopendir(listingFd);
        if (!listing) {
            if (listingFd >= 0) ::close(listingFd);
            ::close(directory);
            continue;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name.starts_with(kNewMark) || name.starts_with(kEarlierNewMark)) {
                // Made by a run killed before it locked it: it holds nothing.
                const auto tail = name.substr(name.starts_with(kNewMark) ? kNewMark.size() : kEarlierNewMark.size());
                if (ownerGone(tail)) ::unlinkat(directory, entry->d_name, 0);
            } else if ((name.starts_with(kJournalMark) || name.starts_with(kEarlierMark)) && name != ownName) {
                names.emplace_back(name);
            }
        }
        ::closedir(listing);
        for (auto& name : names) {
            // Never through a link, never waiting on a FIFO.
            const int fd = ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat info {};
            // Held: a live run's. Shared, so that runs on other folders read it too.
            if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
                ::close(fd);
                continue;
            }
            JournalFile journal{directory, folder, std::move(name), fd, {}, 0, false};
            journal.earlier = journal.name.starts_with(kEarlierMark);
            std::string head(kHeaderBytes, '\0');
            ssize_t got = 0;
            do got = ::pread(fd, head.data(), head.size(), 0);
            while (got < 0 && errno == EINTR);
            head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            const auto header = journal.earlier ? std::nullopt : parseHeader(head);
            if (header) {
                journal.header = *header;
            } else {
                journal.header.any = true;
            }
            journal.body = !journal.earlier && std::string_view(head).starts_with(kMagic)
                               ? static_cast<off_t>(kHeaderBytes)
                               : 0;
            bool bears = journal.header.any ||
                         std::any_of(journal.header.held.begin(), journal.header.held.end(), [&](const auto& held) {
                             return std::any_of(given.begin(), given.end(),
                                                [&](const auto& folder) { return related(held, folder); });
                         });
            // Told already: read again only once a folder it waits for is back.
            if (bears && journal.header.told && !journal.header.waitsForMore)
                bears = std::any_of(journal.header.waited.begin(), journal.header.waited.end(),
                                    [](const auto& waited) { return standsThere(waited.first, waited.second); });
            if (bears) each(journal);
            ::close(fd);
        }
        ::close(directory);
    }
}

std::vector<JournalFolder> givenFolders(const std::vector<fs::path>& folders) {
    std::vector<JournalFolder> given;
    for (const auto& folder : folders) {
        JournalFolder held{absoluteFolder(folder.string()), chainOfPath(folder)};
        if (!held.chain.empty()) given.push_back(std::move(held));
    }
    return given;
}

// Where a noted folder is, as a reading finds it: at its path and below a
// given folder, at its path elsewhere, or not at its path as noted.
struct FolderFound {
    enum Kind { Within, Outside, Unreachable } kind = Unreachable;
    int fd = -1;
    // Past a few notes, the folder is listed once and its private names
    // kept: a name a note looks for that is not among them is not looked
    // up (a lookup of a missing name costs the system a new entry).
    int looked = 0;
    bool listed = false;
    std::set<std::string> marked;
};

// Looked up one by one before the folder is listed.
constexpr int kLookedBeforeListing = 64;

class NotedFolders {
public:
    explicit NotedFolders(const std::vector<JournalFolder>& given) : given_(given) {}
    ~NotedFolders() { clear(); }
    NotedFolders(const NotedFolders&) = delete;
    NotedFolders& operator=(const NotedFolders&) = delete;

    FolderFound& of(const FileIdentity& identity, const std::string& path) {
        // Notes of one folder come together.
        if (last_ && last_->first.first == identity && last_->first.second == path) return last_->second;
        const auto key = std::make_pair(identity, path);
        if (const auto found = known_.find(key); found != known_.end()) {
            last_ = &*found;
            return found->second;
        }
        if (known_.size() >= kFoldersKept) clear();
        FolderFound found;
        const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 && identityOfFd(fd) == identity) {
            const Chain chain = chainOf(fd);
            found.fd = fd;
            found.kind = std::any_of(given_.begin(), given_.end(),
                                     [&](const JournalFolder& folder) {
                                         return std::find(chain.begin(), chain.end(), folder.chain.front()) !=
                                                chain.end();
                                     })
                             ? FolderFound::Within
                             : FolderFound::Outside;
        } else if (fd >= 0) {
            ::close(fd);
        }
        last_ = &*known_.emplace(key, std::move(found)).first;
        return last_->second;
    }

private:
    void clear() {
        for (const auto& [key, found] : known_)
            if (found.fd >= 0) ::close(found.fd);
        known_.clear();
        last_ = nullptr;
    }
    const std::vector<JournalFolder>& given_;
    std::map<std::pair<FileIdentity, std::string>, FolderFound> known_;
    std::pair<const std::pair<FileIdentity, std::string>, FolderFound>* last_ = nullptr;
};

// Whether `name` is borne in the folder found, its status then in `info`.
bool bearsName(FolderFound& folder, const std::string& name, struct stat& info) {
    if (!folder.listed && ++folder.looked > kLookedBeforeListing) {
        const int fd = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd)) {
            while (const dirent* entry = ::readdir(listing))
                if (!nameBeforeAside(entry->d_name).empty() || isLeftoverName(entry->d_name))
                    folder.marked.emplace(entry->d_name);
            ::closedir(listing);
            folder.listed = true;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    if (folder.listed && !folder.marked.count(name)) return false;
    return ::fstatat(folder.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// The folders a journal waits for, and whether a note of one was seen.
struct Waiting {
    std::map<std::pair<FileIdentity, std::string>, long long> notes;
    bool more = false;
    bool any() const {
        return more || std::any_of(notes.begin(), notes.end(), [](const auto& note) { return note.second > 0; });
    }
};

// Writes a journal kept for the folders it waits for alone: the header
// names them, told, and the notes are those of folders that can't be
// reached. It takes the place of `journal` (held exclusively).
bool keepForWaited(JournalFile& journal, const Waiting& waiting, NotedFolders& folders) {
    Header header;
    header.any = journal.header.any;
    header.held = journal.header.held;
    header.told = true;
    header.waitsForMore = waiting.more;
    for (const auto& [key, count] : waiting.notes) {
        if (count <= 0) continue;
        if (header.waited.size() == kWaitedNamed) {
            header.waitsForMore = true;
            break;
        }
        header.waited.push_back(key);
    }
    std::random_device random;
    const std::string tail = fmt::format("{}-{:08x}{:08x}", ::getpid(), random(), random());
    const std::string fresh = std::string(kNewMark) + tail, named = std::string(kJournalMark) + tail;
    const int fd = ::openat(journal.directory, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text = render(header);
    bool written = true;
    const bool read = forEachLine(journal.fd, journal.body, [&](std::string_view line) {
        if (!written) return;
        char sign = 0;
        SetAsideNote note;
        if (!parse(line, sign, note) || folders.of(note.folder, note.folderPath).kind != FolderFound::Unreachable)
            return;
        text.append(line);
        text += '\n';
        if (text.size() >= (1u << 20)) {
            written = writeAll(fd, text);
            text.clear();
        }
    });
    // Not synced: lost to a power cut, what it notes is a user's file like
    // any other.
    written = written && read && writeAll(fd, text) &&
              ::renameat(journal.directory, fresh.c_str(), journal.directory, named.c_str()) == 0;
    if (!written) {
        ::unlinkat(journal.directory, fresh.c_str(), 0);
        ::close(fd);
        return false;
    }
    ::unlinkat(journal.directory, journal.name.c_str(), 0);
    ::close(fd);
    return true;
}

std::string waitedText(const Waiting& waiting) {
    std::vector<std::string> shown;
    std::size_t more = waiting.more ? 1 : 0;
    for (const auto& [key, count] : waiting.notes) {
        if (count <= 0) continue;
        if (shown.size() < 5)
            shown.push_back(pathText(key.second));
        else
            ++more;
    }
    std::string text;
    for (std::size_t i = 0; i < shown.size(); ++i) text += (i == 0 ? "" : ", ") + shown[i];
    if (more > 0) text += waiting.more ? " and more" : fmt::format(" and {} more", more);
    return text;
}

}  // namespace

InterruptedRunJournals::InterruptedRunJournals(const std::vector<fs::path>& folders) : folders_(folders) {}

void InterruptedRunJournals::settle(const Acts& acts, const Logger& logger) {
    const auto given = givenFolders(folders_);
    // The journals told this run, and the folders they wait for: one line.
    std::vector<fs::path> told;
    Waiting waitedFor;
    forEachBearing(given, [&](JournalFile& journal) {
        NotedFolders folders(given);
        // The notes whose files bear their private names in the given
        // folders, by their lines: only files that are there.
        std::multimap<std::string, SetAsideNote> found;
        std::vector<fs::path> temporaries;
        // Files aside in folders this run was not given, which keep the
        // journal for a run that is.
        bool elsewhere = false;
        Waiting waiting;
        const bool read = forEachLine(journal.fd, journal.body, [&](std::string_view line) {
            char sign = 0;
            SetAsideNote note;
            FileIdentity folderIdentity;
            std::string folderPath, name;
            struct stat info {};
            if (parseTemporary(line, folderIdentity, folderPath, name)) {
                auto& folder = folders.of(folderIdentity, folderPath);
                // A temporary whose folder can't be reached is only a copy:
                // found later, unnoted, it is a user's file like any other,
                // backed up before it goes.
                if (folder.kind == FolderFound::Unreachable || !bearsName(folder, name, info)) return;
                if (folder.kind == FolderFound::Within)
                    temporaries.push_back(fs::path(folderPath) / name);
                else
                    elsewhere = true;
                return;
            }
            if (!parse(line, sign, note)) return;
            auto& folder = folders.of(note.folder, note.folderPath);
            if (folder.kind == FolderFound::Unreachable) {
                auto key = std::make_pair(note.folder, note.folderPath);
                if (const auto known = waiting.notes.find(key); known != waiting.notes.end())
                    known->second += sign == '+' ? 1 : -1;
                else if (sign == '+' && waiting.notes.size() < (1u << 16))
                    waiting.notes.emplace(std::move(key), 1);
                else if (sign == '+')
                    waiting.more = true;
                return;
            }
            const std::string text(line.substr(2));
            if (sign == '-') {
                if (const auto known = found.find(text); known != found.end()) found.erase(known);
                return;
            }
            if (!bearsName(folder, note.aside, info) || !sameFileUnchanged(notedState(note), sourceStateOf(info)))
                return;
            if (folder.kind == FolderFound::Within)
                found.emplace(text, std::move(note));
            else
                elsewhere = true;
        });
        if (!read) return;
        for (const auto& [line, note] : found) {
            const int fd = ::open(note.folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) continue;
            if (identityOfFd(fd) == note.folder) acts.setAside(fd, note.folderPath, note);
            ::close(fd);
        }
        for (const auto& temporary : temporaries) acts.temporary(temporary);
        if (elsewhere) return;
        if (!waiting.any()) {
            ::unlinkat(journal.directory, journal.name.c_str(), 0);
            return;
        }
        // Its files lie only where no run can reach them now: told once,
        // and kept for those folders alone. Another run reading it as well
        // leaves that to this one, or this one to it.
        if (::flock(journal.fd, LOCK_EX | LOCK_NB) != 0) return;
        if (keepForWaited(journal, waiting, folders) && !journal.header.told) {
            told.push_back(journal.folder / journal.name);
            waitedFor.more = waitedFor.more || waiting.more;
            for (const auto& [key, count] : waiting.notes)
                if (count > 0) waitedFor.notes[key] = 1;
        }
    });
    if (told.size() == 1)
        logger->warn("{} of an interrupted run is kept for {}, which can't be reached: what it set aside there goes "
                     "back under its name once they can",
                     pathText(told.front()), waitedText(waitedFor));
    else if (told.size() > 1)
        logger->warn("{} journals of interrupted runs in {} are kept for {}, which can't be reached: what they set "
                     "aside there goes back under its name once they can",
                     told.size(), pathText(told.front().parent_path()), waitedText(waitedFor));
}

bool InterruptedRunJournals::namesTemporary(const FileIdentity& folder, const std::string& name) {
    bool named = false;
    forEachBearing(givenFolders(folders_), [&](JournalFile& journal) {
        if (named) return;
        forEachLine(journal.fd, journal.body, [&](std::string_view line) {
            FileIdentity noted;
            std::string folderPath, noted_name;
            if (!named && parseTemporary(line, noted, folderPath, noted_name) && noted == folder && noted_name == name)
                named = true;
        });
    });
    return named;
}

}  // namespace kavrin
