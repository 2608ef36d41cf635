/*
 * Turns journal headers, set-aside notes and temporaries' lines into text and reads them back,
 * refusing what does not fit the form. Names and paths pass through hex, so a space can part
 * fields and a newline can end a line whatever bytes a name holds. render closes its header with a
 * CRC-32 line and pads it to a fixed length; parseHeader accepts a header only when that sum
 * matches the text before it. Folder chains let related compare two folders by device and inode
 * where their paths differ. folderField keeps its text per thread, so a reference it returned
 * holds only until that thread's next call.
 */
#include "foundation/files/journal_format.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include <fmt/format.h>

#include "foundation/common/absolute_path.h"
#include "foundation/common/aside_name.h"
#include "foundation/run/leftovers.h"

namespace kavrin::journal {

namespace fs = std::filesystem;

std::string errorText(int error) { return std::generic_category().message(error); }

// Two lower-case digits a byte, high half first: "a b" becomes "612062", so the space inside a
// name can't be taken for the end of a field. Empty text becomes "-" because an empty field would
// be lost to the eye and textOf needs a mark for it.
std::string hexOf(std::string_view text) {
    if (text.empty()) return "-";
    std::string out(text.size() * 2, '\0');
    constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out[2 * i] = digits[c >> 4];
        out[2 * i + 1] = digits[c & 15];
    }
    return out;
}

// On false, `out` may already hold the bytes decoded before the bad digit.
bool textOf(std::string_view hex, std::string& out) {
    out.clear();
    if (hex == "-") return true;
    if (hex.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        // Both digits must be used up: for "6g" from_chars succeeds after the 6 but stops one
        // short, and the pair is refused.
        if (error != std::errc() || end != hex.data() + i + 2) return false;
        out += static_cast<char>(value);
    }
    return true;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    // With `<=`, a space at the end gives a last empty field, and two spaces in a row give an
    // empty one between them. The callers' counts of fields thus refuse a line with a stray space.
    // The fields are views into `line` and live no longer than its text.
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

// A second colon is refused, since numberOf must use up all that follows the first. `identity` is
// left alone on false.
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

// Goes up by ".." from the open folder, so the first identity is the folder's own and the last the
// highest one reached. It is empty when `fd` itself can't be looked at, and shorter when a folder
// above can't be opened; the loop ends after 256 steps at the latest.
Chain chainOf(int fd) {
    Chain chain;
    const auto self = identityOfFd(fd);
    if (!self) return chain;
    chain.push_back(*self);
    int at = fd;
    for (int depth = 0; depth < 256; ++depth) {
        const int up = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        // Closes the step below only once its parent is open, and never the caller's `fd`.
        if (at != fd) ::close(at);
        if (up < 0) return chain;
        at = up;
        const auto identity = identityOfFd(up);
        // The root's ".." is the root itself, so an identity that repeats means the top is
        // reached.
        if (!identity || *identity == chain.back()) break;
        chain.push_back(*identity);
    }
    if (at != fd) ::close(at);
    return chain;
}

// A link at the end of the path is followed, so the chain is that of the folder it leads to. Empty
// when the folder can't be opened, which leaves related with the paths alone.
Chain chainOfPath(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    Chain chain = chainOf(fd);
    ::close(fd);
    return chain;
}

std::string absoluteFolder(const std::string& folderPath) {
    // Absolute, so that a later run finds it from any working folder.
    if (isAbsoluteAndNormal(folderPath)) return folderPath;
    std::error_code ec;
    // Should fs::absolute fail, the result is empty, and pathWithin finds an empty path neither
    // within another nor around one.
    return fs::absolute(folderPath.empty() ? "." : folderPath, ec).lexically_normal().string();
}

// A shared start is not enough: "/a/bc" starts with "/a/b", but the next character is "c", not a
// slash. An `outer` that ends in a slash, such as "/", has its boundary already.
bool pathWithin(const std::string& inner, const std::string& outer) {
    if (outer.empty() || inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
    return inner.size() == outer.size() || outer.back() == '/' || inner[outer.size()] == '/';
}

// A chain's front is the folder itself, so finding it in the other's chain means that it is that
// folder or one above it. This catches folders whose paths differ because one goes through a link.
bool related(const JournalFolder& a, const JournalFolder& b) {
    if (pathWithin(a.path, b.path) || pathWithin(b.path, a.path)) return true;
    if (a.chain.empty() || b.chain.empty()) return false;
    return std::find(a.chain.begin(), a.chain.end(), b.chain.front()) != a.chain.end() ||
           std::find(b.chain.begin(), b.chain.end(), a.chain.front()) != b.chain.end();
}

namespace {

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
    // The sum covers all that stands before its own line, the magic line included; parseHeader
    // computes it over the same span.
    const auto sum = ::crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    text += fmt::format("c {:08x}\n", sum);
    return text;
}

}  // namespace

// Gives up the held folders first, then the waited ones, and only as far as the size demands:
// three held paths of 700 bytes make 4200 hex digits and become "h *". With both given up, at most
// 41 bytes are left, so the resize below pads and never cuts off the sum. `header` is a copy, so
// the caller's lists stay whole.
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

std::optional<Header> parseHeader(std::string_view text) {
    if (!text.starts_with(kMagic)) return std::nullopt;
    Header header;
    for (std::size_t at = kMagic.size(); at < text.size();) {
        const auto end = text.find('\n', at);
        if (end == std::string_view::npos) return std::nullopt;
        const auto line = text.substr(at, end - at);
        // The one way to a result: a text that ends before its sum line gives nullopt, and the
        // padding after that line is never read.
        if (line.starts_with("c ")) {
            unsigned long sum = 0;
            if (!numberOf(line.substr(2), sum, 16) ||
                sum != ::crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(at)))
                return std::nullopt;
            return header;
        }
        at = end + 1;
        const auto fields = fieldsOf(line);
        // The starred forms have two fields, so the cases for three fields below can't take them.
        if (line == "h *") {
            header.any = true;
        } else if (line == "told") {
            header.told = true;
        } else if (line == "w *") {
            header.waitsForMore = true;
        } else if (fields.size() == 3 && fields[0] == "h") {
            JournalFolder folder;
            if (!textOf(fields[1], folder.path)) return std::nullopt;
            // A comma at the end, or an empty list, yields an empty identity, which identityOf
            // refuses along with the whole header.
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

// A short write goes on from where it stopped, and an interrupted one is tried again. On false, a
// part of the text may already be in the file.
bool writeAll(int fd, std::string_view text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing sets no errno, so one is given here for the caller to
            // report.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The notes of a run come a folder at a time: the last absolute folder's
// field is kept by each thread. Only an absolute path's: a relative one is
// taken against the working folder now.
const std::string& folderField(const std::string& folderPath) {
    // Relative paths have a text of their own, so that one coming between two notes of the same
    // absolute folder doesn't displace the kept field.
    thread_local std::string lastPath, lastField, relativeField;
    const bool absolute = !folderPath.empty() && folderPath.front() == '/';
    if (absolute && folderPath == lastPath && !lastField.empty()) return lastField;
    if (!absolute) {
        relativeField = hexOf(absoluteFolder(folderPath));
        return relativeField;
    }
    lastField = hexOf(absoluteFolder(folderPath));
    lastPath = folderPath;
    return lastField;
}

namespace {

// Must give the same form as hexOf, "-" included, because textOf reads both.
void appendHex(std::string& out, std::string_view text) {
    if (text.empty()) {
        out += '-';
        return;
    }
    constexpr char digits[] = "0123456789abcdef";
    const std::size_t at = out.size();
    out.resize(at + text.size() * 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out[at + 2 * i] = digits[c >> 4];
        out[at + 2 * i + 1] = digits[c & 15];
    }
}

// A number and the space after it, as fmt writes it.
template <typename Number>
void appendNumber(std::string& out, Number value) {
    // The longest 64-bit number takes 20 characters with its sign, so to_chars has room.
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
    out += ' ';
}

}  // namespace

// Writes nine fields, or thirteen with a replacement; the sign that goes before them makes the 10
// or 14 that parse counts. A change to the order here needs the same change there.
std::string lineOf(const SetAsideNote& note, std::size_t* withoutReplacement) {
    // Made for every file a fix sets aside, often twice: written into one
    // string, the names' hex in place.
    const std::string& folder = folderField(note.folderPath);  // the thread's, until its next call
    std::string line;
    // Six numbers of up to 20 characters, each with its space, and the two spaces between the
    // names come to 128.
    line.reserve(128 + folder.size() + 2 * (note.name.size() + note.aside.size()));
    appendNumber(line, static_cast<unsigned long long>(note.folder.device));
    appendNumber(line, static_cast<unsigned long long>(note.folder.inode));
    appendNumber(line, static_cast<unsigned long long>(note.file.device));
    appendNumber(line, static_cast<unsigned long long>(note.file.inode));
    appendNumber(line, note.size);
    appendNumber(line, note.mtimeNs);
    line += folder;
    line += ' ';
    appendHex(line, note.name);
    line += ' ';
    appendHex(line, note.aside);
    // Taken before the next space, so that this start is exactly the line the note has without its
    // replacement.
    if (withoutReplacement) *withoutReplacement = line.size();
    if (note.replaced) {
        line += ' ';
        appendNumber(line, static_cast<unsigned long long>(note.replacement.device));
        appendNumber(line, static_cast<unsigned long long>(note.replacement.inode));
        appendNumber(line, note.replacementSize);
        appendNumber(line, note.replacementMtimeNs);
        // Drops the space after the last number, which fieldsOf would turn into a fifteenth, empty
        // field.
        line.pop_back();
    }
    return line;
}

// `note` has to come in fresh: `replaced` is set for 14 fields but not cleared for 10, and on
// false some members may already be filled.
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
    // An empty name, one with a slash, "." or ".." would not name an entry right in the noted
    // folder, where the file is to be put back.
    return textOf(fields[7], note.folderPath) && textOf(fields[8], note.name) && textOf(fields[9], note.aside) &&
           !note.name.empty() && note.name.find('/') == std::string::npos && note.name != "." && note.name != ".." &&
           nameBeforeAside(note.aside) == note.name;
}

// settleInterruptedRuns removes what such lines name, hence the check of the name's form. `folder`
// is set only on success, while the two strings may change on false too.
bool parseTemporary(std::string_view line, FileIdentity& folder, std::string& folderPath, std::string& name) {
    const auto fields = fieldsOf(line);
    unsigned long long device = 0, inode = 0;
    if (fields.size() != 5 || fields[0] != "t" || !numberOf(fields[1], device) || !numberOf(fields[2], inode) ||
        !textOf(fields[3], folderPath) || !textOf(fields[4], name) || !isLeftoverName(name))
        return false;
    folder = {static_cast<dev_t>(device), static_cast<ino_t>(inode)};
    return true;
}

bool ownerGone(std::string_view tail) {
    const auto dash = tail.find('-');
    long long pid = 0;
    // kill takes zero and negative numbers for groups of processes, and a number above INT_MAX
    // would not survive the cast. A tail that can't be read counts as an owner still there.
    if (dash == std::string_view::npos || !numberOf(tail.substr(0, dash), pid) || pid <= 0 || pid > INT_MAX)
        return false;
    // Signal 0 sends nothing and only asks. ESRCH alone means that no such process exists; EPERM,
    // for one, comes from a live process of another user. A process that has since taken the same
    // id counts as the owner still running.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace kavrin::journal
