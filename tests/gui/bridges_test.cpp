#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <thread>

#include <QAbstractAnimation>
#include <QLabel>
#include <QProgressBar>
#include <QScrollBar>

#include "gui/shell/bridges.h"
#include "gui/shell/status_line.h"
#include "gui_support.h"

using namespace kavrin;
using namespace kavrin::test;

namespace {

struct ProgressWidgets {
    QProgressBar bar;
    StatusLine status;
    std::shared_ptr<ProgressUI> progress = makeProgressUI(&bar, &status);
    std::vector<std::string> texts;
    std::vector<int> values;

    ProgressWidgets() {
        QObject::connect(&bar, &QProgressBar::valueChanged, [this](int value) {
            values.push_back(value);
            texts.push_back(fromQ(status.text()));
        });
    }
};

struct LogWidgets {
    CFastListCtrl list;
    Logger logger;

    explicit LogWidgets(bool autoscroll) {
        logger = makeLogger("ListControlLoggerTest", {makeListCtrlSink(&list, autoscroll)});
        logger->set_pattern(PageLogPattern);
        logger->set_level(spdlog::level::trace);
        setupLogColumns(&list, "Scanner/UI/log/colwidth");
        list.resize(400, 120);
        list.show();
    }
    QTreeWidgetItem* row(int index) { return list.topLevelItem(index); }
    std::shared_ptr<ListCtrlSink> sink() { return listSinkOf(logger); }
};

}  // namespace

TEST(Progress, SevenStepsShowWholePercentsUpToOneHundred) {
    ProgressWidgets widgets;
    widgets.progress->init(7);
    EXPECT_EQ(fromQ(widgets.status.text()), "0%");
    widgets.values.clear();
    widgets.texts.clear();
    for (int i = 0; i < 7; ++i) widgets.progress->step("hashing");
    EXPECT_EQ(widgets.values, (std::vector<int>{14, 29, 43, 57, 71, 86, 100}));
    EXPECT_EQ(widgets.texts.front(), "hashing: 14%");
    EXPECT_EQ(widgets.texts.back(), "hashing: 100%");
}

TEST(Progress, AThousandStepsChangeTheDisplayAHundredTimes) {
    ProgressWidgets widgets;
    widgets.progress->init(1000);
    widgets.values.clear();
    for (int i = 0; i < 1000; ++i) widgets.progress->step("x");
    EXPECT_EQ(widgets.values.size(), 100u);
    EXPECT_EQ(widgets.values.back(), 100);

    // A total of 0 never changes the display; more steps than announced stay at 100.
    widgets.progress->init(0);
    widgets.values.clear();
    widgets.progress->step("x");
    EXPECT_TRUE(widgets.values.empty());
    widgets.progress->init(1);
    widgets.progress->step("x");
    widgets.progress->step("x");
    EXPECT_EQ(widgets.bar.value(), 100);
}

// A bar back from its marquee is still: the style's animation of the busy
// bar ended with it. It ran on for good (the bar at 0 %), repainting the
// idle window many times a second after every run.
TEST(Progress, NoAnimationOutlivesTheMarquee) {
    for (const bool byInit : {false, true}) {
        SCOPED_TRACE(byInit ? "init" : "marquee off");
        ProgressWidgets widgets;
        widgets.bar.resize(200, 20);
        widgets.bar.show();
        auto running = [&] {
            int count = 0;
            for (auto* animation : widgets.bar.findChildren<QAbstractAnimation*>())
                count += animation->state() == QAbstractAnimation::Running;
            return count;
        };
        widgets.progress->setMarquee(true, "loading XML");
        processEvents();
        widgets.bar.repaint();
        ASSERT_EQ(running(), 1);  // the style animates the busy bar
        if (byInit)
            widgets.progress->init(0);
        else
            widgets.progress->setMarquee(false, {});
        processEvents();
        widgets.bar.repaint();
        EXPECT_EQ(running(), 0);
        EXPECT_EQ(widgets.bar.maximum(), 100);
        EXPECT_EQ(widgets.bar.value(), 0);
    }
}

TEST(Progress, MarqueeEndsWithInitAndStepsFromWorkersArriveInOrder) {
    ProgressWidgets widgets;
    widgets.progress->setMarquee(true, "preparing");
    EXPECT_EQ(widgets.bar.maximum(), 0);
    EXPECT_EQ(fromQ(widgets.status.text()), "preparing");
    widgets.progress->setMarquee(true, "other");  // a second "on" keeps the text
    EXPECT_EQ(fromQ(widgets.status.text()), "preparing");
    widgets.progress->init(4);
    EXPECT_EQ(widgets.bar.maximum(), 100);
    EXPECT_EQ(fromQ(widgets.status.text()), "0%");

    widgets.progress->init(400);
    widgets.values.clear();
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) widgets.progress->step("task");
        });
    for (auto& worker : workers) worker.join();
    processEvents();
    ASSERT_EQ(widgets.values.size(), 100u);
    EXPECT_TRUE(std::is_sorted(widgets.values.begin(), widgets.values.end()));
    EXPECT_EQ(fromQ(widgets.status.text()), "task: 100%");
}

namespace {

// The contrast of two colours as the accessibility guidelines define it, 1:1 to 21:1.
double contrast(const QColor& first, const QColor& second) {
    auto luminance = [](const QColor& colour) {
        auto channel = [](double value) {
            return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
    };
    const double a = luminance(first), b = luminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

}  // namespace

// On a dark palette every level reads: the fixed colours gave an error row
// 1.8:1 and a trace row 1.0:1 against the background. Rows already shown
// take the new palette's colours too.
TEST(LogSink, LevelColoursReadOnADarkPalette) {
    LogWidgets log(true);
    log.logger->trace("t");
    log.logger->info("i");
    log.logger->warn("w");
    log.logger->error("e");
    ASSERT_EQ(log.list.topLevelItemCount(), 4);
    QPalette dark = log.list.palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        dark.setColor(group, QPalette::Base, QColor(30, 30, 30));
        dark.setColor(group, QPalette::Text, QColor(230, 230, 230));
    }
    log.list.setPalette(dark);
    log.logger->error("after");
    ASSERT_EQ(log.list.topLevelItemCount(), 5);
    for (int row = 0; row < 5; ++row) {
        SCOPED_TRACE(row);
        const QColor colour = log.row(row)->foreground(LogLevel).color();
        EXPECT_GE(contrast(colour, QColor(30, 30, 30)), 3.0) << fromQ(colour.name());
    }
    // An error stays red and a warning orange.
    const QColor error = log.row(3)->foreground(LogLevel).color();
    EXPECT_GT(error.red(), error.green() + 60);
    const QColor warning = log.row(2)->foreground(LogLevel).color();
    EXPECT_GT(warning.red(), warning.blue() + 60);
}

TEST(LogSink, RowsAreSplitTrimmedAndColouredByLevel) {
    LogWidgets log(true);
    log.logger->info("  loading \\\\?\\/roms/a.zip  ");
    log.logger->warn("a | b | c");
    log.logger->trace("t");
    log.logger->error("e");
    ASSERT_EQ(log.list.topLevelItemCount(), 4);
    EXPECT_EQ(fromQ(log.row(0)->text(LogMessage)), "loading /roms/a.zip");
    EXPECT_EQ(fromQ(log.row(0)->text(LogLevel)), "info");
    EXPECT_EQ(log.row(0)->text(LogTimestamp).size(), 19);
    EXPECT_EQ(fromQ(log.row(1)->text(LogMessage)), "a | b | c");
    EXPECT_EQ(fromQ(log.row(1)->text(LogLevel)), "warning");
    const std::map<int, QColor> colours{{0, QColor(0, 170, 0)}, {1, QColor(255, 170, 0)}, {2, QColor(0, 0, 170)},
                                        {3, QColor(170, 0, 0)}};
    for (const auto& [index, colour] : colours) {
        SCOPED_TRACE(index);
        EXPECT_EQ(log.row(index)->foreground(LogLevel).color(), colour);
        EXPECT_NE(log.row(index)->foreground(LogMessage).color(), colour);
    }
    EXPECT_EQ(CFastListCtrl::rowLevel(log.row(3)), spdlog::level::err);

    // A file name's control characters are shown escaped, as the trees and
    // the result spell an escape.
    log.logger->info("backed up {} to /backup", "a\nb\x1b[31m");
    ASSERT_EQ(log.list.topLevelItemCount(), 5);
    EXPECT_EQ(fromQ(log.row(4)->text(LogMessage)), "backed up a\\x0Ab\\x1B[31m to /backup");
    // A backslash before "x" is doubled: the name "a\x0Ab" is not shown as
    // the one above.
    log.logger->info("backed up {} to /backup", "a\\x0Ab");
    ASSERT_EQ(log.list.topLevelItemCount(), 6);
    EXPECT_EQ(fromQ(log.row(5)->text(LogMessage)), "backed up a\\\\x0Ab to /backup");
    // A byte that is no UTF-8 shows as the result writes it, not as U+FFFD:
    // two names that differ only there read apart.
    log.logger->info("backed up {} and {}", "/roms/caf\xE9.zip", "/roms/caf\xE8.zip");
    ASSERT_EQ(log.list.topLevelItemCount(), 7);
    EXPECT_EQ(fromQ(log.row(6)->text(LogMessage)), "backed up /roms/caf\\xE9.zip and /roms/caf\\xE8.zip");
}

TEST(LogSink, ErrorsAreNotedWhenTheRecordArrives) {
    LogWidgets log(true);
    log.logger->warn("w");
    EXPECT_FALSE(log.sink()->errorsOccurred());
    std::thread([&] { log.logger->error("from a worker"); }).join();
    // Noted before the row is ever drawn.
    EXPECT_TRUE(log.sink()->errorsOccurred());
    log.sink()->resetErrors();
    EXPECT_FALSE(log.sink()->errorsOccurred());
    processEvents();
    EXPECT_EQ(log.list.topLevelItemCount(), 2);
}

TEST(LogSink, AutoscrollFollowsNewRowsOnlyWhenOn) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        LogWidgets log(on);
        for (int i = 0; i < 200; ++i) log.logger->info("row {}", i);
        processEvents();
        QScrollBar* bar = log.list.verticalScrollBar();
        ASSERT_GT(bar->maximum(), 0);
        if (on)
            EXPECT_EQ(bar->value(), bar->maximum());
        else
            EXPECT_EQ(bar->value(), 0);
    }
    LogWidgets log(true);
    log.sink()->setAutoscroll(false);
    EXPECT_FALSE(log.sink()->autoscroll());
}

TEST(LogSink, WorkersAndTheUiThreadLogAtOnceWithoutDeadlockOrLoss) {
    LogWidgets log(true);
    constexpr int Workers = 4;
    constexpr int PerThread = 1000;
    constexpr int OnUiThread = 300;
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < Workers; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) log.logger->info("w{} {}", t, i);
            ++finished;
        });
    // The UI thread logs too (as a stop request would) while the rows arrive.
    int own = 0;
    while (finished.load() < Workers || own < OnUiThread) {
        if (own < OnUiThread) log.logger->warn("ui {}", own++);
        QApplication::processEvents();
    }
    for (auto& worker : workers) worker.join();
    ASSERT_TRUE(processUntil([&] { return log.list.topLevelItemCount() == Workers * PerThread + OnUiThread; }));
    // Each thread's rows keep their order.
    std::map<std::string, int> next;
    for (int i = 0; i < log.list.topLevelItemCount(); ++i) {
        const std::string text = fromQ(log.row(i)->text(LogMessage));
        const auto blank = text.find(' ');
        const std::string who = text.substr(0, blank);
        ASSERT_EQ(std::stoi(text.substr(blank + 1)), next[who]++) << text;
    }
}

TEST(LogSink, RowsForADetachedListAreDropped) {
    LogWidgets log(true);
    log.sink()->detach();
    log.logger->info("after");
    std::thread([&] { log.logger->info("late"); }).join();
    processEvents();
    EXPECT_EQ(log.list.topLevelItemCount(), 0);
}

TEST(LogSink, StockMessagesAndStoredColumnWidths) {
    globalSettings = makeSettings();
    LogWidgets log(true);
    logStopRequested(log.logger);
    logErrorsOccurred(log.logger);
    EXPECT_EQ(fromQ(log.row(0)->text(LogMessage)), "Stop requested, please wait...");
    EXPECT_EQ(fromQ(log.row(0)->text(LogLevel)), "warning");
    EXPECT_EQ(fromQ(log.row(1)->text(LogMessage)), "errors occurred, please check log");
    EXPECT_EQ(fromQ(log.row(1)->text(LogLevel)), "error");

    const int first = defaultLogColumnWidth(0);
    const int second = defaultLogColumnWidth(1);
    EXPECT_GE(first, 108);
    // The message column stretches: it takes what the window leaves, not a stored width.
    const std::pair<std::vector<std::string>, std::vector<int>> cases[] = {
        {{}, {first, second}},
        {{"200", "60"}, {first, second}},    // not three: all defaults
        {{"200", "x", "400"}, {200, second}},  // one bad entry keeps its default
    };
    for (const auto& [stored, widths] : cases) {
        globalSettings->setList("Scanner/UI/log/colwidth", {stored, -1});
        CFastListCtrl list;
        setupLogColumns(&list, "Scanner/UI/log/colwidth");
        EXPECT_EQ((std::vector<int>{list.columnWidth(0), list.columnWidth(1)}), widths);
    }
    CFastListCtrl list;
    setupLogColumns(&list, "Scanner/UI/log/colwidth");
    list.setColumnWidth(2, 333);
    saveLogColumns(&list, "Scanner/UI/log/colwidth");
    EXPECT_EQ(globalSettings->getList("Scanner/UI/log/colwidth").first, (std::vector<std::string>{"200", std::to_string(second), "333"}));
}

// A name in a log row shows as it does in the trees: no bidi control turns
// the row around, no character that shows as nothing hides, no C1 character
// reaches the list as such.
TEST(LogSink, NamesThatWouldReadAsOthersShowEscaped) {
    struct Row {
        std::string name;
        std::string shown;
    };
    const Row rows[] = {
        {"rlo\xE2\x80\xAEgpj.exe", "rlo\\xE2\\x80\\xAEgpj.exe"},
        {"caf\xE2\x80\x8B", "caf\\xE2\\x80\\x8B"},
        {"\xEF\xBB\xBF" "caf\xE2\x80\x8F", "\\xEF\\xBB\\xBFcaf\\xE2\\x80\\x8F"},
        {"csi\xC2\x9B" "31m", "csi\\xC2\\x9B31m"},
        {"nl\nx", "nl\\x0Ax"},
    };
    LogWidgets log(true);
    for (const auto& row : rows) log.logger->info("removed /roms/{}", row.name);
    ASSERT_EQ(log.list.topLevelItemCount(), static_cast<int>(std::size(rows)));
    for (int i = 0; i < log.list.topLevelItemCount(); ++i)
        EXPECT_EQ(fromQ(log.row(i)->text(LogMessage)), "removed /roms/" + rows[i].shown);
}
