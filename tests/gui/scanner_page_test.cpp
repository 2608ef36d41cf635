#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "foundation/archives/sevenzip/library.h"
#include "foundation/run/folder_locks.h"
#include "gui/scanner/option_pages.h"
#include "gui/scanner/scanner_page.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/misc_about.h"
#include "gui/source/source_command.h"
#include "gui_support.h"
#include "support/content_inventory.h"
#include "support/partner_wait.h"
#include "support/rar_fixtures.h"
#include "support/stop_at_temporary.h"
#include "tree_menu_support.h"
#include "scanner/scanner.h"

using namespace kavrin;
using namespace kavrin::test;

namespace {

struct ScannerRun {
    TempDir dir;
    ProgramFolderAt folder{dir.path()};
    StartedFrame run{dir / "settings.xml"};
    ScannerUIDlg* page = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);

    ScannerRun() {
        if (page) page->programFolder = dir.path();
        writeFile(dir / "dats/tiny.xml", TinyDat);
        std::filesystem::create_directories(dir / "roms");
        std::filesystem::create_directories(dir / "backup");
    }
    ~ScannerRun() { processUntil([this] { return !page || !page->running.load(); }); }

    std::vector<std::string> messages() const { return logMessages(page->log_); }
    bool logged(const std::string& text) const { return logHas(page->log_, text); }
    bool loggedStart(const std::string& text) const { return logHasStart(page->log_, text); }
    void setInputs(const std::string& source, const std::string& roms, const std::string& backup) {
        page->source_->addEntry(source);
        page->onSourceChanged();
        page->romPaths_->setEntries({roms}, roms.empty() ? -1 : 0);
        page->backup_->setEntries({backup}, backup.empty() ? -1 : 0);
    }
    // Presses the button and waits for the run's end.
    void scan(int button = ScannerUIDlg::IdNewScan) {
        page->onButtonClicked(button);
        ASSERT_TRUE(processUntil([this] { return !page->running.load() && logHasRunEnd(page->log_); }));
    }
    std::string status() const { return fromQ(page->status_->text()); }
};

// An emulator stand-in: a script that writes body and ends with code.
std::filesystem::path fakeEmulator(const TempDir& dir, const std::string& name, const std::string& body, int code,
                                   int sleepSeconds = 0) {
    const auto path = dir / ("emu/" + name);
    writeFile(path, "#!/bin/sh\n" + (sleepSeconds ? "sleep " + std::to_string(sleepSeconds) + "\n" : std::string()) +
                        "cat <<'EOF'\n" + body + "EOF\nexit " + std::to_string(code) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

bool treeShows(CFastTreeCtrl* tree, const std::string& text) {
    for (const auto& line : treeLines(tree))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(ScannerPage, StartsWithItsSubPagesAndDefaults) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    ASSERT_NE(s.page, nullptr);
    EXPECT_TRUE(s.page->isInitialised());
    EXPECT_EQ(s.page->settingsSheet()->count(), 4);
    EXPECT_EQ(s.page->settingsSheet()->tabText(1), "Modifiers");
    EXPECT_EQ(s.page->pendingSubPages(), 0);
    EXPECT_EQ(s.page->source_->maximum, 10u);
    EXPECT_EQ(s.page->romPaths_->maximum, 5u);
    EXPECT_EQ(s.page->options_->mode->getCurrent(), "split");
    EXPECT_EQ(s.page->chd_->chdVersion->getCurrent(), "5");
    EXPECT_TRUE(s.page->chd_->checkVersion->isChecked());
    EXPECT_EQ(s.page->filterMap.size(), 26u);
    EXPECT_EQ(s.page->newScan_->text(), "&New Scan");
}

TEST(ScannerPage, EverySourceKeepsItsOwnValues) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    ScannerUIDlg* page = s.page;
    s.setInputs("/dats/a.xml", "/roms/a", "/backup/a");
    page->options_->fix->setChecked(true);
    page->options_->mode->select("full", true);

    // A new source without values keeps A's in the controls.
    s.setInputs("/dats/b.xml", "/roms/b", "/backup/a");
    EXPECT_TRUE(page->options_->fix->isChecked());
    page->options_->fix->setChecked(false);

    page->source_->select("/dats/a.xml", false);
    page->onSourceChanged();
    EXPECT_EQ(page->currentSource, "/dats/a.xml");
    EXPECT_EQ(page->romPaths_->getCurrent(), "/roms/a");
    EXPECT_TRUE(page->options_->fix->isChecked());
    EXPECT_EQ(page->options_->mode->getCurrent(), "full");

    page->source_->select("/dats/b.xml", false);
    page->onSourceChanged();
    EXPECT_EQ(page->romPaths_->getCurrent(), "/roms/b");
    EXPECT_FALSE(page->options_->fix->isChecked());
    EXPECT_EQ(page->options_->mode->getCurrent(), "full");

    // Stored at close, read back at the next start.
    ASSERT_TRUE(s.run.close());
    auto map = globalSettings->getSettingsMap("Scanner/UI/settingsMap");
    ASSERT_TRUE(map.contains("/dats/a.xml"));
    EXPECT_EQ(map["/dats/a.xml"]["Scanner/fix"].front().first, "true");
    EXPECT_EQ(map["/dats/b.xml"]["Scanner/rompaths"].front(), (std::pair<std::string, int>{"/roms/b", 1}));
}

TEST(ScannerPage, EditsBeforeATypedSourceStayWithTheOldSourceAtClose) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    ScannerUIDlg* page = s.page;
    s.setInputs("/dats/a.xml", "/roms/a", "/backup/a");
    page->romPaths_->setEntries({"/roms/edited"}, 0);
    // The user types another source and closes without leaving the box.
    page->source_->lineEdit()->setText("/dats/typed.xml");
    ASSERT_TRUE(s.run.close());
    auto map = globalSettings->getSettingsMap("Scanner/UI/settingsMap");
    ASSERT_TRUE(map.contains("/dats/a.xml"));
    EXPECT_EQ(map["/dats/a.xml"]["Scanner/rompaths"].front().first, "/roms/edited");
    EXPECT_EQ(globalSettings->getList("Scanner/UI/xml").first.front(), "/dats/typed.xml");
}

TEST(ScannerPage, AFailureInsideTheWorkerEndsTheRunCleanly) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    writeFile(s.dir / "roms/game/a.bin", "abc");
    s.setInputs((s.dir / "dats/tiny.xml").string(), (s.dir / "roms").string(), (s.dir / "backup").string());
    // "scans" cannot be made: a file stands in its place.
    writeFile(s.dir / "scans", "x");
    s.scan();
    EXPECT_EQ(s.status(), "failed");
    EXPECT_TRUE(s.loggedStart("scan "));
    bool reported = false;
    for (const auto& line : s.messages()) reported = reported || line.find("failed due to") != std::string::npos;
    EXPECT_TRUE(reported);
    EXPECT_FALSE(s.page->running.load());
    EXPECT_TRUE(s.page->source_->isEnabled());
    EXPECT_EQ(s.page->newScan_->text(), "&New Scan");
}

TEST(ScannerPage, StoredValuesAreReadWithTheirDefaults) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    ScannerUIDlg* page = s.page;
    page->settingsMap["/x.xml"] = {{"Scanner/rompaths", {}},
                                   {"Scanner/fix", {{"True", -1}}},
                                   {"Scanner/threads", {{"auto (1|16)", -1}}},
                                   {"Scanner/mode", {{"odd", -1}}}};
    page->romPaths_->setEntries({"/keep"}, 0);
    page->options_->fix->setChecked(true);
    ASSERT_TRUE(page->applySourceSettings("/x.xml"));
    EXPECT_TRUE(page->romPaths_->history().empty());
    EXPECT_FALSE(page->options_->fix->isChecked());  // only exactly "true" sets it
    EXPECT_EQ(page->misc_->threads->getCurrent(), page->threadTexts.front());
    EXPECT_EQ(page->options_->mode->getCurrent(), "odd");
    EXPECT_TRUE(page->chd_->checkVersion->isChecked());
    EXPECT_FALSE(page->applySourceSettings("/unknown.xml"));
}

TEST(ScannerPage, ASaveWhileScanningIsRefused) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    s.page->running = true;
    EXPECT_FALSE(s.page->saveState());
    EXPECT_TRUE(s.logged("Stop requested, please wait..."));
    s.page->running = false;
}

TEST(ScannerPage, MissingInputsAreNamedAndTheRunFails) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    const std::string dat = (s.dir / "dats/tiny.xml").string();
    const std::string roms = (s.dir / "roms").string();
    const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
        {"", roms, "/b", "Source XML/EXE is required"},
        {dat, "", "/b", "I/O rom paths are required"},
        {dat, roms, "", "I/O backup path is required"},
    };
    for (const auto& [source, romPaths, backup, message] : cases) {
        SCOPED_TRACE(message);
        s.page->source_->setEntries({source}, source.empty() ? -1 : 0);
        s.page->romPaths_->setEntries({romPaths}, romPaths.empty() ? -1 : 0);
        s.page->backup_->setEntries({backup}, backup.empty() ? -1 : 0);
        s.scan();
        EXPECT_TRUE(s.logged(message));
        EXPECT_EQ(s.status(), "failed");
        EXPECT_FALSE(s.loggedStart("loading"));
        // The log ends as the status does: the run was refused.
        EXPECT_TRUE(s.loggedStart("Refused, overall time"));
        EXPECT_FALSE(s.loggedStart("Done, overall time"));
    }
}

TEST(ScannerPage, AScanOfATinyDatfileRunsToItsEndAndTheSecondReusesTheDatfile) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    writeFile(s.dir / "roms/game/a.bin", "abc");
    s.setInputs((s.dir / "dats/tiny.xml").string(), (s.dir / "roms").string(), (s.dir / "backup").string());
    s.scan();
    EXPECT_EQ(s.status(), "done");
    EXPECT_TRUE(s.loggedStart("loading "));
    EXPECT_TRUE(std::filesystem::exists(s.dir / "scans/tiny.xml"));
    ASSERT_NE(s.page->scanner_, nullptr);
    EXPECT_EQ(s.page->scanner_->getScanFile(), s.dir / "scans/tiny.xml");
    EXPECT_FALSE(s.loggedStart("errors occurred"));
    EXPECT_EQ(s.page->newScan_->text(), "&New Scan");
    EXPECT_TRUE(s.page->source_->isEnabled());
    EXPECT_TRUE(s.page->scan_->isEnabled());

    s.scan(ScannerUIDlg::IdScan);
    EXPECT_EQ(s.status(), "done");
    bool reused = false;
    for (const auto& line : s.messages()) reused = reused || line.ends_with("already loaded");
    EXPECT_TRUE(reused);
}

// A datfile kept in the program's scans/ or fixdats/, or reached through a
// link there, is read and never written over: the result and fixdat go
// under a name of their own, which the log tells, and a fix run twice keeps
// the set it found complete.
TEST(ScannerPage, TheDatfileInTheResultFoldersIsNeverWrittenOver) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    namespace fs = std::filesystem;
    s.page->options_->fix->setChecked(true);
    for (const char* folder : {"scans", "fixdats"}) {
        for (const bool linked : {false, true}) {
            SCOPED_TRACE(std::string(folder) + (linked ? ", a link" : ""));
            fs::remove_all(s.dir / "scans");
            fs::remove_all(s.dir / "fixdats");
            fs::remove_all(s.dir / "backup");
            fs::create_directories(s.dir / "backup");
            writeFile(s.dir / "roms/game/a.bin", "abc");
            const fs::path datfile = s.dir / folder / "tiny.xml";
            fs::create_directories(datfile.parent_path());
            if (linked)
                fs::create_symlink(s.dir / "dats/tiny.xml", datfile);
            else
                writeFile(datfile, TinyDat);
            s.setInputs(datfile.string(), (s.dir / "roms").string(), (s.dir / "backup").string());
            s.scan();
            s.scan();
            EXPECT_EQ(s.status(), "done");
            EXPECT_EQ(readFile(datfile), TinyDat);
            EXPECT_EQ(readFile(s.dir / "dats/tiny.xml"), TinyDat);
            EXPECT_EQ(fs::is_symlink(datfile), linked);
            EXPECT_TRUE(s.loggedStart(datfile.string() + " is the datfile: the result and fixdat of its scans are " +
                                 (s.dir / "scans/tiny-").string()));
            ASSERT_NE(s.page->scanner_, nullptr);
            EXPECT_TRUE(s.page->scanner_->getScanFile().filename().string().starts_with("tiny-"));
            EXPECT_TRUE(fs::exists(s.page->scanner_->getScanFile()));
            EXPECT_TRUE(fs::exists(s.dir / "roms/game/a.bin"));
            EXPECT_TRUE(fs::is_empty(s.dir / "backup"));
        }
    }
}

TEST(ScannerPage, FixIssuesMakesTheScanFix) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    writeFile(s.dir / "roms/game/wrong.bin", "abc");
    s.setInputs((s.dir / "dats/tiny.xml").string(), (s.dir / "roms").string(), (s.dir / "backup").string());
    s.scan();
    EXPECT_FALSE(s.logged("fix process start"));
    s.page->options_->fix->setChecked(true);
    s.scan();
    EXPECT_EQ(s.status(), "done");
    EXPECT_TRUE(s.logged("fix process start"));
}

// A rom path pasted into the box is the folder of that very name, a
// backslash in it and all, as the console takes it: the fix never turns to
// the folder its name would make if read as an escape.
TEST(ScannerPage, APastedRomPathIsTakenAsItStands) {
    namespace fs = std::filesystem;
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    const fs::path pasted = s.dir / "lit\\x41dir";
    writeFile(pasted / "game/a.bin", "abc");
    writeFile(s.dir / "litAdir/game/a.bin", "abc");
    writeFile(s.dir / "litAdir/keep.txt", "the user's own");
    s.setInputs((s.dir / "dats/tiny.xml").string(), "", (s.dir / "backup").string());
    s.page->romPaths_->lineEdit()->setText(toQ(pasted.string()));
    s.page->options_->fix->setChecked(true);
    s.scan();
    EXPECT_EQ(s.status(), "done") << ::testing::PrintToString(s.messages());
    EXPECT_EQ(s.page->romPaths_->getCurrent(), pasted.string());
    EXPECT_TRUE(fs::exists(pasted / "game/a.bin"));
    EXPECT_EQ(readFile(s.dir / "litAdir/keep.txt"), "the user's own");
    EXPECT_TRUE(fs::is_empty(s.dir / "backup"));
}

// A fix in which a change failed says how many in the page's status; the
// log holds the fix's last line with the same count. A rar can't be
// rewritten, and one whose member no decoder reads can't be written anew
// either, so its wrong-named member can't be renamed.
TEST(ScannerPage, AFixWithAFailedChangeSaysHowManyInItsStatusAndLog) {
    ASSERT_TRUE(loadSevenZipLibrary());
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    RarMember packed{"wrong.bin", "packed"};
    packed.compressed = true;
    packed.claimed = "abc";
    writeFile(s.dir / "roms/game.rar", makeRar4({packed}));
    s.setInputs((s.dir / "dats/tiny.xml").string(), (s.dir / "roms").string(), (s.dir / "backup").string());
    s.page->options_->fix->setChecked(true);
    s.scan();
    EXPECT_EQ(s.status(), "done, 1 change failed");
    EXPECT_TRUE(s.loggedStart("1 of the fix's changes failed (see the error lines above)"))
        << testing::PrintToString(s.messages());
    EXPECT_TRUE(s.logged("errors occurred, please check log"));
    EXPECT_TRUE(std::filesystem::exists(s.dir / "roms/game.rar"));
}

TEST(ScannerPage, AnUnloadableDatfileFailsAndIsNotReusedAsLoaded) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    writeFile(s.dir / "dats/broken.xml", "<mame><machine");
    s.setInputs((s.dir / "dats/broken.xml").string(), (s.dir / "roms").string(), (s.dir / "backup").string());
    s.scan();
    EXPECT_EQ(s.status(), "failed");
    EXPECT_TRUE(s.loggedStart("can't load "));
    EXPECT_TRUE(s.logged("errors occurred, please check log"));
    EXPECT_TRUE(s.page->cachedDatfilePath.empty());
    EXPECT_EQ(s.page->datfileState, -1);
}

// What needs no datfile is refused before the datfile loads, as in the
// console: the run ends with that reason, and a datfile that does not parse
// is never read.
TEST(ScannerPage, ARunRefusedWithoutItsDatfileEndsBeforeItLoads) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    writeFile(s.dir / "dats/broken.xml", "<mame><machine");
    const std::string base = s.dir.path().string() + "/";
    FolderLocks held;
    struct Case {
        const char* name;
        std::string roms;
        std::string mask;
        bool hold;
        std::string error;
    };
    const Case cases[] = {
        {"a missing rom path", base + "none", "", false, "scanner rom path " + base + "none does not exist"},
        {"a glob as unneeded mask", base + "roms", "*.bin", false,
         "illegal regex *.bin for the unneeded mask; nothing was changed"},
        {"a rom path another run holds", base + "roms", "", true,
         "can't use " + base + "roms because another run holds it"},
    };
    s.page->options_->fix->setChecked(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.setInputs((s.dir / "dats/broken.xml").string(), c.roms, (s.dir / "backup").string());
        s.page->modifiers_->unneededMask->setEntries({c.mask}, c.mask.empty() ? -1 : 0);
        std::string failure;
        if (c.hold) {
            ASSERT_TRUE(held.acquire({{s.dir / "roms", FolderAccess::Read}}, failure)) << failure;
        }
        s.scan();
        held.release();
        EXPECT_EQ(s.status(), "failed");
        EXPECT_TRUE(s.logged(c.error)) << testing::PrintToString(s.messages());
        EXPECT_FALSE(s.loggedStart("can't load ")) << testing::PrintToString(s.messages());
    }
}

// Any XML parses: a page or an empty list, with Fix Issues on, fails the
// scan with its reason and changes nothing.
TEST(ScannerPage, ADatfileWithoutMachinesFailsTheScanAndChangesNothing) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    writeFile(s.dir / "roms/stray.bin", "no set wants this");
    s.page->options_->fix->setChecked(true);
    for (const char* text : {"<mame></mame>", "<html><body><p>machines</p></body></html>"}) {
        SCOPED_TRACE(text);
        writeFile(s.dir / "dats/none.xml", text);
        s.setInputs((s.dir / "dats/none.xml").string(), (s.dir / "roms").string(), (s.dir / "backup").string());
        s.scan();
        EXPECT_EQ(s.status(), "failed");
        EXPECT_TRUE(s.logged((s.dir / "dats/none.xml").string() + " holds no machines; nothing was changed"));
        EXPECT_TRUE(s.page->cachedDatfilePath.empty());
        EXPECT_TRUE(std::filesystem::exists(s.dir / "roms/stray.bin"));
        EXPECT_TRUE(std::filesystem::is_empty(s.dir / "backup"));
        EXPECT_FALSE(std::filesystem::exists(s.dir / "scans/none.xml"));
    }
}

// As the console's exit code says: a scan refused for its filter did not
// run, and the last result is not shown as its own.
TEST(ScannerPage, AScanWhoseFilterSelectsNoSetFails) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    s.setInputs((s.dir / "dats/tiny.xml").string(), (s.dir / "roms").string(), (s.dir / "backup").string());
    s.scan();
    ASSERT_EQ(s.status(), "done");
    ASSERT_TRUE(treeShows(s.page->tree_, "Game [game]"));
    s.page->modifiers_->filter->setEntries({"^nothing$"}, 0);
    s.scan();
    EXPECT_EQ(s.status(), "failed");
    EXPECT_TRUE(s.logged("filter ^nothing$ selects no set; nothing was changed"));
    EXPECT_TRUE(s.logged("errors occurred, please check log"));
    EXPECT_EQ(s.page->tree_->topLevelItemCount(), 0);
    EXPECT_TRUE(s.loggedStart("Refused, overall time"));
}

// The datfile is read without what no set reads, as the console reads it;
// a filter that reads the document (XPath) has it read whole again, also
// when the source is already loaded.
TEST(ScannerPage, AnXPathFilterHasTheDatfileReadWhole) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    s.setInputs((s.dir / "dats/tiny.xml").string(), (s.dir / "roms").string(), (s.dir / "backup").string());
    s.scan();
    ASSERT_EQ(s.status(), "done");
    for (const char* filter : {"xp://machine[rom/@name='a.bin']", " xp:/mame/machine[@name='game'] "}) {
        SCOPED_TRACE(filter);
        s.page->modifiers_->filter->setEntries({filter}, 0);
        s.scan();
        EXPECT_EQ(s.status(), "done");
        EXPECT_TRUE(treeShows(s.page->tree_, "Game [game]"));
    }
}

TEST(ScannerPage, ARunningRebuildOnAnOverlappingFolderRefusesTheScan) {
    struct FakeRebuilder final : ToolPage {
        std::set<std::string> folders;
        FakeRebuilder() : ToolPage(QStringLiteral("Rebuilder"), 10, 10) {}
        std::set<std::string> usedFolderSet() const override { return folders; }
    };
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    s.setInputs((s.dir / "dats/tiny.xml").string(), (s.dir / "roms").string(), (s.dir / "backup").string());
    FakeRebuilder rebuilder;
    rebuilder.running = true;
    ToolPage* saved = theApp.rebuilderPage;
    theApp.rebuilderPage = &rebuilder;
    const std::pair<std::string, bool> cases[] = {
        {(s.dir / "roms/sub").string(), true},       // inside a rom path
        {s.dir.path().string(), true},               // holding them all
        {(s.dir / "backup").string(), true},         // the backup path counts too
        {(s.dir / "roms2").string(), false},         // a name that only begins alike
    };
    for (const auto& [folder, refused] : cases) {
        SCOPED_TRACE(folder);
        std::filesystem::create_directories(folder);
        rebuilder.folders = {folder};
        s.page->log_->deleteAllItems();
        s.page->onButtonClicked(ScannerUIDlg::IdNewScan);
        if (refused) {
            EXPECT_TRUE(s.logged("running rebuilder shares folders. Abort scan."));
            EXPECT_FALSE(s.page->running.load());
        } else {
            ASSERT_TRUE(processUntil([&] { return !s.page->running.load() && s.loggedStart("Done, overall time"); }));
            EXPECT_EQ(s.status(), "done");
        }
    }
    theApp.rebuilderPage = saved;
}

TEST(ScannerPage, AStopDuringTheExportCancelsTheScan) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    const auto emulator = fakeEmulator(s.dir, "slowmame", TinyDat, 0, 30);
    s.setInputs(emulator.string() + " -listxml", (s.dir / "roms").string(), (s.dir / "backup").string());
    s.page->onButtonClicked(ScannerUIDlg::IdNewScan);
    ASSERT_TRUE(s.page->running.load());
    EXPECT_EQ(s.page->newScan_->text(), "S&top");
    EXPECT_FALSE(s.page->scan_->isEnabled());
    EXPECT_FALSE(s.page->source_->isEnabled());
    ASSERT_TRUE(processUntil([&] { return s.logged("creating xml export"); }));
    // A second press only asks for the stop.
    s.page->onButtonClicked(ScannerUIDlg::IdNewScan);
    EXPECT_TRUE(s.logged("Stop requested, please wait..."));
    ASSERT_TRUE(processUntil([&] { return !s.page->running.load() && s.loggedStart("Cancelled, overall time"); }));
    EXPECT_EQ(s.status(), "cancelled");
    EXPECT_FALSE(s.loggedStart("Done, overall time"));
    EXPECT_FALSE(std::filesystem::exists(s.dir / "exports") &&
                 std::distance(std::filesystem::directory_iterator(s.dir / "exports"),
                               std::filesystem::directory_iterator()) > 0);
}

// A stop signal (Ctrl-C in the program's terminal, SIGTERM) during a fix
// ends the program by that signal, as the console's stop does, after the run
// removed its lock files and what it was writing under a temporary name:
// nothing is lost, nothing is left.
TEST(ScannerPage, AStopSignalDuringAFixLeavesNoLockFileAndNoTemporaryName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again and finds the parent's folder here.
    const bool child = std::getenv("KAVRIN_GUI_STOP_DIR") != nullptr;
    std::optional<TempDir> made;
    if (!child) {
        made.emplace();
        setenv("KAVRIN_GUI_STOP_DIR", made->path().c_str(), 1);
    }
    const std::filesystem::path shared = std::getenv("KAVRIN_GUI_STOP_DIR");
    for (const auto& [name, signal] : {std::pair{"SIGINT", SIGINT}, std::pair{"SIGTERM", SIGTERM}}) {
        SCOPED_TRACE(name);
        const std::filesystem::path root = shared / name;
        const std::vector<std::filesystem::path> folders{root / "roms", root / "backup"};
        if (!child) {
            writeFile(root / "dats/tiny.xml", TinyDat);
            std::filesystem::create_directories(root / "backup");
            // The set's archive holds its rom under another name: the fix
            // writes the archive anew, under a temporary name first.
            writeFile(root / "roms/wrong.bin", "abc");
            ASSERT_EQ(run("cd '" + (root / "roms").string() + "' && zip -q game.zip wrong.bin && rm wrong.bin"), 0);
        }
        const ContentInventory inventory(folders);
        EXPECT_EXIT(
            {
                ProgramFolderAt folder(root);
                StartedFrame frame(root / "settings.xml");
                auto* page = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
                if (!frame.started() || !page) std::_Exit(3);
                page->programFolder = root;
                page->source_->addEntry((root / "dats/tiny.xml").string());
                page->onSourceChanged();
                page->romPaths_->setEntries({(root / "roms").string()}, 0);
                page->backup_->setEntries({(root / "backup").string()}, 0);
                page->options_->fix->setChecked(true);
                stopAtTemporaryBelow(root / "roms", signal);
                page->onButtonClicked(ScannerUIDlg::IdNewScan);
                processUntil([] { return false; });
                std::_Exit(4);
            },
            ::testing::KilledBySignal(signal), "");
        for (const auto& folder : folders)
            EXPECT_FALSE(std::filesystem::exists(folder / FolderLockFileName)) << folder;
        EXPECT_EQ(temporaryNamesBelow(root), std::vector<std::string>{});
        EXPECT_EQ(inventory.missingFrom(ContentInventory(folders)), std::vector<std::string>{});
    }
    if (!child) unsetenv("KAVRIN_GUI_STOP_DIR");
}

namespace {

// Presses the page's start button (now its stop button) on the UI thread
// when the page logs the count-th line that begins with `start`; the
// logging thread waits until the press is handled, so the stop arrives
// exactly after that change.
class PressStopAtLine final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    PressStopAtLine(ScannerUIDlg* page, std::string start, int count)
        : page_(page), start_(std::move(start)), count_(count) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (!std::string_view(msg.payload.data(), msg.payload.size()).starts_with(start_)) return;
        if (++seen_ != count_) return;
        ScannerUIDlg* page = page_;
        QMetaObject::invokeMethod(
            page, [page] { page->onButtonClicked(ScannerUIDlg::IdNewScan); }, Qt::BlockingQueuedConnection);
    }
    void flush_() override {}

private:
    ScannerUIDlg* page_;
    std::string start_;
    int count_;
    std::atomic<int> seen_{0};
};

std::size_t filesIn(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        count += entry.is_regular_file() && entry.path().filename().string().starts_with("junk");
    return count;
}

}  // namespace

// Stop during a fix takes effect between two changes, and at once in the
// long steps before the first backup and between the last backup and the
// first removal: the change or entry under way completes, none begins after
// it, and the log says where the fix stopped (or that it ran to its end,
// stopped after its last change) and ends as the status does.
TEST(ScannerPage, StopDuringAFixTakesEffectBetweenTwoChanges) {
    constexpr int junkFiles = 30;
    struct Case {
        const char* line;        // Stop is pressed at the count-th line that begins so,
        const char* inRoms;      // and then with the rom path and this, where given
        int count;
        bool linked;             // each junk file has a link to it: it stays, told in a line
        std::size_t leftInRoms;  // junk files still in the rom path after the run
        std::size_t inBackup;    // and in the backup path
        const char* stoppedBefore;
    };
    const Case cases[] = {
        {"backed up ", nullptr, 5, false, junkFiles, 5, "fix stopped before the backup of "},
        {"removed ", "", 5, false, junkFiles - 5, junkFiles, "fix stopped before the removal of "},
        // The last backup done: no removal is looked at.
        {"backed up ", nullptr, junkFiles, false, junkFiles, junkFiles,
         "fix stopped before its first removal: 30 of 30 backups done, the rest stays where it was"},
        // While what stays is sorted out, before the first backup.
        {"", "junk", 5, true, junkFiles, 0, "fix stopped before its first backup, the rest stays where it was"},
        // At the last removal: no change was left to stop.
        {"removed ", "", junkFiles, false, 0, junkFiles,
         "fix ran to its end before the stop: every change is made, only the result is not saved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + (c.inRoms ? c.inRoms : "") + " " + std::to_string(c.count));
        ScannerRun s;
        ASSERT_TRUE(s.run.started());
        writeFile(s.dir / "roms/game/a.bin", "abc");
        for (int i = 0; i < junkFiles; ++i) {
            const std::string name = std::to_string(100 + i);
            writeFile(s.dir / ("roms/junk" + name + ".txt"), "junk " + std::to_string(i));
            if (c.linked) std::filesystem::create_symlink("junk" + name + ".txt", s.dir / ("roms/link" + name));
        }
        const ContentInventory before({s.dir / "roms", s.dir / "backup"});
        s.setInputs((s.dir / "dats/tiny.xml").string(), (s.dir / "roms").string(), (s.dir / "backup").string());
        s.page->options_->fix->setChecked(true);
        const std::string prefix = c.line + (c.inRoms ? (s.dir / "roms/").string() + c.inRoms : std::string());
        auto press = std::make_shared<PressStopAtLine>(s.page, prefix, c.count);
        s.page->getLogger()->sinks().push_back(press);
        s.scan();
        std::erase(s.page->getLogger()->sinks(), press);

        EXPECT_TRUE(s.logged("Stop requested, please wait..."));
        EXPECT_TRUE(s.loggedStart(c.stoppedBefore)) << testing::PrintToString(s.messages());
        // The status says where the fix stopped, in the log's words.
        for (const auto& line : s.messages()) {
            if (line.starts_with(c.stoppedBefore)) {
                EXPECT_EQ(s.status(), "cancelled: " + line);
            }
        }
        // Nothing of the kind after the press.
        const auto messages = s.messages();
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [&](const std::string& line) { return line.starts_with(prefix); }),
                  c.count);
        EXPECT_TRUE(s.loggedStart("Cancelled, overall time"));
        EXPECT_FALSE(s.loggedStart("Done, overall time"));
        EXPECT_FALSE(s.loggedStart("fix process end"));
        EXPECT_EQ(s.page->tree_->topLevelItemCount(), 0);
        EXPECT_EQ(filesIn(s.dir / "roms"), c.leftInRoms);
        EXPECT_EQ(filesIn(s.dir / "backup"), c.inBackup);
        EXPECT_EQ(before.missingFrom(ContentInventory({s.dir / "roms", s.dir / "backup"})),
                  std::vector<std::string>{});
    }
}

// A page keeps its scanner from one run to the next of the same datfile:
// a fix that ran to its end before its stop leaves nothing to the next run,
// whose stop before its first backup says so.
TEST(ScannerPage, AStopAfterAFixThatRanToItsEndSaysWhereTheNextFixStopped) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    writeFile(s.dir / "roms/game/a.bin", "abc");
    s.setInputs((s.dir / "dats/tiny.xml").string(), (s.dir / "roms").string(), (s.dir / "backup").string());
    s.page->options_->fix->setChecked(true);
    struct Run {
        const char* line;  // Stop is pressed at the count-th line that begins so
        int count;
        const char* stoppedBefore;
    };
    const Run runs[] = {
        {"removed ", 3, "fix ran to its end before the stop: every change is made, only the result is not saved"},
        {"fix process start", 1, "fix stopped before its first backup"},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.stoppedBefore);
        for (int i = 0; i < 3; ++i)
            writeFile(s.dir / ("roms/junk" + std::to_string(i) + ".txt"),
                      std::string(run.line) + "junk " + std::to_string(i));
        auto press = std::make_shared<PressStopAtLine>(s.page, run.line, run.count);
        s.page->getLogger()->sinks().push_back(press);
        s.scan();
        std::erase(s.page->getLogger()->sinks(), press);
        EXPECT_TRUE(s.status().starts_with(std::string("cancelled: ") + run.stoppedBefore)) << s.status();
    }
}

// The folders of a run are held from its start: a second run on them is
// refused while the first still loads its datfile (here an export that
// waits for the test), not only once the scan begins.
TEST(ScannerPage, TheFoldersAreHeldWhileTheDatfileLoads) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    writeFile(s.dir / "roms/game/a.bin", "abc");
    const auto go = s.dir / "go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    const auto emulator = s.dir / "emu/mame";
    writeFile(emulator, "#!/bin/sh\nread line < '" + go.string() + "'\ncat <<'EOF'\n" + std::string(TinyDat) + "EOF\n");
    ::chmod(emulator.c_str(), 0755);
    s.setInputs(emulator.string() + " -listxml", (s.dir / "roms").string(), (s.dir / "backup").string());
    s.page->options_->fix->setChecked(true);
    s.page->onButtonClicked(ScannerUIDlg::IdNewScan);
    ASSERT_TRUE(processUntil([&] { return s.logged("creating xml export"); }));
    for (const auto& folder : {s.dir / "roms", s.dir / "backup"}) {
        FolderLocks second;
        std::string failure;
        EXPECT_FALSE(second.acquire({{folder, FolderAccess::Read}}, failure)) << folder;
    }
    const int release = openFifoForWriting(go.string());
    ASSERT_GE(release, 0) << "the export did not wait for the test " << withinLimit(kPartnerLimit);
    EXPECT_EQ(::write(release, "go\n", 3), 3);
    ::close(release);
    ASSERT_TRUE(processUntil([&] { return !s.page->running.load() && logHasRunEnd(s.page->log_); }));
    EXPECT_EQ(s.status(), "done") << testing::PrintToString(s.messages());
    FolderLocks after;
    std::string failure;
    EXPECT_TRUE(after.acquire({{s.dir / "roms", FolderAccess::Write}}, failure)) << failure;
}

TEST(ScannerPage, AnEmulatorSourceIsExportedOnceAndScanned) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    writeFile(s.dir / "roms/game/a.bin", "abc");
    const auto emulator = fakeEmulator(s.dir, "mame", TinyDat, 0);
    s.setInputs(emulator.string() + " -listxml", (s.dir / "roms").string(), (s.dir / "backup").string());
    s.scan();
    EXPECT_EQ(s.status(), "done");
    EXPECT_TRUE(s.logged("creating xml export"));
    s.scan();
    EXPECT_TRUE(s.logged("using already existing xml export"));
    EXPECT_EQ(s.status(), "done");
    const auto [result, datfile] = s.page->getScanResultPaths(emulator.string() + " -listxml");
    EXPECT_TRUE(std::filesystem::exists(datfile));
    EXPECT_TRUE(std::filesystem::exists(result));
    EXPECT_TRUE(datfile.filename().string().ends_with("-listxml.xml"));
}

// The emulator an export runs takes Ctrl-C and SIGTERM as any program does,
// not as the GUI's own threads, which leave them to the stop watcher.
TEST(ScannerPage, TheEmulatorOfAnExportRunsWithTheStopSignalsOpen) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    writeFile(s.dir / "roms/game/a.bin", "abc");
    const auto emulator = s.dir / "emu/mame";
    // Read by the shell itself: a command it starts would show the mask
    // the shell holds while it waits.
    writeFile(emulator, "#!/bin/sh\nwhile read -r key value; do [ \"$key\" = SigBlk: ] && echo \"$key $value\" > \"$(dirname \"$0\")/mask.txt\"; done < /proc/$$/status\ncat <<'EOF'\n" +
                            std::string(TinyDat) + "EOF\n");
    ::chmod(emulator.c_str(), 0755);
    s.setInputs(emulator.string() + " -listxml", (s.dir / "roms").string(), (s.dir / "backup").string());
    s.scan();
    EXPECT_EQ(s.status(), "done");
    const std::string mask = readFile(s.dir / "emu/mask.txt");
    ASSERT_TRUE(mask.starts_with("SigBlk:")) << mask;
    const unsigned long long blocked = std::stoull(mask.substr(7), nullptr, 16);
    EXPECT_EQ(blocked & ((1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1))), 0u) << mask;
}

TEST(ScannerPage, AStoredResultIsShownAfterARestartAndAfterASourceChange) {
    for (const bool emulator : {false, true}) {
        SCOPED_TRACE(emulator ? "emulator source" : "XML source");
        TempDir dir;
        ProgramFolderAt folder(dir.path());
        writeFile(dir / "dats/tiny.xml", TinyDat);
        writeFile(dir / "dats/unscanned.xml", TinyDat);
        std::filesystem::create_directories(dir / "roms");  // "game" is missing
        std::filesystem::create_directories(dir / "backup");
        const std::string source = emulator ? fakeEmulator(dir, "mame", TinyDat, 0).string() + " -listxml"
                                            : (dir / "dats/tiny.xml").string();
        {
            StartedFrame run(dir / "settings.xml");
            ASSERT_TRUE(run.started());
            auto* page = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
            page->source_->addEntry(source);
            page->onSourceChanged();
            page->romPaths_->setEntries({(dir / "roms").string()}, 0);
            page->backup_->setEntries({(dir / "backup").string()}, 0);
            page->onButtonClicked(ScannerUIDlg::IdNewScan);
            ASSERT_TRUE(processUntil([&] { return !page->running.load(); }));
            ASSERT_TRUE(treeShows(page->tree_, "Game [game]"));
            globalSettings->setValue("Scanner/UI/tree/restoreselection", "true");
            ASSERT_TRUE(run.close());
        }
        StartedFrame run(dir / "settings.xml");
        ASSERT_TRUE(run.started());
        auto* page = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
        auto restored = [&] {
            return processUntil([&] { return !page->running.load() && logHas(page->log_, "restore done"); });
        };
        ASSERT_TRUE(restored());
        EXPECT_TRUE(logHasStart(page->log_, "restoring scan result of "));
        EXPECT_TRUE(treeShows(page->tree_, "Game [game]"));
        EXPECT_EQ(page->newScan_->text(), "&New Scan");
        EXPECT_TRUE(page->scan_->isEnabled());

        // The result is looked for on the restore's own thread, which the page waits for as for a run.
        page->source_->addEntry((dir / "dats/unscanned.xml").string());
        page->onSourceChanged();
        EXPECT_TRUE(page->running.load());
        EXPECT_EQ(page->newScan_->text(), "S&top");
        EXPECT_FALSE(page->scan_->isEnabled());
        ASSERT_TRUE(processUntil([&] { return !page->running.load(); }));
        EXPECT_TRUE(logHas(page->log_, "no scan result to restore..."));
        EXPECT_TRUE(page->tree_->topLevelItemCount() == 0);

        page->source_->select(source, false);
        page->onSourceChanged();
        ASSERT_TRUE(restored());
        EXPECT_TRUE(treeShows(page->tree_, "Game [game]"));
    }
}

TEST(ScannerPage, ATreeRefreshIsStoppedByItsStopButton) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    s.setInputs((s.dir / "dats/tiny.xml").string(), (s.dir / "roms").string(), (s.dir / "backup").string());
    s.scan();
    ASSERT_TRUE(treeShows(s.page->tree_, "Game [game]"));
    s.page->onCommand(32827);  // a switch of what the sets show rebuilds the tree
    ASSERT_TRUE(s.page->running.load());
    EXPECT_EQ(s.page->newScan_->text(), "S&top");
    EXPECT_TRUE(s.page->newScan_->isEnabled());
    EXPECT_FALSE(s.page->scan_->isEnabled());
    s.page->newScan_->click();
    EXPECT_TRUE(s.logged("Stop requested, please wait..."));
    ASSERT_TRUE(processUntil([&] { return !s.page->running.load(); }));
    EXPECT_EQ(s.page->tree_->topLevelItemCount(), 0);
    EXPECT_EQ(s.page->newScan_->text(), "&New Scan");
    EXPECT_TRUE(s.page->scan_->isEnabled());
}

// Not a check: renders the Scanner page after a scan into the file named by
// KAVRIN_SCREENSHOT (run with --gtest_also_run_disabled_tests).
TEST(ScannerPage, DISABLED_PictureAfterAScan) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    writeFile(s.dir / "roms/game/a.bin", "abc");
    writeFile(s.dir / "roms/other/b.bin", "b");
    s.setInputs((s.dir / "dats/tiny.xml").string(), (s.dir / "roms").string(), (s.dir / "backup").string());
    s.scan();
    const QString file = qEnvironmentVariable("KAVRIN_SCREENSHOT");
    if (!file.isEmpty()) {
        EXPECT_TRUE(s.run.frame()->grab().save(file));
    }
}

namespace {

// A Rebuilder stand-in that keeps settings for one source.
struct LinkedRebuilder final : ToolPage {
    CComboBoxStorage box;
    std::string known;
    std::string current;
    LinkedRebuilder() : ToolPage(QStringLiteral("Rebuilder"), 10, 10) {}
    CComboBoxStorage* sourceBox() override { return &box; }
    bool applySourceSettings(const std::string& source) override { return source == known; }
    void setCurrentSource(const std::string& source) override { current = source; }
};

}  // namespace

TEST(ScannerPage, TheLinkedRebuilderFollowsTheSourceItHasSettingsFor) {
    ScannerRun s;
    ASSERT_TRUE(s.run.started());
    LinkedRebuilder rebuilder;
    rebuilder.known = "/dats/b.xml";
    rebuilder.box.setEntries({"/dats/a.xml", "/dats/b.xml"}, 0);
    ToolPage* saved = theApp.rebuilderPage;
    theApp.rebuilderPage = &rebuilder;

    globalSettings->setValue("Kavrin/UI/linkScannerRebuilder", "false");
    s.setInputs("/dats/b.xml", "/roms", "/backup");
    EXPECT_TRUE(rebuilder.current.empty());  // not linked

    globalSettings->setValue("Kavrin/UI/linkScannerRebuilder", "true");
    s.setInputs("/dats/c.xml", "/roms", "/backup");
    EXPECT_TRUE(rebuilder.current.empty());  // no settings there for c
    s.page->source_->select("/dats/b.xml", false);
    s.page->onSourceChanged();
    EXPECT_EQ(rebuilder.current, "/dats/b.xml");
    EXPECT_EQ(rebuilder.box.getCurrent(), "/dats/b.xml");

    // After the start-up the frame offers the active page's source once.
    rebuilder.current.clear();
    s.run.frame()->syncLinkedSource(s.page);
    EXPECT_EQ(rebuilder.current, "/dats/b.xml");

    rebuilder.running = true;
    rebuilder.current.clear();
    s.run.frame()->syncLinkedSource(s.page);
    EXPECT_TRUE(rebuilder.current.empty());
    EXPECT_TRUE(s.logged("can't switch rebuilder's XML/EXE because rebuild is running"));
    rebuilder.running = false;
    theApp.rebuilderPage = saved;
}
