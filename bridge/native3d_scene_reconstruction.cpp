/*
 * Rebuilds one captured frame of the game's 3D pipeline as scene primitives by matching each ring
 * record's builder points against the projected preprojection vertices at the same screen point.
 * FrameBuilder's constructor must run first: it indexes projected vertices by screen point,
 * records each batch's class and model root, and decides whether the player car is drawn twice.
 * primitive() then runs once per ring record in ring order, picking a batch, copying model and
 * view data per vertex, and casting presentation-centre votes. settle_center() must come last,
 * because it rewrites the centre of every primitive already added to the frame.
 */
#include "bridge/native3d_scene_reconstruction.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "base/byte_order.hpp"
#include "retail/retail_material.hpp"

namespace tolmo {

namespace {

using Bridge = Native3dRenderBridge;
using SourceClass = Bridge::SourceClass;
using RingRecord = Bridge::ProjectedRingRecord;
using Vertex = Bridge::PreprojectionVertex;
using Batch = Bridge::TransformBatch;

// Presentation centre used until enough votes settle a derived one.
constexpr std::int16_t kDefaultCenterX = 160;
constexpr std::int16_t kDefaultCenterY = 112;

// The screen-map key: the point's two 16-bit patterns side by side, which is also its hash.
std::uint32_t screen_key(std::int16_t x, std::int16_t y) {
    // Each coordinate keeps its two's-complement pattern, so distinct points never collide; for
    // example (-1, 2) gives 0xFFFF0002.
    return (std::uint32_t{static_cast<std::uint16_t>(x)} << 16) | static_cast<std::uint16_t>(y);
}

// A working map of one call: open addressing with linear probing over a power-of-two table that is
// kept at most half full. The caller gives each key's hash; a multiplicative step spreads it over the
// table. No erase; iteration order follows the table and must not decide any result.
template <class Key, class Value>
class FlatMap {
public:
    // The table starts with room for `expected` entries at half load, so a correct reserve means
    // no regrowth.
    explicit FlatMap(std::size_t expected) { allocate(expected); }

    // The value under `key`, inserted value-initialised when absent; `inserted` tells which.
    Value& find_or_insert(const Key& key, std::uint64_t hash, bool& inserted) {
        // Growing before probing keeps at least one free slot, which is what ends every probe loop
        // here and in find(). Otherwise a full table would probe forever.
        if (2 * (size_ + 1) > slots_.size()) grow();
        std::size_t i = index(hash);
        while (slots_[i].used) {
            if (slots_[i].key == key) {
                inserted = false;
                return slots_[i].value;
            }
            // Linear probing wraps with the mask; capacity is a power of two.
            i = (i + 1) & mask_;
        }
        // The hash is stored so grow() can re-place the slot without the caller's hash function.
        slots_[i] = Slot{key, Value{}, hash, true};
        ++size_;
        inserted = true;
        return slots_[i].value;
    }

    // Shorthand for callers that only need the value, such as counters incremented in place.
    Value& operator()(const Key& key, std::uint64_t hash) {
        bool inserted = false;
        return find_or_insert(key, hash, inserted);
    }

    // Stops at the first unused slot; this is correct because nothing is ever erased.
    const Value* find(const Key& key, std::uint64_t hash) const {
        for (std::size_t i = index(hash); slots_[i].used; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return &slots_[i].value;
        }
        return nullptr;
    }

    template <class F>
    void for_each(F&& f) const {
        for (const Slot& slot : slots_) {
            if (slot.used) f(slot.key, slot.value);
        }
    }

private:
    // `used` tells an empty slot from one holding a default key, such as batch id 0.
    struct Slot {
        Key key{};
        Value value{};
        std::uint64_t hash = 0;
        bool used = false;
    };

    void allocate(std::size_t expected) {
        // Past 2^32 entries the table cannot be allocated anyway; the bound keeps the doubling finite.
        expected = std::min(expected, std::size_t{1} << 32);
        // Doubles from 8 until the table is at least twice `expected`; for example, expected 5
        // stops at 16.
        std::size_t capacity = 8;
        while (capacity < 2 * expected) capacity *= 2;
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        // The shift keeps the top log2(capacity) bits of the product; capacity 8 gives shift 61.
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        // Allocating for old.size() entries doubles the capacity, since allocate() keeps at least
        // twice the expected count.
        allocate(old.size());
        for (const Slot& slot : old) {
            if (!slot.used) continue;
            std::size_t i = index(slot.hash);
            while (slots_[i].used) i = (i + 1) & mask_;
            slots_[i] = slot;
        }
    }

    std::size_t index(std::uint64_t hash) const {
        // The multiplication mixes low-entropy keys such as screen_key values; the top bits of the
        // product pick the slot.
        return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = 0;
};

// Preprojection vertices with a projection result, listed by their projected point in ascending
// index order. The lists sit back to back in one array; the hash map gives each point its list.
class ScreenMap {
public:
    // Two passes, as in a counting sort: the first gives each distinct point a list id in order of
    // first sight and counts its vertices, the second places the vertex indices.
    ScreenMap(std::span<const Vertex> vertices, std::size_t reserve) : lists_(reserve) {
        // Vertices without a projection result keep kNone and are left out of every list.
        std::vector<std::uint32_t> list_of(vertices.size(), kNone);
        std::vector<std::uint32_t> counts;
        for (std::size_t i = 0; i < vertices.size(); ++i) {
            const Vertex& v = vertices[i];
            if (!v.has_projected_result) continue;
            const std::uint32_t key = screen_key(v.screen_x, v.screen_y);
            bool inserted = false;
            std::uint32_t& list = lists_.find_or_insert(key, key, inserted);
            if (inserted) {
                list = static_cast<std::uint32_t>(counts.size());
                counts.push_back(0);
            }
            ++counts[list];
            list_of[i] = list;
        }
        begin_.assign(counts.size() + 1, 0);
        // Prefix sums: counts {2, 1} give begin_ {0, 2, 3}, so list l covers indices_[begin_[l],
        // begin_[l+1]).
        for (std::size_t l = 0; l < counts.size(); ++l) begin_[l + 1] = begin_[l] + counts[l];
        indices_.resize(begin_.back());
        // One write cursor per list, starting at its begin offset.
        std::vector<std::uint32_t> cursor(begin_.begin(), begin_.end() - 1);
        // Vertices are visited in ascending index order, so every list comes out sorted; match()
        // relies on this when it takes the first hit.
        for (std::size_t i = 0; i < vertices.size(); ++i) {
            if (list_of[i] != kNone) indices_[cursor[list_of[i]]++] = static_cast<std::uint32_t>(i);
        }
    }

    // Empty when no vertex was projected to the point.
    std::span<const std::uint32_t> at(std::int16_t x, std::int16_t y) const {
        const std::uint32_t key = screen_key(x, y);
        const std::uint32_t* list = lists_.find(key, key);
        if (list == nullptr) return {};
        // Length is the difference of adjacent offsets, which is why begin_ carries one trailing
        // entry.
        return std::span<const std::uint32_t>(indices_).subspan(begin_[*list], begin_[*list + 1] - begin_[*list]);
    }

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    FlatMap<std::uint32_t, std::uint32_t> lists_;
    std::vector<std::uint32_t> begin_;
    std::vector<std::uint32_t> indices_;
};

// (batch id, projected point) of a player-car vertex.
struct PlayerPointKey {
    std::uint64_t batch = 0;
    std::int16_t x = 0;
    std::int16_t y = 0;
    bool operator==(const PlayerPointKey&) const = default;
};

// Folds both halves of the 64-bit batch id into the 32-bit point pattern.
std::uint64_t player_point_hash(const PlayerPointKey& k) {
    return std::uint64_t{screen_key(k.x, k.y)} ^ k.batch ^ (k.batch >> 32);
}

using ClassMap = FlatMap<std::uint64_t, SourceClass>;

// In a race the game may draw the player's car twice under one batch identity (the same model from
// the same place); then most of its projected points are shared within the batch, and polygons of
// the car are told apart by the projected-vertex slots the builder consumed.
bool player_duplicates(std::span<const Vertex> vertices, const ClassMap& classes, std::size_t reserve) {
    // Counts projected player-car vertices per (batch, point) pair.
    FlatMap<PlayerPointKey, std::uint32_t> counts(reserve);
    std::uint64_t counted = 0;
    for (const Vertex& v : vertices) {
        if (!v.has_projected_result) continue;
        // Vertices whose batch has no class are not counted.
        const SourceClass* c = classes.find(v.batch_id, v.batch_id);
        if (c == nullptr || *c != SourceClass::player_vehicle) continue;
        const PlayerPointKey key{v.batch_id, v.screen_x, v.screen_y};
        ++counts(key, player_point_hash(key));
        ++counted;
    }
    std::uint64_t duplicated = 0;
    // Only the count total is summed, so the table's iteration order cannot change the outcome.
    counts.for_each([&](const PlayerPointKey&, std::uint32_t count) {
        if (count >= 2) duplicated += count;
    });
    // True when over half of the counted vertices share a point with another in their batch; for
    // example, 10 counted with 6 on shared points gives 10 < 12.
    return counted > 0 && counted < 2 * duplicated;
}

// The builder identity's per-vertex entries under the names the reconstruction uses.
std::uint32_t builder_projected_vertex(const Native3dBuilderVertexIdentity& id, int i) {
    // A value of 0 means the builder recorded no projected-vertex slot for vertex i; match() and
    // infer_scales() both skip such entries.
    return id.source[i];
}
bool builder_view_valid(const Native3dBuilderVertexIdentity& id, int i) {
    return id.slot_valid[i] != 0;
}

// Packs signed candidate-centre coordinates as their 32-bit patterns; settle_center() unpacks them
// the same way.
std::uint64_t vote_key(std::int32_t x, std::int32_t y) {
    return (std::uint64_t{static_cast<std::uint32_t>(x)} << 32) | static_cast<std::uint32_t>(y);
}

std::uint64_t primitive_identity(std::uint32_t builder_source, std::uint64_t batch_id, std::uint16_t attribute,
                                 std::uint32_t position) {
    // Hashes the builder source, then the batch id's high and low words, then the attribute's high
    // and low bytes, then the ring position, in a fixed order.
    std::uint64_t h = Bridge::kFnvOffsetBasis;
    h = Bridge::hash_u32(h, builder_source);
    h = Bridge::hash_u32(h, static_cast<std::uint32_t>(batch_id >> 32));
    h = Bridge::hash_u32(h, static_cast<std::uint32_t>(batch_id));
    h = Bridge::hash_byte(h, static_cast<std::uint8_t>(attribute >> 8));
    h = Bridge::hash_byte(h, static_cast<std::uint8_t>(attribute));
    return Bridge::hash_u32(h, position);
}

// The view position of a command-02 vertex from its matrix, the way the game's transform computes
// it. The shift is taken modulo 32 like every SH-2 shift count.
void recompute_view(const Vertex& v, Native3dSceneVertex& out) {
    Sh2Matrix3x4 m;
    // Copies the captured matrix words into the transform's matrix type.
    std::copy(v.matrix.begin(), v.matrix.end(), m.words.begin());
    const Sh2ViewVertex view = sh2_transform_model_vertex(m, RetailModelVertex{v.x, v.y, v.z}, v.loader_shift);
    out.view_x = view.x;
    out.view_y = view.y;
    out.view_z = view.depth;
}

class FrameBuilder {
public:
    FrameBuilder(std::span<const Vertex> vertices, std::span<const Batch> batches, bool race_scene,
                 std::size_t reserve_vertices, std::size_t reserve_batches)
        : vertices_(vertices),
          screen_(vertices, reserve_vertices),
          classes_(reserve_batches),
          models_(reserve_batches),
          votes_(reserve_vertices) {
        for (const Batch& b : batches) {
            bool inserted = false;
            SourceClass& source_class = classes_.find_or_insert(b.stable_id, b.stable_id, inserted);
            // Duplicate ids keep both the class and the model root of their first batch.
            if (!inserted) continue;  // the first batch with an id wins
            source_class = b.source_class;
            // The model root falls back to the batch's source start when it has no command-02
            // model root.
            models_(b.stable_id, b.stable_id) = b.command02_model_root != 0 ? b.command02_model_root : b.source_begin;
        }
        // Runs after the loop because the duplicate test needs the completed class map.
        player_duplicates_ = race_scene && player_duplicates(vertices, classes_, reserve_vertices);
    }

    // Fills `p`, a fresh primitive, from the ring record at position k and counts it in `frame`.
    void primitive(const RingRecord& record, std::uint32_t k, Native3dScenePrimitive& p, Native3dSceneFrame& frame);
    void settle_center(Native3dSceneFrame& frame) const;

private:
    void match(const RingRecord& record, Native3dScenePrimitive& p, int n, bool refinable, bool& fully);
    void infer_scales(const Native3dBuilderVertexIdentity& identity, Native3dScenePrimitive& p, int n) const;
    void vote(const Native3dScenePrimitive& p);

    std::span<const Vertex> vertices_;
    ScreenMap screen_;
    ClassMap classes_;
    FlatMap<std::uint64_t, std::uint32_t> models_;
    bool player_duplicates_ = false;
    FlatMap<std::uint64_t, std::uint32_t> votes_;
    std::vector<std::uint64_t> candidates_;  // reused by every primitive
    std::vector<std::uint64_t> refined_;
};

void FrameBuilder::primitive(const RingRecord& record, std::uint32_t k, Native3dScenePrimitive& p,
                             Native3dSceneFrame& frame) {
    // Fields set before any early return, so fallback primitives still carry their ring identity,
    // display and default centre.
    p.publication_index = record.publication_index;
    p.producer_bank = record.producer_bank;
    p.ring_record = record.address;
    p.builder_source = record.builder_source;
    p.painter_order = k;
    // All-ones marks the live painter order as unset here.
    p.retail_live_painter_order = 0xFFFFFFFFu;
    p.presentation_center_x = kDefaultCenterX;
    p.presentation_center_y = kDefaultCenterY;
    p.display = decode_native3d_ring_record(record, k);
    // Without builder words there are no builder points to match; only the decoded display is
    // kept.
    if (!record.has_builder_words) {
        ++frame.fallback;
        return;
    }

    const std::uint8_t* words = record.builder_words.data();
    // Builder words are big-endian: control, attribute, then one x, y pair per vertex starting at
    // byte 4.
    p.control = load_be16(words);
    p.attribute = load_be16(words + 2);
    p.palette = static_cast<std::uint8_t>(p.attribute >> 8);
    p.alternate_raster = (p.attribute & 2u) != 0;
    // Attribute bit 0 selects a triangle; otherwise the record is a quad.
    const int n = (p.attribute & 1u) != 0 ? 3 : 4;
    if (n == 3) {
        ++frame.triangles;
    } else {
        ++frame.quads;
    }
    p.topology = static_cast<std::uint8_t>(n);
    p.vertex_count = static_cast<std::uint8_t>(n);
    for (int i = 0; i < n; ++i) {
        p.vertices[i].px = load_be_s16(words + 4 + 4 * i);
        p.vertices[i].py = load_be_s16(words + 6 + 4 * i);
    }
    const Native3dBuilderVertexIdentity& identity = record.identity;
    const bool counts_match = identity.vertex_count == n;
    // The builder's per-vertex identity is trusted only when it describes the same number of
    // vertices as the attribute.
    if (counts_match) {
        for (int i = 0; i < n; ++i) {
            p.builder_view_valid[i] = builder_view_valid(identity, i);
            if (!p.builder_view_valid[i]) continue;
            p.builder_view_x[i] = static_cast<std::int32_t>(identity.word0[i]);
            p.builder_view_y[i] = static_cast<std::int32_t>(identity.word1[i]);
            p.builder_view_z[i] = static_cast<std::int32_t>(identity.word2[i]);
        }
    }

    bool fully = false;
    // Address refinement needs the builder's slots to line up with the vertices and a frame where
    // the player car was seen drawn twice.
    match(record, p, n, counts_match && player_duplicates_, fully);

    if (fully) {
        ++frame.correlated_3d;
        if (p.ambiguous_vertices != 0) ++frame.ambiguous;
        switch (p.source_class) {
        case SourceClass::unknown: ++frame.unknown; break;
        case SourceClass::track_world: ++frame.track_world; break;
        case SourceClass::player_vehicle: ++frame.player_vehicle; break;
        case SourceClass::opponent_vehicle: ++frame.opponent_vehicle; break;
        case SourceClass::auxiliary: ++frame.auxiliary; break;
        case SourceClass::menu_preview_3d: ++frame.menu_preview_3d; break;
        case SourceClass::screen_world_fill:
            // Capture never classes a batch so; a batch list that does is counted both ways.
            ++frame.screen_world_fill;
            p.origin = Native3dPrimitiveOrigin::retail_screen_fill;
            break;
        }
    } else if (counts_match) {
        // The builder recorded every vertex but the capture holds no model for them: a screen fill.
        p.source_class = SourceClass::screen_world_fill;
        if (p.ambiguous_vertices != 0) ++frame.ambiguous;
        ++frame.screen_world_fill;
        p.origin = Native3dPrimitiveOrigin::retail_screen_fill;
    } else {
        // No correlation and no consistent builder identity: counted as fallback.
        ++frame.fallback;
    }
    // Identity from builder source, batch, attribute and ring position; batch_id stays at its
    // default when match() found no batch.
    p.primitive_id = primitive_identity(p.builder_source, p.batch_id, p.attribute, k);
}

void FrameBuilder::match(const RingRecord& record, Native3dScenePrimitive& p, int n, bool refinable, bool& fully) {
    // Candidate batches: those with a projected vertex at every builder point.
    std::vector<std::uint64_t>& candidates = candidates_;
    candidates.clear();
    // Candidates start with the distinct batches projected at the first builder point.
    for (const std::uint32_t index : screen_.at(p.vertices[0].px, p.vertices[0].py)) {
        const std::uint64_t id = vertices_[index].batch_id;
        if (std::find(candidates.begin(), candidates.end(), id) == candidates.end()) candidates.push_back(id);
    }
    for (int i = 1; i < n && !candidates.empty(); ++i) {
        const auto list = screen_.at(p.vertices[i].px, p.vertices[i].py);
        // Each further point removes batches with no projected vertex there; the loop stops early
        // once none remain.
        std::erase_if(candidates, [&](std::uint64_t id) {
            return std::none_of(list.begin(), list.end(),
                                [&](std::uint32_t index) { return vertices_[index].batch_id == id; });
        });
    }
    if (candidates.empty()) return;
    // Sorting makes front() the smallest id, so the chosen batch does not depend on vertex or hash
    // order.
    std::sort(candidates.begin(), candidates.end());

    SourceClass class_candidate = SourceClass::unknown;
    bool conflict = false;
    for (std::size_t c = 0; c < candidates.size() && !conflict; ++c) {
        const SourceClass* found = classes_.find(candidates[c], candidates[c]);
        // A candidate batch without a class, or with a class different from the first, marks the
        // whole set as conflicting.
        if (found == nullptr || (c > 0 && *found != class_candidate)) {
            conflict = true;
        } else {
            class_candidate = *found;
        }
    }
    p.source_class_conflict = conflict;

    const Native3dBuilderVertexIdentity& identity = record.identity;
    bool address_matching = false;
    // Refinement applies only when every candidate is a player-car batch.
    if (refinable && !conflict && class_candidate == SourceClass::player_vehicle) {
        address_matching = true;
        std::vector<std::uint64_t>& refined = refined_;
        refined.assign(candidates.begin(), candidates.end());
        for (int i = 0; i < n; ++i) {
            const std::uint32_t slot = builder_projected_vertex(identity, i);
            // Vertices without a recorded slot do not narrow the set.
            if (slot == 0) continue;
            const auto list = screen_.at(p.vertices[i].px, p.vertices[i].py);
            std::erase_if(refined, [&](std::uint64_t id) {
                return std::none_of(list.begin(), list.end(), [&](std::uint32_t index) {
                    return vertices_[index].batch_id == id && vertices_[index].projected_vertex_address == slot;
                });
            });
        }
        // An empty refinement is discarded so the primitive still gets a batch; address_matching
        // stays set either way.
        if (!refined.empty()) candidates.swap(refined);
    }

    p.batch_ambiguous = candidates.size() > 1;
    p.batch_id = candidates.front();
    if (const std::uint32_t* model = models_.find(p.batch_id, p.batch_id)) p.model_root = *model;
    p.source_class = conflict ? SourceClass::unknown : class_candidate;

    bool every_found = true;
    for (int i = 0; i < n; ++i) {
        Native3dSceneVertex& out = p.vertices[i];
        const std::uint32_t slot = builder_projected_vertex(identity, i);
        // Under address matching a vertex with a recorded slot must also match that slot, which
        // separates the two drawings of the car.
        const bool by_address = address_matching && slot != 0;
        const Vertex* v = nullptr;
        std::uint32_t count = 0;
        // Screen lists are in ascending vertex order, so the first match is the lowest-indexed
        // vertex; `count` still counts every match to flag ambiguity.
        for (const std::uint32_t index : screen_.at(out.px, out.py)) {
            const Vertex& candidate = vertices_[index];
            if (candidate.batch_id != p.batch_id) continue;
            if (by_address && candidate.projected_vertex_address != slot) continue;
            if (count++ == 0) v = &candidate;
        }
        if (v == nullptr) {
            every_found = false;
            // A missed vertex leaves its output fields untouched but does not stop the others from
            // being filled.
            continue;
        }
        out.x = v->x;
        out.y = v->y;
        out.z = v->z;
        // Origin 2 marks vertices whose view position is recomputed from the matrix below.
        if (v->origin == 2) {
            // The built-in loader's vertices carry no view position of their own unless its
            // scaling shift was recognised.
            if (v->loader_shift_valid == 0 || v->loader_shift == 0) {
                every_found = false;
                continue;
            }
            recompute_view(*v, out);
        } else {
            out.view_x = v->view_x;
            out.view_y = v->view_y;
            out.view_z = v->view_z;
        }
        // Under address matching the builder's own view words override the captured view position.
        if (address_matching && builder_view_valid(identity, i)) {
            out.view_x = static_cast<std::int32_t>(identity.word0[i]);
            out.view_y = static_cast<std::int32_t>(identity.word1[i]);
            out.view_z = static_cast<std::int32_t>(identity.word2[i]);
        }
        out.projection_scale = v->projection_scale;
        out.center_x = v->center_x;
        out.center_y = v->center_y;
        out.origin = v->origin;
        out.loader_shift_valid = v->loader_shift_valid;
        out.loader_shift = v->loader_shift;
        out.transform_entry = v->transform_entry;
        out.loader_target = v->loader_target;
        out.source_address = v->source_address;
        out.projected_vertex_address = v->projected_vertex_address;
        out.batch_id = v->batch_id;
        out.correlated = true;
        out.ambiguous = count > 1 || p.batch_ambiguous;
        ++p.correlated_vertices;
    }

    // Scale inference needs one batch and every vertex present, because it combines all vertices
    // of the primitive.
    if (address_matching && !p.batch_ambiguous && every_found) infer_scales(identity, p, n);

    std::uint8_t ambiguous = 0;
    for (int i = 0; i < n; ++i) ambiguous += p.vertices[i].ambiguous ? 1 : 0;
    p.ambiguous_vertices = ambiguous;
    // Both checks are needed: every_found also drops vertices of origin 2 with no usable shift,
    // even though no vertex counter exists for that case.
    p.fully_correlated_3d = every_found && p.correlated_vertices == n;
    fully = p.fully_correlated_3d;
    // Only fully correlated primitives the rasterizer would draw cast votes for the centre.
    if (fully && p.display.drawable) vote(p);
}

// Vertices whose projected slot the builder did not record get the scale the game's projection
// must have used: the perspective numerator lies in [scale z, (scale + 1) z) of every vertex whose
// slot it did record, and the numerator's middle of that range divided by the depth is kept only
// where it lands on the builder's point.
void FrameBuilder::infer_scales(const Native3dBuilderVertexIdentity& identity, Native3dScenePrimitive& p, int n) const {
    // Intersects the numerator ranges of all recorded vertices into [lo, hi).
    bool taken = false;
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    for (int i = 0; i < n; ++i) {
        const Native3dSceneVertex& v = p.vertices[i];
        if (builder_projected_vertex(identity, i) == 0 || !builder_view_valid(identity, i)) continue;
        if (v.projection_scale <= 0 || v.view_z <= 0) continue;
        const std::int64_t a = std::int64_t{v.projection_scale} * v.view_z;
        const std::int64_t b = (std::int64_t{v.projection_scale} + 1) * v.view_z;
        // For example, scale 100 at z 50 gives [5000, 5050) and scale 125 at z 40 gives [5000,
        // 5040); the intersection is [5000, 5040).
        lo = taken ? std::max(lo, a) : a;
        hi = taken ? std::min(hi, b) : b;
        taken = true;
    }
    // No recorded vertex, or ranges that do not overlap, means no common numerator, so nothing
    // changes.
    if (!taken || lo >= hi) return;
    // Midpoint without overflow: the example above gives 5020, and an unrecorded vertex at z 20
    // then gets scale 251.
    const std::int64_t numerator = lo + ((hi - lo) >> 1);
    for (int i = 0; i < n; ++i) {
        Native3dSceneVertex& v = p.vertices[i];
        if (builder_projected_vertex(identity, i) != 0 || !builder_view_valid(identity, i) || v.view_z <= 0) continue;
        const std::int64_t s = numerator / v.view_z;
        // The scale must stay positive and fit the 32-bit field.
        if (s < 1 || s > 0x7FFFFFFF) continue;
        // The projection uses a 32.32 product plus the centre; the inferred scale is kept only if
        // it reproduces the builder point exactly.
        const auto sx = static_cast<std::int16_t>(((std::int64_t{v.view_x} * s) >> 32) + v.center_x);
        const auto sy = static_cast<std::int16_t>(((std::int64_t{v.view_y} * s) >> 32) + v.center_y);
        if (sx != v.px || sy != v.py) continue;
        v.projection_scale = static_cast<std::int32_t>(s);
        // A zero address marks the scale as inferred rather than taken from a recorded projected
        // vertex.
        v.projected_vertex_address = 0;
        v.ambiguous = false;
    }
}

// A builder point is an offset from the projection centre with y up, so every pairing of a builder
// point with a drawn vertex names one candidate centre; the true centre collects the most.
void FrameBuilder::vote(const Native3dScenePrimitive& p) {
    const RetailDisplayPrimitive& d = p.display;
    // Every drawn vertex is paired with every builder point, and the true pairing repeats the same
    // centre across primitives. For example, builder point (-10, 5) drawn at (150, 117) votes for
    // (160, 122).
    auto vote_for = [&](const RetailDisplayVertex& dv) {
        for (int i = 0; i < p.vertex_count; ++i) {
            const std::int32_t x = std::int32_t{dv.x} - p.vertices[i].px;
            const std::int32_t y = std::int32_t{dv.y} + p.vertices[i].py;
            const std::uint64_t key = vote_key(x, y);
            ++votes_(key, key);
        }
    };
    // The second chain's vertices start at index 4 of the display vertex array.
    for (int j = 0; j < d.first_count; ++j) vote_for(d.vertices[j]);
    for (int j = 0; j < d.second_count; ++j) vote_for(d.vertices[4 + j]);
}

void FrameBuilder::settle_center(Native3dSceneFrame& frame) const {
    std::uint32_t top = 0;
    std::uint32_t runner_up = 0;
    std::uint64_t best = 0;
    votes_.for_each([&](std::uint64_t key, std::uint32_t count) {
        // Ties for the top end with runner_up equal to top, so the test below rejects them
        // whatever the table order.
        if (count > top) {
            runner_up = top;
            top = count;
            best = key;
        } else if (count > runner_up) {
            runner_up = count;  // a tie for the top makes the runner-up equal to it
        }
    });
    // The winner needs more than 3 votes and at least twice the runner-up's: 8 against 4 is
    // accepted, 8 against 5 is not.
    if (top <= 3 || top < 2 * std::uint64_t{runner_up}) return;
    const auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(best >> 32));
    const auto y = static_cast<std::int32_t>(static_cast<std::uint32_t>(best));
    // The centre must fit the 16-bit fields it is stored in.
    if (x < -32768 || x > 32767 || y < -32768 || y > 32767) return;
    frame.presentation_center_x = static_cast<std::uint16_t>(x);
    frame.presentation_center_y = static_cast<std::uint16_t>(y);
    frame.presentation_center_votes = top;
    frame.presentation_center_derived = true;
    // Overwrites the default centre of every primitive, including fallback and screen-fill ones.
    for (Native3dScenePrimitive& p : frame.primitives) {
        p.presentation_center_x = static_cast<std::int16_t>(x);
        p.presentation_center_y = static_cast<std::int16_t>(y);
        p.presentation_center_derived = true;
    }
}

Native3dSceneFrame build_frame(std::span<const RingRecord> rings, std::span<const Vertex> vertices,
                               std::span<const Batch> batches, bool race_scene, std::size_t reserve_vertices,
                               std::size_t reserve_batches) {
    Native3dSceneFrame frame;
    frame.presentation_center_x = static_cast<std::uint16_t>(kDefaultCenterX);
    frame.presentation_center_y = static_cast<std::uint16_t>(kDefaultCenterY);
    // Reserving one primitive per ring record avoids reallocation while primitives are appended.
    frame.primitives.reserve(rings.size());
    FrameBuilder builder(vertices, batches, race_scene, reserve_vertices, reserve_batches);
    for (std::size_t k = 0; k < rings.size(); ++k) {
        // The ring position k becomes the painter order and the identity position of the new
        // primitive.
        builder.primitive(rings[k], static_cast<std::uint32_t>(k), frame.primitives.emplace_back(), frame);
    }
    // Runs only after all votes are cast.
    builder.settle_center(frame);
    return frame;
}

}  // namespace

RetailDisplayPrimitive decode_native3d_ring_record(const Bridge::ProjectedRingRecord& record, std::uint32_t index) {
    const std::uint8_t* bytes = record.ring_record.data();
    RetailDisplayPrimitive d;
    // Default fan orders: the first chain draws 0,1,2 and repeats 0 when it has no fourth vertex.
    d.first_indices = {0, 1, 2, 0};
    d.second_indices = {0, 2, 3, 0};
    d.ring_address = record.address;
    d.record_index = index;
    // Record layout: first chain in bytes 0 to 15, kind at 28, attribute at 30, second chain from
    // 32.
    d.kind = load_be16(bytes + 28);
    d.attribute_word = load_be16(bytes + 30);
    d.colour_word = d.attribute_word;
    // The palette is the high byte of the big-endian attribute word.
    d.palette = bytes[30];
    auto end_entry = [](const std::uint8_t* e) { return load_be16(e) == 0xFFFFu && load_be16(e + 2) == 0xFFFFu; };
    std::uint8_t first = 0;
    for (int j = 0; j < 4; ++j) {
        const std::uint8_t* e = bytes + 4 * j;
        // An entry whose two words are both 0xFFFF ends the chain; its coordinates are never read.
        if (end_entry(e)) break;
        d.vertices[j].x = load_be_s16(e);
        d.vertices[j].y = load_be_s16(e + 2);
        if (j == 3) d.first_indices[3] = 3;
        ++first;
    }
    std::uint8_t second = 0;
    for (int j = 0; j < 4; ++j) {
        const std::uint8_t* e = bytes + 32 + 4 * j;
        if (end_entry(e)) break;
        d.vertices[4 + j].x = load_be_s16(e);
        d.vertices[4 + j].y = load_be_s16(e + 2);
        // Second-chain indices point past the first chain's four slots; missing entries keep their
        // defaults.
        d.second_indices[j] = static_cast<std::uint8_t>(4 + j);
        ++second;
    }
    d.first_count = first;
    d.second_count = second;
    d.vertex_count = static_cast<std::uint8_t>(first + second);
    // Drawable only for kind 4 with at least two vertices in each chain.
    d.drawable = d.kind == 4 && second >= 2 && first >= 2;
    return d;
}

Native3dSceneFrame build_native3d_scene_frame(std::span<const Bridge::ProjectedRingRecord> rings,
                                              std::span<const Bridge::PreprojectionVertex> vertices,
                                              std::span<const Bridge::TransformBatch> batches, bool race_scene) {
    // Sizes the vertex-keyed maps by the vertex count and the batch-keyed maps by the batch count.
    return build_frame(rings, vertices, batches, race_scene, vertices.size(), batches.size());
}

Native3dSceneFrame build_native3d_scene_frame(std::span<const Bridge::ProjectedRingRecord> rings,
                                              std::span<const Bridge::PreprojectionVertex> vertices,
                                              std::span<const Bridge::TransformBatch> batches, bool race_scene,
                                              std::size_t map_reserve) {
    // One reserve for every map; it only changes the starting capacity, since each table still
    // grows past half load.
    return build_frame(rings, vertices, batches, race_scene, map_reserve, map_reserve);
}

}  // namespace tolmo
