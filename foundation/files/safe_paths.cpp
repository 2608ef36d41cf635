#include "foundation/files/safe_paths.h"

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

// Absolute and normal, links not resolved.
fs::path writtenLocation(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return withoutTrailingSeparator((ec ? path : absolute).lexically_normal());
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
    // A folder on the way cannot be read: judge by the written form.
    if (ec) return writtenLocation(path);
    return withoutTrailingSeparator(real.lexically_normal());
}

bool liesBelowByText(const fs::path& path, const fs::path& root) {
    const auto relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || relative.is_absolute()) return false;
    const auto first = *relative.begin();
    return first != ".." && first != ".";
}

bool isInsideRoots(const fs::path& path, const std::vector<fs::path>& roots) {
    return SafeRoots(roots).contains(path);
}

SafeRoots::SafeRoots(const std::vector<fs::path>& roots) {
    for (const auto& root : roots) {
        if (root.empty()) continue;
        written_.push_back(writtenLocation(root));
        real_.push_back(realLocation(root));
    }
}

bool SafeRoots::leftThroughLink(const fs::path& path) const {
    if (path.empty()) return false;
    const fs::path written = writtenLocation(path);
    const bool writtenInside =
        std::any_of(written_.begin(), written_.end(), [&](const fs::path& root) { return startsWith(written, root); });
    return writtenInside && !contains(path);
}

const char* SafeRoots::outsideReason(const fs::path& path) const {
    return leftThroughLink(path) ? kOutsideRootsReason : kPatternOutsideReason;
}

bool SafeRoots::contains(const fs::path& path) const {
    if (path.empty()) return false;
    const fs::path real = realLocation(path);
    return std::any_of(real_.begin(), real_.end(), [&](const fs::path& root) { return startsWith(real, root); });
}

void reportOutsideRoots(const Logger& logger, const std::string& path) {
    logger->warn("{} is reached through a link that leaves the given folders; it is left alone", path);
}

}  // namespace kavrin
