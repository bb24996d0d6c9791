/*
 * Runs the supported retail cartridge natively and turns each frame into the retail image, plus a
 * Native3D scene when the GPU renderer is active. The constructor checks the ROM identity, parses
 * its data, boots the 68K and both SH-2s to their command loops and wires the buses and hooks,
 * throwing runtime_error at any stage that does not reach its expected state. step drives one
 * frame: input, the patched main loop, raster activity detection, the native scene path with its
 * visibility passes and ownership stage, then composition and audio. The visibility passes may run
 * on a worker thread that shares mutex-guarded slots with the step, so each hand-off is joined or
 * abandoned within the same step. start_over_after_checkpoint_load relinks a restored state and
 * restarts the presentation.
 */
#include "scene/native_retail_scene.hpp"

#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "aot/m68k_continuation.hpp"
#include "aot/recompiler_init.hpp"
#include "machine/sh2_run_loop.hpp"
#include "machine/boot.hpp"
#include "base/hex_text.hpp"
#include "base/rom_image.hpp"
#include "base/stage_timer.hpp"
#include "base/supported_rom.hpp"
#include "bridge/native3d_scene_reconstruction.hpp"
#include "visibility/opponent_detail.hpp"
#include "visibility/world_catalog_caches.hpp"

namespace tolmo {

namespace {

using Clock = std::chrono::steady_clock;

// The per-frame instruction budget: the argument when non-zero, else the environment's, else none.
// The variable reads as an unsigned decimal number the way the standard conversion does: leading
// blanks and a sign are accepted and trailing characters ignored; no digits or an overflow throw.
std::uint64_t instruction_budget(std::uint64_t cap) {
    if (cap != 0) return cap;
    const char* text = std::getenv("TOLMO_NATIVE_INSTRUCTION_CAP");
    if (text == nullptr) return 0;
    // Example: '  5000x' reads as 5000; 'abc' throws std::invalid_argument.
    return std::stoull(std::string(text), nullptr, 10);
}

// Default stats stand for a world pass that did not run; each path that skips the pass resets to
// them.
WorldVisibilityStats world_pass_not_run() {
    return WorldVisibilityStats{};
}

// The modes with extended dynamic visibility: Balanced, Detail and Maximum; the mode named
// Extended is not among them.
bool extended_mode(WorldVisibilityMode mode) {
    return mode == WorldVisibilityMode::balanced || mode == WorldVisibilityMode::detail ||
           mode == WorldVisibilityMode::maximum;
}

// Loaded into A5 and A6 whenever the 68K starts a handler from its entry.
constexpr std::uint32_t kVdpControlPort = 0x00C00004;
constexpr std::uint32_t kVdpDataPort = 0x00C00000;

}  // namespace

// Gives the same name for every handler.
const char* native_retail_scene_name(std::uint32_t) noexcept {
    return "unknown_native_handler";
}

NativeRetailSceneRuntime::NativeRetailSceneRuntime(const RomImage& image, std::uint64_t instruction_cap,
                                                   bool observe_pipeline, Native3dRendererMode mode,
                                                   Native3dBackendPreference backend_preference,
                                                   WorldVisibilityMode visibility_mode, bool six_button)
    : rom_image(&image),
      rom_segments([&] {
          // The identity comes first: nothing of another image is parsed or compiled.
          image.require_source_rom(supported_rom_sha256_hex());
          if (image.size() == 0) throw std::runtime_error("native scene has no cartridge ROM bytes");
          // One segment maps the whole image at offset 0.
          return std::vector<VdpRomSegment>{VdpRomSegment{0, image.bytes().data(), image.size(), true}};
      }()),
      rom_data([&] {
          // Repeated in each initializer because members initialize in declaration order, not list
          // order; whichever parse runs first, a check precedes it.
          image.require_source_rom(supported_rom_sha256_hex());
          return RetailRomData::parse(image.bytes());
      }()),
      catalog([&] {
          image.require_source_rom(supported_rom_sha256_hex());
          return RetailWorldCatalog::load_from_rom(image.bytes());
      }()),
      state(image),
      renderer_mode(mode),
      world_visibility_mode(visibility_mode),
      observe(observe_pipeline),
      observing(observe_pipeline || mode == Native3dRendererMode::native_gpu),
      bus(state, rom_segments),
      main_loop(bus, state, rom_data) {
    // Hashes start at the FNV-1a offset basis, the hash of no bytes.
    oracle_frame.fnv1a64 = Native3dRenderBridge::kFnvOffsetBasis;
    ownership.ownership_frame.fnv1a64 = Native3dRenderBridge::kFnvOffsetBasis;
    world_visibility_stats = world_pass_not_run();

    // The built-in routines' working state starts with no record and no component.
    for (NativeSh2State* cpu : {&master, &slave}) {
        cpu->constructed_marker = 0xFFFFFFFFu;
        cpu->command02_opponent_index = 0xFF;
        cpu->command02_opponent_component = 0xFF;
    }

    // Only a runtime built in native_gpu mode owns a GPU renderer; set_renderer_mode and the
    // direct-present calls throw without one, so a runtime built for Retail cannot switch to
    // Native3D.
    if (renderer_mode == Native3dRendererMode::native_gpu)
        gpu_renderer = std::make_unique<Native3dGpuRenderer>(backend_preference);

    image.require_source_rom(supported_rom_sha256_hex());
    warm_world_visibility_caches(catalog);
    local_aot::initialize(image, rom_data);

    // Bus wiring.
    bus.configured_vint_state_address = rom_data.vint_state_slot;
    bus.configured_vint_wait_command = rom_data.vint_wait_command;
    saved_wait_command = rom_data.vint_wait_command;
    sh2_bus.slave_comm_wait_pc = rom_data.slave_dispatch.comm_wait;
    // observe additionally turns on writer context capture, raster write capture and statistics;
    // native_gpu alone installs the hooks without them.
    if (observing) {
        register_observation_hooks();
        sh2_bus.capture_writer_context = observe ? 1 : 0;
        bridge.capture_raster_writes = observe;
        bridge.collect_statistics = observe;
    }

    InitSequenceOptions init;
    init.rom = image.bytes();
    init.rom_data = &rom_data;
    init.image = &image;
    init.comm = &comm;
    run_init_sequence(state, init);

    connect_machine_parts();

    const Sh2SdramBus::MarsInitialDataLoad load =
        Sh2SdramBus::parse_initial_data_load(image.bytes().data(), image.size());
    NativeSh2State::sdram_image_source_ref() = load.source;
    // The ROM is loaded into SDRAM once the links are made; the master starts at the entry named
    // by the ROM's initial data load.
    sh2_bus.load_rom(image.bytes().data(), image.size());
    master.pc = load.master_start_pc;

    // Port 1 takes the six-button option; port 2 is always three-button.
    bus.set_controller_six_button(0, six_button);
    bus.set_controller_six_button(1, false);

    local_aot::run_m68k_continuation(m68k, bus, rom_data.input_bootstrap_entry, true);

    // SR 0x2700 is supervisor mode with interrupts masked at level 7; A7 takes the ROM's initial
    // supervisor stack pointer.
    m68k.sr = 0x2700;
    m68k.a[5] = kVdpControlPort;
    m68k.a[6] = kVdpDataPort;
    m68k.a[7] = rom_data.initial_ssp;

    // One budget for all three processors; 0 when neither the cap nor the variable gives one.
    const std::uint64_t budget = instruction_budget(instruction_cap);
    m68k.instruction_budget = budget;
    master.instruction_budget = budget;
    slave.instruction_budget = budget;

    local_aot::run_m68k_continuation(m68k, bus, rom_data.z80_guarded_call_entry, true);
    local_aot::run_m68k_continuation(m68k, bus, rom_data.z80_audio_upload_entry, true);
    // Derived only after both Z80 routines have run.
    bus.derive_z80_dac_driver_layout();

    if (rom_data.scene_vdp_registers.empty()) throw std::runtime_error("retail ROM has no scene VDP register table");
    // The ROM table must fit the state's registers, and each byte must equal the low byte of the
    // register at the same index: a table byte 0x14 matches a register holding 0x8114 but not one
    // holding 0x0004.
    bool committed = rom_data.scene_vdp_registers.size() <= state.md_vdp_registers.size();
    for (std::size_t i = 0; committed && i < rom_data.scene_vdp_registers.size(); ++i)
        committed = rom_data.scene_vdp_registers[i] == (state.md_vdp_registers[i] & 0xFFu);
    if (!committed) throw std::runtime_error("retail MD VDP register setup did not commit ROM table");

    // The master runs from its dispatch start until its command poll; stopping anywhere else fails
    // construction.
    local_aot::run_sh2_until(master, sh2_bus, rom_data.master_dispatch.start, rom_data.master_dispatch.command_poll,
                             local_aot::Sh2Boundary::none, 0, local_aot::Sh2Image{0});
    if (master.pc != rom_data.master_dispatch.command_poll)
        throw std::runtime_error("native master bootstrap did not reach retail command poll");

    bus.start_retail_logo_pwm(rom_data.pwm_source_offset, rom_data.pwm_sample_count, rom_data.pwm_control,
                              rom_data.pwm_cycle);
    initialize_slave();

    // Bound only after both SH-2s reached their loops; the first patch uses the boot handler and
    // the ROM's wait command.
    main_loop.bind(this, &NativeRetailSceneRuntime::dispatch_generated);
    main_loop.patch(rom_data.boot_handler, saved_wait_command);

    if (renderer_mode == Native3dRendererMode::native_gpu) {
        const char* worker = std::getenv("TOLMO_P8_SAME_FRAME_WORKER");
        const std::string value = worker != nullptr ? worker : "";
        // Disabled only by the exact values '0', 'off' or 'false'; unset, empty or any other text,
        // 'OFF' included, enables the worker.
        worker_enabled = !(worker != nullptr && (value == "0" || value == "off" || value == "false"));
        if (worker_enabled) start_visibility_worker();
    }
}

// The std::jthread member requests stop and joins when destroyed; the worker's wait takes the stop
// token and returns.
NativeRetailSceneRuntime::~NativeRetailSceneRuntime() = default;

// Points the buses, DREQ and hooks at the runtime's state and its storage. Runs at construction
// and again after a checkpoint load, since the restored state owns new storage and pointers into
// the old storage would dangle.
void NativeRetailSceneRuntime::connect_machine_parts() {
    bus.dreq = &dreq;
    bus.comm = &comm;
    sh2_bus.dreq = &dreq;
    sh2_bus.live_state[0] = &master;
    sh2_bus.live_state[1] = &slave;
    dreq.sink_context = &sh2_bus;
    dreq.sink = &Sh2SdramBus::dreq_fifo_sink;
    bus.comm_read_context = this;
    bus.comm_read_hook = &NativeRetailSceneRuntime::service_comm;
    bus.comm_write_context = this;
    bus.comm_write_hook = &NativeRetailSceneRuntime::service_comm_write;
    sh2_bus.slave_comm_service_hook = Sh2BusHook{this, &NativeRetailSceneRuntime::service_slave_comm, false};
    sh2_bus.slave_comm_service_at_wait_hook =
        Sh2BusHook{this, &NativeRetailSceneRuntime::service_slave_comm_at_wait, false};
    sh2_bus.slave_command_start_hook = Sh2BusHook{this, &NativeRetailSceneRuntime::service_slave_comm_start, false};
    sh2_bus.slave_render_at_wait_hook =
        Sh2BusHook{this, &NativeRetailSceneRuntime::service_slave_render_at_wait, false};
    sh2_bus.slave_comm_request_hook = Sh2BusHook{this, &NativeRetailSceneRuntime::request_slave_comm, false};
    sh2_bus.comm = &comm;
    sh2_bus.shared_video_registers = bus.mars_registers.data();
    sh2_bus.shared_video_registers_size = bus.mars_registers.size();
    sh2_bus.shared_palette = state.mars_cram.data();
    sh2_bus.shared_palette_words = state.mars_cram.size();
    sh2_bus.shared_framebuffer = state.framebuffers.data();
    sh2_bus.shared_framebuffer_size = state.framebuffers.size();
    sh2_bus.framebuffer_select = &state.framebuffer_select;
}

void NativeRetailSceneRuntime::start_over_after_checkpoint_load() {
    // What was resolved from the old on-chip images no longer holds.
    std::memset(sh2_bus.onchip_loader_source_valid, 0, sizeof sh2_bus.onchip_loader_source_valid);
    for (auto& cpu : sh2_bus.onchip_routine_cache)
        for (auto& slot : cpu) slot = Sh2SdramBus::OnchipRoutineSlot{};
    for (Sh2SdramBus::OnchipEngineState& engine : sh2_bus.onchip_engine) engine.resident_source_pc = 0;
    // Projections the old machine left pending are not in the file: a store of the restored machine
    // to such a slot would otherwise complete it with the old machine's call value.
    sh2_bus.pending_projections.clear();

    // The restored state owns new storage.
    connect_machine_parts();
    // Begins a bridge frame with the current counter value without advancing it.
    bridge.begin_frame(bridge_frame_counter);

    // The presentation starts over as after construction, the compositor's caches of the old machine's
    // pictures included.
    oracle_frame = Native3dGpuFrame{};
    oracle_frame.fnv1a64 = Native3dRenderBridge::kFnvOffsetBasis;
    ownership.ownership_frame = Native3dGpuFrame{};
    ownership.ownership_frame.fnv1a64 = Native3dRenderBridge::kFnvOffsetBasis;
    ownership.retained_scene = Native3dSceneFrame{};
    ownership.retained_palette = {};
    ownership.retained_palette_valid = false;
    ownership.native_scene_retained = false;
    ownership.semantic_owner_map.clear();
    for (Native3dRasterMaps& maps : ownership.raster_maps) maps.release();
    compositor_cache = RetailFrameCompositorCache{};
    for (auto* map : {&retail_rgb, &owner_mask, &md_background, &foreground_veto, &underlay_image, &semantic_layer,
                      &semantic_priority})
        map->clear();
    for (auto* map : {&foreground_source_identity, &underlay_identity, &provenance_writer_pc,
                      &provenance_writer_context, &semantic_publication})
        map->clear();
    // Only the flags: the renderer may still be preparing a layer from the front slot's scene.
    deferred_front.valid = false;
    deferred_back.valid = false;
    world_visibility_stats = WorldVisibilityStats{};
    last_presented_scene = ~std::uint64_t{0};
    // Bumping the three generations makes the present, the scene build and the compositor treat
    // everything as new; resynchronizing last_auto_fill_count keeps the restored count from
    // reading as raster activity.
    ++ownership.scene_generation;
    ++ownership.scene_build_generation;
    ++ownership.raster_activity_generation;
    last_auto_fill_count = sh2_bus.auto_fill_count;
    ownership.retained_scene_handler = 0;
    // The presentation restarts from the restored machine's scene handler, with no retained
    // handler.
    ownership.presentation_handler = state.read_work32(rom_data.scene_handler_slot);
}

// Runs the slave from its start to its command loop with current_processor set to 1 for the bus;
// it returns to 0 on both the normal and the throwing path.
void NativeRetailSceneRuntime::initialize_slave() {
    const SlaveCommandDispatchLayout& layout = rom_data.slave_dispatch;
    slave.pc = layout.start;
    sh2_bus.current_processor = 1;
    try {
        local_aot::run_sh2_until(slave, sh2_bus, layout.start, layout.command_loop, local_aot::Sh2Boundary::none, 0,
                                 local_aot::Sh2Image{0});
    } catch (...) {
        sh2_bus.current_processor = 0;
        throw;
    }
    sh2_bus.current_processor = 0;
    if (slave.pc != layout.command_loop)
        throw std::runtime_error("native slave bootstrap did not reach retail command loop");
}

// ---- Settings and read-outs ----

void NativeRetailSceneRuntime::set_renderer_mode(Native3dRendererMode mode) {
    // Switching to native_gpu needs the renderer created at construction; an unchanged mode
    // returns without touching the present record.
    if (mode == Native3dRendererMode::native_gpu && gpu_renderer == nullptr)
        throw std::runtime_error("Native3D runtime toggle requires a preallocated GPU backend");
    if (mode == renderer_mode) return;
    renderer_mode = mode;
    // A changed mode makes the next present redraw.
    last_presented_scene = ~std::uint64_t{0};
}

std::uint32_t NativeRetailSceneRuntime::handler_pc() const {
    return state.read_work32(rom_data.scene_handler_slot);
}
std::uint16_t NativeRetailSceneRuntime::vint_state() const {
    return state.read_work16(rom_data.vint_state_slot);
}
std::uint8_t NativeRetailSceneRuntime::difficulty() const {
    return state.read_work8(rom_data.difficulty_slot);
}
std::uint8_t NativeRetailSceneRuntime::transmission() const {
    return state.read_work8(rom_data.transmission_slot);
}
std::uint8_t NativeRetailSceneRuntime::menu_row() const {
    return state.read_work8(rom_data.menu_row_slot);
}
// menu_phase and menu_option_level read the same slot, as a byte and as a 16-bit word.
std::uint8_t NativeRetailSceneRuntime::menu_phase() const {
    return state.read_work8(rom_data.menu_option_state_slot);
}
std::uint16_t NativeRetailSceneRuntime::menu_option_level() const {
    return state.read_work16(rom_data.menu_option_state_slot);
}

namespace {

// Reads work RAM at fixed offsets from the record; lap comes from a caller-given offset because
// player and opponent records keep it at different places. collision is a byte; gear, rank,
// segment and lap are unsigned words; the rest are signed words.
RetailEntityRecord read_entity_record(const RuntimeState& state, std::uint32_t record, std::uint32_t lap_offset) {
    namespace at = retail_entity_offset;
    const auto s16 = [&](std::uint32_t offset) { return state.read_work16_signed(record + offset); };
    const auto u16 = [&](std::uint32_t offset) { return state.read_work16(record + offset); };
    RetailEntityRecord r;
    r.x = s16(at::x);
    r.y = s16(at::y);
    r.heading = s16(at::heading);
    r.target_heading = s16(at::target_heading);
    r.speed = s16(at::speed);
    r.speed_display = s16(at::speed_display);
    r.gear = u16(at::gear);
    r.rank = u16(at::rank);
    r.segment = u16(at::segment);
    r.lap = u16(lap_offset);
    r.lateral = s16(at::lateral);
    r.steering = s16(at::steering);
    r.collision = state.read_work8(record + at::collision);
    r.surface = s16(at::surface);
    r.target_x = s16(at::target_x);
    r.target_y = s16(at::target_y);
    return r;
}

}  // namespace

RetailEntityRecord NativeRetailSceneRuntime::player_record() const {
    return read_entity_record(state, rom_data.entity_table_base, retail_entity_offset::player_lap);
}
RetailEntityRecord NativeRetailSceneRuntime::opponent_record(std::uint32_t i) const {
    // Records follow each other from the table base, kRetailEntityRecordBytes apart; the caller
    // chooses i.
    return read_entity_record(state, rom_data.entity_table_base + kRetailEntityRecordBytes * i,
                              retail_entity_offset::opponent_lap);
}

// ---- The step ----

void NativeRetailSceneRuntime::prepare_input(std::uint32_t mask) {
    // Clears any byte mask left by an earlier frame, then maps the driver mask to a pad word: bits
    // 0 to 3 pass through, bits 4 to 10 move to the pad bits named beside them. Example: mask 0x91
    // (bits 0, 4, 7) gives pad 0xC1.
    bus.byte_mask_armed = false;
    bus.byte_mask_address = 0;

    std::uint16_t pad = static_cast<std::uint16_t>(mask & 0x0Fu);
    if (mask & (1u << 4)) pad |= 0x40;    // A
    if (mask & (1u << 5)) pad |= 0x10;    // B
    if (mask & (1u << 6)) pad |= 0x20;    // C
    if (mask & (1u << 7)) pad |= 0x80;    // Start
    if (mask & (1u << 8)) pad |= 0x400;   // X
    if (mask & (1u << 9)) pad |= 0x200;   // Y
    if (mask & (1u << 10)) pad |= 0x100;  // Z
    // Keeps the pad within 11 bits; port 2 gets no input.
    pad &= 0x7FF;
    bus.set_controller_raw(0, pad);
    bus.set_controller_raw(1, 0);

    // Start on the title attract: leave the attract as the game's own start would, and keep its next
    // store of the attract input byte from setting the start bits again.
    if (rom_data.attract_input_slot != 0 && rom_data.attract_exit_slot != 0 && (mask & (1u << 7)) != 0 &&
        rom_data.is_title_attract_scene_handler(state.read_work32(rom_data.scene_handler_slot))) {
        const std::uint8_t input = state.read_work8(rom_data.attract_input_slot);
        bus.write8(rom_data.attract_input_slot, static_cast<std::uint8_t>(input & 0x3F));
        bus.write8(rom_data.attract_exit_slot, 1);
        bus.byte_mask_armed = true;
        bus.byte_mask_address = rom_data.attract_input_slot & 0xFFFFFFu;
    }
}

// Main loop callback: runs whatever handler the scene handler slot names at the moment of the
// call.
void NativeRetailSceneRuntime::dispatch_generated(void* context, MemoryBus&, RuntimeState&, std::uint32_t) {
    auto& self = *static_cast<NativeRetailSceneRuntime*>(context);
    self.run_scene_handler(self.state.read_work32(self.rom_data.scene_handler_slot));
}

void NativeRetailSceneRuntime::execute_generated(std::uint32_t handler) {
    run_scene_handler(handler);
}

// A VBlank yield from the 68K code records its resume PC and is rethrown; the next call resumes
// there instead of starting handler, and only a fresh start reloads A5 and A6. Either entry must
// be in the AOT corpus.
void NativeRetailSceneRuntime::run_scene_handler(std::uint32_t handler) {
    StageTimer timer(perf_stage_diagnostics, stage_timings.m68k_handler_us);
    try {
        if (pending_vblank_resume_pc != 0) {
            const std::uint32_t resume = pending_vblank_resume_pc;
            pending_vblank_resume_pc = 0;
            if (!local_aot::contains_m68k(resume))
                throw std::runtime_error("native 68K VBlank continuation outside local AOT corpus");
            local_aot::run_m68k_continuation(m68k, bus, resume, false);
        } else {
            m68k.a[5] = kVdpControlPort;
            m68k.a[6] = kVdpDataPort;
            if (!local_aot::contains_m68k(handler))
                throw std::runtime_error("native 68K generated handler is not linked: 0x" + lower_hex(handler));
            local_aot::run_m68k_continuation(m68k, bus, handler, true);
        }
    } catch (const nativegen_scene_runtime::Native68kVblankYield& yield) {
        pending_vblank_resume_pc = yield.resume_pc;
        throw;
    }
}

// One frame in fixed order: counters, an optional slave render poll, handler checks, the main
// loop, activity detection, the native scene path or an ownership reset, composition and audio.
// Every failed check throws runtime_error.
NativeRetailSceneRuntime::Frame NativeRetailSceneRuntime::step(std::uint32_t mask, bool video, bool audio) {
    const bool timing = perf_stage_diagnostics;
    Clock::time_point step_start{};
    if (timing) {
        step_start = Clock::now();
        stage_timings = PerfStageTimings{};
    }

    m68k.instruction_count = 0;
    master.instruction_count = 0;
    slave.instruction_count = 0;

    const bool native_gpu = renderer_mode == Native3dRendererMode::native_gpu;
    // The bridge frame counter advances only on frames that feed the bridge.
    if (observe || native_gpu) bridge.begin_frame(bridge_frame_counter++);
    bus.mmio_writes.clear();

    // A slave render still running while the master has no command is polled before the 68K runs.
    if (slave_render_active != 0 && master_command_active == 0) {
        StageTimer pre_slave(timing, stage_timings.pre_slave_us);
        poll_slave_render();
    }

    const std::uint32_t h = state.read_work32(rom_data.scene_handler_slot);
    if (!local_aot::contains_m68k(h))
        throw std::runtime_error("native 68K batch reached unported visual handler 0x" + lower_hex(h));

    if (native_gpu) reset_native3d_presentation_epoch(h);
    // Unlimited only for a race handler in native mode with Balanced, Detail or Maximum draw
    // distance; both buses get the same flag.
    const bool unlimited = native_gpu && extended_mode(world_visibility_mode) && rom_data.is_race_scene_handler(h);
    bus.unlimited_dynamic_visibility = unlimited;
    sh2_bus.unlimited_dynamic_visibility = unlimited;

    std::uint16_t command = state.read_work16(rom_data.scheduler_command_slot);
    // A zero scheduler command falls back to the wait command saved from the previous frame's VINT
    // result.
    if (command == 0) command = saved_wait_command;
    main_loop.patch(h, command);

    prepare_input(mask);

    Frame frame;
    {
        const Clock::time_point loop_start = timing ? Clock::now() : Clock::time_point{};
        const NativeMainLoop::FrameResult result = main_loop.run_frame(mask);
        // Handler in the low 32 bits, input in the high; the upper 16 bits of vint become the next
        // saved wait command.
        frame.main_loop = std::uint64_t{result.handler} | (std::uint64_t{result.input} << 32);
        frame.vint = result.vint;
        saved_wait_command = static_cast<std::uint16_t>(result.vint >> 16);
        if (timing) {
            stage_timings.main_loop_us = micros_since(loop_start);
            stage_timings.producer_us = micros_since(step_start);
        }
    }

    const std::uint32_t next = state.read_work32(rom_data.scene_handler_slot);
    if (!local_aot::contains_m68k(next))
        throw std::runtime_error("native boot/logo batch stopped before SH2 demo/menu producer at " +
                                 std::to_string(next));

    bool composed = false;
    bool scene_path = false;
    if (native_gpu) {
        // Activity means ring records or fills this frame, an MMIO write inside 0x840000 to
        // 0x87FFFF, a write from 0xA15100 that reaches 0xA15189, or a changed auto fill count.
        // Example: a word write at 0xA15188 ends at 0xA15189 and counts; a byte write there does
        // not.
        bool activity = !bridge.ring_records.empty() || !bridge.framebuffer_fills.empty();
        for (std::size_t i = 0; !activity && i < bus.mmio_writes.size(); ++i) {
            const MmioWrite& write = bus.mmio_writes[i];
            const std::uint32_t last = write.address + write.width - 1;
            activity = (write.address >= 0x840000 && write.address <= 0x87FFFF) ||
                       (write.address >= 0xA15100 && write.address <= 0xA15189 && last > 0xA15188);
        }
        if (!activity) activity = sh2_bus.auto_fill_count != last_auto_fill_count;
        if (activity) ++ownership.raster_activity_generation;
        // Resynchronized on every native frame so only new fills count next time.
        last_auto_fill_count = sh2_bus.auto_fill_count;

        // Needs the renderer, 32X bitmap mode 1 and no fast-forward; otherwise ownership is
        // cleared and the stats show no pass.
        scene_path = gpu_renderer != nullptr && bus.mars_bitmap_mode() == 1 && !direct_present_fast_forward;
    }
    if (scene_path) {
        native_scene_path(h, video, composed);
    } else {
        world_visibility_stats = world_pass_not_run();
        ownership.clear_without_native_scene();
    }

    // A hand-off frame may already have composed while the worker ran.
    if (!composed) compose(video);

    if (audio) {
        frame.audio = bus.render_audio_frame();
    } else {
        bus.advance_audio_frame_without_mix();
    }
    // The RGB image is returned only on video frames.
    if (video) frame.rgb = retail_rgb;
    if (timing) stage_timings.total_us = micros_since(step_start);
    return frame;
}

void NativeRetailSceneRuntime::native_scene_path(std::uint32_t h, bool video, bool& composed) {
    const bool timing = perf_stage_diagnostics;
    const bool records = !bridge.ring_records.empty();
    Clock::time_point build_start{};
    if (timing) {
        stage_timings.native_scene_path = true;
        stage_timings.producer_records = records;
        build_start = Clock::now();
    }
    // Opponent detail Off builds without the race treatment even in a race handler.
    const bool race = opponent_detail_level != OpponentDetailLevel::off && rom_data.is_race_scene_handler(h);
    // Snapshots are taken before the build so the scene and the passes see them.
    capture_native3d_opponent_models_from_batches();
    const Native3dSceneFrame scene =
        build_native3d_scene_frame(bridge.ring_records, bridge.preprojection_vertices, bridge.batches, race);
    // The passes extend this copy; scene stays as built for the oracle and the ownership stage.
    Native3dSceneFrame extended = scene;
    if (timing) stage_timings.scene_build_us = micros_since(build_start);

    // The passes go to the worker once the same scene handler's previous pass took 200 microseconds.
    const bool hand_off = worker_enabled && records && world_visibility_mode != WorldVisibilityMode::original &&
                          h == last_pass_handler && last_pass_us >= 200;
    // The first frame of a handler always runs inline, since last_pass_handler does not match it
    // yet.
    if (hand_off) {
        hand_off_visibility_passes(extended);
    } else {
        run_visibility_passes_inline(h, extended, records);
    }
    const Clock::time_point owner_start = Clock::now();

    // Until the join the worker owns E and reads three bridge lists: a failure in between must wait
    // for it before it leaves the step, or the next frame's capture would rewrite them under it.
    Native3dOwnershipStageResult owned;
    try {
        // The oracle renders the unextended scene and fails the step on any projection mismatch; a
        // frame dump turns it off.
        const bool oracle = native3d_projection_oracle && !native3d_frame_dump;
        if (oracle) {
            oracle_frame = gpu_renderer->render_scene(scene.primitives);
            if (oracle_frame.projection_mismatches != 0)
                throw std::runtime_error("Native3D GPU projection diverged from the retail A0 oracle");
        } else {
            oracle_frame = Native3dGpuFrame{};
            oracle_frame.fnv1a64 = Native3dRenderBridge::kFnvOffsetBasis;
        }

        // Only frames with ring records advance the build generation and run ownership; the others
        // replay framebuffer writes.
        if (records) {
            ++ownership.scene_build_generation;
            Native3dGpuFrame local;
            local.fnv1a64 = Native3dRenderBridge::kFnvOffsetBasis;
            // With the oracle on, ownership also gets a check render of the presentable
            // primitives.
            if (oracle) {
                std::vector<Native3dScenePrimitive> presentable;
                for (const Native3dScenePrimitive& primitive : scene.primitives)
                    if (native3d_presentable_primitive(primitive)) presentable.push_back(primitive);
                local = gpu_renderer->render_scene(presentable);
                if (local.projection_mismatches != 0)
                    throw std::runtime_error("Native3D scene ownership projection diverged from retail");
            }
            owned = ownership.run_ownership_stage(scene, bridge, state.mars_cram, native3d_composite_maps, observe,
                                                  std::move(local));
            if (owned.owned) {
                // With a hand-off the extended scene is still on the worker, so the retained scene
                // is held here and updated after the join.
                if (hand_off) {
                    ownership.hold_retained_scene(h);
                } else {
                    ownership.update_retained_scene(extended, state.mars_cram, h, owned.was_retained);
                }
            }
        } else {
            ownership.replay_framebuffer_writes(bridge, native3d_composite_maps);
        }
        if (timing) stage_timings.owner_us = micros_since(owner_start);

        // Compose while the worker runs the passes.
        if (hand_off && video) {
            compose(video);
            composed = true;
        }
    } catch (...) {
        if (hand_off) abandon_visibility_passes();
        throw;
    }

    if (hand_off) {
        join_visibility_passes(h, extended);
        // Updated with the scene the worker returned, only when the ownership stage took the
        // frame.
        if (owned.owned) ownership.update_retained_scene(extended, state.mars_cram, h, owned.was_retained);
    }
}

// ---- Visibility passes, inline or on the worker thread ----

NativeRetailSceneRuntime::VisibilityPasses NativeRetailSceneRuntime::VisibilityPasses::real() {
    // The two passes the runtime calls, held as replaceable function objects; real binds the
    // library passes.
    VisibilityPasses passes;
    passes.opponent = [](std::span<const Native3dRenderBridge::DynamicModelSnapshot> snapshots,
                         std::span<const Native3dRenderBridge::PreprojectionVertex> vertices,
                         std::span<const Native3dRenderBridge::TransformBatch> batches, Native3dSceneFrame& frame,
                         OpponentDetailPolicy policy) {
        extend_opponent_visibility_scene(snapshots, vertices, batches, frame, policy);
    };
    passes.world = &extend_world_visibility_scene;
    return passes;
}

// The opponent pass runs only when the detail policy accepts the level and mode; the world pass
// needs ring records and records the handler and pass time. Without stage timing the stored time
// is 0, below the hand-off threshold.
void NativeRetailSceneRuntime::run_visibility_passes_inline(std::uint32_t h, Native3dSceneFrame& extended,
                                                            bool records) {
    const bool timing = perf_stage_diagnostics;
    const Clock::time_point pass_start = Clock::now();
    OpponentDetailPolicy policy;
    if (opponent_detail_policy(opponent_detail_level, world_visibility_mode, policy))
        visibility_passes.opponent(bridge.dynamic_models, bridge.preprojection_vertices, bridge.batches, extended,
                                   policy);
    world_visibility_stats = world_pass_not_run();
    if (records) {
        world_visibility_stats =
            visibility_passes.world(catalog, world_visibility_mode, bridge.batches, extended, observe);
        last_pass_handler = h;
        last_pass_us = timing ? micros_since(pass_start) : 0;
    }
    if (timing) stage_timings.visibility_us = micros_since(pass_start);
}

void NativeRetailSceneRuntime::start_visibility_worker() {
    // The jthread hands the loop its stop token.
    worker_thread = std::jthread([this](std::stop_token stop) { p8_visibility_worker_loop(stop); });
}

// Fills the worker's slots under the lock and wakes it: copies of the dynamic models, vertices and
// batches, and the extended scene moved in, which leaves extended empty until the join. A request
// or result still pending means the last hand-off was never joined, and fails the step.
void NativeRetailSceneRuntime::hand_off_visibility_passes(Native3dSceneFrame& extended) {
    if (!worker_thread.joinable()) start_visibility_worker();
    world_visibility_stats = world_pass_not_run();
    {
        std::lock_guard lock(worker_mutex);
        if (worker_request_pending || worker_result_ready)
            throw std::runtime_error("P8 visibility worker entered a frame with stale work");
        worker_dynamic_models = bridge.dynamic_models;
        worker_preprojection_vertices = bridge.preprojection_vertices;
        worker_batches = bridge.batches;
        worker_scene = std::move(extended);
        // Off, and Low outside the extended modes, run no opponent pass: the policy stays at its
        // two lowest limits without the supplement.
        worker_policy = OpponentDetailPolicy{};
        opponent_detail_policy(opponent_detail_level, world_visibility_mode, worker_policy);
        worker_world_mode = world_visibility_mode;
        worker_observe = observe;
        worker_run_world_pass = true;
        worker_world_stats = world_pass_not_run();
        worker_elapsed_us = 0;
        worker_failure = nullptr;
        worker_request_pending = true;
    }
    worker_condition.notify_one();
}

void NativeRetailSceneRuntime::join_visibility_passes(std::uint32_t h, Native3dSceneFrame& extended) {
    const Clock::time_point wait_start = Clock::now();
    std::exception_ptr failure;
    std::uint64_t elapsed = 0;
    {
        std::unique_lock lock(worker_mutex);
        // Blocks until the worker publishes; the scene moves back, and the worker's failure is
        // rethrown only after the lock is released.
        worker_condition.wait(lock, [this] { return worker_result_ready; });
        extended = std::move(worker_scene);
        world_visibility_stats = worker_world_stats;
        worker_result_ready = false;
        failure = std::exchange(worker_failure, nullptr);
        elapsed = worker_elapsed_us;
    }
    const std::uint64_t waited = micros_since(wait_start);
    if (failure) std::rethrow_exception(failure);
    // The measured pass time, not the wait, decides the next frame's hand-off.
    last_pass_handler = h;
    last_pass_us = elapsed;
    if (perf_stage_diagnostics) {
        stage_timings.visibility_us = elapsed;
        stage_timings.visibility_wait_us = waited;
    }
}

// Waits for the pending result and discards it so the next hand-off finds no stale work; it is
// called only after a hand-off, since without one no result ever arrives.
void NativeRetailSceneRuntime::abandon_visibility_passes() noexcept {
    std::unique_lock lock(worker_mutex);
    worker_condition.wait(lock, [this] { return worker_result_ready; });
    worker_scene = Native3dSceneFrame{};
    worker_result_ready = false;
    worker_failure = nullptr;
}

// Sleeps until a request or a stop. Inputs are copied under the lock, then the passes run unlocked
// on worker_scene, which the step leaves alone between request and result. Stats, time and any
// exception are published under the lock and all waiters are woken.
void NativeRetailSceneRuntime::p8_visibility_worker_loop(std::stop_token stop) {
    std::unique_lock lock(worker_mutex);
    for (;;) {
        if (!worker_condition.wait(lock, stop, [this] { return worker_request_pending; })) return;
        const auto dynamic_models = worker_dynamic_models;
        const auto vertices = worker_preprojection_vertices;
        const auto batches = worker_batches;
        const OpponentDetailPolicy policy = worker_policy;
        const WorldVisibilityMode mode = worker_world_mode;
        const bool pass_observe = worker_observe;
        const bool run_world = worker_run_world_pass;
        worker_request_pending = false;
        lock.unlock();

        const Clock::time_point start = Clock::now();
        WorldVisibilityStats stats = world_pass_not_run();
        std::exception_ptr failure;
        try {
            // INT_MIN in both depth limits with no supplement is the default policy, kept when the
            // level runs no opponent pass.
            if (policy.one_step_depth_limit != INT_MIN || policy.supplement || policy.two_step_depth_limit != INT_MIN)
                visibility_passes.opponent(dynamic_models, vertices, batches, worker_scene, policy);
            if (run_world) stats = visibility_passes.world(catalog, mode, batches, worker_scene, pass_observe);
        } catch (...) {
            // Handed back to the step, which fails as the inline pass would.
            failure = std::current_exception();
        }
        const std::uint64_t elapsed = micros_since(start);

        lock.lock();
        worker_world_stats = stats;
        worker_elapsed_us = elapsed;
        worker_failure = failure;
        worker_result_ready = true;
        worker_condition.notify_all();
    }
}

// Fills the compositor inputs from the runtime and passes the output pointers through; the
// compositor cache carries over between calls.
std::vector<std::uint8_t> NativeRetailSceneRuntime::decode_frame(
    std::span<const std::uint8_t> owner_map, std::vector<std::uint8_t>* owner_mask,
    std::vector<std::uint8_t>* md_background, std::vector<std::uint8_t>* foreground_veto,
    std::vector<std::uint32_t>* foreground_source_identity, std::vector<std::uint8_t>* underlay_image,
    std::vector<std::uint32_t>* underlay_identity, std::vector<std::uint8_t>* semantic_layer,
    std::vector<std::uint8_t>* semantic_priority, std::vector<std::uint32_t>* provenance_writer_pc,
    std::vector<std::uint32_t>* provenance_writer_context, std::vector<std::uint32_t>* semantic_publication) const {
    RetailFrameCompositorInputs inputs;
    inputs.state = &state;
    inputs.bitmap_mode_high = bus.mars_registers[0x80];
    inputs.bitmap_mode_low = bus.mars_registers[0x81];
    inputs.aspect = static_cast<std::uint8_t>(aspect_mode);
    inputs.presentation_handler = ownership.presentation_handler;
    inputs.current_handler = handler_pc();
    inputs.raster_maps = &ownership.raster_maps;
    inputs.scene_build_generation = ownership.scene_build_generation;
    inputs.raster_activity_generation = ownership.raster_activity_generation;
    inputs.rom = &rom_data;

    RetailFrameCompositorOutputs outputs;
    outputs.owner_mask = owner_mask;
    outputs.md_background = md_background;
    outputs.foreground_veto = foreground_veto;
    outputs.foreground_source_identity = foreground_source_identity;
    outputs.underlay_image = underlay_image;
    outputs.underlay_identity = underlay_identity;
    outputs.semantic_layer = semantic_layer;
    outputs.semantic_priority = semantic_priority;
    outputs.provenance_writer_pc = provenance_writer_pc;
    outputs.provenance_writer_context = provenance_writer_context;
    outputs.semantic_publication = semantic_publication;
    return tolmo::decode_frame(inputs, owner_map, outputs, compositor_cache);
}

void NativeRetailSceneRuntime::compose(bool video) {
    if (!video) return;
    const Clock::time_point start = perf_stage_diagnostics ? Clock::now() : Clock::time_point{};
    // Native mode passes the semantic owner map only with a retained scene; composite maps add the
    // semantic and provenance outputs.
    if (renderer_mode == Native3dRendererMode::native_gpu) {
        std::span<const std::uint8_t> owner_map;
        if (ownership.native_scene_retained) owner_map = ownership.semantic_owner_map;
        if (native3d_composite_maps) {
            retail_rgb =
                decode_frame(owner_map, &owner_mask, &md_background, &foreground_veto, &foreground_source_identity,
                             &underlay_image, &underlay_identity, &semantic_layer, &semantic_priority,
                             &provenance_writer_pc, &provenance_writer_context, &semantic_publication);
        } else {
            retail_rgb = decode_frame(owner_map, &owner_mask, &md_background, &foreground_veto,
                                      &foreground_source_identity, &underlay_image, &underlay_identity);
        }
    } else {
        // Retail mode empties every map, then decodes only the RGB image.
        for (auto* map :
             {&owner_mask, &md_background, &foreground_veto, &underlay_image, &semantic_layer, &semantic_priority})
            map->clear();
        for (auto* map : {&foreground_source_identity, &underlay_identity, &provenance_writer_pc,
                          &provenance_writer_context, &semantic_publication})
            map->clear();
        retail_rgb = decode_frame({});
    }
    if (perf_stage_diagnostics) stage_timings.decode_us = micros_since(start);
}

}  // namespace tolmo
