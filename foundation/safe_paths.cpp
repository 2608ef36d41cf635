#include "foundation/safe_paths.h"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace kavrin {

namespace {

// "a/b/" and "a/b" are one folder: drop the empty last element.
fs::path withoutTrailingSeparator(fs::path path) {
    if (!path.empty() && !path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

bool startsWith(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

fs::path realLocation(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(path, ec);
    if (ec) {
        // A folder on the way cannot be read: judge by the written form.
        real = fs::absolute(path, ec);
        if (ec) real = path;
    }
    return withoutTrailingSeparator(real.lexically_normal());
}

bool isInsideRoots(const fs::path& path, const std::vector<fs::path>& roots) {
    if (path.empty()) return false;
    const fs::path real = realLocation(path);
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
        return !root.empty() && startsWith(real, realLocation(root));
    });
}

}  // namespace kavrin
