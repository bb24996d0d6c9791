/*
 * Extends a captured scene frame with opponent car geometry. For each transform batch whose
 * captured vertices match an opponent model snapshot, it picks how far down that snapshot's detail
 * chain to go from the batch's depth and the policy. If a more detailed model can be drawn, the
 * batch's own primitives are removed, and the detailed model and its parts are re-projected with
 * the batch's matrix and loader shift. Otherwise the captured vertices are reused, and only the
 * model's polygons the frame lacks are added, when the policy allows it. Every added polygon is
 * culled first, counted in the frame tallies and stats, and given a painter order after the
 * frame's existing primitives.
 */
#include "visibility/opponent_detail.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "retail/retail_material.hpp"
#include "bridge/native3d_render_bridge.hpp"
#include "visibility/world_visibility.hpp"

namespace tolmo {
namespace {

using Snapshot = Native3dRenderBridge::DynamicModelSnapshot;
using Batch = Native3dRenderBridge::TransformBatch;
using Vertex = Native3dRenderBridge::PreprojectionVertex;
using SourceClass = Native3dRenderBridge::SourceClass;

// Fallback handed to retail_live_perspective_numerator.
constexpr std::int64_t kDefaultNumerator = 0x7000000000ll;
// XORed into the id of every primitive this code adds.
constexpr std::uint64_t kPrimitiveTag = 0x4f505044594e0000ull;
// Backface testing is applied only when every vertex of a polygon is deeper than this.
constexpr std::int32_t kNearDepth = 0x7000;

// One model to emit for a batch: either a re-projected model, or the batch's own model using its
// captured vertices.
struct ModelInstance {
    const Snapshot* snapshot = nullptr;
    std::uint32_t address = 0;     // normalised
    std::vector<Vertex> vertices;  // transformed here; unused when `captured`
    std::uint64_t index = 0;       // 0 the main model, 1, 2, ... its body parts
    // The live model drawn with the batch's own captured vertices. A flag rather than an empty
    // vertex list: a promoted model without vertices must not read the car's captured ones.
    bool captured = false;
};

// Reinterprets the twelve words as signed matrix entries. This round-trips with batch_words.
Sh2Matrix3x4 to_matrix(const std::array<std::uint32_t, 12>& words) {
    Sh2Matrix3x4 m;
    for (std::size_t i = 0; i < 12; ++i) m.words[i] = std::int32_t(words[i]);
    return m;
}

std::array<std::uint32_t, 12> batch_words(const Batch& batch) {
    std::array<std::uint32_t, 12> words{};
    for (std::size_t i = 0; i < 12; ++i) words[i] = std::uint32_t(batch.matrix[i]);
    return words;
}

// Sorting the addresses makes the key independent of winding and starting vertex. Unused slots
// stay 0 and sort first, and the count tells a triangle from a quad.
PrimitiveKey make_key(std::uint64_t batch_id, const std::array<std::uint32_t, 4>& addresses, std::uint8_t count) {
    PrimitiveKey key;
    key.batch_id = batch_id;
    key.addresses = addresses;
    key.count = count;
    std::sort(key.addresses.begin(), key.addresses.end());
    return key;
}

}  // namespace

// Supplementing is on only in the balanced, detail and maximum modes. The call returns false and
// leaves `policy` untouched for low when not supplementing, and for unknown levels. In the two
// depth limits, INT32_MIN admits no depth and 0x7FFFFFFF admits all but the largest.
bool opponent_detail_policy(OpponentDetailLevel level, WorldVisibilityMode mode, OpponentDetailPolicy& policy) {
    const bool supplement = mode == WorldVisibilityMode::balanced || mode == WorldVisibilityMode::detail ||
                            mode == WorldVisibilityMode::maximum;
    switch (level) {
    case OpponentDetailLevel::low:
        if (!supplement) return false;
        policy = {INT32_MIN, INT32_MIN, supplement};
        return true;
    case OpponentDetailLevel::medium: policy = {0x6E0000, INT32_MIN, supplement}; return true;
    case OpponentDetailLevel::high: policy = {0x7FFFFFFF, 0x3C0000, supplement}; return true;
    case OpponentDetailLevel::ultra: policy = {0x7FFFFFFF, 0x7FFFFFFF, supplement}; return true;
    default: return false;
    }
}

// Folds the batch id's bytes (low byte first), then the count, then each address's four bytes
// through hash_byte, starting from kFnvOffsetBasis. Keys that compare equal therefore hash equal.
std::uint64_t PrimitiveKeyHash::operator()(const PrimitiveKey& key) const noexcept {
    std::uint64_t h = Native3dRenderBridge::kFnvOffsetBasis;
    auto byte = [&h](std::uint64_t b) { h = Native3dRenderBridge::hash_byte(h, static_cast<std::uint8_t>(b)); };
    for (int i = 0; i < 8; ++i) byte(key.batch_id >> (8 * i));
    byte(key.count);
    for (const std::uint32_t a : key.addresses)
        for (int i = 0; i < 4; ++i) byte(a >> (8 * i));
    return h;
}

std::uint32_t normalize_opponent_model_address(std::uint32_t address) {
    // Clearing bit 29 maps 0x26000000–0x263FFFFF onto 0x06000000–0x063FFFFF, so both forms of an
    // address match in keys and lookups.
    if (address >= 0x26000000u && address <= 0x263FFFFFu) return address & ~0x20000000u;
    return address;
}

std::vector<Vertex> transform_detail_model(const Snapshot& snapshot, const std::array<std::uint32_t, 12>& matrix,
                                           const Batch& batch, const Vertex& first_vertex, int shift,
                                           std::int64_t numerator) {
    std::vector<Vertex> result;
    // An empty result later causes detail_instances to drop the instance, because its vertex count
    // no longer matches.
    if (snapshot.vertex_count != snapshot.vertices.size() || shift < 0) return result;
    const Sh2Matrix3x4 m = to_matrix(matrix);
    result.reserve(snapshot.vertices.size());
    for (std::size_t i = 0; i < snapshot.vertices.size(); ++i) {
        const RetailModelVertex& model = snapshot.vertices[i];
        const Sh2ViewVertex view = sh2_transform_model_vertex(m, model, shift);
        Vertex v;
        v.origin = batch.origin;
        v.loader_shift_valid = batch.loader_shift_valid;
        v.loader_shift = batch.loader_shift;
        // The same address layout batch_matches_snapshot checks and append_instance_primitives
        // keys on, so captured and re-projected vertices of one model name the same addresses.
        v.source_address = snapshot.model_root + 4u + 6u * std::uint32_t(i);
        v.x = model.x;
        v.y = model.y;
        v.z = model.z;
        // The screen centre is taken from the batch's first captured vertex.
        v.center_x = first_vertex.center_x;
        v.center_y = first_vertex.center_y;
        // The model context of the car's own draw, now naming the detailed model.
        v.command02_opponent = true;
        v.command02_opponent_index = batch.command02_opponent_index;
        v.command02_opponent_component = batch.command02_opponent_component;
        v.command02_model_root = snapshot.model_root;
        for (std::size_t w = 0; w < 12; ++w) v.matrix[w] = std::int32_t(matrix[w]);
        v.view_x = view.x;
        v.view_y = view.y;
        v.view_z = view.depth;
        // Vertices at or behind the eye are kept but left unprojected.
        if (view.depth > 0) {
            const std::int32_t scale = sh2_perspective_scale(view.depth, numerator);
            v.projection_scale = scale;
            // screen = view * scale / 2^32 + centre, truncated toward zero. For example, view_x
            // 1000 with scale 2^31 gives 500 plus the centre.
            v.screen_x = std::int16_t(
                std::trunc(double(view.x) * double(scale) * (1.0 / 4294967296.0) + double(first_vertex.center_x)));
            v.screen_y = std::int16_t(
                std::trunc(double(view.y) * double(scale) * (1.0 / 4294967296.0) + double(first_vertex.center_y)));
            v.has_projected_result = true;
        }
        v.batch_id = batch.stable_id;
        result.push_back(v);
    }
    return result;
}

namespace {

using LiveKeySet = std::unordered_set<PrimitiveKey, PrimitiveKeyHash>;

// Snapshots by normalised model address.
class SnapshotIndex {
public:
    // emplace keeps the first snapshot for a repeated normalised address. The stored pointers
    // point into `snapshots`, which must outlive the index.
    explicit SnapshotIndex(std::span<const Snapshot> snapshots) {
        by_address_.reserve(snapshots.size());
        for (const Snapshot& s : snapshots) by_address_.emplace(normalize_opponent_model_address(s.model_root), &s);
    }

    const Snapshot* find(std::uint32_t address) const {
        const auto found = by_address_.find(normalize_opponent_model_address(address));
        return found == by_address_.end() ? nullptr : found->second;
    }

private:
    std::unordered_map<std::uint32_t, const Snapshot*> by_address_;
};

// Keys of presentable, fully correlated triangles and quads whose vertices all carry an address,
// built the same way append_instance_primitives builds its keys.
LiveKeySet collect_live_polygon_keys(const Native3dSceneFrame& frame) {
    LiveKeySet live_keys;
    live_keys.reserve(frame.primitives.size());
    for (const Native3dScenePrimitive& p : frame.primitives) {
        if (!native3d_presentable_primitive(p) || !p.fully_correlated_3d) continue;
        if (p.vertex_count != 3 && p.vertex_count != 4) continue;
        std::array<std::uint32_t, 4> addresses{};
        bool complete = true;
        for (std::size_t j = 0; j < p.vertex_count; ++j) {
            complete = complete && p.vertices[j].source_address != 0;
            addresses[j] = normalize_opponent_model_address(p.vertices[j].source_address);
        }
        if (complete) live_keys.insert(make_key(p.batch_id, addresses, p.vertex_count));
    }
    return live_keys;
}

// The batch's captured vertices are exactly the snapshot's model, projected by this batch.
bool batch_matches_snapshot(const Batch& batch, const Snapshot* s0, std::uint32_t address,
                            std::span<const Vertex> vertices) {
    // A null snapshot fails. The 64-bit sum keeps the range check from wrapping.
    bool valid = s0 != nullptr && batch.vertex_count == s0->vertex_count &&
                 std::uint64_t(batch.first_vertex) + batch.vertex_count <= vertices.size();
    for (std::uint32_t i = 0; valid && i < batch.vertex_count; ++i) {
        const Vertex& v = vertices[batch.first_vertex + i];
        // Vertex i must come from the model's vertex i in this batch and must have been projected.
        valid = v.source_address == address + 4u + 6u * i && v.batch_id == batch.stable_id && v.has_projected_result;
    }
    return valid;
}

// How far down the detail chain the car goes. Only the car body (component 0) is promoted:
// the promoted body brings its own parts, placed by the body's matrix.
const Snapshot* detail_target(const Batch& batch, const Snapshot* s0, const SnapshotIndex& snapshots,
                              const OpponentDetailPolicy& policy) {
    const Snapshot* target = nullptr;
    // Walks from s0 along detail_model_root, stopping at a model with parts, at a link that cannot
    // be found, or at three models. g is 2 when the chain ends at a model with parts, otherwise 1.
    if (batch.command02_opponent_component == 0) {
        std::vector<const Snapshot*> chain{s0};
        int g = 1;
        for (;;) {
            const Snapshot* last = chain.back();
            if (!last->parts.empty()) {
                g = 2;
                break;
            }
            const Snapshot* next = last->detail_model_root != 0 ? snapshots.find(last->detail_model_root) : nullptr;
            if (next == nullptr) {
                g = 1;
                break;
            }
            chain.push_back(next);
            if (chain.size() == 3) {
                g = chain[2]->parts.empty() ? 1 : 2;
                break;
            }
        }
        // m is the index of the last chain entry.
        const int m = int(chain.size()) - 1;
        const auto depth = std::int32_t(batch.matrix[11]);
        // Depth is matrix word 11. A depth under a limit grants that many extra steps.
        const int steps = depth < policy.two_step_depth_limit ? 2 : depth < policy.one_step_depth_limit ? 1 : 0;
        // For s0 → d1 where d1 has parts: m = 1 and g = 2, so two steps select d1 and one step
        // selects nothing. For s0 → d1 → d2 where d2 has no parts: m = 2 and g = 1, so zero steps
        // select d1 and one or two steps select d2. If s0 has parts, the index is never above 0.
        const int index = std::min(m, m + steps - g);
        // The s0 check keeps a chain that leads back to the car's own model from counting as
        // promotion.
        if (index >= 1 && batch.vertex_count != 0 && chain[std::size_t(index)] != s0)
            target = chain[std::size_t(index)];
    }
    return target;
}

// The batch's loader shift, or the one that reproduces its captured view vertices; -1 when neither.
int detail_loader_shift(const Batch& batch, const Snapshot* s0, std::span<const Vertex> vertices) {
    int shift = -1;
    // A valid nonzero shift from the batch is trusted as it is.
    if (batch.loader_shift_valid != 0 && batch.loader_shift != 0) {
        shift = batch.loader_shift;
    } else if (batch.vertex_count == s0->vertices.size() && !s0->vertices.empty()) {
        const Sh2Matrix3x4 m = to_matrix(batch_words(batch));
        for (int n = 0; n < 16 && shift < 0; ++n) {
            bool all = true;
            for (std::size_t i = 0; all && i < s0->vertices.size(); ++i) {
                const Sh2ViewVertex view = sh2_transform_model_vertex(m, s0->vertices[i], n);
                const Vertex& captured = vertices[batch.first_vertex + i];
                all = view.x == captured.view_x && view.y == captured.view_y && view.depth == captured.view_z;
            }
            if (all) shift = n;
        }
    }
    return shift;
}

// The detailed model and its parts, transformed by the batch's matrix; models that cannot be drawn are dropped.
std::vector<ModelInstance> detail_instances(const Snapshot* target, const Snapshot* s0, const Batch& batch,
                                            std::span<const Vertex> vertices, const SnapshotIndex& snapshots,
                                            std::int64_t numerator) {
    std::vector<ModelInstance> instances;
    const int shift = detail_loader_shift(batch, s0, vertices);
    // Requires a non-null target. The first captured vertex supplies the screen centre.
    const Vertex& first = vertices[batch.first_vertex];
    const std::array<std::uint32_t, 12> words = batch_words(batch);
    instances.push_back({target, normalize_opponent_model_address(target->model_root),
                         transform_detail_model(*target, words, batch, first, shift, numerator), 0, false});
    for (std::size_t k = 0; k < target->parts.size(); ++k) {
        const Native3dRenderBridge::OpponentModelPart& part = target->parts[k];
        const Snapshot* ps = snapshots.find(part.model_address);
        if (ps == nullptr) continue;
        std::array<std::uint32_t, 12> placed = words;
        const std::int64_t offset[3] = {part.offset_x, part.offset_y, part.offset_z};
        // The part's translation is the batch's translation plus the rotation applied to the
        // part's offset, in 16.16 fixed point. For example, a row of (65536, 0, 0, tx) with offset
        // x 10 gives tx + 10.
        for (std::size_t r = 0; r < 3; ++r) {
            std::int64_t sum = 0;
            for (std::size_t c = 0; c < 3; ++c) sum += std::int64_t(batch.matrix[r * 4 + c]) * offset[c];
            placed[r * 4 + 3] = std::uint32_t(std::int32_t(sum / 65536 + std::int64_t(batch.matrix[r * 4 + 3])));
        }
        instances.push_back({ps, normalize_opponent_model_address(ps->model_root),
                             transform_detail_model(*ps, placed, batch, first, shift, numerator), k + 1, false});
    }
    // Removes instances whose transform failed or that have no polygons. If every instance is
    // removed, the caller falls back to the captured model.
    std::erase_if(instances, [](const ModelInstance& instance) {
        return instance.vertices.size() != instance.snapshot->vertex_count || instance.snapshot->primitives.empty();
    });
    return instances;
}

// Drops the car's own primitives that the promoted model replaces.
void remove_batch_primitives(const Batch& batch, Native3dSceneFrame& frame, OpponentVisibilityStats& stats) {
    std::vector<Native3dScenePrimitive> kept;
    kept.reserve(frame.primitives.size());
    // Counters stop at zero and never wrap.
    auto decrement = [](std::uint32_t& counter) {
        if (counter > 0) --counter;
    };
    for (Native3dScenePrimitive& p : frame.primitives) {
        // Only this batch's opponent-vehicle primitives are dropped. Everything else keeps its
        // place and order.
        if (p.batch_id == batch.stable_id && p.source_class == SourceClass::opponent_vehicle) {
            if (p.vertex_count == 3) decrement(frame.triangles);
            if (p.vertex_count == 4) decrement(frame.quads);
            if (p.fully_correlated_3d) decrement(frame.correlated_3d);
            decrement(frame.opponent_vehicle);
            ++stats.detail_replaced_primitives;
            continue;
        }
        kept.push_back(std::move(p));
    }
    frame.primitives = std::move(kept);
}

// Behind-camera and backface culling of one polygon; true when it is culled.
bool opponent_polygon_culled(const RetailModelPrimitive& polygon, int n, std::span<const Vertex> source,
                             OpponentVisibilityStats& stats) {
    bool behind = true, deep = true;
    for (int j = 0; j < n; ++j) {
        const std::int32_t z = source[polygon.indices[std::size_t(j)]].view_z;
        // A polygon counts as behind only when every vertex is at or behind the eye.
        behind = behind && z <= 0;
        deep = deep && z > kNearDepth;
    }
    if (behind) {
        ++stats.behind;
        return true;
    }
    // The backface test runs only for polygons with opcode bit 0x10 set, and only when every depth
    // is past kNearDepth, so the division by view_z never meets zero. It uses the first three
    // vertices divided by depth. A winding at or below zero, including zero area, is culled.
    if ((polygon.opcode & 0x10) != 0 && deep) {
        double x[3], y[3];
        for (int j = 0; j < 3; ++j) {
            const Vertex& v = source[polygon.indices[std::size_t(j)]];
            x[j] = double(v.view_x) / double(v.view_z);
            y[j] = double(v.view_y) / double(v.view_z);
        }
        if ((x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]) <= 0.0) {
            ++stats.backface;
            return true;
        }
    }
    return false;
}

Native3dScenePrimitive opponent_primitive(const Batch& batch, const ModelInstance& instance,
                                          const RetailModelPrimitive& polygon, int n, std::span<const Vertex> source,
                                          std::uint32_t painter, const Native3dSceneFrame& frame) {
    Native3dScenePrimitive p;
    // The instance index in the top byte separates the same polygon offset in the body and in each
    // part.
    p.primitive_id = batch.stable_id ^ (std::uint64_t(polygon.offset) << 16) ^ (instance.index << 56) ^
                     std::uint64_t(polygon.attribute) ^ kPrimitiveTag;
    p.origin = Native3dPrimitiveOrigin::unlimited_extra;
    p.model_root = instance.address;
    p.publication_index = 0xFFFFFFFFu;
    p.builder_source = instance.address;
    p.painter_order = painter;
    p.retail_live_painter_order = 0xFFFFFFFFu;
    p.presentation_center_x = std::int16_t(frame.presentation_center_x);
    p.presentation_center_y = std::int16_t(frame.presentation_center_y);
    p.presentation_center_derived = frame.presentation_center_derived;
    p.control = polygon.opcode;
    p.attribute = polygon.attribute;
    p.palette = std::uint8_t(polygon.attribute >> 8);
    p.topology = std::uint8_t(n);
    p.source_class = SourceClass::opponent_vehicle;
    p.batch_id = batch.stable_id;
    p.vertex_count = std::uint8_t(n);
    p.correlated_vertices = std::uint8_t(n);
    p.alternate_raster = (polygon.attribute & 0x2u) != 0;
    p.fully_correlated_3d = true;
    p.presentation_supplemental = true;
    p.display = RetailDisplayPrimitive{};
    p.display.vertex_count = 4;
    p.display.first_indices = {0, 1, 2, 0};
    p.display.second_indices = {0, 2, 3, 0};
    p.display.first_count = 3;
    p.display.second_count = 3;
    for (int j = 0; j < n; ++j) {
        const Vertex& v = source[polygon.indices[std::size_t(j)]];
        Native3dSceneVertex& out = p.vertices[std::size_t(j)];
        out.px = v.screen_x;
        out.py = v.screen_y;
        out.x = v.x;
        out.y = v.y;
        out.z = v.z;
        out.view_x = v.view_x;
        out.view_y = v.view_y;
        out.view_z = v.view_z;
        out.projection_scale = v.projection_scale;
        out.center_x = v.center_x;
        out.center_y = v.center_y;
        out.origin = v.origin;
        out.loader_shift_valid = v.loader_shift_valid;
        out.loader_shift = v.loader_shift;
        out.source_address = v.source_address;
        out.projected_vertex_address = v.projected_vertex_address;
        out.batch_id = batch.stable_id;
        out.correlated = true;
        out.ambiguous = false;
    }
    return p;
}

// Adds the instance's polygons the frame does not already hold (all of them for a promoted model).
void append_instance_primitives(const ModelInstance& instance, const Batch& batch, std::span<const Vertex> vertices,
                                bool promoted, const OpponentDetailPolicy& policy, LiveKeySet& live_keys,
                                std::uint32_t& painter, Native3dSceneFrame& frame, OpponentVisibilityStats& stats) {
    // A captured instance reads the batch's slice of captured vertices, so polygon indices stay
    // model-relative. batch_matches_snapshot has already checked that range.
    const std::span<const Vertex> source = instance.captured ? vertices.subspan(batch.first_vertex, batch.vertex_count)
                                                             : std::span<const Vertex>(instance.vertices);
    for (const RetailModelPrimitive& polygon : instance.snapshot->primitives) {
        const int n = polygon.count;
        if (n != 3 && n != 4) continue;
        ++stats.decoded;
        bool inside = true;
        for (int j = 0; j < n; ++j) inside = inside && polygon.indices[std::size_t(j)] < source.size();
        if (!inside) {
            ++stats.invalid;
            continue;
        }
        std::array<std::uint32_t, 4> addresses{};
        for (int j = 0; j < n; ++j)
            addresses[std::size_t(j)] = instance.address + 4u + 6u * polygon.indices[std::size_t(j)];
        const PrimitiveKey key = make_key(batch.stable_id, addresses, std::uint8_t(n));
        // A promoted model adds every polygon, since the batch's own were removed. Otherwise only
        // polygons the frame lacks are added, and only when the policy supplements.
        if (!promoted) {
            if (live_keys.contains(key)) {
                ++stats.present;
                continue;
            }
            if (!policy.supplement) continue;
        }
        if (opponent_polygon_culled(polygon, n, source, stats)) continue;

        const Native3dScenePrimitive p = opponent_primitive(batch, instance, polygon, n, source, painter, frame);
        frame.primitives.push_back(p);
        if (n == 3) ++frame.triangles;
        if (n == 4) ++frame.quads;
        ++frame.correlated_3d;
        ++frame.opponent_vehicle;
        // Later unpromoted checks in this batch see the added polygon as present.
        live_keys.insert(key);
        // Added primitives get consecutive painter orders after those already counted.
        ++painter;
        ++stats.supplemental;
    }
}

}  // namespace

OpponentVisibilityStats extend_opponent_visibility_scene(std::span<const Snapshot> snapshots,
                                                         std::span<const Vertex> vertices,
                                                         std::span<const Batch> batches, Native3dSceneFrame& frame,
                                                         OpponentDetailPolicy policy) {
    OpponentVisibilityStats stats;
    // Counts every snapshot, even when the call returns early.
    stats.models = std::uint32_t(snapshots.size());
    if (batches.empty() || snapshots.empty()) return stats;

    const std::int64_t numerator = retail_live_perspective_numerator(frame, kDefaultNumerator);
    const SnapshotIndex by_address(snapshots);
    LiveKeySet live_keys = collect_live_polygon_keys(frame);
    // Painter orders for added primitives start after the frame's original primitive count.
    auto painter = std::uint32_t(frame.primitives.size());

    for (const Batch& batch : batches) {
        // A car is a model the on-chip draw routine was given for an opponent record: the model
        // context of the batch's first vertex. (`model_root` names cartridge models only, which
        // never have a snapshot.)
        if (batch.command02_opponent == 0 || batch.command02_model_root == 0) continue;
        ++stats.batches;
        const std::uint32_t address = normalize_opponent_model_address(batch.command02_model_root);
        const Snapshot* s0 = by_address.find(address);
        // No matching snapshot, or captured vertices that do not match it, makes the batch
        // invalid, and the batch is left as captured.
        if (!batch_matches_snapshot(batch, s0, address, vertices)) {
            ++stats.invalid;
            continue;
        }

        const Snapshot* target = detail_target(batch, s0, by_address, policy);
        std::vector<ModelInstance> instances;
        if (target != nullptr) instances = detail_instances(target, s0, batch, vertices, by_address, numerator);

        const bool promoted = !instances.empty();
        if (promoted) {
            ++stats.detail_promoted_batches;
            remove_batch_primitives(batch, frame, stats);
        } else {
            // Without a drawable detailed model, the car's own model is used with its captured
            // vertices.
            instances.push_back({s0, address, {}, 0, true});
        }

        for (const ModelInstance& instance : instances)
            append_instance_primitives(instance, batch, vertices, promoted, policy, live_keys, painter, frame, stats);
    }
    return stats;
}

}  // namespace tolmo
