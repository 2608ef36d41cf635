#include "foundation/files/interrupted_runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/archives/archive_factory.h"
#include "foundation/common/strings.h"
#include "foundation/files/same_file.h"
#include "foundation/files/user_files.h"
#include "foundation/run/leftovers.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// Whether the archive `replacement` holds every member of `old`, by size and
// CRC, each of its members read back to the CRC it lists; false for what is
// no archive or can't be read. Its state alone proves nothing: a file
// written in place at its size, its time put back, keeps it.
bool holdsEveryMember(const fs::path& old, const fs::path& replacement) {
    const auto quiet = makeNullLogger();
    auto was = createArchive(old, quiet), now = createArchive(replacement, quiet);
    if (!was || !now || !was->load() || !now->load()) return false;
    std::multiset<std::pair<std::uint64_t, std::uint32_t>> held;
    for (const auto& entry : now->getEntries()) held.emplace(entry->getSize(), entry->getCrc());
    for (const auto& entry : was->getEntries()) {
        const auto found = held.find({entry->getSize(), entry->getCrc()});
        if (found == held.end()) return false;
        held.erase(found);
    }
    return now->checkMembers();
}

struct Settlement {
    const Logger& logger;

    // The file stays under its private name, a file like any other from now
    // on (used where a set needs what it holds, backed up before it goes):
    // its note is released.
    void release(const fs::path& aside, const std::string& why) {
        logger->warn("{} was set aside by an interrupted run, and {}: it keeps that name, a file like any other "
                     "from now on",
                     pathText(aside), why);
    }

    // A note of the folder held as `fd`, at `path`.
    void putBack(int fd, const fs::path& path, const SetAsideNote& note) {
        struct stat aside {}, named {};
        if (::fstatat(fd, note.aside.c_str(), &aside, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameFileUnchanged(notedState(note), sourceStateOf(aside)))
            return;
        const fs::path asidePath = path / note.aside, place = path / note.name;
        if (::fstatat(fd, note.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
            if (note.replaced && sameFileUnchanged(notedReplacementState(note), sourceStateOf(named)))
                return finishReplacement(asidePath, place, aside);
            if (named.st_dev != aside.st_dev || named.st_ino != aside.st_ino)
                return release(asidePath, pathText(place) + " is taken");
            // The run's own second name of the file, which stands under its name.
            const auto removal = removeUserFile(asidePath, AsRead{sourceStateOf(aside), std::nullopt});
            if (removal.removed())
                logger->info("removed {}, a second name of {} that an interrupted run made", pathText(asidePath),
                             pathText(place));
            else if (removal.failed())
                release(asidePath, "can't be removed as a second name of " + pathText(place) + " due to " +
                                       removal.reason);
            return;
        }
        if (errno != ENOENT) return release(asidePath, "its name can't be looked at due to " + errorText(errno));
        std::error_code ec;
        // Never over a file another program put at the name meanwhile.
        if (renameNoReplaceAt(fd, note.aside.c_str(), fd, note.name.c_str(), ec)) {
            logger->warn("{} is back under its name: an interrupted run had set it aside as {}", pathText(place),
                         pathText(asidePath));
            return;
        }
        if (ec == std::errc::file_exists) return release(asidePath, pathText(place) + " is taken");
        release(asidePath, "can't be put back under its name due to " + ec.message());
    }

    // A replacement a kill cut short after the new file took the name: the
    // old one goes as a replaced one goes, where the new one holds all it
    // held; else it is a file of no use like any other, backed up before it
    // goes.
    void finishReplacement(const fs::path& asidePath, const fs::path& place, const struct stat& aside) {
        if (holdsEveryMember(asidePath, place)) {
            const auto removal = removeUserFile(asidePath, AsRead{sourceStateOf(aside), std::nullopt});
            if (removal.removed()) {
                logger->info("removed {}, which an interrupted run had replaced by {}", pathText(asidePath),
                             pathText(place));
                return;
            }
            if (removal.outcome == RemovalResult::Outcome::Absent) return;
        }
        logger->warn("{} was replaced by {} in an interrupted run: it keeps its name, a file like any other from now "
                     "on",
                     pathText(asidePath), pathText(place));
    }

    static std::string errorText(int error) { return std::generic_category().message(error); }
};

}  // namespace

void settleInterruptedRuns(const std::vector<fs::path>& folders, const Logger& logger) {
    Settlement settlement{logger};
    InterruptedRunJournals journals(folders);
    journals.settle({[&](int fd, const fs::path& path, const SetAsideNote& note) { settlement.putBack(fd, path, note); },
                     [&](const fs::path& temporary) {
                         // What a killed run left under the temporary names
                         // its journal notes goes now, so that the journal
                         // is settled with the rest.
                         removeLeftoverIfFree(fs::directory_entry(temporary), logger, true);
                     }},
                    logger);
}

}  // namespace kavrin
