/*
 * One table drives both directions: paths are matched to a row by extension for the maker or type,
 * and types are matched back to their extension.
 */
#include "foundation/archive_factory.h"

#include "foundation/archive_zip.h"
#include "foundation/strings.h"

namespace kavrin {

namespace {

using Maker = ArchivePtr (*)(const std::filesystem::path&, const Logger&);

ArchivePtr makeZip(const std::filesystem::path& path, const Logger& logger) {
    return std::make_shared<ArchiveZip>(path, logger);
}

// One row per known extension; a kind that has no archive class has no maker.
struct KindRow {
    const char* extension;
    int type;
    Maker make;
};

// Extensions are written in lower case with the dot, since findKind compares them with the
// lower-cased extension: "A.ZIP" matches ".zip".
constexpr KindRow kKinds[] = {
    {".zip", ArchiveType::Zip, &makeZip},
    {".chd", ArchiveType::Chd, nullptr},
};

const KindRow* findKind(const std::filesystem::path& path) {
    const std::string ext = toLower(path.extension().string());
    for (const auto& row : kKinds)
        if (ext == row.extension) return &row;
    return nullptr;
}

}  // namespace

ArchivePtr createArchive(const std::filesystem::path& path, const Logger& logger) {
    const KindRow* row = findKind(path);
    // A ".chd" path has a row but a null maker, so the maker is tested before the call.
    return row && row->make ? row->make(path, logger) : nullptr;
}

int getArchiveTypeByExtension(const std::filesystem::path& path) {
    const KindRow* row = findKind(path);
    return row ? row->type : ArchiveType::File;
}

std::string getArchiveExtension(int type) {
    // The first row of a type wins.
    for (const auto& row : kKinds)
        if (row.type == type) return row.extension;
    return {};
}

}  // namespace kavrin
