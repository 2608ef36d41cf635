#include "foundation/files/run_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "foundation/common/aside_name.h"
#include "foundation/common/strings.h"
#include "foundation/files/journal_format.h"
#include "foundation/files/same_file.h"
#include "foundation/run/leftovers.h"

// The later run's side of the journals: those of interrupted runs that bear
// on the folders it was given, read a note at a time and settled.
namespace kavrin {

namespace fs = std::filesystem;
using namespace journal;

namespace {

// Folders a journal kept for them names in its header; past that, it is
// read by every run that bears on its runs' folders.
constexpr std::size_t kWaitedNamed = 32;
// Folders whose state a reading keeps at once.
constexpr std::size_t kFoldersKept = 256;

// A journal of an interrupted run, open and held shared.
struct JournalFile {
    int directory = -1;
    fs::path folder;
    std::string name;
    int fd = -1;
    Header header;
    off_t body = 0;
    bool earlier = false;
};

// A folder of the journals, to be read: the user's alone, never made.
int openJournalFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) return fd;
    ::close(fd);
    return -1;
}

// The absolute folder `levels` folders above the absolute folder `path`.
std::string pathUp(const std::string& path, std::size_t levels) {
    fs::path at(path);
    if (!at.has_filename()) at = at.parent_path();
    for (std::size_t i = 0; i < levels; ++i) at = at.parent_path();
    return at.string();
}

// Where a folder noted at `path` stands now, had its collection been renamed
// or its disk mounted elsewhere: at its place below a folder the journal's
// runs changed (`held`), which the run was given, or which holds a folder it
// was given or lies in one, at another path. Found by identity: the folder
// changed and a given folder are one where one's identity is the other's or
// that of a folder above it.
std::vector<std::string> movedPlaces(const std::string& path, const std::vector<JournalFolder>& held,
                                     const std::vector<JournalFolder>& given) {
    std::vector<std::string> places;
    auto add = [&](const std::string& notedAt, const std::string& nowAt) {
        if (notedAt == nowAt || !pathWithin(path, notedAt)) return;
        const fs::path below = fs::path(path).lexically_relative(notedAt);
        const std::string place = below.empty() || below == "." ? nowAt : (fs::path(nowAt) / below).string();
        if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
    };
    for (const auto& folder : given) {
        for (const auto& changed : held) {
            if (changed.chain.empty()) continue;
            // The folder changed is the given one or lies above it.
            for (std::size_t up = 0; up < folder.chain.size(); ++up)
                if (folder.chain[up] == changed.chain.front()) add(changed.path, pathUp(folder.path, up));
            // The given folder lies above the folder changed.
            for (std::size_t up = 1; up < changed.chain.size(); ++up)
                if (changed.chain[up] == folder.chain.front()) add(pathUp(changed.path, up), folder.path);
        }
    }
    return places;
}

// Opens the folder of identity `identity` noted at `path`: there, else a
// given folder of that identity, else at its place where its collection is
// now (movedPlaces); its path then in `at`. -1 where it is none of them.
int openNotedFolder(const FileIdentity& identity, const std::string& path, const std::vector<JournalFolder>& held,
                    const std::vector<JournalFolder>& given, std::string& at) {
    auto openAt = [&](const std::string& place) {
        const int fd = ::open(place.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 && identityOfFd(fd) == identity) {
            at = place;
            return fd;
        }
        if (fd >= 0) ::close(fd);
        return -1;
    };
    if (const int fd = openAt(path); fd >= 0) return fd;
    for (const auto& folder : given)
        if (folder.chain.front() == identity)
            if (const int fd = openAt(folder.path); fd >= 0) return fd;
    for (const auto& place : movedPlaces(path, held, given))
        if (const int fd = openAt(place); fd >= 0) return fd;
    return -1;
}

// Whether a folder named in a header can be reached now, at its path or
// where its collection is now.
bool reachable(const FileIdentity& identity, const std::string& path, const std::vector<JournalFolder>& held,
               const std::vector<JournalFolder>& given) {
    std::string at;
    const int fd = openNotedFolder(identity, path, held, given, at);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// Calls `each` with every journal of an interrupted run that bears on
// `given`, held shared; it is closed after. Journals left unnamed by a
// killed maker go.
template <typename Each>
void forEachBearing(const std::vector<JournalFolder>& given, Each&& each) {
    if (given.empty()) return;
    const std::string ownName = ownJournalName();
    for (const auto& folder : journalFolders()) {
        const int directory = openJournalFolder(folder);
        if (directory < 0) continue;
        const int listingFd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* listing = listingFd < 0 ? nullptr : ::fdopendir(listingFd);
        if (!listing) {
            if (listingFd >= 0) ::close(listingFd);
            ::close(directory);
            continue;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name.starts_with(kNewMark) || name.starts_with(kEarlierNewMark)) {
                // Made by a run killed before it locked it: it holds nothing.
                const auto tail = name.substr(name.starts_with(kNewMark) ? kNewMark.size() : kEarlierNewMark.size());
                if (ownerGone(tail)) ::unlinkat(directory, entry->d_name, 0);
            } else if ((name.starts_with(kJournalMark) || name.starts_with(kEarlierMark)) && name != ownName) {
                names.emplace_back(name);
            }
        }
        ::closedir(listing);
        for (auto& name : names) {
            // Never through a link, never waiting on a FIFO.
            const int fd = ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat info {};
            // Held: a live run's. Shared, so that runs on other folders read it too.
            if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
                ::close(fd);
                continue;
            }
            JournalFile journal{directory, folder, std::move(name), fd, {}, 0, false};
            journal.earlier = journal.name.starts_with(kEarlierMark);
            std::string head(kHeaderBytes, '\0');
            ssize_t got = 0;
            do got = ::pread(fd, head.data(), head.size(), 0);
            while (got < 0 && errno == EINTR);
            head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            const auto header = journal.earlier ? std::nullopt : parseHeader(head);
            if (header) {
                journal.header = *header;
            } else {
                journal.header.any = true;
            }
            journal.body = !journal.earlier && std::string_view(head).starts_with(kMagic)
                               ? static_cast<off_t>(kHeaderBytes)
                               : 0;
            bool bears = journal.header.any ||
                         std::any_of(journal.header.held.begin(), journal.header.held.end(), [&](const auto& held) {
                             return std::any_of(given.begin(), given.end(),
                                                [&](const auto& folder) { return related(held, folder); });
                         });
            // Told already: read again only once a folder it waits for is back.
            if (bears && journal.header.told && !journal.header.waitsForMore)
                bears = std::any_of(journal.header.waited.begin(), journal.header.waited.end(),
                                    [&](const auto& waited) {
                                        return reachable(waited.first, waited.second, journal.header.held, given);
                                    });
            if (bears) each(journal);
            ::close(fd);
        }
        ::close(directory);
    }
}

std::vector<JournalFolder> givenFolders(const std::vector<fs::path>& folders) {
    std::vector<JournalFolder> given;
    for (const auto& folder : folders) {
        JournalFolder held{absoluteFolder(folder.string()), chainOfPath(folder)};
        if (!held.chain.empty()) given.push_back(std::move(held));
    }
    return given;
}

// Where a noted folder is, as a reading finds it (by its identity, at its
// path or where its collection is now): below a given folder, elsewhere, or
// nowhere.
struct FolderFound {
    enum Kind { Within, Outside, Unreachable } kind = Unreachable;
    int fd = -1;
    // Its path now.
    std::string path;
    // Past a few notes, the folder is listed once and its private names
    // kept: a name a note looks for that is not among them is not looked
    // up (a lookup of a missing name costs the system a new entry).
    int looked = 0;
    bool listed = false;
    std::set<std::string> marked;
};

// Looked up one by one before the folder is listed.
constexpr int kLookedBeforeListing = 64;

class NotedFolders {
public:
    NotedFolders(const std::vector<JournalFolder>& given, const std::vector<JournalFolder>& held)
        : given_(given), held_(held) {}
    ~NotedFolders() { clear(); }
    NotedFolders(const NotedFolders&) = delete;
    NotedFolders& operator=(const NotedFolders&) = delete;

    FolderFound& of(const FileIdentity& identity, const std::string& path) {
        // Notes of one folder come together.
        if (last_ && last_->first.first == identity && last_->first.second == path) return last_->second;
        const auto key = std::make_pair(identity, path);
        if (const auto found = known_.find(key); found != known_.end()) {
            last_ = &*found;
            return found->second;
        }
        if (known_.size() >= kFoldersKept) clear();
        FolderFound found;
        if (const int fd = openNotedFolder(identity, path, held_, given_, found.path); fd >= 0) {
            const Chain chain = chainOf(fd);
            found.fd = fd;
            found.kind = std::any_of(given_.begin(), given_.end(),
                                     [&](const JournalFolder& folder) {
                                         return std::find(chain.begin(), chain.end(), folder.chain.front()) !=
                                                chain.end();
                                     })
                             ? FolderFound::Within
                             : FolderFound::Outside;
        }
        last_ = &*known_.emplace(key, std::move(found)).first;
        return last_->second;
    }

private:
    void clear() {
        for (const auto& [key, found] : known_)
            if (found.fd >= 0) ::close(found.fd);
        known_.clear();
        last_ = nullptr;
    }
    const std::vector<JournalFolder>& given_;
    const std::vector<JournalFolder>& held_;
    std::map<std::pair<FileIdentity, std::string>, FolderFound> known_;
    std::pair<const std::pair<FileIdentity, std::string>, FolderFound>* last_ = nullptr;
};

// Whether `name` is borne in the folder found, its status then in `info`.
bool bearsName(FolderFound& folder, const std::string& name, struct stat& info) {
    if (!folder.listed && ++folder.looked > kLookedBeforeListing) {
        const int fd = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd)) {
            while (const dirent* entry = ::readdir(listing))
                if (!nameBeforeAside(entry->d_name).empty() || isLeftoverName(entry->d_name))
                    folder.marked.emplace(entry->d_name);
            ::closedir(listing);
            folder.listed = true;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    if (folder.listed && !folder.marked.count(name)) return false;
    return ::fstatat(folder.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// The folders a journal waits for, and whether a note of one was seen.
struct Waiting {
    std::map<std::pair<FileIdentity, std::string>, long long> notes;
    bool more = false;
    bool any() const {
        return more || std::any_of(notes.begin(), notes.end(), [](const auto& note) { return note.second > 0; });
    }
};

// Writes a journal kept for the folders it waits for alone: the header
// names them, told, and the notes are those of folders that can't be
// reached. It takes the place of `journal` (held exclusively).
bool keepForWaited(JournalFile& journal, const Waiting& waiting, NotedFolders& folders) {
    Header header;
    header.any = journal.header.any;
    header.held = journal.header.held;
    header.told = true;
    header.waitsForMore = waiting.more;
    for (const auto& [key, count] : waiting.notes) {
        if (count <= 0) continue;
        if (header.waited.size() == kWaitedNamed) {
            header.waitsForMore = true;
            break;
        }
        header.waited.push_back(key);
    }
    std::random_device random;
    const std::string tail = fmt::format("{}-{:08x}{:08x}", ::getpid(), random(), random());
    const std::string fresh = std::string(kNewMark) + tail, named = std::string(kJournalMark) + tail;
    const int fd = ::openat(journal.directory, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text = render(header);
    bool written = true;
    const bool read = forEachLine(journal.fd, journal.body, [&](std::string_view line) {
        if (!written) return;
        char sign = 0;
        SetAsideNote note;
        if (!parse(line, sign, note) || folders.of(note.folder, note.folderPath).kind != FolderFound::Unreachable)
            return;
        text.append(line);
        text += '\n';
        if (text.size() >= (1u << 20)) {
            written = writeAll(fd, text);
            text.clear();
        }
    });
    // Not synced: lost to a power cut, what it notes is a user's file like
    // any other.
    written = written && read && writeAll(fd, text) &&
              ::renameat(journal.directory, fresh.c_str(), journal.directory, named.c_str()) == 0;
    if (!written) {
        ::unlinkat(journal.directory, fresh.c_str(), 0);
        ::close(fd);
        return false;
    }
    ::unlinkat(journal.directory, journal.name.c_str(), 0);
    ::close(fd);
    return true;
}

std::string waitedText(const Waiting& waiting) {
    std::vector<std::string> shown;
    std::size_t more = waiting.more ? 1 : 0;
    for (const auto& [key, count] : waiting.notes) {
        if (count <= 0) continue;
        if (shown.size() < 5)
            shown.push_back(pathText(key.second));
        else
            ++more;
    }
    std::string text;
    for (std::size_t i = 0; i < shown.size(); ++i) text += (i == 0 ? "" : ", ") + shown[i];
    if (more > 0) text += waiting.more ? " and more" : fmt::format(" and {} more", more);
    return text;
}

}  // namespace

InterruptedRunJournals::InterruptedRunJournals(const std::vector<fs::path>& folders) : folders_(folders) {}

void InterruptedRunJournals::settle(const Acts& acts, const Logger& logger) {
    const auto given = givenFolders(folders_);
    // The journals told this run, and the folders they wait for: one line.
    std::vector<fs::path> told;
    Waiting waitedFor;
    forEachBearing(given, [&](JournalFile& journal) {
        NotedFolders folders(given, journal.header.held);
        // The notes whose files bear their private names in the given
        // folders, by their lines: only files that are there.
        std::multimap<std::string, SetAsideNote> found;
        std::vector<fs::path> temporaries;
        // Files aside in folders this run was not given, which keep the
        // journal for a run that is.
        bool elsewhere = false;
        Waiting waiting;
        const bool read = forEachLine(journal.fd, journal.body, [&](std::string_view line) {
            char sign = 0;
            SetAsideNote note;
            FileIdentity folderIdentity;
            std::string folderPath, name;
            struct stat info {};
            if (parseTemporary(line, folderIdentity, folderPath, name)) {
                auto& folder = folders.of(folderIdentity, folderPath);
                // A temporary whose folder can't be reached is only a copy:
                // found later, unnoted, it is a user's file like any other,
                // backed up before it goes.
                if (folder.kind == FolderFound::Unreachable || !bearsName(folder, name, info)) return;
                if (folder.kind == FolderFound::Within)
                    temporaries.push_back(fs::path(folder.path) / name);
                else
                    elsewhere = true;
                return;
            }
            if (!parse(line, sign, note)) return;
            auto& folder = folders.of(note.folder, note.folderPath);
            if (folder.kind == FolderFound::Unreachable) {
                auto key = std::make_pair(note.folder, note.folderPath);
                if (const auto known = waiting.notes.find(key); known != waiting.notes.end())
                    known->second += sign == '+' ? 1 : -1;
                else if (sign == '+' && waiting.notes.size() < (1u << 16))
                    waiting.notes.emplace(std::move(key), 1);
                else if (sign == '+')
                    waiting.more = true;
                return;
            }
            const std::string text(line.substr(2));
            if (sign == '-') {
                if (const auto known = found.find(text); known != found.end()) found.erase(known);
                return;
            }
            if (!bearsName(folder, note.aside, info) || !sameFileUnchanged(notedState(note), sourceStateOf(info)))
                return;
            if (folder.kind == FolderFound::Within) {
                // Acted on where the folder is now.
                note.folderPath = folder.path;
                found.emplace(text, std::move(note));
            }
            else
                elsewhere = true;
        });
        if (!read) return;
        for (const auto& [line, note] : found) {
            const int fd = ::open(note.folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) continue;
            if (identityOfFd(fd) == note.folder) acts.setAside(fd, note.folderPath, note);
            ::close(fd);
        }
        for (const auto& temporary : temporaries) acts.temporary(temporary);
        if (elsewhere) return;
        if (!waiting.any()) {
            ::unlinkat(journal.directory, journal.name.c_str(), 0);
            return;
        }
        // Its files lie only where no run can reach them now: told once,
        // and kept for those folders alone. Another run reading it as well
        // leaves that to this one, or this one to it.
        if (::flock(journal.fd, LOCK_EX | LOCK_NB) != 0) return;
        if (keepForWaited(journal, waiting, folders) && !journal.header.told) {
            told.push_back(journal.folder / journal.name);
            waitedFor.more = waitedFor.more || waiting.more;
            for (const auto& [key, count] : waiting.notes)
                if (count > 0) waitedFor.notes[key] = 1;
        }
    });
    if (told.size() == 1)
        logger->warn("{} of an interrupted run is kept for {}, which can't be reached: what it set aside there goes "
                     "back under its name once they can",
                     pathText(told.front()), waitedText(waitedFor));
    else if (told.size() > 1)
        logger->warn("{} journals of interrupted runs in {} are kept for {}, which can't be reached: what they set "
                     "aside there goes back under its name once they can",
                     told.size(), pathText(told.front().parent_path()), waitedText(waitedFor));
}

bool InterruptedRunJournals::namesTemporary(const FileIdentity& folder, const std::string& name) {
    bool named = false;
    forEachBearing(givenFolders(folders_), [&](JournalFile& journal) {
        if (named) return;
        forEachLine(journal.fd, journal.body, [&](std::string_view line) {
            FileIdentity noted;
            std::string folderPath, noted_name;
            if (!named && parseTemporary(line, noted, folderPath, noted_name) && noted == folder && noted_name == name)
                named = true;
        });
    });
    return named;
}

bool InterruptedRunJournals::notesAside(const FileIdentity& folder, const std::string& aside,
                                        const SourceState& state) {
    bool noted = false;
    forEachBearing(givenFolders(folders_), [&](JournalFile& journal) {
        if (noted) return;
        // The notes of the file, by their lines, less those withdrawn.
        std::multiset<std::string> live;
        forEachLine(journal.fd, journal.body, [&](std::string_view line) {
            char sign = 0;
            SetAsideNote note;
            if (!parse(line, sign, note) || note.folder != folder || note.aside != aside) return;
            const std::string text(line.substr(2));
            if (sign == '-') {
                if (const auto known = live.find(text); known != live.end()) live.erase(known);
            } else if (sameFileUnchanged(notedState(note), state)) {
                live.insert(text);
            }
        });
        noted = !live.empty();
    });
    return noted;
}

}  // namespace kavrin
