#pragma once
// Small rules the finding and fix stages share: when a file is a copy of a
// rom, how an item's place in a container is written, when a path is one of
// the given folders, and the pool size of a stage.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/archives/archive.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/common/held_log.h"
#include "foundation/common/path_key.h"
#include "foundation/common/regular_file.h"
#include "foundation/run/thread_pool.h"
#include "model/machine.h"
#include "model/view_builder.h"
#include "scanner/scanner.h"

namespace kavrin::scan {

// A file of an archive's name that is no archive by its content (junk bytes,
// an archive cut short): its bytes read in full, and it can't be listed, a
// second time too. A file that fails to be read is no such finding: what it
// holds is not known. `readError`, when given, gets why it failed.
inline bool holdsNoArchive(const std::string& path, const Logger& log, std::string* readError = nullptr) {
    {
        OpenFailure failure;
        const int fd = openRegularFile(path, &failure);
        if (fd < 0) {
            // One gone meanwhile holds nothing to be told.
            if (readError && failure.error != ENOENT) *readError = failure.reason;
            return false;
        }
        std::vector<char> buffer(1 << 20);
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0 || (n < 0 && errno == EINTR)) {
        }
        const int error = n < 0 ? errno : 0;
        ::close(fd);
        if (error != 0) {
            if (readError) *readError = std::strerror(error);
            return false;
        }
    }
    // What the listing logs was told when the file was first met.
    HeldLog held(log);
    auto archive = createArchive(path, held.logger());
    const bool unlisted = archive && !archive->load();
    held.stopHolding();
    return unlisted;
}

// The entry's SHA-1 is the given one. A member that no decoder at hand reads
// has none: it is judged by the CRC and size its archive records, so that
// what it holds is neither missing nor unneeded, and it stays where it is
// (taking it out fails).
inline bool sha1Agrees(const std::string& sha1, ArchiveEntry& entry) {
    const auto entrySha1 = entry.getSha1();
    if (entrySha1 == sha1) return true;
    return entrySha1.empty() && !entry.getArchivePath().empty() &&
           knownUndecodable(entry.getArchivePath(), entry.getName());
}

// The entry holds the rom when the sizes agree and, where the SHA-1 decides
// (an ambiguous CRC or SHA-1 mode), the SHA-1 agrees too. A rom without a
// SHA-1 in the datfile is matched by CRC and size alone.
inline bool romMatches(const Rom& rom, ArchiveEntry& entry, bool sha1Needed) {
    if (rom.getSize() != entry.getSize()) return false;
    if (!sha1Needed) return true;
    auto romSha1 = rom.getSha1();
    return romSha1.empty() || sha1Agrees(romSha1, entry);
}

// The entry's CRC. In SHA-1 mode a loose file is read once for both hashes;
// an archive member's SHA-1 comes with its archive.
inline std::uint32_t entryCrc(ArchiveEntry& entry, bool sha1Mode) {
    if (sha1Mode && entry.getArchivePath().empty()) entry.getHash({HashType::Crc32, HashType::Sha1});
    return entry.getCrc();
}

// Calls onMatch(ref, rom, crc) for every rom of any set that the entry is a
// copy of. A folder holds no data, so it is no rom, not even an empty one.
template <typename OnMatch>
void forEachCopiedRom(const ViewBuilder& builder, ArchiveEntry& entry, bool sha1Mode, OnMatch&& onMatch) {
    if (entry.isDirectory() || !builder.romSizes.count(entry.getSize())) return;
    const auto crc = entryCrc(entry, sha1Mode);
    auto refs = builder.romsByCrc.find(crc);
    if (refs == builder.romsByCrc.end()) return;
    const bool sha1Needed = sha1Mode || builder.ambiguousCrcs.count(crc);
    for (const auto& ref : refs->second) {
        auto rom = ref.view->getRom(ref.index);
        if (romMatches(*rom, entry, sha1Needed)) onMatch(ref, rom, crc);
    }
}

// The disks of any set that a CHD with this SHA-1 is a copy of; none for a
// CHD without a SHA-1.
inline const ItemRefList& copiedDisks(const ViewBuilder& builder, const std::string& sha1) {
    static const ItemRefList none;
    if (sha1.empty()) return none;
    auto refs = builder.disksBySha1.find(sha1);
    return refs == builder.disksBySha1.end() ? none : refs->second;
}

// "folder/name" for an entry of a set folder; the name alone inside an archive.
inline std::string joinItemPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return (std::filesystem::path(folder) / name).string();
}

// Where a file is now that fixes of this run may have moved or set aside,
// step by step (a file set aside may have been moved on, an archive renamed).
// The file keeps its tag and flags; only where it is changes.
inline FileInfo currentPlace(FileInfo entry, const RelocatedFiles& relocatedFiles) {
    std::set<std::string> seen;
    for (;;) {
        const auto key = joinItemPath(entry.archivePath, entry.name);
        // Back where it was before: the file stands here.
        if (!seen.insert(pathKey(key)).second) return entry;
        if (auto moved = relocatedFiles.find(key); moved != relocatedFiles.end()) {
            entry.name = moved->second.name;
            entry.archivePath = moved->second.archivePath;
            entry.keepAfterBackup = moved->second.keepAfterBackup;
            continue;
        }
        if (entry.archivePath.empty() || !seen.insert(pathKey(entry.archivePath)).second) return entry;
        auto renamed = relocatedFiles.find(entry.archivePath);
        if (renamed == relocatedFiles.end()) return entry;
        entry.archivePath = renamed->second.name;
    }
}

// Without trailing separators, so that "sub/" (a zip folder member) and
// "sub" name one folder.
inline std::string_view trimTrailingSeparators(std::string_view text) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    return text;
}

// True when the path is one of the folders: compared as paths, without "."
// and ".." parts and trailing separators.
template <typename Folders>
bool isOneOfFolders(const std::filesystem::path& path, const Folders& folders) {
    const auto normal = path.lexically_normal().string();
    const auto key = trimTrailingSeparators(normal);
    for (const auto& folder : folders)
        if (pathsEqual(key, trimTrailingSeparators(folder.lexically_normal().string()))) return true;
    return false;
}

// Pool size of a stage that works through the sets: one thread when loose
// files predominate and the setting is "auto".
// Sets per task where a set's own work is short (see BatchedSubmitter).
constexpr std::size_t setBatchSize = 32;

inline int stagePoolSize(Scanner& scanner) {
    auto counts =
        scanner.predominantType == ArchiveType::Uncompressed ? scanner.looseCounts : scanner.archiveCounts;
    scanner.threadCount = determineThreadCount(scanner.getLogger(), counts, scanner.threads, scanner.threadCount);
    return scanner.threadCount;
}

}  // namespace kavrin::scan
