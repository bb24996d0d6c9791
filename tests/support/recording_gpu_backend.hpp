/*
 * Stands in for the GPU behind Native3dGpuRenderer, so a test can check exactly what the facade
 * sends and how it reacts to chosen answers. Each override calls record() to append one
 * RecordedGpuCall to the shared log's list, then copies into that entry only the arguments its
 * operation has. Answers are read from the log at the moment of each call, so a test can change
 * them between calls. The test then uses RecordingGpuLog::of to pick out calls by operation name,
 * in the order they were made.
 */
#pragma once
// A renderer backend that records every call the GPU renderer facade forwards to it, with copies of
// its arguments and the addresses of the spans it was given, and answers with results the test
// chooses. The facade owns the backend; the test keeps the shared log.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native3d/native3d_gpu_renderer.hpp"

namespace tolmo::testing {

// One entry per forwarded call. Fields its operation does not take keep their defaults: empty
// vectors, null pointers, false and empty text. The vectors keep the contents after the caller's
// buffers are gone, and comparing the *_data pointers with a test's own buffer addresses shows
// whether the facade handed over that storage or another buffer.
struct RecordedGpuCall {
    std::string operation;
    std::vector<Native3dScenePrimitive> primitives;
    const Native3dScenePrimitive* primitives_data = nullptr;  // where the span pointed
    std::vector<std::uint16_t> cram;
    // Address of the cram span, kept the same way as primitives_data.
    const std::uint16_t* cram_data = nullptr;
    Native3dNativeRenderConfig config{};
    std::vector<std::uint8_t> retail_rgb;
    const std::uint8_t* retail_rgb_data = nullptr;
    // Of the layer spans only the retail image keeps its address; the other five are copied but
    // not located.
    std::vector<std::uint8_t> background_rgb;
    std::vector<std::uint8_t> foreground_mask;
    std::vector<std::uint32_t> foreground_source_map;
    std::vector<std::uint8_t> underlay_rgb;
    std::vector<std::uint32_t> underlay_source_map;
    bool force_redraw = false;
    std::string text;
};

// Shared between the test and the backend: the backend appends to calls and reads the answer
// fields, and the test sets the answers and reads the calls.
struct RecordingGpuLog {
    std::vector<RecordedGpuCall> calls;
    // Answers.
    std::string name = "recording double";
    bool hardware_accelerated = true;
    bool visible = true;                       // of every present and poll
    std::uint32_t input_mask = 0;              // of every present and poll
    std::uint32_t projection_mismatches = 0;   // of every render_scene
    std::uint32_t frame_width = 0;             // of every capture and native render
    std::uint64_t present_microseconds = 0;    // of every present
    Native3dPresentTimings present_timings{};  // of every present

    // Returns pointers into calls, in call order, or an empty vector when nothing matched. They
    // stay valid only until calls grows or is cleared, because a vector that reallocates moves its
    // elements.
    std::vector<const RecordedGpuCall*> of(std::string_view operation) const {
        std::vector<const RecordedGpuCall*> found;
        for (const RecordedGpuCall& call : calls)
            if (call.operation == operation) found.push_back(&call);
        return found;
    }
};

class RecordingGpuBackend final : public Native3dGpuBackend {
public:
    // The log is shared, not copied, so the caller's handle sees every call the facade forwards
    // afterwards.
    explicit RecordingGpuBackend(std::shared_ptr<RecordingGpuLog> log) : log_(std::move(log)) {}

    std::string_view name() const override { return log_->name; }
    bool hardware_accelerated() const override { return log_->hardware_accelerated; }

    // decoded_records reports the number of primitives received: with 5 primitives it is 5.
    // projection_mismatches comes from the log.
    Native3dGpuFrame render_scene(std::span<const Native3dScenePrimitive> primitives) override {
        RecordedGpuCall& call = record("render_scene");
        set_primitives(call, primitives);
        Native3dGpuFrame frame;
        frame.decoded_records = static_cast<std::uint32_t>(primitives.size());
        frame.projection_mismatches = log_->projection_mismatches;
        return frame;
    }

    // Records the primitives, the cram and the config, then answers with a frame whose width is
    // the log's frame_width.
    Native3dNativeFrame render_native_scene(std::span<const Native3dScenePrimitive> primitives,
                                            std::span<const std::uint16_t> cram,
                                            const Native3dNativeRenderConfig& config) override {
        RecordedGpuCall& call = record("render_native_scene");
        set_primitives(call, primitives);
        set_cram(call, cram);
        call.config = config;
        return frame();
    }

    void prefetch_direct_layer(std::span<const Native3dScenePrimitive> primitives, std::span<const std::uint16_t> cram,
                               const Native3dNativeRenderConfig& config) override {
        RecordedGpuCall& call = record("prefetch_direct_layer");
        set_primitives(call, primitives);
        set_cram(call, cram);
        call.config = config;
    }

    // Only the operation name is recorded; the answer carries the log's visibility and input mask.
    Native3dDirectPresentResult poll_direct() override {
        record("poll_direct");
        return result();
    }

    Native3dDirectPresentResult present_direct(
        std::span<const Native3dScenePrimitive> primitives, std::span<const std::uint16_t> cram,
        const Native3dNativeRenderConfig& config, std::span<const std::uint8_t> retail_rgb,
        std::span<const std::uint8_t> background_rgb, std::span<const std::uint8_t> foreground_mask,
        std::span<const std::uint32_t> foreground_source_map, std::span<const std::uint8_t> underlay_rgb,
        std::span<const std::uint32_t> underlay_source_map, bool force_redraw) override {
        RecordedGpuCall& call = record("present_direct");
        set_primitives(call, primitives);
        set_cram(call, cram);
        call.config = config;
        set_layers(call, retail_rgb, background_rgb, foreground_mask, foreground_source_map, underlay_rgb,
                   underlay_source_map);
        call.force_redraw = force_redraw;
        // layer_redrawn echoes force_redraw, so a present reports a redrawn layer exactly when the
        // caller forced one.
        Native3dDirectPresentResult answer = result();
        answer.layer_redrawn = force_redraw;
        answer.present_microseconds = log_->present_microseconds;
        answer.timings = log_->present_timings;
        return answer;
    }

    // The config is stored through the reference that record() returns, before any other call can
    // append to the log.
    void begin_direct_present(const Native3dNativeRenderConfig& config) override {
        record("begin_direct_present").config = config;
    }

    void settle_direct_present(const Native3dNativeRenderConfig& config) override {
        record("settle_direct_present").config = config;
    }

    Native3dNativeFrame capture_direct_present(const Native3dNativeRenderConfig& config) override {
        record("capture_direct_present").config = config;
        return frame();
    }

    // Records the config and copies the layers, like present_direct does, but without primitives
    // or cram, and returns nothing.
    void warm_direct_temporal_2d(const Native3dNativeRenderConfig& config, std::span<const std::uint8_t> retail_rgb,
                                 std::span<const std::uint8_t> background_rgb,
                                 std::span<const std::uint8_t> foreground_mask,
                                 std::span<const std::uint32_t> foreground_source_map,
                                 std::span<const std::uint8_t> underlay_rgb,
                                 std::span<const std::uint32_t> underlay_source_map) override {
        RecordedGpuCall& call = record("warm_direct_temporal_2d");
        call.config = config;
        set_layers(call, retail_rgb, background_rgb, foreground_mask, foreground_source_map, underlay_rgb,
                   underlay_source_map);
    }

    void set_direct_present_status(std::string_view text) override {
        record("set_direct_present_status").text = std::string(text);
    }

    void reset_direct_present_diagnostic_state() override { record("reset_direct_present_diagnostic_state"); }

private:
    // Appends an entry named after the operation and returns it for filling. The reference is
    // invalid after the next append, so each override finishes with its entry before returning.
    RecordedGpuCall& record(const char* operation) {
        log_->calls.emplace_back();
        log_->calls.back().operation = operation;
        return log_->calls.back();
    }

    // Copies the elements and also keeps where the span pointed. An empty span gives an empty
    // vector and whatever data() returned for it.
    static void set_primitives(RecordedGpuCall& call, std::span<const Native3dScenePrimitive> primitives) {
        call.primitives.assign(primitives.begin(), primitives.end());
        call.primitives_data = primitives.data();
    }

    static void set_cram(RecordedGpuCall& call, std::span<const std::uint16_t> cram) {
        call.cram.assign(cram.begin(), cram.end());
        call.cram_data = cram.data();
    }

    static void set_layers(RecordedGpuCall& call, std::span<const std::uint8_t> retail_rgb,
                           std::span<const std::uint8_t> background_rgb, std::span<const std::uint8_t> foreground_mask,
                           std::span<const std::uint32_t> foreground_source_map,
                           std::span<const std::uint8_t> underlay_rgb,
                           std::span<const std::uint32_t> underlay_source_map) {
        call.retail_rgb.assign(retail_rgb.begin(), retail_rgb.end());
        call.retail_rgb_data = retail_rgb.data();
        call.background_rgb.assign(background_rgb.begin(), background_rgb.end());
        call.foreground_mask.assign(foreground_mask.begin(), foreground_mask.end());
        call.foreground_source_map.assign(foreground_source_map.begin(), foreground_source_map.end());
        call.underlay_rgb.assign(underlay_rgb.begin(), underlay_rgb.end());
        call.underlay_source_map.assign(underlay_source_map.begin(), underlay_source_map.end());
    }

    // Shared base answer of poll_direct and present_direct; present_direct then adds the redraw
    // flag and the timings.
    Native3dDirectPresentResult result() const {
        Native3dDirectPresentResult answer;
        answer.visible = log_->visible;
        answer.input_mask = log_->input_mask;
        return answer;
    }

    // Only the width is set; every other frame field keeps its default.
    Native3dNativeFrame frame() const {
        Native3dNativeFrame answer;
        answer.width = log_->frame_width;
        return answer;
    }

    std::shared_ptr<RecordingGpuLog> log_;
};

// A facade over a fresh recording double; the log stays with the caller.
inline std::unique_ptr<Native3dGpuRenderer> recording_gpu_renderer(const std::shared_ptr<RecordingGpuLog>& log) {
    // The facade takes ownership of the backend, while the backend and the caller share the log,
    // so the log outlives the renderer if the caller still holds it.
    return std::make_unique<Native3dGpuRenderer>(std::make_unique<RecordingGpuBackend>(log));
}

}  // namespace tolmo::testing
