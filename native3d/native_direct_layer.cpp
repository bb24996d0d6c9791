/*
 * Prepares the native 3D layer on the CPU: per-primitive products (face normals, fill-edge
 * overrides and overlays, smooth and curved normals, painter depth groups, subdivision positions)
 * are built, then each primitive is assembled into raster vertices and draws. Work may be spread
 * over a `ParallelFor` pool: product tasks by stride, fill chunks and assembly chunks by an atomic
 * counter, with chunk outputs joined through prefix sums. A paint-order diagnostics sink is reset,
 * filled with the layout and the final draws, and forces serial assembly.
 * `NativeDirectLayerPrefetch` runs a preparation on an async task and hands it to `take` only when
 * the primitive pointer and count, the CRAM pointer and the compared config fields match;
 * otherwise the layer is prepared on the calling thread.
 */
#include "native3d/native_direct_layer.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "native3d/geometry/native_fill_edge.hpp"
#include "native3d/geometry/native_normals.hpp"
#include "native3d/geometry/native_painter_groups.hpp"
#include "native3d/geometry/native_subdivision.hpp"
#include "native3d/native_paint_order.hpp"
#include "native3d/native_primitive_assembly.hpp"

namespace tolmo {

// Half the hardware threads, kept within 1 to 8: 0 or 1 gives 1, 6 gives 3, 32 gives 8.
std::uint64_t native_append_participants(std::uint64_t hardware_threads) {
    return std::clamp<std::uint64_t>(hardware_threads / 2, 1, 8);
}

// Resets the sink for one preparation: a copy of the primitives, one pipeline record each carrying
// its own index, and no prepared draws or events.
void native_reset_paint_order_sink(Native3dPaintOrderDiagnostics& sink,
                                   std::span<const Native3dScenePrimitive> primitives) {
    sink.scene_primitives.assign(primitives.begin(), primitives.end());
    sink.pipeline_primitives.assign(primitives.size(), {});
    for (std::size_t i = 0; i < primitives.size(); ++i) sink.pipeline_primitives[i].index = i;
    sink.prepared_draws.clear();
    sink.draw_events.clear();
}

// One record per draw, numbered by its position. `first_vertex` is read as an index into the whole
// vertex array, so this must run after chunk draws have been rebased.
void native_record_prepared_draws(Native3dPaintOrderDiagnostics& sink, const std::vector<NativeRasterVertex>& vertices,
                                  const std::vector<NativeDraw>& draws) {
    sink.prepared_draws.reserve(draws.size());
    for (std::size_t q = 0; q < draws.size(); ++q) {
        const NativeDraw& draw = draws[q];
        Native3dPaintOrderPreparedDraw record;
        record.primitive_index = draw.primitive_index;
        record.draw_index = q;
        record.fan = draw.mode == kNativeDrawTriangleFan;
        record.vertices.reserve(draw.vertex_count);
        for (std::uint32_t k = 0; k < draw.vertex_count; ++k) {
            const NativeRasterVertex& v = vertices[static_cast<std::size_t>(draw.first_vertex) + k];
            record.vertices.push_back({v.view_x, v.view_y, v.projection_scale, v.center_x, v.center_y, v.projected_x,
                                       v.projected_y, v.use_subpixel, v.screen_center_x, v.screen_center_y,
                                       v.depth_ndc});
        }
        sink.prepared_draws.push_back(std::move(record));
    }
}

namespace {

// The per-call products, indexed by primitive.
struct PreparationProducts {
    std::vector<NativeVertexPositionOverrides> overrides;
    std::vector<std::uint8_t> fill_edge_overlay;
    std::vector<std::uint8_t> detail_fill_overlay;
    std::vector<std::uint32_t> fill_painter_slots;
    // Filled only when surface microdetail is on; otherwise the fill-edge pass is given null for
    // it.
    std::vector<const Native3dScenePrimitive*> fill_partners;
    // Built only with the maximum draw distance, as the last work item after the fill chunks.
    std::vector<std::uint64_t> painter_depth_groups;
    std::vector<NativeNormal> face_normals;
    std::vector<NativeVertexNormals> smooth_normals;
    std::vector<NativeVertexNormals> curved_normals;
    std::vector<SubdivisionPrimitivePositions> subdivision_positions;
};

// Curved-surface values 1 to 4 become the smooth-geometry mode of the same number; any other value
// is off, so 2 gives mode 2 and 5 gives off.
Native3dSmoothGeometryMode curved_normal_mode(Native3dCurvedSurfacesMode mode) {
    const auto value = static_cast<std::uint8_t>(mode);
    return value >= 1 && value <= 4 ? static_cast<Native3dSmoothGeometryMode>(value) : Native3dSmoothGeometryMode::off;
}

// Tasks 1 and 2 of the products; task 0, the fill-edge pass, runs in steps (below).
void run_normal_product(std::uint64_t task, std::span<const Native3dScenePrimitive> primitives,
                        const Native3dNativeRenderConfig& config, PreparationProducts& products) {
    // Task 1 builds the smooth normals; any other task (only 2 reaches here) builds the curved
    // ones. Both read the face normals, which must exist before the tasks start.
    if (task == 1) {
        products.smooth_normals = build_smooth_geometry_normals(primitives, config.smooth_geometry,
                                                                config.smooth_geometry_detailed, products.face_normals);
        return;
    }
    const Native3dSmoothGeometryDetailed detail{config.curved_surfaces_detailed.target_mask, 10, 4};
    products.curved_normals = build_smooth_geometry_normals(primitives, curved_normal_mode(config.curved_surfaces),
                                                            detail, products.face_normals);
}

// The three products. The fill-edge pass, the costliest, is split: its serial steps run as task 0
// beside the two normal products, then its fills are matched in chunks (and the painter depth
// groups made) on every participant, and its outputs completed on the calling thread. Small scenes
// and scenes without normal products skip the pool where waking it would cost more than it saves.
void run_products(std::span<const Native3dScenePrimitive> primitives, const Native3dNativeRenderConfig& config,
                  PreparationProducts& products, const NativePreparationOptions& options, ParallelFor* pool,
                  std::uint64_t pool_participants) {
    // One participant per `kNativeAssemblyPrimitivesPerParticipant` primitives, rounded up and
    // capped by the pool. With no primitives this is 0, so every step below runs on the calling
    // thread.
    const std::uint64_t n = primitives.size();
    const std::uint64_t wanted =
        (n + kNativeAssemblyPrimitivesPerParticipant - 1) / kNativeAssemblyPrimitivesPerParticipant;
    const std::uint64_t participants = std::min(wanted, pool_participants);
    const bool normals = config.smooth_geometry != Native3dSmoothGeometryMode::off ||
                         curved_normal_mode(config.curved_surfaces) != Native3dSmoothGeometryMode::off;

    // Built inside task 0 on whichever thread runs it, and read only after those tasks end. Task 0
    // always runs: the serial loop and participant 0 both start at index 0.
    std::optional<NativeFillEdgeSteps> fill_edge;
    const auto task = [&](std::uint64_t index) {
        if (options.before_step) options.before_step(static_cast<NativePreparationStep>(index), index);
        if (index == 0) {
            fill_edge.emplace(primitives, &products.fill_edge_overlay, &products.fill_painter_slots,
                              config.surface_microdetail != 0 ? &products.fill_partners : nullptr,
                              &products.detail_fill_overlay);
        } else {
            run_normal_product(index, primitives, config, products);
        }
    };
    // Without normal products all three tasks run on the calling thread, whatever the pool offers.
    const std::uint64_t task_participants = normals ? std::min<std::uint64_t>(participants, 3) : 1;
    if (task_participants <= 1) {
        for (std::uint64_t index = 0; index < 3; ++index) task(index);
    } else {
        // Tasks go by stride: with two participants, participant 0 runs tasks 0 and 2 and
        // participant 1 runs task 1.
        pool->run(task_participants, [&](std::uint64_t participant) {
            for (std::uint64_t index = participant; index < 3; index += task_participants) task(index);
        });
    }

    // The fill chunks, then (with the maximum draw distance) the painter depth groups, which read
    // only the painter slots the serial steps settled.
    const std::uint64_t chunks = fill_edge->fill_chunks();
    const bool groups = config.draw_distance_maximum != 0;
    const std::uint64_t items = chunks + (groups ? 1 : 0);
    const auto item = [&](std::uint64_t j) {
        if (j < chunks) {
            fill_edge->run_fill_chunk(j);
        } else {
            products.painter_depth_groups = build_native_painter_depth_groups(primitives, products.fill_painter_slots);
        }
    };
    const std::uint64_t item_participants = std::min(participants, items);
    if (item_participants <= 1) {
        for (std::uint64_t j = 0; j < items; ++j) item(j);
    } else {
        // Each increment hands out a distinct item, so every chunk runs once whichever participant
        // takes it; a participant stops once the counter passes the last item.
        std::atomic<std::uint64_t> counter{0};
        pool->run(item_participants, [&](std::uint64_t) {
            for (std::uint64_t j = counter++; j < items; j = counter++) item(j);
        });
    }
    // Completed on the calling thread after every fill chunk has run.
    products.overrides = fill_edge->finish();
}

// Chunk outputs and their prefix sums; kept between preparations so that a warm frame allocates
// only its result.
struct AssemblyScratch {
    std::vector<std::vector<NativeRasterVertex>> chunk_vertices;
    std::vector<std::vector<NativeDraw>> chunk_draws;
    // Chunks plus one entries: entry j is where chunk j starts in the result and the last is the
    // total.
    std::vector<std::uint64_t> vertex_offsets;
    std::vector<std::uint64_t> draw_offsets;
};

AssemblyScratch& assembly_scratch() {
    // A single function-local scratch, built on first call; its vectors keep their capacity from
    // one preparation to the next.
    static AssemblyScratch scratch;
    return scratch;
}

}  // namespace

NativePreparedDirectLayer prepare_native_direct_layer(std::span<const Native3dScenePrimitive> primitives,
                                                      std::span<const std::uint16_t> cram,
                                                      const Native3dNativeRenderConfig& config,
                                                      const NativePreparationOptions& options) {
    // Exactly 256 CRAM entries are required; any other count throws before the sink or result is
    // touched.
    if (cram.size() != 256) throw std::runtime_error("Native3D direct raster requires 256 CRAM entries");
    Native3dPaintOrderDiagnostics* sink = config.paint_order_diagnostics;
    if (sink != nullptr) native_reset_paint_order_sink(*sink, primitives);

    NativePreparedDirectLayer result;
    result.layout = native_presentation_layout(config);
    if (sink != nullptr) {
        sink->output_width = config.width;
        sink->output_height = config.height;
        sink->viewport = {result.layout.viewport_x, result.layout.viewport_y, result.layout.viewport_width,
                          result.layout.viewport_height};
        sink->horizontal_ndc_scale = result.layout.horizontal_ndc_scale;
    }
    const std::uint64_t n = primitives.size();
    // Only a reservation of four vertices and one draw per primitive; the real sizes come from
    // assembly.
    result.vertices.reserve(n * 4);
    result.draws.reserve(n);

    ParallelFor* pool = options.pool;
    // The caller plus every worker at most, at least 1; without a pool the caller works alone.
    const std::uint64_t pool_participants =
        pool == nullptr ? 1 : std::clamp<std::uint64_t>(options.participants, 1, pool->worker_count() + 1);

    const bool crossing = native_camera_attached_player_shell(primitives);
    PreparationProducts products;
    // Face normals are built only when a normal product will read them, and before those products
    // start.
    if (config.smooth_geometry != Native3dSmoothGeometryMode::off ||
        config.curved_surfaces != Native3dCurvedSurfacesMode::off)
        products.face_normals = build_native_face_normals(primitives);

    run_products(primitives, config, products, options, pool, pool_participants);
    products.subdivision_positions = build_subdivision_surface_positions(primitives, config.subdivision_surface,
                                                                         config.subdivision_surface_detailed);

    NativeAssemblyContext context;
    context.primitives = primitives;
    context.cram = cram;
    context.layout = result.layout;
    context.config = &config;
    context.fill_edge_overrides = products.overrides;
    context.fill_edge_overlay = products.fill_edge_overlay;
    context.detail_fill_overlay = products.detail_fill_overlay;
    context.fill_painter_slots = products.fill_painter_slots;
    context.fill_partners = products.fill_partners;
    context.painter_depth_groups = products.painter_depth_groups;
    context.face_normals = products.face_normals;
    context.smooth_normals = products.smooth_normals;
    context.curved_normals = products.curved_normals;
    context.subdivision_positions = products.subdivision_positions;
    context.player_near_plane_crossing = crossing;
    context.sink = sink;

    const std::uint64_t wanted =
        (n + kNativeAssemblyPrimitivesPerParticipant - 1) / kNativeAssemblyPrimitivesPerParticipant;
    const std::uint64_t p = std::min(wanted, pool_participants);
    NativePreparationReport report;
    // A sink or a single participant assembles every primitive in one call on the calling thread,
    // so the report keeps its defaults.
    if (sink != nullptr || p <= 1) {
        if (n > 0 && options.before_step) options.before_step(NativePreparationStep::assembly_chunk, 0);
        append_primitive_range(context, 0, n, result.vertices, result.draws);
    } else {
        AssemblyScratch& scratch = assembly_scratch();
        // Chunks of `kNativeAssemblyChunk` primitives, rounded up.
        const std::uint64_t chunks = (n + kNativeAssemblyChunk - 1) / kNativeAssemblyChunk;
        scratch.chunk_vertices.resize(chunks);
        scratch.chunk_draws.resize(chunks);
        std::atomic<std::uint64_t> counter{0};
        pool->run(p, [&](std::uint64_t) {
            for (std::uint64_t j = counter++; j < chunks; j = counter++) {
                auto& vertices = scratch.chunk_vertices[j];
                auto& draws = scratch.chunk_draws[j];
                // Cleared, not freed, so a warm frame reuses the capacity from earlier frames.
                vertices.clear();
                draws.clear();
                if (options.before_step) options.before_step(NativePreparationStep::assembly_chunk, j);
                const std::uint64_t first = j * kNativeAssemblyChunk;
                append_primitive_range(context, first, std::min(n, first + kNativeAssemblyChunk), vertices, draws);
            }
        });
        // Prefix sums: chunks of 3, 5 and 2 vertices give offsets 0, 3, 8 and 10, and the result
        // is resized to 10.
        scratch.vertex_offsets.assign(chunks + 1, 0);
        scratch.draw_offsets.assign(chunks + 1, 0);
        for (std::uint64_t j = 0; j < chunks; ++j) {
            scratch.vertex_offsets[j + 1] = scratch.vertex_offsets[j] + scratch.chunk_vertices[j].size();
            scratch.draw_offsets[j + 1] = scratch.draw_offsets[j] + scratch.chunk_draws[j].size();
        }
        result.vertices.resize(scratch.vertex_offsets[chunks]);
        result.draws.resize(scratch.draw_offsets[chunks]);
        // Reset so the copy pass hands out the chunks again from 0.
        counter = 0;
        pool->run(p, [&](std::uint64_t) {
            for (std::uint64_t j = counter++; j < chunks; j = counter++) {
                const auto& vertices = scratch.chunk_vertices[j];
                const auto& draws = scratch.chunk_draws[j];
                std::copy(vertices.begin(), vertices.end(),
                          result.vertices.begin() + static_cast<std::ptrdiff_t>(scratch.vertex_offsets[j]));
                // A chunk's `first_vertex` counts from its own start; adding the offset makes it
                // global. A draw starting at 2 in a chunk at offset 3 becomes 5.
                const auto base = static_cast<std::int32_t>(scratch.vertex_offsets[j]);
                // Each chunk writes its own disjoint range of the result, so the copies never
                // overlap.
                NativeDraw* out = result.draws.data() + scratch.draw_offsets[j];
                for (const NativeDraw& draw : draws) {
                    *out = draw;
                    out->first_vertex += base;
                    ++out;
                }
            }
        });
        report.assembly_participants = p;
        report.chunks = chunks;
        // For n = 10 and a chunk of 4 there are 3 chunks and the last holds 10 - 8 = 2 primitives.
        report.last_chunk_primitives = n - (chunks - 1) * kNativeAssemblyChunk;
    }
    // The report is written on both paths, so a serial preparation leaves the defaults.
    if (options.report != nullptr) *options.report = report;

    // Recorded after assembly, with the final global vertex indexes.
    if (sink != nullptr) native_record_prepared_draws(*sink, result.vertices, result.draws);
    return result;
}

// A present with a sink never uses a prefetch. Fields not compared here, such as `aa_mode` or
// `ao_preset`, may differ and the prefetched layer is still used.
bool native_prefetch_config_matches(const Native3dNativeRenderConfig& prefetched,
                                    const Native3dNativeRenderConfig& present) {
    return present.paint_order_diagnostics == nullptr && present.width == prefetched.width &&
           present.height == prefetched.height && present.aspect == prefetched.aspect &&
           present.draw_distance_maximum == prefetched.draw_distance_maximum &&
           present.surface_microdetail == prefetched.surface_microdetail &&
           present.smooth_geometry == prefetched.smooth_geometry &&
           present.adaptive_tessellation == prefetched.adaptive_tessellation &&
           present.curved_surfaces == prefetched.curved_surfaces &&
           present.subdivision_surface == prefetched.subdivision_surface &&
           present.smooth_geometry_detailed == prefetched.smooth_geometry_detailed &&
           present.adaptive_tessellation_detailed == prefetched.adaptive_tessellation_detailed &&
           present.curved_surfaces_detailed == prefetched.curved_surfaces_detailed &&
           present.subdivision_surface_detailed == prefetched.subdivision_surface_detailed;
}

NativeDirectLayerPrefetch::NativeDirectLayerPrefetch(Prepare prepare) : prepare_(std::move(prepare)) {}

// Waits for a running preparation, so the task never outlives its slot.
NativeDirectLayerPrefetch::~NativeDirectLayerPrefetch() {
    drop();
}

// Waits for the task to end, then discards its result or its exception.
void NativeDirectLayerPrefetch::drop() {
    if (!prefetched_layer.valid()) return;
    prefetched_layer.wait();
    prefetched_layer = {};
}

void NativeDirectLayerPrefetch::prefetch(std::span<const Native3dScenePrimitive> primitives,
                                         std::span<const std::uint16_t> cram,
                                         const Native3dNativeRenderConfig& config) {
    // A new prefetch first waits out and discards the previous one.
    drop();
    // With a sink the preparation fills diagnostics that belong to the present's own call, so
    // nothing is prefetched.
    if (config.paint_order_diagnostics != nullptr) return;
    // Only the pointers and count are kept for matching; the task reads the memory they point at,
    // which must stay valid until the task is taken or dropped.
    prefetch_primitives = primitives.data();
    prefetch_primitive_count = primitives.size();
    prefetch_cram = cram.data();
    prefetch_config = config;
    // The config is copied into the task; `std::launch::async` runs it on a thread of its own.
    prefetched_layer = std::async(std::launch::async, [prepare = prepare_, primitives, cram, config] {
        return prepare(primitives, cram, config);
    });
}

bool NativeDirectLayerPrefetch::matches(std::span<const Native3dScenePrimitive> primitives,
                                        std::span<const std::uint16_t> cram,
                                        const Native3dNativeRenderConfig& config) const {
    return primitives.data() == prefetch_primitives && primitives.size() == prefetch_primitive_count &&
           cram.data() == prefetch_cram && native_prefetch_config_matches(prefetch_config, config);
}

NativePreparedDirectLayer NativeDirectLayerPrefetch::take(std::span<const Native3dScenePrimitive> primitives,
                                                          std::span<const std::uint16_t> cram,
                                                          const Native3dNativeRenderConfig& config) {
    // A future is valid only while a prefetch is outstanding.
    if (prefetched_layer.valid()) {
        if (matches(primitives, cram, config)) {
            // get() empties the future whether it returns or rethrows.
            return prefetched_layer.get();
        }
        // A mismatched prefetch is waited out and thrown away before preparing afresh.
        drop();
    }
    // Without a usable prefetch the layer is prepared on the calling thread.
    return prepare_(primitives, cram, config);
}

}  // namespace tolmo
