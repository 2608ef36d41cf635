#pragma once
// The rebuild operation: matches plain files and archive members of source
// folders against the roms and disks the selected sets need, and writes the
// sets into a destination folder as zip or 7z archives or plain folders.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/archives/archive.h"
#include "foundation/archives/content_check.h"
#include "foundation/common/file_identity.h"
#include "foundation/common/logging.h"
#include "foundation/common/path_key.h"
#include "foundation/files/user_files.h"
#include "foundation/run/failed_changes.h"
#include "foundation/run/unread_places.h"
#include "foundation/run/folder_locks.h"
#include "foundation/run/progress.h"
#include "foundation/run/run_outcome.h"

namespace kavrin {

namespace zip {
struct Compression;
}
class DatFile;
class Settings;
class Machine;
class Rom;
class Disk;
class ViewBuilder;
class Rebuilder;
class ArchiveWriters;

namespace Sha1Mode {
constexpr int None = 0;
constexpr int Input = 1;   // compared when matching sources
constexpr int Output = 2;  // compared when checking the destination
constexpr int Both = 3;
}  // namespace Sha1Mode

namespace LinkMode {
constexpr int None = 0;
constexpr int Hard = 0x4000;
constexpr int Sym = 0x2000;
}  // namespace LinkMode

namespace RebuildCompression {
constexpr int Zip = 3;
constexpr int SevenZip = 5;
constexpr int None = 6;  // sets as plain folders
}  // namespace RebuildCompression

namespace DestinationState {
constexpr std::int16_t New = 0;
constexpr std::int16_t Exists = 1;
constexpr std::int16_t Replace = 2;
// What lies there could not be read: nothing is written over it.
constexpr std::int16_t Unknown = 3;
}  // namespace DestinationState

namespace RebuildAction {
constexpr int None = 0;
constexpr int CopyEntries = 1;  // archive member into a destination archive
constexpr int Pack = 2;         // plain file into a destination archive
constexpr int Unpack = 3;       // archive member into a destination folder
constexpr int CopyFile = 4;     // plain file or CHD into a destination folder
// Members from any sources (plain files, members of archives) into one
// destination archive, written once.
constexpr int Assemble = 5;
}  // namespace RebuildAction

// One file to be present in a destination set.
struct DestinationFile {
    bool duplicate = false;  // a later match for the same target was refused
    std::string setKey;      // the set's full name
    std::int16_t state = DestinationState::New;
    std::string fileName;    // rom or disk file name inside the set (disks with ".chd")
    bool isChd = false;      // CHDs are always plain files in the set's folder
    std::shared_ptr<Disk> disk;
    std::shared_ptr<Rom> rom;
};

// One source file or archive member that matched at least one target.
struct MatchedFile {
    std::string archivePath;  // empty for a plain file or CHD
    std::string name;         // member name, or the full path of a plain file or CHD
    std::string sha1;         // of a CHD always; of others only when compared
    bool isChd = false;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    // A loose file's state when it was hashed: it is written only as it was then.
    std::optional<SourceState> state;
    bool written = false;
    std::vector<std::shared_ptr<DestinationFile>> destinations;
    // Targets it matched that another source claimed first, or that were in
    // place already: a source needed by nothing else goes only once these
    // are found in the destination.
    std::vector<std::shared_ptr<DestinationFile>> heldElsewhere;
};

// What a rebuild read of a loose source: its state when hashed, and its CRC
// (a CHD is known by its SHA-1 instead).
inline AsRead readOf(const MatchedFile& matched) {
    return {matched.state, matched.isChd ? std::nullopt : std::optional<std::uint32_t>(matched.crc)};
}

using MatchedFilePtr = std::shared_ptr<MatchedFile>;
using DestinationFilePtr = std::shared_ptr<DestinationFile>;
using RebuildItem = std::pair<MatchedFilePtr, DestinationFilePtr>;

template <class Value>
using PathMap = std::unordered_map<std::string, Value, PathKeyHash, PathKeyEqual>;
using PathSet = std::set<std::string, PathKeyLess>;
using SourceEntry = std::pair<std::string, std::string>;  // (archive path, name)

// What the entries of one source file can supply, found on a pool thread.
// The targets are claimed afterwards on one thread, source by source in path
// order, so that of several sources of one content the same one always wins.
struct SourceCandidates {
    struct Entry {
        MatchedFile matched;                  // without targets yet
        std::vector<DestinationFile> targets;  // in the order they are claimed
        // Each target's set view and destination archive.
        std::vector<std::pair<std::shared_ptr<Machine>, std::filesystem::path>> sets;
    };
    std::vector<Entry> entries;
    std::size_t entryCount = 0;  // entries of the file, matched or not
    std::size_t counted = 0;     // entries that found candidates
    // The archive of the last matched member, when the file may go whole to
    // a set (one archive of the target's kind and method); else empty.
    std::string wholeArchive;
    // Its state when its members were listed for the match.
    std::optional<SourceState> wholeArchiveState;
};

// The work plan of a run (see Rebuilder::planWork).
struct WorkPlan {
    std::vector<std::pair<std::string, std::string>> wholeCopies;  // (source archive, destination archive)
    PathSet chosenDestinations;
    PathSet wholeCopySources;
    PathSet duplicateSources;  // exact copies of a chosen whole copy
    // Whole-copy sources that still feed other targets: never moved whole.
    PathSet stillUsedWholeSources;
    // Matched, but needed by nothing any more: what they hold is held elsewhere.
    std::vector<MatchedFilePtr> redundantSources;
};

// The archive at `path`, opened and loaded once and then kept in `cache`;
// null (and remembered as such) when it can't be loaded.
ArchivePtr loadedArchive(PathMap<ArchivePtr>& cache, const std::string& path, const Logger& logger);

// Sets the working flag of the target's rom or disk, and of every same-named
// one of its set when the target was matched more than once.
void flagTarget(const DestinationFile& target, const ViewBuilder& builder, int flag);

class Rebuilder {
public:
    Rebuilder(std::shared_ptr<DatFile> datFile, std::shared_ptr<Settings> settings);
    ~Rebuilder();
    Rebuilder(const Rebuilder&) = delete;
    Rebuilder& operator=(const Rebuilder&) = delete;

    // --- configuration ---
    void setThreads(const std::string& text);
    void setMergeMode(const std::string& text);
    void setPattern(const std::string& text);
    void setCompression(const std::string& text);
    void setCompressionLevel(const std::string& text);
    void setSha1Mode(const std::string& text);
    void setLinkMode(const std::string& text);
    void setFilter(const std::string& text);
    void setLogger(Logger logger);
    void setProgressBar(std::shared_ptr<ProgressBar> bar);
    void setCancelHandler(std::shared_ptr<CancelHandler> handler);
    Logger getLogger() const;
    std::shared_ptr<ProgressBar> getProgressBar() const;
    std::shared_ptr<CancelHandler> getCancelHandler() const;
    std::filesystem::path getDestination() const;
    std::string getMergeModeName() const;

    // Stores the folders as absolute paths (relative ones against startFolder)
    // and refuses combinations that would read what the rebuild writes;
    // logs the first problem and answers false.
    bool setPaths(const std::vector<std::string>& sourceTexts, const std::string& destinationText,
                  const std::string& backupText, const std::filesystem::path& startFolder);

    // What else is refused before the datfile loads, once the paths passed:
    // a pattern as typed that puts every set of the datfile (or of the
    // program's export) outside the destination (PathsRefused, after its
    // error line); else Ran.
    RunOutcome checkAhead(const std::string& patternText, const std::filesystem::path& datfile);

    // For a caller that loads the datfile after setPaths: takes the run's
    // folder locks and lists the sources meanwhile, so that both are done
    // when the run needs them. All but the datfile and the pattern is set
    // before. A lock that can't be taken is told at once, and the answer is
    // how the run ends (Ran when the locks are held). rebuild() takes them
    // over; folders set anew since are locked and listed by the run itself.
    RunOutcome beginAhead();
    // The folders the run locks once its paths are set: the destination and
    // the backup path for writing, the sources for reading (for writing
    // when they are deleted).
    std::vector<FolderUse> folderUses() const;
    void setDatFile(std::shared_ptr<DatFile> loaded);

    // --- the run ---
    // How the run ended: refused before any change (the datfile holds no
    // machines, a folder is held), stopped, with every write refused, or run.
    RunOutcome rebuild();
    // Empties the run data and stops the marquee; the working folder is
    // never changed.
    void cleanup();

    // --- stages (public for the tests) ---
    // False when the filter selects no set.
    bool prepare();
    // Whether the destination pattern puts a selected set outside the
    // destination (logged); checked before anything is written.
    bool patternLeadsOutside() const;
    // The files and folders below the source paths; `stop` ends the walk early.
    struct SourceListing {
        std::vector<std::filesystem::directory_entry> files;
        std::vector<std::filesystem::path> folders;
        // Folders below the sources that could not be listed (each logged).
        std::size_t unreadable = 0;
    };
    void listSources(SourceListing& listing, const Logger& log, const std::atomic<bool>& stop) const;
    // Loose files and archives among them.
    std::pair<std::uint64_t, std::uint64_t> countSources(const std::vector<std::filesystem::directory_entry>& files) const;
    void matchSource(const std::vector<std::filesystem::directory_entry>& files);
    // Where the sources are read by one thread (loose files, threads chosen
    // automatically), a second one hashes while the first reads: they take
    // turns at reading, so the disk still serves one file at a time.
    bool takesTurnsAtReading() const;
    // One source file's entries matched against the targets; what they can
    // supply, to be claimed by claimCandidates.
    SourceCandidates matchSourceFile(const std::filesystem::directory_entry& file);
    // Finds the candidates and claims them at once.
    std::size_t matchArchiveEntry(const std::vector<ArchiveEntryPtr>& entries, const PathMap<ArchivePtr>& archives);
    SourceCandidates findCandidates(const std::vector<ArchiveEntryPtr>& entries, const PathMap<ArchivePtr>& archives);
    // Registers the targets and matched files of one source file, and whether
    // its archive can be copied whole.
    void claimCandidates(SourceCandidates& candidates);
    bool addDestinationFile(MatchedFile& matched, const DestinationFile& target);
    std::filesystem::path destinationArchivePath(const DestinationFile& target) const;
    std::filesystem::path destinationFilePath(const DestinationFile& target) const;
    void addWholeArchiveCopy(const std::string& sourceArchive, const std::string& destinationArchive,
                             const std::string& setKey, const std::optional<SourceState>& matchedState = {});
    void addPartialArchiveUse(const std::string& sourceArchive, const std::string& setKey);
    // The destination's listing: every path below it, by exact text; the
    // counts of plain entries and containers.
    std::pair<std::uint64_t, std::uint64_t> collectDestinationFiles();
    void checkDestination();
    void checkDestinationFiles(MatchedFile& matched);
    // False when the run was cancelled meanwhile.
    bool planWork(WorkPlan& plan);
    // Of the whole-copy sources that `candidate` accepts, those with a member
    // that does not decode to its CRC, or whose records disagree (each reported).
    // Of the others, what a copy of the whole file must hold (wholeCopyCheck),
    // or why it can't be copied (wholeCopyRefusals).
    PathSet damagedWholeCopySources(const std::function<bool(const std::string&)>& candidate);
    void copyWholeArchives(const WorkPlan& plan);
    // Delete mode, after the last batch.
    void removeUsedSources(const std::vector<RebuildItem>& items, const WorkPlan& plan);
    // `reads`: what was read of the loose files among the entries, by path.
    void removeSourceEntries(std::vector<SourceEntry> entries, const PathMap<AsRead>& reads);
    std::vector<std::filesystem::path> transferRoots() const;
    // Whether `source` may be linked rather than copied: a symbolic link never
    // points into the temporary folder, which goes at the end of the run.
    bool mayLink(const std::filesystem::path& source) const;
    // True when a file of the destination leads to the source (a link to
    // it, a bind mount of it): it stays, told once with a warning.
    bool keptThroughDestination(const std::filesystem::path& source);
    // The warning, once per source, that a file of the destination leads to it.
    void tellKeptSource(const std::filesystem::path& source, const std::filesystem::path& place);
    // A link that holds no data (linkHoldsNoData) at the name of the
    // archive `archivePath` holds no rom: it goes through the door (within `inside`), told in one
    // warning, before the archive is written in its place. True when no such
    // link stands there any more; false when it stays (an error line and
    // one failed change, told once).
    bool giveWayToArchive(const std::filesystem::path& archivePath, const SafeRoots& inside);
    // A folder below the destination on the way to `targetPath` that is a
    // link holding no data holds no rom: it goes through the door (within
    // `inside`), told in one warning, so that the folder is made in its
    // place. False when such a link stays (an error line and one failed
    // change, told once).
    bool giveWayToFolders(const std::filesystem::path& targetPath, const SafeRoots& inside);
    // The link holding no data `link`, as `read`, goes through the door
    // (within `inside`), told in one warning. Where it stays: an error line
    // that `notWritten` is not written, one failed change, and `link` kept
    // in `kept`.
    bool replaceLinkHoldingNoData(const std::filesystem::path& link, const std::optional<SourceState>& read,
                                   const SafeRoots& inside, const char* notWritten, PathSet& kept);
    // Keeps what a link the run placed in the destination leads to.
    void keepLinkPlaced(const std::filesystem::path& place, bool linkPlaced);
    // A whole source file removed through the door, within the source folders
    // `within`; what it keeps or refuses is told.
    void removeSourceFile(const std::string& name, const AsRead& read, const SafeRoots* within);
    bool foundInDestination(const MatchedFile& matched, const DestinationFile& target, PathMap<ArchivePtr>& opened);
    // The rebuild list in write order: the targets of one destination
    // archive together, in their set's order; plain-file targets by source,
    // then destination.
    std::vector<RebuildItem> sortedRebuildList() const;
    // The compression of the zip members the run writes.
    zip::Compression aheadCompression() const;
    // The compressing threads for the zip members that loose files become;
    // none when one thread compresses or nothing is packed into zip archives.
    std::shared_ptr<zip::MemberCompressor> makeCompressorAhead() const;
    void logCompressorAhead() const;
    // Loose files matched so far start to be compressed while the rest are
    // hashed; their turns are set once the list is known.
    void anticipateMembers(const SourceCandidates& found, const zip::Compression& packed) const;
    // Gives the loose files of the list their turns, in list order.
    void scheduleCompressingAhead(const std::vector<RebuildItem>& items) const;
    void rebuildDestination(const std::vector<RebuildItem>& items);
    // Waits until every zip archive written is in its place; the archives
    // that failed to get there are logged and counted, and the items they
    // hold (when given) are marked not written.
    void finishCommits(const std::vector<RebuildItem>* items = nullptr);

    // --- members ---
    int threadCount = 0;
    // Threads that compress new archive members: with "auto" the hardware
    // threads whatever the sources are, a number bounds it as it bounds the
    // pools.
    int compressionThreadCount = 0;
    // The run's compressing threads for zip members, ahead of the writes.
    std::shared_ptr<zip::MemberCompressor> compressAhead;
    // The destination held nothing when the run began: no target of the
    // matching is there yet, nothing being written before it ends.
    bool destinationHeldNothing = false;
    // Flushes the zip archives written to disk and renames them into place
    // while the next ones are written.
    std::shared_ptr<zip::CommitQueue> commits;
    // Writes 7z archives side by side, when more than one thread compresses.
    std::unique_ptr<ArchiveWriters> archiveWriters;
    std::string threads = "auto";
    std::string cachedModeText;
    std::size_t cachedTotalCount = 0;
    std::size_t cachedSelectedCount = 0;
    std::string cachedMergeModeName;
    std::string cachedPattern;
    std::filesystem::path cachedDestination;
    std::set<std::string> cachedSelection;
    bool cachedArchived = false;
    const std::string toolName;
    std::mutex wholeCopyMutex;
    std::mutex hashMutex;
    std::mutex partialUseMutex;
    std::mutex sourceArchiveMutex;
    std::mutex destinationMutex;
    std::mutex destinationArchiveMutex;
    std::mutex existingArchiveMutex;
    // Destination files and archives whose check failed, each told once:
    // every target in one of them is left alone, one failed change.
    std::set<std::string> uncheckedTargets;
    std::mutex uncheckedMutex;
    // Roms (set and name) refused for a name their set can't hold, each told
    // once: a write refused, so a run that writes nothing else failed.
    std::set<std::string> refusedNames;
    // Sets no file can be named after in the destination (a name another
    // set's file bears, one too long for a file name): by full name, why.
    std::unordered_map<std::string, std::string> refusedSets;
    std::mutex matchedMutex;
    // Checks of source members, from archives written side by side.
    std::mutex sourceCheckMutex;
    std::int64_t lastDeletedIndex = -1;
    PathMap<ArchivePtr> sourceArchives;
    PathMap<ArchivePtr> destinationArchives;
    PathSet existingDestinationArchives;
    // Destination archive names that bear a link holding no data, with the
    // link's own state when checked: each gives way, through the door, right
    // before its archive is written. Those that could not go are kept.
    PathMap<std::optional<SourceState>> archiveLinksHoldingNoData;
    PathSet archiveLinksKept;
    // Folders on the way to targets found free of such links, and links of
    // that kind that could not go.
    PathSet foldersOnTheWayFree;
    PathSet folderLinksKept;
    // Destination files of Replace targets whose old file is backed up, with
    // its state before the backup: the write goes over them, and only over
    // the file that was backed up.
    std::map<std::string, std::optional<SourceState>> replaceFiles;
    // Files of the destination this run unpacked from an archive into free names.
    std::set<std::string> unpackedFiles;
    // Whole-copy sources whose copy (or move) succeeded in this run.
    PathSet copiedWholeSources;
    // Per item of the rebuild list: its batch was written.
    std::vector<char> itemWritten;
    // Loose sources that a transfer moved into the destination.
    std::set<std::string> movedSources;
    // In delete mode, the destination's files as they were before the
    // writes: no source they lead to goes.
    KeptPlaces destinationPlaces;
    std::set<std::string> keptSources;
    std::mutex keptSourcesMutex;
    std::vector<MatchedFilePtr> matchedFiles;
    PathMap<DestinationFilePtr> destinationFiles;
    PathMap<std::vector<std::uint32_t>> duplicateCrcs;
    std::unordered_map<std::string, std::string> copySourceBySet;
    PathMap<std::string> copySetBySource;
    PathMap<std::vector<std::pair<std::string, std::string>>> wholeCopies;
    // Each whole-copy source's state when it was matched; as its content is
    // then (CRC and size of the whole file), or why it is no longer so.
    PathMap<std::optional<SourceState>> wholeCopyStates;
    // Each source archive with a matched member, in the state it was listed
    // in for the match: --delete takes members out of that file only.
    PathMap<std::optional<SourceState>> matchedArchiveStates;
    std::mutex matchedArchiveMutex;
    ContentCheckPtr wholeCopyCheck;
    PathMap<std::string> wholeCopyRefusals;
    PathMap<std::vector<std::string>> partialSources;
    // Every folder below the source paths, as the walk met them. Read by the
    // stop-signal watcher too, hence the lock.
    std::vector<std::filesystem::path> sourceFolders;
    std::mutex sourceFolderMutex;
    // Folders known to exist below the destination, by their exact text:
    // names on this platform are case-sensitive.
    KnownFolders destinationEntries;
    // False when the walk of the destination failed: a target it did not
    // list may still be there.
    bool destinationListed = true;
    std::string filter;
    std::string pattern;
    int mergeMode = 0;
    std::vector<std::filesystem::path> sourcePaths;
    std::filesystem::path destination;
    std::filesystem::path backupPath;
    int sha1Mode = Sha1Mode::Input;
    bool deleteSources = false;
    bool recursive = false;
    int linkMode = LinkMode::None;
    bool rezip = false;
    int compression = RebuildCompression::Zip;
    std::string compressionLevel = "best";
    int compressionMethod = 0;
    std::vector<std::pair<std::string, std::string>> batchPairs;
    std::vector<std::uint64_t> batchItems;
    std::filesystem::path batchSourceName;
    std::filesystem::path batchSourceArchive;
    std::filesystem::path batchDestination;
    bool batchIsChd = false;
    int batchAction = RebuildAction::None;
    std::shared_ptr<DatFile> datFile;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<ProgressBar> progressBar;
    std::shared_ptr<CancelHandler> cancelHandler;
    Logger logger;
    std::set<std::string> hashedArchives;
    std::unique_ptr<ViewBuilder> viewBuilder;

    // Called by the stop-signal watcher: logs and cleans up; the process ends next.
    void stopOnSignal();
    // In delete mode, removes the source folders that the run left empty.
    void removeEmptiedSourceFolders();

    // The run's changes that failed (a member or file not written, a source
    // not removed); reset at its start.
    FailedChanges failedChanges;
    // The run's error lines, counted as they are logged; reset at its start.
    ErrorLines errorLines;
    // The sources a rebuild with delete took away (moved into place, removed
    // whole, or members removed from their archive); reset at its start.
    RunCount removedSources;
    // A stop once the rebuild began: its line ("rebuild stopped: ..."), for
    // a front end's status; empty otherwise. Reset at its start.
    std::string stopLine;
    // The places of the sources and the destination that could not be read
    // (each logged); reset at its start.
    UnreadPlaces unreadPlaces;

    // Called once the sources are matched, before anything is written: lets
    // a test change a source between its match and its write.
    std::function<void()> afterMatching;
    // Called on the listing's thread of beginAhead once the loose files it
    // compresses while the datfile loads are compressed, with those files
    // in the order they were taken: lets a test change one before it is
    // hashed.
    std::function<void(const std::vector<std::filesystem::path>&)> afterCompressingAhead;
    // Zip members compressed ahead from larger files than this go to
    // unnamed files of the temporary folder rather than into memory (the
    // compressor's own default; tests make it small).
    std::uint64_t largestHeldMember = 64ull << 20;

private:
    // The locks and the listing that beginAhead started (known whole only
    // where the run is).
    struct HeadStart;
    std::shared_ptr<HeadStart> headStart;
    // Run on the listing's thread before it lists: compressing threads take
    // the first loose files while the datfile loads; none where the run
    // would not compress them or they could be in place already.
    std::function<void(const std::atomic<bool>& stop)> compressBeforeMatching(HeadStart& ahead);

    // The steps of rebuild(), in their order, on what the run holds. A step
    // that answers false was stopped (what it wrote told, the run cleaned
    // up); one that answers an outcome other than Ran ends the run so.
    struct RebuildRun;
    // The folders locked (or those locked ahead taken over), what interrupted
    // runs left in them settled, the sources' listing begun.
    RunOutcome holdFolders(RebuildRun& run);
    // The compressing threads of the zip members, those started ahead where
    // they serve.
    void startCompressing(RebuildRun& run);
    // The views built and the pattern checked; a missing destination made.
    RunOutcome prepareRun(RebuildRun& run);
    bool matchListedSources(RebuildRun& run);
    // The destination listed and checked against the targets.
    bool analyzeDestination(RebuildRun& run);
    // The work planned, and told.
    bool planRun(RebuildRun& run);
    bool copyWholeSources(RebuildRun& run);
    // The list in write order, the batches and the writers ready.
    void beginWrites(RebuildRun& run);
    // The items written batch by batch.
    bool writeSets(RebuildRun& run);
    // The last batch and the writes under way ended, the targets marked.
    void finishWrites(RebuildRun& run);
    // The used sources removed (delete mode), the locks released, the summary.
    RunOutcome endRun(RebuildRun& run);
    // Whether a stop came: what was written is told and the run cleaned up.
    bool stopped(RebuildRun& run);
    void tellStop(RebuildRun& run);
    // Marks the targets of the items written, and clears those of the others.
    void markWrittenTargets(const std::vector<RebuildItem>& items);
    struct TargetJudgement;
    // Whether the item's target may be written: inside the destination, no
    // link holding no data in the way, its check sound, and what it replaces
    // backed up. Each refusal told and counted once where it is due.
    bool mayWriteTarget(const RebuildItem& item, bool archived, const std::filesystem::path& archivePath,
                        const std::filesystem::path& targetPath, TargetJudgement& judged);

    bool checkPaths();
    bool refusesTarget(const std::filesystem::path& target);
    // Whether the set can't hold a rom of this name; told once, a failed change.
    bool refusesRomName(const MatchedFile& matched, const Machine& view, const Rom& rom);
    // Whether the file at the set's name in the destination (its archive of
    // the run's kind, or its folder) holds one of the set's roms under its
    // name: of sets whose names become one, that set keeps the name.
    bool setFileHoldsRomsOf(const Machine& view) const;
    // Whether a rom of a folder set can't be written at `targetPath`, its
    // name finding another rom's file of the set where the file system
    // folds case; told once, a failed change.
    bool refusesCaseTwin(const RebuildItem& item, const std::filesystem::path& targetPath);
    // Sets whose file names differ only in letter case are one file where
    // the destination folds case: all but one are refused.
    void refuseSetsFoldingTogether();
    void logSummary(const std::vector<RebuildItem>& items, bool stopped = false);
    void writeLooseFiles(bool& ok, ContentCheck* check);
    using NameSet = std::unordered_set<std::string, PathKeyHash, PathKeyEqual>;
    // Writes the batch's pairs by its kind; true when all of them arrived.
    bool writeBatch(const ArchivePtr& source, const ContentCheckPtr& check);
    // What each source of the batch was matched on; refusals counted in `counted`.
    ContentCheckPtr batchContentCheck(const std::vector<RebuildItem>& items, FailedChanges* counted);
    // Counts the failed changes of a batch (positions in `items`, and per
    // position whether it was written) once it ends; `counted` holds the
    // refusals of its checks.
    void countBatchFailures(const std::vector<RebuildItem>& items, const std::vector<std::uint64_t>& batch,
                            const std::vector<char>& done, const FailedChanges& counted);
    // Writes the batch (positions in `items`) of one destination archive, on
    // `threads` compressing threads; per item of the batch, whether it arrived.
    std::vector<char> assembleArchive(const std::vector<RebuildItem>& items, const std::vector<std::uint64_t>& batch,
                                      const std::filesystem::path& destinationPath, int threads);
    void recordAssembled(const std::vector<RebuildItem>& items, const std::vector<std::uint64_t>& batch,
                         const std::vector<char>& done);
    friend class ArchiveWriters;
    // Takes the pairs whose source member is known to be damaged out of the
    // batch, into `damaged`; true when it took any.
    bool dropDamagedPairs(NameSet& damaged);
};

}  // namespace kavrin
