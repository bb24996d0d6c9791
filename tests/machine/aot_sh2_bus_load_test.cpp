/*
 * Tests the SH-2 bus's startup load and two computations done by the bus. The MARS user header
 * near 0x3D4 names a block's source, destination and size. parse_initial_data_load checks those
 * fields. load_rom copies the start of the image into the boot copy and the block into SDRAM.
 * map_code_address then maps SDRAM code back to cartridge offsets through the same source and
 * destination. The last tests cover recognizing the opponent coarse-cull routine head and the
 * divider's signed results.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "machine/aot_sh2_bus.hpp"
#include "machine/aot_sh2_bus_test_support.hpp"
#include "machine/native_sh2_state.hpp"

namespace {

using sh2bus_test::error_text;
using sh2bus_test::make_image;
using sh2bus_test::put32;
using tolmo::NativeSh2State;
using tolmo::Sh2SdramBus;

TEST(Sh2BusInitialLoad, ParsesTheSevenHeaderFields) {
    // make_image's last three arguments become the header's source, destination and size. The
    // fixed start PCs and VBRs it writes are checked below.
    const auto image = make_image(0x2000, 0x1000, 0x20, 0x100);
    const auto record = Sh2SdramBus::parse_initial_data_load(image.data(), image.size());
    EXPECT_EQ(record.source, 0x1000u);
    EXPECT_EQ(record.destination, 0x20u);
    EXPECT_EQ(record.size, 0x100u);
    EXPECT_EQ(record.master_start_pc, 0x06000100u);
    EXPECT_EQ(record.slave_start_pc, 0x06000200u);
    EXPECT_EQ(record.master_vbr, 0x06000300u);
    EXPECT_EQ(record.slave_vbr, 0x06000400u);
}

TEST(Sh2BusInitialLoad, RefusesHeadersThatDoNotFit) {
    struct Case {
        std::size_t image_size;
        std::uint32_t source, destination, size;
        const char* error;  // null: accepted
    };
    // The header ends at 0x3F0, so an image of exactly 0x3F0 bytes is accepted and 0x3EF is not.
    // SDRAM holds 0x40000 bytes: destination 0x3F000 plus size 0x1000 ends exactly there, and one
    // more byte fails. The sums cannot escape by wrapping: 0xFFFFF000 + 0x2000 and 0xFFFFFF00 +
    // 0x200 wrap to small 32-bit values, yet both are refused.
    const Case cases[] = {
        {0x3F0, 0, 0, 0, nullptr},
        {0x3EF, 0, 0, 0, "ROM is too small to hold the MARS user header"},
        {0x2000, 0, 0x3F000, 0x1000, nullptr},
        {0x2000, 0, 0x3F000, 0x1001, "MARS initial data load leaves SDRAM"},
        {0x2000, 0, 0xFFFFF000, 0x2000, "MARS initial data load leaves SDRAM"},  // the sum wraps in 32 bits
        {0x2000, 0x1000, 0, 0x1000, nullptr},                                    // ends exactly at the image end
        {0x2000, 0x1000, 0, 0x1001, "MARS initial data load reads past the ROM"},
        {0x2000, 0xFFFFFF00, 0, 0x200, "MARS initial data load reads past the ROM"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> image(c.image_size, 0);
        if (c.image_size >= 0x3E0) {
            // The three header fields sit at 0x3D4, 0x3D8 and 0x3DC.
            put32(image, 0x3D4, c.source);
            put32(image, 0x3D8, c.destination);
            put32(image, 0x3DC, c.size);
        }
        const std::string text =
            error_text<std::runtime_error>([&] { Sh2SdramBus::parse_initial_data_load(image.data(), image.size()); });
        EXPECT_EQ(text, c.error != nullptr ? c.error : "no exception") << std::hex << c.destination << " " << c.size;
    }
    // A null image is refused with the size message whatever size is passed.
    EXPECT_EQ(error_text<std::runtime_error>([] { Sh2SdramBus::parse_initial_data_load(nullptr, 0x1000); }),
              "ROM is too small to hold the MARS user header");
}

TEST(Sh2BusInitialLoad, LoadRomCopiesTheBootCopyAndOnlyTheBlockIntoSdram) {
    const auto image = make_image(0x60000, 0x50000, 0x3000, 0x10000);
    auto bus = std::make_unique<Sh2SdramBus>();
    // load_rom clears all of SDRAM before copying the block, so this byte must read 0 afterwards.
    bus->sdram[0] = 0xEE;  // cleared by the load
    bus->load_rom(image.data(), image.size());
    // The bus keeps a pointer to the caller's image, so the image must outlive the bus. Later
    // tests rely on edits to it being seen.
    EXPECT_EQ(bus->rom, image.data());
    EXPECT_EQ(bus->rom_size, image.size());
    EXPECT_TRUE(std::equal(bus->cfg_sdram.begin(), bus->cfg_sdram.end(), image.begin()));
    EXPECT_TRUE(std::equal(bus->sdram.begin() + 0x3000, bus->sdram.begin() + 0x13000, image.begin() + 0x50000));
    EXPECT_TRUE(std::all_of(bus->sdram.begin(), bus->sdram.begin() + 0x3000, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(bus->sdram.begin() + 0x13000, bus->sdram.end(), [](auto b) { return b == 0; }));
    // There is one entry per halfword of the 0x10000-byte block, plus one: 0x8000 + 1 = 0x8001.
    EXPECT_EQ(bus->initial_load_calls.size(), 0x10000u / 2 + 1);
    EXPECT_EQ(bus->initial_load_call_computed.size(), 0x10000u / 2 + 1);
    // SDRAM starts at 0x06000000, so destination 0x3000 is address 0x06003000.
    EXPECT_EQ(bus->read8(0x06003000), image[0x50000]);
}

TEST(Sh2BusInitialLoad, ShortImageKeepsTheRestOfTheBootCopyAndFailedParseKeepsTheCopy) {
    auto bus = std::make_unique<Sh2SdramBus>();
    bus->cfg_sdram[0x3000] = 0x77;
    auto image = make_image(0x2000, 0x1000, 0x3F000, 0x1001);
    // Destination 0x3F000 with size 0x1001 ends one byte past SDRAM, so parsing fails. By then
    // load_rom has already stored the image pointer and made the boot copy.
    EXPECT_THROW(bus->load_rom(image.data(), image.size()), std::runtime_error);
    EXPECT_EQ(bus->cfg_sdram[0x10], image[0x10]);
    // The boot copy takes only the image's 0x2000 bytes, so offset 0x3000 keeps its earlier value.
    EXPECT_EQ(bus->cfg_sdram[0x3000], 0x77u);
    EXPECT_EQ(bus->rom, image.data());
}

TEST(Sh2BusInitialLoad, LoadSdramImageFillsSdramAndTheBootCopyWhenTheSourceFits) {
    auto bus = std::make_unique<Sh2SdramBus>();
    Sh2SdramBus::MarsInitialDataLoad record;
    record.source = 0x2000;
    record.destination = 0x100;
    record.size = 4;
    const std::uint8_t image[] = {1, 2, 3, 4, 5};
    // Here the image is the SDRAM block itself. Its first size bytes land at the destination.
    // Since source + size fits in the boot copy, they also land at the source there, which address
    // 0x00002000 reads.
    bus->load_sdram_image(record, image, sizeof image);
    EXPECT_EQ(bus->read32(0x06000100), 0x01020304u);
    EXPECT_EQ(bus->read32(0x00002000), 0x01020304u);
    EXPECT_EQ(bus->initial_data_load.source, 0x2000u);

    // 0x3FFFE + 4 runs past the 0x40000-byte boot copy, so only SDRAM is written.
    record.source = 0x3FFFE;  // past the boot copy: SDRAM only
    bus->load_sdram_image(record, image, 4);
    EXPECT_EQ(bus->cfg_sdram[0x3FFFE], 0u);
    EXPECT_EQ(error_text<std::runtime_error>([&] { bus->load_sdram_image(record, image, 3); }),
              "SDRAM image is shorter than the header size");
    record.destination = 0x3FFFE;
    EXPECT_EQ(error_text<std::runtime_error>([&] { bus->load_sdram_image(record, image, 4); }),
              "MARS initial data load leaves SDRAM");
}

TEST(Sh2BusCodeMapping, SdramCodeMapsBackToTheCartridgeThroughSourceAndDestination) {
    const auto image = make_image(0x60000, 0x40000, 0x1000, 0x8000);
    auto bus = std::make_unique<Sh2SdramBus>();
    bus->load_rom(image.data(), image.size());
    // The SDRAM image source is process-wide static state. The test sets it here and resets it to
    // 0 at the end so other tests are not affected.
    NativeSh2State::sdram_image_source_ref() = 0x40000;
    // The mapping takes the SDRAM offset, subtracts the destination and adds the source:
    // 0x06001234 - 0x06001000 + 0x40000 = 0x40234. An on-chip address maps to its offset,
    // 0xC0000FFE to 0xFFE. Other addresses come back unchanged.
    EXPECT_EQ(bus->map_code_address(0x06001000), 0x40000u);
    EXPECT_EQ(bus->map_code_address(0x06001234), 0x40234u);
    EXPECT_EQ(bus->map_code_address(0xC0000FFE), 0xFFEu);
    EXPECT_EQ(bus->map_code_address(0x02000400), 0x02000400u);

    // The instruction halfwords the mapping reaches are those of the cartridge block, and only those.
    std::uint16_t word = 0;
    ASSERT_TRUE(bus->initial_load_opcode(0x06001234, word));
    EXPECT_EQ(word, (image[0x40234] << 8) | image[0x40235]);
    EXPECT_EQ(word, bus->read16(0x06001234));
    // The block covers 0x06001000 to 0x06008FFF. Its last halfword at 0x06008FFE is found, and the
    // first halfwords outside either end are not.
    EXPECT_TRUE(bus->initial_load_opcode(0x06008FFE, word));
    EXPECT_FALSE(bus->initial_load_opcode(0x06009000, word));
    EXPECT_FALSE(bus->initial_load_opcode(0x06000FFE, word));
    // A 2-byte range at cartridge 0x47FFF crosses the block end at 0x48000.
    EXPECT_FALSE(bus->inside_loaded_block(0x47FFF, 2));
    NativeSh2State::sdram_image_source_ref() = 0;
}

// The words of the opponent coarse-cull routine's head: MOV.L @(3,R4),R1; SHLL16 R2; CMP/PL R1; BF.
TEST(Sh2BusCodeMapping, OpponentCoarseCullEntryMatchesTheRoutineHead) {
    auto image = make_image(0x60000, 0x40000, 0, 0x1000);
    const std::uint8_t head[] = {0x51, 0x43, 0x42, 0x28, 0x41, 0x15, 0x8B, 0x04};
    std::copy(std::begin(head), std::end(head), image.begin() + 0x40100);
    auto bus = std::make_unique<Sh2SdramBus>();
    bus->load_rom(image.data(), image.size());
    NativeSh2State::sdram_image_source_ref() = 0x40000;
    NativeSh2State master;
    master.opponent_coarse_cull_enable = 1;
    int syncs = 0;
    bus->causal_sync_context = &syncs;
    bus->causal_sync = [](void* context, NativeSh2State&) { ++*static_cast<int*>(context); };

    std::uint32_t offset = 0;
    // An answer needs a live master state: 0 comes back before live_state[0] is set, and again
    // when no offset pointer is given.
    EXPECT_EQ(bus->native3d_opponent_coarse_cull_entry(0x40100, &offset), 0u);  // no live state yet
    bus->live_state[0] = &master;
    EXPECT_EQ(bus->native3d_opponent_coarse_cull_entry(0x40100, nullptr), 0u);
    EXPECT_EQ(bus->native3d_opponent_coarse_cull_entry(0x40100, &offset), 1u);
    // The offset is the load displacement in bytes: 3 longs of 4 bytes give 12. The causal sync
    // hook runs while the match is made.
    EXPECT_EQ(offset, 12u);
    EXPECT_GT(syncs, 0);
    // The destination is 0 here, so SDRAM 0x06000100 maps back to cartridge 0x40100.
    EXPECT_EQ(bus->native3d_opponent_coarse_cull_entry(0x06000100, &offset), 1u);  // the same code through SDRAM
    EXPECT_EQ(bus->native3d_opponent_coarse_cull_entry(0x40102, &offset), 0u);

    // The image is edited after load_rom, and the check still sees the edit through the bus's
    // pointer to the image.
    image[0x40102] = 0x41;  // SHLL16 of the loaded register itself
    EXPECT_EQ(bus->native3d_opponent_coarse_cull_entry(0x40100, &offset), 0u);
    image[0x40102] = 0x42;
    master.opponent_coarse_cull_enable = 0;
    EXPECT_EQ(bus->native3d_opponent_coarse_cull_entry(0x40100, &offset), 0u);
    NativeSh2State::sdram_image_source_ref() = 0;
}

TEST(Sh2BusDivider, SignedDivisionWithOverflowCorners) {
    struct Case {
        bool wide;
        std::uint32_t high, low, divisor;
        std::uint32_t quotient, remainder, overflow;
    };
    const Case cases[] = {
        {false, 0, 7, 2, 3, 1, 0},
        {false, 0, static_cast<std::uint32_t>(-7), 2, static_cast<std::uint32_t>(-3), static_cast<std::uint32_t>(-1),
         0},
        {false, 0, 5, 0, 0x7FFFFFFF, 0, 1},
        {false, 0, static_cast<std::uint32_t>(-5), 0, 0x80000000, 0, 1},
        {false, 0, 0x80000000, 0xFFFFFFFF, 0x7FFFFFFF, 0, 1},
        {true, 0, 100, 7, 14, 2, 0},
        {true, 0xFFFFFFFF, static_cast<std::uint32_t>(-100), 7, static_cast<std::uint32_t>(-14),
         static_cast<std::uint32_t>(-2), 0},
        {true, 1, 0, 1, 0x7FFFFFFF, 0, 1},                    // 2^32 does not fit
        {true, 1, 0, 0xFFFFFFFF, 0x80000000, 0, 1},           // -2^32
        {true, 0x80000000, 0, 0xFFFFFFFF, 0x7FFFFFFF, 0, 1},  // most negative / -1
        {true, 0xFFFFFFFF, 0, 0, 0x80000000, 0, 1},
        {true, 0xFFFFFFFF, 0x80000000, 1, 0x80000000, 0, 0},  // exactly the lowest quotient
    };
    for (const Case& c : cases) {
        Sh2SdramBus bus;
        // Writing 2 to the control long at 0xFFFFFF08 sets its bit 1. After the division, bit 0
        // reports overflow, so the read expects 2 | overflow.
        bus.write32(0xFFFFFF08, 2);
        bus.write32(0xFFFFFF00, c.divisor);
        // A long to 0xFFFFFF04 divides a 32-bit dividend. A 64-bit dividend is written high half
        // to 0xFFFFFF10, then low half to 0xFFFFFF14.
        if (c.wide) {
            bus.write32(0xFFFFFF10, c.high);
            bus.write32(0xFFFFFF14, c.low);
        } else {
            bus.write32(0xFFFFFF04, c.low);
        }
        // The quotient reads back from 0xFFFFFF04, 0xFFFFFF14 and 0xFFFFFF1C, the remainder from
        // 0xFFFFFF10. Division truncates toward zero, so -7 / 2 gives -3 with remainder -1. On
        // overflow the remainder reads 0 and the quotient saturates to 0x7FFFFFFF or 0x80000000.
        // The sign of the true quotient picks which, or the sign of the dividend when dividing by
        // zero.
        EXPECT_EQ(bus.read32(0xFFFFFF04), c.quotient) << c.high << ":" << c.low << "/" << c.divisor;
        EXPECT_EQ(bus.read32(0xFFFFFF14), c.quotient);
        EXPECT_EQ(bus.read32(0xFFFFFF1C), c.quotient);
        EXPECT_EQ(bus.read32(0xFFFFFF10), c.remainder);
        EXPECT_EQ(bus.read32(0xFFFFFF08), 2u | c.overflow);
    }
}

}  // namespace
