#pragma once
// The scan operation: checks its paths, selects the sets, walks the rom and
// sample paths, finds what is missing, wrong-named, duplicated or unneeded,
// fixes what it can and writes the result files.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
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

#include "foundation/archives/staged_archives.h"
#include "foundation/common/file_identity.h"
#include "foundation/common/logging.h"
#include "foundation/common/path_key.h"
#include "foundation/common/source_state.h"
#include "foundation/common/user_regex.h"
#include "foundation/files/file_info.h"
#include "foundation/files/safe_paths.h"
#include "foundation/run/failed_changes.h"
#include "foundation/run/folder_locks.h"
#include "foundation/run/leftovers.h"
#include "foundation/run/output_file.h"
#include "foundation/run/progress.h"
#include "foundation/run/run_outcome.h"
#include "foundation/run/unread_places.h"
#include "foundation/common/held_log.h"
#include "scanner/machine_scan_result.h"

namespace pugi {
class xml_document;
}

namespace kavrin {

class DatFile;
class Settings;
class Machine;
class ViewBuilder;
struct PathStatistics;

namespace FilterMode {
constexpr int Soft = 0;  // files of sets outside the filter are left alone
constexpr int Hard = 1;  // files of sets outside the filter count as unneeded
}  // namespace FilterMode

// What a quick look into folders saw (see Scanner::probeContainers).
struct ProbeResult {
    bool archiveFound = false;
    bool fileSeen = false;
};

using SetOccurrence = std::pair<bool, std::string>;  // (is a folder, path)
using SetOccurrenceMap = std::unordered_map<std::string, std::vector<SetOccurrence>>;
using SetLocationMap = std::unordered_map<std::string, std::vector<std::string>>;
using PreferredPathMap = std::unordered_map<std::string, std::string>;
using WrongNamedSet = std::pair<std::string, std::string>;  // (wrong path, expected path)
using WrongNamedSetMap = std::unordered_map<std::string, std::vector<WrongNamedSet>>;
using UnneededMemberMap = std::unordered_map<std::string, std::vector<FileInfo>, PathKeyHash, PathKeyEqual>;
using FixSourceList = std::vector<std::shared_ptr<FileInfo>>;
using FixSourcesByItem = std::unordered_map<std::string, FixSourceList, PathKeyHash, PathKeyEqual>;
using FixSourcesByPath = std::unordered_map<std::string, std::shared_ptr<FileInfo>, PathKeyHash, PathKeyEqual>;
using DupeMap = std::unordered_map<std::string, std::vector<std::string>>;
// Files a fix moved or set aside: former full path -> where the file is now.
using RelocatedFiles = std::unordered_map<std::string, FileInfo, PathKeyHash, PathKeyEqual>;
// Fix sources that were copied into sets.
using UsedFixSources = std::vector<FileInfo>;
// (source name, destination name) of a fix batch: member names on the side
// of an archive, full paths on the side of a folder.
using EntryPair = std::pair<std::string, std::string>;
// Destination names of a batch that hold their file after it.
using ReachedNames = std::set<std::string, PathKeyLess>;

// Where a set that is being fixed lives: its folder, and the archive beside
// it (empty when the set is kept as a folder).
struct FixDestination {
    std::string folder;
    std::string archive;
    // A place of the set could not be looked at: the container is not known,
    // and nothing of this kind of the set is fixed (a failed change).
    bool unreadable = false;
};

// The container of one kind of a set's items (roms, disks or samples, each
// below its own path) in a fix: chosen once per set and run, when the first
// fix action needs it (Scanner::setContainer), and used by every later one.
struct SetContainer {
    std::shared_ptr<Machine> view;
    std::string location;  // the rom, disk or sample path the set belongs to
    int kind = 0;
    std::optional<FixDestination> chosen;
};

// A result file as it was parsed, with the state the file had then.
struct PreviousResult {
    std::filesystem::path path;
    std::optional<SourceState> stamp;
    std::shared_ptr<pugi::xml_document> document;
};

// What the fixes of one run note for the clean-up after them; started clean
// with every run and every fix stage (Scanner::fixSets).
struct FixRunState {
    // Path keys of the sources a fix kept for items that stay listed: the
    // clean-up leaves them, and the archives that hold them, where they are.
    std::set<std::string> keptFiles;
    // Path keys of the files the fixes put at an item's name and found to be
    // that item: the clean-up after the fixes never removes them.
    std::set<std::string> placedItemFiles;
    // The lines logged when a fix met a damaged member, by the archive that
    // holds it: told as errors only when no other place served the content.
    std::map<std::string, std::vector<HeldLine>> heldDamageLines;
    // Loose files whose content a fix put into a set's archive and found
    // there: the clean-up after the fixes removes them with the used sources.
    std::vector<FileInfo> placedLooseSources;
    // Loose files the fixes took content from: not of no use, they go with
    // the used sources.
    std::set<std::string, PathKeyLess> usedLooseFiles;
    // Folders a fix moved files out of: the clean-up after the fixes removes
    // those left empty, as it does those its removals empty.
    std::set<std::string> foldersLeftByMoves;
    // Whether the fix's stop has been told: once, where it took effect.
    bool stopTold = false;
    // Files at a set's archive name that can't be read as an archive and
    // could not be cleared away: tried and told once a run.
    std::set<std::string, PathKeyLess> unreadableKept;
    // Links leading nowhere where a set is written that could not go:
    // tried and told once a run.
    std::set<std::string, PathKeyLess> linksKept;
    // A staged set archive that could not take its place: what the fixes
    // put into it is not in the set, so no source of it may go.
    bool stageFailed = false;
};

namespace FixKind {
constexpr int Roms = 0;
constexpr int Samples = 1;
constexpr int Disks = 2;
}  // namespace FixKind

// The files a run reads and writes (the datfile, the result and fixdat files
// and folders), resolved once: what a found entry has to do with them is
// then told by one look at the entry, its identity against theirs and
// against every folder above them.
class RunFilePlaces {
public:
    RunFilePlaces(const std::filesystem::path& datfile, const std::vector<std::filesystem::path>& results);
    // Empty when the entry neither is nor holds one of them, else the note
    // for the result. `listed`, the state a file was listed in, answers
    // without a look where it is none of them nor a folder above one: a
    // file that took its name since is not what was listed, which the
    // door's removal finds.
    std::string note(const FileInfo& entry, const std::optional<SourceState>& listed = std::nullopt) const;

private:
    struct Place {
        std::filesystem::path real;       // links resolved
        std::set<FileIdentity> lineage;   // of the file and each folder above it
        std::optional<FileIdentity> itself;
    };
    static Place placeOf(const std::filesystem::path& file);
    // Whether the entry (its status, links followed) is or holds `place`.
    static bool holds(const std::filesystem::path& entry, const struct stat& info, const Place& place);

    std::optional<Place> datfile_;
    std::vector<Place> results_;
};

class Scanner {
public:
    Scanner(std::shared_ptr<DatFile> datFile, std::shared_ptr<Settings> settings);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // --- configuration ---
    void setLogger(Logger logger);
    Logger getLogger() const;
    void setDatfile(const std::filesystem::path& path);
    std::filesystem::path getDatfile() const;
    // Starts hashing the datfile beside what follows; getDatfileSha1 waits for it.
    void setDatfileHash(const std::filesystem::path& path);
    const std::string& getDatfileSha1();
    void setScanFolder(const std::filesystem::path& path);
    void setFixdatFolder(const std::filesystem::path& path);
    std::filesystem::path getScanFolder() const;
    std::filesystem::path getFixdatFolder() const;
    void setScanFile(const std::filesystem::path& path);
    void setFixdatFile(const std::filesystem::path& path);
    std::filesystem::path getFixdatFile() const;
    // The result file (also read back as the previous result).
    std::filesystem::path getScanFile() const;
    // The datfile and the result files of its scans (placeResults), and
    // the datfile's hashing started.
    bool setResultPaths(const std::filesystem::path& dataFolder, const std::filesystem::path& datPath,
                        std::string& failure);
    // The result files of the scans of the datfile `datPath`: "scans" and
    // "fixdats" below the data folder (see programFolders), each named as
    // resultFileName gives; creates both folders and judges that both can
    // be written (see outputWritable). False with the reason ("can't create
    // {} due to {}", "can't write {} due to {}"). Reads nothing of the datfile.
    // A result or fixdat that leads to a FIFO is held open from then on
    // until saveOutput has written it (see FifoWriterHeld): "can't write {}
    // due to no program reads the FIFO" where none reads it.
    bool placeResults(const std::filesystem::path& dataFolder, const std::filesystem::path& datPath,
                      std::string& failure);
    // Where placeResults passed over the plain name because the result or
    // the fixdat would be the datfile or another file (see resultFileName):
    // the line that tells where they go instead; else empty. The front end
    // logs it.
    const std::string& resultPlacementNote() const { return placementNote; }
    void setPattern(const std::string& text);
    void setFilter(const std::string& text);
    void setUnneededMask(const std::string& text);
    void setFilterMode(const std::string& text);
    void setMergeMode(const std::string& text);
    std::string getMergeModeName() const;
    void setCompressionLevel(const std::string& level);
    std::string getCompressionLevel() const;
    void setThreads(const std::string& text);
    void setProgressBar(std::shared_ptr<ProgressBar> bar);
    std::shared_ptr<ProgressBar> getProgressBar() const;
    // The front end may hand over a handler of its own (the GUI's stop button).
    void setCancelHandler(std::shared_ptr<CancelHandler> handler);
    std::shared_ptr<CancelHandler> getCancelHandler() const;

    // Stores the paths (absolute, relative ones taken against startFolder;
    // rom and sample paths sorted and unique) and checks them; logs the first
    // problem and answers false.
    bool setPaths(const std::vector<std::string>& romPathTexts, const std::vector<std::string>& samplePathTexts,
                  const std::string& backupPathText, const std::vector<std::string>& addPathTexts,
                  const std::filesystem::path& startFolder);

    // What else is refused before the datfile loads, once the paths passed
    // (the unneeded mask and the flags are set): an unneeded mask that is no
    // regular expression (NothingSelected), a fix's pattern as typed that
    // puts every set of the datfile (or of the program's export) outside the
    // rom path (PathsRefused). Ran, and no line, when nothing is refused.
    RunOutcome checkAhead(const std::string& patternText, const std::filesystem::path& datfile);
    // Whether the result or the fixdat would be written over a file of the
    // run's folders or the datfile `datfile` under another name (see
    // outputMeetsRunFiles): told in one error line, as the run begins.
    bool outputsMeetRunFiles(const std::filesystem::path& datfile) const;

    // --- the run ---
    // The folders the run locks once its paths are set: a fix changes every
    // folder it is given, a scan only reads them.
    std::vector<FolderUse> folderUses() const;
    // Takes the run's locks before the datfile loads, for run() to hold
    // (taken anew when the folders changed meanwhile); false with the reason
    // in `failure`, and how the run ends in `outcome`.
    bool lockAhead(std::string& failure, RunOutcome& outcome);
    // How the run ended: refused before any change (the datfile holds no
    // machines, a folder is held, the filter selects no set, the unneeded
    // mask or a fix's pattern can't be used), stopped,
    // without its result written, or run.
    RunOutcome run();
    // False when the run must not go on: the unneeded mask is no valid
    // expression, or the filter selects no set.
    bool prepare();
    // Compiles the unneeded mask; false after an error line when it is no
    // regular expression.
    bool takeUnneededMask();
    // True, after an error line, when the pattern puts a selected set
    // outside the rom paths.
    bool patternLeadsOutside() const;
    void createViewBuilder();
    void clearScanData();
    // Empties what the finding stages fill and resets their counts.
    void resetFindings();
    // After the fixes: the findings become those of a fresh scan without
    // "--fix", so that the result tells what is on disk now.
    void findIssuesAfterFix();
    // Empties the run data and stops the marquee; the working folder is
    // never changed.
    void cleanup();
    ProbeResult probeContainers(const std::vector<std::filesystem::path>& paths);
    void readFastScanInformation();
    void logProgress(const std::shared_ptr<Machine>& view, const std::string& text);
    // The finding stages of a run, from the walk over the paths to the
    // look-up of missing items; each is skipped once a stop is reported.
    void findIssues();
    // Some set's wrong-named member would be decoded out of its archive by a fix.
    bool wrongNamedReadAcross() const;
    // Some set kept in a rar has something to fix: a fix decodes its members.
    bool rarSetToRewrite() const;
    // What a scan that could not look everywhere missed: its failed tasks and
    // the places it could not read.
    std::string incompleteness() const;

    // --- stages ---
    void analyzePaths();
    void analyzePath(const std::string& basePath, const std::filesystem::path& relativeFolder,
                     std::vector<std::string>& foundEntries, SetOccurrenceMap& setOccurrences,
                     SetLocationMap& setLocations, PreferredPathMap& preferredPaths, bool isSamplePath);
    // After the test of the found entries: the predominant container kind
    // from the sets at their places and the sets found under wrong names.
    void choosePredominantType();
    static int predominantKind(const std::unordered_map<int, std::uint64_t>& counts);
    void determinePreferredPaths();
    void detectDupes();
    // After the fixes and their clean-up: a set no longer counts as found
    // twice once a place of it is gone.
    void forgetVanishedDupes();
    void testFoundUnneeded();
    void determineUnneededWrongName(const std::filesystem::path& entry);
    void determineUnneededWrongNameSample(const std::filesystem::path& entry);
    void scanMachines();
    void scanSet(const std::shared_ptr<Machine>& view, MachineScanResult& result);
    // After the set scan: a set found complete at its own place is no longer
    // taken as held by a container elsewhere.
    void dropWrongNamesOfPresentSets();
    void scanBackupAndAddPaths();
    void analyzeAddFile(const std::filesystem::directory_entry& file);
    // The lines held while an add-path file was read; where it showed a
    // damaged member (`damaged`, its archive), they are a finding: warnings,
    // held for the fix that passes the member over.
    void releaseAddFileLines(std::vector<HeldLine> lines, const std::string& damaged);
    // True when an archive of the add paths is not in the state the scan
    // listed it in: what its members hold now is not what the scan found.
    bool changedSinceScan(const std::string& archivePath);
    // The state an add-path file was listed in; none for other files.
    std::optional<SourceState> listedState(const std::string& path);
    // The CRC of what the scan read of a loose add-path file, by which its
    // removal settles a change time that moved alone (a new hard link, one
    // the run removed); none for other files.
    std::optional<std::uint32_t> listedCrc(const std::string& path);
    void updateMissingInformation();
    void findRomInValidSets(const std::string& setName, const std::shared_ptr<Rom>& rom);
    void findDiskInValidSets(const std::string& setName, const std::shared_ptr<Disk>& disk);
    // A disk image inside an archive, unpacked for a fix that uses it into a
    // folder of its own in the temporary folder, once the space there was
    // checked; empty (logged) when it can't be. The caller removes the folder.
    std::filesystem::path unpackDiskImage(const FileInfo& source);
    bool hasFixSource(const std::string& itemKey);
    std::shared_ptr<FileInfo> chooseFixSource(const std::string& itemKey, const std::string& setName);
    // Registers a possible source of an item; false when the item already has
    // a source from an add path.
    bool addFixSource(const std::string& itemKey, const FileInfo& source);
    // The tasks of a stage register sources in the order they finish; after
    // the stage, what each item gained is put in path order, so that the
    // scan's choice of source and the fix are the same from run to run.
    using FixSourceMark = std::unordered_map<std::string, std::size_t, PathKeyHash, PathKeyEqual>;
    FixSourceMark markFixSources();
    void orderFixSourcesSince(const FixSourceMark& mark);
    // Notes that some rom with this CRC or some disk with this SHA-1 lies somewhere.
    void addFoundCrc(std::uint32_t crc);
    void addFoundDiskSha1(const std::string& sha1);
    void addUnneeded(const FileInfo& entry, const std::vector<FileInfo>& members);
    void addUnneededSample(const FileInfo& entry, const std::vector<FileInfo>& members);
    void addWrongNamedSet(const std::string& setName, const std::string& wrongPath, const std::string& expectedPath);
    void addWrongNamedSampleSet(const std::string& setName, const std::string& wrongPath,
                                const std::string& expectedPath);

    // --- fixes and output ---
    // The fix actions of every set that has something to fix, in their fixed order.
    void fixSets(UsedFixSources& usedFixSources, RelocatedFiles& relocatedFiles);
    void renameWrongNamedSet(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                             SetContainer& container, RelocatedFiles& relocatedFiles);
    // A rom set kept in a rar that the fix must change (`changing`, or a
    // member of no use in the rar) written anew at its container; false when
    // that failed, and the set's rom fixes are then left undone.
    bool rewriteRarSet(MachineScanResult& result, const std::shared_ptr<Machine>& view, SetContainer& container,
                       RelocatedFiles& relocatedFiles, bool changing);
    // Clears the way for a set's archive where the file bearing its name
    // can't be read as one: a plain file is backed up and removed. False
    // when that failed (an error and a failed change, the file stays); a
    // file that failed so is not tried again in the run.
    bool giveWayUnreadable(const std::string& archivePath);
    // A link that holds no data (linkHoldsNoData) where a set is written
    // (its archive, its folder, a file of its folder) holds no rom: it goes through the door, told in one
    // warning, and the set takes the free name. True when nothing but such
    // a link stood there; false when it stays (an error line and a failed
    // change, tried once a run).
    bool giveWayLinkHoldingNoData(const std::string& path);
    // reportUnreadable for the scan's walks over the rom, sample and add
    // paths, each place told once a run. In a fix the line for a link that
    // holds no data is held by its path: a fix that writes a set in its
    // place tells it so instead, and what no fix told is told after the
    // fixes.
    bool passOverUnreadable(const Logger& log, const std::filesystem::path& path,
                            const std::filesystem::file_status& status);
    // Every member of a set's archive that failed its check leaves it, once
    // the archive is backed up whole as it was; the members leave the set's
    // list of what is of no use. False when that failed (an error and a
    // failed change, the archive stays as it was).
    bool dropDamagedMembers(MachineScanResult& result, const std::string& archivePath);
    // Every file at a set's archive name that the scan found can't be read as
    // an archive at all is no set: it gives way (giveWayUnreadable) before
    // the sets are fixed, whether or not anything goes into its set.
    void giveWayUnreadableSetFiles();
    // The rom and sample paths: the folders a backup keeps its files apart by.
    std::set<std::filesystem::path> collectionFolders() const;
    // The folders a run may change files in: rom, sample, add and backup paths.
    std::vector<std::filesystem::path> givenFolders() const;
    // What the rom and sample paths keep as they are now, links followed as
    // far as they reach the given folders (read only); `stop` cuts the walk
    // short (KeptPlaces::cut).
    KeptPlaces collectionPlaces(const std::function<bool()>& stop = {}) const;
    void renameWrongNamedSampleSet(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                   SetContainer& container, RelocatedFiles& relocatedFiles);
    void addFixableMissingRoms(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                               SetContainer& container, UsedFixSources& usedFixSources,
                               RelocatedFiles& relocatedFiles);
    void addFixableMissingDisks(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                SetContainer& container, UsedFixSources& usedFixSources,
                                RelocatedFiles& relocatedFiles);
    void fixWrongNamedRoms(MachineScanResult& result, const std::shared_ptr<Machine>& view, SetContainer& container,
                           RelocatedFiles& relocatedFiles, ItemNameMap<ItemSource<Rom>>& wrongNamedRoms);
    void fixWrongNamedDisks(MachineScanResult& result, const std::shared_ptr<Machine>& view, SetContainer& container,
                            RelocatedFiles& relocatedFiles, ItemNameMap<ItemSource<Disk>>& wrongNamedDisks);
    void fixWrongNamedSamples(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                              SetContainer& container, RelocatedFiles& relocatedFiles,
                              ItemNameMap<ItemSource<Sample>>& wrongNamedSamples);
    // The set's container of one kind: chosen on the first call, the same
    // on every later one.
    const FixDestination& setContainer(SetContainer& container);
    FixDestination determineDestinationPath(const std::shared_ptr<Machine>& view, const std::string& location,
                                            int kind);
    // The line of a rom the set's container can't hold under its name (a
    // failed change): the file that would have supplied it, and why.
    void tellRefusedRom(const MachineScanResult& result, const std::string& romName, const RefusedRom& refused);
    // The container a fix puts the set's roms in, with why it can't hold a
    // rom of this name; none where it can (or no fix could put it there).
    std::optional<std::pair<std::string, std::string>> refusedRomName(const std::shared_ptr<Machine>& view,
                                                                     const std::string& romName,
                                                                     const MachineScanResult* record = nullptr);
    // Sets no file can be named after where they would be written (a name
    // longer than a file name, one that another set's file bears): by full
    // name, the place and why. Each is missing, listed in the fixdat and
    // refused by a fix with one line; the other set keeps the file.
    void refuseSetsWithoutAFileOfTheirOwn();
    // The other set whose file this set's name finds on the file system (one
    // that folds case: "game.zip" finds "Game.zip"), as the place and why;
    // none where its name finds no file or its own.
    std::optional<std::pair<std::string, std::string>> setFileOfAnother(const std::shared_ptr<Machine>& view,
                                                                        const std::string& location) const;
    // A set refused for its name, or one whose name finds the file of another
    // set this fix wrote: told in one line, all it lacks stays missing. True
    // where it is so.
    bool refusesSet(const std::string& fullName, const std::shared_ptr<Machine>& view, MachineScanResult& result);
    std::unordered_map<std::string, std::pair<std::string, std::string>> refusedSets;
    // Sets of one folder whose names differ only in letter case, by full name.
    std::unordered_map<std::string, std::vector<std::shared_ptr<Machine>>> setsFoldingTogether;
    // Puts a batch into the set under the destination names, first setting
    // aside whatever bears one of them ("_bak"). True when every file
    // reached its place; `reached`, when given, receives the destination
    // names that hold their file afterwards (all of them on success, those
    // that made it on a failure).
    bool copyEntries(MachineScanResult& result, std::vector<EntryPair> pairs, const std::string& sourceContainer,
                     const std::string& destinationArchive, bool sourceIsArchive, bool destinationIsArchive,
                     RelocatedFiles& relocatedFiles, bool move, ReachedNames* reached = nullptr);
    // Gives the folders and their parents up to the rom or sample path the
    // same fresh last-write time.
    void touchFolders(const std::set<std::string>& folders);
    void cleanupUnneeded();
    // The unneeded mask matches the whole name. A name the expression engine
    // gives up on is logged and stays reported.
    bool matchesUnneededMask(const std::string& name);
    // Backs up and removes what is of no use, removes fix sources whose
    // content is in a set now, and deletes folders left empty.
    void backupAndRemoveUsed(UsedFixSources& usedFixSources, RelocatedFiles& relocatedFiles);
    // Puts the staged set archives (of `only`, all when empty) in their
    // places (commitStagedArchives of user_files.h), before what would
    // remove data a stage holds elsewhere; each that fails is told and
    // counted. False when one of them failed; `committed`, where given,
    // gets the archives put in place.
    bool commitStaged(const std::vector<std::string>& only = {}, std::vector<std::string>* committed = nullptr);
    // This run's staging of its archives, while its fix stages them.
    StagingSession stagingSession = 0;
    // The files this run reads and writes (the datfile, the result and
    // fixdat files and folders), resolved once for many entries: an entry
    // with a note from them is never backed up or removed by the run.
    RunFilePlaces runFilePlaces() const;
    // Removes each folder and then its parents while they are empty, never a
    // rom, sample, add or backup path.
    void removeEmptyFolders(const std::set<std::string>& folders);
    // False when the result or the fixdat could not be written (logged).
    bool saveOutput();

    // --- preferred paths (preferredPathScratch holds the one rom path of every found CHD set) ---
    void collectPathStatistics(const PreferredPathMap& locations, PathStatistics& statistics) const;
    void determinePreferredPath(const std::shared_ptr<Machine>& view, const PathStatistics& romStatistics,
                                const PathStatistics& sampleStatistics);
    std::string determinePreferredRomPath(const std::shared_ptr<Machine>& view, const PathStatistics& statistics,
                                          bool forDisks) const;
    std::string determinePreferredSamplePath(const std::shared_ptr<Machine>& view,
                                             const PathStatistics& statistics) const;

    // --- members (the front end and the stages read and write them) ---
    const std::pair<std::uint64_t, std::uint64_t> archiveCounts{0, 1};
    const std::pair<std::uint64_t, std::uint64_t> looseCounts{1, 0};
    const std::string toolName = "scanner";
    int threadCount = 0;
    bool hasSamplePaths = false;
    bool backupAsAddPath = false;
    bool addPathRemove = false;
    // The fix's clean-up backs up and removes about this many bytes at a
    // time, so that a removal reads its file from the page cache.
    std::uintmax_t removalBatchBytes = std::uintmax_t{256} << 20;
    std::vector<std::string> foundRomEntries;
    std::vector<std::string> foundSampleEntries;
    std::filesystem::path scanFile;
    std::filesystem::path fixdatFile;
    std::filesystem::path scanFolder;
    std::filesystem::path fixdatFolder;
    std::filesystem::path datfilePath;
    // Set by getDatfileSha1 once the hashing that setDatfileHash started is done.
    std::string datfileSha1;
    std::string preferredPathScratch;
    std::set<std::string> fastScanNames;
    bool fastScanAvailable = false;
    // Source files of the missing-item lookup.
    std::set<std::string> usedRomSourceFiles;
    std::set<std::string> sharedRomSourceFiles;
    std::set<std::string> usedDiskSourceFiles;
    std::set<std::string> sharedDiskSourceFiles;
    // What this run's fixes noted for the clean-up after them.
    FixRunState fixRun;
    std::unique_ptr<ViewBuilder> viewBuilder;
    std::set<std::uint32_t> foundCrcs;
    std::set<std::string> foundDiskSha1s;
    std::unordered_map<std::string, MachineScanResult> machineResults;
    FixSourcesByItem fixSourcesByItem;
    FixSourcesByPath fixSourcesByPath;
    // The add-path files and archives in the state the scan listed them
    // in, by path key.
    std::unordered_map<std::string, std::optional<SourceState>> listedAddFiles;
    std::unordered_map<std::string, std::uint32_t> listedAddCrcs;
    std::vector<FileInfo> unneededFiles;
    UnneededMemberMap unneededMembers;
    std::set<std::string> movedSetPaths;
    WrongNamedSetMap wrongNamedSets;
    std::set<std::string> wrongNamedDiskContainers;
    std::vector<FileInfo> unneededSampleFiles;
    UnneededMemberMap unneededSampleMembers;
    WrongNamedSetMap wrongNamedSampleSets;
    SetOccurrenceMap romSetOccurrences;
    SetOccurrenceMap sampleSetOccurrences;
    DupeMap dupes;
    SetLocationMap romSetLocations;
    SetLocationMap sampleSetLocations;
    PreferredPathMap preferredRomPaths;
    PreferredPathMap preferredSamplePaths;
    PreferredPathMap preferredDiskPaths;
    bool sha1Mode = false;
    bool newScan = false;
    bool fix = false;
    int filterMode = FilterMode::Soft;
    std::string pattern;
    int mergeMode = 0;
    std::shared_ptr<DatFile> datFile;
    // The locks lockAhead took, for the folders of aheadUses.
    std::shared_ptr<FolderLocks> aheadLocks;
    std::vector<FolderUse> aheadUses;
    std::shared_ptr<Settings> settings;
    std::string filter;
    std::string unneededMask;
    UserRegex unneededMaskRegex;
    std::shared_ptr<ProgressBar> progressBar;
    std::shared_ptr<CancelHandler> cancelHandler;
    std::vector<std::filesystem::path> romPaths;
    std::vector<std::filesystem::path> samplePaths;
    std::vector<std::filesystem::path> addPaths;
    std::filesystem::path backupPath;
    // The rom, sample, add and backup paths, resolved when a run starts:
    // what a link leads to outside them is read but never listed as
    // unneeded, and no fix changes it.
    SafeRoots safeRoots;
    // What the scans leave alone for such a link, each told once a run.
    OutsideRootsReports outsideReports;
    const std::vector<std::string> sampleExtensions{".wav", ".flac"};
    // Set by concurrent set-scan tasks, never cleared by them.
    std::atomic<bool> missingFound{false};
    // Tasks of this run's stages that ended with an exception (each logged):
    // the findings are incomplete then, and nothing is fixed on them.
    std::size_t failedTasks = 0;
    // Places in the rom, sample and add paths that could not be read (each
    // logged): failed tasks as well, for the findings lack what they hold.
    UnreadPlaces unreadPlaces;
    // The scan's lines of a set's archive with a damaged member, of a file
    // at a set's archive name that holds no archive, or of a link that leads
    // nowhere, by the file, held while
    // a fix is asked for: the fix that clears the damage away tells it in its
    // own lines; the others are told after the fixes, or when no fix begins.
    std::map<std::string, std::vector<HeldLine>> heldFindingLines;
    std::mutex heldFindingLinesMutex;
    // The places the walks passed over as holding nothing to read (special
    // files, links that hold no data): told once a run, however many of its
    // scans meet them.
    std::set<std::string> passedOverPaths;
    // The links holding no data that a fix may replace, as the walks met
    // them, with where they led: one of a loop at set names leads to a file
    // once another link of the loop gave way, and goes all the same.
    std::map<std::string, std::string> linksHoldingNoDataMet;
    std::unordered_map<int, std::uint64_t> containerTypeCounts;
    // What each found entry (a place of no set) would add to the counts above
    // if its test finds a set in it.
    std::unordered_map<std::string, std::unordered_map<int, std::uint64_t>> foundEntryKinds;
    int predominantType = 3;
    std::mutex wrongNamedSampleSetsMutex;
    std::mutex wrongNamedSetsMutex;
    std::mutex fixSourcesMutex;
    std::mutex listedAddFilesMutex;
    std::mutex unneededFilesMutex;
    std::mutex unneededSampleFilesMutex;
    std::mutex foundCrcsMutex;
    std::mutex foundDiskSha1sMutex;
    std::mutex wrongNamedDiskContainersMutex;
    int chdVersion = 5;
    bool chdVersionBadDumps = false;
    // Folders that file transfers created or met during this run.
    std::set<std::string> knownFolders;
    Logger logger;
    std::string compressionLevel = "best";
    int compressionMethod = 0;
    std::string lastModeText;
    std::uint64_t lastTotalCount = 0;
    std::uint64_t lastSelectedCount = 0;
    std::string lastModeName;
    std::vector<std::filesystem::path> lastSamplePaths;
    std::vector<std::filesystem::path> lastRomPaths;
    std::string lastPattern;
    std::set<std::string> lastSelection;
    bool lastArchived = true;
    std::string threads = "auto";

    // Called by the stop-signal watcher: logs and removes the temporary
    // folder; the process ends afterwards.
    void stopOnSignal();
    // Asked before each change of a fix (a set's fix, a backup, a removal):
    // true once a stop was asked for, and then the change and all after it
    // are not begun. The first time it says where the fix stopped and what
    // it had done (`done` of `total` `what`, where `what` is given); `next`
    // names the change that is not made. Asked too between two entries of
    // the long steps that lead to a change, so that a stop is taken there at
    // once.
    bool stopBeforeChange(const std::string& next, std::size_t done = 0, std::size_t total = 0,
                          const char* what = nullptr);
    // The line of a stop that comes once the fix made its last change: it
    // ran to its end, and only the steps after it are not done.
    static constexpr const char* FixRanToItsEnd =
        "fix ran to its end before the stop: every change is made, only the result is not saved";

    // The run's changes that failed (fix, backup, removal); reset at its start.
    FailedChanges failedChanges;
    // Where a stopped fix stopped, as its line tells it ("fix stopped before
    // ..."), for a front end's status; empty where no fix was stopped.
    // Reset at its start; kept past the run's clean-up.
    std::string fixStopLine;
    // The run's error lines, counted as they are logged; reset at its start.
    ErrorLines errorLines;
    // Whether this run's fix made its last change: a stop from then on
    // stops no change of it. Read by the stop-signal watcher too.
    std::atomic<bool> fixRanThrough{false};
    // Leftovers of killed runs in the paths this fix holds that could not be
    // removed: failed changes, each told once.
    UnremovedLeftovers unremovedLeftovers{failedChanges};

private:
    std::future<std::string> datfileHashing;
    // The result file as setResultPaths parsed it to choose the name: the
    // run reads it from there rather than parsing the file again.
    PreviousResult previousResult;
    // See placeResults and resultPlacementNote.
    std::vector<std::unique_ptr<FifoWriterHeld>> heldOutputs;
    std::string placementNote;
    // The parse above when it is still the file's content; once.
    std::shared_ptr<pugi::xml_document> takePreviousResult();
    void registerStopHandler();
    void unregisterStopHandler();
};

// The file name of a datfile's scan result and fixdat: "<stem>.xml", unless
// a file of another kind or of another datfile stands at that name in the
// scan folder (a file that is no result, or the result of a datfile of the
// same name in another folder) or in the "fixdats" folder beside it (a file
// without the mark of this datfile's fixdats: see fixdatMarkOf; an unmarked
// one is taken only beside this datfile's result); then "<stem>-<CRC-32 of
// the datfile's path>.xml", so that no scan uses, replaces or removes
// another's files. A name that leads to a stream or device (a link to
// /dev/stdout, a FIFO) is the user's routing and is taken.
// A name past the system's limit of 255 bytes is cut on a character's
// boundary before its "-<CRC-32>.xml", which it then always carries.
// A name under which the result (in `scanFolder`) or the fixdat (in the
// "fixdats" folder beside it) would be the datfile itself, through any link
// or name, is passed over as one taken.
// With `previous`, the chosen result file as parsed on the way, when it
// exists; with `passedOver`, the first file passed over and why ("<path> is
// the datfile"), empty when none was.
std::string resultFileName(const std::filesystem::path& scanFolder, const std::filesystem::path& datPath,
                           PreviousResult* previous = nullptr, std::string* passedOver = nullptr);

// Whether the result `scanFolder`/`name` or the fixdat of that name in the
// "fixdats" folder beside it is the datfile `datPath` (see samePlace).
bool isDatfileName(const std::filesystem::path& scanFolder, const std::string& name,
                   const std::filesystem::path& datPath);

// Item key of the fix-source maps: the set's full name and the item's name.
std::string makeItemKey(const std::string& setFullName, const std::string& itemName);
// A rom's key there is by its finding key: roms left without a file name
// keep their sources apart.
std::string makeItemKey(const std::string& setFullName, const Rom& rom);

// Sorts by path key and keeps the first of every run of equal keys.
void sortUniqueFileInfos(std::vector<FileInfo>& infos);

}  // namespace kavrin
