#pragma once
// Small RAR archives written byte by byte (no RAR writer is available):
// stored members extract, "compressed" members carry a method the library
// cannot decode.
#include <cstdint>
#include <string>
#include <vector>

namespace kavrin::test {

struct RarMember {
    std::string name;
    std::string data;
    bool compressed = false;  // marked as compressed; the data is then junk
    bool directory = false;
    // Of a compressed member: the content whose size and CRC its header
    // tells; empty, the header tells values of no content.
    std::string claimed{};
};

// RAR 1.5-4.x format. mainFlags is the main header's flag word (0x0001
// volume, 0x0100 first volume).
std::string makeRar4(const std::vector<RarMember>& members, std::uint16_t mainFlags = 0);
// RAR 5.0 format.
std::string makeRar5(const std::vector<RarMember>& members);

}  // namespace kavrin::test
