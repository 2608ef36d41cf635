#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QScreen>
#include <QSettings>
#include <QTabWidget>
#include <QTreeWidget>

#include "gui/scanner/option_pages.h"
#include "gui/scanner/scanner_page.h"
#include "gui/shell/bridges.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/frame.h"
#include "gui/shell/pages.h"
#include "gui_support.h"
#include "support/temp_dir.h"

using namespace kavrin;
using namespace kavrin::test;

TEST(App, WithoutTheLibraryOnlyTheMessageIsShownAndNothingIsWritten) {
    TempDir dir;
    messageBoxes().shown.clear();
    StartedFrame run(dir / "settings.xml", false);
    EXPECT_FALSE(run.started());
    EXPECT_EQ(messageBoxes().shown, std::vector<std::string>{"can't load 7z.so"});
    EXPECT_EQ(theApp.frame(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.xml"));
}

TEST(App, FirstStartRunsOnDefaultsAndWritesTheSettingsAtClose) {
    TempDir dir;
    messageBoxes().shown.clear();
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    EXPECT_TRUE(messageBoxes().shown.empty());
    EXPECT_EQ(theApp.pendingPageCount, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.xml"));  // not written at start
    KavrinUIFrame* frame = run.frame();
    EXPECT_EQ(frame->sheet()->currentIndex(), 0);
    EXPECT_EQ(frame->sheet()->count(), 4);
    EXPECT_EQ(frame->sheet()->tabText(0), "Scanner");
    EXPECT_EQ(frame->sheet()->tabText(3), "About");
    EXPECT_EQ(theApp.profilerPage, nullptr);
    for (ToolPage* page : {theApp.scannerPage, theApp.rebuilderPage, theApp.dir2datPage}) {
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(page->isInitialised());
    }
    // The window is the page's size and cannot be made smaller.
    EXPECT_EQ(frame->minimumSize(), frame->minimumFrameSize());
    frame->resize(100, 100);
    EXPECT_EQ(frame->size(), frame->minimumFrameSize());

    ASSERT_TRUE(run.close());
    EXPECT_TRUE(theApp.settingsWritten);
    auto written = makeSettings();
    written->load(dir / "settings.xml");
    EXPECT_EQ(written->getValue("Kavrin/UI/activeTab"), "0");
    EXPECT_EQ(written->getValue("TypeNames/Bios"), "bios");
    Rect rect;
    EXPECT_TRUE(written->getRect("Kavrin/UI/window/uicMain", rect));
    EXPECT_EQ(written->getList("Scanner/UI/log/colwidth").first.size(), 3u);
    EXPECT_TRUE(written->getRect("Scanner/UI/window/uicTree", rect));
    // No temporary file is left beside it; only the lock file of the running program.
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"settings.xml", "settings.xml.lock"}));
}

TEST(App, WindowRectangleActiveTabAndLayoutSurviveARestart) {
    TempDir dir;
    QRect placed;
    QRect tree;
    {
        StartedFrame run(dir / "settings.xml");
        ASSERT_TRUE(run.started());
        KavrinUIFrame* frame = run.frame();
        placed = QRect(frame->geometry().topLeft() + QPoint(30, 20), frame->size() + QSize(120, 80));
        frame->setGeometry(placed);
        processEvents();
        frame->sheet()->setCurrentIndex(2);
        tree = theApp.scannerPage->item(1036)->geometry();
        placed = frame->geometry();
        ASSERT_TRUE(run.close());
    }
    StartedFrame again(dir / "settings.xml");
    ASSERT_TRUE(again.started());
    // The offscreen platform moves a window by its pretended frame: a few pixels at most.
    EXPECT_EQ(again.frame()->size(), placed.size());
    EXPECT_LE((again.frame()->pos() - placed.topLeft()).manhattanLength(), 4);
    EXPECT_EQ(again.frame()->sheet()->currentIndex(), 2);
    again.frame()->sheet()->setCurrentIndex(0);
    processEvents();
    EXPECT_EQ(theApp.scannerPage->item(1036)->geometry(), tree);
}

TEST(App, StoredRectangleOffEveryScreenAndBadTabAreIgnored) {
    TempDir dir;
    writeFile(dir / "settings.xml",
              "<Settings><Kavrin><UI><activeTab>7</activeTab><window><uicMain>50000 50000 50900 50700</uicMain>"
              "</window></UI></Kavrin></Settings>");
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.frame()->sheet()->currentIndex(), 0);
    EXPECT_LT(run.frame()->geometry().left(), 50000);
    EXPECT_EQ(run.frame()->size(), run.frame()->minimumFrameSize());
}

TEST(App, AStoredRectangleIsFittedIntoASmallerScreen) {
    const Rect screen{0, 0, 1280, 720};
    const std::pair<Rect, Rect> cases[] = {
        {{100, 50, 900, 650}, {100, 50, 900, 650}},         // fits: kept
        {{1000, 500, 1800, 1100}, {480, 120, 1280, 720}},   // hangs over the right and bottom edges
        {{-300, -40, 500, 560}, {0, 0, 800, 600}},          // over the left and top edges
        {{200, 100, 2120, 1300}, {0, 0, 1280, 720}},        // saved on a larger screen
    };
    for (const auto& [stored, fitted] : cases) EXPECT_EQ(fitIntoArea(stored, screen), fitted);

    // At the start, against the screen the window opens on.
    TempDir dir;
    writeFile(dir / "settings.xml",
              "<Settings><Kavrin><UI><window><uicMain>-200 -100 6000 5000</uicMain>"
              "</window></UI></Kavrin></Settings>");
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    const QRect area = run.frame()->screen()->availableGeometry();
    const QRect window = run.frame()->frameGeometry();
    SCOPED_TRACE(fromQ(QStringLiteral("%1 %2 %3 %4 in %5 %6 %7 %8, minimum %9 %10")
                           .arg(window.left()).arg(window.top()).arg(window.width()).arg(window.height())
                           .arg(area.left()).arg(area.top()).arg(area.width()).arg(area.height())
                           .arg(run.frame()->minimumFrameSize().width()).arg(run.frame()->minimumFrameSize().height())));
    EXPECT_GE(window.left(), area.left());
    EXPECT_GE(window.top(), area.top());
    // Never smaller than the page; within the screen where the page fits.
    if (run.frame()->minimumFrameSize().width() <= area.width()) {
        EXPECT_LE(window.right(), area.right());
    }
    if (run.frame()->minimumFrameSize().height() <= area.height()) {
        EXPECT_LE(window.bottom(), area.bottom());
    }
}

// What the user changes is on disk shortly after, with no close: a kill, a
// crash or a power cut then keeps every field and Fix Issues ticked. The
// file is replaced whole, and no temporary file is left beside it.
TEST(App, ChangedSettingsAreOnDiskWithoutAClose) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    auto* scanner = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
    ASSERT_NE(scanner, nullptr);
    scanner->source_->addEntry("/dats/a.xml");
    scanner->onSourceChanged();
    scanner->romPaths_->setEntries({"/roms/a"}, 0);
    scanner->backup_->setEntries({"/backup/a"}, 0);
    scanner->options_->fix->setChecked(true);
    auto onDisk = [&dir](const std::function<bool(Settings&)>& holds) {
        if (!std::filesystem::exists(dir / "settings.xml")) return false;
        auto written = makeSettings();
        written->load(dir / "settings.xml");
        return holds(*written);
    };
    auto fixTicked = [](Settings& written) {
        auto map = written.getSettingsMap("Scanner/UI/settingsMap");
        return map.contains("/dats/a.xml") && !map["/dats/a.xml"]["Scanner/fix"].empty() &&
               map["/dats/a.xml"]["Scanner/fix"].front().first == "true";
    };
    ASSERT_TRUE(processUntil([&] { return onDisk(fixTicked); }));
    auto written = makeSettings();
    written->load(dir / "settings.xml");
    auto map = written->getSettingsMap("Scanner/UI/settingsMap");
    EXPECT_EQ(map["/dats/a.xml"]["Scanner/rompaths"].front().first, "/roms/a");
    EXPECT_EQ(map["/dats/a.xml"]["Scanner/backup"].front().first, "/backup/a");
    EXPECT_EQ(written->getList("Scanner/UI/xml").first, std::vector<std::string>{"/dats/a.xml"});

    // A later change replaces the file.
    scanner->options_->fix->setChecked(false);
    ASSERT_TRUE(processUntil([&] { return onDisk([&](Settings& w) { return !fixTicked(w); }); }));
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"settings.xml", "settings.xml.lock"}));
    EXPECT_TRUE(run.frame()->isVisible());
}

TEST(App, ACloseWhileAPageRunsIsRefusedAndAskedAgainOnlyOfThatPage) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    theApp.scannerPage->running = true;
    EXPECT_FALSE(run.close());
    EXPECT_TRUE(run.frame()->isVisible());
    EXPECT_TRUE(logHas(logListOf(theApp.scannerPage), "Stop requested, please wait..."));
    EXPECT_FALSE(theApp.saved[0]);
    EXPECT_TRUE(theApp.saved[1]);  // the Rebuilder stored its state and is not asked again
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.xml"));
    // The window's rectangle is stored on the refused attempt too.
    EXPECT_FALSE(globalSettings->getValue("Kavrin/UI/window/uicMain").empty());

    theApp.scannerPage->running = false;
    EXPECT_TRUE(run.close());
    EXPECT_TRUE(std::filesystem::exists(dir / "settings.xml"));
}

TEST(App, ACloseDuringARestoreSaysWhyItIsRefused) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    // As a restore of a scan result runs: the page busy, its log silenced while it loads.
    const Logger logger = theApp.scannerPage->getLogger();
    theApp.scannerPage->running = true;
    logger->set_level(spdlog::level::off);
    EXPECT_FALSE(run.close());
    EXPECT_TRUE(logHas(logListOf(theApp.scannerPage), "Stop requested, please wait..."));
    logger->set_level(spdlog::level::info);
    theApp.scannerPage->running = false;
}

TEST(App, ASecondProgramOnTheSameSettingsSaysSoAndEndsWhileALeftLockFileBlocksNothing) {
    TempDir dir;
    const auto settings = dir / "settings.xml";
    {
        // The first program's hold on the settings, as another process has it.
        StartedFrame first(settings);
        ASSERT_TRUE(first.started());
        const int other = ::open(theApp.settingsLockFile().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }
    std::filesystem::remove(settings);
    const int held = ::open((dir / "settings.xml.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    messageBoxes().shown.clear();
    {
        StartedFrame second(settings);
        EXPECT_FALSE(second.started());
        EXPECT_EQ(theApp.frame(), nullptr);
        ASSERT_EQ(messageBoxes().shown.size(), 1u);
        EXPECT_TRUE(messageBoxes().shown[0].starts_with(AnotherRunningMessage)) << messageBoxes().shown[0];
    }
    EXPECT_FALSE(std::filesystem::exists(settings));
    // The holder ended (as after a crash): its lock file is left, and blocks nothing.
    ::close(held);
    messageBoxes().shown.clear();
    StartedFrame third(settings);
    EXPECT_TRUE(third.started());
    EXPECT_TRUE(messageBoxes().shown.empty());
    EXPECT_TRUE(third.close());
    EXPECT_TRUE(std::filesystem::exists(settings));
}

// On a fresh account the settings' folder does not exist yet: the first
// start makes it and holds the lock, so that a second start is refused.
TEST(App, TwoFirstStartsOnAFreshAccountTheSecondIsRefused) {
    TempDir dir;
    const auto settings = dir / "config" / "kavrin" / "settings.xml";
    messageBoxes().shown.clear();
    {
        StartedFrame first(settings);
        ASSERT_TRUE(first.started());
        EXPECT_TRUE(messageBoxes().shown.empty());
        // Another program's start, as another process makes it.
        const int second = ::open(theApp.settingsLockFile().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(second, 0) << theApp.settingsLockFile();
        EXPECT_NE(::flock(second, LOCK_EX | LOCK_NB), 0);
        ::close(second);
    }
    std::filesystem::remove_all(dir / "config");
    // The other program started first on the fresh folder, and holds it.
    std::filesystem::create_directories(settings.parent_path());
    const int held = ::open((settings.parent_path() / "settings.xml.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    {
        StartedFrame second(settings);
        EXPECT_FALSE(second.started());
        ASSERT_EQ(messageBoxes().shown.size(), 1u);
        EXPECT_TRUE(messageBoxes().shown[0].starts_with(AnotherRunningMessage)) << messageBoxes().shown[0];
    }
    ::close(held);
    EXPECT_FALSE(std::filesystem::exists(settings));
}

TEST(App, AFailedSettingsWriteIsReportedAndLeavesNoFile) {
    TempDir dir;
    // A file where the settings' folder would be: no folder can be made there.
    { std::ofstream(dir / "not-a-folder") << "x"; }
    messageBoxes().shown.clear();
    StartedFrame run(dir / "not-a-folder" / "settings.xml");
    ASSERT_TRUE(run.started());
    // Nor a lock file: that is said at the start.
    ASSERT_EQ(messageBoxes().shown.size(), 1u);
    EXPECT_EQ(messageBoxes().shown[0], "can't lock " + (dir / "not-a-folder/settings.xml.lock").string() +
                                           " due to Not a directory; another kavrinUI on these settings is not kept "
                                           "off, and they may not be saved");
    ASSERT_TRUE(run.close());
    EXPECT_FALSE(theApp.settingsWritten);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "not-a-folder"));
    const auto messages = logMessages(logListOf(theApp.scannerPage));
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with("can't write ")) << messages.back();
}

// What Qt's file dialogs remember (the folders visited) is kept beside the
// settings of a copy that keeps its files beside itself, never in the
// user's "~/.config/QtProject.conf".
TEST(App, TheFileDialogsMemoryStaysBesideTheSettings) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    const QSettings dialogs(QSettings::UserScope, QStringLiteral("QtProject"));
    EXPECT_EQ(fromQ(dialogs.fileName()), (dir / "QtProject.conf").string());
}
