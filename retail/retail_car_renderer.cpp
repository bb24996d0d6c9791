/*
 * Fills display-ring polygons row by row, reproducing the game's edge walk. walk_polygon loads the
 * two corner chains, drops polygons that are empty, out of range or collapsed to one point, then
 * walks one edge down each chain in 16.16 fixed point and reports the screen-clipped run between
 * them for every row from the top corner to the lower of the two bottom corners. The two public
 * functions pass it different callbacks, so the framebuffer fill and the span list come from the
 * same rows. No state outlives a call.
 */
#include "retail/retail_car_renderer.hpp"

#include <algorithm>
#include <cstring>

namespace tolmo {

namespace {

// Screen positions of one chain's corners, top to bottom; count is 0..4 after load_chain.
struct Chain {
    std::array<int32_t, 4> x{};
    std::array<int32_t, 4> y{};
    int count = 0;
};

// One walked edge. Positions are 16.16 in 32-bit two's complement; every update wraps.
struct Edge {
    uint32_t x = 0;
    uint32_t step = 0;
    int32_t remaining = 0;
    int position = 0;
    bool exhausted = false;
};

// Negative pixels wrap without undefined behaviour: -1 gives 0xFFFF0000, which an arithmetic shift
// right by 16 turns back into -1.
uint32_t fixed(int32_t pixel) {
    return uint32_t(pixel) << 16;
}

// The game divides by the segment height with a reciprocal truncated to 14 fractional bits.
uint32_t segment_step(int32_t dx, int32_t dy) {
    // Callers pass dy >= 1. Example dx = 10, dy = 3: 0x4000 / 3 = 5461, times 10 is 54610, times 4
    // is 218440, against an exact 218453. A negative dx wraps into a two's-complement negative
    // step.
    return uint32_t(dx) * uint32_t(0x4000 / dy) * 4u;
}

// Skips a flat run at the top, so the edge starts at the last corner that shares the top row.
Edge start_edge(const Chain& c) {
    Edge e;
    int k = 0;
    while (k + 1 < c.count && c.y[size_t(k + 1)] == c.y[size_t(k)]) ++k;
    if (k + 1 >= c.count) {
        // The whole chain lies on one row.
        e.x = fixed(c.x[0]) | 0x8000u;
        e.position = c.count - 1;
        return e;
    }
    e.x = fixed(c.x[size_t(k)]) | 0x8000u;  // the first segment starts at the pixel centre
    const int32_t dy = c.y[size_t(k + 1)] - c.y[size_t(k)];
    // A segment that rises keeps step and remaining at 0, so the first step_edge moves on to the
    // next segment.
    if (dy >= 1) {
        e.step = segment_step(c.x[size_t(k + 1)] - c.x[size_t(k)], dy);
        e.remaining = dy;
    }
    e.position = k;
    return e;
}

void advance_edge(Edge& e, const Chain& c) {
    int k = e.position + 1;
    while (k + 1 < c.count && c.y[size_t(k + 1)] == c.y[size_t(k)]) ++k;
    e.position = k;
    if (k + 1 >= c.count) {
        e.exhausted = true;  // keeps its x and step from here on
        return;
    }
    // Later segments start at the corner's whole-pixel x, without the half-pixel bias that
    // start_edge adds.
    e.x = fixed(c.x[size_t(k)]);
    const int32_t dy = c.y[size_t(k + 1)] - c.y[size_t(k)];
    // When dy < 1, remaining stays 0 and step keeps the previous segment's value; the next
    // step_edge advances again.
    if (dy >= 1) {
        e.step = segment_step(c.x[size_t(k + 1)] - c.x[size_t(k)], dy);
        e.remaining = dy;
    }
}

// With dy = 2, the segment covers two rows, and on the third row x comes from the next segment's
// start. An exhausted edge keeps adding its last step until the bottom row.
void step_edge(Edge& e, const Chain& c) {
    e.x += e.step;
    if (e.remaining > 0) --e.remaining;
    if (e.remaining == 0 && !e.exhausted) advance_edge(e, c);
}

// Rejects a count above 4 and any index past the eight vertices. A count of 0 or 1 passes here and
// is refused by walk_polygon.
bool load_chain(const RetailDisplayPrimitive& p, const std::array<uint8_t, 4>& indices, uint8_t count, Chain& out) {
    if (count > 4) return false;
    out.count = count;
    for (size_t i = 0; i < count; ++i) {
        if (indices[i] >= p.vertices.size()) return false;
        out.x[i] = p.vertices[indices[i]].x;
        out.y[i] = p.vertices[indices[i]].y;
    }
    return true;
}

// Walks the polygon and hands each covered row (y, left, right) to `emit`, top row first.
template <typename Emit>
void walk_polygon(const RetailDisplayPrimitive& p, Emit&& emit) {
    Chain f;
    Chain s;
    if (!load_chain(p, p.first_indices, p.first_count, f) || !load_chain(p, p.second_indices, p.second_count, s))
        return;
    if (f.count <= 1 || s.count <= 1) return;
    bool all_coincide = true;
    for (const Chain* c : {&f, &s})
        for (int i = 0; i < c->count; ++i)
            if (c->x[size_t(i)] != f.x[0] || c->y[size_t(i)] != f.y[0]) all_coincide = false;
    if (all_coincide) return;

    Edge ef = start_edge(f);
    Edge es = start_edge(s);
    // Rows run from the first chain's top corner down to the lower of the two chains' last
    // corners, inclusive.
    const int32_t top = f.y[0];
    const int32_t bottom = std::max(f.y[size_t(f.count - 1)], s.y[size_t(s.count - 1)]);
    for (int32_t y = top;; ++y) {
        if (y >= kRetailFramebufferHeight) break;  // rows only grow: nothing below is drawn
        if (y >= 0) {
            const int32_t xf = int32_t(ef.x) >> 16;
            const int32_t xs = int32_t(es.x) >> 16;
            // Clipping can cross the bounds: xf = xs = -5 gives left 0 and right -5, so that row
            // emits nothing.
            const int32_t left = std::max(std::min(xf, xs), 0);
            const int32_t right = std::min(std::max(xf, xs), kRetailFramebufferWidth - 1);
            if (left <= right) emit(y, left, right);
        }
        if (y >= bottom) break;
        step_edge(ef, f);
        step_edge(es, s);
    }
}

}  // namespace

void rasterize_indexed(const RetailDisplayPrimitive& primitive, RetailIndexedFramebuffer& framebuffer) {
    const uint8_t palette = primitive.palette;
    walk_polygon(primitive, [&](int32_t y, int32_t left, int32_t right) {
        // left, right and y are already clipped to the 320x224 image, so every write stays inside
        // pixels.
        std::memset(framebuffer.pixels.data() + size_t(y) * kRetailFramebufferWidth + size_t(left), palette,
                    size_t(right - left + 1));
    });
}

std::vector<PackedSpan> build_raster_spans(const RetailDisplayPrimitive& primitive) {
    std::vector<PackedSpan> spans;
    walk_polygon(primitive, [&](int32_t y, int32_t left, int32_t right) {
        spans.push_back(PackedSpan{int16_t(y), int16_t(left), int16_t(right), primitive.palette});
    });
    return spans;
}

}  // namespace tolmo
