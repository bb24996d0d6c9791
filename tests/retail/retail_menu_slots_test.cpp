// The front end's Work-RAM slots and scenes: the fixture's values (tests/fixtures/cartridge/README.md)
// through the parse's steps, then each search over small scenes written into free space of the image.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "retail/retail_rom_data_internal.hpp"
#include "tests/retail/rom_patch.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/hex_text.hpp"

namespace {

using namespace tolmo::retail_rom;
using namespace tolmo::testing;
using tolmo::RetailRomData;
using Words = std::vector<std::uint16_t>;
using U32s = std::vector<std::uint32_t>;

// These are the handler addresses the fixture's scene steps are expected to yield. kCamera and
// kCar also serve as the published immediates in the scene tests.
constexpr std::uint32_t kTitle = 0x8890C0, kMode = 0x889180, kCamera = 0x889280, kCar = 0x889300;
constexpr std::uint32_t kCourse = 0x889400;
// The short-address builders take only the low word, such as 0xF0B0 for kRow. The cases expect the
// searches to report the full Work-RAM address for those forms.
constexpr std::uint32_t kRow = 0xFFF0B0, kOptionState = 0xFFF0C2, kDifficulty = 0xFFF0C0;
constexpr std::uint32_t kTransmission = 0xFFF0D0;
// With kStride this leaves room for (0x10000 - 0xA000) / 0x80 = 192 scenes.
constexpr std::size_t kFree = 0xA000;  // zero up to 0x10000
// A stride of 0x80 bytes is 64 words, so each scene must stay within 64 words or it would
// overwrite the next one.
constexpr std::size_t kStride = 0x80;  // one scene per stride

// Instruction words.
Words cat(std::initializer_list<Words> parts) {
    Words all;
    // Parts are appended in the order given, so each scene reads as one straight instruction
    // sequence.
    for (const Words& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}
const Words kRts{0x4E75};
Words abs_l(std::uint32_t address) {
    // The high word comes first, matching the order in which put_scenes writes consecutive words.
    return {high(address), low(address)};
}
Words btst6_l(std::uint32_t a) {
    // The second word selects bit 6; the "another bit" attract case puts 5 there and expects no
    // match.
    return cat({{0x0839, 0x0006}, abs_l(a)});
}
Words btst6_w(std::uint16_t a) {
    return {0x0838, 0x0006, a};
}
Words tst_b_l(std::uint32_t a) {
    return cat({{0x4A39}, abs_l(a)});
}
Words tst_w_l(std::uint32_t a) {
    return cat({{0x4A79}, abs_l(a)});
}
const Words kBeqOverNop{0x6702, 0x4E71};  // BEQ.S over one NOP: a branch right after a test
Words clr_b_l(std::uint32_t a) {
    return cat({{0x4239}, abs_l(a)});
}
Words clr_b_w(std::uint16_t a) {
    return {0x4238, a};
}
// MOVE.B abs.L,Dn and MOVE.W Dn,abs.L; the short forms.
Words move_b_to_d(std::uint32_t a, unsigned n) {
    // The register number goes into bits 9..11 of the first word, so n = 2 ORs in 0x400.
    return cat({{static_cast<std::uint16_t>(0x1039 | n << 9)}, abs_l(a)});
}
Words move_w_from_d(unsigned n, std::uint32_t a) {
    // Here the register number sits in the low bits of the first word instead.
    return cat({{static_cast<std::uint16_t>(0x33C0 | n)}, abs_l(a)});
}
Words move_b_to_d_w(std::uint16_t a, unsigned n) {
    return {static_cast<std::uint16_t>(0x1038 | n << 9), a};
}
Words move_w_from_d_w(unsigned n, std::uint16_t a) {
    return {static_cast<std::uint16_t>(0x31C0 | n), a};
}
// MOVE.B abs.L,abs.L and MOVE.B abs.W,abs.W.
Words move_b_l(std::uint32_t from, std::uint32_t to) {
    return cat({{0x13F9}, abs_l(from), abs_l(to)});
}
Words move_b_w(std::uint16_t from, std::uint16_t to) {
    return {0x11F8, from, to};
}
// MOVE.L #value into the scene-handler slot, long and short destination.
Words publish(std::uint32_t value) {
    // The destination 0xFFF020 matches menu_record's scene_handler_slot; publish_w encodes only
    // its low word, 0xF020.
    return cat({{0x23FC}, abs_l(value), abs_l(0xFFF020)});
}
Words publish_w(std::uint32_t value) {
    return cat({{0x21FC}, abs_l(value), {0xF020}});
}
const Words kNop{0x4E71};

// Writes each scene at kFree + i * kStride of a fixture copy; returns their addresses.
U32s put_scenes(Bytes& image, const std::vector<Words>& scenes) {
    U32s addresses;
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        // Each scene restarts at its own stride boundary, so a shorter scene leaves zero words
        // after it up to the next.
        std::size_t at = kFree + i * kStride;
        for (const std::uint16_t word : scenes[i]) {
            put16(image, at, word);
            at += 2;
        }
        // The address reported for a scene is its image offset plus 0x880000, such as 0x88A000 for
        // the first.
        addresses.push_back(0x880000 + static_cast<std::uint32_t>(kFree + i * kStride));
    }
    return addresses;
}

// The record as the parse has it before the menu searches.
RetailRomData menu_record() {
    // Only these four slots are filled, as the parse would have them before the menu searches; the
    // tests then set scene_handlers themselves.
    RetailRomData record;
    record.scene_handler_slot = 0xFFF020;
    record.menu_row_slot = kRow;
    record.menu_option_state_slot = kOptionState;
    record.transmission_slot = kTransmission;
    return record;
}

using Search = std::uint32_t (*)(Image, const RetailRomData&);

// The search over the given scenes (only these are the record's scene handlers): its value or text.
std::string search_scenes(Search search, const std::vector<Words>& scenes) {
    // Each call works on its own image, so scenes written for one case never reach another.
    Bytes image = fixture_image();
    RetailRomData record = menu_record();
    record.scene_handlers = put_scenes(image, scenes);
    try {
        // Success and failure both become strings, so one expected string per case covers a found
        // address and the error text alike.
        return upper_hex_0x(search(image, record));
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

struct Case {
    const char* what;
    std::vector<Words> scenes;
    std::string expected;
};

TEST(RetailMenuSlots, FixtureThroughTheParseSteps) {
    const Bytes& image = fixture_image();
    RetailRomData record;
    parse_vint_steps(image, record);
    // The boot step's handoff feeds both later steps, so the steps must run in this order.
    const tolmo::BootSceneHandoff handoff = parse_boot_step(image, record);
    parse_entry_point_steps(image, handoff, record);
    parse_scene_steps(image, handoff, record);
    EXPECT_EQ(record.attract_input_slot, 0xFFF0A0u);
    EXPECT_EQ(record.attract_exit_slot, 0xFFF0A2u);
    EXPECT_EQ(record.menu_row_slot, kRow);
    EXPECT_EQ(record.menu_option_state_slot, kOptionState);
    EXPECT_EQ(record.camera_state_dispatch_handler, kCamera);
    EXPECT_EQ(record.difficulty_slot, kDifficulty);
    EXPECT_EQ(record.transmission_slot, kTransmission);
    EXPECT_EQ(record.car_select_handler, kCar);
    EXPECT_EQ(record.course_select_handler, kCourse);
    EXPECT_EQ(record.title_attract_handler, kTitle);
    EXPECT_EQ(record.mode_select_handler, kMode);
    EXPECT_STREQ(record.scene_name(kCamera), "camera_state_dispatch");
    EXPECT_STREQ(record.scene_name(kCar), "car_select");
    EXPECT_STREQ(record.scene_name(kCourse), "course_select");

    // The parse runs the same steps, then the SH-2 layouts.
    const RetailRomData parsed = RetailRomData::parse(image);
    EXPECT_EQ(parsed.menu_option_state_slot, kOptionState);
    EXPECT_EQ(parsed.car_select_handler, kCar);
    EXPECT_EQ(parsed.course_select_handler, kCourse);
}

TEST(RetailMenuSlots, TitleAttractInputSlots) {
    // This is the accepted shape: a bit-6 test of the input byte and a branch, then a byte test of
    // the exit byte and a branch.
    const Words input_then_exit = cat({btst6_l(0xFFF0A0), kBeqOverNop, tst_b_l(0xFFF0A2), kBeqOverNop, kRts});
    const Words other_pair = cat({btst6_l(0xFFF0A4), kBeqOverNop, tst_b_l(0xFFF0A6), kBeqOverNop, kRts});
    const Words undecodable{0xFFFF};
    struct AttractCase {
        const char* what;
        std::vector<Words> targets;
        std::pair<std::uint32_t, std::uint32_t> expected;
    };
    // A result of {0, 0} shows the search clears both slots when no single pair is found, which
    // the 0x1234 preset below makes visible.
    const std::pair<std::uint32_t, std::uint32_t> none{0, 0}, found{0xFFF0A0, 0xFFF0A2};
    // Taken together, these cases require the input test before the exit test, a byte-sized exit
    // test followed by a branch, and a nonzero exit address. Unrelated instructions may come
    // between the two tests, the same pair may repeat, an undecodable target is skipped, and any
    // different pair anywhere leaves no result.
    const std::vector<AttractCase> cases{
        {"input then exit", {input_then_exit}, found},
        {"exit before input", {cat({tst_b_l(0xFFF0A2), kBeqOverNop, btst6_l(0xFFF0A0), kBeqOverNop, kRts})}, none},
        {"other instructions between",
         {cat({btst6_l(0xFFF0A0), kBeqOverNop, tst_b_l(0xFFF0A8), kNop, tst_b_l(0xFFF0A2), kBeqOverNop, kRts})},
         found},
        {"short input address", {cat({btst6_w(0xF0A0), kBeqOverNop, tst_b_l(0xFFF0A2), kBeqOverNop, kRts})}, found},
        {"another bit",
         {cat({{0x0839, 0x0005}, abs_l(0xFFF0A0), kBeqOverNop, tst_b_l(0xFFF0A2), kBeqOverNop, kRts})},
         none},
        {"exit tested as a word", {cat({btst6_l(0xFFF0A0), kBeqOverNop, tst_w_l(0xFFF0A2), kBeqOverNop, kRts})}, none},
        {"no branch after the exit test", {cat({btst6_l(0xFFF0A0), kBeqOverNop, tst_b_l(0xFFF0A2), kRts})}, none},
        {"exit at address 0", {cat({btst6_l(0xFFF0A0), kBeqOverNop, tst_b_l(0), kBeqOverNop, kRts})}, none},
        {"the same pair twice", {input_then_exit, input_then_exit}, found},
        {"a second pair", {input_then_exit, other_pair}, none},
        {"a second pair ends the search", {input_then_exit, other_pair, input_then_exit}, none},
        {"an undecodable target is skipped", {undecodable, input_then_exit}, found},
        {"no targets", {}, none},
    };
    for (const AttractCase& c : cases) {
        Bytes image = fixture_image();
        // The targets go straight to the search rather than through record.scene_handlers.
        const U32s targets = put_scenes(image, c.targets);
        RetailRomData record;
        record.attract_input_slot = record.attract_exit_slot = 0x1234;  // overwritten either way
        find_title_attract_input_slots(image, targets, record);
        EXPECT_EQ(std::pair(record.attract_input_slot, record.attract_exit_slot), c.expected) << c.what;
    }
}

TEST(RetailMenuSlots, OptionStateSlot) {
    const std::string none = "menu option-state provenance was not found";
    // This is the accepted shape: clear the row byte, load the difficulty byte into a data
    // register, and in the very next instruction store that register's word into the option-state
    // slot.
    const Words options = cat({clr_b_l(kRow), move_b_to_d(kDifficulty, 2), move_w_from_d(2, kOptionState), kRts});
    // A match needs the row clear first, the same register in both moves, the two moves adjacent,
    // a Work-RAM source and a destination other than the row. The same slot found in two scenes is
    // one answer, while two different slots are ambiguous.
    const std::vector<Case> cases{
        {"the options scene", {options}, "0xFFF0C2"},
        {"no scenes", {}, none},
        {"without clearing the row", {cat({move_b_to_d(kDifficulty, 2), move_w_from_d(2, kOptionState), kRts})}, none},
        {"row cleared by its short address",
         {cat({clr_b_w(0xF0B0), move_b_to_d(kDifficulty, 2), move_w_from_d(2, kOptionState), kRts})},
         "0xFFF0C2"},
        {"short pair", {cat({clr_b_l(kRow), move_b_to_d_w(0xF0C0, 3), move_w_from_d_w(3, 0xF0C2), kRts})}, "0xFFF0C2"},
        {"two registers",
         {cat({clr_b_l(kRow), move_b_to_d(kDifficulty, 2), move_w_from_d(3, kOptionState), kRts})},
         none},
        {"not consecutive",
         {cat({clr_b_l(kRow), move_b_to_d(kDifficulty, 2), kNop, move_w_from_d(2, kOptionState), kRts})},
         none},
        {"into the row", {cat({clr_b_l(kRow), move_b_to_d(kDifficulty, 2), move_w_from_d(2, kRow), kRts})}, none},
        {"from outside Work RAM",
         {cat({clr_b_l(kRow), move_b_to_d(0xA10003, 2), move_w_from_d(2, kOptionState), kRts})},
         none},
        {"two scenes, one slot", {options, options}, "0xFFF0C2"},
        {"two slots",
         {options, cat({clr_b_l(kRow), move_b_to_d(kDifficulty, 2), move_w_from_d(2, 0xFFF0C6), kRts})},
         "menu option-state provenance is structurally ambiguous"},
    };
    for (const Case& c : cases) EXPECT_EQ(search_scenes(find_menu_option_state_slot, c.scenes), c.expected) << c.what;
}

TEST(RetailMenuSlots, CameraStateDispatchHandler) {
    const std::string none = "menu option scene provenance was not found";
    // Only the write into the option-state slot marks a scene as the one whose publication counts.
    const Words writes_state = move_w_from_d(2, kOptionState);
    // Any immediate counts, even 0x1234. Repeats of one value are one answer, two different values
    // in one scene are not found, and different values across scenes are ambiguous.
    const std::vector<Case> cases{
        {"one publication", {cat({writes_state, publish(0x889280), kRts})}, "0x889280"},
        {"any immediate counts", {cat({writes_state, publish(0x1234), kRts})}, "0x1234"},
        {"short slot address", {cat({writes_state, publish_w(0x889280), kRts})}, "0x889280"},
        {"short state address", {cat({move_w_from_d_w(2, 0xF0C2), publish(0x889280), kRts})}, "0x889280"},
        {"the same one twice", {cat({writes_state, publish(0x889280), publish(0x889280), kRts})}, "0x889280"},
        {"two different", {cat({writes_state, publish(0x889280), publish(0x889300), kRts})}, none},
        {"no publication", {cat({writes_state, kRts})}, none},
        {"without writing the state", {cat({publish(0x889280), kRts})}, none},
        {"two scenes, one handler",
         {cat({writes_state, publish(0x889280), kRts}), cat({writes_state, publish(0x889280), kRts})},
         "0x889280"},
        {"two handlers",
         {cat({writes_state, publish(0x889280), kRts}), cat({writes_state, publish(0x889300), kRts})},
         "menu option scene provenance is structurally ambiguous"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(search_scenes(find_camera_state_dispatch_handler, c.scenes), c.expected) << c.what;
}

TEST(RetailMenuSlots, DifficultySlot) {
    const std::string none = "difficulty provenance was not found";
    const Words pair = cat({move_b_to_d(kDifficulty, 2), move_w_from_d(2, kOptionState), kRts});
    // Unlike the option-state search, no row clear is needed: just the adjacent byte load and word
    // store through one register into kOptionState.
    const std::vector<Case> cases{
        {"the pair", {pair}, "0xFFF0C0"},
        {"no row clearing needed", {cat({kNop, pair})}, "0xFFF0C0"},
        {"short pair", {cat({move_b_to_d_w(0xF0C0, 1), move_w_from_d_w(1, 0xF0C2), kRts})}, "0xFFF0C0"},
        {"two registers", {cat({move_b_to_d(kDifficulty, 2), move_w_from_d(1, kOptionState), kRts})}, none},
        {"another word", {cat({move_b_to_d(kDifficulty, 2), move_w_from_d(2, 0xFFF0C6), kRts})}, none},
        {"from outside Work RAM", {cat({move_b_to_d(0xA10003, 2), move_w_from_d(2, kOptionState), kRts})}, none},
        {"a one-instruction scene", {kRts}, none},
        {"two scenes, one slot", {pair, pair}, "0xFFF0C0"},
        {"two slots",
         {pair, cat({move_b_to_d(0xFFF0C8, 2), move_w_from_d(2, kOptionState), kRts})},
         "difficulty provenance is structurally ambiguous"},
    };
    for (const Case& c : cases) EXPECT_EQ(search_scenes(find_difficulty_slot, c.scenes), c.expected) << c.what;
}

TEST(RetailMenuSlots, TransmissionSlot) {
    const std::string none = "transmission provenance was not found";
    // This is the accepted shape: copy the transmission byte into 0xFFF0D2, then in the very next
    // instruction copy 0xFFF0D4 into the row byte, all within Work RAM.
    const Words pair = cat({move_b_l(kTransmission, 0xFFF0D2), move_b_l(0xFFF0D4, kRow), kRts});
    // Each of the four addresses is checked. A second copy into a byte other than the row, any
    // address outside Work RAM, or an instruction between the copies all give no result.
    const std::vector<Case> cases{
        {"the pair", {pair}, "0xFFF0D0"},
        {"short addresses", {cat({move_b_w(0xF0D0, 0xF0D2), move_b_w(0xF0D4, 0xF0B0), kRts})}, "0xFFF0D0"},
        {"second into another byte",
         {cat({move_b_l(kTransmission, 0xFFF0D2), move_b_l(0xFFF0D4, 0xFFF0B2), kRts})},
         none},
        {"first from outside Work RAM", {cat({move_b_l(0xA10003, 0xFFF0D2), move_b_l(0xFFF0D4, kRow), kRts})}, none},
        {"first into outside Work RAM",
         {cat({move_b_l(kTransmission, 0xA10003), move_b_l(0xFFF0D4, kRow), kRts})},
         none},
        {"second from outside Work RAM",
         {cat({move_b_l(kTransmission, 0xFFF0D2), move_b_l(0xA10003, kRow), kRts})},
         none},
        {"not consecutive", {cat({move_b_l(kTransmission, 0xFFF0D2), kNop, move_b_l(0xFFF0D4, kRow), kRts})}, none},
        {"two scenes, one slot", {pair, pair}, "0xFFF0D0"},
        {"two slots",
         {pair, cat({move_b_l(0xFFF0D6, 0xFFF0D2), move_b_l(0xFFF0D4, kRow), kRts})},
         "transmission provenance is structurally ambiguous"},
    };
    for (const Case& c : cases) EXPECT_EQ(search_scenes(find_transmission_slot, c.scenes), c.expected) << c.what;
}

TEST(RetailMenuSlots, CarSelectHandler) {
    const std::string none = "transmission scene provenance was not found";
    // The marker is a memory-to-memory byte copy out of the transmission slot; a load of the same
    // byte into a register is not accepted.
    const Words reads = move_b_l(kTransmission, 0xFFF0D2);
    // These follow the same rule as the camera handler: one distinct published value per scene,
    // with distinct values across scenes ambiguous.
    const std::vector<Case> cases{
        {"one publication", {cat({reads, publish(0x889300), kRts})}, "0x889300"},
        {"short source", {cat({move_b_w(0xF0D0, 0xF0D2), publish(0x889300), kRts})}, "0x889300"},
        {"two different", {cat({reads, publish(0x889300), publish(0x889380), kRts})}, none},
        {"no publication", {cat({reads, kRts})}, none},
        {"another byte read", {cat({move_b_l(0xFFF0D4, 0xFFF0D2), publish(0x889300), kRts})}, none},
        {"read into a register", {cat({move_b_to_d(kTransmission, 0), publish(0x889300), kRts})}, none},
        {"two scenes, one handler",
         {cat({reads, publish(0x889300), kRts}), cat({reads, publish(0x889300), kRts})},
         "0x889300"},
        {"two handlers",
         {cat({reads, publish(0x889300), kRts}), cat({reads, publish(0x889380), kRts})},
         "transmission scene provenance is structurally ambiguous"},
    };
    for (const Case& c : cases) EXPECT_EQ(search_scenes(find_car_select_handler, c.scenes), c.expected) << c.what;
}

}  // namespace
