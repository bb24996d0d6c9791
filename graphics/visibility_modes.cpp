/*
 * Maps world-visibility modes and opponent-detail levels to display names and parses user text
 * back into them. Both parsers lower-case the input in ASCII and then compare the whole string
 * with a fixed table. For visibility modes, many spellings map onto one of five modes. For
 * opponent levels, a key's index in its table is the enumeration value. The name lookups index
 * arrays by the enumeration's numeric value and fall back to entry 0 when the value is out of
 * range. The parsers write their output only on a match.
 */
#include "graphics/visibility_modes.hpp"

#include <array>
#include <string>

namespace tolmo {
namespace {

// Lower-cases bytes 'A'..'Z' only: the names are ASCII, and a locale or a negative char must not
// turn some other byte into a letter.
std::string ascii_lower_copy(std::string_view text) {
    std::string lowered(text.data(), text.size());
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

struct ModeAlias {
    std::string_view text;
    WorldVisibilityMode mode;
};

// Every text here must be lower-case, because the input is lowered before it is compared and an
// upper-case entry could never match. Several spellings may share one mode.
constexpr std::array kModeAliases{
    ModeAlias{"original", WorldVisibilityMode::original},
    ModeAlias{"retail", WorldVisibilityMode::original},

    ModeAlias{"extended", WorldVisibilityMode::extended},
    ModeAlias{"16x", WorldVisibilityMode::extended},
    ModeAlias{"super", WorldVisibilityMode::extended},
    ModeAlias{"unbounded", WorldVisibilityMode::extended},
    ModeAlias{"super-extended", WorldVisibilityMode::extended},
    ModeAlias{"super_extended", WorldVisibilityMode::extended},
    ModeAlias{"extended-unbounded", WorldVisibilityMode::extended},
    ModeAlias{"extended_unbounded", WorldVisibilityMode::extended},

    ModeAlias{"balanced", WorldVisibilityMode::balanced},
    ModeAlias{"super-depth", WorldVisibilityMode::balanced},
    ModeAlias{"super-opponents", WorldVisibilityMode::balanced},
    ModeAlias{"super-opponent-depth", WorldVisibilityMode::balanced},
    ModeAlias{"super-extended+opponents", WorldVisibilityMode::balanced},
    ModeAlias{"super_extended_opponents", WorldVisibilityMode::balanced},
    ModeAlias{"super-extended+opponents+depth", WorldVisibilityMode::balanced},
    ModeAlias{"super_extended_opponents_depth", WorldVisibilityMode::balanced},
    ModeAlias{"super-extended+opponents+selective-depth", WorldVisibilityMode::balanced},
    ModeAlias{"super_extended_opponents_selective_depth", WorldVisibilityMode::balanced},
    ModeAlias{"super-extended+opponents+bridge-depth", WorldVisibilityMode::balanced},
    ModeAlias{"super_extended_opponents_bridge_depth", WorldVisibilityMode::balanced},
    ModeAlias{"super-bridge", WorldVisibilityMode::balanced},
    ModeAlias{"super-extended+opponents+bridge-depth+seam", WorldVisibilityMode::balanced},
    ModeAlias{"super_extended_opponents_bridge_depth_seam", WorldVisibilityMode::balanced},
    ModeAlias{"super-bridge-seam", WorldVisibilityMode::balanced},

    ModeAlias{"detail", WorldVisibilityMode::detail},
    ModeAlias{"super-extended+opponents+selective-depth+road-detail", WorldVisibilityMode::detail},
    ModeAlias{"super_extended_opponents_selective_depth_road_detail", WorldVisibilityMode::detail},
    ModeAlias{"super-road-detail", WorldVisibilityMode::detail},

    ModeAlias{"maximum", WorldVisibilityMode::maximum},
    ModeAlias{"unlimited", WorldVisibilityMode::maximum},
    ModeAlias{"max", WorldVisibilityMode::maximum},
};

// Both name arrays are indexed by the enumerators' numeric values 0-4, so their order must follow
// the enumerations. For example, WorldVisibilityMode::detail (3) gives "detail".
constexpr std::array<const char*, 5> kModeNames{"original", "extended", "balanced", "detail", "maximum"};
constexpr std::array<const char*, 5> kLevelNames{"Off", "Low", "Medium", "High", "Ultra"};
// The index of a matching key becomes the OpponentDetailLevel, so these keys must stay in
// off-to-ultra order. For example, "HIGH" lowers to "high" at index 3.
constexpr std::array<std::string_view, 5> kLevelKeys{"off", "low", "medium", "high", "ultra"};

}  // namespace

const char* world_visibility_mode_name(WorldVisibilityMode mode) {
    const auto index = static_cast<std::size_t>(mode);
    // A value outside the table falls back rather than reading past the array. For example, a cast
    // value of 7 gives "original".
    return index < kModeNames.size() ? kModeNames[index] : kModeNames[0];
}

const char* opponent_detail_level_name(OpponentDetailLevel level) {
    const auto index = static_cast<std::size_t>(level);
    return index < kLevelNames.size() ? kLevelNames[index] : kLevelNames[0];
}

bool parse_world_visibility_mode(std::string_view text, WorldVisibilityMode& mode) {
    // Input such as "Super-Bridge" becomes "super-bridge" and parses as balanced. Surrounding
    // spaces are not trimmed, so " max" does not match.
    const std::string lowered = ascii_lower_copy(text);
    for (const ModeAlias& alias : kModeAliases) {
        if (lowered == alias.text) {
            // The scan stops at the first equal entry, and the mode is written only here, so a
            // failed parse leaves the caller's value as it was.
            mode = alias.mode;
            return true;
        }
    }
    return false;
}

bool parse_opponent_detail_level(std::string_view text, OpponentDetailLevel& level) {
    const std::string lowered = ascii_lower_copy(text);
    for (std::size_t i = 0; i < kLevelKeys.size(); ++i) {
        if (lowered == kLevelKeys[i]) {
            // The cast is in range because i is bounded by the five keys. As with the mode parser,
            // `level` is untouched when this function returns false.
            level = static_cast<OpponentDetailLevel>(i);
            return true;
        }
    }
    return false;
}

}  // namespace tolmo
