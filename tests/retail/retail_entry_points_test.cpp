// The boot and system entry points: the fixture's values (tests/fixtures/cartridge/README.md), then
// patched copies and small images for each rule and message of the five searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "retail/retail_rom_data_internal.hpp"
#include "tests/retail/rom_patch.hpp"
#include "tests/support/error_text.hpp"

namespace {

using namespace tolmo::retail_rom;
using namespace tolmo::testing;
using tolmo::BootSceneHandoff;
using tolmo::RetailRomData;

// The fixture's boot handler, which is the same value the hand-off test derives.
constexpr std::uint32_t kBoot = 0x889000;
constexpr std::uint32_t kZ80Call = 0x889700;
constexpr std::uint32_t kTableCopy = 0x888300;
constexpr std::uint32_t kInputBootstrap = 0x889780;
// `kFreeCode` is that area's code address, 0x880000 + 0xA000 = 0x88A000. Cases write extra code
// there, so a search sees one more candidate.
constexpr std::size_t kFree = 0xA000;  // zero up to 0x10000
constexpr std::uint32_t kFreeCode = 0x880000 + kFree;

// Only the boot handler varies. The slot and hand-off PC are the fixture's, and the VDP fields
// keep their defaults.
BootSceneHandoff handoff_to(std::uint32_t boot_handler) {
    BootSceneHandoff handoff;
    handoff.boot_handler = boot_handler;
    handoff.scene_handler_slot = 0xFFF020;
    handoff.handoff_pc = 0x880512;
    return handoff;
}

// The value in hexadecimal, or the failure's text.
template <typename F>
std::string outcome(F&& search) {
    // Formats the result as 0x plus uppercase hex digits without padding, for example 0xFFF008.
    // Sixteen characters hold "0x", eight digits and the terminator. Only `runtime_error` is
    // turned into text.
    try {
        char text[16];
        std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(search()));
        return text;
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

// Copies `length` bytes of the image from `from` to `to`.
void copy_bytes(Bytes& image, std::size_t from, std::size_t to, std::size_t length) {
    // Copies one byte at a time through `at()`, so a range past the image throws `out_of_range`
    // instead of writing. When `from` equals `to`, the image is unchanged.
    for (std::size_t i = 0; i < length; ++i) image.at(to + i) = image.at(from + i);
}

// First each search is run alone on the fixture. Then the parse steps are run in order, with the
// hand-off returned by the boot step passed on to the entry-point steps.
TEST(RetailEntryPoints, Fixture) {
    const Bytes& image = fixture_image();
    EXPECT_EQ(find_scheduler_command_slot(image, handoff_to(kBoot)), 0xFFF008u);
    EXPECT_EQ(find_z80_guarded_call_entry(image), kZ80Call);
    EXPECT_EQ(find_bulk_table_copy_entry(image), kTableCopy);
    EXPECT_EQ(find_input_bootstrap_entry(image), kInputBootstrap);
    EXPECT_EQ(find_entity_table_base(image), 0xFFC000u);

    // The parse's steps with the entries found so far: the scene set-up behind the Z80 guarded call
    // loads the scene table at 0x974C through the reset flow's loader.
    RetailRomData record;
    parse_vint_steps(image, record);
    const BootSceneHandoff handoff = parse_boot_step(image, record);
    parse_entry_point_steps(image, handoff, record);
    EXPECT_EQ(record.scheduler_command_slot, 0xFFF008u);
    EXPECT_EQ(record.boot_handoff_pc, 0x880512u);
    EXPECT_EQ(record.z80_guarded_call_entry, kZ80Call);
    EXPECT_EQ(record.bulk_table_copy_entry, kTableCopy);
    EXPECT_EQ(record.input_bootstrap_entry, kInputBootstrap);
    EXPECT_EQ(record.entity_table_base, 0xFFC000u);
    // The scene table is expected to differ from the boot table. Asking for the mapped table
    // through the input-bootstrap and Z80 entries gives the same 24 bytes.
    const Bytes scene_table(image.begin() + 0x974C, image.begin() + 0x974C + 24);
    EXPECT_EQ(record.scene_vdp_registers, scene_table);
    EXPECT_NE(record.scene_vdp_registers, record.boot_vdp_registers);
    const std::uint32_t entries[] = {record.input_bootstrap_entry, record.z80_guarded_call_entry};
    EXPECT_EQ(derive_mapped_vdp_register_table(image, entries), scene_table);
}

// Only a word-sized store of the value 8 to the long Work-RAM address 0xFFF008 counts as a
// publication. The cases expect the short form, the values 0 and 6, a byte store, the
// scene-handler slot and an address outside Work RAM all to be ignored.
TEST(RetailEntryPoints, SchedulerCommandSlot) {
    // A boot scene of the given words at kFree.
    struct Case {
        const char* what;
        std::vector<std::uint16_t> words;
        std::string expected;
    };
    const std::string none = "boot scene flow has no scheduler command publication";
    const std::vector<Case> cases{
        {"long store of 8", {0x33FC, 0x0008, 0x00FF, 0xF008, 0x4E75}, "0xFFF008"},
        {"the fixture's two commands", {0x31FC, 0x0008, 0xF000, 0x33FC, 0x0008, 0x00FF, 0xF008, 0x4E75}, "0xFFF008"},
        {"short store", {0x31FC, 0x0008, 0xF008, 0x4E75}, none},
        {"command 0", {0x33FC, 0x0000, 0x00FF, 0xF008, 0x4E75}, none},
        {"CLR.W", {0x4279, 0x00FF, 0xF008, 0x4E75}, none},
        {"command 6", {0x33FC, 0x0006, 0x00FF, 0xF008, 0x4E75}, none},
        {"into the scene-handler slot", {0x33FC, 0x0008, 0x00FF, 0xF020, 0x4E75}, none},
        {"outside Work RAM", {0x33FC, 0x0008, 0x00FE, 0xF008, 0x4E75}, none},
        {"a byte store", {0x13FC, 0x0008, 0x00FF, 0xF008, 0x4E75}, none},
        {"the same slot twice", {0x33FC, 0x0008, 0x00FF, 0xF008, 0x33FC, 0x000C, 0x00FF, 0xF008, 0x4E75}, "0xFFF008"},
        {"two slots",
         {0x33FC, 0x0008, 0x00FF, 0xF008, 0x33FC, 0x0008, 0x00FF, 0xF00C, 0x4E75},
         "boot scene flow has ambiguous scheduler command slots"},
        {"empty flow", {0x4E75}, none},
    };
    // A fresh fixture per case, so that patches never carry over between cases.
    for (const Case& c : cases) {
        Bytes image = fixture_image();
        std::size_t at = kFree;
        // The words are written big-endian at successive even offsets from `kFree`.
        for (const std::uint16_t word : c.words) {
            put16(image, at, word);
            at += 2;
        }
        EXPECT_EQ(outcome([&] { return find_scheduler_command_slot(image, handoff_to(kFreeCode)); }), c.expected)
            << c.what;
    }

    // A flow the decoder refuses: its own text after the search's.
    Bytes image = fixture_image();
    // The decoder is run directly with the same start and limits to get its message, so the
    // expected text is built from that message rather than written out.
    put16(image, kFree, 0xFFFF);
    Closure closure;
    std::string decoder_error;
    ASSERT_FALSE(decode_closure(image, kFreeCode, {1024, 0x4000}, kCodeBase, closure, decoder_error));
    EXPECT_EQ(outcome([&] { return find_scheduler_command_slot(image, handoff_to(kFreeCode)); }),
              "cannot decode boot scene flow: " + decoder_error);
}

TEST(RetailEntryPoints, Z80GuardedCall) {
    const std::string none = "68K Z80 guarded-call entry was not found";
    const std::string ambiguous = "68K Z80 guarded-call entry is structurally ambiguous";
    struct Case {
        const char* what;
        std::function<void(Bytes&)> patch;
        std::string expected;
    };
    // The routine's image offset is 0x9700. Each patch changes one word at a byte offset into it.
    constexpr std::size_t z = kZ80Call - 0x880000;
    const std::vector<Case> cases{
        {"fixture", [](Bytes&) {}, "0x889700"},
        {"a copy elsewhere", [](Bytes& image) { copy_bytes(image, z, kFree, 0x2A); }, ambiguous},
        {"a copy at the same place is the same entry", [](Bytes& image) { copy_bytes(image, z, z, 0x2A); }, "0x889700"},
        {"no MOVE SR,-(A7)", [](Bytes& image) { put16(image, z, 0x4E71); }, none},
        {"another interrupt mask", [](Bytes& image) { put16(image, z + 4, 0x2600); }, none},
        {"bus request of another value", [](Bytes& image) { put16(image, z + 8, 0x0200); }, none},
        {"bus request elsewhere", [](Bytes& image) { put16(image, z + 12, 0x1200); }, none},
        {"grant tested elsewhere", [](Bytes& image) { put16(image, z + 20, 0x1200); }, none},
        {"no branch after the test", [](Bytes& image) { put16(image, z + 22, 0x4E71); }, none},
        {"no call",
         [](Bytes& image) {
             // Overwrites the six bytes from offset 24 to 29.
             put_words(image, z + 24, {0x4E71, 0x4E71, 0x4E71});
         },
         none},
        {"release of another value", [](Bytes& image) { put16(image, z + 32, 0x0001); }, none},
    };
    for (const Case& c : cases) {
        Bytes image = fixture_image();
        c.patch(image);
        EXPECT_EQ(outcome([&] { return find_z80_guarded_call_entry(image); }), c.expected) << c.what;
    }
    // Under 16 bytes there is no candidate at all.
    const Bytes routine(fixture_image().begin() + z, fixture_image().begin() + z + 15);
    EXPECT_EQ(outcome([&] { return find_z80_guarded_call_entry(routine); }), none);
}

TEST(RetailEntryPoints, BulkTableCopy) {
    const std::string none = "68K bulk table copy entry was not found";
    struct Case {
        const char* what;
        std::function<void(Bytes&)> patch;
        std::string expected;
    };
    // The routine occupies 0x2E = 46 bytes from image offset 0x8300, and its last word at offset
    // 44 is checked as the return. A source of 0x00808400 is still accepted, but 0x00900000 is
    // not.
    constexpr std::size_t t = kTableCopy - 0x880000;
    const std::vector<Case> cases{
        {"fixture", [](Bytes&) {}, "0x888300"},
        {"a copy elsewhere", [](Bytes& image) { copy_bytes(image, t, kFree, 0x2E); },
         "68K bulk table copy entry is structurally ambiguous"},
        {"source past the image", [](Bytes& image) { put32(image, t + 2, 0x00900000); }, none},
        {"source in the mirror below the window", [](Bytes& image) { put32(image, t + 2, 0x00808400); }, "0x888300"},
        {"destination outside Work RAM", [](Bytes& image) { put32(image, t + 8, 0x00C00000); }, none},
        {"second destination outside Work RAM", [](Bytes& image) { put32(image, t + 30, 0x00FE8300); }, none},
        {"count in another register", [](Bytes& image) { put16(image, t + 12, 0x323C); }, none},   // MOVE.W #,D1
        {"copy from another register", [](Bytes& image) { put16(image, t + 16, 0x22D9); }, none},  // (A1)+,(A1)+
        {"loop counter of another register", [](Bytes& image) { put16(image, t + 18, 0x51C9); }, none},
        {"no RTS", [](Bytes& image) { put16(image, t + 44, 0x4E71); }, none},
    };
    for (const Case& c : cases) {
        Bytes image = fixture_image();
        c.patch(image);
        EXPECT_EQ(outcome([&] { return find_bulk_table_copy_entry(image); }), c.expected) << c.what;
    }
    // The routine cut to 23 bytes at offset 0 yields no entry.
    const Bytes routine(fixture_image().begin() + t, fixture_image().begin() + t + 23);
    EXPECT_EQ(outcome([&] { return find_bulk_table_copy_entry(routine); }), none);
}

// The input bootstrap's 84 bytes for the short address a, at offset 0 of an image of `size` bytes.
Bytes input_bootstrap_image(std::uint16_t a, std::size_t size) {
    // The image is allocated with at least 84 bytes so that every word fits, then resized to
    // `size`. At 83 bytes, the last word loses its final byte.
    Bytes image(std::max<std::size_t>(size, 84), 0);
    // The words are two stores to `a` and `a + 1`, then the LEA word with `a - 16`. The arithmetic
    // is 16-bit, so `a = 15` gives 0xFFFF and `a = 0xFFFF` gives `a + 1 = 0`.
    put_words(image, 0,
              {0x11FC, 0, a, 0x11FC, 0, static_cast<std::uint16_t>(a + 1), 0x43F8, static_cast<std::uint16_t>(a - 16)});
    // Fifteen fill pairs at offsets 16, 20, and so on up to 72.
    for (std::size_t at = 16; at <= 72; at += 4) put_words(image, at, {0x12FC, 0x00AA});
    put_words(image, 76, {0x12BC, 0x00AA, 0x43F8, static_cast<std::uint16_t>(a + 2)});
    image.resize(size);
    return image;
}

TEST(RetailEntryPoints, InputBootstrap) {
    const std::string none = "68K input bootstrap entry was not found";
    struct Case {
        const char* what;
        Bytes image;
        std::string expected;
    };
    // Puts the form of offset 76 into the fill pair at 40 and, below, into the last pair at 72.
    Bytes broken_fill = input_bootstrap_image(0xF120, 0x100);
    put16(broken_fill, 40, 0x12BC);
    Bytes broken_last_fill = input_bootstrap_image(0xF120, 0x100);
    put16(broken_last_fill, 72, 0x12BC);
    Bytes two = input_bootstrap_image(0xF120, 0x100);
    // A second full copy at 0x80 gives a second match, at 0x880080.
    copy_bytes(two, 0, 0x80, 84);
    Bytes wrapping = input_bootstrap_image(0xFFFF, 0x100);  // A + 1 and A + 2 wrap to 0 and 1
    const std::vector<Case> cases{
        {"A = 0xF120", input_bootstrap_image(0xF120, 0x100), "0x880000"},
        {"A = 16: the table LEA names address 0", input_bootstrap_image(16, 0x100), "0x880000"},
        {"A = 15", input_bootstrap_image(15, 0x100), none},
        {"A = 0xFFFF", wrapping, "0x880000"},
        {"84 bytes", input_bootstrap_image(0xF120, 84), "0x880000"},
        {"83 bytes", input_bootstrap_image(0xF120, 83), none},
        {"a fill word of another form", broken_fill, none},
        {"the last fill word of another form", broken_last_fill, none},
        {"two copies", two, "68K input bootstrap entry is structurally ambiguous"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { return find_input_bootstrap_entry(c.image); }), c.expected) << c.what;
}

// The fixture's routine is at image offset 0x9800. The patches change the pointer word at +6, the
// long table address at +2 and the word at +8 that is expected to be the return.
TEST(RetailEntryPoints, EntityTableBase) {
    const std::string none = "retail entity table base was not found";
    constexpr std::size_t e = 0x9800;
    struct Case {
        const char* what;
        std::function<void(Bytes&)> patch;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"fixture", [](Bytes&) {}, "0xFFC000"},
        {"pointer below 0x8000", [](Bytes& image) { put16(image, e + 6, 0x7200); }, none},
        {"unaligned table", [](Bytes& image) { put32(image, e + 2, 0x00FFC010); }, none},
        {"table outside Work RAM", [](Bytes& image) { put32(image, e + 2, 0x00FEC000); }, none},
        {"high byte set", [](Bytes& image) { put32(image, e + 2, 0x01FFC000); }, none},
        {"no RTS after it", [](Bytes& image) { put16(image, e + 8, 0x4E71); }, none},
        {"the same base again", [](Bytes& image) { copy_bytes(image, e, kFree, 10); }, "0xFFC000"},
        {"another base",
         [](Bytes& image) {
             // Copying 10 bytes to the free area gives a second instance. A second instance with
             // the same base is still unique, so only a changed base is ambiguous.
             copy_bytes(image, e, kFree, 10);
             put32(image, kFree + 2, 0x00FFD000);
         },
         "retail entity table base is structurally ambiguous"},
    };
    for (const Case& c : cases) {
        Bytes image = fixture_image();
        c.patch(image);
        EXPECT_EQ(outcome([&] { return find_entity_table_base(image); }), c.expected) << c.what;
    }
}

}  // namespace
