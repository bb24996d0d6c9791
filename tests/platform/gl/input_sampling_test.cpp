/*
 * Drives a real shown window with keys injected through the X server and with an SDL virtual
 * controller, then checks what the shell samples from them: the key_down table, the game's
 * input_mask bits, the pad bits and the menu's FrontendMenuInput. Injected events arrive
 * asynchronously, so each step presses or releases and then repeats pump_visible through
 * poll_until until the expected state shows. Two latches shape the readings. focus_latch holds all
 * input back after the window appears or loses the keyboard, until a menu poll sees nothing held.
 * escape_latch keeps a short Escape press for exactly one menu poll.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gl/window_test_support.hpp"

namespace tolmo {
namespace {

using testing::poll_until;
using testing::xtest_keys;

class InputSampling : public testing::WindowTest {
protected:
    // A shown window that has the keyboard, with the hold-back of showing it ended.
    void begin(PlatformGlContext& shell) {
        shell.begin_visible(1280, 720);
        ASSERT_TRUE(wait_for_input(shell));
    }
    // Five pumps drain events already queued, for checks that read state after a fixed number of
    // pumps rather than waiting on a condition.
    static void pump(PlatformGlContext& shell) {
        for (int i = 0; i < 5; ++i) {
            shell.pump_visible();
        }
    }
};

// An X keysym, the key_down slot the shell fills for it, and the input_mask bit it should set
// under default bindings.
struct KeyCase {
    const char* keysym;
    std::uint8_t code;
    std::uint32_t mask;
};

TEST_F(InputSampling, KeysThroughTheXServerSetTheirDefaultBits) {
    const std::vector<KeyCase> cases = {
        {"w", 'W', 0x001},           // Up
        {"Right", 0x27, 0x008},      // Right
        {"Control_L", 0xA2, 0x010},  // A
        {"Return", 0x0D, 0x080},     // Start
    };
    PlatformGlContext shell;
    begin(shell);
    for (const KeyCase& c : cases) {
        // In xtest_keys strings a leading + presses and - releases. Each case waits for the mask
        // to clear before the next, so bits from two cases never mix.
        xtest_keys({std::string("+") + c.keysym});
        // The press shows in key_down first, and the mask is read only once the key is known to be
        // down.
        EXPECT_TRUE(poll_until([&] { return shell.key_down[c.code] != 0; }, [&] { shell.pump_visible(); })) << c.keysym;
        EXPECT_EQ(shell.input_mask(), c.mask) << c.keysym;
        xtest_keys({std::string("-") + c.keysym});
        EXPECT_TRUE(poll_until([&] { return shell.input_mask() == 0; }, [&] { shell.pump_visible(); })) << c.keysym;
    }
    // With the options menu open the keys go to the menu, not the game.
    shell.options_open = true;
    xtest_keys({"+Right"});
    EXPECT_TRUE(poll_until([&] { return shell.key_down[0x27] != 0; }, [&] { shell.pump_visible(); }));
    // key_down still records Right, but the mask stays 0 and the menu input reports the key
    // instead.
    EXPECT_EQ(shell.input_mask(), 0u);
    EXPECT_TRUE(shell.platform_menu_input().right);
    xtest_keys({"-Right"});
}

// The key held before begin_visible shows in key_down, yet neither the menu nor the mask sees it
// over five rounds of pumping, because focus_latch stays set while it is held.
TEST_F(InputSampling, AKeyHeldWhenTheWindowAppearsCountsOnlyAfterItsRelease) {
    PlatformGlContext shell;
    xtest_keys({"+w"});
    shell.begin_visible(1280, 720);
    ASSERT_TRUE(poll_until([&] { return shell.platform_accepts_input() && shell.key_down['W'] != 0; },
                           [&] { shell.pump_visible(); }))
        << "the window learns of the key held when it got the keyboard";
    for (int poll = 0; poll < 5; ++poll) {
        pump(shell);
        EXPECT_EQ(shell.platform_menu_input(), FrontendMenuInput{});
        EXPECT_EQ(shell.input_mask(), 0u);
    }
    EXPECT_TRUE(shell.focus_latch);

    xtest_keys({"-w"});
    ASSERT_TRUE(poll_until([&] { return shell.key_down['W'] == 0; }, [&] { shell.pump_visible(); }));
    // Called for its side effect: a menu poll with nothing held clears focus_latch.
    shell.platform_menu_input();
    EXPECT_FALSE(shell.focus_latch) << "one poll with nothing held ends the hold-back";
    xtest_keys({"+w"});
    // Once the hold-back has ended, a fresh press of w sets Up, bit 0x001.
    EXPECT_TRUE(poll_until([&] { return shell.input_mask() == 0x001; }, [&] { shell.pump_visible(); }));
    xtest_keys({"-w"});
}

// Press and release both reach the shell before any menu poll. escape_latch keeps the press, the
// first poll reports it and consumes the latch, and the second poll reports nothing.
TEST_F(InputSampling, EscapeBetweenTwoPollsIsSeenOnce) {
    PlatformGlContext shell;
    begin(shell);
    xtest_keys({"+Escape", "-Escape"});
    ASSERT_TRUE(poll_until([&] { return shell.escape_latch; }, [&] { shell.pump_visible(); }));
    pump(shell);
    EXPECT_EQ(shell.key_down[0x1B], 0);
    const FrontendMenuInput first = shell.platform_menu_input();
    EXPECT_TRUE(first.escape);
    EXPECT_FALSE(first.any_key) << "the key itself is up again";
    pump(shell);
    EXPECT_FALSE(shell.platform_menu_input().escape);
}

// A held Escape reads as escape while it stays held, but after release a repeat event alone does
// not bring it back.
TEST_F(InputSampling, AHeldEscapeLatchesOnce) {
    PlatformGlContext shell;
    begin(shell);
    xtest_keys({"+Escape"});
    ASSERT_TRUE(poll_until([&] { return shell.key_down[0x1B] != 0; }, [&] { shell.pump_visible(); }));
    FrontendMenuInput held = shell.platform_menu_input();
    EXPECT_TRUE(held.escape);
    EXPECT_TRUE(held.any_key);
    EXPECT_FALSE(held.first_key_token.has_value()) << "ESC is no binding";

    // Held long enough for the server's auto-repeat, and one repeat of our own for certain.
    xtest_keys({"wait:900"});
    // A hand-built key-down with the repeat flag, aimed at the shell's window, so at least one
    // repeat reaches the pump whatever the server's own repeat does.
    SDL_Event repeat{};
    repeat.type = SDL_KEYDOWN;
    repeat.key.windowID = SDL_GetWindowID(shell.window);
    repeat.key.state = SDL_PRESSED;
    repeat.key.repeat = 1;
    repeat.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
    repeat.key.keysym.sym = SDLK_ESCAPE;
    SDL_PushEvent(&repeat);
    pump(shell);
    EXPECT_TRUE(shell.platform_menu_input().escape) << "still held";
    // Pushed again before the release, so a repeat is queued ahead of the key-up.
    SDL_PushEvent(&repeat);
    xtest_keys({"-Escape"});
    ASSERT_TRUE(poll_until([&] { return shell.key_down[0x1B] == 0; }, [&] { shell.pump_visible(); }));
    EXPECT_FALSE(shell.platform_menu_input().escape) << "repeats do not latch";
}

// Left Shift fills both key_down[0xA0] and the plain slot 0x10 (the release waits on 0x10), and
// 0x10 is below 'Q', so the token is SHIFT. With Up, Return, F8, a and d held the token is ENTER,
// so Return's 0x0D is the lowest code held there.
TEST_F(InputSampling, TheLowestHeldKeyNamesTheCapture) {
    PlatformGlContext shell;
    begin(shell);
    xtest_keys({"+Shift_L", "+q"});
    ASSERT_TRUE(poll_until([&] { return shell.key_down['Q'] != 0 && shell.key_down[0xA0] != 0; },
                           [&] { shell.pump_visible(); }));
    const FrontendMenuInput input = shell.platform_menu_input();
    EXPECT_TRUE(input.any_key);
    EXPECT_EQ(input.first_key_token, std::optional<std::string>("SHIFT")) << "Shift's plain code 0x10 is the lowest";
    xtest_keys({"-q", "-Shift_L"});
    ASSERT_TRUE(poll_until([&] { return shell.key_down['Q'] == 0 && shell.key_down[0x10] == 0; },
                           [&] { shell.pump_visible(); }));

    // The menu sees arrows, Enter and F8 but not the game's letter keys.
    xtest_keys({"+Up", "+Return", "+F8", "+a", "+d"});
    // D comes last in the press list, so the wait ends on its slot.
    ASSERT_TRUE(poll_until([&] { return shell.key_down['D'] != 0; }, [&] { shell.pump_visible(); }));
    const FrontendMenuInput menu = shell.platform_menu_input();
    EXPECT_TRUE(menu.up);
    EXPECT_TRUE(menu.enter);
    EXPECT_TRUE(menu.f8_held);
    // a and d are game keys, not menu left and right.
    EXPECT_FALSE(menu.left);
    EXPECT_FALSE(menu.right);
    EXPECT_EQ(menu.first_key_token, std::optional<std::string>("ENTER"));
    xtest_keys({"-Up", "-Return", "-F8", "-a", "-d"});
}

// A game controller made by SDL itself, which the shell opens as the player's pad.
class VirtualPad {
public:
    // Declares a virtual joystick of game-controller type with every axis and button the
    // controller API names, then opens it. Failures are reported without stopping the test.
    VirtualPad() {
        EXPECT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        SDL_VirtualJoystickDesc desc;
        SDL_zero(desc);
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = "virtual pad";
        index_ = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index_, 0) << SDL_GetError();
        joystick_ = SDL_JoystickOpen(index_);
        EXPECT_NE(joystick_, nullptr) << SDL_GetError();
    }
    // Closes and detaches first, then shuts the controller subsystem down.
    ~VirtualPad() {
        detach();
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }
    // The controller button enum passes straight through as the virtual joystick's button index; 1
    // is pressed and 0 released.
    void button(SDL_GameControllerButton b, bool down) { SDL_JoystickSetVirtualButton(joystick_, b, down ? 1 : 0); }
    void axis(SDL_GameControllerAxis a, Sint16 value) { SDL_JoystickSetVirtualAxis(joystick_, a, value); }
    // A second call does nothing because the pointer is nulled, so the destructor's call is
    // harmless after an explicit detach.
    void detach() {
        if (joystick_ != nullptr) {
            SDL_JoystickClose(joystick_);
            SDL_JoystickDetachVirtual(index_);
            joystick_ = nullptr;
        }
    }

private:
    // Device index from the attach, -1 until then.
    int index_ = -1;
    SDL_Joystick* joystick_ = nullptr;
};

struct AxisCase {
    SDL_GameControllerAxis axis;
    Sint16 raw;  // as the controller reports it: sticks down-positive, triggers from -32768
    // The expected platform_gamepad_bits with only this axis moved.
    std::uint32_t bits;
};

// Sticks set a direction bit only beyond a magnitude of 16000 (16000 gives nothing, 16001 and
// -32768 do), and negative Y means up. Triggers set their bit at a 0-255 reading of 81 but not 80.
TEST_F(InputSampling, PadSticksAndTriggersAtTheirThresholds) {
    VirtualPad pad;
    PlatformGlContext shell;
    // One bits call comes first; after it the shell reports the pad connected.
    ASSERT_EQ(shell.platform_gamepad_bits(), 0u);
    EXPECT_TRUE(shell.pad_connected);
    EXPECT_EQ(shell.pad_status, "XInput Controller");

    // Trigger raw values whose 0-255 readings are 80 and 81.
    const Sint16 trigger_80 = -12032;
    const Sint16 trigger_81 = -12031;
    const std::vector<AxisCase> cases = {
        {SDL_CONTROLLER_AXIS_LEFTY, -16000, 0},
        {SDL_CONTROLLER_AXIS_LEFTY, -16001, kPadLeftStickUp},
        {SDL_CONTROLLER_AXIS_LEFTY, 16000, 0},
        {SDL_CONTROLLER_AXIS_LEFTY, 16001, kPadLeftStickDown},
        {SDL_CONTROLLER_AXIS_LEFTY, -32768, kPadLeftStickUp},
        {SDL_CONTROLLER_AXIS_LEFTX, -16001, kPadLeftStickLeft},
        {SDL_CONTROLLER_AXIS_LEFTX, 16001, kPadLeftStickRight},
        {SDL_CONTROLLER_AXIS_LEFTX, 16000, 0},
        {SDL_CONTROLLER_AXIS_RIGHTY, -16001, kPadRightStickUp},
        {SDL_CONTROLLER_AXIS_RIGHTY, 16001, kPadRightStickDown},
        {SDL_CONTROLLER_AXIS_RIGHTX, -16001, kPadRightStickLeft},
        {SDL_CONTROLLER_AXIS_RIGHTX, 16001, kPadRightStickRight},
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, trigger_80, 0},
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, trigger_81, kPadLeftTrigger},
        {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, trigger_80, 0},
        {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, trigger_81, kPadRightTrigger},
    };
    for (const AxisCase& c : cases) {
        pad.axis(c.axis, c.raw);
        EXPECT_EQ(shell.platform_gamepad_bits(), c.bits) << SDL_GameControllerGetStringForAxis(c.axis) << " " << c.raw;
        const bool trigger = c.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || c.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
        // Returns the axis to rest, 0 for a stick and -32768 for a trigger, so each case starts
        // with no bits.
        pad.axis(c.axis, trigger ? -32768 : 0);
    }
    // At rest the shell's controller reads the trigger as 0. The right shift by 7 maps its 0-32767
    // range onto 0-255, confirming that the two raw values land on 80 and 81.
    EXPECT_EQ(SDL_GameControllerGetAxis(shell.game_controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT), 0);
    pad.axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, trigger_80);
    shell.platform_gamepad_bits();
    EXPECT_EQ(SDL_GameControllerGetAxis(shell.game_controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT) >> 7, 80);
    pad.axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, trigger_81);
    shell.platform_gamepad_bits();
    EXPECT_EQ(SDL_GameControllerGetAxis(shell.game_controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT) >> 7, 81);
}

struct ButtonCase {
    SDL_GameControllerButton button;
    std::uint32_t bit;
};

// Each button alone gives exactly its own bit, and Guide gives none; each is released before the
// next, so every reading holds one button.
TEST_F(InputSampling, PadButtonsByPosition) {
    const std::vector<ButtonCase> cases = {
        {SDL_CONTROLLER_BUTTON_DPAD_UP, kPadDpadUp},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kPadDpadDown},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kPadDpadLeft},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kPadDpadRight},
        {SDL_CONTROLLER_BUTTON_A, kPadA},
        {SDL_CONTROLLER_BUTTON_B, kPadB},
        {SDL_CONTROLLER_BUTTON_X, kPadX},
        {SDL_CONTROLLER_BUTTON_Y, kPadY},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kPadLeftShoulder},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kPadRightShoulder},
        {SDL_CONTROLLER_BUTTON_BACK, kPadBack},
        {SDL_CONTROLLER_BUTTON_START, kPadStart},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, kPadLeftStick},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kPadRightStick},
        {SDL_CONTROLLER_BUTTON_GUIDE, 0},
    };
    VirtualPad pad;
    PlatformGlContext shell;
    for (const ButtonCase& c : cases) {
        pad.button(c.button, true);
        EXPECT_EQ(shell.platform_gamepad_bits(), c.bit) << SDL_GameControllerGetStringForButton(c.button);
        pad.button(c.button, false);
    }
}

// Start alone reaches the mask (0x080, with Back adding nothing there). The shoulders step the
// menu. Y and the shoulders add bits 0x100, 0x200 and 0x400 only for a six-button pad. focus_latch
// holds back a held button.
TEST_F(InputSampling, PadToMaskAndMenu) {
    VirtualPad pad;
    PlatformGlContext shell;
    begin(shell);

    // Back and Start together.
    pad.button(SDL_CONTROLLER_BUTTON_BACK, true);
    pad.button(SDL_CONTROLLER_BUTTON_START, true);
    FrontendMenuInput menu = shell.platform_menu_input();
    EXPECT_TRUE(menu.pad_back_start);
    EXPECT_TRUE(menu.pad_start);
    EXPECT_EQ(menu.pad_bits, kPadBack | kPadStart);
    EXPECT_EQ(shell.input_mask(), 0x080u) << "Start";
    pad.button(SDL_CONTROLLER_BUTTON_BACK, false);
    pad.button(SDL_CONTROLLER_BUTTON_START, false);

    // LB and RB step the menu; the pad's A and B are reported as such.
    pad.button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, true);
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    menu = shell.platform_menu_input();
    EXPECT_TRUE(menu.left);
    EXPECT_TRUE(menu.pad_a);
    EXPECT_FALSE(menu.pad_b);
    EXPECT_FALSE(menu.right);
    pad.button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, false);
    pad.button(SDL_CONTROLLER_BUTTON_A, false);

    // X, Y and Z exist only on the six-button pad (their defaults: Y, LB and RB).
    const std::vector<ButtonCase> six = {
        {SDL_CONTROLLER_BUTTON_Y, 0x100},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0x200},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0x400},
    };
    for (const ButtonCase& c : six) {
        pad.button(c.button, true);
        shell.six_button = false;
        EXPECT_EQ(shell.input_mask(), 0u) << SDL_GameControllerGetStringForButton(c.button);
        shell.six_button = true;
        EXPECT_EQ(shell.input_mask(), c.bit) << SDL_GameControllerGetStringForButton(c.button);
        pad.button(c.button, false);
    }
    shell.six_button = false;

    // After a loss of focus a held pad button keeps everything back until it is released.
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    // Setting the latch by hand acts as a focus loss, and the poll keeps it because A is still
    // held.
    shell.focus_latch = true;
    shell.platform_menu_input();
    EXPECT_EQ(shell.input_mask(), 0u);
    pad.button(SDL_CONTROLLER_BUTTON_A, false);
    // A menu poll with nothing held clears the latch, so the next press of A reaches the mask as
    // 0x010.
    shell.platform_menu_input();
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    EXPECT_EQ(shell.input_mask(), 0x010u);
    pad.button(SDL_CONTROLLER_BUTTON_A, false);

    // A pad that goes away is "Not connected".
    pad.detach();
    // The bits call notices the detached pad and updates both status fields.
    EXPECT_EQ(shell.platform_gamepad_bits(), 0u);
    EXPECT_FALSE(shell.pad_connected);
    EXPECT_EQ(shell.pad_status, "Not connected");
}

TEST_F(InputSampling, WithoutAPadEveryPadSetIsEmpty) {
    PlatformGlContext shell;
    EXPECT_EQ(shell.platform_gamepad_bits(), 0u);
    EXPECT_FALSE(shell.pad_connected);
    EXPECT_EQ(shell.pad_status, "Not connected");

    // And a pad plugged in later is found.
    VirtualPad pad;
    pad.button(SDL_CONTROLLER_BUTTON_B, true);
    // Pumping lets the shell learn of the new device; polling stops once B's bit alone shows.
    EXPECT_TRUE(poll_until([&] { return shell.platform_gamepad_bits() == kPadB; }, [&] { shell.pump_visible(); }));
    EXPECT_EQ(shell.pad_status, "XInput Controller");
}

}  // namespace
}  // namespace tolmo
