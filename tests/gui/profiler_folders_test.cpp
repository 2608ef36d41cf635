// The Profiler's changes of library folders and profiles: delete, rename and
// create, drag and drop; each with its files on disk and the maps after.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDragMoveEvent>
#include <QMimeData>
#include <QTreeWidgetItemIterator>
#include <QUrl>

#include "gui_support.h"
#include "profiler_support.h"
#include "support/content_inventory.h"

using namespace kavrin;
using namespace kavrin::test;
namespace fs = std::filesystem;

namespace {

// The page on a library written by the test, with the message-box answers reset.
struct Library {
    // A name ending in a slash makes an empty folder. Files below datfiles get datfile text, so
    // their headers can be read; others hold their own path as text, which gives each a content of
    // its own. The page is made last, so its first refresh finds all of them, and the log is
    // emptied so that a test sees only its own lines.
    explicit Library(const std::vector<std::string>& files) {
        for (const auto& file : files) {
            if (file.ends_with("/"))
                fs::create_directories(dir / file);
            else
                writeFile(dir / file, file.starts_with("datfiles/") ? DatWithHeader("x") : file);
        }
        // The message boxes keep their state outside the page, so questions from an earlier test
        // are cleared and the answer is set to yes.
        messageBoxes().shown.clear();
        messageBoxes().answer = true;
        frame = std::make_unique<StartedFrame>(dir / "settings.xml");
        EXPECT_TRUE(frame->started());
        run = std::make_unique<ProfilerRun>(dir.path());
        page = run->page.get();
        page->log_->deleteAllItems();
    }
    // Gives later tests the answer yes again, whatever this one set.
    ~Library() { messageBoxes().answer = true; }

    // The folder item of a key ("" the root), expanding the way there.
    QTreeWidgetItem* folder(const std::string& key) const {
        QTreeWidgetItem* item = page->tree_->topLevelItem(0);
        for (const auto& part : fs::path(key)) {
            if (!item) return nullptr;
            item->setExpanded(true);
            QTreeWidgetItem* next = nullptr;
            for (int i = 0; i < item->childCount(); ++i)
                if (item->child(i)->text(0).toStdString() == part.string()) next = item->child(i);
            item = next;
        }
        return item;
    }
    // Shows a folder and selects the rows of the named profiles.
    void select(const std::string& folderKey, const std::set<std::string>& names) const {
        page->tree_->setCurrentItem(folder(folderKey));
        const auto& list = page->folderContents.at(folderKey);
        for (int row = 0; row < page->profiles_->topLevelItemCount(); ++row) {
            QTreeWidgetItem* item = page->profiles_->topLevelItem(row);
            const auto& entry = page->entryById.at(list.at(ProfilerUIDlg::profileRowIndex(item)));
            item->setSelected(names.count(entry->path.filename().string()) != 0);
        }
    }
    // "level|message" of every log line.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        for (int i = 0; i < page->log_->topLevelItemCount(); ++i)
            lines.push_back(fromQ(page->log_->topLevelItem(i)->text(LogLevel)) + "|" +
                            fromQ(page->log_->topLevelItem(i)->text(LogMessage)));
        return lines;
    }
    // The library keys below the root, sorted.
    std::vector<std::string> keys() const {
        std::vector<std::string> all;
        for (const auto& [key, id] : page->idByKey) all.push_back(key);
        return all;
    }
    std::string path(const std::string& relative) const { return (dir / relative).string(); }
    bool exists(const std::string& relative) const { return fs::exists(dir / relative); }
    // The delete commands: they hold the library while deleteEntries works.
    void deleteAsCommand(bool folder) {
        ASSERT_TRUE(page->beginLibraryChange());
        page->deleteEntries(page->getCaretFolderEntry(), folder ? std::vector<DirFilePtr>{} : page->getSelectedProfiles(),
                            folder);
        page->endLibraryChange();
    }

    // A synthetic drag of the page's own kind entering the tree and moving
    // over an item, then its drop; the move answers whether the drop would be taken.
    bool dragOver(QTreeWidgetItem* item) const {
        QMimeData data;
        // The data is empty and only its type marks the page's own drag. What is being dragged is
        // known to the page from onListBeginDrag or onTreeBeginDrag, which must come first.
        data.setData(ProfilerUIDlg::DragMimeType, QByteArray());
        QDragEnterEvent enter(QPoint(1, 1), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(page->tree_->viewport(), &enter);
        if (!enter.isAccepted()) return false;
        QDragMoveEvent move(page->tree_->visualItemRect(item).center(), Qt::MoveAction, &data, Qt::LeftButton,
                            Qt::NoModifier);
        // Starts the move as refused, so that a yes can come only from the tree's handling of it.
        move.ignore();
        QApplication::sendEvent(page->tree_->viewport(), &move);
        return move.isAccepted();
    }
    // Sends the drop without asking first, so a test can also force one where dragOver said no.
    void dropOn(QTreeWidgetItem* item) const {
        QMimeData data;
        data.setData(ProfilerUIDlg::DragMimeType, QByteArray());
        QDropEvent drop(QPointF(page->tree_->visualItemRect(item).center()), Qt::MoveAction, &data, Qt::LeftButton,
                        Qt::NoModifier);
        QApplication::sendEvent(page->tree_->viewport(), &drop);
    }
    std::vector<std::string> sortedLog() const {
        auto lines = log();
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // Members go in reverse order: the page, then the program, then the folder they work in. page
    // points into run and owns nothing.
    TempDir dir;
    std::unique_ptr<StartedFrame> frame;
    std::unique_ptr<ProfilerRun> run;
    ProfilerUIDlg* page = nullptr;
};

}  // namespace

TEST(ProfilerFolders, DeletingProfilesAsksAndTakesOnlyTheirOwnCompanionFiles) {
    // x.dat and x.xml share their stem, but a companion file is named after the whole file name,
    // with .xml added where it lacks one: x.dat has settings/arcade/x.dat.xml and x.xml has
    // settings/arcade/x.xml.
    Library lib({"datfiles/arcade/x.dat", "datfiles/arcade/x.xml", "datfiles/arcade/y.dat", "datfiles/arcade/z.dat",
                 "settings/arcade/x.dat.xml", "scans/arcade/x.dat.xml", "fixdats/arcade/x.dat.xml",
                 "settings/arcade/x.xml", "scans/arcade/x.xml", "settings/arcade/y.dat.xml"});
    ProfilerUIDlg& page = *lib.page;
    // Id and entry are kept from before the delete, since afterwards no map leads to them.
    const std::string xId = page.idByKey.at("arcade/x.dat");
    const DirFilePtr x = page.entryById.at(xId);

    // No: nothing happens.
    lib.select("arcade", {"x.dat"});
    messageBoxes().answer = false;
    lib.deleteAsCommand(false);
    EXPECT_EQ(messageBoxes().shown,
              std::vector<std::string>{"Do you really want to delete '" + lib.path("datfiles/arcade/x.dat") + "'?"});
    EXPECT_TRUE(lib.exists("datfiles/arcade/x.dat"));
    EXPECT_TRUE(lib.exists("settings/arcade/x.dat.xml"));

    // Yes: the file and its own companions go; x.xml keeps its settings and scan result.
    messageBoxes().answer = true;
    lib.deleteAsCommand(false);
    for (const char* gone : {"datfiles/arcade/x.dat", "settings/arcade/x.dat.xml", "scans/arcade/x.dat.xml",
                             "fixdats/arcade/x.dat.xml"})
        EXPECT_FALSE(lib.exists(gone)) << gone;
    for (const char* kept : {"datfiles/arcade/x.xml", "settings/arcade/x.xml", "scans/arcade/x.xml"})
        EXPECT_TRUE(lib.exists(kept)) << kept;
    // Only the datfile gets a log line; its three companion files go without one.
    EXPECT_EQ(lib.log(), std::vector<std::string>{"info|removed file " + lib.path("datfiles/arcade/x.dat")});
    EXPECT_FALSE(page.idByKey.count("arcade/x.dat"));
    EXPECT_FALSE(page.entryById.count(xId));
    EXPECT_FALSE(page.keyById.count(xId));
    EXPECT_FALSE(x->cached);
    EXPECT_EQ(std::count(page.folderContents.at("arcade").begin(), page.folderContents.at("arcade").end(), xId), 0);
    EXPECT_EQ(page.profiles_->topLevelItemCount(), 3);

    // Two, one of them vanished behind the page's back: it stays listed, its companion goes all the same.
    page.log_->deleteAllItems();
    messageBoxes().shown.clear();
    fs::remove(lib.dir / "datfiles/arcade/y.dat");
    lib.select("arcade", {"y.dat", "z.dat"});
    lib.deleteAsCommand(false);
    // A single profile is asked about by its path, several by their number.
    EXPECT_EQ(messageBoxes().shown, std::vector<std::string>{"Do you really want to delete 2 profiles?"});
    auto lines = lib.log();  // in list order, which the sort decides
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"error|error while removing " + lib.path("datfiles/arcade/y.dat"),
                                                   "info|removed file " + lib.path("datfiles/arcade/z.dat")}));
    EXPECT_FALSE(lib.exists("settings/arcade/y.dat.xml"));
    EXPECT_TRUE(page.idByKey.count("arcade/y.dat"));
    EXPECT_FALSE(page.idByKey.count("arcade/z.dat"));
    EXPECT_EQ(page.profiles_->topLevelItemCount(), 2);

    // Nothing selected: nothing asked.
    messageBoxes().shown.clear();
    lib.select("arcade", {});
    lib.deleteAsCommand(false);
    EXPECT_TRUE(messageBoxes().shown.empty());
}

TEST(ProfilerFolders, DeletingAFolderTakesItsSubfoldersAndCompanionFoldersOnly) {
    // arcade2 begins with the same letters as arcade, so it shows that keys and companion folders
    // are matched by whole folder names and not by their beginning.
    Library lib({"datfiles/arcade/x.dat", "datfiles/arcade/old/a.xml", "datfiles/arcade2/b.dat", "datfiles/home/",
                 "settings/arcade/x.dat.xml", "scans/arcade/old/a.xml", "settings/arcade2/b.dat.xml"});
    ProfilerUIDlg& page = *lib.page;

    // The root is never deleted.
    page.tree_->setCurrentItem(lib.folder(""));
    lib.deleteAsCommand(true);
    EXPECT_TRUE(messageBoxes().shown.empty());

    const DirFilePtr old = lib.run->byKey("arcade/old/a.xml");
    lib.folder("arcade/old");  // inserted, so that its node goes too
    page.tree_->setCurrentItem(lib.folder("arcade"));
    lib.deleteAsCommand(true);
    EXPECT_EQ(messageBoxes().shown, std::vector<std::string>{"Do you really want to delete '" +
                                                             lib.path("datfiles/arcade") + "' and all its subfolders?"});
    // One line for the whole folder, without one for each file below it.
    EXPECT_EQ(lib.log(), std::vector<std::string>{"info|removed " + lib.path("datfiles/arcade")});
    for (const char* gone : {"datfiles/arcade", "settings/arcade", "scans/arcade"}) EXPECT_FALSE(lib.exists(gone)) << gone;
    for (const char* kept : {"datfiles/arcade2/b.dat", "settings/arcade2/b.dat.xml", "datfiles/home"})
        EXPECT_TRUE(lib.exists(kept)) << kept;
    EXPECT_EQ(lib.keys(), (std::vector<std::string>{"arcade2", "arcade2/b.dat", "home"}));
    EXPECT_FALSE(page.folderContents.count("arcade"));
    EXPECT_FALSE(page.folderContents.count("arcade/old"));
    EXPECT_FALSE(old->cached);
    // arcade2, its b.dat and home. The root has no entry of its own.
    EXPECT_EQ(page.entryById.size(), 3u);
    QTreeWidgetItem* root = lib.folder("");
    ASSERT_EQ(root->childCount(), 2);
    EXPECT_EQ(root->child(0)->text(0), "arcade2");
    // The item data behind the tree has to lose the folder as the widget did.
    EXPECT_EQ(page.tree_->root()->children.size(), 2u);
}

// What the user agrees to delete is what the folder held as the question
// was asked: a file put there or rewritten meanwhile stays, with the folder
// that holds it, and the delete says so in one line.
TEST(ProfilerFolders, AFileAddedOrRewrittenWhileTheDeleteIsAskedStays) {
    Library lib({"datfiles/arcade/x.dat", "datfiles/arcade/y.dat", "datfiles/arcade/old/a.xml"});
    ProfilerUIDlg& page = *lib.page;
    page.tree_->setCurrentItem(lib.folder("arcade"));
    // Runs while the question is open, after the page has read the folder and before it removes
    // anything: one new file and one changed file.
    messageBoxes().whileAsked = [&] {
        writeFile(lib.path("datfiles/arcade/old/new.dat"), "put there meanwhile");
        writeFile(lib.path("datfiles/arcade/y.dat"), "rewritten meanwhile, of another size");
    };
    lib.deleteAsCommand(true);
    // Files that are still as they were read go all the same; the two touched ones keep the folder
    // alive.
    EXPECT_FALSE(lib.exists("datfiles/arcade/x.dat"));
    EXPECT_FALSE(lib.exists("datfiles/arcade/old/a.xml"));
    EXPECT_EQ(readFile(lib.path("datfiles/arcade/old/new.dat")), "put there meanwhile");
    EXPECT_EQ(readFile(lib.path("datfiles/arcade/y.dat")), "rewritten meanwhile, of another size");
    const auto lines = lib.log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("error|error while removing " + lib.path("datfiles/arcade") + " due to "))
        << lines[0];
    // Two files held the delete up but one line reports it, and it names new.dat.
    EXPECT_NE(lines[0].find("new.dat: it was put there after its folder was read"), std::string::npos) << lines[0];
    // The folder stays in the tree, as it stays on disk.
    EXPECT_NE(lib.folder("arcade"), nullptr);
}

TEST(ProfilerFolders, RenamingAndCreatingFoldersByLabelEdits) {
    struct Case {
        const char* folder;  // the edited item's folder key; a new item is made below it
        bool makeNew;
        const char* typed;
        bool cancelled;
        bool busy;
        std::vector<std::string> log;
        std::vector<std::string> keys;  // every key after, beside the unchanged "home"
    };
    const std::vector<std::string> before{"arcade", "arcade/old", "arcade/old/a.xml", "arcade/x.dat"};
    const std::vector<std::string> renamed{"a-b", "a-b/old", "a-b/old/a.xml", "a-b/x.dat"};
    // The new keys go in front of the old ones; the loop sorts the whole list later.
    auto with = [&before](std::vector<std::string> more) {
        more.insert(more.end(), before.begin(), before.end());
        return more;
    };
    // Typed names are cleaned before use: a:b gives a-b, and so do the two angle brackets of the
    // next case, as neighbouring forbidden characters make one dash; new/x? becomes new-x-, one
    // folder instead of a path. An unchanged name, a cancelled edit, an empty new name and an edit
    // of the root do nothing and log nothing.
    const Case cases[] = {
        {"arcade", false, "a:b", false, false, {"info|renamed arcade to a-b"}, renamed},
        {"arcade", false, "a<>b", false, false, {"info|renamed arcade to a-b"}, renamed},
        {"arcade", false, "arcade", false, false, {}, before},
        {"arcade", false, "zzz", true, false, {}, before},
        {"arcade", false, "home", false, false, {"error|folder home already exists"}, before},
        // Letter case makes another name here: a real rename.
        {"arcade", false, "Arcade", false, false, {"info|renamed arcade to Arcade"},
         {"Arcade", "Arcade/old", "Arcade/old/a.xml", "Arcade/x.dat"}},
        {"", false, "x", false, false, {}, before},
        {"", true, "new/x?", false, false, {"info|created folder new-x-"}, with({"new-x-"})},
        {"arcade/old", true, "n", false, false, {"info|created folder arcade/old/n"}, with({"arcade/old/n"})},
        {"arcade", true, "", false, false, {}, before},
        {"arcade", true, "old", false, false, {"error|folder arcade/old already exists"}, before},
        {"", true, "n", false, true, {std::string("warning|") + LibraryBusyMessage}, before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " <- '" + c.typed + "'" + (c.makeNew ? " (new)" : ""));
        Library lib({"datfiles/arcade/x.dat", "datfiles/arcade/old/a.xml", "datfiles/home/", "settings/arcade/x.dat.xml",
                     "scans/arcade/old/a.xml"});
        ProfilerUIDlg& page = *lib.page;
        // Compares what the files hold, not where they are, so a rename may move them but none may
        // be lost.
        const ContentInventory inventoryBefore({lib.dir.path()});
        const std::string profileId = page.idByKey.at("arcade/x.dat");
        const auto arcadeList = page.folderContents.at("arcade");
        QTreeWidgetItem* item = lib.folder(c.folder);
        // For a new folder, item becomes the new child below, so the folder it is made in is kept
        // here. It is expanded before counting, as unexpanded folders have no child items.
        QTreeWidgetItem* parent = item;
        parent->setExpanded(true);
        const int childrenBefore = parent->childCount();
        if (c.makeNew) {
            // A new folder starts as empty item data hung below its parent; expandItem then gives
            // the tree item for it, the one that is edited.
            page.tree_->getItemInfo(item)->children.push_back(makeTreeItemInfo());
            item = page.tree_->expandItem(item);
            parent->setExpanded(true);
        }
        ASSERT_NE(item, nullptr);
        if (c.busy) {
            ASSERT_TRUE(page.beginLibraryChange());
        }
        // Hands over the typed text directly, so no editor has to be open.
        page.onEndLabelEdit(item, c.typed, c.cancelled);
        if (c.busy) page.endLibraryChange();

        EXPECT_EQ(lib.log(), c.log);
        auto keys = c.keys;
        keys.push_back("home");
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(lib.keys(), keys);
        EXPECT_TRUE(inventoryBefore.missingFrom(ContentInventory({lib.dir.path()})).empty());
        EXPECT_TRUE(page.isEnabled() && page.tree_->isEnabled());
        if (c.makeNew) {
            // A new item stays only as a folder, the caret on it.
            const bool made = !c.log.empty() && c.log[0].starts_with("info|");
            EXPECT_EQ(parent->childCount(), childrenBefore + (made ? 1 : 0));
            EXPECT_EQ(page.tree_->getItemInfo(parent)->children.size(), static_cast<std::size_t>(parent->childCount()));
            if (made) {
                // Cuts the key from the log line: info|created folder arcade/old/n gives
                // arcade/old/n.
                const std::string key = c.log[0].substr(std::string("info|created folder ").size());
                EXPECT_EQ(page.tree_->currentItem(), item);
                EXPECT_EQ(item->text(0).toStdString(), fs::path(key).filename().string());
                // The item now carries the new folder's id, which leads to its key.
                EXPECT_EQ(page.keyById.at(page.tree_->getItemInfo(item)->name), key);
                // The new folder needs its own empty list, as readers of folderContents such as
                // select() look up the key with at() and would throw without it.
                EXPECT_TRUE(page.folderContents.at(key).empty());
                for (const char* companion : {"settings/", "scans/", "exports/", "fixdats/"})
                    EXPECT_TRUE(fs::is_directory(lib.dir / companion / key)) << companion;
            }
        }
        // Only the cases that rename arcade come here: their first key is a-b or Arcade, and every
        // case has at least one key.
        if (c.keys == renamed || c.keys[0] == "Arcade") {
            // The profiles keep their ids; paths, lists and companion folders follow the folder.
            const std::string top = c.keys[0];
            EXPECT_EQ(page.idByKey.at(top + "/x.dat"), profileId);
            EXPECT_EQ(page.entryById.at(profileId)->path, lib.dir / "datfiles" / top / "x.dat");
            // The list holds ids, which the rename leaves alone, so it moves to the new key
            // unchanged.
            EXPECT_EQ(page.folderContents.at(top), arcadeList);
            EXPECT_EQ(page.folderContents.count("arcade"), 0u);
            EXPECT_EQ(page.folderContents.at(top + "/old").size(), 1u);
            EXPECT_EQ(item->text(0).toStdString(), top);
            for (const std::string& moved : {"datfiles/" + top + "/old/a.xml", "settings/" + top + "/x.dat.xml",
                                            "scans/" + top + "/old/a.xml"})
                EXPECT_TRUE(lib.exists(moved)) << moved;
            EXPECT_FALSE(lib.exists("settings/arcade"));
        }
    }
}

TEST(ProfilerFolders, DraggingProfilesMovesThemWithTheirCompanionFiles) {
    // home has a y.dat already, for the clash of names further down.
    Library lib({"datfiles/arcade/x.dat", "datfiles/arcade/x.xml", "datfiles/arcade/y.dat", "datfiles/home/y.dat",
                 "settings/arcade/x.dat.xml", "scans/arcade/x.dat.xml", "settings/arcade/x.xml"});
    ProfilerUIDlg& page = *lib.page;
    const ContentInventory before({lib.dir.path()});
    const std::string xDat = page.idByKey.at("arcade/x.dat");
    const std::string xXml = page.idByKey.at("arcade/x.xml");
    const std::string yDat = page.idByKey.at("arcade/y.dat");

    // Two profiles from arcade to home; the folder they come from takes no drop.
    lib.select("arcade", {"x.dat", "x.xml"});
    // The page takes the selected rows as the dragged profiles here, so the selection has to be
    // made before.
    page.onListBeginDrag();
    EXPECT_FALSE(lib.dragOver(lib.folder("arcade")));
    EXPECT_TRUE(lib.dragOver(lib.folder("home")));
    lib.dropOn(lib.folder("home"));
    // -1 stands for no drag under way; the drop has ended it.
    EXPECT_EQ(page.dragMode, -1);
    EXPECT_EQ(lib.sortedLog(), (std::vector<std::string>{
                                   "info|moved " + lib.path("datfiles/arcade/x.dat") + " to " + lib.path("datfiles/home/x.dat"),
                                   "info|moved " + lib.path("datfiles/arcade/x.xml") + " to " + lib.path("datfiles/home/x.xml")}));
    for (const char* moved : {"datfiles/home/x.dat", "datfiles/home/x.xml", "settings/home/x.dat.xml", "scans/home/x.dat.xml",
                              "settings/home/x.xml"})
        EXPECT_TRUE(lib.exists(moved)) << moved;
    for (const char* gone : {"datfiles/arcade/x.dat", "settings/arcade/x.dat.xml", "scans/arcade/x.dat.xml"})
        EXPECT_FALSE(lib.exists(gone)) << gone;
    // A move changes key and path but not the id, so whatever holds the id still finds the
    // profile.
    EXPECT_EQ(page.idByKey.at("home/x.dat"), xDat);
    EXPECT_EQ(page.idByKey.at("home/x.xml"), xXml);
    EXPECT_EQ(page.keyById.at(xDat), "home/x.dat");
    EXPECT_EQ(page.entryById.at(xDat)->path, lib.dir / "datfiles/home/x.dat");
    EXPECT_EQ(page.folderContents.at("arcade"), std::vector<std::string>{yDat});
    EXPECT_EQ(page.folderContents.at("home").size(), 3u);
    EXPECT_EQ(page.profiles_->topLevelItemCount(), 1);
    EXPECT_TRUE(before.missingFrom(ContentInventory({lib.dir.path()})).empty());

    // A name the target has already: no drop, and a forced one moves nothing.
    page.log_->deleteAllItems();
    lib.select("arcade", {"y.dat"});
    page.onListBeginDrag();
    EXPECT_FALSE(lib.dragOver(lib.folder("home")));
    // Sent although the move was refused, to show that the drop checks the names again by itself
    // and says so.
    lib.dropOn(lib.folder("home"));
    EXPECT_EQ(lib.log(), std::vector<std::string>{"error|at least one of the selected files already exists in " +
                                                  lib.path("datfiles/home")});
    EXPECT_EQ(page.idByKey.at("arcade/y.dat"), yDat);

    // While the library is busy the tree takes no drag, and a drop that comes all the same is refused.
    page.log_->deleteAllItems();
    lib.select("home", {"x.dat"});
    page.onListBeginDrag();
    ASSERT_TRUE(page.beginLibraryChange());
    EXPECT_FALSE(lib.dragOver(lib.folder("")));
    // Goes past the tree's event handling straight to the page, which has to refuse it by its own
    // check of the library.
    page.onDrop(page.tree_->visualItemRect(lib.folder("")).center());
    page.endLibraryChange();
    EXPECT_EQ(lib.log(), std::vector<std::string>{std::string("warning|") + LibraryBusyMessage});
    EXPECT_TRUE(lib.exists("datfiles/home/x.dat"));

    // To the root.
    page.log_->deleteAllItems();
    lib.select("home", {"x.dat"});
    page.onListBeginDrag();
    EXPECT_TRUE(lib.dragOver(lib.folder("")));
    lib.dropOn(lib.folder(""));
    EXPECT_EQ(page.keyById.at(xDat), "x.dat");
    EXPECT_TRUE(lib.exists("datfiles/x.dat"));
    EXPECT_TRUE(lib.exists("settings/x.dat.xml"));
    // The id must be in the root's list exactly once, neither missing nor doubled.
    EXPECT_EQ(std::count(page.folderContents.at("").begin(), page.folderContents.at("").end(), xDat), 1);

    // A file the library does not know yet holds the name: it is never replaced.
    page.log_->deleteAllItems();
    // x.xml left arcade earlier, so in the page's maps the name is free there and the drag is
    // welcome; only the move on disk meets the file.
    writeFile(lib.dir / "datfiles/arcade/x.xml", "arrived meanwhile");
    lib.select("home", {"x.xml"});
    page.onListBeginDrag();
    EXPECT_TRUE(lib.dragOver(lib.folder("arcade")));
    lib.dropOn(lib.folder("arcade"));
    EXPECT_EQ(lib.log(), std::vector<std::string>{"error|can't move file " + lib.path("datfiles/home/x.xml") + " to " +
                                                  lib.path("datfiles/arcade/x.xml") + " due to File exists"});
    EXPECT_EQ(readFile(lib.dir / "datfiles/arcade/x.xml"), "arrived meanwhile");
    // A failed move leaves the maps and the companion file with the old place, or they would point
    // to a profile that isn't there.
    EXPECT_EQ(page.keyById.at(xXml), "home/x.xml");
    EXPECT_TRUE(lib.exists("settings/home/x.xml"));
    // The file written in between is extra here and doesn't matter, as only contents missing since
    // the start are asked for.
    EXPECT_TRUE(before.missingFrom(ContentInventory({lib.dir.path()})).empty());
}

TEST(ProfilerFolders, DraggingAFolderMovesItsTreeKeysAndCompanionFolders) {
    // home has its own old folder, so arcade/old can't go there, while arcade itself can and takes
    // its own old along.
    Library lib({"datfiles/arcade/x.dat", "datfiles/arcade/old/a.xml", "datfiles/home/h.dat", "datfiles/home/old/",
                 "datfiles/misc/", "settings/arcade/x.dat.xml", "scans/arcade/old/a.xml"});
    ProfilerUIDlg& page = *lib.page;
    const ContentInventory before({lib.dir.path()});
    const auto keysBefore = lib.keys();

    // Refused: onto its own parent, itself or a subfolder; the root; a name the target has.
    const std::pair<const char*, const char*> refused[] = {
        {"arcade", ""}, {"arcade", "arcade"}, {"arcade", "arcade/old"}, {"", "home"}, {"arcade/old", "home"}};
    for (const auto& [dragged, target] : refused) {
        SCOPED_TRACE(std::string(dragged) + " -> " + target);
        page.log_->deleteAllItems();
        page.onTreeBeginDrag(lib.folder(dragged));
        EXPECT_FALSE(lib.dragOver(lib.folder(target)));
        lib.dropOn(lib.folder(target));
        // A refused drop ends the drag too, so the next pair starts without one.
        EXPECT_EQ(page.dragMode, -1);
        EXPECT_EQ(lib.keys(), keysBefore);
        // Only the clash of names is worth a message: of the five pairs, arcade/old onto home logs
        // one error and the other four log nothing.
        const std::vector<std::string> clash{"error|folder " + lib.path("datfiles/home/old") + " already exists"};
        EXPECT_EQ(lib.log(), std::string(dragged) == "arcade/old" ? clash : std::vector<std::string>{});
    }
    EXPECT_TRUE(lib.exists("datfiles/arcade/old/a.xml"));

    const std::string arcade = page.idByKey.at("arcade");
    const std::string old = page.idByKey.at("arcade/old");
    const std::string x = page.idByKey.at("arcade/x.dat");
    const auto arcadeList = page.folderContents.at("arcade");
    page.log_->deleteAllItems();
    page.onTreeBeginDrag(lib.folder("arcade"));
    EXPECT_TRUE(lib.dragOver(lib.folder("home")));
    lib.dropOn(lib.folder("home"));
    EXPECT_EQ(lib.log(), std::vector<std::string>{"info|moved " + lib.path("datfiles/arcade") + " to " +
                                                  lib.path("datfiles/home/arcade")});
    for (const char* moved : {"datfiles/home/arcade/x.dat", "datfiles/home/arcade/old/a.xml",
                              "settings/home/arcade/x.dat.xml", "scans/home/arcade/old/a.xml"})
        EXPECT_TRUE(lib.exists(moved)) << moved;
    EXPECT_FALSE(lib.exists("datfiles/arcade"));
    EXPECT_FALSE(lib.exists("settings/arcade"));
    EXPECT_EQ(page.idByKey.at("home/arcade"), arcade);
    EXPECT_EQ(page.idByKey.at("home/arcade/old"), old);
    EXPECT_EQ(page.idByKey.at("home/arcade/x.dat"), x);
    EXPECT_EQ(page.keyById.at(x), "home/arcade/x.dat");
    EXPECT_EQ(page.entryById.at(x)->path, lib.dir / "datfiles/home/arcade/x.dat");
    EXPECT_EQ(page.entryById.at(old)->path, lib.dir / "datfiles/home/arcade/old");
    EXPECT_EQ(page.folderContents.at("home/arcade"), arcadeList);
    EXPECT_EQ(page.folderContents.at("home/arcade/old").size(), 1u);
    EXPECT_EQ(page.folderContents.count("arcade"), 0u);
    // As many keys as before: the old ones were replaced, not kept beside the new.
    EXPECT_EQ(lib.keys().size(), keysBefore.size());
    // entries stay sorted by path. The moved ones came first as datfiles/arcade and now belong
    // after datfiles/home, so changing their paths in place would break the order.
    EXPECT_TRUE(std::is_sorted(page.entries.begin(), page.entries.end(), ProfilerUIDlg::entryPathLess));

    // The tree follows: the caret on the moved folder, its subfolder there again.
    QTreeWidgetItem* moved = lib.folder("home/arcade");
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(page.tree_->currentItem(), moved);
    EXPECT_EQ(page.tree_->getItemInfo(moved)->name, arcade);
    EXPECT_NE(lib.folder("home/arcade/old"), nullptr);
    // folder() gives null for a part it can't find, so the old item is gone.
    EXPECT_EQ(lib.folder("arcade"), nullptr);
    EXPECT_EQ(page.tree_->root()->children.size(), 2u);
    EXPECT_EQ(page.profiles_->topLevelItemCount(), 1);

    // A folder of that name that the library does not know yet is never replaced.
    page.log_->deleteAllItems();
    // The folder is on disk but not in the maps, so the tree accepts the drag and the move itself
    // has to find the clash.
    writeFile(lib.dir / "datfiles/misc/arcade/other.dat", "arrived meanwhile");
    page.onTreeBeginDrag(lib.folder("home/arcade"));
    EXPECT_TRUE(lib.dragOver(lib.folder("misc")));
    lib.dropOn(lib.folder("misc"));
    ASSERT_EQ(lib.log().size(), 1u);
    EXPECT_TRUE(lib.log()[0].starts_with("error|can't move folder " + lib.path("datfiles/home/arcade") + " to " +
                                         lib.path("datfiles/misc/arcade") + " due to "))
        << lib.log()[0];
    EXPECT_EQ(page.keyById.at(x), "home/arcade/x.dat");
    EXPECT_TRUE(lib.exists("datfiles/home/arcade/x.dat"));
    EXPECT_EQ(readFile(lib.dir / "datfiles/misc/arcade/other.dat"), "arrived meanwhile");
    EXPECT_TRUE(before.missingFrom(ContentInventory({lib.dir.path()})).empty());
}

TEST(ProfilerFolders, FilesFromAFileManagerDroppedOnTheTreeAreAdded) {
    // src/a.dat holds just its own path as text, so it is taken for its extension and not for a
    // readable header.
    Library lib({"datfiles/home/", "src/a.dat"});
    ProfilerUIDlg& page = *lib.page;
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(toQ((lib.dir / "src/a.dat").string()))});
    QWidget* viewport = page.tree_->viewport();
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    enter.ignore();
    QApplication::sendEvent(viewport, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
    // The file alone could be seen before the run is over, so its end is awaited as well.
    EXPECT_TRUE(processUntil([&] { return lib.exists("datfiles/a.dat") && !page.running.load(); }));
}

// A folder of the library on another file system: the move copies, checks
// and only then removes the original.
TEST(ProfilerFolders, AProfileMovedToAnotherFileSystemArrivesWhole) {
    // The process id in the name keeps test programs running side by side out of each other's
    // folder.
    const fs::path other = fs::path("/dev/shm") / ("kavrin-folders-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directories(other, ec);
    // Removes the folder on the way out, also from a skip or a failed ASSERT. It is made before
    // the library, so it is destroyed after it, when no page uses the folder any more. The error
    // code keeps remove_all from throwing out of a destructor.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{other};
    if (ec) GTEST_SKIP() << "no /dev/shm here";
    Library lib({"datfiles/arcade/x.dat", "settings/arcade/x.dat.xml"});
    struct stat here {}, there {};
    // st_dev tells the file systems apart. On the same one a plain rename would do and the copying
    // would not be tested.
    if (::stat(lib.dir.path().c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "/dev/shm is no other file system here";
    fs::create_directory_symlink(other, lib.dir / "datfiles/away");
    // The link was made after the first refresh, so the page needs another to know away as a
    // folder.
    lib.run->refreshAgain();
    ProfilerUIDlg& page = *lib.page;
    const std::string content = readFile(lib.dir / "datfiles/arcade/x.dat");
    const std::string id = page.idByKey.at("arcade/x.dat");

    lib.select("arcade", {"x.dat"});
    page.onListBeginDrag();
    ASSERT_TRUE(lib.dragOver(lib.folder("away")));
    // Drops lines from the refresh above, so that the move's line stands alone.
    page.log_->deleteAllItems();
    lib.dropOn(lib.folder("away"));
    EXPECT_EQ(lib.log(), std::vector<std::string>{"info|moved " + lib.path("datfiles/arcade/x.dat") + " to " +
                                                  lib.path("datfiles/away/x.dat")});
    // Read at the far side of the link, so the file is known to be on the other file system and
    // complete.
    EXPECT_EQ(readFile(other / "x.dat"), content);
    EXPECT_FALSE(lib.exists("datfiles/arcade/x.dat"));
    EXPECT_EQ(page.keyById.at(id), "away/x.dat");
    // Companion files go by the key: the settings file moves to settings/away, whatever the
    // datfile folder links to.
    EXPECT_TRUE(lib.exists("settings/away/x.dat.xml"));
}
