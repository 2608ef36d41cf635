// A profile's own Scanner and Rebuilder settings: its settings file, opening it, writing it back.
#include "gui/profiler/profile_settings.h"

#include <QTreeWidgetItem>
#include <map>

#include "foundation/common/strings.h"
#include "foundation/settings/xml_file.h"
#include "gui/profiler/profiler_page.h"
#include "gui/rebuilder/rebuilder_page.h"
#include "gui/scanner/scanner_page.h"
#include "gui/shell/app.h"
#include "gui/shell/frame.h"

namespace fs = std::filesystem;

namespace kavrin {

namespace {

using Items = std::vector<std::pair<std::string, int>>;

// The Scanner and Rebuilder pages of the frame; false with the reason when they are not there.
bool bothPages(ScannerUIDlg*& scanner, RebuilderUIDlg*& rebuilder, std::string& reason) {
    // dynamic_cast gives null both for a null pointer and for a page of another type, so one test
    // covers both cases. The two pointers are written even when the result is false.
    scanner = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
    rebuilder = dynamic_cast<RebuilderUIDlg*>(theApp.rebuilderPage);
    if (scanner && rebuilder) return true;
    reason = "the Scanner and Rebuilder pages are not there";
    return false;
}

// An "active" attribute: -1 when missing, empty or not a number.
int activeOf(const pugi::xml_node& item) {
    int active = -1;
    if (!textToInt(item.attribute("active").value(), active)) return -1;
    return active;
}

// An empty text and an active of -1 leave no trace in the file, which matches activeOf: a missing
// attribute is read back as -1.
void appendValue(pugi::xml_node item, const std::pair<std::string, int>& value) {
    if (!value.first.empty()) item.text().set(value.first.c_str());
    if (value.second != -1) item.append_attribute("active").set_value(value.second);
}

// The values a page holds for the profile: its controls' when the profile is
// its current source, else what its map still keeps; false when neither.
template <class Page>
bool pageValuesOf(Page* page, const std::string& profileId, PageEntry& out) {
    // The controls go before the map, whose copy for the current source may be older than what the
    // user has since changed. When neither has the profile, out stays untouched.
    if (page->currentSource == profileId) {
        out = page->getSourceSettings(profileId);
        return true;
    }
    const auto kept = page->settingsMap.find(profileId);
    if (kept == page->settingsMap.end()) return false;
    out = kept->second;
    return true;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& profileTemplate() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. A vector keeps the order in which the items are written to a new file.
    static const std::vector<std::pair<std::string, std::string>> options = [] {
        std::vector<std::pair<std::string, std::string>> all;
        auto add = [&all](const std::string& prefix, std::initializer_list<const char*> keys,
                          std::initializer_list<const char*> values) {
            // Keys and values are paired by position, and keys beyond the last value get an empty
            // text. The end is tested before the iterator is read, so an empty value list is
            // allowed.
            auto value = values.begin();
            for (const char* key : keys) all.emplace_back(prefix + key, value == values.end() ? "" : *value++);
        };
        add("Scanner/UI/tree/",
            {"show_complete", "show_complete_sl", "show_fully", "show_fully_sl", "show_partly", "show_partly_sl",
             "show_empty", "show_empty_sl"},
            {"false", "false", "true", "true", "true", "true", "false", "false"});
        // The tenth key, "romcrc32", takes the tenth value, "true". A key added in the middle
        // needs its value at the same place, or all later ones shift.
        add("Scanner/UI/tree/info/",
            {"cloneof", "romof", "sampleof", "bios", "manufacturer", "year", "sourcefile", "size", "badclones",
             "romcrc32", "romsize", "romsha1", "disksha1"},
            {"true", "false", "true", "false", "false", "false", "false", "false", "false", "true", "false", "false",
             "true"});
        add("Scanner/UI/tree/", {"expand", "sortbyname", "show_roms", "show_disks", "show_samples"},
            {"false", "false", "true", "true", "true"});
        add("Scanner/", {"rompaths", "samplepath", "backup", "addpaths", "filter", "unneededMask", "pattern"}, {});
        add("Scanner/", {"addPathRemoveMatches", "chdVersion", "chdCheckVersion", "chdIncludeBadDumps"},
            {"false", "5", "true", "false"});
        add("Scanner/", {"mode", "level", "compressionlevel", "compressionmethod", "threads", "filtermode"},
            {"split", "info", "best", "deflate", "auto", "soft"});
        add("Scanner/", {"sha1", "fix", "backupAsAddPath", "slHash"}, {"false", "false", "false", ""});
        add("Rebuilder/UI/tree/",
            {"show_complete", "show_complete_existing", "show_incomplete", "show_incomplete_existing",
             "show_complete_sl", "show_complete_existing_sl", "show_incomplete_sl", "show_incomplete_existing_sl"},
            {"true", "false", "true", "false", "true", "false", "true", "false"});
        add("Rebuilder/UI/tree/info/",
            {"cloneof", "romof", "sampleof", "bios", "manufacturer", "year", "sourcefile", "size", "romcrc32",
             "romsize", "romsha1", "disksha1"},
            {"true", "false", "true", "false", "false", "false", "false", "false", "true", "false", "false", "true"});
        add("Rebuilder/UI/tree/", {"expand", "sortbyname", "show_roms", "show_disks"},
            {"false", "false", "true", "true"});
        add("Rebuilder/", {"input", "output", "backup", "filter", "pattern"}, {});
        add("Rebuilder/", {"mode", "level", "compressionlevel", "compressionmethod", "threads", "compress"},
            {"split", "info", "best", "deflate", "auto", "zip"});
        // "sha1" holds a word here, while the Scanner's key of the same name holds "false"; the
        // two can't share one way of reading.
        add("Rebuilder/", {"sha1", "links", "recursive", "delete", "slHash"}, {"input", "none", "false", "false", ""});
        return all;
    }();
    return options;
}

void buildProfileTemplate(pugi::xml_document& document) {
    document.reset();
    pugi::xml_node profile = document.append_child("Profile");
    // An active of -1 writes no attribute, and the one-element list puts the value directly on the
    // item.
    for (const auto& [key, value] : profileTemplate()) appendProfileItem(profile, key, {{value, -1}});
}

// This prefix decides which page owns a key: "Scanner/mode" goes to the Scanner, while
// "Rebuilder/mode" and keys with any other beginning go to the Rebuilder.
bool isScannerKey(const std::string& key) { return key.size() >= 7 && key.starts_with("Scanner"); }

void appendProfileItem(pugi::xml_node profile, const std::string& key, const Items& values) {
    pugi::xml_node item = profile.append_child("item");
    item.append_attribute("name").set_value(key.c_str());
    // A single value sits on the named item itself; two values give a named item with two unnamed
    // items inside. An empty list leaves a bare item, which readProfileSettings reads back as one
    // empty value with active -1.
    if (values.size() == 1) {
        appendValue(item, values.front());
        return;
    }
    for (const auto& value : values) appendValue(item.append_child("item"), value);
}

bool readProfileSettings(const fs::path& path, PageEntry& scanner, PageEntry& rebuilder, std::string& reason) {
    pugi::xml_document document;
    if (!loadXmlFile(document, path, reason, EscapedNames::Always)) return false;
    // Filled apart from the outputs, so a file that fails to load leaves the caller's entries as
    // they were. A document without a Profile element still succeeds, with both entries empty.
    PageEntry scannerRead;
    PageEntry rebuilderRead;
    for (const pugi::xml_node item : document.child("Profile").children("item")) {
        const std::string key = item.attribute("name").value();
        // The reference points into one of the two maps, so the values are added in place; a key
        // that occurs twice in the file collects the values of both items.
        Items& values = (isScannerKey(key) ? scannerRead : rebuilderRead)[key];
        if (item.child("item")) {
            for (const pugi::xml_node value : item.children("item")) values.emplace_back(value.text().get(), activeOf(value));
        } else {
            values.emplace_back(item.text().get(), activeOf(item));
        }
    }
    scanner = std::move(scannerRead);
    rebuilder = std::move(rebuilderRead);
    return true;
}

// Each page's part is looked for in turn in its controls, its map and the present file, and then
// both are written as one document. Nothing is written when a page is missing.
bool writeProfileSettings(const fs::path& path, const std::string& profileId, std::string& reason) {
    ScannerUIDlg* scanner = nullptr;
    RebuilderUIDlg* rebuilder = nullptr;
    if (!bothPages(scanner, rebuilder, reason)) return false;
    PageEntry scannerValues;
    PageEntry rebuilderValues;
    const bool fromScanner = pageValuesOf(scanner, profileId, scannerValues);
    const bool fromRebuilder = pageValuesOf(rebuilder, profileId, rebuilderValues);
    if (!fromScanner || !fromRebuilder) {
        // A page that no longer knows the profile leaves its part of the file as it was.
        PageEntry fileScanner;
        PageEntry fileRebuilder;
        std::string unread;
        // The old file has to be read before writeXmlFile below replaces it.
        if (readProfileSettings(path, fileScanner, fileRebuilder, unread)) {
            if (!fromScanner) scannerValues = std::move(fileScanner);
            if (!fromRebuilder) rebuilderValues = std::move(fileRebuilder);
        }
    }
    // One key order for every write; a key of both keeps the Scanner's values.
    std::map<std::string, Items> options(scannerValues.begin(), scannerValues.end());
    options.insert(rebuilderValues.begin(), rebuilderValues.end());
    pugi::xml_document document;
    pugi::xml_node profile = document.append_child("Profile");
    for (const auto& [key, values] : options) appendProfileItem(profile, key, values);
    return writeXmlFile(document, path, reason);
}

bool loadProfileSettings(const fs::path& path, const std::string& profileId, std::string& reason) {
    ScannerUIDlg* scanner = nullptr;
    RebuilderUIDlg* rebuilder = nullptr;
    if (!bothPages(scanner, rebuilder, reason)) return false;
    PageEntry scannerValues;
    PageEntry rebuilderValues;
    // The file is read before either page is touched, so a failed read leaves both pages with
    // their old source and values.
    if (!readProfileSettings(path, scannerValues, rebuilderValues, reason)) return false;
    // The values shown so far stay with the source they belong to.
    scanner->storeCurrentSourceSettings();
    rebuilder->storeCurrentSourceSettings();
    // currentSource changes only after the old values were stored above, and the map gets the new
    // values before applySourceSettings is asked to show them. The Rebuilder follows the same
    // order.
    scanner->currentSource = profileId;
    scanner->settingsMap[profileId] = std::move(scannerValues);
    scanner->applySourceSettings(profileId);
    rebuilder->currentSource = profileId;
    rebuilder->settingsMap[profileId] = std::move(rebuilderValues);
    rebuilder->applySourceSettings(profileId);
    return true;
}

void activateMainSheetPage() {
    // Without a frame or a Scanner page there is nothing to show, and the call does nothing.
    if (!theApp.frame() || !theApp.scannerPage) return;
    MainPropertySheet* sheet = theApp.frame()->sheet();
    sheet->showPage(theApp.scannerPage);
}

// ---- the page's side ------------------------------------------------------------

fs::path ProfilerUIDlg::settingsFilePath(const std::string& profileId) const {
    const auto found = entryById.find(profileId);
    // An unknown id gives an empty path, just as an entry without companions does, so a caller has
    // a single case to test.
    if (found == entryById.end()) return {};
    return settingsPathOf(*found->second);
}

fs::path ProfilerUIDlg::settingsPathOf(const DirFile& entry) const {
    // The companion in the settings folder comes first.
    const std::vector<fs::path> companions = companionPaths(entry.path);
    return companions.empty() ? fs::path() : companions.front();
}

DirFilePtr ProfilerUIDlg::openProfileEntry() const {
    // No open profile gives null. An id that is still known gives the listed entry, and only an id
    // that is gone falls back to the entry kept in openProfile_.
    if (theApp.currentProfileId.empty()) return nullptr;
    if (const auto found = entryById.find(theApp.currentProfileId); found != entryById.end()) return found->second;
    // A refresh gives every entry a new id: the open profile is still the
    // datfile it was, as long as that was not deleted.
    std::error_code ec;
    // The ec form doesn't throw: a file whose status can't be read counts as gone.
    if (openProfile_ && openProfile_->cached && fs::is_regular_file(openProfile_->path, ec)) return openProfile_;
    return nullptr;
}

void ProfilerUIDlg::createCompanionFolders(const DirFile& entry) {
    for (const fs::path& companion : companionPaths(entry.path)) {
        std::error_code ec;
        fs::create_directories(companion.parent_path(), ec);
        // A failure is logged and the loop goes on, so one bad folder doesn't keep the others from
        // being made. A folder that already exists is no error.
        if (ec) logger_->error("can't create {} due to {}", pathText(companion.parent_path()), ec.message());
    }
}

// The result can be dropped because saveOpenProfileSettings has logged the failure itself.
void ProfilerUIDlg::saveProfileSettings() { saveOpenProfileSettings(); }

bool ProfilerUIDlg::saveOpenProfileSettings() {
    const DirFilePtr entry = openProfileEntry();
    // Nothing open counts as saved; openProfile relies on this when it opens the first profile.
    if (!entry) return true;
    const fs::path path = settingsPathOf(*entry);
    if (path.empty()) {
        logger_->error("{} lies outside {} and has no settings file", pathText(entry->path), pathText(datfilesRoot));
        return false;
    }
    std::error_code ec;
    // This ec isn't looked at: if the folder is still missing, the write below fails and logs its
    // reason.
    fs::create_directories(path.parent_path(), ec);
    std::string reason;
    // The pages know the profile by the id it was opened with, which stays in currentProfileId
    // even when a refresh has given the library's entries new ids.
    if (writeProfileSettings(path, theApp.currentProfileId, reason)) return true;
    logger_->error("can't write {} due to {}", pathText(path), reason);
    return false;
}

void ProfilerUIDlg::onProfileDoubleClick() {
    const std::vector<DirFilePtr> selected = getSelectedProfiles();
    // With several rows selected only the first is opened. The id is passed by reference, and
    // selected keeps its entry alive during the call.
    if (!selected.empty()) openProfile(selected.front()->id);
}

// Opens a profile in a fixed order: check that it can be opened, save the open one, make the
// settings file if there is none, load it, and only then record the profile as open. A failure
// before the load is done leaves currentProfileId and openProfile_ at the former profile.
void ProfilerUIDlg::openProfile(const std::string& profileId) {
    // The profile is already open, so its settings aren't read again; that would drop changes not
    // yet saved.
    if (profileId == theApp.currentProfileId) {
        activateMainSheetPage();
        return;
    }
    if (!beginLibraryChange()) {
        logger_->warn(LibraryBusyMessage);
        return;
    }
    // Ends the library change on every return below. It is declared after beginLibraryChange
    // succeeded, so a refused change is never ended here.
    struct Release {
        ProfilerUIDlg* page;
        ~Release() { page->endLibraryChange(); }
    } release{this};
    const auto found = entryById.find(profileId);
    if (found == entryById.end()) return;
    // A shared copy, so the entry outlives any change to the map during this call.
    const DirFilePtr entry = found->second;
    ScannerUIDlg* scanner = nullptr;
    RebuilderUIDlg* rebuilder = nullptr;
    if (std::string missing; !bothPages(scanner, rebuilder, missing)) {
        logger_->warn("can't open a profile: {}", missing);
        return;
    }
    // Loading replaces the values of both pages, so neither may be in the middle of a run. The
    // casts give the list one common element type.
    for (ToolPage* page : {static_cast<ToolPage*>(scanner), static_cast<ToolPage*>(rebuilder)}) {
        if (page->isRunning()) {
            logger_->warn("can't open a profile while a scan or a rebuild is running");
            return;
        }
    }
    const fs::path path = settingsPathOf(*entry);
    if (path.empty()) {
        logger_->warn("{} lies outside {} and has no settings file", pathText(entry->path), pathText(datfilesRoot));
        return;
    }
    // The save has to come before the load, which puts the new profile's values on the pages. If
    // it fails, opening stops here and the pages keep the unsaved values.
    if (!saveOpenProfileSettings()) {
        logger_->error("the open profile's settings could not be saved, so {} was not opened", pathText(entry->path));
        return;
    }
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    // A missing file sets no error. An error means it is unknown whether the file is there, and
    // going on would let the template overwrite existing settings.
    if (ec) {
        logger_->error("can't read {} due to {}", pathText(path), ec.message());
        return;
    }
    std::string reason;
    if (!exists) {
        // A fresh install, or a library folder made outside this page: the companions get their folders.
        createCompanionFolders(*entry);
        pugi::xml_document document;
        // The template is written to disk and then loaded like any other settings file, so the
        // pages are filled in one way only.
        buildProfileTemplate(document);
        if (!writeXmlFile(document, path, reason)) {
            logger_->error("can't write {} due to {}", pathText(path), reason);
            return;
        }
    }
    if (!loadProfileSettings(path, profileId, reason)) {
        logger_->error("can't read {} due to {}", pathText(path), reason);
        return;
    }
    theApp.currentProfileId = profileId;
    openProfile_ = entry;
    // Set before showProfileStatus, which rebuilds the list and so must find the new status;
    // saveProfilesCache also writes it to the entry's File element.
    entry->status = 1;
    showProfileStatus(*entry);
    logger_->info("opened {}", pathText(entry->path));
    activateMainSheetPage();
}

void ProfilerUIDlg::showProfileStatus(const DirFile& entry) {
    // The list shows the new status icon, the opened row still selected.
    const auto folder = idByKey.find(shownFolderKey);
    // The folder is kept by key and looked up again, as its id may have changed; a key that is no
    // longer known passes an empty id.
    showFolderProfiles(folder == idByKey.end() ? std::string() : folder->second);
    const auto list = folderContents.find(shownFolderKey);
    if (list == folderContents.end()) return;
    for (int row = 0; row < profiles_->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = profiles_->topLevelItem(row);
        const auto index = static_cast<std::size_t>(profileRowIndex(item));
        // The index comes from the item and not from its row, so the rows may stand in another
        // order than the list. A negative index becomes a huge unsigned number and fails the range
        // test, which leaves that row unselected.
        item->setSelected(index < list->second.size() && list->second[index] == entry.id);
    }
}

}  // namespace kavrin
