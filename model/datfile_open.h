#pragma once
// Choosing the datfile kind by the document element and reading it from disk.
#include <filesystem>
#include <memory>

#include "foundation/logging.h"
#include "foundation/strings.h"
#include "model/datfile.h"

namespace kavrin {

// "softwarelist": one software list; "softwarelists": a collection that also
// takes the hash files of lists it lacks; anything else: a machine list.
// Not loaded yet.
std::shared_ptr<DatFile> makeDatFile(DocumentPtr document, HashFileMap hashFiles = {});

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

}  // namespace kavrin
