/*
 * Translates between the settings file's control text and the values the input code uses: key
 * tokens to and from virtual-key codes, pad tokens to and from the shell's pad bits, and
 * '|'-separated binding texts to a key list or a pad bit mask. Key parsing tries its rules (letter
 * or digit, F-number, "VK_" hex) before the name table, while formatting tries the table first.
 * Each token of a binding text is parsed on its own, and one naming nothing counts as nothing.
 */
#include "platform/input_bindings.hpp"

#include <cstdio>
#include <string>

#include "base/settings_file.hpp"

namespace tolmo {
namespace {

// Both token and alias read as the code, but native_key_token writes only the token, so "RETURN"
// comes back as "ENTER".
struct KeyName {
    std::int32_t code;
    const char* token;  // written and read
    const char* alias;  // also read; null when none
};

// Named keys; letters, digits and F-numbers are handled by rule.
constexpr std::array<KeyName, 23> kKeyNames{{
    {8, "BACKSPACE", nullptr}, {9, "TAB", nullptr},      {13, "ENTER", "RETURN"},  {16, "SHIFT", nullptr},
    {17, "CTRL", "CONTROL"},   {18, "ALT", nullptr},     {32, "SPACE", nullptr},   {33, "PAGEUP", "PGUP"},
    {34, "PAGEDOWN", "PGDN"},  {35, "END", nullptr},     {36, "HOME", nullptr},    {37, "LEFT", nullptr},
    {38, "UP", nullptr},       {39, "RIGHT", nullptr},   {40, "DOWN", nullptr},    {45, "INSERT", "INS"},
    {46, "DELETE", "DEL"},     {160, "LSHIFT", nullptr}, {161, "RSHIFT", nullptr}, {162, "LCTRL", nullptr},
    {163, "RCTRL", nullptr},   {164, "LALT", nullptr},   {165, "RALT", nullptr},
}};

struct PadName {
    std::uint32_t bit;
    std::string_view token;
};

// gamepad_bit_token compares a whole set with each entry, so a set of two bits matches none.
constexpr std::array<PadName, 24> kPadNames{{
    {kPadDpadUp, "DPAD_UP"},
    {kPadDpadDown, "DPAD_DOWN"},
    {kPadDpadLeft, "DPAD_LEFT"},
    {kPadDpadRight, "DPAD_RIGHT"},
    {kPadA, "A"},
    {kPadB, "B"},
    {kPadX, "X"},
    {kPadY, "Y"},
    {kPadLeftShoulder, "LB"},
    {kPadRightShoulder, "RB"},
    {kPadBack, "BACK"},
    {kPadStart, "START"},
    {kPadLeftStick, "LSTICK"},
    {kPadRightStick, "RSTICK"},
    {kPadLeftStickUp, "LS_UP"},
    {kPadLeftStickDown, "LS_DOWN"},
    {kPadLeftStickLeft, "LS_LEFT"},
    {kPadLeftStickRight, "LS_RIGHT"},
    {kPadRightStickUp, "RS_UP"},
    {kPadRightStickDown, "RS_DOWN"},
    {kPadRightStickLeft, "RS_LEFT"},
    {kPadRightStickRight, "RS_RIGHT"},
    {kPadLeftTrigger, "LT"},
    {kPadRightTrigger, "RT"},
}};

// These are the characters C isspace accepts in the C locale; native_key_code drops them from
// anywhere in a token, so "L CTRL" reads as "LCTRL".
bool is_token_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Calls `visit` for every '|'-separated token of the text, empty tokens included, until it
// returns false.
template <class F>
void for_each_token(std::string_view text, F&& visit) {
    // For "Z||X" the visitor sees "Z", "", "X"; an empty text still gives one empty token, and a
    // trailing '|' gives a trailing empty one.
    for (;;) {
        const std::size_t bar = text.find('|');
        if (!visit(text.substr(0, bar))) {
            return;
        }
        if (bar == std::string_view::npos) {
            return;
        }
        text.remove_prefix(bar + 1);
    }
}

}  // namespace

std::int32_t native_key_code(std::string token) {
    std::string t;
    for (char c : token) {
        if (!is_token_blank(c)) {
            t.push_back(c);
        }
    }
    t = ascii_upper(std::move(t));

    if (t.size() == 1 && ((t[0] >= 'A' && t[0] <= 'Z') || is_digit(t[0]))) {
        return static_cast<unsigned char>(t[0]);
    }
    // "F" alone was already taken as a letter above; "F12" gives 111 + 12 = 123, as does "F12X",
    // while "F0" or "F25" falls through and, matching no name, gives 0.
    if (t.size() > 1 && t[0] == 'F' && is_digit(t[1])) {
        // The leading digits only; the value saturates so that a long run of digits stays large.
        std::uint32_t number = 0;
        for (std::size_t i = 1; i < t.size() && is_digit(t[i]); ++i) {
            number = number * 10 + static_cast<std::uint32_t>(t[i] - '0');
            if (number > 1000) {
                number = 1000;
            }
        }
        if (number >= 1 && number <= 24) {
            return 111 + static_cast<std::int32_t>(number);
        }
    }
    if (t == "UP") {
        return 38;
    }
    // Only five-character tokens qualify: "VK_A0" scans as 160, "VK_1G" stops at G and scans as 1,
    // and "VK_00" fails the range check.
    if (t.size() == 5 && t.compare(0, 3, "VK_") == 0) {
        // One or two leading hexadecimal digits, the way scanf takes a field of width two.
        unsigned int scanned = 0;
        if (std::sscanf(t.c_str() + 3, "%2X", &scanned) == 1 && scanned >= 1 && scanned <= 255) {
            return static_cast<std::int32_t>(scanned);
        }
    }
    for (const KeyName& name : kKeyNames) {
        if (t == name.token || (name.alias != nullptr && t == name.alias)) {
            return name.code;
        }
    }
    return 0;
}

std::string native_key_token(std::int32_t code) {
    for (const KeyName& name : kKeyNames) {
        if (name.code == code) {
            return name.token;
        }
    }
    if ((code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z')) {
        return std::string(1, static_cast<char>(code));
    }
    if (code >= 112 && code <= 135) {
        return "F" + std::to_string(code - 111);
    }
    // Eight bytes hold "VK_", two digits and the terminator; masking to the low byte keeps any
    // code to two digits, so 300 gives "VK_2C".
    char text[8];
    std::snprintf(text, sizeof text, "VK_%02X", static_cast<unsigned>(code) & 0xFFu);
    return text;
}

std::uint32_t gamepad_token_bit(std::string token) {
    const std::string t = ascii_upper(ascii_trim(std::move(token)));
    for (const PadName& name : kPadNames) {
        if (t == name.token) {
            return name.bit;
        }
    }
    return 0;
}

std::string_view gamepad_bit_token(std::uint32_t bits) {
    for (const PadName& name : kPadNames) {
        if (bits == name.bit) {
            return name.token;
        }
    }
    return {};
}

std::uint32_t first_gamepad_bit(std::uint32_t bits) {
    // Adding one to the complement keeps only the lowest set bit: 0x30 (A and B) gives 0x10.
    return bits & (~bits + 1u);
}

std::uint32_t gamepad_binding_mask(std::string_view text) {
    std::uint32_t mask = 0;
    // Every token is visited and unknown ones add 0, so "A|LB|FOO" gives 0x110.
    for_each_token(text, [&](std::string_view token) {
        mask |= gamepad_token_bit(std::string(token));
        return true;
    });
    return mask;
}

NativeKeyboardBinding native_keyboard_binding_from_text(std::string_view text) {
    NativeKeyboardBinding binding;
    // Tokens naming no key take no slot; the scan stops once four keys are stored, so "Q|W|E|R|T"
    // keeps Q, W, E and R.
    for_each_token(text, [&](std::string_view token) {
        const std::int32_t code = native_key_code(std::string(token));
        if (code != 0) {
            binding.keys[binding.count++] = static_cast<std::uint32_t>(code);
        }
        return binding.count < binding.keys.size();
    });
    return binding;
}

NativeKeyboardBinding native_keyboard_binding(const char* settings_path, const char* action, const char* fallback) {
    return native_keyboard_binding_from_text(ini_value(settings_path, kKeyboardSection, action, fallback));
}

void NativeKeyboardBindings::set(std::uint64_t index, std::string_view text) {
    if (index >= actions.size()) {
        return;
    }
    actions[index] = native_keyboard_binding_from_text(text);
}

}  // namespace tolmo
