#include "foundation/files/aside_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <mutex>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "foundation/run/folder_locks.h"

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
    bool unusable = false;
    std::string name;
    int runs = 0;
    bool leftAside = false;
};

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

// Opens, locks and names this process's journal; under the mutex.
bool openJournal(OwnJournal& journal) {
    if (journal.fd >= 0) return true;
    if (journal.unusable) return false;
    std::string failure;
    if (journal.directory < 0) journal.directory = openPrivateFolder(folderLockDirectory(), failure);
    if (journal.directory < 0) {
        journal.unusable = true;
        return false;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::string tail = fmt::format("{}-{:08x}{:08x}", ::getpid(), random(), random());
        const std::string fresh = std::string(kNewMark) + tail;
        const int fd = ::openat(journal.directory, fresh.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        // Locked before any other run can see it under a journal's name.
        const std::string named = std::string(kJournalMark) + tail;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::renameat(journal.directory, fresh.c_str(), journal.directory, named.c_str()) == 0) {
            journal.fd = fd;
            journal.name = named;
            return true;
        }
        ::unlinkat(journal.directory, fresh.c_str(), 0);
        ::close(fd);
        break;
    }
    journal.unusable = true;
    return false;
}

void append(char sign, const SetAsideNote& note) {
    auto& journal = own();
    std::lock_guard lock(journal.mutex);
    if (!openJournal(journal)) return;
    // Absolute, so that a later run finds it from any working folder.
    std::error_code ec;
    const std::string folderPath = fs::absolute(note.folderPath.empty() ? "." : note.folderPath, ec).string();
    const std::string line =
        fmt::format("{} {} {} {} {} {} {} {} {} {}\n", sign, static_cast<unsigned long long>(note.folder.device),
                    static_cast<unsigned long long>(note.folder.inode), static_cast<unsigned long long>(note.file.device),
                    static_cast<unsigned long long>(note.file.inode), note.size, note.mtimeNs, hexOf(folderPath),
                    hexOf(note.name), hexOf(note.aside));
    // One write: a note is in the journal whole or, cut by a kill, unread.
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(journal.fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

template <typename T>
bool numberOf(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// A note's line as write() makes it; false for a line cut by a kill.
bool parse(std::string_view line, char& sign, SetAsideNote& note) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at <= line.size();) {
        const auto space = line.find(' ', at);
        const auto end = space == std::string_view::npos ? line.size() : space;
        fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() != 10 || fields[0].size() != 1 || (fields[0][0] != '+' && fields[0][0] != '-')) return false;
    sign = fields[0][0];
    unsigned long long folderDevice = 0, folderInode = 0, device = 0, inode = 0;
    if (!numberOf(fields[1], folderDevice) || !numberOf(fields[2], folderInode) || !numberOf(fields[3], device) ||
        !numberOf(fields[4], inode) || !numberOf(fields[5], note.size) || !numberOf(fields[6], note.mtimeNs))
        return false;
    note.folder = {static_cast<dev_t>(folderDevice), static_cast<ino_t>(folderInode)};
    note.file = {static_cast<dev_t>(device), static_cast<ino_t>(inode)};
    return textOf(fields[7], note.folderPath) && textOf(fields[8], note.name) && textOf(fields[9], note.aside) &&
           !note.name.empty() && !note.aside.empty() && note.name.find('/') == std::string::npos &&
           note.aside.find('/') == std::string::npos;
}

std::vector<SetAsideNote> readNotes(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<SetAsideNote> notes;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        if (end == std::string::npos) break;
        char sign = 0;
        SetAsideNote note;
        if (parse(std::string_view(text).substr(at, end - at), sign, note)) {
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
        at = end + 1;
    }
    return notes;
}

// Whether the file a note names still bears its private name.
bool stillAside(const SetAsideNote& note) {
    const int folder = ::open(note.folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    struct stat info {};
    bool aside = ::fstat(folder, &info) == 0 && info.st_dev == note.folder.device && info.st_ino == note.folder.inode &&
                 ::fstatat(folder, note.aside.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && isNotedFile(note, info);
    ::close(folder);
    return aside;
}

bool ownerGone(std::string_view tail) {
    const auto dash = tail.find('-');
    long long pid = 0;
    if (dash == std::string_view::npos || !numberOf(tail.substr(0, dash), pid) || pid <= 0 || pid > INT_MAX)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

void noteSetAside(const SetAsideNote& note) { append('+', note); }

void noteNotSetAside(const SetAsideNote& note) { append('-', note); }

void noteLeftAside() {
    auto& journal = own();
    std::lock_guard lock(journal.mutex);
    journal.leftAside = true;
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
    // The next run looks for a lock folder afresh.
    journal.unusable = false;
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

KilledRunsAside::KilledRunsAside() {
    std::string failure;
    directory_ = openPrivateFolder(folderLockDirectory(), failure);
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
        const int fd = ::openat(directory_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // Held: a live run's. Shared, so that runs on other folders read it too.
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        journals_.push_back({fd, std::move(name), readNotes(fd)});
    }
}

KilledRunsAside::~KilledRunsAside() {
    for (const auto& journal : journals_) ::close(journal.fd);
    if (directory_ >= 0) ::close(directory_);
}

bool KilledRunsAside::empty() const {
    for (const auto& journal : journals_)
        if (!journal.notes.empty()) return false;
    return true;
}

std::vector<SetAsideNote> KilledRunsAside::in(const FileIdentity& folder) const {
    std::vector<SetAsideNote> notes;
    for (const auto& journal : journals_)
        for (const auto& note : journal.notes)
            if (note.folder == folder) notes.push_back(note);
    return notes;
}

void KilledRunsAside::removeSettled() {
    for (const auto& journal : journals_) {
        bool settled = true;
        for (const auto& note : journal.notes)
            if (stillAside(note)) {
                settled = false;
                break;
            }
        if (settled) ::unlinkat(directory_, journal.name.c_str(), 0);
    }
}

}  // namespace kavrin
