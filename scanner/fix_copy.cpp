// The one routine through which every fix puts files into a set (step 3 of
// the placement rule in fix_placement.h): whatever already bears a wanted
// name is set aside under a "_bak" name first, moves and renames never
// replace a file they did not set aside themselves, and what moved is
// recorded for the later steps.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "foundation/archives/archive_factory.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/common/regular_file.h"
#include "foundation/common/strings.h"
#include "foundation/files/user_files.h"
#include "foundation/files/safe_paths.h"
#include "model/machine.h"
#include "model/view_builder.h"
#include "foundation/common/held_log.h"
#include "scanner/scan_helpers.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

bool existsOnDisk(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The name a file bearing `name` is set aside under: "_bak" appended, and
// an archive's extension repeated so that it still opens as one
// ("game.zip" becomes "game.zip_bak.zip").
std::string setAsideName(const std::string& name, const Logger& logger) {
    std::string aside = name + "_bak";
    if (createArchive(name, logger)) aside += fs::path(name).extension().string();
    return aside;
}

// What setting aside did: each (old name, set-aside name), the pairs that
// move a name to another letter case, and whether it went through.
struct SetAside {
    std::vector<std::pair<std::string, std::string>> names;
    std::set<std::size_t> caseOnlyMoves;
    bool success = true;
    bool stopped = false;
    std::size_t failures = 0;  // each told by its line
};

// Sets aside what bears a wanted name: the members of the destination
// archive in one rename, the files of a folder one by one. In a folder, a
// name that differs only in letter case may be the source itself (a file
// system that ignores case): that pair is a move and nothing is set aside.
template <typename Cancelled>
SetAside setAsideWantedNames(const Logger& log, Cancelled cancelled, const ArchivePtr& destination,
                             const std::string& destinationArchive, const std::vector<EntryPair>& pairs) {
    SetAside out;
    if (destination && existsOnDisk(destinationArchive)) {
        // What bears a wanted name can't be seen in an archive that can't
        // be read: the write, which replaces members of the names it adds,
        // does not run.
        if (!destination->load()) {
            out.success = false;
            out.failures = 1;
            return out;
        }
        std::vector<NamePair> renames;
        // Every member stored under a wanted name is set aside, also the
        // later ones of a name that several members share: a member left
        // under it would be replaced by the copy without a backup.
        const auto entries = destination->getEntries();
        for (const auto& pair : pairs) {
            if (cancelled()) {
                out.stopped = true;
                break;
            }
            for (const auto& entry : entries) {
                if (!pathsEqual(entry->getStoredName(), pair.second) && !pathsEqual(entry->getName(), pair.second))
                    continue;
                const auto name = entry->getName();
                if (std::any_of(renames.begin(), renames.end(),
                                [&](const NamePair& r) { return pathsEqual(r.first, name); }))
                    continue;
                const auto aside = setAsideName(name, log);
                if (destination->getEntry(aside)) {
                    log->error("can't rename file from {} to {}", name, aside);
                    out.success = false;
                    ++out.failures;
                    continue;
                }
                renames.emplace_back(name, aside);
            }
        }
        if (!renames.empty()) {
            if (destination->renameFiles(renames)) {
                out.names = renames;
            } else {
                out.success = false;
                ++out.failures;
            }
        }
    } else if (!destination) {
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (cancelled()) {
                out.stopped = true;
                break;
            }
            const auto& [from, to] = pairs[i];
            if (!existsOnDisk(to)) continue;
            std::error_code ec;
            if (iequalsAscii(from, to) && fs::equivalent(from, to, ec)) {
                out.caseOnlyMoves.insert(i);
                continue;
            }
            const auto aside = setAsideName(to, log);
            if (renameNoReplace(to, aside, ec)) {
                out.names.emplace_back(to, aside);
            } else {
                log->error("can't rename file from {} to {}", to, aside);
                out.success = false;
                ++out.failures;
            }
        }
    }
    return out;
}

// What writing a batch did: whether it went through, whether the sources
// left their old place, each pair that is in place, and each pair left out
// because its source member failed its check.
struct Written {
    bool copied = false;
    bool gone = false;
    std::vector<bool> pairDone;
    std::vector<bool> damaged;
    bool anyDamaged = false;
};

// Writes the batch by the kinds of its two sides: a rename inside one
// archive, a copy between archives, an unpack, an add to an archive, or
// moves and copies between folders.
Written writeBatch(Scanner& scanner, const std::vector<EntryPair>& pairs, const std::string& sourceContainer,
                   const std::string& destinationArchive, const ArchivePtr& destination, bool sourceIsArchive,
                   bool destinationIsArchive, bool sameArchive, bool move, const std::set<std::size_t>& caseOnlyMoves) {
    auto log = scanner.getLogger();
    auto cancelled = [&scanner] { return scanner.cancelHandler->isCancelled(); };
    bool copied = false;
    bool gone = false;
    std::vector<bool> pairDone(pairs.size(), false);
    // Members of a source archive that do not decode to their CRC reach no
    // set; the sound ones are put in place without them.
    std::vector<bool> damaged(pairs.size(), false);
    bool anyDamaged = false;
    // What reading the source logs is held until its damage is known: the
    // lines of a damaged member wait for the caller to tell whether another
    // place served its content.
    HeldLog held(log);
    auto copySound = [&](const ArchivePtr& source, const std::function<bool(const std::vector<EntryPair>&)>& write) {
        auto noteKnownDamage = [&] {
            bool found = false;
            for (std::size_t i = 0; i < pairs.size(); ++i)
                if (!damaged[i] && knownDamage(sourceContainer, pairs[i].first)) damaged[i] = found = anyDamaged = true;
            return found;
        };
        auto sound = [&] {
            std::vector<EntryPair> out;
            for (std::size_t i = 0; i < pairs.size(); ++i)
                if (!damaged[i]) out.push_back(pairs[i]);
            return out;
        };
        noteKnownDamage();
        auto batch = sound();
        if (batch.empty()) return false;
        if (write(batch)) return true;
        // A copy stops at a damaged member: find which ones are, and copy
        // the others again.
        std::vector<std::string> names;
        for (const auto& pair : batch) names.push_back(pair.first);
        source->checkMembers(names);
        auto lines = held.stopHolding();
        if (!noteKnownDamage()) {
            releaseLines(log, lines);
            return false;
        }
        auto& damageLines = scanner.fixRun.heldDamageLines[sourceContainer];
        damageLines.insert(damageLines.end(), lines.begin(), lines.end());
        batch = sound();
        return !batch.empty() && write(batch);
    };
    // A change that fails has its line: a source of no archive kind is read
    // by none of them.
    if (sourceIsArchive && !createArchive(sourceContainer, log))
        log->error("can't copy from {} due to it being of no archive kind that can be read",
                   pathText(sourceContainer));
    if (sourceIsArchive && destinationIsArchive && sameArchive && move) {
        if (auto source = createArchive(sourceContainer, log)) {
            handDoorTo(*source);
            std::vector<NamePair> renames(pairs.begin(), pairs.end());
            copied = source->renameFiles(renames);
        }
        gone = true;
    } else if (sourceIsArchive && destinationIsArchive) {
        if (auto source = createArchive(sourceContainer, held.logger()))
            copied = copySound(source, [&](const std::vector<EntryPair>& batch) {
                return copyArchiveEntries(scanner.toolName, source, destinationArchive, batch, scanner.knownFolders, false, scanner.settings,
                                          held.logger(), scanner.compressionMethod, scanner.getCompressionLevel());
            });
    } else if (sourceIsArchive) {
        // Each member takes its free name as it is unpacked: one an attempt
        // placed before it stopped at a damaged member is not unpacked again
        // (nothing is ever unpacked over a file).
        std::set<std::string> placed;
        if (auto source = createArchive(sourceContainer, held.logger()))
            copied = copySound(source, [&](const std::vector<EntryPair>& batch) {
                std::vector<ExtractPair> extract;
                for (const auto& [from, to] : batch)
                    if (!placed.contains(to)) extract.emplace_back(from, to);
                const bool done = extract.empty() || source->decompressFiles(extract);
                for (const auto& [from, to] : extract)
                    if (existsOnDisk(to.string())) placed.insert(to.string());
                return done;
            });
    } else if (destinationIsArchive) {
        if (destination) {
            destination->setCompressionLevel(scanner.getCompressionLevel());
            destination->setCompressionMethod(scanner.compressionMethod);
            std::vector<AddPair> add;
            for (const auto& [from, to] : pairs) add.emplace_back(from, to);
            copied = destination->addFiles(add);
        }
    } else {
        copied = true;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (cancelled()) {
                copied = false;
                break;
            }
            const auto& [from, to] = pairs[i];
            bool done;
            if (caseOnlyMoves.count(i)) {
                std::error_code ec;
                done = renameLetterCase(from, to, ec);
                if (!done) log->error("can't rename file from {} to {}", from, to);
            } else if (move) {
                done = moveFileNoReplace(from, to, scanner.knownFolders, log);
                if (done) scanner.fixRun.foldersLeftByMoves.insert(fs::path(from).parent_path().string());
            } else {
                done = transferFile(from, to, false, scanner.knownFolders, false, false, log);
            }
            pairDone[i] = done;
            copied = copied && done;
        }
        gone = move;
    }

    return {copied, gone, std::move(pairDone), std::move(damaged), anyDamaged};
}

// The folder right below a rom path that holds the path; the path itself
// when no rom path is met; empty for a rom path.
std::string firstLevelFolder(const fs::path& path, const std::vector<fs::path>& romPaths) {
    fs::path current = path;
    fs::path last;
    for (;;) {
        if (std::find(romPaths.begin(), romPaths.end(), current) != romPaths.end()) return last.string();
        fs::path parent = current.parent_path();
        if (parent == current || parent.empty()) return current.string();
        last = current;
        current = parent;
    }
}

}  // namespace

bool Scanner::copyEntries(MachineScanResult& result, std::vector<EntryPair> pairs, const std::string& sourceContainer,
                          const std::string& destinationArchive, bool sourceIsArchive, bool destinationIsArchive,
                          RelocatedFiles& relocatedFiles, bool move, ReachedNames* reached) {
    auto log = getLogger();
    auto cancelled = [this] { return cancelHandler->isCancelled(); };
    auto byFirstThenSecond = [](const EntryPair& a, const EntryPair& b) {
        const int c = comparePaths(a.first, b.first);
        return c != 0 ? c < 0 : comparePaths(a.second, b.second) < 0;
    };

    // One source wanted under several names: copies to the extra names
    // first, then the source moves to its first name.
    if (move) {
        std::sort(pairs.begin(), pairs.end(), byFirstThenSecond);
        std::vector<EntryPair> copies, moves;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (i > 0 && pathsEqual(pairs[i].first, pairs[i - 1].first)) copies.push_back(pairs[i]);
            else moves.push_back(pairs[i]);
        }
        if (!copies.empty()) {
            bool copied = copyEntries(result, copies, sourceContainer, destinationArchive, sourceIsArchive,
                                      destinationIsArchive, relocatedFiles, false, reached);
            bool moved = copyEntries(result, moves, sourceContainer, destinationArchive, sourceIsArchive,
                                     destinationIsArchive, relocatedFiles, true, reached);
            return copied && moved;
        }
    }

    // The 7-Zip library reads rar archives but can't write them.
    if (destinationIsArchive && getArchiveTypeByExtension(destinationArchive) == ArchiveType::Rar) {
        log->error("can't fix {}: rar archives can't be written, the files stay where they are", destinationArchive);
        failedChanges.add();
        return false;
    }

    // Nothing outside the collection's folders changes, not even through a
    // symbolic link: a pair that would is refused and fails.
    auto outside = [&](const std::string& path) {
        if (safeRoots.contains(path)) return false;
        log->error("can't fix {} due to {}", path, safeRoots.outsideReason(path));
        return true;
    };
    if (destinationIsArchive && outside(destinationArchive)) {
        failedChanges.add();
        return false;
    }
    bool refused = false;
    // A set's folder that is a link holding no data holds no rom: it gives
    // way, and the folder is made in its place.
    if (!destinationIsArchive) {
        std::map<std::string, bool> folderKept;
        std::erase_if(pairs, [&](const EntryPair& pair) {
            const auto folder = fs::path(pair.second).parent_path().string();
            auto known = folderKept.find(folder);
            if (known == folderKept.end())
                known = folderKept.emplace(folder, !giveWayLinkHoldingNoData(folder)).first;
            refused = refused || known->second;
            return known->second;
        });
    }
    std::erase_if(pairs, [&](const EntryPair& pair) {
        bool refuse = (!destinationIsArchive && outside(pair.second)) ||
                      (move && !sourceIsArchive && outside(pair.first));
        refused = refused || refuse;
        if (refuse) failedChanges.add();
        return refuse;
    });

    // A link that holds no data where a file of the set goes holds no rom:
    // it gives way (one at the set's archive name likewise, below).
    if (!destinationIsArchive)
        std::erase_if(pairs, [&](const EntryPair& pair) {
            const bool kept = !giveWayLinkHoldingNoData(pair.second);
            refused = refused || kept;
            return kept;
        });

    // A pair whose source already is its destination needs nothing.
    const bool sameArchive =
        sourceIsArchive && destinationIsArchive && pathsEqual(sourceContainer, destinationArchive);
    const bool bothFolders = !sourceIsArchive && !destinationIsArchive;
    std::vector<EntryPair> alreadyThere;
    std::erase_if(pairs, [&](const EntryPair& pair) {
        bool same = (sameArchive || bothFolders) && pathsEqual(pair.first, pair.second);
        if (same) alreadyThere.push_back(pair);
        return same;
    });
    if (reached)
        for (const auto& pair : alreadyThere) reached->insert(pair.second);
    if (pairs.empty()) return !refused;

    // A plain file that stands where a set's folder goes is moved out of
    // the way, so that the folder can be made: a rom of this batch (named
    // like the set) steps aside under a passing name and moves in below;
    // any other file is set aside under its "_bak" name, as a file bearing
    // a wanted name is, and goes wherever it was to go from there. A stop
    // leaves it at one of its names, and other sets and the backup of what
    // is of no use find it through its new name.
    std::map<std::string, std::string> foldersFreed;
    if (!destinationIsArchive) {
        for (const auto& pair : pairs) {
            const auto folder = fs::path(pair.second).parent_path().string();
            std::error_code ec;
            if (foldersFreed.count(folder) || !fs::is_regular_file(fs::symlink_status(folder, ec))) continue;
            const bool ownRom = !sourceIsArchive && std::any_of(pairs.begin(), pairs.end(), [&](const EntryPair& p) {
                return pathsEqual(p.first, folder);
            });
            const auto aside = ownRom ? folder + ".kavrin-rename" : setAsideName(folder, log);
            if (!renameNoReplace(folder, aside, ec)) {
                log->error("can't rename file from {} to {}", folder, aside);
                continue;
            }
            foldersFreed.emplace(folder, aside);
            relocatedFiles.emplace(folder, FileInfo({}, aside));
        }
    }

    if (destinationIsArchive && !giveWayLinkHoldingNoData(destinationArchive)) return false;
    // So does one at the set's name as an archive of the other kind (a zip
    // name where new sets are 7z): the set is written at its own.
    if (destinationIsArchive)
        for (const char* extension : {".zip", ".7z"}) {
            const auto stem = fs::path(destinationArchive).replace_extension().string();
            if (const auto other = stem + extension; !pathsEqual(other, destinationArchive))
                giveWayLinkHoldingNoData(other);
        }
    // A file that bears the set's archive name but can't be read as one is
    // no container to write into: it goes to the backup path whole, checked
    // there before it leaves, and the set is written anew under its name.
    ArchivePtr destination = destinationIsArchive ? createArchive(destinationArchive, log) : nullptr;
    if (destination && !sameArchive && existsOnDisk(destinationArchive) && !destination->load()) {
        if (!giveWayUnreadable(destinationArchive)) return false;
        destination = createArchive(destinationArchive, log);
    }

    // Nothing is written into an archive with a damaged member while the
    // member is there: the write would leave the archive as it was nowhere.
    if (destination && knownDamageIn(destinationArchive) && existsOnDisk(destinationArchive)) {
        if (!dropDamagedMembers(result, destinationArchive)) return false;
        destination = createArchive(destinationArchive, log);
        if (!destination) return false;
    }

    if (destination) handDoorTo(*destination);
    const auto asideResult = setAsideWantedNames(log, cancelled, destination, destinationArchive, pairs);
    const auto& setAside = asideResult.names;
    const auto& caseOnlyMoves = asideResult.caseOnlyMoves;
    const bool success = asideResult.success;
    const bool stopped = asideResult.stopped;
    auto setAsideOf = [&setAside](const std::string& name) -> const std::string* {
        for (const auto& [old, aside] : setAside)
            if (pathsEqual(old, name)) return &aside;
        return nullptr;
    };
    const std::string destinationContainer = destination ? destinationArchive : std::string();

    // Wrong-named files of this set that were set aside are found under their new name.
    std::set<std::string> redirected;
    auto redirect = [&](auto& wrongNamed) {
        for (auto& [item, found] : wrongNamed) {
            if (!pathsEqual(found.source.archivePath, destinationContainer)) continue;
            if (const auto* aside = setAsideOf(found.source.name)) {
                redirected.insert(pathKey(found.source.name));
                found.source.name = *aside;
            }
        }
    };
    redirect(result.wrongNamedRoms);
    redirect(result.wrongNamedDisks);

    // Sources of this batch that were set aside are read from their new name.
    auto sameContainer = [&](const EntryPair& pair) {
        if (sourceIsArchive && destinationIsArchive) return sameArchive;
        if (!sourceIsArchive && !destinationIsArchive)
            return firstLevelFolder(pair.first, romPaths) == firstLevelFolder(pair.second, romPaths);
        return false;
    };
    std::vector<std::string> formerNames;  // the source name each pair had
    std::set<std::string> inUse;
    for (auto& pair : pairs) {
        formerNames.push_back(pair.first);
        if (auto freed = foldersFreed.find(pair.first); !sourceIsArchive && freed != foldersFreed.end())
            pair.first = freed->second;
        if (!sameContainer(pair)) continue;
        if (const auto* aside = setAsideOf(pair.first)) {
            inUse.insert(pathKey(*aside));
            pair.first = *aside;
        }
    }

    for (const auto& pair : setAside) {
        const auto& old = pair.first;
        const auto& aside = pair.second;
        FileInfo info(destinationContainer, aside);
        // Other sets may plan to take the file from its old name: every set
        // aside is recorded, also that of a wrong-named file of this set.
        relocatedFiles.emplace(scan::joinItemPath(destinationContainer, old), info);
        if (redirected.count(pathKey(old))) continue;
        // Listed as of no use under its old name, it is so under the new one.
        std::erase_if(result.unneeded, [&](const FileInfo& entry) {
            return pathsEqual(entry.archivePath, destinationContainer) && pathsEqual(entry.name, old);
        });
        if (!inUse.count(pathKey(aside))) result.unneeded.push_back(info);
    }

    // A stop while names were set aside leaves names that were not: nothing
    // is put in place then.
    if (!success || stopped) {
        if (!stopped) failedChanges.add(std::max<std::size_t>(asideResult.failures, 1));
        return false;
    }

    auto batch = writeBatch(*this, pairs, sourceContainer, destinationArchive, destination, sourceIsArchive,
                            destinationIsArchive, sameArchive, move, caseOnlyMoves);
    bool copied = batch.copied;
    const bool gone = batch.gone;
    auto& pairDone = batch.pairDone;
    const auto& damaged = batch.damaged;
    const bool anyDamaged = batch.anyDamaged;

    // The sound pairs of a batch that left out damaged members are all in
    // place; the damage is known for the run, so that the caller takes the
    // next place of what a damaged member was to supply. A failed batch may still
    // have put some files in place (an archive layer reports false when any
    // pair failed): look at what is there. Every wanted name was free before
    // the copy, so what bears it now came from this batch.
    const bool written = copied;
    copied = copied && !anyDamaged;
    if (written) {
        for (std::size_t i = 0; i < pairs.size(); ++i) pairDone[i] = !damaged[i];
    } else if (!bothFolders) {
        // A new archive the batch did not make holds nothing, and is not read:
        // a 7z that isn't there is an error to read. What stands there is
        // read quietly: the write told its failure, and a file another
        // program put at the name since is none of the batch's.
        ArchivePtr now = destinationIsArchive && existsOnDisk(destinationArchive)
                             ? createArchive(destinationArchive, makeNullLogger())
                             : nullptr;
        for (std::size_t i = 0; i < pairs.size(); ++i)
            pairDone[i] = destinationIsArchive ? now && now->getEntry(pairs[i].second) != nullptr
                                               : existsOnDisk(pairs[i].second);
    }

    // Each pair that is not in place failed, unless a stop or a damaged
    // member (a problem found, not a change) kept it back. A write that
    // failed (and said so) though every pair is in place failed after its
    // pairs: at listing the result, say, which leaves the archive taken
    // for damaged in this run.
    if (!cancelled()) {
        std::size_t failed = 0;
        for (std::size_t i = 0; i < pairs.size(); ++i)
            if (!pairDone[i] && !damaged[i]) ++failed;
        if (failed == 0 && !written && !anyDamaged) failed = 1;
        // Between folders each pair is a move of its own with its line; an
        // archive's write is one, told in one line however many it held.
        if (!bothFolders) failed = std::min<std::size_t>(failed, 1);
        failedChanges.add(failed);
    }

    std::set<std::string> touched;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!pairDone[i]) continue;
        if (reached) reached->insert(pairs[i].second);
        touched.insert(destinationIsArchive ? fs::path(destinationArchive).parent_path().string()
                                            : fs::path(pairs[i].second).parent_path().string());
        // Where a moved file is now, under the name it had when the fix began.
        const bool pairMoved = (move && (written || bothFolders)) || caseOnlyMoves.count(i);
        if (pairMoved) {
            FileInfo now(destinationIsArchive ? destinationArchive : std::string(), pairs[i].second, false, false, {},
                         gone || caseOnlyMoves.count(i));
            // A rom that stepped aside for its folder is found from its old
            // name through its passing one.
            const bool steppedAside = !sourceIsArchive && foldersFreed.count(formerNames[i]);
            relocatedFiles.emplace(steppedAside ? pairs[i].first
                                                : scan::joinItemPath(sourceIsArchive ? sourceContainer : std::string(),
                                                                     formerNames[i]),
                                   now);
        }
    }
    if (!touched.empty()) touchFolders(touched);
    return copied && !refused;
}

bool Scanner::dropDamagedMembers(MachineScanResult& result, const std::string& archivePath) {
    auto log = getLogger();
    auto archive = createArchive(archivePath, log);
    if (!archive || !archive->load()) return true;
    std::vector<std::string> damaged, reasons;
    for (const auto& entry : archive->getEntries()) {
        if (auto reason = knownDamage(archivePath, entry->getName())) {
            damaged.push_back(entry->getName());
            reasons.push_back(*reason);
        }
    }
    if (damaged.empty()) return true;
    // A damaged member can't be copied as if it were whole, so the archive
    // goes to the backup path as it is, checked there, before every damaged
    // member leaves it: once rewritten, the archive as it was is nowhere
    // else, and a member left behind would be found again by every scan.
    const auto read = stateFollowingLinks(fs::path(archivePath));
    if (std::string why;
        !backupFile(FileInfo({}, archivePath), toolName, backupPath, collectionFolders(), settings, log, nullptr, &why)) {
        log->error("can't backup {}{}, its damaged members stay", archivePath, dueTo(why));
        failedChanges.add();
        return false;
    }
    if (!removeUserMembers(archive, damaged, false, read)) {
        failedChanges.add();
        return false;
    }
    // Told now, member by member: the scan's line of it is one too many.
    heldFindingLines.erase(archivePath);
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        log->warn("{} in {} failed its check due to {}: the archive is backed up as it was and the member leaves it",
                  damaged[i], archivePath, reasons[i]);
        std::erase_if(result.unneeded, [&](const FileInfo& entry) {
            return pathsEqual(entry.archivePath, archivePath) && pathsEqual(entry.name, damaged[i]);
        });
    }
    return true;
}

bool Scanner::giveWayUnreadable(const std::string& archivePath) {
    auto log = getLogger();
    std::error_code ec;
    // Only a plain file: a link or a folder under the name is left to the
    // steps that follow.
    if (!fs::is_regular_file(fs::symlink_status(archivePath, ec))) return true;
    if (fixRun.unreadableKept.count(archivePath)) return false;
    auto fail = [&] {
        failedChanges.add();
        fixRun.unreadableKept.insert(archivePath);
        return false;
    };
    // The datfile kept at a set's name (or the run's result files) is a
    // file the run reads: it stays, and the set is not written there.
    if (const std::string note = runFilePlaces().note(FileInfo({}, archivePath)); !note.empty()) {
        log->error("can't replace {} due to it {}{}, the set is not written", archivePath,
                   note.starts_with("holds") ? "" : "is ", note);
        return fail();
    }
    const auto reason = knownDamage(archivePath, "").value_or("its data");
    // What goes is what was backed up: its state is taken before the backup.
    AsRead read{stateOfLinkItself(archivePath), std::nullopt};
    BackupCopies copies;
    if (std::string why; !backupFile(FileInfo({}, archivePath), toolName, backupPath, collectionFolders(), settings,
                                     log, nullptr, &why, &copies)) {
        log->error("can't backup {}{}, the set is not written", archivePath, dueTo(why));
        return fail();
    }
    if (auto copy = copies.find(archivePath); copy != copies.end()) read.backup = copy->second;
    if (const auto removal = removeUserFile(archivePath, read); !removal.removed()) {
        log->error("can't remove {} due to {}, the set is not written", archivePath,
                   removal.outcome == RemovalResult::Outcome::Absent ? std::string("it is gone") : removal.reason);
        return fail();
    }
    log->warn("{} can't be read as an archive due to {}: it is no set, and is backed up and removed", archivePath,
              reason);
    // Told now: the scan's line of it is one too many.
    heldFindingLines.erase(archivePath);
    return true;
}

bool Scanner::giveWayLinkHoldingNoData(const std::string& path) {
    // One look at the name itself tells whether it is a link at all, and
    // its state as read.
    struct stat itself {};
    const bool there = ::lstat(path.c_str(), &itself) == 0;
    auto where = there ? whereLinkHoldingNoDataLeads(path, itself) : std::string();
    // The door judges a link by what it leads to, where that is a file.
    std::optional<SourceState> read;
    if (there) read = sourceStateOf(itself);
    if (where.empty()) {
        // A link of a loop at set names leads to a file once another link of
        // the loop gave way: it holds no data of its own all the same.
        std::lock_guard lock(heldFindingLinesMutex);
        const auto met = linksHoldingNoDataMet.find(path);
        if (met == linksHoldingNoDataMet.end() || !there || !S_ISLNK(itself.st_mode)) return true;
        where = met->second;
        read = stateFollowingLinks(path);
    }
    if (fixRun.linksKept.count(path)) return false;
    auto log = getLogger();
    // Read now as the link it is: one that leads to a file by the time it
    // would go is another file, and stays. What it leads to is never opened.
    const auto removal = removeUserFile(path, AsRead{read, std::nullopt}, nullptr, &safeRoots);
    if (!removal.removed() && removal.outcome != RemovalResult::Outcome::Absent) {
        log->error("can't remove {} due to {}, the set is not written", path,
                   removal.reason.empty() ? std::string(kOutsideRootsReason) : removal.reason);
        failedChanges.add();
        fixRun.linksKept.insert(path);
        return false;
    }
    {
        // Told now: the scan's line of it is one too many.
        std::lock_guard lock(heldFindingLinesMutex);
        heldFindingLines.erase(path);
    }
    log->warn("{} leads {}: it is replaced", path, where);
    return true;
}

bool Scanner::passOverUnreadable(const Logger& log, const fs::path& path, const fs::file_status& status) {
    // Only a name that is no file or folder to read is passed over: a
    // special file, or a link holding no data, which a fix may replace.
    const bool neither = status.type() != fs::file_type::regular && status.type() != fs::file_type::directory;
    if (!neither) return reportUnreadable(log, path, status);
    HeldLog held(log);
    const bool passed = reportUnreadable(held.logger(), path, status);
    auto lines = held.stopHolding();
    if (lines.empty()) return passed;
    const bool replaceable = fix && linkHoldsNoData(path);
    std::lock_guard lock(heldFindingLinesMutex);
    // Told once however many walks meet it (a fix scans again what it
    // left wanting, the add paths too).
    if (!passedOverPaths.insert(path.string()).second) return passed;
    if (replaceable) {
        heldFindingLines[path.string()] = std::move(lines);
        linksHoldingNoDataMet.emplace(path.string(), whereLinkHoldingNoDataLeads(path));
    } else
        releaseLines(log, lines);
    return passed;
}

void Scanner::giveWayUnreadableSetFiles() {
    for (auto* locations : {&romSetLocations, &sampleSetLocations}) {
        for (auto& [fullName, places] : *locations) {
            if (cancelHandler->isCancelled()) return;
            std::erase_if(places, [&](const std::string& place) {
                const int type = getArchiveTypeByExtension(place);
                if (type != ArchiveType::Zip && type != ArchiveType::SevenZip && type != ArchiveType::Rar) return false;
                std::error_code ec;
                if (!knownDamage(place, "") || !fs::is_regular_file(fs::symlink_status(place, ec)) ||
                    !safeRoots.contains(place))
                    return false;
                // Only what is no archive by its content: an archive with a
                // damaged member still holds its sound ones, and one that
                // failed to be read may read next time.
                if (!scan::holdsNoArchive(place, getLogger())) return false;
                return giveWayUnreadable(place);
            });
        }
    }
}

std::set<fs::path> Scanner::collectionFolders() const {
    std::set<fs::path> folders(romPaths.begin(), romPaths.end());
    folders.insert(samplePaths.begin(), samplePaths.end());
    return folders;
}

std::vector<fs::path> Scanner::givenFolders() const {
    std::vector<fs::path> roots = romPaths;
    roots.insert(roots.end(), samplePaths.begin(), samplePaths.end());
    roots.insert(roots.end(), addPaths.begin(), addPaths.end());
    roots.push_back(backupPath);
    return roots;
}

void Scanner::touchFolders(const std::set<std::string>& folders) {
    std::vector<fs::path> roots = romPaths;
    roots.insert(roots.end(), samplePaths.begin(), samplePaths.end());
    for (const auto& folder : folders) {
        fs::path current = fs::path(folder).lexically_normal();
        // Only folders of the collection: nothing above a rom or sample path changes.
        bool inside = std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
            auto relative = current.lexically_relative(root.lexically_normal());
            return !relative.empty() && *relative.begin() != "..";
        });
        if (!inside) continue;
        for (;;) {
            // A given folder is the user's own, however it is reached; a link
            // below it is a name whose own time changes, not what it leads to.
            if (scan::isOneOfFolders(current, roots)) {
                std::error_code ignored;
                fs::last_write_time(current, fs::file_time_type::clock::now(), ignored);
                break;
            }
            fs::path parent = current.parent_path();
            if (parent == current || parent.empty()) break;
            touchName(current);
            current = parent;
        }
    }
}

}  // namespace kavrin
