#pragma once
// The records of the headless stream: the header line, one "visual_tick" or "external_control_tick"
// line or one "TLQB" binary frame per tick, and the "stop" line of a failed tick. Every record is
// built whole in memory, so a failure while building one leaves nothing half-written on the stream.
// Their JSON text is written with app/json_object.hpp.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/boot_stream_options.hpp"
#include "app/json_object.hpp"
#include "scene/native_retail_scene.hpp"

namespace tolmo {

// RFC 4648 base64, standard alphabet, "=" padding, no line breaks; sized once up front.
std::string encode_base64(const unsigned char* data, std::size_t size);
// Each sample as two bytes, low byte first.
std::vector<std::uint8_t> pcm_s16le_bytes(const std::vector<std::int16_t>& samples);

// The largest absolute sample value, -32768 counting as 32768; 0 without samples.
std::uint32_t audio_peak(const std::vector<std::int16_t>& samples);

// The backend name of the runtime's GPU renderer, or "retail" without one.
std::string_view renderer_backend_name(const NativeRetailSceneRuntime& runtime);

// How a picture of the aspect is presented: "4:3", "16:9 Hor+" or "unknown".
std::string_view presentation_aspect_name(Native3dAspectMode aspect);

// The "controls" member of the external-control header lines, in the stream and in the window.
inline constexpr std::string_view kExternalControlBits =
    "bit0=up bit1=down bit2=left bit3=right bit4=A bit5=B bit6=C bit7=Start";

// The header line of a stream run, line feed included: external control, "tolmo.boot-stream/v3" for
// binary frames with a native resolution, else "tolmo.boot-stream/v1".
std::string stream_header_line(const BootStreamOptions& options);

// What one tick's record describes: its number, its mask and the step's result.
struct StreamTick {
    std::uint32_t frame = 0;
    std::uint32_t input = 0;
    const NativeRetailSceneRuntime::Frame* result = nullptr;
    std::uint32_t handler() const { return static_cast<std::uint32_t>(result->main_loop); }
};

// Which optional parts a "visual_tick" line carries.
struct VisualTickParts {
    bool perf = false;           // stage timing on
    bool render_bridge = false;  // bridge observation on
    bool rgb = true;             // the "boot" image
    bool audio = true;           // the "audio" PCM
};

std::string visual_tick_line(const StreamTick& tick, const NativeRetailSceneRuntime& runtime, VisualTickParts parts);
std::string external_control_tick_line(const StreamTick& tick, const NativeRetailSceneRuntime& runtime);
// `pcm` is empty when audio output is off; the image is carried only when `rgb` is on.
std::vector<std::uint8_t> tlqb_frame(const StreamTick& tick, bool rgb, const std::vector<std::uint8_t>& pcm);
// The binary frame with native images, "TLQN": a 36-byte header, the retail picture as RGBA (alpha 0
// where the native picture covers an owned retail pixel), the native picture, the PCM bytes.
inline constexpr std::size_t kTlqnHeaderBytes = 36;
inline constexpr std::size_t kTlqnRetailPixels = 320 * 224;
inline constexpr std::size_t kTlqnRetailRgbBytes = kTlqnRetailPixels * 3;
inline constexpr std::size_t kTlqnRetailRgbaBytes = kTlqnRetailPixels * 4;
inline constexpr std::uint8_t kTlqnNoScene = 0;       // no projected ring records this tick
inline constexpr std::uint8_t kTlqnNativeImage = 1;   // a valid scene, rendered as the native image
inline constexpr std::uint8_t kTlqnInvalidScene = 2;  // ring records without a valid scene

// What a TLQN frame carries besides the tick: the status, the snapshot of status 1 (read in place),
// the runtime's retail ownership map (one byte per retail pixel) and its framebuffer select.
struct TlqnNative {
    std::uint8_t status = kTlqnNoScene;
    const Native3dNativeFrame* snapshot = nullptr;
    std::span<const std::uint8_t> ownership;
    std::uint32_t framebuffer_select = 0;
};

// The status of the tick's native image, read from the runtime after the step.
std::uint8_t tlqn_native_status(const NativeRetailSceneRuntime& runtime);
// Fails with "Native3D binary transport requires retail RGB composition" without a 320x224 RGB image
// and with "Native3D valid scene produced no native pixels" for status 1 without snapshot pixels.
std::vector<std::uint8_t> tlqn_frame(const StreamTick& tick, bool rgb, const std::vector<std::uint8_t>& pcm,
                                     const TlqnNative& native);
// One line of the autopilot index, line feed included.
std::string autopilot_index_line(const StreamTick& tick, const NativeRetailSceneRuntime& runtime);
std::string stop_line(std::uint32_t frame, std::uint32_t handler, std::string_view reason);

}  // namespace tolmo
