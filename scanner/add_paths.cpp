// The add paths (and the backup path with "--ba"): every file and archive
// member there that holds a needed rom or disk becomes a fix source.
#include <set>

#include "foundation/archives/archive_factory.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/common/held_log.h"
#include "foundation/common/regular_file.h"
#include "foundation/common/source_state.h"
#include "foundation/common/strings.h"
#include "foundation/run/leftovers.h"
#include "foundation/run/thread_pool.h"
#include "model/view_builder.h"
#include "scanner/scan_helpers.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// The archive of a member found damaged, empty when none was. A member no
// decoder at hand reads says nothing of its data: no finding.
std::string damagedArchive(const std::vector<ArchiveEntryPtr>& entries) {
    for (const auto& entry : entries)
        if (const auto archive = entry->getArchivePath();
            !archive.empty() && knownDamage(archive, entry->getName()) && !knownUndecodable(archive, entry->getName()))
            return archive;
    return {};
}

}  // namespace

void Scanner::scanBackupAndAddPaths() {
    auto log = getLogger();
    log->info("analyzing backup and addpaths");
    std::vector<fs::directory_entry> files;
    std::uint64_t looseFiles = 0;
    std::uint64_t archives = 0;

    auto collect = [&](const fs::path& root, const char* failureMessage) {
        // Folders below that can't be entered, and files that can't be
        // read, are passed over and told: what they hold would be missed.
        std::error_code walkError;
        fs::recursive_directory_iterator it(root, walkError);
        for (; !walkError && it != fs::recursive_directory_iterator(); it.increment(walkError)) {
            if (cancelHandler->isCancelled()) break;
            if (passOverLeftover(it, fix, log, &unremovedLeftovers)) continue;
            if (std::string reason; passOverUnlistable(it, reason)) {
                unreadPlaces.report(log, it->path().string(), reason);
                continue;
            }
            auto entry = *it;
            std::error_code statusError;
            entry.refresh(statusError);
            if (statusError) {
                // Gone since the walk listed it: nothing to look at.
                if (statusError == std::errc::no_such_file_or_directory) continue;
                reportAnalysisFailure(log, entry, fs::filesystem_error("status", entry.path(), statusError));
                continue;
            }
            if (entry.is_directory(statusError)) continue;
            // A link that holds no data is told once a run, however many
            // scans of the run meet it.
            if (passOverUnreadable(log, entry.path(), entry.status(statusError))) continue;
            if (auto reason = readFailure(entry.path()); !reason.empty()) {
                unreadPlaces.report(log, entry.path().string(), reason);
                continue;
            }
            if (viewBuilder->archiveTypes.count(getArchiveTypeByExtension(entry.path())))
                ++archives;
            else
                ++looseFiles;
            files.push_back(std::move(entry));
        }
        if (walkError) {
            log->error(fmt::runtime(failureMessage), root.string(),
                       fs::filesystem_error("directory iteration", root, walkError).what());
            unreadPlaces.add();
        }
    };

    if (backupAsAddPath) collect(backupPath, "analyzing backup path {} failed due to {}");
    for (const auto& addPath : addPaths) {
        if (cancelHandler->isCancelled()) break;
        collect(addPath, "analyzing addpath {} failed due to {}");
    }

    progressBar->init(files.size());
    threadCount = determineThreadCount(log, {looseFiles, archives}, threads, threadCount);
    const auto sourcesBefore = markFixSources();
    {
        ThreadPool pool(threadCount);
        for (const auto& file : files)
            pool.enqueue([this, &file, log] {
                // A failure costs this file only, and is said.
                try {
                    analyzeAddFile(file);
                } catch (const std::exception& e) {
                    reportAnalysisFailure(log, file, e);
                }
                progressBar->step("analyzing backup and addpaths");
            });
    }
    orderFixSourcesSince(sourcesBefore);
    if (cancelHandler->isCancelled()) cleanup();
}

void Scanner::analyzeAddFile(const fs::directory_entry& file) {
    if (cancelHandler->isCancelled()) return;
    auto log = getLogger();
    auto& builder = *viewBuilder;
    std::vector<ArchiveEntryPtr> entries;
    ArchiveMap archives;
    // Taken before the listing: a change while it runs is a change too.
    const auto state = stateFollowingLinks(file.path());
    // A damaged member met while the archive is read is a finding, told
    // as a warning (by the fix that passes it over, where one runs): the
    // lines wait until the reading is done.
    HeldLog held(log);
    struct Release {
        Scanner& scanner;
        HeldLog& held;
        const std::vector<ArchiveEntryPtr>& entries;
        ~Release() { scanner.releaseAddFileLines(held.stopHolding(), damagedArchive(entries)); }
    } release{*this, held, entries};
    builder.collectArchiveEntries(file.path(), entries, archives, &held.logger());
    {
        std::lock_guard lock(listedAddFilesMutex);
        listedAddFiles[pathKey(file.path().string())] = state;
    }

    // Archives whose members' SHA-1 were computed in one pass already.
    std::set<std::string> hashedArchives;
    // A file in a folder a link leads to outside the given folders is a
    // source that is read, but never removed, whatever "--addpathremove"
    // says; a link of the add path itself is a name of its own.
    // The door judges the folder again when it removes.
    const bool keep = !addPathRemove || !safeRoots.containsResolvingOnce(file.path());
    for (const auto& entry : entries) {
        if (cancelHandler->isCancelled()) break;
        const FileInfo source(entry->getArchivePath(), entry->getName(), keep, true, FileTag::AddFile);
        if (entry->getType() == ArchiveType::Chd) {
            auto sha1 = entry->getSha1();
            const auto& copies = scan::copiedDisks(builder, sha1);
            if (!copies.empty()) addFoundDiskSha1(sha1);
            for (const auto& ref : copies) {
                // An item that has an add-path source already needs no second one.
                if (!addFixSource(makeItemKey(ref.view->getFullName(), ref.view->getDisk(ref.index)->getName()),
                                  source))
                    break;
            }
            continue;
        }
        // A folder member of an archive holds no data, not even an empty rom.
        if (entry->isDirectory()) continue;
        const auto size = entry->getSize();
        if (!builder.romSizes.count(size)) continue;
        const auto archivePath = entry->getArchivePath();
        const auto crc = scan::entryCrc(*entry, sha1Mode);
        if (archivePath.empty()) {
            std::lock_guard lock(listedAddFilesMutex);
            listedAddCrcs[pathKey(file.path().string())] = crc;
        }
        auto refs = builder.romsByCrc.find(crc);
        if (refs == builder.romsByCrc.end()) continue;
        const bool sha1Needed = sha1Mode || builder.ambiguousCrcs.count(crc);
        for (const auto& ref : refs->second) {
            auto rom = ref.view->getRom(ref.index);
            if (rom->getSize() != size) continue;
            if (sha1Needed && !archivePath.empty() && !hashedArchives.count(archivePath)) {
                auto archive = archives.find(archivePath);
                if (archive != archives.end() && archive->second && archive->second->getEntryCount() > 1) {
                    auto count = archive->second->getEntryCount();
                    if (count > 100)
                        log->info("getting hash values for {} files in {}, please be patient", count, archivePath);
                    archive->second->getHashes({HashType::Sha1});
                    hashedArchives.insert(archivePath);
                }
            }
            if (!scan::romMatches(*rom, *entry, sha1Needed)) continue;
            addFoundCrc(crc);
            if (!addFixSource(makeItemKey(ref.view->getFullName(), *rom), source)) break;
        }
    }
}

void Scanner::releaseAddFileLines(std::vector<HeldLine> lines, const std::string& damaged) {
    if (lines.empty()) return;
    if (damaged.empty()) {
        releaseLines(getLogger(), lines);
        return;
    }
    for (auto& line : lines) line.level = std::min(line.level, spdlog::level::warn);
    if (!fix) {
        releaseLines(getLogger(), lines);
        return;
    }
    // The fix that passes the member over tells it; one that never met it
    // releases what is left after its sets.
    std::lock_guard lock(heldFindingLinesMutex);
    auto& kept = fixRun.heldDamageLines[damaged];
    kept.insert(kept.end(), lines.begin(), lines.end());
}

std::optional<SourceState> Scanner::listedState(const std::string& path) {
    std::lock_guard lock(listedAddFilesMutex);
    auto found = listedAddFiles.find(pathKey(path));
    return found == listedAddFiles.end() ? std::nullopt : found->second;
}

std::optional<std::uint32_t> Scanner::listedCrc(const std::string& path) {
    std::lock_guard lock(listedAddFilesMutex);
    auto found = listedAddCrcs.find(pathKey(path));
    return found == listedAddCrcs.end() ? std::nullopt : std::optional<std::uint32_t>(found->second);
}

bool Scanner::changedSinceScan(const std::string& archivePath) {
    std::optional<SourceState> listed;
    {
        std::lock_guard lock(listedAddFilesMutex);
        auto found = listedAddFiles.find(pathKey(archivePath));
        if (found == listedAddFiles.end()) return false;
        listed = found->second;
    }
    return !listed || listed != stateFollowingLinks(fs::path(archivePath));
}

}  // namespace kavrin
