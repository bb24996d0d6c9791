/*
 * Tests the Z80 DAC replay in VdpPortBus. The fixture writes the driver's five code shapes, a
 * delta table, a translation page and per-command descriptors into z80_area.
 * derive_z80_dac_driver_layout finds the shapes and takes the cell and table addresses from their
 * operands; start_z80_dac_command reads a command's descriptor; service_z80_dac_frame polls the
 * command cell and decodes sample nibbles through the deltas and page into dac_samples under a
 * cycle budget. expected_output recomputes the decode on its own, and dac_output turns each
 * emitted sample back into its output byte for comparison.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/vdp_port_bus_fixture.hpp"

namespace {

using tolmo::testing::error_text;

// The code shapes of the sound driver as the game's Z80 code holds them, with their operands.
constexpr std::uint16_t kCommandCell = 0x1C00;
constexpr std::uint16_t kPageCell = 0x1C01;
constexpr std::uint16_t kBankCell = 0x1C02;
// Sixteen one-byte steps; the search accepts a table only if all sixteen fit below 0x10000, so
// 0xFFF0 is the highest start.
constexpr std::uint16_t kDeltaTable = 0x1D00;
// Two bytes per command 1-127 make 254 bytes, and 0xFF02 + 254 = 0x10000 is the highest start that
// still fits.
constexpr std::uint16_t kPointerTable = 0x1E00;
// Each command owns eight bytes here, at kDescriptors + 8 * command.
constexpr std::uint16_t kDescriptors = 0x1F00;
constexpr std::uint8_t kPage = 0x02;  // translation page $1200-$12FF

// Operands are stored low byte first. `target` is the jump operand, and the layout search accepts
// it only when it points back at the poll itself.
std::vector<std::uint8_t> command_poll(std::uint16_t cell, std::uint16_t target) {
    return {0x3A, std::uint8_t(cell),   std::uint8_t(cell >> 8),  0xB7,
            0xCA, std::uint8_t(target), std::uint8_t(target >> 8)};
}
std::vector<std::uint8_t> page_lookup(std::uint16_t cell) {
    return {0x3A, std::uint8_t(cell), std::uint8_t(cell >> 8), 0xF6, 0x10, 0x57, 0x1A};
}
std::vector<std::uint8_t> delta_load(std::uint16_t table) {
    return {0xDD, 0x21, std::uint8_t(table), std::uint8_t(table >> 8)};
}
std::vector<std::uint8_t> bank_store(std::uint16_t cell) {
    return {0x23, 0x7E, 0x32, std::uint8_t(cell), std::uint8_t(cell >> 8)};
}
std::vector<std::uint8_t> pointer_index(std::uint16_t table) {
    return {0x3D, 0x21, std::uint8_t(table), std::uint8_t(table >> 8), 0x4F, 0x06, 0x00, 0x09, 0x09};
}

// Signed steps per 4-bit code; the translation page maps a level to a distinguishable output byte.
constexpr std::uint8_t kDeltas[16] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40,
                                      0x80, 0xFF, 0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0};
// XOR with a constant is one-to-one, so every level gives a different output byte; level 0x80
// gives 0xDA.
std::uint8_t translated(std::uint8_t level) {
    return static_cast<std::uint8_t>(level ^ 0x5A);
}

struct DacReplay : tolmo::testing::VdpPortBusTest {
    void put(std::size_t at, const std::vector<std::uint8_t>& bytes) {
        // at() checks bounds, so a shape placed past the end of the area throws instead of writing
        // beyond it.
        for (std::size_t i = 0; i < bytes.size(); ++i) bus->z80_area.at(at + i) = bytes[i];
    }

    // The driver as uploaded: the five shapes among other code, its tables and its page cell.
    void upload_driver() {
        // Each shape gets its own address with zero bytes between, so the search has to pick
        // shapes out of unrelated bytes.
        put(0x0100, command_poll(kCommandCell, 0x0100));
        put(0x0110, page_lookup(kPageCell));
        put(0x0120, delta_load(kDeltaTable));
        put(0x0130, bank_store(kBankCell));
        put(0x0140, pointer_index(kPointerTable));
        put(kDeltaTable, std::vector<std::uint8_t>(std::begin(kDeltas), std::end(kDeltas)));
        for (int level = 0; level < 256; ++level) {
            // The page cell holds 0x02; OR-ed with 0x10 it selects page 0x12, so level l
            // translates through z80_area[0x1200 + l].
            bus->z80_area[((kPage | 0x10) << 8) + level] = translated(static_cast<std::uint8_t>(level));
        }
        bus->z80_area[kPageCell] = kPage;
    }

    // Command `command` plays `length` bytes at `start` of ROM bank `bank` at `rate`.
    void describe(std::uint8_t command, std::uint8_t rate, std::uint8_t bank, std::uint16_t length,
                  std::uint16_t start) {
        // For command 3 the descriptor is at 0x1F00 + 24 = 0x1F18, and the pointer entry at 0x1E00
        // + 2 * (3 - 1) = 0x1E04 holds 0x18, 0x1F.
        const std::uint16_t descriptor = kDescriptors + 8 * command;
        put(kPointerTable + 2 * (command - 1), {std::uint8_t(descriptor), std::uint8_t(descriptor >> 8)});
        // Six of the eight bytes are used: rate, bank, then length and start, each low byte first.
        put(descriptor, {rate, bank, std::uint8_t(length), std::uint8_t(length >> 8), std::uint8_t(start),
                         std::uint8_t(start >> 8)});
    }

    // The DAC bytes the replay wrote since the last render, as the translated output bytes.
    std::vector<std::uint8_t> dac_output() const {
        std::vector<std::uint8_t> bytes;
        for (const std::int16_t sample : bus->audio.dac_samples) {
            // Adding 32768 moves the signed sample into 0-65535, and the top byte is the output
            // byte compared below.
            bytes.push_back(static_cast<std::uint8_t>((sample + 32768) >> 8));
        }
        return bytes;
    }

    // The translated levels the driver reaches decoding `data` from level $80.
    static std::vector<std::uint8_t> expected_output(std::initializer_list<std::uint8_t> data) {
        // High nibble first, then low; levels wrap modulo 256, so 0xFF steps down by one. Byte
        // 0x19 from 0x80 gives 0x81 then 0x80, that is 0xDB then 0xDA.
        std::vector<std::uint8_t> out;
        std::uint8_t level = 0x80;
        for (const std::uint8_t byte : data) {
            for (const int code : {byte >> 4, byte & 0xF}) {
                level = static_cast<std::uint8_t>(level + kDeltas[code]);
                out.push_back(translated(level));
            }
        }
        return out;
    }

    std::uint8_t command_cell() const { return bus->z80_area[kCommandCell]; }
};

TEST_F(DacReplay, LayoutSearchFindsTheDriverCells) {
    upload_driver();
    // A second occurrence with the same operand, at the last position the search looks at.
    put(0xFFF7, pointer_index(kPointerTable));
    bus->derive_z80_dac_driver_layout();
    EXPECT_TRUE(bus->dac_layout_ready);
    EXPECT_EQ(bus->dac_command_cell, kCommandCell);
    EXPECT_EQ(bus->dac_page_cell, kPageCell);
    EXPECT_EQ(bus->dac_delta_table, kDeltaTable);
    EXPECT_EQ(bus->dac_bank_cell, kBankCell);
    EXPECT_EQ(bus->dac_pointer_table, kPointerTable);
}

TEST_F(DacReplay, ShapeWithTwoOperandsIsAmbiguous) {
    const struct {
        std::vector<std::uint8_t> second;
        const char* text;
    } cases[] = {
        {command_poll(0x1C10, 0x0800), "Z80 DAC command layout is structurally ambiguous"},
        {page_lookup(0x1C11), "Z80 DAC page layout is structurally ambiguous"},
        {delta_load(0x1D10), "Z80 DAC delta-table layout is structurally ambiguous"},
        {bank_store(0x1C12), "Z80 DAC bank layout is structurally ambiguous"},
        {pointer_index(0x1E10), "Z80 DAC pointer-table layout is structurally ambiguous"},
    };
    for (const auto& c : cases) {
        // Clearing is needed because the previous case's second shape at 0x0800 would otherwise
        // remain.
        bus->z80_area.fill(0);
        upload_driver();
        put(0x0800, c.second);
        // A second shape with a different operand makes the search throw a message naming the
        // shape, and the layout stays not ready.
        EXPECT_EQ(error_text<std::runtime_error>([&] { bus->derive_z80_dac_driver_layout(); }), c.text);
        EXPECT_FALSE(bus->dac_layout_ready);
    }
}

TEST_F(DacReplay, MissingOrMisplacedShapeIsNotFound) {
    const struct {
        std::size_t at;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {0x0100, command_poll(kCommandCell, 0x0102)},  // the jump does not return to the poll
        {0x0110, {0x3A, 0x01, 0x1C, 0xF6, 0x20, 0x57, 0x1A}},
        {0x0120, {0xFD, 0x21, 0x00, 0x1D}},
        {0x0130, {0x23, 0x7E, 0x3A, 0x02, 0x1C}},
        {0x0140, {0x3D, 0x21, 0x00, 0x1E, 0x4F, 0x06, 0x01, 0x09, 0x09}},
        {0x0120, delta_load(0xFFF1)},  // sixteen steps would pass the end of the area
        {0x0140, pointer_index(0xFF03)},
    };
    // Each case overwrites one shape with bytes that no longer match, so the search finds no
    // complete layout.
    for (const auto& c : cases) {
        bus->z80_area.fill(0);
        upload_driver();
        put(c.at, c.bytes);
        EXPECT_EQ(error_text<std::runtime_error>([&] { bus->derive_z80_dac_driver_layout(); }),
                  "Z80 DAC driver layout was not found")
            << std::hex << c.at;
    }
    // A shape that starts past the last position searched is not seen.
    bus->z80_area.fill(0);
    upload_driver();
    // Zeroing the delta-load shape at 0x0120 leaves only the copy at 0xFFF8, one past the last
    // searched position, even though its four bytes would fit.
    put(0x0120, std::vector<std::uint8_t>(4, 0));
    put(0xFFF8, delta_load(kDeltaTable));
    EXPECT_EQ(error_text<std::runtime_error>([&] { bus->derive_z80_dac_driver_layout(); }),
              "Z80 DAC driver layout was not found");
}

TEST_F(DacReplay, TablesAtTheirHighestAddressesAreAccepted) {
    upload_driver();
    put(0x0120, delta_load(0xFFF0));
    put(0x0140, pointer_index(0xFF02));
    bus->derive_z80_dac_driver_layout();
    EXPECT_EQ(bus->dac_delta_table, 0xFFF0u);
    EXPECT_EQ(bus->dac_pointer_table, 0xFF02u);
}

TEST_F(DacReplay, CommandNeedsALayout) {
    // Without a derived layout no command can start.
    EXPECT_EQ(error_text<std::runtime_error>([&] { bus->start_z80_dac_command(1); }),
              "Z80 DAC driver layout is not initialized");
}

TEST_F(DacReplay, PostedCommandPlaysItsSampleAndClearsTheCell) {
    upload_driver();
    // Bank 0x05 becomes 0x105, and 0x105 * 0x8000 + (0x9234 - 0x8000) = 0x829234.
    describe(3, 16, 0x05, 2, 0x9234);  // 68K $829234 onwards
    bus->derive_z80_dac_driver_layout();
    bus->z80_area[kCommandCell] = 3;

    // One frame's budget covers the whole two-byte sample, so playback ends in the same frame and
    // the cell is cleared.
    bus->service_z80_dac_frame();
    EXPECT_EQ(command_cell(), 0);
    EXPECT_FALSE(bus->dac_playing);
    EXPECT_EQ(bus->z80_area[kBankCell], 0x05);
    EXPECT_EQ(bus->audio.last_z80_dac_command, 3);
    EXPECT_EQ(bus->audio.z80_dac_commands, 1u);
    EXPECT_EQ(dac_output(), expected_output({*bus->rom_at(0x829234, 1), *bus->rom_at(0x829235, 1)}));
    // High nibbles cost 21 780 + 6060, low ones 21 780.
    EXPECT_EQ(bus->dac_clock, 3579545u - 99240u);
    EXPECT_TRUE(bus->audio.dac_enabled);
}

TEST_F(DacReplay, StartMarksTheSampleInPlay) {
    upload_driver();
    describe(3, 16, 0x05, 2, 0x9234);
    bus->derive_z80_dac_driver_layout();
    // The start leaves the clock untouched; only the frame service changes it.
    bus->dac_clock = 77;
    ASSERT_TRUE(bus->start_z80_dac_command(3));
    // While a sample is in play the cell holds 0x80.
    EXPECT_EQ(command_cell(), 0x80);
    EXPECT_EQ(bus->dac_bank, 0x105);
    EXPECT_EQ(bus->dac_address, 0x9234);
    EXPECT_EQ(bus->dac_remaining, 2u);
    EXPECT_EQ(bus->dac_rate, 16);
    EXPECT_EQ(bus->dac_level, 0x80);
    EXPECT_EQ(bus->dac_clock, 77u);
}

TEST_F(DacReplay, CellsThatPostNothingLeaveTheReplayIdle) {
    upload_driver();
    describe(1, 16, 0x05, 2, 0x9234);
    bus->derive_z80_dac_driver_layout();
    // Zero, the in-play mark 0x80 and values above it are not commands: the cell is left as it is
    // and no clock accrues.
    for (const std::uint8_t cell : {0x00, 0x80, 0x81, 0xFF}) {
        bus->z80_area[kCommandCell] = cell;
        bus->service_z80_dac_frame();
        EXPECT_EQ(command_cell(), cell);
        EXPECT_FALSE(bus->dac_playing);
        EXPECT_EQ(bus->dac_clock, 0u);
        EXPECT_EQ(bus->audio.z80_dac_commands, 0u);
    }
}

TEST_F(DacReplay, InvalidDescriptorClearsTheCell) {
    upload_driver();
    describe(1, 16, 0x05, 0, 0x9234);          // no length
    describe(2, 16, 0x05, 2, 0x7FFF);          // outside the bank window
    // The pointer 0xFFFB leaves five bytes below 0x10000, one short of the six descriptor bytes.
    put(kPointerTable + 2 * 3, {0xFB, 0xFF});  // command 4: descriptor would pass the end
    bus->derive_z80_dac_driver_layout();
    for (const std::uint8_t command : {1, 2, 4}) {
        bus->z80_area[kCommandCell] = command;
        bus->service_z80_dac_frame();
        EXPECT_EQ(command_cell(), 0) << int(command);
        EXPECT_FALSE(bus->dac_playing);
        EXPECT_TRUE(bus->audio.dac_samples.empty());
    }
    // Commands 0 and 128 are outside the 1-127 the pointer table serves, so nothing starts.
    EXPECT_FALSE(bus->start_z80_dac_command(0));
    EXPECT_FALSE(bus->start_z80_dac_command(128));
    EXPECT_EQ(bus->audio.z80_dac_commands, 0u);
}

TEST_F(DacReplay, PlaybackCrossesIntoTheNextBank) {
    upload_driver();
    // Bank 0x1F maps to 0x11F * 0x8000 = 0x8F8000, so start 0xFFFF is 68K 0x8FFFFF.
    describe(1, 16, 0x1F, 3, 0xFFFF);  // 68K $8FFFFF, then $900000
    bus->derive_z80_dac_driver_layout();
    ASSERT_TRUE(bus->start_z80_dac_command(1));
    bus->dac_clock = 0;
    // The clock is cleared after the start, and remaining is cut to two bytes so playback stops
    // just after crossing.
    bus->dac_remaining = 2;  // stop after the first byte of the next bank
    bus->service_z80_dac_frame();
    // Crossing 0xFFFF moves to the next bank, 0x11F + 1 = 0x120, at window address 0x8000, so the
    // next byte to read is 0x8001.
    EXPECT_EQ(bus->dac_bank, 0x120);
    EXPECT_EQ(bus->dac_address, 0x8001);
    EXPECT_EQ(dac_output(), expected_output({*bus->rom_at(0x8FFFFF, 1), *bus->rom_at(0x900000, 1)}));
}

TEST_F(DacReplay, SampleLeavingRomEndsQuietly) {
    upload_driver();
    // Bank 0xFF maps to 0x1FF * 0x8000 = 0xFF8000.
    describe(1, 16, 0xFF, 4, 0x8000);  // 68K $FF8000 is Work RAM, not ROM
    bus->derive_z80_dac_driver_layout();
    bus->z80_area[kCommandCell] = 1;
    bus->service_z80_dac_frame();
    EXPECT_FALSE(bus->dac_playing);
    EXPECT_EQ(command_cell(), 0);
    EXPECT_TRUE(bus->audio.dac_samples.empty());
}

TEST_F(DacReplay, CostModelCarriesTheBudgetAcrossFrames) {
    upload_driver();
    describe(1, 0, 0x05, 1000, 0x8000);  // rate 0: 208 980 per code, 215 040 with the fetch
    bus->derive_z80_dac_driver_layout();
    bus->z80_area[kCommandCell] = 1;
    const struct {
        std::uint64_t codes;
        std::uint64_t clock;
        bool low_nibble_pending;
    } frames[] = {{16, 187385, false}, {17, 159730, true}, {17, 138135, false}};
    std::uint64_t codes = 0;
    for (const auto& frame : frames) {
        bus->service_z80_dac_frame();
        EXPECT_EQ(bus->audio.z80_dac_samples - codes, frame.codes);
        EXPECT_EQ(bus->dac_clock, frame.clock);
        EXPECT_EQ(bus->dac_low_nibble_pending, frame.low_nibble_pending);
        codes = bus->audio.z80_dac_samples;
    }
    // The 50 codes are 25 bytes, and the cell keeps its in-play mark.
    EXPECT_EQ(bus->dac_remaining, 1000u - 25u);
    EXPECT_EQ(command_cell(), 0x80);
    EXPECT_EQ(bus->audio.z80_dac_commands, 1u);
}

TEST_F(DacReplay, NewCommandRestartsPlayback) {
    upload_driver();
    describe(1, 0, 0x05, 1000, 0x8000);
    describe(2, 16, 0x06, 1, 0x8100);
    bus->derive_z80_dac_driver_layout();
    bus->z80_area[kCommandCell] = 1;
    bus->service_z80_dac_frame();
    bus->audio.dac_samples.clear();
    // Command 1 is still playing, and the new command replaces it; bank 0x106 gives 0x106 * 0x8000
    // + 0x100 = 0x830100.
    bus->z80_area[kCommandCell] = 2;
    bus->service_z80_dac_frame();
    EXPECT_EQ(dac_output(), expected_output({*bus->rom_at(0x830100, 1)}));  // bank $106
    EXPECT_EQ(bus->audio.last_z80_dac_command, 2);
    EXPECT_FALSE(bus->dac_playing);
    EXPECT_EQ(command_cell(), 0);
}

}  // namespace
