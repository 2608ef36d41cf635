/*
 * Checks what happens to a profile's settings file when the profile is opened, left, refused,
 * deleted or still open at the exit. ProfileRun starts the program and a profiler page over a
 * small library, and its open() goes through the page's own double-click handler. The values then
 * pass from the file into the settingsMap of the Scanner and Rebuilder pages under the profile's
 * id, and go back to the file on the next opening, on the exit or on a direct save. The tests
 * compare both ends, reading the files with pugixml instead of the program's reader. The pages and
 * the current profile id are reached through the global theApp, so each run has to undo what it
 * put there.
 */
#include <gtest/gtest.h>

#include <QTabWidget>
#include <pugixml.hpp>

#include "gui/profiler/profile_settings.h"
#include "gui/profiler/profiler_page.h"
#include "gui/rebuilder/rebuilder_page.h"
#include "gui/scanner/option_pages.h"
#include "gui/scanner/scanner_page.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/misc_about.h"
#include "gui_support.h"
#include "profiler_support.h"

using namespace kavrin;
using namespace kavrin::test;
namespace fs = std::filesystem;

namespace {

using Items = std::vector<std::pair<std::string, int>>;

// The program with its frame, and a Profiler page over a library of two
// profiles in "arcade" and nothing else: no companion folder exists yet.
struct ProfileRun {
    // Declared first and so destroyed last: the folder outlives the frame and the profiler page
    // that work in it.
    TempDir dir;
    std::unique_ptr<StartedFrame> app;
    std::unique_ptr<ProfilerRun> profiler;
    ScannerUIDlg* scanner = nullptr;
    RebuilderUIDlg* rebuilder = nullptr;

    // The datfiles are written before the profiler run is made over their folder. A constructor
    // can't use the ASSERT macros, as they return from the function; a failed start or cast is
    // only recorded here, and tests that use the scanner page check the pointer themselves.
    ProfileRun() {
        writeFile(dir / "datfiles/arcade/a.dat", DatWithHeader("A"));
        writeFile(dir / "datfiles/arcade/b.xml", DatWithHeader("B"));
        app = std::make_unique<StartedFrame>(dir / "settings.xml");
        EXPECT_TRUE(app->started());
        scanner = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
        rebuilder = dynamic_cast<RebuilderUIDlg*>(theApp.rebuilderPage);
        profiler = std::make_unique<ProfilerRun>(dir.path());
    }
    ~ProfileRun() {
        // theApp outlives this run, so its pointer is cleared before the page goes, but only if it
        // is this run's page. The frame closes after that and then finds no dead page there.
        if (theApp.profilerPage == &page()) theApp.profilerPage = nullptr;
        profiler.reset();
        app.reset();
    }
    ProfilerUIDlg& page() const { return *profiler->page; }
    // Looked up anew at each call, because a refresh gives the entries new ids; a test that needs
    // the earlier id has to keep a copy.
    std::string id(const std::string& key) const { return profiler->byKey(key)->id; }
    fs::path settingsFile(const std::string& key) const {
        // The ending is added only where it is absent: "arcade/a.dat" gives
        // settings/arcade/a.dat.xml, while "arcade/b.xml" gives settings/arcade/b.xml.
        return dir / "settings" / (key.ends_with(".xml") ? key : key + ".xml");
    }
    // Selects the profile in its folder's list and double-clicks it.
    void open(const std::string& key) {
        // The library's only folder is the first child of the first top-level item. It is made
        // current before the rows are walked, since they are matched against this folder's
        // contents.
        QTreeWidgetItem* arcade = page().tree_->topLevelItem(0)->child(0);
        page().tree_->setCurrentItem(arcade);
        const auto& list = page().folderContents.at("arcade");
        for (int row = 0; row < page().profiles_->topLevelItemCount(); ++row) {
            QTreeWidgetItem* item = page().profiles_->topLevelItem(row);
            // Each row is set to selected or not, which also drops the selection of an earlier
            // opening. The profile is found through the index the row carries, not through the
            // row's position.
            item->setSelected(list.at(ProfilerUIDlg::profileRowIndex(item)) == id(key));
        }
        page().onProfileDoubleClick();
    }
    MainPropertySheet* sheet() const { return theApp.frame()->sheet(); }
    // Waits for a log line of the level whose message holds every part.
    bool logged(const std::string& level, const std::vector<std::string>& parts) const {
        // Events are processed between the looks at the log, so a line that arrives late is still
        // found. One message must hold all the parts. If none turns up in time, processUntil
        // records a failure itself and returns false.
        return processUntil([&] {
            for (int i = 0; i < page().log_->topLevelItemCount(); ++i) {
                const QTreeWidgetItem* row = page().log_->topLevelItem(i);
                if (fromQ(row->text(LogLevel)) != level) continue;
                const std::string message = fromQ(row->text(LogMessage));
                if (std::all_of(parts.begin(), parts.end(),
                                [&](const std::string& part) { return message.find(part) != std::string::npos; }))
                    return true;
            }
            return false;
        });
    }
};

// The items of a settings file as (name, values), in file order.
std::vector<std::pair<std::string, Items>> fileItems(const fs::path& path) {
    pugi::xml_document document;
    EXPECT_TRUE(document.load_file(path.c_str())) << path;
    std::vector<std::pair<std::string, Items>> items;
    for (const pugi::xml_node item : document.child("Profile").children("item")) {
        Items values;
        // An item without an active attribute is reported as -1, which keeps it apart from a list
        // entry marked 0.
        for (const pugi::xml_node value : item.children("item"))
            values.emplace_back(value.text().get(), value.attribute("active").as_int(-1));
        // An item without child items counts as a single value, its own text. An empty item
        // therefore reads as one empty value with -1, not as an empty list.
        if (!item.child("item")) values.emplace_back(item.text().get(), item.attribute("active").as_int(-1));
        items.emplace_back(item.attribute("name").value(), values);
    }
    return items;
}

Items itemsOf(const std::vector<std::pair<std::string, Items>>& items, const std::string& key) {
    for (const auto& [name, values] : items)
        if (name == key) return values;
    // A missing key is a failure of its own, so the empty result can't be mistaken for an item
    // that is there.
    ADD_FAILURE() << key << " missing";
    return {};
}

}  // namespace

TEST(ProfileSettings, KeysGoToTheirPageAndActiveFlagsReadAsNumbers) {
    TempDir dir;
    writeFile(dir / "p.xml", R"(<?xml version="1.0"?>
<Profile>
  <item name="Scanner">s7</item>
  <item name="Scanne">r6</item>
  <item name="Scanner/mode" active="2">merged</item>
  <item name="scanner/x" active="">low</item>
  <item name="Rebuilder/input" active="x"><item active="1">in1</item><item>in2</item></item>
  <item name="Scanner/rompaths"/>
  <item>nameless</item>
  <other name="Scanner/skipped">no</other>
</Profile>)");
    // Names starting with exactly "Scanner" land in the first map. The rest go to the second,
    // including "Scanne", the lower-case "scanner/x" and an item with no name. An active value
    // that is empty or no number reads as -1, just like a missing one.
    PageEntry scanner;
    PageEntry rebuilder;
    std::string reason;
    ASSERT_TRUE(readProfileSettings(dir / "p.xml", scanner, rebuilder, reason)) << reason;
    const struct {
        const PageEntry* page;
        const char* key;
        Items values;
    } cases[] = {
        {&scanner, "Scanner", {{"s7", -1}}},
        {&rebuilder, "Scanne", {{"r6", -1}}},
        {&scanner, "Scanner/mode", {{"merged", 2}}},
        {&rebuilder, "scanner/x", {{"low", -1}}},
        {&rebuilder, "Rebuilder/input", {{"in1", 1}, {"in2", -1}}},
        {&scanner, "Scanner/rompaths", {{"", -1}}},
        {&rebuilder, "", {{"nameless", -1}}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.page->contains(c.key)) << c.key;
        EXPECT_EQ(c.page->at(c.key), c.values) << c.key;
    }
    // Seven items give seven keys over both maps, so the element that isn't called item has left
    // no entry behind.
    EXPECT_EQ(scanner.size() + rebuilder.size(), std::size(cases));

    // A file that does not parse changes nothing and says why.
    writeFile(dir / "bad.xml", "<Profile><item name=");
    EXPECT_FALSE(readProfileSettings(dir / "bad.xml", scanner, rebuilder, reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(scanner.size() + rebuilder.size(), std::size(cases));
}

TEST(ProfileSettings, FirstOpeningMakesTheFoldersAndTheTemplateAndKeepsOtherSources) {
    ProfileRun run;
    ASSERT_NE(run.scanner, nullptr);
    // Settings of other sources the two pages hold already.
    const PageEntry otherScanner{{"Scanner/rompaths", {{"/roms/x", 1}}}, {"Scanner/mode", {{"merged", -1}}}};
    const PageEntry otherRebuilder{{"Rebuilder/output", {{"/out", 1}}}};
    run.scanner->settingsMap["/dats/x.xml"] = otherScanner;
    run.rebuilder->settingsMap["/dats/x.xml"] = otherRebuilder;
    // Another tab is brought to the front, so that the later check of the current page proves the
    // opening switched it.
    run.sheet()->setCurrentIndex(2);

    run.open("arcade/a.dat");
    const std::string id = run.id("arcade/a.dat");
    EXPECT_EQ(theApp.currentProfileId, id);
    for (const char* folder : {"settings", "scans", "exports", "fixdats"})
        EXPECT_TRUE(fs::is_directory(run.dir / folder / "arcade")) << folder;
    const auto items = fileItems(run.settingsFile("arcade/a.dat"));
    // Asserted before the loop, which indexes the template by the position in the file: order,
    // names and values must all agree, and a new file carries no active flags.
    ASSERT_EQ(items.size(), profileTemplate().size());
    ASSERT_EQ(items.size(), 87u);
    for (std::size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(items[i], std::make_pair(profileTemplate()[i].first, Items{{profileTemplate()[i].second, -1}}));
    // Of the 87 items 47 belong to the Scanner page, which leaves 40 for the Rebuilder page.
    EXPECT_EQ(std::count_if(items.begin(), items.end(), [](const auto& item) { return isScannerKey(item.first); }), 47);
    EXPECT_EQ(items.front().first, "Scanner/UI/tree/show_complete");
    EXPECT_EQ(items.back(), std::make_pair(std::string("Rebuilder/slHash"), Items{{"", -1}}));

    // The pages show the profile's values under its id.
    EXPECT_EQ(run.scanner->currentSource, id);
    EXPECT_EQ(run.rebuilder->currentSource, id);
    EXPECT_EQ(run.scanner->options_->mode->getCurrent(), "split");
    EXPECT_EQ(run.scanner->misc_->logLevel->getCurrent(), "info");
    EXPECT_EQ(run.scanner->chd_->chdVersion->getCurrent(), "5");
    EXPECT_EQ(run.scanner->romPaths_->getCurrent(), "");
    EXPECT_EQ(run.scanner->settingsMap.at(id).at("Scanner/mode"), (Items{{"split", -1}}));
    EXPECT_EQ(run.rebuilder->settingsMap.at(id).at("Rebuilder/links"), (Items{{"none", -1}}));
    EXPECT_EQ(run.sheet()->currentPage(), theApp.scannerPage);
    EXPECT_EQ(run.profiler->byKey("arcade/a.dat")->status, 1);

    // Every other source keeps its settings, through a second opening too.
    run.open("arcade/b.xml");
    EXPECT_EQ(theApp.currentProfileId, run.id("arcade/b.xml"));
    EXPECT_TRUE(fs::is_regular_file(run.settingsFile("arcade/b.xml")));
    EXPECT_EQ(run.scanner->settingsMap.at("/dats/x.xml"), otherScanner);
    EXPECT_EQ(run.rebuilder->settingsMap.at("/dats/x.xml"), otherRebuilder);
    // The first profile's values stay in the map under its id after the second one has been
    // opened.
    EXPECT_TRUE(run.scanner->settingsMap.contains(id));
    // The opening must leave the page's running flag down, or later library work would be refused
    // as busy.
    EXPECT_EQ(run.page().running.load(), false);
}

TEST(ProfileSettings, ListsRoundTripWithTheirFlagsAndAnEmptyListAsOneEmptyValue) {
    ProfileRun run;
    ASSERT_NE(run.scanner, nullptr);
    run.open("arcade/a.dat");
    // The second argument is the index of the active entry. With index 1 the file gets 0 for
    // "/roms/one" and 1 for "/roms/two"; -1 goes with the empty list.
    run.scanner->romPaths_->setEntries({"/roms/one", "/roms/two"}, 1);
    run.scanner->backup_->setEntries({}, -1);
    run.scanner->options_->mode->select("merged", true);

    // Opening another profile writes the open one back first.
    run.open("arcade/b.xml");
    const auto items = fileItems(run.settingsFile("arcade/a.dat"));
    EXPECT_EQ(itemsOf(items, "Scanner/rompaths"), (Items{{"/roms/one", 0}, {"/roms/two", 1}}));
    EXPECT_EQ(itemsOf(items, "Scanner/mode"), (Items{{"merged", -1}}));
    pugi::xml_document document;
    ASSERT_TRUE(document.load_file(run.settingsFile("arcade/a.dat").c_str()));
    // Looked at as a raw node, because fileItems gives the same result for an empty item and for
    // one holding a single empty child.
    const pugi::xml_node backup = document.child("Profile").find_child_by_attribute("item", "name", "Scanner/backup");
    ASSERT_TRUE(backup);
    EXPECT_FALSE(backup.first_child()) << "an empty list is an item without text or children";
    EXPECT_EQ(std::string(backup.attribute("active").value()), "");

    run.open("arcade/a.dat");
    const std::string id = run.id("arcade/a.dat");
    EXPECT_EQ(run.scanner->settingsMap.at(id).at("Scanner/rompaths"), (Items{{"/roms/one", 0}, {"/roms/two", 1}}));
    // The empty list doesn't come back as no values but as one empty value with -1, the same form
    // an untouched template item has.
    EXPECT_EQ(run.scanner->settingsMap.at(id).at("Scanner/backup"), (Items{{"", -1}}));
    EXPECT_EQ(run.scanner->romPaths_->getCurrent(), "/roms/two");
    EXPECT_EQ(run.scanner->options_->mode->getCurrent(), "merged");
}

TEST(ProfileSettings, OpeningTheOpenProfileOnlySwitchesTheSheet) {
    ProfileRun run;
    run.open("arcade/a.dat");
    const fs::path file = run.settingsFile("arcade/a.dat");
    // This text is no settings file, so any write would replace it. Finding it unchanged shows
    // that opening the same profile again doesn't save it first.
    writeFile(file, "left as it is");
    run.sheet()->setCurrentIndex(2);
    run.open("arcade/a.dat");
    EXPECT_EQ(run.sheet()->currentPage(), theApp.scannerPage);
    EXPECT_EQ(readFile(file), "left as it is");
    EXPECT_EQ(theApp.currentProfileId, run.id("arcade/a.dat"));
}

TEST(ProfileSettings, AnUnreadableOrUnwritableSettingsFileKeepsTheOpenProfile) {
    ProfileRun run;
    ASSERT_NE(run.scanner, nullptr);
    run.open("arcade/a.dat");
    const std::string openId = run.id("arcade/a.dat");

    // b's file does not parse: a stays open, b's file stays as it was.
    const fs::path bFile = run.settingsFile("arcade/b.xml");
    writeFile(bFile, "<Profile><item");
    // The sheet is put on another tab so that a refused opening can be seen to leave it there.
    run.sheet()->setCurrentIndex(2);
    run.open("arcade/b.xml");
    EXPECT_TRUE(run.logged("error", {"can't read", bFile.string()}));
    EXPECT_EQ(theApp.currentProfileId, openId);
    EXPECT_EQ(run.scanner->currentSource, openId);
    EXPECT_EQ(readFile(bFile), "<Profile><item");
    EXPECT_EQ(run.sheet()->currentIndex(), 2);

    // a's file can't be written: b is not opened, and the log says why.
    fs::remove(bFile);
    const fs::path aFile = run.settingsFile("arcade/a.dat");
    fs::remove(aFile);
    // A folder with something in it takes the file's place. It can be neither opened for writing
    // nor replaced by a file, which makes the save fail whatever rights the tests run with.
    fs::create_directories(aFile / "in the way");
    run.open("arcade/b.xml");
    EXPECT_TRUE(run.logged("error", {"can't write", aFile.string()}));
    EXPECT_TRUE(run.logged("error", {"was not opened"}));
    EXPECT_EQ(theApp.currentProfileId, openId);
    EXPECT_FALSE(fs::exists(bFile));

    // A busy library, or a scan or rebuild under way, refuses the opening.
    fs::remove_all(aFile);
    const struct {
        std::atomic<bool>* flag;
        const char* message;
    } refusals[] = {{&run.page().running, LibraryBusyMessage},
                    {&run.scanner->running, "while a scan or a rebuild is running"},
                    {&run.rebuilder->running, "while a scan or a rebuild is running"}};
    for (const auto& refusal : refusals) {
        // The log is emptied for each case: the last two expect the same message, and the line of
        // one would otherwise satisfy the wait of the next.
        run.page().log_->deleteAllItems();
        *refusal.flag = true;
        run.open("arcade/b.xml");
        EXPECT_TRUE(run.logged("warning", {refusal.message})) << refusal.message;
        EXPECT_EQ(theApp.currentProfileId, openId);
        EXPECT_FALSE(fs::exists(bFile));
        *refusal.flag = false;
    }
}

TEST(ProfileSettings, TheExitWritesTheOpenProfileAlsoAfterARefresh) {
    ProfileRun run;
    ASSERT_NE(run.scanner, nullptr);
    // The program's exit is tested here, so this run's page is made the one theApp knows before
    // the frame closes. ProfileRun's destructor takes the pointer back.
    theApp.profilerPage = &run.page();
    run.open("arcade/a.dat");
    // A refresh gives every entry a new id; the open profile is still a.dat.
    run.profiler->refreshAgain();
    // theApp still holds the id from before the refresh, which no longer matches the entry of
    // a.dat. The save at the exit must reach the right file all the same.
    EXPECT_NE(run.id("arcade/a.dat"), theApp.currentProfileId);
    run.scanner->options_->mode->select("merged", true);
    run.rebuilder->output_->setEntries({"/out"}, 0);
    ASSERT_TRUE(run.app->close());
    const auto items = fileItems(run.settingsFile("arcade/a.dat"));
    EXPECT_EQ(itemsOf(items, "Scanner/mode"), (Items{{"merged", -1}}));
    EXPECT_EQ(itemsOf(items, "Rebuilder/output"), (Items{{"/out", 1}}));
    // The profile b was never opened, so the exit has no reason to make a file for it.
    EXPECT_FALSE(fs::exists(run.settingsFile("arcade/b.xml")));
}

TEST(ProfileSettings, APageThatMovedToAnotherSourceLeavesTheProfilesValues) {
    ProfileRun run;
    ASSERT_NE(run.scanner, nullptr);
    run.open("arcade/a.dat");
    // Both pages are changed while they show the profile; only the Rebuilder's change is expected
    // to reach the file, since its page is still there at the save.
    run.scanner->options_->mode->select("merged", true);
    run.rebuilder->output_->setEntries({"/out"}, 0);
    // The Scanner page goes to a datfile of its own; the Rebuilder page stays.
    run.scanner->source_->addEntry((run.dir / "other.xml").string());
    run.scanner->onSourceChanged();
    // This value belongs to the other datfile. It must not slip into the profile's file just
    // because the page shows it during the save.
    run.scanner->options_->mode->select("non-merged", true);
    // The page's stored values for the profile are dropped as well, so the save has nothing to
    // take the Scanner's part from but the file itself.
    run.scanner->settingsMap.erase(theApp.currentProfileId);
    ASSERT_TRUE(run.page().saveOpenProfileSettings());
    const auto items = fileItems(run.settingsFile("arcade/a.dat"));
    // The Scanner's part stays as the file had it; the Rebuilder's is written.
    EXPECT_EQ(itemsOf(items, "Scanner/mode"), (Items{{"split", -1}}));
    EXPECT_EQ(itemsOf(items, "Rebuilder/output"), (Items{{"/out", 1}}));
}

TEST(ProfileSettings, ADeletedOpenProfileGetsNoSettingsFileAgain) {
    ProfileRun run;
    ASSERT_NE(run.scanner, nullptr);
    theApp.profilerPage = &run.page();
    run.open("arcade/a.dat");
    const fs::path aFile = run.settingsFile("arcade/a.dat");
    ASSERT_TRUE(fs::exists(aFile));
    // Deleted with its companions (a.dat's row is still selected), then a refresh.
    messageBoxes().answer = true;
    // The deletion runs between beginLibraryChange and endLibraryChange. If the first returns
    // false the library isn't free, and the test stops before it touches any file.
    ASSERT_TRUE(run.page().beginLibraryChange());
    run.page().deleteEntries(run.page().getCaretFolderEntry(), run.page().getSelectedProfiles(), false);
    run.page().endLibraryChange();
    ASSERT_FALSE(fs::exists(run.dir / "datfiles/arcade/a.dat"));
    ASSERT_FALSE(fs::exists(aFile));
    run.profiler->refreshAgain();

    // Opening a profile normally saves the one that was open. Here that one is deleted, and saving
    // it would bring back a settings file without a datfile.
    run.open("arcade/b.xml");
    EXPECT_EQ(theApp.currentProfileId, run.id("arcade/b.xml"));
    EXPECT_FALSE(fs::exists(aFile));
    // The exit is the other moment that saves: it must write b, the profile now open, and still
    // leave a's file gone.
    ASSERT_TRUE(run.app->close());
    EXPECT_FALSE(fs::exists(aFile));
    EXPECT_TRUE(fs::exists(run.settingsFile("arcade/b.xml")));
}
