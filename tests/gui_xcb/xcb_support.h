#pragma once
// What the tests on a real X server share: a rectangle as text, and the
// started window, shown.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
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

// A task bar along the bottom of the screen, as a desktop has one: a dock
// window that reserves its height (a strut), so that the window manager
// takes it from the screen's work area. Height in the screen's pixels.
class TaskBar {
public:
    explicit TaskBar(int height) {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        const std::uint32_t colour[] = {screen->black_pixel};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0,
                          static_cast<std::int16_t>(screen->height_in_pixels - height), screen->width_in_pixels,
                          static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL, colour);
        const xcb_atom_t dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM,
                            32, 1, &dock);
        // left, right, top, bottom, then the start and end of each along its edge.
        const std::uint32_t strut[12] = {0, 0, 0, static_cast<std::uint32_t>(height), 0, 0, 0, 0, 0, 0, 0,
                                         static_cast<std::uint32_t>(screen->width_in_pixels - 1)};
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_STRUT_PARTIAL"),
                            XCB_ATOM_CARDINAL, 32, 12, strut);
        xcb_map_window(connection_, window_);
        xcb_flush(connection_);
    }
    ~TaskBar() {
        if (window_) xcb_destroy_window(connection_, window_);
        xcb_disconnect(connection_);
    }
    TaskBar(const TaskBar&) = delete;
    TaskBar& operator=(const TaskBar&) = delete;
    bool made() const { return window_ != 0; }

private:
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return found;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
};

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
