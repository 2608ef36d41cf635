/*
 * Assembles zip archives in memory byte by byte, and produces the compressed payloads and
 * repeatable text that go into them. The archive builder walks the members once, appending local
 * headers and data to the output while collecting central directory entries in a second string,
 * which is then appended ahead of the end records. Payloads are taken as given, so a caller
 * compresses the data first and sets the member's method, CRC and uncompressed size to match.
 */
#include "zip/zip_fixtures.h"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <random>
#include <stdexcept>

namespace kavrin::test {

namespace {

// Low byte goes first whatever the host's byte order, so the signature 0x04034b50 comes out as 50
// 4b 03 04. Bits above the sixteenth are dropped.
void put16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

}  // namespace

std::uint32_t crcOf(const std::string& data) {
    return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string buildZip(const std::vector<RawMember>& members, const std::string& comment, bool zip64) {
    std::string out, cd;
    auto put64 = [](std::string& s, std::uint64_t v) {
        put32(s, static_cast<std::uint32_t>(v));
        put32(s, static_cast<std::uint32_t>(v >> 32));
    };
    std::vector<std::uint32_t> offsets;
    for (const auto& m : members) {
        // One offset is pushed for each member, shared or not, so indices here match those in
        // members. Because at() runs before the push, a member naming itself or a later one throws
        // std::out_of_range.
        offsets.push_back(m.sharesDataOf ? offsets.at(*m.sharesDataOf) : static_cast<std::uint32_t>(out.size()));
        // Both defaults describe the bytes as stored: 1000 bytes deflated to 300 would be declared
        // as 300 unless size is set.
        const std::uint32_t crc = m.crc.value_or(crcOf(m.data));
        const auto usize = static_cast<std::uint32_t>(m.size.value_or(m.data.size()));
        const auto csize = static_cast<std::uint32_t>(m.data.size());
        const auto offset = offsets.back();
        const std::uint16_t flags = static_cast<std::uint16_t>(m.flags | (m.descriptor ? 0x0008 : 0));
        if (!m.sharesDataOf) {
            put32(out, 0x04034b50);
            put16(out, 20);
            put16(out, flags);
            put16(out, m.method);
            put16(out, 0);
            // DOS date 1 January 1980: day 1 plus month 1 shifted left by 5 gives 0x21. A zero
            // would mean month 0 and day 0.
            put16(out, 0x21);
            put32(out, m.descriptor ? 0 : crc);
            put32(out, zip64 ? 0xFFFFFFFF : m.descriptor ? 0 : csize);
            put32(out, zip64 ? 0xFFFFFFFF : m.descriptor ? 0 : usize);
            put16(out, static_cast<std::uint32_t>(m.name.size()));
            put16(out, zip64 ? 20 : 0);
            out += m.name;
            if (zip64) {
                put16(out, 1);
                put16(out, 16);
                // The Zip64 field puts the uncompressed size first, the reverse of the header's
                // order. Its length of 20 is a 4-byte prefix plus two 8-byte values.
                put64(out, usize);
                put64(out, csize);
            }
            out += m.data;
            if (m.descriptor) {
                put32(out, 0x08074b50);
                put32(out, crc);
                put32(out, csize);
                put32(out, usize);
            }
        }
        put32(cd, 0x02014b50);
        put16(cd, m.madeBy);
        put16(cd, 20);
        put16(cd, flags);
        put16(cd, m.method);
        put16(cd, 0);
        put16(cd, 0x21);
        put32(cd, crc);
        // Only the central entry takes the declared size; the local header keeps the real count.
        put32(cd, zip64 ? 0xFFFFFFFF : m.declaredCompressedSize.value_or(csize));
        put32(cd, zip64 ? 0xFFFFFFFF : usize);
        put16(cd, static_cast<std::uint32_t>(m.name.size()));
        put16(cd, zip64 ? 28 : 0);
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put32(cd, m.externalAttributes);
        put32(cd, zip64 ? 0xFFFFFFFF : offset);
        cd += m.name;
        if (zip64) {
            put16(cd, 1);
            put16(cd, 24);
            put64(cd, usize);
            put64(cd, csize);
            put64(cd, offset);
        }
    }
    // Must be read before the directory is appended, while the output's end is still where the
    // directory starts.
    const auto cdOffset = static_cast<std::uint32_t>(out.size());
    out += cd;
    if (zip64) {
        const std::uint64_t record = out.size();
        put32(out, 0x06064b50);
        // Counts what follows this field: 2+2+4+4 bytes, then four 8-byte values, makes 44.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, members.size());
        put64(out, members.size());
        put64(out, cd.size());
        put64(out, cdOffset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(members.size()));
    put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(members.size()));
    put32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd.size()));
    put32(out, zip64 ? 0xFFFFFFFF : cdOffset);
    put16(out, static_cast<std::uint32_t>(comment.size()));
    out += comment;
    return out;
}

std::string deflateRaw(const std::string& data) {
    z_stream z{};
    // Negative window bits select raw deflate, without the zlib header and checksum, as zip
    // members require.
    if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string zstdCompress(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

std::string bzip2Compress(const std::string& data) {
    // Room for bzip2's worst case, 1% growth plus 600 bytes: 1000 bytes of input get 1610. The
    // call then overwrites length with the size actually used.
    unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
    std::string out(length, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(length);
    return out;
}

std::string sampleText(std::size_t length, unsigned seed) {
    static const char* words[] = {"rom ", "set ", "zip ", "crc ", "clone ", "parent ", "bios ", "sample ", "\n"};
    std::mt19937 gen(seed);
    std::string s;
    s.reserve(length + 16);
    while (s.size() < length) {
        // Plain modulo on the generator keeps the text identical across standard libraries, which
        // the distribution classes don't guarantee.
        s += words[gen() % 9];
        if (gen() % 7 == 0) s += std::to_string(gen() % 1000);
    }
    s.resize(length);
    return s;
}

}  // namespace kavrin::test
