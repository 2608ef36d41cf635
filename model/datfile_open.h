#pragma once
// Choosing the datfile kind by the document element and reading it from disk.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/common/logging.h"
#include "foundation/common/strings.h"
#include "model/datfile.h"

namespace kavrin {

class CancelHandler;
class ProgressBar;

// "softwarelist": one software list; "softwarelists": a collection that also
// takes the hash files of lists it lacks; anything else: a machine list,
// whose machines may go on in `parts` (loadLeanDatFile). Not loaded yet.
std::shared_ptr<DatFile> makeDatFile(DocumentPtr document, HashFileMap hashFiles = {},
                                     std::vector<DocumentPtr> parts = {});

// Parses the file (encoding from its content) and makes its kind; null after
// logging "can't parse {}" when it cannot be read or parsed. Not loaded yet.
std::shared_ptr<DatFile> openDatFile(const std::filesystem::path& path, HashFileMap hashFiles, const Logger& logger);

// Drops from a machine list what no machine reads: of each machine (or game)
// element only its attributes, description, year, manufacturer, roms, disks,
// samples and device refs stay; chips, inputs, dip switches, slots and the
// like go, most of a full emulator listing. Other root children and software
// lists stay whole. Call before the datfile is made; a filter that reads the
// document (XPath) needs it whole.
void dropUnreadElements(pugi::xml_document& document);

// The datfile parsed with what no machine reads dropped, as by loadXmlFile
// and dropUnreadElements. A machine list is parsed in parts side by side on
// up to `threads` threads, each part dropping its unread elements as soon as
// it is parsed, so that the whole document is never held: `document` then
// holds the document element and `parts` the machines, in order (for
// makeDatFile). Parts are about `partBytes` of the file: by default big
// enough that a part's parse outweighs handing it over, small enough that the
// parts in flight hold little memory. False with the reason as loadXmlFile
// gives it. A stop asked of `cancel` ends a machine list's load at its next
// part: false with the reason "stopped", and no whole read after it.
bool loadLeanDatFile(DocumentPtr& document, std::vector<DocumentPtr>& parts, const std::filesystem::path& path,
                     unsigned threads, std::string& reason, std::size_t partBytes = std::size_t{4} << 20,
                     ProgressBar* progress = nullptr, const CancelHandler* cancel = nullptr);

// True when the loaded datfile holds no machine (software, game): any XML,
// an HTML page or an empty list, on which a run would take every file for
// unneeded. Logs "{} holds no machines; nothing was changed" with the shown
// path ("the datfile" when it is empty). Machines without roms still count.
bool refuseEmptyDatFile(const DatFile& datFile, const std::string& shownPath, const Logger& logger);

// True when the file is a program (an ELF, a Windows executable, a script
// with "#!"), as an emulator given for its datfile is: told by its first
// bytes, which no XML file begins with.
bool isProgramFile(const std::filesystem::path& path);

// False when the file's document element, told from its beginning, is
// known and is no "softwarelists": the datfile puts no list into a folder of
// its own. True for a collection, and whenever that can't be told (a program
// whose export is still to come, a file that can't be read).
bool mayBeSoftwareListCollection(const std::filesystem::path& path);

// For a datfile given packed, as it was downloaded (told by its first bytes:
// zip, gzip, 7z, rar, xz, bzip2, zstd), the error to log: "{shown} is a zip
// archive, not a datfile: unpack it first and give the XML file it holds";
// empty for any other file. The parser would only say "No document element
// found".
std::string packedDatFileError(const std::filesystem::path& path, const std::string& shownPath);

}  // namespace kavrin
