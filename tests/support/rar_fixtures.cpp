#include "support/rar_fixtures.h"

#include <zlib.h>

namespace kavrin::test {

namespace {

std::uint32_t crcOf(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

void le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void vint(std::string& out, std::uint64_t value) {
    do {
        unsigned char b = value & 0x7F;
        value >>= 7;
        if (value) b |= 0x80;
        out += static_cast<char>(b);
    } while (value);
}

// RAR 4 block: the CRC16 (low half of the CRC32 of everything after it),
// then the block from its type on.
std::string rar4Block(const std::string& fromType) {
    std::string out;
    le(out, crcOf(fromType) & 0xFFFF, 2);
    return out + fromType;
}

// RAR 5 block: CRC32, size, then the header.
std::string rar5Block(const std::string& header) {
    std::string sized;
    vint(sized, header.size());
    sized += header;
    std::string out;
    le(out, crcOf(sized), 4);
    return out + sized;
}

// What a member's header tells of its unpacked content.
std::uint64_t unpackedSize(const RarMember& m) {
    if (!m.compressed) return m.data.size();
    return m.claimed.empty() ? m.data.size() * 2 : m.claimed.size();
}
std::uint32_t headerCrc(const RarMember& m) {
    if (!m.compressed) return crcOf(m.data);
    return m.claimed.empty() ? 0x12345678 : crcOf(m.claimed);
}

}  // namespace

std::string makeRar4(const std::vector<RarMember>& members, std::uint16_t mainFlags) {
    std::string out("Rar!\x1A\x07\x00", 7);
    std::string main;
    main += '\x73';
    le(main, mainFlags, 2);
    le(main, 13, 2);
    le(main, 0, 2);
    le(main, 0, 4);
    out += rar4Block(main);
    for (const auto& m : members) {
        std::string h;
        h += '\x74';
        std::uint16_t flags = 0x8000 | (m.directory ? 0x00E0 : 0);
        le(h, flags, 2);
        le(h, 32 + m.name.size(), 2);
        le(h, m.data.size(), 4);                        // packed size
        le(h, unpackedSize(m), 4);
        h += '\x03';                                    // Unix host
        le(h, headerCrc(m), 4);
        le(h, 0x5A210000, 4);                           // DOS time
        h += static_cast<char>(29);                     // version to extract
        h += static_cast<char>(m.compressed ? 0x33 : 0x30);
        le(h, m.name.size(), 2);
        le(h, m.directory ? 0x41ED : 0x81A4, 4);
        h += m.name;
        out += rar4Block(h) + m.data;
    }
    std::string end;
    end += '\x7B';
    le(end, 0x4000, 2);
    le(end, 7, 2);
    out += rar4Block(end);
    return out;
}

std::string makeRar5(const std::vector<RarMember>& members) {
    std::string out("Rar!\x1A\x07\x01\x00", 8);
    std::string main;
    vint(main, 1);  // main archive header
    vint(main, 0);  // header flags
    vint(main, 0);  // archive flags
    out += rar5Block(main);
    for (const auto& m : members) {
        std::string h;
        vint(h, 2);                        // file header
        // A data area, empty for a folder, as RAR writers give every file header.
        vint(h, 0x02);
        vint(h, m.data.size());
        vint(h, m.directory ? 0x01 : 0x04);  // directory / CRC present
        vint(h, unpackedSize(m));
        vint(h, m.directory ? 0x41ED : 0x81A4);
        if (!m.directory) le(h, headerCrc(m), 4);
        vint(h, m.compressed ? (3u << 7) : 0u);  // method 3 or stored
        vint(h, 1);                                // Unix host
        vint(h, m.name.size());
        h += m.name;
        out += rar5Block(h);
        if (!m.directory) out += m.data;
    }
    std::string end;
    vint(end, 5);
    vint(end, 0);
    vint(end, 0);
    out += rar5Block(end);
    return out;
}

}  // namespace kavrin::test
