#include "foundation/common/folder_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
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
                          fs::path(unescapeMountPath(root)).lexically_normal(),
                          fs::path(unescapeMountPath(point)).lexically_normal()});
    }
    return mounts;
}

// `base` joined with a relative part that may be empty or ".".
fs::path joined(const fs::path& base, const fs::path& relative) {
    if (relative.empty() || relative == ".") return base;
    return (base / relative).lexically_normal();
}

bool isRoot(const fs::path& path) { return path.empty() || path.parent_path() == path; }

// The nearest folder of a path that exists: the path itself, or the folder
// above what is still missing. A symbolic link whose target is missing
// stands for its target, not for the folder it lies in.
fs::path nearestExisting(const fs::path& path) {
    std::error_code ec;
    fs::path at = path;
    int links = 0;
    while (!at.empty()) {
        if (fs::exists(at, ec)) return at;
        if (fs::is_symlink(fs::symlink_status(at, ec)) && links++ < 40) {
            const fs::path target = fs::read_symlink(at, ec);
            if (!ec && !target.empty()) {
                at = target.is_absolute() ? target.lexically_normal() : joined(at.parent_path(), target);
                if (at.has_relative_path() && !at.has_filename()) at = at.parent_path();
                continue;
            }
        }
        if (isRoot(at)) return {};
        at = at.parent_path();
    }
    return at;
}

}  // namespace

struct FolderSnapshot::State {
    std::vector<Mount> mounts;
    // The mount seen at each mount point: the last one mounted there.
    std::unordered_map<std::string, const Mount*> shownAt;
    // Every mount by its file system and the folder of it that it shows.
    std::map<std::pair<dev_t, std::string>, std::vector<const Mount*>> byRoot;

    std::mutex mutex;
    std::unordered_map<std::string, std::optional<FileIdentity>> identities;
    std::unordered_map<std::string, std::vector<fs::path>> otherPlaces;
    std::unordered_map<std::string, std::set<FileIdentity>> lineages;
    std::unordered_map<std::string, const std::set<FileIdentity>*> lineagesAsked;

    std::optional<FileIdentity> identityOf(const fs::path& path) {
        auto [at, fresh] = identities.try_emplace(path.string());
        if (fresh) at->second = fileIdentity(path);
        return at->second;
    }

    // Every other place where the existing folder `real` (no links in it)
    // can be reached: below each mount of its file system that shows it or
    // a folder above it. A bind mount of a folder shows it inside another;
    // a bind mount's own folder lies where the file system shows it in full.
    // A file is taken where a bind mount of it shows it from, not where it
    // is bound alone: what a removal makes of that is the removal's rule.
    const std::vector<fs::path>& placesOf(const fs::path& real) {
        auto [known, fresh] = otherPlaces.try_emplace(real.string());
        if (!fresh) return known->second;
        const Mount* holder = nullptr;
        for (fs::path at = real;; at = at.parent_path()) {
            if (auto shown = shownAt.find(at.string()); shown != shownAt.end()) {
                holder = shown->second;
                break;
            }
            if (isRoot(at)) break;
        }
        if (!holder) return known->second;
        const fs::path inFileSystem = joined(holder->root, real.lexically_relative(holder->point));
        const auto identity = identityOf(real);
        std::vector<fs::path> places;
        for (fs::path shownRoot = inFileSystem;; shownRoot = shownRoot.parent_path()) {
            if (auto mounts = byRoot.find({holder->device, shownRoot.string()}); mounts != byRoot.end()) {
                for (const Mount* mount : mounts->second) {
                    const fs::path place = joined(mount->point, inFileSystem.lexically_relative(shownRoot));
                    // A place hidden by a later mount shows something else.
                    if (place != real && identityOf(place) == identity) places.push_back(place);
                }
            }
            if (isRoot(shownRoot)) break;
        }
        // The map's references stay valid as it grows.
        known = otherPlaces.find(real.string());
        known->second = std::move(places);
        return known->second;
    }

    // Where an existing path really is: the real place of its folder, looked
    // up once for all the names in it, with its own name unless that is a
    // link (then resolved in full).
    std::unordered_map<std::string, fs::path> realFolders;
    fs::path realPlace(const fs::path& path, std::error_code& ec) {
        const fs::path name = path.filename();
        if (!path.is_absolute() || name.empty() || name == "." || name == "..") return fs::canonical(path, ec);
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            ec.assign(errno, std::generic_category());
            return {};
        }
        if (S_ISLNK(info.st_mode)) return fs::canonical(path, ec);
        const fs::path parent = path.parent_path();
        if (auto known = realFolders.find(parent.string()); known != realFolders.end()) return known->second / name;
        fs::path real = fs::canonical(parent, ec);
        if (ec) return {};
        realFolders.emplace(parent.string(), real);
        return real / name;
    }

    // The identities of an existing folder and of every folder above it,
    // at each of its places.
    void addLineage(const fs::path& folder, std::set<FileIdentity>& out, std::set<fs::path>& walked, int depth) {
        std::error_code ec;
        const fs::path real = realPlace(folder, ec);
        if (ec || !walked.insert(real).second) return;
        for (fs::path at = real;; at = at.parent_path()) {
            if (const auto identity = identityOf(at)) {
                if (!out.insert(*identity).second && at != real) break;  // known from here up
                // Bounded: one bind mount seldom shows another.
                if (depth < 8 && (at != real || fs::is_directory(at, ec) || shownAt.count(at.string())))
                    for (const auto& place : placesOf(at)) addLineage(place, out, walked, depth + 1);
            }
            if (isRoot(at)) break;
        }
    }

    const std::set<FileIdentity>& lineageOf(const fs::path& path) {
        static const std::set<FileIdentity> none;
        // The files of one folder ask for it again and again: each existing
        // path is looked up once in a snapshot. The map's nodes stay put.
        if (auto asked = lineagesAsked.find(path.string()); asked != lineagesAsked.end()) return *asked->second;
        const fs::path existing = nearestExisting(path);
        if (existing.empty()) return none;
        auto [known, fresh] = lineages.try_emplace(existing.string());
        if (fresh) {
            std::set<fs::path> walked;
            std::set<FileIdentity> lineage;
            addLineage(existing, lineage, walked, 0);
            known = lineages.find(existing.string());
            known->second = std::move(lineage);
        }
        // What is still missing is looked for again: it may be made meanwhile.
        if (existing == path) lineagesAsked[path.string()] = &known->second;
        return known->second;
    }
};

std::vector<fs::path> mountPoints() {
    std::vector<fs::path> points;
    for (const auto& mount : readMounts()) points.push_back(mount.point);
    return points;
}

std::optional<FileIdentity> fileIdentity(const fs::path& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

namespace {

// The folder's problem as folderProblem tells it; `unreachable` begins the
// text of a stat that fails for another reason than a missing name.
std::string folderStatProblem(const fs::path& folder, const char* unreachable) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return "does not exist";
        return std::string(unreachable) + std::strerror(errno);
    }
    return S_ISDIR(info.st_mode) ? std::string() : std::string("is not a folder");
}

}  // namespace

std::string folderProblem(const fs::path& folder) { return folderStatProblem(folder, "can't be reached due to "); }

std::string folderReadProblem(const fs::path& folder) {
    auto cantRead = [](int error) {
        std::string text = "can't be read due to ";
        text += std::strerror(error);
        return text;
    };
    if (std::string problem = folderStatProblem(folder, "can't be read due to "); !problem.empty()) return problem;
    // Listed for its files, entered for what they are.
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return cantRead(errno);
    ::closedir(listing);
    if (::faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) != 0) return cantRead(errno);
    return {};
}

FolderSnapshot::FolderSnapshot() : state_(std::make_unique<State>()) {
    state_->mounts = readMounts();
    for (const auto& mount : state_->mounts) {
        state_->shownAt[mount.point.string()] = &mount;
        state_->byRoot[{mount.device, mount.root.string()}].push_back(&mount);
    }
}

FolderSnapshot::~FolderSnapshot() = default;

std::optional<FileIdentity> FolderSnapshot::identity(const fs::path& path) const {
    std::lock_guard lock(state_->mutex);
    return state_->identityOf(path);
}

std::set<FileIdentity> FolderSnapshot::lineage(const fs::path& path) const {
    std::lock_guard lock(state_->mutex);
    return state_->lineageOf(path);
}

bool FolderSnapshot::inside(const fs::path& inner, const fs::path& outer) const {
    if (!outer.empty() && liesInsideFolder(inner, outer)) return true;
    std::lock_guard lock(state_->mutex);
    const auto identity = state_->identityOf(outer);
    return identity && state_->lineageOf(inner).count(*identity) != 0;
}

bool FolderSnapshot::same(const fs::path& a, const fs::path& b) const {
    if (a == b) return true;
    std::lock_guard lock(state_->mutex);
    const auto first = state_->identityOf(a);
    return first && first == state_->identityOf(b);
}

FolderIdentities::FolderIdentities(const std::vector<fs::path>& folders, std::shared_ptr<const FolderSnapshot> snapshot)
    : written_(folders), snapshot_(std::move(snapshot)) {
    if (!snapshot_) snapshot_ = std::make_shared<const FolderSnapshot>();
    for (const auto& folder : folders)
        if (const auto identity = snapshot_->identity(folder)) identities_.insert(*identity);
}

bool FolderIdentities::contains(const fs::path& path) const {
    for (const auto& folder : written_)
        if (!folder.empty() && liesInsideFolder(path, folder)) return true;
    if (identities_.empty()) return false;
    for (const auto& identity : snapshot_->lineage(path))
        if (identities_.count(identity)) return true;
    return false;
}

bool sameOrInsideFolder(const fs::path& inner, const fs::path& outer) { return FolderSnapshot().inside(inner, outer); }

bool samePlace(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    const auto first = fileIdentity(a);
    return first && first == fileIdentity(b);
}

void takeEachPlaceOnce(std::vector<fs::path>& paths, const FolderSnapshot* folders) {
    auto same = [&](const fs::path& a, const fs::path& b) { return folders ? folders->same(a, b) : samePlace(a, b); };
    std::vector<fs::path> once;
    for (auto& path : paths)
        if (std::none_of(once.begin(), once.end(), [&](const fs::path& kept) { return same(kept, path); }))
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
