#include "foundation/common/path_key.h"

#include <functional>

namespace kavrin {

namespace {

// Only "/" separates: a backslash is a character of a name like any other.
inline bool isSep(char c) { return c == '/'; }

// Walks a name as a stream of characters in canonical form.
struct CanonicalCursor {
    std::string_view s;
    std::size_t i = 0;
    // Returns -1 at the end, else the next canonical character.
    int next() {
        if (i >= s.size()) return -1;
        char c = s[i++];
        if (isSep(c)) {
            while (i < s.size() && isSep(s[i])) ++i;
            return '/';
        }
        return static_cast<unsigned char>(c);
    }
};

// A name with no run of separators is its own canonical form, as most are.
inline bool canonical(std::string_view name) { return name.find("//") == std::string_view::npos; }

}  // namespace

std::string pathKey(std::string_view name) {
    if (canonical(name)) return std::string(name);
    std::string out;
    out.reserve(name.size());
    CanonicalCursor cur{name};
    for (int c; (c = cur.next()) >= 0;) out.push_back(static_cast<char>(c));
    return out;
}

bool pathsEqual(std::string_view a, std::string_view b) {
    if (canonical(a) && canonical(b)) return a == b;
    CanonicalCursor ca{a}, cb{b};
    for (;;) {
        int x = ca.next(), y = cb.next();
        if (x != y) return false;
        if (x < 0) return true;
    }
}

int comparePaths(std::string_view a, std::string_view b) {
    // Separators sort before every other character so that "a/b" < "a-b" < "ab",
    // i.e. comparison is part by part as for file-system paths.
    CanonicalCursor ca{a}, cb{b};
    for (;;) {
        int x = ca.next(), y = cb.next();
        if (x == y) {
            if (x < 0) return 0;
            continue;
        }
        if (x < 0) return -1;
        if (y < 0) return 1;
        if (x == '/') return -1;
        if (y == '/') return 1;
        return x < y ? -1 : 1;
    }
}

std::size_t pathHash(std::string_view name) {
    // FNV-1a over the canonical characters.
    std::size_t h = 1469598103934665603ull;
    CanonicalCursor cur{name};
    for (int c; (c = cur.next()) >= 0;) {
        h ^= static_cast<std::size_t>(c);
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace kavrin
