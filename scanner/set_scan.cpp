// The scan of every selected set where the rom and sample paths hold it:
// what is present, missing, wrong-named, of the wrong CHD version or of no
// use, and which of its files other sets could use.
#include <algorithm>
#include <map>
#include <set>

#include "foundation/archives/archive_entry_chd.h"
#include "foundation/archives/archive_entry_file.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/common/regular_file.h"
#include "foundation/common/strings.h"
#include "foundation/run/leftovers.h"
#include "foundation/run/thread_pool.h"
#include "model/view_builder.h"
#include "model/view_items.h"
#include "scanner/scan_helpers.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* scanStepText = "scanning sets";

using NameSet = std::set<std::string, PathKeyLess>;
// An entry of one container: (archive path, entry name).
using EntryKey = std::pair<std::string, std::string>;
// Entries that hold an item of the set under a wrong name, each with the items it could supply.
// The map is ordered by archive path and then entry name, so when several entries could supply one
// item, the first in that order wins, however the locations were listed.
template <typename Item>
using CandidateMap = std::map<EntryKey, std::set<std::shared_ptr<Item>>>;

// Looks up the set first and the key second, and hands back a reference into the maps, or to a
// shared empty value when either is unknown. Callers need only test for empty, and the reference
// holds as long as the maps are left unchanged.
template <typename Key, typename Value>
const Value& findOrEmpty(const std::unordered_map<std::string, std::unordered_map<Key, Value>>& maps,
                         const std::string& set, const Key& key) {
    // Static, so that the reference returned outlives the call; const, so that pool threads can
    // share it.
    static const Value empty{};
    auto outer = maps.find(set);
    if (outer == maps.end()) return empty;
    auto inner = outer->second.find(key);
    return inner == outer->second.end() ? empty : inner->second;
}

// The entries of one location of a set: an archive's members, or every file
// and folder below a set folder.
std::vector<ArchiveEntryPtr> listLocation(Scanner& scanner, const std::string& location, bool forRoms,
                                          std::string& locationFolder) {
    // Fills locationFolder only for a set folder. It stays empty for an archive, whose members
    // carry names relative to it, while files below a folder carry their path with the folder in
    // front.
    auto log = scanner.getLogger();
    std::vector<ArchiveEntryPtr> entries;
    locationFolder.clear();
    // Lines logged while the archive is opened and listed are held back, because their level and
    // destination are settled only once it is known whether they tell of a finding or of a
    // failure.
    HeldLog held(log);
    if (auto archive = createArchive(location, held.logger())) {
        // A set's place that can't be read is no empty set: the scan is
        // incomplete, and no fix acts on it.
        if (auto reason = readFailure(location); !reason.empty()) {
            releaseLines(log, held.stopHolding());
            scanner.unreadPlaces.report(log, location, reason);
            return entries;
        }
        // Samples are matched by name alone, so only roms have SHA1 values worked out, and only in
        // the mode that compares them.
        if (forRoms && scanner.sha1Mode) archive->getHashes({HashType::Sha1});
        entries = archive->getEntries();
        // A file at a set's archive name that can't be read as one at all is
        // a finding, no failure: a fix backs it up and it is gone. So is a
        // member whose data fails its check: the set lacks its rom.
        auto lines = held.stopHolding();
        // Set only if holdsNoArchive runs, which takes an empty listing and known damage. It must
        // be looked at before noArchive is relied on.
        std::string readError;
        const bool noArchive =
            entries.empty() && knownDamage(location, "") && scan::holdsNoArchive(location, log, &readError);
        // Bytes that can't be read are no finding of what they hold: the
        // place is unread, its listing's lines say no more than that.
        if (!readError.empty()) {
            scanner.unreadPlaces.report(log, location, readError);
            return entries;
        }
        // A member no decoder at hand reads says nothing of its data: that
        // stays an error.
        const bool finding =
            noArchive || std::any_of(entries.begin(), entries.end(), [&](const ArchiveEntryPtr& entry) {
                return knownDamage(location, entry->getName()) && !knownUndecodable(location, entry->getName());
            });
        // Lowers errors to warnings and leaves milder lines as they are: with spdlog's rising
        // levels, min(err, warn) gives warn and min(info, warn) stays info.
        if (finding)
            for (auto& line : lines) line.level = std::min(line.level, spdlog::level::warn);
        // When fixing, the lines are kept by location instead of being logged now. Sets are
        // scanned on several threads, hence the lock; lines already kept for the same location are
        // added to, not replaced.
        if (finding && scanner.fix) {
            std::lock_guard lock(scanner.heldFindingLinesMutex);
            auto& held = scanner.heldFindingLines[location];
            held.insert(held.end(), lines.begin(), lines.end());
            return entries;
        }
        releaseLines(log, lines);
        return entries;
    }
    releaseLines(log, held.stopHolding());
    locationFolder = location;
    // The error code forms of construction and increment are used, so a folder that can't be
    // walked ends the loop through walkError instead of throwing. The entries gathered until then
    // are still returned.
    std::error_code walkError;
    fs::recursive_directory_iterator it(location, walkError);
    for (; !walkError && it != fs::recursive_directory_iterator(); it.increment(walkError)) {
        if (scanner.cancelHandler->isCancelled()) break;
        // The try block lies inside the loop so that a file system error at one entry is reported
        // and the walk goes on with the next. Other exceptions leave the function and are caught
        // in scanSet.
        try {
            if (passOverLeftover(it, scanner.fix, log, &scanner.unremovedLeftovers)) continue;
            const auto& path = it->path();
            // A link round a loop has no status: it is told as a link
            // holding no data, not as a failure.
            std::error_code statusError;
            const auto status = it->status(statusError);
            if (scanner.passOverUnreadable(log, path, status)) continue;
            // Thrown to reach the handler just below, so that a status failure is reported in the
            // same way as one raised by the other calls here.
            if (status.type() == fs::file_type::none) throw fs::filesystem_error("status", path, statusError);
            if (std::string reason; passOverUnlistable(it, reason)) {
                scanner.unreadPlaces.report(log, path.string(), reason);
                continue;
            }
            if (!it->is_directory()) {
                if (auto reason = readFailure(path); !reason.empty()) {
                    scanner.unreadPlaces.report(log, path.string(), reason);
                    continue;
                }
            }
            // A CHD is told from a plain file only when roms are scanned, since scanSet matches
            // disks by the SHA1 and version of such entries. Folders are listed too, as file
            // entries, so that empty ones can be found unneeded.
            if (forRoms && !it->is_directory() && isChdFile(path, log))
                entries.push_back(std::make_shared<ArchiveEntryChd>(path, log));
            else
                entries.push_back(std::make_shared<ArchiveEntryFile>(path, log));
        } catch (const fs::filesystem_error& e) {
            reportAnalysisFailure(log, *it, e);
        }
    }
    if (walkError) {
        log->error("scan {} failed due to {}", location,
                   fs::filesystem_error("directory iteration", location, walkError).what());
        scanner.unreadPlaces.add();
    }
    return entries;
}

// What a set's place holds beyond the scanned paths (a set folder or a file
// linked from elsewhere) is read, but never offered for removal.
void keepInsideRoots(const SafeRoots& roots, OutsideRootsReports& reports, const Logger& log,
                     std::vector<FileInfo>& entries) {
    // Remembers the answer for each container, so that an archive with 500 unneeded members is
    // checked once and reported at most once. A loose file has no archive path and is its own
    // container.
    std::unordered_map<std::string, bool> inside;  // by container
    std::erase_if(entries, [&](const FileInfo& entry) {
        const auto& container = entry.archivePath.empty() ? entry.name : entry.archivePath;
        // The false put in here is only a placeholder: a container met for the first time gets its
        // real answer before the value is used.
        auto [known, added] = inside.try_emplace(container, false);
        if (added) {
            known->second = roots.contains(container);
            if (!known->second) reports.report(log, container, roots);
        }
        return !known->second;
    });
}

// A folder is left alone when an item name has it as its own folder, or when
// it lies on disk and holds anything; otherwise it is of no use.
template <typename ItemList>
bool folderBelongsToItems(const std::string& locationFolder, std::string_view folderName, const ItemList& items) {
    // Trailing separators are taken off both sides, as a folder entry may be named with or without
    // one. For an item "sub/a.bin" in the set folder "/roms/x", the folder "/roms/x/sub" matches.
    // Only the direct parent counts: "a/b/c.bin" speaks for "a/b", not for "a".
    auto folder = scan::trimTrailingSeparators(folderName);
    for (const auto& item : items) {
        auto parent = fs::path(item->getName()).parent_path();
        // An item without a folder part says nothing about any folder.
        if (parent.empty()) continue;
        if (pathsEqual(scan::trimTrailingSeparators(scan::joinItemPath(locationFolder, parent.string())), folder))
            return true;
    }
    return false;
}

// A rom held under a wrong name whose right name the set's container can't
// hold stays as it is: it is missing, not wrong named, as a rom refused for
// its name is (a fix tells it in one line, the fixdat lists it), so that
// every run finds and tells the same.
void refuseRightNamesTheSetCantHold(Scanner& scanner) {
    for (auto& [fullName, record] : scanner.machineResults) {
        if (record.wrongNamedRoms.empty()) continue;
        auto view = scanner.viewBuilder->views.find(fullName);
        if (view == scanner.viewBuilder->views.end()) continue;
        for (auto it = record.wrongNamedRoms.begin(); it != record.wrongNamedRoms.end();) {
            // An empty answer means that the container can hold the right name, and the finding
            // stays as it is.
            auto refused = scanner.refusedRomName(view->second, it->first, &record);
            if (!refused) {
                ++it;
                continue;
            }
            // The source is copied out of the wrong-name finding before that finding is erased
            // below; afterwards the iterator would no longer be valid.
            record.refusedRoms.insert_or_assign(
                it->first, RefusedRom{it->second.source, std::move(refused->first), std::move(refused->second)});
            record.missingRoms.emplace(it->first, it->second.item);
            // erase returns the next element, which is why the loop header doesn't advance the
            // iterator itself.
            it = record.wrongNamedRoms.erase(it);
        }
    }
}

}  // namespace

// Goes through the selected sets and treats each in one of three ways: passed over by a fast scan,
// listed as absent in a batch, or read by scanSet in a pool task of its own. The steps that work
// on the results of several sets follow once the pool has finished, when no task writes to a
// record any more.
void Scanner::scanMachines() {
    auto log = getLogger();
    log->info("scan machines");
    // One step for each set. Each of the three ways below makes exactly one, or the bar would not
    // end at its total.
    progressBar->init(viewBuilder->views.size());
    // Sets found nowhere: all they hold is missing. Listing that is short
    // work, done on the pool in batches.
    struct AbsentSet {
        // Both pointers lead to elements of maps owned by the scanner, which must stay in place
        // until the pool has finished.
        const MachinePtr* view;
        MachineScanResult* record;
    };
    std::vector<AbsentSet> absentSets;
    // Batches work on references to elements of this vector while the loop still appends to it. It
    // gains at most one element for each view, so with this capacity it never reallocates under a
    // running batch.
    absentSets.reserve(viewBuilder->views.size());
    // Taken before any task can add a fix source. Tasks add theirs in whatever order they happen
    // to run, so those added since this mark are put in order once the pool is done.
    const auto sourcesBefore = markFixSources();
    {
        ThreadPool pool(scan::stagePoolSize(*this));
        BatchedSubmitter batches(
            pool, log, absentSets, scan::setBatchSize,
            [](const AbsentSet& set) { return "scanning " + (*set.view)->getFullName(); },
            [this](AbsentSet& set) {
                auto& record = *set.record;
                auto roms = (*set.view)->getRoms();
                auto disks = (*set.view)->getDisks();
                auto samples = (*set.view)->getSamples();
                for (const auto& rom : roms) record.missingRoms.emplace(findingKey(*rom), rom);
                for (const auto& disk : disks) record.missingDisks.emplace(disk->getName(), disk);
                if (!record.missingRoms.empty() || !record.missingDisks.empty()) missingFound = true;
                // Samples count as missing only where sample paths are given. A set with three
                // samples, no roms and no disks is therefore not wholly missing when there are
                // none, and neither is a set that expects nothing at all.
                if (hasSamplePaths)
                    for (const auto& sample : samples) record.missingSamples.emplace(sample->getName(), sample);
                record.wholeSetMissing = !roms.empty() || !disks.empty() || (!samples.empty() && hasSamplePaths);
                progressBar->step(scanStepText);
            });
        for (const auto& [fullName, view] : viewBuilder->views) {
            // Made on the submitting thread before any task gets it, so that a task works through
            // a pointer to its own record. A set passed over by the fast scan still gets a record,
            // left empty here.
            auto& record = machineResults[fullName];
            if (fastScanAvailable && fastScanNames.count(fullName) == 0) {
                // The previous result found nothing wrong with this set.
                logProgress(view, "scanning");
                progressBar->step(scanStepText);
            } else if (romSetLocations.count(fullName) == 0 && sampleSetLocations.count(fullName) == 0) {
                logProgress(view, "scanning");
                absentSets.push_back({&view, &record});
                batches.added();
            } else {
                // The task runs after this turn of the loop has ended, so it takes its own copy of
                // the view pointer and the address of the record, not the loop's references.
                pool.submit(
                    log, [view = view] { return "scanning " + view->getFullName(); },
                    [this, view = view, result = &record] {
                        logProgress(view, "scanning");
                        scanSet(view, *result);
                        progressBar->step(scanStepText);
                    });
            }
            // Only stops handing out work. What was already submitted is still waited for below.
            if (cancelHandler->isCancelled()) break;
        }
        // Submits the last batch, which may be only partly filled; without this its sets would
        // never get their missing items listed. It must come before finish, which ends the pool's
        // work.
        batches.flush();
        failedTasks += pool.finish();
    }
    orderFixSourcesSince(sourcesBefore);
    dropWrongNamesOfPresentSets();
    refuseRightNamesTheSetCantHold(*this);
    refuseSetsWithoutAFileOfTheirOwn();
}

// Works in two phases. First all locations of the set are read, and each entry is noted as
// present, as a candidate under a wrong name, or as unneeded. Only then are candidates and missing
// items settled, because a later location may hold the item under its right name.
void Scanner::scanSet(const MachinePtr& view, MachineScanResult& result) {
    auto log = getLogger();
    const auto& builder = *viewBuilder;
    const auto fullName = view->getFullName();
    const auto roms = view->getRoms();
    const auto disks = view->getDisks();
    const auto samples = view->getSamples();

    NameSet foundRoms, foundDisks, foundSamples;
    ItemNameMap<int> chdVersions;
    CandidateMap<Rom> romCandidates;
    CandidateMap<Disk> diskCandidates;
    CandidateMap<Sample> sampleCandidates;

    // A folder entry inside an archive is unneeded whatever else the archive holds; a folder on
    // disk only when it is empty. If that can't be found out, the folder is kept.
    auto folderIsUnneeded = [&](ArchiveEntry& entry) {
        if (!entry.getArchivePath().empty()) return true;
        std::error_code error;
        bool empty = fs::is_empty(entry.getName(), error);
        if (error) {
            log->error("can't access {} due to {}", entry.getName(), error.message());
            return false;
        }
        return empty;
    };

    try {
        // Samples.
        if (auto locations = sampleSetLocations.find(fullName); locations != sampleSetLocations.end()) {
            // Stands in for the index of a set without one, so that the reference below always has
            // something to refer to and lookups simply find nothing.
            static const std::unordered_map<std::string, IndexList> noSamples;
            auto sampleIndex = builder.sampleIndexesBySet.find(fullName);
            const auto& index = sampleIndex == builder.sampleIndexesBySet.end() ? noSamples : sampleIndex->second;
            for (const auto& location : locations->second) {
                if (cancelHandler->isCancelled()) break;
                std::string folder;
                auto entries = listLocation(*this, location, false, folder);
                // Starts afresh for each location: the same sample under two known extensions in
                // one place draws a warning, while copies in two places don't.
                NameSet namesHere;
                const auto lowerFolder = toLower(folder);
                for (const auto& entry : entries) {
                    if (cancelHandler->isCancelled()) break;
                    const auto name = entry->getName();
                    bool indexed = false;
                    std::string match;
                    if (!entry->isDirectory() && !samples.empty()) {
                        // The index is searched by lower-case name without folder and extension.
                        // With the folder "/samples/set" (12 characters), "/samples/set/Bang.wav"
                        // loses 13 and becomes "bang.wav", then "bang". The min keeps substr in
                        // range for a name no longer than the folder.
                        auto lowered = toLower(name);
                        if (!lowerFolder.empty() && lowered.rfind(lowerFolder, 0) == 0)
                            lowered = lowered.substr(std::min(lowered.size(), lowerFolder.size() + 1));
                        auto positions = index.find(removeSampleExtension(lowered));
                        if (positions != index.end()) {
                            indexed = true;
                            const auto nameWithoutExtension = removeSampleExtension(name);
                            const auto extension = fs::path(name).extension().string();
                            // True for an extension that matches a known one in all but case, such
                            // as ".WAV" for ".wav". The name is then wrong even if the rest is
                            // right.
                            bool extensionCaseWrong = false;
                            for (const auto& known : sampleExtensions)
                                if (iequalsAscii(extension, known) && extension != known) extensionCaseWrong = true;
                            for (auto position : positions->second) {
                                const auto& sample = samples[position];
                                auto expected = scan::joinItemPath(folder, sample->getName());
                                // The index ignores case, so the full path is compared again in
                                // two steps: without regard to case to see whether this sample is
                                // meant at all, then as written to tell a right name from a wrong
                                // one. For the sample "bang", "Bang.wav" becomes a candidate and
                                // "bang.wav" is found.
                                if (!pathsEqual(toLower(expected), toLower(nameWithoutExtension))) continue;
                                if (extensionCaseWrong || !pathsEqual(expected, nameWithoutExtension)) {
                                    sampleCandidates[{entry->getArchivePath(), name}].insert(sample);
                                } else {
                                    if (!namesHere.insert(sample->getName()).second)
                                        log->warn("found various types of sample {} in {}", sample->getName(),
                                                  location);
                                    match = sample->getName();
                                }
                            }
                        }
                    }
                    if (!match.empty()) foundSamples.insert(match);
                    // An entry the index knows is not called unneeded here. If it is a candidate,
                    // settleWrongNames judges it once all locations are read.
                    if (indexed || !match.empty()) continue;
                    if (entry->isDirectory()) {
                        if (!folderBelongsToItems(folder, name, samples) && folderIsUnneeded(*entry))
                            result.unneeded.emplace_back(entry->getArchivePath(), name);
                    } else {
                        result.unneeded.emplace_back(entry->getArchivePath(), name);
                    }
                }
            }
        }

        // Roms and disks.
        if (auto locations = romSetLocations.find(fullName); locations != romSetLocations.end()) {
            for (const auto& location : locations->second) {
                if (cancelHandler->isCancelled()) break;
                std::string folder;
                auto entries = listLocation(*this, location, true, folder);
                for (const auto& entry : entries) {
                    if (cancelHandler->isCancelled()) break;
                    const auto name = entry->getName();
                    const auto archivePath = entry->getArchivePath();
                    const EntryKey key{archivePath, name};
                    if (entry->isDirectory()) {
                        // Roms and disks share the set's place, so a folder must belong to
                        // neither. The check that may go to the disk comes last.
                        if (!folderBelongsToItems(folder, name, roms) && !folderBelongsToItems(folder, name, disks) &&
                            folderIsUnneeded(*entry))
                            result.unneeded.emplace_back(archivePath, name);
                        continue;
                    }
                    // matched means that the data belongs to this set, rightName that the entry
                    // also has the name of an item with that data. An entry with neither goes on
                    // to the search in other sets.
                    bool matched = false;
                    bool rightName = false;
                    if (entry->getType() == ArchiveType::Chd) {
                        if (!disks.empty()) {
                            auto sha1 = entry->getSha1();
                            const auto& positions = findOrEmpty(builder.diskIndexesBySet, fullName, sha1);
                            if (!sha1.empty() && !positions.empty()) {
                                addFoundDiskSha1(sha1);
                                matched = true;
                                for (auto position : positions) {
                                    const auto& disk = disks[position];
                                    if (pathsEqual(scan::joinItemPath(folder, disk->getName()), name)) {
                                        rightName = true;
                                        foundDisks.insert(disk->getName());
                                        auto* chd = dynamic_cast<ArchiveEntryChd*>(entry.get());
                                        // emplace keeps the version of the first right-named copy;
                                        // copies in later locations don't replace it.
                                        chdVersions.emplace(disk->getName(),
                                                            chd ? static_cast<int>(chd->getChdVersion()) : 0);
                                    } else {
                                        diskCandidates[key].insert(disk);
                                    }
                                }
                                // An entry in its right place must not be renamed for another item
                                // with the same data. If disks a and b share a SHA1 and only a's
                                // file is there, a is found, the candidate for b is dropped, and b
                                // is listed as missing.
                                if (rightName) diskCandidates.erase(key);
                            }
                        }
                    } else if (!roms.empty() && builder.romSizes.count(entry->getSize())) {
                        // Reached only for a size that romSizes knows, which spares the checksum
                        // for entries that can't match by size.
                        auto crc = scan::entryCrc(*entry, sha1Mode);
                        const auto& positions = findOrEmpty(builder.romIndexesBySet, fullName, crc);
                        if (!positions.empty()) {
                            auto ambiguous = builder.ambiguousCrcsBySet.find(fullName);
                            // Where the CRC alone can't tell roms of this set apart, the SHA1 must
                            // decide as well, even outside SHA1 mode.
                            bool sha1Needed = sha1Mode || (ambiguous != builder.ambiguousCrcsBySet.end() &&
                                                           ambiguous->second.count(crc));
                            for (auto position : positions) {
                                const auto& rom = roms[position];
                                // A rom refused here leaves matched as it was, so an entry that
                                // only shares a CRC can still be offered to other sets or be found
                                // unneeded.
                                if (!scan::romMatches(*rom, *entry, sha1Needed)) continue;
                                addFoundCrc(crc);
                                matched = true;
                                if (pathsEqual(scan::joinItemPath(folder, rom->getName()), name)) {
                                    rightName = true;
                                    foundRoms.insert(rom->getName());
                                } else {
                                    romCandidates[key].insert(rom);
                                }
                            }
                            // As with disks: an entry that is right for one rom is no candidate
                            // for its twins.
                            if (rightName) romCandidates.erase(key);
                        }
                    }
                    if (rightName || matched) continue;

                    // Of no use to this set; perhaps another set needs it.
                    bool usedElsewhere = false;
                    if (entry->getType() == ArchiveType::Chd) {
                        auto sha1 = entry->getSha1();
                        const auto& copies = scan::copiedDisks(builder, sha1);
                        if (!copies.empty()) {
                            usedElsewhere = true;
                            addFoundDiskSha1(sha1);
                        }
                        // The same file is offered to each set that lists this disk, under a key
                        // made of that set's name and its own name for the disk.
                        for (const auto& ref : copies)
                            addFixSource(makeItemKey(ref.view->getFullName(), ref.view->getDisk(ref.index)->getName()),
                                         FileInfo(archivePath, name, false, true));
                    } else {
                        // Called for each rom of the model that this entry can supply. A single
                        // call is enough to mark the entry as used elsewhere.
                        auto offer = [&](const auto& ref, const auto& rom, std::uint32_t crc) {
                            usedElsewhere = true;
                            addFoundCrc(crc);
                            addFixSource(makeItemKey(ref.view->getFullName(), *rom),
                                         FileInfo(archivePath, name, false, true));
                        };
                        scan::forEachCopiedRom(builder, *entry, sha1Mode, offer);
                    }
                    // Listed as unneeded even when another set can use it, for it has no place in
                    // this one; the last flag carries that difference.
                    result.unneeded.emplace_back(archivePath, name, false, usedElsewhere);
                }
            }
        }
    } catch (const std::exception& e) {
        // Ends the reading of this set only. The settling below still runs on what was gathered so
        // far.
        log->error("scan {} failed due to {}", fullName, e.what());
    }

    // An entry holding an item under another name supplies it unless the item
    // is present under its right name or another entry supplies it already.
    auto settleWrongNames = [&](auto& candidates, const NameSet& found, auto& wrongNamed, NameSet& seen) {
        for (const auto& [key, items] : candidates) {
            FileInfo source(key.first, key.second, false, true);
            for (const auto& item : items) {
                // Noted even if the entry turns out to be surplus, so that an item with any
                // candidate is not also listed as missing. If entries x and y both hold a, which
                // has no right-named copy, x becomes its source and y is unneeded.
                seen.insert(item->getName());
                if (found.count(item->getName()) || wrongNamed.count(item->getName()))
                    result.unneeded.push_back(source);
                else
                    wrongNamed.emplace(item->getName(), typename std::decay_t<decltype(wrongNamed)>::mapped_type{item, source});
            }
        }
    };

    NameSet seenRoms, seenDisks, seenSamples;
    // Must run before the missing items are listed, as it fills the seen names they are checked
    // against.
    settleWrongNames(romCandidates, foundRoms, result.wrongNamedRoms, seenRoms);
    settleWrongNames(diskCandidates, foundDisks, result.wrongNamedDisks, seenDisks);
    for (const auto& rom : roms)
        if (!foundRoms.count(rom->getName()) && !seenRoms.count(rom->getName()))
            result.missingRoms.emplace(findingKey(*rom), rom);
    for (const auto& disk : disks) {
        // Only disks found under their right name have a version here. A wanted version of -1
        // turns the check off, and bad dumps are checked only on request. With 5 wanted and 4
        // held, the disk is listed with version 4 and is still not missing.
        auto version = chdVersions.find(disk->getName());
        if (version != chdVersions.end() && chdVersion != -1 && version->second != chdVersion &&
            (!disk->isBadDump() || chdVersionBadDumps))
            result.wrongVersionDisks.emplace(disk->getName(), DiskVersion{disk, version->second});
        if (!foundDisks.count(disk->getName()) && !seenDisks.count(disk->getName()))
            result.missingDisks.emplace(disk->getName(), disk);
    }
    // Asked before the samples are settled: missing samples alone don't set it, just as for absent
    // sets.
    if (!result.missingRoms.empty() || !result.missingDisks.empty()) missingFound = true;
    if (hasSamplePaths) {
        settleWrongNames(sampleCandidates, foundSamples, result.wrongNamedSamples, seenSamples);
        for (const auto& sample : samples)
            if (!foundSamples.count(sample->getName()) && !seenSamples.count(sample->getName()))
                result.missingSamples.emplace(sample->getName(), sample);
    }
    // Has to come last, since settling the wrong names adds to the unneeded entries too, and those
    // would otherwise escape the check.
    keepInsideRoots(safeRoots, outsideReports, log, result.unneeded);
}

}  // namespace kavrin
