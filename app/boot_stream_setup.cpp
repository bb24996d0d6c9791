/*
 * Builds a boot-stream run and later applies visual presets to it. set_up_boot_stream first parses
 * and checks the options and loads the cartridge image. It then builds the scene runtime over that
 * image. On that runtime it layers, in order, the flight recorder, the checkpoint, the crash
 * settings, the native-GPU settings, the direct-present audit, the dump flags and the output
 * files. apply_visual_preset copies one preset row into the runtime and the render settings, then
 * persists the resulting graphics keys.
 */
#include "app/boot_stream_setup.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "app/frontend_graphics_settings.hpp"
#include "machine/native_sh2_state.hpp"

namespace tolmo {

OpponentDetailLevel start_car_detail_level(const BootStreamOptions& options) {
    if (!options.player_subpixel_detail) return options.car_detail_level;
    switch (options.draw_distance) {
    case WorldVisibilityMode::balanced: return OpponentDetailLevel::medium;
    case WorldVisibilityMode::detail: return OpponentDetailLevel::high;
    case WorldVisibilityMode::maximum: return OpponentDetailLevel::ultra;
    // Original, extended and any other draw distance fall to Low here.
    default: return OpponentDetailLevel::low;
    }
}

void BootStreamRun::resume_from_checkpoint(const std::string& path) {
    const std::uint32_t tag = runtime->load_diagnostic_visual_checkpoint(path);
    // The sum is formed in 64 bits, and the refusal keeps the next frame within the 32-bit range;
    // a tag of 41 resumes at frame 42.
    if (tag == 0xFFFFFFFFu) throw std::runtime_error("visual checkpoint frame overflow");
    frame = static_cast<std::uint64_t>(tag) + 1;
}

std::unique_ptr<BootStreamRun> set_up_boot_stream(int argc, char** argv) {
    auto run = std::make_unique<BootStreamRun>();
    BootStreamOptions& options = run->options;
    // All parsing, saved graphics and checks happen first, so a refused option fails before the
    // image is read or the runtime is built.
    options = prepare_boot_stream_options(argc, argv);
    // The detailed-instruction switch is a global reference, set here before the runtime is
    // constructed.
    NativeSh2State::detailed_instruction_diagnostics_ref() = options.sh2_instruction_diagnostics;
    run->rom.emplace(RomImage::from_file(options.rom_path));
    run->six_button_pad = frontend_six_button_pad();
    // The runtime holds a reference to *rom, so the image has to be emplaced before this line.
    run->runtime = std::make_unique<NativeRetailSceneRuntime>(
        *run->rom, options.instruction_cap, options.render_bridge_observe, options.renderer, options.backend,
        options.draw_distance, run->six_button_pad);
    NativeRetailSceneRuntime& runtime = *run->runtime;
    if (options.flight_recorder) {
        run->flight_recorder.configure(options.flight_recorder_path, options.flight_recorder_window);
        // The recorder's records hold stage timings, so it always implies them.
        options.stage_diagnostics = true;
    }
    // Assigned after the recorder block so that the stage timings a flight recorder forces on
    // reach the runtime.
    runtime.perf_stage_diagnostics = options.stage_diagnostics;
    // Without a checkpoint the run starts at frame 0; with one, frame is the checkpoint's tag plus
    // one.
    if (!options.checkpoint_load.empty()) run->resume_from_checkpoint(options.checkpoint_load);
    record_boot_stream_crash_settings(options);
    // Aspect, car detail, projection oracle and the saved renderer apply only with the native GPU
    // renderer; retail runs keep the runtime's own values.
    if (options.renderer == Native3dRendererMode::native_gpu) {
        runtime.set_native3d_aspect_mode(options.render_config.aspect);
        runtime.opponent_detail_level = start_car_detail_level(options);
        runtime.native3d_projection_oracle = options.projection_oracle;
        // A renderer from the settings file replaces the start renderer, after the other native
        // settings are in place.
        if (options.settings_file_renderer) runtime.set_renderer_mode(*options.settings_file_renderer);
    }
    run->direct_present.set_up(options, runtime);
    // The dump flag is set only without a direct-present audit and without standalone
    // presentation; native_dump_frame 100 with standalone_present true leaves it off.
    if (options.native_dump_frame >= 0 && options.direct_present_audit.empty() && !options.standalone_present) {
        runtime.native3d_frame_dump = true;
    }
    if (!options.native_composite_dump_ppm.empty()) {
        // The composite dump needs the ownership data that otherwise only "--render-bridge observe"
        // collects.
        runtime.native3d_composite_maps = true;
        runtime.sh2_bus.capture_writer_context = 1;
        runtime.bridge.capture_raster_writes = true;
        runtime.bridge.collect_statistics = true;
    }
    // Opened last, so a refusal earlier in the set-up creates or truncates no dump files.
    run->outputs = open_boot_stream_output_files(options);
    return run;
}

void BootStreamRun::apply_visual_preset(Native3dVisualPreset preset) {
    const auto index = static_cast<std::size_t>(preset);
    if (index >= kNative3dVisualPresets.size()) return;
    const Native3dVisualPresetRow& row = kNative3dVisualPresets[index];
    Native3dNativeRenderConfig& rc = options.render_config;

    // Values the runtime keeps are set through it; those the render settings hold are copied into
    // options.render_config too, as with the aspect, so both agree.
    runtime->set_renderer_mode(row.renderer);
    runtime->set_world_visibility_mode(row.draw_distance);
    rc.aspect = row.aspect;
    runtime->set_native3d_aspect_mode(row.aspect);
    rc.aa_mode = row.aa_mode;
    rc.msaa_samples = row.msaa_samples;
    runtime->opponent_detail_level = row.distant_car_detail;
    options.filter_2d = row.adaptive_2d_filter;
    rc.enhanced_lighting = row.enhancement_modes.enhanced_lighting;
    rc.environment_reflections = row.enhancement_modes.environment_reflections;
    rc.dynamic_shadows = row.enhancement_modes.dynamic_shadows;
    rc.enhanced_lighting_targets = row.enhancement_targets.enhanced_lighting;
    rc.environment_reflection_targets = row.enhancement_targets.environment_reflections;
    rc.dynamic_shadow_targets = row.enhancement_targets.dynamic_shadows;
    rc.ao_preset = row.ao_preset;
    rc.surface_microdetail = row.surface_microdetail;
    rc.temporal_stability = row.temporal_stability;
    rc.smooth_geometry = row.smooth_geometry;
    rc.adaptive_tessellation = row.adaptive_tessellation;
    rc.curved_surfaces = row.curved_surfaces;
    rc.subdivision_surface = row.subdivision_surface;

    // Names of AO presets 0 to 3; any other value is saved as Off.
    static constexpr const char* kAoNames[] = {"Off", "Classic", "GTAO Quality", "GTAO Performance"};
    // The keys are read back from the runtime and render settings after the setters, not from the
    // row.
    persist_frontend_graphics_setting(kGraphicsKeyRenderer,
                                      runtime->renderer() == Native3dRendererMode::native_gpu ? "Native3D" : "Retail");
    persist_frontend_graphics_setting(kGraphicsKeyDrawDistance,
                                      world_visibility_mode_name(runtime->world_visibility_mode));
    persist_frontend_graphics_setting(kGraphicsKeyAspectRatio,
                                      rc.aspect == Native3dAspectMode::aspect_16_9 ? "16:9" : "4:3");
    persist_frontend_graphics_setting(kGraphicsKeyAntiAliasing, native3d_aa_mode_name(rc.aa_mode));
    persist_frontend_graphics_setting(kGraphicsKeyDistantCarDetail,
                                      opponent_detail_level_name(runtime->opponent_detail_level));
    persist_frontend_graphics_setting(kGraphicsKeyAdaptive2dFilter, options.filter_2d ? "ON" : "OFF");
    persist_frontend_graphics_setting(kGraphicsKeyAoPreset, rc.ao_preset < 4 ? kAoNames[rc.ao_preset] : "Off");
    persist_frontend_graphics_setting(kGraphicsKeyProfile, native3d_visual_preset_name(preset));
}

}  // namespace tolmo
