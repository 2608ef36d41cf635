/*
 * Runs the Profiler's library functions and its page against small datfiles written to a temporary
 * folder. The library tests and the header test call the functions directly on DirFile entries.
 * The page tests need a StartedFrame first and then a ProfilerRun, whose constructor returns once
 * the first refresh has ended, so entries, maps and widgets can be read straight away. State
 * passes from one page to the next through profiles.xml and globalSettings, which is why several
 * tests end one page, change the files and start a second. The counter headersRead shows whether a
 * header came from its file or from the cache.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <regex>
#include <unistd.h>
#include <unordered_set>

#include "foundation/settings/settings.h"
#include "gui/profiler/library.h"
#include "gui/profiler/profiler_page.h"
#include "gui_support.h"
#include "profiler_support.h"

using namespace kavrin;
using namespace kavrin::test;
namespace fs = std::filesystem;



TEST(ProfilerLibrary, KeysIdsAndTheCacheRoundTrip) {
    TempDir dir;
    const fs::path root = dir / "datfiles";
    // The text DatWithHeader returns lasts only until its next call on the same thread, so it is
    // written out at once and never held.
    writeFile(root / "arcade/mame.xml", DatWithHeader("MAME"));
    writeFile(root / "arcade/mame.dat", "x");
    writeFile(root / "top.dat", "no header");
    fs::create_directories(root / "empty");
    auto folder = std::make_shared<DirFile>(fs::directory_entry(root / "arcade"));
    auto mame = std::make_shared<DirFile>(fs::directory_entry(root / "arcade/mame.xml"));
    mame->datName = "MAME";
    mame->datVersion = "1.2";
    mame->status = 1;
    auto top = std::make_shared<DirFile>(fs::directory_entry(root / "top.dat"));
    top->datVersion = "lost without a name";
    auto gone = std::make_shared<DirFile>(fs::directory_entry(root / "empty"));
    // Marks the entry as one to leave out of the saved cache. It stands for the folder "empty",
    // whose name must then appear nowhere in the file.
    gone->cached = false;

    // A key is the path below the library root with its extension kept, so mame.xml and mame.dat
    // in one folder get different keys. The root itself has the empty key.
    const std::pair<DirFilePtr, std::string> keys[] = {
        {folder, "arcade"},
        {mame, "arcade/mame.xml"},
        {std::make_shared<DirFile>(fs::directory_entry(root / "arcade/mame.dat")), "arcade/mame.dat"},
        {top, "top.dat"},
        {std::make_shared<DirFile>(fs::directory_entry(root)), ""}};
    for (const auto& [entry, key] : keys) EXPECT_EQ(libraryEntryKey(root, *entry), key) << entry->path;

    // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    EXPECT_TRUE(std::regex_match(mame->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << mame->id;
    EXPECT_NE(mame->id, top->id);
    EXPECT_TRUE(std::regex_match(mame->date, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << mame->date;
    // The text "no header" is 9 bytes long, while a folder counts as size 0.
    EXPECT_EQ(top->size, 9u);
    EXPECT_EQ(folder->size, 0u);

    const fs::path cacheFile = dir / "profiles.xml";
    ASSERT_TRUE(saveProfilesCache(cacheFile, root, {folder, mame, top, gone}));
    const auto read = readProfilesCache(cacheFile, root);
    // Four entries go in and two come back, the datfiles in the order they were given. The folder
    // is not among them, and neither is the entry with cached set to false.
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0]->path, mame->path);
    EXPECT_EQ(read[0]->date, mame->date);
    EXPECT_EQ(read[0]->size, mame->size);
    EXPECT_EQ(read[0]->datName, "MAME");
    EXPECT_EQ(read[0]->datVersion, "1.2");
    EXPECT_EQ(read[0]->status, 1);
    // Ids are not kept in the cache: reading makes new ones. Whatever has to outlive a page must
    // therefore be found by key or path, not by id.
    EXPECT_NE(read[0]->id, mame->id);
    EXPECT_EQ(read[1]->path, top->path);
    EXPECT_EQ(read[1]->datVersion, "");  // header texts are kept only with a name
    EXPECT_EQ(readFile(cacheFile).find("empty"), std::string::npos);

    // An empty library is the bare root; a broken cache is an empty one.
    ASSERT_TRUE(saveProfilesCache(cacheFile, root, {}));
    pugi::xml_document document;
    ASSERT_TRUE(document.load_file(cacheFile.c_str()));
    EXPECT_STREQ(document.document_element().name(), "DatFiles");
    EXPECT_FALSE(document.document_element().first_child());
    // Cut off in the middle of a tag, so the XML does not parse. Like a missing file, it gives an
    // empty list and not a failure.
    writeFile(cacheFile, "<DatFiles><File");
    EXPECT_TRUE(readProfilesCache(cacheFile, root).empty());
    EXPECT_TRUE(readProfilesCache(dir / "missing.xml", root).empty());
}

// Every refresh gives every entry a new id; the maps keyed by id need them
// all distinct, also in a library far larger than any real one.
TEST(ProfilerLibrary, IdsDoNotRepeat) {
    std::unordered_set<std::string> ids;
    constexpr int Count = 200000;
    for (int i = 0; i < Count; ++i) ids.insert(makeEntryId());
    // A set drops duplicates, so its size equals Count only if every single id was new.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(Count));
}

TEST(ProfilerPage, StartsOnItsOwnLoadsTheLibraryAndReadsOnlyChangedHeaders) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    EXPECT_EQ(theApp.profilerPage, nullptr);  // not a tab of the frame
    // Has to be set before the page is made, as the widths are expected right after its start. The
    // "x" is no number, so column 1 falls back to 52, while column 0 takes the 200; both are
    // scaled by the screen's DPI.
    globalSettings->setList("Profiler/UI/profiles/colwidth", {{"200", "x", "90"}, -1});
    writeFile(dir / "datfiles/arcade/mame.xml", DatWithHeader("MAME"));
    writeFile(dir / "datfiles/home/nes.dat", DatWithHeader("NES"));
    writeFile(dir / "datfiles/readme.txt", "not a datfile");
    {
        // The inner scope ends this page before its cache is used again. The ProfilerRun
        // destructor waits for a running refresh to stop before the page is destroyed.
        ProfilerRun p(dir.path());
        ProfilerUIDlg& page = *p.page;
        EXPECT_EQ(page.datfilesRoot, dir / "datfiles");
        EXPECT_EQ(page.iconIndex.at("file_black"), 9);
        EXPECT_EQ(page.profiles_->headerItem()->text(1), "Version");
        EXPECT_EQ(page.profiles_->columnWidth(0), scaledByDpi(200));
        EXPECT_EQ(page.profiles_->columnWidth(1), scaledByDpi(52));
        // One read for each of the two datfiles; readme.txt is not counted.
        EXPECT_EQ(page.headersRead.load(), 2);
        EXPECT_EQ(page.entries.size(), 4u);  // two folders, two datfiles
        EXPECT_EQ(p.byKey("arcade/mame.xml")->datName, "MAME");
        EXPECT_EQ(p.byKey("home/nes.dat")->datDescription, "All of it");
        EXPECT_EQ(page.folderContents.at("home").size(), 1u);
        // A status of 1 is set by hand as a marker: after the next start it is still there on an
        // entry taken from the cache and back to 0 on one read anew.
        p.byKey("arcade/mame.xml")->status = 1;
        p.byKey("home/nes.dat")->status = 1;
        ASSERT_TRUE(page.saveState());
    }
    ASSERT_TRUE(fs::exists(dir / "profiles.xml"));
    // The unusable "x" has been replaced by the width in use, stored unscaled as 52.
    EXPECT_EQ(globalSettings->getList("Profiler/UI/profiles/colwidth").first.at(1), "52");

    // Unchanged files take the cache; a changed one is read again and loses its status.
    writeFile(dir / "datfiles/home/nes.dat", DatWithHeader("NES 2"));
    ProfilerRun p(dir.path());
    EXPECT_EQ(p.page->headersRead.load(), 1);
    EXPECT_EQ(p.byKey("arcade/mame.xml")->status, 1);
    EXPECT_EQ(p.byKey("home/nes.dat")->status, 0);
    EXPECT_EQ(p.byKey("home/nes.dat")->datName, "NES 2");
    // Clears the log and headersRead before it refreshes, so the count below belongs to this
    // refresh alone.
    p.refreshAgain();
    // Nothing saved in between: the old cache again, which still differs for nes.
    EXPECT_EQ(p.page->headersRead.load(), 1);
}

TEST(ProfilerPage, FolderTreeListAndCompanionPaths) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    writeFile(dir / "datfiles/arcade/mame.xml", DatWithHeader("MAME"));
    writeFile(dir / "datfiles/arcade/mame.dat", DatWithHeader("MAME dat"));
    writeFile(dir / "datfiles/arcade/old/a.xml", DatWithHeader("A"));
    writeFile(dir / "datfiles/top.dat", DatWithHeader("Top"));
    ProfilerRun p(dir.path());
    ProfilerUIDlg& page = *p.page;

    // The root "Profiles" is selected and shows the top level's profile.
    QTreeWidgetItem* root = page.tree_->topLevelItem(0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->text(0), "Profiles");
    EXPECT_EQ(page.tree_->currentItem(), root);
    // Only top.dat lies directly in the library; profiles in subfolders are not listed for the
    // root.
    ASSERT_EQ(page.profiles_->topLevelItemCount(), 1);
    // The root item stands for no entry, so callers have to expect null while it is selected.
    EXPECT_EQ(page.getCaretFolderEntry(), nullptr);

    // A folder item carries its folder's id; both files of one name are profiles of their own.
    ASSERT_EQ(root->childCount(), 1);
    QTreeWidgetItem* arcade = root->child(0);
    EXPECT_EQ(page.tree_->getItemInfo(arcade)->name, page.idByKey.at("arcade"));
    page.tree_->setCurrentItem(arcade);
    EXPECT_EQ(page.getCaretFolderEntry(), p.byKey("arcade"));
    // mame.xml and mame.dat; a.xml in arcade/old is not listed with its parent folder.
    ASSERT_EQ(page.profiles_->topLevelItemCount(), 2);
    page.profiles_->topLevelItem(0)->setSelected(true);
    page.profiles_->topLevelItem(1)->setSelected(true);
    const auto selected = page.getSelectedProfiles();
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_NE(selected[0], selected[1]);

    const fs::path library = dir / "datfiles";
    // The four paths come in a fixed order: settings, scans, exports, fixdats. The settings file
    // adds .xml to the full file name, giving mame.dat.xml, so the .dat part stays visible beside
    // mame.xml. A folder keeps its bare name in each place.
    const auto dat = page.companionPaths(library / "arcade/mame.dat");
    const auto xml = page.companionPaths(library / "arcade/mame.xml");
    ASSERT_EQ(dat.size(), 4u);
    EXPECT_EQ(dat[0], dir / "settings/arcade/mame.dat.xml");
    EXPECT_EQ(xml[1], dir / "scans/arcade/mame.xml");
    EXPECT_EQ(page.companionPaths(library / "arcade")[3], dir / "fixdats/arcade");
    // A path outside the library has no companions, and neither has the library root itself.
    EXPECT_TRUE(page.companionPaths(dir / "elsewhere.dat").empty());
    EXPECT_TRUE(page.companionPaths(library).empty());
    // Pairs the old and new companion by position, index 2 being exports. Neither arcade's
    // companions nor the folder "home" exist on disk here: the paths are worked out from the names
    // alone.
    const auto pairs = page.companionPathPairs(library / "arcade", library / "home");
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[2], std::make_pair(dir / "exports/arcade", dir / "exports/home"));

    // One change at a time.
    ASSERT_TRUE(page.beginLibraryChange());
    EXPECT_FALSE(page.tree_->isEnabled());
    EXPECT_FALSE(page.beginLibraryChange());
    page.endLibraryChange();
    EXPECT_TRUE(page.refresh_->isEnabled());
}

TEST(ProfilerRefresh, HeaderTextsFromHeaderRootOrFileName) {
    TempDir dir;
    // The file name is test input too, as it supplies the texts when the content has none.
    struct Case {
        const char* file;
        const char* content;
        const char* name;
        const char* description;
        const char* version;
    };
    // A header, once present, is the only source: with just a version in it, the name stays empty.
    // Without one, a softwarelist gives its name and description but no version, even with "2.0"
    // in the description. A mame root gives its build text, with the version cut at the blank:
    // "0.262 (mame0262)" becomes "0.262". Otherwise the file name without extension serves. A
    // version there needs a number standing apart, so "mame0262" has none; "v1.2.3-4b" stops at
    // v1.2.3, and "10,2" wins over the later 3.
    const Case cases[] = {
        {"h.xml", "<datafile><header><name>N</name><description>D 9</description><version>V</version></header></datafile>",
         "N", "D 9", "V"},
        // The header wins over the root's own texts, whatever the root.
        {"hm.xml", "<mame build=\"0.1\"><header><name>N</name></header></mame>", "N", "", ""},
        {"hs.xml", "<softwarelist name=\"s\" description=\"S\"><header><version>2</version></header></softwarelist>",
         "", "", "2"},
        {"sl.xml", "<!DOCTYPE softwarelist><softwarelist name=\"nes\" description=\"NES 2.0 carts\"/>", "nes",
         "NES 2.0 carts", ""},
        {"m.xml", "<mame build=\"0.262 (mame0262)\"><machine name=\"a\"/></mame>", "0.262 (mame0262)",
         "0.262 (mame0262)", "0.262"},
        {"Arcade Pack 7.xml", "<datafile/>", "Arcade Pack 7", "Arcade Pack 7", "7"},
        {"mame0262.xml", "<datafile/>", "mame0262", "mame0262", ""},
        {"Set v1.2.3-4b.dat", "<x/>", "Set v1.2.3-4b", "Set v1.2.3-4b", "v1.2.3"},
        {"Pack 10,2 and 3.dat", "<x/>", "Pack 10,2 and 3", "Pack 10,2 and 3", "10,2"},
    };
    for (const Case& c : cases) {
        writeFile(dir / c.file, c.content);
        auto entry = std::make_shared<DirFile>(fs::directory_entry(dir / c.file));
        ASSERT_TRUE(ProfilerUIDlg::readDatfileHeader(entry)) << c.file;
        EXPECT_EQ(entry->datName, c.name) << c.file;
        EXPECT_EQ(entry->datDescription, c.description) << c.file;
        EXPECT_EQ(entry->datVersion, c.version) << c.file;
    }
    // A file that does not parse keeps what the entry had.
    writeFile(dir / "broken.dat", "<datafile><header>");
    auto broken = std::make_shared<DirFile>(fs::directory_entry(dir / "broken.dat"));
    broken->datName = "kept";
    EXPECT_FALSE(ProfilerUIDlg::readDatfileHeader(broken));
    EXPECT_EQ(broken->datName, "kept");
}

TEST(ProfilerRefresh, TakesDatfilesInPathOrderAndCreatesAMissingLibrary) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    {
        // A fresh install: the library folder is made, the tree has only its root.
        ProfilerRun p(dir.path());
        EXPECT_TRUE(fs::is_directory(dir / "datfiles"));
        ASSERT_EQ(p.page->tree_->topLevelItemCount(), 1);
        EXPECT_EQ(p.page->tree_->topLevelItem(0)->childCount(), 0);
        EXPECT_EQ(p.page->profiles_->topLevelItemCount(), 0);
        EXPECT_EQ(p.page->refresh_->text(), "&Refresh");
        EXPECT_TRUE(p.page->refresh_->isEnabled());
    }
    // In a plain string sort the blank comes before the slash, so "a b.dat" would fall between "a"
    // and "a/c" and part the folder from its contents.
    writeFile(dir / "datfiles/a b.dat", DatWithHeader("space"));
    // Extensions count in any mix of case, so z.XML and y.Dat are taken, while the .zip and .txt
    // files below are not.
    writeFile(dir / "datfiles/a/z.XML", DatWithHeader("upper"));
    writeFile(dir / "datfiles/a/y.Dat", DatWithHeader("mixed"));
    writeFile(dir / "datfiles/a/sets.zip", "PK");
    writeFile(dir / "datfiles/a/readme.txt", "text");
    fs::create_directories(dir / "datfiles/a/c");
    // The work folder of an add run that was killed holds only copies.
    writeFile(dir / "datfiles/a/.kavrin-add-1234/left.dat", DatWithHeader("copy"));
    ProfilerRun p(dir.path());
    std::vector<std::string> keys;
    for (const auto& entry : p.page->entries) keys.push_back(p.page->entryKey(entry));
    // A folder's contents follow it directly, before "a b".
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "a/c", "a/y.Dat", "a/z.XML", "a b.dat"}));
    // Counts the datfiles directly in the folder; the subfolder a/c is not one of them but has an
    // empty list of its own. The empty key holds the top level.
    EXPECT_EQ(p.page->folderContents.at("a").size(), 2u);
    EXPECT_TRUE(p.page->folderContents.at("a/c").empty());
    EXPECT_EQ(p.page->folderContents.at("").size(), 1u);
    EXPECT_EQ(p.page->keyById.size(), 5u);
}

// A part of the library that can't be read (a link whose target went away,
// a folder denied to us) is skipped; the rest keeps its cached headers.
TEST(ProfilerRefresh, AFailedEntryIsSkippedAndTheWalkGoesOn) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    const fs::path library = dir / "datfiles";
    // Each datfile carries its own key as header name, so one comparison further down shows that
    // every entry got its own header back.
    for (const char* name : {"a/one.dat", "a/two.dat", "b/three.xml", "c/four.xml", "five.dat"})
        writeFile(library / name, DatWithHeader(name));
    {
        ProfilerRun p(dir.path());
        EXPECT_EQ(p.page->headersRead.load(), 5);
        ASSERT_TRUE(p.page->saveState());
    }
    // Links can be made to targets that do not exist. The names put a failure first at the top
    // level and in a and b, and last in c, so the walk has to go on from either end of a folder.
    for (const char* name : {"0-gone.dat", "a/1-gone.dat", "b/gone.xml", "c/z-gone.xml"})
        fs::create_symlink(dir / "nowhere" / name, library / name);
    // Permission bits do not stop root from reading a folder, so the denied folder is tried only
    // as another user.
    const bool rootUser = ::geteuid() == 0;
    if (!rootUser) {
        fs::create_directories(library / "denied");
        fs::permissions(library / "denied", fs::perms::none);
    }
    {
        ProfilerRun p(dir.path());
        ProfilerUIDlg& page = *p.page;
        std::vector<std::string> failures;
        for (const auto& text : logMessages(page))
            if (text.starts_with("analyzing datfiles path ")) failures.push_back(text);
        // One message for each dead link. The denied folder adds none of this kind, so the number
        // is the same with and without root.
        EXPECT_EQ(failures.size(), 4u);
        for (const auto& text : failures) EXPECT_NE(text.find("gone"), std::string::npos) << text;
        for (const char* key : {"a/one.dat", "a/two.dat", "b/three.xml", "c/four.xml", "five.dat"})
            EXPECT_EQ(p.byKey(key)->datName, key);
        EXPECT_EQ(page.headersRead.load(), 0);  // all from the cache
        ASSERT_TRUE(page.saveState());
    }
    // A refresh that met failures must not save a shorter cache, or the next start would have to
    // read the dropped headers again.
    for (const char* name : {"one.dat", "two.dat", "three.xml", "four.xml", "five.dat"})
        EXPECT_NE(readFile(dir / "profiles.xml").find(std::string("name=\"") + name), std::string::npos) << name;
    // Gives access back, since deleting a folder tree has to open each folder in it.
    if (!rootUser) fs::permissions(library / "denied", fs::perms::owner_all);
}

// Makes the README's picture: KAVRIN_SCREENSHOT=file with
// --gtest_also_run_disabled_tests --gtest_filter=*PictureAfterARefresh.
TEST(ProfilerPage, DISABLED_PictureAfterARefresh) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    const fs::path library = dir / "datfiles";
    // The texts go into the XML unescaped, so they must not contain & or <.
    auto dat = [&](const std::string& file, const std::string& description, const std::string& version) {
        writeFile(library / file, "<datafile><header><name>x</name><description>" + description +
                                      "</description><version>" + version + "</version></header></datafile>");
    };
    dat("arcade/mame.xml", "Arcade machines", "0.262");
    dat("arcade/mame-chd.dat", "Arcade machines (CHDs)", "0.262");
    dat("arcade/fba.dat", "Final arcade pack", "1.0.0.3");
    dat("arcade/old/mame0250.xml", "Arcade machines (old)", "0.250");
    dat("consoles/nes.dat", "Nintendo - NES cartridges", "20240115");
    dat("consoles/snes.dat", "Nintendo - SNES cartridges", "20240115");
    dat("computers/c64.xml", "Commodore 64 tapes", "2.1");
    writeFile(library / "Arcade Pack 7.xml", "<datafile/>");
    ProfilerRun p(dir.path());
    ProfilerUIDlg& page = *p.page;
    page.resize(1000, 720);
    page.show();
    QTreeWidgetItem* root = page.tree_->topLevelItem(0);
    ASSERT_NE(root, nullptr);
    for (int i = 0; i < root->childCount(); ++i) root->child(i)->setExpanded(true);
    // Making the folder current fills the profile list, so this has to come before the first
    // profile is selected.
    page.tree_->setCurrentItem(root->child(0));
    page.profiles_->topLevelItem(0)->setSelected(true);
    processEvents();
    // Without the variable the page is still built and shown, but no picture is written.
    const QString file = qEnvironmentVariable("KAVRIN_SCREENSHOT");
    if (!file.isEmpty()) {
        // On an X server, what it shows of the window once drawn.
        QElapsedTimer drawn;
        // Events are handled for half a second instead of sleeping, because the window is drawn
        // only while they run.
        drawn.start();
        while (drawn.elapsed() < 500) processEvents();
        // grabWindow copies what the screen shows, which is why the wait comes first; on other
        // platforms grab has the widget draw itself into a picture.
        const QPixmap picture = QGuiApplication::platformName() == QStringLiteral("xcb")
                                    ? page.screen()->grabWindow(page.winId())
                                    : page.grab();
        // PNG loses nothing at any quality; 0 asks for the smallest file.
        EXPECT_TRUE(picture.save(file, "PNG", 0));
    }
}
