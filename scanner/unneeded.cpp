// The test of the entries that the path walk set aside: each is unneeded
// where it lies, may hold a whole set under a wrong name, and may hold files
// that other sets need.
#include <algorithm>
#include <map>
#include <set>

#include "foundation/archives/archive_entry_chd.h"
#include "foundation/archives/archive_entry_file.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/common/held_log.h"
#include "foundation/common/regular_file.h"
#include "foundation/common/strings.h"
#include "foundation/files/run_journal.h"
#include "foundation/run/thread_pool.h"
#include "foundation/settings/settings.h"
#include "model/view_builder.h"
#include "scanner/scan_helpers.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* unneededStepText = "determine unneeded/wrong named machines/chds";

// Where a wrong-named set belongs, relative to its rom or sample path.
std::string expectedSetPath(const ViewBuilder& builder, const MachinePtr& view) {
    auto destination = builder.destinations.find(view->getFullName());
    fs::path folder = destination == builder.destinations.end() ? fs::path() : fs::path(destination->second);
    return (folder / view->getName()).string();
}

// What an entry holds: an archive's members; for a folder its files (and,
// on the rom side, its empty sub-folders and its disk images) with archives
// set apart as nested; on the rom side a lone file is its own member.
// Answers whether the entry is a folder.
bool collectMembers(Scanner& scanner, const fs::path& entry, bool romSide, const char* failureMessage,
                    std::vector<ArchivePtr>& nestedArchives, std::vector<ArchiveEntryPtr>& members,
                    const Logger& archiveLog) {
    auto log = scanner.getLogger();
    bool isFolder = false;
    try {
        isFolder = fs::is_directory(entry);
        // Unread, it would pass for a file of no use.
        if (auto reason = readFailure(entry); !reason.empty()) {
            scanner.unreadPlaces.report(log, entry.string(), reason);
            return isFolder;
        }
        if (auto archive = createArchive(entry, archiveLog)) {
            members = archive->getEntries();
        } else if (isFolder) {
            std::error_code walkError;
            fs::recursive_directory_iterator it(entry, walkError);
            for (; !walkError && it != fs::recursive_directory_iterator(); it.increment(walkError)) {
                if (scanner.cancelHandler->isCancelled()) break;
                try {
                    const auto& path = it->path();
                    // What an interrupted run set aside, its journal kept,
                    // waits there for the run that puts it back: no member.
                    if (setAsideByInterruptedRun(path)) continue;
                    // A link round a loop has no status: it is told as a
                    // link holding no data, not as a failure.
                    std::error_code statusError;
                    const auto status = it->status(statusError);
                    if (reportUnreadable(log, path, status)) continue;
                    if (status.type() == fs::file_type::none)
                        throw fs::filesystem_error("status", path, statusError);
                    if (std::string reason; passOverUnlistable(it, reason) ||
                                            (!it->is_directory() && !(reason = readFailure(path)).empty())) {
                        scanner.unreadPlaces.report(log, path.string(), reason);
                        continue;
                    }
                    if (it->is_symlink() && !scanner.safeRoots.contains(path)) {
                        scanner.outsideReports.report(log, path.string(), scanner.safeRoots);
                        continue;
                    }
                    if (it->is_directory()) {
                        // An empty sub-folder is a member of its own; others
                        // are represented by what they hold.
                        if (romSide && fs::is_empty(path))
                            members.push_back(std::make_shared<ArchiveEntryFile>(path, log));
                    } else if (auto nested = createArchive(path, archiveLog)) {
                        nestedArchives.push_back(std::move(nested));
                    } else if (romSide && isChdFile(path, log)) {
                        members.push_back(std::make_shared<ArchiveEntryChd>(path, log));
                    } else {
                        members.push_back(std::make_shared<ArchiveEntryFile>(path, log));
                    }
                } catch (const fs::filesystem_error& e) {
                    reportAnalysisFailure(log, *it, e);
                }
            }
            if (walkError) {
                log->error(fmt::runtime(failureMessage), entry.string(),
                           fs::filesystem_error("directory iteration", entry, walkError).what());
                scanner.unreadPlaces.add();
            }
        } else if (!romSide) {
            // A loose file in a sample path has no members to test.
        } else if (isChdFile(entry, log)) {
            members.push_back(std::make_shared<ArchiveEntryChd>(entry, log));
        } else {
            members.push_back(std::make_shared<ArchiveEntryFile>(entry, log));
        }
    } catch (const std::exception& e) {
        log->error(fmt::runtime(failureMessage), entry.string(), e.what());
    }
    return isFolder;
}

// Disk images inside an archive of the rom path, told by their header
// alone: by member, the SHA-1 the header records. Nothing is unpacked here;
// a fix unpacks the one image it uses (Scanner::unpackDiskImage). Only when
// some selected set has disks at all.
std::map<const ArchiveEntry*, std::string> archivedDiskSha1s(Scanner& scanner, const fs::path& entry,
                                                             const std::vector<ArchiveEntryPtr>& members) {
    std::map<const ArchiveEntry*, std::string> out;
    if (scanner.viewBuilder->disksBySha1.empty()) return out;
    auto log = scanner.getLogger();
    ArchivePtr archive;
    for (const auto& member : members) {
        if (scanner.cancelHandler->isCancelled()) break;
        if (member->getArchivePath().empty() || member->isDirectory() || member->getSize() < chdHeaderSize ||
            getArchiveTypeByExtension(member->getName()) != ArchiveType::Chd)
            continue;
        if (!archive) archive = createArchive(entry, log);
        if (!archive) break;
        const auto header = archive->readMemberStart(member->getName(), chdHeaderSize);
        if (!header) continue;
        if (auto sha1 = chdHeaderSha1(*header); !sha1.empty()) out.emplace(member.get(), std::move(sha1));
    }
    return out;
}

// Releases what the archives of an entry read as a source logged: a member
// whose data fails its check is a finding, as in a set's own archive, so
// those lines are warnings; a member no decoder at hand reads stays an error.
// So is an entry of an archive's name that can't be opened as one (random
// bytes, a folder): it is a file of no use like any other, and a fix backs
// it up whole.
void releaseSourceLines(const Logger& log, std::vector<HeldLine> lines, const fs::path& entry,
                        const std::vector<ArchivePtr>& nestedArchives, const std::vector<ArchiveEntryPtr>& members) {
    auto damaged = [](const ArchiveEntryPtr& member) {
        return knownDamage(member->getArchivePath(), member->getName()) &&
               !knownUndecodable(member->getArchivePath(), member->getName());
    };
    const bool noArchive = members.empty() && nestedArchives.empty() && knownDamage(entry.string(), "") &&
                           !knownUndecodable(entry.string(), "");
    // A set that then can't be written at its name fails, with its line.
    if (noArchive) toldAsFinding(entry.string());
    bool finding = noArchive || std::any_of(members.begin(), members.end(), damaged);
    for (const auto& archive : nestedArchives) {
        if (finding) break;
        const auto inner = archive->getEntries();
        finding = std::any_of(inner.begin(), inner.end(), damaged);
    }
    if (finding)
        for (auto& line : lines) line.level = std::min(line.level, spdlog::level::warn);
    releaseLines(log, lines);
}

// The members of the nested archives, in the order the archives were found,
// then the direct members; examine gets each member and whether it is direct.
template <typename Examine>
void examineMembers(const std::vector<ArchivePtr>& nestedArchives, const std::vector<ArchiveEntryPtr>& members,
                    const CancelHandler& cancel, Examine examine) {
    for (const auto& archive : nestedArchives)
        for (const auto& member : archive->getEntries()) {
            if (cancel.isCancelled()) return;
            examine(member, false);
        }
    for (const auto& member : members) {
        if (cancel.isCancelled()) return;
        examine(member, true);
    }
}

}  // namespace

void Scanner::testFoundUnneeded() {
    auto log = getLogger();
    log->info("test found unneeded");
    progressBar->init(foundRomEntries.size() + foundSampleEntries.size());
    const auto sourcesBefore = markFixSources();
    {
        // Every entry is queued at once, long before a stop may come: each
        // task looks for one before its entry, so that a stop leaves the
        // entries not yet looked at (tens of thousands of files of no use)
        // and is taken once the tasks under way end.
        ThreadPool pool(scan::stagePoolSize(*this));
        for (const auto& entry : foundRomEntries) {
            if (cancelHandler->isCancelled()) break;
            pool.submit(log, [entry] { return "looking at " + entry; },
                        [this, entry] {
                            if (cancelHandler->isCancelled()) return;
                            determineUnneededWrongName(entry);
                            progressBar->step(unneededStepText);
                        });
        }
        for (const auto& entry : foundSampleEntries) {
            if (cancelHandler->isCancelled()) break;
            pool.submit(log, [entry] { return "looking at " + entry; },
                        [this, entry] {
                            if (cancelHandler->isCancelled()) return;
                            determineUnneededWrongNameSample(entry);
                            progressBar->step(unneededStepText);
                        });
        }
        failedTasks += pool.finish();
    }
    orderFixSourcesSince(sourcesBefore);
    // The tasks append the places of a wrong-named set in the order they
    // finish; sorted, the result and the fix of a set found under wrong names
    // in several places are the same from run to run.
    for (auto* sets : {&wrongNamedSets, &wrongNamedSampleSets})
        for (auto& [name, places] : *sets) std::sort(places.begin(), places.end());
}

void Scanner::dropWrongNamesOfPresentSets() {
    // Sets of equal content all match one container; one that lies complete
    // at its own place needs nothing from it. The container stays a set of
    // those still missing, and without them it is only unneeded (it is in
    // the unneeded lists already).
    auto completeAtItsPlace = [this](const std::string& fullName, const SetLocationMap& locations, auto complete) {
        if (locations.count(fullName) == 0) return false;
        auto record = machineResults.find(fullName);
        return record == machineResults.end() || complete(record->second);
    };
    std::erase_if(wrongNamedSets, [&](const auto& set) {
        return completeAtItsPlace(set.first, romSetLocations, [](const MachineScanResult& record) {
            return record.missingRoms.empty() && record.missingDisks.empty();
        });
    });
    std::erase_if(wrongNamedSampleSets, [&](const auto& set) {
        return completeAtItsPlace(set.first, sampleSetLocations,
                                  [](const MachineScanResult& record) { return record.missingSamples.empty(); });
    });
    std::set<std::string> stillTaken;
    for (const auto& [name, places] : wrongNamedSets)
        for (const auto& place : places) stillTaken.insert(place.first);
    std::erase_if(wrongNamedDiskContainers, [&](const std::string& path) { return stillTaken.count(path) == 0; });
}

void Scanner::determineUnneededWrongName(const fs::path& entry) {
    auto log = getLogger();
    const auto& builder = *viewBuilder;
    const auto longPath = addLongPathPrefix(entry).string();

    std::vector<ArchivePtr> nestedArchives;
    std::vector<ArchiveEntryPtr> members;
    // What the archives log is told once their members are read.
    HeldLog held(log);
    collectMembers(*this, entry, true, "determineUnneededWrongName in {} failed due to {}", nestedArchives, members,
                   held.logger());

    // Only a container without nested archives can be a set under a wrong
    // name; what it holds is noted per set that it matches.
    const bool canBeSet = nestedArchives.empty();
    const bool entryIsChd = canBeSet && isChdFile(entry, log);
    std::map<std::string, std::set<std::uint32_t>> notedCrcs;
    std::map<std::string, std::set<std::string>> notedSha1s;
    std::size_t romMembers = 0;
    std::size_t diskMembers = 0;
    bool allMatched = true;
    bool noneMatched = true;
    std::vector<FileInfo> memberRecords;

    const auto archivedDisks = archivedDiskSha1s(*this, entry, members);

    auto examine = [&](const ArchiveEntryPtr& member) {
        bool matched = false;
        const auto archived = archivedDisks.find(member.get());
        if (member->getType() == ArchiveType::Chd || archived != archivedDisks.end()) {
            ++diskMembers;
            // An image inside an archive is used through a copy unpacked
            // when a fix needs it; the archive itself goes as unneeded.
            const bool inArchive = archived != archivedDisks.end();
            auto sha1 = inArchive ? archived->second : member->getSha1();
            const auto& copies = scan::copiedDisks(builder, sha1);
            if (!copies.empty()) {
                matched = true;
                addFoundDiskSha1(sha1);
            }
            for (const auto& ref : copies) {
                auto fullName = ref.view->getFullName();
                addFixSource(makeItemKey(fullName, ref.view->getDisk(ref.index)->getName()),
                             FileInfo(member->getArchivePath(), member->getName(), inArchive, true));
                if (canBeSet && !entryIsChd && !inArchive) notedSha1s[fullName].insert(sha1);
            }
        } else {
            ++romMembers;
            scan::forEachCopiedRom(builder, *member, sha1Mode, [&](const auto& ref, const auto& rom, auto crc) {
                matched = true;
                addFoundCrc(crc);
                auto fullName = ref.view->getFullName();
                addFixSource(makeItemKey(fullName, *rom),
                             FileInfo(member->getArchivePath(), member->getName(), false, true));
                if (canBeSet) notedCrcs[fullName].insert(crc);
            });
        }
        memberRecords.emplace_back(member->getArchivePath(), member->getName(), false, matched);
        (matched ? noneMatched : allMatched) = false;
    };

    try {
        examineMembers(nestedArchives, members, *cancelHandler,
                       [&](const ArchiveEntryPtr& member, bool) { examine(member); });
    } catch (const std::exception& e) {
        log->error("determineUnneededWrongName in {} failed due to {}", entry.string(), e.what());
    }
    releaseSourceLines(log, held.stopHolding(), entry, nestedArchives, members);

    // A set whose items are exactly the matched members is held here under a
    // wrong name.
    std::vector<std::string> candidates;
    for (const auto& [fullName, crcs] : notedCrcs) {
        auto view = builder.views.find(fullName);
        if (view == builder.views.end()) continue;
        std::set<std::string, PathKeyLess> names;
        std::set<std::uint32_t> setCrcs;
        for (const auto& rom : view->second->getRoms()) {
            names.insert(rom->getName());
            setCrcs.insert(rom->getCrc());
        }
        if (names.size() == romMembers && setCrcs == crcs) candidates.push_back(fullName);
    }
    for (const auto& [fullName, sha1s] : notedSha1s) {
        auto view = builder.views.find(fullName);
        if (view == builder.views.end()) continue;
        std::set<std::string, PathKeyLess> names;
        std::set<std::string> setSha1s;
        for (const auto& disk : view->second->getDisks()) {
            names.insert(disk->getName());
            setSha1s.insert(disk->getSha1());
        }
        if (names.size() == diskMembers && setSha1s == sha1s) {
            candidates.push_back(fullName);
            std::lock_guard lock(wrongNamedDiskContainersMutex);
            wrongNamedDiskContainers.insert(longPath);
        }
    }
    sortAndRemoveDuplicates(candidates);

    // Partly needed containers keep their member list so that only the
    // unneeded members go.
    std::vector<FileInfo> recorded;
    if (!allMatched && !noneMatched) recorded = std::move(memberRecords);
    for (const auto& candidate : candidates)
        addWrongNamedSet(candidate, longPath, expectedSetPath(builder, builder.views.at(candidate)));
    addUnneeded(FileInfo({}, longPath), recorded);
}

fs::path Scanner::unpackDiskImage(const FileInfo& source) {
    auto log = getLogger();
    auto fail = [&](const std::string& reason) {
        log->error("can't unpack {} from {} due to {}", source.name, source.archivePath, reason);
        return fs::path();
    };
    // Damage met on the way is told by the fix that tried this place.
    HeldLog held(log);
    auto archive = createArchive(source.archivePath, held.logger());
    if (!archive) return fail("it can't be opened as an archive");
    auto member = archive->getEntry(source.name);
    if (!member) return fail(source.name + " is not in the archive");
    const auto folder = settings->getTempFolder(toolName, log, fs::path(source.archivePath).stem().string());
    if (folder.empty()) return fail("no temporary folder");
    // An image may be larger than what the temporary folder can hold (a
    // tmpfs, say): better a set left incomplete than a full disk.
    std::error_code ec;
    const auto space = fs::space(folder, ec);
    const auto size = member->getSize();
    if (ec || space.available < size) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return fail(ec ? ec.message()
                       : "too little free space in " + folder.string() + " (" + std::to_string(size) +
                             " bytes needed, " + std::to_string(space.available) + " available)");
    }
    const auto target = folder / fs::path(source.name).filename();
    if (!archive->decompressFile({source.name, target})) {
        fs::remove_all(folder, ec);
        // A failed unpack may be the member's damage: it is known then.
        archive->checkMembers({source.name});
        auto lines = held.stopHolding();
        if (!knownDamage(source.archivePath, source.name)) releaseLines(log, lines);
        else {
            auto& damageLines = fixRun.heldDamageLines[source.archivePath];
            damageLines.insert(damageLines.end(), lines.begin(), lines.end());
        }
        return {};
    }
    return target;
}

void Scanner::determineUnneededWrongNameSample(const fs::path& entry) {
    auto log = getLogger();
    const auto& builder = *viewBuilder;
    const auto longPath = addLongPathPrefix(entry).string();

    std::vector<ArchivePtr> nestedArchives;
    std::vector<ArchiveEntryPtr> members;
    HeldLog held(log);
    const bool isFolder = collectMembers(*this, entry, false, "determineUnneededWrongNameSample in {} failed due to {}",
                                         nestedArchives, members, held.logger());
    releaseSourceLines(log, held.stopHolding(), entry, nestedArchives, members);

    const bool canBeSet = nestedArchives.empty();
    std::map<std::string, std::set<std::string>> notedNames;
    std::size_t memberCount = 0;

    auto examine = [&](const ArchiveEntryPtr& member, bool inFolder) {
        ++memberCount;
        auto name = member->getName();
        if (inFolder) name = fs::path(name).lexically_relative(entry).string();
        auto key = toLower(removeSampleExtension(name));
        auto refs = builder.samplesByName.find(key);
        if (refs == builder.samplesByName.end() || refs->second.empty() || !canBeSet) return;
        for (const auto& ref : refs->second) notedNames[ref.view->getFullName()].insert(key);
    };

    try {
        examineMembers(nestedArchives, members, *cancelHandler, [&](const ArchiveEntryPtr& member, bool direct) {
            examine(member, direct && isFolder && member->getArchivePath().empty());
        });
    } catch (const std::exception& e) {
        log->error("determineUnneededWrongNameSample in {} failed due to {}", entry.string(), e.what());
    }

    std::vector<std::string> candidates;
    for (const auto& [fullName, names] : notedNames) {
        auto view = builder.views.find(fullName);
        if (view == builder.views.end()) continue;
        std::set<std::string> distinct;
        std::set<std::string> lowered;
        for (const auto& sample : view->second->getSamples()) {
            distinct.insert(sample->getName());
            lowered.insert(toLower(sample->getName()));
        }
        if (distinct.size() == memberCount && lowered == names) candidates.push_back(fullName);
    }
    std::sort(candidates.begin(), candidates.end());

    for (const auto& candidate : candidates)
        addWrongNamedSampleSet(candidate, longPath, expectedSetPath(builder, builder.views.at(candidate)));
    addUnneededSample(FileInfo({}, longPath), {});
}

}  // namespace kavrin
