// Two synchronous renders outside the present path: the GPU replay of the game's flat spans with
// the projection check, and the native snapshot of a scene with its statistics and digest.

#include "native3d/native_span_replay.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "native3d/geometry/native_fill_edge.hpp"
#include "native3d/geometry/native_normals.hpp"
#include "native3d/geometry/native_painter_groups.hpp"
#include "native3d/geometry/native_subdivision.hpp"
#include "native3d/native3d_opengl_backend_impl.hpp"
#include "native3d/native_direct_layer.hpp"
#include "native3d/native_paint_order.hpp"
#include "native3d/native_primitive_assembly.hpp"
#include "retail/retail_car_renderer.hpp"

namespace tolmo {

namespace {

// The replay's fixed picture of 320 x 224 pixels, the same extent the vertex shader maps to NDC;
// the palette output holds one 32-bit word per pixel.
constexpr std::size_t kReplayPixels = 320 * 224;

// Whole microseconds of steady-clock time since `start`, truncated by the duration cast.
std::uint64_t microseconds_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

// Groups of 64 items, rounded up: 65 items give (65 + 63) / 64 = 2 groups, 64 give 1, and 0 give
// 0.
GLuint work_groups(std::uint64_t count) {
    return static_cast<GLuint>((count + 63) / 64);
}

// The frame's products that the snapshot's assembly reads, built serially in the preparation's order.
struct SnapshotProducts {
    // These three are filled through out-pointers by the fill-edge override builder, not returned
    // by it.
    std::vector<std::uint8_t> fill_edge_overlay;
    std::vector<std::uint32_t> fill_painter_slots;
    // Stays empty unless surface microdetail is on; the assembly context reads an empty span as no
    // partners.
    std::vector<const Native3dScenePrimitive*> fill_partners;
    std::vector<NativeVertexPositionOverrides> overrides;
    // Stays empty unless the maximum draw distance is selected.
    std::vector<std::uint64_t> groups;
    // Becomes the context's player_near_plane_crossing.
    bool crossing = false;
    // Built only when smooth geometry or curved surfaces are on; otherwise empty, which the
    // context treats as no face normals.
    std::vector<NativeNormal> faces;
    std::vector<NativeVertexNormals> smooth;
    std::vector<NativeVertexNormals> curved;
    std::vector<SubdivisionPrimitivePositions> subdivision;
};

// The order matters: the painter depth groups read the slots that the override builder writes, and
// both normal sets read the face normals built before them.
SnapshotProducts build_snapshot_products(std::span<const Native3dScenePrimitive> primitives,
                                         const Native3dNativeRenderConfig& config) {
    SnapshotProducts products;
    products.overrides = build_screen_world_fill_edge_overrides(
        primitives, &products.fill_edge_overlay, &products.fill_painter_slots,
        config.surface_microdetail != 0 ? &products.fill_partners : nullptr, nullptr);
    if (config.draw_distance_maximum != 0)
        products.groups = build_native_painter_depth_groups(primitives, products.fill_painter_slots);
    products.crossing = native_camera_attached_player_shell(primitives);
    if (config.smooth_geometry != Native3dSmoothGeometryMode::off ||
        config.curved_surfaces != Native3dCurvedSurfacesMode::off)
        products.faces = build_native_face_normals(primitives);
    // Smooth normals are requested whatever the mode, with the face normals possibly empty; the
    // builder receives the mode and decides.
    products.smooth = build_smooth_geometry_normals(primitives, config.smooth_geometry, config.smooth_geometry_detailed,
                                                    products.faces);
    // Curved-surface values 1 to 4 are reused as the smooth-geometry mode of the same number, so a
    // value of 2 builds normals as smooth mode 2; 0 or any value above 4 becomes off.
    const auto curved_value = static_cast<std::uint8_t>(config.curved_surfaces);
    const auto curved_mode = curved_value >= 1 && curved_value <= 4
                                 ? static_cast<Native3dSmoothGeometryMode>(curved_value)
                                 : Native3dSmoothGeometryMode::off;
    // Only the target mask comes from the curved-surface detail settings; the other two fields are
    // fixed here.
    products.curved = build_smooth_geometry_normals(
        primitives, curved_mode, {config.curved_surfaces_detailed.target_mask, 10, 4}, products.faces);
    products.subdivision = build_subdivision_surface_positions(primitives, config.subdivision_surface,
                                                               config.subdivision_surface_detailed);
    return products;
}

// The frame's counters of what the emission reported for each primitive.
void count_assembled_primitives(Native3dNativeFrame& frame, std::span<const Native3dScenePrimitive> primitives,
                                const std::vector<NativeAssembledPrimitive>& emissions) {
    // Emission i belongs to primitive i because the snapshot assembles the whole scene as one
    // range starting at 0.
    for (std::size_t i = 0; i < emissions.size(); ++i) {
        const NativeAssembledPrimitive& e = emissions[i];
        // Primitives that never reached emission (not presentable with 3 or 4 vertices) touch no
        // counter.
        if (!e.assembled) continue;
        // Assembled but nothing emitted counts as a fallback, never as drawable.
        if (e.emitted == 0) {
            ++frame.near_retail_fallback_primitives;
            continue;
        }
        ++frame.drawable_primitives;
        frame.submitted_vertices += e.submitted_vertices;
        frame.ambiguous_canonical_vertices += e.screen_vertices;
        if (primitives[i].alternate_raster) ++frame.alternate_material_primitives;
        if (e.near_clipped != 0) ++frame.near_clipped_primitives;
    }
}

// Every primitive of the scene assembled in one range on this thread, the camera-attached fills
// marked without the touch test.
void assemble_snapshot(std::span<const Native3dScenePrimitive> primitives, std::span<const std::uint16_t> cram,
                       const NativePresentationLayout& layout, const Native3dNativeRenderConfig& config,
                       const SnapshotProducts& products, Native3dPaintOrderDiagnostics* sink,
                       std::vector<NativeRasterVertex>& vertices, std::vector<NativeDraw>& draws,
                       Native3dNativeFrame& frame) {
    // Every product is viewed as a span over `products`, which must outlive the call to
    // append_primitive_range.
    NativeAssemblyContext context;
    context.primitives = primitives;
    context.cram = cram;
    context.layout = layout;
    context.config = &config;
    context.fill_edge_overrides = products.overrides;
    context.fill_edge_overlay = products.fill_edge_overlay;
    context.fill_painter_slots = products.fill_painter_slots;
    context.fill_partners = products.fill_partners;
    context.painter_depth_groups = products.groups;
    context.face_normals = products.faces;
    context.smooth_normals = products.smooth;
    context.curved_normals = products.curved;
    context.subdivision_positions = products.subdivision;
    context.player_near_plane_crossing = products.crossing;
    // With the test off, every screen fill is marked camera-attached while the player crosses the
    // near plane.
    context.fill_touch_test = false;
    context.sink = sink;
    // One record per primitive is appended, so this reservation is exact.
    std::vector<NativeAssembledPrimitive> emissions;
    emissions.reserve(primitives.size());
    // The whole scene is one range [0, size), assembled on the calling thread.
    append_primitive_range(context, 0, primitives.size(), vertices, draws, &emissions);
    count_assembled_primitives(frame, primitives, emissions);
}

// GL rows run bottom-up; the picture's first row is its top.
void flip_rows_top_down(std::vector<std::uint8_t>& rgba, const Native3dNativeRenderConfig& config) {
    // Row r swaps with row height - 1 - r for r below height / 2; with height 5, rows 0 and 4 and
    // rows 1 and 3 swap while row 2 stays.
    const std::size_t row_bytes = std::size_t{config.width} * 4;
    for (std::uint32_t r = 0; r < config.height / 2; ++r) {
        std::swap_ranges(rgba.begin() + static_cast<std::ptrdiff_t>(r * row_bytes),
                         rgba.begin() + static_cast<std::ptrdiff_t>((r + 1) * row_bytes),
                         rgba.begin() + static_cast<std::ptrdiff_t>((config.height - 1 - r) * row_bytes));
    }
}

// The covered pixels, their bounding box and the digest of the picture's bytes.
void count_coverage_and_digest(Native3dNativeFrame& frame, const Native3dNativeRenderConfig& config) {
    // FNV-1a over every byte of every pixel in memory order, taken after the flip, so the digest
    // follows top-down row order.
    std::uint64_t h = kFnv1a64OffsetBasis;
    bool any = false;
    const std::size_t pixels = std::size_t{config.width} * config.height;
    for (std::size_t k = 0; k < pixels; ++k) {
        const std::uint8_t* px = &frame.rgba[k * 4];
        // A pixel counts as covered when its alpha is nonzero, and also as partial when that alpha
        // is below 255.
        if (px[3] != 0) {
            ++frame.covered_pixels;
            if (px[3] != 255) ++frame.partial_coverage_pixels;
            const auto x = static_cast<std::uint32_t>(k % config.width);
            const auto y = static_cast<std::uint32_t>(k / config.width);
            // The first covered pixel seeds the box; with no covered pixel the box fields keep
            // their initial values.
            if (!any) {
                frame.coverage_min_x = frame.coverage_max_x = x;
                frame.coverage_min_y = frame.coverage_max_y = y;
                any = true;
            } else {
                frame.coverage_min_x = std::min(frame.coverage_min_x, x);
                frame.coverage_max_x = std::max(frame.coverage_max_x, x);
                frame.coverage_min_y = std::min(frame.coverage_min_y, y);
                frame.coverage_max_y = std::max(frame.coverage_max_y, y);
            }
        }
        // All four channels of every pixel are hashed, covered or not.
        for (int c = 0; c < 4; ++c) h = (h ^ px[c]) * kFnv1a64Prime;
    }
    frame.rgba_fnv1a64 = h;
}

}  // namespace

// For each fully correlated primitive, its vertices go to the projection check whether or not it
// is drawable; only drawable primitives with spans get a list, so `lists` is not indexed like
// `primitives`.
std::vector<std::vector<native_gpu::PackedSpan>> collect_spans(std::span<const Native3dScenePrimitive> primitives,
                                                               Native3dGpuFrame& frame,
                                                               std::vector<native_gpu::ProjectInput>& inputs) {
    std::vector<std::vector<native_gpu::PackedSpan>> lists;
    lists.reserve(primitives.size());
    for (const Native3dScenePrimitive& p : primitives) {
        if (!p.fully_correlated_3d) continue;
        ++frame.decoded_records;
        // Caps the loop at the vertices actually stored, even if vertex_count claims more.
        const std::size_t count = std::min<std::size_t>(p.vertex_count, p.vertices.size());
        for (std::size_t k = 0; k < count; ++k) {
            const Native3dSceneVertex& v = p.vertices[k];
            // The game's own projected position (px, py) travels as the expected result the GPU
            // projection is compared with.
            inputs.push_back({v.view_x, v.view_y, v.projection_scale, v.center_x, v.center_y, v.px, v.py, 0});
        }
        if (!p.display.drawable) continue;
        const std::vector<PackedSpan> spans = build_raster_spans(p.display);
        if (spans.empty()) continue;
        std::vector<native_gpu::PackedSpan> list;
        list.reserve(spans.size());
        // Each span is copied field by field into the GPU's packed form.
        for (const PackedSpan& s : spans) list.push_back({s.y, s.left, s.right, s.palette});
        lists.push_back(std::move(list));
        ++frame.drawable_primitives;
        frame.raster_spans += static_cast<std::uint32_t>(spans.size());
    }
    // The total of vertices sent for checking, across all decoded records.
    frame.projected_vertices = static_cast<std::uint32_t>(inputs.size());
    return lists;
}

// Two independent GPU passes: the projection compute check over all correlated vertices, then the
// span fill into a palette-index picture.
Native3dGpuFrame Native3dOpenGlBackend::Impl::render_scene(std::span<const Native3dScenePrimitive> primitives) {
    Native3dGpuFrame frame;
    frame.fnv1a64 = kFnv1a64OffsetBasis;
    std::vector<native_gpu::ProjectInput> inputs;
    const auto lists = collect_spans(primitives, frame, inputs);

    // With no correlated vertex the check is skipped and both match counters stay zero.
    if (!inputs.empty()) {
        const std::uint64_t n = inputs.size();
        upload(storage_buffers[kGlProjectionInputBuffer], inputs.data(), n * sizeof(native_gpu::ProjectInput));
        // Eight bytes per vertex: two 32-bit results, read back as projected[2i] and projected[2i
        // + 1].
        upload(storage_buffers[kGlProjectionOutputBuffer], nullptr, n * 8);
        gl.glUseProgram(programs.projection);
        gl.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, storage_buffers[kGlProjectionInputBuffer]);
        gl.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, storage_buffers[kGlProjectionOutputBuffer]);
        gl.glUniform1ui(uniforms.projection_count, static_cast<GLuint>(n));
        gl.glDispatchCompute(work_groups(n), 1, 1);
        // The barrier and glFinish make the compute writes complete before glGetBufferSubData
        // reads them.
        gl.glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
        gl.glFinish();
        std::vector<std::int32_t> projected(n * 2, 0);
        gl.glBindBuffer(GL_SHADER_STORAGE_BUFFER, storage_buffers[kGlProjectionOutputBuffer]);
        gl.glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(n * 8), projected.data());
        for (std::uint64_t i = 0; i < n; ++i) {
            // Only the low 16 bits: the game keeps screen positions in 16-bit words.
            const bool same =
                static_cast<std::uint16_t>(projected[2 * i]) == static_cast<std::uint16_t>(inputs[i].expected_x) &&
                static_cast<std::uint16_t>(projected[2 * i + 1]) == static_cast<std::uint16_t>(inputs[i].expected_y);
            // Each checked vertex increments exactly one of the two counters.
            ++(same ? frame.projection_matches : frame.projection_mismatches);
        }
    }

    // The palette output is cleared on every call so that pixels of an earlier render cannot
    // remain marked.
    const std::vector<std::uint32_t> zeros(kReplayPixels, 0);
    upload(storage_buffers[kGlPaletteOutputBuffer], zeros.data(), kReplayPixels * 4);
    gl.glUseProgram(programs.span);
    gl.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, storage_buffers[kGlPaletteOutputBuffer]);
    for (const auto& list : lists) {
        upload(storage_buffers[kGlSpanInputBuffer], list.data(), list.size() * sizeof(native_gpu::PackedSpan));
        gl.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, storage_buffers[kGlSpanInputBuffer]);
        gl.glUniform1ui(uniforms.span_count, static_cast<GLuint>(list.size()));
        gl.glDispatchCompute(work_groups(list.size()), 1, 1);
        // One dispatch per primitive: a later primitive overwrites an earlier one where they overlap.
        gl.glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
    }
    // Waits for the last span dispatch before reading the picture.
    gl.glFinish();
    std::vector<std::uint32_t> pixels(kReplayPixels, 0);
    gl.glBindBuffer(GL_SHADER_STORAGE_BUFFER, storage_buffers[kGlPaletteOutputBuffer]);
    gl.glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(kReplayPixels * 4), pixels.data());

    frame.palette_indices.assign(kReplayPixels, 0);
    frame.coverage.assign(kReplayPixels, 0);
    // Each word carries a written flag in bit 8 and the palette index in the low 8 bits: 0x137 is
    // covered with index 0x37, while a word without bit 8 leaves both entries 0.
    for (std::size_t i = 0; i < kReplayPixels; ++i) {
        if ((pixels[i] & 0x100u) != 0) {
            frame.coverage[i] = 1;
            frame.palette_indices[i] = static_cast<std::uint8_t>(pixels[i] & 0xFFu);
            ++frame.touched_pixels;
        }
    }
    frame.fnv1a64 = native3d_gpu_frame_digest(frame);
    return frame;
}

// Validates the palette, prepares the target and sink, builds the products, assembles, draws, then
// reads back, flips and digests; render_microseconds spans all of it, including the nested
// geometry, GPU and readback timings.
Native3dNativeFrame Native3dOpenGlBackend::Impl::render_native_scene(std::span<const Native3dScenePrimitive> primitives,
                                                                     std::span<const std::uint16_t> cram,
                                                                     const Native3dNativeRenderConfig& config) {
    // Throws before any GL state or sink is touched.
    if (cram.size() != 256) throw std::runtime_error("Native3D native raster requires 256 CRAM entries");
    ensure_target(config);
    Native3dPaintOrderDiagnostics* sink = config.paint_order_diagnostics;
    // The sink is reset against this scene before the assembly writes into it.
    if (sink != nullptr) native_reset_paint_order_sink(*sink, primitives);
    const auto render_start = std::chrono::steady_clock::now();

    Native3dNativeFrame frame;
    frame.width = config.width;
    frame.height = config.height;
    frame.aa_mode = config.aa_mode;
    frame.msaa = config.msaa_samples;
    frame.actual_msaa = allocated_samples;
    frame.max_msaa = static_cast<std::uint32_t>(max_samples);
    frame.source_primitives = static_cast<std::uint32_t>(primitives.size());
    const NativePresentationLayout layout = native_presentation_layout(config);
    if (sink != nullptr) {
        sink->output_width = config.width;
        sink->output_height = config.height;
        sink->viewport = {layout.viewport_x, layout.viewport_y, layout.viewport_width, layout.viewport_height};
        sink->horizontal_ndc_scale = layout.horizontal_ndc_scale;
    }
    frame.viewport_x = layout.viewport_x;
    frame.viewport_y = layout.viewport_y;
    frame.viewport_width = layout.viewport_width;
    frame.viewport_height = layout.viewport_height;
    // This throw comes after the sink already received the viewport, so a caller's sink reflects
    // the collapsed layout.
    if (layout.viewport_width == 0 || layout.viewport_height == 0)
        throw std::runtime_error("Native3D presentation viewport collapsed");

    const auto geometry_start = std::chrono::steady_clock::now();
    std::vector<NativeRasterVertex> vertices;
    std::vector<NativeDraw> draws;
    // Capacity hints of four vertices and one draw per primitive; the vectors grow past them if
    // emission needs more.
    vertices.reserve(primitives.size() * 4);
    draws.reserve(primitives.size());
    const SnapshotProducts products = build_snapshot_products(primitives, config);
    assemble_snapshot(primitives, cram, layout, config, products, sink, vertices, draws, frame);
    // The geometry time covers both the product building and the assembly.
    frame.geometry_prepare_microseconds = microseconds_since(geometry_start);

    const auto gpu_start = std::chrono::steady_clock::now();
    // The returned texture name is whichever stage produced the final picture, and it tells the
    // read-back where to read.
    const std::uint32_t picture = draw_native_snapshot(config, layout, vertices, draws, sink);
    frame.gpu_execute_microseconds = microseconds_since(gpu_start);

    const auto readback_start = std::chrono::steady_clock::now();
    read_back_native_picture(config, picture, frame.rgba);
    flip_rows_top_down(frame.rgba, config);
    count_coverage_and_digest(frame, config);
    frame.readback_microseconds = microseconds_since(readback_start);
    frame.render_microseconds = microseconds_since(render_start);
    // Leaves the default framebuffer bound after the read-back.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return frame;
}

std::uint32_t Native3dOpenGlBackend::Impl::draw_native_snapshot(const Native3dNativeRenderConfig& config,
                                                                const NativePresentationLayout& layout,
                                                                const std::vector<NativeRasterVertex>& vertices,
                                                                const std::vector<NativeDraw>& draws,
                                                                Native3dPaintOrderDiagnostics* sink) {
    // The sink records the draws before the upload, as assembled on the CPU.
    if (sink != nullptr) native_record_prepared_draws(*sink, vertices, draws);
    const std::uint32_t buffer = storage_buffers[kGlVertexBuffer];
    // An empty vertex list uploads with a null pointer and zero bytes.
    upload(buffer, vertices.empty() ? nullptr : vertices.data(), vertices.size() * sizeof(NativeRasterVertex));
    // Binding 0 is the NativeVertices buffer that the vertex shader indexes by gl_VertexID.
    gl.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
    begin_native_layer_draw(config, layout);
    // Each nonzero config byte becomes a true flag for the draw.
    draw_native_geometry(draws, config.draw_distance_maximum != 0, config.draw_distance_balanced_or_detail != 0,
                         config.draw_distance_extended != 0, config.disable_exact_detail_fill_overlay != 0, sink);
    // The multisampled layer is resolved only when more than one sample was asked for.
    if (config.msaa_samples > 1) resolve_native_layer(config);
    std::uint32_t picture = render_post_aa(config, native_color_texture);
    // Post AA and temporal stability may each return a different texture than they were given.
    picture = render_temporal_stability(config, picture);
    // glFinish makes gpu_execute_microseconds include GPU completion, not just command submission.
    gl.glFinish();
    return picture;
}

void Native3dOpenGlBackend::Impl::read_back_native_picture(const Native3dNativeRenderConfig& config,
                                                           std::uint32_t picture, std::vector<std::uint8_t>& rgba) {
    // The output is resized to width x height x 4 bytes and zeroed before glReadPixels fills it.
    const std::size_t row_bytes = std::size_t{config.width} * 4;
    rgba.assign(row_bytes * config.height, 0);
    // The native colour texture is read through the resolve framebuffer; any other picture is
    // first attached to the read-back framebuffer.
    if (picture == native_color_texture) {
        gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, resolve_framebuffer);
    } else {
        gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, readback_framebuffer);
        gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, picture, 0);
    }
    gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
    // glReadPixels returns rows bottom-up, which is why render_native_scene flips them afterwards.
    gl.glReadPixels(0, 0, static_cast<GLsizei>(config.width), static_cast<GLsizei>(config.height), GL_RGBA,
                    GL_UNSIGNED_BYTE, rgba.data());
}

// Forwards to the implementation object.
Native3dGpuFrame Native3dOpenGlBackend::render_scene(std::span<const Native3dScenePrimitive> primitives) {
    return impl_->render_scene(primitives);
}

// Forwards to the implementation, which may throw for a wrong palette size or a collapsed
// viewport.
Native3dNativeFrame Native3dOpenGlBackend::render_native_scene(std::span<const Native3dScenePrimitive> primitives,
                                                               std::span<const std::uint16_t> cram,
                                                               const Native3dNativeRenderConfig& config) {
    return impl_->render_native_scene(primitives, cram, config);
}

}  // namespace tolmo
