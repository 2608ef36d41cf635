// What the destination already holds: every target becomes new, present
// (skipped) or different (replaced after a backup).
#include <filesystem>

#include "foundation/archives/archive_entry_chd.h"
#include "foundation/archives/archive_entry_file.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/common/regular_file.h"
#include "foundation/common/strings.h"
#include "foundation/run/leftovers.h"
#include "foundation/run/thread_pool.h"
#include "model/machine.h"
#include "model/view_builder.h"
#include "rebuilder/rebuilder.h"

namespace kavrin {

namespace fs = std::filesystem;

std::pair<std::uint64_t, std::uint64_t> Rebuilder::collectDestinationFiles() {
    auto log = getLogger();
    destinationEntries.clear();
    std::pair<std::uint64_t, std::uint64_t> counts{0, 0};
    std::uint64_t running = 0;
    // Folders below that can't be listed are passed over and told; what
    // they hold is then unknown, and each target is looked at by itself
    // (destinationListed), never taken for new and written over.
    bool everyFolder = true;
    std::error_code walkError;
    fs::recursive_directory_iterator it(destination, walkError);
    for (; !walkError && it != fs::recursive_directory_iterator(); it.increment(walkError)) {
        // The rebuild holds its destination exclusively.
        if (passOverLeftover(it, true, log)) continue;
        const auto& path = it->path();
        if (std::string reason; passOverUnlistable(it, reason)) {
            unreadPlaces.report(log, pathText(path), reason);
            everyFolder = false;
        }
        if (viewBuilder->extractableTypes.count(getArchiveTypeByExtension(path)))
            ++counts.second;
        else
            ++counts.first;
        // Exact text: names on this platform are case-sensitive.
        destinationEntries.insert(path.string());
        progressBar->setText(std::to_string(++running) + " destination files collected\r");
    }
    destinationListed = !walkError && everyFolder;
    if (walkError) {
        log->error("error while collecting files in {} failed due to {}", pathText(destination),
                   fs::filesystem_error("directory iteration", destination, walkError).what());
        unreadPlaces.add();
    }
    return counts;
}

ArchivePtr loadedArchive(PathMap<ArchivePtr>& cache, const std::string& path, const Logger& logger) {
    auto known = cache.find(path);
    if (known == cache.end()) {
        auto archive = createArchive(path, logger);
        if (archive && !archive->load()) archive = nullptr;
        known = cache.emplace(path, std::move(archive)).first;
    }
    return known->second;
}

void Rebuilder::checkDestination() {
    progressBar->init(matchedFiles.size());
    hashedArchives.clear();
    ThreadPool pool(threadCount);
    for (const auto& matched : matchedFiles) {
        if (cancelHandler->isCancelled()) break;
        pool.submit(getLogger(), [matched] { return "checking the targets of " + matched->name; },
                    [this, matched] {
                        try {
                            checkDestinationFiles(*matched);
                            progressBar->step("check destination files");
                        } catch (...) {
                            // Targets that were not looked at are not written over.
                            for (const auto& target : matched->destinations)
                                target->state = DestinationState::Unknown;
                            throw;
                        }
                    });
    }
}

void Rebuilder::checkDestinationFiles(MatchedFile& matched) {
    auto log = getLogger();
    const bool tracing = log->should_log(spdlog::level::trace);
    for (const auto& target : matched.destinations) {
        if (cancelHandler->isCancelled()) return;
        const bool plain = compression == RebuildCompression::None || matched.isChd;
        const fs::path targetPath = plain ? destinationFilePath(*target) : destinationArchivePath(*target);
        // A target that can't be checked is left alone, and its source stays.
        // One whose load told why in its own line is told no more.
        auto unknown = [&](const std::string& reason, bool told = false) {
            target->state = DestinationState::Unknown;
            std::lock_guard lock(uncheckedMutex);
            if (uncheckedTargets.insert(targetPath.string()).second && !told)
                log->error("can't check {} due to {}", pathText(targetPath), reason);
        };
        if (!destinationEntries.count(targetPath.string())) {
            if (destinationListed) continue;  // New
            std::error_code ec;
            const auto status = fs::symlink_status(targetPath, ec);
            if (status.type() == fs::file_type::not_found) continue;  // New
            if (ec) {
                unknown(ec.message());
                continue;
            }
        }
        std::int16_t state = DestinationState::New;
        try {
            // A link that holds no data (it leads nowhere, round in a loop,
            // to a FIFO or a device) holds no rom: it is replaced, and what
            // it leads to is never opened.
            if (linkHoldsNoData(targetPath)) {
                if (plain) {
                    target->state = DestinationState::Replace;
                } else {
                    // It gives way right before the archive is written.
                    std::lock_guard lock(existingArchiveMutex);
                    archiveLinksHoldingNoData.emplace(targetPath.string(), stateOfLinkItself(targetPath));
                }
                continue;
            }
            if (matched.isChd) {
                ArchiveEntryChd chd(targetPath, log);
                state = chd.getSha1() == matched.sha1 ? DestinationState::Exists : DestinationState::Replace;
            } else {
                auto judge = [&](ArchiveEntry& entry, bool inArchive) {
                    if (sha1Mode == Sha1Mode::Both || (sha1Mode == Sha1Mode::Output && !inArchive))
                        entry.getHash({HashType::Crc32, HashType::Sha1});
                    // The size too: a source is later removed on this word.
                    if (entry.getCrc() != matched.crc || entry.getSize() != target->rom->getSize())
                        return DestinationState::Replace;
                    const bool sha1Decides = viewBuilder->ambiguousCrcs.count(matched.crc) ||
                                             sha1Mode == Sha1Mode::Output || sha1Mode == Sha1Mode::Both;
                    if (!sha1Decides) return DestinationState::Exists;
                    const auto sha1 = entry.getSha1();
                    return !matched.sha1.empty() && sha1 != matched.sha1 ? DestinationState::Replace
                                                                         : DestinationState::Exists;
                };
                if (plain) {
                    ArchiveEntryFile entry(targetPath, log);
                    if (entry.isDirectory()) continue;
                    state = judge(entry, false);
                } else {
                    // Said by the check alone, not by the archive's load too.
                    if (auto reason = readFailure(targetPath); !reason.empty()) {
                        unknown(reason);
                        continue;
                    }
                    // Archive objects are shared between tasks: one at a time.
                    std::lock_guard lock(destinationArchiveMutex);
                    auto archive = loadedArchive(destinationArchives, targetPath.string(), log);
                    if (!archive) {
                        unknown("it can't be read", knownDamage(targetPath.string(), "").has_value());
                        continue;
                    }
                    auto entry = archive->getEntry(target->fileName);
                    if (!entry) continue;  // the archive lacks the member: New
                    if (hashedArchives.insert(targetPath.string()).second && (sha1Mode == Sha1Mode::Output ||
                        sha1Mode == Sha1Mode::Both || viewBuilder->ambiguousCrcs.count(matched.crc))) {
                        const auto count = archive->getEntryCount();
                        if (count > 1) {
                            if (count > 100)
                                log->info("getting hash values for {} files in {}, please be patient", count,
                                          pathText(targetPath));
                            archive->getHashes({HashType::Sha1});
                        }
                    }
                    state = judge(*entry, true);
                }
            }
        } catch (const std::exception& e) {
            unknown(e.what());
            continue;
        }
        target->state = state;
        if (tracing) {
            const char* what = state == DestinationState::Replace ? "will be replaced" : "already exists";
            if (plain)
                log->trace("{} {}", pathText(targetPath), what);
            else
                log->trace("{} {} {}", pathText(targetPath), target->fileName, what);
        }
        if (!plain) {
            std::lock_guard lock(existingArchiveMutex);
            existingDestinationArchives.insert(targetPath.string());
        }
    }
}

}  // namespace kavrin
