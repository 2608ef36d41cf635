// On a real X server, the window on the screen it is given (a small or a
// scaled one under the window manager that the test's script starts, with a
// task bar where KAVRIN_XCB_TASKBAR gives its height), and a close while a
// restore of stored results runs.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QWindow>

#include "gui/shell/frame.h"
#include "gui/shell/pages.h"
#include "xcb_support.h"

using namespace kavrin;
using namespace kavrin::test;

namespace {

QScrollArea* scrollerOf(const QWidget* page) { return qobject_cast<QScrollArea*>(page->parentWidget()->parentWidget()); }

class ScreenRoom : public ShownFrameTest {};

// The task bar stands for the whole program, before any window opens.
class TaskBarEnvironment : public testing::Environment {
public:
    void SetUp() override {
        const int height = qEnvironmentVariableIntValue("KAVRIN_XCB_TASKBAR");
        if (height <= 0) return;
        QScreen* screen = QGuiApplication::primaryScreen();
        const QRect before = screen->availableGeometry();
        bar_ = std::make_unique<TaskBar>(height);
        ASSERT_TRUE(bar_->made());
        ASSERT_TRUE(processUntil([&] { return screen->availableGeometry().height() < before.height(); }));
    }
    void TearDown() override { bar_.reset(); }

private:
    std::unique_ptr<TaskBar> bar_;
};

[[maybe_unused]] testing::Environment* const taskBar = testing::AddGlobalTestEnvironment(new TaskBarEnvironment);

// The window with its frame (title bar and edges) inside the work area.
bool liesInside(const KavrinUIFrame* frame, const QRect& area) { return area.contains(frame->frameGeometry()); }

}  // namespace

// A window stored at another display scale (or by a program that fitted
// only its inner area) opens with its title bar and edges in the work
// area, and stays there once stored again at this scale.
TEST(ScaleChange, AStoredWindowOpensWithItsTitleBarOnTheScreen) {
    QScreen* screen = QGuiApplication::primaryScreen();
    // The screen in its own pixels: what a start at 100 % works in and stores.
    const QSize pixels = screen->geometry().size() * screen->devicePixelRatio();
    const int w = pixels.width(), h = pixels.height();
    const struct {
        const char* what;
        QRect stored;
    } cases[] = {
        {"the whole screen at 100 %", QRect(0, 0, w, h)},
        {"centred at 100 %", QRect(w / 6, 40, w * 2 / 3, h - 80)},
        {"in the lower right corner at 100 %", QRect(w / 2, h / 2, w / 2, h / 2)},
        {"at the top edge, stored at a larger scale", QRect(10, 0, w / 2, h / 2)},
    };
    for (const auto& [what, stored] : cases) {
        SCOPED_TRACE(std::string(what) + ": " + rectText(stored));
        TempDir dir;
        writeFile(dir / "settings.xml", "<Settings><Kavrin><UI><window><uicMain>" + std::to_string(stored.left()) + " " +
                                            std::to_string(stored.top()) + " " + std::to_string(stored.right() + 1) +
                                            " " + std::to_string(stored.bottom() + 1) +
                                            "</uicMain></window></UI></Kavrin></Settings>");
        // Opened from the stored rectangle, then from the one it stores itself.
        for (const char* start : {"first start", "next start"}) {
            SCOPED_TRACE(start);
            StartedFrame run(dir / "settings.xml");
            ASSERT_TRUE(run.started());
            KavrinUIFrame* frame = run.frame();
            ASSERT_TRUE(shownAndFramed(frame));
            const QRect area = frame->screen()->availableGeometry();
            processUntil([&] { return liesInside(frame, area); });
            EXPECT_TRUE(liesInside(frame, area)) << "window " << rectText(frame->frameGeometry()) << " (inside "
                                                 << rectText(frame->geometry()) << ") on " << rectText(area);
            ASSERT_TRUE(run.close());
        }
    }
}

TEST_F(ScreenRoom, TheWindowWithItsTitleBarLiesOnTheScreenAtItsSmallestAndThePagesScroll) {
    const QRect area = frame->screen()->availableGeometry();
    // As it opens, and at its smallest.
    for (const bool smallest : {false, true}) {
        if (smallest) {
            frame->resize(frame->minimumSize());
            ASSERT_TRUE(processUntil([&] { return frame->size() == frame->minimumSize(); }));
            frame->keepOnScreen();
            processEvents();
        }
        const QRect outer = frame->frameGeometry();
        SCOPED_TRACE("window " + rectText(outer) + " (inside " + rectText(frame->geometry()) + ") on " + rectText(area) +
                     (smallest ? ", smallest" : ", as opened"));
        EXPECT_TRUE(area.contains(outer));
        EXPECT_LE(frame->minimumSize().width() + outer.width() - frame->width(), area.width());
        EXPECT_LE(frame->minimumSize().height() + outer.height() - frame->height(), area.height());
    }
    // Each page either has its whole size, or scrolls to the rest.
    for (DialogPage* page : frame->sheet()->tabPages()) {
        frame->sheet()->showPage(page);
        processEvents();
        QScrollArea* scroller = scrollerOf(page);
        ASSERT_NE(scroller, nullptr) << fromQ(page->caption());
        EXPECT_GE(page->width(), page->templateSize().width()) << fromQ(page->caption());
        EXPECT_GE(page->height(), page->templateSize().height()) << fromQ(page->caption());
        const bool cutHigh = page->height() > scroller->viewport()->height();
        const bool cutWide = page->width() > scroller->viewport()->width();
        EXPECT_EQ(scroller->verticalScrollBar()->isVisible(), cutHigh) << fromQ(page->caption());
        EXPECT_EQ(scroller->horizontalScrollBar()->isVisible(), cutWide) << fromQ(page->caption());
        if (cutHigh) {
            EXPECT_EQ(scroller->verticalScrollBar()->maximum(), page->height() - scroller->viewport()->height());
        }
    }
    // The tabs stay in view whatever a page scrolls.
    const QTabBar* tabs = frame->sheet()->tabBar();
    EXPECT_TRUE(QRect(QPoint(0, 0), frame->size()).contains(QRect(tabs->mapTo(frame, QPoint(0, 0)), tabs->size())));

    // Where a screen has room for the whole page, nothing scrolls (the
    // window's least size is the page's).
    const QSize whole = frame->sheet()->scannerPage->templateSize();
    const QMargins border = frame->windowBorder();
    if (area.height() - border.top() - border.bottom() >= whole.height() + 2 * tabs->height() &&
        area.width() - border.left() - border.right() >= whole.width() + 20) {
        frame->resize(frame->minimumSize());
        ASSERT_TRUE(processUntil([&] { return frame->size() == frame->minimumSize(); }));
        EXPECT_FALSE(scrollerOf(frame->sheet()->scannerPage)->verticalScrollBar()->isVisible());
    }
}

TEST_F(ScreenRoom, ACloseDuringARestoreSaysSoOnAnotherTabAndTheWindowClosesOnceTheRestoreStopped) {
    // As a restore of the Scanner's stored result runs.
    ToolPage* scanner = theApp.scannerPage;
    scanner->running = true;
    scanner->restoring = true;

    frame->sheet()->showPage(theApp.rebuilderPage);
    processEvents();
    EXPECT_FALSE(run.close());
    EXPECT_TRUE(frame->isVisible());
    EXPECT_TRUE(frame->closePending());
    // Said where the user looks: in the tab row, over whichever page is shown.
    auto* notice = frame->findChild<QLabel*>(QStringLiteral("closeNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(fromQ(notice->text()), "Closing once the restore has stopped...");
    for (DialogPage* page : frame->sheet()->tabPages()) {
        frame->sheet()->showPage(page);
        processEvents();
        EXPECT_TRUE(notice->isVisible()) << fromQ(page->caption());
        const QRect shown(notice->mapTo(frame, QPoint(0, 0)), notice->size());
        EXPECT_TRUE(QRect(QPoint(0, 0), frame->size()).contains(shown)) << rectText(shown);
        EXPECT_GE(notice->width(), notice->minimumSizeHint().width());
    }
    frame->sheet()->showPage(theApp.dir2datPage);

    // The restore stops (its worker ends): the window closes by itself.
    scanner->restoring = false;
    scanner->running = false;
    EXPECT_TRUE(processUntil([&] { return !frame->isVisible(); }));
    EXPECT_TRUE(std::filesystem::exists(dir / "settings.xml"));
}

TEST_F(ScreenRoom, ACloseDuringARunAsksForASecondCloseOnEveryTab) {
    theApp.rebuilderPage->running = true;
    frame->sheet()->showPage(theApp.scannerPage);
    EXPECT_FALSE(run.close());
    auto* notice = frame->findChild<QLabel*>(QStringLiteral("closeNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(fromQ(notice->text()), "Stop requested, close again once stopped");
    // The run stopped: the window stays until the user closes it again.
    theApp.rebuilderPage->running = false;
    EXPECT_TRUE(processUntil([&] { return fromQ(notice->text()) == "Stopped, close again to end"; }));
    EXPECT_TRUE(frame->isVisible());
    EXPECT_TRUE(run.close());
}
