#pragma once
// A profile's own settings file: the Scanner's and the Rebuilder's options
// for one datfile of the library, kept beside the library in "settings".
// Root "Profile", one "item" per option key ("name"); a single value is the
// item's text, no value or several are inner "item" elements; "active"
// carries the value's flag when it is not -1.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "gui/shell/page_entries.h"

namespace kavrin {

// The options of a new profile, in file order: (key, value), every value
// without a flag.
const std::vector<std::pair<std::string, std::string>>& profileTemplate();
// The template as a document.
void buildProfileTemplate(pugi::xml_document& document);

// Keys of at least seven characters beginning "Scanner" are the Scanner
// page's; every other key is the Rebuilder page's.
bool isScannerKey(const std::string& key);

// Adds one option's "item" below the "Profile" element.
void appendProfileItem(pugi::xml_node profile, const std::string& key,
                       const std::vector<std::pair<std::string, int>>& values);
// The options of a settings file, split by page; false with the reason when
// it can't be read or does not parse (the entries are then untouched).
bool readProfileSettings(const std::filesystem::path& path, PageEntry& scanner, PageEntry& rebuilder,
                         std::string& reason);

// Writes the open profile's options (the Scanner's and the Rebuilder's
// values of that profile) to path, through a temporary file. A page whose
// current source is the profile gives its controls' values; one that moved
// to another source gives what it still keeps for the profile, else the
// file's own items for that page stay. False with the reason when the pages
// are not there or the file can't be written.
bool writeProfileSettings(const std::filesystem::path& path, const std::string& profileId, std::string& reason);
// Reads the settings file into the two pages under profileId: that source's
// entry is added or replaced (the other sources keep theirs), it becomes
// each page's current source and the controls show it. False with the
// reason, nothing changed, when the file does not parse or the pages are
// not there.
bool loadProfileSettings(const std::filesystem::path& path, const std::string& profileId, std::string& reason);

// Makes the Scanner page the main window's active tab.
void activateMainSheetPage();

}  // namespace kavrin
