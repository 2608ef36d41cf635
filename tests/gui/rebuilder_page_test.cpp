/*
 * Drives the rebuilder page inside a started application frame and checks what a run leaves
 * behind: status text, log lines, tree, menus, stored settings and files on disk. Apart from the
 * restart test and the byte size test, the tests build a RebuilderRun, which owns a temporary
 * folder and a frame, fill the page's boxes and start work. Work goes on while Qt events are
 * processed, so a check on a result has to follow a wait for `running` to clear. The pages are
 * reached through the global theApp and the settings through globalSettings, so a test that swaps
 * in its own page has to put the old one back.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <QAction>
#include <QClipboard>
#include <QMenu>
#include <mutex>
#include <spdlog/sinks/base_sink.h>

#include "gui/rebuilder/rebuilder_page.h"
#include "gui/rebuilder/result_tree.h"
#include "gui/scanner/option_pages.h"
#include "gui/scanner/scanner_page.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/misc_about.h"
#include "gui/shell/tree_ctrl.h"
#include "gui_support.h"
#include "tree_menu_support.h"
#include "rebuilder/rebuilder.h"

using namespace kavrin;
using namespace kavrin::test;
namespace fs = std::filesystem;

namespace {

// The member order matters: the frame takes its settings path from `dir`, and `page` is looked up
// only once the frame has been constructed. Destruction goes the other way, so the folder outlives
// the frame.
struct RebuilderRun {
    TempDir dir;
    StartedFrame run{dir / "settings.xml"};
    // The cast gives null when the application has no such page, which is why the constructor and
    // destructor test it before use.
    RebuilderUIDlg* page = dynamic_cast<RebuilderUIDlg*>(theApp.rebuilderPage);

    RebuilderRun() {
        // Ties the page's program folder to the temporary one before a test can start a run.
        if (page) page->programFolder = dir.path();
        writeFile(dir / "dats/tiny.xml", TinyDat);
        for (const char* folder : {"in", "out", "backup"}) fs::create_directories(dir / folder);
    }
    // The body runs before the members are destroyed, so a test that leaves early through a failed
    // ASSERT still waits here and the frame is not torn down under a running worker.
    ~RebuilderRun() { processUntil([this] { return !page || !page->running.load(); }); }

    std::vector<std::string> messages() const { return logMessages(page->log_); }
    bool logged(const std::string& text) const { return logHas(page->log_, text); }
    bool loggedStart(const std::string& text) const { return logHasStart(page->log_, text); }
    // The source goes in first because onSourceChanged can load stored values into the other
    // boxes. Filling those afterwards makes the given values win.
    void setInputs(const std::string& source, const std::string& input, const std::string& output,
                   const std::string& backup) {
        page->source_->addEntry(source);
        page->onSourceChanged();
        // An empty text is still added as an entry but with index -1, so nothing is selected; any
        // other text is selected through index 0.
        page->input_->setEntries({input}, input.empty() ? -1 : 0);
        page->output_->setEntries({output}, output.empty() ? -1 : 0);
        page->backup_->setEntries({backup}, backup.empty() ? -1 : 0);
    }
    void setTinyInputs() {
        setInputs((dir / "dats/tiny.xml").string(), (dir / "in").string(), (dir / "out").string(),
                  (dir / "backup").string());
    }
    // Presses the button and waits for the run's end.
    void rebuild() {
        page->onButtonClicked(RebuilderUIDlg::IdStart);
        // Needs both the cleared flag and an end line in the log view. An ASSERT in a helper
        // leaves only the helper, so after a failed wait the calling test goes on to its own
        // checks.
        ASSERT_TRUE(processUntil([this] { return !page->running.load() && logHasRunEnd(page->log_); }));
    }
    std::string status() const { return fromQ(page->status_->text()); }
    // A stopped run's status: with the rebuild's stop line where it began.
    std::string stoppedStatus() const {
        // The first matching line in the log is used. Without one the stop came before the rebuild
        // began, and the status is the bare word "Cancelled".
        for (const auto& line : messages())
            if (line.starts_with("rebuild stopped: ")) return "Cancelled: " + line;
        return "Cancelled";
    }
};

// Asks the page's run to stop when it logs a line that begins with `start`.
class StopAtLine final : public spdlog::sinks::base_sink<std::mutex> {
public:
    StopAtLine(RebuilderUIDlg* page, std::string start) : page_(page), start_(std::move(start)) {}

protected:
    // spdlog calls this with the sink's mutex held for each message the sink receives, so the stop
    // is tied to a point in the log and not to a timer.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is a view without a terminating zero, so its size has to be passed along.
        if (std::string_view(msg.payload.data(), msg.payload.size()).starts_with(start_))
            page_->cancelHandler_->cancel();
    }
    // The base class demands an override, and this sink buffers nothing that could be flushed.
    void flush_() override {}

private:
    // Not owned: the page has to stay alive as long as a logger still holds this sink.
    RebuilderUIDlg* page_;
    std::string start_;
};

}  // namespace

TEST(RebuilderPage, StartsWithItsSubPagesAndDefaults) {
    RebuilderRun r;
    ASSERT_TRUE(r.run.started());
    ASSERT_NE(r.page, nullptr);
    auto* sheet = r.page->settingsSheet();
    ASSERT_EQ(sheet->count(), 3);
    EXPECT_EQ(sheet->tabText(0), "Options");
    EXPECT_EQ(sheet->tabText(1), "Modifiers");
    EXPECT_EQ(sheet->tabText(2), "Misc");
    const std::pair<CComboBoxStorage*, std::vector<std::string>> lists[] = {
        {r.page->options_->mode, {"split", "full", "standalone", "nonmerged"}},
        {r.page->options_->links, {"none", "hard", "sym"}},
        {r.page->options_->sha1, {"none", "input", "output", "both"}},
        {r.page->options_->compress, {"none", "zip", "7z", "rezip"}},
    };
    // The whole vector is compared, so an added, missing or reordered entry fails as well as a
    // renamed one.
    for (const auto& [box, entries] : lists) EXPECT_EQ(box->history(), entries);
    EXPECT_EQ(r.page->options_->mode->getCurrent(), "split");
    EXPECT_EQ(r.page->options_->links->getCurrent(), "none");
    EXPECT_EQ(r.page->options_->sha1->getCurrent(), "input");
    EXPECT_EQ(r.page->options_->compress->getCurrent(), "zip");
    EXPECT_EQ(r.page->misc_->logLevel->getCurrent(), "info");
    EXPECT_EQ(r.page->misc_->zipMethod->getCurrent(), "deflate");
    EXPECT_FALSE(r.page->options_->deleteInput->isChecked());
    EXPECT_FALSE(r.page->recursive_->isChecked());
    // A new tree switch changes this count, so it has to be raised along with the map.
    EXPECT_EQ(r.page->filterMap.size(), 24u);
    // Only Pattern and Filter of the shared sub-page are in use here.
    for (int id : {1041, 1048, 1043, 1044, 1049, 1051}) EXPECT_TRUE(r.page->modifiers_->item(id)->isHidden()) << id;
    // isHidden is asked rather than isVisible because a widget on a tab that is not shown counts
    // as not visible even when nobody hid it.
    EXPECT_FALSE(r.page->modifiers_->pattern->isHidden());
    // This is the idle caption; other tests compare against it to see that the button has returned
    // from a run.
    EXPECT_EQ(r.page->start_->text(), "S&tart");
}

TEST(RebuilderPage, EverySourceKeepsItsOwnValuesAndOldFormsAreRead) {
    RebuilderRun r;
    ASSERT_TRUE(r.run.started());
    r.setInputs("/dats/a.xml", "/in/a", "/out/a", "/backup/a");
    r.page->options_->mode->select("full", false);
    r.page->options_->compress->select("7z", false);
    r.page->recursive_->setChecked(true);
    // The second part of the map value is the switch's state. This one is stored under
    // Rebuilder/UI/tree/show_complete, which is read back as "false" further down.
    r.page->filterMap[32797].second = false;

    // A new source without an entry keeps A's values; they become B's at the next store.
    r.page->source_->addEntry("/dats/b.xml");
    // Leaving a source stores the current boxes under the old name, here a.xml. Since b.xml has no
    // entry yet, nothing is loaded over them.
    r.page->onSourceChanged();
    EXPECT_EQ(r.page->input_->getCurrent(), "/in/a");
    EXPECT_EQ(r.page->options_->mode->getCurrent(), "full");
    // Changed while b.xml is current, so the switch to c.xml has to store it under b.xml and leave
    // a.xml with /out/a.
    r.page->output_->setEntries({"/out/b"}, 0);
    r.page->source_->addEntry("/dats/c.xml");
    r.page->onSourceChanged();
    ASSERT_TRUE(r.page->settingsMap.contains("/dats/b.xml"));
    EXPECT_EQ(r.page->settingsMap["/dats/b.xml"]["Rebuilder/output"].front().first, "/out/b");
    EXPECT_EQ(r.page->settingsMap["/dats/a.xml"]["Rebuilder/output"].front().first, "/out/a");
    EXPECT_EQ(r.page->settingsMap["/dats/a.xml"]["Rebuilder/recursive"].front().first, "true");
    EXPECT_EQ(r.page->settingsMap["/dats/a.xml"]["Rebuilder/UI/tree/show_complete"].front().first, "false");

    // Stored entries of older forms: (compress, zip method stored, mode, threads) -> what is shown.
    struct Case {
        std::string compress, method, mode, threads;
        std::string shownCompress, shownMethod, shownMode;
    };
    // In the first row the old text "rezip (zstd)" is split into "rezip" and "zstd", and that
    // method beats the stored "deflate". The page showed "full" before, so "split" proves that a
    // missing mode gets its default and is not carried over. The last row shows the same for
    // compression and method after "7z" and "zstd". The mode "odd" is shown although the list does
    // not offer it.
    const Case cases[] = {
        {"rezip (zstd)", "deflate", "", "auto (1|16)", "rezip", "zstd", "split"},
        {"zip (zstd)", "deflate", "full", "", "zip", "zstd", "full"},
        {"7z", "zstd", "odd", "1", "7z", "zstd", "odd"},
        {"", "", "standalone", "", "zip", "deflate", "standalone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compress + "/" + c.mode);
        PageEntry entry;
        auto single = [&](const char* key, const std::string& value) {
            // An empty field leaves its key out altogether, which differs from a key with an empty
            // list, as used for the input below.
            if (!value.empty()) entry[key] = {{value, -1}};
        };
        single("Rebuilder/compress", c.compress);
        single("Rebuilder/compressionmethod", c.method);
        single("Rebuilder/mode", c.mode);
        single("Rebuilder/threads", c.threads);
        entry["Rebuilder/input"] = {};  // present but empty: the box is emptied
        r.page->settingsMap["/dats/old.xml"] = entry;
        ASSERT_TRUE(r.page->applySourceSettings("/dats/old.xml"));
        EXPECT_EQ(r.page->options_->compress->getCurrent(), c.shownCompress);
        EXPECT_EQ(r.page->misc_->zipMethod->getCurrent(), c.shownMethod);
        EXPECT_EQ(r.page->options_->mode->getCurrent(), c.shownMode);
        EXPECT_EQ(r.page->input_->count(), 0);
        // A thread text of another machine falls back to this machine's auto entry.
        if (c.threads != "1") {
            EXPECT_EQ(r.page->misc_->threads->getCurrent(), r.page->threadTexts.front());
        }
        // The switch keeps the previous value when the key is missing.
        EXPECT_FALSE(r.page->filterMap[32797].second);
    }
    // A source without an entry is reported as false, which lets a caller tell it from one whose
    // values were applied.
    EXPECT_FALSE(r.page->applySourceSettings("/dats/none.xml"));
}

TEST(RebuilderPage, MissingOrUnsafeInputsAreNamedAndNothingRuns) {
    RebuilderRun r;
    ASSERT_TRUE(r.run.started());
    const std::string dat = (r.dir / "dats/tiny.xml").string(), in = (r.dir / "in").string(),
                      out = (r.dir / "out").string(), backup = (r.dir / "backup").string();
    // The first four rows each leave one box empty and the last fills them all, so a row has a
    // single reason to be refused and the message can be matched exactly.
    struct Case {
        std::string source, input, output, backup;
        // Sets the delete box and the "sym" link mode together, because it is the combination that
        // is refused.
        bool deleteWithSymlinks;
        std::string message;
    };
    const Case cases[] = {
        {"", in, out, backup, false, "Source XML / EXE is required"},
        {dat, "", out, backup, false, "I/O input paths are required"},
        {dat, in, "", backup, false, "I/O output path is required"},
        {dat, in, out, "", false, "I/O backup path is required"},
        {dat, in, out, backup, true, "symbolic links can't be combined with deleting rebuilt files from input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // With no source the box gets an empty list, while the other boxes get one empty entry
        // that is not selected.
        r.page->source_->setEntries(c.source.empty() ? std::vector<std::string>{} : std::vector{c.source},
                                    c.source.empty() ? -1 : 0);
        r.page->input_->setEntries({c.input}, c.input.empty() ? -1 : 0);
        r.page->output_->setEntries({c.output}, c.output.empty() ? -1 : 0);
        r.page->backup_->setEntries({c.backup}, c.backup.empty() ? -1 : 0);
        r.page->options_->deleteInput->setChecked(c.deleteWithSymlinks);
        r.page->options_->links->select(c.deleteWithSymlinks ? "sym" : "none", false);
        // Written again in every round, so the check at the end of the loop speaks about this
        // round's run.
        writeFile(r.dir / "in/a.bin", "abc");
        r.rebuild();
        EXPECT_TRUE(r.logged(c.message));
        EXPECT_EQ(r.status(), "failed");
        // A refused run closes with its own end line, so the log tells it apart from a run that
        // did its work.
        EXPECT_TRUE(r.loggedStart("Refused, overall time"));
        EXPECT_FALSE(r.loggedStart("Done, overall time"));
        EXPECT_EQ(r.page->start_->text(), "S&tart");
        EXPECT_TRUE(r.page->source_->isEnabled());
        EXPECT_FALSE(fs::exists(r.dir / "out/game.zip"));
        EXPECT_TRUE(fs::exists(r.dir / "in/a.bin"));  // nothing deleted
    }
}

TEST(RebuilderPage, ARebuildOfATinySetRunsAndTheSecondReusesTheDatfileAndRebuilder) {
    RebuilderRun r;
    ASSERT_TRUE(r.run.started());
    writeFile(r.dir / "in/a.bin", "abc");
    r.setTinyInputs();
    r.rebuild();
    EXPECT_EQ(r.status(), "Done");
    EXPECT_TRUE(fs::exists(r.dir / "out/game.zip"));
    EXPECT_FALSE(r.loggedStart("errors occurred"));
    EXPECT_TRUE(r.page->source_->isEnabled());
    ASSERT_NE(r.page->rebuilder_, nullptr);
    // Kept only to compare addresses after the later runs; the page still owns the object.
    const Rebuilder* first = r.page->rebuilder_.get();

    // A second run of the same source: the datfile and the engine object are kept;
    // "rezip" then "zip" does not keep the rezip flag.
    r.page->options_->compress->select("rezip", false);
    r.page->misc_->threads->select("1", false);
    r.rebuild();
    EXPECT_EQ(r.page->rebuilder_.get(), first);
    // The engine object outlives a run, so its options have to be set anew at each start. The
    // third run shows this by expecting the flag to be off again.
    EXPECT_TRUE(r.page->rebuilder_->rezip);
    EXPECT_EQ(r.page->rebuilder_->threads, "1");
    r.page->options_->compress->select("zip", false);
    r.page->misc_->threads->select(r.page->threadTexts.front(), false);
    r.rebuild();
    EXPECT_FALSE(r.page->rebuilder_->rezip);
    // The box shows a longer text for its automatic entry, but the engine is given the plain word
    // "auto".
    EXPECT_EQ(r.page->rebuilder_->threads, "auto");
    bool reused = false;
    for (const auto& line : r.messages()) reused = reused || line.ends_with("already loaded");
    EXPECT_TRUE(reused);
    EXPECT_TRUE(fs::exists(r.dir / "out/game.zip"));
}

// A rebuild refused for its filter did not run: it fails as the console's
// exit code says, and shows no tree.
TEST(RebuilderPage, ARebuildWhoseFilterSelectsNoSetFails) {
    RebuilderRun r;
    ASSERT_TRUE(r.run.started());
    writeFile(r.dir / "in/a.bin", "abc");
    r.setTinyInputs();
    // The datfile's set is named game, so this anchored expression matches nothing.
    r.page->modifiers_->filter->setEntries({"^nothing$"}, 0);
    r.rebuild();
    EXPECT_EQ(r.status(), "failed");
    EXPECT_TRUE(r.logged("filter ^nothing$ selects no set; nothing was changed"));
    EXPECT_EQ(r.page->tree_->topLevelItemCount(), 0);
    EXPECT_FALSE(fs::exists(r.dir / "out/game.zip"));
}

// A run in which a change failed says how many in the page's status; the
// log holds the failed write and the summary with the same count.
TEST(RebuilderPage, ARunWithAFailedChangeSaysHowManyInItsStatusAndLog) {
    RebuilderRun r;
    ASSERT_TRUE(r.run.started());
    // Sizes and hashes belong to the contents "abc" and "xyz" written below. Changing one side
    // without the other leaves the roms unmatched, and the test would no longer reach the failing
    // write.
    writeFile(r.dir / "dats/two.xml", R"(<?xml version="1.0"?>
<mame build="test">
  <machine name="game"><description>Game</description>
    <rom name="a.bin" size="3" crc="352441c2" sha1="a9993e364706816aba3e25717850c26c9cd0d89d"/>
  </machine>
  <machine name="other"><description>Other</description>
    <rom name="b.bin" size="3" crc="eb8eba67" sha1="66b27417d37e024c46526c2f6d358a754fc552f3"/>
  </machine>
</mame>
)");
    writeFile(r.dir / "in/a.bin", "abc");
    writeFile(r.dir / "in/b.bin", "xyz");
    // A folder stands where the second set's archive must go.
    fs::create_directories(r.dir / "out/other.zip");
    r.setInputs((r.dir / "dats/two.xml").string(), (r.dir / "in").string(), (r.dir / "out").string(),
                (r.dir / "backup").string());
    r.rebuild();
    // The status uses the singular for one change, while the summary line in the log keeps "1
    // changes failed"; both texts are matched exactly.
    EXPECT_EQ(r.status(), "Done, 1 change failed");
    EXPECT_TRUE(fs::exists(r.dir / "out/game.zip"));
    EXPECT_TRUE(r.loggedStart("can't access " + (r.dir / "out/other.zip").string())) << testing::PrintToString(r.messages());
    // game.zip is the one complete set. The blocked other.zip appears only as a failed change and
    // is not counted as written incomplete.
    EXPECT_TRUE(r.logged("rebuild summary: 1 sets written complete, 0 written incomplete, 0 archives copied whole, "
                         "1 changes failed"))
        << testing::PrintToString(r.messages());
    EXPECT_TRUE(r.logged("errors occurred, please check log"));
    EXPECT_TRUE(r.page->start_->isEnabled());
}

TEST(RebuilderPage, AnUnloadableDatfileFailsAndAFailureInsideTheWorkerEndsTheRunCleanly) {
    RebuilderRun r;
    ASSERT_TRUE(r.run.started());
    // The text ends inside a tag, so no XML parser can accept it.
    writeFile(r.dir / "dats/broken.xml", "<mame><machine");
    r.setInputs((r.dir / "dats/broken.xml").string(), (r.dir / "in").string(), (r.dir / "out").string(),
                (r.dir / "backup").string());
    r.rebuild();
    EXPECT_TRUE(r.loggedStart("can't load "));
    EXPECT_TRUE(r.logged("errors occurred, please check log"));
    EXPECT_EQ(r.status(), "failed");
    // A failed load leaves the state at -1, and the page must still return to idle with its boxes
    // enabled.
    EXPECT_EQ(r.page->datfile.datfileState, -1);
    EXPECT_EQ(r.page->start_->text(), "S&tart");
    EXPECT_TRUE(r.page->input_->isEnabled());
}

// What needs no datfile is refused before the datfile loads, as in the
// console: the run ends with that reason, and a datfile that does not parse
// is never read.
TEST(RebuilderPage, ARunRefusedWithoutItsDatfileEndsBeforeItLoads) {
    RebuilderRun r;
    ASSERT_TRUE(r.run.started());
    // The unreadable datfile works as a tripwire: had a run tried to load it, the log would hold a
    // "can't load " line, as the test before this one shows.
    writeFile(r.dir / "dats/broken.xml", "<mame><machine");
    const std::string base = r.dir.path().string() + "/";
    // Taken in this process, the lock plays the part of another run that is using the output
    // folder.
    FolderLocks held;
    struct Case {
        const char* name;
        std::string input;
        std::string output;
        std::string pattern;
        bool hold;
        std::string error;
    };
    // The expected texts are built from `base` because the messages carry full paths. In the third
    // row "../elsewhere" is resolved against the output: from base + "out" it leads up to `base`
    // and then to base + "elsewhere", which lies outside.
    const Case cases[] = {
        {"a missing input", base + "none", base + "out", "", false, "rebuilder source " + base + "none does not exist"},
        {"an output inside the backup path", base + "in", base + "backup/sets", "", false,
         "rebuilder destination " + base + "backup/sets can't be, contain or lie inside rebuilder backup path " +
             base + "backup"},
        {"a pattern that leads outside the output", base + "in", base + "out", "../elsewhere", false,
         "the pattern ../elsewhere puts the sets in " + base + "elsewhere, outside the rebuilder destination " +
             base + "out; nothing was written"},
        {"an output another run holds", base + "in", base + "out", "", true,
         "can't use " + base + "out because another run holds it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r.setInputs((r.dir / "dats/broken.xml").string(), c.input, c.output, (r.dir / "backup").string());
        // Set in every round, so the pattern of the third row does not remain for the fourth.
        r.page->modifiers_->pattern->setEntries({c.pattern}, c.pattern.empty() ? -1 : 0);
        std::string failure;
        if (c.hold) {
            // Read access is enough to make the rebuild refuse the folder.
            ASSERT_TRUE(held.acquire({{r.dir / "out", FolderAccess::Read}}, failure)) << failure;
        }
        r.rebuild();
        // Released only after the run has ended, since the refusal depends on the lock being held
        // during the run.
        held.release();
        EXPECT_EQ(r.status(), "failed");
        EXPECT_TRUE(r.logged(c.error)) << testing::PrintToString(r.messages());
        EXPECT_FALSE(r.loggedStart("can't load ")) << testing::PrintToString(r.messages());
        // The second row names this folder as its output, and a refused run must not have created
        // it.
        EXPECT_FALSE(fs::exists(r.dir / "backup/sets"));
    }
}

TEST(RebuilderPage, AStopGivesCancelledAndAnEmptyTreeAndAPressWhileRunningOnlyStops) {
    RebuilderRun r;
    ASSERT_TRUE(r.run.started());
    writeFile(r.dir / "in/a.bin", "abc");
    r.setTinyInputs();
    // Pressed directly and not through rebuild(), which would return only after the run had ended.
    r.page->onButtonClicked(RebuilderUIDlg::IdStart);
    ASSERT_TRUE(r.page->running.load());
    // The end of a run reaches the page through its event loop, so it still runs here.
    r.page->onButtonClicked(RebuilderUIDlg::IdStart);
    // Presses during a run are requests to stop, so neither of these may start a second run.
    r.page->onButtonClicked(RebuilderUIDlg::IdStart);
    ASSERT_TRUE(processUntil([&] { return !r.page->running.load() && r.loggedStart("Cancelled, overall time"); }));
    // The stop can land before or after the rebuild proper has begun, so the expected text is
    // derived from the log instead of being fixed.
    EXPECT_EQ(r.status(), r.stoppedStatus());
    EXPECT_FALSE(r.loggedStart("Done, overall time"));
    EXPECT_EQ(r.page->tree_->topLevelItemCount(), 0);
    int stops = 0;
    // The comparison adds one for each matching line. At least one is asked for, because how many
    // of the two presses are logged is left open.
    for (const auto& line : r.messages()) stops += line == "Stop requested, please wait...";
    EXPECT_GE(stops, 1);
    EXPECT_FALSE(r.page->cancelHandler_->isCancelled());  // reset at the end
    EXPECT_TRUE(r.page->saveState());

    // Stopped once it began, the status says what the rebuild did, in the
    // engine's own words.
    auto stop = std::make_shared<StopAtLine>(r.page, "rebuild start");
    // The sink list has no lock of its own, so it is changed only between runs: the first has
    // ended here, and rebuild() waits for the second before the sink is taken out.
    r.page->getLogger()->sinks().push_back(stop);
    r.rebuild();
    std::erase(r.page->getLogger()->sinks(), stop);
    EXPECT_TRUE(r.loggedStart("rebuild stopped: ")) << testing::PrintToString(r.messages());
    EXPECT_EQ(r.status(), r.stoppedStatus());
}

TEST(RebuilderPage, ARunningScanOnASharedFolderRefusesTheRebuild) {
    struct FakeScanner final : ToolPage {
        // The folder set that the page under test gets to see as in use by the scanner; each round
        // replaces it.
        std::set<std::string> folders;
        FakeScanner() : ToolPage(QStringLiteral("Scanner"), 10, 10) {}
        std::set<std::string> usedFolderSet() const override { return folders; }
    };
    RebuilderRun r;
    ASSERT_TRUE(r.run.started());
    writeFile(r.dir / "in/a.bin", "abc");
    r.setTinyInputs();
    FakeScanner scanner;
    // Setting the flag is enough to look like a scan in progress; no work is started.
    scanner.running = true;
    // The fake lives on this test's stack and is destroyed before the frame, so the real page has
    // to be back in theApp by then.
    ToolPage* saved = theApp.scannerPage;
    theApp.scannerPage = &scanner;
    // A folder conflicts when it equals, lies inside or contains one of the run's folders. "in2"
    // shares only its first letters with "in", so a plain text prefix comparison would wrongly
    // refuse it.
    const std::pair<std::string, bool> cases[] = {
        {(r.dir / "out/sub").string(), true},   // inside the output
        {(r.dir / "in").string(), true},        // an input path
        {r.dir.path().string(), true},          // holding them all
        {(r.dir / "backup").string(), true},    // replaced files are written there
        {(r.dir / "in2").string(), false},      // a name that only begins alike
    };
    for (const auto& [folder, refused] : cases) {
        SCOPED_TRACE(folder);
        fs::create_directories(folder);
        scanner.folders = {folder};
        // Emptied so that a refusal or end line from the round before can't satisfy this round's
        // checks.
        r.page->log_->deleteAllItems();
        r.page->onButtonClicked(RebuilderUIDlg::IdStart);
        if (refused) {
            EXPECT_TRUE(r.logged("running scanner shares folders. Abort rebuild."));
            // Checked without processing events: the refusal comes within the button press itself.
            EXPECT_FALSE(r.page->running.load());
            EXPECT_FALSE(r.loggedStart("Done, overall time"));
        } else {
            ASSERT_TRUE(processUntil([&] { return !r.page->running.load() && r.loggedStart("Done, overall time"); }));
            EXPECT_EQ(r.status(), "Done");
        }
    }
    theApp.scannerPage = saved;
}

TEST(RebuilderPage, TheLinkFollowsSourcesAndKeepsUnsavedValuesOfThePartner) {
    RebuilderRun r;
    ASSERT_TRUE(r.run.started());
    auto* scanner = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
    ASSERT_NE(scanner, nullptr);
    globalSettings->setValue("Kavrin/UI/linkScannerRebuilder", "true");
    // Both pages know A and B.
    for (const char* source : {"/dats/a.xml", "/dats/b.xml"}) {
        // Each source is entered on both pages, so both hold an entry for it before the link is
        // tested.
        r.page->source_->addEntry(source);
        r.page->onSourceChanged();
        scanner->source_->addEntry(source);
        scanner->onSourceChanged();
    }
    // The test changes the box and then calls onSourceChanged itself, here and on the scanner, so
    // each switch happens at a known point.
    r.page->source_->select("/dats/a.xml", false);
    r.page->onSourceChanged();
    EXPECT_EQ(scanner->currentSource, "/dats/a.xml");  // the Scanner followed
    ASSERT_EQ(r.page->currentSource, "/dats/a.xml");

    // Values changed on the Rebuilder for A and not yet stored survive the Scanner switching both to B.
    r.page->output_->setEntries({"/out/unsaved"}, 0);
    scanner->source_->select("/dats/b.xml", false);
    scanner->onSourceChanged();
    EXPECT_EQ(r.page->currentSource, "/dats/b.xml");
    // A switch that comes from the partner has to store the page's boxes under the old source
    // first, as a switch made on the page does.
    EXPECT_EQ(r.page->settingsMap["/dats/a.xml"]["Rebuilder/output"].front().first, "/out/unsaved");

    // The partner running: a warning in this page's log, the partner left alone.
    scanner->running = true;
    r.page->source_->select("/dats/a.xml", false);
    r.page->onSourceChanged();
    EXPECT_TRUE(r.logged("can't switch scanner's XML/EXE because scan is running"));
    // Only this page has moved to a.xml, so the two now differ although the link is on.
    EXPECT_EQ(scanner->currentSource, "/dats/b.xml");
    scanner->running = false;

    // Link off: nothing follows.
    globalSettings->setValue("Kavrin/UI/linkScannerRebuilder", "false");
    r.page->source_->select("/dats/b.xml", false);
    r.page->onSourceChanged();
    // The scanner was at b.xml already, so this alone proves little; the switch to a.xml that
    // comes next shows that it no longer follows.
    EXPECT_EQ(scanner->currentSource, "/dats/b.xml");
    r.page->source_->select("/dats/a.xml", false);
    r.page->onSourceChanged();
    EXPECT_EQ(scanner->currentSource, "/dats/b.xml");
}

TEST(RebuilderPage, StateIsStoredAtCloseAndReadAtTheNextStart) {
    // Declared outside both frames so that settings.xml outlives the first one. The inner block
    // ends the first frame before the second starts.
    TempDir dir;
    {
        StartedFrame run(dir / "settings.xml");
        ASSERT_TRUE(run.started());
        auto* page = dynamic_cast<RebuilderUIDlg*>(theApp.rebuilderPage);
        page->source_->addEntry("/dats/a.xml");
        page->onSourceChanged();
        // Index 1 selects the second entry, so the later check for /in/2 covers the stored
        // selection as well as the texts.
        page->input_->setEntries({"/in/1", "/in/2"}, 1);
        page->options_->compress->select("7z", false);
        page->settingsSheet()->setCurrentIndex(2);
        // No source change follows the edits above, so closing is what has to store them.
        ASSERT_TRUE(run.close());
    }
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    auto* page = dynamic_cast<RebuilderUIDlg*>(theApp.rebuilderPage);
    EXPECT_EQ(page->currentSource, "/dats/a.xml");
    EXPECT_EQ(page->input_->getCurrent(), "/in/2");
    EXPECT_EQ(page->options_->compress->getCurrent(), "7z");
    EXPECT_EQ(page->settingsSheet()->currentIndex(), 2);
}

namespace {

// Two sets of three roms between them; c.bin has two entries of one name.
std::string twoSetDat(const std::string& root, const std::string& description) {
    // The description attribute is written only when one is given; without it the tree's top line
    // reads "Collection". The tests put only "abc" into the input, which matches a.bin, so "game"
    // gets one of its two roms and "other" gets none.
    return "<?xml version=\"1.0\"?>\n<" + root + (description.empty() ? "" : " description=\"" + description + "\"") +
           R"(>
  <machine name="game"><description>Game</description><manufacturer>Maker</manufacturer>
    <rom name="a.bin" size="3" crc="352441c2" sha1="a9993e364706816aba3e25717850c26c9cd0d89d"/>
    <rom name="b.bin" size="3" crc="8587d865" sha1="3aab0d8d9cc8c4d5a5a8c5f0b1c5cbb0b6b1b0b0"/>
  </machine>
  <machine name="other"><description>Other</description>
    <rom name="c.bin" size="2" crc="2c3e2b63" sha1="1111111111111111111111111111111111111111"/>
  </machine>
</)" + root + ">\n";
}

}  // namespace

TEST(RebuilderPage, TheTreeShowsRebuiltAndExistingSetsAndFollowsItsSwitches) {
    RebuilderRun r;
    ASSERT_TRUE(r.run.started());
    writeFile(r.dir / "in/a.bin", "abc");
    r.setTinyInputs();
    r.rebuild();
    EXPECT_EQ(treeLines(r.page->tree_),
              (std::vector<std::string>{"Collection", "  Game [game]", "    rebuilt rom: a.bin [crc: 352441c2]"}));
    EXPECT_EQ(r.page->tree_->getItemInfo(r.page->tree_->topLevelItem(0)->child(0))->image, IconComplete);

    // Again into the same output: the set exists; "Existing Complete" starts off.
    r.rebuild();
    // Nothing was rebuilt this time and existing sets are not listed yet, so only the top line
    // remains.
    EXPECT_EQ(treeLines(r.page->tree_), (std::vector<std::string>{"Collection"}));
    r.page->onCommand(32846);
    ASSERT_TRUE(processUntil([&] { return !r.page->running.load(); }));
    EXPECT_EQ(treeLines(r.page->tree_),
              (std::vector<std::string>{"Collection", "  Game [game]", "    existing rom: a.bin [crc: 352441c2]"}));
    // Name first, sizes on, CRCs off.
    for (int command : {32820, 32793, 32791}) {
        // Each command refreshes the tree as a run of its own, so the loop waits for it to end
        // before sending the next.
        r.page->onCommand(command);
        ASSERT_TRUE(processUntil([&] { return !r.page->running.load(); }));
    }
    EXPECT_EQ(treeLines(r.page->tree_),
              (std::vector<std::string>{"Collection", "  game [Game]", "    existing rom: a.bin [size: 3]"}));
    // Without roms listed nothing is left.
    r.page->onCommand(32827);
    ASSERT_TRUE(processUntil([&] { return !r.page->running.load(); }));
    EXPECT_EQ(treeLines(r.page->tree_), (std::vector<std::string>{"Collection"}));
}

TEST(RebuilderPage, IncompleteSetsShowUnderEveryStandardRoot) {
    // Any root other than the software-list ones lists its sets ("datafile" too).
    for (const std::string root : {"mame", "datafile"}) {
        SCOPED_TRACE(root);
        // Created inside the loop, so each root starts with a new frame and an empty output
        // folder.
        RebuilderRun r;
        ASSERT_TRUE(r.run.started());
        writeFile(r.dir / "dats/two.xml", twoSetDat(root, root == "datafile" ? "My Dat" : ""));
        writeFile(r.dir / "in/a.bin", "abc");
        r.setInputs((r.dir / "dats/two.xml").string(), (r.dir / "in").string(), (r.dir / "out").string(),
                    (r.dir / "backup").string());
        r.page->filterMap[32784].second = true;  // manufacturer
        r.rebuild();
        // "Other" received nothing and is not listed at all.
        EXPECT_EQ(treeLines(r.page->tree_),
                  (std::vector<std::string>{root == "datafile" ? "My Dat" : "Collection",
                                            "  Game [game] [manufacturer: Maker]",
                                            "    rebuilt rom: a.bin [crc: 352441c2]"}));
        // a.bin arrived and b.bin did not, so the set is listed with the incomplete icon although
        // its one line says "rebuilt".
        EXPECT_EQ(r.page->tree_->getItemInfo(r.page->tree_->topLevelItem(0)->child(0))->image, IconIncomplete);
    }
}

TEST(RebuilderPage, MenusCopyOnlyWhatIsThereAndAStoppedRefreshLeavesNoStopBehind) {
    RebuilderRun r;
    ASSERT_TRUE(r.run.started());
    writeFile(r.dir / "in/a.bin", "abc");
    r.setTinyInputs();
    r.rebuild();
    // The caller owns the returned menu. Its check marks and grayed entries are read from a menu
    // made at that moment, so the test makes a new one after clearing the selection.
    std::unique_ptr<QMenu> menu(r.page->makeTreeMenu());
    ASSERT_NE(findAction(menu.get(), 32797), nullptr);
    EXPECT_TRUE(findAction(menu.get(), 32797)->isChecked());
    EXPECT_FALSE(findAction(menu.get(), 32846)->isChecked());
    EXPECT_TRUE(findAction(menu.get(), 32856)->isEnabled());
    // No node selected: "Copy" is grayed and copies nothing (not the log).
    r.page->tree_->setCurrentItem(nullptr);
    menu.reset(r.page->makeTreeMenu());
    EXPECT_FALSE(findAction(menu.get(), 32804)->isEnabled());
    // A known text, so that a command that copies nothing can be told from one that copies an
    // empty string.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    r.page->onCommand(32804);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
    r.page->onCommand(32805);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith("Collection"));
    r.page->onCommand(32823);
    EXPECT_EQ(QGuiApplication::clipboard()->text().trimmed(), "game");
    r.page->onCommand(32774);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains("Done, overall time"));

    // A stop requested before a refresh: the refresh leaves an empty tree and the request ends with it.
    r.page->cancelHandler_->cancel();
    r.page->onCommand(32781);
    ASSERT_TRUE(processUntil([&] { return !r.page->running.load(); }));
    EXPECT_EQ(r.page->tree_->topLevelItemCount(), 0);
    // If the request outlived the refresh it ended, the next refresh would come out empty too; the
    // one below has to bring back all three lines.
    EXPECT_FALSE(r.page->cancelHandler_->isCancelled());
    r.page->onCommand(32781);
    ASSERT_TRUE(processUntil([&] { return !r.page->running.load(); }));
    EXPECT_EQ(treeLines(r.page->tree_).size(), 3u);

    // The log menu's autoscroll switch writes its setting.
    const bool before = globalSettings->getBool("Rebuilder/UI/log/autoscroll");
    r.page->onCommand(32772);
    // Compared with the value read before the command, so the test does not depend on the
    // setting's default.
    EXPECT_NE(globalSettings->getBool("Rebuilder/UI/log/autoscroll"), before);
}

TEST(RebuilderPage, AnImportFromTheScannerNeverTurnsDeletingOn) {
    RebuilderRun r;
    ASSERT_TRUE(r.run.started());
    auto* scanner = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
    ASSERT_NE(scanner, nullptr);
    scanner->source_->addEntry("/dats/s.xml");
    scanner->onSourceChanged();
    // One entry holds two paths parted by a semicolon; the import takes the first, /roms/a, as the
    // rebuilder's output.
    scanner->romPaths_->setEntries({"/roms/a;/roms/b"}, 0);
    scanner->backup_->setEntries({"/backup/s"}, 0);
    scanner->options_->mode->select("full", false);
    struct Case {
        std::string addPaths;
        bool removeMatches, deleteBefore, deleteAfter;
    };
    // Deleting stays on only if it was on before and "Remove Matches" is checked: off and checked
    // gives off, on and unchecked gives off, on and checked stays on.
    const Case cases[] = {
        {"/add", true, false, false},  // "Remove Matches" does not switch deleting on
        {"", false, true, false},      // but its being off switches it off
        {"/add", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addPaths + (c.removeMatches ? " remove" : ""));
        scanner->modifiers_->addPaths->setEntries(c.addPaths.empty() ? std::vector<std::string>{}
                                                                     : std::vector{c.addPaths},
                                                  c.addPaths.empty() ? -1 : 0);
        scanner->modifiers_->removeMatches->setChecked(c.removeMatches);
        r.page->options_->deleteInput->setChecked(c.deleteBefore);
        r.page->onCommand(32856);
        // The import also switches the page to the scanner's source, so the values land under that
        // source and not under the one shown before.
        EXPECT_EQ(r.page->currentSource, "/dats/s.xml");
        EXPECT_EQ(r.page->output_->getCurrent(), "/roms/a");
        EXPECT_EQ(r.page->backup_->getCurrent(), "/backup/s");
        EXPECT_EQ(r.page->options_->mode->getCurrent(), "full");
        EXPECT_EQ(r.page->input_->getCurrent(), c.addPaths);
        // Recursion follows the add paths: it is switched on when there are some and off when
        // there are none, whatever the round before left.
        EXPECT_EQ(r.page->recursive_->isChecked(), !c.addPaths.empty());
        EXPECT_EQ(r.page->options_->deleteInput->isChecked(), c.deleteAfter);
    }
}

TEST(RebuilderPage, ByteSizesAreRoundedToTheirUnit) {
    // The halves decide: 1535 / 1024 is just under 1.5 and gives 1kb, while 1536 / 1024 is exactly
    // 1.5 and gives 2kb. 1048064 bytes are 1023.5kb, which would round to 1024kb and so moves up
    // to 1mb. Terabytes are the last unit, so 2^50 bytes stay 1024tb.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0b"}, {1023, "1023b"}, {1024, "1kb"}, {1535, "1kb"}, {1536, "2kb"}, {1048064, "1mb"},
        {1ull << 50, "1024tb"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatByteSize(bytes), text) << bytes;
}

// The DISABLED_ prefix makes GoogleTest skip this unless disabled tests are asked for.
TEST(RebuilderPage, DISABLED_PictureAfterARebuild) {
    RebuilderRun r;
    ASSERT_TRUE(r.run.started());
    writeFile(r.dir / "in/a.bin", "abc");
    r.setTinyInputs();
    r.page->filterMap[32807].second = true;  // auto expand
    r.rebuild();
    // The page has to be in front and its pending events handled before the grab, or the picture
    // would show another page or an unfinished layout.
    r.run.frame()->sheet()->showPage(r.page);
    processEvents();
    // Names the file to write; when the variable is unset or empty no picture is saved and the
    // test only performs the rebuild.
    const QString file = qEnvironmentVariable("KAVRIN_SCREENSHOT");
    if (!file.isEmpty()) {
        EXPECT_TRUE(r.run.frame()->grab().save(file));
    }
}
