#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QScrollBar>
#include <QToolTip>
#include <QGuiApplication>

#include "gui/shell/bridges.h"
#include "gui/shell/tree_ctrl.h"
#include "gui_support.h"
#include "tree_menu_support.h"

using namespace kavrin;
using namespace kavrin::test;

namespace {

TreeItemPtr node(const std::string& text, const std::string& name, std::vector<TreeItemPtr> children = {}) {
    auto item = makeTreeItemInfo();
    item->text = text;
    item->name = name;
    item->children = std::move(children);
    return item;
}

std::vector<std::string> childTexts(QTreeWidgetItem* parent) {
    std::vector<std::string> texts;
    for (int i = 0; i < parent->childCount(); ++i) texts.push_back(fromQ(parent->child(i)->text(0)));
    return texts;
}

}  // namespace

TEST(Tree, ChildrenEnterOnlyWhenTheirParentExpandsAndOnlyOnce) {
    CFastTreeCtrl tree;
    auto leaf = node("rom a", "a");
    auto set = node("set pacman", "pacman", {leaf, node("rom b", "b")});
    auto root = node("mame", "", {set});
    root->tooltip = std::string(3000, 't');
    QTreeWidgetItem* top = tree.setRoot(root);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(tree.items().size(), 1u);
    EXPECT_EQ(top->childCount(), 0);
    EXPECT_EQ(top->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    EXPECT_EQ(top->data(0, Qt::ToolTipRole).toString().size(), CFastTreeCtrl::MaxTipLength);

    tree.expandItem(top);
    ASSERT_EQ(top->childCount(), 1);
    QTreeWidgetItem* setNode = top->child(0);
    EXPECT_EQ(fromQ(setNode->text(0)), "set pacman");
    EXPECT_EQ(setNode->childCount(), 0);
    setNode->setExpanded(true);  // the control inserts the children itself
    setNode->setExpanded(false);
    setNode->setExpanded(true);
    EXPECT_EQ(childTexts(setNode), (std::vector<std::string>{"rom a", "rom b"}));
    EXPECT_EQ(tree.items().size(), 4u);
    // The text comes from the item: a change shows without copying.
    leaf->text = "rom a (renamed)";
    EXPECT_EQ(fromQ(setNode->child(0)->text(0)), "rom a (renamed)");
    EXPECT_EQ(tree.getItemInfo(setNode->child(0)), leaf);
    EXPECT_EQ(tree.getInfoAt(99), nullptr);

    tree.deleteAllItems();
    EXPECT_EQ(tree.topLevelItemCount(), 0);
    EXPECT_TRUE(tree.items().empty());
}

TEST(Tree, ARepeatedItemMergesOnlyItsNewChildrenUnderTheNodeOfItsName) {
    CFastTreeCtrl tree;
    auto set = node("pacman", "pacman", {node("rom a", "a")});
    auto root = node("root", "root", {set});
    QTreeWidgetItem* top = tree.setRoot(root);
    tree.expandItem(top);
    QTreeWidgetItem* setNode = top->child(0);
    tree.expandItem(setNode);

    // The same set again, now with one known and one new child.
    auto again = node("pacman", "pacman", {node("rom a", "a"), node("rom c", "c")});
    again->inserted = true;
    EXPECT_EQ(tree.insertItem(again, top), nullptr);
    EXPECT_EQ(childTexts(setNode), (std::vector<std::string>{"rom a", "rom c"}));
    EXPECT_EQ(set->children.size(), 2u);
    // Expanding the root again inserts nothing twice.
    EXPECT_EQ(tree.expandItem(top), nullptr);
    EXPECT_EQ(top->childCount(), 1);
}

namespace {

// A datfile's sets: one without roms, one whose rom holds a part, one listed twice.
TreeItemPtr setsModel() {
    auto twice = node("set twice", "twice", {node("rom t", "t")});
    return node("mame", "",
                {node("set a", "a", {node("rom a1", "a1"), node("rom a2", "a2", {node("part", "p")})}),
                 node("set empty", "empty"), twice, node("set b", "b", {node("rom b", "b1")}), twice});
}

// A collection: lists of sets, one list empty.
TreeItemPtr listsModel() {
    return node("lists", "",
                {node("list one", "one", {node("set c", "c", {node("rom c", "c1")}), node("set d", "d")}),
                 node("list empty", "none"),
                 node("list two", "two", {node("set e", "e", {node("rom e", "e1", {node("part", "p")})})})});
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// The one-go tree of the model with `levels` open, as lines.
std::vector<std::string> builtInOneGo(TreeItemPtr (*model)(), int levels) {
    CFastTreeCtrl reference;
    showInOneGo(reference, model(), levels);
    return treeState(reference);
}

}  // namespace

// A full list's sets go into the tree a batch per turn of the event loop;
// when the last batch is in, the tree holds the rows, in the order and
// open, as the tree built in one go, and so after an opening or closing in
// place (Auto Expand).
TEST(Tree, ATreeShownABatchAtATimeEndsAsTheTreeBuiltInOneGo) {
    const struct {
        const char* what;
        TreeItemPtr (*model)();
        int levels;
    } cases[] = {
        {"sets closed", setsModel, 0},  {"sets open", setsModel, 1},   {"sets and roms open", setsModel, 2},
        {"lists closed", listsModel, 0}, {"lists open", listsModel, 1}, {"lists and sets open", listsModel, 2},
    };
    for (const auto& c : cases)
        for (const std::size_t rows : {std::size_t{1}, std::size_t{1000}}) {
            SCOPED_TRACE(std::string(c.what) + ", rows per batch " + std::to_string(rows));
            CFastTreeCtrl tree;
            tree.batchRows = rows;
            tree.batchTime = std::chrono::milliseconds(0);
            QTreeWidgetItem* top = tree.showRoot(c.model(), c.levels);
            ASSERT_NE(top, nullptr);
            // A row at a time, the turn that asked ends with the tree not yet
            // whole; a thousand rows a batch, it is whole at once.
            EXPECT_EQ(tree.filling(), rows == 1);
            ASSERT_TRUE(processUntil([&] { return !tree.filling(); }));
            const auto shown = treeState(tree);
            EXPECT_EQ(shown, builtInOneGo(c.model, c.levels)) << joined(shown);
            if (c.levels != 0) continue;

            // Opened and closed where it stands, as Auto Expand does it.
            for (const bool grandChildren : {false, true}) {
                CFastTreeCtrl reference;
                QTreeWidgetItem* referenceTop = showInOneGo(reference, c.model(), 0);
                openInOneGo(reference, referenceTop, true, grandChildren ? 2 : 1);
                tree.openChildren(top, true, grandChildren);
                EXPECT_EQ(tree.filling(), rows == 1);
                ASSERT_TRUE(processUntil([&] { return !tree.filling(); }));
                EXPECT_EQ(treeState(tree), treeState(reference)) << joined(treeState(tree));
                openInOneGo(reference, referenceTop, false, grandChildren ? 2 : 1);
                tree.openChildren(top, false, grandChildren);
                EXPECT_FALSE(tree.filling());
                EXPECT_EQ(treeState(tree), treeState(reference)) << joined(treeState(tree));
            }
        }
}

// What comes while batches are still to come ends them or takes them over:
// the tree ends as that last request builds it in one go, and nothing of the
// request before it comes in after.
TEST(Tree, ASwitchWhileBatchesAreToComeStartsOverCleanly) {
    CFastTreeCtrl tree;
    tree.batchRows = 1;
    tree.batchTime = std::chrono::milliseconds(0);
    auto settle = [&] { return processUntil([&] { return !tree.filling(); }); };

    // Another tree shown.
    tree.showRoot(setsModel(), 1);
    ASSERT_TRUE(tree.filling());
    tree.showRoot(listsModel(), 2);
    ASSERT_TRUE(settle());
    EXPECT_EQ(treeState(tree), builtInOneGo(listsModel, 2)) << joined(treeState(tree));

    // Auto Expand switched off, and on again, while the sets still come.
    const struct {
        int levels;
        bool open, grandChildren;
        int endLevels;
    } switches[] = {{1, false, false, 0}, {0, true, false, 1}, {0, true, true, 2}, {2, false, true, 0}};
    for (const auto& s : switches) {
        SCOPED_TRACE(std::to_string(s.levels) + " to " + std::to_string(s.endLevels));
        QTreeWidgetItem* top = tree.showRoot(setsModel(), s.levels);
        ASSERT_TRUE(tree.filling());
        tree.openChildren(top, s.open, s.grandChildren);
        ASSERT_TRUE(settle());
        EXPECT_EQ(treeState(tree), builtInOneGo(setsModel, s.endLevels)) << joined(treeState(tree));
    }

    // The user closes and opens the root while its sets still come: they
    // come from the batches, each once and in order.
    QTreeWidgetItem* top = tree.showRoot(setsModel(), 1);
    ASSERT_TRUE(tree.filling());
    top->setExpanded(false);
    top->setExpanded(true);
    ASSERT_TRUE(settle());
    EXPECT_EQ(treeState(tree), builtInOneGo(setsModel, 1)) << joined(treeState(tree));

    // An opening in place stopped by a close: every set closed.
    top = tree.showRoot(setsModel(), 0);
    ASSERT_TRUE(settle());
    tree.openChildren(top, true, false);
    ASSERT_TRUE(tree.filling());
    tree.openChildren(top, false, false);
    EXPECT_FALSE(tree.filling());
    processEvents();
    for (int i = 0; i < top->childCount(); ++i) EXPECT_FALSE(top->child(i)->isExpanded()) << i;

    // Emptied midway (a result read anew): nothing more comes.
    tree.showRoot(setsModel(), 1);
    ASSERT_TRUE(tree.filling());
    tree.deleteAllItems();
    EXPECT_FALSE(tree.filling());
    processEvents();
    EXPECT_EQ(tree.topLevelItemCount(), 0);
}

TEST(Tree, ClipboardFormsOfTheTreeAndTheLog) {
    CFastTreeCtrl tree;
    auto grandchild = node("rom a1", "a1");
    auto child = node("set a", "zeta", {grandchild, node("rom a2", "beta")});
    auto other = node("set b", "alpha", {node("rom b1", "beta")});
    auto root = node("mame", "", {child, other});
    QTreeWidgetItem* top = tree.setRoot(root);
    tree.expandItem(top);

    // "Copy Machine Names": every name below once, sorted.
    EXPECT_EQ(buildClipboardText(nullptr, &tree, top, true, true), "a1\nalpha\nbeta\nzeta\n");
    // "Copy Full Tree": blocks separated by a blank line, two blanks per level.
    EXPECT_EQ(buildClipboardText(nullptr, &tree, top, true, false),
              "mame\n\n  set a\n    rom a1\n    rom a2\n\n  set b\n    rom b1\n");
    // "Copy" of a leaf and of a node with children.
    QTreeWidgetItem* childNode = top->child(0);
    tree.expandItem(childNode);
    EXPECT_EQ(buildClipboardText(nullptr, &tree, childNode->child(0), false, false), "rom a1\n");
    EXPECT_EQ(buildClipboardText(nullptr, &tree, childNode, false, false), "set a\n  rom a1\n  rom a2\n");

    CFastListCtrl list;
    setupLogColumns(&list, "Scanner/UI/log/colwidth");
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    copyTreeToClipboard(&list, &tree, nullptr, false, false);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
    list.addTopLevelItem(new QTreeWidgetItem(QStringList{"2026-01-01 10:00:00", "info", "hello"}));
    list.addTopLevelItem(new QTreeWidgetItem(QStringList{"2026-01-01 10:00:01", "error", "bad"}));
    copyTreeToClipboard(&list, &tree, nullptr, false, false);
    EXPECT_EQ(fromQ(QGuiApplication::clipboard()->text()),
              "2026-01-01 10:00:00\tinfo\thello\n2026-01-01 10:00:01\terror\tbad\n");
    copyTreeToClipboard(&list, &tree, childNode, false, false);
    EXPECT_EQ(fromQ(QGuiApplication::clipboard()->text()), "set a\n  rom a1\n  rom a2\n");
}

TEST(Tree, InfoTextsLeaveOutEmptyValues) {
    EXPECT_EQ(buildInfoText({{"cloneof: ", "puckman"}, {"romof: ", ""}, makeManufacturerInfo("Namco")}, true, " "),
              "[cloneof: puckman] [manufacturer: Namco]");
    EXPECT_EQ(buildInfoText({{"year: ", "1980"}, {"size: ", "16384"}}, false, ", "), "year: 1980, size: 16384");
    EXPECT_EQ(buildInfoText({{"year: ", ""}}, false, ", "), "");
}

TEST(Tree, SortingWithoutCaseKeepsTheOrderOfEqualKeys) {
    std::vector<std::pair<std::string, int>> items = {{"b", 1}, {"A", 2}, {"B", 3}, {"a", 4}, {"c", 5}};
    stableSortNoCase(items, [](const auto& item) -> const std::string& { return item.first; });
    const std::vector<std::pair<std::string, int>> expected = {{"A", 2}, {"a", 4}, {"b", 1}, {"B", 3}, {"c", 5}};
    EXPECT_EQ(items, expected);
}

namespace {

// The tip a hover over the cell shows, or nothing.
QString tipOver(QAbstractItemView* view, const QModelIndex& index) {
    QToolTip::hideText();
    processUntil([] { return !QToolTip::isVisible(); });
    const QPoint at = view->visualRect(index).topLeft() + QPoint(4, 4);
    QHelpEvent event(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &event);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

}  // namespace

TEST(Tree, TheLogsLastColumnTakesTheWidthAndCutTextsShowWhole) {
    CFastListCtrl log;
    log.setColumnCount(3);
    log.setColumnWidth(0, 100);
    log.setColumnWidth(1, 50);
    const QString longMessage = QString(400, 'x');
    new QTreeWidgetItem(&log, {QStringLiteral("t"), QStringLiteral("error"), longMessage});
    new QTreeWidgetItem(&log, {QStringLiteral("t"), QStringLiteral("info"), QStringLiteral("short")});
    log.resize(1400, 200);
    log.show();
    processEvents();
    EXPECT_GE(log.columnWidth(2), log.viewport()->width() - 150 - 1);
    EXPECT_EQ(tipOver(&log, log.model()->index(0, 2)), longMessage);
    EXPECT_TRUE(tipOver(&log, log.model()->index(1, 2)).isEmpty());

    // A tree row longer than the tree: the tree scrolls sideways, and the cut row shows whole.
    CFastTreeCtrl tree;
    const std::string longText(300, 'y');
    tree.setRoot(node(longText, "long"));
    tree.resize(200, 200);
    tree.show();
    processEvents();
    EXPECT_GT(tree.horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(tipOver(&tree, tree.model()->index(0, 0)), toQ(longText));
}

// A name's byte that is no UTF-8 (a Latin-1 "é") shows as the result file
// writes it, in the tree, its tips and its copies: two names that differ only
// in such a byte never read the same, and nothing shows as U+FFFD.
TEST(Tree, ANameThatIsNoUtf8ShowsAsTheResultWritesIt) {
    CFastTreeCtrl tree;
    auto e9 = node("wrong name: back\\caf\xE9", "caf\xE9");
    auto e8 = node("wrong name: back\\caf\xE8", "caf\xE8");
    e9->tooltip = "/roms/wrong\xE9.zip";
    auto root = node("mame", "", {e9, e8});
    QTreeWidgetItem* top = tree.setRoot(root);
    tree.expandItem(top);
    EXPECT_EQ(childTexts(top), (std::vector<std::string>{"wrong name: back\\caf\\xE9", "wrong name: back\\caf\\xE8"}));
    EXPECT_EQ(fromQ(top->child(0)->data(0, Qt::ToolTipRole).toString()), "/roms/wrong\\xE9.zip");
    EXPECT_EQ(buildClipboardText(nullptr, &tree, top, true, true), "caf\\xE8\ncaf\\xE9\n");
    EXPECT_EQ(buildClipboardText(nullptr, &tree, top, true, false),
              "mame\n  wrong name: back\\caf\\xE9\n  wrong name: back\\caf\\xE8\n");
    // A name that holds those very characters is told from the Latin-1 one.
    e8->text = "caf\\xE9";
    EXPECT_EQ(fromQ(top->child(1)->text(0)), "caf\\\\xE9");
}

// A name shows as the log shows it: a newline does not cut its row in two,
// a bidi control does not turn the rest of the row around, a character that
// shows as nothing does not make two rows read alike, and "Copy Machine
// Names" writes each name on one line of its own.
TEST(Tree, NamesThatWouldReadAsOthersShowEscapedInRowsTipsAndCopies) {
    struct Row {
        std::string name;
        std::string shown;
    };
    const Row rows[] = {
        {"nl\nx", "nl\\x0Ax"},
        {"nl\ny", "nl\\x0Ay"},
        {"rlo\xE2\x80\xAEgpj.exe", "rlo\\xE2\\x80\\xAEgpj.exe"},
        {"caf\xE2\x80\x8B", "caf\\xE2\\x80\\x8B"},
        {"\xEF\xBB\xBF" "caf", "\\xEF\\xBB\\xBFcaf"},
        {"caf\xE2\x80\x8F", "caf\\xE2\\x80\\x8F"},
        {"iso\xE2\x81\xA6x\xE2\x81\xA9", "iso\\xE2\\x81\\xA6x\\xE2\\x81\\xA9"},
        {"tab\tcr\r", "tab\\x09cr\\x0D"},
        {"csi\xC2\x9B", "csi\\xC2\\x9B"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown);
        CFastTreeCtrl tree;
        auto set = node("set " + row.name, row.name, {node("rom " + row.name + ".bin", row.name)});
        set->tooltip = "/roms/" + row.name + ".zip";
        auto root = node("mame", "", {set});
        QTreeWidgetItem* top = tree.setRoot(root);
        tree.expandItem(top);
        ASSERT_EQ(top->childCount(), 1);
        EXPECT_EQ(fromQ(top->child(0)->text(0)), "set " + row.shown);
        EXPECT_EQ(fromQ(top->child(0)->data(0, Qt::ToolTipRole).toString()), "/roms/" + row.shown + ".zip");
        EXPECT_EQ(buildClipboardText(nullptr, &tree, top, true, true), row.shown + "\n");
        EXPECT_EQ(buildClipboardText(nullptr, &tree, top, true, false),
                  "mame\n\n  set " + row.shown + "\n    rom " + row.shown + ".bin\n");
    }
}
