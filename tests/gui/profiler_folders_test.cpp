// The Profiler's changes of library folders and profiles: delete, rename and
// create, drag and drop; each with its files on disk and the maps after.
#include <gtest/gtest.h>

#include <QTreeWidgetItemIterator>

#include "gui_support.h"
#include "profiler_support.h"
#include "support/content_inventory.h"

using namespace kavrin;
using namespace kavrin::test;
namespace fs = std::filesystem;

namespace {

// The page on a library written by the test, with the message-box answers reset.
struct Library {
    explicit Library(const std::vector<std::string>& files) {
        for (const auto& file : files) {
            if (file.ends_with("/"))
                fs::create_directories(dir / file);
            else
                writeFile(dir / file, file.starts_with("datfiles/") ? DatWithHeader("x") : file);
        }
        messageBoxes().shown.clear();
        messageBoxes().answer = true;
        frame = std::make_unique<StartedFrame>(dir / "settings.xml");
        EXPECT_TRUE(frame->started());
        run = std::make_unique<ProfilerRun>(dir.path());
        page = run->page.get();
        page->log_->deleteAllItems();
    }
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

    TempDir dir;
    std::unique_ptr<StartedFrame> frame;
    std::unique_ptr<ProfilerRun> run;
    ProfilerUIDlg* page = nullptr;
};

}  // namespace

TEST(ProfilerFolders, DeletingProfilesAsksAndTakesOnlyTheirOwnCompanionFiles) {
    Library lib({"datfiles/arcade/x.dat", "datfiles/arcade/x.xml", "datfiles/arcade/y.dat", "datfiles/arcade/z.dat",
                 "settings/arcade/x.dat.xml", "scans/arcade/x.dat.xml", "fixdats/arcade/x.dat.xml",
                 "settings/arcade/x.xml", "scans/arcade/x.xml", "settings/arcade/y.dat.xml"});
    ProfilerUIDlg& page = *lib.page;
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
    EXPECT_EQ(lib.log(), std::vector<std::string>{"info|removed " + lib.path("datfiles/arcade")});
    for (const char* gone : {"datfiles/arcade", "settings/arcade", "scans/arcade"}) EXPECT_FALSE(lib.exists(gone)) << gone;
    for (const char* kept : {"datfiles/arcade2/b.dat", "settings/arcade2/b.dat.xml", "datfiles/home"})
        EXPECT_TRUE(lib.exists(kept)) << kept;
    EXPECT_EQ(lib.keys(), (std::vector<std::string>{"arcade2", "arcade2/b.dat", "home"}));
    EXPECT_FALSE(page.folderContents.count("arcade"));
    EXPECT_FALSE(page.folderContents.count("arcade/old"));
    EXPECT_FALSE(old->cached);
    EXPECT_EQ(page.entryById.size(), 3u);
    QTreeWidgetItem* root = lib.folder("");
    ASSERT_EQ(root->childCount(), 2);
    EXPECT_EQ(root->child(0)->text(0), "arcade2");
    EXPECT_EQ(page.tree_->root()->children.size(), 2u);
}
