#pragma once
// Between a loaded datfile and an operation that works set by set: selects
// the machines, builds their views in the merge mode, records where every
// set belongs on disk and indexes the needed roms, disks and samples.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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
#include "foundation/common/logging.h"
#include "foundation/run/progress.h"
#include "model/datfile.h"
#include "model/machine.h"

namespace kavrin {

class Settings;

// One item of one view: its position in the view's rom, disk or sample list.
struct MachineItemRef {
    std::shared_ptr<Machine> view;
    std::size_t index = 0;
};

struct ViewBuildResult {
    std::string modeText;
    std::size_t totalCount = 0;
    std::size_t selectedCount = 0;
};

struct DestinationPlaceholder {
    std::string text;
    int id = 0;
};

// A place where a destination folder was met: (rom or sample path, is a sample path).
using DestinationFind = std::pair<std::string, bool>;
// Full name (or set path) -> view.
using ViewMap = MachineMap;
using DestinationFolderMap = std::unordered_map<std::string, std::vector<DestinationFind>>;
using ItemRefList = std::vector<MachineItemRef>;
using IndexList = std::vector<std::size_t>;
// Path of an opened container -> the container.
using ArchiveMap = std::unordered_map<std::string, ArchivePtr>;

std::vector<DestinationPlaceholder> createDestinationPlaceholders();

// A destination pattern as the user typed it, in the form the view builder
// expands: "\\" turned into "/", no trailing separator, characters no folder
// name may hold turned into "-", and every software list of a collection in
// a folder of its own.
std::string normalizeDestinationPattern(const DatFile* datFile, const std::string& text);

// Where the pattern as typed puts every set of the datfile outside `root`,
// whatever the datfile holds (every placeholder stands for a name), so that
// it is refused before the datfile loads; none when some set may stay
// inside. A collection (or what can't be told one) gives each list a folder
// of its own above the pattern; the datfile's beginning is read only when
// that decides.
std::optional<std::filesystem::path> patternLeavesRoot(const std::string& text, const std::filesystem::path& root,
                                                       const std::filesystem::path& datfile);

// Warns of every "#...#" in the pattern that is no placeholder ("#firstchar#"
// for "#FIRSTCHAR#"): the pattern takes it as a folder name as it stands.
void warnOfUnknownPlaceholders(const std::string& pattern, const Logger& logger);

// A filter that selects machines by an XPath over the whole datfile document.
bool isXPathFilter(const std::string& filter);

// Names in a text file, one a line, trimmed; read failures are logged.
std::set<std::string> loadNameList(const std::filesystem::path& path, const Logger& logger);
// Set names of the archives, CHDs and loose files found below the folders.
std::set<std::string> collectAvailableSets(const Logger& logger, const std::vector<std::filesystem::path>& folders,
                                           bool softwareListMode);

class ViewBuilder {
public:
    ViewBuilder(std::shared_ptr<DatFile> datFile, Logger logger, std::shared_ptr<Settings> settings,
                std::shared_ptr<CancelHandler> cancelHandler, int mergeMode, std::string destinationPattern,
                std::string toolName);
    ~ViewBuilder();
    ViewBuilder(const ViewBuilder&) = delete;
    ViewBuilder& operator=(const ViewBuilder&) = delete;

    // Selected full names with their dependencies. The empty set means every
    // machine; a filter that is given but selects nothing gives `selectsNothing`.
    std::set<std::string> selectMachines(const std::string& filter, const std::vector<std::filesystem::path>& folders,
                                         bool includeSampleParents);
    std::set<std::string> filterMachines(const std::string& filter, const Logger& filterLogger,
                                         const std::vector<std::filesystem::path>& folders);
    ViewBuildResult buildViews(const std::set<std::string>& selected, bool archived);
    void buildHashMaps();
    // The hash maps and the destination patterns, made side by side.
    void buildHashMapsAndDestinations(const std::filesystem::path& root);
    std::pair<std::string, std::string> expandDestinationPattern(const std::shared_ptr<Machine>& view,
                                                                 const std::string& pattern,
                                                                 const std::vector<DestinationPlaceholder>& placeholders);
    void buildDestinationPatterns(const std::filesystem::path& root);
    // A selected set whose destination folder (as made for `root`) does not
    // lie below `root`, which a pattern with ".." parts does: its full name
    // and that folder.
    std::optional<std::pair<std::string, std::filesystem::path>> destinationOutside(
        const std::filesystem::path& root) const;
    // The entries of a file, with members that are archives replaced by their
    // own contents (extracted into the tool's temporary folder). A member
    // that is a disk image is told by its header and not extracted. The
    // archives log to `through` where given (lines held until what they
    // tell is known), else to the builder's logger.
    void collectArchiveEntries(const std::filesystem::path& file, std::vector<ArchiveEntryPtr>& entries,
                               ArchiveMap& archives, const Logger* through = nullptr);
    // The path a user knows for one extracted that way ("add/nested.zip/
    // 32x.zip" for the copy of member 32x.zip of add/nested.zip); any other
    // path as it is. Error lines name this, never the temporary folder.
    std::string shownPath(const std::string& path) const;
    // Every run extracts into a temporary folder of its own.
    void forgetNestedOrigins() {
        std::lock_guard lock(nestedOriginsMutex);
        nestedOrigins.clear();
    }

    // A selection that holds only this name stands for "the filter selected
    // nothing": no machine of a datfile can carry it.
    static const std::string selectsNothing;

    std::string biosTypeName;
    std::string defaultTypeName;
    std::string mechanicalTypeName;
    std::string biosSplitTypeName;
    std::string deviceTypeName;
    std::shared_ptr<DatFile> datFile;
    Logger logger;
    std::shared_ptr<Settings> settings;
    int mergeMode;
    std::string destinationPattern;
    std::string toolName;
    std::shared_ptr<CancelHandler> cancelHandler;
    std::set<int> archiveTypes;
    std::set<std::uint32_t> archiveMagicNumbers;
    std::set<int> extractableTypes;
    ViewMap views;
    ViewMap unselectedViews;
    std::unordered_map<std::string, std::string> destinations;
    DestinationFolderMap destinationFolders;
    ViewMap destinationSets;
    // Selected sets whose file name, made fit for a file system, is one that
    // another set of `destinationSets` takes ("td." and "td" are both "td"):
    // by that name's key there.
    std::unordered_map<std::string, std::vector<std::shared_ptr<Machine>>> setsSharingAName;
    // Of the sets whose names become one file name, each that loses it with
    // the set that keeps it: the first `holdsIt` says the file holds, else
    // one whose name stands as the datfile gives it, else the first by name.
    std::vector<std::pair<std::shared_ptr<Machine>, std::shared_ptr<Machine>>> setsLosingTheirName(
        const std::function<bool(const Machine&)>& holdsIt) const;
    DestinationFolderMap unselectedDestinationFolders;
    ViewMap unselectedDestinationSets;
    std::unordered_map<std::string, ItemRefList> disksBySha1;
    std::unordered_map<std::uint32_t, ItemRefList> romsByCrc;
    std::unordered_map<std::string, ItemRefList> samplesByName;
    std::unordered_map<std::string, std::unordered_map<std::uint32_t, IndexList>> romIndexesBySet;
    std::unordered_map<std::string, std::unordered_map<std::string, IndexList>> diskIndexesBySet;
    std::unordered_map<std::string, std::unordered_map<std::string, IndexList>> sampleIndexesBySet;
    std::unordered_map<std::string, std::set<std::uint32_t>> ambiguousCrcsBySet;
    std::set<std::uint64_t> romSizes;
    std::set<std::uint32_t> ambiguousCrcs;
    std::vector<std::pair<std::string, std::string>> softwareListNames;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Machine>>> viewsBySoftwareList;

private:
    struct ViewMembers;
    void fillItemMaps();
    void fillRomMaps(const std::vector<ViewMembers>& members, std::size_t romCount);
    void fillDiskAndSampleMaps(const std::vector<ViewMembers>& members);
    void groupBySoftwareList();
    void collectNested(const std::filesystem::path& file, std::vector<ArchiveEntryPtr>& entries, ArchiveMap& archives,
                       std::vector<std::string>& chain, const Logger& log);
    // Extracted copy -> the member it is a copy of, as shownPath gives it.
    std::unordered_map<std::string, std::string> nestedOrigins;
    mutable std::mutex nestedOriginsMutex;
};

}  // namespace kavrin
