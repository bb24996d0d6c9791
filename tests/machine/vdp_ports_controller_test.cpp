/*
 * Checks the VdpPortBus controller ports: a data port reads 0 until TH is written, and then shows
 * the three-button lines for TH high or low. With six-button mode on, the 8-edge sequence includes
 * the extra-button read; with it off, reads simply alternate. Repeated TH levels, control port
 * writes and out-of-range ports are also covered.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "machine/vdp_port_bus_fixture.hpp"

namespace {

using tolmo::testing::error_text;
using ControllerPorts = tolmo::testing::VdpPortBusTest;

// Alternates TH high and low on port 0, reading the data port after each write.
std::vector<std::uint8_t> toggle_reads(tolmo::VdpPortBus& bus, int writes) {
    std::vector<std::uint8_t> reads;
    for (int i = 0; i < writes; ++i) {
        bus.write8(0xA10003, i % 2 == 0 ? 0x40 : 0x00);
        reads.push_back(bus.read8(0xA10003));
    }
    return reads;
}

TEST_F(ControllerPorts, UnseenPortReadsZero) {
    // Buttons alone do not make a port readable; both ports read 0 before any TH write.
    bus->set_controller_raw(0, 0);
    EXPECT_EQ(bus->read8(0xA10003), 0);
    EXPECT_EQ(bus->read8(0xA10005), 0);
}

TEST_F(ControllerPorts, ThreeButtonLines) {
    const struct {
        std::uint16_t buttons;
        std::uint8_t th_high;
        std::uint8_t th_low;
    } cases[] = {{0x00C0, 0x3F, 0x03}, {0x0021, 0x1E, 0x32}, {0x0000, 0x3F, 0x33}};
    for (const auto& c : cases) {
        bus->set_controller_raw(0, c.buttons);
        bus->write8(0xA10003, 0x40);
        EXPECT_EQ(bus->read8(0xA10003), c.th_high) << c.buttons;
        bus->write8(0xA10003, 0x00);
        EXPECT_EQ(bus->read8(0xA10003), c.th_low) << c.buttons;
    }
}

TEST_F(ControllerPorts, SixButtonSequenceShowsTheExtraButtons) {
    bus->set_controller_raw(0, 0x0C00);
    EXPECT_EQ(toggle_reads(*bus, 8), (std::vector<std::uint8_t>{0x3F, 0x33, 0x3F, 0x33, 0x3F, 0x30, 0x33, 0x3F}));
    // The mode is turned off before the buttons are set, and the later reads lack the 0x30 phase,
    // alternating 0x3F and 0x33 for all eight writes.
    bus->set_controller_six_button(0, false);
    bus->set_controller_raw(0, 0x0C00);
    EXPECT_EQ(toggle_reads(*bus, 8), (std::vector<std::uint8_t>{0x3F, 0x33, 0x3F, 0x33, 0x3F, 0x33, 0x3F, 0x33}));
}

TEST_F(ControllerPorts, RepeatedThLevelCountsOneEdge) {
    bus->set_controller_raw(0, 0);
    bus->write8(0xA10003, 0x40);
    // The same level twice is no edge, so only the change to low advances the phase.
    bus->write8(0xA10003, 0x40);
    EXPECT_EQ(bus->pad_phase[0], 0);
    bus->write8(0xA10003, 0x00);
    EXPECT_EQ(bus->pad_phase[0], 1);
    // The data byte last written is kept in io_area at the port's offset.
    EXPECT_EQ(bus->io_area[3], 0x00);
}

TEST_F(ControllerPorts, ControlPortWriteResetsThePhase) {
    bus->set_controller_raw(0, 0x0021);
    // Three writes leave TH high, so after the reset the read is the TH-high pattern 0x1E for
    // these buttons.
    toggle_reads(*bus, 3);
    bus->write8(0xA10009, 0x40);
    EXPECT_EQ(bus->pad_phase[0], 0);
    EXPECT_EQ(bus->read8(0xA10003), 0x1E);
    // The control register reads back the value written.
    EXPECT_EQ(bus->read8(0xA10009), 0x40);
    bus->write8(0xA1000B, 0x40);
    // A control write to port 1 marks that port as seen.
    EXPECT_TRUE(bus->pad_th_seen[1]);
}

TEST_F(ControllerPorts, PortsAboveOneAreRefused) {
    // Only ports 0 and 1 exist; both setters throw out_of_range for port 2.
    EXPECT_EQ(error_text<std::out_of_range>([&] { bus->set_controller_raw(2, 0); }),
              "controller port outside MD input range");
    EXPECT_EQ(error_text<std::out_of_range>([&] { bus->set_controller_six_button(2, true); }),
              "controller port outside MD input range");
}

}  // namespace
