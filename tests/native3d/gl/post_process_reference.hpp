/*
 * Each reference walks every pixel of its output and writes a new Image, reading its inputs
 * through three accessors: fetch clamps to the edge, texel applies the image's wrap mode first,
 * and sample floors normalised coordinates to a texel. The FXAA and edge ports read only the
 * source colour, while the blend port also needs the edge image that smaa_edge_reference returns
 * for the same source. The temporal and GTAO ports take the previous frame's output as history,
 * which the caller keeps and passes back on the next call; nothing else is kept between calls.
 */
#pragma once

// CPU ports of the post-processing fragment shaders, written from their formulas in single
// precision, sampling the way the GPU does (NEAREST, clamped to the edge) so that a pass's output
// can be compared with the port pixel by pixel.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "native3d/gl/gl_test_support.hpp"

namespace tolmo::gltest {

using Vec4 = std::array<float, 4>;

// Float texels in [0,1] for colour, or raw values for auxiliary data; every accessor needs width
// and height of at least one, since fetch clamps to the range 0 to width - 1.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<float> rgba;  // row 0 first, four floats a texel
    // The native colour texture keeps OpenGL's default REPEAT wrapping; every other texture of the
    // passes clamps to the edge.
    bool repeat = false;

    Image() = default;
    // Allocates w * h * 4 zeros, so a fresh image reads as transparent black until stored.
    Image(int w, int h) : width(w), height(h), rgba(std::size_t(w) * h * 4, 0.0f) {}

    // Clamps to the edge whatever `repeat` says: x = -1 reads column 0 and x = width reads column
    // width - 1. The auxiliary, edge and history images are read only through this.
    Vec4 fetch(int x, int y) const {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        const float* p = &rgba[(std::size_t(y) * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
    // No bounds check; callers pass coordinates inside the image.
    void store(int x, int y, const Vec4& v) {
        float* p = &rgba[(std::size_t(y) * width + x) * 4];
        for (int i = 0; i < 4; ++i) p[i] = v[i];
    }
    // The texel that texture() reads with NEAREST filtering and the image's wrap mode.
    Vec4 texel(int x, int y) const {
        // The double modulo wraps negatives as well: with width 32, x = -1 gives -1 % 32 = -1,
        // then 31 % 32 = 31, so the clamp in fetch changes nothing.
        if (repeat) {
            x = ((x % width) + width) % width;
            y = ((y % height) + height) % height;
        }
        return fetch(x, y);
    }
    // Flooring u * width maps a texel centre back to its texel: x = 5, width 32 gives u = 5.5 /
    // 32, 5.5, then 5. u = 1.0 gives index width, which wraps to column 0 on a repeating image and
    // clamps to the last column otherwise.
    Vec4 sample(float u, float v) const {
        return texel(static_cast<int>(std::floor(u * static_cast<float>(width))),
                     static_cast<int>(std::floor(v * static_cast<float>(height))));
    }
};

// Scales each byte by 1/255 into the texel order of Image; `bytes` is expected to hold w * h * 4
// values, and `repeat` stays false for the caller to set.
inline Image image_from_rgba8(int w, int h, const std::vector<std::uint8_t>& bytes) {
    Image image(w, h);
    for (std::size_t i = 0; i < bytes.size(); ++i) image.rgba[i] = static_cast<float>(bytes[i]) / 255.0f;
    return image;
}
// The storage is replaced wholesale, so its size comes from `values`, which should hold w * h * 4
// floats.
inline Image image_from_floats(int w, int h, const std::vector<float>& values) {
    Image image(w, h);
    image.rgba = values;
    return image;
}

inline Vec4 add(const Vec4& a, const Vec4& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]};
}
inline Vec4 scale(const Vec4& a, float s) {
    return {a[0] * s, a[1] * s, a[2] * s, a[3] * s};
}
inline Vec4 mix4(const Vec4& a, const Vec4& b, float t) {
    return {mixf(a[0], b[0], t), mixf(a[1], b[1], t), mixf(a[2], b[2], t), mixf(a[3], b[3], t)};
}
// Rec. 601 luma from RGB; alpha is ignored, so callers that care about coverage compare alpha
// separately.
inline float luma601(const Vec4& c) {
    return c[0] * 0.299f + c[1] * 0.587f + c[2] * 0.114f;
}

struct Uv {
    float u, v;
};
// The centre of texel (x, y) in normalised coordinates: x = 0 with w = 4 gives 0.125.
inline Uv pixel_uv(int x, int y, int w, int h) {
    return {(static_cast<float>(x) + 0.5f) / static_cast<float>(w),
            (static_cast<float>(y) + 0.5f) / static_cast<float>(h)};
}

// ---- FXAA ----

inline Vec4 fxaa_bilinear(const Image& img, float u, float v) {
    // The half-texel shift puts texel centres on whole numbers, so a u at the centre of texel 3
    // gives px = 3 and fx = 0 and returns texel 3 alone. Reads go through fetch, so the four taps
    // clamp even when the image repeats.
    const float px = u * static_cast<float>(img.width) - 0.5f;
    const float py = v * static_cast<float>(img.height) - 0.5f;
    const float bx = std::floor(px), by = std::floor(py);
    const float fx = px - bx, fy = py - by;
    const int ix = static_cast<int>(bx), iy = static_cast<int>(by);
    const Vec4 a = img.fetch(ix, iy), b = img.fetch(ix + 1, iy), c = img.fetch(ix, iy + 1),
               d = img.fetch(ix + 1, iy + 1);
    return mix4(mix4(a, b, fx), mix4(c, d, fx), fy);
}

// Each pixel either keeps its colour when local contrast is low, or blends along a direction taken
// from its diagonal lumas, using a two-tap average and a four-tap one.
inline Image fxaa_reference(const Image& src) {
    Image out(src.width, src.height);
    const float tx = 1.0f / static_cast<float>(src.width), ty = 1.0f / static_cast<float>(src.height);
    for (int y = 0; y < src.height; ++y) {
        for (int x = 0; x < src.width; ++x) {
            const Uv uv = pixel_uv(x, y, src.width, src.height);
            // The diagonal neighbours go through texel, so on the repeating colour image they wrap
            // across the border rather than clamp.
            const Vec4 c = src.texel(x, y), nw = src.texel(x - 1, y - 1), ne = src.texel(x + 1, y - 1),
                       sw = src.texel(x - 1, y + 1), se = src.texel(x + 1, y + 1);
            const float lc = luma601(c), lnw = luma601(nw), lne = luma601(ne), lsw = luma601(sw), lse = luma601(se);
            const float lo = std::min({lc, lnw, lne, lsw, lse});
            const float hi = std::max({lc, lnw, lne, lsw, lse});
            // A pixel whose luma is flat but whose coverage changes is still filtered, because the
            // larger of the luma and alpha ranges is tested.
            const float alpha_range = std::max(
                {std::abs(c[3] - nw[3]), std::abs(c[3] - ne[3]), std::abs(c[3] - sw[3]), std::abs(c[3] - se[3])});
            // For a highest luma of 0.45, 0.055 * 0.45 = 0.02475, so the floor of 0.025 sets the
            // threshold; above about 0.455 the scaled term takes over.
            if (std::max(hi - lo, alpha_range) < std::max(0.025f, 0.055f * hi)) {
                out.store(x, y, c);
                continue;
            }
            // dx compares the top pair with the bottom pair and dy the left pair with the right
            // pair.
            float dx = -((lnw + lne) - (lsw + lse));
            float dy = (lnw + lsw) - (lne + lse);
            // The floor of 1/128 keeps rcp finite when dx or dy is zero; four diagonal lumas of
            // 0.2 give reduce = 0.8 * 0.25 * 0.125 = 0.025.
            const float reduce = std::max((lnw + lne + lsw + lse) * 0.25f * 0.125f, 1.0f / 128.0f);
            const float rcp = 1.0f / (std::min(std::abs(dx), std::abs(dy)) + reduce);
            // The step is limited to eight texels each way before being turned into uv units.
            dx = std::clamp(dx * rcp, -8.0f, 8.0f) * tx;
            dy = std::clamp(dy * rcp, -8.0f, 8.0f) * ty;
            // k1 = -1/6 and k2 = 1/6: the two inner taps lie a sixth of the step either side of
            // the centre.
            const float k1 = 1.0f / 3.0f - 0.5f, k2 = 2.0f / 3.0f - 0.5f;
            const Vec4 a = scale(add(fxaa_bilinear(src, uv.u + dx * k1, uv.v + dy * k1),
                                     fxaa_bilinear(src, uv.u + dx * k2, uv.v + dy * k2)),
                                 0.5f);
            // The outer pair lies half a step either side; b averages the inner result with those
            // two.
            const Vec4 b = add(scale(a, 0.5f), scale(add(fxaa_bilinear(src, uv.u - 0.5f * dx, uv.v - 0.5f * dy),
                                                         fxaa_bilinear(src, uv.u + 0.5f * dx, uv.v + 0.5f * dy)),
                                                     0.25f));
            const float lb = luma601(b);
            // If b's luma leaves the local range it has crossed the edge, so the narrower two-tap
            // result is used.
            out.store(x, y, (lb < lo || lb > hi) ? a : b);
        }
    }
    return out;
}

// ---- Edge detection and blend ----

inline Image smaa_edge_reference(const Image& src) {
    // Output R marks an edge on the pixel's left, G on its top; B is 0 and A is 1.
    Image out(src.width, src.height);
    auto difference = [](const Vec4& a, const Vec4& b) {
        return std::max(std::abs(luma601(a) - luma601(b)), std::abs(a[3] - b[3]));
    };
    for (int y = 0; y < src.height; ++y) {
        for (int x = 0; x < src.width; ++x) {
            const Vec4 c = src.texel(x, y);
            const float dl = difference(c, src.texel(x - 1, y)), dt = difference(c, src.texel(x, y - 1));
            const float dr = difference(c, src.texel(x + 1, y)), db = difference(c, src.texel(x, y + 1));
            const float local = std::max({dl, dt, dr, db});
            // The threshold follows the strongest local contrast: with dl = 0.5 alone, local =
            // 0.5, threshold = 0.175, and max(dl, dr) = 0.5 passes the 1.15 * 0.175 = 0.201 test,
            // so ex = 1.
            const float threshold = std::max(0.025f, 0.35f * local);
            float ex = dl >= threshold ? 1.0f : 0.0f;
            float ey = dt >= threshold ? 1.0f : 0.0f;
            ex *= std::max(dl, dr) >= 1.15f * threshold ? 1.0f : 0.0f;
            ey *= std::max(dt, db) >= 1.15f * threshold ? 1.0f : 0.0f;
            out.store(x, y, {ex, ey, 0.0f, 1.0f});
        }
    }
    return out;
}

// Reads the edge image through fetch, so it clamps; ev sees the left edges of this pixel and its
// right neighbour, eh the top edges of this pixel and the one below.
inline Image smaa_blend_reference(const Image& src, const Image& edges) {
    Image out(src.width, src.height);
    constexpr int kSearch = 12;
    for (int y = 0; y < src.height; ++y) {
        for (int x = 0; x < src.width; ++x) {
            const Vec4 c = src.texel(x, y);
            const float ev = std::max(edges.fetch(x, y)[0], edges.fetch(x + 1, y)[0]);
            const float eh = std::max(edges.fetch(x, y)[1], edges.fetch(x, y + 1)[1]);
            if (ev < 0.5f && eh < 0.5f) {
                out.store(x, y, c);
                continue;
            }
            // Ties choose vertical; a vertical edge is then followed up and down the column (sy =
            // 1) in the red channel.
            const bool vertical = ev >= eh;
            const int ch = vertical ? 0 : 1;
            const int sx = vertical ? 0 : 1, sy = vertical ? 1 : 0;
            int before = 0, after = 0;
            // Each count stops at the first texel without the edge or at kSearch; at the border
            // the clamped reads repeat the edge texel, so a count there can reach 12.
            for (int i = 1; i <= kSearch && edges.fetch(x - sx * i, y - sy * i)[ch] >= 0.5f; ++i) ++before;
            for (int i = 1; i <= kSearch && edges.fetch(x + sx * i, y + sy * i)[ch] >= 0.5f; ++i) ++after;
            const float asym = static_cast<float>(std::abs(before - after)) / static_cast<float>(kSearch);
            const float endpoint = 1.0f / (1.0f + static_cast<float>(std::min(before, after)));
            const float diag = std::max({edges.fetch(x - 1, y - 1)[ch], edges.fetch(x + 1, y - 1)[ch],
                                         edges.fetch(x - 1, y + 1)[ch], edges.fetch(x + 1, y + 1)[ch]});
            // An isolated edge (both counts 0, no diagonals) gives 0.04 + 0.34 = 0.38; a long
            // symmetric run of 12 each way gives endpoint 1/13 and w of about 0.066. The cap keeps
            // the pixel's own colour above half.
            const float w = std::clamp(0.04f + 0.34f * endpoint + 0.20f * asym + 0.12f * diag, 0.0f, 0.48f);
            // The two neighbours across the edge are read through texel, so they wrap on the
            // colour image.
            const Vec4 across = vertical ? scale(add(src.texel(x - 1, y), src.texel(x + 1, y)), 0.5f)
                                         : scale(add(src.texel(x, y - 1), src.texel(x, y + 1)), 0.5f);
            out.store(x, y, mix4(c, across, w));
        }
    }
    return out;
}

// ---- Temporal stability ----

inline float encode_depth(float z) {
    // Maps z from 2^-20 up to 1 onto [0,1] logarithmically: z = 2^-10 gives (-10 + 20) / 20 = 0.5,
    // and z above 1 clamps to 1.
    return std::clamp((std::log2(std::max(z, 9.536743e-7f)) + 20.0f) / 20.0f, 0.0f, 1.0f);
}
inline float decode_depth(float e) {
    // Inverse of encode_depth on [0,1]: e = 0.5 gives 2^-10.
    return std::exp2(20.0f * e - 20.0f);
}
inline std::array<float, 3> decode_normal(float r, float g) {
    const float x = r * 2.0f - 1.0f, y = g * 2.0f - 1.0f;
    // x and y come from [0,1] encodings and z is rebuilt as non-negative; the max keeps the root
    // real when x and y have length above 1. r = g = 0.5 gives (0, 0, 1).
    return {x, y, std::sqrt(std::max(1.0f - (x * x + y * y), 0.0f))};
}
inline float dot3(const std::array<float, 3>& a, const std::array<float, 3>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// `meta` holds the auxiliary normal pair, the encoded depth and the class alpha, which the next
// frame reads as history.
struct TemporalOutput {
    Image color;
    Image meta;
};

inline TemporalOutput temporal_reference(const Image& current, const Image& aux, const Image& history_color,
                                         const Image& history_meta, int level, bool history_ready) {
    TemporalOutput out{Image(current.width, current.height), Image(current.width, current.height)};
    const float tx = 1.0f / static_cast<float>(current.width), ty = 1.0f / static_cast<float>(current.height);
    for (int y = 0; y < current.height; ++y) {
        for (int x = 0; x < current.width; ++x) {
            const Vec4 cur = current.fetch(x, y);
            const Vec4 a = aux.fetch(x, y);
            // Meta and the plain colour are stored before any early exit, so every pixel leaves
            // history for the next frame even when it is not blended.
            out.meta.store(x, y, {a[0], a[1], encode_depth(a[2]), a[3]});
            out.color.store(x, y, cur);
            // Only the world class (alpha within 0.035 of 0.5) with a positive depth is blended.
            const bool world = std::abs(a[3] - 0.5f) < 0.035f && a[2] > 1e-6f;
            if (level <= 0 || !history_ready || !world) continue;
            // Level 0 has already left; levels above 3 use the level 3 row of each table.
            const int l = std::min(level, 3) - 1;
            const float far_begin = std::array{0.060f, 0.090f, 0.135f}[l];
            const float far_full = std::array{0.024f, 0.030f, 0.038f}[l];
            const float depth_limit = std::array{0.035f, 0.050f, 0.070f}[l];
            const float normal_limit = std::array{0.965f, 0.945f, 0.920f}[l];
            const float base_weight = std::array{0.16f, 0.28f, 0.32f}[l];
            const float distance_weight = 1.0f - smoothstep(far_full, far_begin, a[2]);
            if (distance_weight <= 0.0f) continue;
            const Vec4 meta = history_meta.fetch(x, y);
            const Vec4 hist = history_color.fetch(x, y);
            // The history pixel must also have been world class.
            if (std::abs(meta[3] - 0.5f) >= 0.035f) continue;
            // Relative depth change: a depth of 0.05 against a decoded 0.052 gives 0.04, accepted
            // at level 2 (0.05) but rejected at level 1 (0.035).
            if (std::abs(decode_depth(meta[2]) - a[2]) / std::max(a[2], 1e-6f) >= depth_limit) continue;
            if (dot3(decode_normal(meta[0], meta[1]), decode_normal(a[0], a[1])) <= normal_limit) continue;
            // lo starts at 1 and hi at 0 so the first neighbour sets both, which holds for colours
            // in [0,1].
            Vec4 lo{1, 1, 1, 0}, hi{0, 0, 0, 0};
            const Uv uv = pixel_uv(x, y, current.width, current.height);
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    // On the right column, u clamps to exactly 1.0, which sample turns into column
                    // width and the repeating colour image wraps to column 0.
                    const Vec4 s = current.sample(std::clamp(uv.u + static_cast<float>(dx) * tx, 0.0f, 1.0f),
                                                  std::clamp(uv.v + static_cast<float>(dy) * ty, 0.0f, 1.0f));
                    for (int i = 0; i < 3; ++i) {
                        lo[i] = std::min(lo[i], s[i]);
                        hi[i] = std::max(hi[i], s[i]);
                    }
                }
            }
            Vec4 clamped = hist;
            // The history is pulled into the neighbourhood's colour box, widened by one 8-bit step
            // on each side.
            for (int i = 0; i < 3; ++i) clamped[i] = std::clamp(hist[i], lo[i] - 1.0f / 255.0f, hi[i] + 1.0f / 255.0f);
            // Rec. 709 luma of the difference between clamped history and current colour; a large
            // change counts as disocclusion.
            const float luma_delta = std::abs((clamped[0] - cur[0]) * 0.2126f + (clamped[1] - cur[1]) * 0.7152f +
                                              (clamped[2] - cur[2]) * 0.0722f);
            const float disocclusion = smoothstep(0.10f, 0.42f, luma_delta);
            // The history's weight shrinks toward 0.18 of the level's weight as disocclusion
            // grows; alpha stays the current one.
            const float weight = base_weight * distance_weight * mixf(1.0f, 0.18f, disocclusion);
            out.color.store(x, y,
                            {mixf(cur[0], clamped[0], weight), mixf(cur[1], clamped[1], weight),
                             mixf(cur[2], clamped[2], weight), cur[3]});
        }
    }
    return out;
}

// ---- GTAO ----

inline float gtao_hash(float x, float y) {
    float p0 = fractf(x * 0.1031f), p1 = fractf(y * 0.1031f), p2 = fractf(x * 0.1031f);
    const float d = p0 * (p1 + 33.33f) + p1 * (p2 + 33.33f) + p2 * (p0 + 33.33f);
    p0 += d;
    p1 += d;
    p2 += d;
    return fractf((p0 + p1) * p2);
}

// `width` x `height` is the pass's own size (half the auxiliary target in performance mode).
inline Image gtao_reference(const Image& aux, const Image* history, int width, int height, bool quality) {
    Image out(width, height);
    static const float base[8][2] = {{1.0f, 0.0f},  {0.7071f, 0.7071f},   {0.0f, 1.0f},  {-0.7071f, 0.7071f},
                                     {-1.0f, 0.0f}, {-0.7071f, -0.7071f}, {0.0f, -1.0f}, {0.7071f, -0.7071f}};
    const float tx = 1.0f / static_cast<float>(aux.width), ty = 1.0f / static_cast<float>(aux.height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Uv uv = pixel_uv(x, y, width, height);
            const Vec4 a = aux.sample(uv.u, uv.v);
            // Pixels with class alpha under 0.5 or no depth are fully visible and keep their
            // normal and depth for the history.
            if (a[3] < 0.5f || a[2] <= 1e-6f) {
                out.store(x, y, {1.0f, a[0], a[1], a[2]});
                continue;
            }
            const auto n = decode_normal(a[0], a[1]);
            const float c = std::max(a[2], 1e-5f);
            // The search radius, in auxiliary texels, grows with depth: c = 0.02 gives 4.2, inside
            // both presets' limits.
            const float radius = std::clamp(210.0f * c, quality ? 2.0f : 1.5f, quality ? 18.0f : 12.0f);
            const float reliability = quality ? smoothstep(0.85f, 1.90f, radius) : smoothstep(1.25f, 2.4f, radius);
            // A hash in [0,1) becomes a rotation within plus or minus pi/8, which varies the
            // sampling pattern from pixel to pixel.
            const float angle =
                (gtao_hash(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f) - 0.5f) * 0.78539816339f;
            const float ca = std::cos(angle), sa = std::sin(angle);
            const bool with_history = history != nullptr;
            // Quality without history takes 8 directions of 4 steps, with history 4 of 3;
            // performance takes 4 of 2. The stride picks every base direction or every second one.
            const int directions = quality ? (with_history ? 4 : 8) : 4;
            const int steps = quality ? (with_history ? 3 : 4) : 2;
            const int stride = 8 / directions;
            const float bias = mixf(0.012f, 0.004f, reliability);
            float sum = 0.0f;
            int used_directions = 0;
            for (int d = 0; d < directions; ++d) {
                const float* b = base[d * stride];
                const float dx = b[0] * ca - b[1] * sa, dy = b[0] * sa + b[1] * ca;
                float horizon = 0.0f;
                bool used = false;
                for (int s = 1; s <= steps; ++s) {
                    const float t = static_cast<float>(s) / static_cast<float>(steps);
                    const float dist = radius * mixf(0.22f, 1.0f, t * t);
                    const Vec4 smp = aux.sample(std::clamp(uv.u + dx * dist * tx, 0.0f, 1.0f),
                                                std::clamp(uv.v + dy * dist * ty, 0.0f, 1.0f));
                    // Invalid samples are skipped without marking the direction used, so a
                    // direction that finds nothing does not lower the average.
                    if (smp[3] < 0.5f || smp[2] <= 1e-6f) continue;
                    // rel is positive when the sample is deeper than the centre; large relative
                    // jumps fade out through the range weight.
                    const float rel = (smp[2] - c) / c;
                    const float range_weight = 1.0f - smoothstep(0.14f, 0.55f, std::abs(rel));
                    if (range_weight <= 0.0f) continue;
                    used = true;
                    const float agreement = std::clamp(dot3(n, decode_normal(smp[0], smp[1])), 0.0f, 1.0f);
                    const float candidate =
                        smoothstep(bias, 0.16f, rel) * range_weight * (0.35f + 0.65f * (1.0f - agreement));
                    horizon = std::max(horizon, candidate);
                }
                if (used) {
                    sum += horizon;
                    ++used_directions;
                }
            }
            // The average covers only used directions; when none is used, occlusion is 0 and
            // visibility ends at 1.
            const float occ = used_directions > 0 ? sum / static_cast<float>(used_directions) : 0.0f;
            const float strength = quality ? 0.28f : 0.20f;
            // Visibility never drops below 0.72, whatever the occlusion.
            float visibility = std::clamp(1.0f - strength * smoothstep(0.035f, 0.72f, occ) * reliability, 0.72f, 1.0f);
            if (with_history) {
                const Vec4 h = history->sample(uv.u, uv.v);
                // History is blended in only when its depth is within 2.5% of the centre's and its
                // normal agrees, with a dot product above 0.94.
                if (h[3] > 1e-6f && std::abs(h[3] - c) / c < 0.025f && dot3(n, decode_normal(h[1], h[2])) > 0.94f)
                    visibility = mixf(visibility, h[0], 0.78f);
            }
            out.store(x, y, {visibility, a[0], a[1], c});
        }
    }
    return out;
}

}  // namespace tolmo::gltest
