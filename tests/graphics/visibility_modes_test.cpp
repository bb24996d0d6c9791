/*
 * Checks the text forms of WorldVisibilityMode and OpponentDetailLevel. Each parser accepts its
 * names and aliases in any ASCII case, and on refusal returns false without writing its output
 * argument. The name functions map each enumerator from 0 to 4 to one canonical string and fall
 * back to the first name for values out of range. Each success case starts the output at a value
 * other than the expected one, so a parse that reports success without writing is caught.
 */
#include "graphics/visibility_modes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolmo {
namespace {

// Folds only ASCII a to z, so the upper-case variants built for OpponentDetailLevel differ from
// the names in letter case alone.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

struct ModeCase {
    const char* text;
    WorldVisibilityMode mode;
};

TEST(WorldVisibilityModeTest, ParsesNamesAndAliasesInAnyCase) {
    // Mixes case with hyphen, underscore and plus spellings. Every alias maps to one of the five
    // modes: super-extended+opponents+selective-depth is balanced, while adding +road-detail makes
    // it detail.
    const ModeCase cases[] = {
        {"original", WorldVisibilityMode::original},
        {"RETAIL", WorldVisibilityMode::original},
        {"Retail", WorldVisibilityMode::original},
        {"Extended", WorldVisibilityMode::extended},
        {"16X", WorldVisibilityMode::extended},
        {"Super", WorldVisibilityMode::extended},
        {"unbounded", WorldVisibilityMode::extended},
        {"Super-Extended", WorldVisibilityMode::extended},
        {"super_extended", WorldVisibilityMode::extended},
        {"EXTENDED-UNBOUNDED", WorldVisibilityMode::extended},
        {"extended_unbounded", WorldVisibilityMode::extended},
        {"BALANCED", WorldVisibilityMode::balanced},
        {"super-depth", WorldVisibilityMode::balanced},
        {"Super-Opponents", WorldVisibilityMode::balanced},
        {"super-opponent-depth", WorldVisibilityMode::balanced},
        {"super-extended+opponents", WorldVisibilityMode::balanced},
        {"SUPER_EXTENDED_OPPONENTS", WorldVisibilityMode::balanced},
        {"super-extended+opponents+depth", WorldVisibilityMode::balanced},
        {"super_extended_opponents_depth", WorldVisibilityMode::balanced},
        {"super-extended+opponents+selective-depth", WorldVisibilityMode::balanced},
        {"super_extended_opponents_selective_depth", WorldVisibilityMode::balanced},
        {"super-extended+opponents+bridge-depth", WorldVisibilityMode::balanced},
        {"super_extended_opponents_bridge_depth", WorldVisibilityMode::balanced},
        {"Super-Bridge", WorldVisibilityMode::balanced},
        {"super-extended+opponents+bridge-depth+seam", WorldVisibilityMode::balanced},
        {"super_extended_opponents_bridge_depth_seam", WorldVisibilityMode::balanced},
        {"super-bridge-seam", WorldVisibilityMode::balanced},
        {"Detail", WorldVisibilityMode::detail},
        {"super-extended+opponents+selective-depth+road-detail", WorldVisibilityMode::detail},
        {"super_extended_opponents_selective_depth_road_detail", WorldVisibilityMode::detail},
        {"SUPER-ROAD-DETAIL", WorldVisibilityMode::detail},
        {"MAXIMUM", WorldVisibilityMode::maximum},
        {"Maximum", WorldVisibilityMode::maximum},
        {"MAX", WorldVisibilityMode::maximum},
        {"mAx", WorldVisibilityMode::maximum},
        {"UNLIMITED", WorldVisibilityMode::maximum},
        {"Unlimited", WorldVisibilityMode::maximum},
    };
    for (const ModeCase& c : cases) {
        // Starts from a mode other than the expected one (maximum for original, original for the
        // rest), so success without an assignment shows up as a mismatch.
        WorldVisibilityMode mode =
            c.mode == WorldVisibilityMode::original ? WorldVisibilityMode::maximum : WorldVisibilityMode::original;
        EXPECT_TRUE(parse_world_visibility_mode(c.text, mode)) << c.text;
        EXPECT_EQ(mode, c.mode) << c.text;
    }
}

TEST(WorldVisibilityModeTest, RefusesOtherTextsAndLeavesTheOutputAlone) {
    // Near misses: surrounding whitespace, truncated or lengthened names, a trailing newline and
    // non-ASCII bytes. Matching is exact, with no trimming and no prefix match.
    const char* refused[] = {
        " balanced",
        "balanced ",
        "balance",
        "",
        "extended-unbound",
        "super-extended-opponents",
        "maximum\n",
        "orig",
        "\xC3\x89XTENDED",
        // Only ASCII letters fold: a Latin-1 capital must not turn into its lower-case form.
        "m\xC1ximum",
    };
    for (const char* text : refused) {
        // Set before each call and rechecked after, to show that a failed parse writes nothing.
        WorldVisibilityMode mode = WorldVisibilityMode::detail;
        EXPECT_FALSE(parse_world_visibility_mode(text, mode)) << text;
        EXPECT_EQ(mode, WorldVisibilityMode::detail) << text;
    }
    WorldVisibilityMode mode = WorldVisibilityMode::detail;
    // A view of length 4 with a NUL after max. The parser must compare the full length rather than
    // stop at the NUL, so max followed by a zero byte is refused.
    EXPECT_FALSE(parse_world_visibility_mode(std::string_view("max\0", 4), mode));
    EXPECT_EQ(mode, WorldVisibilityMode::detail);
}

TEST(WorldVisibilityModeTest, NamesRoundTripAndOutOfRangeIsOriginal) {
    const char* names[] = {"original", "extended", "balanced", "detail", "maximum"};
    // Enumerator values 0 to 4 map to the names in this order, and each name parses back to the
    // same value.
    for (unsigned v = 0; v < 5; ++v) {
        const auto mode = static_cast<WorldVisibilityMode>(v);
        EXPECT_STREQ(world_visibility_mode_name(mode), names[v]);
        WorldVisibilityMode parsed = v == 0 ? WorldVisibilityMode::maximum : WorldVisibilityMode::original;
        EXPECT_TRUE(parse_world_visibility_mode(world_visibility_mode_name(mode), parsed));
        EXPECT_EQ(parsed, mode);
    }
    // Values past the last enumerator, up to 255, fall back to original rather than failing.
    EXPECT_STREQ(world_visibility_mode_name(static_cast<WorldVisibilityMode>(7)), "original");
    EXPECT_STREQ(world_visibility_mode_name(static_cast<WorldVisibilityMode>(255)), "original");
}

TEST(OpponentDetailLevelTest, NamesRoundTripInAnyCase) {
    const char* names[] = {"Off", "Low", "Medium", "High", "Ultra"};
    for (unsigned v = 0; v < 5; ++v) {
        const auto level = static_cast<OpponentDetailLevel>(v);
        EXPECT_STREQ(opponent_detail_level_name(level), names[v]);
        // Tries both the capitalised name as returned and its upper-case form.
        for (std::string text : {std::string(names[v]), upper(names[v])}) {
            OpponentDetailLevel parsed = v == 0 ? OpponentDetailLevel::ultra : OpponentDetailLevel::off;
            EXPECT_TRUE(parse_opponent_detail_level(text, parsed)) << text;
            EXPECT_EQ(parsed, level);
        }
    }
    // Lower, upper and mixed case all parse, so matching ignores ASCII case entirely rather than
    // accepting a few fixed spellings.
    for (const char* text : {"high", "HIGH", "hIgH"}) {
        OpponentDetailLevel parsed = OpponentDetailLevel::off;
        EXPECT_TRUE(parse_opponent_detail_level(text, parsed)) << text;
        EXPECT_EQ(parsed, OpponentDetailLevel::high);
    }
    // Out-of-range levels fall back to Off, the name of value 0.
    EXPECT_STREQ(opponent_detail_level_name(static_cast<OpponentDetailLevel>(9)), "Off");
}

TEST(OpponentDetailLevelTest, RefusesNonNamesAndLeavesTheOutputAlone) {
    // Refused: other words, empty and padded text, prefixes and extensions, numeric and boolean
    // forms, and a name whose first letter is a non-ASCII byte that must not fold.
    for (const char* text : {"on", "ON", "", " high", "hig", "highest", "1", "true", "\xC8IGH"}) {
        OpponentDetailLevel level = OpponentDetailLevel::medium;
        EXPECT_FALSE(parse_opponent_detail_level(text, level)) << text;
        EXPECT_EQ(level, OpponentDetailLevel::medium) << text;
    }
}

}  // namespace
}  // namespace tolmo
