#pragma once

// The set-up stage of a boot-stream run: the options, the cartridge image, the scene runtime with the
// settings that belong to it, the flight recorder, the crash-report settings and the diagnostic output
// files, in the run's order. The loops take the finished run over.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/boot_stream_options.hpp"
#include "app/direct_present_audit.hpp"
#include "app/frame_flight_recorder.hpp"
#include "app/render_bridge_dump.hpp"
#include "base/rom_image.hpp"
#include "graphics/graphics_settings.hpp"
#include "native3d/native_paint_order.hpp"
#include "scene/native_retail_scene.hpp"

namespace tolmo {

// What one run owns between its set-up and its end. The runtime refers to the image, so the image is
// declared first and outlives it.
struct BootStreamRun {
    BootStreamOptions options;
    std::optional<RomImage> rom;
    bool six_button_pad = false;
    std::unique_ptr<NativeRetailSceneRuntime> runtime;
    FrameFlightRecorder flight_recorder;
    std::uint64_t frame = 0;  // the next frame of the run
    BootStreamOutputFiles outputs;
    DirectPresentAudit direct_present;
    // What the renderer last wrote about its paint order; the render settings point at it while the
    // render-bridge dump or the paint-order audit is written.
    Native3dPaintOrderDiagnostics paint_order;
    RenderBridgeDumpPasses render_bridge_dump_passes = RenderBridgeDumpPasses::real();

    // The driver's half of a visual preset: the preset's row goes to the scene runtime, the render
    // settings and the 2D-filter switch, then the graphics keys are saved from where they landed.
    // Values outside the five presets change nothing.
    void apply_visual_preset(Native3dVisualPreset preset);

    // Loads the visual checkpoint at `path` into the runtime; the run goes on after the checkpoint's
    // frame. The frame counter is 32 bits wide, so a checkpoint of the last frame leaves no frame to
    // go on at and fails.
    void resume_from_checkpoint(const std::string& path);
};

// The distant-car detail the scene runtime gets at start-up: with subpixel detail on it follows the
// draw distance (balanced, detail, maximum give Medium, High, Ultra; the others Low), else the level.
OpponentDetailLevel start_car_detail_level(const BootStreamOptions& options);

// Runs the set-up for the command line (argv[1] is "boot-stream"). Fails with the first refusal.
std::unique_ptr<BootStreamRun> set_up_boot_stream(int argc, char** argv);

}  // namespace tolmo
