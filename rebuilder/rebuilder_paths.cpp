// The folders of a rebuild: made absolute and kept apart, so that a rebuild
// never reads what it writes, writes into its own temporary folder or backs
// up into a source.
#include <filesystem>
#include <system_error>

#include "foundation/common/absolute_path.h"
#include "foundation/common/folder_identity.h"
#include "foundation/common/strings.h"
#include "foundation/settings/settings.h"
#include "model/view_builder.h"
#include "rebuilder/rebuilder.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// What to do, as the rebuild would back up into a folder it reads from.
constexpr const char* OwnBackupFolder =
    "give the backup path a folder of its own, outside the sources: a rebuild keeps there what it replaces or "
    "removes";

}  // namespace

bool Rebuilder::setPaths(const std::vector<std::string>& sourceTexts, const std::string& destinationText,
                         const std::string& backupText, const fs::path& startFolder) {
    auto log = getLogger();
    // What beginAhead started reads the paths and holds the old folders: it
    // ends before they change, and the run locks and lists the new ones.
    headStart.reset();
    // The mounts and the folders as they are now, looked up once for every
    // test below.
    const FolderSnapshot folders;
    try {
        sourcePaths.clear();
        for (const auto& text : sourceTexts)
            if (!text.empty()) sourcePaths.push_back(makeAbsolute(text, startFolder));
        // A folder given twice is read once, with "-r" as without.
        takeEachPlaceOnce(sourcePaths, &folders);
        backupPath = makeAbsolute(backupText, startFolder);
        if (const std::string problem = folderProblem(backupPath); !problem.empty()) {
            log->error("rebuilder backup path {} {}", pathText(backupPath), problem);
            return false;
        }
        destination = makeAbsolute(destinationText, startFolder);
        for (const auto& source : sourcePaths) {
            if (folders.same(source, backupPath)) {
                // The backup path named, with the words typed, however it
                // reaches the same folder (the same words, a link).
                log->error("rebuilder source path {} matches backup path {}; {}", pathText(source),
                           pathAsGiven(backupPath, backupText), OwnBackupFolder);
                return false;
            }
            // A source that can't be read would be taken for an empty one.
            if (const std::string problem = folderReadProblem(source); !problem.empty()) {
                log->error("rebuilder source {} {}", pathText(source), problem);
                return false;
            }
        }
        const fs::path temp = settings->getTempFolder(toolName, log, "");
        // Members are unpacked into a folder of the run's own, or nowhere:
        // the run changes nothing without one.
        if (temp.empty()) {
            log->error("rebuilder can't run without a temporary folder: set \"TempFolder\" or TMPDIR to a folder "
                       "that can be written");
            return false;
        }
        for (const auto& source : sourcePaths) {
            if (folders.inside(temp, source)) {
                log->error("temporary path {} can't be a subfolder of rebuilder source path {}", pathText(temp),
                           pathText(source));
                return false;
            }
            if (folders.inside(source, temp)) {
                log->error("temporary path {} can't be a parent folder of rebuilder source path {}", pathText(temp),
                           pathText(source));
                return false;
            }
        }
        if (folders.inside(temp, destination)) {
            log->error("temporary path {} can't be a subfolder of rebuilder destination path {}", pathText(temp),
                       pathText(destination));
            return false;
        }
        if (folders.inside(destination, temp)) {
            log->error("temporary path {} can't be a parent folder of rebuilder destination path {}", pathText(temp),
                       pathText(destination));
            return false;
        }
        for (const auto& source : sourcePaths) {
            if (folders.inside(backupPath, source)) {
                log->error("rebuilder backup path {} can't be a subfolder of rebuilder source path {}",
                           pathText(backupPath), pathText(source));
                return false;
            }
        }
        // A member backed up before its replacement would land in the very
        // set it was taken from, or be taken for a set itself.
        if (folders.inside(destination, backupPath) || folders.inside(backupPath, destination)) {
            log->error("rebuilder destination {} can't be, contain or lie inside rebuilder backup path {}",
                       pathText(destination), pathText(backupPath));
            return false;
        }
        // A missing destination is made once the run is sure to go on: a
        // refused run makes nothing.
        if (fs::exists(destination) && !fs::is_directory(destination)) {
            log->error("rebuilder destination {} is not a folder", pathText(destination));
            return false;
        }
        // The destination's own sets must never be read as sources: in delete
        // mode they would be removed as used. This holds for a flat walk too.
        for (const auto& source : sourcePaths) {
            if (folders.inside(destination, source)) {
                if (recursive)
                    log->error("rebuilder destination {} can't be a subfolder of rebuilder source {} when "
                               "rebuilding recursively",
                               pathText(destination), pathText(source));
                else
                    log->error("rebuilder destination {} can't be a subfolder of rebuilder source {}",
                               pathText(destination), pathText(source));
                return false;
            }
            if (folders.inside(source, destination)) {
                log->error("rebuilder source {} can't be a subfolder of rebuilder destination {}", pathText(source),
                           pathText(destination));
                return false;
            }
        }
        if (recursive) {
            for (std::size_t i = 0; i < sourcePaths.size(); ++i)
                for (std::size_t j = 0; j < sourcePaths.size(); ++j)
                    if (i != j && folders.inside(sourcePaths[j], sourcePaths[i])) {
                        log->error("rebuilder source path {} can't be a subfolder of rebuilder source path {}",
                                   pathText(sourcePaths[j]), pathText(sourcePaths[i]));
                        return false;
                    }
        }
        return checkPaths();
    } catch (const fs::filesystem_error& error) {
        log->error("{}", absolutePathError(error));
        return false;
    }
}

RunOutcome Rebuilder::checkAhead(const std::string& patternText, const fs::path& datfile) {
    if (const auto outside = patternLeavesRoot(patternText, destination, datfile)) {
        getLogger()->error("the pattern {} puts the sets in {}, outside the rebuilder destination {}; nothing was "
                           "written",
                           patternText, pathText(*outside), pathText(destination));
        return RunOutcome::PathsRefused;
    }
    return RunOutcome::Ran;
}

// Options that can't go together are refused before anything is touched.
bool Rebuilder::checkPaths() {
    auto log = getLogger();
    if (deleteSources && linkMode == LinkMode::Sym) {
        log->error("symbolic links can't be combined with deleting sources: every link would lead to a removed file");
        return false;
    }
    return true;
}

}  // namespace kavrin
