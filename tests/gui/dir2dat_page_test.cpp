/*
 * Runs the dir2dat page inside a started main frame, on folders made for each test. A test fills
 * the page's fields, presses the start button and processes events until the run has ended, then
 * checks the log, the status, the result tree and the datfile on disk. Dir2DatRun owns the folder
 * and the frame and must outlast a run. The settings file lies in its "bin" folder, so that tests
 * can also read back what the page saved, directly or through the console program.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <pugixml.hpp>

#include "dir2dat/dir2dat.h"
#include "gui/dir2dat/dir2dat_page.h"
#include "gui/dir2dat/option_pages.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/misc_about.h"
#include "gui_support.h"
#include "tree_menu_support.h"
#include "support/program_run.h"

using namespace kavrin;
using namespace kavrin::test;
namespace fs = std::filesystem;

namespace {

// Members are initialised in the order they stand and destroyed in reverse: the folder exists
// before the frame that is given a settings path in it, and goes after the frame. The page pointer
// comes last because it is read from theApp once the frame is built.
struct Dir2DatRun {
    TempDir dir;
    // Kept only so that "bin" is created during member initialisation, before the frame is built.
    bool made = fs::create_directories(dir / "bin");
    // Beside the program, where the console program reads its settings.
    std::unique_ptr<StartedFrame> run = std::make_unique<StartedFrame>(dir / "bin/settings.xml");
    // Not owned, and null if the cast fails. A test that destroys the frame early has to null it
    // as well, since the destructor reads it.
    Dir2DatUIDlg* page = dynamic_cast<Dir2DatUIDlg*>(theApp.dir2datPage);

    // "A.bin" and "b.bin" differ in case so that a case-sensitive sort would be told apart from
    // the right one only by names, and "in/empty" holds no file so that the result can show it
    // left out.
    Dir2DatRun() {
        if (page) page->programFolder = dir / "bin";
        writeFile(dir / "in/alpha/b.bin", "bbb");
        writeFile(dir / "in/alpha/A.bin", "aaa");
        writeFile(dir / "in/beta/c.bin", "abc");
        fs::create_directories(dir / "in/empty");
        fs::create_directories(dir / "out");
    }
    // Waits before any member is destroyed, so that a run still going does not lose its page or
    // folder, also when an assertion ended the test early.
    ~Dir2DatRun() { processUntil([this] { return !page || !page->running.load(); }); }

    std::vector<std::string> messages() const { return logMessages(page->log_); }
    bool loggedStart(const std::string& text) const { return logHasStart(page->log_, text); }
    // A profile "p" on the test's folders, in subfolder mode with a header.
    void fillProfile(const std::string& output) {
        page->profile_->addEntry("p");
        // The switch comes before the fields are filled, because switching to a profile that is
        // already stored puts its values over the shown ones.
        page->onProfileChanged();
        page->input_->setEntries({(dir / "in").string()}, 0);
        page->output_->setEntries({output}, 0);
        page->recursive_->setChecked(true);
        page->header_->addHeader->setChecked(true);
        page->header_->fields[7]->setEntries({"my set"}, 0);  // name
        page->header_->fields[0]->setEntries({"me"}, 0);      // author
    }
    // Presses the button and waits for the run's end (its closing line is
    // an info line: below level info only the end of the run counts).
    void start(bool closingLine = true) {
        page->onButtonClicked(Dir2DatUIDlg::IdStart);
        // The button handler returns while the run is still going, so events are processed until
        // it ends. A failed ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(processUntil(
            [&] { return !page->running.load() && (!closingLine || logHasRunEnd(page->log_)); }));
    }
    std::string status() const { return fromQ(page->status_->text()); }
};

// "text" of each child of node, depth first, indented per level.
void outline(const TreeItemPtr& node, int depth, std::vector<std::string>& lines) {
    // Two blanks per level: the root has none, a set has two, and a rom below it has four. Tests
    // compare these prefixes literally.
    lines.push_back(std::string(depth * 2, ' ') + node->text);
    for (const auto& child : node->children) outline(child, depth + 1, lines);
}

}  // namespace

TEST(Dir2DatPage, StartsWithItsSubPagesAndShowsOnlyThreadsAndLevel) {
    Dir2DatRun d;
    ASSERT_TRUE(d.run->started());
    ASSERT_NE(d.page, nullptr);
    EXPECT_TRUE(d.page->isInitialised());
    ASSERT_EQ(d.page->settingsSheet()->count(), 3);
    EXPECT_EQ(d.page->settingsSheet()->tabText(0), "Options");
    EXPECT_EQ(d.page->settingsSheet()->tabText(1), "Header");
    EXPECT_EQ(d.page->settingsSheet()->tabText(2), "Misc");
    EXPECT_EQ(d.page->misc_->logLevel->getCurrent(), "info");
    // isHidden() asks whether the widget itself was hidden; isVisible() would also be false while
    // a parent is not shown.
    EXPECT_TRUE(d.page->misc_->compressionLevel->isHidden());
    EXPECT_TRUE(d.page->misc_->zipMethod->isHidden());
    EXPECT_FALSE(d.page->recursive_->isChecked());
    EXPECT_EQ(d.page->iconMap.at("database"), 11);
    EXPECT_EQ(d.page->start_->text(), "S&tart");
    // One folder: the field says so, as the engine takes one.
    EXPECT_EQ(d.page->input_->toolTip().toStdString().find(';'), std::string::npos);
}

TEST(Dir2DatPage, ProfilesKeepEveryKeyAndSwitchWithTheName) {
    Dir2DatRun d;
    ASSERT_TRUE(d.run->started());
    Dir2DatUIDlg* page = d.page;
    d.fillProfile("/out/a.xml");
    page->match_->setEntries({"/dats/m.xml"}, 0);
    page->matchInfo_->setChecked(true);
    page->misc_->threads->select("2", false);
    page->misc_->logLevel->select("warn", false);
    // All on and then only index 3 off, so that one stored value, addMD5, differs from the others
    // and a mix-up of boxes shows.
    for (QCheckBox* box : page->options_->boxes) box->setChecked(true);
    page->options_->boxes[3]->setChecked(false);
    const auto stored = page->storeProfileSettings("p");
    // The count covers the whole profile: a setting added to or taken from the page changes it.
    EXPECT_EQ(stored.size(), 32u);
    EXPECT_EQ(stored.at("Dir2Dat/addMD5").front().first, "false");
    EXPECT_EQ(stored.at("Dir2Dat/archiveById").front().first, "true");
    // A field's history is stored as pairs of text and mark, where 1 marks the current entry.
    EXPECT_EQ(stored.at("Dir2Dat/hdrName"), (std::vector<std::pair<std::string, int>>{{"my set", 1}}));

    // A new name keeps the shown values; another profile applies its own.
    page->profile_->addEntry("q");
    page->onProfileChanged();
    EXPECT_EQ(page->currentProfile, "q");
    EXPECT_TRUE(page->matchInfo_->isChecked());
    // Changes values under "q" so that the switch back has something to undo.
    page->matchInfo_->setChecked(false);
    page->options_->boxes[0]->setChecked(false);
    page->output_->setEntries({"/out/q.xml"}, 0);
    page->misc_->threads->setCurrentIndex(-1);

    page->profile_->select("p", false);
    page->onProfileChanged();
    // The match option, box 0, the output and the threads were all changed under "q", so their
    // earlier values must come from the stored "p".
    EXPECT_TRUE(page->matchInfo_->isChecked());
    EXPECT_TRUE(page->options_->boxes[0]->isChecked());
    EXPECT_FALSE(page->options_->boxes[3]->isChecked());
    EXPECT_EQ(page->output_->getCurrent(), "/out/a.xml");
    EXPECT_EQ(page->misc_->threads->getCurrent(), "2");
    EXPECT_EQ(page->misc_->logLevel->getCurrent(), "warn");
    EXPECT_EQ(page->header_->fields[0]->getCurrent(), "me");

    // A history without a current entry still gives the console its input.
    page->input_->setCurrentIndex(-1);
    // An empty name still returns the shown values, but adds no profile to settingsMap.
    const auto cleared = page->storeProfileSettings("");
    ASSERT_EQ(cleared.at("Dir2Dat/input").size(), 1u);
    // The only entry is marked as current although the box has nothing selected.
    EXPECT_EQ(cleared.at("Dir2Dat/input").front().second, 1);
    EXPECT_FALSE(page->settingsMap.contains(""));

    // A name removed from the history leaves with the next save.
    page->profile_->select("q", false);
    page->profile_->removeCurrent();
    // Drops stored profiles whose name is no longer in the history of the profile box; "p" is
    // still listed and stays.
    page->pruneProfiles();
    EXPECT_FALSE(page->settingsMap.contains("q"));
    EXPECT_TRUE(page->settingsMap.contains("p"));
    EXPECT_FALSE(page->applyProfileSettings("nobody"));
}

TEST(Dir2DatPage, MissingInputsFailTheRun) {
    Dir2DatRun d;
    ASSERT_TRUE(d.run->started());
    struct Case {
        std::string profile, input, output, message;
    };
    // The order of the checks is part of the expectation: with everything empty only the profile
    // is named first, then the input, then the output, and last whether the input exists.
    const Case cases[] = {
        {"", "", "", "Profile Name is required"},
        {"p", "", "/tmp/x.xml", "I/O input path is required"},
        {"p", "/tmp", "", "I/O output file is required"},
        {"p", (d.dir / "none").string(), (d.dir / "out/x.xml").string(),
         "dir2dat source " + (d.dir / "none").string() + " does not exist"},
    };
    for (const auto& c : cases) {
        d.page->profile_->setEntries(c.profile.empty() ? std::vector<std::string>{} : std::vector{c.profile}, 0);
        d.page->input_->setEntries(c.input.empty() ? std::vector<std::string>{} : std::vector{c.input}, 0);
        d.page->output_->setEntries(c.output.empty() ? std::vector<std::string>{} : std::vector{c.output}, 0);
        d.start();
        const auto lines = d.messages();
        ASSERT_GE(lines.size(), 2u);
        // The message stands first even after earlier rounds, so each start has to begin with an
        // emptied log.
        EXPECT_EQ(lines[0], c.message);
        EXPECT_EQ(d.status(), "failed") << c.message;
        EXPECT_TRUE(d.loggedStart("Refused, overall time")) << c.message;
        EXPECT_FALSE(d.loggedStart("Done, overall time")) << c.message;
        // A refused run has to unlock the page again, or the next round could not be started by a
        // user.
        EXPECT_TRUE(d.page->start_->isEnabled());
        EXPECT_TRUE(d.page->input_->isEnabled());
    }
    // The matching datfile is never the output: the run refuses before writing.
    const fs::path match = d.dir / "out/match.xml";
    // The content is compared after the run, so that even a rewrite of the file would be noticed.
    writeFile(match, "<datafile/>");
    d.page->input_->setEntries({(d.dir / "in").string()}, 0);
    d.page->output_->setEntries({match.string()}, 0);
    d.page->match_->setEntries({match.string()}, 0);
    d.page->matchInfo_->setChecked(true);
    d.start();
    EXPECT_EQ(d.messages().front(), "dir2dat destination " + match.string() + " is the match datfile");
    EXPECT_EQ(d.status(), "failed");
    EXPECT_EQ(readFile(match), "<datafile/>");
}

TEST(Dir2DatPage, ARunWritesTheDatfileAndShowsItsSets) {
    Dir2DatRun d;
    ASSERT_TRUE(d.run->started());
    const fs::path output = d.dir / "out/new.xml";
    d.fillProfile(output.string());
    d.page->options_->boxes[2]->setChecked(true);  // SHA-1
    d.page->misc_->threads->setCurrentIndex(-1);   // no choice: "auto"
    d.page->misc_->logLevel->select("warn", false);
    d.start(false);
    EXPECT_EQ(d.status(), "Done");
    EXPECT_EQ(d.page->dir2dat_->threads, "auto");
    // The chosen level applies.
    EXPECT_EQ(d.page->getLogger()->level(), spdlog::level::warn);
    EXPECT_FALSE(d.loggedStart("Done, overall time"));
    ASSERT_TRUE(fs::exists(output));
    pugi::xml_document written;
    ASSERT_TRUE(written.load_file(output.c_str()));
    EXPECT_STREQ(written.document_element().child("header").child("name").text().get(), "my set");

    const TreeItemPtr root = d.page->tree_->root();
    ASSERT_NE(root, nullptr);
    std::vector<std::string> lines;
    outline(root, 0, lines);
    // The root, the "Header" line and ten header lines take indices 0 to 11, so the sets begin at
    // 12. A header line more or less moves every index below.
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ(lines[0], "Collection");
    EXPECT_EQ(lines[1], "  Header");
    EXPECT_EQ(lines[2], "    Name: my set");
    EXPECT_EQ(lines[7], "    Author: me");
    // The sets follow the header, their roms sorted without regard to case.
    std::vector<std::string> rest(lines.begin() + 12, lines.end());
    // Cuts the details off, as in "    rom: A.bin [...]". A line without them stays whole, since
    // find() then gives npos.
    for (auto& line : rest) line = line.substr(0, line.find(" ["));
    EXPECT_EQ(rest, (std::vector<std::string>{"  alpha", "    rom: A.bin", "    rom: b.bin", "  beta",
                                              "    rom: c.bin"}));
    // Index 13 is the first rom of the first set, "A.bin"; its details carry the SHA-1 chosen
    // above.
    EXPECT_NE(lines[13].find("sha1: "), std::string::npos) << lines[13];
}

TEST(Dir2DatPage, TheLogListHasTheCopyAndAutoScrollMenu) {
    Dir2DatRun d;
    ASSERT_TRUE(d.run->started());
    EXPECT_EQ(d.page->log_->contextMenuPolicy(), Qt::CustomContextMenu);
    d.start();  // no input: a failed run fills the log
    // The caller owns the menu. It is never opened here: each action carries its command number as
    // data, which is passed on by hand.
    std::unique_ptr<QMenu> menu(d.page->makeLogMenu());
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), "&Copy To Clipboard");
    EXPECT_EQ(menu->actions()[1]->text(), "Auto &Scroll");
    EXPECT_EQ(menu->actions()[1]->isChecked(), globalSettings->getBool("Dir2Dat/UI/log/autoscroll"));
    // A known text goes in first, so that a copy that did nothing would not pass on what the
    // clipboard held before.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    EXPECT_TRUE(d.page->onLogCommand(menu->actions()[0]->data().toInt()));
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains("Refused, overall time"));
    const bool before = globalSettings->getBool("Dir2Dat/UI/log/autoscroll");
    EXPECT_TRUE(d.page->onLogCommand(menu->actions()[1]->data().toInt()));
    // The choice lives in the settings, not in the menu, so the toggle is checked there.
    EXPECT_NE(globalSettings->getBool("Dir2Dat/UI/log/autoscroll"), before);
}

TEST(Dir2DatPage, TheTreeLeavesOutSetsWithoutFilesAndFollowsSoftwareLists) {
    Dir2DatRun d;
    ASSERT_TRUE(d.run->started());
    // "b" stands before "A", the second rom has no size or checksum, and the last software has no
    // files.
    pugi::xml_document document;
    document.load_string(R"(<softwarelist name="x">
        <software name="one"><description>One</description><publisher>Co</publisher><year>1990</year>
          <part name="p"><dataarea name="rom"><rom name="b" size="1" crc="00000001"/><rom name="A"/></dataarea>
            <diskarea name="d"><disk name="hd" sha1="ab"/></diskarea></part></software>
        <software name="none"><description></description></software>
      </softwarelist>)");
    std::vector<std::string> lines;
    outline(d.page->buildResultTree(document), 0, lines);
    // Roms are sorted without regard to case and disks follow them. The publisher appears as
    // manufacturer, absent attributes leave no empty brackets, and "none" has no line at all.
    EXPECT_EQ(lines, (std::vector<std::string>{"Collection", "  one [One] [manufacturer: Co, year: 1990]",
                                               "    rom: A", "    rom: b [size: 1, crc: 00000001]",
                                               "    disk: hd [sha1: ab]"}));
}

TEST(Dir2DatPage, StartTwiceOnlyStopsAndTheOutputIsChosenWithASaveDialog) {
    Dir2DatRun d;
    ASSERT_TRUE(d.run->started());
    filePickers().file = (d.dir / "out/picked.xml").string();
    // The counter belongs to the shared picker record and may already be above zero, so only its
    // growth is checked.
    const int saves = filePickers().saves;
    d.page->onButtonClicked(1125);
    EXPECT_EQ(filePickers().saves, saves + 1);
    EXPECT_EQ(d.page->output_->getCurrent(), (d.dir / "out/picked.xml").string());
    // Withdraws the answer, so that it cannot serve a later dialog.
    filePickers().file.reset();

    d.fillProfile((d.dir / "out/twice.xml").string());
    d.page->onButtonClicked(Dir2DatUIDlg::IdStart);
    // The running flag is already set when the handler returns; the second press depends on it to
    // mean "stop" rather than "start".
    ASSERT_TRUE(d.page->running.load());
    EXPECT_FALSE(d.page->input_->isEnabled());
    d.page->onButtonClicked(Dir2DatUIDlg::IdStart);
    ASSERT_TRUE(processUntil([&] { return !d.page->running.load() && logHasRunEnd(d.page->log_); }));
    EXPECT_TRUE(d.loggedStart("Stop requested"));
    // Either the stop came in time or the run had already finished; the log ends as the status says.
    const std::string status = d.status();
    EXPECT_TRUE(status == "Cancelled" || status == "Done") << status;
    EXPECT_TRUE(d.loggedStart(status + ", overall time")) << status;
    if (status == "Cancelled") {
        // A cancelled run leaves no tree, so no partial result is shown.
        EXPECT_EQ(d.page->tree_->root(), nullptr);
    }
}

TEST(Dir2DatPage, TheConsoleReadsTheProfileThePageWrote) {
    Dir2DatRun d;
    ASSERT_TRUE(d.run->started());
    const fs::path output = d.dir / "out/page.xml";
    d.fillProfile(output.string());
    d.page->options_->boxes[2]->setChecked(true);
    d.page->options_->boxes[7]->setChecked(true);  // lower case
    d.start();
    ASSERT_EQ(d.status(), "Done");
    const std::string fromPage = readFile(output);
    // The console reads the settings file, so the frame is closed first, then destroyed, and the
    // page pointer nulled for the fixture's destructor.
    ASSERT_TRUE(d.run->close());
    d.run.reset();
    d.page = nullptr;
    // Without this the page's own file would satisfy the checks even if the console wrote nothing.
    fs::remove(output);

    const fs::path program = placeProgram(KAVRIN_PROGRAM, d.dir.path());
    // Only the profile's name is given, so input, output, header and options all have to come from
    // the saved settings. The two datfiles must then match byte for byte.
    const ProgramResult result = runProgramIn(d.dir.path(), program, "dir2dat --profile p");
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    ASSERT_TRUE(fs::exists(output)) << result.out;
    EXPECT_EQ(readFile(output), fromPage);
}

// Makes the README's picture: KAVRIN_SCREENSHOT=file with
// --gtest_also_run_disabled_tests --gtest_filter=*PictureAfterARun.
TEST(Dir2DatPage, DISABLED_PictureAfterARun) {
    Dir2DatRun d;
    ASSERT_TRUE(d.run->started());
    d.fillProfile((d.dir / "out/new.xml").string());
    d.page->options_->boxes[2]->setChecked(true);
    d.run->frame()->resize(1100, 800);
    d.run->frame()->sheet()->showPage(d.page);
    d.start();
    d.page->tree_->expandAll();
    // Lets the expanded tree be laid out and painted before the frame is grabbed.
    processEvents();
    const QString file = qEnvironmentVariable("KAVRIN_SCREENSHOT");
    // Without the variable the run is still made, but no picture is saved.
    if (!file.isEmpty()) {
        EXPECT_TRUE(d.run->frame()->grab().save(file));
    }
}

// The settings a run starts with are on disk as it starts: a kill, a crash
// or a power cut after it keeps them, and the console reads the profile.
TEST(Dir2DatPage, TheSettingsAreWrittenAsARunStarts) {
    Dir2DatRun d;
    ASSERT_TRUE(d.run->started());
    d.fillProfile((d.dir / "out/started.xml").string());
    d.page->onButtonClicked(Dir2DatUIDlg::IdStart);
    // Read before the run ends, and with no close.
    const auto written = makeSettings();
    // A fresh settings object is loaded from disk, because globalSettings would show values that
    // may exist only in memory.
    written->load(d.dir / "bin/settings.xml");
    auto map = written->getSettingsMap("Dir2Dat/UI/settingsMap");
    ASSERT_TRUE(map.contains("p"));
    EXPECT_EQ(map["p"]["Dir2Dat/input"].front().first, (d.dir / "in").string());
    EXPECT_EQ(written->getList("Dir2Dat/UI/xml").first, (std::vector<std::string>{"p"}));
    // The checks above do not depend on the run's result; it is still awaited to see that it ends
    // properly.
    ASSERT_TRUE(processUntil([&] { return !d.page->running.load() && logHasRunEnd(d.page->log_); }));
}

// The tree shows the datfile's names as the log shows them: an escape the
// datfile holds once shows once, and a newline does not cut a row.
TEST(Dir2DatPage, TheTreeShowsEachNameAsTheLogDoes) {
    Dir2DatRun d;
    ASSERT_TRUE(d.run->started());
    // A control character, a byte that is no UTF-8, a literal backslash, a newline and a direction
    // mark. A hex escape in C++ takes in every hex digit after it, so the character following each
    // one must not be a hex digit.
    for (const char* name : {"junk\x1B[2J.bin", "caf\xE9.bin", "a\\x41.bin", "nl\nx.bin", "rlo\xE2\x80\xAEgpj.exe"})
        writeFile(d.dir / "in/hostile" / name, "x");
    d.fillProfile((d.dir / "out/hostile.xml").string());
    d.start();
    ASSERT_EQ(d.status(), "Done");
    std::vector<std::string> roms;
    // The prefix "    rom: " is nine characters long, so the name runs from there up to the " ["
    // that opens the details. The roms of the other sets are collected too, which is why the names
    // are searched for rather than compared as a list.
    for (const auto& line : treeLines(d.page->tree_))
        if (line.starts_with("    rom: ")) roms.push_back(line.substr(9, line.find(" [") - 9));
    for (const char* shown : {"junk\\x1B[2J.bin", "caf\\xE9.bin", "a\\\\x41.bin", "nl\\x0Ax.bin",
                              "rlo\\xE2\\x80\\xAEgpj.exe"})
        EXPECT_NE(std::find(roms.begin(), roms.end(), shown), roms.end()) << shown;
}

// A folder whose name is no UTF-8, picked, shows as the window shows names,
// "\xE9" for its byte, and the run reads that very folder, as the console
// would.
TEST(Dir2DatPage, AFolderWhoseNameIsNoUtf8IsGivenAsTheWindowShowsIt) {
    Dir2DatRun d;
    ASSERT_TRUE(d.run->started());
    const fs::path latin1 = d.dir / "caf\xE9";
    writeFile(latin1 / "set/a.bin", "abc");
    d.fillProfile((d.dir / "out/latin1.xml").string());
    // Empties the input that fillProfile() set, so that the picked folder becomes the only entry
    // and stands at row 0.
    d.page->input_->setEntries({}, -1);
    filePickers().folders = {latin1.string()};
    d.page->input_->browseFolder(false);
    // The answers are shared, so they are cleared once used.
    filePickers().folders.clear();
    d.start();
    EXPECT_EQ(d.status(), "Done") << ::testing::PrintToString(d.messages());
    // The stored entry is still the raw bytes after the run, while the row checked at the end
    // shows the escaped form.
    EXPECT_EQ(d.page->input_->getCurrent(), latin1.string());
    pugi::xml_document written;
    ASSERT_TRUE(written.load_file((d.dir / "out/latin1.xml").c_str()));
    EXPECT_STREQ(written.document_element().child("machine").attribute("name").value(), "set");
    // The box shows the entry as the log shows its name.
    EXPECT_EQ(fromQ(d.page->input_->itemText(0)), d.dir.path().string() + "/caf\\xE9");
}
