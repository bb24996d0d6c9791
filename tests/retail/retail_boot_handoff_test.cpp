// The boot hand-off of the reset flow and the scene-flow searches: on the fixture cartridge, on
// reset-flow shapes and on the scene-flow shapes of tests/fixtures/m68k.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "retail/retail_rom_data_internal.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/hex_text.hpp"
#include "tests/support/m68k_fixture_code.hpp"

namespace {

using namespace tolmo::retail_rom;
using tolmo::BootSceneHandoff;
using tolmo::RetailRomData;
using tolmo::testing::error_text;
using tolmo::testing::upper_hex_0x;
using Bytes = std::vector<std::uint8_t>;
using U32s = std::vector<std::uint32_t>;

// Reads the whole fixture file as bytes. A file that cannot be opened gives an empty vector, which
// the callers' size checks then catch.
Bytes read_shapes(const std::string& name) {
    std::ifstream in(std::string(TOLMO_FIXTURE_DIR) + "/m68k/" + name + ".bin", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes big-endian, most significant byte first: 0x200 at offset 4 becomes 00 00 02 00. There is
// no bounds check, so offset + 3 must lie inside the image.
void put32(Bytes& image, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// The hand-off in one line, or the failure's text.
std::string handoff_text(const Bytes& image) {
    // Condenses the whole hand-off, or the failure's message, into one string, so each case
    // compares a single value.
    try {
        const BootSceneHandoff h = derive_boot_scene_handoff(image);
        // The field order here fixes the layout of every expected string in the reset-flow cases.
        std::string text = "handler " + upper_hex_0x(h.boot_handler) + " slot " + upper_hex_0x(h.scene_handler_slot) +
                           " pc " + upper_hex_0x(h.handoff_pc) + " shadow " +
                           upper_hex_0x(h.vdp_register1_shadow_slot) + " table";
        // Each register byte is appended as a space and two uppercase hex digits. `byte` holds
        // those three characters plus the terminator.
        for (std::uint8_t b : h.vdp_registers) {
            char byte[4];
            std::snprintf(byte, sizeof byte, " %02X", b);
            text += byte;
        }
        return text;
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

// Code addresses in the fixture are image offsets plus 0x880000. For example, a hand-off PC of
// 0x880512 is image offset 0x512.
TEST(RetailBootHandoff, FixtureResetFlow) {
    const Bytes image = tolmo::testing::read_fixture_cartridge();
    const BootSceneHandoff handoff = derive_boot_scene_handoff(image);
    EXPECT_EQ(handoff.boot_handler, 0x889000u);
    EXPECT_EQ(handoff.scene_handler_slot, 0xFFF020u);
    EXPECT_EQ(handoff.handoff_pc, 0x880512u);  // the MOVE.L at image offset 0x512
    EXPECT_EQ(handoff.vdp_register1_shadow_slot, 0xFFF010u);
    // The register table is expected to be exactly the 24 bytes at image offset 0x8480, taken
    // straight from the image.
    EXPECT_EQ(handoff.vdp_registers, Bytes(image.begin() + 0x8480, image.begin() + 0x8480 + 24));
}

// One shapes image serves every case. Each case rewrites the 68000 reset vector (initial PC, at
// offset 4) to point at another reset-flow shape, and the cases run in order over the same mutated
// image.
TEST(RetailBootHandoff, ResetFlowShapes) {
    // The 24 register bytes expected from every shape whose hand-off is found, except the shape at
    // 0x560.
    const std::string table = " table 04 14 30 3C 07 6C 00 00 00 00 FF 00 81 37 00 02 01 00 00 FF FF 00 00 80";
    const std::string found = "handler 0x880600 slot 0xFFF020 pc ";
    // In a 0x800-byte image the last 24 bytes are 0x7E8 to 0x7FF, so the table is B0 followed by
    // 23 bytes of B1.
    std::string tail24 = found + "0x880572 shadow 0xFFF010 table B0";  // the last 24 bytes of the image
    for (int i = 0; i < 23; ++i) tail24 += " B1";
    struct Case {
        std::uint32_t reset;
        std::string expected;
    };
    const Case cases[] = {
        {0x200, found + "0x880212 shadow 0xFFF010" + table},
        {0x240, found + "0x880250 shadow 0xFFF010" + table},          // the shadow's short address is masked
        {0x280, "68K reset flow has no Work-RAM scene handoff"},      // the hand-off's short address is not
        {0x2C0, found + "0x8802DC shadow 0xFFF010" + table},          // equal bytes from two places
        {0x300, "68K reset flow has ambiguous VDP register tables"},  // 24 and 23 bytes
        {0x340, "68K reset flow has ambiguous VDP register tables"},  // one byte differs
        {0x380, "68K reset flow has ambiguous VDP register-1 shadow slots"},
        {0x3C0, "68K reset flow has ambiguous Work-RAM handoffs"},
        // The three missing items are reported in their order.
        {0x400, "68K reset flow has no Work-RAM scene handoff"},
        {0x420, "68K reset flow has no VDP register-1 shadow publication"},
        {0x440, "68K reset flow has no structural VDP register table"},
        {0x480, "68K reset flow has no Work-RAM scene handoff"},  // odd handler
        {0x4C0, "68K reset flow has no Work-RAM scene handoff"},  // jump outside Work RAM
        {0x500, "68K reset flow has no Work-RAM scene handoff"},  // jump not next
        {0x540,
         "cannot decode 68K reset flow: unsupported 68K opcode 0x4E40 at 0x00000540 during local "
         "derivation"},
        {0x560, tail24},
        {0x5A0, "68K reset flow has no structural VDP register table"},
    };
    // The size check fails here, once, if the fixture was missing or short, rather than in every
    // case.
    Bytes image = read_shapes("reset_flow_shapes");
    ASSERT_EQ(image.size(), 0x800u);
    for (const Case& c : cases) {
        // Each hand-off PC is the shape's reset address plus its place in the shape. For reset
        // 0x200 the pc is 0x880212, which is 0x12 bytes into that shape.
        put32(image, 4, c.reset);
        EXPECT_EQ(handoff_text(image), c.expected) << std::hex << c.reset;
    }
    // Seven bytes end before the last byte of the reset vector at offset 4, so even the vector
    // cannot be read.
    EXPECT_EQ(handoff_text(Bytes(image.begin(), image.begin() + 7)), kReadPastImage);

    // The jump after the store is tested on its full value too: JMP ($F100).W names 0xFFFFF100, so
    // only the long form of the same Work-RAM address hands over.
    put32(image, 4, 0x200);
    // Together with the next write, this makes the jump's long form, addressing 0x00FFF100.
    put32(image, 0x21C, 0x4EF9'00FF);
    put32(image, 0x220, 0xF100'4E71);
    EXPECT_EQ(handoff_text(image), found + "0x880212 shadow 0xFFF010" + table);
    // Only the first four bytes change. The F100 4E71 left at 0x220 by the long form are then no
    // part of the short jump.
    put32(image, 0x21C, 0x4EF8'F100);
    EXPECT_EQ(handoff_text(image), "68K reset flow has no Work-RAM scene handoff");
}

// The handler address picks a shape in the scene-flow image. The 33-entry shape yields only its
// first 32 targets, the 2-byte-stepped addresses 0x880000 to 0x88003E.
TEST(RetailBootHandoff, StateTargets) {
    const Bytes image = read_shapes("scene_flow_shapes");
    U32s cap;
    for (std::uint32_t i = 0; i < 32; ++i) cap.push_back(0x880000 + 2 * i);
    struct Case {
        const char* what;
        std::uint32_t handler;
        U32s expected;
    };
    const Case cases[] = {
        {"33 entries, 32 read", 0x880100, cap},
        {"one entry", 0x880200, {}},
        {"two entries", 0x880240, {0x880000, 0x880002}},
        {"another index register", 0x880280, {}},
        {"another jump register", 0x8802C0, {}},
        {"after one instruction", 0x880300, {0x880004, 0x880006}},
        {"no dispatch", 0x880000, {}},
        {"undecodable", 0x890000, {}},
    };
    // Every failing case yields an empty list rather than an exception.
    for (const Case& c : cases) EXPECT_EQ(derive_scene_state_targets(image, c.handler), c.expected) << c.what;
}

// Slot 0xFFF020 is published at two code addresses and 0xFFF024 at one, while 0xFFF028 is
// published nowhere. Handler 0x890000, which the state-target cases treat as undecodable, gives an
// empty list, not an error.
TEST(RetailBootHandoff, PublicationsAreCodeAddressesAscendingOnce) {
    const Bytes image = read_shapes("scene_flow_shapes");
    EXPECT_EQ(derive_handler_publications(image, 0x880400, 0xFFF020), (U32s{0x880010, 0x880040}));
    EXPECT_EQ(derive_handler_publications(image, 0x880400, 0xFFF024), (U32s{0x880020}));
    EXPECT_EQ(derive_handler_publications(image, 0x880400, 0xFFF028), U32s{});
    EXPECT_EQ(derive_handler_publications(image, 0x890000, 0xFFF020), U32s{});
}

// Only `scene_handler_slot` is set. The other hand-off fields keep their defaults.
std::string menu_row_text(const Bytes& image, std::uint32_t mode_select) {
    BootSceneHandoff handoff;
    handoff.scene_handler_slot = 0xFFF020;
    try {
        return upper_hex_0x(derive_menu_row_slot(image, handoff, mode_select));
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

// The search accepts the row byte 64 bytes before the store but not 66. A row byte that is doubled
// only once is not accepted, and two distinct row bytes are reported as ambiguous.
TEST(RetailBootHandoff, MenuRowSlot) {
    const Bytes image = read_shapes("scene_flow_shapes");
    const std::string not_found = "mode select row-state provenance was not found";
    struct Case {
        const char* what;
        std::uint32_t mode_select;
        std::string expected;
    };
    const Case cases[] = {
        {"row byte doubled twice", 0x880700, "0xFFF200"},
        {"doubled once", 0x880740, not_found},
        {"two row bytes", 0x880780, "mode select has ambiguous row-state provenance"},
        {"short address", 0x8807C0, "0xFFF200"},
        {"64 bytes before the store", 0x880800, "0xFFF200"},
        {"66 bytes before the store", 0x880840, not_found},
        {"the same row byte twice", 0x880880, "0xFFF200"},
        {"no state table", 0x880000, "mode select has no structural state table"},
    };
    for (const Case& c : cases) EXPECT_EQ(menu_row_text(image, c.mode_select), c.expected) << c.what;
}

// The record is filled with the car-select handler under test and the row slot 0xFFF200 that the
// menu-row cases find.
std::string course_select_text(const Bytes& image, std::uint32_t car_select) {
    BootSceneHandoff handoff;
    handoff.scene_handler_slot = 0xFFF020;
    RetailRomData record;
    record.car_select_handler = car_select;
    record.menu_row_slot = 0xFFF200;
    try {
        return upper_hex_0x(derive_course_select_scene_handler(image, handoff, record));
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

// Each car-select address picks a shape whose expected text names the step that fails, or the
// course scene 0x880A00.
TEST(RetailBootHandoff, CourseSelectScene) {
    const Bytes image = read_shapes("scene_flow_shapes");
    const std::string not_found = "course select scene provenance was not found";
    struct Case {
        const char* what;
        std::uint32_t car_select;
        std::string expected;
    };
    // The course scene at 0x880A00 has one private state that reads the row byte; its alternative at
    // 0x880A40 has two (one of them clears the row byte) and is never the answer.
    const Case cases[] = {
        {"course and alternative", 0x881100, "0x880A00"},
        {"the same terminal state twice", 0x881340, "0x880A00"},
        {"private against one other dispatcher", 0x881300, "0x880A00"},
        {"no state table", 0x880000, "car select has no structural state table"},
        {"two terminal states", 0x881140, "car select has ambiguous terminal scene publication states"},
        {"no terminal state", 0x881180, "car select terminal scene publications were not found"},
        {"one initializer list", 0x8811C0, "car select course initializer family was not found"},
        {"one common dispatcher", 0x881200, "car select downstream scene dispatchers were not found"},
        {"two matching dispatchers", 0x881240, "course select scene provenance is structurally ambiguous"},
        {"private state leaves the row alone", 0x881280, not_found},
        {"no private state", 0x8812C0, not_found},
    };
    for (const Case& c : cases) EXPECT_EQ(course_select_text(image, c.car_select), c.expected) << c.what;
}

}  // namespace
