/*
 * Keeps a tool page's values apart for each datfile source and swaps them when the source changes.
 * A choice in the source box, a browse, or leaving the box with another text ends in
 * onSourceChanged, which stores the controls under the old source, shows the new one's entry and
 * offers the source to the linked page. currentSource is the source the controls belong to, so it
 * can differ from the box's text for a while. settingsMap holds the entries between
 * loadStoredSources and storeState, and the folders in use have a mutex of their own.
 */
#include "gui/shell/source_page.h"

#include <QApplication>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include "foundation/common/absolute_path.h"
#include "foundation/common/strings.h"
#include "gui/rebuilder/result_tree.h"
#include "gui/shell/app.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/misc_about.h"
#include "gui/source/source_command.h"

namespace fs = std::filesystem;

namespace kavrin {

SourcePage::SourcePage(const char* name, QWidget* parent) : RunPage(name, parent) {}

SourcePage::~SourcePage() = default;

// The ids are kept because onSourceButton later matches presses against them.
void SourcePage::addSourceControls(const SourceControlIds& ids, int labelWidth) {
    sourceIds_ = ids;
    add(ids.group, new QGroupBox(QStringLiteral("Source")), 7, 7, 191, 40)->lower();
    source_ = add(ids.box, new CComboBoxStorage, 17, 27, 141, 49);
    add(ids.label, new QLabel(QStringLiteral("&XML / EXE*")), 17, 17, labelWidth, 8)->setBuddy(source_);
    QPushButton* browse = add(ids.browse, new QPushButton(QStringLiteral("…")), 159, 27, 14, 12);
    QPushButton* clear = addSymbolButton(ids.clear, "❌", 173, 27, 14, 12);
    QPushButton* removeMissing = addSymbolButton(ids.removeMissing, "↩", 186, 11, 12, 10);
    // activated is sent for a user's choice only, so filling or selecting in the box from code
    // does not switch the source.
    connect(source_, qOverload<int>(&QComboBox::activated), this, [this] { onSourceChanged(); });
    source_->installEventFilter(this);
    // An entry may be an executable followed by its export parameters; this gives the box the
    // executable alone.
    source_->fileOfEntry = [](const std::string& entry) { return parseSourceCommand(entry).executable; };
    setTips({
        {source_, "Your data basis.\n- an XML file path (e.g. /tmp/266.xml)\n- an executable plus export parameter "
                  "here (e.g. /usr/games/mame -listxml)."},
        {browse, "Browse for an XML or EXE file here."},
        {clear, "Clear the entered XML/EXE file. Holding SHIFT clears the full combo box. CTRL removes current "
                "entry."},
        {removeMissing, "Removes not existing entries from list."},
    });
}

bool SourcePage::onSourceButton(int id) {
    if (id == sourceIds_.clear) {
        source_->clearByModifiers(QApplication::keyboardModifiers());
    } else if (id == sourceIds_.browse) {
        if (source_->browseFile(".xml", "XML/EXE Files (*.xml;*.exe;*.dat)|*.xml;*.exe;*.dat|All Files (*.*)|*.*|"))
            onSourceChanged();
    } else if (id == sourceIds_.removeMissing) {
        source_->removeMissingEntries();
        onSourceChanged();
    } else {
        return false;
    }
    return true;
}

// The tree switches are stored in the same entry as the page's controls, each under its settings
// key as a list with one text. With an empty source the entry is still returned, but settingsMap
// stays as it was.
PageEntry SourcePage::getSourceSettings(const std::string& source) {
    PageEntry entry;
    storeControls(entry);
    for (const auto& [command, row] : filterMap) entry[row.first] = {{boolText(row.second), -1}};
    if (!source.empty()) settingsMap[source] = entry;
    return entry;
}

bool SourcePage::applySourceSettings(const std::string& source) {
    auto found = settingsMap.find(source);
    if (found == settingsMap.end()) return false;
    // A copy, so the values stay whole even if showing them changes settingsMap.
    const PageEntry entry = found->second;
    showControls(entry);
    for (auto& [command, row] : filterMap) {
        auto value = entry.find(row.first);
        // A switch the entry does not name keeps its present flag; for a stored one, any text but
        // "true" means off.
        if (value != entry.end() && !value->second.empty()) row.second = value->second.front().first == "true";
    }
    return true;
}

void SourcePage::pruneSourceSettings() { pruneEntries(settingsMap, source_); }

// The order matters: the controls must be read while currentSource still names the old source, or
// its values would land under the new one. Storing after the prune also means this prune cannot
// drop the entry just written. A source without an entry leaves the controls alone, so it starts
// with the values the previous source had.
void SourcePage::takeOverSource() {
    pruneSourceSettings();
    getSourceSettings(currentSource);
    currentSource = source_->getCurrent();
    applySourceSettings(currentSource);
}

void SourcePage::onSourceChanged() {
    takeOverSource();
    sourceSwitched();
    offerSourceToPartner(currentSource);
}

void SourcePage::showRefreshedTree(const TreeItemPtr& root, bool autoExpand) {
    // The stop request is tested before root, so a tree that was finished in spite of the stop is
    // not shown. A null root without a stop leaves the present tree standing.
    if (cancelHandler_->isCancelled()) {
        tree_->deleteAllItems();
        cancelHandler_->reset();
    } else if (root) {
        showResultTree(root, autoExpand);
    }
}

bool SourcePage::onSharedCommand(int command) {
    auto row = filterMap.find(command);
    if (row != filterMap.end()) {
        row->second.second = !row->second.second;
        theApp.settingsChanged();
        // While a run or refresh goes on only the flag changes; the next build uses it.
        if (!running.load()) startRefresh();
        return true;
    }
    // The log's commands come first, then the copies; the link switch is only reached when neither
    // took the command.
    if (onLogCommand(command) || runCopyCommand(command, log_, tree_)) return true;
    switch (command) {
        case 32862:
            if (globalSettings) {
                const bool wasOn = globalSettings->getBool("Kavrin/UI/linkScannerRebuilder");
                globalSettings->setValue("Kavrin/UI/linkScannerRebuilder", boolText(!wasOn));
                theApp.settingsChanged();
                // Only switching the link on brings the partner to this page's source; switching
                // it off leaves both pages as they are.
                if (!wasOn) offerSourceToPartner(currentSource);
            }
            return true;
        default:
            return false;
    }
}

void SourcePage::onSourceKillFocus() {
    // Leaving the box with its text unchanged must not store and reload the entry or offer the
    // source again.
    if (source_->getCurrent() != currentSource) onSourceChanged();
}

bool SourcePage::eventFilter(QObject* watched, QEvent* event) {
    // The event is only watched, not swallowed: the box still gets its focus-out.
    if (watched == source_ && event->type() == QEvent::FocusOut) onSourceKillFocus();
    return ToolPage::eventFilter(watched, event);
}

bool SourcePage::saveState() {
    // A false answer ends the save before anything is stored, and the caller is told so.
    if (!stopWorkerOrSaveLayout(cancelHandler_.get())) return false;
    storeState();
    return true;
}

void SourcePage::storeState() {
    if (!globalSettings) return;
    // A source typed but not yet taken over: the edits belong to the old source.
    if (source_->getCurrent() != currentSource) onSourceChanged();
    saveSourceControls(name_ + "/UI", source_, log_);
    // currentSource now matches the box, so the controls are stored under the source they are
    // shown for, and settingsMap is up to date before it is written.
    getSourceSettings(currentSource);
    pruneSourceSettings();
    globalSettings->setSettingsMap(name_ + "/UI/settingsMap", settingsMap);
}

void SourcePage::resetFilterMap(std::span<const FilterRow> rows) {
    filterMap.clear();
    for (const auto& row : rows) filterMap[row.command] = {row.key, row.starts};
}

// The flags are copied out, so a build works with the values of this moment whatever a menu
// command changes in filterMap later.
std::map<int, bool> SourcePage::treeSwitches() const {
    std::map<int, bool> switches;
    for (const auto& [command, row] : filterMap) switches[command] = row.second;
    return switches;
}

void SourcePage::loadStoredSources() {
    // Without a settings store the box starts empty with nothing active, and settingsMap is
    // emptied too.
    const auto [entries, active] = globalSettings ? globalSettings->getList(name_ + "/UI/xml") : SettingsList{{}, -1};
    source_->setEntries(entries, active);
    settingsMap = globalSettings ? globalSettings->getSettingsMap(name_ + "/UI/settingsMap") : SettingsMap{};
}

void SourcePage::storeMiscSettings(PageEntry& entry) const {
    entry[name_ + "/level"] = {{misc_->logLevel->getCurrent(), -1}};
    entry[name_ + "/compressionlevel"] = {{misc_->compressionLevel->getCurrent(), -1}};
    entry[name_ + "/compressionmethod"] = {{misc_->zipMethod->getCurrent(), -1}};
    entry[name_ + "/threads"] = {{misc_->threads->getCurrent(), -1}};
}

// A value the entry lacks falls back to a default: "info", "best", "deflate" and "auto".
void SourcePage::showMiscSettings(const PageEntry& entry) {
    misc_->logLevel->select(firstItemText(entry, name_ + "/level", "info"), true);
    misc_->compressionLevel->select(firstItemText(entry, name_ + "/compressionlevel", "best"), true);
    misc_->zipMethod->select(firstItemText(entry, name_ + "/compressionmethod", "deflate"), true);
    misc_->threads->select(firstItemText(entry, name_ + "/threads", "auto"), false);
    // If the thread list ends up with no selection, the first of threadTexts is taken, provided
    // there is one.
    if (misc_->threads->selectedIndex() < 0 && !threadTexts.empty()) misc_->threads->select(threadTexts.front(), true);
}

void SourcePage::copyMiscFrom(const SourcePage& other) {
    misc_->threads->select(other.misc_->threads->getCurrent(), true);
    misc_->logLevel->select(other.misc_->logLevel->getCurrent(), true);
    misc_->compressionLevel->select(other.misc_->compressionLevel->getCurrent(), true);
    misc_->zipMethod->select(other.misc_->zipMethod->getCurrent(), true);
}

void SourcePage::setLogLevel(const std::string& level) { applyLogLevelText(logger_, level); }

void SourcePage::clearUsedFolders() {
    std::lock_guard lock(usedFoldersMutex_);
    usedFolders_.clear();
}

// An empty path and one that cannot be made absolute are skipped, and the rest still go in. The
// set keeps a folder named twice only once.
void SourcePage::addUsedFolders(const std::vector<std::string>& paths) {
    std::lock_guard lock(usedFoldersMutex_);
    for (const auto& text : paths) {
        if (text.empty()) continue;
        std::error_code ec;
        const fs::path absolute = makeAbsolute(text, programFolder, ec);
        if (ec) continue;
        usedFolders_.insert(pathText(absolute));
    }
}

// Returns a copy made under the lock, so the caller can walk it while a running operation adds
// more folders.
std::set<std::string> SourcePage::usedFolderSet() const {
    std::lock_guard lock(usedFoldersMutex_);
    return usedFolders_;
}

}  // namespace kavrin
