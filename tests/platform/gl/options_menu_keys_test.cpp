#include <gtest/gtest.h>

#include "platform/gl/window_test_support.hpp"

namespace tolmo {
namespace {

using testing::poll_until;
using testing::xtest_keys;

class OptionsMenuKeys : public testing::WindowTest {};

// The menu as the renderer's poll drives it: keys through the X server, the pump, one sample and
// one menu poll per frame.
TEST_F(OptionsMenuKeys, KeysThroughTheWindowOpenMoveAndCloseTheMenu) {
    PlatformGlContext shell;
    shell.begin_visible(1280, 720);
    ASSERT_TRUE(wait_for_input(shell));
    FrontendCommand command = FrontendCommand::none;
    const auto frame = [&] {
        shell.pump_visible();
        command = shell.frontend_command();
    };

    // A short Escape press between two frames still opens the menu.
    xtest_keys({"+Escape", "-Escape"});
    ASSERT_TRUE(poll_until([&] { return shell.options_open; }, frame));
    EXPECT_EQ(shell.menu_page, 0);
    EXPECT_EQ(shell.selected_row, 0u);
    EXPECT_EQ(shell.input_mask(), 0u) << "the game sees nothing while the menu is open";

    xtest_keys({"+Down"});
    EXPECT_TRUE(poll_until([&] { return shell.selected_row == 1; }, frame));
    xtest_keys({"-Down"});
    for (int i = 0; i < 5; ++i) {
        frame();
    }
    EXPECT_EQ(shell.selected_row, 1u) << "a held key moves once";

    xtest_keys({"+Escape", "-Escape"});
    ASSERT_TRUE(poll_until([&] { return !shell.options_open; }, frame));
    EXPECT_TRUE(shell.focus_latch) << "the Escape that closed the menu does not reach the game";

    // Once everything is released, F8 asks for a snapshot with the menu closed.
    ASSERT_TRUE(poll_until([&] { return !shell.focus_latch; }, frame));
    xtest_keys({"+F8"});
    EXPECT_TRUE(poll_until([&] { return command == FrontendCommand::save_snapshot; }, frame));
    xtest_keys({"-F8"});
}

}  // namespace
}  // namespace tolmo
