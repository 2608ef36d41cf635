// Sets found in more places than one container of the predominant kind (and,
// for a set with disks, one folder of CHD files beside it). Only reported.
#include <filesystem>
#include <system_error>

#include "foundation/archives/archive.h"
#include "foundation/common/strings.h"
#include "model/machine.h"
#include "model/view_builder.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// Counts the places where each set was found and compares them with an allowance that depends on
// the predominant container kind and on whether the set has disks. detectDupes walks the sample
// and rom occurrences, which must be filled beforehand, and passes each set through isDupe; a
// failing set has its paths stored in dupes. forgetVanishedDupes later repeats the same test on
// the places that still exist, so both give the same verdict for the same places.
struct Allowance {
    int folders = 0;
    int archives = 0;
    bool contentCheck = false;
};

// Both flags stay false for an empty folder or one that may not be opened, and such a folder
// counts neither as CHD-only nor as CHD-free.
struct FolderContent {
    bool chd = false;
    bool other = false;
};

FolderContent listFolder(const std::string& folder, const Logger& logger) {
    FolderContent content;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    // Looks at direct children only: a subfolder counts as other content unless its own name ends
    // in .chd. A failed step ends the loop through ec, and what was seen so far is returned.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        try {
            if (toLower(it->path().extension().string()) == ".chd")
                content.chd = true;
            else
                content.other = true;
        } catch (const std::exception& error) {
            reportAnalysisFailure(logger, *it, error);
        }
    }
    if (ec) logger->error("analyzing {} failed due to {}", folder, ec.message());
    return content;
}

// A set may be split into a folder of roms and a folder of CHD files only.
bool passesContentCheck(const std::vector<SetOccurrence>& locations, const Logger& logger) {
    std::vector<FolderContent> folders;
    for (const auto& [isFolder, path] : locations) {
        if (!isFolder) continue;
        folders.push_back(listFolder(path, logger));
        if (folders.size() == 2) break;
    }
    auto onlyChd = [](const FolderContent& c) { return c.chd && !c.other; };
    auto noChd = [](const FolderContent& c) { return c.other && !c.chd; };
    // The order of the two folders doesn't matter, but one must hold nothing but CHD files and the
    // other none: a single text file beside the CHD files fails the check.
    return folders.size() == 2 &&
           ((onlyChd(folders[0]) && noChd(folders[1])) || (noChd(folders[0]) && onlyChd(folders[1])));
}

bool isDupe(const std::vector<SetOccurrence>& locations, const Allowance& allowance, const Logger& logger) {
    if (locations.size() < 2) return false;
    int folders = 0;
    int archives = 0;
    for (const auto& [isFolder, path] : locations) {
        ++(isFolder ? folders : archives);
        // Runs as the second folder is counted, so the disks are read only for sets that reach two
        // folders.
        if (isFolder && folders == 2 && allowance.contentCheck && !passesContentCheck(locations, logger)) return true;
        // With {1, 1}, a folder and an archive pass, while a second archive makes 2 > 1 and a
        // dupe.
        if (folders > allowance.folders || archives > allowance.archives) return true;
    }
    return false;
}

void recordDupe(DupeMap& dupes, const std::string& fullName, const std::vector<SetOccurrence>& locations) {
    // Appends, so a name that is a dupe both as sample set and as rom set gets the paths of both.
    auto& paths = dupes[fullName];
    for (const auto& location : locations) paths.push_back(location.second);
}

Allowance sampleAllowance(bool folders) { return {folders ? 1 : 0, folders ? 0 : 1, false}; }

Allowance romAllowance(const Scanner& scanner, const std::string& fullName, bool folders) {
    auto view = scanner.viewBuilder->views.find(fullName);
    bool hasDisks = view != scanner.viewBuilder->views.end() && !view->second->getDisks().empty();
    if (hasDisks) return folders ? Allowance{2, 0, true} : Allowance{1, 1, false};
    // Zero folders doesn't flag a set with a single folder, since isDupe returns before counting
    // when there are fewer than two places. A name without a view ends here too, as a set without
    // disks.
    return folders ? Allowance{0, 0, false} : Allowance{0, 1, false};
}

}  // namespace

void Scanner::detectDupes() {
    auto log = getLogger();
    log->info("detecting dupes");
    progressBar->init(sampleSetOccurrences.size() + romSetOccurrences.size());
    bool folders = predominantType == ArchiveType::Uncompressed;

    for (const auto& [fullName, locations] : sampleSetOccurrences) {
        // A stop keeps the dupes recorded so far.
        if (cancelHandler->isCancelled()) break;
        if (isDupe(locations, sampleAllowance(folders), log)) recordDupe(dupes, fullName, locations);
        progressBar->step("analyzing dupes");
    }

    for (const auto& [fullName, locations] : romSetOccurrences) {
        if (cancelHandler->isCancelled()) break;
        if (isDupe(locations, romAllowance(*this, fullName, folders), log)) recordDupe(dupes, fullName, locations);
        progressBar->step("analyzing dupes");
    }
}

void Scanner::forgetVanishedDupes() {
    auto log = getLogger();
    const bool folders = predominantType == ArchiveType::Uncompressed;
    auto stillThere = [](const std::vector<SetOccurrence>& locations) {
        std::vector<SetOccurrence> left;
        for (const auto& location : locations) {
            std::error_code ec;
            // Looks at the link itself, so a link whose target is gone still counts as a place.
            if (fs::exists(fs::symlink_status(location.second, ec))) left.push_back(location);
        }
        return left;
    };
    // Built apart because dupes is being iterated; a name with fewer than two places left drops
    // out.
    DupeMap rechecked;
    for (const auto& [fullName, paths] : dupes) {
        if (auto found = sampleSetOccurrences.find(fullName); found != sampleSetOccurrences.end()) {
            auto left = stillThere(found->second);
            if (isDupe(left, sampleAllowance(folders), log)) recordDupe(rechecked, fullName, left);
        }
        if (auto found = romSetOccurrences.find(fullName); found != romSetOccurrences.end()) {
            auto left = stillThere(found->second);
            if (isDupe(left, romAllowance(*this, fullName, folders), log)) recordDupe(rechecked, fullName, left);
        }
    }
    dupes = std::move(rechecked);
}

}  // namespace kavrin
