#pragma once
// What a path is by its extension (see getArchiveTypeByExtension): the archive to open or create for it,
// its file kind, and the extension of each kind.
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/archives/archive.h"
#include "foundation/common/logging.h"

namespace kavrin {

// A new, unloaded archive for the path's kind; null for kinds that are not
// archives. Nothing on disk is touched.
ArchivePtr createArchive(const std::filesystem::path& path, const Logger& logger);

// The ArchiveType of the path's extension (lower-cased; that of the name
// before the door's private mark where the name bears one, see
// foundation/common/aside_name.h); File for any other.
int getArchiveTypeByExtension(const std::filesystem::path& path);

// ".zip" for ArchiveType::Zip and so on; empty for kinds without one.
std::string getArchiveExtension(int type);

// True for a file of more than 128 bytes that starts with "MCom".
bool isChdFile(const std::filesystem::path& path, const Logger& logger);

// True when the file begins as a zip, 7z, rar or CHD does, whatever
// follows; false for any other file and one that can't be read.
bool startsAsArchive(const std::filesystem::path& path);

// What a file is by its content. An archive that opens is returned loaded,
// with its entries in `entries`; anything else returns null with the single
// entry that stands for the file (a CHD or a plain file) in `entries`. A
// later volume of an old-format multi-volume rar returns null and leaves
// `entries` as it was. Raises only when the file's size can't be taken.
ArchivePtr detectArchiveType(const std::filesystem::path& path, std::vector<ArchiveEntryPtr>& entries,
                             const Logger& logger);

}  // namespace kavrin
