// The ROM-data record: the parse's frame on the fixture cartridge, the bounded readers, the
// exactly-one collector and the three queries over hand-built records.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "retail/retail_rom_data.hpp"
#include "retail/retail_rom_data_internal.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/m68k_fixture_code.hpp"

namespace {

using namespace tolmo::retail_rom;
using tolmo::RetailRomData;
using tolmo::testing::error_text;

// Reads the fixture cartridge once, on the first call, and hands every test the same vector by
// reference.
const std::vector<std::uint8_t>& fixture() {
    static const std::vector<std::uint8_t> image = tolmo::testing::read_fixture_cartridge();
    return image;
}

TEST(RetailRomRecord, FixtureFillsTheVintAndBootMembersFirst) {
    // The values the fixture's sources put there (tests/fixtures/cartridge/README.md).
    RetailRomData record;
    // The VINT step runs on an empty record before the boot step, matching the parse's order.
    parse_vint_steps(fixture(), record);
    EXPECT_EQ(record.initial_ssp, 0x00FFFF00u);
    EXPECT_EQ(record.vint_state_slot, 0xFFF000u);
    EXPECT_EQ(record.frame_counter_slot, 0xFFF004u);
    EXPECT_EQ(record.vint_handlers[0], 0x888200u);
    EXPECT_EQ(record.vint_handlers[1], 0x888202u);
    // Entries 2 through 21 all repeat entry 0's handler, so the handler table the step reads holds
    // 22 longs.
    for (std::size_t i = 2; i < 22; ++i) EXPECT_EQ(record.vint_handlers[i], 0x888200u) << i;
    EXPECT_EQ(record.vint_wait_command, 4u);
    EXPECT_EQ(record.vint_persistent_command, 8u);

    // The boot step fills the record's boot members but returns the hand-off PC in the handoff
    // instead of storing it.
    const tolmo::BootSceneHandoff handoff = parse_boot_step(fixture(), record);
    EXPECT_EQ(record.boot_handler, 0x889000u);
    EXPECT_EQ(record.scene_handler_slot, 0xFFF020u);
    EXPECT_EQ(record.vdp_register1_shadow_slot, 0xFFF010u);
    // The expected VDP register table is the 24 raw bytes at image offset 0x8480.
    const std::vector<std::uint8_t> boot_table(fixture().begin() + 0x8480, fixture().begin() + 0x8480 + 24);
    EXPECT_EQ(record.boot_vdp_registers, boot_table);
    EXPECT_EQ(handoff.handoff_pc, 0x880512u);
    EXPECT_EQ(record.boot_handoff_pc, 0u);  // copied only once the scheduler slot is known

    // The whole parse copies it beside the scheduler slot.
    EXPECT_EQ(RetailRomData::parse(fixture()).boot_handoff_pc, 0x880512u);
}

// A 5-byte image, so every read must fit within offsets 0 to 4.
TEST(RetailRomRecord, ReadsPastTheImageFail) {
    const std::vector<std::uint8_t> bytes{0x12, 0x34, 0x56, 0x78, 0x9A};
    const Image image(bytes);
    // A 16-bit read at 3 takes bytes 3 and 4, the last two; at 4 it would need byte 5 and fails.
    EXPECT_EQ(read_be16(image, 3), 0x789Au);
    EXPECT_EQ(read_be32(image, 1), 0x3456789Au);
    EXPECT_EQ(read_u8(image, 4), 0x9Au);
    const std::string past = kReadPastImage;
    EXPECT_EQ(error_text<std::runtime_error>([&] { read_be16(image, 4); }), past);
    EXPECT_EQ(error_text<std::runtime_error>([&] { read_be32(image, 2); }), past);
    EXPECT_EQ(error_text<std::runtime_error>([&] { read_u8(image, 5); }), past);
    EXPECT_EQ(error_text<std::runtime_error>([&] { read_be32(image, 6); }), past);
    // Here offset plus 4 overflows 64 bits, and the read must still report a read past the image
    // rather than wrap to a small offset.
    EXPECT_EQ(error_text<std::runtime_error>([&] { read_be32(image, ~std::uint64_t{0} - 1); }), past);

    // The parse's first read: an image under 4 bytes has no reset stack pointer.
    for (std::size_t size = 0; size < 4; ++size) {
        const std::vector<std::uint8_t> tiny(size, 0);
        // Sizes 0 to 3 all fail with the same past-image text, since the first read is a 32-bit
        // read at offset 0.
        EXPECT_EQ(error_text<std::runtime_error>([&] { RetailRomData::parse(tiny); }), past) << size;
    }
}

TEST(RetailRomRecord, OneMatchCollectorAcceptsTheSameValueAndRefusesAnother) {
    // The first message is raised when a second, different value is offered; the second is raised
    // when take finds nothing.
    UniqueMatch<std::uint32_t> match("thing is structurally ambiguous", "thing was not found");
    // Taking before any offer throws the not-found message.
    EXPECT_EQ(error_text<std::runtime_error>([&] { match.take(); }), "thing was not found");
    match.offer(7);
    // Offering a value equal to the held one is no conflict, so the collector keeps 7.
    match.offer(7);
    EXPECT_EQ(match.take(), 7u);
    EXPECT_EQ(error_text<std::runtime_error>([&] { match.offer(8); }), "thing is structurally ambiguous");

    UniqueMatch<std::vector<std::uint8_t>> tables("tables are ambiguous", "no table");
    tables.offer({1, 2, 3});
    tables.offer({1, 2, 3});
    // Vectors match only as whole values: a shorter table and one with a different last byte are
    // both refused.
    EXPECT_EQ(error_text<std::runtime_error>([&] { tables.offer({1, 2}); }), "tables are ambiguous");
    EXPECT_EQ(error_text<std::runtime_error>([&] { tables.offer({1, 2, 4}); }), "tables are ambiguous");
}

TEST(RetailRomRecord, AddressConventions) {
    const std::vector<std::uint8_t> bytes(0x100, 0);
    struct Case {
        std::uint64_t address;
        bool code;
    };
    // An address counts as code only if it is even, at or above 0x880000, and its word lies inside
    // the image. With 0x100 bytes, 0x8800FE is the last word and 0x880100 is past the end.
    for (const Case& c : {Case{0x880000, true}, Case{0x8800FE, true}, Case{0x880100, false}, Case{0x880001, false},
                          Case{0x87FFFE, false}, Case{0x0000FE, false}})
        EXPECT_EQ(is_code_address(bytes, c.address), c.code) << std::hex << c.address;
    // Work RAM spans 0xFF0000 through 0xFFFFFF, with both ends included.
    EXPECT_TRUE(is_work_ram(0xFF0000));
    EXPECT_TRUE(is_work_ram(0xFFFFFF));
    EXPECT_FALSE(is_work_ram(0xFEFFFF));
    EXPECT_FALSE(is_work_ram(0xFFFFF000));  // a short address before masking

    // The bulk copy's mapping of data addresses to image offsets.
    struct Mapping {
        std::uint32_t address;
        std::uint32_t offset;
    };
    // 0x00888400 lands on 0x8400, 0x00812000 and 0x00012000 both land on 0x12000, 0xFF8FFFFF on
    // 0x7FFFF, and 0x00900000 on 0x100000.
    for (const Mapping& m : {Mapping{0x00888400, 0x8400}, Mapping{0xFF8FFFFF, 0x7FFFF}, Mapping{0x00900000, 0x100000},
                             Mapping{0x00812000, 0x12000}, Mapping{0x00012000, 0x12000}})
        EXPECT_EQ(data_address_image_offset(m.address), m.offset) << std::hex << m.address;
}

TEST(RetailRomRecord, SceneNamesTakeTheFirstMemberThatMatches) {
    RetailRomData record;
    // Each named member gets its own address, and the two lists reuse some of them so the lookup
    // order shows.
    record.boot_handler = 0x881000;
    record.logos_handler = 0x881100;
    record.demo_reset_handler = 0x881200;
    record.title_attract_handler = 0x881300;
    record.mode_select_handler = 0x881400;
    record.camera_state_dispatch_handler = 0x881500;
    record.car_select_handler = 0x881600;
    record.course_select_handler = 0x881700;
    record.race_init_handler = 0x881800;
    record.race_handlers = {0x882000, 0x881800, 0x881000};
    record.scene_handlers = {0x881000, 0x883000, 0x882000};
    struct Case {
        std::uint32_t pc;
        const char* name;
    };
    // 0x881000 is in both lists but named boot_init, 0x881800 is in the race list but named
    // race_init, and 0x882000 is in both lists but named race: named members come first, then the
    // race list, then the scene list.
    for (const Case& c :
         {Case{0, "none"}, Case{0x881000, "boot_init"}, Case{0x881100, "logos"}, Case{0x881200, "demo_reset"},
          Case{0x881300, "demo_32x"}, Case{0x881400, "mode_select"}, Case{0x881500, "camera_state_dispatch"},
          Case{0x881600, "car_select"}, Case{0x881700, "course_select"}, Case{0x881800, "race_init"},
          Case{0x882000, "race"}, Case{0x883000, "scene_handler"}, Case{0x884000, "unknown_native_handler"}})
        EXPECT_STREQ(record.scene_name(c.pc), c.name) << std::hex << c.pc;

    // Two members on one address: the earlier test names it. Members left 0 never match.
    record.car_select_handler = record.logos_handler;
    // Logos is tested before car select, so the shared address is named logos.
    EXPECT_STREQ(record.scene_name(0x881100), "logos");
    const RetailRomData empty;
    // In an empty record every member is 0, yet pc 0 is still named none, ahead of any member
    // test.
    EXPECT_STREQ(empty.scene_name(0), "none");
    // An empty record names any nonzero pc unknown_native_handler.
    EXPECT_STREQ(empty.scene_name(0x881000), "unknown_native_handler");
}

TEST(RetailRomRecord, RaceAndTitleAttractQueries) {
    RetailRomData record;
    EXPECT_FALSE(record.is_title_attract_scene_handler(0));  // an unset member is no handler
    EXPECT_FALSE(record.is_race_scene_handler(0));
    record.title_attract_handler = 0x881300;
    // Race membership is checked against the whole list, so the second entry matches as well as
    // the first.
    record.race_handlers = {0x882000, 0x882100};
    EXPECT_TRUE(record.is_title_attract_scene_handler(0x881300));
    EXPECT_FALSE(record.is_title_attract_scene_handler(0x882000));
    EXPECT_TRUE(record.is_race_scene_handler(0x882100));
    EXPECT_FALSE(record.is_race_scene_handler(0x881300));
}

}  // namespace
