#include <algorithm>
#include <filesystem>
#include <system_error>

#include "foundation/common/absolute_path.h"
#include "foundation/common/folder_identity.h"
#include "foundation/common/strings.h"
#include "foundation/settings/settings.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> absolutePaths(const std::vector<std::string>& texts, const fs::path& startFolder) {
    std::vector<fs::path> out;
    for (auto& t : texts)
        if (!t.empty()) out.push_back(makeAbsolute(t, startFolder));
    return out;
}

// One folder given twice, however written, is walked once.
void sortUnique(std::vector<fs::path>& paths, const FolderSnapshot& folders) {
    std::sort(paths.begin(), paths.end());
    takeEachPlaceOnce(paths, &folders);
}

constexpr const char* OwnBackupFolder =
    "give the backup path a folder of its own, outside the rom, sample and add paths: a fix moves there what it "
    "takes out of them";

}  // namespace

bool Scanner::setPaths(const std::vector<std::string>& romPathTexts, const std::vector<std::string>& samplePathTexts,
                       const std::string& backupPathText, const std::vector<std::string>& addPathTexts,
                       const fs::path& startFolder) {
    auto log = getLogger();
    // The mounts and the folders as they are now, looked up once for every
    // test below.
    const FolderSnapshot folders;
    try {
        romPaths = absolutePaths(romPathTexts, startFolder);
        samplePaths = absolutePaths(samplePathTexts, startFolder);
        addPaths = absolutePaths(addPathTexts, startFolder);
        sortUnique(romPaths, folders);
        sortUnique(samplePaths, folders);
        // Searched in the order given.
        takeEachPlaceOnce(addPaths, &folders);
        backupPath = makeAbsolute(backupPathText, startFolder);
    } catch (const fs::filesystem_error& error) {
        log->error("{}", absolutePathError(error));
        return false;
    }

    // A folder on the way its user can't enter is no missing folder.
    if (const std::string problem = folderProblem(backupPath); !problem.empty()) {
        log->error("scanner backup path {} {}", backupPath.string(), problem);
        return false;
    }

    struct Kind {
        const std::vector<fs::path>& paths;
        const char* name;
        const char* nestedMessage;
    };
    const Kind kinds[] = {
        {romPaths, "rom", "scanner rom path {} can't be a subfolder of scanner rom path {}"},
        {samplePaths, "sample", "scanner sample path {} can't be a subfolder of scanner sample paths {}"},
        {addPaths, "add", "scanner add path {} can't be a subfolder of scanner add paths {}"}};
    for (auto& kind : kinds) {
        for (auto& p : kind.paths) {
            if (folders.same(p, backupPath)) {
                // The backup path named, with the words typed, however it
                // reaches the same folder (the same words, a link). What to
                // do, as the fix would move files of the collection within it.
                log->error("scanner {} path {} matches backup path {}; {}", kind.name, p.string(),
                           pathAsGiven(backupPath, backupPathText), OwnBackupFolder);
                return false;
            }
            // A folder that can't be read would be taken for an empty one.
            if (const std::string problem = folderReadProblem(p); !problem.empty()) {
                log->error("scanner {} path {} {}", kind.name, p.string(), problem);
                return false;
            }
        }
    }
    for (auto& kind : kinds) {
        for (std::size_t i = 0; i < kind.paths.size(); ++i) {
            for (std::size_t j = 0; j < kind.paths.size(); ++j) {
                if (i != j && folders.inside(kind.paths[j], kind.paths[i])) {
                    log->error(fmt::runtime(kind.nestedMessage), kind.paths[j].string(), kind.paths[i].string());
                    return false;
                }
            }
        }
    }

    auto tempFolder = settings->getTempFolder(ModuleScanner, log, "");

    // The backup path and the temporary folder stay out of the folders that
    // are walked; add paths are only kept apart from the backup path.
    auto keepApart = [&](const std::vector<fs::path>& paths, const char* kind, bool fromTemp) {
        for (auto& p : paths) {
            if (folders.inside(backupPath, p)) {
                log->error("scanner backup path {} can't be a subfolder of scanner {} path {}", backupPath.string(),
                           kind, p.string());
                return false;
            }
            if (!fromTemp) continue;
            if (folders.inside(tempFolder, p)) {
                log->error("temporary path {} can't be a subfolder of scanner {} path {}", tempFolder.string(), kind,
                           p.string());
                return false;
            }
            if (folders.inside(p, tempFolder)) {
                log->error("temporary path {} can't be a parent folder of scanner {} path {}", tempFolder.string(),
                           kind, p.string());
                return false;
            }
        }
        return true;
    };
    if (!keepApart(samplePaths, "sample", true) || !keepApart(addPaths, "add", false) ||
        !keepApart(romPaths, "rom", true))
        return false;
    // Nor does the backup path hold the collection, whose files it may serve
    // as add-path sources.
    for (const auto* paths : {&romPaths, &samplePaths}) {
        for (const auto& p : *paths) {
            if (folders.inside(p, backupPath)) {
                log->error("scanner {} path {} can't be a subfolder of scanner backup path {}",
                           paths == &romPaths ? "rom" : "sample", p.string(), backupPath.string());
                return false;
            }
        }
    }

    struct Pair {
        const std::vector<fs::path>& outer;
        const char* outerName;
        const std::vector<fs::path>& inner;
        const char* innerName;
    };
    const Pair pairs[] = {{addPaths, "add", romPaths, "rom"},
                          {samplePaths, "sample", romPaths, "rom"},
                          {addPaths, "add", samplePaths, "sample"},
                          {romPaths, "rom", samplePaths, "sample"},
                          // Files of the rom and sample paths are never add-path
                          // sources, which "--ar" removes without a backup.
                          {romPaths, "rom", addPaths, "add"},
                          {samplePaths, "sample", addPaths, "add"}};
    for (auto& pair : pairs) {
        for (auto& o : pair.outer) {
            for (auto& in : pair.inner) {
                if (folders.same(in, o)) {
                    log->error("scanner {} path {} is also given as scanner {} path {}", pair.innerName, in.string(),
                               pair.outerName, o.string());
                    return false;
                }
                if (folders.inside(in, o)) {
                    log->error("scanner {} path {} can't be a subfolder of scanner {} path {}", pair.innerName,
                               in.string(), pair.outerName, o.string());
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace kavrin
