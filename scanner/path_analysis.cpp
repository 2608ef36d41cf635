// The walk over the rom and sample paths: every entry is compared with the
// place the destination layout gives the selected sets. Containers at a set's
// place become its locations; everything else is set aside for the unneeded
// and wrong-name test.
#include <array>

#include "foundation/archives/archive_factory.h"
#include "foundation/common/regular_file.h"
#include "foundation/common/strings.h"
#include "foundation/run/leftovers.h"
#include "model/machine.h"
#include "model/view_builder.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

bool isChdExtension(const fs::path& path) { return toLower(path.extension().string()) == ".chd"; }

// Key of an entry in the form of the destination maps: "./a/b/" for the
// folder ./a/b and for the file ./a/b.zip. A ":" is an ordinary character
// here: there are no alternate data streams to strip.
std::string entryKey(const fs::path& relative, bool isFolder) {
    if (isFolder) return relative.string() + "/";
    return (relative.parent_path() / relative.stem()).string() + "/";
}

}  // namespace

void Scanner::analyzePaths() {
    auto log = getLogger();
    for (const auto& romPath : romPaths) {
        if (cancelHandler->isCancelled()) break;
        try {
            analyzePath(romPath.string(), ".", foundRomEntries, romSetOccurrences, romSetLocations, preferredRomPaths,
                        false);
        } catch (const fs::filesystem_error& e) {
            log->error("analyzing rompath {} failed due to {}", romPath.string(), e.what());
            ++failedTasks;
        }
    }
    for (const auto& samplePath : samplePaths) {
        if (cancelHandler->isCancelled()) break;
        try {
            analyzePath(samplePath.string(), ".", foundSampleEntries, sampleSetOccurrences, sampleSetLocations,
                        preferredSamplePaths, true);
        } catch (const fs::filesystem_error& e) {
            log->error("analyzing samplepath {} failed due to {}", samplePath.string(), e.what());
            ++failedTasks;
        }
    }

    // Until the found entries are tested, they count as they look: the test
    // runs on as many threads as that allows.
    auto counts = containerTypeCounts;
    for (const auto& [path, kinds] : foundEntryKinds)
        for (const auto& [kind, count] : kinds) counts[kind] += count;
    predominantType = predominantKind(counts);
}

int Scanner::predominantKind(const std::unordered_map<int, std::uint64_t>& counts) {
    // The largest count wins; on a tie an archive kind wins over loose
    // files, and a later kind over an earlier one. Rar archives are read,
    // never written: they take no part, a fix could not make one.
    int choice = ArchiveType::Zip;
    std::uint64_t best = 0;
    for (int kind : {ArchiveType::Uncompressed, ArchiveType::Zip, ArchiveType::SevenZip}) {
        auto found = counts.find(kind);
        if (found == counts.end()) continue;
        auto count = found->second;
        if (count >= best && (count > best || kind != ArchiveType::Uncompressed)) {
            choice = kind;
            best = count;
        }
    }
    return best == 0 ? ArchiveType::Zip : choice;
}

void Scanner::choosePredominantType() {
    // Found entries that hold a set under a wrong name count with the sets;
    // files of no set say nothing about how the collection keeps its sets.
    for (const auto* sets : {&wrongNamedSets, &wrongNamedSampleSets})
        for (const auto& [name, places] : *sets)
            for (const auto& place : places) {
                auto kinds = foundEntryKinds.find(place.first);
                if (kinds == foundEntryKinds.end()) continue;
                for (const auto& [kind, count] : kinds->second) containerTypeCounts[kind] += count;
                foundEntryKinds.erase(kinds);
            }
    foundEntryKinds.clear();
    const int choice = predominantKind(containerTypeCounts);
    predominantType = choice;

    const char* text = "not compressed machines";
    if (choice == ArchiveType::Zip)
        text = compressionMethod == CompressionMethod::Zstd ? "zip (zstandard) archives" : "zip (deflate) archives";
    else if (choice == ArchiveType::SevenZip)
        text = "7z archives";
    getLogger()->info("preferring {}", text);
}

// Walks basePath/relativeFolder; relativeFolder ("." and below) gives the keys
// of the destination layout.
void Scanner::analyzePath(const std::string& basePath, const fs::path& relativeFolder,
                          std::vector<std::string>& foundEntries, SetOccurrenceMap& setOccurrences,
                          SetLocationMap& setLocations, PreferredPathMap& preferredPaths, bool isSamplePath) {
    auto log = getLogger();
    auto& builder = *viewBuilder;
    auto isArchiveKind = [&](int kind) { return builder.archiveTypes.count(kind) != 0; };
    // A loose file counts for the uncompressed kind, a disk image for none.
    auto countFile = [&](const fs::path& path, std::unordered_map<int, std::uint64_t>& counts) {
        int kind = getArchiveTypeByExtension(path);
        if (isArchiveKind(kind))
            ++counts[kind];
        else if (!isChdExtension(path))
            ++counts[ArchiveType::Uncompressed];
    };

    // Absolute paths throughout: the working folder belongs to the process,
    // and other operations may run beside this one.
    const fs::path folder =
        relativeFolder == "." ? fs::path(basePath) : (fs::path(basePath) / relativeFolder).lexically_normal();
    // A folder reached through a link may lie outside the scanned paths; a
    // link in a folder inside is a name of the user's, wherever it leads.
    const bool folderInside = safeRoots.leadsInside(folder);
    std::error_code walkError;
    fs::directory_iterator it(folder, walkError);
    for (; !walkError && it != fs::directory_iterator(); it.increment(walkError)) {
        if (cancelHandler->isCancelled()) return;
        const auto& entry = *it;
        // A fix holds its paths exclusively, a scan only reads them.
        if (passOverLeftover(entry, fix, log, &unremovedLeftovers)) continue;
        try {
            const auto& absolute = entry.path();
            const fs::path relative = relativeFolder / absolute.filename();
            auto longPath = addLongPathPrefix(absolute).string();
            // A link round a loop has no status: it is told as a link
            // holding no data, not as a failure.
            std::error_code statusError;
            auto status = entry.status(statusError);
            if (passOverUnreadable(log, longPath, status)) continue;
            if (status.type() == fs::file_type::none) throw fs::filesystem_error("status", absolute, statusError);
            const bool outside = !folderInside;
            bool isFolder = fs::is_directory(status);
            auto key = entryKey(relative, isFolder);
            bool eligible = filterMode == FilterMode::Hard || (builder.unselectedDestinationFolders.count(key) == 0 &&
                                                              builder.unselectedDestinationSets.count(key) == 0);

            if (isFolder) {
                auto folder = builder.destinationFolders.find(key);
                if (folder != builder.destinationFolders.end()) {
                    folder->second.emplace_back(basePath, isSamplePath);
                    analyzePath(basePath, relative, foundEntries, setOccurrences, setLocations, preferredPaths,
                                isSamplePath);
                    continue;
                }
            }

            // What a folder or file of no set's place would add to the counts.
            std::unordered_map<int, std::uint64_t> entryCounts;
            auto set = builder.destinationSets.find(key);
            if (set != builder.destinationSets.end()) {
                const auto& view = set->second;
                auto fullName = view->getFullName();
                // Sets whose names become this one are looked for here too:
                // which of them the file holds decides which keeps the name.
                auto alsoFoundHere = [&] {
                    if (isSamplePath) return;
                    auto sharing = builder.setsSharingAName.find(key);
                    if (sharing == builder.setsSharingAName.end()) return;
                    for (const auto& other : sharing->second) {
                        setLocations[other->getFullName()].push_back(longPath);
                        preferredPaths.emplace(other->getFullName(), basePath);
                    }
                };
                if (!isSamplePath && view->hasOnlySamples()) {
                    // A clone that exists for its samples has no rom container.
                    if (isFolder)
                        ++containerTypeCounts[ArchiveType::Uncompressed];
                    else if (int kind = getArchiveTypeByExtension(absolute); isArchiveKind(kind))
                        ++containerTypeCounts[kind];
                } else {
                    setOccurrences[fullName].emplace_back(isFolder, longPath);
                    if (isFolder) {
                        bool holdsFiles = false;
                        std::error_code setWalkError;
                        fs::directory_iterator inner(absolute, setWalkError);
                        for (; !setWalkError && inner != fs::directory_iterator(); inner.increment(setWalkError)) {
                            try {
                                if (isLeftoverName(inner->path().filename().string())) continue;
                                if (isChdExtension(inner->path()))
                                    preferredDiskPaths.emplace(fullName, basePath);
                                else
                                    holdsFiles = true;
                            } catch (const fs::filesystem_error& e) {
                                reportAnalysisFailure(log, *inner, e);
                            }
                        }
                        if (setWalkError) {
                            log->error("analyzing {} failed due to {}", longPath,
                                       fs::filesystem_error("directory iteration", absolute, setWalkError).what());
                            unreadPlaces.add();
                            continue;
                        }
                        if (holdsFiles) ++containerTypeCounts[ArchiveType::Uncompressed];
                        setLocations[fullName].push_back(longPath);
                        preferredPaths.emplace(fullName, basePath);
                        alsoFoundHere();
                        eligible = false;
                    } else if (int kind = getArchiveTypeByExtension(absolute); isArchiveKind(kind)) {
                        ++containerTypeCounts[kind];
                        setLocations[fullName].push_back(longPath);
                        preferredPaths.emplace(fullName, basePath);
                        alsoFoundHere();
                        eligible = false;
                    } else if (!isFolder) {
                        // Another file named like the set is an occurrence;
                        // loose, it counts as a loose file of another name
                        // does, once the test finds the set in it.
                        countFile(absolute, entryCounts);
                    }
                }
            } else if (isFolder) {
                bool failed = false;
                std::unordered_map<int, std::uint64_t> counts;
                std::error_code deepError;
                fs::recursive_directory_iterator deep(absolute, deepError);
                for (; !deepError && deep != fs::recursive_directory_iterator(); deep.increment(deepError)) {
                    if (cancelHandler->isCancelled()) break;
                    try {
                        if (std::string reason; passOverUnlistable(deep, reason)) {
                            unreadPlaces.report(log, addLongPathPrefix(deep->path()).string(), reason);
                            failed = true;
                        } else if (!deep->is_directory()) {
                            countFile(deep->path(), counts);
                        }
                    } catch (const fs::filesystem_error& e) {
                        reportAnalysisFailure(log, *deep, e);
                        failed = true;
                    }
                }
                if (deepError) {
                    log->error("analyzing {} failed due to {}", pathText(absolute),
                               fs::filesystem_error("directory iteration", absolute, deepError).what());
                    unreadPlaces.add();
                    failed = true;
                }
                if (failed) eligible = false;
                entryCounts = std::move(counts);
            } else {
                countFile(absolute, entryCounts);
            }

            // Sets are read through links, but nothing outside is offered for removal.
            if (eligible && outside)
                outsideReports.report(log, longPath, safeRoots);
            else if (eligible)
                foundEntries.push_back(longPath);
            // A listed entry counts only once its test found a set in it.
            if (eligible && !outside)
                foundEntryKinds[longPath] = std::move(entryCounts);
            else
                for (const auto& [kind, count] : entryCounts) containerTypeCounts[kind] += count;
        } catch (const fs::filesystem_error& e) {
            reportAnalysisFailure(log, entry, e);
        }
    }
    if (walkError) {
        // Named by its whole path: the rom path itself is "." below itself.
        log->error("analyzing {} failed due to {}", pathText(folder),
                   fs::filesystem_error("directory iteration", folder, walkError).what());
        unreadPlaces.add();
    }
}

}  // namespace kavrin
