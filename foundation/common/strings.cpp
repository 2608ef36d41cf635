/*
 * Gathers helpers for text, paths, elapsed time and UTF-8, and the search for XML files with a
 * signature of what was found. The escaping of names for display rests on one UTF-8 decoder, which
 * also serves the validity check: a sequence is shown as it stands only when it decodes and its
 * character is visible. The search uses the joining, lower-casing and file checks from here, and
 * hashes a sorted list so that the order of the walk doesn't count. Apart from constants the
 * functions share no state.
 */
#include "foundation/common/strings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "foundation/common/absolute_path.h"
#include "foundation/common/hash.h"
#include "foundation/common/regular_file.h"

namespace kavrin {

// Only A to Z change, whatever the locale; the bytes of longer UTF-8 sequences are all 0x80 or
// above and stay intact.
std::string toLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::filesystem::path toLowerPath(std::filesystem::path path) { return std::filesystem::path(toLower(path.string())); }

bool iequalsAscii(std::string_view a, std::string_view b) {
    // Folding ASCII case never changes a length, so texts of different sizes can't be equal.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string trimWhiteSpace(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    std::size_t first = text.find_first_not_of(blanks);
    // Past this check at least one character is not blank, so the search from the end below finds
    // one too.
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

std::string joinStrings(std::vector<std::string> texts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += separator;
        out += texts[i];
    }
    return out;
}

// A run of separators splits once. A leading run gives an empty first part, a trailing one gives
// nothing: ",a,,b," split at "," gives "", "a" and "b".
std::vector<std::string> splitString(std::string_view text, std::string_view separators) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t sep = text.find_first_of(separators, pos);
        if (sep == std::string_view::npos) {
            if (pos < text.size()) out.emplace_back(text.substr(pos));
            break;
        }
        out.emplace_back(text.substr(pos, sep - pos));
        // Skips the whole run; npos means that the text ended with separators, so no empty last
        // part is added.
        pos = text.find_first_not_of(separators, sep);
        if (pos == std::string_view::npos) break;
    }
    return out;
}

// Each run becomes one replacement, however long it is: "a::?b" with the characters ":?" and the
// replacement "-" gives "a-b". An empty replacement removes the runs.
std::string replaceCharacterRuns(std::string_view text, std::string_view characters, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (characters.find(text[i]) == std::string_view::npos) {
            out += text[i++];
            continue;
        }
        out += replacement;
        while (i < text.size() && characters.find(text[i]) != std::string_view::npos) ++i;
    }
    return out;
}

std::filesystem::path addLongPathPrefix(const std::filesystem::path& path) { return path; }

namespace {
constexpr std::string_view kLongPathPrefix = "\\\\?\\";
}  // namespace

// True wherever the prefix stands, not just at the start, so it also works on a message with a
// path inside.
bool hasLongPathPrefix(std::string_view text) { return text.find(kLongPathPrefix) != std::string_view::npos; }

namespace {

// Characters that don't show as themselves: controls, the bidi controls and
// marks, characters that show as nothing or as another's blank, the line
// and paragraph separators, and the two XML forbids.
bool isHiddenCharacter(std::uint32_t c) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    // What is left below 0xad, printable ASCII and 0xa0 to 0xac, is shown; this spares common
    // characters the checks below.
    if (c < 0xad) return false;
    switch (c) {
        case 0xad:    // soft hyphen
        case 0x34f:   // combining grapheme joiner
        case 0x61c:   // Arabic letter mark
        case 0x115f:  // Hangul fillers
        case 0x1160:
        case 0x17b4:  // Khmer inherent vowels
        case 0x17b5:
        case 0x3164:
        case 0xfeff:  // zero-width no-break space (byte-order mark)
        case 0xffa0:
        case 0xfffe:
        case 0xffff:
            return true;
        default:
            break;
    }
    return (c >= 0x180b && c <= 0x180f) ||    // Mongolian selectors and vowel separator
           (c >= 0x200b && c <= 0x200f) ||    // zero-width space, joiners, LRM, RLM
           (c >= 0x2028 && c <= 0x202e) ||    // line and paragraph separators, embeddings, overrides
           (c >= 0x2060 && c <= 0x206f) ||    // word joiner, invisible operators, isolates
           (c >= 0xfe00 && c <= 0xfe0f) ||    // variation selectors
           (c >= 0xfff9 && c <= 0xfffb) ||    // interlinear annotation
           (c >= 0x1d173 && c <= 0x1d17a) ||  // musical formatting
           (c >= 0xe0000 && c <= 0xe0fff);    // tags, variation selectors supplement
}

// The length of the sequence at `at` that is shown as it stands: a valid
// UTF-8 sequence of a character that shows as itself; 0 where its bytes are
// escaped (a stray byte: that byte only).
std::size_t shownSequenceAt(std::string_view text, std::size_t at, std::size_t& escaped) {
    std::uint32_t c = 0;
    const std::size_t length = utf8SequenceAt(text, at, c);
    if (length != 0 && !isHiddenCharacter(c)) return length;
    // Set only when 0 is returned. A hidden character is escaped with its whole sequence; an
    // invalid byte is escaped alone, so that decoding starts again at the very next byte.
    escaped = length == 0 ? 1 : length;
    return 0;
}

// Whether the byte at `at` is written as it stands without a doubled
// backslash: printable ASCII is, but for a backslash that an escape's
// reader would take for one (before "\", "x" or an escaped byte).
bool plainAsciiAt(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c >= 0x7f) return false;
    // A backslash at the end of the text has nothing after it to be misread with, so it stays
    // single.
    if (c != '\\' || at + 1 >= text.size()) return true;
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next == '\\' || next == 'x') return false;
    std::size_t escaped = 0;
    // If the next byte is going to be escaped, a single backslash before it would merge with the
    // escape: a backslash and a line feed would give "\\x0A", which reads as an escaped backslash
    // and then "x0A".
    return next >= 0x20 && (next < 0x7f || shownSequenceAt(text, at + 1, escaped) != 0);
}

}  // namespace

// Tells whether escaping would change the text, so it also answers true for a backslash that must
// be doubled, even when there is no control character.
bool hasControlCharacters(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (plainAsciiAt(text, at)) {
            ++at;
            continue;
        }
        // An ASCII byte that isn't plain is a control or a backslash to double; either needs
        // escaping.
        if (static_cast<unsigned char>(text[at]) < 0x80) return true;
        std::size_t escaped = 0;
        const std::size_t length = shownSequenceAt(text, at, escaped);
        if (length == 0) return true;
        at += length;
    }
    return false;
}

std::string escapeControlCharacters(std::string_view text) {
    if (!hasControlCharacters(text)) return std::string(text);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t escaped = 0;
        const std::size_t length = shownSequenceAt(text, at, escaped);
        // Each byte of the sequence gets its own escape: the zero-width space U+200B becomes
        // "\xE2\x80\x8B".
        if (length == 0) {
            for (std::size_t i = 0; i < escaped; ++i) {
                const auto c = static_cast<unsigned char>(text[at + i]);
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
            }
            at += escaped;
            continue;
        }
        // Must agree with the test in hasControlCharacters, or a text would be passed as unchanged
        // there and altered here.
        if (text[at] == '\\' && !plainAsciiAt(text, at)) out += '\\';
        out.append(text, at, length);
        at += length;
    }
    return out;
}

std::string removeLongPathPrefix(std::string text) {
    constexpr std::string_view kPrefix = kLongPathPrefix;
    static constexpr std::string_view kUnc = "\\\\?\\UNC\\";
    if (!hasLongPathPrefix(text)) return text;
    // The UNC form goes first, since it begins with the plain prefix: "\\?\UNC\server\share"
    // becomes "\\server\share", while erasing the plain prefix first would leave
    // "UNC\server\share". Each replacement shortens the text, so the loops end.
    for (std::size_t p; (p = text.find(kUnc)) != std::string::npos;) text.replace(p, kUnc.size(), "\\\\");
    for (std::size_t p; (p = text.find(kPrefix)) != std::string::npos;) text.erase(p, kPrefix.size());
    return text;
}

std::filesystem::path normalAbsolutePath(const std::filesystem::path& path) {
    // Works on the text alone: ".." is resolved without looking at links, and the path need not
    // exist. Trailing slashes are dropped, but the root keeps its own.
    std::string text = std::filesystem::absolute(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Hours and minutes are left out when zero, seconds are always told and the rest below a second is
// dropped: 3661000 gives "1 hour 1 minute 1 second", 3600999 gives "1 hour 0 seconds". A negative
// duration gives an empty text.
std::string formatDuration(std::int64_t ms) {
    if (ms < 0) return {};
    std::vector<std::string> parts;
    std::int64_t hours = ms / 3600000;
    ms %= 3600000;
    if (hours >= 1) parts.push_back(std::to_string(hours) + (hours == 1 ? " hour" : " hours"));
    std::int64_t minutes = ms / 60000;
    ms %= 60000;
    if (minutes >= 1) parts.push_back(std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes"));
    std::int64_t seconds = ms / 1000;
    parts.push_back(std::to_string(seconds) + (seconds == 1 ? " second" : " seconds"));
    return joinStrings(std::move(parts), " ");
}

double getElapsedSeconds(TimePoint start) {
    // The steady clock is not moved when the system time is set, so an interval can't jump with
    // it.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(ns) / 1e9;
}

std::int64_t getElapsedMilliseconds(TimePoint start) {
    // Cut to whole milliseconds, not rounded: 1.9 ms gives 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool canOpenFile(std::filesystem::path path, std::string& reason) {
    // A FIFO's open would wait for a writer.
    if (auto kind = unreadableKind(path); !kind.empty()) {
        reason = "not a regular file (" + kind + ")";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

void reportAnalysisFailure(const Logger& logger, const std::filesystem::directory_entry& entry,
                           const std::exception& error) {
    // The open is tried again to tell two cases apart: a file that opens but could not be analyzed
    // is an error, one that can't be opened is only traced.
    std::string reason;
    if (canOpenFile(entry.path(), reason))
        logger->error("analyzing {} failed due to {}", entry.path().string(), error.what());
    else
        logger->trace("can't access {} due to {}", entry.path().string(), reason);
}

namespace {

// Last write time as whole seconds of the system clock (the Unix epoch), or
// "-" when it can't be read. The signature only has to be stable on this
// platform, so the platform's own time count is used as it comes.
std::string writeTimeText(const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    auto time = entry.last_write_time(ec);
    if (ec) return "-";
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before whole seconds are taken.
    auto sys = std::chrono::file_clock::to_sys(time);
    return std::to_string(std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count());
}

}  // namespace

// The first folder that yields a file wins, and later ones are not looked at. The signature covers
// the name, size and write time of the XML files met, so it changes when one is added, removed or
// rewritten with another size or time.
HashFileMap collectHashFiles(std::vector<std::filesystem::path> folders, const Logger& logger,
                             std::string& signature) {
    namespace fs = std::filesystem;
    HashFileMap files;
    std::vector<std::string> parts;
    for (const auto& folder : folders) {
        if (!files.empty()) break;
        if (folder.empty()) continue;
        std::error_code ec;
        auto status = fs::status(folder, ec);
        // A folder that isn't there is passed over, but one that can't be examined stops the
        // search, since going on could pick files from a later folder instead.
        if (ec && status.type() != fs::file_type::not_found)
            throw fs::filesystem_error("can't examine folder", folder, ec);
        if (!fs::is_directory(status)) continue;
        try {
            fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied);
            for (; it != fs::recursive_directory_iterator(); ++it) {
                const fs::directory_entry& entry = *it;
                try {
                    if (toLower(entry.path().extension().string()) != ".xml") continue;
                    std::error_code sizeError;
                    auto size = entry.file_size(sizeError);
                    auto stem = entry.path().stem().string();
                    // Every file goes into the signature, also one whose stem is already taken and
                    // which the map below leaves out. An unreadable size counts as 0.
                    parts.push_back(stem + "|" + std::to_string(sizeError ? 0 : size) + "|" + writeTimeText(entry));
                    // try_emplace keeps the first path met for a stem; a later file of the same
                    // stem in another subfolder doesn't replace it.
                    files.try_emplace(stem, addLongPathPrefix(fs::absolute(entry.path())));
                } catch (const fs::filesystem_error& e) {
                    reportAnalysisFailure(logger, entry, e);
                }
            }
        } catch (const fs::filesystem_error& e) {
            // A failure of the walk itself ends this folder only; the files already found stay,
            // and if there are none the next folder is tried.
            logger->error("can't examine files in {} failed due to {}", folder.string(), e.what());
        }
    }
    // A folder is listed in no fixed order, so without sorting the same files could give different
    // signatures.
    std::sort(parts.begin(), parts.end());
    const std::string joined = joinStrings(std::move(parts), ";");
    // The UTF-8 bytes of the text are hashed (names are UTF-8 here).
    CSHA1 sha1;
    sha1.reset();
    sha1.update(reinterpret_cast<const unsigned char*>(joined.data()), static_cast<std::uint32_t>(joined.size()));
    sha1.finalize();
    signature = toLower(digestToHex(sha1.digest().data()));
    return files;
}

void sortAndRemoveDuplicates(std::vector<std::string>& texts) {
    if (texts.size() < 2) return;
    // std::unique drops only equal neighbours, so the texts must be sorted first; their original
    // order is lost.
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

// Expects a valid code point and doesn't check it. The lead byte tells the length and each further
// byte carries six bits: U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Needs `at` inside the text. The code point may have been written even when 0 is returned, so it
// counts only with a length above 0.
std::size_t utf8SequenceAt(std::string_view text, std::size_t at, std::uint32_t& codePoint) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    std::size_t length = 0;
    std::uint32_t smallest = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, codePoint = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, codePoint = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, codePoint = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and this check keeps the loop below
    // within it.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
    }
    // Refuses spellings longer than needed, surrogates and values past the last code point: E0 82
    // A9 decodes to 0xA9, which is below 0x800 and so belongs in two bytes.
    if (codePoint < smallest || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) return 0;
    return length;
}

bool isValidUtf8(std::string_view text) {
    std::uint32_t codePoint = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto length = utf8SequenceAt(text, at, codePoint);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// `out` is written only on success. std::stoi skips leading blanks and stops at the first
// character that isn't a digit, so "12x" gives 12; no digits or a value outside int gives false.
bool textToInt(const std::string& text, int& out) {
    try {
        out = std::stoi(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Compares text only, so both paths should be in the same normal form. The closing "/" keeps
// "/a/bc" from lying inside "/a/b"; a folder counts as inside itself.
bool liesInsideFolder(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto a = inner.string();
    auto b = outer.string();
    if (a.empty() || a.back() != '/') a += '/';
    if (b.empty() || b.back() != '/') b += '/';
    return a.compare(0, b.size(), b) == 0;
}

}  // namespace kavrin
