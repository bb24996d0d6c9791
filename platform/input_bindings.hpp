#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolmo {

// The eleven actions of the emulated pad. The index is the settings key's position, the action's
// bit in the controller mask (1 << index) and its place in every per-action table. X, Y and Z
// exist only on the six-button pad.
inline constexpr std::size_t kInputActionCount = 11;
inline constexpr std::array<const char*, kInputActionCount> kInputActionNames{
    "Up", "Down", "Left", "Right", "A", "B", "C", "Start", "X", "Y", "Z",
};
inline constexpr std::size_t kInputActionA = 4;
inline constexpr std::size_t kInputActionB = 5;

// Keyboard defaults of the three-button pad, in action order.
inline constexpr std::array<const char*, kInputActionCount> kDefaultKeyboardBindings{
    "UP|W", "DOWN|S", "LEFT|A", "RIGHT|D", "LCTRL|RCTRL|Z", "LALT|RALT|X", "SPACE", "ENTER", "Z", "X", "C",
};
// On the six-button pad A and B give up Z and X, which then serve the actions X and Y.
inline constexpr const char* kSixButtonKeyboardBindingA = "LCTRL|RCTRL";
inline constexpr const char* kSixButtonKeyboardBindingB = "LALT|RALT";

// Gamepad defaults, the same for both pads.
inline constexpr std::array<const char*, kInputActionCount> kDefaultGamepadBindings{
    "DPAD_UP|LS_UP",
    "DPAD_DOWN|LS_DOWN",
    "DPAD_LEFT|LS_LEFT",
    "DPAD_RIGHT|LS_RIGHT",
    "A",
    "B",
    "X",
    "START",
    "Y",
    "LB",
    "RB",
};

// Settings-file vocabulary of the bindings.
inline constexpr const char* kControlsSection = "controls";
inline constexpr const char* kKeyboardSection = "keyboard";
inline constexpr const char* kGamepadSection = "gamepad";
inline constexpr const char* kControlsKeyButtonCount = "ButtonCount";

// The shell's own set of gamepad controls, one bit each.
inline constexpr std::uint32_t kPadDpadUp = 0x000001;
inline constexpr std::uint32_t kPadDpadDown = 0x000002;
inline constexpr std::uint32_t kPadDpadLeft = 0x000004;
inline constexpr std::uint32_t kPadDpadRight = 0x000008;
inline constexpr std::uint32_t kPadA = 0x000010;
inline constexpr std::uint32_t kPadB = 0x000020;
inline constexpr std::uint32_t kPadX = 0x000040;
inline constexpr std::uint32_t kPadY = 0x000080;
inline constexpr std::uint32_t kPadLeftShoulder = 0x000100;
inline constexpr std::uint32_t kPadRightShoulder = 0x000200;
inline constexpr std::uint32_t kPadBack = 0x000400;
inline constexpr std::uint32_t kPadStart = 0x000800;
inline constexpr std::uint32_t kPadLeftStick = 0x001000;
inline constexpr std::uint32_t kPadRightStick = 0x002000;
inline constexpr std::uint32_t kPadLeftStickUp = 0x004000;
inline constexpr std::uint32_t kPadLeftStickDown = 0x008000;
inline constexpr std::uint32_t kPadLeftStickLeft = 0x010000;
inline constexpr std::uint32_t kPadLeftStickRight = 0x020000;
inline constexpr std::uint32_t kPadRightStickUp = 0x040000;
inline constexpr std::uint32_t kPadRightStickDown = 0x080000;
inline constexpr std::uint32_t kPadRightStickLeft = 0x100000;
inline constexpr std::uint32_t kPadRightStickRight = 0x200000;
inline constexpr std::uint32_t kPadLeftTrigger = 0x400000;
inline constexpr std::uint32_t kPadRightTrigger = 0x800000;

// One action's keys: up to four virtual-key codes in the order the text names them.
struct NativeKeyboardBinding {
    std::array<std::uint32_t, 4> keys{};  // entries past `count` are 0
    std::uint64_t count = 0;

    bool operator==(const NativeKeyboardBinding&) const = default;
};

// The keys of every action, in action order.
struct NativeKeyboardBindings {
    std::array<NativeKeyboardBinding, kInputActionCount> actions{};

    // Replaces one action's keys by the parsed text; an index above 10 changes nothing.
    void set(std::uint64_t index, std::string_view text);

    bool operator==(const NativeKeyboardBindings&) const = default;
};

// The virtual-key code of a key token, 0 when it names no key. White space anywhere in the token
// is ignored and case does not matter. Accepted: a single letter or digit, F1 to F24 (only the
// digits directly after F count), the key names ("ENTER", "LCTRL", ...) and "VK_" with one or two
// hexadecimal digits for any code 1 to 255.
std::int32_t native_key_code(std::string token);
// The token that names a code: its key name, letter, digit or F-number, else "VK_" and the code's
// low byte in two upper-case hexadecimal digits. Every code 1 to 255 reads back from its token.
std::string native_key_token(std::int32_t code);

// The pad bit of a pad token (trimmed, any case), 0 when it names no control.
std::uint32_t gamepad_token_bit(std::string token);
// The token of a set holding exactly one known pad bit; empty for any other set.
std::string_view gamepad_bit_token(std::uint32_t bits);
// The lowest set bit, 0 for an empty set.
std::uint32_t first_gamepad_bit(std::uint32_t bits);

// A gamepad binding text ('|'-separated pad tokens) as the OR of its tokens' bits.
std::uint32_t gamepad_binding_mask(std::string_view text);
// A keyboard binding text ('|'-separated key tokens): the first four tokens that name a key.
NativeKeyboardBinding native_keyboard_binding_from_text(std::string_view text);
// The parsed "keyboard" value of an action in the settings file, or of the fallback text when the
// file has no such key.
NativeKeyboardBinding native_keyboard_binding(const char* settings_path, const char* action, const char* fallback);

}  // namespace tolmo
