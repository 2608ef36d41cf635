#pragma once
// foundation/common: what the rest of the engine builds on. Loggers, string,
// path and time helpers, names compared as paths, hashes, opening regular
// files, users' regular expressions and the program's version. Uses nothing
// else of foundation/.
//
// String, path and time helpers shared by the whole engine. Texts are UTF-8.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/common/logging.h"

namespace kavrin {

using TimePoint = std::chrono::steady_clock::time_point;

// Software-list name (stem of its XML file) -> absolute path of that file.
using HashFileMap = std::unordered_map<std::string, std::filesystem::path>;

// Only "A".."Z" change; every other byte (UTF-8 included) stays.
std::string toLower(std::string text);
std::filesystem::path toLowerPath(std::filesystem::path path);
bool iequalsAscii(std::string_view a, std::string_view b);
// Without leading and trailing white space (" \t\n\v\f\r").
std::string trimWhiteSpace(std::string_view text);

std::string joinStrings(std::vector<std::string> texts, std::string_view separator);
// Cuts at every maximal run of any of the separator characters; a run at the
// start gives an empty first piece, a run at the end no empty last piece.
std::vector<std::string> splitString(std::string_view text, std::string_view separators);
// Every maximal run of any of the characters replaced by one replacement.
std::string replaceCharacterRuns(std::string_view text, std::string_view characters, std::string_view replacement);

// The one form in which the log, the console's refusals and the GUI show a
// text that may hold a name: a name may hold any byte but "/", and shown as
// it stands it could forge a log line, steer the terminal or read as another
// name. So each byte that is no UTF-8 and each byte of a character that does
// not show as itself is written "\xNN" (two upper-case hex digits), as the
// result files write their escapes: control characters (C0, DEL, C1, the
// newline too), the bidi controls that turn a row around (U+202A-U+202E,
// U+2066-U+2069 and the marks), characters that show as nothing (U+200B,
// U+FEFF, ...) and the line separators. A backslash that would read as the
// start of such an escape (before "x", another backslash or an escaped
// byte) is written "\\"; any other stays as it is. A text XML needs no
// escape for and that holds none of these reads as in the result file, and
// fromXmlText gives back the very bytes of what is shown.
bool hasControlCharacters(std::string_view text);
std::string escapeControlCharacters(std::string_view text);

// Long-path prefixes exist on another platform only: adding is the identity,
// removing still strips a prefix that came in from outside.
std::filesystem::path addLongPathPrefix(const std::filesystem::path& path);
std::string removeLongPathPrefix(std::string text);
// The text holds a long-path prefix that removeLongPathPrefix would strip.
bool hasLongPathPrefix(std::string_view text);
// Absolute, without "." and ".." parts and without a trailing separator, so
// that "roms/" and "roms" name one folder.
std::filesystem::path normalAbsolutePath(const std::filesystem::path& path);

// "1 hour 2 minutes 3 seconds"; empty for a negative value.
std::string formatDuration(std::int64_t milliseconds);
double getElapsedSeconds(TimePoint start);
std::int64_t getElapsedMilliseconds(TimePoint start);

// True when the file opens for reading; otherwise reason says why.
bool canOpenFile(std::filesystem::path path, std::string& reason);

// Report of a directory entry whose handling threw: an error when the file
// opens (the analysis failed), a trace line when it cannot be opened.
void reportAnalysisFailure(const Logger& logger, const std::filesystem::directory_entry& entry,
                           const std::exception& error);

// Software-list XML files below the first folder that has any, with a
// signature that changes whenever one of them is added, removed or rewritten.
HashFileMap collectHashFiles(std::vector<std::filesystem::path> folders, const Logger& logger,
                             std::string& signature);

void sortAndRemoveDuplicates(std::vector<std::string>& texts);

// Whether `inner` is `outer` or lies below it, by exact path (letter case makes
// another folder); the trailing separator keeps "roms2" out of "roms".
bool liesInsideFolder(const std::filesystem::path& inner, const std::filesystem::path& outer);

// UTF-8 text of a path (the platform's native form here).
inline std::string pathText(const std::filesystem::path& p) { return p.string(); }

// The end of an error line that gives a reason, " due to <reason>"; nothing
// where the reason is not known.
inline std::string dueTo(const std::string& reason) { return reason.empty() ? std::string() : " due to " + reason; }

// Appends one Unicode code point (at most 0x10FFFF) as UTF-8.
void appendUtf8(std::string& out, std::uint32_t codePoint);
// Length of the well-formed UTF-8 sequence at text[at] with its code point;
// 0 for a stray byte, an overlong form, a surrogate or a value past U+10FFFF.
std::size_t utf8SequenceAt(std::string_view text, std::size_t at, std::uint32_t& codePoint);
bool isValidUtf8(std::string_view text);

// The standard text-to-int conversion (leading blanks and trailing text
// accepted); false when there are no digits or the number is out of range.
bool textToInt(const std::string& text, int& out);

}  // namespace kavrin
