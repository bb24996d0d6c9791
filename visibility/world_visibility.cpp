/*
 * Adds to the frame the course polygons of the retail world catalog, culled as the game would cull
 * them. extend_world_visibility_scene finds the one course whose models the live track batches
 * come from and takes that batch's matrix, with a perspective numerator checked against the live
 * vertices. It then runs one job per course model on a worker pool; each job transforms the model,
 * culls its polygons and turns the survivors into supplemental primitives. The outputs are merged
 * in course order and the frame is rebuilt with the supplements first. In maximum mode the catalog
 * polygons replace the live track polygons they reproduce and take over their painter order. In
 * the other modes supplements that duplicate a live polygon are dropped, and the rest are sorted
 * from far to near.
 */
#include "visibility/world_visibility.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/parallel_for.hpp"
#include "retail/retail_material.hpp"
#include "visibility/course_detail_lifts.hpp"
#include "visibility/world_catalog_caches.hpp"

namespace tolmo {
namespace {

using SourceClass = Native3dRenderBridge::SourceClass;
using KeySet = std::unordered_set<PrimitiveSourceKey, PrimitiveSourceKeyHash>;

// Shift passed to sh2_transform_model_vertex and recorded as every supplemental vertex's
// loader_shift.
constexpr std::int32_t kModelShift = 11;
// In extended mode a polygon whose nearest vertex depth is beyond this is culled; in every mode it
// decides extended_range_eligible.
constexpr std::int32_t kFarLimit = 0x0FF00000;
// Backface testing needs every vertex deeper than this; near_clipped_sort_key uses it as the depth
// where an edge crosses.
constexpr std::int32_t kNearDepth = 0x7000;
// Opcode bit; only polygons with it set are tested for backfaces.
constexpr std::uint8_t kOneSided = 0x10;
// In detail mode a quad with opcode 0 and this attribute is marked as thin coverage without
// needing a lift.
constexpr std::uint16_t kThinAttribute = 0x2000;
// Tags XORed into the batch and primitive ids of supplements.
constexpr std::uint64_t kBatchTag = 0x4452564953494249ull;
constexpr std::uint64_t kPrimitiveTag = 0x4452444953540000ull;

// One bucket per key in the live index. The first three fields describe live polygons with this
// full key; first_alias and last_alias are the head and tail of the node list for polygons that
// have this key once one vertex is left out.
struct RetailLiveLookupBucket {
    // -1 once two live polygons with this key disagree on painter order, or when only alias nodes
    // use the bucket.
    std::int32_t painter_order = -1;
    // 0 once two live polygons with this key disagree on id.
    std::uint64_t primitive_id = 0;
    bool seen = false;
    std::int32_t first_alias = -1;
    std::int32_t last_alias = -1;
};

// A node in the singly linked alias list of a bucket. `next` indexes retail_live_alias_nodes, and
// -1 ends the list. `primitive` points into frame.primitives, so it is valid only until
// rebuild_frame_primitives replaces that vector.
struct RetailLiveAliasNode {
    const Native3dScenePrimitive* primitive = nullptr;
    std::uint8_t omitted_vertex = 0;
    std::int32_t next = -1;
};

using RetailLiveIndex = std::unordered_map<PrimitiveSourceKey, RetailLiveLookupBucket, PrimitiveSourceKeyHash>;

// sort_key is set and used only outside maximum mode.
struct SupplementalPrimitive {
    Native3dScenePrimitive primitive;
    std::int64_t sort_key = 0;
};

// One slot per course model, written only by the job that claimed that position. emitted_keys is
// filled only in maximum mode.
struct AssetVisibilityOutput {
    WorldVisibilityStats stats;
    std::vector<SupplementalPrimitive> supplements;
    std::vector<PrimitiveSourceKey> emitted_keys;
    bool contributed = false;
};

// track_batches counts every batch with origin 1; matched_batches counts those that fall inside
// one of the course's models.
struct CourseCoverage {
    std::unordered_set<std::uint32_t> matched_roots;
    std::uint32_t track_batches = 0;
    std::uint32_t matched_batches = 0;
    const Native3dRenderBridge::TransformBatch* first_match = nullptr;
    bool matrix_disagreement = false;
};

// The half-open range of vertex source addresses of one model: [root + 4, root + 4 + 6 × vertex
// count).
struct CourseAssetAddressRange {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint16_t asset_index = 0;
    const RetailModelAsset* asset = nullptr;
};

// These belong to the thread that calls extend_world_visibility_scene. Workers reach them through
// references in the job, not through their own thread_local copies, which stay empty.
thread_local RetailLiveIndex retail_live_index;
thread_local std::vector<RetailLiveAliasNode> retail_live_alias_nodes;
// Kept between frames so the per-model vectors keep their capacity.
thread_local std::vector<AssetVisibilityOutput> thread_asset_outputs;

// 0 means the participant count is chosen from the amount of work; any other value is used as it
// stands.
std::atomic<std::uint32_t> forced_participants{0};

// The live polygons the maximum-mode index and the ambiguity set consider: polygons the game drew
// as track world, presentable, and triangles or quads.
bool is_track_live(const Native3dScenePrimitive& p) {
    return !p.presentation_supplemental && p.source_class == SourceClass::track_world &&
           native3d_presentable_primitive(p) && (p.vertex_count == 3 || p.vertex_count == 4);
}

// Only batches with origin 1 are counted. A batch matches a model when its source_begin lies in
// that model's vertex address range. It is counted once, for the first model that holds it,
// because of the break. The bounds are computed in 64 bits so that root + 4 + 6 × count cannot
// wrap.
CourseCoverage retail_catalog_coverage(const RetailWorldCatalog& catalog,
                                       std::span<const Native3dRenderBridge::TransformBatch> batches,
                                       const RetailWorldCourseCatalog& course) {
    CourseCoverage coverage;
    coverage.matched_roots.reserve(course.asset_indices.size());
    for (const Native3dRenderBridge::TransformBatch& batch : batches) {
        if (batch.origin != 1) continue;
        ++coverage.track_batches;
        for (const std::uint16_t index : course.asset_indices) {
            const RetailModelAsset* asset = catalog.asset(index);
            if (asset == nullptr) continue;
            const std::uint64_t begin = std::uint64_t(asset->root) + 4;
            const std::uint64_t end = begin + 6 * std::uint64_t(asset->vertices.size());
            if (batch.source_begin < begin || batch.source_begin >= end) continue;
            ++coverage.matched_batches;
            coverage.matched_roots.insert(asset->root);
            if (coverage.first_match == nullptr) {
                coverage.first_match = &batch;
            } else if (batch.matrix != coverage.first_match->matrix) {
                // Any matched batch whose matrix differs from the first match's matrix
                // disqualifies the frame.
                coverage.matrix_disagreement = true;
            }
            break;
        }
    }
    return coverage;
}

// Each usable vertex with depth z and scale s gives the interval [s·z, s·z + z − 1]. The evidence
// keeps the intersection of these intervals: the largest low and the smallest high. Example: z =
// 0x100 and s = 0x200 give [0x20000, 0x200FF].
RetailLiveProjectionEvidence sweep_evidence(const Native3dSceneFrame& frame, bool track_only) {
    RetailLiveProjectionEvidence e;
    e.low = 0;
    e.high = 0x7FFFFFFFFFFFFFFFll;
    for (const Native3dScenePrimitive& p : frame.primitives) {
        if (p.presentation_supplemental || !p.fully_correlated_3d || !native3d_presentable_primitive(p)) continue;
        if (track_only && p.source_class != SourceClass::track_world) continue;
        const std::size_t n = std::min<std::size_t>(p.vertex_count, 4);
        for (std::size_t j = 0; j < n; ++j) {
            const Native3dSceneVertex& v = p.vertices[j];
            // Only correlated, unambiguous vertices with positive depth and scale count; any other
            // vertex would give an empty or negative interval.
            if (!v.correlated || v.ambiguous || v.view_z <= 0 || v.projection_scale <= 0) continue;
            const std::uint64_t z = std::uint64_t(v.view_z);
            const std::uint64_t s = std::uint64_t(v.projection_scale);
            const auto low = std::int64_t(s * z);
            const auto high = std::int64_t(s * z + z - 1);
            if (low > e.low) e.low = low;
            if (high < e.high) e.high = high;
            ++e.vertices;
        }
    }
    return e;
}

// Created on the first call with the usable processor count clamped to 2..8, minus one, so the
// pool has 1 to 7 workers.
ParallelFor& visibility_workers() {
    static ParallelFor pool([] { return std::clamp<std::uint64_t>(usable_processor_count(), 2, 8) - 1; }());
    return pool;
}

// A pool of a forced size for the participant override; rebuilt when the size changes.
ParallelFor& forced_workers(std::uint32_t participants) {
    static std::unique_ptr<ParallelFor> pool;
    // participants is at least 2 here, because the only caller uses the pool only when
    // participants is not 1.
    if (!pool || pool->worker_count() + 1 != participants) {
        pool.reset();
        pool = std::make_unique<ParallelFor>(participants - 1);
    }
    return *pool;
}

// Pixel coordinate from a 16.16 view coordinate and scale: view × scale / 2^32 plus the centre.
// View 0x10000 with scale 0x10000 gives centre + 1.
double screen_coordinate(std::int16_t center, std::int32_t view, std::int32_t scale) {
    return double(center) + double(view) * double(scale) * (1.0 / 4294967296.0);
}

}  // namespace

RetailLiveProjectionEvidence retail_live_projection_evidence(const Native3dSceneFrame& frame) {
    // Track-world vertices are tried first; all classes are used only when fewer than 8 track
    // vertices qualify.
    RetailLiveProjectionEvidence e = sweep_evidence(frame, true);
    if (e.vertices < 8) e = sweep_evidence(frame, false);
    // Valid needs at least 8 vertices, a positive low and a non-empty intersection.
    e.valid = e.vertices >= 8 && e.low > 0 && e.low <= e.high;
    return e;
}

std::int64_t retail_live_perspective_numerator(const Native3dSceneFrame& frame, std::int64_t default_numerator) {
    const RetailLiveProjectionEvidence e = retail_live_projection_evidence(frame);
    // Replaced only when the default lies outside the interval. Example: low 1000, high 1100 and
    // default 900 give 1050.
    if (e.valid && (default_numerator < e.low || default_numerator > e.high)) return e.low + (e.high - e.low) / 2;
    return default_numerator;
}

// Walks the polygon's edges. Each edge that crosses the near depth adds a point at kNearDepth, and
// each vertex at or beyond it adds its own depth. With more than two points the mean of these
// points is returned, otherwise the plain mean of all depths. Example: depths {0x8000, 0x6000,
// 0x9000} give points 0x8000, 0x7000, 0x7000, 0x9000 and key 0x7C00.
std::int64_t near_clipped_sort_key(std::span<const std::int32_t> depths) {
    const std::size_t n = depths.size();
    if (n == 0) return 0;
    std::int64_t sum = 0, points = 0, plain = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t prev = (j + n - 1) % n;
        const bool front = depths[j] > kNearDepth - 1;
        if (front != (depths[prev] > kNearDepth - 1)) {
            sum += kNearDepth;
            ++points;
        }
        if (front) {
            sum += depths[j];
            ++points;
        }
        plain += depths[j];
    }
    return points > 2 ? sum / points : plain / std::int64_t(n);
}

void set_world_visibility_participants(std::uint32_t participants) {
    // 0 returns to automatic selection.
    forced_participants.store(participants);
}

std::uint32_t world_visibility_job_participants(std::uint64_t work) {
    // Work below the threshold runs on the calling thread alone.
    if (work < kWorldVisibilityParallelWork) return 1;
    return std::uint32_t(visibility_workers().worker_count() + 1);
}

namespace {

// The one course whose models the live track batches come from; nullptr when none or two claim them.
const RetailWorldCourseCatalog* find_live_course(const RetailWorldCatalog& catalog,
                                                 std::span<const Native3dRenderBridge::TransformBatch> batches,
                                                 CourseCoverage& coverage) {
    const RetailWorldCourseCatalog* course = nullptr;
    for (const RetailWorldCourseCatalog& candidate : catalog.courses) {
        CourseCoverage c = retail_catalog_coverage(catalog, batches, candidate);
        if (c.matched_batches == 0) continue;
        // Two courses claiming batches is treated like none at all, and coverage is then left as
        // the first claimant's.
        if (course != nullptr) return nullptr;  // two courses claim the live batches
        course = &candidate;
        coverage = std::move(c);
    }
    return course;
}

void record_course_coverage(const RetailWorldCourseCatalog& course, const CourseCoverage& coverage,
                            WorldVisibilityStats& stats) {
    // The course's directory offset is four bytes per course index.
    stats.retail_course_directory_offset = std::uint16_t(course.course_index * 4u);
    stats.retail_course_index = course.course_index;
    stats.catalog_models = std::uint32_t(course.asset_indices.size());
    stats.retail_track_batches = coverage.track_batches;
    stats.catalog_matched_batches = coverage.matched_batches;
    stats.retail_track_models = std::uint32_t(coverage.matched_roots.size());
}

// Counts every primitive with a valid key, of any class. Only presentable ones are inserted, so
// the handoff count is the number of distinct presentable keys.
void collect_live_keys(const Native3dSceneFrame& frame, WorldVisibilityStats& stats, KeySet& live_keys) {
    live_keys.reserve(frame.primitives.size());
    for (const Native3dScenePrimitive& p : frame.primitives) {
        const PrimitiveSourceKey key = primitive_key(p);
        if (!key.valid()) continue;
        ++stats.retail_catalog_primitives;
        if (native3d_presentable_primitive(p)) {
            live_keys.insert(key);
        } else {
            ++stats.retail_nonpresentable_catalog_primitives;
        }
    }
    stats.retail_handoff_primitives = std::uint32_t(live_keys.size());
}

// Indexes live track polygons by their full key and by each key that omits one vertex.
void index_live_track_polygons(const Native3dSceneFrame& frame) {
    const std::size_t live_count = frame.primitives.size();
    // Up to four alias nodes per primitive, one for each vertex of a quad.
    retail_live_index.reserve(live_count);
    retail_live_alias_nodes.reserve(4 * live_count);
    for (const Native3dScenePrimitive& p : frame.primitives) {
        if (!is_track_live(p)) continue;
        const PrimitiveSourceKey full = primitive_key(p);
        if (full.valid()) {
            // Full keys and alias keys share this map. Their layouts differ, so a triangle's full
            // key never lands in a quad alias's bucket.
            RetailLiveLookupBucket& bucket = retail_live_index[full];
            if (!bucket.seen) {
                bucket.seen = true;
                bucket.painter_order = std::int32_t(p.painter_order);
                bucket.primitive_id = p.primitive_id;
            } else {
                // Two live polygons with the same full key but a different painter order or id
                // leave -1 or 0, so neither is adopted later.
                if (bucket.painter_order != std::int32_t(p.painter_order)) bucket.painter_order = -1;
                if (bucket.primitive_id != p.primitive_id) bucket.primitive_id = 0;
            }
        }
        for (std::uint8_t v = 0; v < p.vertex_count; ++v) {
            const PrimitiveSourceKey alias = primitive_key_omitting_vertex(p, v);
            if (!alias.valid()) continue;
            RetailLiveLookupBucket& bucket = retail_live_index[alias];
            const auto node = std::int32_t(retail_live_alias_nodes.size());
            // Nodes are appended in frame order and linked tail to tail, so a walk from
            // first_alias visits them in painter order of the frame.
            retail_live_alias_nodes.push_back({&p, v, -1});
            if (bucket.last_alias == -1) {
                bucket.first_alias = node;
            } else {
                retail_live_alias_nodes[std::size_t(bucket.last_alias)].next = node;
            }
            bucket.last_alias = node;
        }
    }
}

// Track polygons with any ambiguous vertex. In non-maximum modes their keys do not suppress the
// matching catalog polygon.
void collect_ambiguous_keys(const Native3dSceneFrame& frame, KeySet& ambiguous_keys) {
    ambiguous_keys.reserve(frame.primitives.size());
    for (const Native3dScenePrimitive& p : frame.primitives) {
        if (!is_track_live(p)) continue;
        bool any = false;
        for (std::size_t j = 0; j < p.vertex_count; ++j) any = any || p.vertices[j].ambiguous;
        if (!any) continue;
        const PrimitiveSourceKey key = primitive_key(p);
        if (key.valid()) ambiguous_keys.insert(key);
    }
}

// The live track matrix, with the perspective numerator overridden when the live vertices contradict it.
RetailWorldProjectionPolicy live_projection_policy(const CourseCoverage& coverage, const Native3dSceneFrame& frame,
                                                   WorldVisibilityStats& stats) {
    RetailWorldProjectionPolicy policy = retail_world_projection_policy();
    // Requires first_match to be set; the caller has checked this before calling.
    for (std::size_t w = 0; w < 12; ++w) policy.matrix.words[w] = coverage.first_match->matrix[w];

    const RetailLiveProjectionEvidence evidence = retail_live_projection_evidence(frame);
    stats.live_projection_evidence_vertices = evidence.vertices;
    stats.live_projection_numerator = policy.perspective_numerator;
    // Same rule as retail_live_perspective_numerator, but here the override is recorded in the
    // stats.
    if (evidence.valid &&
        (policy.perspective_numerator < evidence.low || policy.perspective_numerator > evidence.high)) {
        stats.live_projection_default_compatible = false;
        stats.live_projection_override = true;
        policy.perspective_numerator = evidence.low + (evidence.high - evidence.low) / 2;
        stats.live_projection_numerator = policy.perspective_numerator;
    }
    return policy;
}

// Ranges sorted by begin, for the upper_bound search in is_seam_alias; assets missing from the
// catalog are skipped.
std::vector<CourseAssetAddressRange> course_address_ranges(const RetailWorldCatalog& catalog,
                                                           const RetailWorldCourseCatalog& course) {
    std::vector<CourseAssetAddressRange> ranges;
    for (const std::uint16_t index : course.asset_indices) {
        const RetailModelAsset* asset = catalog.asset(index);
        if (asset == nullptr) continue;
        ranges.push_back(
            {asset->root + 4u, asset->root + 4u + 6u * std::uint32_t(asset->vertices.size()), index, asset});
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const CourseAssetAddressRange& a, const CourseAssetAddressRange& b) { return a.begin < b.begin; });
    return ranges;
}

// Work is the course's vertex count plus polygon count. Fetching the keys also builds any key
// entry not yet ready, on this thread, before any worker reads it.
std::uint64_t course_visibility_work(const RetailWorldCatalog& catalog, const RetailWorldCourseCatalog& course) {
    std::uint64_t work = 0;
    for (const std::uint16_t index : course.asset_indices) {
        if (const RetailModelAsset* asset = catalog.asset(index)) {
            work += asset->vertices.size() + prepared_world_command_keys(catalog, index, *asset).size();
        }
    }
    return work;
}

// What every per-model job reads and the diagnostic key sets it fills.
struct AssetVisibilityJob {
    std::vector<AssetVisibilityOutput>& outputs;
    std::span<const std::uint16_t> models;
    const RetailWorldCatalog& catalog;
    const RetailWorldProjectionPolicy& policy;
    const RetailProjection& upright;
    bool diagnostics;
    bool maximum;
    bool extended;
    bool detail_mode;
    bool backface_enabled;
    KeySet& behind_keys;
    KeySet& far_keys;
    KeySet& backface_keys;
    KeySet& geometric_keys;
    const CourseDetailLiftTable* lifts;
    const KeySet& ambiguous_keys;
    const KeySet& live_keys;
    const Native3dSceneFrame& frame;
    RetailLiveIndex& live_index;
    std::vector<RetailLiveAliasNode>& live_nodes;
};

void transform_asset_vertices(const RetailWorldProjectionPolicy& policy, const RetailModelAsset& asset,
                              std::vector<Sh2ViewVertex>& transformed) {
    // One view vertex per model vertex; polygon indices are checked against this size before they
    // are used.
    transformed.resize(asset.vertices.size());
    for (std::size_t m = 0; m < asset.vertices.size(); ++m) {
        Sh2ViewVertex v = sh2_transform_model_vertex(policy.matrix, asset.vertices[m], kModelShift);
        v.scale = sh2_perspective_scale(v.depth, policy.perspective_numerator);
        transformed[m] = v;
    }
}

// Uses only the first three vertices. q is twice the signed screen area from the clamped upright
// projection, and q ≤ 0 counts as back-facing. Outside extended mode the area is also computed
// exactly from x/depth and y/depth, and the polygon is culled only when both agree it faces away.
// The two counters record the cases where they disagree. The caller guarantees every depth exceeds
// kNearDepth, so the divisions are by positive values.
bool backface_culled(const AssetVisibilityJob& job, AssetVisibilityOutput& out, const RetailModelPrimitive& polygon,
                     const std::vector<Sh2ViewVertex>& transformed) {
    std::int64_t sx[3], sy[3];
    double ex[3], ey[3];
    for (int j = 0; j < 3; ++j) {
        const Sh2ViewVertex& v = transformed[polygon.indices[std::size_t(j)]];
        const std::uint64_t packed = sh2_project_world_vertex_clamped(v, job.upright);
        // The low and high 16 bits of the packed result are read as signed pixel coordinates.
        sx[j] = std::int16_t(std::uint16_t(packed));
        sy[j] = std::int16_t(std::uint16_t(packed >> 16));
        ex[j] = double(v.x) / double(v.depth);
        ey[j] = double(v.y) / double(v.depth);
    }
    const std::int64_t q = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sy[1] - sy[0]) * (sx[2] - sx[0]);
    const bool integer_back = q <= 0;
    bool culled;
    if (job.extended) {
        culled = integer_back;
    } else {
        const double e = (ex[1] - ex[0]) * (ey[2] - ey[0]) - (ey[1] - ey[0]) * (ex[2] - ex[0]);
        const bool exact_front = e > 0.0;
        if (integer_back && exact_front) ++out.stats.backface_quantization_rescued_primitives;
        if (!integer_back && !exact_front) ++out.stats.backface_quantized_front_retained_primitives;
        culled = integer_back && !exact_front;
    }
    return culled;
}

// Behind-camera, far and backface culling; true when the polygon survives all three.
bool passes_geometric_culling(const AssetVisibilityJob& job, AssetVisibilityOutput& out,
                              const RetailModelPrimitive& polygon, const PrimitiveSourceKey& k,
                              const std::array<std::int32_t, 4>& z, int n, std::int32_t nearest,
                              const std::vector<Sh2ViewVertex>& transformed) {
    // Tests run in order behind, far, backface; the first failure decides which counter and
    // diagnostic set get the polygon.
    ++out.stats.catalog_primitives;
    // Behind only when every vertex depth is ≤ 0; a polygon that merely straddles the camera plane
    // goes on.
    bool behind = true;
    for (int j = 0; j < n; ++j) behind = behind && z[std::size_t(j)] <= 0;
    if (behind) {
        ++out.stats.behind_camera_primitives;
        if (job.diagnostics) job.behind_keys.insert(k);
        return false;
    }
    if (job.extended && nearest > kFarLimit) {
        ++out.stats.far_culled_primitives;
        if (job.diagnostics) job.far_keys.insert(k);
        return false;
    }
    bool all_deep = true;
    for (int j = 0; j < n; ++j) all_deep = all_deep && z[std::size_t(j)] > kNearDepth;
    if (job.backface_enabled && (polygon.opcode & kOneSided) != 0 && all_deep) {
        if (backface_culled(job, out, polygon, transformed)) {
            ++out.stats.backface_culled_primitives;
            if (job.diagnostics) job.backface_keys.insert(k);
            return false;
        }
    }
    ++out.stats.geometric_primitives;
    if (job.diagnostics) job.geometric_keys.insert(k);
    return true;
}

// Null when there is no table, the asset or polygon index is outside it, or the stored lift is the
// zero vector.
const std::array<float, 3>* detail_lift(const CourseDetailLiftTable* lifts, std::uint16_t asset_index, std::size_t c) {
    const std::array<float, 3>* lift = nullptr;
    if (lifts != nullptr && asset_index < lifts->size() && c < (*lifts)[asset_index].size()) {
        const std::array<float, 3>& entry = (*lifts)[asset_index][c];
        if (entry[0] != 0.0f || entry[1] != 0.0f || entry[2] != 0.0f) lift = &entry;
    }
    return lift;
}

void describe_catalog_primitive(const AssetVisibilityJob& job, Native3dScenePrimitive& p,
                                const RetailModelPrimitive& polygon, const PrimitiveSourceKey& k, std::uint32_t root,
                                int n, std::int32_t nearest, bool lift_present) {
    // 0xFFFFFFFF marks that no live painter order has been adopted yet; it is tested before trying
    // alias adoption.
    p.retail_live_painter_order = 0xFFFFFFFFu;
    p.model_root = root;
    p.builder_source = root;
    p.publication_index = 0xFFFFFFFFu;
    p.presentation_supplemental = true;
    p.fully_correlated_3d = true;
    p.source_class = SourceClass::track_world;
    // The origin tells catalog polygons from maximum mode apart from those of the other modes.
    p.origin = job.maximum ? Native3dPrimitiveOrigin::persistent_catalog : Native3dPrimitiveOrigin::extended_extra;
    if (job.maximum) {
        p.retail_catalog_thin_coverage = true;
    } else if (job.detail_mode) {
        // Detail mode only: triangles and quads with a non-zero opcode are thin coverage only when
        // they have a lift. Quads with opcode 0 also qualify through kThinAttribute. In extended
        // mode the field keeps its default.
        p.retail_catalog_thin_coverage =
            n == 3 || polygon.opcode != 0 ? lift_present : (polygon.attribute == kThinAttribute || lift_present);
    }
    p.presentation_flag = job.maximum && job.live_keys.contains(k);  // a twin of a polygon the game drew
    // The same bound as the extended-mode far cull: true when the nearest depth is ≤ kFarLimit.
    p.extended_range_eligible = nearest < kFarLimit + 1;
    p.control = polygon.opcode;
    p.attribute = polygon.attribute;
    p.palette = polygon.palette;
    // With material shading, the palette index is recomputed from the polygon's normal, the live
    // matrix and the light.
    if (polygon.has_normal && job.policy.material_shading) {
        const std::array<std::uint16_t, 3> words{std::uint16_t(polygon.normal[0]), std::uint16_t(polygon.normal[1]),
                                                 std::uint16_t(polygon.normal[2])};
        p.palette = sh2_material_palette_index(polygon.palette, job.policy.matrix, words, job.policy.light);
    }
    p.vertex_count = std::uint8_t(n);
    p.correlated_vertices = std::uint8_t(n);
    p.topology = std::uint8_t(n);
    p.presentation_center_x = std::int16_t(job.frame.presentation_center_x);
    p.presentation_center_y = std::int16_t(job.frame.presentation_center_y);
    p.presentation_center_derived = job.frame.presentation_center_derived;
    // Both ids come from the model root, and the primitive id also from the polygon's offset, so
    // they stay the same from frame to frame for the same polygon.
    p.batch_id = std::uint64_t(root) ^ kBatchTag;
    p.primitive_id = (std::uint64_t(root) << 8) ^ std::uint64_t(polygon.offset) ^ kPrimitiveTag;
}

// How far towards the camera a coincident detail polygon is lifted, from its model-space lift.
void set_coincident_detail_view_lift(const AssetVisibilityJob& job, Native3dScenePrimitive& p,
                                     const RetailModelPrimitive& polygon, const std::array<float, 3>* lift, int n,
                                     const std::vector<Sh2ViewVertex>& transformed) {
    // The lift is rotated by the matrix's 3×3 part and scaled by 1/32; lambda is its length. g is
    // the view-space centroid and gamma its distance from the camera. cosine is the absolute angle
    // cosine between the lift and the view ray. The result is the smaller of 1.5% of gamma and
    // |g_z/gamma| × lambda / cosine. Example: lambda 10, gamma 1000, cosine 1 and g_z = gamma give
    // min(15, 10) = 10.
    const RetailWorldProjectionPolicy& policy = job.policy;
    double v[3];
    for (int r = 0; r < 3; ++r) {
        v[r] =
            (double(policy.matrix.at(r, 0)) * double((*lift)[0]) + double(policy.matrix.at(r, 1)) * double((*lift)[1]) +
             double(policy.matrix.at(r, 2)) * double((*lift)[2])) *
            0.03125;
    }
    const double lambda = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    double g[3] = {0.0, 0.0, 0.0};
    for (int j = 0; j < n; ++j) {
        const Sh2ViewVertex& t = transformed[polygon.indices[std::size_t(j)]];
        g[0] += double(t.x);
        g[1] += double(t.y);
        g[2] += double(t.depth);
    }
    for (double& gi : g) gi /= double(n);
    const double gamma = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    if (lambda > 0.0 && gamma > 0.0) {
        const double cosine = std::fabs((v[0] / lambda) * (g[0] / gamma) + (v[1] / lambda) * (g[1] / gamma) +
                                        (v[2] / lambda) * (g[2] / gamma));
        // A lift nearly perpendicular to the view ray (cosine under 0.001) leaves the field unset,
        // which also avoids dividing by almost zero.
        if (!(cosine < 0.001)) {
            p.coincident_detail_view_lift = float(std::min(0.015 * gamma, std::fabs(g[2] / gamma) * lambda / cosine));
        }
    }
}

void fill_catalog_vertices(const AssetVisibilityJob& job, AssetVisibilityOutput& out, Native3dScenePrimitive& p,
                           const RetailModelPrimitive& polygon, const RetailModelAsset& asset, std::uint32_t root,
                           int n, const std::vector<Sh2ViewVertex>& transformed) {
    for (int j = 0; j < n; ++j) {
        const std::uint16_t m = polygon.indices[std::size_t(j)];
        const Sh2ViewVertex& t = transformed[m];
        Native3dSceneVertex& v = p.vertices[std::size_t(j)];
        v.x = asset.vertices[m].x;
        v.y = asset.vertices[m].y;
        v.z = asset.vertices[m].z;
        v.view_x = t.x;
        v.view_y = t.y;
        v.view_z = t.depth;
        v.projection_scale = t.scale;
        const std::uint64_t packed = sh2_project_vertex(t, job.policy.projection);
        // Screen coordinates relative to the centre (160, 112), which the caller has already
        // required of the frame; y grows upward.
        v.px = std::int16_t(std::uint16_t(std::uint16_t(packed) - 160u));
        v.py = std::int16_t(std::uint16_t(112u - std::uint16_t(packed >> 16)));
        v.origin = 1;
        v.loader_shift_valid = 1;
        v.loader_shift = kModelShift;
        v.batch_id = p.batch_id;
        v.correlated = true;
        v.ambiguous = false;
        // The same address formula as the key cache, so the supplement's primitive_key equals its
        // catalog key.
        v.source_address = root + 4u + 6u * m;
        out.stats.farthest_view_z = std::max(out.stats.farthest_view_z, t.depth);
    }
}

// Takes the painter order of live polygons that share all but one vertex and project onto this one,
// as long as they all agree on it.
void adopt_alias_painter_order(const AssetVisibilityJob& job, Native3dScenePrimitive& p, int n) {
    // For each vertex, live polygons that share the other vertices are candidates. A candidate
    // must have the same vertex count, attribute and palette, a left-out vertex within 3 model
    // units on every axis, and a projection within half a pixel. Any candidate whose painter order
    // differs from the first one found abandons adoption.
    std::int32_t chosen = -1;
    bool abandoned = false;
    for (std::uint8_t pv = 0; pv < n && !abandoned; ++pv) {
        const auto found = job.live_index.find(primitive_key_omitting_vertex(p, pv));
        if (found == job.live_index.end()) continue;
        const Native3dSceneVertex& mine = p.vertices[pv];
        for (std::int32_t node = found->second.first_alias; node != -1 && !abandoned;
             node = job.live_nodes[std::size_t(node)].next) {
            const RetailLiveAliasNode& entry = job.live_nodes[std::size_t(node)];
            const Native3dScenePrimitive& live = *entry.primitive;
            if (live.vertex_count != n || live.attribute != p.attribute || live.palette != p.palette) continue;
            const Native3dSceneVertex& theirs = live.vertices[entry.omitted_vertex];
            if (std::abs(theirs.x - mine.x) > 3 || std::abs(theirs.y - mine.y) > 3 || std::abs(theirs.z - mine.z) > 3)
                continue;
            const double dx = screen_coordinate(theirs.center_x, theirs.view_x, theirs.projection_scale) -
                              screen_coordinate(mine.center_x, mine.view_x, mine.projection_scale);
            const double dy = screen_coordinate(theirs.center_y, theirs.view_y, theirs.projection_scale) -
                              screen_coordinate(mine.center_y, mine.view_y, mine.projection_scale);
            if (!(std::fabs(dx) < 0.5 && std::fabs(dy) < 0.5)) continue;
            const auto order = std::int32_t(live.painter_order);
            if (chosen == -1) {
                chosen = order;
            } else if (order != chosen) {
                abandoned = true;
            }
        }
    }
    if (chosen != -1 && !abandoned) p.retail_live_painter_order = std::uint32_t(chosen);
}

// Culls one catalog model's polygons and turns the survivors into supplemental primitives.
void run_asset_visibility_job(const AssetVisibilityJob& job, std::size_t position) {
    // One scratch buffer per thread, reused across models and frames.
    thread_local std::vector<Sh2ViewVertex> transformed;
    AssetVisibilityOutput& out = job.outputs[position];
    // Each slot is reset because the outputs vector is reused from the previous frame.
    out.stats = WorldVisibilityStats{};
    out.supplements.clear();
    out.emitted_keys.clear();
    out.contributed = false;

    const std::uint16_t asset_index = job.models[position];
    const RetailModelAsset* asset = job.catalog.asset(asset_index);
    if (asset == nullptr) return;
    const std::vector<RetailModelPrimitive>& decoded = decoded_world_commands(job.catalog, asset_index, *asset);
    const std::vector<PrimitiveSourceKey>& keys = prepared_world_command_keys(job.catalog, asset_index, *asset);
    const std::uint32_t root = asset->root;

    transform_asset_vertices(job.policy, *asset, transformed);

    // Bounded by both lists, which are parallel when they come from the same decoded entry.
    for (std::size_t c = 0; c < decoded.size() && c < keys.size(); ++c) {
        const RetailModelPrimitive& polygon = decoded[c];
        const int n = polygon.count;
        if (n != 3 && n != 4) continue;
        bool inside = true;
        // Polygons that index past the model's vertex list are skipped, not drawn.
        for (int j = 0; j < n; ++j) inside = inside && polygon.indices[std::size_t(j)] < transformed.size();
        if (!inside) continue;
        const PrimitiveSourceKey& k = keys[c];
        std::array<std::int32_t, 4> z{};
        for (int j = 0; j < n; ++j) z[std::size_t(j)] = transformed[polygon.indices[std::size_t(j)]].depth;
        // The smallest depth is the nearest vertex; this decides the far cull and
        // extended_range_eligible.
        const std::int32_t nearest = *std::min_element(z.begin(), z.begin() + n);

        if (!passes_geometric_culling(job, out, polygon, k, z, n, nearest, transformed)) continue;

        const std::array<float, 3>* lift = detail_lift(job.lifts, asset_index, c);
        const bool lift_present = lift != nullptr;

        // Outside maximum mode a catalog polygon the game already drew is dropped. It is kept when
        // any live copy with that key has an ambiguous vertex.
        if (!job.maximum && job.live_keys.contains(k) && !job.ambiguous_keys.contains(k)) {
            ++out.stats.handoff_suppressed_primitives;
            continue;
        }

        SupplementalPrimitive s;
        Native3dScenePrimitive& p = s.primitive;
        describe_catalog_primitive(job, p, polygon, k, root, n, nearest, lift_present);

        if (job.maximum) {
            // A full-key match supplies the painter order only when all live copies agreed on it.
            // The correlated id is copied as stored, so it is 0 when the copies disagreed.
            const auto found = job.live_index.find(k);
            if (found != job.live_index.end() && found->second.seen) {
                if (found->second.painter_order != -1)
                    p.retail_live_painter_order = std::uint32_t(found->second.painter_order);
                p.retail_correlated_primitive_id = found->second.primitive_id;
            }
            if (lift_present) set_coincident_detail_view_lift(job, p, polygon, lift, n, transformed);
        } else {
            // Uses only this polygon's n depths; the key decides the far-to-near order used later.
            s.sort_key = near_clipped_sort_key(std::span<const std::int32_t>(z.data(), std::size_t(n)));
        }

        fill_catalog_vertices(job, out, p, polygon, *asset, root, n, transformed);

        if (job.maximum) {
            // Alias adoption runs only after the vertices are filled, because it compares their
            // projected positions, and only when the full key gave no order.
            if (p.retail_live_painter_order == 0xFFFFFFFFu) adopt_alias_painter_order(job, p, n);
            // Recorded so that rebuild_frame_primitives can drop the live polygon this supplement
            // reproduces.
            out.emitted_keys.push_back(k);
        }
        out.supplements.push_back(std::move(s));
        out.contributed = true;
    }
}

void run_asset_visibility_jobs(const AssetVisibilityJob& job, std::size_t model_count, std::uint64_t work,
                               bool diagnostics) {
    // Diagnostics force one participant because the shared diagnostic key sets are written without
    // a lock.
    std::uint32_t participants = 1;
    if (!diagnostics) {
        const std::uint32_t forced = forced_participants.load();
        participants = forced != 0 ? forced : world_visibility_job_participants(work);
    }
    std::atomic<std::size_t> next{0};
    // Each participant keeps claiming the next unclaimed model position. Every position is run
    // exactly once, and it writes only its own output slot.
    auto claim_loop = [&](std::uint64_t) {
        for (;;) {
            const std::size_t position = next.fetch_add(1);
            if (position >= model_count) return;
            run_asset_visibility_job(job, position);
        }
    };
    if (participants == 1) {
        claim_loop(0);
    } else {
        // A forced count gets its own pool of that size; otherwise the shared pool is used.
        ParallelFor& pool = forced_participants.load() != 0 ? forced_workers(participants) : visibility_workers();
        pool.run(participants, claim_loop);
    }
}

// Folds the per-model outputs together in catalog order so the result does not depend on scheduling.
void merge_asset_outputs(std::vector<AssetVisibilityOutput>& outputs, std::size_t model_count,
                         WorldVisibilityStats& stats, std::vector<SupplementalPrimitive>& supplements,
                         KeySet& catalog_keys) {
    // Each model's supplements stay in polygon order inside its block, and the blocks follow
    // course order.
    for (std::size_t i = 0; i < model_count; ++i) {
        AssetVisibilityOutput& out = outputs[i];
        stats.farthest_view_z = std::max(stats.farthest_view_z, out.stats.farthest_view_z);
        stats.catalog_primitives += out.stats.catalog_primitives;
        stats.behind_camera_primitives += out.stats.behind_camera_primitives;
        stats.far_culled_primitives += out.stats.far_culled_primitives;
        stats.backface_culled_primitives += out.stats.backface_culled_primitives;
        stats.backface_quantization_rescued_primitives += out.stats.backface_quantization_rescued_primitives;
        stats.backface_quantized_front_retained_primitives += out.stats.backface_quantized_front_retained_primitives;
        stats.geometric_primitives += out.stats.geometric_primitives;
        stats.handoff_suppressed_primitives += out.stats.handoff_suppressed_primitives;
        for (SupplementalPrimitive& s : out.supplements) supplements.push_back(std::move(s));
        // catalog_keys receives only emitted keys, so it is filled only in maximum mode.
        for (const PrimitiveSourceKey& k : out.emitted_keys) catalog_keys.insert(k);
        if (out.contributed) ++stats.supplemental_models;
    }
}

// Each presentable live primitive is counted once, in the first set that holds its key, checked in
// the order geometric, behind, far, backface. Keys the catalog never produced are not counted.
void count_live_agreement(const Native3dSceneFrame& frame, const AssetVisibilityJob& job, WorldVisibilityStats& stats) {
    for (const Native3dScenePrimitive& p : frame.primitives) {
        if (!native3d_presentable_primitive(p)) continue;
        const PrimitiveSourceKey key = primitive_key(p);
        if (!key.valid()) continue;
        if (job.geometric_keys.contains(key)) {
            ++stats.retail_course_geometric_agreement_primitives;
        } else if (job.behind_keys.contains(key)) {
            ++stats.retail_course_behind_disagreement_primitives;
        } else if (job.far_keys.contains(key)) {
            ++stats.retail_course_far_disagreement_primitives;
        } else if (job.backface_keys.contains(key)) {
            ++stats.retail_course_backface_disagreement_primitives;
        }
    }
}

// A live polygon that shares all but one vertex address with an emitted catalog polygon and whose
// remaining vertex is where the catalog polygon's remaining vertex projects.
bool is_seam_alias(const RetailWorldCatalog& catalog, bool maximum, const std::vector<CourseAssetAddressRange>& ranges,
                   const KeySet& catalog_keys, const RetailWorldProjectionPolicy& policy,
                   const Native3dScenePrimitive& p) {
    // Example: a live quad with addresses {A, B, C, X} matches an emitted catalog quad {A, B, C,
    // D} when X lies within one unit of D in model space and D projects to exactly X's pixel.
    if (!maximum || !p.fully_correlated_3d || (p.vertex_count != 3 && p.vertex_count != 4)) return false;
    const CourseAssetAddressRange* range = nullptr;
    for (std::size_t j = 0; j < p.vertex_count; ++j) {
        const std::uint32_t address = p.vertices[j].source_address;
        // upper_bound finds the first range that begins after the address, so the range just
        // before it is the only one that can hold it.
        auto after = std::upper_bound(ranges.begin(), ranges.end(), address,
                                      [](std::uint32_t a, const CourseAssetAddressRange& r) { return a < r.begin; });
        if (after == ranges.begin()) return false;
        const CourseAssetAddressRange* r = &*(after - 1);
        // The address must be inside that range and a whole number of 6-byte vertices from its
        // start. Every vertex must fall in the same model.
        if (address >= r->end || (address - r->begin) % 6 != 0) return false;
        if (range != nullptr && range != r) return false;
        range = r;
    }
    const RetailModelAsset& asset = *range->asset;
    const auto& decoded = decoded_world_commands(catalog, range->asset_index, asset);
    const auto& keys = prepared_world_command_keys(catalog, range->asset_index, asset);
    const auto& aliases = prepared_world_seam_alias_candidates(catalog, range->asset_index, asset);
    for (std::uint8_t v = 0; v < p.vertex_count; ++v) {
        const PrimitiveSourceKey k = primitive_key_omitting_vertex(p, v);
        if (!k.valid()) continue;
        const auto found = aliases.find(k);
        if (found == aliases.end()) continue;
        for (const PreparedSeamAliasCandidate& candidate : found->second) {
            const std::uint32_t c = candidate.command_index;
            if (c >= decoded.size() || c >= keys.size()) continue;
            const RetailModelPrimitive& polygon = decoded[c];
            if (polygon.count != p.vertex_count || polygon.attribute != p.attribute || polygon.palette != p.palette)
                continue;
            // Only a catalog polygon emitted this frame can make a live polygon its alias.
            if (!catalog_keys.contains(keys[c])) continue;
            // Vertices are paired with slots by address, each slot used at most once. This leaves
            // the one live vertex and the one catalog slot that differ.
            std::array<bool, 4> slot_used{};
            int unmatched_vertex = -1, unmatched_count = 0;
            for (int j = 0; j < p.vertex_count; ++j) {
                bool matched = false;
                for (int sl = 0; sl < polygon.count; ++sl) {
                    if (slot_used[std::size_t(sl)]) continue;
                    if (asset.root + 4u + 6u * polygon.indices[std::size_t(sl)] ==
                        p.vertices[std::size_t(j)].source_address) {
                        slot_used[std::size_t(sl)] = true;
                        matched = true;
                        break;
                    }
                }
                if (!matched) {
                    unmatched_vertex = j;
                    ++unmatched_count;
                }
            }
            int free_slot = -1, free_count = 0;
            for (int sl = 0; sl < polygon.count; ++sl) {
                if (!slot_used[std::size_t(sl)]) {
                    free_slot = sl;
                    ++free_count;
                }
            }
            // Exactly one vertex on each side must be left over; otherwise the polygons are the
            // same or differ by more than one vertex.
            if (unmatched_count != 1 || free_count != 1) continue;
            const std::uint16_t m = polygon.indices[std::size_t(free_slot)];
            if (m >= asset.vertices.size()) continue;
            const RetailModelVertex& model = asset.vertices[m];
            const Native3dSceneVertex& live = p.vertices[std::size_t(unmatched_vertex)];
            if (std::abs(model.x - live.x) > 1 || std::abs(model.y - live.y) > 1 || std::abs(model.z - live.z) > 1)
                continue;
            // The catalog vertex is projected exactly as fill_catalog_vertices projects it, so an
            // exact pixel match is required.
            Sh2ViewVertex t = sh2_transform_model_vertex(policy.matrix, model, kModelShift);
            t.scale = sh2_perspective_scale(t.depth, policy.perspective_numerator);
            const std::uint64_t packed = sh2_project_vertex(t, policy.projection);
            const auto px = std::int16_t(std::uint16_t(std::uint16_t(packed) - 160u));
            const auto py = std::int16_t(std::uint16_t(112u - std::uint16_t(packed >> 16)));
            if (px == live.px && py == live.py) return true;
        }
    }
    return false;
}

// Puts the supplements first, then the live primitives the catalog does not already cover.
void rebuild_frame_primitives(Native3dSceneFrame& frame, std::vector<SupplementalPrimitive>& supplements,
                              const RetailWorldCatalog& catalog, bool maximum,
                              const std::vector<CourseAssetAddressRange>& ranges, const KeySet& catalog_keys,
                              const RetailWorldProjectionPolicy& policy, WorldVisibilityStats& stats) {
    std::vector<Native3dScenePrimitive> rebuilt;
    rebuilt.reserve(supplements.size() + frame.primitives.size());
    // Supplements take painter orders 0, 1, 2… in their current order, so they come before every
    // live primitive.
    for (SupplementalPrimitive& s : supplements) {
        s.primitive.painter_order = std::uint32_t(rebuilt.size());
        rebuilt.push_back(std::move(s.primitive));
    }
    std::uint32_t suppressed = 0;
    for (Native3dScenePrimitive& p : frame.primitives) {
        // Only in maximum mode: live presentable track polygons that the catalog emitted, or seam
        // aliases of them, are dropped.
        if (maximum && p.source_class == SourceClass::track_world && !p.presentation_supplemental &&
            native3d_presentable_primitive(p)) {
            const PrimitiveSourceKey key = primitive_key(p);
            if (key.valid() &&
                (catalog_keys.contains(key) || is_seam_alias(catalog, maximum, ranges, catalog_keys, policy, p))) {
                ++suppressed;
                continue;
            }
        }
        rebuilt.push_back(std::move(p));
    }
    stats.retail_static_overlay_suppressed_primitives = suppressed;
    const auto added = std::uint32_t(supplements.size());
    frame.primitives = std::move(rebuilt);
    // The suppressed count is taken off only when painter_count is at least that large, which
    // keeps the unsigned value from wrapping; then the supplements are added.
    frame.painter_count =
        (frame.painter_count >= suppressed ? frame.painter_count - suppressed : frame.painter_count) + added;
    frame.supplemental_models = stats.supplemental_models;
    frame.supplemental_primitives = added;
    stats.supplemental_primitives = added;
}

}  // namespace

WorldVisibilityStats extend_world_visibility_scene(const RetailWorldCatalog& catalog, WorldVisibilityMode mode,
                                                   std::span<const Native3dRenderBridge::TransformBatch> batches,
                                                   Native3dSceneFrame& frame, bool diagnostics) {
    WorldVisibilityStats stats;
    // Original mode, or a catalog with no courses, leaves the frame untouched and returns empty
    // stats.
    if (mode == WorldVisibilityMode::original) return stats;
    if (catalog.courses.empty()) return stats;

    CourseCoverage coverage;
    const RetailWorldCourseCatalog* course = find_live_course(catalog, batches, coverage);
    if (course == nullptr) return stats;

    const bool maximum = mode == WorldVisibilityMode::maximum;
    const bool extended = mode == WorldVisibilityMode::extended;
    const std::size_t model_count = course->asset_indices.size();
    record_course_coverage(*course, coverage, stats);

    // Also requires the presentation centre (160, 112), the centre fill_catalog_vertices and
    // is_seam_alias project about.
    if (coverage.matched_roots.empty() || coverage.matrix_disagreement || coverage.first_match == nullptr ||
        frame.presentation_center_x != 160 || frame.presentation_center_y != 112)
        return stats;
    stats.track_provider_eligible = true;
    stats.live_track_matrix = true;

    KeySet live_keys;
    // Live keys are needed for handoff suppression outside maximum mode, and for the diagnostic
    // counts.
    if (!maximum || diagnostics) collect_live_keys(frame, stats, live_keys);

    // The thread-local index still holds the previous frame's entries and pointers, so it is
    // cleared before anything reads it.
    retail_live_index.clear();
    retail_live_alias_nodes.clear();
    const bool detail_mode = mode == WorldVisibilityMode::detail;
    if (maximum) index_live_track_polygons(frame);

    KeySet ambiguous_keys;
    if (!maximum) collect_ambiguous_keys(frame, ambiguous_keys);

    const RetailWorldProjectionPolicy policy = live_projection_policy(coverage, frame, stats);

    std::vector<SupplementalPrimitive> supplements;
    std::vector<CourseAssetAddressRange> ranges;
    KeySet catalog_keys;
    if (maximum) {
        supplements.reserve(16 * model_count);
        ranges = course_address_ranges(catalog, *course);
        catalog_keys.reserve(16 * model_count);
    }

    KeySet behind_keys, far_keys, backface_keys, geometric_keys;
    if (diagnostics) {
        behind_keys.reserve(8 * model_count);
        far_keys.reserve(4 * model_count);
        backface_keys.reserve(8 * model_count);
        geometric_keys.reserve(16 * model_count);
    }

    const CourseDetailLiftTable* lifts = nullptr;
    // Lifts are needed only where they are used: thin coverage in detail mode, and view lift in
    // maximum mode.
    if (detail_mode || maximum) lifts = &course_detail_lifts(catalog, *course);

    // Must run before the jobs, because it also builds any missing key entries on this thread.
    const std::uint64_t work = course_visibility_work(catalog, *course);

    std::vector<AssetVisibilityOutput>& outputs = thread_asset_outputs;
    // Slots left over from a larger course are not read, since merging stops at model_count.
    outputs.resize(model_count);
    RetailProjection upright = policy.projection;
    // Backface winding is measured on the projection without the y flip.
    upright.invert_y = false;
    const AssetVisibilityJob job{outputs,
                                 course->asset_indices,
                                 catalog,
                                 policy,
                                 upright,
                                 diagnostics,
                                 maximum,
                                 extended,
                                 detail_mode,
                                 policy.backface_flags[0] && policy.backface_flags[1],
                                 behind_keys,
                                 far_keys,
                                 backface_keys,
                                 geometric_keys,
                                 lifts,
                                 ambiguous_keys,
                                 live_keys,
                                 frame,
                                 retail_live_index,
                                 retail_live_alias_nodes};
    run_asset_visibility_jobs(job, model_count, work, diagnostics);

    merge_asset_outputs(outputs, model_count, stats, supplements, catalog_keys);

    if (diagnostics) count_live_agreement(frame, job, stats);

    // No supplements: the frame keeps its primitives and painter count.
    if (supplements.empty()) return stats;

    if (!maximum) {
        // Far first, by descending sort key; the stable sort keeps catalog order for equal keys.
        std::stable_sort(
            supplements.begin(), supplements.end(),
            [](const SupplementalPrimitive& a, const SupplementalPrimitive& b) { return a.sort_key > b.sort_key; });
    }

    rebuild_frame_primitives(frame, supplements, catalog, maximum, ranges, catalog_keys, policy, stats);
    return stats;
}

}  // namespace tolmo
