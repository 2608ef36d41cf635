#include "foundation/archives/archive_factory.h"

#include <array>
#include <cstring>

#include "foundation/archives/archive_bit7z.h"
#include "foundation/archives/archive_entry_chd.h"
#include "foundation/archives/archive_entry_file.h"
#include "foundation/archives/archive_zip.h"
#include "foundation/common/aside_name.h"
#include "foundation/common/regular_file.h"
#include "foundation/common/strings.h"

namespace kavrin {

namespace {

using Maker = ArchivePtr (*)(const std::filesystem::path&, const Logger&);

ArchivePtr makeZip(const std::filesystem::path& path, const Logger& logger) {
    return std::make_shared<ArchiveZip>(path, logger);
}

ArchivePtr makeBit7z(const std::filesystem::path& path, const Logger& logger) {
    return std::make_shared<ArchiveBit7z>(path, logger);
}

// One row per known extension; a kind that has no archive class has no maker.
struct KindRow {
    const char* extension;
    int type;
    Maker make;
};

constexpr KindRow kKinds[] = {
    {".7z", ArchiveType::SevenZip, &makeBit7z},
    {".rar", ArchiveType::Rar, &makeBit7z},
    {".zip", ArchiveType::Zip, &makeZip},
    {".chd", ArchiveType::Chd, nullptr},
};

// A file name's extension as std::filesystem::path tells it: from its last
// dot on, none for "." and "..", nor for a name whose only dot leads.
std::string_view extensionOf(std::string_view name) {
    if (name == "." || name == "..") return {};
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot);
}

// Asked of every name a fix reads or writes: taken from the path's text,
// with no path objects built.
const KindRow* findKind(const std::filesystem::path& path) {
    const std::string_view text = path.native();
    const auto slash = text.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    // A name bearing the door's private mark is of the kind of the name
    // before it: a user's "pack.zip.kavrin-remove" is a zip like any other.
    const std::string before = nameBeforeAside(name);
    const std::string_view ext = extensionOf(before.empty() ? name : std::string_view(before));
    for (const auto& row : kKinds)
        if (iequalsAscii(ext, row.extension)) return &row;
    return nullptr;
}

}  // namespace

ArchivePtr createArchive(const std::filesystem::path& path, const Logger& logger) {
    const KindRow* row = findKind(path);
    return row && row->make ? row->make(path, logger) : nullptr;
}

int getArchiveTypeByExtension(const std::filesystem::path& path) {
    const KindRow* row = findKind(path);
    return row ? row->type : ArchiveType::File;
}

std::string getArchiveExtension(int type) {
    for (const auto& row : kKinds)
        if (row.type == type) return row.extension;
    return {};
}

namespace {

// Reads the first bytes of a file; false with the reason when that fails.
bool readHead(const std::filesystem::path& path, char* buffer, std::size_t size, std::string& reason) {
    auto got = readFileStart(path, buffer, size, reason);
    if (!got) return false;
    if (*got < size) {
        reason = "file is too short";
        return false;
    }
    return true;
}

enum class Content { Unknown, Zip, SevenZip, Chd, Rar, LaterRarVolume };

Content contentOf(const std::array<char, 12>& head) {
    if (std::memcmp(head.data(), "PK\x03\x04", 4) == 0) return Content::Zip;
    if (std::memcmp(head.data(), "7z\xBC\xAF", 4) == 0) return Content::SevenZip;
    if (std::memcmp(head.data(), "MCom", 4) == 0) return Content::Chd;
    if (std::memcmp(head.data(), "Rar!", 4) != 0) return Content::Unknown;
    if (std::memcmp(head.data(), "Rar!\x1A\x07\x01\x00", 8) != 0) {
        // Older format: the main header's flags follow its CRC and type.
        auto flags = static_cast<std::uint16_t>(static_cast<unsigned char>(head[10]) |
                                                (static_cast<unsigned char>(head[11]) << 8));
        if ((flags & 0x0001) != 0 && (flags & 0x0100) == 0) return Content::LaterRarVolume;
    }
    return Content::Rar;
}

}  // namespace

bool startsAsArchive(const std::filesystem::path& path) {
    std::array<char, 12> head{};
    std::string reason;
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) <= head.size() || ec) return false;
    return readHead(path, head.data(), head.size(), reason) && contentOf(head) != Content::Unknown;
}

bool isChdFile(const std::filesystem::path& path, const Logger& logger) {
    try {
        if (std::filesystem::is_directory(path)) return false;
        if (std::filesystem::file_size(path) <= 128) return false;
        char tag[4];
        std::string reason;
        if (!readHead(path, tag, sizeof tag, reason)) {
            logger->error("can't read {} due to {}", pathText(path), reason);
            return false;
        }
        return std::memcmp(tag, "MCom", 4) == 0;
    } catch (const std::filesystem::filesystem_error& e) {
        logger->error("can't read {} due to {}", pathText(path), e.what());
        return false;
    }
}

ArchivePtr detectArchiveType(const std::filesystem::path& path, std::vector<ArchiveEntryPtr>& entries,
                             const Logger& logger) {
    const std::uintmax_t size = std::filesystem::file_size(path);
    Content kind = Content::Unknown;
    if (size > 12) {
        std::array<char, 12> head{};
        std::string reason;
        if (readHead(path, head.data(), head.size(), reason)) kind = contentOf(head);
        else logger->error("can't read {} due to {}", pathText(path), reason);
    }
    if (kind == Content::LaterRarVolume) return nullptr;
    if (kind == Content::Chd) {
        auto chd = std::make_shared<ArchiveEntryChd>(path, logger);
        entries = {chd};
        if (!chd->getSha1().empty()) return nullptr;
        kind = Content::Unknown;
    }
    if (kind == Content::Zip || kind == Content::SevenZip || kind == Content::Rar) {
        ArchivePtr archive = kind == Content::Zip ? makeZip(path, logger) : makeBit7z(path, logger);
        if (archive->load()) {
            entries = archive->getEntries();
            return archive;
        }
    }
    // file_size answered: a regular file (directories and other kinds throw).
    entries = {std::make_shared<ArchiveEntryFile>(path, size, logger)};
    return nullptr;
}

}  // namespace kavrin
