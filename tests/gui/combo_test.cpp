/*
 * Drives a history combo box and the open-file dialog through their public calls and checks what
 * they keep, show and hand back. Most tests fill a box by code or through its line edit, then
 * compare the stored history, the shown rows and the selected index. Reading is part of the
 * behaviour: getCurrent() takes text typed in the line edit into the history, so it has to come
 * before the checks on the history. Browsing is answered from the shared filePickers() record,
 * which each step sets up before it browses.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <set>

#include "gui/shell/combo_storage.h"
#include "gui_support.h"

using namespace kavrin;
using namespace kavrin::test;

namespace {

// Gives the rows as the widget shows them. history() gives the stored bytes, so the two agree only
// for names that need no escaping.
std::vector<std::string> listed(const CComboBoxStorage& box) {
    std::vector<std::string> texts;
    for (int i = 0; i < box.count(); ++i) texts.push_back(fromQ(box.itemText(i)));
    return texts;
}

}  // namespace

TEST(HistoryCombo, AddingTrimsPutsNewEntriesFirstAndKeepsTheMaximum) {
    CComboBoxStorage box;
    box.addEntry("  /roms/one  ");
    EXPECT_EQ(box.history(), std::vector<std::string>{"/roms/one"});
    EXPECT_EQ(box.getCurrent(), "/roms/one");
    // Each entry goes in front, so the last of the loop, "/e", ends first, and the box holds
    // exactly five.
    for (const char* text : {"/b", "/c", "/d", "/e"}) box.addEntry(text);
    EXPECT_EQ(box.history(), (std::vector<std::string>{"/e", "/d", "/c", "/b", "/roms/one"}));
    box.addEntry("/f");  // a sixth: first, and the oldest goes
    EXPECT_EQ(box.history(), (std::vector<std::string>{"/f", "/e", "/d", "/c", "/b"}));
    EXPECT_EQ(listed(box), box.history());
    box.addEntry("/d");  // known: selected where it is
    EXPECT_EQ(box.history(), (std::vector<std::string>{"/f", "/e", "/d", "/c", "/b"}));
    EXPECT_EQ(box.getCurrent(), "/d");
    // Blank text trims to nothing: no entry is added or dropped, but the selection is lost.
    box.addEntry("   ");
    EXPECT_EQ(box.history().size(), 5u);
    EXPECT_EQ(box.getCurrent(), "");
}

TEST(HistoryCombo, TypedTextEntersTheHistoryWhenRead) {
    CComboBoxStorage box;
    box.setHistory({"/a", "/b"});
    // Changes only the visible text; the next read trims it and puts it in front.
    box.lineEdit()->setText(" /typed ");
    EXPECT_EQ(box.getCurrent(), "/typed");
    EXPECT_EQ(box.history(), (std::vector<std::string>{"/typed", "/a", "/b"}));
    // The state pairs the texts with the selected index, here 0 because the typed entry was put
    // first.
    EXPECT_EQ(box.getState(), (std::pair<std::vector<std::string>, int>{{"/typed", "/a", "/b"}, 0}));
    // Editing the selected entry's text makes it a new entry.
    box.lineEdit()->setText("/a");
    // "/a" is known at index 1, so reading selects it there and the history stays at three
    // entries.
    EXPECT_EQ(box.getCurrent(), "/a");
    EXPECT_EQ(box.history().size(), 3u);
    auto history = box.getHistory();
    EXPECT_EQ(history[1], (std::pair<std::string, bool>{"/a", true}));
    EXPECT_FALSE(history[0].second);
}

// An entry shows as the log shows a name, and what the box wrote of it
// reads back as the very bytes, also once more is typed after it: a path
// that is no UTF-8 or holds a newline, picked or kept, can be given. Text
// typed or pasted is taken as it stands, "\x41" and "\\" as they are.
TEST(HistoryCombo, EntriesShowAsNamesDoAndTypedTextIsTakenAsItStands) {
    struct Row {
        std::string bytes;
        std::string shown;
    };
    // A lone E9 byte and a newline are written as \xE9 and \x0A. The direction mark in the third
    // row is valid UTF-8, yet each of its three bytes is escaped. A backslash that would read as
    // an escape is doubled, which keeps the written form unambiguous.
    const Row rows[] = {
        {"/d/caf\xE9", "/d/caf\\xE9"},
        {"/d/nl\nx", "/d/nl\\x0Ax"},
        {"/d/rlo\xE2\x80\xAEgpj", "/d/rlo\\xE2\\x80\\xAEgpj"},
        {"/d/a\\x41", "/d/a\\\\x41"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown);
        CComboBoxStorage shown;
        shown.setEntries({row.bytes}, 0);
        EXPECT_EQ(listed(shown), std::vector<std::string>{row.shown});
        EXPECT_EQ(shown.getCurrent(), row.bytes);
        // Another path typed after the one the box wrote.
        shown.lineEdit()->setText(toQ(row.shown + ";/e"));
        EXPECT_EQ(shown.getCurrent(), row.bytes + ";/e");
        // The same characters in a box that never wrote them stay literal, so both the current
        // text and the new entry equal the escaped form.
        CComboBoxStorage typed;
        typed.lineEdit()->setText(toQ(row.shown));
        EXPECT_EQ(typed.getCurrent(), row.shown);
        EXPECT_EQ(typed.history(), std::vector<std::string>{row.shown});
    }
    // A folder named with a backslash, pasted.
    CComboBoxStorage pasted;
    // With index -1 the entry is known but not selected. The pasted text matches nothing this box
    // wrote, so its \x41 remains four characters.
    pasted.setEntries({"/d/caf\xE9"}, -1);
    pasted.lineEdit()->setText(QStringLiteral("/d/lit\\x41dir"));
    EXPECT_EQ(pasted.getCurrent(), "/d/lit\\x41dir");
}

// The text of a field as a path: as it stands, but for the names the field
// wrote in escaped form, whole or as one of the paths of a list.
TEST(HistoryCombo, AFieldsTextIsReadBackAsBytesOnlyWhereTheFieldWroteIt) {
    // `written` holds the entries the field has shown, as bytes; `upperCase` says that it shows
    // them in capitals. `what` only labels a failure.
    struct Row {
        const char* what;
        std::string text;
        std::vector<std::string> written;
        std::string path;
        bool upperCase = false;
    };
    // For a list, the parts between semicolons are matched one by one: in "/e;/d/nl\x0Ax" the
    // first part was typed and stays, while the second is the written form of a path in the stored
    // list and gets its newline back. The capitals row returns the stored lower-case name, and
    // \xE8 stays text because only \xE9 was written.
    const Row rows[] = {
        {"a backslash typed", "/d/lit\\x41dir", {}, "/d/lit\\x41dir"},
        {"an escape typed", "/d/caf\\xE9", {}, "/d/caf\\xE9"},
        {"a doubled backslash typed", "/d/a\\\\x41", {"/d/b"}, "/d/a\\\\x41"},
        {"a name with a backslash the field wrote", "/d/lit\\\\x41dir", {"/d/lit\\x41dir"}, "/d/lit\\x41dir"},
        {"a name as it stands beside one the field wrote", "/d/lit\\x41dir", {"/d/lit\\x41dir"},
         "/d/lit\\x41dir"},
        {"a name no UTF-8 the field wrote", "/d/caf\\xE9", {"/d/other", "/d/caf\xE9"}, "/d/caf\xE9"},
        {"one path of a list the field wrote, another typed", "/e;/d/nl\\x0Ax", {"/d/nl\nx;/f"}, "/e;/d/nl\nx"},
        {"a list the field wrote, whole", "/d/nl\\x0Ax;;/f", {"/d/nl\nx;;/f"}, "/d/nl\nx;;/f"},
        {"a name shown in capitals", "/D/CAF\\XE9", {"/d/caf\xE9"}, "/d/caf\xE9", true},
        {"an escape of another name", "/d/caf\\xE8", {"/d/caf\xE9"}, "/d/caf\\xE8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(pathOfFieldText(toQ(row.text), row.written, row.upperCase), row.path);
    }
}

TEST(HistoryCombo, SetEntriesDropsBlanksAndDuplicatesAndSelectsByIndex) {
    CComboBoxStorage box;
    // The index counts in the list as given: position 2 is the second "x". That duplicate is
    // dropped, so the selection lands on the "x" that was kept.
    box.setEntries({"x", "", "x", "y"}, 2);
    EXPECT_EQ(box.history(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(box.getCurrent(), "x");
    box.setEntries({"x", "y"}, -1);
    EXPECT_EQ(box.selectedIndex(), -1);
    // The number beside each text marks the selected entry. With two marked, the first one, "q",
    // wins.
    box.restoreHistory({{"p", 0}, {"q", 1}, {"r", 1}});
    EXPECT_EQ(box.getCurrent(), "q");
    box.select("r", false);
    EXPECT_EQ(box.getCurrent(), "r");
    // The second argument says whether an unknown text may be added. With false, it clears the
    // selection instead of keeping the old one.
    box.select("unknown", false);
    EXPECT_EQ(box.selectedIndex(), -1);
    box.select("new", true);
    EXPECT_EQ(box.history().front(), "new");
    EXPECT_EQ(box.getCurrent(), "new");
}

TEST(HistoryCombo, ClearButtonsActByTheHeldKeys) {
    CComboBoxStorage box;
    box.setEntries({"/a", "/b", "/c"}, 1);
    // Without a key the field is emptied and the history stays.
    box.clearByModifiers(Qt::NoModifier);
    EXPECT_EQ(box.selectedIndex(), -1);
    EXPECT_EQ(box.history().size(), 3u);
    EXPECT_TRUE(box.lineEdit()->text().isEmpty());
    // The plain clear left nothing selected, so an entry is selected again for Ctrl to remove.
    // Shift then empties the whole history.
    box.select("/b", false);
    box.clearByModifiers(Qt::ControlModifier);
    EXPECT_EQ(box.history(), (std::vector<std::string>{"/a", "/c"}));
    box.clearByModifiers(Qt::ShiftModifier);
    EXPECT_TRUE(box.history().empty());
    EXPECT_EQ(box.count(), 0);
}

TEST(HistoryCombo, BrowsingAddsTheChosenFileOrFolders) {
    CComboBoxStorage box;
    box.setEntries({"C;A"}, 0);
    filePickers().folders = {"B", "A"};
    box.browseFolder(true);
    EXPECT_TRUE(filePickers().lastMultiple);
    // The dialog starts in the first path of the current list, "C" of "C;A".
    EXPECT_EQ(filePickers().lastStart, "C/");
    // A multiple pick is merged with the current list, sorted and without duplicates: C, A and the
    // picked B, A give "A;B;C". It enters as a new entry and the old list stays behind it.
    EXPECT_EQ(box.getCurrent(), "A;B;C");
    EXPECT_EQ(box.history(), (std::vector<std::string>{"A;B;C", "C;A"}));

    filePickers().folders = {"/single"};
    box.browseFolder(false);
    EXPECT_EQ(box.getCurrent(), "/single");

    filePickers().folders.clear();  // cancelled
    box.browseFolder(false);
    EXPECT_EQ(box.history().size(), 3u);

    filePickers().file = "/dats/mame.xml";
    EXPECT_TRUE(box.browseFile(".xml", "XML Files (*.xml)|*.xml|"));
    EXPECT_EQ(box.getCurrent(), "/dats/mame.xml");
    filePickers().file.reset();
    EXPECT_FALSE(box.browseFile(".xml", "XML Files (*.xml)|*.xml|"));
    EXPECT_EQ(box.getCurrent(), "/dats/mame.xml");
    // Pairs of label and pattern become Qt's ";;" list, with blanks between patterns. "*.*" turns
    // into "*", since Qt would match the former only against names with a dot.
    EXPECT_EQ(fromQ(qtFileFilter("XML/EXE Files (*.xml;*.exe)|*.xml;*.exe|All Files (*.*)|*.*|")),
              "XML/EXE Files (*.xml *.exe);;All Files (*)");
}

TEST(HistoryCombo, EntriesWhoseFileIsGoneAreDropped) {
    TempDir dir;
    writeFile(dir / "here.xml", "<x/>");
    const std::string here = (dir / "here.xml").string();
    const std::string gone = (dir / "gone.xml").string();
    CComboBoxStorage box;
    box.maximum = 10;
    box.setEntries({here, gone, dir.path().string(), here + " -listxml"}, 0);
    // Names the file an entry depends on when the entry is more than a path: for "here.xml
    // -listxml" the part before " -list". Plain paths give no file here, and are kept or dropped
    // by whether they exist themselves, folders included.
    box.fileOfEntry = [](const std::string& entry) {
        const auto blank = entry.find(" -list");
        return blank == std::string::npos ? std::string() : entry.substr(0, blank);
    };
    box.removeMissingEntries();
    EXPECT_EQ(box.history(), (std::vector<std::string>{here, dir.path().string(), here + " -listxml"}));
    // The entry selected before, at index 0, survives, yet nothing is selected afterwards.
    EXPECT_EQ(box.selectedIndex(), -1);
}

TEST(FileDialog, ASourceDialogShowsProgramsAndTakesATypedProgramAsItStands) {
    TempDir dir;
    const std::filesystem::path program = dir / "games/mame";  // a program without extension
    writeFile(program, "#!/bin/sh\n");
    // No pattern of the filter matches "mame"; the expected list still holds it, as an executable
    // file, while "readme.txt" stays out.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    writeFile(dir / "games/list.xml", "<mame/>");
    writeFile(dir / "games/readme.txt", "x");
    auto dialog = makeOpenFileDialog((dir / "games").string() + "/",
                                     "XML/EXE Files (*.xml;*.exe;*.dat)|*.xml;*.exe;*.dat|All Files (*.*)|*.*|", ".xml");
    dialog->show();
    auto* model = dialog->findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    ASSERT_NE(dialog->proxyModel(), nullptr);
    // Looks up the folder afresh on each call, through the proxy, because QFileSystemModel fills
    // in the background and rows arrive later.
    auto shown = [&] {
        std::set<std::string> names;
        const QModelIndex folder = dialog->proxyModel()->mapFromSource(model->index(toQ((dir / "games").string())));
        for (int row = 0; row < dialog->proxyModel()->rowCount(folder); ++row)
            names.insert(fromQ(dialog->proxyModel()->index(row, 0, folder).data().toString()));
        return names;
    };
    EXPECT_TRUE(processUntil([&] { return shown() == std::set<std::string>{"list.xml", "mame"}; }));

    // A refusal would open a message box: close any that shows.
    QTimer refusals;
    // A message box would block inside accept() with its own event loop. The timer still fires
    // there and closes it, so a refusal fails the checks below instead of hanging the test.
    refusals.callOnTimeout([] {
        if (QWidget* box = QApplication::activeModalWidget(); box && qobject_cast<QMessageBox*>(box)) box->close();
    });
    refusals.start(50);
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(toQ(program.string()));
    // accept() is protected in QFileDialog but public in QDialog; being virtual, the call still
    // reaches the file dialog's own version.
    static_cast<QDialog*>(dialog.get())->accept();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(dialog->selectedFiles(), QStringList{toQ(program.string())});

    // Other open dialogs keep their default extension.
    EXPECT_EQ(makeOpenFileDialog("", "Dat Files (*.xml;*.dat)|*.xml;*.dat|", ".xml")->defaultSuffix(), "xml");
}
