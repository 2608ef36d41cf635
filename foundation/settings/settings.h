#pragma once
// foundation/settings: "settings.xml" and the tools' temporary folders it
// places, and XML files read and written safely with their texts. Uses
// common and run.
//
// The configuration store over "settings.xml": a fixed set of registered keys
// (slash paths below the element "Settings"), each with a default, a value
// type and a list flag; and the per-tool temporary folders.
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "foundation/common/logging.h"

namespace kavrin {

// Module names that select a tool's temporary folder.
inline const std::string ModuleScanner{"scanner"};
inline const std::string ModuleRebuilder{"rebuilder"};

enum class SettingType : int {
    Text = 0,    // no check; the key's element is copied as a whole subtree
    Name = 1,    // none of illegalNameCharacters
    Path = 2,    // none of illegalPathCharacters
    Choice = 3,  // one of the entry's choices
    Bool = 4,    // exactly "true" or "false"
    Int = 5,     // accepted by the standard text-to-int conversion
};

struct SettingEntry {
    std::set<std::string> choices;
    bool isList = false;
    SettingType type = SettingType::Text;
    std::string defaultValue;
};

// source ("xml" attribute) -> option key ("name" attribute) -> (value, active);
// active is -1 when the attribute is missing or not a number.
using SettingsMap =
    std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::pair<std::string, int>>>>;

// ---- Stored window state of the GUI ------------------------------------------
// A rectangle as the GUI stores it: right and bottom lie one past the last pixel.
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};
// Entries of a list key and the index of the selected one (-1 for none).
using SettingsList = std::pair<std::vector<std::string>, int>;
// ---- end of the GUI's stored window state ----------------------------------------

class Settings {
public:
    Settings();
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // A key that is already registered keeps its first entry.
    void registerEntry(const std::string& key, const std::string& defaultValue, SettingType type, bool isList,
                       std::set<std::string> choices = {});

    // Rebuilds the document from the file and the registered entries. Never
    // fails: a missing, unreadable or broken file gives the defaults.
    void load(const std::filesystem::path& path);
    // Writes the document as UTF-8 to a temporary file, synced and renamed
    // over the file, so a kill never leaves it empty; false (with the
    // reason) when the file can't be written, the old file then stays.
    bool save(const std::filesystem::path& path) const;
    bool save(const std::filesystem::path& path, std::string& reason) const;

    // Text of the first node the XPath query (relative to "Settings") finds;
    // empty when nothing is found. Throws pugi::xpath_exception for a query
    // that does not parse.
    std::string getValue(const std::string& query) const;
    // Stores one value; with isList a repeated "key/item" appends an item.
    // A non-empty active is set as attribute "active" of the element's parent.
    void setValue(const std::string& key, const std::string& value, bool isList, const std::string& active);

    SettingsMap getSettingsMap(const std::string& key) const;

    // ---- Accessors of the GUI's state ---------------------------------------------
    // Creates the key's element path when missing and sets its text.
    void setValue(const std::string& key, const std::string& value);
    // Four whole numbers "left top right bottom", stored unscaled: divided by
    // scale on writing and multiplied on reading, rounded to the nearest pixel
    // so that negative positions do not creep from run to run. False (rect
    // untouched) when the text is not four whole numbers.
    bool getRect(const std::string& key, Rect& rect, double scale = 1.0) const;
    void setRect(const std::string& key, const Rect& rect, double scale = 1.0);
    // True when the text starts with "1", "t", "T", "y" or "Y".
    bool getBool(const std::string& key) const;
    // The "item" children's texts and the "active" attribute (-1 when missing
    // or not a number).
    SettingsList getList(const std::string& key) const;
    void setList(const std::string& key, const SettingsList& list);
    // Replaces the key's content by the map, in the layout getSettingsMap reads.
    void setSettingsMap(const std::string& key, const SettingsMap& map);
    // ---- end of the GUI's accessors ---------------------------------------------

    // "HashFolder" made absolute; an empty setting gives an empty path (no
    // hash folder) so that a default install does not fail.
    std::filesystem::path resolveHashFolder() const;

    // A tool's base temporary folder (empty subFolder), or a newly created,
    // uniquely named folder below it. Never throws a file-system error: a
    // failure is logged and gives an empty path, never a name others share.
    // Where neither the "TempFolder" setting nor the system's temporary
    // folder can be used, the base folder is made in the user's cache folder.
    std::filesystem::path getTempFolder(std::string_view tool, const Logger& logger,
                                        const std::string& subFolder = {});
    // Deletes the tool's base temporary folder with its content.
    void removeTempFolder(std::string_view tool, const Logger& logger);
    // On a stop signal, with the process ending next: empties the tool's base
    // temporary folder at once, marked and held still; the folder itself goes
    // with removeTempFoldersAtStop.
    void emptyTempFolderAtStop(std::string_view tool);
    // The last step of a stop (setLastStopStep), registered for every
    // settings object: removes the base temporary folders of its tools, so
    // that no run leaves one. Tasks still writing below a folder by its path
    // can't make a folder of its name anew, which no later run could tell for
    // a run's: the name is held until the very end.
    void removeTempFoldersAtStop();

    const std::unordered_map<std::string, SettingEntry>& getEntries() const { return entries_; }

    // Characters that may not appear in a name, a path, or a destination
    // pattern; runs of them are replaced (replaceCharacterRuns) by "-".
    static constexpr std::string_view illegalNameCharacters = R"(\/:*?<>|")";
    static constexpr std::string_view illegalPathCharacters = R"(*?<>|")";
    static constexpr std::string_view illegalPatternCharacters = R"(:*?<>|")";

private:
    // The key's element, created with its path when missing (GUI accessors).
    pugi::xml_node ensureElement(const std::string& key);

    void validateValue(const std::string& key, const std::string& value, const SettingEntry& entry,
                       const std::string& active);
    std::filesystem::path* cachedTempFolder(std::string_view tool);
    int* cachedTempLock(std::string_view tool);

    // The GUI stores and writes its state while runs read theirs (the type
    // names, the temporary folder) on other threads.
    mutable std::recursive_mutex documentMutex_;
    pugi::xml_document document_;
    pugi::xml_node root_;
    std::unordered_map<std::string, SettingEntry> entries_;
    // Registration order, so that the written file keeps a stable order.
    std::vector<std::string> keyOrder_;

    std::filesystem::path scannerTempFolder_;
    std::filesystem::path rebuilderTempFolder_;
    // The locks that keep a folder in the system's temporary folder this
    // process's: -1 for none.
    int scannerTempLock_ = -1;
    int rebuilderTempLock_ = -1;
    // Guards the cached folders and the name generator: tasks ask for
    // sub-folders concurrently.
    std::mutex tempMutex_;
    // Set by the last step of a stop: the process ends next, and a task still
    // running gets no new folder, which nothing would remove.
    bool tempStopped_ = false;
    std::mt19937 tempNameGenerator_;
    bool tempNameGeneratorSeeded_ = false;
};

using SettingsPtr = std::shared_ptr<Settings>;

SettingsPtr makeSettings();

// Folder of the running program (from /proc/self/exe).
std::filesystem::path getExeFolder();

// "settings.xml"
std::string getSettingsFileName();

}  // namespace kavrin
