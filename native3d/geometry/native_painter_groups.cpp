/*
 * Gives each primitive a painter depth-group key, with 0 meaning no group; primitives that share a
 * key are treated as one surface. Steep catalog polygons of one batch that lie on a common plane
 * get small keys counting up from 1. Ground-like track polygons go through a disjoint-set join
 * instead: supplemental ones with their own or an adopted slot, and live ones with the plane and
 * catalog partner of their painter slot. Every joined set that holds a supplemental slot gets a
 * key above kNativeSlotGroupKeyBase. The steps share a per-primitive source plane and must run in
 * the order the entry point calls them.
 */
#include "native3d/geometry/native_painter_groups.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "native3d/geometry/native_fill_edge.hpp"
#include "native3d/geometry/native_source_plane.hpp"

namespace tolmo {

namespace {

using SourceClass = Native3dRenderBridge::SourceClass;

bool three_or_four(const Native3dScenePrimitive& p) {
    return p.vertex_count == 3 || p.vertex_count == 4;
}

// Catalog polygons: supplemental track-world polygons that have full 3D correlation.
bool catalog_track(const Native3dScenePrimitive& p) {
    return p.presentation_supplemental && p.source_class == SourceClass::track_world && p.fully_correlated_3d;
}

// Splits valid planes at |normal_y| = 0.25. A plane with no valid flag is neither steep nor
// ground.
bool steep(const NativeSourcePlane& plane) {
    return plane.valid && std::abs(plane.normal_y) <= 0.25;
}
bool ground(const NativeSourcePlane& plane) {
    return plane.valid && std::abs(plane.normal_y) > 0.25;
}

// Checks flatness in source y only: a spread of at most 2 units passes, so y values 10, 12, 11, 10
// are flat and 10, 13 are not.
bool flat_quad(const Native3dScenePrimitive& p) {
    if (p.vertex_count != 4) {
        return false;
    }
    int lo = p.vertices[0].y;
    int hi = lo;
    for (std::size_t i = 1; i < 4; ++i) {
        lo = std::min<int>(lo, p.vertices[i].y);
        hi = std::max<int>(hi, p.vertices[i].y);
    }
    return hi - lo <= 2;
}

// Puts the palette above the attribute, so two primitives share a material only when both fields
// match.
std::uint64_t material_key(const Native3dScenePrimitive& p) {
    return (std::uint64_t{p.palette} << 32) | p.attribute;
}

double axis_value(const std::array<double, 3>& v, int axis) {
    return v[static_cast<std::size_t>(axis)];
}

std::array<double, 3> source_of(const Native3dSceneVertex& v) {
    return {static_cast<double>(v.x), static_cast<double>(v.y), static_cast<double>(v.z)};
}

// One steep catalog polygon kept as a match target within the current batch run. Its key stays 0
// until a later polygon matches it.
struct BatchRecord {
    NativeSourcePlane plane;
    std::array<std::array<double, 3>, 4> vertices{};
    std::size_t vertex_count = 0;
    std::size_t primitive = 0;
    std::uint64_t key = 0;
};

double distance_to_plane(const std::array<double, 3>& p, const NativeSourcePlane& plane) {
    // |n·p - d|, with the dot product built from fused multiply-adds.
    return std::abs(std::fma(plane.normal_z, p[2], std::fma(plane.normal_y, p[1], plane.normal_x * p[0])) -
                    plane.distance);
}

// Whether [min, max] of the record's vertices and of the primitive's on one axis meet, with one
// unit of slack.
bool source_interval_overlap(const BatchRecord& r, const Native3dScenePrimitive& p, int axis) {
    double min_r = std::numeric_limits<double>::infinity();
    double max_r = -min_r;
    for (std::size_t i = 0; i < r.vertex_count; ++i) {
        min_r = std::min(min_r, axis_value(r.vertices[i], axis));
        max_r = std::max(max_r, axis_value(r.vertices[i], axis));
    }
    double min_p = std::numeric_limits<double>::infinity();
    double max_p = -min_p;
    for (std::size_t i = 0; i < std::min<std::size_t>(p.vertex_count, 4); ++i) {
        min_p = std::min(min_p, axis_value(source_of(p.vertices[i]), axis));
        max_p = std::max(max_p, axis_value(source_of(p.vertices[i]), axis));
    }
    // For example, record x in 0..10 and primitive x in 11..15 gives 10 + 1 >= 11, which counts as
    // meeting; a primitive in 12..15 does not.
    return std::min(max_r, max_p) + 1.0 >= std::max(min_r, min_p);
}

// A live flat quad's distinct source addresses, of which there are at most four.
struct LiveQuad {
    std::size_t primitive = 0;
    std::array<std::uint32_t, 4> addresses{};
    std::size_t count = 0;
};

// A polygon that may join a slot surface group. `partner` is the primitive whose geometry is used
// for overlap and area tests. `supplemental_slot` holds only for a catalog polygon with a known
// slot.
struct Candidate {
    std::size_t primitive = 0;
    NativeSourcePlane plane;
    std::uint32_t slot = kNativeNoPainterSlot;
    bool supplemental_slot = false;
    bool slot_known = false;
    std::uint64_t batch_id = 0;
    const Native3dScenePrimitive* partner = nullptr;
};

// Keeps one source plane per painter slot. A slot whose planes disagree is dropped and stays
// rejected for the rest of the pass, so find returns null for it.
class SlotPlanes {
public:
    void add(std::uint32_t slot, const NativeSourcePlane& plane) {
        if (slot == kNativeNoPainterSlot || !plane.valid || rejected_.contains(slot)) {
            return;
        }
        const auto [it, inserted] = planes_.try_emplace(slot, plane);
        if (inserted) {
            return;
        }
        // Adding the same plane again is harmless; a different normal or distance rejects the
        // slot.
        if (native_source_plane_normal_dot(it->second, plane) < 0.999999 ||
            std::abs(it->second.distance - plane.distance) > 1e-6) {
            planes_.erase(it);
            rejected_.insert(slot);
        }
    }

    const NativeSourcePlane* find(std::uint32_t slot) const {
        if (rejected_.contains(slot)) {
            return nullptr;
        }
        const auto it = planes_.find(slot);
        return it == planes_.end() ? nullptr : &it->second;
    }

private:
    std::unordered_map<std::uint32_t, NativeSourcePlane> planes_;
    std::unordered_set<std::uint32_t> rejected_;
};

// Finds the set root, then points every node on the path straight at it so later lookups are
// short.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
    std::size_t root = i;
    while (parent[root] != root) {
        root = parent[root];
    }
    while (parent[i] != root) {
        const std::size_t next = parent[i];
        parent[i] = root;
        i = next;
    }
    return root;
}

// The first record of the batch run that lies on the primitive's surface and overlaps it.
BatchRecord* find_batch_match(std::vector<BatchRecord>& run, const Native3dScenePrimitive& p,
                              const NativeSourcePlane& plane) {
    for (BatchRecord& r : run) {
        // The normals must agree and the primitive must lie within 2 units of the record's plane.
        if (native_source_plane_normal_dot(r.plane, plane) < 0.9999 || native_source_plane_distance(p, r.plane) > 2.0) {
            continue;
        }
        bool near = true;
        // Every stored vertex must also be within 2 units of the primitive's plane, so the test
        // holds from both sides.
        for (std::size_t k = 0; k < r.vertex_count && near; ++k) {
            near = distance_to_plane(r.vertices[k], plane) <= 2.0;
        }
        const NativeDominantAxes axes = native_dominant_axes(r.plane);
        // The source extents must also meet on the two dominant axes of the record's plane.
        if (near && source_interval_overlap(r, p, axes.u) && source_interval_overlap(r, p, axes.v)) {
            return &r;
        }
    }
    return nullptr;
}

// Steep catalog polygons of one batch that lie on one surface.
void assign_batch_surface_keys(std::span<const Native3dScenePrimitive> primitives,
                               const std::vector<NativeSourcePlane>& planes, std::vector<std::uint64_t>& keys) {
    const std::size_t count = primitives.size();
    std::vector<BatchRecord> run;
    std::uint64_t last_batch = 0;
    std::uint64_t next_key = 1;
    for (std::size_t i = 0; i < count; ++i) {
        const Native3dScenePrimitive& p = primitives[i];
        if (!catalog_track(p) || p.batch_id == 0) {
            continue;
        }
        // A run holds only consecutive catalog polygons of one batch. If a batch id comes back
        // after another batch, it starts an empty run.
        if (p.batch_id != last_batch) {
            run.clear();
        }
        last_batch = p.batch_id;
        const NativeSourcePlane& plane = planes[i];
        // Non-steep polygons still update the batch above but are never keyed or stored here.
        if (!steep(plane)) {
            continue;
        }
        BatchRecord* match = find_batch_match(run, p, plane);
        if (match != nullptr) {
            // Keys are given only on a match, so a steep polygon that nothing matches keeps 0. For
            // A, B, C in one batch with only A and C coplanar and overlapping, A and C get key 1
            // and B keeps 0.
            if (match->key == 0) {
                match->key = next_key++;
                keys[match->primitive] = match->key;
            }
            keys[i] = match->key;
            continue;
        }
        // Only unmatched polygons become records. Later polygons are tested against the first
        // polygon of each surface.
        BatchRecord r;
        r.plane = plane;
        r.vertex_count = std::min<std::size_t>(p.vertex_count, 4);
        for (std::size_t k = 0; k < r.vertex_count; ++k) {
            r.vertices[k] = source_of(p.vertices[k]);
        }
        r.primitive = i;
        run.push_back(r);
    }
}

// Planes that the catalog gives the live painter slots.
void register_catalog_slot_planes(std::span<const Native3dScenePrimitive> primitives,
                                  const std::vector<NativeSourcePlane>& planes, SlotPlanes& slot_planes) {
    const std::size_t count = primitives.size();
    for (std::size_t i = 0; i < count; ++i) {
        const Native3dScenePrimitive& p = primitives[i];
        // Only ground planes register. A slot that two catalog polygons give different planes is
        // rejected.
        if (catalog_track(p) && p.retail_live_painter_order != kNativeNoPainterSlot && ground(planes[i])) {
            slot_planes.add(p.retail_live_painter_order, planes[i]);
        }
    }
}

using LiveFlatQuads = std::unordered_map<std::uint64_t, std::vector<LiveQuad>>;

// Live flat quads that repeat a source address, by material.
LiveFlatQuads collect_live_flat_quads(std::span<const Native3dScenePrimitive> primitives) {
    const std::size_t count = primitives.size();
    LiveFlatQuads live_flat_quads;
    for (std::size_t i = 0; i < count; ++i) {
        const Native3dScenePrimitive& p = primitives[i];
        // Live polygons are those not marked supplemental.
        if (p.presentation_supplemental || p.source_class != SourceClass::track_world || !p.fully_correlated_3d ||
            !native3d_presentable_primitive(p) || !flat_quad(p)) {
            continue;
        }
        LiveQuad q;
        q.primitive = i;
        // Removes repeated source addresses; for example A, B, B, C keeps A, B and C, and count
        // becomes 3.
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint32_t address = p.vertices[k].source_address;
            if (std::find(q.addresses.begin(), q.addresses.begin() + q.count, address) ==
                q.addresses.begin() + q.count) {
                q.addresses[q.count++] = address;
            }
        }
        // Keeps only quads with a repeated address, meaning fewer distinct addresses than corners.
        if (q.count < p.vertex_count) {
            live_flat_quads[material_key(p)].push_back(q);
        }
    }
    return live_flat_quads;
}

// The live painter slot a catalog quad stands for: the painter order shared by every live quad of
// its material that it covers; none when none does or when two disagree.
std::uint32_t adopted_live_slot(std::span<const Native3dScenePrimitive> primitives, const Native3dScenePrimitive& q,
                                const std::vector<LiveQuad>& list) {
    std::uint32_t slot = kNativeNoPainterSlot;
    bool found = false;
    for (const LiveQuad& e : list) {
        const Native3dScenePrimitive& live = primitives[e.primitive];
        // Only live quads drawn about the same presentation centre are compared.
        if (live.presentation_center_x != q.presentation_center_x ||
            live.presentation_center_y != q.presentation_center_y || e.count == 0) {
            continue;
        }
        std::size_t shared = 0;
        // Counts how many of the live quad's distinct addresses appear among the catalog quad's
        // corners.
        for (std::size_t a = 0; a < e.count; ++a) {
            for (std::size_t k = 0; k < 4; ++k) {
                if (q.vertices[k].source_address == e.addresses[a]) {
                    ++shared;
                    break;
                }
            }
        }
        // At least two addresses must be shared, and the screen vertex distance, taken in both
        // directions, must be at most about 2.
        if (shared < 2 ||
            std::max(native_screen_vertex_distance(q, live), native_screen_vertex_distance(live, q)) > 2.000001) {
            continue;
        }
        if (!found) {
            slot = live.painter_order;
            found = true;
        } else if (live.painter_order != slot) {
            return kNativeNoPainterSlot;
        }
    }
    return found ? slot : kNativeNoPainterSlot;
}

// The single catalog quad that stands for each live slot, and the slots more than one claims.
struct SlotPartners {
    std::unordered_map<std::uint32_t, std::size_t> partners;
    std::unordered_set<std::uint32_t> ambiguous;
};

// Catalog quads that stand for a live quad's painter slot.
void adopt_live_slots(std::span<const Native3dScenePrimitive> primitives, const std::vector<NativeSourcePlane>& planes,
                      const LiveFlatQuads& live_flat_quads, SlotPlanes& slot_planes, SlotPartners& slot_partners) {
    const std::size_t count = primitives.size();
    for (std::size_t qi = 0; qi < count; ++qi) {
        const Native3dScenePrimitive& q = primitives[qi];
        // Only flat, ground catalog quads that have no live slot of their own try to adopt one.
        if (!catalog_track(q) || q.retail_live_painter_order != kNativeNoPainterSlot || !flat_quad(q) ||
            !ground(planes[qi])) {
            continue;
        }
        const auto list = live_flat_quads.find(material_key(q));
        if (list == live_flat_quads.end()) {
            continue;
        }
        const std::uint32_t slot = adopted_live_slot(primitives, q, list->second);
        if (slot == kNativeNoPainterSlot) {
            continue;
        }
        // The plane is added even when the slot's partner is ambiguous, so disagreeing quads still
        // reject the slot's plane.
        slot_planes.add(slot, planes[qi]);
        if (slot_partners.ambiguous.contains(slot)) {
            continue;
        }
        const auto it = slot_partners.partners.find(slot);
        if (it == slot_partners.partners.end()) {
            slot_partners.partners.emplace(slot, qi);
        } else if (it->second != qi) {
            slot_partners.partners.erase(it);
            slot_partners.ambiguous.insert(slot);
        }
    }
}

// Candidates of slot surface groups.
std::vector<Candidate> collect_candidates(std::span<const Native3dScenePrimitive> primitives,
                                          std::span<const std::uint32_t> fill_painter_slots,
                                          const std::vector<NativeSourcePlane>& planes,
                                          const std::vector<std::uint64_t>& keys, const SlotPlanes& slot_planes,
                                          const SlotPartners& slot_partners) {
    const std::size_t count = primitives.size();
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < count; ++i) {
        const Native3dScenePrimitive& p = primitives[i];
        // Primitives that already hold a batch key are left out, so the slot keys below never
        // overwrite them.
        if (keys[i] != 0 || p.source_class != SourceClass::track_world || !p.fully_correlated_3d || !three_or_four(p)) {
            continue;
        }
        Candidate c;
        c.primitive = i;
        c.batch_id = p.batch_id;
        c.partner = &p;
        if (p.presentation_supplemental) {
            std::uint32_t slot = p.retail_live_painter_order;
            // The slot comes from the catalog's live painter order, or else from the slot the
            // fill-edge pass assigned. The length is checked because that list may be shorter or
            // empty.
            if (slot == kNativeNoPainterSlot && i < fill_painter_slots.size() &&
                fill_painter_slots[i] != kNativeNoPainterSlot) {
                slot = fill_painter_slots[i];
            }
            const bool known = slot != kNativeNoPainterSlot;
            // Without a known slot, the painter order stands in. That value still orders the decal
            // test, but slot_known stays false.
            c.slot = known ? slot : p.painter_order;
            c.plane = planes[i];
            if (!ground(c.plane)) {
                continue;
            }
            c.supplemental_slot = known;
            c.slot_known = known;
        } else {
            c.slot =
                p.retail_live_painter_order != kNativeNoPainterSlot ? p.retail_live_painter_order : p.painter_order;
            const NativeSourcePlane* shared = slot_planes.find(c.slot);
            // A live polygon takes the plane registered for its slot when there is one, so it is
            // joined against the catalog surface.
            c.plane = shared != nullptr ? *shared : planes[i];
            if (!ground(c.plane)) {
                continue;
            }
            // A live polygon whose slot has exactly one catalog partner uses that partner's
            // geometry in overlap and area tests.
            if (!slot_partners.ambiguous.contains(c.slot)) {
                const auto it = slot_partners.partners.find(c.slot);
                if (it != slot_partners.partners.end()) {
                    c.partner = &primitives[it->second];
                }
            }
            c.supplemental_slot = false;
            c.slot_known = true;
        }
        candidates.push_back(c);
    }
    return candidates;
}

// The candidates, the primitives they stand for and the disjoint-set forest over the candidates.
struct CandidateSets {
    std::span<const Native3dScenePrimitive> primitives;
    const std::vector<Candidate>& candidates;
    std::vector<std::size_t> parent;
};

bool related(const CandidateSets& sets, const Candidate& a, const Candidate& b) {
    const Native3dScenePrimitive& pa = sets.primitives[a.primitive];
    const Native3dScenePrimitive& pb = sets.primitives[b.primitive];
    // Polygons of one nonzero batch are related. So are polygons whose nonzero model roots differ
    // by at most 4: roots 10 and 13 are related, 10 and 15 are not.
    if (pa.batch_id != 0 && pa.batch_id == pb.batch_id) {
        return true;
    }
    if (pa.model_root == 0 || pb.model_root == 0) {
        return false;
    }
    const std::uint32_t diff =
        pa.model_root > pb.model_root ? pa.model_root - pb.model_root : pb.model_root - pa.model_root;
    return diff <= 4;
}

void try_join(CandidateSets& sets, std::size_t ia, std::size_t ib, double min_dot, double tolerance) {
    const Candidate& a = sets.candidates[ia];
    const Candidate& b = sets.candidates[ib];
    // The normals must agree to min_dot, each polygon must lie within tolerance of the other's
    // plane, and the partners must overlap, tested on a's plane.
    if (native_source_plane_normal_dot(a.plane, b.plane) < min_dot ||
        native_source_plane_distance(sets.primitives[a.primitive], b.plane) > tolerance ||
        native_source_plane_distance(sets.primitives[b.primitive], a.plane) > tolerance ||
        !native_source_polygons_overlap_sat(*a.partner, *b.partner, a.plane)) {
        return;
    }
    const std::size_t root_a = find_root(sets.parent, ia);
    const std::size_t root_b = find_root(sets.parent, ib);
    if (root_a != root_b) {
        // b's set is hung under a's root.
        sets.parent[root_b] = root_a;
    }
}

// Joins a candidate with a supplemental slot to every later candidate it may share a surface with.
void join_supplemental_candidate(CandidateSets& sets, std::size_t ia) {
    const std::size_t nc = sets.candidates.size();
    const Candidate& a = sets.candidates[ia];
    for (std::size_t ib = ia + 1; ib < nc; ++ib) {
        const Candidate& b = sets.candidates[ib];
        const bool rel = related(sets, a, b);
        // Unrelated pairs are tried only when both slots are known.
        if (!rel && !(a.slot_known && b.slot_known)) {
            continue;
        }
        // Unrelated pairs, and pairs where b has no supplemental slot, use the strictest
        // tolerance.
        if (!rel || !b.supplemental_slot) {
            try_join(sets, ia, ib, 0.9999, 2.0);
            continue;
        }
        // A small decal on a larger polygon painted before it may sit a little off its plane.
        const double area_a = native_projected_source_area(*a.partner, a.plane);
        const double area_b = native_projected_source_area(*b.partner, a.plane);
        const double larger = std::max(area_a, area_b);
        const double smaller = std::min(area_a, area_b);
        const bool larger_first = area_a > area_b ? a.slot < b.slot : b.slot < a.slot;
        // With area_a 100 at slot 3 and area_b 5 at slot 8, the larger is painted first and the
        // ratio is 0.05, so the loosest tolerance applies. Equal areas always take the middle
        // tier.
        if (larger > 1e-9 && area_a != area_b && larger_first && smaller / larger <= 0.075) {
            try_join(sets, ia, ib, 0.9965, 20.0);
        } else {
            try_join(sets, ia, ib, 0.9995, 16.0);
        }
    }
}

// Join coplanar, overlapping candidates.
void join_candidates(CandidateSets& sets) {
    const std::size_t nc = sets.candidates.size();
    std::vector<std::size_t> supplemental_positions;
    for (std::size_t a = 0; a < nc; ++a) {
        if (sets.candidates[a].supplemental_slot) {
            supplemental_positions.push_back(a);
        }
    }
    for (std::size_t ia = 0; ia < nc; ++ia) {
        const Candidate& a = sets.candidates[ia];
        if (a.supplemental_slot) {
            join_supplemental_candidate(sets, ia);
        } else {
            // Positions are ascending, so upper_bound gives the supplemental candidates strictly
            // after ia. Two live candidates are never tried directly; they can meet only through a
            // supplemental one.
            const auto first = std::upper_bound(supplemental_positions.begin(), supplemental_positions.end(), ia);
            for (auto it = first; it != supplemental_positions.end(); ++it) {
                const Candidate& b = sets.candidates[*it];
                if (related(sets, a, b) || (a.slot_known && b.slot_known)) {
                    try_join(sets, ia, *it, 0.9999, 2.0);
                }
            }
        }
    }
}

// Keys of the sets that hold more than one member and a slot a catalog polygon took over.
void assign_slot_surface_keys(CandidateSets& sets, std::vector<std::uint64_t>& keys) {
    const std::size_t nc = sets.candidates.size();
    // Counts members per root and marks roots whose set contains a supplemental slot.
    std::vector<std::size_t> members(nc, 0);
    std::vector<std::uint8_t> marked(nc, 0);
    for (std::size_t i = 0; i < nc; ++i) {
        const std::size_t root = find_root(sets.parent, i);
        ++members[root];
        if (sets.candidates[i].supplemental_slot) {
            marked[root] = 1;
        }
    }
    std::vector<std::uint64_t> set_keys(nc, 0);
    std::uint64_t n = 1;
    for (std::size_t i = 0; i < nc; ++i) {
        const std::size_t root = find_root(sets.parent, i);
        // Singletons and sets made only of live polygons stay at 0.
        if (members[root] <= 1 || marked[root] == 0) {
            continue;
        }
        if (set_keys[root] == 0) {
            // Set keys are numbered in the order their first member appears in the candidate list.
            set_keys[root] = kNativeSlotGroupKeyBase + n++;
        }
        keys[sets.candidates[i].primitive] = set_keys[root];
    }
}

}  // namespace

std::vector<std::uint64_t> build_native_painter_depth_groups(std::span<const Native3dScenePrimitive> primitives,
                                                             std::span<const std::uint32_t> fill_painter_slots) {
    const std::size_t count = primitives.size();
    std::vector<std::uint64_t> keys(count, 0);
    // An empty scene returns an empty vector.
    if (count == 0) {
        return keys;
    }
    std::vector<NativeSourcePlane> planes(count);
    for (std::size_t i = 0; i < count; ++i) {
        planes[i] = native_source_plane(primitives[i]);
    }

    // Batch keys must come before the candidates, which skip primitives that already have a key.
    assign_batch_surface_keys(primitives, planes, keys);

    SlotPlanes slot_planes;
    // Catalog slot planes are registered before adoption, so adopted quads that disagree with them
    // reject the slot.
    register_catalog_slot_planes(primitives, planes, slot_planes);
    const LiveFlatQuads live_flat_quads = collect_live_flat_quads(primitives);
    SlotPartners slot_partners;
    adopt_live_slots(primitives, planes, live_flat_quads, slot_planes, slot_partners);

    const std::vector<Candidate> candidates =
        collect_candidates(primitives, fill_painter_slots, planes, keys, slot_planes, slot_partners);
    // `sets` refers to `candidates`, which lives until the function returns. Each candidate starts
    // as its own root.
    CandidateSets sets{primitives, candidates, std::vector<std::size_t>(candidates.size())};
    std::iota(sets.parent.begin(), sets.parent.end(), std::size_t{0});
    join_candidates(sets);
    assign_slot_surface_keys(sets, keys);
    return keys;
}

}  // namespace tolmo
