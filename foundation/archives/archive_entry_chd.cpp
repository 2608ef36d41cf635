/*
 * Gets a disk image's recorded SHA-1 and version from its header: the entry reads the start of its
 * file, the free function parses those bytes, and the entry keeps both results.
 */
#include "foundation/archives/archive_entry_chd.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "foundation/common/regular_file.h"

namespace kavrin {

namespace {

constexpr char kTag[8] = {'M', 'C', 'o', 'm', 'p', 'r', 'H', 'D'};

// Where the SHA-1 of the whole image lies in each header version.
int sha1Offset(std::uint32_t version) {
    // The furthest digest, that of version 5, ends at 84 + 20 = 104, within the 128 bytes
    // chdHeaderSha1 insists on.
    switch (version) {
        case 3: return 80;
        case 4: return 48;
        case 5: return 84;
        default: return -1;
    }
}

}  // namespace

std::string chdHeaderSha1(std::string_view header, std::uint32_t* version) {
    if (version) *version = 0;
    if (header.size() < chdHeaderSize || std::memcmp(header.data(), kTag, sizeof kTag) != 0) return {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(header.data());
    // Big-endian: bytes 00 00 00 05 give version 5.
    const std::uint32_t found = (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
                                (std::uint32_t{bytes[14]} << 8) | std::uint32_t{bytes[15]};
    // Set before the offset is looked up, so a version 2 header reports 2 along with an empty
    // SHA-1.
    if (version) *version = found;
    const int offset = sha1Offset(found);
    return offset < 0 ? std::string() : bytesToHex(bytes + offset, 20);
}

ArchiveEntryChd::ArchiveEntryChd(const std::filesystem::path& path, Logger logger)
    : logger_(std::move(logger)), path_(path) {}

std::string ArchiveEntryChd::getSha1() {
    if (!sha1_.empty()) return sha1_;
    version_ = 0;
    std::array<unsigned char, chdHeaderSize> header{};
    std::string reason;
    auto got = readFileStart(path_, header.data(), header.size(), reason);
    if (!got || *got < header.size()) {
        logger_->error("can't calculate sha1 of {} due to {}", path_.string(),
                       got ? "file shorter than a CHD header" : reason);
        return sha1_;
    }
    sha1_ = chdHeaderSha1(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()), &version_);
    return sha1_;
}

std::uint32_t ArchiveEntryChd::getChdVersion() {
    // A cached SHA-1 implies version 3, 4 or 5, so getSha1 never returns early here with version_
    // still 0.
    if (version_ == 0) getSha1();
    return version_;
}

}  // namespace kavrin
