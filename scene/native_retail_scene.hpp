#pragma once

// The running game: one object owns the emulated machine of the supported cartridge, boots it through
// the game's own start-up code to the SH-2 command loops and the boot scene, and runs it one video
// frame per step, returning the frame's handler, V-INT outcome, retail picture and audio.
//
// Not copyable or movable: the buses hold pointers into the object. Members are declared in the
// order in which they are built; teardown runs in the reverse order.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "aot/bus_callbacks.hpp"
#include "machine/mars_links.hpp"
#include "machine/native_main_loop.hpp"
#include "machine/runtime_state.hpp"
#include "machine/vdp_ports.hpp"
#include "machine/aot_sh2_bus.hpp"
#include "retail/retail_entity_table.hpp"
#include "retail/retail_rom_data.hpp"
#include "retail/retail_world_catalog.hpp"
#include "scene/native3d_framebuffer_ownership.hpp"
#include "native3d/native3d_gpu_renderer.hpp"
#include "graphics/native3d_modes.hpp"
#include "bridge/native3d_render_bridge.hpp"
#include "scene/native_retail_present.hpp"
#include "machine/native_sh2_state.hpp"
#include "scene/retail_frame_compositor.hpp"
#include "visibility/opponent_detail.hpp"
#include "graphics/visibility_modes.hpp"
#include "visibility/world_visibility.hpp"

#include <memory>

namespace tolmo {

class RomImage;

class NativeRetailSceneRuntime {
public:
    using Native3dOwnerAudit = tolmo::Native3dOwnerAudit;
    using DeferredNative3dPresent = tolmo::DeferredNative3dPresent;

    // The two visibility passes of a frame, run inline or on the worker thread. The real passes
    // unless a test puts its own here; change them only between steps.
    struct VisibilityPasses {
        using OpponentPass = std::function<void(std::span<const Native3dRenderBridge::DynamicModelSnapshot>,
                                                std::span<const Native3dRenderBridge::PreprojectionVertex>,
                                                std::span<const Native3dRenderBridge::TransformBatch>,
                                                Native3dSceneFrame&, OpponentDetailPolicy)>;
        using WorldPass = std::function<WorldVisibilityStats(const RetailWorldCatalog&, WorldVisibilityMode,
                                                             std::span<const Native3dRenderBridge::TransformBatch>,
                                                             Native3dSceneFrame&, bool)>;
        OpponentPass opponent;
        WorldPass world;

        static VisibilityPasses real();
    };

    // Stage timings of the current frame, whole microseconds, filled only while stage timing is on.
    struct PerfStageTimings {
        std::uint64_t total_us = 0;            // the whole step, from entry to the end of audio
        std::uint64_t producer_us = 0;         // step entry to the end of the main loop
        std::uint64_t pre_slave_us = 0;        // slave render poll at the start of the step
        std::uint64_t main_loop_us = 0;        // the 68K main loop frame
        std::uint64_t m68k_handler_us = 0;     // the scene handler as recompiled code
        std::uint64_t sh2_master_us = 0;       // master commands, slave commands run inside included
        std::uint64_t sh2_slave_us = 0;        // slave commands
        std::uint64_t scene_build_us = 0;      // rebuilding the native scene
        std::uint64_t visibility_us = 0;       // the visibility passes
        std::uint64_t visibility_wait_us = 0;  // waiting for the visibility worker
        std::uint64_t owner_us = 0;            // checks, ownership maps and retained-scene update
        std::uint64_t decode_us = 0;           // composing the retail picture
        bool native_scene_path = false;
        bool producer_records = false;
    };

    // One step's result.
    struct Frame {
        std::uint64_t main_loop = 0;      // low 32 bits the scene handler dispatched, high 32 the input word
        std::uint64_t vint = 0;           // bit 0 set, bits 16-31 the V-INT command, bits 32-63 its handler
        std::vector<std::uint8_t> rgb;    // 320 x 224 RGB, empty unless video was asked for
        std::vector<std::int16_t> audio;  // 800 interleaved stereo frames, empty unless asked for

        std::uint16_t vint_command() const { return static_cast<std::uint16_t>(vint >> 16); }
        // 1 when the frame's V-INT was taken, else 0.
        std::uint8_t vint_calls() const { return static_cast<std::uint8_t>(vint); }
    };

    // The three versions of one opponent car model, back to back in SDRAM; version 0 is the most
    // detailed, each later one the next coarser.
    struct OpponentVersions {
        std::uint16_t header = 0;  // the model's first word (vertex count) when the entry was made
        std::array<std::uint32_t, 3> versions{};
    };

    // The two other components of a car, recorded when the game draws its body.
    struct AssembledOpponentBody {
        std::uint16_t header = 0;  // the first word of version 0 when the body was recorded
        std::vector<Native3dRenderBridge::OpponentModelPart> parts;
    };

    static constexpr std::size_t kRgbBytes = 320 * 224 * 3;
    static constexpr std::size_t kAudioValues = 800 * 2;

    // Builds the machine and boots it (see the source for the order). `instruction_cap` 0 takes the
    // per-frame budget from TOLMO_NATIVE_INSTRUCTION_CAP, else none.
    NativeRetailSceneRuntime(const RomImage& image, std::uint64_t instruction_cap, bool observe,
                             Native3dRendererMode renderer_mode, Native3dBackendPreference backend_preference,
                             WorldVisibilityMode world_visibility_mode, bool six_button);
    ~NativeRetailSceneRuntime();
    NativeRetailSceneRuntime(const NativeRetailSceneRuntime&) = delete;
    NativeRetailSceneRuntime& operator=(const NativeRetailSceneRuntime&) = delete;

    // Runs one video frame. `mask`: bit 0 Up, 1 Down, 2 Left, 3 Right, 4 A, 5 B, 6 C, 7 Start, 8 X,
    // 9 Y, 10 Z. Without `audio` the sound driver and logo PWM replays do not run either; as they write
    // guest state (Z80 RAM, the PWM registers), such a run leaves other machine state.
    Frame step(std::uint32_t mask, bool video, bool audio);
    // The scene-handler callback of the main loop, for an explicitly given handler.
    void execute_generated(std::uint32_t handler);

    // The game's own picture of the current machine state (320 x 224 RGB), with the per-pixel maps
    // that are asked for (null: not wanted). `owner_map` drives the maps only at exactly 71 680 bytes;
    // empty means that no native scene is retained. Only the compositor's caches change.
    std::vector<std::uint8_t> decode_frame(
        std::span<const std::uint8_t> owner_map, std::vector<std::uint8_t>* owner_mask = nullptr,
        std::vector<std::uint8_t>* md_background = nullptr, std::vector<std::uint8_t>* foreground_veto = nullptr,
        std::vector<std::uint32_t>* foreground_source_identity = nullptr,
        std::vector<std::uint8_t>* underlay_image = nullptr, std::vector<std::uint32_t>* underlay_identity = nullptr,
        std::vector<std::uint8_t>* semantic_layer = nullptr, std::vector<std::uint8_t>* semantic_priority = nullptr,
        std::vector<std::uint32_t>* provenance_writer_pc = nullptr,
        std::vector<std::uint32_t>* provenance_writer_context = nullptr,
        std::vector<std::uint32_t>* semantic_publication = nullptr) const;

    // Visual checkpoint (scene/native_visual_checkpoint.hpp), between two steps on the driver's thread.
    // The save writes the whole machine with `frame_tag` to `path`, replacing any file there only once
    // the new one is complete; the load replaces the machine with the file's and returns its frame tag.
    // Both throw std::runtime_error on failure; a failed load leaves the runtime as it was.
    void save_diagnostic_visual_checkpoint(const std::string& path, std::uint32_t frame_tag) const;
    std::uint32_t load_diagnostic_visual_checkpoint(const std::string& path);

    // Settings.
    void set_renderer_mode(Native3dRendererMode mode);
    void set_native3d_aspect_mode(Native3dAspectMode mode) { aspect_mode = mode; }
    void set_world_visibility_mode(WorldVisibilityMode mode) { world_visibility_mode = mode; }

    // Work-RAM read-outs at the slots the ROM analysis found.
    std::uint32_t handler_pc() const;
    std::uint16_t vint_state() const;
    std::uint8_t difficulty() const;
    std::uint8_t transmission() const;
    std::uint8_t menu_row() const;
    std::uint8_t menu_phase() const;
    std::uint16_t menu_option_level() const;
    // The player's car record (the entity table's first) and opponent i's (1 to 15), read now.
    RetailEntityRecord player_record() const;
    RetailEntityRecord opponent_record(std::uint32_t i) const;
    const char* scene_name(std::uint32_t address) const { return rom_data.scene_name(address); }

    // Marks the presentation epoch for the frame's scene handler (every native-gpu step).
    void reset_native3d_presentation_epoch(std::uint32_t handler) {
        ownership.reset_presentation_epoch(handler, rom_data, compositor_cache);
    }

    // ---- Direct presentation through the GPU renderer facade, on the driver's thread ----
    // Each needs the facade (a runtime built for the native-gpu renderer) and fails without it,
    // changing nothing.
    Native3dDirectPresentResult poll_native3d_direct();
    void begin_native3d_direct_present(const Native3dNativeRenderConfig& config);
    void settle_native3d_direct_present(const Native3dNativeRenderConfig& config);
    // Hands the renderer the status text, then presents the frame: at once, or in deferred mode the
    // frame staged by the previous present. `frame_rgb` is the step's retail image.
    Native3dDirectPresentResult present_native3d_direct(const Native3dNativeRenderConfig& config,
                                                        std::span<const std::uint8_t> frame_rgb);
    // Feeds one frame's 2D layers to the adaptive 2D filter without presenting.
    void warm_native3d_direct_temporal_2d(const Native3dNativeRenderConfig& config,
                                          std::span<const std::uint8_t> frame_rgb);
    Native3dNativeFrame capture_native3d_direct_present(const Native3dNativeRenderConfig& config);
    void reset_native3d_direct_present_diagnostic_state();
    // The retained scene (or, without one, the scene rebuilt from the bridge now) at native resolution.
    Native3dNativeFrame render_native3d_snapshot(const Native3dNativeRenderConfig& config);

    Native3dRendererMode renderer() const { return renderer_mode; }
    bool has_gpu_renderer() const { return gpu_renderer != nullptr; }
    Native3dGpuRenderer* gpu() { return gpu_renderer.get(); }

    // ---- State, in construction order ----
    const RomImage* rom_image = nullptr;
    std::vector<VdpRomSegment> rom_segments;
    RetailRomData rom_data;
    RetailWorldCatalog catalog;
    RuntimeState state;
    CommLink comm;
    MarsDreqLink dreq;
    Sh2SdramBus sh2_bus;
    Native3dRenderBridge bridge;
    Native3dRendererMode renderer_mode = Native3dRendererMode::retail;
    WorldVisibilityMode world_visibility_mode = WorldVisibilityMode::original;
    WorldVisibilityStats world_visibility_stats;
    // Deferred direct present: set by the driver before its windowed presents, never cleared. The
    // slots outlive the facade, whose backend may still be preparing a layer from the front slot.
    bool deferred_direct_present = false;
    DeferredNative3dPresent deferred_front;
    DeferredNative3dPresent deferred_back;
    std::unique_ptr<Native3dGpuRenderer> gpu_renderer;
    Native3dGpuFrame oracle_frame;
    // Diagnostic switches the driver writes directly.
    bool native3d_frame_dump = false;
    bool direct_present_fast_forward = false;
    bool native3d_projection_oracle = false;
    bool native3d_composite_maps = false;
    bool perf_stage_diagnostics = false;
    PerfStageTimings stage_timings;
    // Ownership frame, retained scene and palette, semantic owner map with its audit, the raster maps
    // of both framebuffers and the generation counters.
    Native3dFramebufferOwnership ownership;
    std::uint64_t last_auto_fill_count = 0;
    double present_fps = 0.0;
    std::uint64_t last_presented_scene = ~std::uint64_t{0};
    mutable RetailFrameCompositorCache compositor_cache;  // decode_frame is const
    Native3dAspectMode aspect_mode = Native3dAspectMode::aspect_4_3;
    OpponentDetailLevel opponent_detail_level = OpponentDetailLevel::off;
    // The retail picture and the layer maps kept for presentation.
    std::vector<std::uint8_t> retail_rgb;
    std::vector<std::uint8_t> owner_mask;
    std::vector<std::uint8_t> md_background;
    std::vector<std::uint8_t> foreground_veto;
    std::vector<std::uint32_t> foreground_source_identity;
    std::vector<std::uint8_t> underlay_image;
    std::vector<std::uint32_t> underlay_identity;
    std::vector<std::uint8_t> semantic_layer;
    std::vector<std::uint8_t> semantic_priority;
    std::vector<std::uint32_t> provenance_writer_pc;
    std::vector<std::uint32_t> provenance_writer_context;
    std::vector<std::uint32_t> semantic_publication;
    bool observe = false;
    bool observing = false;
    // Opponent capture caches: they live as long as the runtime and are never cleared; an entry counts
    // only while the first word of its model in SDRAM still equals the stored header.
    std::unordered_map<std::uint32_t, OpponentVersions> opponent_version_cache;
    std::unordered_map<std::uint32_t, std::uint16_t> rejected_model_words;
    std::unordered_map<std::uint32_t, AssembledOpponentBody> assembled_opponent_bodies;
    std::uint64_t bridge_frame_counter = 0;
    NativeSh2State master;
    NativeSh2State slave;
    // Command-driver state: the slave latch and its diagnostics, then the master continuation (the
    // twelve members from cmd02_resume on). All zero after construction.
    std::uint8_t slave_request_pending = 0;
    std::uint64_t slave_request_count = 0;
    std::uint64_t slave_commands_executed = 0;
    std::uint64_t slave_service_count = 0;
    std::uint64_t slave_request_pcs = 0;  // 68K PC << 32 | master PC at the last latch
    std::uint16_t slave_request_comm2 = 0;
    std::uint32_t slave_service_master_pc = 0;
    std::uint16_t slave_service_comm2 = 0;
    std::uint8_t master_command_active = 0;
    std::uint8_t slave_render_bootstrapped = 0;
    std::uint8_t slave_render_active = 0;
    std::uint8_t slave_render_busy = 0;
    std::uint8_t cmd02_resume = 0;
    std::uint8_t cmd05_resume = 0;
    std::uint8_t cmd2a_resume = 0;
    std::uint8_t cmd2b_resume = 0;
    std::uint8_t cmd2d_resume = 0;
    std::uint8_t cmd25_wait = 0;
    std::uint8_t cmd20_phase = 0;
    std::uint8_t cmd2c_phase = 0;
    std::uint8_t cmd2f_phase = 0;
    std::uint8_t cmd22_phase = 0;
    std::uint8_t cmd27_phase = 0;
    VdpPortBus bus;
    NativeMainLoop main_loop;
    Native68kState m68k;
    std::uint32_t pending_vblank_resume_pc = 0;  // 0: the scene handler did not wait for V-blank
    std::uint16_t saved_wait_command = 0;
    // ---- Visibility worker (last: its thread stops first) ----
    // worker_enabled, last_pass_handler, last_pass_us and the passes belong to the step's thread; the
    // mutex guards the request and result, except that between a hand-off and its join the worker
    // uses the three spans and worker_scene without it. The hand-off and the join, both under the
    // mutex, order those uses: the step does not touch worker_scene, and no capture rewrites the
    // bridge lists, until the join (or abandon_visibility_passes) has seen the result.
    bool worker_enabled = false;
    std::uint32_t last_pass_handler = 0;  // scene handler of the last completed world pass
    std::uint64_t last_pass_us = 0;       // its duration (0 inline without stage timing)
    VisibilityPasses visibility_passes = VisibilityPasses::real();
    std::mutex worker_mutex;
    std::condition_variable_any worker_condition;
    bool worker_request_pending = false;
    bool worker_result_ready = false;
    std::span<const Native3dRenderBridge::DynamicModelSnapshot> worker_dynamic_models;
    std::span<const Native3dRenderBridge::PreprojectionVertex> worker_preprojection_vertices;
    std::span<const Native3dRenderBridge::TransformBatch> worker_batches;
    Native3dSceneFrame worker_scene;
    OpponentDetailPolicy worker_policy;
    WorldVisibilityMode worker_world_mode = WorldVisibilityMode::original;
    bool worker_observe = false;
    bool worker_run_world_pass = false;
    WorldVisibilityStats worker_world_stats;
    std::uint64_t worker_elapsed_us = 0;
    // A pass that failed on the worker: handed back to the step, which fails with it.
    std::exception_ptr worker_failure;
    std::jthread worker_thread;  // empty unless the worker runs

    // The worker thread's body; returns when stop is requested.
    void p8_visibility_worker_loop(std::stop_token stop);
    // The step's two sides of the protocol: the hand-off moves `extended` to the worker with the
    // bridge's current lists and wakes it (starting the thread if it is not running); the join waits
    // for the result, takes the scene back into `extended` and rethrows a pass's failure.
    void hand_off_visibility_passes(Native3dSceneFrame& extended);
    void join_visibility_passes(std::uint32_t handler, Native3dSceneFrame& extended);

    // ---- Observation hooks (registered on the SH-2 bus while observing) ----
    static void observe_render_ring_publish(void* context, std::uint32_t ring_record_address,
                                            const std::uint8_t* ring_record, std::uint64_t ring_record_size,
                                            std::uint8_t bank, std::uint32_t builder_record_address,
                                            std::uint32_t builder_return_address, std::uint32_t builder_tag,
                                            const Native3dBuilderVertexIdentity& identity,
                                            const std::uint8_t* builder_record, std::uint64_t builder_record_size);
    static void observe_native3d_builder_input(void* context, std::uint32_t builder_record_address,
                                               std::uint32_t return_address, std::uint32_t tag,
                                               const Native3dBuilderVertexIdentity& identity,
                                               const std::uint8_t* builder_record, std::uint64_t builder_record_size);
    static void observe_native3d_raster_write(void* context, const Native3dRasterWriteEvent& event);
    static void observe_native3d_preprojection(void* context, const Native3dPreprojectionEvent& event);
    static void observe_native3d_projection_result(void* context, const Native3dProjectionResultEvent& event);
    static void observe_native3d_model_invocation(void* context, const Native3dModelInvocationEvent& event);
    static void observe_native3d_opponent_record(void* context, const Native3dOpponentRecordEvent& event);
    void register_observation_hooks();
    bool observation_active() const;
    // The preprojection event with the source class settled when its raiser left it 0.
    Native3dPreprojectionEvent classify_preprojection(const Native3dPreprojectionEvent& event) const;

    // ---- Opponent model capture ----
    bool opponent_capture_active() const;
    const std::array<std::uint32_t, 3>* opponent_versions(std::uint32_t model);
    std::uint32_t live_model_end(std::uint32_t model, std::uint32_t limit) const;
    const AssembledOpponentBody* assembled_opponent_body(std::uint32_t version0) const;
    bool capture_native3d_dynamic_model_snapshot(std::uint32_t model);
    void capture_native3d_opponent_models_from_batches();
    void link_native3d_opponent_assembly(std::uint32_t version0);
    // Guest SDRAM as the SH-2 bus sees it, without raising events; 0 outside SDRAM.
    std::uint16_t sdram_word(std::uint32_t address) const;

    // ---- Master SH-2 commands (the 68K's COMM reads run them) ----
    static void service_comm(void* context);
    void service_comm();
    // Runs, starts or resumes the master command named by COMM0; returns both when it completed and
    // when it stopped at a wait.
    void execute_sh2_command();
    void clear_master_continuation();
    void trace_handshake(const char* name) const;

    // ---- Slave SH-2 commands and render loop ----
    static void service_comm_write(void* context, std::uint64_t kind);
    static void request_slave_comm(void* context);
    static void service_slave_comm(void* context);
    static void service_slave_comm_at_wait(void* context);
    static void service_slave_render_at_wait(void* context);
    static void service_slave_comm_start(void* context);
    void service_comm_write(std::uint64_t kind);
    void request_slave_comm();
    void service_slave_comm();
    void service_slave_comm_at_wait();
    void service_slave_render_at_wait();
    void service_slave_comm_start();
    void execute_slave_command(std::uint8_t index);
    void initialize_slave_render(std::uint32_t pc);
    void poll_slave_render();
    void service_slave_render_frame();

private:
    static void dispatch_generated(void* context, MemoryBus& bus, RuntimeState& state, std::uint32_t input);
    void run_scene_handler(std::uint32_t handler);
    void prepare_input(std::uint32_t mask);
    void initialize_slave();
    // Connects the parts of the machine to each other: the buses to the COMM and DREQ links and to this
    // runtime's hooks, the DREQ link to the SH-2 bus's channel, and the SH-2 bus to the CPU states and
    // to the 32X video registers, palette and framebuffers the 68K side owns. Construction connects
    // them once; a checkpoint load again, as the restored state owns new storage.
    void connect_machine_parts();
    // After a checkpoint load: the caches of the old machine go (the resolved on-chip routines, the
    // SH-2 bus's pending projections, neither of which a checkpoint holds) and the presentation
    // starts over.
    void start_over_after_checkpoint_load();
    void native_scene_path(std::uint32_t handler, bool video, bool& composed);
    void start_visibility_worker();
    void run_visibility_passes_inline(std::uint32_t handler, Native3dSceneFrame& extended, bool records);
    // The step failed after its hand-off: waits for the worker and drops its result, so that the
    // bridge lists are not rewritten under it and the next hand-off finds no stale work.
    void abandon_visibility_passes() noexcept;
    struct PresentedLayers;
    PresentedLayers presented_layers(std::span<const std::uint8_t> frame_rgb) const;
    Native3dGpuRenderer& direct_present_renderer(const char* missing_message);
    // The two-line text the renderer shows in the window title and the options menu reads back.
    std::string native3d_direct_present_status(const Native3dNativeRenderConfig& config,
                                               const Native3dNativeRenderConfig& adapted) const;
    // The caller's settings adapted to the runtime's renderer, draw distance, aspect and scene.
    Native3dNativeRenderConfig adapted_direct_present_settings(const Native3dNativeRenderConfig& config) const;
    void compose(bool video);
    // The steps of execute_sh2_command: `h` the handler, `rp` the return point, `phases` the COMM6
    // phases, `r` the poll routine and `c` the continuation after its call.
    bool dispatch_sh2_command(std::uint8_t command, std::uint32_t h, std::uint32_t rp,
                              const std::vector<std::uint32_t>& phases, std::uint32_t r, std::uint32_t c);
    bool run_dma_polled_command(std::uint8_t command, std::uint32_t h, std::uint32_t rp, std::uint32_t r,
                                std::uint32_t c);
    bool run_comm6_phase_command(std::uint8_t command, const std::vector<std::uint32_t>& phases, std::uint32_t rp);
    bool run_comm6_phase(const std::vector<std::uint32_t>& phases, std::uint32_t rp, std::uint8_t p,
                         const char* prepare, const char* phase, const char* finish);
    void hold_comm6_phase(std::uint8_t command, std::size_t phase_count);
    void complete_sh2_command();
};

// Names the scene of a 68K handler address without a scene runtime. It allocates nothing, takes no
// lock and cannot fail, so a crash filter running in a damaged process may call it; it therefore
// knows no scenes and answers "unknown_native_handler" for every address.
const char* native_retail_scene_name(std::uint32_t handler) noexcept;

}  // namespace tolmo
