#pragma once
// Member names as the zip format stores them -> UTF-8 text.
#include <cstdint>
#include <string>
#include <string_view>

namespace kavrin::zip {

// Decodes a stored name: UTF-8 when flag bit 11 is set; otherwise by the
// host byte of "version made by": 0 (MS-DOS) and 11 (NTFS) use code page
// 437; 3 (Unix) stores the system's bytes, kept as they are; 7 (Macintosh)
// and 20 store their system's bytes, kept when they are UTF-8 and read as
// code page 1252 when not, as any other host.
std::string decodeName(std::string_view raw, std::uint16_t flags, std::uint16_t versionMadeBy);

// Code page 437 / 1252 bytes -> UTF-8 (ASCII passes unchanged).
std::string cp437ToUtf8(std::string_view raw);
std::string cp1252ToUtf8(std::string_view raw);

}  // namespace kavrin::zip
