#pragma once
// Reading XML files safely, and writing them so that a failure or a kill at any moment leaves either
// the old file or the new one, never a truncated file: the document goes to a
// temporary file beside the target, is synced to disk and renamed over it.
// Every text is written through toXmlText, so the file is well-formed.
#include <filesystem>
#include <string>

#include <pugixml.hpp>

#include "foundation/logging.h"

namespace kavrin {

// Parses a regular file into the document. False with the reason when the
// file can't be opened, is not a regular file (a folder, a FIFO: the parser
// alone would wait for ever or ask for an impossible amount of memory), or
// does not parse (the parser's description and the byte offset). Texts that
// writeXmlFile escaped read back as they were (fromXmlText), so names that
// are not UTF-8 or hold controls survive a file written and read again; one
// that would decode to a NUL stays escaped, as the document's texts end there.
bool loadXmlFile(pugi::xml_document& document, const std::filesystem::path& path, std::string& reason);

// Creates no folder. False with the reason when the file can't be written;
// the target is then untouched and no temporary file stays behind.
bool writeXmlFile(const pugi::xml_document& document, const std::filesystem::path& path, std::string& reason);

// Creates the target's folders first; logs "can't write {} due to {}" with
// the reason and answers false on failure.
bool saveXmlDocument(const pugi::xml_document& document, const std::filesystem::path& path, const Logger& logger);

}  // namespace kavrin
