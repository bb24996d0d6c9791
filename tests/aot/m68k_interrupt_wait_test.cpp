/*
 * Runs the interrupt-wait scanner over an assembled fixture image and over truncations of it, and
 * compares the boundaries found, rendered as text, with the two known forms. Each call replaces
 * the output vector rather than appending to it; the tests seed it with a stale entry to show
 * this. A successful call clears the error. An odd image base fails with a message and leaves the
 * vector empty.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "isa/m68k_derivation.hpp"
#include "aot/m68k_interrupt_wait.hpp"
#include "isa/m68k_test_support.hpp"

namespace tolmo::bootstrap {
namespace {

using runtime::M68kInterruptWaitBoundary;
using test::hex32;
using test::read_m68k_fixture;

// Renders every boundary field in order so a mismatch shows as readable text. Two vectors describe
// equal only when they hold the same boundaries in the same order.
std::string describe(const std::vector<M68kInterruptWaitBoundary>& boundaries) {
    std::string text;
    for (const M68kInterruptWaitBoundary& b : boundaries) {
        text += "[" + hex32(b.start) + " loop " + hex32(b.loop_pc) + " state " + hex32(b.state_address) + " command " +
                hex32(b.command) + " sr " + hex32(b.status_register) + (b.ends_with_rts ? " rts]" : " bra]");
    }
    return text;
}

// interrupt_wait.s: the BRA.S form at 0x880014, the RTS form in the image's last 18 bytes at
// 0x8800E0, and near misses everywhere else.
const M68kInterruptWaitBoundary kBraForm{0x880014, 0x88001E, 0xFFFFF000, 4, 0x2300, false};
// The fixture's last 18 bytes hold this form, so it ends exactly at the image's end.
const M68kInterruptWaitBoundary kRtsForm{0x8800E0, 0x8800EA, 0x00007F00, 0x10, 0x2000, true};

TEST(M68kInterruptWait, FindsBothFormsAndNoNearMiss) {
    const std::vector<std::uint8_t> image = read_m68k_fixture("interrupt_wait");
    ASSERT_EQ(image.size(), 0xE0u + 18);
    std::vector<M68kInterruptWaitBoundary> boundaries{kBraForm};
    std::string error = "stale";
    ASSERT_TRUE(derive_m68k_interrupt_wait_boundaries(image, kM68kCartridgeBase, boundaries, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(describe(boundaries), describe({kBraForm, kRtsForm}));
}

// 0x14 + 18 bytes ends exactly where the BRA form's 18 bytes end. One byte fewer leaves the form
// incomplete, and the boundary found by the first call is gone afterwards.
TEST(M68kInterruptWait, FindsTheBranchFormInTheLastBytes) {
    const std::vector<std::uint8_t> image = read_m68k_fixture("interrupt_wait");
    std::vector<M68kInterruptWaitBoundary> boundaries;
    std::string error;
    const std::span<const std::uint8_t> cut = std::span(image).first(0x14 + 18);
    ASSERT_TRUE(derive_m68k_interrupt_wait_boundaries(cut, kM68kCartridgeBase, boundaries, error));
    EXPECT_EQ(describe(boundaries), describe({kBraForm}));
    // One byte short of the idiom: nothing.
    ASSERT_TRUE(
        derive_m68k_interrupt_wait_boundaries(cut.first(cut.size() - 1), kM68kCartridgeBase, boundaries, error));
    EXPECT_TRUE(boundaries.empty());
}

// 17 bytes cannot hold an 18-byte idiom, so the scan succeeds and finds nothing. The odd base is
// refused and leaves no result behind.
TEST(M68kInterruptWait, ShortImageHasNoBoundariesAndOddBaseFails) {
    const std::vector<std::uint8_t> image = read_m68k_fixture("interrupt_wait");
    std::vector<M68kInterruptWaitBoundary> boundaries{kBraForm};
    std::string error;
    ASSERT_TRUE(
        derive_m68k_interrupt_wait_boundaries(std::span(image).first(17), kM68kCartridgeBase, boundaries, error));
    EXPECT_TRUE(boundaries.empty());
    boundaries = {kBraForm};
    EXPECT_FALSE(derive_m68k_interrupt_wait_boundaries(image, kM68kCartridgeBase + 1, boundaries, error));
    EXPECT_EQ(error, "68K interrupt-wait scan requires aligned image base");
    EXPECT_TRUE(boundaries.empty());
}

}  // namespace
}  // namespace tolmo::bootstrap
