/*
 * Sets up the Scanner page, moves its settings between the controls and a stored entry per source,
 * and brings back the saved result of the chosen source. The constructor creates the controls,
 * OnInitDialog adds the layout rules, the modifiers page and the settings sheet, and deferredInit
 * then fills in defaults, stored values and the last result. That order matters, since much of the
 * later code uses modifiers_, which doesn't exist before OnInitDialog. Restoring a result claims
 * the page's run and works on a thread of its own, with the inputs read beforehand on the UI
 * thread.
 */
#include "gui/scanner/scanner_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <thread>

#include "foundation/common/absolute_path.h"
#include "foundation/common/strings.h"
#include "gui/rebuilder/result_tree.h"
#include "gui/scanner/option_pages.h"
#include "gui/shell/app.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/misc_about.h"
#include "gui/shell/page_entries.h"
#include "gui/shell/tree_ctrl.h"
#include "gui/shell/ui_controller.h"
#include "gui/source/source_command.h"
#include "gui/source/path_list.h"
#include "model/datfile.h"
#include "scanner/scanner.h"

namespace fs = std::filesystem;

namespace kavrin {

namespace {

// Ties each switch's command to its settings key and a flag; deferredInit hands the table to
// resetFilterMap. The software list commands can't be computed from the others: Complete goes from
// 32797 to 32811, 14 further, but Fully Missing from 32798 to 32810, 12 further. Each therefore
// needs its own row, and the numbers must agree with makeTreeMenu.
const FilterRow FilterTable[] = {
    {32797, "Scanner/UI/tree/show_complete", false},      {32811, "Scanner/UI/tree/show_complete_sl", false},
    {32798, "Scanner/UI/tree/show_fully", true},          {32810, "Scanner/UI/tree/show_fully_sl", true},
    {32799, "Scanner/UI/tree/show_partly", true},         {32813, "Scanner/UI/tree/show_partly_sl", true},
    {32800, "Scanner/UI/tree/show_empty", false},         {32812, "Scanner/UI/tree/show_empty_sl", false},
    {32781, "Scanner/UI/tree/info/cloneof", true},        {32782, "Scanner/UI/tree/info/romof", false},
    {32783, "Scanner/UI/tree/info/sampleof", true},       {32796, "Scanner/UI/tree/info/bios", false},
    {32784, "Scanner/UI/tree/info/manufacturer", false},  {32786, "Scanner/UI/tree/info/year", false},
    {32785, "Scanner/UI/tree/info/sourcefile", false},    {32802, "Scanner/UI/tree/info/size", false},
    {32815, "Scanner/UI/tree/info/badclones", false},     {32791, "Scanner/UI/tree/info/romcrc32", true},
    {32793, "Scanner/UI/tree/info/romsize", false},       {32792, "Scanner/UI/tree/info/romsha1", false},
    {32795, "Scanner/UI/tree/info/disksha1", true},       {32807, "Scanner/UI/tree/expand", false},
    {32820, "Scanner/UI/tree/sortbyname", false},         {32827, "Scanner/UI/tree/show_roms", true},
    {32828, "Scanner/UI/tree/show_disks", true},          {32829, "Scanner/UI/tree/show_samples", true},
};

}  // namespace

// Positions are given as x, y, width and height. The settings pages are created here except for
// the modifiers page, which follows in OnInitDialog, so nothing in this constructor may use
// modifiers_.
ScannerUIDlg::ScannerUIDlg(QWidget* parent) : SourcePage("Scanner", parent) {
    addSourceControls(
        {.group = 1004, .label = 1007, .box = IdSource, .browse = 1009, .clear = 1027, .removeMissing = 1053}, 53);
    // Lowered beneath its siblings, because the frame covers the area of the path boxes and
    // buttons and must not lie over them.
    add(1005, new QGroupBox(QStringLiteral("Machine Paths")), 7, 49, 191, 87)->lower();
    romPaths_ = add(IdRomPaths, new CComboBoxStorage, 17, 69, 141, 49);
    // The buddy makes the label's shortcut work: Alt+R moves the focus to the rom paths box.
    add(1010, new QLabel(QStringLiteral("&Rom Paths*")), 17, 59, 53, 8)->setBuddy(romPaths_);
    add(1013, new QPushButton(QStringLiteral("…+")), 159, 69, 14, 12);
    addSymbolButton(1022, "❌", 173, 69, 14, 12);
    samplePaths_ = add(IdSamplePaths, new CComboBoxStorage, 17, 93, 141, 50);
    add(1011, new QLabel(QStringLiteral("&Sample Paths")), 17, 83, 53, 8)->setBuddy(samplePaths_);
    add(1015, new QPushButton(QStringLiteral("…+")), 159, 93, 14, 12);
    addSymbolButton(1023, "❌", 173, 93, 14, 12);
    backup_ = add(IdBackup, new CComboBoxStorage, 17, 117, 141, 49);
    add(1037, new QLabel(QStringLiteral("&Backup Path*")), 17, 107, 48, 8)->setBuddy(backup_);
    // Shares the row of the backup label and ends flush with the box below: 84 + 74 and 17 + 141
    // both give 158.
    backupAsAddPath_ =
        add(IdBackupAsAddPath, makeRightAlignedCheckBox(QStringLiteral("Incl. as A&dd Path")), 84, 106, 74, 10);
    add(1039, new QPushButton(QStringLiteral("…")), 159, 117, 14, 12);
    addSymbolButton(1040, "❌", 173, 117, 14, 12);
    addSymbolButton(1052, "↩", 186, 53, 12, 10);
    addRunControls({IdSettingsGroup, IdTree, IdStatus, IdProgress}, 347);
    newScan_ = add(IdNewScan, new QPushButton(QStringLiteral("&New Scan")), 362, 276, 64, 17);
    newScan_->setDefault(true);
    scan_ = add(IdScan, new QPushButton(QStringLiteral("S&can")), 433, 276, 64, 17);
    addLog(IdLog);

    options_ = new ScannerUIDlgOptions(this);
    chd_ = new ScannerUIDlgChd(this);
    misc_ = new MiscDlgOptions(this);
    // As children of the page they would appear on top of it as soon as it is shown, so they stay
    // hidden until the settings sheet takes them. The casts give the list one common element type.
    for (QWidget* subPage : {static_cast<QWidget*>(options_), static_cast<QWidget*>(chd_), static_cast<QWidget*>(misc_)})
        subPage->hide();

    // Each id must belong to a push button that exists by now: for anything else the cast gives
    // null and Qt makes no connection. The id is captured by value, as the loop variable is gone
    // when the click comes.
    for (int id : {1009, 1013, 1015, 1022, 1023, 1027, 1039, 1040, 1052, 1053, 1032, 1042})
        connect(qobject_cast<QPushButton*>(item(id)), &QPushButton::clicked, this, [this, id] { onButtonClicked(id); });

    setTips({
        {romPaths_, "Enter one or more rom paths (separated by ;).\nThis is where you store your roms."},
        {item(1013), "Browse for one or more rom paths and add them to your selection."},
        {item(1022), "Clear the entered rom paths. Holding SHIFT clears the full combo box. CTRL removes current entry."},
        {samplePaths_, "Enter one or more sample paths (separated by ;).\nThis is where you store your samples."},
        {item(1015), "Browse for one or more sample paths and add them to your selection."},
        {item(1023), "Clear the entered sample paths. Holding SHIFT clears the full combo box. CTRL removes current "
                     "entry."},
        {backup_, "Enter a backup path.\nRemoved unneeded files get stored there."},
        {item(1039), "Browse for a backup path."},
        {item(1040), "Clear the backup path. Holding SHIFT clears the full combo box. CTRL removes current entry."},
        {newScan_, "Start/Stop a new scan operation."},
        {scan_, "Start/Stop a scan operation which only scans the problematic files from a previous scan."},
        {item(1052), "Clears below combo boxes."},
        {backupAsAddPath_, "Backupfolder is handled like an addpath."},
    });
    // Passes a function that makes the menu instead of a finished menu, so check marks and greyed
    // entries can follow the state at the time of the call.
    connectTreeMenu(tree_, [this] { return makeTreeMenu(); }, [this](int command) { onCommand(command); });
}

ScannerUIDlg::~ScannerUIDlg() = default;

// Finishes what needs the constructor's controls to be in place. The controls are registered with
// the controller before captureLayout is called, so a new control belongs in the table, not after
// that call.
void ScannerUIDlg::OnInitDialog() {
    auto controller = std::make_unique<ScannerUIController>(this, globalSettings);
    controller->addSplitter(0, SplitterVertical);
    controller->addSplitter(1, SplitterHorizontal);
    // Each row is the control's id, its area, the axes along which it moves and those along which
    // it stretches. For example, the Machine Paths frame 1005 stays in place and grows in width,
    // while the browse button 1013 keeps its size and moves sideways, so it stays beside its box.
    const std::tuple<int, int, int, int> anchors[] = {
        {1036, 2, AxisNeither, AxisBoth},       {1042, 4, AxisBoth, AxisNeither},
        {1032, 4, AxisBoth, AxisNeither},       {1033, 1, AxisNeither, AxisBoth},
        {1035, 3, AxisVertical, AxisHorizontal}, {1034, 3, AxisVertical, AxisHorizontal},
        {1057, 5, AxisNeither, AxisBoth},       {1005, 5, AxisNeither, AxisHorizontal},
        {1012, 5, AxisNeither, AxisHorizontal}, {1014, 5, AxisNeither, AxisHorizontal},
        {1038, 5, AxisNeither, AxisHorizontal}, {1013, 6, AxisHorizontal, AxisNeither},
        {1022, 6, AxisHorizontal, AxisNeither}, {1015, 6, AxisHorizontal, AxisNeither},
        {1023, 6, AxisHorizontal, AxisNeither}, {1039, 6, AxisHorizontal, AxisNeither},
        {1040, 6, AxisHorizontal, AxisNeither}, {1050, 6, AxisHorizontal, AxisNeither},
        {1052, 6, AxisHorizontal, AxisNeither}, {1004, 5, AxisNeither, AxisHorizontal},
        {1008, 5, AxisNeither, AxisHorizontal}, {1009, 6, AxisHorizontal, AxisNeither},
        {1027, 6, AxisHorizontal, AxisNeither}, {1053, 6, AxisHorizontal, AxisNeither},
    };
    for (const auto& [id, area, move, stretch] : anchors) controller->addControl(id, area, move, stretch);
    controller->captureLayout();
    controller_ = std::move(controller);
    // Held by the shared pointer and also a child of the page. The pointer is released before the
    // widget base class deletes its children, and a deleted child leaves its parent's list, so it
    // isn't deleted twice.
    modifiers_ = std::make_shared<ModifiersDlgOptions>(this);
    buildSettingsSheet(settingsGroup_, {options_, modifiers_.get(), chd_, misc_}, "Scanner/UI/activeTab");
    datfileState = -1;
}

// Defaults come first, then the stored values of the current source over them, and the saved
// result last, because reading it depends on the controls. The defaults set here match those
// showControls uses for missing keys: version 5, split and soft, with the version check on.
void ScannerUIDlg::deferredInit() {
    scanner_.reset();
    resetRunState();
    resetFilterMap(FilterTable);
    source_->maximum = 10;
    chd_->includeBadDumps->setChecked(false);
    chd_->checkVersion->setChecked(true);
    chd_->chdVersion->setEntries({"1", "2", "3", "4", "5"}, -1);
    chd_->chdVersion->select("5", true);
    modifiers_->removeMatches->setChecked(false);
    options_->mode->setEntries({"split", "full", "standalone", "nonmerged"}, -1);
    options_->mode->select("split", true);
    // hardware_concurrency may return 0 when the number of threads can't be told, so fillDefaults
    // has to accept 0 too.
    threadTexts = misc_->fillDefaults(std::thread::hardware_concurrency());
    options_->filterMode->setEntries({"soft", "hard"}, -1);
    options_->filterMode->select("soft", true);
    options_->sha1->setChecked(false);
    options_->fix->setChecked(false);
    backupAsAddPath_->setChecked(false);
    loadStoredSources();
    clearLogAndTree();
    // rom, sample, disk, bad, good, file, folder, error, warning, machine, empty, database.
    tree_->setImageList(colourIcons({QColor(60, 110, 210), QColor(150, 90, 200), QColor(40, 80, 170),
                                     QColor(200, 50, 50), QColor(40, 160, 60), QColor(170, 170, 170),
                                     QColor(200, 170, 90), QColor(220, 40, 40), QColor(230, 160, 30),
                                     QColor(120, 120, 120), QColor(230, 230, 230), QColor(90, 90, 160)}));
    currentSource = source_->getCurrent();
    applySourceSettings(currentSource);
    // Must follow applySourceSettings: it takes the log level and the scan inputs from the
    // controls, which would otherwise still hold the defaults.
    restoreScanResult();
    finishPageStartUp();
}

// ---- per-source settings ----------------------------------------------------------

void ScannerUIDlg::storeControls(PageEntry& entry) {
    // Path and filter boxes are stored with their history, while a single value becomes a list of
    // one item with -1 beside it, so the mode split is kept as {"split", -1}. Every key written
    // here has to be read under the same name in showControls.
    entry["Scanner/rompaths"] = historyItems(romPaths_);
    entry["Scanner/samplepath"] = historyItems(samplePaths_);
    entry["Scanner/backup"] = historyItems(backup_);
    entry["Scanner/addpaths"] = historyItems(modifiers_->addPaths);
    entry["Scanner/filter"] = historyItems(modifiers_->filter);
    entry["Scanner/unneededMask"] = historyItems(modifiers_->unneededMask);
    entry["Scanner/pattern"] = historyItems(modifiers_->pattern);
    entry["Scanner/addPathRemoveMatches"] = {{boolText(modifiers_->removeMatches->isChecked()), -1}};
    entry["Scanner/chdVersion"] = {{chd_->chdVersion->getCurrent(), -1}};
    entry["Scanner/chdCheckVersion"] = {{boolText(chd_->checkVersion->isChecked()), -1}};
    entry["Scanner/chdIncludeBadDumps"] = {{boolText(chd_->includeBadDumps->isChecked()), -1}};
    entry["Scanner/mode"] = {{options_->mode->getCurrent(), -1}};
    storeMiscSettings(entry);
    entry["Scanner/filtermode"] = {{options_->filterMode->getCurrent(), -1}};
    entry["Scanner/sha1"] = {{boolText(options_->sha1->isChecked()), -1}};
    entry["Scanner/fix"] = {{boolText(options_->fix->isChecked()), -1}};
    entry["Scanner/backupAsAddPath"] = {{boolText(backupAsAddPath_->isChecked()), -1}};
    // Has no control of its own; the member carries the value from showControls to the next
    // storing.
    entry["Scanner/slHash"] = {{slHash, -1}};
}

// The counterpart of storeControls. An entry may lack keys, for instance for a source without
// stored settings, so each single value has a fallback.
void ScannerUIDlg::showControls(const PageEntry& entry) {
    restoreBoxFrom(romPaths_, entry, "Scanner/rompaths");
    restoreBoxFrom(samplePaths_, entry, "Scanner/samplepath");
    restoreBoxFrom(backup_, entry, "Scanner/backup");
    restoreBoxFrom(modifiers_->addPaths, entry, "Scanner/addpaths");
    restoreBoxFrom(modifiers_->filter, entry, "Scanner/filter");
    restoreBoxFrom(modifiers_->unneededMask, entry, "Scanner/unneededMask");
    restoreBoxFrom(modifiers_->pattern, entry, "Scanner/pattern");
    const std::string empty;
    // Just the exact text "true" counts. A missing key gives the empty text and so false, which
    // suits the boxes that are off by default.
    auto isTrue = [&](const char* key) { return firstItemText(entry, key, empty) == "true"; };
    modifiers_->removeMatches->setChecked(isTrue("Scanner/addPathRemoveMatches"));
    chd_->chdVersion->select(firstItemText(entry, "Scanner/chdVersion", "5"), true);
    // This box is on by default, which isTrue can't express, as it gives false for a missing key
    // too. Without the key the first half checks the box; with "false" stored both halves fail and
    // it is cleared.
    chd_->checkVersion->setChecked(!entry.contains("Scanner/chdCheckVersion") || isTrue("Scanner/chdCheckVersion"));
    chd_->includeBadDumps->setChecked(isTrue("Scanner/chdIncludeBadDumps"));
    options_->mode->select(firstItemText(entry, "Scanner/mode", "split"), true);
    showMiscSettings(entry);
    options_->filterMode->select(firstItemText(entry, "Scanner/filtermode", "soft"), true);
    options_->sha1->setChecked(isTrue("Scanner/sha1"));
    options_->fix->setChecked(isTrue("Scanner/fix"));
    backupAsAddPath_->setChecked(isTrue("Scanner/backupAsAddPath"));
    slHash = firstItemText(entry, "Scanner/slHash", empty);
}

// A saved result belongs to one source, so a switch clears the shown one and looks for that of the
// new source.
void ScannerUIDlg::sourceSwitched() { restoreScanResult(); }

// The shared helper does the offering; this page adds its partner and the message about a rebuild
// in progress.
void ScannerUIDlg::offerSourceToPartner(const std::string& source) {
    offerSourceToLinkedPage(theApp.rebuilderPage, source, "can't switch rebuilder's XML/EXE because rebuild is running");
}

// Clears the log and the tree even when restoring is switched off, so the result of the former
// source doesn't stay beside the new one. The saved result is then read on a thread of its own,
// while New Scan serves as the stop button.
void ScannerUIDlg::restoreScanResult() {
    // A run owns the log and the tree until it ends.
    if (running.load()) return;
    log_->deleteAllItems();
    tree_->deleteAllItems();
    // Dropped together with the tree's items, since the model's set nodes are the ones the tree
    // shows.
    treeModel_.reset();
    setLogLevel(misc_->logLevel->getCurrent());
    if (!globalSettings || !globalSettings->getBool("Scanner/UI/tree/restoreselection")) return;
    // The check of running above merely spares the clearing; claimRun is what decides whether this
    // run may begin.
    if (!claimRun()) return;
    restoring = true;
    // Read here because widgets may be used on the UI thread alone. The worker gets its own copy
    // and needs no control.
    const ScanInputs inputs = readInputs(false);
    newScan_->setText(QStringLiteral("S&top"));
    setControlsEnabled(false, true);
    std::thread([this, inputs] { restoreResult(inputs); }).detach();
}

// Returns the path of the saved result first and the datfile's second. A relative source such as
// lists/a.xml is taken as lists/a.xml in the program folder, and its result lies in the scans
// folder there, under the name resultFileName gives.
std::pair<fs::path, fs::path> ScannerUIDlg::getScanResultPaths(const std::string& source) {
    std::error_code ec;
    // The datfile as a scan records it: absolute, taken against the program's data folder.
    fs::path datfile = makeAbsolute(source, programFolder, ec);
    const SourceCommand command = parseSourceCommand(source);
    // A source can also be a command with a program to run. If that program exists, its export
    // file takes the place of the datfile; with a missing program or an empty export path, the
    // source itself stays the datfile. With ec passed, a failing file check gives false instead of
    // throwing.
    if (!command.executable.empty() && fs::is_regular_file(addLongPathPrefix(command.executable), ec)) {
        fs::path exportFile = exportFileOf(command, programFolder, logger_);
        if (!exportFile.empty()) datfile = exportFile;
    }
    // Done before resultFileName is called, which therefore gets the prefixed path. Changing the
    // order could change the name and so miss results saved earlier.
    datfile = addLongPathPrefix(datfile);
    const fs::path scans = programFolder / "scans";
    return {addLongPathPrefix(scans / resultFileName(scans, datfile)), datfile};
}

// ---- buttons and controls ---------------------------------------------------------

void ScannerUIDlg::onButtonClicked(int id) {
    // The source's own buttons are handled by the base page; true means the click is done with.
    if (onSourceButton(id)) return;
    // Taken at the time of the click, because Shift clears the whole box and Ctrl removes the
    // current entry.
    const Qt::KeyboardModifiers keys = QApplication::keyboardModifiers();
    switch (id) {
        case 1022:
            romPaths_->clearByModifiers(keys);
            break;
        case 1023:
            samplePaths_->clearByModifiers(keys);
            break;
        case 1040:
            backup_->clearByModifiers(keys);
            break;
        case 1013:
            romPaths_->browseFolder(true);
            break;
        case 1015:
            samplePaths_->browseFolder(true);
            break;
        case 1039:
            // False here, unlike for the rom and sample paths, because the backup is one folder
            // and not a list to add to.
            backup_->browseFolder(false);
            break;
        case 1052:
            // Replaces the whole lists, not just the shown texts, and includes the boxes of the
            // modifiers page. The source box is left alone.
            for (CComboBoxStorage* box : {modifiers_->addPaths, modifiers_->filter, modifiers_->pattern,
                                          modifiers_->unneededMask, romPaths_, samplePaths_, backup_})
                box->setEntries({}, -1);
            break;
        case IdNewScan:
            // True asks for a full scan, false for one of the files that had problems before. The
            // same buttons stop a run, so what a click does depends on whether one is in progress.
            onStartPressed(true);
            break;
        case IdScan:
            onStartPressed(false);
            break;
        default:
            break;
    }
}

// Switches the inputs and the start button that doesn't belong to the run; the other is left as it
// is, to stop the run. For a full scan that means scan_ is disabled and newScan_ untouched.
// Enabling must pass the same fullScan as disabling did, or the wrong button is switched back on.
void ScannerUIDlg::setControlsEnabled(bool enable, bool fullScan) {
    const std::vector<QWidget*> controls{
        modifiers_->addPaths, modifiers_->item(1043), modifiers_->item(1044), modifiers_->filter,
        modifiers_->unneededMask, modifiers_->pattern, modifiers_->removeMatches, modifiers_->item(1029),
        modifiers_->item(1028), modifiers_->item(1049), chd_->chdVersion, chd_->includeBadDumps, chd_->checkVersion,
        options_->mode, options_->sha1, options_->fix, options_->filterMode, misc_->logLevel, misc_->compressionLevel,
        misc_->zipMethod, misc_->threads, source_, item(1009), backup_, item(1039), item(1040), romPaths_, item(1013),
        item(1022), samplePaths_, item(1015), item(1023), backupAsAddPath_, item(1027), item(1052), item(1053)};
    // No entry is checked for null, so every id in the list must have its control, and the
    // modifiers page must exist before the first call.
    for (QWidget* control : controls) control->setEnabled(enable);
    (fullScan ? scan_ : newScan_)->setEnabled(enable);
}

}  // namespace kavrin
