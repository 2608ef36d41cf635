#pragma once
// The journal's form on disk (run_journal.h), shared by the run that writes
// its own journal and the later run that settles those of interrupted runs:
// the header that names the folders a journal's runs change, a note's line,
// a temporary's line, and the reading of a journal a line at a time.
#include <sys/types.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include "foundation/common/folder_identity.h"
#include "foundation/files/run_journal.h"

namespace kavrin::journal {

// A journal's name, with its process id and a random tail.
inline constexpr std::string_view kJournalMark = "journal-";
// A journal before it is locked and named: a killed maker leaves it empty.
inline constexpr std::string_view kNewMark = "journal-new-";
// Journals of the earlier form, without a header: read by every run.
inline constexpr std::string_view kEarlierMark = "aside-";
inline constexpr std::string_view kEarlierNewMark = "aside-new-";
// The header: its first line, and the room it takes before the notes.
inline constexpr std::string_view kMagic = "kavrin journal 2\n";
inline constexpr std::size_t kHeaderBytes = 4096;
// A line longer than this is none of the program's.
inline constexpr std::size_t kLongestLine = 1 << 16;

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

// A whole number of `text`, nothing before or after it.
template <typename T>
bool numberOf(std::string_view text, T& value, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

std::string errorText(int error);

// Bytes as hex digits, "-" for none, and back; false for what hexOf does
// not make.
std::string hexOf(std::string_view text);
bool textOf(std::string_view hex, std::string& out);

// The fields of a line, as one space parts them.
std::vector<std::string_view> fieldsOf(std::string_view line);

// A header's identity ("<device>:<inode>" in hex), and back.
std::string identityText(const FileIdentity& identity);
bool identityOf(std::string_view text, FileIdentity& identity);

std::optional<FileIdentity> identityOfFd(int fd);

// The identities of the folder held as `fd` and of every folder above it,
// as the file system has them (links play no part).
Chain chainOf(int fd);

Chain chainOfPath(const std::filesystem::path& folder);

std::string absoluteFolder(const std::string& folderPath);
// A folder's field in a line: its absolute path in hex. The calling
// thread's own text, which its next call may change.
const std::string& folderField(const std::string& folderPath);

// Whether `inner` is `outer` or lies below it, by their absolute paths.
bool pathWithin(const std::string& inner, const std::string& outer);

// One of the folders is the other or lies within it, by path or by identity.
bool related(const JournalFolder& a, const JournalFolder& b);

// The header as written: always kHeaderBytes long; what does not fit is
// given up for the wider form (every run, every folder).
std::string render(Header header);

// The header read from a journal's first bytes; nullopt where they are not
// a whole header of this form.
std::optional<Header> parseHeader(std::string_view text);

// Writes the whole text; false with errno set where it can't.
bool writeAll(int fd, std::string_view text);

// A note's line but its sign, as the journal holds it. `withoutReplacement`
// takes the length of its start that is the line of the note without the
// file that replaced the one aside.
std::string lineOf(const SetAsideNote& note, std::size_t* withoutReplacement = nullptr);

// A note's line as lineOf makes it, with its sign; false for a line cut by
// a kill, and for one whose private name is not the one the door gives
// the name noted (not written by this program).
bool parse(std::string_view line, char& sign, SetAsideNote& note);

// A temporary's line as noteTemporary makes it; only a name of the
// program's temporary form.
bool parseTemporary(std::string_view line, FileIdentity& folder, std::string& folderPath, std::string& name);

// Whether the process named by a journal's name tail ("<pid>-...") is gone.
bool ownerGone(std::string_view tail);

// The name of this process's own journal, empty while it has none.
std::string ownJournalName();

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

}  // namespace kavrin::journal
