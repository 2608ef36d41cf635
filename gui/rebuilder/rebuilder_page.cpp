/*
 * Builds the Rebuilder page from fixed positions, wires its buttons and tree menu, and moves
 * option values between the controls and the stored settings of each source. The constructor
 * creates the controls, OnInitDialog registers them for resizing and adds the modifiers sub-page,
 * and deferredInit then fills the lists, sets defaults and lays the current source's settings over
 * them. That order matters, because storing, showing, importing and enabling all dereference the
 * modifiers sub-page, which stays null until OnInitDialog has run. Button clicks and menu commands
 * arrive as numeric ids, and the handlers shared with other pages get the first look at them.
 */
#include "gui/rebuilder/rebuilder_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <thread>

#include "gui/scanner/option_pages.h"
#include "gui/scanner/scanner_page.h"
#include "gui/shell/app.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/misc_about.h"
#include "gui/shell/tree_ctrl.h"
#include "gui/shell/ui_controller.h"
#include "rebuilder/rebuilder.h"

namespace fs = std::filesystem;

namespace kavrin {

namespace {

// Each row ties a menu command id to the settings key of its switch. deferredInit hands the table
// to resetFilterMap, makeTreeMenu uses the same ids with filterMap, and the end of a run asks
// switchOn for 32807, so an id changed here has to change in those places too.
const FilterRow FilterTable[] = {
    {32797, "Rebuilder/UI/tree/show_complete", true},
    {32846, "Rebuilder/UI/tree/show_complete_existing", false},
    {32847, "Rebuilder/UI/tree/show_incomplete", true},
    {32852, "Rebuilder/UI/tree/show_incomplete_existing", false},
    {32811, "Rebuilder/UI/tree/show_complete_sl", true},
    {32850, "Rebuilder/UI/tree/show_complete_existing_sl", false},
    {32851, "Rebuilder/UI/tree/show_incomplete_sl", true},
    {32853, "Rebuilder/UI/tree/show_incomplete_existing_sl", false},
    {32781, "Rebuilder/UI/tree/info/cloneof", true},
    {32782, "Rebuilder/UI/tree/info/romof", false},
    {32783, "Rebuilder/UI/tree/info/sampleof", true},
    {32796, "Rebuilder/UI/tree/info/bios", false},
    {32784, "Rebuilder/UI/tree/info/manufacturer", false},
    {32786, "Rebuilder/UI/tree/info/year", false},
    {32785, "Rebuilder/UI/tree/info/sourcefile", false},
    {32802, "Rebuilder/UI/tree/info/size", false},
    {32791, "Rebuilder/UI/tree/info/romcrc32", true},
    {32793, "Rebuilder/UI/tree/info/romsize", false},
    {32792, "Rebuilder/UI/tree/info/romsha1", false},
    {32795, "Rebuilder/UI/tree/info/disksha1", true},
    {32807, "Rebuilder/UI/tree/expand", false},
    {32820, "Rebuilder/UI/tree/sortbyname", false},
    {32827, "Rebuilder/UI/tree/show_roms", true},
    {32828, "Rebuilder/UI/tree/show_disks", true},
};

}  // namespace

// The four lists start out without entries; the page's deferredInit sets their entries and picks
// the defaults. A new choice therefore has to be added there, and the engine setters called by
// createRebuilder have to understand its text.
RebuilderUIDlgOptions::RebuilderUIDlgOptions(QWidget* parent) : SubPage(QStringLiteral("Options"), 185, 110, parent) {
    // Places a label with its list 10 units below it and makes the list the label's buddy, so that
    // the letter after the ampersand moves the focus to the list. The mode pair at 7, 7 puts the
    // label at y 7 and the list at y 17; the list ends at x 71, clear of the second column at 99.
    auto list = [this](int id, int labelId, const char* label, int x, int y) {
        auto* box = add(id, new CComboBoxStorage(nullptr, false, true), x, y + 10, 64, 12);
        add(labelId, new QLabel(QString::fromUtf8(label)), x, y, 54, 8)->setBuddy(box);
        return box;
    };
    mode = list(15010, 15027, "&Mode", 7, 7);
    links = list(15009, 15026, "&Use Links", 99, 7);
    compress = list(15006, 15024, "&Compress", 7, 34);
    sha1 = list(15007, 15025, "&SHA1", 99, 34);
    deleteInput = add(15016, new QCheckBox(QStringLiteral("&Delete rebuilt files from input")), 7, 61, 118, 12);
    setTips({{deleteInput, "If checked, matched and rebuilt files are removed from the input path.\nThey are NOT moved "
                           "to backup since they were rebuilt to the output."},
             {mode, "Specifies the used or preferred merge mode. Default is split."},
             {sha1, "Defines if none, input (default) and/or output files are also check against SHA1 hashes.\nThis "
                    "might need a decompression operation which may slow down the rebuilding process."},
             {links, "You can define if you want to use hard or symbolic file links for the rebuilt files. Default is "
                     "none."},
             {compress, "You can define if you output files get (re-)compressed or not. Default is zip."}});
}

// The ids given to the controls here are the same ones that the anchor table in OnInitDialog and
// the switch in onButtonClicked refer to, so a control that is renumbered must be followed through
// all three.
RebuilderUIDlg::RebuilderUIDlg(QWidget* parent)
    : SourcePage("Rebuilder", parent), slHash(datfile.slHash) {
    addSourceControls(
        {.group = 15022, .label = 15023, .box = IdSource, .browse = 15015, .clear = 1042, .removeMissing = 1052}, 60);
    // The box spans 7, 49 to 198, 136 and so lies under the input, output and backup rows.
    // Lowering it puts it at the bottom of the stacking order, where it can't cover sibling
    // controls or take their clicks.
    add(15019, new QGroupBox(QStringLiteral("Machine Paths")), 7, 49, 191, 87)->lower();
    input_ = add(IdInput, new CComboBoxStorage, 17, 69, 141, 49);
    add(15021, new QLabel(QStringLiteral("&Input Paths*")), 17, 59, 47, 8)->setBuddy(input_);
    recursive_ = add(IdRecursive, makeRightAlignedCheckBox(QStringLiteral("&Recursive")), 113, 58, 45, 10);
    add(15013, new QPushButton(QStringLiteral("…+")), 159, 69, 14, 12);
    addSymbolButton(1028, "❌", 173, 69, 14, 12);
    output_ = add(IdOutput, new CComboBoxStorage, 17, 93, 141, 49);
    add(15018, new QLabel(QStringLiteral("&Output Path*")), 17, 83, 60, 8)->setBuddy(output_);
    add(15012, new QPushButton(QStringLiteral("…")), 159, 93, 14, 12);
    addSymbolButton(1031, "❌", 173, 93, 14, 12);
    backup_ = add(IdBackup, new CComboBoxStorage, 17, 117, 141, 49);
    add(1044, new QLabel(QStringLiteral("&Backup Path*")), 17, 107, 60, 8)->setBuddy(backup_);
    add(1046, new QPushButton(QStringLiteral("…")), 159, 117, 14, 12);
    addSymbolButton(1047, "❌", 173, 117, 14, 12);
    addSymbolButton(1051, "↩", 186, 53, 12, 10);
    addRunControls({IdSettingsGroup, IdTree, IdStatus, IdProgress}, 419);
    start_ = add(IdStart, new QPushButton(QStringLiteral("S&tart")), 433, 276, 64, 17);
    start_->setDefault(true);
    addLog(IdLog);

    options_ = new RebuilderUIDlgOptions(this);
    misc_ = new MiscDlgOptions(this);
    // Both sub-pages are children of the page and would appear on top of it when it is shown. They
    // stay hidden until OnInitDialog places them in the settings sheet.
    options_->hide();
    misc_->hide();

    // Every id listed here must belong to a QPushButton, as the cast yields null for anything else
    // and the button would then do nothing. The id is captured by value, giving each button its
    // own number. 15014 is IdStart, so the start button takes the same way as the others.
    for (int id : {15015, 15013, 1046, 1047, 15012, 15014, 1028, 1031, 1042, 1051, 1052})
        connect(qobject_cast<QPushButton*>(item(id)), &QPushButton::clicked, this, [this, id] { onButtonClicked(id); });

    setTips({
        {input_, "Enter one or more input paths (separated by ;).\nThis is where you the rebuilder looks for files."},
        {item(15013), "Browse for one or more input paths and add them to your selection."},
        {item(1028), "Clear the entered input paths. Holding SHIFT clears the full combo box. CTRL removes current "
                     "entry."},
        {output_, "Enter your destination path.\nThis is where matched input files are rebuilt to."},
        {item(15012), "Browse for a destination path."},
        {item(1031), "Clear the output path. Holding SHIFT clears the full combo box. CTRL removes current entry."},
        {backup_, "Enter a backup path.\nReplaced files get stored there."},
        {item(1046), "Browse for a backup path."},
        {item(1047), "Clear the backup path. Holding SHIFT clears the full combo box. CTRL removes current entry."},
        {start_, "Start/Stop a new rebuild operation."},
        {progress_, "Progress indicator bar."},
        {item(1051), "Clears below combo boxes."},
        {recursive_, "If checked, the input paths are scanned recursively."},
    });
    // A function that makes the menu is passed instead of a finished menu, because the check marks
    // and the graying of the import depend on the state at the moment it is opened.
    connectTreeMenu(tree_, [this] { return makeTreeMenu(); }, [this](int command) { onCommand(command); });
}

// Defaulted here and not in the header, where Rebuilder is only forward declared: the unique_ptr
// member needs the complete type to delete it.
RebuilderUIDlg::~RebuilderUIDlg() = default;

// ---- result tree menus ------------------------------------------------------------

QMenu* RebuilderUIDlg::makeTreeMenu() {
    // The page is the Qt parent, so a menu that its caller doesn't delete lives on until the page
    // is destroyed.
    auto* menu = new QMenu(QStringLiteral("Menu"), this);
    auto add = [this](QMenu* into, int command, const char* text) {
        return addMenuCommand(into, command, text, filterMap);
    };
    QMenu* list = menu->addMenu(QStringLiteral("&List"));
    add(list, 32797, "&Complete");
    add(list, 32846, "&Existing Complete");
    add(list, 32847, "&Incomplete");
    add(list, 32852, "E&xisting Incomplete");
    list->addSeparator();
    QMenu* lists = list->addMenu(QStringLiteral("SoftwareList"));
    add(lists, 32811, "&Complete");
    add(lists, 32850, "&Existing Complete");
    add(lists, 32851, "&Incomplete");
    add(lists, 32853, "E&xisting Incomplete");
    list->addSeparator();
    add(list, 32827, "&Roms");
    add(list, 32828, "&Disks");
    addShowInfoMenu(menu, filterMap, false);
    addClipboardMenu(menu, tree_, filterMap);
    add(menu, 32807, "Auto E&xpand");
    add(menu, 32820, "&Sort By Name");
    menu->addSeparator();
    QMenu* settings = menu->addMenu(QStringLiteral("Settin&gs"));
    // The import overwrites the controls, so it is grayed during a run and when there is no
    // Scanner page to copy from. The graying is fixed when the menu is made, which is why
    // onCommand asks about the run again.
    add(settings, 32856, "&Import Current From Scanner")->setEnabled(!running.load() && theApp.scannerPage);
    QAction* link = add(settings, 32862, "&Link Scanner && Rebuilder");
    // This command has no row in FilterTable, so its check mark is set by hand from the global
    // setting. Without global settings it shows as unchecked.
    link->setCheckable(true);
    link->setChecked(globalSettings && globalSettings->getBool("Kavrin/UI/linkScannerRebuilder"));
    return menu;
}

void RebuilderUIDlg::onCommand(int command) {
    // Shared commands are consumed first. What is left for the page itself is the import, so the
    // link command and the filter switches depend on onSharedCommand.
    if (onSharedCommand(command)) return;
    if (command == 32856 && !running.load()) importFromScanner();
}

void RebuilderUIDlg::importFromScanner() {
    // The application keeps the Scanner as a general page pointer. A null pointer and a page of
    // another type both end as null here, and the import then leaves every control as it was.
    auto* scanner = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
    if (!scanner) return;
    source_->select(scanner->source_->getCurrent(), true);
    takeOverSource();
    // The Scanner may list several ROM paths while a rebuild writes to one output folder, so the
    // first is taken: "D:/roms;E:/more" gives "D:/roms". With no ROM path the output is selected
    // as empty, and a start is refused until one is entered.
    const auto romPaths = splitString(scanner->romPaths_->getCurrent(), ";");
    output_->select(romPaths.empty() ? std::string() : romPaths.front(), true);
    copyMiscFrom(*scanner);
    modifiers_->filter->select(scanner->modifiers_->filter->getCurrent(), true);
    modifiers_->pattern->select(scanner->modifiers_->pattern->getCurrent(), true);
    options_->mode->select(scanner->options_->mode->getCurrent(), true);
    backup_->select(scanner->backup_->getCurrent(), true);
    // The Scanner's additional paths become the rebuild input. The recursive box follows them in
    // both directions: it is checked when there are paths and unchecked when there are none,
    // whatever it showed before.
    const std::string addPaths = scanner->modifiers_->addPaths->getCurrent();
    recursive_->setChecked(!addPaths.empty());
    input_->select(addPaths, true);
    // An import never turns deleting on: "Remove Matches" only carries over when off.
    if (!scanner->modifiers_->removeMatches->isChecked()) options_->deleteInput->setChecked(false);
}

void RebuilderUIDlg::OnInitDialog() {
    auto controller = std::make_unique<RebuilderUIController>(this, globalSettings);
    controller->addSplitter(2, SplitterVertical);
    controller->addSplitter(3, SplitterHorizontal);
    // Each entry holds a control id, its area, the axes it moves along and the axes it stretches
    // along. The tree (1099) only stretches, both ways, and the start button (15014) only moves.
    // Path boxes stretch horizontally while the buttons beside them move horizontally, which keeps
    // the buttons at the right end of their box.
    const std::tuple<int, int, int, int> anchors[] = {
        {1099, 8, AxisNeither, AxisBoth},         {15014, 10, AxisBoth, AxisNeither},
        {15000, 7, AxisNeither, AxisBoth},        {15011, 9, AxisVertical, AxisHorizontal},
        {1003, 9, AxisVertical, AxisHorizontal},  {1090, 11, AxisNeither, AxisBoth},
        {15019, 11, AxisNeither, AxisHorizontal}, {15001, 11, AxisNeither, AxisHorizontal},
        {15002, 11, AxisNeither, AxisHorizontal}, {1045, 11, AxisNeither, AxisHorizontal},
        {15013, 12, AxisHorizontal, AxisNeither}, {1028, 12, AxisHorizontal, AxisNeither},
        {15012, 12, AxisHorizontal, AxisNeither}, {1031, 12, AxisHorizontal, AxisNeither},
        {1046, 12, AxisHorizontal, AxisNeither},  {1047, 12, AxisHorizontal, AxisNeither},
        {15017, 12, AxisHorizontal, AxisNeither}, {1051, 12, AxisHorizontal, AxisNeither},
        {15022, 11, AxisNeither, AxisHorizontal}, {15003, 11, AxisNeither, AxisHorizontal},
        {15015, 12, AxisHorizontal, AxisNeither}, {1042, 12, AxisHorizontal, AxisNeither},
        {1052, 12, AxisHorizontal, AxisNeither},
    };
    for (const auto& [id, area, move, stretch] : anchors) controller->addControl(id, area, move, stretch);
    controller->captureLayout();
    controller_ = std::move(controller);
    // Held by a shared_ptr and also given the page as Qt parent. Members are destroyed before the
    // QWidget base deletes its children, and a deleted widget removes itself from its parent, so
    // the sub-page is deleted once as long as no other copy of the pointer outlives the page.
    modifiers_ = std::make_shared<ModifiersDlgOptions>(this);
    buildSettingsSheet(settingsGroup_, {options_, modifiers_.get(), misc_}, "Rebuilder/UI/activeTab");
    datfile.datfileState = -1;
}

void RebuilderUIDlg::deferredInit() {
    resetFilterMap(FilterTable);
    // Without a rebuilder buildResultTree returns null, and the next run has to create a new one
    // from its datfile.
    rebuilder_.reset();
    resetRunState();
    // Only the Pattern and Filter boxes of the shared sub-page are used here.
    for (int id : {1041, 1048, 1043, 1044, 1049, 1051, 1025, 1047})
        if (QWidget* control = modifiers_->item(id)) control->hide();
    // The entries go in before the defaults are selected further down. Their texts are also what
    // gets stored per source and passed to the engine, so rewording one affects saved settings as
    // well.
    options_->links->setEntries({"none", "hard", "sym"}, -1);
    options_->mode->setEntries({"split", "full", "standalone", "nonmerged"}, -1);
    options_->sha1->setEntries({"none", "input", "output", "both"}, -1);
    options_->compress->setEntries({"none", "zip", "7z", "rezip"}, -1);
    // hardware_concurrency may return 0 when the number of threads can't be determined, and the
    // value is passed on unchanged.
    threadTexts = misc_->fillDefaults(std::thread::hardware_concurrency());
    loadStoredSources();
    // These defaults come before the settings of the current source are applied, so stored values
    // win over them. showControls repeats split, zip, input and none as fallbacks for missing
    // entries; a changed default belongs in both places.
    options_->links->select("none", true);
    misc_->logLevel->select("info", true);
    misc_->compressionLevel->select("best", true);
    misc_->zipMethod->select("deflate", true);
    options_->compress->select("zip", true);
    options_->mode->select("split", true);
    options_->sha1->select("input", true);
    options_->deleteInput->setChecked(false);
    recursive_->setChecked(false);
    clearLogAndTree();
    // Sets by status (green complete, amber incomplete, paler when the files
    // existed already), files (blue rebuilt, grey existing).
    tree_->setImageList(colourIcons({QColor(90, 90, 160), QColor(40, 160, 60), QColor(220, 150, 30),
                                     QColor(140, 200, 150), QColor(235, 200, 130), QColor(170, 170, 170),
                                     QColor(150, 150, 150), QColor(60, 110, 210), QColor(40, 80, 170)}));
    // Read after loadStoredSources and before the settings are applied, so the remembered source
    // and the settings on display belong together.
    currentSource = source_->getCurrent();
    applySourceSettings(currentSource);
    finishPageStartUp();
}

// ---- per-source settings ----------------------------------------------------------

void RebuilderUIDlg::storeControls(PageEntry& entry) {
    // The path, filter and pattern boxes are saved with their whole history, the remaining choices
    // as a single item holding the current text. Every key written here is read under the same
    // name in showControls, and a new option needs a line in both.
    entry["Rebuilder/input"] = historyItems(input_);
    entry["Rebuilder/output"] = historyItems(output_);
    entry["Rebuilder/backup"] = historyItems(backup_);
    entry["Rebuilder/filter"] = historyItems(modifiers_->filter);
    entry["Rebuilder/pattern"] = historyItems(modifiers_->pattern);
    entry["Rebuilder/mode"] = {{options_->mode->getCurrent(), -1}};
    storeMiscSettings(entry);
    entry["Rebuilder/compress"] = {{options_->compress->getCurrent(), -1}};
    entry["Rebuilder/sha1"] = {{options_->sha1->getCurrent(), -1}};
    entry["Rebuilder/links"] = {{options_->links->getCurrent(), -1}};
    entry["Rebuilder/recursive"] = {{boolText(recursive_->isChecked()), -1}};
    entry["Rebuilder/delete"] = {{boolText(options_->deleteInput->isChecked()), -1}};
    entry["Rebuilder/slHash"] = {{slHash, -1}};
}

void RebuilderUIDlg::showControls(const PageEntry& entry) {
    restoreBoxFrom(input_, entry, "Rebuilder/input");
    restoreBoxFrom(output_, entry, "Rebuilder/output");
    restoreBoxFrom(backup_, entry, "Rebuilder/backup");
    restoreBoxFrom(modifiers_->filter, entry, "Rebuilder/filter");
    restoreBoxFrom(modifiers_->pattern, entry, "Rebuilder/pattern");
    const std::string empty;
    options_->mode->select(firstItemText(entry, "Rebuilder/mode", "split"), true);
    // Runs ahead of the compress block, so that a zstd method found there is the last value
    // written to the zip method list.
    showMiscSettings(entry);
    // Older files keep the zip method inside the compress value.
    const std::string compress = firstItemText(entry, "Rebuilder/compress", "zip");
    // A combined value is split over two lists: "zip (zstd)" selects zip and the zstd method,
    // "rezip (zstd)" selects rezip and zstd. All other values go to the compress list as they are
    // and leave the zip method alone.
    if (compress == "rezip (zstd)" || compress == "zip (zstd)") {
        options_->compress->select(compress == "zip (zstd)" ? "zip" : "rezip", true);
        misc_->zipMethod->select("zstd", true);
    } else {
        options_->compress->select(compress, true);
    }
    options_->sha1->select(firstItemText(entry, "Rebuilder/sha1", "input"), true);
    options_->links->select(firstItemText(entry, "Rebuilder/links", "none"), true);
    // Only the exact text "true" checks the box; any other stored text unchecks it. The deletion
    // of input files below follows the same rule.
    recursive_->setChecked(firstItemText(entry, "Rebuilder/recursive", empty) == "true");
    options_->deleteInput->setChecked(firstItemText(entry, "Rebuilder/delete", empty) == "true");
    // slHash is a reference into the datfile cache, so this assignment also changes the value held
    // by the cache that loadDatFile hands to the loader.
    slHash = firstItemText(entry, "Rebuilder/slHash", empty);
}

void RebuilderUIDlg::offerSourceToPartner(const std::string& source) {
    offerSourceToLinkedPage(theApp.scannerPage, source, "can't switch scanner's XML/EXE because scan is running");
}

// ---- buttons and controls ---------------------------------------------------------

void RebuilderUIDlg::onButtonClicked(int id) {
    // Buttons of the source row, such as 15015, 1042 and 1052, have no case below and are left to
    // this call.
    if (onSourceButton(id)) return;
    // Taken once at the click, as the three clear buttons act differently while SHIFT or CTRL is
    // held.
    const Qt::KeyboardModifiers keys = QApplication::keyboardModifiers();
    switch (id) {
        case 1028:
            input_->clearByModifiers(keys);
            break;
        case 1031:
            output_->clearByModifiers(keys);
            break;
        case 1047:
            backup_->clearByModifiers(keys);
            break;
        case 15013:
            // The input box may hold several folders separated by semicolons, the output and
            // backup boxes one each, hence true here and false for the other two.
            input_->browseFolder(true);
            break;
        case 15012:
            output_->browseFolder(false);
            break;
        case 1046:
            backup_->browseFolder(false);
            break;
        case 1051:
            // Empties the whole history of each box, not just its current text. Filter and pattern
            // are included although they sit on a sub-page; the source box and the option lists
            // are kept.
            for (CComboBoxStorage* box : {input_, output_, backup_, modifiers_->filter, modifiers_->pattern})
                box->setEntries({}, -1);
            break;
        case IdStart:
            onStartPressed();
            break;
        default:
            break;
    }
}

void RebuilderUIDlg::setControlsEnabled(bool enable) {
    // The start button is left out on purpose of its second role: during a run it is the stop
    // button. The ids 1028 and 1029 at the end are looked up on the modifiers sub-page, which has
    // its own numbering, so that 1028 is not the page's button of the same id. No entry is checked
    // for null, so each must exist.
    const std::vector<QWidget*> controls{
        source_, item(15015), input_, item(15013), output_, item(15012), backup_, item(1046), item(1047), item(1042),
        item(1028), item(1031), item(1051), item(1052), recursive_, options_->mode, options_->compress,
        options_->sha1, options_->links, options_->deleteInput, misc_->logLevel, misc_->compressionLevel,
        misc_->zipMethod, misc_->threads, modifiers_->filter, modifiers_->pattern, modifiers_->item(1028),
        modifiers_->item(1029)};
    for (QWidget* control : controls) control->setEnabled(enable);
}

}  // namespace kavrin
