#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QMenu>

#include "gui/rebuilder/rebuilder_page.h"
#include "gui/rebuilder/result_tree.h"
#include "gui/scanner/option_pages.h"
#include "gui/scanner/result_tree.h"
#include "gui/scanner/scanner_page.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/tree_ctrl.h"
#include "gui_support.h"
#include "tree_menu_support.h"

using namespace kavrin;
using namespace kavrin::test;
namespace fs = std::filesystem;

namespace {

// Two sets with one description: "game" (a.bin) and "game2" (b.bin); "other" with c.bin.
const char* SameDescriptionDat = R"(<?xml version="1.0"?>
<mame build="test">
  <machine name="game"><description>Game</description><manufacturer>Maker</manufacturer>
    <rom name="a.bin" size="3" crc="352441c2" sha1="a9993e364706816aba3e25717850c26c9cd0d89d"/>
  </machine>
  <machine name="game2"><description>Game</description>
    <rom name="b.bin" size="1" crc="71beeff9" sha1="e9d71f5ee7c92d6dc9e92ffdad17b8bd49418f98"/>
  </machine>
  <machine name="other"><description>Other</description>
    <rom name="c.bin" size="1" crc="06b9df6f" sha1="84a516841ba77a5b4648de2cd0dfcb30ea46dbb4"/>
  </machine>
</mame>
)";

// A full scan of SameDescriptionDat over dir's "roms" on the page, until its end.
bool scanSameDescriptionDat(ScannerUIDlg* page, const TempDir& dir) {
    page->programFolder = dir.path();
    writeFile(dir / "dats/same.xml", SameDescriptionDat);
    fs::create_directories(dir / "backup");
    page->source_->addEntry((dir / "dats/same.xml").string());
    page->onSourceChanged();
    page->romPaths_->setEntries({(dir / "roms").string()}, 0);
    page->backup_->setEntries({(dir / "backup").string()}, 0);
    page->onButtonClicked(ScannerUIDlg::IdNewScan);
    return processUntil([&] { return !page->running.load(); });
}

// The scan with a set of each status: "game" complete, "game2" with a
// wrong-named file, "other" missing.
bool scanASetOfEachStatus(ScannerUIDlg* page, const TempDir& dir) {
    writeFile(dir / "roms/game/a.bin", "abc");
    writeFile(dir / "roms/game2/wrong.bin", "x");
    return scanSameDescriptionDat(page, dir);
}

}  // namespace

TEST(ScannerTree, SetsAreJoinedByNameAndShownByStatus) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    auto* page = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
    ASSERT_NE(page, nullptr);
    page->programFolder = dir.path();
    writeFile(dir / "dats/same.xml", SameDescriptionDat);
    writeFile(dir / "roms/game/a.bin", "abc");
    writeFile(dir / "roms/other/c.bin", "x");  // wrong content: c.bin is missing
    writeFile(dir / "roms/stray.txt", "?");
    fs::create_directories(dir / "backup");
    page->source_->addEntry((dir / "dats/same.xml").string());
    page->onSourceChanged();
    page->romPaths_->setEntries({(dir / "roms").string()}, 0);
    page->backup_->setEntries({(dir / "backup").string()}, 0);
    page->filterMap[32797].second = true;  // complete sets too
    page->onButtonClicked(ScannerUIDlg::IdNewScan);
    ASSERT_TRUE(processUntil([&] { return !page->running.load(); }));
    const auto shown = treeLines(page->tree_);
    ASSERT_FALSE(shown.empty());
    std::string all;
    for (const auto& line : shown) all += line + "\n";
    SCOPED_TRACE(all);
    auto has = [&](const std::string& line) { return std::find(shown.begin(), shown.end(), line) != shown.end(); };
    // "game" is complete although "game2" of the same description has issues.
    EXPECT_TRUE(has("  Game [game]"));
    bool game2WithIssue = false;
    for (std::size_t i = 0; i + 1 < shown.size(); ++i)
        game2WithIssue = game2WithIssue || (shown[i] == "  Game [game2]" && shown[i + 1].starts_with("    missing"));
    EXPECT_TRUE(game2WithIssue);
    for (int i = 0; i < page->tree_->topLevelItem(0)->childCount(); ++i) {
        const auto info = page->tree_->getItemInfo(page->tree_->topLevelItem(0)->child(i));
        if (info->text == "Game [game]") {
            EXPECT_EQ(info->image, ScanIconGood);
        }
        if (info->text == "Game [game2]") {
            EXPECT_EQ(info->image, ScanIconBad);
        }
    }
    EXPECT_TRUE(has("  Unneeded files/folders"));
}


TEST(ScannerTree, SwitchesRefreshTheTreeAndCopiesTakeOnlyWhatIsThere) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    auto* page = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
    writeFile(dir / "roms/game/a.bin", "abc");
    ASSERT_TRUE(scanSameDescriptionDat(page, dir));
    auto count = [&] { return treeLines(page->tree_).size(); };
    const auto before = count();
    std::unique_ptr<QMenu> menu(page->makeTreeMenu());
    EXPECT_FALSE(findAction(menu.get(), 32797)->isChecked());
    page->onCommand(32797);  // complete sets on: "game" joins the tree
    ASSERT_TRUE(processUntil([&] { return !page->running.load(); }));
    EXPECT_EQ(count(), before + 1);
    menu.reset(page->makeTreeMenu());
    EXPECT_TRUE(findAction(menu.get(), 32797)->isChecked());

    page->tree_->setCurrentItem(nullptr);
    menu.reset(page->makeTreeMenu());
    EXPECT_FALSE(findAction(menu.get(), 32804)->isEnabled());
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    page->onCommand(32804);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");

    // A stopped refresh: empty tree, and the next refresh is not ended by the old request.
    page->cancelHandler_->cancel();
    page->onCommand(32781);
    ASSERT_TRUE(processUntil([&] { return !page->running.load(); }));
    EXPECT_EQ(page->tree_->topLevelItemCount(), 0);
    page->onCommand(32781);
    ASSERT_TRUE(processUntil([&] { return !page->running.load(); }));
    EXPECT_EQ(count(), before + 1);
}

// The List switches and Sort By Name choose and order what the shown tree
// holds at once, on the window's thread: they read no result again (a full
// list's took seconds on every switch). Here the result file is gone after
// the scan, so a tree read anew could not show the switch.
TEST(ScannerTree, ListAndSortSwitchesArrangeTheShownTreeWithoutReadingTheResult) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    auto* page = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
    ASSERT_TRUE(scanASetOfEachStatus(page, dir));
    fs::remove_all(dir / "scans");
    auto sets = [&] {
        std::vector<std::string> lines;
        for (const auto& line : treeLines(page->tree_))
            if (line.starts_with("  ") && !line.starts_with("   ")) lines.push_back(line.substr(2));
        return lines;
    };
    using Lines = std::vector<std::string>;
    const struct {
        int command;
        Lines shown;
    } steps[] = {
        {32797, {"Game [game]", "Game [game2]", "Other [other]"}},  // complete on
        {32820, {"game [Game]", "game2 [Game]", "other [Other]"}},  // by name
        {32798, {"game [Game]", "game2 [Game]"}},                   // fully missing off
        {32799, {"game [Game]"}},                                   // partly wrong off
        {32820, {"Game [game]"}},                                   // by description
        {32798, {"Game [game]", "Other [other]"}},                  // fully missing on
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        page->onCommand(step.command);
        EXPECT_FALSE(page->running.load());
        ASSERT_TRUE(processUntil([&] { return !page->running.load(); }));
        Lines shown = sets();
        std::sort(shown.begin(), shown.end());
        Lines expected = step.shown;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(shown, expected);
        // In the order asked for.
        Lines inOrder;
        for (const auto& line : sets()) inOrder.push_back(line);
        Lines sortedOrder = inOrder;
        std::stable_sort(sortedOrder.begin(), sortedOrder.end(),
                         [](const std::string& a, const std::string& b) {
                             return toLower(a.substr(0, a.find(" ["))) < toLower(b.substr(0, b.find(" [")));
                         });
        EXPECT_EQ(inOrder, sortedOrder);
    }
    // Auto Expand opens and closes the shown sets where they are, and a
    // switch after it shows them open.
    auto openSets = [&] {
        Lines open;
        QTreeWidgetItem* top = page->tree_->topLevelItem(0);
        for (int i = 0; top && i < top->childCount(); ++i)
            if (top->child(i)->isExpanded()) open.push_back(fromQ(top->child(i)->text(0)));
        return open;
    };
    const struct {
        int command;
        Lines open;
    } expandSteps[] = {
        {32807, {"Game [game]", "Other [other]"}},  // auto expand on
        {32799, {"Game [game]", "Game [game2]", "Other [other]"}},  // partly wrong on
        {32807, {}},                                // auto expand off
    };
    for (const auto& step : expandSteps) {
        SCOPED_TRACE(step.command);
        page->onCommand(step.command);
        EXPECT_FALSE(page->running.load());
        ASSERT_TRUE(processUntil([&] { return !page->running.load(); }));
        Lines open = openSets(), expected = step.open;
        std::sort(open.begin(), open.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(open, expected);
    }
    // A set's issues are under it as before.
    const auto lines = treeLines(page->tree_);
    const auto other = std::find(lines.begin(), lines.end(), "  Other [other]");
    ASSERT_NE(other, lines.end());
    ASSERT_NE(other + 1, lines.end());
    EXPECT_TRUE((other + 1)->starts_with("    missing")) << *(other + 1);
}

// With Auto Expand on, a switch puts a full list's sets into the tree a
// batch per turn of the event loop (here a row a batch); when the last is
// in, the tree is the one built in one go: the same rows, in the same order,
// open alike. A switch that comes while batches are still to come starts
// the tree over.
TEST(ScannerTree, SwitchesWithAutoExpandEndAsTheTreeBuiltInOneGo) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    auto* page = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
    ASSERT_TRUE(scanASetOfEachStatus(page, dir));
    page->tree_->batchRows = 1;
    page->tree_->batchTime = std::chrono::milliseconds(0);

    // What the old code did for each switch, on a tree of its own over a
    // copy of the page's model: the tree built anew, or opened or closed in place.
    CFastTreeCtrl reference;
    QTreeWidgetItem* referenceTop = nullptr;
    auto buildReference = [&] {
        const bool expand = page->filterMap[32807].second;
        referenceTop = showInOneGo(reference, freshCopy(page->tree_->root()), expand ? 1 : 0);
    };
    buildReference();
    const struct {
        int command;
        const char* what;
        bool inPlace;  // Auto Expand: opened or closed where the tree stands
        bool nextMidway;  // the next switch comes while this one's batches are still to come
    } steps[] = {
        {32807, "auto expand on", true, false},
        {32784, "manufacturer on", false, false},
        {32827, "roms off", false, false},
        {32797, "complete on", false, true},
        {32820, "sort by name", false, true},
        {32827, "roms on", false, false},
        {32798, "fully missing off", false, false},
        {32807, "auto expand off", true, false},
        {32784, "manufacturer off", false, false},
        {32807, "auto expand on", true, false},
        {32820, "sort by description", false, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // A set chosen before an opening in place stays chosen.
        QTreeWidgetItem* chosen = step.inPlace ? page->tree_->topLevelItem(0)->child(0) : nullptr;
        if (chosen) page->tree_->setCurrentItem(chosen);
        page->onCommand(step.command);
        if (step.nextMidway) {
            // The List and Sort switches arrange the shown model at once:
            // the turn of the switch ends with the tree not yet whole.
            EXPECT_TRUE(page->tree_->filling());
            continue;
        }
        ASSERT_TRUE(processUntil([&] { return !page->running.load() && !page->tree_->filling(); }));
        if (step.inPlace)
            openInOneGo(reference, referenceTop, page->filterMap[32807].second, 1);
        else
            buildReference();
        const auto shown = treeState(*page->tree_);
        std::string all;
        for (const auto& line : shown) all += line + "\n";
        EXPECT_EQ(shown, treeState(reference)) << all;
        EXPECT_GE(shown.size(), 3u) << all;
        if (chosen) {
            EXPECT_EQ(page->tree_->currentItem(), chosen);
        }
    }
}

TEST(ScannerTree, AnImportFromTheRebuilderNeverTurnsRemovingMatchesOn) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    auto* page = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
    auto* rebuilder = dynamic_cast<RebuilderUIDlg*>(theApp.rebuilderPage);
    ASSERT_NE(rebuilder, nullptr);
    rebuilder->source_->addEntry("/dats/r.xml");
    rebuilder->onSourceChanged();
    rebuilder->input_->setEntries({"/in"}, 0);
    rebuilder->output_->setEntries({"/out"}, 0);
    rebuilder->backup_->setEntries({"/backup/r"}, 0);
    const std::tuple<bool, bool, bool> cases[] = {{true, false, false}, {false, true, false}, {true, true, true}};
    for (const auto& [deleting, before, after] : cases) {
        rebuilder->options_->deleteInput->setChecked(deleting);
        page->modifiers_->removeMatches->setChecked(before);
        page->onCommand(32859);
        EXPECT_EQ(page->currentSource, "/dats/r.xml");
        EXPECT_EQ(page->romPaths_->getCurrent(), "/out");
        EXPECT_EQ(page->modifiers_->addPaths->getCurrent(), "/in");
        EXPECT_EQ(page->backup_->getCurrent(), "/backup/r");
        EXPECT_EQ(page->modifiers_->removeMatches->isChecked(), after);
    }
}
