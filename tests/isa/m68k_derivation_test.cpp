/*
 * Checks bounded local control-flow derivation over the derivation_shapes fixture. Each table case
 * runs derive_m68k_local_control_flow with its count limit, byte-span limit and stop PCs. It then
 * compares either the exact error, or the derived entry, end and instruction pcs together with
 * their target and fall-through external flags. A second test loads the same bytes at another
 * base, so a target is judged against that image's own address range.
 */
#include <gtest/gtest.h>

#include <vector>

#include "isa/m68k_derivation.hpp"
#include "isa/m68k_test_support.hpp"

namespace tolmo::bootstrap {
namespace {

using test::hex32;
using test::read_m68k_fixture;

// derivation_shapes.s: shape N at 0x880000 + 0x20 * N; the image ends at 0x880166.
constexpr std::uint32_t shape(int n) {
    // shape(3) lies 0x60 past the base and shape(11) 0x160, six bytes before the image end at
    // 0x166 past it.
    return kM68kCartridgeBase + 0x20 * static_cast<std::uint32_t>(n);
}
// First address past the image. The first test asserts the fixture loaded at kM68kCartridgeBase
// ends exactly here.
constexpr std::uint32_t kImageEnd = 0x880166;

// The compared fields of one derived instruction: its pc, and whether its target or its
// fall-through was left outside the derivation.
struct Derived {
    std::uint32_t pc;
    bool target_external;
    bool fallthrough_external;
};

// max_count, max_span and stop_pcs become M68kLocalDerivationLimits in that order. end and derived
// are checked only when error is empty.
struct DerivationCase {
    const char* name;
    std::uint32_t entry;
    std::uint64_t max_count;
    std::uint32_t max_span;
    std::vector<std::uint32_t> stop_pcs;
    const char* error;  // empty on success
    std::uint32_t end;
    std::vector<Derived> derived;
};

// Renders entry, end and each instruction's pc, marking the two external flags, so a mismatch
// shows the whole derivation. No other instruction field is compared.
std::string describe(const M68kLocalDerivation& derivation) {
    std::string text = "entry " + hex32(derivation.entry) + " end " + hex32(derivation.end) + ":";
    for (const M68kDerivedInstruction& in : derivation.instructions) {
        text += " " + hex32(in.pc) + (in.target_external ? "/target-ext" : "") +
                (in.fallthrough_external ? "/fall-ext" : "");
    }
    return text;
}

// Builds an expected derivation holding only the compared fields and renders it with the same
// function, so both sides are formatted alike.
std::string describe(const DerivationCase& c) {
    M68kLocalDerivation expected;
    expected.entry = c.entry;
    expected.end = c.end;
    for (const Derived& d : c.derived) {
        M68kDerivedInstruction in;
        in.pc = d.pc;
        in.target_external = d.target_external;
        in.fallthrough_external = d.fallthrough_external;
        expected.instructions.push_back(in);
    }
    return describe(expected);
}

// The one message for an odd entry, an entry below the image, a count limit of 0 and a span limit
// of 1.
const char* const kBadEntry = "68K local derivation requires an aligned code-image entry and non-zero limits";

// Instructions are expected in ascending pc order: the loop case starts at shape(9) + 2 yet lists
// shape(9) first. Span limits count bytes from the entry. The 10-byte instruction at shape(7) fits
// spans of 10 and 16 but fails a span of 8, and with span 10 its fall-through at +10 is external.
// With a count limit of 1, both successors of shape(6) are external.
const DerivationCase kCases[] = {
    {"odd entry", shape(0) + 1, 1024, 4096, {}, kBadEntry, 0, {}},
    {"entry below the image", shape(0) - 2, 1024, 4096, {}, kBadEntry, 0, {}},
    {"count limit 0", shape(0), 0, 4096, {}, kBadEntry, 0, {}},
    {"span limit 1", shape(0), 1024, 1, {}, kBadEntry, 0, {}},
    {"entry at the image end", kImageEnd, 1024, 4096, {}, "68K local derivation entry lies outside code image", 0, {}},
    {"single RTS", shape(0), 1024, 4096, {}, "", shape(0) + 2, {{shape(0), false, false}}},
    {"BNE to itself",
     shape(1),
     1024,
     4096,
     {},
     "",
     shape(1) + 4,
     {{shape(1), false, false}, {shape(1) + 2, false, false}}},
    {"BSR: the subroutine stays outside",
     shape(2),
     1024,
     4096,
     {},
     "",
     shape(2) + 8,
     {{shape(2), true, false}, {shape(2) + 4, false, false}, {shape(2) + 6, false, false}}},
    {"JSR abs.L inside the span: the subroutine is derived",
     shape(3),
     1024,
     4096,
     {},
     "",
     shape(3) + 12,
     {{shape(3), false, false},
      {shape(3) + 6, false, false},
      {shape(3) + 8, false, false},
      {shape(3) + 10, false, false}}},
    {"JSR abs.L beyond the span: external",
     shape(3),
     1024,
     8,
     {},
     "",
     shape(3) + 8,
     {{shape(3), true, false}, {shape(3) + 6, false, false}}},
    {"straight-line code runs into a stop PC",
     shape(4),
     1024,
     4096,
     {0x880086},
     "",
     shape(4) + 10,
     {{shape(4), false, false},
      {shape(4) + 2, true, false},
      {shape(4) + 4, false, false},
      {shape(4) + 6, false, false},
      {shape(4) + 8, false, false}}},
    {"a branch to a stop PC is not followed",
     shape(5),
     1024,
     4096,
     {0x880010, 0x8800A4},
     "",
     shape(5) + 4,
     {{shape(5), true, false}, {shape(5) + 2, false, false}}},
    {"count limit 1: every successor is external", shape(6), 1, 4096, {}, "", shape(6) + 2, {{shape(6), true, true}}},
    {"count limit 2: the cut target becomes external",
     shape(6),
     2,
     4096,
     {},
     "",
     shape(6) + 4,
     {{shape(6), true, false}, {shape(6) + 2, false, true}}},
    {"10-byte entry instruction within a span of 16",
     shape(7),
     1,
     16,
     {},
     "",
     shape(7) + 10,
     {{shape(7), false, true}}},
    {"10-byte entry instruction beyond a span of 8",
     shape(7),
     1,
     8,
     {},
     "68K local derivation entry instruction exceeds bounded control-flow span",
     0,
     {}},
    {"fall-through beyond the span: external", shape(7), 1024, 10, {}, "", shape(7) + 10, {{shape(7), false, true}}},
    {"odd target, even if never taken",
     shape(8),
     1024,
     4096,
     {},
     "68K local derivation static target is unaligned",
     0,
     {}},
    {"entry inside a loop: sorted by PC",
     shape(9) + 2,
     1024,
     4096,
     {},
     "",
     shape(9) + 6,
     {{shape(9), false, false}, {shape(9) + 2, false, false}, {shape(9) + 4, false, false}}},
    {"an unsupported instruction ends the derivation",
     shape(10),
     1024,
     4096,
     {},
     "unsupported 68K opcode 0x4E40 at 0x00880142 during local derivation",
     0,
     {}},
    {"branch beyond the image end and fall-through off it",
     shape(11),
     1024,
     4096,
     {},
     "",
     kImageEnd,
     {{shape(11), true, false}, {shape(11) + 4, false, true}}},
};

TEST(M68kDerivation, FollowsTheShapesOfTheFixture) {
    const std::vector<std::uint8_t> image = read_m68k_fixture("derivation_shapes");
    // The fixture's length must match kImageEnd, which the image-end entry and shape(11) cases
    // rely on.
    ASSERT_EQ(kM68kCartridgeBase + image.size(), kImageEnd);
    // One derivation for all cases: every call must replace what the previous one left.
    M68kLocalDerivation derivation;
    // error starts non-empty, so the success cases prove each call resets it to the empty string.
    std::string error = "stale";
    for (const DerivationCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const M68kLocalDerivationLimits limits{c.max_count, c.max_span, c.stop_pcs};
        const bool ok = derive_m68k_local_control_flow(image, c.entry, derivation, error, limits);
        EXPECT_EQ(error, c.error);
        // A non-empty expected error means failure. The derivation must then hold entry and end of
        // 0, even after an earlier successful case filled it.
        if (*c.error != '\0') {
            EXPECT_FALSE(ok);
            EXPECT_EQ(derivation.entry, 0u);
            EXPECT_EQ(derivation.end, 0u);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(describe(derivation), describe(c));
    }
}

// The same bytes loaded at 0x1000. Entry base + 0x60 is the JSR abs.L shape used by the span cases
// above.
TEST(M68kDerivation, ReadsTheImageAtItsOwnBase) {
    const std::vector<std::uint8_t> image = read_m68k_fixture("derivation_shapes");
    M68kLocalDerivation derivation;
    std::string error;
    const std::uint32_t base = 0x1000;
    ASSERT_TRUE(derive_m68k_local_control_flow_image(image, base, base + 0x60, derivation, error, {1024, 4096, {}}))
        << error;
    // Only the JSR and the instruction after it at base + 0x66 are derived, because the absolute
    // subroutine address no longer falls inside this image.
    ASSERT_EQ(derivation.instructions.size(), 2u);
    // The JSR's absolute target names the cartridge address, which is outside an image based at 0x1000.
    EXPECT_TRUE(derivation.instructions[0].target_external);
    EXPECT_EQ(derivation.instructions[0].target, 0x880068u);
    // end is one past the last derived instruction: base + 0x66 plus its 2 bytes.
    EXPECT_EQ(derivation.end, base + 0x68);
}

}  // namespace
}  // namespace tolmo::bootstrap
