#include "foundation/common/folder_identity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/common/strings.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// One line of /proc/self/mountinfo: the file system's device, the folder of
// it that is shown, and where.
struct Mount {
    dev_t device = 0;
    fs::path root;
    fs::path point;
};

}  // namespace

struct FolderIdentities::MountTable {
    std::vector<Mount> mounts;
};

namespace {

// Mount paths escape blanks, tabs, newlines and backslashes as "\ooo".
std::string unescapeMountPath(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::vector<Mount> readMounts() {
    std::vector<Mount> mounts;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
        const auto colon = numbers.find(':');
        if (colon == std::string::npos) continue;
        int major = 0, minor = 0;
        if (!textToInt(numbers.substr(0, colon), major) || !textToInt(numbers.substr(colon + 1), minor)) continue;
        mounts.push_back({makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor)),
                          unescapeMountPath(root), unescapeMountPath(point)});
    }
    return mounts;
}

// Where else the folder shown at the mount point `point` can be reached:
// below a mount of the same file system that shows a folder above it. A
// bind mount's parent is where it was mounted, not above the folder it shows.
std::vector<fs::path> otherPlaces(const fs::path& point, const std::vector<Mount>& mounts) {
    const Mount* shown = nullptr;
    // The last mount at a point is the one seen there.
    for (const auto& mount : mounts)
        if (mount.point == point) shown = &mount;
    if (!shown || shown->root == shown->root.root_path()) return {};
    std::vector<fs::path> places;
    for (const auto& mount : mounts) {
        if (&mount == shown || mount.device != shown->device || !liesInsideFolder(shown->root, mount.root)) continue;
        const fs::path place = (mount.point / shown->root.lexically_relative(mount.root)).lexically_normal();
        if (place != point) places.push_back(place);
    }
    return places;
}

// The identities of a folder that exists and of every folder above it.
void addLineage(const fs::path& folder, std::set<FileIdentity>& out, const std::vector<Mount>& mounts, int depth) {
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    if (ec) return;
    for (fs::path at = real;; at = at.parent_path()) {
        if (const auto identity = fileIdentity(at)) {
            if (!out.insert(*identity).second && at != real) break;  // known from here up
            // Bounded: one bind mount seldom shows another.
            if (depth < 8)
                for (const auto& place : otherPlaces(at, mounts))
                    if (fileIdentity(place) == identity) addLineage(place, out, mounts, depth + 1);
        }
        if (at == at.root_path() || at.parent_path() == at) break;
    }
}

// The nearest folder of a path that exists: the path itself, or the folder
// above what is still missing.
fs::path nearestExisting(const fs::path& path) {
    std::error_code ec;
    fs::path at = path;
    while (!at.empty() && !fs::exists(at, ec)) {
        if (at.parent_path() == at) return {};
        at = at.parent_path();
    }
    return at;
}

}  // namespace

std::optional<FileIdentity> fileIdentity(const fs::path& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

FolderIdentities::FolderIdentities(const std::vector<fs::path>& folders) : written_(folders) {
    for (const auto& folder : folders)
        if (const auto identity = fileIdentity(folder)) identities_.insert(*identity);
}

bool FolderIdentities::contains(const fs::path& path) const {
    for (const auto& folder : written_)
        if (!folder.empty() && liesInsideFolder(path, folder)) return true;
    if (identities_.empty()) return false;
    const fs::path existing = nearestExisting(path);
    if (existing.empty()) return false;
    // Read once: the mounts seldom change during a run's checks.
    if (!mounts_) mounts_ = std::make_shared<MountTable>(MountTable{readMounts()});
    std::set<FileIdentity> lineage;
    addLineage(existing, lineage, mounts_->mounts, 0);
    for (const auto& identity : lineage)
        if (identities_.count(identity)) return true;
    return false;
}

bool sameOrInsideFolder(const fs::path& inner, const fs::path& outer) {
    return FolderIdentities({outer}).contains(inner);
}

bool samePlace(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    const auto first = fileIdentity(a);
    return first && first == fileIdentity(b);
}

void takeEachPlaceOnce(std::vector<fs::path>& paths) {
    std::vector<fs::path> once;
    for (auto& path : paths)
        if (std::none_of(once.begin(), once.end(), [&](const fs::path& kept) { return samePlace(kept, path); }))
            once.push_back(std::move(path));
    paths = std::move(once);
}

bool sameDirectoryEntry(const fs::path& removed, const fs::path& kept) {
    struct stat gone {}, stays {};
    if (::stat(removed.c_str(), &gone) != 0 || ::stat(kept.c_str(), &stays) != 0) return false;
    if (gone.st_dev != stays.st_dev || gone.st_ino != stays.st_ino) return false;
    // The file's only name, whichever way it is reached.
    if (gone.st_nlink <= 1) return true;
    return removed.filename() == kept.filename() && samePlace(removed.parent_path(), kept.parent_path());
}

}  // namespace kavrin
