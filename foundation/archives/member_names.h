#pragma once
// The names under which an archive lists its members. Every member is an
// entry of its own, also where several members share one stored name: the
// first of a name is listed under it, each later one under the name followed
// by " (crc XXXXXXXX)" (its CRC32), with a count added when that is taken
// too. A name from an older listing that no longer fits the archive thus
// finds no member, or one of the same name and CRC, never another content.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/common/path_key.h"

namespace kavrin {

struct StoredMember {
    std::string_view name;
    std::uint32_t crc = 0;
};

// One listed name per member, in the members' order.
std::vector<std::string> listedMemberNames(const std::vector<StoredMember>& members);

// Listed name to the member's position.
using ListedIndex = std::unordered_map<std::string, std::size_t, PathKeyHash, PathKeyEqual>;
ListedIndex indexOfListedNames(const std::vector<std::string>& listed);

}  // namespace kavrin
