#pragma once

#include <cstdint>
#include <string_view>

namespace tolmo {

// How much course geometry the world pass adds beyond the game's own draw distance.
enum class WorldVisibilityMode : std::uint8_t {
    original = 0,
    extended = 1,
    balanced = 2,
    detail = 3,
    maximum = 4,
};

// Detail of distant opponent cars; the promotion policy is derived from it.
enum class OpponentDetailLevel : std::uint8_t {
    off = 0,
    low = 1,
    medium = 2,
    high = 3,
    ultra = 4,
};

// Static NUL-terminated names; values outside the enumeration give "original".
const char* world_visibility_mode_name(WorldVisibilityMode mode);
// Static NUL-terminated names; values outside the enumeration give "Off".
const char* opponent_detail_level_name(OpponentDetailLevel level);

// Case-insensitive (ASCII only) match of the whole text against the names and the older aliases.
// Returns false and leaves `mode` untouched when nothing matches.
bool parse_world_visibility_mode(std::string_view text, WorldVisibilityMode& mode);
// Case-insensitive (ASCII only) match of the whole text against the five level names.
bool parse_opponent_detail_level(std::string_view text, OpponentDetailLevel& level);

}  // namespace tolmo
