#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolmo {

// What the options menu sees of the keyboard and the pad in one poll. Every field is a held state;
// the menu derives presses by comparing two successive snapshots.
struct FrontendMenuInput {
    bool reserved_flag = false;  // never set; nothing reads it
    bool f8_held = false;
    // The arrows, the pad's direction pad and left stick; LB and RB also step left and right.
    bool up = false;
    bool down = false;
    bool left = false;
    bool right = false;
    bool enter = false;
    bool pad_a = false;
    bool pad_start = false;
    bool pad_b = false;
    bool pad_back_start = false;
    // ESC held, or a short ESC press seen by the pump since the previous poll.
    bool escape = false;
    // The whole pad bit set of this poll.
    std::uint32_t pad_bits = 0;
    // Some key from code 8 to 255 held, ESC included.
    bool any_key = false;
    // The token of the lowest held key from 8 to 255 other than ESC, for a binding capture.
    std::optional<std::string> first_key_token;

    bool operator==(const FrontendMenuInput&) const = default;
};

}  // namespace tolmo
