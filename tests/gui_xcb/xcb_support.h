#pragma once
// What the tests on a real X server share: a rectangle as text, and the
// started window, shown.
#include <gtest/gtest.h>

#include <string>

#include <QGuiApplication>
#include <QRect>
#include <QWindow>

#include "gui_support.h"

namespace kavrin::test {

// "x,y widthxheight".
inline std::string rectText(const QRect& rect) {
    return std::to_string(rect.x()) + "," + std::to_string(rect.y()) + " " + std::to_string(rect.width()) + "x" +
           std::to_string(rect.height());
}

// Once shown and, where a window manager runs, framed by it.
inline bool shownAndFramed(KavrinUIFrame* frame) {
    return processUntil([&] {
        const QWindow* window = frame->windowHandle();
        return window && window->isExposed() &&
               (!qEnvironmentVariableIsSet("KAVRIN_XCB_WM") || !window->frameMargins().isNull());
    });
}

// A run of the program over settings in a test folder, its window shown on
// the X server.
class ShownFrameTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        ASSERT_TRUE(run.started());
        frame = run.frame();
        ASSERT_TRUE(shownAndFramed(frame));
    }

    TempDir dir;
    StartedFrame run{dir / "settings.xml"};
    KavrinUIFrame* frame = nullptr;
};

}  // namespace kavrin::test
