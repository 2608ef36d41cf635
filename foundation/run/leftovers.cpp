#include "foundation/run/leftovers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "foundation/common/absolute_path.h"
#include "foundation/common/aside_name.h"
#include "foundation/common/folded_names.h"
#include "foundation/common/rename_no_replace.h"
#include "foundation/common/strings.h"
#include "foundation/run/changed_folders.h"
#include "foundation/run/folder_locks.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMark = ".kavrin-tmp-";
constexpr std::size_t kRandomDigits = 16;
// Process ids of Linux have at most 7 digits; a few more do no harm.
constexpr std::size_t kMaxPidDigits = 10;

// The process id of a temporary name, 0 when the name has not the exact form.
pid_t ownerOf(std::string_view name) {
    if (!name.starts_with(kMark)) return 0;
    name.remove_prefix(kMark.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > kMaxPidDigits || name[0] == '0') return 0;
    const auto pid = name.substr(0, dash);
    const auto random = name.substr(dash + 1);
    if (random.size() != kRandomDigits ||
        !std::all_of(random.begin(), random.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return 0;
    long long value = 0;
    const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    if (error != std::errc() || end != pid.data() + pid.size() || value <= 0 || value > 0x7fffffff) return 0;
    return static_cast<pid_t>(value);
}

// The temporaries of this process not yet renamed into place or given up,
// by absolute path. Never destroyed: a stop may reach it while the process
// ends.
struct LiveTemporaries {
    std::mutex mutex;
    std::set<std::string> paths;
    // The folder a temporary file below a folder the run changes was made
    // in, as opened from that folder down: the file is given up there,
    // wherever another program moved that folder meanwhile.
    std::map<std::string, std::shared_ptr<const FolderBeneath>> folders;
    bool stopped = false;
    std::function<void(const fs::path&)> made;
};

LiveTemporaries& live() {
    static auto* temporaries = new LiveTemporaries;
    return *temporaries;
}

struct TemporaryProof {
    void (*made)(const fs::path&, const std::optional<FileIdentity>&) = nullptr;
    bool (*madeByKilledRun)(const fs::path&) = nullptr;
};

std::atomic<bool (*)(const fs::path&)> setAsideProof{nullptr};

TemporaryProof& proof() {
    static TemporaryProof own;
    return own;
}

std::string absoluteText(const fs::path& path) {
    if (isAbsoluteAndNormal(path.native())) return path.native();
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal().string();
}

// Makes a temporary with `create` (0 or an errno value) and lists it, in one
// step under the list's lock: a stop either comes first, and nothing is
// made, or finds the temporary listed and removes it. (Made first and listed
// after, a stop ending the process in between would leave it behind.)
int createListed(const fs::path& temp, const std::function<int()>& create,
                 const std::shared_ptr<const FolderBeneath>& folder = nullptr) {
    // Noted first: a kill right after the make leaves a noted name. A
    // folder opened already is known by the identity it was opened with.
    if (const auto made = proof().made)
        made(temp, folder ? std::optional<FileIdentity>(folder->identity()) : std::nullopt);
    auto& temporaries = live();
    std::function<void(const fs::path&)> made;
    {
        std::lock_guard lock(temporaries.mutex);
        if (temporaries.stopped) return ECANCELED;
        if (const int error = create(); error != 0) return error;
        const auto key = absoluteText(temp);
        temporaries.paths.insert(key);
        if (folder) temporaries.folders[key] = folder;
        made = temporaries.made;
    }
    if (made) made(temp);
    return 0;
}

// A listed temporary file made in a folder held open goes from that
// folder (under the list's lock): 1 when it went, 0 when it was gone or
// could not go, -1 when it was made by its path, which goes then.
int removeFromItsFolder(LiveTemporaries& temporaries, const std::string& path) {
    const auto folder = temporaries.folders.find(path);
    if (folder == temporaries.folders.end()) return -1;
    const bool gone = ::unlinkat(folder->second->fd(), fs::path(path).filename().c_str(), 0) == 0;
    temporaries.folders.erase(folder);
    return gone ? 1 : 0;
}

}  // namespace

void proveTemporariesWith(void (*made)(const fs::path&, const std::optional<FileIdentity>&),
                          bool (*madeByKilledRun)(const fs::path&)) {
    proof() = {made, madeByKilledRun};
}

void proveSetAsideWith(bool (*setAsideByInterruptedRun)(const fs::path&)) { setAsideProof = setAsideByInterruptedRun; }

std::string temporaryName() {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    // The counter keeps two names of one thread apart should the generator repeat.
    const std::uint64_t bits = random() ^ (++counter * 0x9e3779b97f4a7c15ULL);
    return fmt::format("{}{}-{:016x}", kMark, ::getpid(), bits);
}

bool isLeftoverName(std::string_view name) { return ownerOf(name) != 0; }

bool leftoverOwnerGone(std::string_view name) {
    const pid_t owner = ownerOf(name);
    if (owner == 0 || owner == ::getpid()) return false;
    // A process of another user answers EPERM: it runs.
    return ::kill(owner, 0) != 0 && errno == ESRCH;
}

int createTemporaryBeside(const fs::path& target, fs::path& temp, mode_t mode) {
    const fs::path folder = target.parent_path();
    // Below a folder the run changes, made in the folder opened from that
    // one down (never through a link that leads out of them), not by path.
    auto beneath = std::make_shared<const FolderBeneath>(folder.empty() ? fs::path(".") : folder);
    int at = AT_FDCWD;
    switch (beneath->found()) {
    case FolderBeneath::Found::Opened:
        at = beneath->fd();
        break;
    case FolderBeneath::Found::Outside:
        errno = ELOOP;
        return -1;
    case FolderBeneath::Found::Failed:
        errno = beneath->error();
        return -1;
    case FolderBeneath::Found::NotBelow:
        beneath.reset();
        break;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporaryName();
        temp = folder.empty() ? fs::path(name) : folder / name;
        int fd = -1;
        const int error = createListed(
            temp,
            [&] {
                fd = ::openat(at, at == AT_FDCWD ? temp.c_str() : name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
                return fd < 0 ? errno : 0;
            },
            beneath);
        if (error == EEXIST) continue;
        if (error != 0) {
            errno = error;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

bool createTemporaryFolderBeside(const fs::path& target, fs::path& temp, std::error_code& ec) {
    const fs::path folder = target.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporaryName();
        temp = folder.empty() ? fs::path(name) : folder / name;
        const int error = createListed(temp, [&] { return ::mkdir(temp.c_str(), 0777) != 0 ? errno : 0; });
        if (error == EEXIST) continue;
        if (error != 0) {
            ec = std::error_code(error, std::generic_category());
            return false;
        }
        ec.clear();
        return true;
    }
    ec = std::make_error_code(std::errc::file_exists);
    return false;
}

bool foldsLetterCase(const fs::path& folder) {
    fs::path at = folder;
    std::error_code ec;
    while (!fs::is_directory(fs::symlink_status(at, ec)) && at.has_relative_path()) at = at.parent_path();
    fs::path temp;
    const int fd = createTemporaryBeside(at / "name", temp);
    if (fd < 0) return false;
    ::close(fd);
    std::string turned = temp.filename().string();
    for (auto& c : turned) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    const bool folds = turned != temp.filename().string() && sameEntry(temp, temp.parent_path() / turned);
    discardTemporary(temp);
    return folds;
}

bool renameTemporary(const fs::path& temp, const std::function<bool()>& rename) {
    auto& temporaries = live();
    const std::string key = absoluteText(temp);
    std::lock_guard lock(temporaries.mutex);
    const auto found = temporaries.paths.find(key);
    if (found == temporaries.paths.end()) {
        // Removed by a stop; one never listed is renamed as asked.
        if (temporaries.stopped) {
            errno = ECANCELED;
            return false;
        }
        return rename();
    }
    if (!rename()) return false;
    temporaries.folders.erase(*found);
    temporaries.paths.erase(found);
    return true;
}

bool renameTemporaryInto(const fs::path& temp, const fs::path& target, std::error_code& ec, std::string* moved) {
    auto& temporaries = live();
    std::shared_ptr<const FolderBeneath> folder;
    {
        std::lock_guard lock(temporaries.mutex);
        if (const auto found = temporaries.folders.find(absoluteText(temp)); found != temporaries.folders.end())
            folder = found->second;
    }
    if (!folder || !besideInOneFolder(target, temp))
        return renameTemporary(temp, [&] { return renameNoReplace(temp, target, ec); });
    const std::string from = temp.filename().string(), to = target.filename().string();
    auto movedAway = [&](std::string why) {
        if (moved) *moved = std::move(why);
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        errno = ENOENT;
        return false;
    };
    return renameTemporary(temp, [&] {
        if (auto why = folder->moved(); !why.empty()) return movedAway(why);
        if (!renameNoReplaceAt(folder->fd(), from.c_str(), folder->fd(), to.c_str(), ec)) {
            // Failed as the folder went: told as the folder's move.
            if (auto why = folder->moved(); !why.empty()) return movedAway(why);
            return false;
        }
        const auto why = folder->moved();
        if (why.empty()) return true;
        std::error_code ignored;
        renameNoReplaceAt(folder->fd(), to.c_str(), folder->fd(), from.c_str(), ignored);
        return movedAway(why);
    });
}

void discardTemporary(const fs::path& temp) {
    auto& temporaries = live();
    std::lock_guard lock(temporaries.mutex);
    const auto found = temporaries.paths.find(absoluteText(temp));
    std::error_code ignored;
    if (found == temporaries.paths.end()) {
        // After a stop, a copy may have made its temporary anew under the
        // name the stop removed: one of this process's names goes again.
        if (temporaries.stopped && ownerOf(temp.filename().string()) == ::getpid()) fs::remove_all(temp, ignored);
        return;
    }
    if (removeFromItsFolder(temporaries, *found) < 0) fs::remove_all(*found, ignored);
    temporaries.paths.erase(found);
}

int removeLiveTemporaries() {
    auto& temporaries = live();
    std::lock_guard lock(temporaries.mutex);
    temporaries.stopped = true;
    int removed = 0;
    for (const auto& path : temporaries.paths) {
        // A folder still being filled by a copy may gain an entry while it
        // goes: a second try takes that too.
        std::error_code ec;
        if (const int gone = removeFromItsFolder(temporaries, path); gone >= 0) {
            removed += gone;
            continue;
        }
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (fs::remove_all(path, ec) > 0 && !ec) ++removed;
            if (!ec) break;
        }
    }
    temporaries.paths.clear();
    temporaries.folders.clear();
    return removed;
}

void watchTemporaries(std::function<void(const fs::path&)> made) {
    auto& temporaries = live();
    std::lock_guard lock(temporaries.mutex);
    temporaries.made = std::move(made);
}

bool UnremovedLeftovers::firstFailure(const fs::path& leftover) {
    std::lock_guard lock(mutex_);
    if (!told_.insert(leftover).second) return false;
    failures_.add();
    return true;
}

void UnremovedLeftovers::reset() {
    std::lock_guard lock(mutex_);
    told_.clear();
}

namespace {

enum class Leftover { No, Passed, Removed, Unremoved };

// What `entry` is, and with `remove` what became of it (the reason in `ec`).
Leftover leftoverAt(const fs::directory_entry& entry, bool remove, std::error_code& ec, bool noted = false) {
    const std::string name = entry.path().filename().string();
    // A run's lock file in a folder it changes is the locks' own business.
    if (name == FolderLockFileName) return Leftover::Passed;
    // What an interrupted run set aside, its journal kept, stays as it is.
    if (!nameBeforeAside(name).empty()) {
        const auto setAside = setAsideProof.load();
        return setAside && setAside(entry.path()) ? Leftover::Passed : Leftover::No;
    }
    if (!isLeftoverName(name)) return Leftover::No;
    // A live run's file is passed over and left to it.
    if (!leftoverOwnerGone(name)) return Leftover::Passed;
    // Of a process that is gone: a user's file like any other, unless the
    // journal of that run names it.
    const auto madeByKilledRun = proof().madeByKilledRun;
    if (!noted && (!madeByKilledRun || !madeByKilledRun(entry.path()))) return Leftover::No;
    // Another user's is left to that user's next run.
    if (!remove) return Leftover::Passed;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || info.st_uid != ::geteuid()) return Leftover::Passed;
    fs::remove_all(entry.path(), ec);
    return ec ? Leftover::Unremoved : Leftover::Removed;
}

}  // namespace

bool passOverLeftover(const fs::directory_entry& entry, bool remove, const Logger& logger,
                      UnremovedLeftovers* unremoved) {
    std::error_code ec;
    const Leftover found = leftoverAt(entry, remove, ec);
    if (found == Leftover::Unremoved && (!unremoved || unremoved->firstFailure(entry.path())))
        logger->error("can't remove {} due to {}", pathText(entry.path()), ec.message());
    else if (found == Leftover::Removed)
        logger->info("removed {}, left by an interrupted run", pathText(entry.path()));
    return found != Leftover::No;
}

bool removeLeftoverIfFree(const fs::directory_entry& entry, const Logger& logger, bool noted) {
    std::error_code ec;
    if (leftoverAt(entry, true, ec, noted) != Leftover::Removed) return false;
    logger->info("removed {}, left by an interrupted run", pathText(entry.path()));
    return true;
}

bool passOverLeftover(fs::recursive_directory_iterator& it, bool remove, const Logger& logger,
                      UnremovedLeftovers* unremoved) {
    if (!passOverLeftover(*it, remove, logger, unremoved)) return false;
    it.disable_recursion_pending();
    return true;
}

void removeLeftovers(const fs::path& folder, const Logger& logger, UnremovedLeftovers* unremoved) {
    std::error_code walkError;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, walkError);
    for (; !walkError && it != fs::recursive_directory_iterator(); it.increment(walkError))
        passOverLeftover(it, true, logger, unremoved);
}

int removeDeadLeftoverFiles(const fs::path& folder) {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!leftoverOwnerGone(name)) continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace kavrin
