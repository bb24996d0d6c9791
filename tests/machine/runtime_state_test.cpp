/*
 * Covers the in-memory side of RuntimeState: the fields of a fresh state, advance_tick, the Work
 * RAM accessors and the scene names. Work RAM addresses keep only their low 24 bits and must lie
 * from $FF0000 to $FFFFFF, and multi-byte values are big-endian. A 32-bit access is made of two
 * 16-bit halves, each checked on its own. That decides which message a failing access gives and,
 * for writes, what has already been stored.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "base/rom_image.hpp"
#include "machine/runtime_state.hpp"

namespace {

using tolmo::RuntimeState;

// The two bounds messages that every accessor reports, compared as exact text.
constexpr const char* kBelow = "runtime Work RAM address is below $FF0000";
constexpr const char* kCrosses = "runtime Work RAM access crosses $FFFFFF";

// Returns the text of the std::out_of_range that f throws, or a placeholder if nothing is thrown.
template <typename F>
std::string out_of_range_of(F&& f) {
    try {
        f();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "(no out_of_range)";
}

TEST(RuntimeState, FreshState) {
    const auto rom = tolmo::RomImage::from_bytes({1, 2, 3, 4});
    RuntimeState s(rom);
    // A fresh state starts with this boot marker and video_revision 1, while a state read from a
    // file reports 2.
    EXPECT_EQ(s.boot_marker, 0x4D595DF4u);
    EXPECT_EQ(s.video_revision, 1u);
    EXPECT_EQ(s.tick, 0u);
    EXPECT_EQ(s.vram.size(), 65536u);
    EXPECT_EQ(s.framebuffers.size(), 262144u);
    EXPECT_EQ(s.source_rom_sha256, rom.sha256());
    // A default-constructed state has no ROM and an all-zero image digest.
    EXPECT_EQ(RuntimeState().source_rom_sha256, (std::array<std::uint8_t, 32>{}));
    // The image digest is not part of the canonical payload.
    EXPECT_EQ(s.canonical_sha256(), RuntimeState().canonical_sha256());

    // Passes with the digest hex of the ROM the state was built from; any other ROM's digest
    // throws.
    s.require_source_rom(rom.source_rom_sha256_hex());
    EXPECT_EQ(s.source_rom_sha256_hex(), rom.source_rom_sha256_hex());
    try {
        s.require_source_rom(tolmo::RomImage::from_bytes({9}).source_rom_sha256_hex());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "runtime state belongs to a different source ROM");
    }
}

TEST(RuntimeState, AdvanceTick) {
    RuntimeState s;
    // advance_tick increments tick and scene_tick, and moves the old input into previous_input
    // before storing the new one.
    s.advance_tick(5);
    EXPECT_EQ(s.tick, 1u);
    EXPECT_EQ(s.scene_tick, 1u);
    EXPECT_EQ(s.input, 5u);
    EXPECT_EQ(s.previous_input, 0u);
    s.advance_tick(9);
    EXPECT_EQ(s.input, 9u);
    EXPECT_EQ(s.previous_input, 5u);
}

TEST(RuntimeState, WorkRamAddressingIgnoresTopByteAndIsBigEndian) {
    RuntimeState s;
    s.work_ram[0] = 0xAB;
    s.work_ram[0x10] = 0x5A;
    EXPECT_EQ(s.read_work8(0xFF0000), 0xAB);
    // Only the low 24 bits count: 0x12FF0010 and 0xFFFF0010 both reach work_ram[0x10].
    EXPECT_EQ(s.read_work8(0x12FF0010), 0x5A);
    EXPECT_EQ(s.read_work8(0xFFFF0010), 0x5A);

    // The high byte goes to the lower address: 0x1234 at $FF0101 puts 12 at index 0x101 and 34 at
    // 0x102.
    s.write_work16(0xFF0101, 0x1234);  // odd addresses are fine
    EXPECT_EQ(s.work_ram[0x101], 0x12);
    EXPECT_EQ(s.work_ram[0x102], 0x34);
    EXPECT_EQ(s.read_work16(0xFF0101), 0x1234);
    // $FFFFFE is the last address where a word fits. Read as signed, 0x8000 is -32768.
    s.write_work16(0xFFFFFE, 0x8000);
    EXPECT_EQ(s.read_work16(0xFFFFFE), 0x8000);
    EXPECT_EQ(s.read_work16_signed(0xFFFFFE), -32768);

    // $FFFFFC is the last address where a long fits, filling indexes 0xFFFC..0xFFFF.
    s.write_work32(0xFFFFFC, 0xDEADBEEF);
    EXPECT_EQ(s.read_work16(0xFFFFFC), 0xDEAD);
    EXPECT_EQ(s.read_work16(0xFFFFFE), 0xBEEF);
    EXPECT_EQ(s.read_work32(0xFFFFFC), 0xDEADBEEFu);
    s.write_work32(0xFF0203, 0x01020304);
    EXPECT_EQ(s.read_work32(0x00FF0203), 0x01020304u);
    s.write_work8(0xFF0002, 0x77);
    EXPECT_EQ(s.work_ram[2], 0x77);
}

TEST(RuntimeState, WorkRamBoundsOfEveryAccessor) {
    RuntimeState s;
    struct Case {
        const char* what;
        std::function<void()> access;
        const char* message;
    };
    const Case cases[] = {
        {"read8 below", [&] { (void)s.read_work8(0x00FEFFFF); }, kBelow},
        {"write8 below", [&] { s.write_work8(0, 1); }, kBelow},
        {"read16 below", [&] { (void)s.read_work16(0xFEFFFE); }, kBelow},
        {"read16 crossing", [&] { (void)s.read_work16(0xFFFFFF); }, kCrosses},
        {"read16s crossing", [&] { (void)s.read_work16_signed(0xFFFFFF); }, kCrosses},
        {"write16 crossing", [&] { s.write_work16(0xFFFFFF, 1); }, kCrosses},
        {"read32 at FFFFFF", [&] { (void)s.read_work32(0xFFFFFF); }, kCrosses},
        {"read32 at FFFFFE", [&] { (void)s.read_work32(0xFFFFFE); }, kBelow},
        {"read32 at FFFFFD", [&] { (void)s.read_work32(0xFFFFFD); }, kCrosses},
        {"write32 at FFFFFF", [&] { s.write_work32(0xFFFFFF, 1); }, kCrosses},
        {"read32 below", [&] { (void)s.read_work32(0x7F00FFFC); }, kBelow},
    };
    for (const auto& c : cases) EXPECT_EQ(out_of_range_of(c.access), c.message) << c.what;
}

// A long write is two bus cycles: the high word lands before the low word's address is checked.
TEST(RuntimeState, FailingLongWriteHasStoredItsHighWord) {
    RuntimeState s;
    // At $FFFFFE the high word CAFE is stored at indexes 0xFFFE and 0xFFFF. The low word's wrapped
    // address is then refused, so index 0 keeps its zero.
    EXPECT_EQ(out_of_range_of([&] { s.write_work32(0xFFFFFE, 0xCAFEF00D); }), kBelow);
    EXPECT_EQ(s.work_ram[0xFFFE], 0xCA);
    EXPECT_EQ(s.work_ram[0xFFFF], 0xFE);
    EXPECT_EQ(s.work_ram[0], 0);

    RuntimeState t;
    // At $FFFFFD the high word 1122 fits at 0xFFFD..0xFFFE. The low word at $FFFFFF crosses the
    // end, so 0xFFFF stays untouched.
    EXPECT_EQ(out_of_range_of([&] { t.write_work32(0xFFFFFD, 0x11223344); }), kCrosses);
    EXPECT_EQ(t.work_ram[0xFFFD], 0x11);
    EXPECT_EQ(t.work_ram[0xFFFE], 0x22);
    EXPECT_EQ(t.work_ram[0xFFFF], 0);

    // A failing long read leaves nothing half done: it checks both words first.
    EXPECT_EQ(out_of_range_of([&] { (void)t.read_work32(0xFFFFFD); }), kCrosses);
}

TEST(RuntimeState, SceneNames) {
    using tolmo::RuntimeScene;
    EXPECT_STREQ(tolmo::runtime_scene_name(RuntimeScene::boot_logo), "boot_logo");
    EXPECT_STREQ(tolmo::runtime_scene_name(RuntimeScene::mode_select), "mode_select");
    EXPECT_STREQ(tolmo::runtime_scene_name(RuntimeScene::car_select), "car_select");
    EXPECT_STREQ(tolmo::runtime_scene_name(RuntimeScene::course_select), "course_select");
    EXPECT_STREQ(tolmo::runtime_scene_name(RuntimeScene::attract_demo), "attract_demo");
    EXPECT_STREQ(tolmo::runtime_scene_name(RuntimeScene::race), "race");
    try {
        // A value past the six named scenes, here 6, throws instead of returning a name.
        tolmo::runtime_scene_name(static_cast<RuntimeScene>(6));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid runtime scene");
    }
}

}  // namespace
