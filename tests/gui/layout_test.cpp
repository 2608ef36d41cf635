#include <gtest/gtest.h>

#include <QMouseEvent>

#include "gui/shell/pages.h"
#include "gui/shell/ui_controller.h"
#include "gui_support.h"

using namespace kavrin;
using namespace kavrin::test;

namespace {

// The Scanner page of a started frame with its layout's key windows.
struct ScannerLayoutRun {
    TempDir dir;
    StartedFrame run{dir / "settings.xml"};
    ToolPage* page = theApp.scannerPage;
    UIController* controller = page->controller();
    QWidget* left = page->item(ScannerLayout.leftColumn);
    QWidget* view = page->item(ScannerLayout.rightView);
    QWidget* button = page->item(ScannerLayout.button);

    Rect bar(int id) const { return controller->getSplitterRect(id); }
    QPoint middle(const Rect& rect) const { return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2}; }

    void send(QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(page->mapFromGlobal(global)), QPointF(global), button, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(page, &event);
    }

    // Presses inside the bar, moves by (dx, dy) in small steps as a hand
    // would, releases; all through the page's mouse events.
    void drag(int id, int dx, int dy) {
        const QPoint point = middle(bar(id));
        send(QEvent::MouseButtonPress, point, Qt::LeftButton, Qt::LeftButton);
        const int steps = std::max(std::abs(dx), std::abs(dy)) / 5;
        for (int i = 1; i <= steps; ++i)
            send(QEvent::MouseMove, point + QPoint(dx * i / steps, dy * i / steps), Qt::NoButton, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, point + QPoint(dx, dy), Qt::LeftButton, Qt::NoButton);
    }
};

}  // namespace

TEST(Layout, VerticalBarStopsAtTheMinimumWidthsOfBothSides) {
    ScannerLayoutRun layout;
    ASSERT_TRUE(layout.run.started());
    const int leftWidth = layout.left->width();
    layout.drag(ScannerLayout.verticalBar, 40, 0);
    EXPECT_EQ(layout.left->width(), leftWidth + 40);
    // The other controls follow the bar: the Misc sheet over the group box, the tree's left edge.
    EXPECT_EQ(layout.page->settingsSheet()->geometry(), layout.left->geometry());
    EXPECT_EQ(windowRect(layout.view).left - windowRect(layout.left).right, layout.page->units().x(6));

    layout.drag(ScannerLayout.verticalBar, -2000, 0);
    EXPECT_GT(layout.left->width(), scaledByDpi(255));
    EXPECT_LE(layout.left->width(), scaledByDpi(255) + 5);
    layout.drag(ScannerLayout.verticalBar, 4000, 0);
    EXPECT_GT(layout.view->width(), scaledByDpi(160));
    EXPECT_LE(layout.view->width(), scaledByDpi(160) + 5);
}

TEST(Layout, HorizontalBarKeepsTheButtonAboveTheBottomAndBelowItsMinimum) {
    ScannerLayoutRun layout;
    ASSERT_TRUE(layout.run.started());
    const QRect page = layout.page->rect();
    layout.drag(ScannerLayout.horizontalBar, 0, 4000);
    const int bottom = layout.button->geometry().bottom() + 1;
    EXPECT_LT(bottom, page.bottom() + 1 - scaledByDpi(64));
    EXPECT_GE(bottom, page.bottom() + 1 - scaledByDpi(64) - 5);
    // The tree ends where the button row begins, the log list below the button.
    EXPECT_LT(layout.view->geometry().bottom(), layout.button->geometry().top());
    EXPECT_GT(layout.page->item(ScannerLayout.logList)->geometry().top(), layout.button->geometry().bottom());

    layout.drag(ScannerLayout.horizontalBar, 0, -4000);
    const int top = layout.button->geometry().bottom() + 1;
    EXPECT_GT(top, scaledByDpi(460));
    EXPECT_LE(top, scaledByDpi(460) + 5);
}

TEST(Layout, AClickOutsideTheBarsDragsNothing) {
    ScannerLayoutRun layout;
    ASSERT_TRUE(layout.run.started());
    const Rect bar = layout.bar(ScannerLayout.verticalBar);
    const QRect left = layout.left->geometry();
    for (QPoint point : {QPoint(bar.left, bar.top + 50), QPoint(bar.right, bar.top + 50), QPoint(bar.left - 30, bar.top + 50)}) {
        layout.controller->onLButton(point, true);
        EXPECT_FALSE(layout.controller->onMouseMove(point - QPoint(50, 0)));
        layout.controller->onLButton(point, false);
    }
    EXPECT_EQ(layout.left->geometry(), left);
    EXPECT_EQ(layout.page->cursor().shape(), Qt::ArrowCursor);
    layout.controller->onMouseMove(layout.middle(bar));
    EXPECT_EQ(layout.page->cursor().shape(), Qt::SizeHorCursor);
}

TEST(Layout, ShrinkingTheWindowMovesTheBarsOfTheScannerAndRebuilder) {
    ScannerLayoutRun layout;
    ASSERT_TRUE(layout.run.started());
    KavrinUIFrame* frame = layout.run.frame();
    frame->resize(frame->size() + QSize(200, 200));
    processEvents();
    const int leftWidth = layout.left->width();
    const int viewBottom = windowRect(layout.view).bottom;
    // Narrower at the right edge and lower at the bottom edge by 30.
    frame->resize(frame->size() - QSize(30, 30));
    processEvents();
    EXPECT_EQ(layout.left->width(), leftWidth - 30);
    EXPECT_EQ(windowRect(layout.view).bottom, viewBottom - 30);
    // Growing moves no bar.
    frame->resize(frame->size() + QSize(30, 0));
    processEvents();
    EXPECT_EQ(layout.left->width(), leftWidth - 30);
}

TEST(Layout, DraggedBarsAreStoredUnscaledAndRestored) {
    TempDir dir;
    QRect left;
    QRect view;
    QRect button;
    {
        StartedFrame run(dir / "settings.xml");
        ASSERT_TRUE(run.started());
        ToolPage* page = theApp.scannerPage;
        UIController* controller = page->controller();
        const Rect bar = controller->getSplitterRect(ScannerLayout.verticalBar);
        const QPoint point((bar.left + bar.right) / 2, bar.top + 40);
        controller->onLButton(point, true);
        controller->onMouseMove(point + QPoint(25, 0));
        controller->onLButton(point, false);
        left = page->item(ScannerLayout.leftColumn)->geometry();
        view = page->item(ScannerLayout.rightView)->geometry();
        button = page->item(ScannerLayout.button)->geometry();
        ASSERT_TRUE(run.close());
        Rect stored;
        ASSERT_TRUE(globalSettings->getRect("Scanner/UI/window/uicSettings", stored));
        EXPECT_EQ(stored, toRect(left));
    }
    StartedFrame again(dir / "settings.xml");
    ASSERT_TRUE(again.started());
    EXPECT_EQ(theApp.scannerPage->item(ScannerLayout.leftColumn)->geometry(), left);
    EXPECT_EQ(theApp.scannerPage->item(ScannerLayout.rightView)->geometry(), view);
    EXPECT_EQ(theApp.scannerPage->item(ScannerLayout.button)->geometry(), button);
}

TEST(Layout, AreasOfEveryPageFollowTheirKeyWindows) {
    ScannerLayoutRun layout;
    ASSERT_TRUE(layout.run.started());
    for (ToolPage* page : {theApp.scannerPage, theApp.rebuilderPage, theApp.dir2datPage}) {
        auto* controller = dynamic_cast<ToolPageUIController*>(page->controller());
        ASSERT_NE(controller, nullptr);
        const PageLayout& keys = controller->layout();
        const Rect p = windowRect(page);
        const Rect c = windowRect(page->item(keys.leftColumn));
        const Rect v = windowRect(page->item(keys.rightView));
        const Rect b = windowRect(page->item(keys.button));
        const Rect l = windowRect(page->item(keys.logList));
        EXPECT_EQ(controller->getAreaRect(0), p);
        EXPECT_EQ(controller->getAreaRect(controller->area(AreaLogBand)), (Rect{p.left, b.bottom, p.right, p.bottom}));
        EXPECT_EQ(controller->getAreaRect(controller->area(AreaRightView)), (Rect{c.right, p.top, p.right, b.top}));
        EXPECT_EQ(controller->getAreaRect(controller->area(AreaProgressBand)), (Rect{p.left, v.bottom, b.left, l.top}));
        EXPECT_EQ(controller->getAreaRect(controller->area(AreaViewEdge)), (Rect{v.left, p.top, v.left, c.bottom}));
        EXPECT_EQ(controller->getAreaRect(99), Rect{});
        EXPECT_EQ(controller->getSplitterRect(keys.verticalBar), (Rect{c.right, v.top, v.left, v.bottom}));
        EXPECT_EQ(controller->getSplitterRect(keys.horizontalBar), (Rect{c.left, v.bottom, v.right, b.top}));
        EXPECT_EQ(controller->getSplitterRect(42), Rect{});
    }
}

TEST(Layout, StoredRectanglesAreDividedByTheDisplayScale) {
    ScannerLayoutRun layout;
    ASSERT_TRUE(layout.run.started());
    const double saved = dpiFactor;
    dpiFactor = 1.5;
    const QRect view = layout.view->geometry();
    layout.controller->saveLayout();
    Rect unscaled;
    ASSERT_TRUE(globalSettings->getRect("Scanner/UI/window/uicTree", unscaled));
    EXPECT_NEAR(unscaled.left, view.left() / 1.5, 0.5);
    EXPECT_NEAR(unscaled.right, (view.right() + 1) / 1.5, 0.5);
    layout.view->setGeometry(0, 0, 10, 10);
    layout.controller->restoreLayout();
    const QRect back = layout.view->geometry();
    EXPECT_LE(std::abs(back.left() - view.left()), 1);
    EXPECT_LE(std::abs(back.right() - view.right()), 1);
    EXPECT_LE(std::abs(back.bottom() - view.bottom()), 1);
    dpiFactor = saved;
}
