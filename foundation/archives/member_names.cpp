/*
 * Gives each stored member a distinct listed name in two passes, because a made-up name can only
 * be chosen once the first holder of every stored name is known, then maps listed names back to
 * positions. Names are compared by path key throughout.
 */
#include "foundation/archives/member_names.h"

#include <unordered_set>

#include "foundation/common/hash.h"

namespace kavrin {

std::vector<std::string> listedMemberNames(const std::vector<StoredMember>& members) {
    using NameSet = std::unordered_set<std::string_view, PathKeyHash, PathKeyEqual>;
    std::vector<std::string> out(members.size());
    NameSet firsts;
    firsts.reserve(members.size());
    std::vector<std::size_t> repeats;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (firsts.insert(members[i].name).second)
            out[i] = std::string(members[i].name);
        else
            repeats.push_back(i);
    }
    if (repeats.empty()) return out;
    // A made-up name never takes a name that a member really has.
    std::unordered_set<std::string, PathKeyHash, PathKeyEqual> taken;
    for (std::string_view name : firsts) taken.emplace(name);
    for (std::size_t i : repeats) {
        const std::string base = std::string(members[i].name) + " (crc " + crcToHex(members[i].crc);
        std::string candidate = base + ")";
        // Three members "a" with CRC 12345678 are listed as "a", "a (crc 12345678)" and "a (crc
        // 12345678 2)"; the count starts at 2 and rises until the name is free.
        for (int count = 2; taken.contains(candidate); ++count) candidate = base + " " + std::to_string(count) + ")";
        taken.insert(candidate);
        out[i] = std::move(candidate);
    }
    return out;
}

ListedIndex indexOfListedNames(const std::vector<std::string>& listed) {
    ListedIndex index;
    index.reserve(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) index.emplace(listed[i], i);
    return index;
}

}  // namespace kavrin
