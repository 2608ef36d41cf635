// The GUI program on a real X server: keys as the X server sends them, and
// the stop signals of the program itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QMenu>
#include <QTimer>

#include "gui/shell/frame.h"
#include "gui/shell/run_page.h"
#include "gui/shell/tree_ctrl.h"
#include "support/early_stop.h"
#include "xcb_support.h"

using namespace kavrin;
using namespace kavrin::test;

namespace {

constexpr xcb_keysym_t KeysymF10 = 0xffc7;
constexpr xcb_keysym_t KeysymMenu = 0xff67;

// The key code the X server gives a key symbol, 0 for none.
xcb_keycode_t keycodeOf(xcb_connection_t* connection, xcb_keysym_t symbol) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr);
    if (!mapping) return 0;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
    xcb_keycode_t found = 0;
    for (int code = 0; code < count && !found; ++code)
        for (int column = 0; column < mapping->keysyms_per_keycode; ++column)
            if (symbols[code * mapping->keysyms_per_keycode + column] == symbol)
                found = static_cast<xcb_keycode_t>(setup->min_keycode + code);
    std::free(mapping);
    return found;
}

// A key press and release as the X server delivers them to the window.
void pressKey(xcb_window_t window, xcb_keysym_t symbol, std::uint16_t state) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(connection));
    const xcb_keycode_t code = keycodeOf(connection, symbol);
    ASSERT_NE(code, 0);
    for (std::uint8_t type : {std::uint8_t{XCB_KEY_PRESS}, std::uint8_t{XCB_KEY_RELEASE}}) {
        xcb_key_press_event_t event{};
        event.response_type = type;
        event.detail = code;
        event.root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        event.event = window;
        event.state = state;
        event.same_screen = 1;
        xcb_send_event(connection, 0, window,
                       type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                       reinterpret_cast<const char*>(&event));
    }
    // A round trip: the server has handled the events before the connection goes.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
}

class KeysOnX : public ShownFrameTest {};

}  // namespace

// The result tree's menu, which alone holds Restore Results, List, Show
// Info, Clipboard and Settings, opens from the keyboard with the Menu key
// and with Shift+F10, which keyboards without a Menu key have.
TEST_F(KeysOnX, TheResultTreesMenuOpensWithTheMenuKeyAndWithShiftF10) {
    const struct {
        const char* name;
        xcb_keysym_t key;
        std::uint16_t state;
    } keys[] = {
        {"Menu", KeysymMenu, 0},
        {"Shift+F10", KeysymF10, XCB_MOD_MASK_SHIFT},
    };
    frame->activateWindow();
    ASSERT_TRUE(processUntil([&] { return frame->isActiveWindow(); }));
    for (ToolPage* page : {theApp.scannerPage, theApp.rebuilderPage}) {
        auto* runPage = dynamic_cast<RunPage*>(page);
        ASSERT_TRUE(runPage);
        frame->sheet()->showPage(page);
        for (const auto& key : keys) {
            SCOPED_TRACE(fromQ(page->caption()) + ", " + key.name);
            runPage->tree_->setFocus(Qt::OtherFocusReason);
            ASSERT_TRUE(processUntil([&] { return runPage->tree_->hasFocus(); }));
            // The menu runs its own event loop: it is looked at, and closed, from there.
            std::vector<std::string> shown;
            QTimer watch;
            QObject::connect(&watch, &QTimer::timeout, [&] {
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (!menu) return;
                for (QAction* action : menu->actions()) shown.push_back(fromQ(action->text()));
                menu->close();
            });
            watch.start(20);
            pressKey(static_cast<xcb_window_t>(frame->winId()), key.key, key.state);
            EXPECT_TRUE(processUntil([&] { return !shown.empty(); }));
            watch.stop();
            EXPECT_FALSE(shown.empty());
            EXPECT_EQ(shown.empty() ? std::string() : shown.front(), "&List");
        }
    }
}

// The GUI program takes the stop signals from its start on, whatever it
// inherited, on every thread Qt starts too: sent while it loads its 7-Zip
// library, a stop ends it by its signal after the watcher's clean-up.
TEST(GuiProgramOnX, AStopSignalAtTheStartIsTakenWhateverTheProgramInherited) {
    TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    const auto program = dir / "bin/kavrinUI";
    std::filesystem::copy_file(KAVRIN_GUI_PROGRAM, program);
    // Were the stop not taken, the program would end by itself once started.
    qputenv("KAVRINUI_QUIT_AFTER_START", "1");
    for (const auto& c : EarlyStopCases) {
        SCOPED_TRACE(c.name);
        const auto result = runWithEarlyStop(dir.path(), program, "", c.signal, c.ignored);
        EXPECT_TRUE(WIFSIGNALED(result.status) && WTERMSIG(result.status) == c.signal)
            << result.status << "\n" << readFile(dir / "out.txt");
        EXPECT_FALSE(result.threads.empty());
        EXPECT_EQ(threadsLeavingItOpen(result), std::vector<std::string>{});
    }
    qunsetenv("KAVRINUI_QUIT_AFTER_START");
}
