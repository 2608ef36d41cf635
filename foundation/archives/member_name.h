#pragma once
// The names an archive writer gives its members.
#include <string_view>

namespace kavrin {

// True when the name can name a member below the archive's root: not empty,
// not rooted, not ending in a separator, and no part of it ".", ".." or
// blanks only. Only "/" separates; a backslash is part of a name.
inline bool isMemberName(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    std::size_t begin = 0;
    while (begin <= name.size()) {
        std::size_t end = name.find('/', begin);
        if (end == std::string_view::npos) end = name.size();
        const auto part = name.substr(begin, end - begin);
        if (part == "." || part == ".." || part.find_first_not_of(" \t") == std::string_view::npos) return false;
        begin = end + 1;
    }
    return true;
}

}  // namespace kavrin
