#pragma once
// Hand-made zip bytes for cases no ordinary writer produces: raw name bytes
// under a chosen host system, sizes and CRCs that lie, damaged records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavrin::test {

struct RawMember {
    std::string name;  // raw name bytes
    std::string data;  // the stored (possibly compressed) bytes
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint16_t madeBy = (3 << 8) | 30;
    std::uint32_t externalAttributes = 0;
    std::optional<std::uint32_t> crc;    // default: CRC of data (right for stored members)
    std::optional<std::uint64_t> size;   // uncompressed size; default: data size
    bool descriptor = false;             // sizes and CRC after the data, zeros in the local header
    // Hostile layouts: the central entry points at the local header of an
    // earlier member and writes no data of its own; a compressed size in the
    // central directory that differs from the data written.
    std::optional<std::size_t> sharesDataOf;
    std::optional<std::uint32_t> declaredCompressedSize;
};

// A complete archive; the central directory lists members in the given order.
// With zip64 every size and offset goes through Zip64 extra fields and the
// archive ends with Zip64 end records.
std::string buildZip(const std::vector<RawMember>& members, const std::string& comment = "", bool zip64 = false);

// Raw deflate / Zstandard / bzip2 of bytes, for members built by hand.
std::string deflateRaw(const std::string& data);
std::string zstdCompress(const std::string& data);
std::string bzip2Compress(const std::string& data);
std::uint32_t crcOf(const std::string& data);

// Bytes of a deterministic pseudo-random text that compresses moderately.
std::string sampleText(std::size_t length, unsigned seed);

}  // namespace kavrin::test
