// Adding datfiles to the Profiler's library from folders, files and
// archives, dropped or chosen.
#include <gtest/gtest.h>

#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <map>

#include "foundation/archives/sevenzip/library.h"
#include "foundation/archives/zip/zip_writer.h"
#include "gui_support.h"
#include "profiler_support.h"

using namespace kavrin;
using namespace kavrin::test;
namespace fs = std::filesystem;

namespace {

// Finds the text anywhere in a message, so a test can ask for a path or a reason from the middle
// of a line. That also makes the negative checks strict: logHas(page, "added ") is false only when
// no message holds the text at all.
bool logHas(const ProfilerUIDlg& page, const std::string& part) {
    for (const auto& message : logMessages(page))
        if (message.find(part) != std::string::npos) return true;
    return false;
}

// Drops the paths on the page and waits for the run's end line, which it returns.
std::string dropAndWait(ProfilerUIDlg& page, const std::vector<fs::path>& paths) {
    // An end line left by an earlier drop on the same page would satisfy the wait at once, so the
    // log is emptied before the drop.
    page.log_->deleteAllItems();
    page.onDropFiles(paths);
    std::string line;
    // EXPECT rather than ASSERT, because a function that returns a value can't use gtest's fatal
    // checks. When the wait fails the caller gets whatever end line was seen, or an empty string,
    // which matches none of the expected lines.
    EXPECT_TRUE(processUntil([&] {
        for (const auto& message : logMessages(page))
            if (message.starts_with("added ")) line = message;
        // Both halves are needed: the end line alone could be seen while the run is still
        // finishing, and callers read the maps and the disk straight after this returns.
        return !line.empty() && !page.running.load();
    })) << testing::PrintToString(logMessages(page));
    return line;
}

// Member names go to the writer exactly as given, which lets a test build members such as
// ../x.dat.
void writeZip(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& members) {
    zip::ZipWriter writer(file);
    for (const auto& [name, bytes] : members) writer.addBuffer(name, bytes.data(), bytes.size(), {}, 0);
    writer.commit();
}

}  // namespace

// Folders keep their own names below the target, each dropped item relative
// to its own parent, with folders made together with their parents.
TEST(ProfilerAdd, FoldersAndFilesKeepTheirPlacesBelowTheTarget) {
    struct Case {
        const char* what;
        std::vector<std::string> sources;  // made below "src" with a header
        std::vector<std::string> dropped;  // below "src"
        std::vector<std::string> library;  // expected below "datfiles"
        const char* line;
    };
    // The folder count follows the library folders that receive files, not the levels made on the
    // way: set and set/sub both get files and count as 2, while only/deep/er gets the one file and
    // counts as 1 though three levels are new. In the third case c.xml is dropped twice and
    // counted once.
    const Case cases[] = {
        {"a folder, its own name first; a.dat and a.xml are two profiles",
         {"set/game.dat", "set/game.xml", "set/sub/b.xml", "set/notes.txt"},
         {"set"},
         {"set/game.dat", "set/game.xml", "set/sub/b.xml"},
         "added 3 files and 2 folders"},
        {"files only in a sub-folder", {"only/deep/er/x.dat"}, {"only"}, {"only/deep/er/x.dat"},
         "added 1 files and 1 folders"},
        {"folders and a file from different parents",
         {"one/f1/a.dat", "two/three/f2/b.dat", "four/c.xml"},
         {"one/f1", "two/three/f2", "four/c.xml", "four/c.xml"},
         {"c.xml", "f1/a.dat", "f2/b.dat"},
         "added 3 files and 2 folders"},
        {"nothing acceptable", {"empty/readme.txt", "empty/broken.zip", "loose.txt"}, {"empty", "loose.txt"}, {}, "added 0 files and 0 folders"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        StartedFrame frame(dir / "settings.xml");
        ASSERT_TRUE(frame.started());
        // Every source gets datfile text whatever its extension: notes.txt, readme.txt and
        // loose.txt are left out because of their names, not their content, and broken.zip is a
        // zip by name only.
        for (const auto& source : c.sources) writeFile(dir / "src" / source, DatWithHeader(source.c_str()));
        ProfilerRun p(dir.path());
        std::vector<fs::path> dropped;
        for (const auto& path : c.dropped) dropped.push_back(dir / "src" / path);
        EXPECT_EQ(dropAndWait(*p.page, dropped), c.line);

        std::vector<std::string> found;
        // filesBelow gives a map ordered by name, so a case has to list its expected library files
        // sorted.
        for (const auto& [name, bytes] : filesBelow(dir / "datfiles")) found.push_back(name);
        EXPECT_EQ(found, c.library);
        for (const auto& key : c.library) {
            ASSERT_TRUE(p.page->idByKey.count(key)) << key;
            EXPECT_FALSE(p.byKey(key)->datName.empty()) << key;  // its header was read
            // The root's key is the empty string: c.xml has the parent "", f1/a.dat has f1.
            // generic_string keeps the slashes that the keys use.
            const std::string folder = fs::path(key).parent_path().generic_string();
            ASSERT_TRUE(p.page->folderContents.count(folder)) << folder;
            const auto& ids = p.page->folderContents.at(folder);
            EXPECT_NE(std::find(ids.begin(), ids.end(), p.page->idByKey.at(key)), ids.end()) << key;
        }
        // The added entries are what a refresh finds.
        const auto before = p.page->entries.size();
        p.refreshAgain();
        EXPECT_EQ(p.page->entries.size(), before);
    }
}

TEST(ProfilerAdd, NewFoldersEnterTheTreeAndTheCaretFolderReceives) {
    TempDir dir;
    StartedFrame frame(dir / "settings.xml");
    ASSERT_TRUE(frame.started());
    writeFile(dir / "datfiles/arcade/mame.xml", DatWithHeader("MAME"));
    writeFile(dir / "src/pack/nes.dat", DatWithHeader("NES"));
    writeFile(dir / "src/top.xml", DatWithHeader("Top"));
    ProfilerRun p(dir.path());
    ProfilerUIDlg& page = *p.page;
    QTreeWidgetItem* root = page.tree_->topLevelItem(0);
    ASSERT_EQ(root->childCount(), 1);
    // The caret folder is the target of a drop, so with arcade current the files land in
    // arcade/pack and arcade, not at the root.
    page.tree_->setCurrentItem(root->child(0));

    // Only pack counts as a new folder, since arcade was there before; top.xml goes straight into
    // arcade.
    EXPECT_EQ(dropAndWait(page, {dir / "src/pack", dir / "src/top.xml"}), "added 2 files and 1 folders");
    EXPECT_TRUE(fs::exists(dir / "datfiles/arcade/pack/nes.dat"));
    EXPECT_EQ(p.byKey("arcade/top.xml")->datName, "Top");
    EXPECT_EQ(p.byKey("arcade/pack/nes.dat")->datDescription, "All of it");
    // The caret folder is expanded with its new child and lists its profiles.
    QTreeWidgetItem* arcade = root->child(0);
    EXPECT_TRUE(arcade->isExpanded());
    ASSERT_EQ(arcade->childCount(), 1);
    EXPECT_EQ(arcade->child(0)->text(0), "pack");
    // The item's info carries the library id, while the label shows only the last part of the key.
    EXPECT_EQ(page.tree_->getItemInfo(arcade->child(0))->name, page.idByKey.at("arcade/pack"));
    EXPECT_EQ(page.profiles_->topLevelItemCount(), 2);
    EXPECT_TRUE(page.tree_->isEnabled());
}

TEST(ProfilerAdd, ArchivesGiveTheirDatfilesAndNamesThatLeaveTheLibraryAreRefused) {
    ASSERT_TRUE(loadSevenZipLibrary());
    TempDir dir;
    StartedFrame frame(dir / "settings.xml");
    ASSERT_TRUE(frame.started());
    fs::create_directories(dir / "src/in/folder");
    writeZip(dir / "src/games.zip", {{"a.dat", DatWithHeader("A")}, {"b.txt", "text"}, {"sub/c.xml", DatWithHeader("C")}});
    writeZip(dir / "src/in/folder/nested.zip", {{"n.dat", DatWithHeader("N")}});
    // Four ways out of the target: a direct step up, an absolute path, a path that enters ok and
    // then climbs two levels (it ends as ../y.dat), and a backslash form. good.dat shows that the
    // refused members don't cost the archive its others.
    writeZip(dir / "src/evil.zip", {{"../x.dat", "outside"},
                                    {"/abs.dat", "absolute"},
                                    {"ok/../../y.dat", "climbs"},
                                    {"..\\z.dat", "backslash"},
                                    {"good.dat", DatWithHeader("Good")}});
    writeFile(dir / "src/7z/s.dat", DatWithHeader("S"));
    // Needs the 7z program on the path. The cd makes the member's name plain s.dat, without the
    // folders of the test.
    ASSERT_EQ(run("cd " + (dir / "src/7z").string() + " && 7z a -bd ../seven.7z s.dat >/dev/null"), 0);
    fs::remove_all(dir / "src/7z");
    ProfilerRun p(dir.path());

    // The five files are a.dat, sub/c.xml, s.dat, in/folder/n.dat and good.dat; the two folders
    // are sub and in/folder. Members land where their archive would have been, with no folder
    // named after the archive.
    EXPECT_EQ(dropAndWait(*p.page, {dir / "src/games.zip", dir / "src/seven.7z", dir / "src/in", dir / "src/evil.zip"}),
              "added 5 files and 2 folders");
    const std::map<std::string, std::string> expected{{"a.dat", DatWithHeader("A")},
                                                      {"sub/c.xml", DatWithHeader("C")},
                                                      {"s.dat", DatWithHeader("S")},
                                                      {"in/folder/n.dat", DatWithHeader("N")},
                                                      {"good.dat", DatWithHeader("Good")}};
    EXPECT_EQ(filesBelow(dir / "datfiles"), expected);
    EXPECT_EQ(p.byKey("s.dat")->datName, "S");
    // A backslash is part of a name made on Unix, but the library still takes
    // no member that a Windows tool would read as climbing out. A log line
    // shows a backslash that begins no escape as it is.
    for (const char* refused : {"../x.dat", "/abs.dat", "ok/../../y.dat", "..\\z.dat"})
        EXPECT_TRUE(logHas(*p.page, std::string("can't take ") + refused + " out of")) << refused;
    // Nothing was written beside the library, and no temporary folder stayed.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        // z.dat is searched for as a part of the name, because on Unix a written ..\z.dat would be
        // one file name with the dots and the backslash in it.
        EXPECT_TRUE(name != "x.dat" && name != "abs.dat" && name != "y.dat" && name.find("z.dat") == std::string::npos)
            << entry.path();
        EXPECT_EQ(name.find(".kavrin-add-"), std::string::npos) << entry.path();
    }
    // The loop above sees only the temporary folder, so the absolute name is looked up by itself.
    EXPECT_FALSE(fs::exists("/abs.dat"));
}

// An added file never replaces a library file of its name: a different one
// is refused and the library file stays; the same bytes count as there.
TEST(ProfilerAdd, ALibraryFileOfTheSameNameIsNeverReplaced) {
    ASSERT_TRUE(loadSevenZipLibrary());
    TempDir dir;
    StartedFrame frame(dir / "settings.xml");
    ASSERT_TRUE(frame.started());
    const std::string old = DatWithHeader("Old");
    writeFile(dir / "datfiles/a.dat", old);
    writeFile(dir / "datfiles/set/b.dat", old);
    writeFile(dir / "new/a.dat", DatWithHeader("New"));
    writeFile(dir / "new/set/b.dat", DatWithHeader("New"));
    writeZip(dir / "new/a.zip", {{"a.dat", DatWithHeader("New")}});
    writeFile(dir / "same/a.dat", old);
    ProfilerRun p(dir.path());
    const std::string oldId = p.page->idByKey.at("a.dat");
    const auto sources = filesBelow(dir / "new");

    EXPECT_EQ(dropAndWait(*p.page, {dir / "new/a.dat", dir / "new/set", dir / "new/a.zip"}),
              "added 0 files and 0 folders");
    EXPECT_TRUE(logHas(*p.page, "can't copy file " + (dir / "new/a.dat").string() + " to " +
                                    (dir / "datfiles/a.dat").string() + " due to a different file"));
    EXPECT_TRUE(logHas(*p.page, "can't copy file " + (dir / "new/set/b.dat").string() + " to " +
                                    (dir / "datfiles/set/b.dat").string() + " due to a different file"));
    // A member is logged as a path below its archive, new/a.zip/a.dat, though no such file is on
    // disk.
    EXPECT_TRUE(logHas(*p.page, "can't copy file " + (dir / "new/a.zip/a.dat").string() + " to " +
                                    (dir / "datfiles/a.dat").string() + " due to a different file"));
    // This drop empties the log, so the three refusals above have to be checked before it.
    EXPECT_EQ(dropAndWait(*p.page, {dir / "same/a.dat"}), "added 0 files and 0 folders");
    EXPECT_TRUE(logHas(*p.page, (dir / "same/a.dat").string() + " is already in the library as " +
                                    (dir / "datfiles/a.dat").string()));

    const std::map<std::string, std::string> unchanged{{"a.dat", old}, {"set/b.dat", old}};
    EXPECT_EQ(filesBelow(dir / "datfiles"), unchanged);
    EXPECT_EQ(filesBelow(dir / "new"), sources);
    EXPECT_EQ(p.page->idByKey.at("a.dat"), oldId);
    EXPECT_EQ(p.byKey("a.dat")->datName, "Old");
}

TEST(ProfilerAdd, RefusedWhileTheLibraryIsBusyAndTakenFromFileManagerDrops) {
    TempDir dir;
    StartedFrame frame(dir / "settings.xml");
    ASSERT_TRUE(frame.started());
    writeFile(dir / "src/a.dat", DatWithHeader("A"));
    ProfilerRun p(dir.path());
    ProfilerUIDlg& page = *p.page;

    // A refresh or another add holds the library: the drop changes nothing.
    ASSERT_TRUE(page.beginLibraryChange());
    page.onDropFiles({dir / "src/a.dat"});
    page.startAddFiles({dir / "src/a.dat"});
    // Gives a run that was started or queued by mistake the chance to show itself before the
    // checks.
    for (int i = 0; i < 5; ++i) processEvents();
    page.endLibraryChange();
    EXPECT_TRUE(logHas(page, LibraryBusyMessage));
    EXPECT_FALSE(logHas(page, "added "));
    EXPECT_FALSE(fs::exists(dir / "datfiles/a.dat"));

    // URL drops from a file manager reach the add run, on the page and on the list.
    for (QWidget* target : {static_cast<QWidget*>(&page), page.profiles_->viewport()}) {
        // Without this the second round would find the first round's copy with the same bytes and
        // add 0 files.
        fs::remove(dir / "datfiles/a.dat");
        page.log_->deleteAllItems();
        QMimeData mime;
        // Of the two URLs only the local file can count, so the run adds 1 file.
        mime.setUrls({QUrl::fromLocalFile(toQ((dir / "src/a.dat").string())), QUrl("https://example.org/b.dat")});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        EXPECT_TRUE(processUntil([&] { return logHas(page, "added 1 files and 0 folders") && !page.running.load(); }));
        EXPECT_TRUE(fs::exists(dir / "datfiles/a.dat"));
    }
}

TEST(ProfilerAdd, AFolderLinkedOutOfTheLibraryReceivesNothing) {
    TempDir dir;
    StartedFrame frame(dir / "settings.xml");
    ASSERT_TRUE(frame.started());
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "datfiles");
    fs::create_directory_symlink(dir / "elsewhere", dir / "datfiles/out");
    // The dropped folder has the name of the link, so its file would land in datfiles/out and,
    // through the link, in elsewhere.
    writeFile(dir / "src/out/a.dat", DatWithHeader("A"));
    ProfilerRun p(dir.path());

    EXPECT_EQ(dropAndWait(*p.page, {dir / "src/out"}), "added 0 files and 0 folders");
    EXPECT_TRUE(logHas(*p.page, "due to the destination lies outside the library"));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}
