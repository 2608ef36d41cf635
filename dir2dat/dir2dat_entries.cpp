/*
 * Turns the input folder into the sets of a datfile. analyzeSource lists the files, and on request
 * the empty folders; buildDatFile takes that list and runs buildEntries for each item as a task of
 * a thread pool. Each task opens its file, works out a name, hash values and a set key for every
 * rom or disk in it, and hands them to addEntry. Tasks share the sets and the list of hashed
 * archives, each behind its own mutex. A place that can't be read or has vanished is noted and the
 * work goes on with the others.
 */
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "dir2dat/dir2dat.h"
#include "foundation/archives/archive.h"
#include "foundation/archives/archive_entry_file.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/common/hash.h"
#include "foundation/common/regular_file.h"
#include "foundation/common/strings.h"
#include "foundation/run/leftovers.h"
#include "foundation/run/thread_pool.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// A backslash is a character of a member's name, as of a file's.
bool isSeparator(char c) { return c == '/'; }

// The parts of a member name without empty, "." and ".." parts; unsafe is
// set when the stored name climbs out of its archive or starts at a root.
std::vector<std::string> memberNameParts(const std::string& name, bool& unsafe) {
    // A ".." is dropped, not resolved: "a/../b" gives the parts a and b with unsafe set, and "/a"
    // gives a, also unsafe.
    std::vector<std::string> parts;
    unsafe = !name.empty() && isSeparator(name.front());
    std::string part;
    auto flush = [&] {
        if (part == "..") unsafe = true;
        else if (!part.empty() && part != ".") parts.push_back(part);
        part.clear();
    };
    for (char c : name) {
        if (isSeparator(c)) flush();
        else part += c;
    }
    // The last part has no separator behind it, so it is flushed here.
    flush();
    return parts;
}

// Top folder of a path relative to the input folder, and the rest below it;
// the top folder is empty for a path that lies directly in the input folder.
struct RelativeParts {
    std::string relative;
    std::string top;
    std::string belowTop;
};

RelativeParts relativeParts(const fs::path& path, const fs::path& inputPath) {
    RelativeParts out;
    // Compares the path texts only and follows no link. With input /in, the path /in/a/b/c.rom
    // gives relative a/b/c.rom, top a and belowTop b/c.rom; /in/c.rom leaves both top and belowTop
    // empty.
    const fs::path relative = path.lexically_relative(inputPath);
    out.relative = relative.generic_string();
    if (relative.has_parent_path()) {
        auto it = relative.begin();
        out.top = it->string();
        fs::path rest;
        for (++it; it != relative.end(); ++it) rest /= *it;
        out.belowTop = rest.generic_string();
    }
    return out;
}

// The values a zero-byte file has, for the "_" rom of an empty folder.
const std::string& emptyHashText(int type) {
    // The statics are set up once, at the first call, which the language makes safe between pool
    // threads; the returned references stay valid to the end of the program.
    static const std::string crc = "00000000";
    static const std::string sha1 = hashTextOfBytes<HashSHA1>("");
    static const std::string md5 = hashTextOfBytes<HashMD5>("");
    return type == HashType::Crc32 ? crc : type == HashType::Sha1 ? sha1 : md5;
}

// False only when the path itself (not what a link leads to) is gone.
bool isPresent(const fs::path& path) {
    // The error code keeps this from throwing. A failure other than "not found", such as a denied
    // permission, counts as present, so it is reported as an error and not as a vanished file.
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

std::string textOf(const HashValueMap& hashes, int type) {
    auto it = hashes.find(type);
    // A missing hash becomes an empty text, which an Entry treats as a value left out.
    return it == hashes.end() ? std::string() : it->second.text;
}

}  // namespace

void Dir2Dat::analyzeSource(std::pair<std::uint64_t, std::uint64_t>& counts,
                            std::vector<fs::directory_entry>& entries) {
    logger->info("analyzing dir2dat source {}, please be patient", pathText(inputPath));
    // First counts plain files, second counts containers. The extension alone decides here;
    // buildEntries looks at the content later.
    counts = {0, 0};
    entries.clear();
    std::set<fs::path> folders;

    auto visit = [&](const fs::directory_entry& entry) {
        std::error_code ec;
        // This status follows links, while isPresent looks at the link itself; the two together
        // tell a dangling link from an entry that was deleted during the walk.
        const auto status = entry.status(ec);
        // Listed a moment ago and gone now (a link that leads nowhere is not).
        if (status.type() == fs::file_type::not_found && !isPresent(entry.path())) {
            noteVanished(entry.path());
            return;
        }
        // Dangling links are passed over silently. This has to precede the test of ec, since a
        // missing target can set ec too and would then be reported as a failure.
        if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::unknown) return;
        if (ec) {
            reportAnalysisFailure(logger, entry, fs::filesystem_error("can't get status", entry.path(), ec));
            return;
        }
        if (fs::is_directory(status)) {
            // Folders are only remembered for add0ForEmpty; they are in neither count.
            folders.insert(entry.path());
            return;
        }
        if (reportUnreadable(logger, entry.path(), status)) return;
        if (containerTypes.contains(getArchiveTypeByExtension(entry.path()))) ++counts.second;
        else ++counts.first;
        entries.push_back(entry);
    };

    try {
        if (recursive) {
            // A run's leftovers are no part of the tree; only a run that
            // may change the input removes them.
            for (fs::recursive_directory_iterator it(inputPath), end; it != end; ++it) {
                if (cancelHandler->isCancelled()) break;
                if (passOverLeftover(it, false, logger)) continue;
                if (std::string reason; passOverUnlistable(it, reason)) {
                    unreadPlaces_.report(logger, pathText(it->path()), reason);
                    continue;
                }
                visit(*it);
            }
        } else {
            for (const auto& entry : fs::directory_iterator(inputPath)) {
                if (cancelHandler->isCancelled()) break;
                if (!passOverLeftover(entry, false, logger)) visit(entry);
            }
        }
    } catch (const fs::filesystem_error& e) {
        // An exception ends the walk, but the entries found so far stay in the list. The error may
        // carry no path, and then the input folder is named.
        if (e.code() == std::errc::no_such_file_or_directory)
            noteVanished(e.path1().empty() ? inputPath : e.path1());
        else {
            logger->error("analyzing dir2dat source {} failed due to {}", pathText(inputPath), e.what());
            unreadPlaces_.add();
        }
    } catch (const std::exception& e) {
        logger->error("analyzing dir2dat source {} failed due to {}", pathText(inputPath), e.what());
        unreadPlaces_.add();
    }

    if (add0ForEmpty) {
        // Only the direct parent of a listed file counts as holding something: for /in/a/b/x.rom
        // that is /in/a/b, so /in/a gets a "_" entry if no file lies right in it. The input folder
        // itself is not in folders and never gets one.
        std::set<fs::path> holding;
        for (const auto& entry : entries) holding.insert(entry.path().parent_path());
        for (const auto& folder : folders)
            if (!holding.contains(folder)) entries.emplace_back(folder);
    }
}

void Dir2Dat::buildDatFile(std::vector<fs::directory_entry> entries) {
    // One step per entry, taken by a failed task as well, so the bar reaches its end unless the
    // run is cancelled.
    progressBar->init(entries.size());
    // Paths left from an earlier run would make buildEntries skip the one-pass hashing of those
    // archives. The sets are not emptied here.
    hashedArchives.clear();
    ThreadPool pool(threadCount);
    for (const auto& entry : entries) {
        if (cancelHandler->isCancelled()) break;
        // The entry is captured by copy, so a task does not depend on the loop variable.
        pool.enqueue([this, entry] {
            // A failure costs this file's entries only, and is said.
            try {
                buildEntries(entry);
            } catch (const std::exception& e) {
                // A file deleted between the walk and its task also ends up here; it is noted as
                // vanished, not logged as a failed analysis.
                if (isPresent(entry.path())) reportAnalysisFailure(logger, entry, e);
                else noteVanished(entry.path());
            }
            progressBar->step("analyzing source files");
        });
    }
}

void Dir2Dat::buildEntries(const fs::directory_entry& entry) {
    if (cancelHandler->isCancelled()) return;
    const fs::path& path = entry.path();
    std::error_code ec;
    // Folders in the list are those appended by analyzeSource for add0ForEmpty; they skip the read
    // test and the archive detection.
    const bool isFolder = fs::is_directory(path, ec);
    if (!isFolder) {
        if (auto reason = readFailure(path); !reason.empty()) {
            unreadPlaces_.report(logger, pathText(path), reason);
            return;
        }
    }

    std::vector<ArchiveEntryPtr> work{std::make_shared<ArchiveEntryFile>(path, logger)};
    ArchivePtr archive;
    const int named = getArchiveTypeByExtension(path);
    // With archiveById each file is tried as an archive whatever its extension; without it only
    // the extensions of containerTypes are.
    if (!isFolder && (archiveById || containerTypes.contains(named))) {
        archive = detectArchiveType(path, work, logger);
        // An archive that can't be opened would be listed as a plain file,
        // and what it holds as nothing: the place is named, and counted.
        if (!archive && work.size() == 1 && work.front()->getType() == ArchiveType::File) {
            if (knownDamage(pathText(path), "")) {
                // Its error line was told as the archive failed to open.
                unreadPlaces_.add();
                return;
            }
            // A file without a container extension, tried because of archiveById, passes this test
            // and is hashed below as an ordinary file.
            if (containerTypes.contains(named) && !startsAsArchive(path)) {
                unreadPlaces_.report(logger, pathText(path),
                                     "it is not " + std::string(named == ArchiveType::Chd ? "a CHD" : "an archive") +
                                         " (nothing in it reads as one)");
                return;
            }
        }
    }

    // CRC-32 is requested for each plain file. archiveHashes holds just the optional kinds, so
    // with both switched off it is empty and the one-pass hashing below is skipped.
    HashTypeSet entryHashes{HashType::Crc32};
    HashTypeSet archiveHashes;
    if (addSha1) entryHashes.insert(HashType::Sha1), archiveHashes.insert(HashType::Sha1);
    if (addMd5) entryHashes.insert(HashType::Md5), archiveHashes.insert(HashType::Md5);

    const RelativeParts parts = relativeParts(path, inputPath);
    const std::string holdingFolder = path.parent_path().filename().string();
    const std::string fileName = path.filename().string();
    std::set<std::string> wholeArchives;

    // The item is a copy of the pointer, so the loop can replace it without changing the work
    // list.
    for (ArchiveEntryPtr item : work) {
        bool wholeArchive = false;
        // The replacement has the type of a plain file, so the CHD is written as a rom with its
        // full file name and not as a disk.
        if (keepCHDsAsFiles && item->getType() == ArchiveType::Chd)
            item = std::make_shared<ArchiveEntryFile>(path, logger);
        if (keepArchivesAsFiles && archive) {
            // All members carry the path of their archive, so the first one stands for the whole
            // file and the rest are skipped: a zip of three members gives one rom.
            if (!wholeArchives.insert(item->getArchivePath()).second) continue;
            item = std::make_shared<ArchiveEntryFile>(path, logger);
            wholeArchive = true;
        }
        // Read after the replacements above, since the type picks the branch that fills the entry.
        const int type = item->getType();
        // Folder records of an archive are no roms.
        if (type != ArchiveType::File && item->isDirectory()) continue;

        if (!archiveHashes.empty() && archive && !item->getArchivePath().empty()) {
            bool hashNow = false;
            std::size_t count = 0;
            {
                std::lock_guard lock(hashMutex);
                const std::string archivePath = item->getArchivePath();
                // The test and the insert share one lock, so only the first member starts the
                // pass. An archive with a single member gains nothing from a pass and is left to
                // the getSha1 and getMd5 calls below.
                if (!hashedArchives.contains(archivePath) && (count = archive->getEntryCount()) > 1) {
                    hashedArchives.insert(archivePath);
                    hashNow = true;
                }
            }
            // Each archive belongs to one task, so the pass itself needs no
            // lock and archives of different tasks are hashed side by side.
            if (hashNow) {
                if (count > 100)
                    logger->info("getting hash values for {} files in {}, please be patient", count,
                                 item->getArchivePath());
                archive->getHashes(archiveHashes);
            }
        }

        Entry out;
        std::string key;
        if (type == ArchiveType::Chd) {
            out.kind = "disk";
            // The SHA-1 of a disk is written even when addSha1 is off.
            out.sha1 = item->getSha1();
            out.name = path.stem().string();
            // The later modes override the earlier ones: /in/a/b/x.chd gets the key b by default,
            // a in subfolder mode and x.chd in single file mode. The last one changes the key
            // only, not the folder.
            key = out.folder = holdingFolder;
            if (subfolderMode) {
                key = parts.top.empty() ? std::string("default") : parts.top;
                out.folder = parts.top;
            }
            if (singleFileMode) key = fileName;
        } else if (type == ArchiveType::Zip || type == ArchiveType::Rar || type == ArchiveType::SevenZip) {
            out.kind = "rom";
            out.size = item->getSizeText();
            out.crc = item->getCrcText();
            if (addSha1) out.sha1 = item->getSha1();
            if (addMd5) out.md5 = item->getMd5();
            // An archive is a set of its own in every mode: game.zip gives the key game.
            key = path.stem().string();
            const std::string stored = item->getName();
            bool unsafe = false;
            const auto nameParts = memberNameParts(stored, unsafe);
            // Names such as "/" or ".." leave no parts, and a rom can't be written without a name.
            if (nameParts.empty()) {
                logger->warn("member {} of {} has no usable name, passed over", stored, pathText(path));
                continue;
            }
            // Without subfolder mode "a/b.rom" becomes b.rom. In subfolder mode it stays as
            // stored, while "../a/b.rom" is rebuilt from its parts as a/b.rom.
            if (!subfolderMode) out.name = nameParts.back();
            else if (!unsafe) out.name = stored;
            else out.name = joinStrings(nameParts, "/");
            if (unsafe) logger->warn("member {} of {} is written as {}", stored, pathText(path), out.name);
            out.folder = subfolderMode && parts.top.empty() ? std::string() : holdingFolder;
        } else {
            out.kind = "rom";
            if (isFolder) {
                out.size = "0";
                out.crc = emptyHashText(HashType::Crc32);
                if (addSha1) out.sha1 = emptyHashText(HashType::Sha1);
                if (addMd5) out.md5 = emptyHashText(HashType::Md5);
            } else {
                const HashValueMap hashes = item->getHash(entryHashes);
                // As CRC-32 was requested, its absence means the hashing failed; if the file is
                // gone too, no entry is made for it.
                if (!hashes.count(HashType::Crc32) && !isPresent(path)) {
                    noteVanished(path);
                    continue;
                }
                out.size = item->getSizeText();
                out.crc = textOf(hashes, HashType::Crc32);
                if (addSha1) out.sha1 = textOf(hashes, HashType::Sha1);
                if (addMd5) out.md5 = textOf(hashes, HashType::Md5);
            }
            // For /in/a/b/c.rom the key is b and the name c.rom; subfolder mode makes them a and
            // b/c.rom. An empty folder /in/a/b gives the key b and the name "_", or a and "b/_" in
            // subfolder mode.
            const std::string ownName = isFolder ? fileName : holdingFolder;
            key = out.folder = ownName;
            out.name = isFolder ? std::string("_") : fileName;
            if (subfolderMode) {
                if (!parts.top.empty()) {
                    key = out.folder = parts.top;
                    out.name = isFolder ? fileName + "/_" : parts.belowTop;
                } else if (!isFolder) {
                    key = "default";
                    out.folder.clear();
                }
            }
            // Replaces the key chosen above: /in/a/b/c.rom gets the key c.rom, and with subfolder
            // mode the name a/b/c.rom, which keeps the path that the key no longer shows.
            if (singleFileMode) {
                key = fileName;
                if (subfolderMode) out.name = parts.relative;
            }
        }

        // An archive kept as a file drops the last extension of its key, so game.zip in single
        // file mode lands in the set game, as its members would.
        if (wholeArchive) key = fs::path(key).stem().string();
        // Lowercasing the key also joins sets whose names differ only in case. The folder keeps
        // its case.
        if (lowercase) {
            key = toLower(std::move(key));
            out.name = toLower(std::move(out.name));
        }
        // A file right under the root folder "/" has a holding folder without a name, which leaves
        // the key empty.
        if (key.empty()) key = "default";
        addEntry(std::move(key), std::move(out));
    }
}

void Dir2Dat::addEntry(std::string key, Entry entry) {
    // The entry is allocated before the lock is taken, to keep the locked part short. Entries of
    // one set arrive in the order the tasks reach this point, which can differ from run to run.
    auto shared = std::make_shared<const Entry>(std::move(entry));
    std::lock_guard lock(setsMutex);
    sets[std::move(key)].push_back(std::move(shared));
}

}  // namespace kavrin
