// The V-INT layout and commands and the VDP register tables: on the fixture cartridge, on handler
// and loader shapes (tests/fixtures/m68k) and on small images written word by word.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "retail/retail_rom_data_internal.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/m68k_fixture_code.hpp"

namespace {

using namespace tolmo::retail_rom;
using tolmo::VintRuntimeLayout;
using tolmo::testing::error_text;
using Bytes = std::vector<std::uint8_t>;

Bytes read_shapes(const std::string& name) {
    std::ifstream in(std::string(TOLMO_FIXTURE_DIR) + "/m68k/" + name + ".bin", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put32(Bytes& image, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::string layout_text(const Bytes& image) {
    return error_text<std::runtime_error>([&] {
        const VintRuntimeLayout layout = derive_vint_runtime_layout(image);
        char text[96];
        std::snprintf(text, sizeof text, "table 0x%llX state 0x%X counter 0x%X",
                      static_cast<unsigned long long>(layout.table_offset), layout.state_slot,
                      layout.frame_counter_slot);
        throw std::runtime_error(text);
    });
}

TEST(RetailVintLayout, FixtureHandlerCommandsAndLoaders) {
    const Bytes image = tolmo::testing::read_fixture_cartridge();
    const VintRuntimeLayout layout = derive_vint_runtime_layout(image);
    EXPECT_EQ(layout.table_offset, 0x8100u);
    EXPECT_EQ(layout.state_slot, 0xFFF000u);
    EXPECT_EQ(layout.frame_counter_slot, 0xFFF004u);
    // The wait idiom at $881420 stores 4 and waits; the boot scene stores 8 and goes on.
    EXPECT_EQ(derive_vint_commands(image, 0xFFF000), 0x00080004u);
    // The reset flow's loader, by image offset and through the cartridge window.
    EXPECT_EQ(vdp_register_loader_count(image, 0x540, 0, false), 24u);
    EXPECT_EQ(vdp_register_loader_count(image, 0x880540, kCodeBase, false), 24u);
}

TEST(RetailVintLayout, HandlerShapes) {
    struct Case {
        std::uint32_t vector;
        const char* expected;
    };
    const Case cases[] = {
        {0x880160, "table 0x100 state 0xFFF000 counter 0xFFF004"},
        {0x880260, "table 0x200 state 0xFFF000 counter 0xFFF004"},  // the same table twice
        {0x880360, "68K level-6 handler has ambiguous indexed pointer tables"},
        {0x880460, "68K level-6 handler has ambiguous frame counter slots"},
        {0x880560, "68K level-6 handler has ambiguous V-INT state slots"},
        {0x880660, "68K level-6 handler has no indexed V-INT pointer table"},  // MOVEA into another register
        {0x880760, "68K level-6 handler has no V-INT state slot"},             // read as a byte only
        {0x880860, "68K level-6 handler has no frame counter slot"},           // ADDQ.W
        {0x880960, "table 0x9A0 state 0xFFF000 counter 0xFFF004"},             // MOVEA 32 bytes back
        {0x880A60, "68K level-6 handler has no indexed V-INT pointer table"},  // 34 bytes back
        {0x880B60, "table 0xBA0 state 0xFFF000 counter 0xFFF004"},             // read 32 bytes back
        {0x880C60, "68K level-6 handler has no V-INT state slot"},             // 34 bytes back
        {0x880D60, "table 0xD00 state 0xFFF000 counter 0xFFF004"},             // long forms, masked
        {0x880E60,
         "cannot decode 68K level-6 handler: unsupported 68K opcode 0x4E40 at 0x00880E60 during "
         "local derivation"},
        // A table 84 bytes before the end is passed over for an earlier MOVEA's, 88 bytes before it.
        {0x880F40, "table 0xFA8 state 0xFFF000 counter 0xFFF004"},
        {0x880F60, "68K level-6 handler has no indexed V-INT pointer table"},
    };
    Bytes image = read_shapes("vint_handler_shapes");
    ASSERT_EQ(image.size(), 0x1000u);
    for (const Case& c : cases) {
        put32(image, 0x78, c.vector);
        EXPECT_EQ(layout_text(image), c.expected) << std::hex << c.vector;
    }
}

TEST(RetailVintLayout, VectorIsCheckedBeforeAnyDecoding) {
    Bytes image = read_shapes("vint_handler_shapes");
    const std::string off_cartridge = "68K level-6 autovector does not point into cartridge ROM";
    struct Case {
        std::uint32_t vector;
        std::string expected;
    };
    const Case cases[] = {
        {0x880161, off_cartridge},
        {0x87FFFE, off_cartridge},
        {0x000160, off_cartridge},
        {0x881000, off_cartridge},  // one past the image
        // The last even address is in the cartridge: the decoding is what fails there.
        {0x880FFE, "cannot decode 68K level-6 handler: truncated 68K immediate effective address"},
    };
    for (const Case& c : cases) {
        put32(image, 0x78, c.vector);
        EXPECT_EQ(error_text<std::runtime_error>([&] { derive_vint_runtime_layout(image); }), c.expected)
            << std::hex << c.vector;
    }
    const Bytes short_image(123, 0);
    EXPECT_EQ(error_text<std::runtime_error>([&] { derive_vint_runtime_layout(short_image); }), kReadPastImage);
}

// Commands are found by a scan of raw words: each case is an image of big-endian words. The result
// in hexadecimal, or the failure's text.
std::string commands_of(const std::vector<std::uint16_t>& words, std::uint32_t slot = 0xFFF000) {
    Bytes image;
    for (std::uint16_t w : words) {
        image.push_back(static_cast<std::uint8_t>(w >> 8));
        image.push_back(static_cast<std::uint8_t>(w));
    }
    try {
        char text[16];
        std::snprintf(text, sizeof text, "0x%X", derive_vint_commands(image, slot));
        return text;
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

TEST(RetailVintLayout, CommandsAreOneWaitAndOnePersistent) {
    using Words = std::vector<std::uint16_t>;
    const Words store4{0x31FC, 4, 0xF000};
    const Words store8{0x31FC, 8, 0xF000};
    const Words store0{0x31FC, 0, 0xF000};
    const Words store12{0x31FC, 12, 0xF000};
    const Words wait{0x4A78, 0xF000, 0x66FA};  // TST.W $F000.W / BNE.S back
    const auto join = [](std::initializer_list<Words> parts) {
        Words all;
        for (const Words& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const auto nops = [](std::size_t n) { return Words(n, 0x4E71); };
    const std::string not_unique = "V-INT wait and persistent commands are not structurally unique";
    struct Case {
        const char* what;
        Words words;
        std::string expected;
    };
    const Case cases[] = {
        {"wait right after, the other store ends the image", join({store4, wait, store8}), "0x80004"},
        {"wait 16 bytes after", join({store4, nops(8), wait, store8}), "0x80004"},
        {"wait 18 bytes after", join({store4, nops(9), wait, store8}), not_unique},
        {"with and without a wait", join({store4, wait, store4, nops(2), store8}), "0x80004"},
        {"zero is no command", join({store0, store4, wait, store8}), "0x80004"},
        {"two waits", join({store4, wait, store12, wait, store8}), not_unique},
        {"two persistent", join({store4, wait, store8, store12}), not_unique},
        {"a forward branch is no wait", join({store4, Words{0x4A78, 0xF000, 0x6604}, store8}), not_unique},
        {"the farthest backward branch", join({store4, Words{0x4A78, 0xF000, 0x6680}, store8}), "0x80004"},
        {"the farthest forward branch", join({store4, Words{0x4A78, 0xF000, 0x667F}, store8}), not_unique},
        // A test of the slot that the image cuts off before its branch is no wait and no read past it.
        {"wait loop cut off by the image end", join({store4, wait, store8, Words{0x4A78, 0xF000}}), "0x80004"},
        {"another word", join({store4, Words{0x4A78, 0xF002, 0x66FA}, store8}), not_unique},
        // A wait loop stands after the other store too: both are waits, nothing persists.
        {"a wait after each", join({store8, store4, wait}), not_unique},
    };
    for (const Case& c : cases) EXPECT_EQ(commands_of(c.words), c.expected) << c.what;

    // The slot must have a short address.
    const Words good = join({store4, wait, store8});
    const std::string far = "V-INT state slot is not reachable by short absolute addressing";
    EXPECT_EQ(commands_of(good, 0xFF7FFE), far);
    EXPECT_EQ(commands_of(good, 0x008000), far);
    EXPECT_EQ(commands_of(good, 0xFFFFF000), far);
    const Words low = join({Words{0x31FC, 4, 0x7FFE, 0x4A78, 0x7FFE, 0x66FA}, Words{0x31FC, 8, 0x7FFE}});
    EXPECT_EQ(commands_of(low, 0x007FFE), "0x80004");
    const Words high = join({Words{0x31FC, 4, 0x8000, 0x4A78, 0x8000, 0x66FA}, Words{0x31FC, 8, 0x8000}});
    EXPECT_EQ(commands_of(high, 0xFF8000), "0x80004");
}

TEST(RetailVintLayout, LoaderCounts) {
    const Bytes image = read_shapes("vdp_register_loaders");
    struct Case {
        const char* what;
        std::uint32_t entry;
        std::uint64_t plain;   // port not preset
        std::uint64_t preset;  // port preset by the caller
    };
    const Case cases[] = {
        {"MOVEQ #23", 0x880000, 24, 24},
        {"MOVEQ #63", 0x880020, 64, 64},
        {"MOVEQ #64", 0x880040, 0, 0},
        {"MOVEQ #-1", 0x880060, 0, 0},
        {"MOVE.W #23", 0x880080, 24, 24},
        {"store before the port LEA", 0x8800A0, 0, 24},
        {"store through another register", 0x8800C0, 0, 0},
        {"bytes from A1", 0x8800E0, 0, 0},
        {"unknown counter", 0x880100, 0, 0},
        {"undecodable", 0x880120, 0, 0},
        {"entry outside the image", 0x881000, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vdp_register_loader_count(image, c.entry, kCodeBase, false), c.plain) << c.what;
        EXPECT_EQ(vdp_register_loader_count(image, c.entry, kCodeBase, true), c.preset) << c.what;
    }
    // The same code by image offset.
    EXPECT_EQ(vdp_register_loader_count(image, 0x000000, 0, false), 24u);

    // Only DBF counts the loop: the same loader closed by DBEQ writes no known number of registers.
    const auto loader_closed_by = [](std::uint16_t decrement_branch) {
        const std::uint16_t words[] = {0x43F9,
                                       0x00C0,
                                       0x0004,  // LEA ($C00004).L,A1
                                       0x7217,  // MOVEQ #23,D1
                                       0x1018,  // MOVE.B (A0)+,D0
                                       0x3280,  // MOVE.W D0,(A1)
                                       decrement_branch,
                                       0xFFFA,  // DBcc D1 back to the MOVE.B
                                       0x4E75};
        Bytes code;
        for (const std::uint16_t w : words) {
            code.push_back(static_cast<std::uint8_t>(w >> 8));
            code.push_back(static_cast<std::uint8_t>(w));
        }
        return vdp_register_loader_count(code, kCodeBase, kCodeBase, false);
    };
    EXPECT_EQ(loader_closed_by(0x51C9), 24u);
    EXPECT_EQ(loader_closed_by(0x57C9), 0u);
}

TEST(RetailVintLayout, SceneRegisterTables) {
    const Bytes image = read_shapes("vdp_register_loaders");
    const auto bytes_at = [&](std::size_t offset, std::size_t n) {
        return Bytes(image.begin() + static_cast<std::ptrdiff_t>(offset),
                     image.begin() + static_cast<std::ptrdiff_t>(offset + n));
    };
    const Bytes table_a = bytes_at(0x400, 24);
    const std::string ambiguous = "68K scene bootstrap has ambiguous VDP register tables";
    struct Case {
        const char* what;
        std::vector<std::uint32_t> entries;
        Bytes expected;
        std::string error;
    };
    const Case cases[] = {
        {"PC-relative table, BSR", {0x880200, 0, 0}, table_a, ""},
        {"inline loop after the port set-up", {0, 0x880220, 0}, bytes_at(0x460, 24), ""},
        {"PC-indexed table", {0x880380, 0, 0}, {}, ""},
        {"address below the window", {0, 0, 0x880280}, table_a, ""},
        {"equal bytes twice", {0x8802A0, 0, 0}, table_a, ""},
        {"equal bytes from two entries", {0x880200, 0x8802A0, 0x880280}, table_a, ""},
        {"another length", {0x8802C0, 0, 0}, {}, ambiguous},
        {"other bytes", {0x8802E0, 0, 0}, {}, ambiguous},
        {"other bytes from two entries", {0x880200, 0, 0x880220}, {}, ambiguous},
        {"24 bytes left", {0x880300, 0, 0}, bytes_at(0x5E8, 24), ""},
        {"23 bytes left", {0x880320, 0, 0}, {}, ""},
        {"undecodable entry skipped", {0x880120, 0x880200, 0}, table_a, ""},
        {"no entries", {0, 0, 0}, {}, ""},
    };
    for (const Case& c : cases) {
        if (!c.error.empty()) {
            EXPECT_EQ(error_text<std::runtime_error>([&] { derive_mapped_vdp_register_table(image, c.entries); }),
                      c.error)
                << c.what;
            continue;
        }
        EXPECT_EQ(derive_mapped_vdp_register_table(image, c.entries), c.expected) << c.what;
    }
}

}  // namespace
