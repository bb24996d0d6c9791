// The SH-2 command dispatch layouts and overlay ranges: on the fixture cartridge and on patched
// copies of it, one row per rule and per bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "retail/retail_rom_data_internal.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/hex_text.hpp"
#include "tests/support/m68k_fixture_code.hpp"
#include "tests/retail/rom_patch.hpp"

namespace {

using namespace tolmo::retail_rom;
using tolmo::MasterCommandDispatchLayout;
using tolmo::Sh2OverlayRange;
using tolmo::SlaveCommandDispatchLayout;
using tolmo::testing::error_text;
using tolmo::testing::upper_hex_0x;
using Bytes = std::vector<std::uint8_t>;
using U32s = std::vector<std::uint32_t>;

using tolmo::testing::copy_bytes;
using tolmo::testing::put16;
using tolmo::testing::put32;

// Returns the cartridge image from the test support code by const reference; rows never edit it
// directly but take copies through patched, so every row starts from the same bytes.
const Bytes& fixture() {
    return tolmo::testing::fixture_image();
}

// A copy of the fixture with `change` applied.
Bytes patched(const std::function<void(Bytes&)>& change) {
    // The copy is taken by value before change runs, so an edit made for one row never leaks into
    // the next row or into fixture().
    Bytes image = fixture();
    change(image);
    return image;
}

// Joins the values with single spaces and no leading or trailing space, for example {0x29020,
// 0x29040} gives "0x29020 0x29040"; an empty list gives an empty string.
std::string hex_list(const U32s& values) {
    std::string text;
    for (const std::uint32_t v : values) text += (text.empty() ? "" : " ") + upper_hex_0x(v);
    return text;
}

// Success and failure become one string: the derived layout is formatted and thrown as a
// runtime_error, so error_text yields either the derivation's own error text or the formatted
// layout, and each row compares a single expected string either way.
std::string master_text(const Bytes& image) {
    return error_text<std::runtime_error>([&] {
        const MasterCommandDispatchLayout m = derive_master_command_dispatch_layout(image);
        // The buffer holds only the fixed prefix; the handler list is appended as a std::string
        // afterwards, so a long table is not limited by this buffer.
        char text[160];
        std::snprintf(text, sizeof text, "start 0x%X poll 0x%X return 0x%X comm 0x%X table 0x%X: ", m.start,
                      m.command_poll, m.return_point, m.comm_literal, m.command_table);
        throw std::runtime_error(text + hex_list(m.handlers));
    });
}

// The same success-as-exception pattern as master_text, with the render loop, its wait exit, its
// callee and the COMM wait added before the handler list.
std::string slave_text(const Bytes& image) {
    return error_text<std::runtime_error>([&] {
        const SlaveCommandDispatchLayout s = derive_slave_command_dispatch_layout(image);
        char text[200];
        std::snprintf(text, sizeof text,
                      "start 0x%X loop 0x%X return 0x%X comm 0x%X table 0x%X render 0x%X 0x%X 0x%X wait 0x%X: ",
                      s.start, s.command_loop, s.return_point, s.comm_literal, s.command_table, s.render_loop,
                      s.render_wait_exit, s.render_callee, s.comm_wait);
        throw std::runtime_error(text + hex_list(s.handlers));
    });
}

// Formats a range as offset, plus sign and length, for example "0x28000+0x100"; shared by the
// transform and raster overlay checks.
std::string range_text(const std::function<Sh2OverlayRange()>& derive) {
    return error_text<std::runtime_error>([&] {
        const Sh2OverlayRange range = derive();
        char text[48];
        std::snprintf(text, sizeof text, "0x%X+0x%X", range.image_offset, range.length);
        throw std::runtime_error(text);
    });
}

std::string transform_text(const Bytes& image) {
    return range_text([&] { return derive_transform_overlay_layout(image); });
}

// Only the handlers of the slave layout are filled in and the other fields keep their defaults, so
// a call tests the raster search against exactly the handler list passed in.
std::string raster_text(const Bytes& image, const U32s& handlers) {
    SlaveCommandDispatchLayout slave;
    slave.handlers = handlers;
    return range_text([&] { return derive_raster_overlay_layout(image, slave); });
}

// The fixture's values (tests/fixtures/cartridge/README.md).
// One handler per command byte up to 0x2F; the unused bytes run the idle handler at 0x29020.
const std::string kMasterHandlers =
    "0x29020 0x29040 0x29974 0x29900 0x29028 0x299B0 0x29928 0x29020 0x29020 0x29020 0x29020 0x29020 0x29020 "
    "0x29020 0x29020 0x29020 0x29020 0x29020 0x29020 0x29020 0x29020 0x29020 0x29020 0x29020 0x29020 0x29020 "
    "0x29020 0x29020 0x29020 0x29020 0x29020 0x29020 0x29AB0 0x2994C 0x29AE4 0x29020 0x29020 0x29B08 0x29914 "
    "0x29B2C 0x29020 0x29020 0x299EC 0x29A28 0x29B58 0x29A64 0x29020 0x29B7C";
// Start, poll and return are image offsets, while comm and table appear 0x2200000 above the
// offsets of the same bytes: the table shown as 0x2229800 is the one patched at kMasterTable,
// 0x29800.
const std::string kMaster =
    "start 0x20000 poll 0x20020 return 0x20034 comm 0x2220038 table 0x2229800: " + kMasterHandlers;
const std::string kSlave =
    "start 0x29404 loop 0x29406 return 0x2941A comm 0x2229424 table 0x2229700 "
    "render 0x29438 0x2944A 0x29460 wait 0x2949E: 0x6009724 0x6009438 0x6009728 0x600973C 0x6009760 "
    "0x6009760 0x6009760 0x6009760 0x600946C";
// The slave handlers as SH-2 addresses; 0x0600946C maps to image offset 0x2946C, kRasterSetup, by
// the 0x06009000 to 0x29000 mapping used for the raster BSR below.
const U32s kSlaveHandlers = {0x06009724, 0x06009438, 0x06009728, 0x0600973C, 0x06009760,
                             0x06009760, 0x06009760, 0x06009760, 0x0600946C};

// Fixture offsets the rows patch.
constexpr std::size_t kMasterStartPc = 0x3E0;
constexpr std::size_t kSlaveStartPc = 0x3E4;
// The long that sets the length of the loaded block; rows overwrite it to move the block's end,
// either to 0x20000 bytes or down to 16 bytes.
constexpr std::size_t kLoadSize = 0x3DC;
constexpr std::size_t kPoll = 0x20020;
constexpr std::size_t kMasterTableLiteral = 0x2003C;
constexpr std::size_t kMasterTable = 0x29800;
constexpr std::size_t kSlaveBootstrap = 0x20080;
// The literal that holds the startup pointer's address, kSlavePointer; the long at kSlavePointer
// is in turn the bootstrap's start target.
constexpr std::size_t kSlavePointerLiteral = 0x20088;
constexpr std::size_t kSlavePointer = 0x29400;
constexpr std::size_t kDispatcher = 0x29406;
constexpr std::size_t kSlaveTable = 0x29700;
constexpr std::size_t kRender = 0x29438;
constexpr std::size_t kCommWait = 0x2949C;
constexpr std::size_t kRasterSetup = 0x2946C;
constexpr std::size_t kTransformCount = 0x20014;
constexpr std::size_t kTransformDestination = 0x20018;

// The raster range is derived from a slave layout, so that layout is derived first and its handler
// list checked before it is passed on.
TEST(RetailSh2Layouts, FixtureLayoutsAndOverlays) {
    EXPECT_EQ(master_text(fixture()), kMaster);
    EXPECT_EQ(slave_text(fixture()), kSlave);
    EXPECT_EQ(transform_text(fixture()), "0x28000+0x100");
    const SlaveCommandDispatchLayout slave = derive_slave_command_dispatch_layout(fixture());
    EXPECT_EQ(slave.handlers, kSlaveHandlers);
    const Sh2OverlayRange raster = derive_raster_overlay_layout(fixture(), slave);
    EXPECT_EQ(raster.image_offset, 0x28800u);
    EXPECT_EQ(raster.length, 8u);
}

TEST(RetailSh2Layouts, MasterRules) {
    const std::string none = "MARS master image has no structural command poll dispatcher";
    struct Case {
        const char* what;
        Bytes image;
        std::string expected;
    };
    const Case cases[] = {
        {"start PC outside the loaded block", patched([](Bytes& i) { put32(i, kMasterStartPc, 0x06010000); }),
         "MARS master start PC is outside the initial-data image"},
        {"start PC too close to the block's end", patched([](Bytes& i) { put32(i, kMasterStartPc, 0x0600FFEA); }),
         none},
        {"BT not back to the poll", patched([](Bytes& i) { put16(i, kPoll + 6, 0x89FA); }), none},
        {"the command read through another register", patched([](Bytes& i) { put16(i, kPoll + 8, 0x8421); }), none},
        {"a table whose first long leaves the block",
         patched([](Bytes& i) { put32(i, kMasterTableLiteral, 0x06009010); }), none},
        {"another loop decides when the first has no table", patched([](Bytes& i) {
             // The first loop's table literal is made to fail, and a copy of the poll loop 0xA000
             // further on (image 0x2A020) is given a literal pointing at the real table, so only
             // the copy qualifies; its return is still 0x14 after its poll, 0x2A034.
             put32(i, kMasterTableLiteral, 0x06009010);
             copy_bytes(i, kPoll, kPoll + 0xA000, 0x20);
             put32(i, kMasterTableLiteral + 0xA000, 0x06009800);
         }),
         "start 0x20000 poll 0x2A020 return 0x2A034 comm 0x222A038 table 0x2229800: " + kMasterHandlers},
        {"two loops with tables", patched([](Bytes& i) { copy_bytes(i, kPoll, kPoll + 0xA000, 0x20); }),
         "MARS master image has ambiguous command poll dispatchers"},
        {"the table ends at an odd handler", patched([](Bytes& i) { put32(i, kMasterTable + 8, 0x06009029); }),
         "start 0x20000 poll 0x20020 return 0x20034 comm 0x2220038 table 0x2229800: 0x29020 0x29040"},
        {"the table ends with the loaded block", patched([](Bytes& i) {
             // The table is moved to the block's last 8 bytes, 0x2FFF8 to 0x30000, so exactly two
             // handlers fit; the long written at 0x30000 must not join the list.
             put32(i, kMasterTableLiteral, 0x0600FFF8);
             put32(i, 0x2FFF8, 0x06009020);
             put32(i, 0x2FFFC, 0x06009040);
             put32(i, 0x30000, 0x06009028);  // past the block: not read
         }),
         "start 0x20000 poll 0x20020 return 0x20034 comm 0x2220038 table 0x222FFF8: 0x29020 0x29040"},
    };
    // Each row names itself through c.what, so a failing expectation shows which rule broke.
    for (const Case& c : cases) EXPECT_EQ(master_text(c.image), c.expected) << c.what;
}

TEST(RetailSh2Layouts, SlaveBootstrapRules) {
    struct Case {
        const char* what;
        Bytes image;
        std::string expected;
    };
    const Case cases[] = {
        {"start PC outside the loaded block", patched([](Bytes& i) { put32(i, kSlaveStartPc, 0x05FFFFFC); }),
         "MARS slave start PC is outside the initial-data image"},
        {"fewer than 8 bytes from the start PC", patched([](Bytes& i) {
             // The block is grown to 0x20000 bytes and the start PC moved to 0x0601FFFA, leaving 6
             // bytes before the block's end, too few for the bootstrap.
             put32(i, kLoadSize, 0x20000);
             put32(i, kSlaveStartPc, 0x0601FFFA);
         }),
         "MARS slave start PC is outside the initial-data image"},
        {"no pointer load", patched([](Bytes& i) { put16(i, kSlaveBootstrap, 0x9101); }),
         "MARS slave bootstrap does not begin with a PC-relative pointer load"},
        {"the pointer not dereferenced", patched([](Bytes& i) { put16(i, kSlaveBootstrap + 2, 0x6222); }),
         "MARS slave bootstrap does not dereference its startup pointer"},
        {"the jump through another register", patched([](Bytes& i) { put16(i, kSlaveBootstrap + 4, 0x412B); }),
         "MARS slave bootstrap does not jump through the loaded startup target"},
        {"the pointer leaves the block", patched([](Bytes& i) { put32(i, kSlavePointerLiteral, 0x06010000); }),
         "SH2 runtime pointer leaves MARS initial-data image"},
        {"the pointer's literal leaves the block", patched([](Bytes& i) {
             // The bootstrap is rewritten at image 0x2FFF0, start PC 0x0600FFF0, so that its
             // pointer load reads a literal past the block's end at 0x30000.
             put32(i, kSlaveStartPc, 0x0600FFF0);
             put16(i, 0x2FFF0, 0xD105);  // its literal at 0x06010008
             put16(i, 0x2FFF2, 0x6212);
             put16(i, 0x2FFF4, 0x422B);
         }),
         "SH2 runtime pointer leaves MARS initial-data image"},
        {"the start target leaves the block", patched([](Bytes& i) { put32(i, kSlavePointer, 0x06010000); }),
         "MARS slave bootstrap target is outside the initial-data image"},
        {"the start target too close to the block's end",
         patched([](Bytes& i) { put32(i, kSlavePointer, 0x0600FFEE); }),
         "MARS slave image has no structural indexed command dispatcher"},
    };
    for (const Case& c : cases) EXPECT_EQ(slave_text(c.image), c.expected) << c.what;
}

TEST(RetailSh2Layouts, SlaveDispatcherRules) {
    const std::string none = "MARS slave image has no structural indexed command dispatcher";
    // BRA words in place of the render loop's forward BRA (kRender + 0xE): back into the handler
    // past the loop's start, back to the loop, and forward.
    constexpr std::uint16_t kBraToHandler = 0xAFF8;
    constexpr std::uint16_t kBraToLoop = 0xAFF7;
    constexpr std::uint16_t kBraForward = 0xA000;
    // A second MOV.L @(4,PC),R3 / JMP @R3 whose literal holds the render callee, at offset `at`.
    const auto second_jump = [](Bytes& image, std::size_t at) {
        put16(image, at, 0xD301);
        put16(image, at + 2, 0x432B);
        put32(image, ((at + 4) & ~std::size_t{3}) + 4, 0x06009460);
    };
    struct Case {
        const char* what;
        Bytes image;
        std::string expected;
    };
    const Case cases[] = {
        {"other registers", patched([](Bytes& i) {
             // Rewrites of dispatcher words that use other registers; the expected result is the
             // unchanged kSlave, so register numbers are not part of the match.
             put16(i, kDispatcher, 0xD307);
             put16(i, kDispatcher + 2, 0x6030);
             put16(i, kDispatcher + 8, 0x6503);
             put16(i, kDispatcher + 12, 0x4508);
             put16(i, kDispatcher + 14, 0x005E);
         }),
         kSlave},
        {"a one-entry table", patched([](Bytes& i) { put32(i, kSlaveTable, 0x06009704); }), none},
        {"an entry outside the block", patched([](Bytes& i) { put32(i, kSlaveTable + 8, 0x06010000); }), none},
        {"an odd entry", patched([](Bytes& i) { put32(i, kSlaveTable + 8, 0x0600946D); }), none},
        {"a second jump pair at +506", patched([&](Bytes& i) { second_jump(i, kRender + 506); }), none},
        {"a second jump pair at +508", patched([&](Bytes& i) { second_jump(i, kRender + 508); }), kSlave},
        {"a jump to code below the handler", patched([](Bytes& i) { put32(i, 0x2945C, 0x06009434); }), none},
        {"a second backward BRA target", patched([&](Bytes& i) { put16(i, kRender + 0xE, kBraToHandler); }), none},
        {"the same backward BRA target twice", patched([&](Bytes& i) { put16(i, kRender + 0xE, kBraToLoop); }), kSlave},
        {"a forward BRA", patched([&](Bytes& i) { put16(i, kRender + 0xE, kBraForward); }), kSlave},
        {"no TST #imm,R0 before the BT", patched([](Bytes& i) { put16(i, kRender + 4, 0xC901); }), none},
        {"two COMM wait routines", patched([](Bytes& i) { copy_bytes(i, kCommWait, kCommWait + 0x1000, 0x10); }), none},
        {"a COMM wait routine of another COMM word", patched([](Bytes& i) { put32(i, kCommWait + 0xC, 0x20004026); }),
         none},
        {"a second dispatcher", patched([](Bytes& i) {
             // The dispatcher, its table and handlers again 0x1000 further on; one COMM wait serves both.
             copy_bytes(i, kSlavePointer, kSlavePointer + 0x1000, kCommWait - kSlavePointer);
             // The table is copied with the idle handler that follows it, then its first two
             // entries are pointed at the copied handlers 0x1000 further on, so both dispatchers
             // are complete and the result is ambiguous.
             copy_bytes(i, kSlaveTable, kSlaveTable + 0x1000, 0x28);  // the table and the idle handler
             put32(i, kSlaveTable + 0x1000, 0x0600A724);
             put32(i, kSlaveTable + 0x1004, 0x0600A438);
             put32(i, 0x2A45C, 0x0600A460);  // its render handler's callee
         }),
         "MARS slave image has ambiguous indexed command dispatchers"},
    };
    for (const Case& c : cases) EXPECT_EQ(slave_text(c.image), c.expected) << c.what;
}

TEST(RetailSh2Layouts, OverlayRules) {
    struct Case {
        const char* what;
        Bytes image;
        std::string expected;
    };
    const std::string transform_none = "transform overlay copy flow was not found";
    // Each row patches the fixture's copy flow; the fixture copies 0x40 longs, giving the length
    // 0x100.
    const Case transforms[] = {
        {"another destination", patched([](Bytes& i) { put32(i, kTransformDestination, 0xC0000004); }), transform_none},
        {"count 0", patched([](Bytes& i) { put16(i, kTransformCount, 0); }), transform_none},
        {"longs up to the block's end", patched([](Bytes& i) { put16(i, kTransformCount, 0x2000); }), "0x28000+0x8000"},
        {"one long past the block's end", patched([](Bytes& i) { put16(i, kTransformCount, 0x2001); }), transform_none},
        {"the same copy twice", patched([](Bytes& i) { copy_bytes(i, 0x20000, 0x2A000, 0x20); }), "0x28000+0x100"},
        {"another count elsewhere", patched([](Bytes& i) {
             // A duplicate of the copy flow at 0x2A000 whose count, at 0x2A014, is 0x41 instead of
             // 0x40, so the two flows describe different ranges.
             copy_bytes(i, 0x20000, 0x2A000, 0x20);
             put16(i, 0x2A014, 0x41);
         }),
         "transform overlay copy flow is structurally ambiguous"},
        {"a load block under 18 bytes", patched([](Bytes& i) { put32(i, kLoadSize, 16); }), transform_none},
    };
    for (const Case& c : transforms) EXPECT_EQ(transform_text(c.image), c.expected) << c.what;

    // The raster copy is called from the first 256 bytes of a handler: its BSR sits at
    // kRasterSetup + 2.
    const std::uint32_t bsr = 0x06009000 + (kRasterSetup + 2 - 0x29000);
    const std::string raster_none = "raster overlay copy flow was not found";
    EXPECT_EQ(raster_text(fixture(), kSlaveHandlers), "0x28800+0x8");
    EXPECT_EQ(raster_text(fixture(), {bsr - 254}), "0x28800+0x8");
    EXPECT_EQ(raster_text(fixture(), {bsr - 256}), raster_none);
    EXPECT_EQ(raster_text(fixture(), {}), raster_none);
    EXPECT_EQ(raster_text(fixture(), {0x06010000, 0x0600946C}), "0x28800+0x8");  // outside entries skipped
    // A second handler calling its own copy: the same range is one, another is ambiguous.
    Bytes twice = fixture();
    // The raster setup and its copy routine, 0x30 bytes, duplicated 0x1000 further on, where the
    // handler 0x0600A46C reaches it.
    copy_bytes(twice, kRasterSetup, kRasterSetup + 0x1000, 0x30);
    EXPECT_EQ(raster_text(twice, {0x0600946C, 0x0600A46C}), "0x28800+0x8");
    // This changes a word of the duplicated routine so that the second handler's copy no longer
    // matches the first.
    put16(twice, kRasterSetup + 0x1000 + 0x24, 3);
    EXPECT_EQ(raster_text(twice, {0x0600946C, 0x0600A46C}), "raster overlay copy flow is structurally ambiguous");
    // A copy routine that branches on instead of returning is not the raster copy.
    Bytes no_return = fixture();
    put16(no_return, 0x2948C, 0xA000);
    EXPECT_EQ(raster_text(no_return, kSlaveHandlers), raster_none);
}

}  // namespace
