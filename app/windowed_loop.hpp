#pragma once

// The windowed product: one tick every 1/60 s with the window's poll, the controller mask from the
// window, standard input or a replay, at most one options-menu command, one guest frame, its present
// and its sound, then the wait for the next deadline. The run ends with status 0 on the exit command,
// a closed window, the end of external-control input or the frame limit, and with status 3 on a
// slow-frame abort.
//
// On request the run also leaves records for diagnosis: the replay trace with its input recording,
// rolling checkpoints, the checkpoints asked for on the command line, F8 snapshot folders and the
// audio timing report.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "app/audio_queue.hpp"
#include "app/frame_pacing.hpp"

#include "app/boot_stream_setup.hpp"
#include "graphics/native_render_config.hpp"
#include "scene/native_retail_scene.hpp"

namespace tolmo {

// The header line of "--external-control-stream" in the window, line feed included.
std::string windowed_external_control_header();

// One line of external-control input as a controller mask: an unsigned decimal number after leading
// white space and an optional sign ("-" negates modulo 2^32), the rest of the line ignored. Fails
// with "standalone external-control input must be an unsigned integer mask" without a digit or above
// 4 294 967 295.
std::uint32_t parse_external_control_mask(const std::string& line);

// Takes the changed enhancement and geometry settings of a poll into the render settings and, where
// the poll asks for it, saves "Profile" = "Custom".
void take_polled_settings(BootStreamOptions& options, const Native3dDirectPresentResult& poll);

enum class FrontendCommandOutcome : std::uint8_t { carry_on, exit_run };

// Executes one command code of the options menu on the run: a driver setting changed and saved with
// "Profile" = "Custom", a preset applied, the pad's button count, or the exit. Codes without an
// action do nothing.
FrontendCommandOutcome execute_frontend_command(BootStreamRun& run, std::uint8_t code);

// The crash state's settings during the windowed run: the render settings' size, samples and aspect,
// the runtime's draw distance and renderer, the backend and the diagnostic switches.
void record_windowed_crash_settings(const BootStreamRun& run);

// A step's picture must be the retail 320 x 224 RGB image: fails with "Native3D standalone
// presentation requires retail RGB".
void require_retail_rgb(const NativeRetailSceneRuntime::Frame& frame);
// A step's sound, when it has any, must be one block of 800 stereo frames: fails with "Native audio
// block size changed unexpectedly".
void require_audio_block(const NativeRetailSceneRuntime::Frame& frame);

// What the loop asks of the window, through the scene runtime's direct-present operations.
class WindowedPresenter {
public:
    virtual ~WindowedPresenter() = default;
    // Prepares the render target at the native size and shows the window.
    virtual void begin(const Native3dNativeRenderConfig& config) = 0;
    // Pumps the window's messages: open flag, mask, menu command and changed settings.
    virtual Native3dDirectPresentResult poll() = 0;
    // Lets the first present's work finish before the schedule starts.
    virtual void settle(const Native3dNativeRenderConfig& config) = 0;
    // Presents the frame, keeping the presented scene, with `fps` in the status text.
    virtual Native3dDirectPresentResult present(const Native3dNativeRenderConfig& config,
                                                std::span<const std::uint8_t> rgb, double fps) = 0;
};

// The window of the product: the scene runtime's direct present. Every present keeps the presented
// scene (the renderer shows the staged frame while it prepares the next one) and shows `fps` in the
// status text.
class SceneRuntimeWindowedPresenter final : public WindowedPresenter {
public:
    explicit SceneRuntimeWindowedPresenter(NativeRetailSceneRuntime& runtime) : runtime_(runtime) {}
    void begin(const Native3dNativeRenderConfig& config) override;
    Native3dDirectPresentResult poll() override;
    void settle(const Native3dNativeRenderConfig& config) override;
    Native3dDirectPresentResult present(const Native3dNativeRenderConfig& config, std::span<const std::uint8_t> rgb,
                                        double fps) override;

private:
    NativeRetailSceneRuntime& runtime_;
};

// Where the loop reads masks and writes its lines, and how it opens the sound device.
struct WindowedLoopIo {
    std::FILE* in = stdin;    // external-control masks
    std::FILE* out = stdout;  // external-control header and tick lines
    std::FILE* log = stderr;  // the effective-graphics line, the abort line, the summary and the
                              // snapshot and checkpoint lines
    std::function<std::unique_ptr<AudioQueueDevice>()> open_audio = open_system_audio_device;
};

// Runs the windowed loop on the set-up run from its start frame. Returns 0, or 3 after a slow-frame
// abort; failures propagate, the sound device closed on the way.
int run_windowed_loop(BootStreamRun& run, WindowedPresenter& window, FramePacingClock& clock,
                      const WindowedLoopIo& io = {});

}  // namespace tolmo
