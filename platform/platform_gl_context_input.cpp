/*
 * Turns the SDL window's key table and the first open game controller into the shell's input: a
 * bitmask of game actions and a snapshot for the menu. platform_accepts_input gates both reads.
 * While input is refused it sets focus_latch, and only platform_menu_input clears it, once every
 * key and pad control is released; until then input_mask returns 0. Both reads poll the pad
 * through platform_gamepad_bits, which also refreshes pad_connected and pad_status for the menu
 * text.
 */
#include <SDL2/SDL.h>

#include <algorithm>

#include "platform/platform_gl_context.hpp"

namespace tolmo {
namespace {

// Key codes as they index key_down, the 256-entry table of held keys, where nonzero means held.
constexpr std::uint8_t kKeyReturn = 0x0D;
constexpr std::uint8_t kKeyEscape = 0x1B;
constexpr std::uint8_t kKeyLeft = 0x25;
constexpr std::uint8_t kKeyUp = 0x26;
constexpr std::uint8_t kKeyRight = 0x27;
constexpr std::uint8_t kKeyDown = 0x28;
constexpr std::uint8_t kKeyF8 = 0x77;
// Codes below 8 are mouse buttons and reserved values, never keys.
constexpr std::size_t kFirstKey = 8;
// Actions bound in three-button mode; six-button mode uses kInputActionCount instead.
constexpr std::size_t kBasicActionCount = 8;

// A stick counts as pushed beyond 16000 either way; a trigger beyond 80 of 255. These are the
// system's own thresholds, not a controller library's dead zones.
constexpr int kStickThreshold = 16000;
constexpr int kTriggerThreshold = 80;

struct PadButton {
    SDL_GameControllerButton button;
    std::uint32_t bit;
};

// Buttons by position: A is the bottom face button whatever its label.
constexpr PadButton kPadButtons[] = {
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
};

// Stick axes with up positive, as the thresholds are written; SDL reports down as positive.
int stick_x(SDL_GameController* pad, SDL_GameControllerAxis axis) {
    return SDL_GameControllerGetAxis(pad, axis);
}
int stick_y(SDL_GameController* pad, SDL_GameControllerAxis axis) {
    // Negating turns SDL's down-positive Y into up-positive, but full up (-32768) would become
    // 32768, so it is clamped to 32767.
    return std::min(-static_cast<int>(SDL_GameControllerGetAxis(pad, axis)), 32767);
}
// Triggers on the 0-255 scale of the thresholds; SDL reports 0-32767.
int trigger(SDL_GameController* pad, SDL_GameControllerAxis axis) {
    // Shifting by 7 maps 32767 to 255 and 10240 to 80, which equals the trigger threshold and so
    // does not yet count.
    return SDL_GameControllerGetAxis(pad, axis) >> 7;
}

bool binding_held(const std::array<std::uint8_t, 256>& key_down, const NativeKeyboardBinding& binding) {
    // A count larger than the keys array is capped at its size, and each key is masked to a byte
    // so it stays inside key_down.
    const std::uint64_t count = std::min<std::uint64_t>(binding.count, binding.keys.size());
    for (std::uint64_t k = 0; k < count; ++k) {
        if (key_down[binding.keys[k] & 0xFF] != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Needs a shown, unminimized window with input focus; any refusal sets focus_latch, so game input
// stays off until the release check in platform_menu_input.
bool PlatformGlContext::platform_accepts_input() const {
    bool accepted = false;
    if (window != nullptr && visible) {
        const std::uint32_t flags = SDL_GetWindowFlags(window);
        accepted = (flags & SDL_WINDOW_SHOWN) != 0 && (flags & SDL_WINDOW_HIDDEN) == 0 &&
                   (flags & SDL_WINDOW_MINIMIZED) == 0 && (flags & SDL_WINDOW_INPUT_FOCUS) != 0;
    }
    if (!accepted) {
        focus_latch = true;
    }
    return accepted;
}

std::uint32_t PlatformGlContext::platform_gamepad_bits() const {
    // Without the controller subsystem nothing is polled, and the status is reset on every call.
    if (!xinput_module) {
        pad_connected = false;
        pad_status = "Not connected";
        return 0;
    }
    // Poll the controllers now, as a state query would, rather than waiting for the next pump.
    SDL_GameControllerUpdate();
    // Replaces a detached controller, or opens the first one found, before reading.
    reopen_game_controller();
    if (game_controller == nullptr) {
        pad_connected = false;
        pad_status = "Not connected";
        return 0;
    }
    pad_connected = true;
    pad_status = "XInput Controller";

    SDL_GameController* pad = game_controller;
    std::uint32_t bits = 0;
    for (const PadButton& b : kPadButtons) {
        if (SDL_GameControllerGetButton(pad, b.button) != 0) {
            bits |= b.bit;
        }
    }
    const int left_x = stick_x(pad, SDL_CONTROLLER_AXIS_LEFTX);
    const int left_y = stick_y(pad, SDL_CONTROLLER_AXIS_LEFTY);
    const int right_x = stick_x(pad, SDL_CONTROLLER_AXIS_RIGHTX);
    const int right_y = stick_y(pad, SDL_CONTROLLER_AXIS_RIGHTY);
    // Each axis sets at most one of its two bits, and a value of exactly 16000 or -16000 sets
    // neither.
    if (left_y > kStickThreshold) bits |= kPadLeftStickUp;
    if (left_y < -kStickThreshold) bits |= kPadLeftStickDown;
    if (left_x < -kStickThreshold) bits |= kPadLeftStickLeft;
    if (left_x > kStickThreshold) bits |= kPadLeftStickRight;
    if (right_y > kStickThreshold) bits |= kPadRightStickUp;
    if (right_y < -kStickThreshold) bits |= kPadRightStickDown;
    if (right_x < -kStickThreshold) bits |= kPadRightStickLeft;
    if (right_x > kStickThreshold) bits |= kPadRightStickRight;
    if (trigger(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT) > kTriggerThreshold) bits |= kPadLeftTrigger;
    if (trigger(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT) > kTriggerThreshold) bits |= kPadRightTrigger;
    return bits;
}

std::uint32_t PlatformGlContext::input_mask() const {
    if (!platform_accepts_input()) {
        return 0;
    }
    // The latch and an open menu both hold game input at zero, so menu navigation never reaches
    // the game.
    if (focus_latch || options_open) {
        return 0;
    }
    const std::uint32_t pad = platform_gamepad_bits();
    // Bit i of the mask is action i, held when any of its keys is down or the pad shows any bit of
    // its mask.
    const std::size_t actions = six_button ? kInputActionCount : kBasicActionCount;
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < actions; ++i) {
        if (binding_held(key_down, keyboard_bindings.actions[i]) || (pad & gamepad_masks[i]) != 0) {
            mask |= 1u << i;
        }
    }
    return mask;
}

FrontendMenuInput PlatformGlContext::platform_menu_input() const {
    FrontendMenuInput input;
    if (!platform_accepts_input()) {
        // A queued Escape press is dropped rather than delivered after focus returns.
        escape_latch = false;
        return input;
    }
    const std::uint32_t pad = platform_gamepad_bits();
    // escape_latch keeps a press made and released between two polls; it is consumed here either
    // way.
    input.escape = key_down[kKeyEscape] != 0 || escape_latch;
    escape_latch = false;

    // While latched, only Escape is reported; the latch clears once no pad bit is set and no key
    // from code 8 up is held.
    if (focus_latch) {
        const bool keys_released =
            std::all_of(key_down.begin() + kFirstKey, key_down.end(), [](std::uint8_t held) { return held == 0; });
        if (pad == 0 && keys_released) {
            focus_latch = false;
        }
        return input;
    }

    input.f8_held = key_down[kKeyF8] != 0;
    input.up = key_down[kKeyUp] != 0 || (pad & (kPadDpadUp | kPadLeftStickUp)) != 0;
    input.down = key_down[kKeyDown] != 0 || (pad & (kPadDpadDown | kPadLeftStickDown)) != 0;
    // The shoulders also step left and right; the right stick never moves the menu.
    input.left = key_down[kKeyLeft] != 0 || (pad & (kPadDpadLeft | kPadLeftShoulder | kPadLeftStickLeft)) != 0;
    input.right = key_down[kKeyRight] != 0 || (pad & (kPadDpadRight | kPadRightShoulder | kPadLeftStickRight)) != 0;
    input.enter = key_down[kKeyReturn] != 0;
    input.pad_a = (pad & kPadA) != 0;
    input.pad_start = (pad & kPadStart) != 0;
    input.pad_b = (pad & kPadB) != 0;
    // True only while Back and Start are held together.
    input.pad_back_start = (pad & (kPadBack | kPadStart)) == (kPadBack | kPadStart);
    input.pad_bits = pad;

    // The scan runs upward, so first_key_token comes from the lowest held code other than Escape
    // that yields a token.
    for (std::size_t code = kFirstKey; code < key_down.size(); ++code) {
        if (key_down[code] == 0) {
            continue;
        }
        input.any_key = true;
        if (code != kKeyEscape && !input.first_key_token) {
            input.first_key_token = native_key_token(static_cast<std::int32_t>(code));
        }
    }
    return input;
}

}  // namespace tolmo
