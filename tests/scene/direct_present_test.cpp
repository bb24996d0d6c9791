// Direct presentation through the scene runtime: a GPU renderer facade over a recording backend
// stands in for the window, so that every argument the runtime hands the renderer, the redraw flags,
// the deferred staging of frames and the status text can be checked without a display.
#include "scene/native_retail_scene.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/rom_image.hpp"
#include "bridge/native3d_scene_reconstruction.hpp"
#include "support/error_text.hpp"
#include "support/fixture_cartridge.hpp"
#include "support/recording_gpu_backend.hpp"

namespace tolmo {
namespace {

using testing::error_text;
using testing::fixture_cartridge;
using testing::RecordedGpuCall;
using testing::RecordingGpuLog;

// All bits set. Tests compare last_presented_scene with this value to show that the runtime has
// forgotten the scene it last presented, as happens after begin, settle, reset or a checkpoint
// load.
constexpr std::uint64_t kNone = ~std::uint64_t{0};
// The size of one retail RGB frame, taken from the runtime. frame_image builds its buffers at this
// size, and the deferred test checks that every staged copy keeps it.
constexpr std::size_t kRgbBytes = NativeRetailSceneRuntime::kRgbBytes;

// Every test runtime is built over the fixture cartridge with the reference backend preference.
// Only the renderer mode and the world visibility vary; the other constructor arguments stay
// fixed.
std::unique_ptr<NativeRetailSceneRuntime> make_runtime(Native3dRendererMode mode,
                                                       WorldVisibilityMode visibility = WorldVisibilityMode::original) {
    // The recording facade that install puts in later replaces whatever renderer this constructor
    // sets up, so the backend preference here never reaches a display.
    return std::make_unique<NativeRetailSceneRuntime>(fixture_cartridge(), 50'000'000, false, mode,
                                                      Native3dBackendPreference::reference, visibility, true);
}

// A retail image whose bytes all hold the frame number, so that a present shows which frame it is.
std::vector<std::uint8_t> frame_image(std::uint8_t frame) {
    // Because every byte is equal, reading element 0 of a presented image tells which frame it
    // was. For example, frame_image(3)[0] is 3, so a present whose retail_rgb[0] is 3 showed frame
    // 3.
    return std::vector<std::uint8_t>(kRgbBytes, frame);
}

// Only primitive_id is set. Scenes are compared by this tag, so a present's primitives show which
// retained scene, or which staged slot, it came from.
Native3dScenePrimitive tagged_primitive(std::uint64_t tag) {
    Native3dScenePrimitive p;
    p.primitive_id = tag;
    return p;
}

// Tests that present install a native-gpu runtime whose facade is a recording double.
class DirectPresent : public ::testing::Test {
protected:
    // Every test that needs a working GPU path goes through here, with native_gpu mode and the
    // default original visibility.
    void install_native_runtime() { install(make_runtime(Native3dRendererMode::native_gpu)); }

    // The runtime must be replaced before the facade is set, because gpu_renderer belongs to the
    // new runtime. Each install also starts a new log, so calls recorded under an earlier runtime
    // never count.
    void install(std::unique_ptr<NativeRetailSceneRuntime> created) {
        runtime = std::move(created);
        log = std::make_shared<RecordingGpuLog>();
        // From here on, every operation the runtime forwards is recorded in log, and the flags on
        // log (visible, input_mask, frame_width) set what the facade answers.
        runtime->gpu_renderer = testing::recording_gpu_renderer(log);
    }

    // Retains a scene of one primitive tagged `tag` at scene generation `generation`.
    void retain(std::uint64_t generation, std::uint64_t tag) {
        // The generation is what the presents key on. In immediate mode last_presented_scene
        // becomes the generation itself; in deferred mode the slot key is 2 * generation + 1 when
        // a scene is present (generation 8 gives 17).
        runtime->ownership.scene_generation = generation;
        runtime->ownership.native_scene_retained = true;
        // The scene is replaced, never appended to, so each retain leaves exactly one primitive
        // whose tag identifies that frame.
        runtime->ownership.retained_scene.primitives = {tagged_primitive(tag)};
    }

    // log->of returns pointers to the recorded calls of one operation, and back() is the most
    // recent present.
    const RecordedGpuCall& last_present() const {
        const auto presents = log->of("present_direct");
        // Throwing here, rather than dereferencing an empty list, turns a missing present into a
        // plain test failure.
        if (presents.empty()) throw std::runtime_error("no present");
        return *presents.back();
    }

    // Each TEST_F builds a fresh fixture, so runtime, log and config never carry over between
    // tests.
    std::unique_ptr<NativeRetailSceneRuntime> runtime;
    std::shared_ptr<RecordingGpuLog> log;
    // A default configuration that tests change field by field. Fields the runtime does not adapt
    // reach the renderer as they are set here.
    Native3dNativeRenderConfig config;
};

// ---- The facade ----

// Over a backend, the facade takes the backend's name and acceleration and hands every operation its
// arguments unchanged and in order: the spans point at the caller's storage.
TEST_F(DirectPresent, ForwardsEveryOperationWithItsArgumentsInOrder) {
    // The facade reports the values set on this log as its backend's. Frame width 17 differs from
    // config.width 640, so the results checked below can only have come from the backend.
    auto log = std::make_shared<RecordingGpuLog>();
    log->name = "opengl 4.3 / double";
    log->hardware_accelerated = true;
    log->input_mask = 0x81;
    log->frame_width = 17;
    Native3dGpuRenderer facade(std::make_unique<testing::RecordingGpuBackend>(log));
    EXPECT_EQ(facade.backend_name(), "opengl 4.3 / double");
    EXPECT_TRUE(facade.hardware_accelerated());

    // Each layer gets its own fill value (1 to 6) and its own length, so a layer passed in the
    // wrong position would fail its comparison.
    const std::vector<Native3dScenePrimitive> primitives = {tagged_primitive(5), tagged_primitive(6)};
    const std::vector<std::uint16_t> cram(256, 0x1234);
    const std::vector<std::uint8_t> rgb(12, 1), background(12, 2), mask(4, 3), underlay(12, 4);
    const std::vector<std::uint32_t> source(4, 5), underlay_source(4, 6);
    Native3dNativeRenderConfig config;
    config.width = 640;
    config.height = 448;
    config.ao_preset = 2;

    EXPECT_EQ(facade.poll_direct().input_mask, 0x81u);
    const Native3dDirectPresentResult presented =
        facade.present_direct(primitives, cram, config, rgb, background, mask, source, underlay, underlay_source, true);
    EXPECT_TRUE(presented.visible);
    // The result's width is 17 from the backend, not 640 from the config, so the facade returns
    // the backend's result unchanged.
    EXPECT_EQ(facade.render_native_scene(primitives, cram, config).width, 17u);
    facade.begin_direct_present(config);
    facade.prefetch_direct_layer(primitives, cram, config);
    facade.settle_direct_present(config);
    EXPECT_EQ(facade.capture_direct_present(config).width, 17u);
    facade.warm_direct_temporal_2d(config, rgb, background, mask, source, underlay, underlay_source);
    facade.set_direct_present_status("Renderer: Native3D\nFPS: 1.0 | Frame: 0");
    facade.reset_direct_present_diagnostic_state();
    // The two decoded records match the two primitives handed in.
    EXPECT_EQ(facade.render_scene(primitives).decoded_records, 2u);

    const std::vector<std::string> order = {"poll_direct",
                                            "present_direct",
                                            "render_native_scene",
                                            "begin_direct_present",
                                            "prefetch_direct_layer",
                                            "settle_direct_present",
                                            "capture_direct_present",
                                            "warm_direct_temporal_2d",
                                            "set_direct_present_status",
                                            "reset_direct_present_diagnostic_state",
                                            "render_scene"};
    // ASSERT rather than EXPECT, because the indexed reads below would run past the end if a call
    // were missing.
    ASSERT_EQ(log->calls.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(log->calls[i].operation, order[i]) << i;

    // Index 1 is present_direct in the order above.
    const RecordedGpuCall& present = log->calls[1];
    // Equal pointers show that the backend received a span over the caller's vector, not a copy;
    // the value comparison on the next line checks the contents.
    EXPECT_EQ(present.primitives_data, primitives.data());
    EXPECT_EQ(present.primitives, primitives);
    EXPECT_EQ(present.cram_data, cram.data());
    EXPECT_EQ(present.config.width, 640u);
    EXPECT_EQ(present.config.ao_preset, 2);
    // The six 2D layers of a present and of a warm-up, in order.
    const auto expect_layers = [&](const RecordedGpuCall& call) {
        EXPECT_EQ(call.retail_rgb_data, rgb.data()) << call.operation;
        EXPECT_EQ(call.background_rgb, background) << call.operation;
        EXPECT_EQ(call.foreground_mask, mask) << call.operation;
        EXPECT_EQ(call.foreground_source_map, source) << call.operation;
        EXPECT_EQ(call.underlay_rgb, underlay) << call.operation;
        EXPECT_EQ(call.underlay_source_map, underlay_source) << call.operation;
    };
    expect_layers(present);
    EXPECT_TRUE(present.force_redraw);
    // Indices 2 and 4 are render_native_scene and prefetch_direct_layer, the two operations
    // besides present that take primitives and palette words.
    for (const std::size_t i : {2, 4}) {
        EXPECT_EQ(log->calls[i].primitives_data, primitives.data()) << i;
        EXPECT_EQ(log->calls[i].cram_data, cram.data()) << i;
        EXPECT_EQ(log->calls[i].config.height, 448u) << i;
    }
    // Indices 3, 5 and 6 are begin, settle and capture, which take only the configuration.
    for (const std::size_t i : {3, 5, 6}) EXPECT_EQ(log->calls[i].config.width, 640u) << i;
    // Index 7 is the warm-up, which carries the same six layers as a present.
    expect_layers(log->calls[7]);
    EXPECT_EQ(log->calls[8].text, "Renderer: Native3D\nFPS: 1.0 | Frame: 0");
    // Index 10 is render_scene, whose primitives must also be the caller's storage.
    EXPECT_EQ(log->calls[10].primitives_data, primitives.data());

    // A moved facade keeps the backend; the moved-from one answers as one without a backend.
    Native3dGpuRenderer moved(std::move(facade));
    // After the move, the moved-from facade reports the same name and the same OpenGL requirement
    // text as a facade built headless with the reference preference (see
    // HeadlessFacadeMessagesPassThrough).
    EXPECT_EQ(moved.backend_name(), "opengl 4.3 / double");
    EXPECT_EQ(facade.backend_name(), "reference-headless");
    EXPECT_EQ(error_text<std::runtime_error>([&] { facade.poll_direct(); }),
              "Direct Native3D presentation requires the OpenGL backend");
}

// ---- Without a facade ----

TEST_F(DirectPresent, EveryOperationFailsWithItsTextAndChangesNothing) {
    // With the facade removed, every direct operation must fail before it touches any state.
    install(make_runtime(Native3dRendererMode::retail));
    runtime->gpu_renderer.reset();
    // These values differ from their defaults so that any write by a failing call would show. The
    // runtime aspect (16:9) also differs from the config's (4:3), which a successful begin would
    // adopt.
    runtime->deferred_direct_present = true;
    runtime->last_presented_scene = 7;
    runtime->set_native3d_aspect_mode(Native3dAspectMode::aspect_16_9);
    config.aspect = Native3dAspectMode::aspect_4_3;
    const std::vector<std::uint8_t> rgb = frame_image(1);

    // Shared by every operation except capture and snapshot, which have texts of their own.
    const std::string direct = "Direct presentation requires a preallocated Native3D backend";
    struct Case {
        const char* operation;
        std::function<void()> call;
        std::string message;
    };
    // The snapshot text names the renderer mode rather than the backend. In this retail-mode
    // runtime that check is what fails, as it does in the snapshot test after switching to retail.
    const Case cases[] = {
        {"poll", [&] { runtime->poll_native3d_direct(); }, direct},
        {"begin", [&] { runtime->begin_native3d_direct_present(config); }, direct},
        {"settle", [&] { runtime->settle_native3d_direct_present(config); }, direct},
        {"present", [&] { runtime->present_native3d_direct(config, rgb); }, direct},
        {"warm", [&] { runtime->warm_native3d_direct_temporal_2d(config, rgb); }, direct},
        {"capture", [&] { runtime->capture_native3d_direct_present(config); },
         "Direct presentation capture requires a preallocated Native3D backend"},
        {"reset", [&] { runtime->reset_native3d_direct_present_diagnostic_state(); }, direct},
        {"snapshot", [&] { runtime->render_native3d_snapshot(config); },
         "Native3D native snapshot requires --renderer native-gpu"},
    };
    // Each case is checked against the same unchanged state, so the failure must come before any
    // write to the presented scene, the aspect or either deferred slot.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        EXPECT_EQ(error_text<std::runtime_error>(c.call), c.message);
        EXPECT_EQ(runtime->last_presented_scene, 7u);
        EXPECT_EQ(runtime->aspect_mode, Native3dAspectMode::aspect_16_9);
        EXPECT_FALSE(runtime->deferred_front.valid);
        EXPECT_FALSE(runtime->deferred_back.valid);
        EXPECT_TRUE(runtime->deferred_front.retail_rgb.empty());
    }
}

// The facade's own messages pass through the runtime unchanged.
TEST_F(DirectPresent, HeadlessFacadeMessagesPassThrough) {
    // The runtime is native_gpu, but the facade is the headless reference one, so each call
    // reaches the facade and fails with the facade's own text rather than the runtime's.
    install(make_runtime(Native3dRendererMode::native_gpu));
    runtime->gpu_renderer = std::make_unique<Native3dGpuRenderer>(Native3dBackendPreference::reference);
    EXPECT_EQ(runtime->gpu_renderer->backend_name(), "reference-headless");
    runtime->last_presented_scene = 3;
    EXPECT_EQ(error_text<std::runtime_error>([&] { runtime->present_native3d_direct(config, frame_image(1)); }),
              "Direct Native3D presentation requires the OpenGL backend");
    EXPECT_EQ(error_text<std::runtime_error>([&] { runtime->capture_native3d_direct_present(config); }),
              "Direct Native3D capture requires the OpenGL backend");
    EXPECT_EQ(error_text<std::runtime_error>([&] { runtime->render_native3d_snapshot(config); }),
              "Native-resolution 3D requires the OpenGL backend");
    // Failed present and capture calls leave the presented scene as it was.
    EXPECT_EQ(runtime->last_presented_scene, 3u);
}

// ---- Settings, status text and the operations around a present ----

// The aspect, draw-distance flags, 2D filter and pure-2D byte follow the runtime; everything else is
// the caller's.
TEST_F(DirectPresent, PresentAdaptsTheSettingsToTheRuntime) {
    // Every row starts from the same caller config: 4:3 aspect, filter on, pure_2d off, width 1280
    // and custom shadows. Only the fields listed in the row may change on the way to the renderer.
    install_native_runtime();
    struct Case {
        Native3dRendererMode renderer;
        WorldVisibilityMode mode;
        bool retained;
        std::uint8_t maximum, balanced_or_detail, extended, filter, pure_2d;
        Native3dAspectMode aspect;
    };
    const auto n = Native3dRendererMode::native_gpu;
    const auto r = Native3dRendererMode::retail;
    const auto wide = Native3dAspectMode::aspect_16_9;
    const auto narrow = Native3dAspectMode::aspect_4_3;
    // Example, second row: extended visibility with a retained scene gives extended 1, filter kept
    // at 1, pure_2d 0 and the runtime's 16:9. The first row's unretained scene gives pure_2d 1,
    // and original visibility there turns the filter off.
    const Case cases[] = {
        {n, WorldVisibilityMode::original, false, 0, 0, 0, 0, 1, wide},
        {n, WorldVisibilityMode::extended, true, 0, 0, 1, 1, 0, wide},
        {n, WorldVisibilityMode::balanced, true, 0, 1, 1, 1, 0, wide},
        {n, WorldVisibilityMode::detail, false, 0, 1, 1, 1, 1, wide},
        {n, WorldVisibilityMode::maximum, true, 1, 0, 0, 1, 0, wide},
        {r, WorldVisibilityMode::maximum, true, 0, 0, 0, 0, 0, narrow},
    };
    // Set once before the loop. The native rows carry this 16:9 aspect in place of the config's
    // 4:3; the retail row carries 4:3.
    runtime->set_native3d_aspect_mode(Native3dAspectMode::aspect_16_9);
    config.aspect = Native3dAspectMode::aspect_4_3;
    config.adaptive_2d_filter = 1;
    config.pure_2d = 0;
    config.width = 1280;
    config.dynamic_shadows = Native3dEnhancementMode::custom;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.renderer) << "/" << static_cast<int>(c.mode));
        runtime->set_renderer_mode(c.renderer);
        runtime->set_world_visibility_mode(c.mode);
        runtime->ownership.native_scene_retained = c.retained;
        // Each row's present uses the same caller config object, so the table checks adaptation
        // from one input, not leftovers of earlier rows.
        runtime->present_native3d_direct(config, frame_image(1));
        const Native3dNativeRenderConfig& s = last_present().config;
        EXPECT_EQ(s.aspect, c.aspect);
        EXPECT_EQ(s.draw_distance_maximum, c.maximum);
        EXPECT_EQ(s.draw_distance_balanced_or_detail, c.balanced_or_detail);
        EXPECT_EQ(s.draw_distance_extended, c.extended);
        EXPECT_EQ(s.adaptive_2d_filter, c.filter);
        EXPECT_EQ(s.pure_2d, c.pure_2d);
        EXPECT_EQ(s.width, 1280u);
        EXPECT_EQ(s.dynamic_shadows, Native3dEnhancementMode::custom);
    }
}

// The status text is built from the runtime's mode, visibility, aspect, opponent detail, fps and
// tick, and from the caller's settings.
TEST_F(DirectPresent, StatusTextForATableOfConfigurations) {
    install_native_runtime();
    struct Case {
        Native3dRendererMode renderer;
        WorldVisibilityMode mode;
        std::uint8_t aspect;
        OpponentDetailLevel detail;
        std::uint8_t aa, filter, lighting, reflections, shadows, ao, microdetail, stability, smooth, tessellation,
            curved, subdivision;
        double fps;
        std::uint64_t tick;
        const char* text;
    };
    const auto n = Native3dRendererMode::native_gpu;
    const auto r = Native3dRendererMode::retail;
    // Values outside each setting's known range print as "unknown" (aspect 2, AA 7, shadows 3, AO
    // preset 4, stability 4, curved 5). FPS prints with one decimal (59.94 gives 59.9, 30.06 gives
    // 30.1). The frame is one less than the tick, with tick 0 and tick 1 both giving 0, and tick
    // 1001 giving 1000.
    const Case cases[] = {
        {n, WorldVisibilityMode::original, 0, OpponentDetailLevel::off, 7, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.0, 0,
         "Renderer: Native3D | Draw: original | Aspect: 4:3 | AA: unknown | Car detail: Off | "
         "2D filter: OFF (Retail protected) | Lighting: Off | Reflections: Off | Shadows: Off | AO Preset: Off | "
         "Surface Microdetail: Off | Temporal Stability: Off | Smooth Geometry: Off | Adaptive Tessellation: Off | "
         "Curved Surfaces: Off | Subdivision Surface: Off\nFPS: 0.0 | Frame: 0"},
        {r, WorldVisibilityMode::balanced, 1, OpponentDetailLevel::low, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 59.94, 1,
         "Renderer: Retail | Draw: balanced | Aspect: 16:9 Hor+ | AA: Off | Car detail: Low | 2D filter: ON (saved) | "
         "Lighting: On | Reflections: On | Shadows: On | AO Preset: Classic | Surface Microdetail: Conservative | "
         "Temporal Stability: Conservative | Smooth Geometry: Conservative | Adaptive Tessellation: Conservative | "
         "Curved Surfaces: Conservative | Subdivision Surface: Conservative\nFPS: 59.9 | Frame: 0"},
        {n, WorldVisibilityMode::maximum, 2, OpponentDetailLevel::ultra, 4, 1, 2, 2, 3, 2, 3, 4, 4, 4, 5, 2, 30.06, 2,
         "Renderer: Native3D | Draw: maximum | Aspect: unknown | AA: MSAA 4x + SMAA | Car detail: Ultra | "
         "2D filter: ON | Lighting: Custom | Reflections: Custom | Shadows: unknown | AO Preset: GTAO Quality | "
         "Surface Microdetail: Aggressive | Temporal Stability: unknown | Smooth Geometry: Custom | "
         "Adaptive Tessellation: Custom | Curved Surfaces: unknown | Subdivision Surface: Balanced\n"
         "FPS: 30.1 | Frame: 1"},
        {n, WorldVisibilityMode::detail, 0, OpponentDetailLevel::medium, 3, 0, 0, 0, 0, 3, 2, 3, 3, 2, 1, 0, 144.0,
         1001,
         "Renderer: Native3D | Draw: detail | Aspect: 4:3 | AA: MSAA 4x | Car detail: Medium | 2D filter: OFF | "
         "Lighting: Off | Reflections: Off | Shadows: Off | AO Preset: GTAO Performance | "
         "Surface Microdetail: Balanced | Temporal Stability: Aggressive | Smooth Geometry: Aggressive | "
         "Adaptive Tessellation: Balanced | Curved Surfaces: Conservative | Subdivision Surface: Off\n"
         "FPS: 144.0 | Frame: 1000"},
        {r, WorldVisibilityMode::original, 0, OpponentDetailLevel::high, 1, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0.04, 5,
         "Renderer: Retail | Draw: original | Aspect: 4:3 | AA: FXAA | Car detail: High | 2D filter: OFF | "
         "Lighting: Off | Reflections: Off | Shadows: Off | AO Preset: unknown | Surface Microdetail: Off | "
         "Temporal Stability: Off | Smooth Geometry: Off | Adaptive Tessellation: Off | Curved Surfaces: Off | "
         "Subdivision Surface: Off\nFPS: 0.0 | Frame: 4"},
    };
    // With the filter on, the filter field reads "OFF (Retail protected)" in the native original
    // row, "ON (saved)" in the retail row and "ON" in the native maximum row. With the filter off
    // it reads "OFF".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        runtime->set_renderer_mode(c.renderer);
        runtime->set_world_visibility_mode(c.mode);
        runtime->set_native3d_aspect_mode(static_cast<Native3dAspectMode>(c.aspect));
        runtime->opponent_detail_level = c.detail;
        runtime->present_fps = c.fps;
        runtime->state.tick = c.tick;
        Native3dNativeRenderConfig settings;
        settings.aa_mode = static_cast<Native3dAaMode>(c.aa);
        settings.adaptive_2d_filter = c.filter;
        settings.enhanced_lighting = static_cast<Native3dEnhancementMode>(c.lighting);
        settings.environment_reflections = static_cast<Native3dEnhancementMode>(c.reflections);
        settings.dynamic_shadows = static_cast<Native3dEnhancementMode>(c.shadows);
        settings.ao_preset = c.ao;
        settings.surface_microdetail = c.microdetail;
        settings.temporal_stability = c.stability;
        settings.smooth_geometry = static_cast<Native3dSmoothGeometryMode>(c.smooth);
        settings.adaptive_tessellation = static_cast<Native3dAdaptiveTessellationMode>(c.tessellation);
        settings.curved_surfaces = static_cast<Native3dCurvedSurfacesMode>(c.curved);
        settings.subdivision_surface = static_cast<Native3dSubdivisionSurfaceMode>(c.subdivision);
        // Clearing the log before the present makes call 0 and call 1 exactly the two calls that
        // one present makes.
        log->calls.clear();
        runtime->present_native3d_direct(settings, frame_image(1));
        // The text goes to the renderer before the frame.
        ASSERT_EQ(log->calls.size(), 2u);
        EXPECT_EQ(log->calls[0].operation, "set_direct_present_status");
        EXPECT_EQ(log->calls[0].text, c.text);
        EXPECT_EQ(log->calls[1].operation, "present_direct");
    }
}

// Begin, settle and reset each forget the presented scene, so the next present redraws; capture
// keeps it.
TEST_F(DirectPresent, PollBeginSettleCaptureAndResetForwardAndForgetThePresentedScene) {
    install_native_runtime();
    log->input_mask = 0x90;
    EXPECT_EQ(runtime->poll_native3d_direct().input_mask, 0x90u);
    config.aspect = Native3dAspectMode::aspect_16_9;
    config.width = 320;
    struct Case {
        const char* operation;
        std::function<void()> call;
        bool forgets;
    };
    const Case cases[] = {
        {"begin_direct_present", [&] { runtime->begin_native3d_direct_present(config); }, true},
        {"settle_direct_present", [&] { runtime->settle_native3d_direct_present(config); }, true},
        {"reset_direct_present_diagnostic_state", [&] { runtime->reset_native3d_direct_present_diagnostic_state(); },
         true},
        {"capture_direct_present", [&] { runtime->capture_native3d_direct_present(config); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        // Restored to 4 before every case, so each case is judged on its own call rather than on
        // what an earlier case left.
        runtime->last_presented_scene = 4;
        log->calls.clear();
        c.call();
        // Each operation is forwarded as exactly one backend call with nothing around it.
        ASSERT_EQ(log->calls.size(), 1u);
        EXPECT_EQ(log->calls[0].operation, c.operation);
        EXPECT_EQ(runtime->last_presented_scene, c.forgets ? kNone : 4u);
    }
    // Beginning takes the configuration's aspect as the runtime's.
    EXPECT_EQ(runtime->aspect_mode, Native3dAspectMode::aspect_16_9);
    // The log was last cleared before the capture case, so a capture call recorded here is the one
    // that capture case made.
    EXPECT_EQ(log->of("capture_direct_present").empty(), false);
}

// ---- Immediate presents ----

TEST_F(DirectPresent, ImmediatePresentsRedrawOnlyANewScene) {
    // A scene at generation 5 is retained, with background and foreground layers of known contents
    // to compare against.
    install_native_runtime();
    retain(5, 1);
    runtime->md_background.assign(10, 7);
    runtime->foreground_veto.assign(3, 1);
    const std::vector<std::uint8_t> image = frame_image(1);

    // The first present has nothing to compare with, so it redraws and records generation 5 as
    // presented.
    runtime->present_native3d_direct(config, image);
    const RecordedGpuCall& first = last_present();
    EXPECT_TRUE(first.force_redraw);
    // The spans point at the runtime's retained primitives, its CRAM words and the caller's image,
    // so immediate mode copies none of them.
    EXPECT_EQ(first.primitives_data, runtime->ownership.retained_scene.primitives.data());
    EXPECT_EQ(first.cram_data, runtime->state.mars_cram.data());
    EXPECT_EQ(first.retail_rgb_data, image.data());
    EXPECT_EQ(first.background_rgb, runtime->md_background);
    EXPECT_EQ(first.foreground_mask, runtime->foreground_veto);
    EXPECT_EQ(first.config.pure_2d, 0);
    EXPECT_EQ(runtime->last_presented_scene, 5u);

    // Same generation as the last present, so no redraw.
    runtime->present_native3d_direct(config, image);
    EXPECT_FALSE(last_present().force_redraw);

    // Settle forgets the presented scene, so the same generation redraws again.
    runtime->settle_native3d_direct_present(config);
    runtime->present_native3d_direct(config, image);
    EXPECT_TRUE(last_present().force_redraw);

    // A window that is not visible leaves the presented scene, so the next visible present redraws.
    retain(6, 2);
    // With the backend reporting the window as not visible, the present still asks for a redraw
    // but leaves last_presented_scene at 5, so generation 6 is never marked as shown.
    log->visible = false;
    runtime->present_native3d_direct(config, image);
    EXPECT_TRUE(last_present().force_redraw);
    EXPECT_EQ(runtime->last_presented_scene, 5u);
    log->visible = true;
    runtime->present_native3d_direct(config, image);
    EXPECT_TRUE(last_present().force_redraw);
    EXPECT_EQ(runtime->last_presented_scene, 6u);
    // Prefetching belongs to deferred mode; an immediate present never prepares a layer ahead.
    EXPECT_TRUE(log->of("prefetch_direct_layer").empty());
}

// Without the retained flag, the scene's primitives are ignored even though retained_scene holds
// one.
TEST_F(DirectPresent, ImmediatePresentWithoutAScenePresentsTheTwoDimensionalLayersOnly) {
    install_native_runtime();
    runtime->md_background.assign(10, 7);
    runtime->foreground_veto.assign(3, 1);
    runtime->ownership.retained_scene.primitives = {tagged_primitive(1)};  // not retained
    runtime->present_native3d_direct(config, frame_image(2));
    const RecordedGpuCall& present = last_present();
    // Only the background survives; the foreground mask and the underlay are left empty, and
    // pure_2d is forced to 1.
    EXPECT_TRUE(present.primitives.empty());
    EXPECT_EQ(present.background_rgb, runtime->md_background);
    EXPECT_TRUE(present.foreground_mask.empty());
    EXPECT_TRUE(present.underlay_rgb.empty());
    EXPECT_EQ(present.config.pure_2d, 1);

    // The retail renderer shows its image as the background too.
    runtime->set_renderer_mode(Native3dRendererMode::retail);
    runtime->ownership.native_scene_retained = true;
    const std::vector<std::uint8_t> image = frame_image(3);
    runtime->present_native3d_direct(config, image);
    EXPECT_TRUE(last_present().primitives.empty());
    EXPECT_EQ(last_present().background_rgb, image);
    EXPECT_TRUE(last_present().foreground_mask.empty());
    EXPECT_EQ(last_present().config.pure_2d, 0);
}

// ---- Deferred presents ----

// Five frames at scene generations g, g, g, g+1, g+1 (each frame's scene tagged with its number):
// the window shows frames 1, 1, 2, 3, 4; the third frame's primitives are not copied (the slot it
// is staged in still holds generation g from the first), so frame 3 shows frame 1's primitives; the
// newer scene's layer is prepared after the fourth present; only the first and fifth redraw.
TEST_F(DirectPresent, DeferredPresentsShowEachFrameOnePresentLate) {
    // Generation 8 makes the keys easy to check: 2 * 8 + 1 = 17 for frames 1 to 3 and 2 * 9 + 1 =
    // 19 for frames 4 and 5.
    install_native_runtime();
    runtime->deferred_direct_present = true;
    const std::uint64_t g = 8;
    const std::uint64_t generations[] = {g, g, g, g + 1, g + 1};
    const std::uint8_t shown_frames[] = {1, 1, 2, 3, 4};
    // Frame 4 shows tag 1 because it presents frame 3's slot, which kept frame 1's primitives, as
    // the comment above the test describes.
    const std::uint64_t shown_tags[] = {1, 1, 2, 1, 4};
    const bool redraws[] = {true, false, false, false, true};
    for (std::uint8_t frame = 1; frame <= 5; ++frame) {
        SCOPED_TRACE(static_cast<int>(frame));
        retain(generations[frame - 1], frame);
        const std::vector<std::uint8_t> image = frame_image(frame);
        log->calls.clear();
        runtime->present_native3d_direct(config, image);

        const RecordedGpuCall& present = last_present();
        ASSERT_EQ(present.retail_rgb.size(), kRgbBytes);
        EXPECT_EQ(present.retail_rgb[0], shown_frames[frame - 1]);
        ASSERT_EQ(present.primitives.size(), 1u);
        EXPECT_EQ(present.primitives[0].primitive_id, shown_tags[frame - 1]);
        EXPECT_EQ(present.force_redraw, redraws[frame - 1]);
        // Deferred presents hand the backend a staged copy, never the caller's buffer, since the
        // frame is shown only after the caller's buffer may be gone.
        EXPECT_NE(present.retail_rgb_data, image.data());  // a staged copy
        EXPECT_EQ(present.config.pure_2d, 0);
        // The front slot always holds the frame just given, while the present shows the frame
        // staged one call earlier (frame 1 is shown at once because nothing is staged before it).
        EXPECT_EQ(runtime->deferred_front.retail_rgb[0], frame);
        EXPECT_EQ(runtime->deferred_front.scene_key, 2 * generations[frame - 1] + 1);

        const auto prefetches = log->of("prefetch_direct_layer");
        // Only at frame 4 does the generation change, so only then is the new scene's layer
        // prefetched. It is read from the front slot's own storage, and tag 4 with the front
        // slot's palette words shows it is the newly staged scene.
        if (frame == 4) {
            ASSERT_EQ(prefetches.size(), 1u);
            // The front slot, read in place.
            EXPECT_EQ(prefetches[0]->primitives_data, runtime->deferred_front.scene_primitives.data());
            EXPECT_EQ(prefetches[0]->primitives[0].primitive_id, 4u);
            EXPECT_EQ(prefetches[0]->cram_data, runtime->deferred_front.palette_words.data());
        } else {
            EXPECT_TRUE(prefetches.empty());
        }
    }
    // The last present recorded the key of generation g + 1, 2 * 9 + 1 = 19, not the generation
    // itself as immediate mode does.
    EXPECT_EQ(runtime->last_presented_scene, 2 * (g + 1) + 1);
}

// Frames 1 and 2 behave as usual: frame 2's present shows frame 1.
TEST_F(DirectPresent, DeferredPresentShowsTheFrameAtOnceAfterAnAspectChange) {
    install_native_runtime();
    runtime->deferred_direct_present = true;
    retain(3, 1);
    runtime->present_native3d_direct(config, frame_image(1));
    runtime->present_native3d_direct(config, frame_image(2));
    EXPECT_EQ(last_present().retail_rgb[0], 1);

    // After the aspect changes, the next present shows its own frame at once in the new aspect,
    // instead of a frame staged under the old one.
    runtime->set_native3d_aspect_mode(Native3dAspectMode::aspect_16_9);
    runtime->present_native3d_direct(config, frame_image(3));
    EXPECT_EQ(last_present().retail_rgb[0], 3);
    EXPECT_EQ(last_present().config.aspect, Native3dAspectMode::aspect_16_9);
    // Frame 4 shows frame 3, so one-late presenting resumes after the change.
    runtime->present_native3d_direct(config, frame_image(4));
    EXPECT_EQ(last_present().retail_rgb[0], 3);
}

// The retained scene is ignored in retail mode, so no slot has a scene and no layer is ever
// prefetched.
TEST_F(DirectPresent, DeferredRetailFrameComesOnePresentLateAsPureTwoDimensionalZero) {
    install_native_runtime();
    runtime->deferred_direct_present = true;
    runtime->set_renderer_mode(Native3dRendererMode::retail);
    retain(2, 1);  // ignored by the retail renderer
    for (std::uint8_t frame = 1; frame <= 3; ++frame) {
        SCOPED_TRACE(static_cast<int>(frame));
        runtime->present_native3d_direct(config, frame_image(frame));
        const RecordedGpuCall& present = last_present();
        // Frame 1 shows itself, and later frames show the frame before them; for example, frame 3
        // shows 2.
        const auto shown = static_cast<std::uint8_t>(frame == 1 ? 1 : frame - 1);
        EXPECT_EQ(present.retail_rgb[0], shown);
        EXPECT_EQ(present.background_rgb, frame_image(shown));
        EXPECT_TRUE(present.primitives.empty());
        EXPECT_EQ(present.config.pure_2d, 0);
        EXPECT_FALSE(runtime->deferred_front.has_scene);
        // The key stays 4 for generation 2 without a scene, against 2 * 2 + 1 = 5 had a scene been
        // staged. This matches the key being twice the generation plus one only when the slot
        // holds a scene.
        EXPECT_EQ(runtime->deferred_front.scene_key, 4u);
    }
    EXPECT_TRUE(log->of("prefetch_direct_layer").empty());
}

TEST_F(DirectPresent, DeferredSlotWithoutASceneIsPresentedAsPureTwoDimensional) {
    install_native_runtime();
    runtime->deferred_direct_present = true;
    // Frame 1 is staged as a pure-2D slot because no scene is retained yet.
    runtime->present_native3d_direct(config, frame_image(1));  // no scene retained
    retain(1, 2);
    runtime->present_native3d_direct(config, frame_image(2));
    // Frame 1 is shown with the settings adapted for frame 2, but as the 2D frame it was.
    EXPECT_EQ(last_present().retail_rgb[0], 1);
    EXPECT_TRUE(last_present().primitives.empty());
    EXPECT_EQ(last_present().config.pure_2d, 1);
    // Retaining generation 1 before frame 2 starts a new scene, which is prefetched once while the
    // old slot is shown.
    ASSERT_EQ(log->of("prefetch_direct_layer").size(), 1u);
    // Frame 2's slot holds a scene, so presenting it clears pure_2d.
    runtime->present_native3d_direct(config, frame_image(3));
    EXPECT_EQ(last_present().retail_rgb[0], 2);
    EXPECT_EQ(last_present().config.pure_2d, 0);
}

// The checkpoint is saved before any deferred present, so loading it must drop the slots filled
// afterwards.
TEST_F(DirectPresent, DeferredSlotsStartOverAfterAVisualCheckpointLoad) {
    install_native_runtime();
    const std::filesystem::path folder = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "scene" / "direct_present";
    std::filesystem::create_directories(folder);
    // The checkpoint file goes under the test output directory, which is created first so that
    // saving does not fail on a missing folder.
    const std::string file = (folder / "slots.qzcp").string();
    runtime->save_diagnostic_visual_checkpoint(file, 1);

    runtime->deferred_direct_present = true;
    retain(3, 1);
    runtime->present_native3d_direct(config, frame_image(1));
    runtime->present_native3d_direct(config, frame_image(2));
    ASSERT_TRUE(runtime->deferred_front.valid);
    ASSERT_TRUE(runtime->deferred_back.valid);

    // A load invalidates both slots and forgets the presented scene, so no frame from before the
    // load is shown after it.
    runtime->load_diagnostic_visual_checkpoint(file);
    EXPECT_FALSE(runtime->deferred_front.valid);
    EXPECT_FALSE(runtime->deferred_back.valid);
    EXPECT_EQ(runtime->last_presented_scene, kNone);

    // The generation is whatever the load restored, so the scene is retained at that generation
    // with a new tag, 3.
    retain(runtime->ownership.scene_generation, 3);
    // With both slots empty, frame 3 is shown at once with its own scene and redraws, like the
    // first present of a fresh runtime.
    runtime->present_native3d_direct(config, frame_image(3));
    EXPECT_EQ(last_present().retail_rgb[0], 3);
    EXPECT_EQ(last_present().primitives[0].primitive_id, 3u);
    EXPECT_TRUE(last_present().force_redraw);
}

// ---- Warm-up ----

TEST_F(DirectPresent, WarmUpFeedsTheFilterOnlyWhenItIsOnWithExtendedDrawDistance) {
    // The warm-up is forwarded only in the last two rows: native_gpu with the filter on and
    // maximum or extended visibility. The table has no row for balanced visibility with the filter
    // on.
    install_native_runtime();
    struct Case {
        Native3dRendererMode renderer;
        WorldVisibilityMode mode;
        std::uint8_t filter;
        bool retained;
        bool warms;
    };
    const auto n = Native3dRendererMode::native_gpu;
    const Case cases[] = {
        {n, WorldVisibilityMode::balanced, 0, true, false},
        {n, WorldVisibilityMode::original, 1, true, false},
        {Native3dRendererMode::retail, WorldVisibilityMode::balanced, 1, true, false},
        {n, WorldVisibilityMode::maximum, 1, true, true},
        {n, WorldVisibilityMode::extended, 1, false, true},
    };
    // These layers get distinct fill values and the runtime aspect differs from the config's
    // default, so the warm call's adapted settings and its layers can be checked.
    runtime->set_native3d_aspect_mode(Native3dAspectMode::aspect_16_9);
    runtime->md_background.assign(6, 9);
    runtime->foreground_veto.assign(3, 1);
    runtime->foreground_source_identity.assign(3, 2);
    runtime->underlay_image.assign(6, 3);
    runtime->underlay_identity.assign(3, 4);
    const std::vector<std::uint8_t> image = frame_image(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.renderer) << "/" << static_cast<int>(c.mode) << "/"
                                          << int(c.filter) << "/" << c.retained);
        runtime->set_renderer_mode(c.renderer);
        runtime->set_world_visibility_mode(c.mode);
        runtime->ownership.native_scene_retained = c.retained;
        // Restored before every row, so that each row can show that a warm-up, whether forwarded
        // or not, never changes the presented scene.
        runtime->last_presented_scene = 12;
        config.adaptive_2d_filter = c.filter;
        config.pure_2d = 0;
        log->calls.clear();
        runtime->warm_native3d_direct_temporal_2d(config, image);
        EXPECT_EQ(runtime->last_presented_scene, 12u);
        if (!c.warms) {
            EXPECT_TRUE(log->calls.empty());
            continue;
        }
        ASSERT_EQ(log->calls.size(), 1u);
        const RecordedGpuCall& warm = log->calls[0];
        EXPECT_EQ(warm.operation, "warm_direct_temporal_2d");
        EXPECT_EQ(warm.config.aspect, Native3dAspectMode::aspect_16_9);
        EXPECT_EQ(warm.config.adaptive_2d_filter, 1);
        EXPECT_EQ(warm.config.draw_distance_maximum, c.mode == WorldVisibilityMode::maximum ? 1 : 0);
        EXPECT_EQ(warm.config.draw_distance_extended, c.mode == WorldVisibilityMode::extended ? 1 : 0);
        // As in a present, an unretained scene makes the warm-up pure 2D, with empty foreground
        // and underlay layers and the background kept.
        EXPECT_EQ(warm.config.pure_2d, c.retained ? 0 : 1);
        // Unlike a deferred present, the warm-up passes the caller's image in place.
        EXPECT_EQ(warm.retail_rgb_data, image.data());
        EXPECT_EQ(warm.background_rgb, runtime->md_background);
        EXPECT_EQ(warm.foreground_mask.empty(), !c.retained);
        EXPECT_EQ(warm.foreground_source_map.empty(), !c.retained);
        EXPECT_EQ(warm.underlay_rgb.empty(), !c.retained);
        EXPECT_EQ(warm.underlay_source_map.empty(), !c.retained);
    }
}

// ---- Native-resolution snapshot ----

// The race's first 3D frame of the fixture (README: frame timeline).
TEST_F(DirectPresent, SnapshotRendersTheRetainedSceneOrBuildsOneFromTheBridge) {
    // Balanced visibility is chosen so that the snapshot's draw-distance flags can be checked
    // below.
    install(make_runtime(Native3dRendererMode::native_gpu, WorldVisibilityMode::balanced));
    // Stepping frames 0 to 73, 74 steps, reaches the race's first 3D frame, where the bridge has
    // ring records and a scene is retained.
    for (int frame = 0; frame <= 73; ++frame) runtime->step(0, false, false);
    ASSERT_FALSE(runtime->bridge.ring_records.empty());
    ASSERT_TRUE(runtime->ownership.native_scene_retained);
    // One CRAM word is changed so that the CRAM the snapshot passes can be matched with the
    // runtime's current palette.
    runtime->state.mars_cram[3] = 0x7C1F;
    config.width = 640;
    config.height = 448;

    // With a retained scene, the snapshot renders a copy of the retained primitives, while the
    // palette is passed in place.
    runtime->render_native3d_snapshot(config);
    const RecordedGpuCall& retained = *log->of("render_native_scene").back();
    EXPECT_EQ(retained.primitives, runtime->ownership.retained_scene.primitives);
    EXPECT_NE(retained.primitives_data, runtime->ownership.retained_scene.primitives.data());  // a copy
    EXPECT_EQ(retained.cram_data, runtime->state.mars_cram.data());
    EXPECT_EQ(retained.config.width, 640u);
    // Balanced visibility sets both balanced_or_detail and extended, as in the present adaptation
    // table, and the aspect stays the config's.
    EXPECT_EQ(retained.config.draw_distance_balanced_or_detail, 1);
    EXPECT_EQ(retained.config.draw_distance_extended, 1);
    EXPECT_EQ(retained.config.aspect, config.aspect);

    // With no retained scene, the snapshot must build a scene itself from the bridge's records.
    runtime->ownership.native_scene_retained = false;
    runtime->ownership.retained_scene.primitives.clear();
    runtime->render_native3d_snapshot(config);
    // The expected scene is rebuilt here from the same bridge inputs and the same race-handler
    // test the runtime uses. Equal primitives show that the snapshot took this path.
    const Native3dSceneFrame rebuilt = build_native3d_scene_frame(
        runtime->bridge.ring_records, runtime->bridge.preprojection_vertices, runtime->bridge.batches,
        runtime->rom_data.is_race_scene_handler(runtime->handler_pc()));
    ASSERT_FALSE(rebuilt.primitives.empty());
    EXPECT_EQ(log->of("render_native_scene").back()->primitives, rebuilt.primitives);

    // In retail mode the snapshot fails before rendering, so the render count stays at the two
    // calls made above.
    runtime->set_renderer_mode(Native3dRendererMode::retail);
    EXPECT_EQ(error_text<std::runtime_error>([&] { runtime->render_native3d_snapshot(config); }),
              "Native3D native snapshot requires --renderer native-gpu");
    EXPECT_EQ(log->of("render_native_scene").size(), 2u);
}

}  // namespace
}  // namespace tolmo
