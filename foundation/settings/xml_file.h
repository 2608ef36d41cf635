#pragma once
// Reading XML files safely, and writing them where their path leads
// (output_file.h) so that a failure or a kill at any moment leaves either
// the old file or the new one, never a truncated file: the document goes to a
// temporary file beside the file, is synced to disk and renamed over it.
// Every text is written through toXmlText, so the file is well-formed and
// reads back as it was.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "foundation/common/logging.h"
#include "foundation/run/progress.h"

namespace kavrin {

// Every file writeXmlFile writes says so before its document element, in
// the comment "<!-- names escaped by kavrin -->": its texts hold the escapes
// of toXmlText. A file without it (a datfile of another tool, a hand-made
// one) holds its names as they stand, "x\x41.bin" being that very name.
inline constexpr std::string_view kEscapedNamesMark = "names escaped by kavrin";

// Which files' texts are read as escaped.
enum class EscapedNames {
    WhenMarked,  // only a file that bears the mark (any file of another tool)
    Always,      // also one without it: the program's own settings and
                 // caches, written by earlier versions before the mark
};

// Parses a regular file into the document. False with the reason when the
// file can't be opened, is not a regular file (a folder, a FIFO: the parser
// alone would wait for ever or ask for an impossible amount of memory), or
// does not parse (the parser's description and the byte offset). Texts that
// writeXmlFile escaped read back as they were (fromXmlText), so names that
// are not UTF-8 or hold controls survive a file written and read again; one
// that would decode to a NUL stays escaped, as the document's texts end there.
bool loadXmlFile(pugi::xml_document& document, const std::filesystem::path& path, std::string& reason,
                 EscapedNames escapes = EscapedNames::WhenMarked);

// The most a datfile is read from a stream: about four times the longest
// machine list an emulator writes.
inline constexpr std::size_t kXmlStreamLimit = std::size_t{1} << 30;

// Parses what the descriptor `fd` (a pipe, a FIFO the caller handed over)
// holds from where it stands to its end, read once, as loadXmlFile parses a
// file. The stream is held in memory until it ends, at most `limit` bytes:
// one that goes on past it (a writer that never ends) is refused, and so is
// one that shows it is no XML (it begins with neither '<' nor white space,
// or holds a NUL byte, after an optional byte order mark; UTF-16 and UTF-32
// are left to the parser) as soon as it does. False with the reason.
bool loadXmlStream(pugi::xml_document& document, int fd, std::string& reason,
                   EscapedNames escapes = EscapedNames::WhenMarked, std::size_t limit = kXmlStreamLimit);

// Parses a large file whose document element holds a long run of elements
// named in `partTags` (a machine list) in parts, side by side on up to
// `threads` threads, each part about `partBytes` long. `document` gets the
// document element with its attributes and the children before the first
// such element; every later child is a top-level node of a part's own
// document. `shape` runs on a worker as soon as a part is parsed (and its
// texts read back as loadXmlFile reads those of a datfile, escapes only in
// a marked file); the part, which must then no longer
// hold texts of the file, reaches `take` in document order on the calling
// thread. False when the file is not read this way: unreadable, not UTF-8,
// no such elements, or a part that does not parse on its own (an element of
// that name nested deeper, inside a comment). What reached `take` is then to
// be thrown away and the file read with loadXmlFile, which also gives the
// reason of a real parse error. `progress`, when given, counts the parts
// taken. A stop asked of `cancel` ends the read at the next part, false.
bool loadXmlFileInParts(pugi::xml_document& document, const std::filesystem::path& path,
                        std::span<const std::string_view> partTags, unsigned threads, std::size_t partBytes,
                        const std::function<void(pugi::xml_document& part)>& shape,
                        const std::function<void(std::unique_ptr<pugi::xml_document> part)>& take,
                        ProgressBar* progress = nullptr, const CancelHandler* cancel = nullptr);

// How the texts of a document to write are held.
enum class XmlTexts {
    AsTheyAre,  // as the names and values are: each is escaped where it needs it
    Escaped,    // given by toXmlText already (a document that is also shown)
};

// Writes the mark (kEscapedNamesMark) after the declaration. Creates no
// folder. False with the reason when the file can't be written;
// the target is then untouched and no temporary file stays behind. With
// `keepWhenSame`, a file that holds the bytes already is left as it is (no
// flush to disk for nothing).
bool writeXmlFile(const pugi::xml_document& document, const std::filesystem::path& path, std::string& reason,
                  bool keepWhenSame = false, XmlTexts texts = XmlTexts::AsTheyAre);

// Creates the target's folders first; logs "can't write {} due to {}" with
// the reason and answers false on failure.
bool saveXmlDocument(const pugi::xml_document& document, const std::filesystem::path& path, const Logger& logger);
// The same, with the failure ("can't write {} due to {}") given back instead
// of logged.
bool saveXmlDocument(const pugi::xml_document& document, const std::filesystem::path& path, std::string& failure,
                     XmlTexts texts = XmlTexts::AsTheyAre);

}  // namespace kavrin
