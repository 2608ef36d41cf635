/*
 * Builds the page for a folder-to-datfile run, keeps what its controls show as named profiles, and
 * routes its buttons. The constructor makes the controls, OnInitDialog adds the resizing rules and
 * the header tab, and deferredInit loads the stored profiles; that order matters, because filling
 * in a profile touches the header tab. settingsMap holds the profiles in memory, and
 * currentProfile names the one the controls belong to. A change of name therefore stores the
 * controls under the old name before loading the new one, and storeState finally writes the map to
 * the global settings.
 */
#include "gui/dir2dat/dir2dat_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <algorithm>
#include <thread>

#include "dir2dat/dir2dat.h"
#include "gui/dir2dat/option_pages.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/misc_about.h"
#include "gui/shell/page_entries.h"
#include "gui/shell/ui_controller.h"

namespace fs = std::filesystem;

namespace kavrin {

namespace {

// Pairs of description and pattern list separated by "|", shared by the matching-datfile and the
// output-file pickers so both offer the same types.
const char* const DatFilter = "Dat Files (*.xml;*.dat)|*.xml;*.dat|All Files (*.*)|*.*|";

// A history as a profile keeps it. A history without a current entry keeps
// its first entry as current: the console takes the first entry not marked
// 0, so a profile that shows an input must also give it to the console.
std::vector<std::pair<std::string, int>> historyValue(CComboBoxStorage* box) {
    auto items = historyItems(box);
    // Marks {a: 0, b: 0} come out as {a: 1, b: 0}, while {a: 0, b: 1} stays as it is. Only the
    // local list is changed, so the combo box goes on having no current entry. An empty history
    // stays empty.
    const bool anyCurrent = std::any_of(items.begin(), items.end(), [](const auto& item) { return item.second == 1; });
    if (!anyCurrent && !items.empty()) items.front().second = 1;
    return items;
}

// The position of a name is its image index, so this list and the pixmaps in iconStrip must keep
// the same length and order: "disk" is at 2 here and SP_DriveHDIcon is at 2 there. A name inserted
// in one list alone would shift every later icon.
const char* const IconNames[] = {"rom",     "sample",  "disk",    "bad",   "good",  "file",
                                 "folder",  "error",   "warning", "machine", "empty", "database"};

std::vector<QIcon> iconStrip(const QStyle* style) {
    const QStyle::StandardPixmap pixmaps[] = {
        QStyle::SP_FileIcon,         QStyle::SP_MediaVolume,      QStyle::SP_DriveHDIcon,
        QStyle::SP_DialogCancelButton, QStyle::SP_DialogApplyButton, QStyle::SP_FileIcon,
        QStyle::SP_DirIcon,          QStyle::SP_MessageBoxCritical, QStyle::SP_MessageBoxWarning,
        QStyle::SP_ComputerIcon,     QStyle::SP_FileDialogNewFolder, QStyle::SP_DriveNetIcon};
    std::vector<QIcon> icons;
    for (auto pixmap : pixmaps) icons.push_back(style->standardIcon(pixmap));
    return icons;
}

}  // namespace


Dir2DatUIDlg::Dir2DatUIDlg(QWidget* parent) : RunPage("Dir2Dat", parent) {
    // The group boxes cover the same area as the controls inside them but are siblings, not
    // parents. lower() puts them at the bottom of the stacking order, so they neither paint over
    // those controls nor take their clicks.
    add(1146, new QGroupBox(QStringLiteral("Profile")), 7, 7, 191, 40)->lower();
    profile_ = add(IdProfile, new CComboBoxStorage, 17, 27, 141, 49);
    // The combo box is made before its label because setBuddy needs it: the letter after "&" in
    // the label then moves the focus to the box. The other labelled boxes follow the same order.
    add(1144, new QLabel(QStringLiteral("&Name*")), 17, 17, 47, 8)->setBuddy(profile_);
    addSymbolButton(1145, "❌", 173, 27, 14, 12);
    add(1115, new QGroupBox(QStringLiteral("Machine Paths")), 7, 49, 191, 87)->lower();
    input_ = add(IdInput, new CComboBoxStorage, 17, 69, 141, 49);
    add(1116, new QLabel(QStringLiteral("&Input Path*")), 17, 59, 47, 8)->setBuddy(input_);
    add(1119, new QPushButton(QStringLiteral("…")), 159, 69, 14, 12);
    addSymbolButton(1120, "❌", 173, 69, 14, 12);
    output_ = add(IdOutput, new CComboBoxStorage, 17, 93, 141, 49);
    add(1122, new QLabel(QStringLiteral("&Output File*")), 17, 83, 60, 8)->setBuddy(output_);
    add(1125, new QPushButton(QStringLiteral("…")), 159, 93, 14, 12);
    addSymbolButton(1124, "❌", 173, 93, 14, 12);
    match_ = add(IdMatch, new CComboBoxStorage, 17, 118, 141, 49);
    add(1132, new QLabel(QStringLiteral("Matchin&g Datfile")), 17, 108, 60, 8)->setBuddy(match_);
    add(1134, new QPushButton(QStringLiteral("…")), 159, 118, 14, 12);
    addSymbolButton(1135, "❌", 173, 118, 14, 12);
    recursive_ = add(IdRecursive, new QCheckBox(QStringLiteral("&Recursive")), 113, 58, 45, 10);
    matchInfo_ = add(IdMatchInfo, new QCheckBox(QStringLiteral("Matc&h Info")), 113, 107, 45, 10);
    addSymbolButton(1121, "↩", 186, 53, 12, 10);
    addRunControls({IdSettingsGroup, IdTree, IdStatus, IdProgress}, 419);
    start_ = add(IdStart, new QPushButton(QStringLiteral("S&tart")), 433, 276, 64, 17);
    start_->setDefault(true);
    addLog(IdLog);

    // Both option pages are children of this page and would appear on top of it as soon as it is
    // shown. They stay hidden until OnInitDialog puts them into the settings sheet.
    options_ = new Dir2DatUIDlgOptions(this);
    misc_ = new MiscDlgOptions(this);
    options_->hide();
    misc_->hide();

    // One handler serves all these buttons, 1130 being IdStart. The id is captured by value
    // because the connection outlives the loop. item() looks up controls by number, so this has to
    // stay below the add calls; a new button needs an entry here and a case in onButtonClicked.
    for (int id : {1119, 1125, 1130, 1120, 1124, 1121, 1145, 1134, 1135})
        connect(qobject_cast<QPushButton*>(item(id)), &QPushButton::clicked, this, [this, id] { onButtonClicked(id); });
    // activated is emitted for a choice by the user and not for changes made by code, so filling
    // the box in deferredInit does not store or load a profile. A name that is only typed may emit
    // nothing, which is why the event filter also watches for the loss of focus.
    connect(profile_, qOverload<int>(&QComboBox::activated), this, [this] { onProfileChanged(); });
    profile_->installEventFilter(this);

    // The engine takes one input folder: the field and its tip say so.
    setTips({
        {profile_, "dir2dat profile name"},
        {item(1145), "Clear the entered profile name. Holding SHIFT clears the full combo box. CTRL removes current "
                     "entry."},
        {input_, "Enter the input folder.\nThis is where dir2dat looks for files."},
        {item(1119), "Browse for the input folder."},
        {item(1120), "Clear the entered input path. Holding SHIFT clears the full combo box. CTRL removes current "
                     "entry."},
        {output_, "Enter your destination path.\nThis is where the datfile is generated."},
        {item(1125), "Browse for a destination path."},
        {item(1124), "Clear the output path. Holding SHIFT clears the full combo box. CTRL removes current entry."},
        {start_, "Start/Stop a new dir2dat operation."},
        {progress_, "Progress indicator bar."},
        {item(1121), "Clears below combo boxes."},
        {recursive_, "If checked, the input paths are scanned recursively."},
        {matchInfo_, "If checked, the matching datfile is used to fill year, description and manufacturer "
                     "information."},
        {match_, "Enter your matching datfile path.\nThis is where a matching datfile is located."},
        {item(1134), "Browse for a matching datfile path."},
        {item(1135), "Clear the matching datfile path. Holding SHIFT clears the full combo box. CTRL removes current "
                     "entry."},
    });
}

// Defined here, where Dir2Dat is a complete type: the header only declares that class, and the
// unique_ptr to it can't be destroyed without its definition.
Dir2DatUIDlg::~Dir2DatUIDlg() = default;

// Describes to the controller how each control behaves on resizing: the area it belongs to, then
// the axes along which it moves and those along which it grows. The start button, for example,
// moves on both axes and never grows, while the tree grows on both and does not move.
void Dir2DatUIDlg::OnInitDialog() {
    auto controller = std::make_unique<Dir2DatUIController>(this, globalSettings);
    controller->addSplitter(Dir2DatLayout.verticalBar, SplitterVertical);
    controller->addSplitter(Dir2DatLayout.horizontalBar, SplitterHorizontal);
    auto area = [&](PageArea which) { return controller->area(which); };
    controller->addControl(IdTree, area(AreaRightView), AxisNeither, AxisBoth);
    controller->addControl(IdStart, area(AreaRightEdge), AxisBoth, AxisNeither);
    controller->addControl(IdLog, area(AreaLogBand), AxisNeither, AxisBoth);
    controller->addControl(IdProgress, area(AreaProgressBand), AxisVertical, AxisHorizontal);
    controller->addControl(IdStatus, area(AreaProgressBand), AxisVertical, AxisHorizontal);
    controller->addControl(IdSettingsGroup, area(AreaLeftColumn), AxisNeither, AxisBoth);
    for (int id : {1115, 1118, 1123, 1133, 1146, 1147})
        controller->addControl(id, area(AreaLeftColumn), AxisNeither, AxisHorizontal);
    for (int id : {1119, 1120, 1125, 1124, 1117, 1136, 1121, 1134, 1135, 1145})
        controller->addControl(id, area(AreaViewEdge), AxisHorizontal, AxisNeither);
    // Taken after the last addControl, so that the captured layout covers every registered
    // control; the controller becomes a member only once it is complete.
    controller->captureLayout();
    controller_ = std::move(controller);
    // The header tab exists from here on. storeProfileSettings, applyProfileSettings and
    // setControlsEnabled use header_ without a null check, so none of them may run earlier.
    header_ = std::make_shared<Dir2DatUIDlgHeader>(this);
    buildSettingsSheet(settingsGroup_, {options_, header_.get(), misc_}, "Dir2Dat/UI/activeTab");
}

// Sets plain defaults first and applies the stored profile last. With no profile of the current
// name, applyProfileSettings changes nothing and the defaults remain: both boxes unchecked and log
// level "info". Without global settings the page starts with an empty profile list and an empty
// map.
void Dir2DatUIDlg::deferredInit() {
    dir2dat_.reset();
    resetRunState();
    misc_->fillDefaults(std::thread::hardware_concurrency());
    // Only threads and log level apply to this operation.
    for (int id : {int(MiscDlgOptions::IdCompressionLevel), int(MiscDlgOptions::IdZipMethod), 1145, 1147})
        if (QWidget* control = misc_->item(id)) control->hide();
    const auto [entries, active] = globalSettings ? globalSettings->getList("Dir2Dat/UI/xml") : SettingsList{{}, -1};
    profile_->setEntries(entries, active);
    matchInfo_->setChecked(false);
    recursive_->setChecked(false);
    misc_->logLevel->select("info", true);
    settingsMap = globalSettings ? globalSettings->getSettingsMap("Dir2Dat/UI/settingsMap") : SettingsMap{};
    clearLogAndTree();
    iconMap.clear();
    // Maps each name to its place in the image list set below, for example "machine" to 9;
    // buildResultTree looks its icons up here.
    for (int i = 0; i < static_cast<int>(std::size(IconNames)); ++i) iconMap[IconNames[i]] = i;
    tree_->setImageList(iconStrip(style()));
    currentProfile = profile_->getCurrent();
    applyProfileSettings(currentProfile);
    finishPageStartUp();
}

bool Dir2DatUIDlg::eventFilter(QObject* watched, QEvent* event) {
    // Only watches: the event is passed on afterwards, so the combo box still handles its own loss
    // of focus.
    if (watched == profile_ && event->type() == QEvent::FocusOut) onProfileKillFocus();
    return ToolPage::eventFilter(watched, event);
}

// ---- profiles ---------------------------------------------------------------------

Dir2DatUIDlg::ProfileEntry Dir2DatUIDlg::storeProfileSettings(const std::string& name) {
    // Every value is a list of text and mark pairs. Histories keep all their entries with their
    // marks, and single values become one pair marked -1, such as {"true", -1}, which
    // applyProfileSettings reads back as the first item. A key added here needs its counterpart
    // there, or the setting is saved but not restored.
    ProfileEntry entry;
    entry["Dir2Dat/input"] = historyValue(input_);
    entry["Dir2Dat/output"] = historyValue(output_);
    entry["Dir2Dat/matchdat"] = historyValue(match_);
    entry["Dir2Dat/match"] = {{boolText(matchInfo_->isChecked()), -1}};
    entry["Dir2Dat/recursive"] = {{boolText(recursive_->isChecked()), -1}};
    entry["Dir2Dat/threads"] = {{misc_->threads->getCurrent(), -1}};
    entry["Dir2Dat/level"] = {{misc_->logLevel->getCurrent(), -1}};
    for (std::size_t i = 0; i < Dir2DatSwitches.size(); ++i)
        entry[Dir2DatSwitches[i].key] = {{boolText(options_->boxes[i]->isChecked()), -1}};
    entry["Dir2Dat/addHeader"] = {{boolText(header_->addHeader->isChecked()), -1}};
    for (std::size_t i = 0; i < Dir2DatHeaderFields.size(); ++i)
        entry[Dir2DatHeaderFields[i].key] = historyValue(header_->fields[i]);
    // With an empty name the entry is still returned, but the map stays as it is, so no nameless
    // profile arises.
    if (!name.empty()) settingsMap[name] = entry;
    return entry;
}

bool Dir2DatUIDlg::applyProfileSettings(const std::string& name) {
    auto found = settingsMap.find(name);
    if (found == settingsMap.end()) return false;
    // A copy, so the values stay valid even if the map changes while the controls are being
    // filled.
    const ProfileEntry entry = found->second;
    restoreBoxFrom(input_, entry, "Dir2Dat/input");
    restoreBoxFrom(output_, entry, "Dir2Dat/output");
    restoreBoxFrom(match_, entry, "Dir2Dat/matchdat");
    const std::string empty;
    // Only the exact text "true" checks a box. A profile stored without a certain switch therefore
    // unchecks it instead of leaving the state of the previous profile.
    auto isTrue = [&](const char* key) { return firstItemText(entry, key, empty) == "true"; };
    misc_->logLevel->select(firstItemText(entry, "Dir2Dat/level", "info"), true);
    misc_->threads->select(firstItemText(entry, "Dir2Dat/threads", "auto"), false);
    recursive_->setChecked(isTrue("Dir2Dat/recursive"));
    matchInfo_->setChecked(isTrue("Dir2Dat/match"));
    for (std::size_t i = 0; i < Dir2DatSwitches.size(); ++i)
        options_->boxes[i]->setChecked(isTrue(Dir2DatSwitches[i].key));
    header_->addHeader->setChecked(isTrue("Dir2Dat/addHeader"));
    for (std::size_t i = 0; i < Dir2DatHeaderFields.size(); ++i)
        restoreBoxFrom(header_->fields[i], entry, Dir2DatHeaderFields[i].key);
    return true;
}

void Dir2DatUIDlg::pruneProfiles() { pruneEntries(settingsMap, profile_); }

// When the user goes from "A" to "B", the controls still hold the edits made for "A". They are
// stored under "A" before currentProfile becomes "B" and the values of "B" are loaded; loading
// first would lose those edits.
void Dir2DatUIDlg::onProfileChanged() {
    pruneProfiles();
    storeProfileSettings(currentProfile);
    currentProfile = profile_->getCurrent();
    // A new name keeps what the controls show.
    applyProfileSettings(currentProfile);
}

void Dir2DatUIDlg::onProfileKillFocus() {
    // The comparison keeps the work from being done twice: once a choice in the list has been
    // taken over, both names are equal and the later loss of focus does nothing.
    if (profile_->getCurrent() != currentProfile) onProfileChanged();
}

bool Dir2DatUIDlg::saveState() {
    // A false answer here ends the call before anything is stored, and the caller learns that the
    // state was not saved.
    if (!stopWorkerOrSaveLayout(cancelHandler_.get())) return false;
    storeState();
    return true;
}

void Dir2DatUIDlg::storeState() {
    if (!globalSettings) return;
    globalSettings->setValue("Dir2Dat/UI/activeTab", std::to_string(settingsSheet()->currentIndex()));
    // A name typed but not yet taken over: the edits belong to the old profile.
    if (profile_->getCurrent() != currentProfile) onProfileChanged();
    globalSettings->setList("Dir2Dat/UI/xml", profile_->getState());
    saveLogColumns(log_, "Dir2Dat/UI/log/colwidth");
    // Any change of name has been taken over above, so the edits made since the last change now go
    // to the profile shown. Pruning follows, so that the map is in its final state when it is
    // written.
    storeProfileSettings(profile_->getCurrent());
    pruneProfiles();
    globalSettings->setSettingsMap("Dir2Dat/UI/settingsMap", settingsMap);
}

// ---- buttons and controls ---------------------------------------------------------

void Dir2DatUIDlg::onButtonClicked(int id) {
    // Read once at the click: the clear buttons act differently while SHIFT or CTRL is held.
    const Qt::KeyboardModifiers keys = QApplication::keyboardModifiers();
    switch (id) {
        case 1119:
            input_->browseFolder(false);
            break;
        case 1125:
            chooseOutputFile();
            break;
        case 1134:
            match_->browseFile(".xml", DatFilter);
            break;
        case 1120:
            input_->clearByModifiers(keys);
            break;
        case 1124:
            output_->clearByModifiers(keys);
            break;
        case 1135:
            match_->clearByModifiers(keys);
            break;
        case 1145:
            profile_->clearByModifiers(keys);
            break;
        // Empties the three path boxes with their whole histories, whatever keys are held. The
        // profile name and the other settings stay.
        case 1121:
            for (CComboBoxStorage* box : {input_, output_, match_}) box->setEntries({}, -1);
            break;
        case IdStart:
            onStartPressed();
            break;
        default:
            break;
    }
}

void Dir2DatUIDlg::chooseOutputFile() {
    const std::string start = output_->typedText();
    // A save dialog: an existing file is replaced only after the user agreed.
    auto chosen = uiServices().filePickers->saveFile(start, DatFilter, ".xml");
    // A cancelled dialog gives no value, and the output box then keeps its text.
    if (chosen) output_->addEntry(*chosen);
}

// The start button is left out on purpose of the list: during a run it is the "Stop" button and
// must stay usable. Any control added to the page that should not change during a run belongs in
// this list. Call it on the UI thread only.
void Dir2DatUIDlg::setControlsEnabled(bool enable) {
    std::vector<QWidget*> controls{profile_,   input_,      output_,    match_,     item(1145), item(1119),
                                   item(1120), item(1125),  item(1124), item(1134), item(1135), item(1121),
                                   recursive_, matchInfo_,  header_->addHeader, misc_->threads, misc_->logLevel,
                                   misc_->compressionLevel, misc_->zipMethod};
    for (QCheckBox* box : options_->boxes) controls.push_back(box);
    for (CComboBoxStorage* box : header_->fields) controls.push_back(box);
    for (QWidget* control : controls) control->setEnabled(enable);
}

}  // namespace kavrin
