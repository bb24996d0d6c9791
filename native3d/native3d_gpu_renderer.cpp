/*
 * Fronts the Native3D renderer with one facade that picks its backend once, at construction, and
 * forwards each operation to it unchanged. Its private State holds the preference, the optional
 * backend and the backend's name and acceleration, which are read once when the backend is
 * installed. Without a backend, render_scene falls back to a software rasterizer that fills the
 * game's flat polygons and checks each vertex's recorded screen position against a recomputed
 * projection. prefetch_direct_layer then does nothing, and every other presentation operation
 * throws std::runtime_error. A shared FNV-1a digest lets software and GPU pictures be compared.
 */
#include "native3d/native3d_gpu_renderer.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "native3d/native3d_opengl_backend.hpp"
#include "retail/retail_car_renderer.hpp"

namespace tolmo {

namespace {

// Reported by backend_name when no backend is installed, including by a moved-from facade whose
// state is gone.
constexpr std::string_view kHeadlessName = "reference-headless";
constexpr const char* kDirectPresentNeedsBackend = "Direct Native3D presentation requires the OpenGL backend";
constexpr const char* kNativeSceneNeedsBackend = "Native-resolution 3D requires the OpenGL backend";
constexpr const char* kCaptureNeedsBackend = "Direct Native3D capture requires the OpenGL backend";
// Size of both software planes (palette indices and coverage), one byte per retail framebuffer
// pixel.
constexpr std::size_t kPixels = std::size_t{kRetailFramebufferWidth} * kRetailFramebufferHeight;

// Being [[noreturn]] lets each forwarding method end with this call after its backend branch, with
// no return value after it.
[[noreturn]] void no_backend(const char* message) {
    throw std::runtime_error(message);
}

// The OpenGL backend behind the facade's backend interface. Each operation goes to the backend
// unchanged; the backend keeps its own window, context and GPU objects for as long as the facade
// lives.
class OpenGlGpuBackend final : public Native3dGpuBackend {
public:
    std::string_view name() const override { return backend_.name(); }
    bool hardware_accelerated() const override { return backend_.hardware_accelerated(); }

    Native3dGpuFrame render_scene(std::span<const Native3dScenePrimitive> primitives) override {
        return backend_.render_scene(primitives);
    }
    Native3dNativeFrame render_native_scene(std::span<const Native3dScenePrimitive> primitives,
                                            std::span<const std::uint16_t> cram,
                                            const Native3dNativeRenderConfig& config) override {
        return backend_.render_native_scene(primitives, cram, config);
    }
    void prefetch_direct_layer(std::span<const Native3dScenePrimitive> primitives, std::span<const std::uint16_t> cram,
                               const Native3dNativeRenderConfig& config) override {
        backend_.prefetch_direct_layer(primitives, cram, config);
    }
    Native3dDirectPresentResult poll_direct() override { return backend_.poll_direct(); }
    Native3dDirectPresentResult present_direct(
        std::span<const Native3dScenePrimitive> primitives, std::span<const std::uint16_t> cram,
        const Native3dNativeRenderConfig& config, std::span<const std::uint8_t> retail_rgb,
        std::span<const std::uint8_t> background_rgb, std::span<const std::uint8_t> foreground_mask,
        std::span<const std::uint32_t> foreground_source_map, std::span<const std::uint8_t> underlay_rgb,
        std::span<const std::uint32_t> underlay_source_map, bool force_redraw) override {
        return backend_.present_direct(primitives, cram, config, retail_rgb, background_rgb, foreground_mask,
                                       foreground_source_map, underlay_rgb, underlay_source_map, force_redraw);
    }
    void begin_direct_present(const Native3dNativeRenderConfig& config) override {
        backend_.begin_direct_present(config);
    }
    void settle_direct_present(const Native3dNativeRenderConfig& config) override {
        backend_.settle_direct_present(config);
    }
    Native3dNativeFrame capture_direct_present(const Native3dNativeRenderConfig& config) override {
        return backend_.capture_direct_present(config);
    }
    void warm_direct_temporal_2d(const Native3dNativeRenderConfig& config, std::span<const std::uint8_t> retail_rgb,
                                 std::span<const std::uint8_t> background_rgb,
                                 std::span<const std::uint8_t> foreground_mask,
                                 std::span<const std::uint32_t> foreground_source_map,
                                 std::span<const std::uint8_t> underlay_rgb,
                                 std::span<const std::uint32_t> underlay_source_map) override {
        backend_.warm_direct_temporal_2d(config, retail_rgb, background_rgb, foreground_mask, foreground_source_map,
                                         underlay_rgb, underlay_source_map);
    }
    void set_direct_present_status(std::string_view text) override { backend_.set_direct_present_status(text); }
    void reset_direct_present_diagnostic_state() override { backend_.reset_direct_present_diagnostic_state(); }

private:
    Native3dOpenGlBackend backend_;  // the hidden window, the 4.3 core context and the GPU resources
};

// Creating the backend opens the hidden window and its OpenGL 4.3 core context, resolves the
// function table and builds the GPU resources; any failure is a runtime error, which the
// constructor propagates or swallows by preference.
std::unique_ptr<Native3dGpuBackend> create_opengl_backend() {
    return std::make_unique<OpenGlGpuBackend>();
}

// The game's projection of one scene vertex, recomputed: the screen offset of a view coordinate is
// (scale x v) >> 32, added to the centre in 16-bit arithmetic.
std::int16_t project_axis(std::int32_t view, std::int32_t scale, std::int16_t center) {
    // The int32 product always fits in int64, and the shift is arithmetic, so negative views round
    // toward minus infinity. Example: view 100 with scale 0x80000000 gives 50; plus centre 160
    // gives 210. View -100 gives -50, whose low 16 bits are 65486; plus 160 wraps to 110.
    const auto offset = static_cast<std::uint16_t>(static_cast<std::uint64_t>((std::int64_t{view} * scale) >> 32));
    // Adding in uint16 wraps modulo 65536 the way the game's 16-bit arithmetic does, and the
    // result is then reinterpreted as signed.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(offset + static_cast<std::uint16_t>(center)));
}

Native3dGpuFrame software_render_scene(std::span<const Native3dScenePrimitive> primitives) {
    Native3dGpuFrame frame;
    frame.palette_indices.assign(kPixels, 0);
    frame.coverage.assign(kPixels, 0);
    frame.fnv1a64 = kFnv1a64OffsetBasis;
    for (const Native3dScenePrimitive& p : primitives) {
        // Only fully correlated primitives take part, in both the counters and the picture.
        if (!p.fully_correlated_3d) continue;
        ++frame.decoded_records;
        // Clamping to the stored vertices keeps a vertex_count larger than the vector from reading
        // past its end.
        const std::size_t n = std::min<std::size_t>(p.vertex_count, p.vertices.size());
        for (std::size_t i = 0; i < n; ++i) {
            const Native3dSceneVertex& v = p.vertices[i];
            ++frame.projected_vertices;
            // A vertex matches only when both axes equal the recorded px and py. One wrong axis
            // counts as a single mismatch.
            const bool same = project_axis(v.view_x, v.projection_scale, v.center_x) == v.px &&
                              project_axis(v.view_y, v.projection_scale, v.center_y) == v.py;
            ++(same ? frame.projection_matches : frame.projection_mismatches);
        }
        // A non-drawable primitive has still had its vertices compared above; it just adds no
        // spans.
        if (!p.display.drawable) continue;
        const std::vector<PackedSpan> spans = build_raster_spans(p.display);
        // A drawable primitive that yields no spans is not counted in drawable_primitives.
        if (spans.empty()) continue;
        ++frame.drawable_primitives;
        frame.raster_spans += static_cast<std::uint32_t>(spans.size());
        for (const PackedSpan& span : spans) {
            // span.right is inclusive, hence the +1 on both fills. Later spans overwrite earlier
            // palette indices, so the last covering span wins.
            const std::size_t row = std::size_t(span.y) * kRetailFramebufferWidth;
            std::fill(frame.palette_indices.begin() + static_cast<std::ptrdiff_t>(row + span.left),
                      frame.palette_indices.begin() + static_cast<std::ptrdiff_t>(row + span.right + 1), span.palette);
            std::fill(frame.coverage.begin() + static_cast<std::ptrdiff_t>(row + span.left),
                      frame.coverage.begin() + static_cast<std::ptrdiff_t>(row + span.right + 1), std::uint8_t{1});
        }
    }
    // Counts distinct covered pixels, so overlapping spans count once here while raster_spans
    // counts every span.
    frame.touched_pixels = static_cast<std::uint32_t>(
        std::count_if(frame.coverage.begin(), frame.coverage.end(), [](std::uint8_t c) { return c != 0; }));
    frame.fnv1a64 = native3d_gpu_frame_digest(frame);
    return frame;
}

}  // namespace

// Destruction releases the name first, then the backend (which waits for its pending work), then
// the rest.
struct Native3dGpuRenderer::State {
    // Kept for reference. Only the constructors read it, to decide whether to try or require
    // OpenGL.
    Native3dBackendPreference preference = Native3dBackendPreference::automatic;
    // Null means headless. All forwarding methods test this through backend().
    std::unique_ptr<Native3dGpuBackend> backend;
    bool hardware_accelerated = false;
    std::string backend_name{kHeadlessName};

    void install(std::unique_ptr<Native3dGpuBackend> created) {
        // A null backend leaves the headless defaults: name "reference-headless" and not
        // accelerated.
        if (created == nullptr) return;
        // Name and acceleration are copied before the move below, because the move empties
        // `created`.
        hardware_accelerated = created->hardware_accelerated();
        backend_name = std::string(created->name());
        backend = std::move(created);
    }
};

Native3dGpuRenderer::Native3dGpuRenderer(Native3dBackendPreference preference) : state_(std::make_unique<State>()) {
    state_->preference = preference;
    // The reference preference never attempts to open a window or context.
    if (preference == Native3dBackendPreference::reference) return;
    try {
        state_->install(create_opengl_backend());
    } catch (const std::exception&) {
        // Only the opengl preference lets creation failures escape; here any std::exception is
        // caught.
        if (preference == Native3dBackendPreference::opengl) throw;
        // Automatic: go on headless, without a message.
    }
}

Native3dGpuRenderer::Native3dGpuRenderer(std::unique_ptr<Native3dGpuBackend> backend)
    : state_(std::make_unique<State>()) {
    // The recorded preference follows from whether a backend was supplied, so a null pointer
    // yields a plain headless facade.
    state_->preference = backend != nullptr ? Native3dBackendPreference::opengl : Native3dBackendPreference::reference;
    state_->install(std::move(backend));
}

Native3dGpuRenderer::~Native3dGpuRenderer() = default;
// The moved-from facade keeps a null state_, which backend(), backend_name() and
// hardware_accelerated() all check.
Native3dGpuRenderer::Native3dGpuRenderer(Native3dGpuRenderer&& other) noexcept = default;
Native3dGpuRenderer& Native3dGpuRenderer::operator=(Native3dGpuRenderer&& other) noexcept = default;

Native3dGpuBackend* Native3dGpuRenderer::backend() const {
    // A null state and a null backend both read as "no backend".
    return state_ != nullptr ? state_->backend.get() : nullptr;
}

std::string_view Native3dGpuRenderer::backend_name() const {
    // A moved-from facade answers with the headless name.
    return state_ != nullptr ? std::string_view(state_->backend_name) : kHeadlessName;
}

bool Native3dGpuRenderer::hardware_accelerated() const {
    return state_ != nullptr && state_->hardware_accelerated;
}

Native3dDirectPresentResult Native3dGpuRenderer::poll_direct() {
    // Polling has no software meaning, so it throws without a backend.
    if (Native3dGpuBackend* b = backend()) return b->poll_direct();
    no_backend(kDirectPresentNeedsBackend);
}

Native3dGpuFrame Native3dGpuRenderer::render_scene(std::span<const Native3dScenePrimitive> primitives) {
    if (Native3dGpuBackend* b = backend()) return b->render_scene(primitives);
    // The headless fallback yields the same digest layout as the GPU span replay, so the two
    // results stay comparable.
    return software_render_scene(primitives);
}

Native3dDirectPresentResult Native3dGpuRenderer::present_direct(
    std::span<const Native3dScenePrimitive> primitives, std::span<const std::uint16_t> palette,
    const Native3dNativeRenderConfig& config, std::span<const std::uint8_t> retail_rgb,
    std::span<const std::uint8_t> md_background, std::span<const std::uint8_t> foreground_veto,
    std::span<const std::uint32_t> source_identity, std::span<const std::uint8_t> underlay_rgb,
    std::span<const std::uint32_t> underlay_identity, bool redraw) {
    // The facade's argument names differ from the backend's, but the order is the same:
    // md_background is background_rgb, foreground_veto is foreground_mask, source_identity is
    // foreground_source_map and underlay_identity is underlay_source_map.
    if (Native3dGpuBackend* b = backend())
        return b->present_direct(primitives, palette, config, retail_rgb, md_background, foreground_veto,
                                 source_identity, underlay_rgb, underlay_identity, redraw);
    no_backend(kDirectPresentNeedsBackend);
}

Native3dNativeFrame Native3dGpuRenderer::render_native_scene(std::span<const Native3dScenePrimitive> primitives,
                                                             std::span<const std::uint16_t> palette,
                                                             const Native3dNativeRenderConfig& config) {
    if (Native3dGpuBackend* b = backend()) return b->render_native_scene(primitives, palette, config);
    // Native-resolution rendering has no software path and throws its own message.
    no_backend(kNativeSceneNeedsBackend);
}

void Native3dGpuRenderer::begin_direct_present(const Native3dNativeRenderConfig& config) {
    // Returning the void call keeps every forwarding method in the same early-return shape.
    if (Native3dGpuBackend* b = backend()) return b->begin_direct_present(config);
    no_backend(kDirectPresentNeedsBackend);
}

void Native3dGpuRenderer::prefetch_direct_layer(std::span<const Native3dScenePrimitive> primitives,
                                                std::span<const std::uint16_t> palette,
                                                const Native3dNativeRenderConfig& config) {
    // Without a backend there is nothing to prepare ahead.
    if (Native3dGpuBackend* b = backend()) b->prefetch_direct_layer(primitives, palette, config);
}

void Native3dGpuRenderer::settle_direct_present(const Native3dNativeRenderConfig& config) {
    if (Native3dGpuBackend* b = backend()) return b->settle_direct_present(config);
    no_backend(kDirectPresentNeedsBackend);
}

Native3dNativeFrame Native3dGpuRenderer::capture_direct_present(const Native3dNativeRenderConfig& config) {
    if (Native3dGpuBackend* b = backend()) return b->capture_direct_present(config);
    // Capture uses its own message so a failed capture can be told apart from a failed present.
    no_backend(kCaptureNeedsBackend);
}

void Native3dGpuRenderer::warm_direct_temporal_2d(const Native3dNativeRenderConfig& config,
                                                  std::span<const std::uint8_t> retail_rgb,
                                                  std::span<const std::uint8_t> md_background,
                                                  std::span<const std::uint8_t> foreground_veto,
                                                  std::span<const std::uint32_t> source_identity,
                                                  std::span<const std::uint8_t> underlay_rgb,
                                                  std::span<const std::uint32_t> underlay_identity) {
    // Warming needs the backend's temporal 2D state, so without a backend it fails like
    // presentation.
    if (Native3dGpuBackend* b = backend())
        return b->warm_direct_temporal_2d(config, retail_rgb, md_background, foreground_veto, source_identity,
                                          underlay_rgb, underlay_identity);
    no_backend(kDirectPresentNeedsBackend);
}

void Native3dGpuRenderer::set_direct_present_status(std::string_view text) {
    if (Native3dGpuBackend* b = backend()) return b->set_direct_present_status(text);
    no_backend(kDirectPresentNeedsBackend);
}

void Native3dGpuRenderer::reset_direct_present_diagnostic_state() {
    // Even resetting diagnostics requires a backend; a headless facade throws rather than ignoring
    // the call.
    if (Native3dGpuBackend* b = backend()) return b->reset_direct_present_diagnostic_state();
    no_backend(kDirectPresentNeedsBackend);
}

std::uint64_t native3d_gpu_frame_digest(const Native3dGpuFrame& frame) {
    std::uint64_t h = kFnv1a64OffsetBasis;
    // Uses the shorter of the two planes, so mismatched sizes never index past either one. An
    // empty frame digests to the offset basis.
    const std::size_t pixels = std::min(frame.coverage.size(), frame.palette_indices.size());
    for (std::size_t i = 0; i < pixels; ++i) {
        // Coverage goes in before the index for each pixel. Both renderers must keep this order to
        // produce equal digests for equal pictures.
        h = (h ^ frame.coverage[i]) * kFnv1a64Prime;
        h = (h ^ frame.palette_indices[i]) * kFnv1a64Prime;
    }
    return h;
}

}  // namespace tolmo
