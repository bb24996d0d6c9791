#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "graphics/native_render_config.hpp"
#include "graphics/native3d_modes.hpp"
#include "bridge/native3d_scene.hpp"

namespace tolmo {

// The 320x224 picture of a scene's flat polygons as the game's own rasterizer would fill them, with
// the counters of the projection comparison. The driver writes the counters with the prefix
// "vector_".
struct Native3dGpuFrame {
    std::vector<std::uint8_t> palette_indices;  // 320 x 224, row-major; the last covering span wins, else 0
    std::vector<std::uint8_t> coverage;         // 1 where any span covered the pixel
    std::uint32_t decoded_records = 0;
    std::uint32_t drawable_primitives = 0;
    std::uint32_t raster_spans = 0;
    std::uint32_t projected_vertices = 0;
    std::uint32_t projection_matches = 0;
    std::uint32_t projection_mismatches = 0;
    std::uint32_t touched_pixels = 0;
    std::uint64_t fnv1a64 = 0;  // per pixel the coverage byte, then the index byte
};

// The frame's `fnv1a64`: FNV-1a over every pixel's coverage byte, then its index byte. The software
// render and the GPU span replay digest their pictures alike so that the two can be compared.
std::uint64_t native3d_gpu_frame_digest(const Native3dGpuFrame& frame);

// What the facade forwards to: the renderer's backend, with the backend's own operations and
// arguments in the backend's order. The OpenGL backend implements it; tests put a recording double
// behind a facade. Every operation runs on the driver's thread.
class Native3dGpuBackend {
public:
    virtual ~Native3dGpuBackend() = default;

    virtual std::string_view name() const = 0;
    virtual bool hardware_accelerated() const = 0;

    virtual Native3dGpuFrame render_scene(std::span<const Native3dScenePrimitive> primitives) = 0;
    virtual Native3dNativeFrame render_native_scene(std::span<const Native3dScenePrimitive> primitives,
                                                    std::span<const std::uint16_t> cram,
                                                    const Native3dNativeRenderConfig& config) = 0;
    // The scene is read in place until the next present takes or drops the preparation.
    virtual void prefetch_direct_layer(std::span<const Native3dScenePrimitive> primitives,
                                       std::span<const std::uint16_t> cram,
                                       const Native3dNativeRenderConfig& config) = 0;

    virtual Native3dDirectPresentResult poll_direct() = 0;
    virtual Native3dDirectPresentResult present_direct(
        std::span<const Native3dScenePrimitive> primitives, std::span<const std::uint16_t> cram,
        const Native3dNativeRenderConfig& config, std::span<const std::uint8_t> retail_rgb,
        std::span<const std::uint8_t> background_rgb, std::span<const std::uint8_t> foreground_mask,
        std::span<const std::uint32_t> foreground_source_map, std::span<const std::uint8_t> underlay_rgb,
        std::span<const std::uint32_t> underlay_source_map, bool force_redraw) = 0;
    virtual void begin_direct_present(const Native3dNativeRenderConfig& config) = 0;
    virtual void settle_direct_present(const Native3dNativeRenderConfig& config) = 0;
    virtual Native3dNativeFrame capture_direct_present(const Native3dNativeRenderConfig& config) = 0;
    virtual void warm_direct_temporal_2d(const Native3dNativeRenderConfig& config,
                                         std::span<const std::uint8_t> retail_rgb,
                                         std::span<const std::uint8_t> background_rgb,
                                         std::span<const std::uint8_t> foreground_mask,
                                         std::span<const std::uint32_t> foreground_source_map,
                                         std::span<const std::uint8_t> underlay_rgb,
                                         std::span<const std::uint32_t> underlay_source_map) = 0;
    virtual void set_direct_present_status(std::string_view text) = 0;
    virtual void reset_direct_present_diagnostic_state() = 0;
};

// The scene runtime's one object towards the Native3D renderer. It chooses the backend once, at
// construction, from the preference, and forwards the renderer's operations to it. Without a backend
// it still answers `render_scene` with an exact software picture of the game's flat polygons, which
// the frame step's diagnostics need; every presentation operation then fails.
//
// Movable, not copyable. A moved-from facade holds nothing and answers as one without a backend.
// Used on the driver's thread only.
class Native3dGpuRenderer {
public:
    // Throws std::runtime_error with preference opengl when the OpenGL backend cannot be created.
    explicit Native3dGpuRenderer(Native3dBackendPreference preference);
    // Over a backend made elsewhere (null: none); its name and acceleration are taken at once.
    explicit Native3dGpuRenderer(std::unique_ptr<Native3dGpuBackend> backend);
    ~Native3dGpuRenderer();
    Native3dGpuRenderer(Native3dGpuRenderer&& other) noexcept;
    Native3dGpuRenderer& operator=(Native3dGpuRenderer&& other) noexcept;
    Native3dGpuRenderer(const Native3dGpuRenderer&) = delete;
    Native3dGpuRenderer& operator=(const Native3dGpuRenderer&) = delete;

    // "reference-headless" without a backend.
    std::string_view backend_name() const;
    bool hardware_accelerated() const;

    Native3dDirectPresentResult poll_direct();
    Native3dGpuFrame render_scene(std::span<const Native3dScenePrimitive> primitives);
    Native3dDirectPresentResult present_direct(
        std::span<const Native3dScenePrimitive> primitives, std::span<const std::uint16_t> palette,
        const Native3dNativeRenderConfig& config, std::span<const std::uint8_t> retail_rgb,
        std::span<const std::uint8_t> md_background, std::span<const std::uint8_t> foreground_veto,
        std::span<const std::uint32_t> source_identity, std::span<const std::uint8_t> underlay_rgb,
        std::span<const std::uint32_t> underlay_identity, bool redraw);
    Native3dNativeFrame render_native_scene(std::span<const Native3dScenePrimitive> primitives,
                                            std::span<const std::uint16_t> palette,
                                            const Native3dNativeRenderConfig& config);
    void begin_direct_present(const Native3dNativeRenderConfig& config);
    // Does nothing without a backend.
    void prefetch_direct_layer(std::span<const Native3dScenePrimitive> primitives,
                               std::span<const std::uint16_t> palette, const Native3dNativeRenderConfig& config);
    void settle_direct_present(const Native3dNativeRenderConfig& config);
    Native3dNativeFrame capture_direct_present(const Native3dNativeRenderConfig& config);
    void warm_direct_temporal_2d(const Native3dNativeRenderConfig& config, std::span<const std::uint8_t> retail_rgb,
                                 std::span<const std::uint8_t> md_background,
                                 std::span<const std::uint8_t> foreground_veto,
                                 std::span<const std::uint32_t> source_identity,
                                 std::span<const std::uint8_t> underlay_rgb,
                                 std::span<const std::uint32_t> underlay_identity);
    void set_direct_present_status(std::string_view text);
    void reset_direct_present_diagnostic_state();

private:
    struct State;
    std::unique_ptr<State> state_;

    Native3dGpuBackend* backend() const;
};

}  // namespace tolmo
