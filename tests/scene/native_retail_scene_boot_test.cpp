// The scene runtime built on the fixture cartridge: the game's own start-up code runs to the
// master's command poll, the slave's command loop and the boot scene, with the invariants every
// later frame relies on.
#include "scene/native_retail_scene.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/rom_image.hpp"
#include "support/error_text.hpp"
#include "support/fixture_cartridge.hpp"

namespace tolmo {
namespace {

using tolmo::testing::error_text;
using tolmo::testing::fixture_cartridge;

std::unique_ptr<NativeRetailSceneRuntime> make_runtime(
    Native3dRendererMode mode = Native3dRendererMode::retail, std::uint64_t cap = 50'000'000, bool observe = false,
    Native3dBackendPreference preference = Native3dBackendPreference::reference) {
    return std::make_unique<NativeRetailSceneRuntime>(fixture_cartridge(), cap, observe, mode, preference,
                                                      WorldVisibilityMode::original, true);
}

void expect_booted(const NativeRetailSceneRuntime& runtime) {
    const RetailRomData& rom = runtime.rom_data;
    EXPECT_EQ(runtime.master.pc, rom.master_dispatch.command_poll);
    EXPECT_EQ(runtime.slave.pc, rom.slave_dispatch.command_loop);
    ASSERT_EQ(rom.scene_vdp_registers.size(), 24u);
    for (std::size_t i = 0; i < rom.scene_vdp_registers.size(); ++i)
        EXPECT_EQ(runtime.state.md_vdp_registers[i] & 0xFFu, rom.scene_vdp_registers[i]) << "register " << i;
    EXPECT_EQ(runtime.m68k.sr, 0x2700);
    EXPECT_EQ(runtime.m68k.a[5], 0x00C00004u);
    EXPECT_EQ(runtime.m68k.a[6], 0x00C00000u);
    EXPECT_EQ(runtime.m68k.a[7], rom.initial_ssp);
    for (const NativeSh2State* cpu : {&runtime.master, &runtime.slave}) {
        EXPECT_EQ(cpu->constructed_marker, 0xFFFFFFFFu);
        EXPECT_EQ(cpu->command02_opponent_index, 0xFF);
        EXPECT_EQ(cpu->command02_opponent_component, 0xFF);
        EXPECT_EQ(cpu->command02_opponent, 0);
        EXPECT_EQ(cpu->command02_model_root, 0u);
        EXPECT_EQ(cpu->native_routine_mode, 0u);
    }
    EXPECT_EQ(runtime.ownership.scene_build_generation, 1u);
    EXPECT_EQ(runtime.ownership.raster_activity_generation, 1u);
    EXPECT_EQ(runtime.ownership.scene_generation, 0u);
    EXPECT_EQ(runtime.last_presented_scene, ~std::uint64_t{0});
    EXPECT_EQ(runtime.saved_wait_command, rom.vint_wait_command);
    EXPECT_EQ(runtime.pending_vblank_resume_pc, 0u);
    EXPECT_EQ(runtime.bridge_frame_counter, 0u);
    EXPECT_EQ(runtime.main_loop.scheduler().handler, rom.boot_handler);
    // The driver found the sound driver's DAC layout in what the upload left in Z80 RAM, and the
    // logo's PWM stream is armed.
    EXPECT_TRUE(runtime.bus.dac_layout_ready);
    EXPECT_EQ(runtime.bus.dac_command_cell, 0x1F00u);
    EXPECT_TRUE(runtime.bus.logo_pwm_active);
    EXPECT_EQ(runtime.bus.logo_pwm_source, rom.pwm_source_offset);
    // The world pass statistics hold the value of a pass that did not run.
    EXPECT_EQ(runtime.world_visibility_stats, WorldVisibilityStats{});
    EXPECT_EQ(runtime.world_visibility_stats.retail_course_index, 0xFFFF);
    // The guarded call's bus-grant loop ended with the Z80 bus released.
    EXPECT_EQ(runtime.bus.io_area[0x1100], 0);
}

TEST(SceneRuntimeBoot, RetailRuntimeBootsToTheCommandLoops) {
    const auto runtime = make_runtime();
    expect_booted(*runtime);
    EXPECT_EQ(runtime->renderer(), Native3dRendererMode::retail);
    EXPECT_FALSE(runtime->has_gpu_renderer());
    EXPECT_FALSE(runtime->observing);
    EXPECT_FALSE(runtime->worker_enabled);
    EXPECT_FALSE(runtime->bridge.capture_raster_writes);
    EXPECT_FALSE(runtime->bridge.collect_statistics);
    EXPECT_EQ(runtime->m68k.instruction_budget, 50'000'000u);
    EXPECT_EQ(runtime->master.instruction_budget, 50'000'000u);
    EXPECT_EQ(runtime->slave.instruction_budget, 50'000'000u);
    // No observation hook with the retail renderer; the COMM and slave hooks always, with the runtime
    // as context and the slave's wait PC beside them.
    EXPECT_EQ(runtime->sh2_bus.ring_publication_hook.function, nullptr);
    EXPECT_EQ(runtime->sh2_bus.raster_write_hook.function, nullptr);
    EXPECT_NE(runtime->bus.comm_read_hook, nullptr);
    EXPECT_NE(runtime->bus.comm_write_hook, nullptr);
    EXPECT_EQ(runtime->bus.comm_read_context, runtime.get());
    for (const Sh2BusHook* hook :
         {&runtime->sh2_bus.slave_comm_service_hook, &runtime->sh2_bus.slave_comm_service_at_wait_hook,
          &runtime->sh2_bus.slave_comm_request_hook, &runtime->sh2_bus.slave_command_start_hook,
          &runtime->sh2_bus.slave_render_at_wait_hook}) {
        EXPECT_NE(hook->function, nullptr);
        EXPECT_EQ(hook->context, runtime.get());
    }
    EXPECT_EQ(runtime->sh2_bus.slave_comm_wait_pc, runtime->rom_data.slave_dispatch.comm_wait);
    // The command-driver block is zero after construction.
    EXPECT_EQ(runtime->slave_request_pending + runtime->master_command_active + runtime->slave_render_active +
                  runtime->cmd02_resume + runtime->cmd05_resume + runtime->cmd25_wait + runtime->cmd20_phase,
              0);
    EXPECT_EQ(runtime->slave_request_count, 0u);
}

TEST(SceneRuntimeBoot, NativeGpuRuntimeWithReferenceBackendBootsTheSame) {
    const auto runtime = make_runtime(Native3dRendererMode::native_gpu);
    expect_booted(*runtime);
    EXPECT_TRUE(runtime->has_gpu_renderer());
    EXPECT_FALSE(runtime->gpu()->hardware_accelerated());
    EXPECT_TRUE(runtime->observing);
    EXPECT_FALSE(runtime->observe);
    // Observing without `observe`: the detail flags stay off.
    EXPECT_FALSE(runtime->bridge.capture_raster_writes);
    EXPECT_FALSE(runtime->bridge.collect_statistics);
    EXPECT_EQ(runtime->sh2_bus.capture_writer_context, 0);
}

TEST(SceneRuntimeBoot, ObserveTurnsOnTheCaptureDetailWithTheRetailRenderer) {
    const auto runtime = make_runtime(Native3dRendererMode::retail, 50'000'000, true);
    EXPECT_TRUE(runtime->observing);
    EXPECT_TRUE(runtime->bridge.capture_raster_writes);
    EXPECT_TRUE(runtime->bridge.collect_statistics);
    EXPECT_NE(runtime->sh2_bus.capture_writer_context, 0);
}

TEST(SceneRuntimeBoot, AnotherImageFailsTheIdentityCheckBeforeAnythingElse) {
    std::vector<std::uint8_t> bytes(fixture_cartridge().bytes().begin(), fixture_cartridge().bytes().end());
    bytes[0x200] ^= 0xFF;
    const RomImage changed = RomImage::from_bytes(bytes);
    // An image whose analysis would fail stops at the identity as well.
    std::vector<std::uint8_t> broken(bytes.size(), 0);
    const RomImage zeroes = RomImage::from_bytes(broken);
    for (const RomImage* image : {&changed, &zeroes}) {
        EXPECT_EQ(error_text([&] {
                      NativeRetailSceneRuntime runtime(*image, 1000, false, Native3dRendererMode::retail,
                                                       Native3dBackendPreference::reference,
                                                       WorldVisibilityMode::original, true);
                  }),
                  "cartridge ROM identity does not match the supported revision");
    }
}

TEST(SceneRuntimeBoot, WorkerVariableDisablesOnlyWithItsThreeSpellings) {
    struct Case {
        const char* value;
        bool enabled;
    };
    const Case cases[] = {{nullptr, true}, {"0", false}, {"off", false}, {"false", false},
                          {"OFF", true},   {"1", true},  {"on", true},   {"true", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        if (c.value == nullptr) {
            ::unsetenv("TOLMO_P8_SAME_FRAME_WORKER");
        } else {
            ::setenv("TOLMO_P8_SAME_FRAME_WORKER", c.value, 1);
        }
        EXPECT_EQ(make_runtime(Native3dRendererMode::native_gpu)->worker_enabled, c.enabled);
        // The retail renderer never uses the worker, whatever the variable says.
        EXPECT_FALSE(make_runtime(Native3dRendererMode::retail)->worker_enabled);
    }
    ::unsetenv("TOLMO_P8_SAME_FRAME_WORKER");
}

// ---- Instruction budget from the environment, one child process per value ----

// Builds a runtime with the given argument in a child whose environment holds `value` (or not), and
// prints the resulting budget or the failure as the child's exit message.
void construct_with_cap_variable(const char* value, std::uint64_t argument) {
    if (value == nullptr) {
        ::unsetenv("TOLMO_NATIVE_INSTRUCTION_CAP");
    } else {
        ::setenv("TOLMO_NATIVE_INSTRUCTION_CAP", value, 1);
    }
    try {
        NativeRetailSceneRuntime runtime(fixture_cartridge(), argument, false, Native3dRendererMode::retail,
                                         Native3dBackendPreference::reference, WorldVisibilityMode::original, true);
        std::fprintf(stderr, "budget=%llu/%llu/%llu\n",
                     static_cast<unsigned long long>(runtime.m68k.instruction_budget),
                     static_cast<unsigned long long>(runtime.master.instruction_budget),
                     static_cast<unsigned long long>(runtime.slave.instruction_budget));
    } catch (const std::invalid_argument&) {
        std::fprintf(stderr, "invalid-argument\n");
    } catch (const std::out_of_range&) {
        std::fprintf(stderr, "out-of-range\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failure=%s\n", e.what());
    }
    std::fflush(stderr);
    std::_Exit(0);
}

TEST(SceneRuntimeBoot, BudgetVariableIsReadOnlyForAZeroArgument) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        std::uint64_t argument;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, 0, "budget=0/0/0"},
        {"abc", 0, "invalid-argument"},
        // Digits then letters give the digits' number; a budget of 12 instructions cannot boot the
        // game, so the child reports the run loop's failure.
        {"12abc", 0, "failure=local 68K host call failed"},
        {" +7000000", 0, "budget=7000000/7000000/7000000"},
        {"-1", 0, "budget=18446744073709551615/18446744073709551615/18446744073709551615"},
        {"99999999999999999999999", 0, "out-of-range"},
        {"abc", 40000000, "budget=40000000/40000000/40000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        EXPECT_EXIT(construct_with_cap_variable(c.value, c.argument), ::testing::ExitedWithCode(0), c.expected);
    }
}

}  // namespace
}  // namespace tolmo
