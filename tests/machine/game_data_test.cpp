/*
 * Tests a bus that serves a cartridge image, Work RAM and the VDP ports out of one RuntimeState,
 * and rejects every other access with an error naming it. Each fixture test builds a GameDataBus
 * over a 0x180000-byte image whose bytes vary with their offset, so a read shows which offset it
 * reached. Writes land in the shared state, which the tests inspect directly. The failure cases
 * pin the exact error text and exception type for each refused access.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/game_data.hpp"
#include "machine/runtime_state.hpp"
#include "support/error_text.hpp"

namespace {

using tolmo::GameDataBus;
using tolmo::GameDataRomSegment;
using tolmo::RuntimeState;

// A cartridge of `size` bytes whose byte i is a function of i, so that every offset is recognisable.
std::vector<std::uint8_t> make_image(std::size_t size) {
    std::vector<std::uint8_t> image(size);
    for (std::size_t i = 0; i < size; ++i)
        image[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8) * 3 + (i >> 16)) & 0xFF);
    return image;
}

struct GameDataBusTest : ::testing::Test {
    std::vector<std::uint8_t> image = make_image(0x180000);
    RuntimeState state;
    // A single segment at base 0 holding the whole image; the true flag marks it as the cartridge,
    // since the window test below passes false for a non-cartridge window.
    std::unique_ptr<GameDataBus> bus =
        std::make_unique<GameDataBus>(state, std::vector<GameDataRomSegment>{{0, image.data(), image.size(), true}});
};

using tolmo::testing::error_text;

TEST_F(GameDataBusTest, CartridgeAddressRangesMirrorTheImage) {
    EXPECT_EQ(bus->read8(0x000100), image[0x100]);
    // The expectations show $800000-$8FFFFF mirroring the first $80000 bytes twice: $880100 -
    // $800000 = $80100, which wraps to $100. $900000 and above map one-to-one onto the image.
    EXPECT_EQ(bus->read8(0x880100), image[0x100]);
    EXPECT_EQ(bus->read8(0x800100), image[0x100]);
    EXPECT_EQ(bus->read8(0x900000), image[0x100000]);
    EXPECT_EQ(bus->read8(0x8FFFFF), image[0x7FFFF]);
    EXPECT_EQ(bus->rom_at(0x880000, 1), image.data());
    EXPECT_EQ(bus->rom_at(0x900000, 1), image.data() + 0x100000);
    // The top byte of the address is not decoded.
    EXPECT_EQ(bus->read8(0x12000100), image[0x100]);
}

TEST_F(GameDataBusTest, RomLookupNeedsEveryByteOfTheAccess) {
    const auto end = static_cast<std::uint32_t>(image.size());
    EXPECT_EQ(bus->read16(end - 2), (image[end - 2] << 8) | image[end - 1]);
    EXPECT_EQ(bus->rom_at(end - 1, 1), image.data() + end - 1);
    // A zero-length lookup exactly at the end still gives the one-past-end pointer; one more byte
    // gives null.
    EXPECT_EQ(bus->rom_at(end, 0), image.data() + end);
    EXPECT_EQ(bus->rom_at(end, 1), nullptr);
    // The long read starts 2 bytes before the end and needs 2 bytes past it, so it throws.
    EXPECT_EQ(error_text<std::runtime_error>([&] { bus->read32(end - 2); }), "Game/Data long read at $17fffe");
}

TEST(GameDataRomLookup, NonCartridgeWindowsComeFirstAtTheirBase) {
    RuntimeState state;
    const std::vector<std::uint8_t> cartridge(0x1000, 0xAA);
    const std::vector<std::uint8_t> window(0x10, 0x55);
    GameDataBus bus(state,
                    {{0, cartridge.data(), cartridge.size(), true}, {0x000800, window.data(), window.size(), false}});
    // The window at $800 covers $800-$80F and is checked before the cartridge.
    EXPECT_EQ(bus.rom_at(0x000800, 1), window.data());
    EXPECT_EQ(bus.rom_at(0x00080F, 1), window.data() + 0xF);
    // A window that cannot hold the whole access falls back to the cartridge.
    EXPECT_EQ(bus.rom_at(0x00080F, 2), cartridge.data() + 0x80F);
    EXPECT_EQ(bus.rom_at(0x000810, 1), cartridge.data() + 0x810);
    EXPECT_EQ(bus.rom_at(0x0007FF, 1), cartridge.data() + 0x7FF);
}

TEST_F(GameDataBusTest, StatusPortReadsZeroForBytesAndWords) {
    EXPECT_EQ(bus->read8(0xC00004), 0);
    EXPECT_EQ(bus->read8(0xC00005), 0);
    EXPECT_EQ(bus->read16(0xC00004), 0);
    // Only byte and word reads of the status port are served; a long read throws.
    EXPECT_EQ(error_text<std::runtime_error>([&] { bus->read32(0xC00004); }), "Game/Data long read at $c00004");
}

TEST_F(GameDataBusTest, WorkRamReadsAndWrites) {
    bus->write8(0xFF0010, 5);
    EXPECT_EQ(state.work_ram[0x10], 5);
    bus->write16(0xFF0020, 0x1234);
    bus->write32(0xFF0030, 0xA1B2C3D4);
    EXPECT_EQ(bus->read16(0xFF0020), 0x1234);
    EXPECT_EQ(bus->read32(0xFF0030), 0xA1B2C3D4u);
    // The top byte of the address is ignored, so $FFFF0000 is Work RAM offset 0, which is still
    // zero here.
    EXPECT_EQ(bus->read8(0xFFFF0000), 0);
    state.work_ram[0] = 0x77;
    EXPECT_EQ(bus->read8(0xFFFF0000), 0x77);
    state.work_ram[0xFFFC] = 1;
    state.work_ram[0xFFFF] = 4;
    // The four bytes are $FFFC-$FFFF; the middle two were never written, giving $01000004.
    EXPECT_EQ(bus->read32(0xFFFFFC), 0x01000004u);
}

TEST_F(GameDataBusTest, FailuresNameTheAccess) {
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"byte read", [&] { bus->read8(0xA15120); }, "Game/Data byte read at $a15120"},
        {"word read", [&] { bus->read16(0xC00000); }, "Game/Data word read at $c00000"},
        {"long read at end of RAM", [&] { bus->read32(0xFFFFFE); }, "Game/Data long read at $fffffe"},
        {"odd word read", [&] { bus->read16(0xFF0001); }, "Game/Data unaligned word read"},
        {"odd long read", [&] { bus->read32(0x000001); }, "Game/Data unaligned long read"},
        {"byte write", [&] { bus->write8(0xC00011, 5); }, "Game/Data unsupported byte MMIO write"},
        {"odd word write", [&] { bus->write16(0xC00001, 0); }, "Game/Data unaligned word write"},
        {"word write", [&] { bus->write16(0xA15120, 1); }, "Game/Data word write at $a15120"},
        {"odd long write", [&] { bus->write32(0xFF0001, 0); }, "Game/Data unaligned long write"},
        {"long write at end of RAM", [&] { bus->write32(0xFFFFFE, 0); }, "Game/Data long write at $fffffe"},
        {"long write to ROM", [&] { bus->write32(0x000100, 0); }, "Game/Data long write at $000100"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text<std::runtime_error>(c.action), c.text) << c.name;
    }
    // A failing long write at the end of Work RAM stores nothing.
    EXPECT_EQ(state.work_ram[0xFFFE], 0);
}

// set_vblank leaves no trace, and this bus reports no V-INT slot and no wait command.
TEST_F(GameDataBusTest, HasNoStatusBitsOrVblankWait) {
    bus->set_vblank(true);
    EXPECT_EQ(bus->vint_state_address(), 0u);
    EXPECT_EQ(bus->vint_wait_command(), 0u);
    EXPECT_FALSE(bus->native3d_unlimited_dynamic_visibility());
}

TEST_F(GameDataBusTest, VdpRegisterWritesAndDataStores) {
    const std::uint64_t revision = state.video_revision;
    // 0x8F02 is a register write: register $0F gets 2, so each data word advances the address by
    // 2.
    bus->write16(0xC00004, 0x8F02);      // auto-increment 2
    bus->write32(0xC00004, 0x40000000);  // VRAM write at 0
    // The long store is split into two words at addresses 0 and 2, which leaves the address at 4.
    bus->write32(0xC00000, 0x12345678);
    EXPECT_EQ(state.vram[0], 0x12);
    EXPECT_EQ(state.vram[1], 0x34);
    EXPECT_EQ(state.vram[2], 0x56);
    EXPECT_EQ(state.vram[3], 0x78);
    EXPECT_EQ(bus->vdp_address, 4u);
    EXPECT_EQ(state.video_revision, revision + 3);

    bus->write16(0xC00004, 0xC000);  // colour RAM write at 0
    bus->write16(0xC00004, 0x0000);
    bus->write16(0xC00000, 0x0EEE);
    EXPECT_EQ(state.md_cram[0], 0x0EEE);

    // The second word's 0x10 selects VSRAM. With address 0, $50 / 2 gives word index 40, one past
    // the 40-word RAM.
    bus->write16(0xC00004, 0x4000);  // VSRAM, address $50: index 40
    bus->write16(0xC00004, 0x0010);
    bus->write16(0xC00004, 0x8F00);  // a register write between commands is fine
    bus->write16(0xC00004, 0x4050);
    bus->write16(0xC00004, 0x0010);
    EXPECT_EQ(error_text<std::out_of_range>([&] { bus->write16(0xC00000, 1); }),
              "Game/Data VSRAM write outside 40-word RAM");

    // Control words 0x0000, 0x0000 select access code 0, which is not a write code, so the data
    // write is refused.
    bus->write16(0xC00004, 0x0000);
    bus->write16(0xC00004, 0x0000);
    EXPECT_EQ(error_text<std::runtime_error>([&] { bus->write16(0xC00000, 1); }),
              "Game/Data VDP data write with non-write access code 0");
}

// Register 1 has its DMA-enable bit set, and registers 19 and 23 hold a length and a mode, yet the
// data write below lands as a plain VRAM store.
TEST_F(GameDataBusTest, IgnoresTheDmaBit) {
    state.md_vdp_registers[1] = 0x10;
    state.md_vdp_registers[19] = 4;
    state.md_vdp_registers[23] = 0x80;
    bus->write16(0xC00004, 0x5000);
    bus->write16(0xC00004, 0x0080);
    // The code bits combine as 01 from the first word and 1000 from bits 7-4 of the second word,
    // giving 0x21, DMA flag included.
    EXPECT_EQ(bus->vdp_code, 0x21);
    EXPECT_EQ(bus->vdp_address, 0x1000u);
    bus->write16(0xC00000, 0xABCD);
    EXPECT_EQ(state.vram[0x1000], 0xAB);
    EXPECT_EQ(state.vram[0x1001], 0xCD);
    EXPECT_EQ(bus->vdp_address, 0x1002u);
}

}  // namespace
