#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace tolmo {

class PlatformGlContext;
struct Native3dScenePrimitive;
struct Native3dNativeRenderConfig;
struct Native3dNativeFrame;
struct Native3dGpuFrame;
struct Native3dDirectPresentResult;

// True unless the renderer string names a software rasteriser: "llvmpipe", "softpipe" or "software"
// in any letter case. The vendor string plays no part.
bool native_gl_renderer_hardware_accelerated(std::string_view renderer);

// The OpenGL backend of the native renderer: the shell's window and context, the entry-point table,
// the programs and every GL object of the native-resolution targets. Move-only; a moved-from handle
// may only be destroyed or assigned to. Every operation runs on the thread that created it.
class Native3dOpenGlBackend {
public:
    struct Impl;

    // Resolves an entry point through the shell; tests wrap `shell.proc` with it.
    using ProcLookup = std::function<void*(const PlatformGlContext& shell, const char* name)>;

    Native3dOpenGlBackend();
    explicit Native3dOpenGlBackend(const ProcLookup& lookup);
    Native3dOpenGlBackend(Native3dOpenGlBackend&& other) noexcept;
    Native3dOpenGlBackend& operator=(Native3dOpenGlBackend&& other) noexcept;
    Native3dOpenGlBackend(const Native3dOpenGlBackend&) = delete;
    Native3dOpenGlBackend& operator=(const Native3dOpenGlBackend&) = delete;
    ~Native3dOpenGlBackend();

    // "opengl " + GL_VERSION + " / " + GL_RENDERER.
    std::string_view name() const;
    bool hardware_accelerated() const;

    // The game's flat spans replayed on the GPU with the projection check of every captured vertex.
    Native3dGpuFrame render_scene(std::span<const Native3dScenePrimitive> primitives);
    // A synchronous native-resolution picture of the scene, read back top-down with its statistics.
    Native3dNativeFrame render_native_scene(std::span<const Native3dScenePrimitive> primitives,
                                            std::span<const std::uint16_t> cram,
                                            const Native3dNativeRenderConfig& config);
    // Prepares the next scene's layer on a thread of its own; the scene is read in place and must stay
    // unchanged at its address until the next present takes or drops it.
    void prefetch_direct_layer(std::span<const Native3dScenePrimitive> primitives, std::span<const std::uint16_t> cram,
                               const Native3dNativeRenderConfig& config);

    // --- Direct presentation, per frame ---------------------------------------------------------

    // Window messages, the options menu and the controller mask; the mask is kept for the next present.
    Native3dDirectPresentResult poll_direct();
    // One frame: the 3D layer (redrawn only when the scene, the effects, the aspect or the targets
    // changed, or when force_redraw asks), composed with the 2D layers, blitted into the window with
    // the overlay, and swapped. The 2D inputs are read during the call only.
    Native3dDirectPresentResult present_direct(
        std::span<const Native3dScenePrimitive> primitives, std::span<const std::uint16_t> cram,
        const Native3dNativeRenderConfig& config, std::span<const std::uint8_t> retail_rgb,
        std::span<const std::uint8_t> background_rgb, std::span<const std::uint8_t> foreground_mask,
        std::span<const std::uint32_t> foreground_source_map, std::span<const std::uint8_t> underlay_rgb,
        std::span<const std::uint32_t> underlay_source_map, bool force_redraw);
    // Shows the window for the configuration's target and settles its swap chain.
    void begin_direct_present(const Native3dNativeRenderConfig& config);
    void settle_direct_present(const Native3dNativeRenderConfig& config);
    // The last composed picture at native size (no letterbox, no overlay), top row first.
    Native3dNativeFrame capture_direct_present(const Native3dNativeRenderConfig& config);
    // Uploads the 2D layers and runs the 2D filter only, to prime its history.
    void warm_direct_temporal_2d(const Native3dNativeRenderConfig& config, std::span<const std::uint8_t> retail_rgb,
                                 std::span<const std::uint8_t> background_rgb,
                                 std::span<const std::uint8_t> foreground_mask,
                                 std::span<const std::uint32_t> foreground_source_map,
                                 std::span<const std::uint8_t> underlay_rgb,
                                 std::span<const std::uint32_t> underlay_source_map);
    // Keeps the text for the overlay; its first line goes into the window title.
    void set_direct_present_status(std::string_view text);
    // The 2D filter history opaque black, the temporal stability history empty, the cached mask dropped.
    void reset_direct_present_diagnostic_state();

    // The implementation object, for the renderer's own operations (declared in
    // native3d_opengl_backend_impl.hpp).
    Impl& impl() { return *impl_; }
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolmo
