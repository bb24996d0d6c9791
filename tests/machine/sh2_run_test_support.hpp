// The recompiler state the SH-2 run-loop tests start from: initialised for a fixture cartridge
// (image 0 the cartridge, images 1 and 2 the transform program and its raster overlay), empty
// dispatch tables, one module cache folder per test program so that blocks compiled by one test
// are loaded from the cache by the next, and an SH-2 bus loaded with the same cartridge.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "aot/module_loader.hpp"
#include "aot/recompiler_state.hpp"
#include "aot/sh2_dispatch.hpp"
#include "machine/sh2_run_loop.hpp"
#include "aot/aot_test_support.hpp"
#include "machine/aot_sh2_bus.hpp"
#include "machine/native_sh2_state.hpp"

namespace tolmo::local_aot::testing {

// Offsets of the fixture cartridge (tests/fixtures/cartridge/README.md).
inline constexpr std::uint32_t kSumLoop = 0x06000100;
inline constexpr std::uint32_t kJumpOnchip = 0x06000120;
inline constexpr std::uint32_t kJumpTransform = 0x06000140;
inline constexpr std::uint32_t kReadFault = 0x06000160;
inline constexpr std::uint32_t kComm2Read = 0x06000180;
inline constexpr std::uint32_t kSpin = 0x060001A0;
inline constexpr std::uint32_t kCoarseCull = 0x060001C0;
inline constexpr std::uint32_t kNearCull = 0x060001E0;
inline constexpr std::uint32_t kReturnPad = 0x06000200;
inline constexpr std::uint32_t kTransformSource = 0x28000;
inline constexpr std::uint32_t kTransformLength = 0x90;
inline constexpr std::uint32_t kRasterSource = 0x28800;
inline constexpr std::uint32_t kRasterLength = 0x8;

inline std::vector<std::uint8_t> fixture_image(const std::string& name) {
    std::ifstream in(std::string(TOLMO_FIXTURE_DIR) + "/" + name, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void reset_recompiler() {
    close_loaded_modules();
    for (Sh2DispatchTable& table : g_sh2) table = {};
    for (auto& image : g_sh2_images) image.clear();
    g_cache_dir.clear();
    g_runtime_profile = {};
    g_initialized = false;
}

class Sh2RunFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cache_ = new tolmo::testing::TempDir("sh2-run"); }
    static void TearDownTestSuite() {
        reset_recompiler();
        delete cache_;
        cache_ = nullptr;
    }

    void SetUp() override { use_cartridge("cartridge.32x"); }
    void TearDown() override {
        reset_recompiler();
        NativeSh2State::sdram_image_source_ref() = 0;
    }

    // Initialises the recompiler and a fresh bus for one fixture cartridge.
    void use_cartridge(const std::string& name) {
        reset_recompiler();
        rom = fixture_image(name);
        ASSERT_GE(rom.size(), 0x30000u) << name;
        bus = std::make_unique<Sh2SdramBus>();
        const auto load = Sh2SdramBus::parse_initial_data_load(rom.data(), rom.size());
        NativeSh2State::sdram_image_source_ref() = load.source;
        bus->load_rom(rom.data(), rom.size());
        g_sh2_images[0] = rom;
        g_sh2_images[1].assign(rom.begin() + kTransformSource, rom.begin() + kTransformSource + kTransformLength);
        g_sh2_images[2] = g_sh2_images[1];
        std::copy_n(rom.begin() + kRasterSource, kRasterLength, g_sh2_images[2].begin());
        g_runtime_profile.transform_source = kTransformSource;
        g_runtime_profile.transform_length = kTransformLength;
        g_runtime_profile.raster_source = kRasterSource;
        g_runtime_profile.raster_length = kRasterLength;
        g_cache_dir = cache_->path() / name;
        g_initialized = true;
        state = NativeSh2State{};
        state.pr = kReturnPad;
        state.r[15] = 0x06030000;
    }

    Sh2RunResult run(std::uint32_t start, std::uint32_t until = kReturnPad, Sh2Image image = Sh2Image::rom_sdram,
                     Sh2Boundary boundary = Sh2Boundary::none, std::uint32_t boundary_pc = 0) {
        return run_sh2_until(state, *bus, start, until, boundary, boundary_pc, image);
    }

    // The text of the exception a run throws.
    std::string failure(std::uint32_t start, std::uint32_t until = kReturnPad, Sh2Image image = Sh2Image::rom_sdram) {
        try {
            run(start, until, image);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    }

    static inline tolmo::testing::TempDir* cache_ = nullptr;
    std::vector<std::uint8_t> rom;
    std::unique_ptr<Sh2SdramBus> bus;
    NativeSh2State state;
};

}  // namespace tolmo::local_aot::testing
