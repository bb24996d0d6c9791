/*
 * Tests three platform helpers with table-driven cases. native_window_fit sizes and centres a
 * requested window on a screen. native_track_key_message keeps a 256-entry pressed-key array from
 * SDL keyboard events. sdl_virtual_key turns SDL keys into one-byte codes that native_key_token
 * and native_key_code map to and from settings-file tokens. A last test uses offsetof to check
 * that PlatformGlContext's members stay in their listed order.
 */
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/input_bindings.hpp"
#include "platform/platform_gl_context.hpp"
#include "platform/sdl_virtual_keys.hpp"

namespace tolmo {
namespace {

struct FitCase {
    const char* name;
    std::int32_t screen_width, screen_height;
    std::uint32_t width, height;
    // Holds the screen size used, the size limits, the client size and the top-left position, in
    // that order.
    NativeWindowFit expected;
};

// Full HD on full HD gives limits of nine tenths, 1728x972, centred at (1920-1728)/2=96 and
// (1080-972)/2=54. The client is at least 640x360, and screens below 640x480 count as 640x480.
// When only the height is too big, it scales the request: 1944 to 972 halves the width to 500,
// which is then raised to 640. An odd leftover pixel rounds down: (641-640)/2 gives 0.
TEST(PlatformWindow, FitOfTheRequestOnTheScreen) {
    const std::vector<FitCase> cases = {
        // screen w/h, limits, client w/h, position
        {"full HD on full HD shrinks to nine tenths, centred",
         1920,
         1080,
         1920,
         1080,
         {1920, 1080, 1728, 972, 1728, 972, 96, 54}},
        {"an empty request gets the minimum", 1920, 1080, 0, 0, {1920, 1080, 1728, 972, 640, 360, 640, 360}},
        {"a flat request keeps its width and is raised to 360 high",
         3840,
         2160,
         800,
         200,
         {3840, 2160, 3456, 1944, 800, 360, 1520, 900}},
        {"a small screen counts as 640 x 480", 600, 400, 1280, 720, {640, 480, 640, 432, 640, 360, 0, 60}},
        {"an unreadable screen counts as 640 x 480", 0, 0, 320, 224, {640, 480, 640, 432, 640, 360, 0, 60}},
        {"a request that fits keeps its size", 1920, 1080, 1280, 720, {1920, 1080, 1728, 972, 1280, 720, 320, 180}},
        {"too tall only: the height limit sets the scale",
         1920,
         1080,
         1000,
         1944,
         {1920, 1080, 1728, 972, 640, 972, 640, 54}},
        {"one spare pixel is not split", 641, 481, 640, 480, {641, 481, 640, 432, 640, 432, 0, 24}},
    };
    for (const FitCase& c : cases) {
        EXPECT_EQ(native_window_fit(c.screen_width, c.screen_height, c.width, c.height), c.expected) << c.name;
    }
}

// Zero-initialised so that fields the helper leaves unset hold no garbage; type and state are kept
// consistent, and the keycode defaults to unknown, as for keys with no code.
SDL_KeyboardEvent key_event(bool down, SDL_Scancode scancode, SDL_Keycode keycode = SDLK_UNKNOWN) {
    SDL_KeyboardEvent event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.keysym.scancode = scancode;
    event.keysym.sym = keycode;
    return event;
}

// A side-specific modifier sets its own slot and a shared slot, for example 0xA3 and 0x11 for
// right Ctrl. The shared slot stays set while either side is held and clears only when both are
// up.
TEST(PlatformWindow, KeyTrackerKeepsSidesAndTheirPlainCode) {
    std::array<std::uint8_t, 256> keys{};
    native_track_key_message(keys, key_event(true, SDL_SCANCODE_RCTRL, SDLK_RCTRL));
    EXPECT_EQ(keys[0xA3], 1);
    EXPECT_EQ(keys[0x11], 1);
    EXPECT_EQ(keys[0xA2], 0);

    native_track_key_message(keys, key_event(true, SDL_SCANCODE_LCTRL, SDLK_LCTRL));
    native_track_key_message(keys, key_event(false, SDL_SCANCODE_RCTRL, SDLK_RCTRL));
    EXPECT_EQ(keys[0xA3], 0);
    EXPECT_EQ(keys[0xA2], 1);
    EXPECT_EQ(keys[0x11], 1) << "left Ctrl still holds Ctrl";
    native_track_key_message(keys, key_event(false, SDL_SCANCODE_LCTRL, SDLK_LCTRL));
    EXPECT_EQ(keys[0x11], 0);

    // Shift and Alt the same way, each pair on its own plain code.
    native_track_key_message(keys, key_event(true, SDL_SCANCODE_RSHIFT, SDLK_RSHIFT));
    native_track_key_message(keys, key_event(true, SDL_SCANCODE_LALT, SDLK_LALT));
    EXPECT_EQ(keys[0xA1], 1);
    EXPECT_EQ(keys[0x10], 1);
    EXPECT_EQ(keys[0xA4], 1);
    EXPECT_EQ(keys[0x12], 1);
    EXPECT_EQ(keys[0x11], 0);
    native_track_key_message(keys, key_event(false, SDL_SCANCODE_RSHIFT, SDLK_RSHIFT));
    EXPECT_EQ(keys[0x10], 0);
    EXPECT_EQ(keys[0x12], 1);

    // A key without a code changes nothing; other event types are not keys.
    const std::array<std::uint8_t, 256> before = keys;
    native_track_key_message(keys, key_event(true, SDL_SCANCODE_INTERNATIONAL1));
    SDL_KeyboardEvent not_a_key = key_event(true, SDL_SCANCODE_W, SDLK_w);
    // Only the type changes here, so the tracker must look at the type and not just the key
    // fields.
    not_a_key.type = SDL_TEXTINPUT;
    native_track_key_message(keys, not_a_key);
    EXPECT_EQ(keys, before);

    native_track_key_message(keys, key_event(true, SDL_SCANCODE_W, SDLK_w));
    // Letters use their uppercase character as the index.
    EXPECT_EQ(keys['W'], 1);
    native_track_key_message(keys, key_event(false, SDL_SCANCODE_W, SDLK_w));
    EXPECT_EQ(keys['W'], 0);
}

struct KeyCase {
    SDL_Scancode scancode;
    SDL_Keycode keycode;
    const char* token;  // as TOLMO.ini writes the key; empty for a key without a code
};

// Each code must map to its token and back, so writer and reader agree. Letters follow the
// layout's keycode, while digit keys whose layout gives no digit fall back to their position. Both
// Enter keys must share one code, because "ENTER" can map back to only one. Keys without a name
// use the VK_ hex form.
TEST(PlatformWindow, SdlKeysGiveTheTokensOfTheSettingsFile) {
    const std::vector<KeyCase> cases = {
        {SDL_SCANCODE_W, SDLK_w, "W"},
        {SDL_SCANCODE_Q, SDLK_a, "A"},          // letters follow the layout (the A key of a French keyboard)
        {SDL_SCANCODE_SEMICOLON, SDLK_m, "M"},  // ... wherever the layout puts them
        {SDL_SCANCODE_1, SDLK_AMPERSAND, "1"},  // a digit key whose layout gives no digit goes by position
        {SDL_SCANCODE_0, SDLK_0, "0"},
        {SDL_SCANCODE_F1, SDLK_F1, "F1"},
        {SDL_SCANCODE_F12, SDLK_F12, "F12"},
        {SDL_SCANCODE_F24, SDLK_F24, "F24"},
        {SDL_SCANCODE_UP, SDLK_UP, "UP"},
        {SDL_SCANCODE_DOWN, SDLK_DOWN, "DOWN"},
        {SDL_SCANCODE_LEFT, SDLK_LEFT, "LEFT"},
        {SDL_SCANCODE_RIGHT, SDLK_RIGHT, "RIGHT"},
        {SDL_SCANCODE_RETURN, SDLK_RETURN, "ENTER"},
        {SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER, "ENTER"},
        {SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, "VK_1B"},
        {SDL_SCANCODE_SPACE, SDLK_SPACE, "SPACE"},
        {SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE, "BACKSPACE"},
        {SDL_SCANCODE_TAB, SDLK_TAB, "TAB"},
        {SDL_SCANCODE_PAGEUP, SDLK_PAGEUP, "PAGEUP"},
        {SDL_SCANCODE_PAGEDOWN, SDLK_PAGEDOWN, "PAGEDOWN"},
        {SDL_SCANCODE_HOME, SDLK_HOME, "HOME"},
        {SDL_SCANCODE_END, SDLK_END, "END"},
        {SDL_SCANCODE_INSERT, SDLK_INSERT, "INSERT"},
        {SDL_SCANCODE_DELETE, SDLK_DELETE, "DELETE"},
        {SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, "LSHIFT"},
        {SDL_SCANCODE_RSHIFT, SDLK_RSHIFT, "RSHIFT"},
        {SDL_SCANCODE_LCTRL, SDLK_LCTRL, "LCTRL"},
        {SDL_SCANCODE_RCTRL, SDLK_RCTRL, "RCTRL"},
        {SDL_SCANCODE_LALT, SDLK_LALT, "LALT"},
        {SDL_SCANCODE_RALT, SDLK_RALT, "RALT"},
        {SDL_SCANCODE_KP_0, SDLK_KP_0, "VK_60"},
        {SDL_SCANCODE_KP_9, SDLK_KP_9, "VK_69"},
        {SDL_SCANCODE_KP_MULTIPLY, SDLK_KP_MULTIPLY, "VK_6A"},
        {SDL_SCANCODE_KP_DIVIDE, SDLK_KP_DIVIDE, "VK_6F"},
        {SDL_SCANCODE_SEMICOLON, SDLK_SEMICOLON, "VK_BA"},
        {SDL_SCANCODE_EQUALS, SDLK_EQUALS, "VK_BB"},
        {SDL_SCANCODE_COMMA, SDLK_COMMA, "VK_BC"},
        {SDL_SCANCODE_SLASH, SDLK_SLASH, "VK_BF"},
        {SDL_SCANCODE_GRAVE, SDLK_BACKQUOTE, "VK_C0"},
        {SDL_SCANCODE_LEFTBRACKET, SDLK_LEFTBRACKET, "VK_DB"},
        {SDL_SCANCODE_BACKSLASH, SDLK_BACKSLASH, "VK_DC"},
        {SDL_SCANCODE_RIGHTBRACKET, SDLK_RIGHTBRACKET, "VK_DD"},
        {SDL_SCANCODE_APOSTROPHE, SDLK_QUOTE, "VK_DE"},
        {SDL_SCANCODE_INTERNATIONAL1, SDLK_UNKNOWN, ""},
        {SDL_SCANCODE_UNKNOWN, SDLK_UNKNOWN, ""},
    };
    for (const KeyCase& c : cases) {
        const std::uint8_t code = sdl_virtual_key(c.scancode, c.keycode);
        const std::string label = SDL_GetScancodeName(c.scancode);
        // An empty token means no code: the key must give 0 and skip the round trip.
        if (c.token[0] == '\0') {
            EXPECT_EQ(code, 0) << label;
            continue;
        }
        EXPECT_EQ(native_key_token(code), c.token) << label;
        EXPECT_EQ(native_key_code(c.token), code) << label;
    }
}

// The shell's members keep the order of its data model (bindings, menu and graphics state, then
// the window, context and pad); members without a Linux counterpart are left out of the list.
TEST(PlatformWindow, ShellMembersKeepTheirDeclarationOrder) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    const std::vector<std::pair<const char*, std::size_t>> members = {
        {"settings_path", offsetof(PlatformGlContext, settings_path)},
        {"keyboard_binding_texts", offsetof(PlatformGlContext, keyboard_binding_texts)},
        {"gamepad_binding_texts", offsetof(PlatformGlContext, gamepad_binding_texts)},
        {"gamepad_masks", offsetof(PlatformGlContext, gamepad_masks)},
        {"menu_page", offsetof(PlatformGlContext, menu_page)},
        {"six_button", offsetof(PlatformGlContext, six_button)},
        {"selected_row", offsetof(PlatformGlContext, selected_row)},
        {"enhancement_targets", offsetof(PlatformGlContext, enhancement_targets)},
        {"visual_profile", offsetof(PlatformGlContext, visual_profile)},
        {"capture_active", offsetof(PlatformGlContext, capture_active)},
        {"status_message", offsetof(PlatformGlContext, status_message)},
        {"previous_menu_input", offsetof(PlatformGlContext, previous_menu_input)},
        {"pad_connected", offsetof(PlatformGlContext, pad_connected)},
        {"pad_status", offsetof(PlatformGlContext, pad_status)},
        {"focus_latch", offsetof(PlatformGlContext, focus_latch)},
        {"fullscreen_requested", offsetof(PlatformGlContext, fullscreen_requested)},
        {"fullscreen_restored", offsetof(PlatformGlContext, fullscreen_restored)},
        {"escape_latch", offsetof(PlatformGlContext, escape_latch)},
        {"window", offsetof(PlatformGlContext, window)},
        {"gl_context", offsetof(PlatformGlContext, gl_context)},
        {"opengl_module", offsetof(PlatformGlContext, opengl_module)},
        {"visible", offsetof(PlatformGlContext, visible)},
        {"close_requested", offsetof(PlatformGlContext, close_requested)},
        {"keyboard_bindings", offsetof(PlatformGlContext, keyboard_bindings)},
        {"key_down", offsetof(PlatformGlContext, key_down)},
        {"fullscreen", offsetof(PlatformGlContext, fullscreen)},
        {"options_open", offsetof(PlatformGlContext, options_open)},
        {"metrics_shown", offsetof(PlatformGlContext, metrics_shown)},
        {"title_line", offsetof(PlatformGlContext, title_line)},
        {"title_line_valid", offsetof(PlatformGlContext, title_line_valid)},
        {"xinput_module", offsetof(PlatformGlContext, xinput_module)},
        {"game_controller", offsetof(PlatformGlContext, game_controller)},
    };
#pragma GCC diagnostic pop
    // Offsets must strictly increase along the list, and a failure names the adjacent pair that is
    // out of order.
    for (std::size_t i = 1; i < members.size(); ++i) {
        EXPECT_LT(members[i - 1].second, members[i].second)
            << members[i - 1].first << " is declared before " << members[i].first;
    }
}

}  // namespace
}  // namespace tolmo
