/*
 * Covers the six-button pad's TH edge counter on VdpPortBus. Writes of 0x40 and 0x00 to a port's
 * data register alternate TH, each change advances pad_phase, and reads return that phase's line
 * pattern. The tests check the wrap of the counter, a first write made low, restarts by the
 * controller setters, and masking of unused button bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "machine/vdp_port_bus_fixture.hpp"

namespace {

using ControllerPhase = tolmo::testing::VdpPortBusTest;

// Alternates TH on the data port at `address`, starting high, and reads back after each write.
std::vector<std::uint8_t> toggle_reads(tolmo::VdpPortBus& bus, std::uint32_t address, int writes) {
    // A local twin of the helper in the three-button tests, taking the port address so port 1 can
    // be driven.
    std::vector<std::uint8_t> reads;
    for (int i = 0; i < writes; ++i) {
        bus.write8(address, i % 2 == 0 ? 0x40 : 0x00);
        reads.push_back(bus.read8(address));
    }
    return reads;
}

TEST_F(ControllerPhase, EdgeCounterWrapsAfterSevenAndRepeatsTheSixButtonCycle) {
    bus->set_controller_raw(1, 0x0C00);
    const std::vector<std::uint8_t> cycle{0x3F, 0x33, 0x3F, 0x33, 0x3F, 0x30, 0x33, 0x3F};
    std::vector<std::uint8_t> twice = cycle;
    twice.insert(twice.end(), cycle.begin(), cycle.end());
    EXPECT_EQ(toggle_reads(*bus, 0xA10005, 16), twice);
    // The first high write sets phase 0, and each of the 15 later edges advances it modulo 8: 15
    // mod 8 = 7.
    EXPECT_EQ(bus->pad_phase[1], 7);
    // Port 0 was never written and still reads nothing.
    EXPECT_EQ(bus->read8(0xA10003), 0);
}

TEST_F(ControllerPhase, FirstWriteLowStartsAtPhaseOne) {
    bus->set_controller_raw(0, 0x0021);
    // Going low first counts as an edge, so the phase skips 0, and the read matches the TH-low
    // pattern for these buttons.
    bus->write8(0xA10003, 0x00);
    EXPECT_EQ(bus->pad_phase[0], 1);
    EXPECT_EQ(bus->read8(0xA10003), 0x32);
}

TEST_F(ControllerPhase, SettersRestartTheSequence) {
    bus->set_controller_raw(0, 0x0C00);
    toggle_reads(*bus, 0xA10003, 5);
    // Setting the buttons again makes the port unseen: it reads 0 until TH is written, and the
    // cycle then restarts from its first read.
    bus->set_controller_raw(0, 0x0C00);
    EXPECT_EQ(bus->read8(0xA10003), 0);
    EXPECT_EQ(bus->pad_th[0], 1);
    EXPECT_EQ(toggle_reads(*bus, 0xA10003, 6), (std::vector<std::uint8_t>{0x3F, 0x33, 0x3F, 0x33, 0x3F, 0x30}));
    // Switching the mode also resets the phase and the seen flag.
    bus->set_controller_six_button(0, true);
    EXPECT_EQ(bus->pad_phase[0], 0);
    EXPECT_FALSE(bus->pad_th_seen[0]);
    EXPECT_EQ(bus->read8(0xA10003), 0);
}

TEST_F(ControllerPhase, UnusedButtonBitsAndLinesStayClear) {
    // Bits 12-15 name no button; every button pressed leaves all six lines low.
    bus->set_controller_raw(0, 0xFFFF);
    const std::vector<std::uint8_t> all_pressed = toggle_reads(*bus, 0xA10003, 8);
    // Pressed buttons pull lines low, so all reads are zero except the final phase, which still
    // reads 0x0F.
    EXPECT_EQ(all_pressed, (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F}));
    bus->set_controller_raw(0, 0xF000);
    // Bits 6 and 7 of a read stay clear whatever the button word holds.
    for (const std::uint8_t read : toggle_reads(*bus, 0xA10003, 8)) EXPECT_EQ(read & 0xC0, 0);
    bus->set_controller_raw(0, 0xF000);
    // Bits 12-15 alone read like no button at all: 0x3F with TH high, 0x33 with TH low.
    EXPECT_EQ(toggle_reads(*bus, 0xA10003, 2), (std::vector<std::uint8_t>{0x3F, 0x33}));
}

}  // namespace
