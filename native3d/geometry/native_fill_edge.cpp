/*
 * Snaps the corners of screen-world fill primitives onto the projected edges of track-world
 * polygons at the same presentation centre, and optionally reports overlay flags, painter slots,
 * partners and detail-overlay flags, one entry per primitive. The run is fixed:
 * collect_world_edges resets the outputs and files world edges into live, catalog and ambiguous
 * lists; assign_partner_painter_slots writes slots; fill_corner_overrides handles each fill;
 * finish_fill_outputs writes the remaining flags and partners. FillEdgePass, inside FillEdgeState,
 * caches planes and partners by index into the span and guards the slot output against conflicting
 * writes. NativeFillEdgeSteps runs the same steps split up: its constructor prefills the caches so
 * the per-chunk fill steps only read them, and finish must follow every chunk.
 */
#include "native3d/geometry/native_fill_edge.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <unordered_map>

#include "native3d/geometry/native_source_plane.hpp"

namespace tolmo {

namespace {

using SourceClass = Native3dRenderBridge::SourceClass;

// Squared snap radius with a little slack above 2, so a point one pixel off in both axes still
// matches: dx = 1, dy = 1 gives 2.0, which passes.
constexpr double kSnapDistanceSquared = 2.000001;
// Floor on a world vertex's view z before comparing it to a fill's builder view z, so world
// vertices nearer than this are compared as if they sat at this depth.
constexpr std::int32_t kNearViewZ = 0x7000;

bool three_or_four(const Native3dScenePrimitive& p) {
    return p.vertex_count == 3 || p.vertex_count == 4;
}

bool is_screen_fill(const Native3dScenePrimitive& p) {
    return p.source_class == SourceClass::screen_world_fill && native3d_presentable_primitive(p) && three_or_four(p);
}

bool is_presentable_fill(const Native3dScenePrimitive& p) {
    return p.source_class == SourceClass::screen_world_fill && native3d_presentable_primitive(p);
}

// Spread of source y over at most the first four vertices, 0 with none; y = 10, 12, 11, 10 gives
// 2.
double source_y_range(const Native3dScenePrimitive& p) {
    const std::size_t n = std::min<std::size_t>(p.vertex_count, 4);
    if (n == 0) {
        return 0.0;
    }
    int lo = p.vertices[0].y;
    int hi = lo;
    for (std::size_t i = 1; i < n; ++i) {
        lo = std::min<int>(lo, p.vertices[i].y);
        hi = std::max<int>(hi, p.vertices[i].y);
    }
    return static_cast<double>(hi - lo);
}

// The quad above (spread 2) counts as flat; y = 10 to 13 (spread 3) does not.
bool flat_quad(const Native3dScenePrimitive& p) {
    return p.vertex_count == 4 && source_y_range(p) <= 2.0;
}

// Palette in the upper 32 bits, attribute ORed into the lower ones, so the lists built from it
// group polygons by both.
std::uint64_t material_key(const Native3dScenePrimitive& p) {
    return (std::uint64_t{p.palette} << 32) | p.attribute;
}

bool same_centre(const Native3dScenePrimitive& a, const Native3dScenePrimitive& b) {
    return a.presentation_center_x == b.presentation_center_x && a.presentation_center_y == b.presentation_center_y;
}

// One projected world edge with the centre, painter slot, material and flatness of the polygon it
// came from; `inferred` marks a slot taken from covered live quads rather than read from the
// polygon.
struct EdgeRecord {
    NativeProjectedPoint a;
    NativeProjectedPoint b;
    std::int32_t center_x = 0;
    std::int32_t center_y = 0;
    // kNativeNoPainterSlot means no slot; has_slot is set to match it.
    std::uint32_t slot = kNativeNoPainterSlot;
    bool has_slot = false;
    bool inferred = false;
    bool flat = false;
    std::uint16_t palette = 0;
    std::uint16_t attribute = 0;
};

// How a fill edge (a, b) meets a record: which record end goes with a, and at what cost.
struct EdgeMatch {
    bool matched = false;
    bool reversed = false;
    double cost = 0.0;
};

// Whether q lies within the snap distance of p, with the squared distance formed as
// projected_distance_squared forms it. A coordinate more than 1.4143 px off (its square above
// 2.00024) rules the pair out before the full distance is formed.
bool within_snap(NativeProjectedPoint p, NativeProjectedPoint q, double& distance_squared) {
    const double dx = p.x - q.x;
    const double dy = p.y - q.y;
    // Cheap per-axis rejection before the full distance: 1.4143 squared is about 2.00024, just
    // above the snap radius, so nothing within the radius is lost.
    if (std::abs(dx) > 1.4143 || std::abs(dy) > 1.4143) {
        return false;
    }
    // The distance is formed only here, so callers must read distance_squared only after a true
    // result.
    distance_squared = std::fma(dx, dx, dy * dy);
    return distance_squared <= kSnapDistanceSquared;
}

// Tries the same direction first and the reversed pairing only if that fails; the cost is the sum
// of both ends' squared distances, used to rank records.
EdgeMatch match_edge(NativeProjectedPoint a, NativeProjectedPoint b, const EdgeRecord& r) {
    double da = 0.0;
    double db = 0.0;
    if (within_snap(a, r.a, da) && within_snap(b, r.b, db)) {
        return {true, false, da + db};
    }
    if (within_snap(a, r.b, da) && within_snap(b, r.a, db)) {
        return {true, true, da + db};
    }
    return {};
}

// The whole pass's state: the span, the per-call caches and the wanted slot output.
class FillEdgePass {
public:
    // conflicts_ is sized only when a slot output is given; assign_slot checks slots_ for null
    // before it touches conflicts_.
    FillEdgePass(std::span<const Native3dScenePrimitive> primitives, std::vector<std::uint32_t>* slots)
        : primitives_(primitives), planes_(primitives.size()), partners_(primitives.size()), slots_(slots) {
        if (slots_ != nullptr) {
            conflicts_.assign(primitives.size(), 0);
        }
    }

    // Locates a primitive by pointer arithmetic within the span; a pointer outside the span (a
    // copy, say) gets nullopt and skips every cache.
    std::optional<std::size_t> index_of(const Native3dScenePrimitive* p) const {
        if (p < primitives_.data() || p >= primitives_.data() + primitives_.size()) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(p - primitives_.data());
    }

    // Computed once per index; out-of-span primitives are recomputed on each call.
    NativeSourcePlane plane(const Native3dScenePrimitive& p) {
        const std::optional<std::size_t> i = index_of(&p);
        if (!i) {
            return native_source_plane(p);
        }
        if (!planes_[*i]) {
            planes_[*i] = native_source_plane(p);
        }
        return *planes_[*i];
    }

    // Counts as ground when the plane is valid and its normal has a y part above 0.25 in
    // magnitude.
    bool ground(const Native3dScenePrimitive& p) {
        const NativeSourcePlane pl = plane(p);
        return pl.valid && std::abs(pl.normal_y) > 0.25;
    }

    // A null result is cached as an engaged optional holding nullptr, so a failed search is not
    // repeated.
    const Native3dScenePrimitive* partner(const Native3dScenePrimitive& fill) {
        const std::optional<std::size_t> i = index_of(&fill);
        if (i && partners_[*i]) {
            return *partners_[*i];
        }
        const Native3dScenePrimitive* found = find_partner(fill);
        if (i) {
            partners_[*i] = found;
        }
        return found;
    }

    // First slot wins; a second, different slot resets the entry to none and marks a conflict so
    // later writes are ignored. Slots 5 then 5 keep 5; 5 then 7 leave none for good.
    void assign_slot(const Native3dScenePrimitive& p, std::uint32_t slot) {
        const std::optional<std::size_t> i = index_of(&p);
        if (slots_ == nullptr || !i || slot == kNativeNoPainterSlot || conflicts_[*i] != 0) {
            return;
        }
        std::uint32_t& current = (*slots_)[*i];
        if (current == kNativeNoPainterSlot) {
            current = slot;
        } else if (current != slot) {
            current = kNativeNoPainterSlot;
            conflicts_[*i] = 1;
        }
    }

private:
    // Every builder view of the fill must be valid. A candidate must be a supplemental, fully
    // correlated, presentable track-world polygon with the same vertex count and material, and
    // each fill vertex must equal a distinct candidate vertex in view x and y, and in view z after
    // the near floor. A second match voids the result.
    const Native3dScenePrimitive* find_partner(const Native3dScenePrimitive& fill) const {
        if (!three_or_four(fill)) {
            return nullptr;
        }
        for (std::size_t j = 0; j < fill.vertex_count; ++j) {
            if (!fill.builder_view_valid[j]) {
                return nullptr;
            }
        }
        const Native3dScenePrimitive* found = nullptr;
        for (const Native3dScenePrimitive& c : primitives_) {
            if (!c.presentation_supplemental || c.source_class != SourceClass::track_world || !c.fully_correlated_3d ||
                !native3d_presentable_primitive(c) || c.vertex_count != fill.vertex_count ||
                c.palette != fill.palette || c.attribute != fill.attribute) {
                continue;
            }
            // Each candidate vertex can serve only one fill vertex, so a repeated fill vertex
            // cannot match the same candidate vertex twice.
            std::array<bool, 4> taken{};
            bool all = true;
            for (std::size_t j = 0; j < fill.vertex_count && all; ++j) {
                bool hit = false;
                for (std::size_t k = 0; k < c.vertex_count; ++k) {
                    const Native3dSceneVertex& v = c.vertices[k];
                    if (!taken[k] && v.view_x == fill.builder_view_x[j] && v.view_y == fill.builder_view_y[j] &&
                        std::max(v.view_z, kNearViewZ) == fill.builder_view_z[j]) {
                        taken[k] = true;
                        hit = true;
                        break;
                    }
                }
                all = hit;
            }
            if (!all) {
                continue;
            }
            if (found != nullptr) {
                return nullptr;  // two catalog polygons reproduce the fill: neither is trusted
            }
            found = &c;
        }
        return found;
    }

    std::span<const Native3dScenePrimitive> primitives_;
    std::vector<std::optional<NativeSourcePlane>> planes_;
    std::vector<std::optional<const Native3dScenePrimitive*>> partners_;
    std::vector<std::uint32_t>* slots_;
    std::vector<std::uint8_t> conflicts_;
};

// The first target sets the override; a later target within 1e-4 px of it (squared 1e-8) leaves it
// alone; any other target clears it and marks it conflicted, which blocks every later move.
void move_corner(NativeVertexPositionOverride& o, NativeProjectedPoint target) {
    if (o.conflicted != 0) {
        return;
    }
    if (o.valid == 0) {
        o.valid = 1;
        o.x = static_cast<float>(target.x);
        o.y = static_cast<float>(target.y);
        return;
    }
    const double dx = static_cast<double>(o.x) - target.x;
    const double dy = static_cast<double>(o.y) - target.y;
    if (dx * dx + dy * dy > 1e-8) {
        o.valid = 0;
        o.conflicted = 1;
    }
}

// The best-matching record of one list for edge (a, b) among those at the fill's centre.
const EdgeRecord* best_record(const std::vector<EdgeRecord>& list, const Native3dScenePrimitive& fill,
                              NativeProjectedPoint a, NativeProjectedPoint b, bool& reversed) {
    // Lowest cost wins, and ties keep the earlier record; `reversed` is written only for the
    // winner, so the caller must clear it before the call.
    const EdgeRecord* best = nullptr;
    double best_cost = 0.0;
    for (const EdgeRecord& r : list) {
        if (r.center_x != fill.presentation_center_x || r.center_y != fill.presentation_center_y) {
            continue;
        }
        const EdgeMatch m = match_edge(a, b, r);
        if (m.matched && (best == nullptr || m.cost < best_cost)) {
            best = &r;
            best_cost = m.cost;
            reversed = m.reversed;
        }
    }
    return best;
}

// Same presentation centre and same palette and attribute as the fill.
bool same_fill_material(const EdgeRecord& r, const Native3dScenePrimitive& fill) {
    return r.center_x == fill.presentation_center_x && r.center_y == fill.presentation_center_y &&
           r.palette == fill.palette && r.attribute == fill.attribute;
}

// Whether an edge of the fill lies on a world edge that the game painted before the fill, when
// the direct match did not tell.
bool painted_under_by_material(const std::vector<EdgeRecord>& ambiguous_edges,
                               const std::vector<EdgeRecord>& catalog_edges, const Native3dScenePrimitive& fill,
                               NativeProjectedPoint a, NativeProjectedPoint b) {
    // First test: exactly one ambiguous live edge of the fill's centre and material, with a slot,
    // matches, and that slot comes before the fill's painter order.
    const EdgeRecord* only = nullptr;
    int matches = 0;
    for (const EdgeRecord& r : ambiguous_edges) {
        if (same_fill_material(r, fill) && r.has_slot && match_edge(a, b, r).matched) {
            only = &r;
            ++matches;
        }
    }
    if (matches == 1 && only->slot < fill.painter_order) {
        return true;
    }
    // Second test: every flat catalog edge with a slot that matches must carry the same slot; two
    // different slots give false, and none gives false.
    std::optional<std::uint32_t> common;
    for (const EdgeRecord& r : catalog_edges) {
        if (!r.flat || !r.has_slot || !same_fill_material(r, fill) || !match_edge(a, b, r).matched) {
            continue;
        }
        if (common && *common != r.slot) {
            return false;
        }
        common = r.slot;
    }
    return common && *common < fill.painter_order;
}

// The pass's working state between its steps: the outputs, the per-call caches and the world
// edges the fills are matched against.
struct FillEdgeState {
    // result holds one override set per primitive from the start, so every return path yields a
    // full-length vector.
    FillEdgeState(std::span<const Native3dScenePrimitive> primitives_in, std::vector<std::uint8_t>* overlay,
                  std::vector<std::uint32_t>* slots, std::vector<const Native3dScenePrimitive*>* partners,
                  std::vector<std::uint8_t>* detail)
        : primitives(primitives_in),
          count(primitives_in.size()),
          fill_edge_overlay(overlay),
          fill_painter_slots(slots),
          fill_partners(partners),
          detail_fill_overlay(detail),
          result(primitives_in.size()),
          pass(primitives_in, slots) {}

    std::span<const Native3dScenePrimitive> primitives;
    std::size_t count;
    std::vector<std::uint8_t>* fill_edge_overlay;
    std::vector<std::uint32_t>* fill_painter_slots;
    std::vector<const Native3dScenePrimitive*>* fill_partners;
    std::vector<std::uint8_t>* detail_fill_overlay;
    std::vector<NativeVertexPositionOverrides> result;
    FillEdgePass pass;
    bool any_fill = false;
    // live_edges come from live polygons and catalog_edges from supplemental ones, both with no
    // ambiguous end; ambiguous_edges take only live edges with an ambiguous end, and catalog edges
    // with one are dropped.
    std::vector<EdgeRecord> live_edges;
    std::vector<EdgeRecord> catalog_edges;
    std::vector<EdgeRecord> ambiguous_edges;
};

// Resets the outputs to their empty values, one entry a primitive.
void reset_fill_outputs(FillEdgeState& state) {
    // Each output given is resized to one entry per primitive: no overlay, no slot, no partner.
    const std::size_t count = state.count;
    if (state.fill_edge_overlay != nullptr) {
        state.fill_edge_overlay->assign(count, 0);
    }
    if (state.fill_painter_slots != nullptr) {
        state.fill_painter_slots->assign(count, kNativeNoPainterSlot);
    }
    if (state.fill_partners != nullptr) {
        state.fill_partners->assign(count, nullptr);
    }
    if (state.detail_fill_overlay != nullptr) {
        state.detail_fill_overlay->assign(count, 0);
    }
}

using LiveFlatQuads = std::unordered_map<std::uint64_t, std::vector<std::size_t>>;

// Live flat quads that repeat a source vertex, by material.
LiveFlatQuads collect_live_flat_quads(std::span<const Native3dScenePrimitive> primitives) {
    // Takes live (non-supplemental), fully correlated, presentable track-world flat quads in which
    // two vertices share a nonzero source address, and lists their indices under their material
    // key.
    const std::size_t count = primitives.size();
    LiveFlatQuads live_flat_quads;
    for (std::size_t i = 0; i < count; ++i) {
        const Native3dScenePrimitive& p = primitives[i];
        if (p.presentation_supplemental || p.source_class != SourceClass::track_world || !p.fully_correlated_3d ||
            !native3d_presentable_primitive(p) || !flat_quad(p)) {
            continue;
        }
        bool repeats = false;
        for (std::size_t a = 0; a < 4 && !repeats; ++a) {
            for (std::size_t b = a + 1; b < 4; ++b) {
                const std::uint32_t address = p.vertices[a].source_address;
                if (address != 0 && address == p.vertices[b].source_address) {
                    repeats = true;
                    break;
                }
            }
        }
        if (repeats) {
            live_flat_quads[material_key(p)].push_back(i);
        }
    }
    return live_flat_quads;
}

// The painter order shared by the live flat quads of the catalog quad's material that it covers;
// none when none does or two disagree.
std::uint32_t inferred_live_slot(std::span<const Native3dScenePrimitive> primitives,
                                 const std::vector<std::size_t>& list, const Native3dScenePrimitive& w) {
    // For each listed live quad at w's centre, counts its distinct nonzero source addresses that
    // also appear in w. It needs at least two, and a screen vertex distance within the snap radius
    // in both directions (the max of the two calls). Every quad that qualifies must share one
    // painter order, or none is returned.
    std::uint32_t slot = kNativeNoPainterSlot;
    for (const std::size_t li : list) {
        const Native3dScenePrimitive& l = primitives[li];
        if (!same_centre(l, w) || l.vertex_count == 0) {
            continue;
        }
        std::array<std::uint32_t, 4> distinct{};
        std::size_t distinct_count = 0;
        std::size_t shared = 0;
        for (std::size_t k = 0; k < std::min<std::size_t>(l.vertex_count, 4); ++k) {
            const std::uint32_t address = l.vertices[k].source_address;
            if (address == 0 || std::find(distinct.begin(), distinct.begin() + distinct_count, address) !=
                                    distinct.begin() + distinct_count) {
                continue;
            }
            distinct[distinct_count++] = address;
            for (std::size_t m = 0; m < w.vertex_count; ++m) {
                if (w.vertices[m].source_address == address) {
                    ++shared;
                    break;
                }
            }
        }
        if (shared < 2 ||
            std::max(native_screen_vertex_distance(w, l), native_screen_vertex_distance(l, w)) > kSnapDistanceSquared) {
            continue;
        }
        if (slot == kNativeNoPainterSlot) {
            slot = l.painter_order;
        } else if (slot != l.painter_order) {
            slot = kNativeNoPainterSlot;  // two live quads disagree: infer nothing
            break;
        }
    }
    return slot;
}

// The painter slot of a world polygon's edges: a live polygon's own order; for a catalog polygon
// the game's live order, else the one inferred from the live flat quads it covers.
struct EdgeSlot {
    std::uint32_t slot = kNativeNoPainterSlot;
    bool inferred = false;
};

// A live polygon gives its own painter order. A supplemental one gives its retail live order, and
// only when that is none and w is a fully correlated flat ground quad is a slot inferred from the
// live quads of its material.
EdgeSlot world_edge_slot(FillEdgeState& state, const LiveFlatQuads& live_flat_quads, const Native3dScenePrimitive& w) {
    EdgeSlot s;
    if (!w.presentation_supplemental) {
        s.slot = w.painter_order;
    } else {
        s.slot = w.retail_live_painter_order;
        if (s.slot == kNativeNoPainterSlot && w.fully_correlated_3d && flat_quad(w) && state.pass.ground(w)) {
            const auto list = live_flat_quads.find(material_key(w));
            if (list != live_flat_quads.end()) {
                s.slot = inferred_live_slot(state.primitives, list->second, w);
                s.inferred = s.slot != kNativeNoPainterSlot;
            }
        }
    }
    return s;
}

// The world polygon's edges between correlated vertices, filed by where they came from.
void append_world_edges(FillEdgeState& state, const Native3dScenePrimitive& w, EdgeSlot s) {
    // Flat here means ground plane and a source y spread of at most 2, the same spread that
    // flat_quad uses.
    const bool flat = state.pass.ground(w) && source_y_range(w) <= 2.0;
    for (std::uint8_t k = 0; k < w.vertex_count; ++k) {
        // The last vertex pairs with vertex 0, so a triangle yields three edges and a quad four.
        const std::uint8_t k1 = static_cast<std::uint8_t>((k + 1) % w.vertex_count);
        const Native3dSceneVertex& v0 = w.vertices[k];
        const Native3dSceneVertex& v1 = w.vertices[k1];
        // An edge is kept only when both its ends are correlated.
        if (!v0.correlated || !v1.correlated) {
            continue;
        }
        EdgeRecord r;
        r.a = native_projected_point(w, k);
        r.b = native_projected_point(w, k1);
        r.center_x = w.presentation_center_x;
        r.center_y = w.presentation_center_y;
        r.slot = s.slot;
        r.has_slot = s.slot != kNativeNoPainterSlot;
        r.inferred = s.inferred;
        r.flat = flat;
        r.palette = w.palette;
        r.attribute = w.attribute;
        if (!v0.ambiguous && !v1.ambiguous) {
            (w.presentation_supplemental ? state.catalog_edges : state.live_edges).push_back(r);
        } else if (!w.presentation_supplemental) {
            state.ambiguous_edges.push_back(r);
        }
    }
}

// Resets the outputs and, when the scene has fills, collects the world edges.
void collect_world_edges(FillEdgeState& state) {
    const std::span<const Native3dScenePrimitive> primitives = state.primitives;
    const std::size_t count = state.count;
    reset_fill_outputs(state);
    // With no screen fill the remaining work is skipped; outputs stay reset and the result keeps
    // its default overrides.
    state.any_fill = std::any_of(primitives.begin(), primitives.end(), is_screen_fill);
    if (!state.any_fill) {
        return;
    }
    const LiveFlatQuads live_flat_quads = collect_live_flat_quads(primitives);

    // World edges.
    state.live_edges.reserve(count);
    state.catalog_edges.reserve(2 * count);
    state.ambiguous_edges.reserve(count / 8);
    for (std::size_t i = 0; i < count; ++i) {
        const Native3dScenePrimitive& w = primitives[i];
        if (w.source_class != SourceClass::track_world || !native3d_presentable_primitive(w) || !three_or_four(w)) {
            continue;
        }
        append_world_edges(state, w, world_edge_slot(state, live_flat_quads, w));
    }
}

// Painter slots of the partners of a small fill painted over a larger one.
void assign_partner_painter_slots(FillEdgeState& state) {
    // For each presentable fill f whose partner p is ground, looks for an earlier-painted fill g
    // at the same centre whose partner q is a different ground polygon in the same nonzero batch.
    // The planes must be near parallel (dot at least 0.9965), each within 20 of the other, and
    // overlapping, with q at least 10 times p's area; on screen g must be at least 20 times f and
    // cover 99% of it. Then q gets g's painter order and p gets f's.
    const std::span<const Native3dScenePrimitive> primitives = state.primitives;
    const std::size_t count = state.count;
    FillEdgePass& pass = state.pass;
    std::vector<std::uint32_t>* fill_painter_slots = state.fill_painter_slots;
    if (fill_painter_slots != nullptr) {
        for (std::size_t fi = 0; fi < count; ++fi) {
            const Native3dScenePrimitive& f = primitives[fi];
            if (!is_presentable_fill(f)) {
                continue;
            }
            const Native3dScenePrimitive* p = pass.partner(f);
            if (p == nullptr || !pass.ground(*p)) {
                continue;
            }
            const NativeSourcePlane plane_p = pass.plane(*p);
            const double area_p = native_projected_source_area(*p, plane_p);
            const std::vector<NativeProjectedPoint> points_f = native_screen_polygon(f);
            const double s_f = native_screen_polygon_area(points_f);
            // Negated tests also reject NaN areas, which a plain `<=` would let through.
            if (!(area_p > 1e-9) || !(std::abs(s_f) > 1e-9)) {
                continue;
            }
            for (std::size_t gi = 0; gi < count; ++gi) {
                const Native3dScenePrimitive& g = primitives[gi];
                if (!is_presentable_fill(g) || !(g.painter_order < f.painter_order) || !same_centre(g, f)) {
                    continue;
                }
                const Native3dScenePrimitive* q = pass.partner(g);
                if (q == nullptr || q == p || q->batch_id == 0 || q->batch_id != p->batch_id || !pass.ground(*q)) {
                    continue;
                }
                const NativeSourcePlane plane_q = pass.plane(*q);
                if (native_source_plane_normal_dot(plane_p, plane_q) < 0.9965 ||
                    native_source_plane_distance(*q, plane_p) > 20.0 ||
                    native_source_plane_distance(*p, plane_q) > 20.0 ||
                    !native_source_polygons_overlap_sat(*q, *p, plane_p) ||
                    !(native_projected_source_area(*q, plane_p) >= 10.0 * area_p)) {
                    continue;
                }
                const std::vector<NativeProjectedPoint> points_g = native_screen_polygon(g);
                if (!(std::abs(native_screen_polygon_area(points_g)) >= 20.0 * std::abs(s_f)) ||
                    !(native_convex_clip_area(points_f, points_g) + 1e-9 >= 0.99 * std::abs(s_f))) {
                    continue;
                }
                pass.assign_slot(*q, g.painter_order);
                pass.assign_slot(*p, f.painter_order);
            }
        }
    }
}

// Corner overrides and the overlay flag of one fill. Writes only the fill's own entries; reads the
// pass's caches, which are filled beforehand when fills run on several threads.
void fill_corner_overrides(FillEdgeState& state, std::size_t fi) {
    // Each edge of the fill is matched first against live edges and then, only if none matches,
    // against catalog edges, even when a catalog edge lies closer.
    const std::span<const Native3dScenePrimitive> primitives = state.primitives;
    const std::size_t count = state.count;
    FillEdgePass& pass = state.pass;
    const std::vector<EdgeRecord>& live_edges = state.live_edges;
    const std::vector<EdgeRecord>& catalog_edges = state.catalog_edges;
    const std::vector<EdgeRecord>& ambiguous_edges = state.ambiguous_edges;
    std::vector<std::uint8_t>* fill_edge_overlay = state.fill_edge_overlay;
    std::vector<NativeVertexPositionOverrides>& result = state.result;
    const Native3dScenePrimitive& f = primitives[fi];
    if (!is_screen_fill(f)) {
        return;
    }
    std::uint8_t* flag = fill_edge_overlay != nullptr ? &(*fill_edge_overlay)[fi] : nullptr;
    for (std::uint8_t k = 0; k < f.vertex_count; ++k) {
        const std::uint8_t k1 = static_cast<std::uint8_t>((k + 1) % f.vertex_count);
        const NativeProjectedPoint a = native_projected_point(f, k);
        const NativeProjectedPoint b = native_projected_point(f, k1);
        bool reversed = false;
        bool from_live = true;
        const EdgeRecord* r = best_record(live_edges, f, a, b, reversed);
        if (r == nullptr) {
            from_live = false;
            r = best_record(catalog_edges, f, a, b, reversed);
        }
        if (r != nullptr) {
            // Each corner lies on two edges, so it can be moved twice; move_corner keeps it only
            // if both edges agree.
            move_corner(result[fi][k], reversed ? r->b : r->a);
            move_corner(result[fi][k1], reversed ? r->a : r->b);
        }
        // Once the flag is set, later edges still snap corners but skip the painted-under tests.
        if (flag == nullptr || *flag != 0) {
            continue;
        }
        if (r != nullptr) {
            // A live edge needs only a slot before the fill's order. A catalog edge also needs an
            // inferred slot and the fill's own material.
            if (from_live ? (r->has_slot && r->slot < f.painter_order)
                          : (r->inferred && r->has_slot && r->palette == f.palette && r->attribute == f.attribute &&
                             r->slot < f.painter_order)) {
                *flag = 1;
                continue;
            }
        }
        if (painted_under_by_material(ambiguous_edges, catalog_edges, f, a, b)) {
            *flag = 1;
        }
    }
    if (flag == nullptr || *flag != 0) {
        return;
    }
    // No edge told: the fill may still lie inside a larger fill or a catalog ground polygon
    // painted before it.
    const Native3dScenePrimitive* p = pass.partner(f);
    // The fallback needs a ground partner with no live order and a nonzero source y spread.
    if (p == nullptr || p->retail_live_painter_order != kNativeNoPainterSlot || !pass.ground(*p) ||
        source_y_range(*p) == 0.0) {
        return;
    }
    const std::vector<NativeProjectedPoint> points_p = native_screen_polygon(*p);
    const double s_p = native_screen_polygon_area(points_p);
    if (!(std::abs(s_p) > 1e-9)) {
        return;
    }
    const std::vector<NativeProjectedPoint> points_f = native_screen_polygon(f);
    const double s_f = native_screen_polygon_area(points_f);
    // Sets the flag when an earlier screen fill at the same centre is at least 20 times larger on
    // screen and covers 99% of this fill.
    if (points_f.size() >= 3 && std::abs(s_f) > 1e-9) {
        for (std::size_t gi = 0; gi < count && *flag == 0; ++gi) {
            const Native3dScenePrimitive& g = primitives[gi];
            if (gi == fi || !is_screen_fill(g) || !(g.painter_order < f.painter_order) || !same_centre(g, f)) {
                continue;
            }
            const std::vector<NativeProjectedPoint> points_g = native_screen_polygon(g);
            if (std::abs(native_screen_polygon_area(points_g)) >= 20.0 * std::abs(s_f) &&
                native_convex_clip_area(points_f, points_g) + 1e-9 >= 0.99 * std::abs(s_f)) {
                *flag = 1;
            }
        }
    }
    // Sets the flag when a supplemental ground polygon with a live order before the fill is at
    // least 20 times the partner's screen area and covers 90% of the partner's screen polygon;
    // this test runs even when the fill's own polygon is degenerate.
    for (std::size_t si = 0; si < count && *flag == 0; ++si) {
        const Native3dScenePrimitive& s = primitives[si];
        if (!s.presentation_supplemental || s.source_class != SourceClass::track_world || !s.fully_correlated_3d ||
            !native3d_presentable_primitive(s) || !three_or_four(s) ||
            s.retail_live_painter_order == kNativeNoPainterSlot || !(s.retail_live_painter_order < f.painter_order) ||
            !pass.ground(s)) {
            continue;
        }
        const std::vector<NativeProjectedPoint> points_s = native_screen_polygon(s);
        if (std::abs(native_screen_polygon_area(points_s)) >= 20.0 * std::abs(s_p) &&
            native_convex_clip_area(points_p, points_s) + 1e-9 >= 0.9 * std::abs(s_p)) {
            *flag = 1;
        }
    }
}

// The detail overlay flags and the partner list.
void finish_fill_outputs(FillEdgeState& state) {
    const std::span<const Native3dScenePrimitive> primitives = state.primitives;
    const std::size_t count = state.count;
    FillEdgePass& pass = state.pass;
    std::vector<std::uint8_t>* detail_fill_overlay = state.detail_fill_overlay;
    std::vector<const Native3dScenePrimitive*>* fill_partners = state.fill_partners;
    if (detail_fill_overlay != nullptr) {
        for (std::size_t fi = 0; fi < count; ++fi) {
            if (!is_presentable_fill(primitives[fi])) {
                continue;
            }
            const Native3dScenePrimitive* p = pass.partner(primitives[fi]);
            // Set for a fill whose partner is a supplemental track-world ground polygon with a
            // positive detail view lift.
            if (p != nullptr && p->presentation_supplemental && p->source_class == SourceClass::track_world &&
                p->coincident_detail_view_lift > 0.0f && pass.ground(*p)) {
                (*detail_fill_overlay)[fi] = 1;
            }
        }
    }
    if (fill_partners != nullptr) {
        for (std::size_t fi = 0; fi < count; ++fi) {
            // Only presentable fills get an entry; all others keep the null set by the reset.
            if (is_presentable_fill(primitives[fi])) {
                (*fill_partners)[fi] = pass.partner(primitives[fi]);
            }
        }
    }
}

}  // namespace

// Runs every step on one thread in the required order and returns one override set per primitive.
std::vector<NativeVertexPositionOverrides> build_screen_world_fill_edge_overrides(
    std::span<const Native3dScenePrimitive> primitives, std::vector<std::uint8_t>* fill_edge_overlay,
    std::vector<std::uint32_t>* fill_painter_slots, std::vector<const Native3dScenePrimitive*>* fill_partners,
    std::vector<std::uint8_t>* detail_fill_overlay) {
    FillEdgeState state(primitives, fill_edge_overlay, fill_painter_slots, fill_partners, detail_fill_overlay);
    collect_world_edges(state);
    if (!state.any_fill) {
        return std::move(state.result);
    }
    assign_partner_painter_slots(state);
    for (std::size_t fi = 0; fi < state.count; ++fi) {
        fill_corner_overrides(state, fi);
    }
    finish_fill_outputs(state);
    return std::move(state.result);
}

// ---- The pass in steps ----

struct NativeFillEdgeSteps::State : FillEdgeState {
    using FillEdgeState::FillEdgeState;
    // Only these indices are handed to the chunks, so non-fill primitives cost nothing there.
    std::vector<std::size_t> fills;  // the screen fills' indices, in primitive order
};

// Does the same work as the single-call pass up to the painter slots, and also prefills the
// caches.
NativeFillEdgeSteps::NativeFillEdgeSteps(std::span<const Native3dScenePrimitive> primitives,
                                         std::vector<std::uint8_t>* fill_edge_overlay,
                                         std::vector<std::uint32_t>* fill_painter_slots,
                                         std::vector<const Native3dScenePrimitive*>* fill_partners,
                                         std::vector<std::uint8_t>* detail_fill_overlay)
    : state_(std::make_unique<State>(primitives, fill_edge_overlay, fill_painter_slots, fill_partners,
                                     detail_fill_overlay)) {
    State& state = *state_;
    collect_world_edges(state);
    if (!state.any_fill) {
        return;
    }
    // Every cache entry the fill steps may ask for, filled here so that they only read: the
    // partners of the fills and the planes of the world polygons (partners are world polygons).
    for (std::size_t i = 0; i < state.count; ++i) {
        const Native3dScenePrimitive& p = state.primitives[i];
        if (is_presentable_fill(p)) {
            // The result is discarded; the call only fills the partner cache. Partners are
            // track-world polygons, whose planes the other branch caches.
            state.pass.partner(p);
        } else if (p.source_class == SourceClass::track_world) {
            state.pass.plane(p);
        }
        if (is_screen_fill(p)) {
            state.fills.push_back(i);
        }
    }
    assign_partner_painter_slots(state);
}

NativeFillEdgeSteps::~NativeFillEdgeSteps() = default;

// Ceiling division: with a chunk size of 4, 10 fills would give (10 + 3) / 4 = 3 chunks.
std::uint64_t NativeFillEdgeSteps::fill_chunks() const {
    return (state_->fills.size() + kNativeFillEdgeChunk - 1) / kNativeFillEdgeChunk;
}

// A chunk past the last fill gives an end at or below its first index and does nothing. Each fill
// writes only its own result and overlay entries and never assigns slots, so distinct chunks write
// distinct entries.
void NativeFillEdgeSteps::run_fill_chunk(std::uint64_t chunk) {
    State& state = *state_;
    const std::size_t first = chunk * kNativeFillEdgeChunk;
    const std::size_t end = std::min<std::size_t>(state.fills.size(), first + kNativeFillEdgeChunk);
    for (std::size_t k = first; k < end; ++k) {
        fill_corner_overrides(state, state.fills[k]);
    }
}

// Must run after every chunk has finished; without fills the outputs stay as the reset left them.
std::vector<NativeVertexPositionOverrides> NativeFillEdgeSteps::finish() {
    State& state = *state_;
    if (state.any_fill) {
        finish_fill_outputs(state);
    }
    return std::move(state.result);
}

}  // namespace tolmo
