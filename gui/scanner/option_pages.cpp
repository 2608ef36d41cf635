/*
 * Builds the option sub-pages from fixed ids, positions and texts, and keeps pointers to their
 * controls in public members for the owning page. The constructors follow one order: boxes first,
 * then the labels that take them as buddies, then the tips, which need existing controls. The
 * modifiers page also has buttons without members; they are found by id, in the tips, the anchors
 * and onButtonClicked, so an id must agree in all of these places.
 */
#include "gui/scanner/option_pages.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "gui/shell/combo_storage.h"
#include "gui/shell/ui_controller.h"

namespace kavrin {

namespace {

// The storage box is told the opposite of editable in its third argument, so the two cannot be set
// apart through this helper.
CComboBoxStorage* addBox(DialogPage* page, int id, bool editable, int x, int y, int width) {
    auto* box = page->add(id, new CComboBoxStorage(nullptr, editable, !editable), x, y, width, 12);
    return box;
}

// The buddy must already exist. Qt moves the focus to it when the letter marked with & in the
// label is pressed.
void addLabel(DialogPage* page, int id, const char* text, QWidget* buddy, int x, int y, int width) {
    auto* label = page->add(id, new QLabel(QString::fromUtf8(text)), x, y, width, 8);
    label->setBuddy(buddy);
}

QCheckBox* addCheck(DialogPage* page, int id, const char* text, int x, int y, int width) {
    return page->add(id, new QCheckBox(QString::fromUtf8(text)), x, y, width, 10);
}

}  // namespace

// Controls stand in two columns, at x 7 and x 99, with each label 10 above its box.
ScannerUIDlgOptions::ScannerUIDlgOptions(QWidget* parent) : SubPage(QStringLiteral("Options"), 185, 110, parent) {
    mode = addBox(this, 1021, false, 7, 17, 64);
    addLabel(this, 1020, "&Mode", mode, 7, 7, 54);
    filterMode = addBox(this, 1046, false, 99, 17, 64);
    addLabel(this, 1045, "&Filter Mode", filterMode, 99, 7, 64);
    sha1 = addCheck(this, 1024, "Check S&HA1", 7, 34, 63);
    fix = addCheck(this, 1026, "F&ix Issues", 99, 34, 63);
    // Runs last, as the pointers used as keys are set by the lines above.
    setTips({{filterMode, "Specifies how not matched machines are handled when using a filter.\n- Hard will handle not "
                          "matched machines as unneeded.\n- Soft (default) will ignore them."},
             {mode, "Specifies the used or preferred merge mode. Default is split."},
             {sha1, "If enabled, rom files are also checked against SHA1 hashes.\nThis might need a decompression "
                    "operation which may slow down the scanning process."},
             {fix, "If enabled, found issues get fixed.\nWrong named files get renamed, unneeded files are moved to "
                   "backup, etc."}});
}

// Uses the same two-column grid as the options page, so both sub-pages line up when switching
// between them.
ScannerUIDlgChd::ScannerUIDlgChd(QWidget* parent) : SubPage(QStringLiteral("CHD"), 185, 110, parent) {
    chdVersion = addBox(this, 1108, false, 7, 17, 64);
    addLabel(this, 1105, "Required CHD &Version", chdVersion, 7, 7, 74);
    checkVersion = addCheck(this, 1106, "C&heck Version", 7, 34, 64);
    includeBadDumps = addCheck(this, 1107, "&Include Bad Dumps", 99, 34, 77);
    setTips({{chdVersion, "Specifies the required CHD version."},
             {checkVersion, "Enable checking against the required CHD version."},
             {includeBadDumps, "Include bad dump CHDs in the CHD version check."}});
}

// Four editable boxes, 24 apart, each with its label 10 above. The space to the right of the boxes
// is left for the buttons.
ModifiersDlgOptions::ModifiersDlgOptions(ToolPage* owner)
    : StretchingSubPage(QStringLiteral("Modifiers"), 185, 111, owner) {
    pattern = addBox(this, 1019, true, 10, 17, 141);
    addLabel(this, 1017, "&Pattern", pattern, 10, 7, 60);
    filter = addBox(this, 1018, true, 10, 41, 141);
    addLabel(this, 1016, "&Filter", filter, 10, 31, 60);
    addPaths = addBox(this, 1041, true, 10, 65, 141);
    addLabel(this, 1025, "&Add Paths", addPaths, 10, 55, 36);
    // Shares the label row of the add paths box, y 55, which is why that label is only 36 wide.
    removeMatches = addCheck(this, 1051, "Remo&ve Matches", 77, 55, 74);
    unneededMask = addBox(this, 1048, true, 10, 89, 141);
    addLabel(this, 1047, "&Unneeded Mask", unneededMask, 10, 79, 60);
    // Id, caption, x and y. The boxes end at 10 + 141 = 151, so buttons start at 152, each at the
    // y of its box. Add paths has two, the second at 152 + 14 = 166, right after the first.
    const std::tuple<int, const char*, int, int> buttons[] = {
        {1029, "❌", 152, 17}, {1028, "❌", 152, 41}, {1043, "…+", 152, 65}, {1044, "❌", 166, 65}, {1049, "❌", 152, 89}};
    for (const auto& [id, text, x, y] : buttons) {
        // Created without a caption, because symbolCaption needs the finished button to choose
        // between the symbol and the plain "X".
        auto* button = add(id, new QPushButton, x, y, 14, 12);
        const QString symbol = QString::fromUtf8(text);
        button->setText(symbol == "❌" ? symbolCaption(button, symbol, QStringLiteral("X")) : symbol);
        // The id is captured by value: the loop variable is gone when the click arrives. With this
        // as context the connection ends together with the page.
        QObject::connect(button, &QPushButton::clicked, this, [this, id = id] { onButtonClicked(id); });
    }
    // Must follow the button loop, since item looks the buttons up by their ids.
    setTips(
        {{addPaths, "Enter one or more add paths (separated by ;).\nThey get searched (read-only) to fill possibly "
                    "missing files in your rom paths."},
         {item(1043), "Browse for one or more add paths and add them to your selection."},
         {item(1044), "Clear the entered add paths. Holding SHIFT clears the full combo box. CTRL removes current "
                      "entry."},
         {filter, "Enter a regular or xpath expression here to filter on specific machines. Xpath filter needs a prefix "
                  "of 'xp:'. You can also use 'file:' prefix specifying a filter file. 'available:' prefix selects "
                  "only existing machines. Examples:\n- pac.*\n- file:/tmp/filter.txt\n- available:\n- "
                  "xp://softwarelist[contains(@description, 'Commodore')]/software"},
         {item(1028), "Clear the filter. Holding SHIFT clears the full combo box. CTRL removes current entry."},
         {unneededMask, "Enter a regular expression here to ignore specific unneeded files/folders. Examples:\n- "
                        "^.*/(CHD|SL)$\n- ^.*/\\.DS_Store$"},
         {item(1049), "Clear the unneeded mask. Holding SHIFT clears the full combo box. CTRL removes current entry."},
         {pattern, "A pattern which is put between a rom/sample path and the setname to modify locations in your "
                   "rom/sample paths.\nYou can also use the following placeholders:\n- #BIOS#\n- #YEAR#\n- #SOFTLIST# "
                   "(automatically enabled for -listsoftware software list collections)\n- #MANUFACTURER#\n- #TYPE#\n- "
                   "#FIRSTCHAR#\n- #BIOSSPLIT#"},
         {item(1029), "Clear the pattern. Holding SHIFT clears the full combo box. CTRL removes current entry."},
         {removeMatches, "Found files from addpaths will be removed in the addpath."}});
}

// Boxes stretch with the width while the buttons and the check box move, so the gaps between them
// stay. Labels have no anchor here. A new control at the right edge needs its own row in this
// table.
void ModifiersDlgOptions::OnInitDialog() {
    const std::tuple<int, int, int> anchors[] = {
        {1041, AxisNeither, AxisHorizontal}, {1051, AxisHorizontal, AxisNeither}, {1043, AxisHorizontal, AxisNeither},
        {1044, AxisHorizontal, AxisNeither}, {1018, AxisNeither, AxisHorizontal}, {1028, AxisHorizontal, AxisNeither},
        {1019, AxisNeither, AxisHorizontal}, {1029, AxisHorizontal, AxisNeither}, {1048, AxisNeither, AxisHorizontal},
        {1049, AxisHorizontal, AxisNeither}};
    // The anchors are set before the base class does its own initialisation; keep this order.
    for (const auto& [id, move, stretch] : anchors) anchor(id, move, stretch);
    StretchingSubPage::OnInitDialog();
}

// Reached from the clicks of the five buttons, but public, so it can also be called with an id
// directly. Ids without a case do nothing.
void ModifiersDlgOptions::onButtonClicked(int id) {
    // Read at the time of the click. The clear buttons hand the keys on, and the box decides from
    // them how much to clear, as their tips describe.
    const Qt::KeyboardModifiers keys = QApplication::keyboardModifiers();
    switch (id) {
        case 1043:
            addPaths->browseFolder(true);
            break;
        case 1044:
            addPaths->clearByModifiers(keys);
            break;
        case 1028:
            filter->clearByModifiers(keys);
            break;
        case 1029:
            pattern->clearByModifiers(keys);
            break;
        case 1049:
            unneededMask->clearByModifiers(keys);
            break;
        default:
            break;
    }
}

}  // namespace kavrin
