// The scene runtime's side of direct presentation: the driver never talks to the renderer itself.
// Each present adapts the driver's settings to the runtime's renderer and scene, hands the renderer
// the status text and presents the retained native scene with the 32X palette, the retail image and
// the compositor's maps; in deferred mode it shows the frame staged by the previous present while the
// renderer prepares the newer scene's 3D layer in the background.
#include "scene/native_retail_scene.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/native3d_scene_reconstruction.hpp"

namespace tolmo {

namespace {

// Messages of the runtime_error thrown when no GPU renderer was created at construction.
constexpr const char* kNeedsBackend = "Direct presentation requires a preallocated Native3D backend";
constexpr const char* kCaptureNeedsBackend = "Direct presentation capture requires a preallocated Native3D backend";
constexpr const char* kSnapshotNeedsNativeGpu = "Native3D native snapshot requires --renderer native-gpu";
constexpr std::string_view kUnknown = "unknown";

// Names by index; an index past the table gives unknown, e.g. AO preset 7.
template <std::size_t N>
std::string_view name_or_unknown(const std::array<std::string_view, N>& names, std::size_t value) {
    return value < N ? names[value] : kUnknown;
}

std::string_view aspect_name(Native3dAspectMode aspect) {
    constexpr std::array<std::string_view, 2> kNames{"4:3", "16:9 Hor+"};
    return name_or_unknown(kNames, static_cast<std::size_t>(aspect));
}

std::string_view ao_preset_name(std::uint8_t preset) {
    constexpr std::array<std::string_view, 4> kNames{"Off", "Classic", "GTAO Quality", "GTAO Performance"};
    return name_or_unknown(kNames, preset);
}

std::string_view level_name(std::uint8_t level) {
    constexpr std::array<std::string_view, 4> kNames{"Off", "Conservative", "Balanced", "Aggressive"};
    return name_or_unknown(kNames, level);
}

template <class Mode>
std::string_view refinement_name(Mode mode) {
    constexpr std::array<std::string_view, 5> kNames{"Off", "Conservative", "Balanced", "Aggressive", "Custom"};
    return name_or_unknown(kNames, static_cast<std::size_t>(mode));
}

// The three draw-distance flags of the renderer settings for the runtime's draw-distance mode.
void set_draw_distance_flags(Native3dNativeRenderConfig& settings, WorldVisibilityMode mode) {
    // Maximum sets only the maximum flag; Balanced and Detail set the balanced-or-detail and
    // extended flags; Extended sets only the extended flag; any other mode clears all three.
    const bool balanced_or_detail = mode == WorldVisibilityMode::balanced || mode == WorldVisibilityMode::detail;
    settings.draw_distance_maximum = mode == WorldVisibilityMode::maximum ? 1 : 0;
    settings.draw_distance_balanced_or_detail = balanced_or_detail ? 1 : 0;
    settings.draw_distance_extended = balanced_or_detail || mode == WorldVisibilityMode::extended ? 1 : 0;
}

template <class T>
void copy_into(std::vector<T>& slot, std::span<const T> source) {
    slot.assign(source.begin(), source.end());
}

}  // namespace

// What one present hands the renderer, in the order of its arguments.
struct NativeRetailSceneRuntime::PresentedLayers {
    std::span<const Native3dScenePrimitive> primitives;
    std::span<const std::uint16_t> palette;
    std::span<const std::uint8_t> retail_rgb;
    std::span<const std::uint8_t> md_background;
    std::span<const std::uint8_t> foreground_veto;
    std::span<const std::uint32_t> source_identity;
    std::span<const std::uint8_t> underlay_rgb;
    std::span<const std::uint32_t> underlay_identity;
    // Set only when the native renderer has a retained scene; the deferred present derives its key
    // and pure 2D from it.
    bool has_scene = false;
};

// Throws the given message when no GPU renderer exists, which is the case unless the runtime was
// built in native_gpu mode.
Native3dGpuRenderer& NativeRetailSceneRuntime::direct_present_renderer(const char* missing_message) {
    if (gpu_renderer == nullptr) throw std::runtime_error(missing_message);
    return *gpu_renderer;
}

Native3dNativeRenderConfig NativeRetailSceneRuntime::adapted_direct_present_settings(
    const Native3dNativeRenderConfig& config) const {
    // Native mode takes aspect and draw distance from the runtime and runs pure 2D when no native
    // scene is retained; the Original draw mode turns the 2D filter off. Retail mode forces 4:3
    // with no draw-distance flags, filter or pure 2D, whatever the driver asked.
    Native3dNativeRenderConfig settings = config;
    if (renderer_mode == Native3dRendererMode::native_gpu) {
        settings.aspect = aspect_mode;
        set_draw_distance_flags(settings, world_visibility_mode);
        if (world_visibility_mode == WorldVisibilityMode::original) settings.adaptive_2d_filter = 0;
        settings.pure_2d = ownership.native_scene_retained ? 0 : 1;
    } else {
        settings.aspect = Native3dAspectMode::aspect_4_3;
        settings.draw_distance_maximum = 0;
        settings.draw_distance_balanced_or_detail = 0;
        settings.draw_distance_extended = 0;
        settings.adaptive_2d_filter = 0;
        settings.pure_2d = 0;
    }
    return settings;
}

// Builds two lines: sixteen labelled fields joined by ' | ', then FPS and frame number.
std::string NativeRetailSceneRuntime::native3d_direct_present_status(const Native3dNativeRenderConfig& config,
                                                                     const Native3dNativeRenderConfig& adapted) const {
    const bool native = renderer_mode == Native3dRendererMode::native_gpu;
    std::string_view filter = "OFF";
    // Retail mode shows 'ON (saved)' when the driver's filter is on but not applied; Native3D
    // shows 'OFF (Retail protected)' when the Original draw mode suppressed it.
    if (!native) {
        if (config.adaptive_2d_filter != 0) filter = "ON (saved)";
    } else if (adapted.adaptive_2d_filter != 0) {
        filter = "ON";
    } else if (config.adaptive_2d_filter != 0 && world_visibility_mode == WorldVisibilityMode::original) {
        filter = "OFF (Retail protected)";
    }

    const std::pair<std::string_view, std::string_view> fields[] = {
        {"Renderer: ", native ? "Native3D" : "Retail"},
        {"Draw: ", world_visibility_mode_name(world_visibility_mode)},
        {"Aspect: ", aspect_name(aspect_mode)},
        {"AA: ", native3d_aa_mode_name(config.aa_mode)},
        {"Car detail: ", opponent_detail_level_name(opponent_detail_level)},
        {"2D filter: ", filter},
        {"Lighting: ", native3d_enhancement_mode_name(config.enhanced_lighting)},
        {"Reflections: ", native3d_enhancement_mode_name(config.environment_reflections)},
        {"Shadows: ", native3d_enhancement_mode_name(config.dynamic_shadows)},
        {"AO Preset: ", ao_preset_name(config.ao_preset)},
        {"Surface Microdetail: ", level_name(config.surface_microdetail)},
        {"Temporal Stability: ", level_name(config.temporal_stability)},
        {"Smooth Geometry: ", refinement_name(config.smooth_geometry)},
        {"Adaptive Tessellation: ", refinement_name(config.adaptive_tessellation)},
        {"Curved Surfaces: ", refinement_name(config.curved_surfaces)},
        {"Subdivision Surface: ", refinement_name(config.subdivision_surface)},
    };
    std::string text;
    for (const auto& [label, value] : fields) {
        if (!text.empty()) text += " | ";
        text += label;
        text += value;
    }
    char fps[64];
    // One decimal: 59.94 shows as 59.9.
    std::snprintf(fps, sizeof fps, "%.1f", present_fps);
    // The tick before the current one, held at 0 before the first tick.
    const std::uint64_t frame = state.tick == 0 ? 0 : state.tick - 1;
    text += "\nFPS: ";
    text += fps;
    text += " | Frame: ";
    text += std::to_string(frame);
    return text;
}

// Retail mode uses the retail frame as the background too. Native mode without a retained scene
// takes the compositor's background but no primitives or maps; with one, every layer is filled.
NativeRetailSceneRuntime::PresentedLayers NativeRetailSceneRuntime::presented_layers(
    std::span<const std::uint8_t> frame_rgb) const {
    PresentedLayers layers;
    layers.palette = state.mars_cram;
    layers.retail_rgb = frame_rgb;
    if (renderer_mode != Native3dRendererMode::native_gpu) {
        layers.md_background = frame_rgb;
        return layers;
    }
    layers.md_background = md_background;
    if (!ownership.native_scene_retained) return layers;
    layers.has_scene = true;
    layers.primitives = ownership.retained_scene.primitives;
    layers.foreground_veto = foreground_veto;
    layers.source_identity = foreground_source_identity;
    layers.underlay_rgb = underlay_image;
    layers.underlay_identity = underlay_identity;
    return layers;
}

Native3dDirectPresentResult NativeRetailSceneRuntime::poll_native3d_direct() {
    return direct_present_renderer(kNeedsBackend).poll_direct();
}

// Records the driver's aspect and resets last_presented_scene so the next present compares unequal
// and redraws; settle and the diagnostic reset clear it the same way.
void NativeRetailSceneRuntime::begin_native3d_direct_present(const Native3dNativeRenderConfig& config) {
    Native3dGpuRenderer& renderer = direct_present_renderer(kNeedsBackend);
    aspect_mode = config.aspect;
    renderer.begin_direct_present(config);
    last_presented_scene = ~std::uint64_t{0};
}

void NativeRetailSceneRuntime::settle_native3d_direct_present(const Native3dNativeRenderConfig& config) {
    direct_present_renderer(kNeedsBackend).settle_direct_present(config);
    last_presented_scene = ~std::uint64_t{0};
}

void NativeRetailSceneRuntime::reset_native3d_direct_present_diagnostic_state() {
    direct_present_renderer(kNeedsBackend).reset_direct_present_diagnostic_state();
    last_presented_scene = ~std::uint64_t{0};
}

Native3dNativeFrame NativeRetailSceneRuntime::capture_native3d_direct_present(
    const Native3dNativeRenderConfig& config) {
    return direct_present_renderer(kCaptureNeedsBackend).capture_direct_present(config);
}

Native3dDirectPresentResult NativeRetailSceneRuntime::present_native3d_direct(const Native3dNativeRenderConfig& config,
                                                                              std::span<const std::uint8_t> frame_rgb) {
    Native3dGpuRenderer& renderer = direct_present_renderer(kNeedsBackend);
    // The status text is pushed on each present, so it always shows the settings adapted for this
    // present.
    const Native3dNativeRenderConfig settings = adapted_direct_present_settings(config);
    renderer.set_direct_present_status(native3d_direct_present_status(config, settings));
    const PresentedLayers layers = presented_layers(frame_rgb);

    // Immediate mode redraws the 3D layer only when the scene generation changed since the last
    // visible present; a present that is not visible keeps the old record, so the next one
    // redraws.
    if (!deferred_direct_present) {
        const bool redraw = ownership.scene_generation != last_presented_scene;
        Native3dDirectPresentResult result = renderer.present_direct(
            layers.primitives, layers.palette, settings, layers.retail_rgb, layers.md_background,
            layers.foreground_veto, layers.source_identity, layers.underlay_rgb, layers.underlay_identity, redraw);
        if (result.visible) last_presented_scene = ownership.scene_generation;
        return result;
    }

    // Stage this frame in the back slot. A scene's primitives are copied once per scene generation:
    // the back slot still holds them when it staged the same key two presents ago.
    const std::uint64_t key = 2 * ownership.scene_generation + (layers.has_scene ? 1 : 0);
    DeferredNative3dPresent& staged = deferred_back;
    // Example: generation 5 with a scene gives key 11, without one 10. Only an empty back slot or
    // a different key recopies the primitives; the other layers are copied on every present.
    if (!staged.valid || staged.scene_key != key) copy_into(staged.scene_primitives, layers.primitives);
    copy_into(staged.palette_words, layers.palette);
    copy_into(staged.retail_rgb, layers.retail_rgb);
    copy_into(staged.md_background, layers.md_background);
    copy_into(staged.foreground_veto, layers.foreground_veto);
    copy_into(staged.source_identity, layers.source_identity);
    copy_into(staged.underlay_rgb, layers.underlay_rgb);
    copy_into(staged.underlay_identity, layers.underlay_identity);
    // After the swap the newly staged present is the front slot and the back slot holds the
    // previous present.
    std::swap(deferred_front, deferred_back);
    DeferredNative3dPresent& front = deferred_front;
    front.scene_key = key;
    // The adapted aspect is stored, so in Retail mode it is always 4:3.
    front.aspect = static_cast<std::uint8_t>(settings.aspect);
    front.has_scene = layers.has_scene;
    front.valid = true;

    // The previous present's frame, unless there is none or it was staged for another aspect.
    const DeferredNative3dPresent& shown =
        deferred_back.valid && deferred_back.aspect == front.aspect ? deferred_back : deferred_front;
    Native3dNativeRenderConfig shown_settings = settings;
    // Pure 2D follows the shown frame, which may predate a scene change.
    shown_settings.pure_2d = renderer_mode == Native3dRendererMode::native_gpu && !shown.has_scene ? 1 : 0;
    // Comparing the shown frame's key means a staged scene shown twice draws its layer once.
    const bool redraw = shown.scene_key != last_presented_scene;
    Native3dDirectPresentResult result = renderer.present_direct(
        shown.scene_primitives, shown.palette_words, shown_settings, shown.retail_rgb, shown.md_background,
        shown.foreground_veto, shown.source_identity, shown.underlay_rgb, shown.underlay_identity, redraw);
    if (result.visible) {
        last_presented_scene = shown.scene_key;
        // Prepare the newest scene's layer for the next present; it reads the front slot in place,
        // which the next present leaves alone.
        if (front.has_scene && front.scene_key != shown.scene_key)
            renderer.prefetch_direct_layer(front.scene_primitives, front.palette_words, settings);
    }
    return result;
}

void NativeRetailSceneRuntime::warm_native3d_direct_temporal_2d(const Native3dNativeRenderConfig& config,
                                                                std::span<const std::uint8_t> frame_rgb) {
    // Throws without a backend even in Retail mode, before any mode check.
    Native3dGpuRenderer& renderer = direct_present_renderer(kNeedsBackend);
    if (renderer_mode != Native3dRendererMode::native_gpu) return;
    // Warms only when the native renderer would run the 2D filter: filter on and a draw mode other
    // than Original.
    if (config.adaptive_2d_filter == 0 || world_visibility_mode == WorldVisibilityMode::original) return;
    Native3dNativeRenderConfig settings = config;
    settings.aspect = aspect_mode;
    set_draw_distance_flags(settings, world_visibility_mode);
    settings.adaptive_2d_filter = 1;
    const bool retained = ownership.native_scene_retained;
    // Without a retained scene the warm-up is pure 2D and gets no foreground, identity or underlay
    // maps.
    if (!retained) settings.pure_2d = 1;
    if (retained) {
        renderer.warm_direct_temporal_2d(settings, frame_rgb, md_background, foreground_veto,
                                         foreground_source_identity, underlay_image, underlay_identity);
    } else {
        renderer.warm_direct_temporal_2d(settings, frame_rgb, md_background, {}, {}, {}, {});
    }
}

// Renders the current scene once, outside the present path: the retained scene when there is one,
// else a scene built now from the bridge's lists. scene_prepare_microseconds covers only that copy
// or build, not the render.
Native3dNativeFrame NativeRetailSceneRuntime::render_native3d_snapshot(const Native3dNativeRenderConfig& config) {
    if (renderer_mode != Native3dRendererMode::native_gpu || gpu_renderer == nullptr)
        throw std::runtime_error(kSnapshotNeedsNativeGpu);
    const auto start = std::chrono::steady_clock::now();
    const Native3dSceneFrame scene =
        ownership.native_scene_retained
            ? ownership.retained_scene
            : build_native3d_scene_frame(bridge.ring_records, bridge.preprojection_vertices, bridge.batches,
                                         rom_data.is_race_scene_handler(handler_pc()));
    const auto prepared = std::chrono::steady_clock::now();
    Native3dNativeRenderConfig settings = config;
    // Draw-distance flags are applied; aspect, filter and pure 2D stay as the caller passed them.
    set_draw_distance_flags(settings, world_visibility_mode);
    Native3dNativeFrame frame = gpu_renderer->render_native_scene(scene.primitives, state.mars_cram, settings);
    frame.scene_prepare_microseconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(prepared - start).count());
    return frame;
}

}  // namespace tolmo
