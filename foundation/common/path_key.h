#pragma once
// Names compared "as paths": "/" separates, a run of separators counts
// once, letter case matters. A backslash is a character of the name, so
// "c\d" and "c\\d" are two names, and neither is "c/d". One helper for
// every map and comparison of member, rom, disk and sample names.
#include <cstddef>
#include <string>
#include <string_view>

namespace kavrin {

// The canonical form: every run of "/" becomes a single "/".
std::string pathKey(std::string_view name);

// True when the two names are equal as paths.
bool pathsEqual(std::string_view a, std::string_view b);

// Three-way comparison in path order: part by part (split at separators),
// each part compared by bytes; a path that is a prefix of another sorts first.
int comparePaths(std::string_view a, std::string_view b);

// Hash consistent with pathsEqual, without building the canonical form.
std::size_t pathHash(std::string_view name);

struct PathKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return pathHash(s); }
};

struct PathKeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return pathsEqual(a, b); }
};

struct PathKeyLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return comparePaths(a, b) < 0; }
};

}  // namespace kavrin
