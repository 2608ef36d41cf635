#pragma once
// What a path is by its extension: the archive to open or create for it,
// its file kind, and the extension of each kind.
#include <filesystem>
#include <string>

#include "foundation/archive.h"
#include "foundation/logging.h"

namespace kavrin {

// A new, unloaded archive for the path's kind; null for kinds that are not
// archives. Nothing on disk is touched.
ArchivePtr createArchive(const std::filesystem::path& path, const Logger& logger);

// The ArchiveType of the path's extension (lower-cased); File for any other.
int getArchiveTypeByExtension(const std::filesystem::path& path);

// ".zip" for ArchiveType::Zip and so on; empty for kinds without one.
std::string getArchiveExtension(int type);

}  // namespace kavrin
