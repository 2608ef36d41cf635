/*
 * Runs the Profiler page's commands against small libraries on disk and checks the list, tree,
 * log, dialog results and files afterwards. LibraryRun starts the program and writes the files;
 * its start() then makes the page, so a file the first refresh should find has to be written
 * before that call. Commands enter through OnCommand, and the answers a user would give come from
 * filePickers(), messageBoxes() and the runAddExeDialog hook. The first two keep their state
 * outside the page, so a test sets them before it relies on them. An adding run is waited for with
 * processUntil, while deletes are checked straight after their command.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <chrono>

#include "foundation/common/hash.h"
#include "gui/profiler/add_exe_dialog.h"
#include "gui_support.h"
#include "profiler_support.h"

using namespace kavrin;
using namespace kavrin::test;
namespace fs = std::filesystem;

namespace {

// The texts go into the XML as they are, so a caller must pass none that XML would need escaped.
std::string datfile(const std::string& description, const std::string& version) {
    return "<datafile><header><name>n</name><description>" + description + "</description><version>" + version +
           "</version></header></datafile>";
}

// Takes over the menu and deletes it on return, so a caller can pass a freshly made one straight
// in. Actions without data carry no command and are left out; the rest keep their order, which the
// comparisons check too.
std::vector<int> commandsOf(QMenu* menu) {
    std::unique_ptr<QMenu> owned(menu);
    std::vector<int> commands;
    for (QAction* action : owned->actions())
        if (action->data().isValid()) commands.push_back(action->data().toInt());
    return commands;
}

std::vector<std::string> column(const CFastListCtrl* list, int index) {
    std::vector<std::string> texts;
    for (int row = 0; row < list->topLevelItemCount(); ++row) texts.push_back(fromQ(list->topLevelItem(row)->text(index)));
    return texts;
}

bool logHas(const ProfilerUIDlg& page, const std::string& start) {
    for (const auto& message : logMessages(page))
        if (message.starts_with(start)) return true;
    return false;
}

// A started program whose library holds the given files (below the test
// folder); start() makes the Profiler page and waits for its refresh.
struct LibraryRun {
    explicit LibraryRun(std::initializer_list<std::pair<const char*, std::string>> files) {
        EXPECT_TRUE(frame.started());
        for (const auto& [name, text] : files) writeFile(dir / name, text);
    }
    // Apart from the constructor so that a test can still write files, as the sorting test does to
    // set their dates. The reference holds until start() is called again or this object goes.
    ProfilerUIDlg& start() {
        profiler = std::make_unique<ProfilerRun>(dir.path());
        return *profiler->page;
    }
    // The order matters: frame takes its settings path from dir, and on destruction the page goes
    // first, then the program, then the folder.
    TempDir dir;
    StartedFrame frame{dir / "settings.xml"};
    std::unique_ptr<ProfilerRun> profiler;
};

}  // namespace

TEST(ProfilerCommands, SortsByTheClickedColumnCaseSensitively) {
    LibraryRun library({});
    const TempDir& dir = library.dir;
    struct Profile {
        const char* file;
        const char* description;
        const char* version;
        int age;  // days
    };
    const Profile profiles[] = {{"1.dat", "b", "2.0", 3}, {"2.dat", "C", "10", 1}, {"3.dat", "a", "1.5", 2}};
    for (const Profile& profile : profiles) {
        const fs::path file = dir / "datfiles" / profile.file;
        writeFile(file, datfile(profile.description, profile.version));
        // The files are written within moments of each other, so their dates are set apart by
        // whole days: C is 1 day old, a 2, b 3.
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * profile.age));
    }
    ProfilerUIDlg& page = library.start();
    QHeaderView* header = page.profiles_->header();
    // Shown sorted by description, ascending; code-unit order puts "C" before "a" and "b".
    EXPECT_EQ(column(page.profiles_, 0), (std::vector<std::string>{"C", "a", "b"}));
    EXPECT_EQ(header->sortIndicatorSection(), 0);

    struct Click {
        int column;
        std::vector<std::string> descriptions;
        Qt::SortOrder arrow;
    };
    const Click clicks[] = {
        {1, {"a", "C", "b"}, Qt::AscendingOrder},   // "1.5" < "10" < "2.0": texts, not numbers
        {1, {"b", "C", "a"}, Qt::DescendingOrder},  // the same column again turns the order
        {2, {"C", "a", "b"}, Qt::DescendingOrder},  // another column keeps the direction: newest first
        {0, {"b", "a", "C"}, Qt::DescendingOrder},
    };
    // The clicks build on each other, as the direction is carried from one to the next: up on
    // column 0, still up on column 1, turned down by the second click there, then down on columns
    // 2 and 0.
    for (const Click& click : clicks) {
        page.onListColumnClick(click.column);
        EXPECT_EQ(column(page.profiles_, 0), click.descriptions) << click.column;
        EXPECT_EQ(header->sortIndicatorSection(), click.column);
        EXPECT_EQ(header->sortIndicatorOrder(), click.arrow);
    }
    // A selected row stays selected through a sort, and a row leads to its own profile.
    page.profiles_->topLevelItem(0)->setSelected(true);
    // Row 0 holds b while the order is descending; the click turns it to C, a, b, so the selection
    // has to follow b to the last row.
    page.onListColumnClick(0);
    const auto selected = page.getSelectedProfiles();
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0]->datDescription, "b");
    EXPECT_EQ(fromQ(page.profiles_->selectedItems().at(0)->text(0)), "b");
    // Indexes outside the shown list, and unknown ids, compare equal.
    EXPECT_EQ(page.compareProfiles(0, 7), 0);
    EXPECT_EQ(page.compareProfiles(-1, 0), 0);
}

TEST(ProfilerCommands, MenusOfferWhatTheContextAllows) {
    LibraryRun library({{"datfiles/arcade/mame.xml", DatWithHeader("MAME")}, {"datfiles/top.dat", DatWithHeader("Top")}});
    ProfilerUIDlg& page = library.start();
    using P = ProfilerUIDlg;
    QTreeWidgetItem* root = page.tree_->topLevelItem(0);
    ASSERT_NE(root, nullptr);

    struct TreeCase {
        QTreeWidgetItem* caret;
        std::vector<int> commands;
    };
    // The root takes new folders but can't be deleted or renamed, and having no caret at all
    // counts as the root.
    const TreeCase treeCases[] = {
        {root, {P::CmdAddFolder}},
        {root->child(0), {P::CmdAddFolder, P::CmdDeleteFolder, P::CmdRenameFolder}},
        {nullptr, {P::CmdAddFolder}},
    };
    for (const TreeCase& c : treeCases) {
        page.tree_->setCurrentItem(c.caret);
        EXPECT_EQ(commandsOf(page.makeTreeMenu()), c.commands);
    }

    // The last case left no caret; on the root the list shows top.dat alone, as mame.xml sits in
    // arcade.
    page.tree_->setCurrentItem(root);
    ASSERT_EQ(page.profiles_->topLevelItemCount(), 1);
    EXPECT_EQ(commandsOf(page.makeListMenu()), (std::vector<int>{P::CmdAdd, P::CmdImport}));
    page.profiles_->topLevelItem(0)->setSelected(true);
    EXPECT_EQ(commandsOf(page.makeListMenu()), (std::vector<int>{P::CmdAdd, P::CmdImport, P::CmdDelete}));

    // Auto Scroll shows the stored switch and turns it.
    for (const bool before : {true, false}) {
        std::unique_ptr<QMenu> menu(page.makeLogMenu());
        ASSERT_EQ(menu->actions().size(), 2);
        EXPECT_EQ(menu->actions()[1]->isChecked(), before);
        page.OnCommand(P::CmdAutoScroll);
        EXPECT_EQ(globalSettings->getBool("Profiler/UI/log/autoscroll"), !before);
    }

    // "Add..." asks for datfiles and archives; a cancelled choice adds nothing.
    filePickers().files.clear();
    page.OnCommand(P::CmdAdd);
    EXPECT_EQ(filePickers().lastFilter,
              "XML/DAT Files (*.xml;*.dat)|*.xml;*.dat|Archives (*.zip;*.7z;*.rar)|*.zip;*.7z;*.rar|");
    EXPECT_FALSE(page.running.load());
}

// Delete, Delete Folder and Add reach the library, one change at a time.
TEST(ProfilerCommands, ChangesOfTheLibraryWaitForTheOneRunning) {
    LibraryRun library({{"datfiles/arcade/a.dat", DatWithHeader("A")},
                        {"datfiles/top.dat", DatWithHeader("Top")},
                        {"elsewhere/new.dat", DatWithHeader("New")}});
    ProfilerUIDlg& page = library.start();
    const TempDir& dir = library.dir;
    using P = ProfilerUIDlg;
    QTreeWidgetItem* root = page.tree_->topLevelItem(0);
    page.tree_->setCurrentItem(root);
    ASSERT_EQ(page.profiles_->topLevelItemCount(), 1);
    page.profiles_->topLevelItem(0)->setSelected(true);
    // With every question answered yes, only the held library can keep the files in place.
    messageBoxes().answer = true;

    // While another change holds the library nothing happens, and the log says why.
    ASSERT_TRUE(page.beginLibraryChange());
    page.OnCommand(P::CmdDelete);
    page.tree_->setCurrentItem(root->child(0));
    page.OnCommand(P::CmdDeleteFolder);
    // Events run after the hold has ended, so a command that was put off instead of refused would
    // delete its target now and fail the checks.
    page.endLibraryChange();
    processEvents();
    EXPECT_TRUE(fs::exists(dir / "datfiles/top.dat"));
    EXPECT_TRUE(fs::exists(dir / "datfiles/arcade"));
    EXPECT_TRUE(logHas(page, LibraryBusyMessage));

    page.OnCommand(P::CmdDeleteFolder);
    EXPECT_FALSE(fs::exists(dir / "datfiles/arcade"));
    page.tree_->setCurrentItem(page.tree_->topLevelItem(0));
    ASSERT_EQ(page.profiles_->topLevelItemCount(), 1);
    page.profiles_->topLevelItem(0)->setSelected(true);
    page.OnCommand(P::CmdDelete);
    EXPECT_FALSE(fs::exists(dir / "datfiles/top.dat"));
    EXPECT_FALSE(page.running.load());

    // The chosen files are added below the caret folder.
    filePickers().files = {(dir / "elsewhere/new.dat").string()};
    page.OnCommand(P::CmdAdd);
    EXPECT_TRUE(processUntil([&] { return !page.running.load() && page.idByKey.contains("new.dat"); }));
    EXPECT_TRUE(fs::exists(dir / "datfiles/new.dat"));
    filePickers().files.clear();
}

TEST(ProfilerCommands, FolderLabelsAreEditedInPlace) {
    LibraryRun library({{"datfiles/arcade/old/a.xml", DatWithHeader("A")}});
    ProfilerUIDlg& page = library.start();
    const TempDir& dir = library.dir;
    page.show();
    QTreeWidgetItem* root = page.tree_->topLevelItem(0);
    QTreeWidgetItem* arcade = root->child(0);
    ASSERT_NE(arcade, nullptr);
    // indexWidget gives the open label editor of an item and null when none is open, so it tells
    // whether the item is being edited.
    auto editorOf = [&](QTreeWidgetItem* item) {
        return qobject_cast<QLineEdit*>(page.tree_->indexWidget(page.tree_->indexFromItem(item)));
    };

    // The root is not a folder that can be renamed; a folder starts from its name.
    page.tree_->setCurrentItem(root);
    page.OnCommand(ProfilerUIDlg::CmdRenameFolder);
    EXPECT_EQ(editorOf(root), nullptr);
    page.tree_->setCurrentItem(arcade);
    page.OnCommand(ProfilerUIDlg::CmdRenameFolder);
    QLineEdit* editor = editorOf(arcade);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), "arcade");
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(editor, &escape);
    // The edit ends while events run, and the item is editable only as long as its edit lasts. The
    // result of the wait is not looked at because the next line checks the same flag.
    processUntil([&] { return !(arcade->flags() & Qt::ItemIsEditable); });
    EXPECT_FALSE(arcade->flags() & Qt::ItemIsEditable);
    EXPECT_EQ(arcade->text(0), "arcade");

    // A new folder below one never expanded: its children and the new item, which is edited.
    ASSERT_EQ(arcade->childCount(), 0);
    page.OnCommand(ProfilerUIDlg::CmdAddFolder);
    ASSERT_EQ(arcade->childCount(), 2);
    EXPECT_TRUE(arcade->isExpanded());
    EXPECT_EQ(arcade->child(0)->text(0), "old");
    QTreeWidgetItem* created = arcade->child(1);
    const TreeItemPtr info = page.tree_->getItemInfo(created);
    ASSERT_NE(info, nullptr);
    // The new item has no library entry yet: its name, otherwise an id, is empty, and the grey
    // folder marks it.
    EXPECT_TRUE(info->name.empty());
    EXPECT_EQ(info->image, page.iconIndex.at("folder_grey"));
    editor = editorOf(created);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), "");

    // The typed name, ended with Enter, makes the folder.
    editor->setText(QStringLiteral("new"));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(editor, &enter);
    EXPECT_TRUE(processUntil([&] { return fs::is_directory(dir / "datfiles/arcade/new"); }));
    EXPECT_TRUE(page.idByKey.contains("arcade/new"));
}

TEST(ProfilerImport, TheDialogOffersOnlyTheExportParameters) {
    AddExeDlg dialog;
    dialog.description = "mame";
    // The dialog is never run here, so its set-up and OnOK are called by hand, in the order a real
    // one would have them.
    dialog.OnInitDialog();
    EXPECT_EQ(dialog.windowTitle(), "Import from executable");
    EXPECT_FALSE(dialog.command_->isEditable());
    ASSERT_EQ(dialog.command_->count(), 2);
    EXPECT_EQ(dialog.command_->itemText(0), "-listxml");
    EXPECT_EQ(dialog.command_->itemText(1), "-listsoftware");
    dialog.OnOK();
    EXPECT_EQ(dialog.exportCommand, "-listxml");
    EXPECT_EQ(dialog.description, "mame");
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(ProfilerImport, WritesAStubWithTheRealHashAndNeverReplacesADatfile) {
    const std::string program = "#!/bin/sh\necho emulator\n";
    LibraryRun library({{"bin/mame.exe", program},
                        {"datfiles/arcade/keep.xml", DatWithHeader("Keep")},
                        {"datfiles/taken.xml", DatWithHeader("Taken")}});
    ProfilerUIDlg& page = library.start();
    const TempDir& dir = library.dir;

    struct Case {
        const char* caret;  // folder key, "" for the root
        std::optional<std::string> picked;
        const char* description;  // typed; null: the dialog is cancelled
        int parameter;            // index in the box, -1: a text the box can't give
        const char* written;      // below datfiles, null: nothing
        const char* logged;       // start of an error line, or null
    };
    const std::string exe = (dir / "bin/mame.exe").string();
    // The description becomes the file name: " Foo: Bar? " loses its outer blanks and gets a dash
    // for the colon and one for the question mark, which gives "Foo- Bar-.xml"; soft\lists turns
    // into soft-lists. Blanks alone leave no name and write nothing. A null logged leaves the log
    // unchecked.
    const Case cases[] = {
        {"", exe, " Foo: Bar? ", 0, "Foo- Bar-.xml", nullptr},
        {"arcade", exe, "soft\\lists", 1, "arcade/soft-lists.xml", nullptr},
        {"", exe, "  ", 0, nullptr, nullptr},
        {"", exe, nullptr, 0, nullptr, nullptr},
        {"", std::nullopt, "never", 0, nullptr, nullptr},
        {"", (dir / "bin/gone.exe").string(), "gone", 0, nullptr, nullptr},
        {"", exe, "other", -1, nullptr, "can't import"},
        {"", exe, "taken", 0, nullptr, "can't import"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description ? c.description : "(cancelled)");
        page.log_->deleteAllItems();
        page.tree_->setCurrentItem(page.tree_->topLevelItem(0));
        if (*c.caret) page.tree_->setCurrentItem(page.tree_->topLevelItem(0)->child(0));
        filePickers().file = c.picked;
        std::string preset;
        // Takes the place of running the dialog: it returns true for OK and false for Cancel. It
        // refers to this round's locals, so it is set again for each case.
        page.runAddExeDialog = [&](AddExeDlg& dialog) {
            dialog.OnInitDialog();
            preset = dialog.description;
            if (!c.description) return false;
            dialog.description_->setText(QString::fromUtf8(c.description));
            dialog.command_->setCurrentIndex(std::max(c.parameter, 0));
            dialog.OnOK();
            // Has to come after OnOK, which sets exportCommand from the box; the box itself can't
            // give this text.
            if (c.parameter < 0) dialog.exportCommand = "-listfoo";
            return true;
        };
        // Counts files and folders at all depths, so a folder made by mistake shows as well.
        std::size_t filesBefore = std::distance(fs::recursive_directory_iterator(dir / "datfiles"), {});
        page.OnCommand(ProfilerUIDlg::CmdImport);
        processEvents();
        EXPECT_FALSE(page.running.load());
        EXPECT_EQ(filePickers().lastFilter, "Executables (*)|*|");
        // The description offered is the program's file name without its extension; where no file
        // was picked or the file is missing, it isn't checked.
        if (c.picked == exe) {
            EXPECT_EQ(preset, "mame");
        }
        if (c.logged) {
            EXPECT_TRUE(logHas(page, c.logged));
        }
        if (!c.written) {
            EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir / "datfiles"), {}), filesBefore);
            continue;
        }
        pugi::xml_document stub;
        ASSERT_TRUE(stub.load_file((dir / "datfiles" / c.written).c_str()));
        const pugi::xml_node file = stub.child("Import").child("File");
        EXPECT_STREQ(file.attribute("command").value(), c.parameter == 1 ? "-listsoftware" : "-listxml");
        // The stub carries the cleaned description, the same text as its file name, not what was
        // typed.
        EXPECT_EQ(file.attribute("description").value(), fs::path(c.written).stem().string());
        EXPECT_EQ(file.attribute("size").value(), std::to_string(program.size()));
        EXPECT_EQ(file.attribute("sha1").value(), hashTextOfBytes<HashSHA1>(program));
        EXPECT_EQ(file.attribute("path").value(), exe);
        EXPECT_EQ(file.attribute("date").value(), formatFileDate(dir / "bin/mame.exe"));
    }
    EXPECT_EQ(readFile(dir / "datfiles/taken.xml"), DatWithHeader("Taken"));

    // The next refresh lists the stub like any datfile.
    library.profiler->refreshAgain();
    // These are taken.xml and Foo- Bar-.xml; soft-lists.xml is counted in arcade, not here.
    EXPECT_EQ(page.folderContents.at("").size(), 2u);
}
