// Trims the unneeded lists so that each unneeded thing is listed once and
// only when nothing else accounts for it: entries matching the unneeded mask
// go, a folder stands for what lies in it, a wrong-named set is reported as
// such, and a loose file that a fix moves into one set is not unneeded.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "foundation/run/thread_pool.h"
#include "model/view_builder.h"
#include "scanner/path_statistics.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

void sortUniqueFileInfos(std::vector<FileInfo>& infos) {
    std::vector<std::pair<std::string, FileInfo>> keyed;
    keyed.reserve(infos.size());
    for (auto& info : infos) keyed.emplace_back(pathKey(getFileInfoPathKey(info)), std::move(info));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    keyed.erase(std::unique(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                keyed.end());
    infos.clear();
    for (auto& [key, info] : keyed) infos.push_back(std::move(info));
}

namespace {

void dropIf(std::vector<FileInfo>& list, const std::function<bool(const FileInfo&)>& drop) {
    list.erase(std::remove_if(list.begin(), list.end(), drop), list.end());
}

PathSet asPathSet(const std::set<std::string>& texts) { return PathSet(texts.begin(), texts.end()); }

}  // namespace

bool Scanner::matchesUnneededMask(const std::string& name) {
    std::string failure;
    if (unneededMaskRegex.fullMatch(name, &failure)) return true;
    if (failure.empty()) return false;
    getLogger()->error("can't match {} with unneeded mask {}: {}", name, unneededMask, failure);
    // A fix can't tell whether the mask keeps it: it stays where it is,
    // and the fix says so. A scan reports it of no use.
    if (!fix) return false;
    failedChanges.add();
    return true;
}

void Scanner::cleanupUnneeded() {
    progressBar->init(viewBuilder->views.size());
    threadCount = determineThreadCount(getLogger(), archiveCounts, threads, threadCount);
    PathSet romWrongNamedPaths;
    PathSet sampleWrongNamedPaths;
    bool masked = !unneededMask.empty();

    // The sets whose list was sorted out; with a fix, one whose sorting
    // failed is left as it is: the mask and its folders were not applied.
    std::mutex sortedMutex;
    std::set<std::string> sorted;
    auto reorganizeSet = [this, masked](std::vector<FileInfo>& unneeded) {
        PathSet unneededFolders;
        // A set may hold thousands of entries of no use: a stop is taken
        // between two, and the list stays as it was.
        for (const auto& entry : unneeded) {
            if (cancelHandler->isCancelled()) return;
            if (entry.archivePath.empty() && fs::is_directory(fs::status(entry.name))) unneededFolders.insert(entry.name);
        }
        std::vector<FileInfo> kept;
        for (const auto& entry : unneeded) {
            if (cancelHandler->isCancelled()) return;
            if (masked && matchesUnneededMask(entry.name)) continue;
            const auto& container = entry.archivePath.empty() ? entry.name : entry.archivePath;
            if (unneededFolders.count(fs::path(container).parent_path().string())) continue;
            kept.push_back(entry);
        }
        unneeded = std::move(kept);
        progressBar->step("reorganize unneeded");
    };

    {
        ThreadPool pool(threadCount);
        for (const auto& [fullName, view] : viewBuilder->views) {
            if (cancelHandler->isCancelled()) break;
            if (auto found = wrongNamedSets.find(fullName); found != wrongNamedSets.end())
                for (const auto& pair : found->second) romWrongNamedPaths.insert(pair.first);
            if (auto found = wrongNamedSampleSets.find(fullName); found != wrongNamedSampleSets.end())
                for (const auto& pair : found->second) sampleWrongNamedPaths.insert(pair.first);
            auto& unneeded = machineResults[fullName].unneeded;
            if (unneeded.empty())
                progressBar->step("reorganize unneeded");
            else
                // A status query that fails ends this set's task only; its list stays as recorded.
                pool.submit(
                    getLogger(), [fullName = fullName] { return "sorting out what " + fullName + " holds of no use"; },
                    [&reorganizeSet, &unneeded, &sortedMutex, &sorted, fullName = fullName] {
                        reorganizeSet(unneeded);
                        std::lock_guard lock(sortedMutex);
                        sorted.insert(fullName);
                    });
        }
        failedTasks += pool.finish();
    }
    if (fix && !cancelHandler->isCancelled())
        for (auto& [fullName, record] : machineResults) {
            if (record.unneeded.empty() || sorted.count(fullName)) continue;
            for (const auto& entry : record.unneeded) fixRun.keptFiles.insert(getFileInfoPathKey(entry));
            failedChanges.add();
        }

    for (auto* list : {&unneededFiles, &unneededSampleFiles}) {
        if (masked) dropIf(*list, [this](const FileInfo& e) { return matchesUnneededMask(e.name); });
    }
    if (fix) {
        auto moved = asPathSet(movedSetPaths);
        for (auto* list : {&unneededFiles, &unneededSampleFiles})
            dropIf(*list, [&moved](const FileInfo& e) { return moved.count(e.name) != 0; });
    } else {
        dropIf(unneededFiles, [&](const FileInfo& e) { return romWrongNamedPaths.count(e.name) != 0; });
        dropIf(unneededSampleFiles, [&](const FileInfo& e) { return sampleWrongNamedPaths.count(e.name) != 0; });
    }
    // A loose file that supplies exactly one missing item moves into that set.
    // After the fixes, one still lying there that no fix took content from
    // and its item no longer waits for (the item came from another place)
    // is of no use.
    PathSet stillWanted;
    if (fix)
        for (const auto& [fullName, record] : machineResults) {
            for (const auto& [name, fixable] : record.fixableMissingRoms) stillWanted.insert(fixable.source.name);
            for (const auto& [name, fixable] : record.fixableMissingDisks) stillWanted.insert(fixable.source.name);
        }
    auto dropSingleUseSources = [&](const std::set<std::string>& used, const std::set<std::string>& shared) {
        if (used.empty()) return;
        auto usedPaths = asPathSet(used);
        auto sharedPaths = asPathSet(shared);
        auto leftUnused = [&](const std::string& name) {
            std::error_code ec;
            return fix && !stillWanted.count(name) && !fixRun.usedLooseFiles.count(name) &&
                   fs::is_regular_file(fs::symlink_status(name, ec));
        };
        for (auto* list : {&unneededFiles, &unneededSampleFiles})
            dropIf(*list, [&](const FileInfo& e) {
                return usedPaths.count(e.name) && !sharedPaths.count(e.name) && !leftUnused(e.name);
            });
    };
    dropSingleUseSources(usedDiskSourceFiles, sharedDiskSourceFiles);
    dropSingleUseSources(usedRomSourceFiles, sharedRomSourceFiles);
    sortUniqueFileInfos(unneededFiles);
    sortUniqueFileInfos(unneededSampleFiles);
}

}  // namespace kavrin
