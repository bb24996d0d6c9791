#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "native3d/adaptive_2d_filter.hpp"
#include "native3d/direct_compositor.hpp"
#include "native3d/gl_api.hpp"
#include "native3d/native3d_opengl_backend.hpp"
#include "native3d/native_direct_layer.hpp"
#include "graphics/native_render_config.hpp"
#include "platform/native_overlay_bitmap_renderer.hpp"
#include "platform/platform_gl_context.hpp"
#include "native3d/native3d_gpu_renderer.hpp"

namespace tolmo {

// Program names of the backend; 0 = not built. The eager ones are built by the constructor, the
// others on first use by the pass that needs them.
struct Native3dGlPrograms {
    std::uint32_t span = 0;
    std::uint32_t physical_write = 0;
    std::uint32_t projection = 0;
    std::uint32_t native_raster = 0;
    std::uint32_t direct_composite = 0;
    std::uint32_t direct_composite_empty_layer = 0;
    std::uint32_t fxaa = 0;
    std::uint32_t smaa_edge = 0;
    std::uint32_t smaa_blend = 0;
    std::uint32_t gtao = 0;
    std::uint32_t distant_temporal_stability = 0;
    std::uint32_t adaptive_temporal_2d = 0;
    std::uint32_t native_classifier_2d = 0;
    std::uint32_t mmpx_prepass_2d = 0;
    std::uint32_t continuous_prepass_2d = 0;
    std::uint32_t frontend_overlay = 0;
};

// Uniform locations; -1 = not found.
struct Native3dGlUniforms {
    struct NativeRaster {
        std::int32_t horizontal_ndc_scale = -1;
        std::int32_t aa_jitter_ndc = -1;
        std::int32_t enhanced_lighting = -1;
        std::int32_t environment_reflections = -1;
        std::int32_t surface_microdetail = -1;
        std::int32_t enhanced_lighting_targets = -1;
        std::int32_t environment_reflection_targets = -1;
        std::int32_t dynamic_shadow_targets = -1;
        std::int32_t smooth_geometry = -1;
    } native_raster;
    struct DirectComposite {
        std::int32_t native = -1;
        std::int32_t retail = -1;
        std::int32_t background = -1;
        std::int32_t filtered_2d = -1;
        std::int32_t filtered_foreground = -1;
        std::int32_t native_aux = -1;
        std::int32_t gtao = -1;
        std::int32_t ao_preset = -1;
        std::int32_t gtao_texel_size = -1;
        std::int32_t texel_size = -1;
        std::int32_t dynamic_shadows = -1;
        std::int32_t ambient_occlusion = -1;
        std::int32_t filtered_2d_active = -1;
        std::int32_t retail_blackout = -1;
        std::int32_t pure_2d = -1;
        std::int32_t wide_opaque_band = -1;
        std::int32_t wide_opaque_band_y0 = -1;
        std::int32_t wide_opaque_band_y1 = -1;
        std::int32_t wide_fullscreen_backdrop = -1;
        std::int32_t viewport = -1;
        std::int32_t safe_viewport = -1;
        std::int32_t widescreen = -1;
        std::int32_t wide_hud = -1;
        std::int32_t background_origin_x = -1;
        std::int32_t background_width = -1;
    } direct_composite, direct_composite_empty_layer;
    struct SmaaEdge {
        std::int32_t source = -1;
        std::int32_t texel_size = -1;
    } smaa_edge;
    struct SmaaBlend {
        std::int32_t source = -1;
        std::int32_t edges = -1;
        std::int32_t texel_size = -1;
    } smaa_blend;
    struct Fxaa {
        std::int32_t source = -1;
        std::int32_t texel_size = -1;
    } fxaa;
    struct Gtao {
        std::int32_t aux = -1;
        std::int32_t history = -1;
        std::int32_t aux_texel_size = -1;
        std::int32_t quality = -1;
        std::int32_t use_history = -1;
    } gtao;
    struct FrontendOverlay {
        std::int32_t overlay = -1;
        std::int32_t rect = -1;
    } frontend_overlay;
    std::int32_t span_count = -1;
    std::int32_t projection_count = -1;
    // Filled when the temporal stability program is built.
    struct TemporalStability {
        std::int32_t current = -1;
        std::int32_t current_aux = -1;
        std::int32_t history_color = -1;
        std::int32_t history_meta = -1;
        std::int32_t texel_size = -1;
        std::int32_t mode = -1;
        std::int32_t history_ready = -1;
    } temporal;
};

// Storage buffers by role, indexes into Impl::storage_buffers.
inline constexpr std::size_t kGlSpanInputBuffer = 0;
inline constexpr std::size_t kGlPaletteOutputBuffer = 1;
inline constexpr std::size_t kGlProjectionInputBuffer = 4;
inline constexpr std::size_t kGlProjectionOutputBuffer = 5;
inline constexpr std::size_t kGlVertexBuffer = 6;
inline constexpr std::size_t kGlStorageBufferCount = 7;

// A ping-pong history: a pass reads slot `index`, writes slot 1 - index and flips it.
struct Native3dGlHistoryPair {
    std::array<std::uint32_t, 2> textures{};
    std::uint32_t index = 0;
    bool ready = false;
    // Slot `index` holds what the pass makes of an empty native layer, which reads no history: run
    // again over an empty layer it would write the same.
    bool holds_empty_layer = false;
};

struct Native3dOpenGlBackend::Impl {
    // The shell comes first: constructed first, destroyed last, so every GL object below lives and
    // dies inside its context.
    PlatformGlContext shell;
    GlApi gl;

    Native3dGlPrograms programs;
    Native3dGlUniforms uniforms;

    std::array<std::uint32_t, kGlStorageBufferCount> storage_buffers{};
    std::array<std::uint64_t, kGlStorageBufferCount> storage_capacity{};
    std::uint32_t vertex_array = 0;

    // Render targets of the native resolution.
    std::uint32_t resolve_framebuffer = 0;
    std::uint32_t native_color_texture = 0;  // RGBA8
    std::uint32_t native_aux_texture = 0;    // RGBA16F: normal xy, inverse depth, surface class
    std::uint32_t resolve_depth_stencil = 0;
    std::uint32_t present_framebuffer = 0;
    std::uint32_t present_texture = 0;
    std::uint32_t aa_work_framebuffer = 0;
    std::uint32_t aa_work_texture = 0;
    std::uint32_t aa_edge_framebuffer = 0;
    std::uint32_t aa_edge_texture = 0;
    std::uint32_t readback_framebuffer = 0;
    std::uint32_t gtao_framebuffer = 0;
    Native3dGlHistoryPair gtao_full;
    Native3dGlHistoryPair gtao_half;
    std::uint8_t gtao_previous_preset = 0;
    std::uint32_t msaa_framebuffer = 0;
    std::uint32_t msaa_color = 0;
    std::uint32_t msaa_aux = 0;
    std::uint32_t msaa_depth_stencil = 0;

    // Temporal stability targets, made on first use.
    std::uint32_t temporal_framebuffer = 0;
    Native3dGlHistoryPair temporal_color;
    std::array<std::uint32_t, 2> temporal_meta{};
    std::uint8_t temporal_previous_level = 0;

    // Base textures of the 2D layers and the overlay.
    std::uint32_t retail_texture = 0;
    std::uint32_t background_texture = 0;
    std::uint32_t overlay_texture = 0;
    std::uint32_t retail_width = 320;
    std::uint32_t background_width = 320;
    std::uint32_t overlay_width = 0;
    std::uint32_t overlay_height = 0;

    // The compositor's upload images of this frame, which the 2D filter reads: the retail upload
    // (retail upload width x 224 RGBA) and the background upload (background width x 224, alpha 0).
    std::vector<std::uint8_t> retail_upload;
    std::vector<std::uint8_t> background_upload;
    // The background bytes last loaded into the background texture: an unchanged one is not reloaded.
    std::vector<std::uint8_t> background_last_upload;

    // The adaptive 2D filter's targets, history and programs' uniform locations.
    Native3dAdaptive2dFilter filter2d;

    // The last status text: the settings line, a newline, the frame-rate line.
    std::string status_text;
    // Rasterises the overlay's text on a task of its own and keeps the bitmap on show.
    NativeOverlayBitmapRenderer overlay_text;
    // The settle's clock; tests replace it to choose how long each frame takes.
    std::function<std::chrono::steady_clock::time_point()> settle_clock = [] {
        return std::chrono::steady_clock::now();
    };
    // Called with the window's picture complete, right before the swap; tests read the window here.
    std::function<void()> before_swap;
    // The controller mask of the shell; tests replace it to steer what a poll and a present see.
    std::function<std::uint32_t()> sample_input = [this] { return shell.input_mask(); };

    // Cache key of the targets and the sample counts.
    std::uint32_t target_width = 0;
    std::uint32_t target_height = 0;
    std::uint32_t target_samples = 0;
    std::int32_t max_samples = 1;
    std::uint32_t allocated_samples = 1;

    std::string backend_name;
    bool accelerated = false;

    Native3dPresentTimings timings{};

    // Per-present state: a target rebuild forgets the drawn layer and the aspect it was drawn for.
    bool layer_valid = false;
    // Counts the writes of the native layer's colour and aux targets (a draw, a target rebuild).
    std::uint64_t layer_generation = 0;
    // The layer holds its clear alone (colour and aux zero throughout): drawn without a draw, and
    // written by nothing since. It is not cleared again, and the composite shows no pass over it.
    bool layer_empty = false;
    // What the post anti-aliasing output was made from: the layer generation, the mode and the input.
    struct PostAaSource {
        std::uint64_t layer_generation = ~std::uint64_t{0};
        Native3dAaMode mode = Native3dAaMode::off;
        std::uint32_t input = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        bool operator==(const PostAaSource&) const = default;
    } post_aa_source;
    // Tests set it to run every pass and every clear as if each could change the picture.
    bool run_every_pass = false;
    bool input_cached = false;
    std::uint32_t cached_input_mask = 0;
    bool redraw_aspect_valid = false;
    std::uint8_t redraw_aspect = 0;
    bool effects_signature_valid = false;
    std::uint64_t effects_signature = 0;

    // First vertices and counts of the multi-draw batch being built; they keep their capacity.
    std::vector<std::int32_t> multi_draw_firsts;
    std::vector<std::int32_t> multi_draw_counts;
    // The prefetch slot comes last: destroyed first, it waits for a running preparation before
    // anything else goes.
    NativeDirectLayerPrefetch prefetch{&Impl::prepare_direct_layer};

    using PreparedDirectLayer = NativePreparedDirectLayer;

    explicit Impl(const ProcLookup* lookup);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Makes the targets match the configuration's size and samples; a repeat creates nothing.
    void ensure_target(const Native3dNativeRenderConfig& config);
    // Deletes every size-dependent object and clears the cache key.
    void destroy_target();
    // Fills a storage buffer, growing it to 1.5 times the request (at least 64 KiB) when too small and
    // re-specifying the store every time.
    void upload(std::uint32_t buffer, const void* data, std::uint64_t bytes);

    // Post anti-aliasing: the anti-aliased texture, or `input` itself for modes 0 and 3. Kept as it
    // is when made from the same layer generation, mode, input and size.
    std::uint32_t render_post_aa(const Native3dNativeRenderConfig& config, std::uint32_t input);
    // Temporal stability: the stabilised texture, or `input` itself at level 0 and over an empty
    // layer (whose history then counts as none, as it rejects every pixel).
    std::uint32_t render_temporal_stability(const Native3dNativeRenderConfig& config, std::uint32_t input,
                                            bool empty_layer = false);
    void ensure_temporal_stability_targets(const Native3dNativeRenderConfig& config);
    // GTAO: the texture written this frame, 0 unless the preset is 2 or 3. Over an empty layer, run
    // once and then kept.
    std::uint32_t render_gtao(const Native3dNativeRenderConfig& config, bool empty_layer = false);
    // The adaptive 2D filter over the upload images: fills the filtered background and foreground.
    void render_temporal_2d(const NativePresentationLayout& layout, std::uint32_t retail_upload_width, bool wide_hud,
                            bool pure_2d);
    // The filter's passes over filter2d.input_pixels (source size) at the given sizes.
    void run_temporal_2d(const Qz2dSizes& sizes, bool pure_2d);
    // Deletes every object of the 2D filter and forgets its history.
    void destroy_temporal_2d_targets();

    // The native 3D layer: preparation on the process-wide pool (no GL), the staged draw of the
    // prefetched or freshly prepared layer, and the two synchronous renders.
    static PreparedDirectLayer prepare_direct_layer(std::span<const Native3dScenePrimitive> primitives,
                                                    std::span<const std::uint16_t> cram,
                                                    const Native3dNativeRenderConfig& config);
    void render_direct_layer(std::span<const Native3dScenePrimitive> primitives, std::span<const std::uint16_t> cram,
                             const Native3dNativeRenderConfig& config);
    void draw_native_geometry(const std::vector<NativeDraw>& draws, bool draw_distance_maximum,
                              bool draw_distance_balanced_or_detail, bool draw_distance_extended,
                              bool disable_exact_detail_fill_overlay, Native3dPaintOrderDiagnostics* sink);
    // Vertex array, program and uniforms, capabilities, target framebuffer, viewport and clear.
    void begin_native_layer_draw(const Native3dNativeRenderConfig& config, const NativePresentationLayout& layout);
    void set_native_raster_uniforms(const Native3dNativeRenderConfig& config, const NativePresentationLayout& layout);
    // Both attachments of the multisampled layer into the single-sample targets.
    void resolve_native_layer(const Native3dNativeRenderConfig& config);
    // The direct compositor: 2D uploads and filter, then (unless warm_only) post-processing, the
    // composite pass, the blit into the window, the overlay and the swap.
    void composite_direct(std::span<const std::uint8_t> retail_rgb, std::span<const std::uint8_t> background_rgb,
                          std::span<const std::uint8_t> foreground_mask,
                          std::span<const std::uint32_t> foreground_source_map,
                          std::span<const std::uint8_t> underlay_rgb,
                          std::span<const std::uint32_t> underlay_source_map, const Native3dNativeRenderConfig& config,
                          bool warm_only);
    // The composite pass alone, into the present framebuffer, from the textures as they are; over
    // an empty native layer with the program built for one.
    void draw_direct_composite(const Native3dNativeRenderConfig& config, const NativePresentationLayout& layout,
                               const NativeCompositeFlags& flags, std::uint32_t native_texture,
                               std::uint32_t gtao_texture);
    // The options menu or the frame-rate line as a panel over the window's width x height picture.
    void draw_frontend_overlay(std::uint32_t width, std::uint32_t height);
    // Black frames until eight in a row took under 25 ms, 120 frames or a close; then the next
    // present redraws and the histories start again.
    void settle_visible_swap_chain(const Native3dNativeRenderConfig& config);
    // The window has been shown (and may have been closed since); a closed one stays closed until
    // it is shown again.
    bool window_shown() const { return shell.visible || shell.close_requested; }
    bool pump_window() { return !shell.close_requested && shell.pump_visible(); }
    // The cached mask of the last poll (once), else a fresh sample.
    std::uint32_t take_input_mask();
    void reset_temporal_stability_history();
    // Both 2D filter history textures opaque black, the history empty.
    void reset_temporal_2d_history();
    Native3dGpuFrame render_scene(std::span<const Native3dScenePrimitive> primitives);
    Native3dNativeFrame render_native_scene(std::span<const Native3dScenePrimitive> primitives,
                                            std::span<const std::uint16_t> cram,
                                            const Native3dNativeRenderConfig& config);

private:
    // The snapshot's layer uploaded, drawn, resolved and post-processed; returns the picture's texture.
    std::uint32_t draw_native_snapshot(const Native3dNativeRenderConfig& config, const NativePresentationLayout& layout,
                                       const std::vector<NativeRasterVertex>& vertices,
                                       const std::vector<NativeDraw>& draws, Native3dPaintOrderDiagnostics* sink);
    // The snapshot's picture read into `rgba` as the GL rows give it, bottom row first.
    void read_back_native_picture(const Native3dNativeRenderConfig& config, std::uint32_t picture,
                                  std::vector<std::uint8_t>& rgba);
    void build_programs();
    void build_empty_layer_composite_program();
    void create_base_objects();
    void destroy_temporal_stability_targets();
    void build_temporal_2d_programs();
    void ensure_temporal_2d_targets(const Qz2dSizes& sizes);
    void load_temporal_2d_history_black();
    std::uint32_t new_texture(std::uint32_t internal_format, std::uint32_t width, std::uint32_t height,
                              std::uint32_t format, bool clamp_to_edge);
    void check_framebuffer(const char* message);
    void begin_fullscreen_pass(std::uint32_t framebuffer, std::uint32_t width, std::uint32_t height,
                               std::uint32_t program);
    void bind_texture_unit(std::uint32_t unit, std::uint32_t texture, std::int32_t sampler_location);
    // Loads an upload image into a 2D-layer texture on `unit`, reallocating it when its width changed.
    void upload_2d_texture(std::uint32_t unit, std::uint32_t texture, std::uint32_t& allocated_width,
                           std::uint32_t width, const std::vector<std::uint8_t>& pixels);
    void blit_to_window(const Native3dNativeRenderConfig& config);
};

}  // namespace tolmo
