/*
 * Gives every VDP port test a fresh RuntimeState and a VdpPortBus over a single 2 MiB ROM segment
 * at address 0. framebuffer() reads byte `offset` of framebuffer `number` from the state's flat
 * array, which holds 131072 bytes per framebuffer.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "machine/mars_links.hpp"
#include "machine/runtime_state.hpp"
#include "machine/vdp_ports.hpp"
#include "support/error_text.hpp"

namespace tolmo::testing {

// The game's bus over a fresh state and a 2 MiB cartridge whose bytes identify their offset.
struct VdpPortBusTest : ::testing::Test {
    std::vector<std::uint8_t> image = [] {
        std::vector<std::uint8_t> bytes(0x200000);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // XOR of the offset's three bytes, so nearby offsets read differently; for example
            // 0x000102 gives 0x03.
            bytes[i] = static_cast<std::uint8_t>((i ^ (i >> 8) ^ (i >> 16)) & 0xFF);
        }
        return bytes;
    }();
    RuntimeState state;
    // Declared after image and state, so both exist before the bus is built from them.
    std::unique_ptr<VdpPortBus> bus =
        std::make_unique<VdpPortBus>(state, std::vector<VdpRomSegment>{{0, image.data(), image.size(), true}});

    std::uint8_t framebuffer(std::size_t number, std::size_t offset) const {
        return state.framebuffers.at(number * 131072 + offset);
    }
};

}  // namespace tolmo::testing
