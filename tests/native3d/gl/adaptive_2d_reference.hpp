/*
 * Builds CPU reference images for the adaptive 2D filter tests: an MMPX 2x upscale of 8-bit RGBA,
 * a two-scale Gaussian reconstruction, and a classifier plus temporal pass driven by
 * Qz2dReference. Qz2dReference copies one frame's inputs. classify() derives fifteen per-pixel
 * features, packed into four images, and a new history image. temporal() then resamples to a
 * target size. It re-reads those features and re-derives history from the prior history image,
 * building HUD, cloud and static gates that blend structural, bicubic and smoothed samples.
 * Tunable values are read by name through qz2d_constant; fixed thresholds are inline literals.
 */
#pragma once

// CPU ports of the adaptive 2D filter's passes, written from their rules: MMPX 2x on bytes, the
// continuous reconstruction, and the classifier and adaptive temporal formulas in single precision.
// The constants come from the product's own table.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "native3d/adaptive_2d_filter.hpp"
#include "native3d/gl/post_process_reference.hpp"

namespace tolmo::gltest {

// ---- MMPX 2x ----

struct Rgba8Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;  // row 0 first

    // Returns the first of a pixel's four RGBA bytes, clamping coordinates to the edge so
    // out-of-range neighbours repeat the border; e.g. at(-3, 0) reads pixel (0, 0). Expects a
    // non-empty image.
    const std::uint8_t* at(int x, int y) const {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        return &bytes[(std::size_t(y) * width + x) * 4];
    }
};

inline Rgba8Image mmpx_reference(const Rgba8Image& in) {
    struct Px {
        std::uint8_t r, g, b, a;
    };
    auto get = [&](int x, int y) {
        const std::uint8_t* p = in.at(x, y);
        return Px{p[0], p[1], p[2], p[3]};
    };
    // Colour equality ignores alpha; alpha is handled only when the block is written.
    auto eq = [](Px p, Px q) { return p.r == q.r && p.g == q.g && p.b == q.b; };
    // Sum of the three channels, 0 to 765, used only to order pixels by brightness.
    auto lum = [](Px p) { return int(p.r) + int(p.g) + int(p.b); };

    // 16 bytes per source pixel: four output pixels of four bytes each.
    Rgba8Image out{in.width * 2, in.height * 2, std::vector<std::uint8_t>(std::size_t(in.width) * in.height * 16)};
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x) {
            // X reads relative to the current source pixel through the clamped at(), so border
            // pixels see repeated edges.
            auto X = [&](int dx, int dy) { return get(x + dx, y + dy); };
            const Px A = X(-1, -1), B = X(0, -1), C = X(1, -1), D = X(-1, 0), E = X(0, 0), F = X(1, 0);
            const Px G = X(-1, 1), H = X(0, 1), I = X(1, 1), P = X(0, -2), Q = X(-2, 0), R = X(2, 0), S = X(0, 2);
            Px J = E, K = E, L = E, M = E;
            // A pixel matching all eight neighbours keeps all four subpixels equal to E and skips
            // every rule.
            const bool any_differs =
                !eq(A, E) || !eq(B, E) || !eq(C, E) || !eq(D, E) || !eq(F, E) || !eq(G, E) || !eq(H, E) || !eq(I, E);
            if (any_differs) {
                const int lE = lum(E), lB = lum(B), lD = lum(D), lF = lum(F), lH = lum(H);
                // Corner rule for J: D and B, the edge neighbours touching that corner, match each
                // other and differ from H and F. E must be no darker than D unless E equals A, and
                // must match one of A, C, G. The copy is rejected when E is at least as bright as
                // D while A equals D and E equals both P and Q. K, L and M mirror this.
                if (eq(D, B) && !eq(D, H) && !eq(D, F) && (lE >= lD || eq(E, A)) &&
                    (eq(E, A) || eq(E, C) || eq(E, G)) && (lE < lD || !eq(A, D) || !eq(E, P) || !eq(E, Q)))
                    J = D;
                if (eq(B, F) && !eq(B, D) && !eq(B, H) && (lE >= lB || eq(E, C)) &&
                    (eq(E, A) || eq(E, C) || eq(E, I)) && (lE < lB || !eq(C, B) || !eq(E, P) || !eq(E, R)))
                    K = B;
                if (eq(H, D) && !eq(H, F) && !eq(H, B) && (lE >= lH || eq(E, G)) &&
                    (eq(E, A) || eq(E, G) || eq(E, I)) && (lE < lH || !eq(G, H) || !eq(E, S) || !eq(E, Q)))
                    L = H;
                if (eq(F, H) && !eq(F, B) && !eq(F, D) && (lE >= lF || eq(E, I)) &&
                    (eq(E, C) || eq(E, G) || eq(E, I)) && (lE < lF || !eq(I, H) || !eq(E, R) || !eq(E, S)))
                    M = F;

                // Long-line rules: E matches its far side and the two diagonals toward F, while F
                // matches B and H but not the pixel three steps out. Then the half of the block
                // facing F takes F's colour. The next three rules do the same toward D, H and B.
                if (!eq(E, F) && eq(E, C) && eq(E, I) && eq(E, D) && eq(E, Q) && eq(F, B) && eq(F, H) &&
                    !eq(F, X(3, 0)))
                    K = M = F;
                if (!eq(E, D) && eq(E, A) && eq(E, G) && eq(E, F) && eq(E, R) && eq(D, B) && eq(D, H) &&
                    !eq(D, X(-3, 0)))
                    J = L = D;
                if (!eq(E, H) && eq(E, G) && eq(E, I) && eq(E, B) && eq(E, P) && eq(H, D) && eq(H, F) &&
                    !eq(H, X(0, 3)))
                    L = M = H;
                if (!eq(E, B) && eq(E, A) && eq(E, C) && eq(E, H) && eq(E, S) && eq(B, D) && eq(B, F) &&
                    !eq(B, X(0, -3)))
                    J = K = B;

                // Spike rules: E matches the three pixels on one side and the one two steps
                // beyond, but none of the other four neighbours. When the opposite edge neighbour
                // is darker by channel sum, the half facing it takes that darker colour.
                if (lB < lE && eq(E, G) && eq(E, H) && eq(E, I) && eq(E, S) && !eq(E, A) && !eq(E, D) && !eq(E, C) &&
                    !eq(E, F))
                    J = K = B;
                if (lH < lE && eq(E, A) && eq(E, B) && eq(E, C) && eq(E, P) && !eq(E, D) && !eq(E, G) && !eq(E, I) &&
                    !eq(E, F))
                    L = M = H;
                if (lF < lE && eq(E, A) && eq(E, D) && eq(E, G) && eq(E, Q) && !eq(E, B) && !eq(E, C) && !eq(E, I) &&
                    !eq(E, H))
                    K = M = F;
                if (lD < lE && eq(E, C) && eq(E, F) && eq(E, I) && eq(E, R) && !eq(E, B) && !eq(E, A) && !eq(E, G) &&
                    !eq(E, H))
                    J = L = D;

                // Knight-offset rules run only when the opposite edge neighbours differ. Each
                // copies one already-decided subpixel onto its sibling, so their result depends on
                // the rules above having run first.
                if (!eq(H, B)) {
                    if (!eq(H, A) && !eq(H, E) && !eq(H, C) && !eq(H, D) && !eq(H, X(2, -1)) && eq(H, G) && eq(H, F) &&
                        eq(H, R))
                        L = M;
                    if (!eq(H, A) && !eq(H, E) && !eq(H, C) && !eq(H, F) && !eq(H, X(-2, -1)) && eq(H, I) && eq(H, D) &&
                        eq(H, Q))
                        M = L;
                    if (!eq(B, I) && !eq(B, G) && !eq(B, E) && !eq(B, D) && !eq(B, X(2, 1)) && eq(B, A) && eq(B, F) &&
                        eq(B, R))
                        J = K;
                    if (!eq(B, I) && !eq(B, G) && !eq(B, E) && !eq(B, F) && !eq(B, X(-2, 1)) && eq(B, C) && eq(B, D) &&
                        eq(B, Q))
                        K = J;
                }
                if (!eq(F, D)) {
                    if (!eq(D, I) && !eq(D, E) && !eq(D, C) && !eq(D, B) && !eq(D, X(1, 2)) && eq(D, A) && eq(D, H) &&
                        eq(D, S))
                        J = L;
                    if (!eq(D, I) && !eq(D, E) && !eq(D, C) && !eq(D, H) && !eq(D, X(1, -2)) && eq(D, G) && eq(D, B) &&
                        eq(D, P))
                        L = J;
                    if (!eq(F, E) && !eq(F, A) && !eq(F, G) && !eq(F, B) && !eq(F, X(-1, 2)) && eq(F, C) && eq(F, H) &&
                        eq(F, S))
                        K = M;
                    if (!eq(F, E) && !eq(F, A) && !eq(F, G) && !eq(F, H) && !eq(F, X(-1, -2)) && eq(F, I) && eq(F, B) &&
                        eq(F, P))
                        M = K;
                }
            }
            // outs, ox and oy share an index: 0 top-left, 1 top-right, 2 bottom-left, 3
            // bottom-right.
            const Px outs[4] = {J, K, L, M};
            const int ox[4] = {0, 1, 0, 1}, oy[4] = {0, 0, 1, 1};
            for (int k = 0; k < 4; ++k) {
                Px p = outs[k];
                // A subpixel still showing E's colour keeps E's alpha. A copied colour gets the
                // rounded mean of both alphas; e.g. E.a = 255 and p.a = 0 give (255 + 0 + 1) / 2 =
                // 128.
                p.a = eq(p, E) ? E.a : static_cast<std::uint8_t>((int(E.a) + int(p.a) + 1) / 2);
                // Output row 2y + oy, column 2x + ox, four bytes per pixel.
                std::uint8_t* o = &out.bytes[(std::size_t(2 * y + oy[k]) * out.width + 2 * x + ox[k]) * 4];
                o[0] = p.r;
                o[1] = p.g;
                o[2] = p.b;
                o[3] = p.a;
            }
        }
    }
    return out;
}

// ---- Small vector helpers ----

struct V3 {
    // Single-precision RGB for the reference formulas; the zero defaults let accumulators start
    // empty.
    float r = 0, g = 0, b = 0;
};
inline V3 operator+(V3 a, V3 b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
inline V3 operator-(V3 a, V3 b) {
    return {a.r - b.r, a.g - b.g, a.b - b.b};
}
inline V3 operator*(V3 a, float s) {
    return {a.r * s, a.g * s, a.b * s};
}
inline V3 vmix(V3 a, V3 b, float t) {
    return {mixf(a.r, b.r, t), mixf(a.g, b.g, t), mixf(a.b, b.b, t)};
}
inline V3 vmin(V3 a, V3 b) {
    return {std::min(a.r, b.r), std::min(a.g, b.g), std::min(a.b, b.b)};
}
inline V3 vmax(V3 a, V3 b) {
    return {std::max(a.r, b.r), std::max(a.g, b.g), std::max(a.b, b.b)};
}
// Max first, then min, so if the bounds cross, hi wins.
inline V3 vclamp(V3 v, V3 lo, V3 hi) {
    return vmin(vmax(v, lo), hi);
}
inline float vdot(V3 a, V3 b) {
    return a.r * b.r + a.g * b.g + a.b * b.b;
}
inline V3 rgb(const Vec4& c) {
    return {c[0], c[1], c[2]};
}
inline Vec4 v4mix(const Vec4& a, const Vec4& b, float t) {
    return {mixf(a[0], b[0], t), mixf(a[1], b[1], t), mixf(a[2], b[2], t), mixf(a[3], b[3], t)};
}

// ---- Continuous reconstruction ----

inline Image continuous_reference(const Image& in) {
    // Each sigma has a floor, and the macro sigma stays at least 0.05 above the fine one, so the
    // macro blur is never narrower; e.g. constants 0.02 and 0.03 become 0.05 and 0.10.
    const float sigma_fine = std::max(qz2d_constant("uSigmaFine"), 0.05f);
    const float sigma_macro = std::max(qz2d_constant("uSigmaMacro"), sigma_fine + 0.05f);
    // Recovery strength is limited to [0, 0.75].
    const float recover = std::clamp(qz2d_constant("uMacroRecover"), 0.0f, 0.75f);
    Image out(in.width, in.height);
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x) {
            V3 fine, macro;
            float wf_sum = 0, wm_sum = 0;
            // The min and max of the 5x5 window bound the output, so the sharpening step cannot
            // leave the local colour range.
            V3 mn{1e9f, 1e9f, 1e9f}, mx{-1e9f, -1e9f, -1e9f};
            for (int dy = -2; dy <= 2; ++dy) {
                for (int dx = -2; dx <= 2; ++dx) {
                    const V3 c = rgb(in.fetch(x + dx, y + dy));
                    const float r2 = static_cast<float>(dx * dx + dy * dy);
                    // Both weights use the same squared radius and differ only in sigma; all 25
                    // taps are summed before normalising.
                    const float wf = std::exp(-r2 / (2.0f * sigma_fine * sigma_fine));
                    const float wm = std::exp(-r2 / (2.0f * sigma_macro * sigma_macro));
                    fine = fine + c * wf;
                    macro = macro + c * wm;
                    wf_sum += wf;
                    wm_sum += wm;
                    mn = vmin(mn, c);
                    mx = vmax(mx, c);
                }
            }
            // The centre tap has weight exp(0) = 1, so each sum is at least 1; the floor only
            // guards the division.
            fine = fine * (1.0f / std::max(wf_sum, 1e-6f));
            macro = macro * (1.0f / std::max(wm_sum, 1e-6f));
            // Adds back part of the difference between the fine and macro blurs, then clamps to
            // the window range; e.g. fine 0.6, macro 0.5 and recover 0.5 give 0.65 before
            // clamping.
            const V3 o = vclamp(fine + (fine - macro) * recover, mn, mx);
            // Alpha is copied from the source pixel unchanged.
            out.store(x, y, {o.r, o.g, o.b, in.fetch(x, y)[3]});
        }
    }
    return out;
}

// ---- Classifier and adaptive temporal pass ----

inline float sat(float x) {
    return std::clamp(x, 0.0f, 1.0f);
}
// Smoothstep with a floored denominator: 0 at or below a, 1 at or above b; e.g. sstep(0.1, 0.3,
// 0.2) = 0.5. If b <= a it collapses to a near-hard threshold at a.
inline float sstep(float a, float b, float x) {
    const float t = sat((x - a) / std::max(b - a, 1e-6f));
    return t * t * (3.0f - 2.0f * t);
}
inline float luma(V3 c) {
    // Rec. 709 luma weights applied to the channel values as given.
    return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
}
inline float dist(V3 a, V3 b) {
    // Weighted absolute difference whose weights sum to 1, so colours in [0, 1] give a result in
    // [0, 1].
    return 0.35f * std::abs(a.r - b.r) + 0.45f * std::abs(a.g - b.g) + 0.20f * std::abs(a.b - b.b);
}
inline float similarity(float d, float s) {
    // Returns 1 while d is at most a quarter of s and 0 once d reaches s; e.g. s = 0.075 keeps
    // full similarity up to d = 0.01875.
    return 1.0f - sstep(0.25f * s, s, d);
}

struct Qz2dFrameInputs {
    Image current;   // source size
    Image previous;  // source size
    Image history;   // the history before this frame
    // Read on a grid four times the source size through structural_at.
    Image structural4;
    // Sampled bicubically for the soft cloud colour.
    Image continuous;
    // When false, every term carried over from history is multiplied by zero, so the frame starts
    // from its own features.
    bool ready = false;
    // Enables the static gate in temporal_pixel.
    bool static_graphic = false;  // pure-2D
};

struct Qz2dClassifierOutput {
    // Fifteen features packed four per image in Features order; the last image's alpha channel is
    // zero.
    std::array<Image, 4> features;
    // Channels hold hud, cloud, motion and seed, each saturated to [0, 1], the layout history()
    // reads back from the prior history image.
    Image history;
};

class Qz2dReference {
public:
    // Copies the inputs and takes the working size from the current frame; structural4 is
    // addressed on a grid four times this size.
    explicit Qz2dReference(const Qz2dFrameInputs& in) : in_(in), w_(in.current.width), h_(in.current.height) {}

    // The per-pixel features the temporal pass reads.
    struct Features {
        float dither, straight, glyph_structure, relative_static;
        float instant_motion, glyph_shape, glyph_core, static_periodic;
        float thin, junction, achro, two_tone;
        float stroke, axis, hard_edge;
    };
    // Hood is the 3x3 neighbourhood in row-major order: index 4 is the centre, 1 and 7 are above
    // and below, 3 and 5 are left and right, and 0, 2, 6, 8 are the corners. y holds each luma,
    // and lo, hi and range summarise it.
    struct Hood {
        std::array<Vec4, 9> c;
        std::array<float, 9> y;
        float lo, hi, range;
    };
    // Temporal state for one pixel. Only hud, cloud, motion and seed are stored; the rest are
    // per-pixel intermediates reused by temporal_pixel.
    struct History {
        float hud, cloud, motion, seed, seed_density, cloud_support, soft_field, pixel_art_protect, brightness,
            tone_permission;
    };

    Hood hood(int x, int y) const {
        Hood h{};
        h.lo = 1e9f;
        h.hi = -1e9f;
        for (int k = 0; k < 9; ++k) {
            // k % 3 - 1 and k / 3 - 1 turn the index into offsets; e.g. k = 5 gives (+1, 0).
            h.c[k] = in_.current.fetch(x + k % 3 - 1, y + k / 3 - 1);
            h.y[k] = luma(rgb(h.c[k]));
            h.lo = std::min(h.lo, h.y[k]);
            h.hi = std::max(h.hi, h.y[k]);
        }
        h.range = h.hi - h.lo;
        return h;
    }
    static float dn(const Hood& h, int a, int b) { return dist(rgb(h.c[a]), rgb(h.c[b])); }

    // Picks the neighbour farthest from the centre as the second tone; ties keep the earliest,
    // starting from corner 0. Then it averages each neighbour's distance to the nearer of the two
    // tones. A mean error below 0.030 gives 1, above 0.105 gives 0.
    static float two_tone(const Hood& h) {
        int second = 0;
        float far = dn(h, 0, 4);
        for (int k : {1, 2, 3, 5, 6, 7, 8}) {
            if (dn(h, k, 4) > far) far = dn(h, k, 4), second = k;
        }
        float err = 0;
        for (int k : {0, 1, 2, 3, 5, 6, 7, 8}) err += std::min(dn(h, k, 4), dn(h, k, second));
        return 1.0f - sstep(0.030f, 0.105f, err / 8.0f);
    }
    // Soft-counts the fraction of the eight neighbours that differ from the centre. The score
    // rises between fractions 0.08 and 0.24 and falls to 0 as the fraction nears 1, so a pixel
    // unlike all its neighbours scores low.
    static float stroke_density(const Hood& h) {
        float edges = 0;
        for (int k : {0, 1, 2, 3, 5, 6, 7, 8}) edges += sstep(0.035f, 0.12f, dn(h, 4, k));
        edges /= 8.0f;
        return sstep(0.08f, 0.24f, edges) * (1.0f - sstep(0.88f, 1.0f, edges));
    }
    // High when the darkest luma is below 0.06 and the brightest is above 0.62.
    static float outline(const Hood& h) { return (1.0f - sstep(0.06f, 0.15f, h.lo)) * sstep(0.32f, 0.62f, h.hi); }
    // A product of four factors, so any one near zero suppresses the result.
    float glyph_shape_at(int x, int y) const {
        const Hood h = hood(x, y);
        return sstep(0.15f, 0.35f, h.range) * two_tone(h) * stroke_density(h) * outline(h);
    }
    // Returns {thin, junction, achro}. horizontal is high when left and right match the centre but
    // up and down do not; vertical is the transpose.
    std::array<float, 3> thin_at(int x, int y) const {
        const Hood h = hood(x, y);
        const float sl = similarity(dn(h, 4, 3), 0.075f), sr = similarity(dn(h, 4, 5), 0.075f);
        const float su = similarity(dn(h, 4, 1), 0.075f), sd = similarity(dn(h, 4, 7), 0.075f);
        const float horizontal = sl * sr * (1.0f - (su + sd) / 2.0f);
        const float vertical = su * sd * (1.0f - (sl + sr) / 2.0f);
        float lo = h.y[4], hi = h.y[4];
        for (int k : {1, 3, 5, 7}) lo = std::min(lo, h.y[k]), hi = std::max(hi, h.y[k]);
        // Contrast is measured over the plus shape only, not the full 3x3 range.
        const float contrast = sstep(0.10f, 0.38f, hi - lo);
        const float thin = std::max(horizontal, vertical) * contrast;
        // Needs the four similarities to sum from 2.35 toward 3.05, most of the plus shape
        // matching the centre, scaled by the same contrast.
        const float junction = sstep(2.35f, 3.05f, sl + sr + su + sd) * contrast;
        const V3 e = rgb(h.c[4]);
        // Chroma is the channel spread of the centre colour. achro needs thin, low chroma, bright
        // centre luma and some neighbourhood range.
        const float chroma = std::max({e.r, e.g, e.b}) - std::min({e.r, e.g, e.b});
        const float achro =
            thin * (1.0f - sstep(0.08f, 0.20f, chroma)) * sstep(0.42f, 0.72f, h.y[4]) * sstep(0.12f, 0.35f, h.range);
        return {thin, junction, achro};
    }
    // Weighted colour change between the current and previous frame at one pixel.
    float motion_at(int x, int y) const { return dist(rgb(in_.current.fetch(x, y)), rgb(in_.previous.fetch(x, y))); }

    // Computes all fifteen features at one source pixel from the current and previous frames.
    // glyph_shape, glyph_core, thin, junction and achro are maxima of per-pixel helpers over 5x5
    // or 3x3 windows, so each call builds 1 + 25 + 9 neighbourhoods.
    Features features(int x, int y) const {
        Features f{};
        const Hood h = hood(x, y);
        const float diag = (dn(h, 4, 0) + dn(h, 4, 2) + dn(h, 4, 6) + dn(h, 4, 8)) / 4.0f;
        const float orth = (dn(h, 4, 1) + dn(h, 4, 7) + dn(h, 4, 3) + dn(h, 4, 5)) / 4.0f;
        const float orth_coh = 0.5f * (similarity(dn(h, 1, 7), 0.11f) + similarity(dn(h, 3, 5), 0.11f));
        // checker: diagonals like the centre, orthogonals unlike it, and opposite orthogonals like
        // each other.
        const float checker = similarity(diag, 0.11f) * sstep(0.020f, 0.18f, orth) * orth_coh;
        // stripe: two opposite neighbours match each other but differ from the centre. It is
        // capped at 0.70, below a full checker's 1.
        const float stripe_v = similarity(dn(h, 1, 7), 0.095f) * sstep(0.020f, 0.17f, (dn(h, 4, 1) + dn(h, 4, 7)) / 2);
        const float stripe_h = similarity(dn(h, 3, 5), 0.095f) * sstep(0.020f, 0.17f, (dn(h, 4, 3) + dn(h, 4, 5)) / 2);
        const float stripe = 0.70f * std::max(stripe_v, stripe_h);
        // 1-2-1 weighted 3x3 mean; the weights sum to 16.
        const float avg9 =
            (4 * h.y[4] + 2 * (h.y[1] + h.y[3] + h.y[5] + h.y[7]) + (h.y[0] + h.y[2] + h.y[6] + h.y[8])) / 16;
        // Centre deviation from that mean, gated to a moderate band: it rises between range 0.025
        // and 0.10 and fades between 0.46 and 0.72.
        const float texture_signal = sstep(0.009f, 0.052f, std::abs(h.y[4] - avg9)) * sstep(0.025f, 0.10f, h.range) *
                                     (1.0f - sstep(0.46f, 0.72f, h.range));
        f.dither = std::max({checker, stripe, texture_signal});
        f.static_periodic = std::max(checker, stripe);

        // Central differences of luma.
        const float gx = (h.y[5] - h.y[3]) / 2, gy = (h.y[7] - h.y[1]) / 2;
        // axis is 1 for a purely horizontal or vertical gradient and 0 on a diagonal; e.g. gx =
        // 0.2, gy = 0 gives 1, and gx = gy gives 0. A flat pixel gives 0 through the 1e-6 term.
        f.axis = std::abs(std::abs(gx) - std::abs(gy)) / (std::abs(gx) + std::abs(gy) + 1e-6f);
        f.hard_edge = sstep(0.15f, 0.38f, h.range) * sstep(0.035f, 0.16f, std::sqrt(gx * gx + gy * gy));
        // straight needs a hard, axis-aligned edge and is damped by dither.
        f.straight = f.hard_edge * sstep(0.42f, 0.82f, f.axis) * (1.0f - sstep(0.35f, 0.70f, f.dither));

        f.two_tone = two_tone(h);
        f.stroke = stroke_density(h);
        // Here outline only modulates between 0.20 and 1.0, unlike glyph_shape_at, where it
        // multiplies in fully.
        f.glyph_structure = sstep(0.18f, 0.46f, h.range) * f.two_tone * f.stroke * (1.0f - 0.72f * f.dither) *
                            (0.20f + 0.80f * outline(h));
        f.glyph_shape = f.glyph_core = 0;
        f.thin = f.junction = f.achro = 0;
        // The 5x5 max gives glyph_shape; the inner 3x3 max gives glyph_core and the thin family.
        for (int dy = -2; dy <= 2; ++dy) {
            for (int dx = -2; dx <= 2; ++dx) {
                const float g = glyph_shape_at(x + dx, y + dy);
                f.glyph_shape = std::max(f.glyph_shape, g);
                if (std::abs(dx) <= 1 && std::abs(dy) <= 1) {
                    f.glyph_core = std::max(f.glyph_core, g);
                    const auto t = thin_at(x + dx, y + dy);
                    f.thin = std::max(f.thin, t[0]);
                    f.junction = std::max(f.junction, t[1]);
                    f.achro = std::max(f.achro, t[2]);
                }
            }
        }
        // Motion at the centre and its plus-shaped neighbours.
        const float m_e = motion_at(x, y), m_b = motion_at(x, y - 1), m_d = motion_at(x - 1, y);
        const float m_f = motion_at(x + 1, y), m_h = motion_at(x, y + 1);
        const float local = (m_e + m_b + m_d + m_f + m_h) / 5;
        // ring also samples motion eight pixels away along each axis.
        const float ring = std::max(
            {m_b, m_d, m_f, m_h, motion_at(x, y - 8), motion_at(x, y + 8), motion_at(x - 8, y), motion_at(x + 8, y)});
        // relative_static is high when the centre barely changed while something nearby moved.
        f.relative_static = (1.0f - sstep(0.008f, 0.055f, m_e)) * sstep(0.018f, 0.115f, ring);
        f.instant_motion = sstep(0.012f, 0.16f, local);
        return f;
    }

    // Recomputes temporal state from the prior history image (channels hud, cloud, motion, seed)
    // and the given features. With ready false, every prior-history term is zeroed, so seed
    // reduces to mixf(0, cloud_seed, 0.52). temporal_pixel calls this again with features read
    // back from the classifier images.
    History history(int x, int y, const Features& f, const Hood& h) const {
        const float ready = in_.ready ? 1.0f : 0.0f;
        const Vec4 h0 = in_.history.fetch(x, y);
        Vec4 support = h0;
        // support is the per-channel max of the centre and the four pixels two steps away.
        for (auto [dx, dy] : {std::pair{0, -2}, std::pair{0, 2}, std::pair{-2, 0}, std::pair{2, 0}}) {
            const Vec4 s = in_.history.fetch(x + dx, y + dy);
            for (int i = 0; i < 4; ++i) support[i] = std::max(support[i], s[i]);
        }
        // near and far average the seed channel over nine points on 3x3 lattices with strides 4
        // and 8; both include the centre.
        float near = h0[3], far = h0[3];
        for (int k : {0, 1, 2, 3, 5, 6, 7, 8}) {
            const int ox = k % 3 - 1, oy = k / 3 - 1;
            near += in_.history.fetch(x + 4 * ox, y + 4 * oy)[3];
            far += in_.history.fetch(x + 8 * ox, y + 8 * oy)[3];
        }
        near /= 9;
        far /= 9;
        History t{};
        // Takes the larger of a scaled near density and a near/far blend, so with far = 0 the 0.82
        // * near term still holds.
        t.seed_density = std::max(0.82f * near, 0.58f * near + 0.42f * far);
        t.cloud_support = support[1];
        const float hud_support = support[0], seed_support = support[3];
        // Once ready, motion blends toward the instant value at uMotionHistoryRate; otherwise it
        // is the instant value.
        t.motion = in_.ready ? mixf(h0[2], f.instant_motion, c("uMotionHistoryRate")) : f.instant_motion;
        // anchor is relative stillness away from straight edges, or HUD already present in the
        // support neighbourhood.
        const float anchor =
            std::max(f.relative_static * (1.0f - sstep(0.30f, 0.68f, f.straight)), 0.93f * hud_support);
        const float hud_candidate = f.glyph_structure * anchor * (1.0f - 0.88f * sstep(0.22f, 0.58f, t.motion));
        // Movement lowers the decay factor by up to 42%, so HUD fades faster on moving pixels.
        const float decay = c("uHudHistoryDecay") * (1.0f - 0.42f * sstep(0.08f, 0.34f, f.instant_motion));
        // HUD is decayed history plus a rise term, clamped to [0, 1].
        t.hud = std::clamp(ready * h0[0] * decay + hud_candidate * c("uHudHistoryRise"), 0.0f, 1.0f);

        // soft_field falls off for high range and straight edges; pixel_art_protect rises for
        // two-tone pixels with real range.
        t.soft_field = (1.0f - sstep(0.44f, 0.70f, h.range)) * (1.0f - 0.72f * f.straight);
        t.pixel_art_protect = sstep(0.16f, 0.38f, h.range) * f.two_tone;
        t.brightness = sstep(0.30f, 0.50f, h.y[4]);
        const float coherent = sstep(0.32f, 0.68f, f.dither) * (1.0f - 0.94f * t.pixel_art_protect);
        // Tone permission floors at 0.18, grows with brightness and can be raised by coherent
        // dither.
        t.tone_permission = std::max(0.18f + 0.82f * t.brightness, 0.75f * coherent);
        const float cloud_seed = f.dither * t.soft_field * (1.0f - 0.92f * t.pixel_art_protect) * t.tone_permission;
        // seed keeps at least 88% of its prior value or moves toward the new cloud seed.
        t.seed = std::max(0.88f * ready * h0[3], mixf(ready * h0[3], cloud_seed, 0.52f));
        // region is zero until ready and needs a dense enough seed neighbourhood.
        const float region = ready * sstep(0.035f, 0.20f, t.seed_density);
        const float propagation = t.cloud_support * t.soft_field * (1.0f - 0.85f * f.straight) *
                                  sstep(0.10f, 0.36f, std::max(cloud_seed, seed_support)) * region;
        const float cloud_candidate =
            std::max(cloud_seed * region, 0.90f * propagation) * (1.0f - 0.35f * sstep(0.55f, 0.92f, t.motion));
        // cloud never drops below its decayed prior. It is not clamped here; classify saturates it
        // when storing.
        t.cloud = std::max(ready * h0[1] * c("uCloudHistoryDecay"),
                           mixf(ready * h0[1], cloud_candidate, c("uCloudHistoryRise")));
        return t;
    }

    // Runs features and history over every source pixel; the current neighbourhood is built again
    // for history.
    Qz2dClassifierOutput classify() const {
        Qz2dClassifierOutput out;
        // Each output image is allocated at source size before any store.
        for (auto& image : out.features) image = Image(w_, h_);
        out.history = Image(w_, h_);
        for (int y = 0; y < h_; ++y) {
            for (int x = 0; x < w_; ++x) {
                const Features f = features(x, y);
                const History t = history(x, y, f, hood(x, y));
                out.features[0].store(x, y, {f.dither, f.straight, f.glyph_structure, f.relative_static});
                out.features[1].store(x, y, {f.instant_motion, f.glyph_shape, f.glyph_core, f.static_periodic});
                out.features[2].store(x, y, {f.thin, f.junction, f.achro, f.two_tone});
                out.features[3].store(x, y, {f.stroke, f.axis, f.hard_edge, 0.0f});
                out.history.store(x, y, {sat(t.hud), sat(t.cloud), sat(t.motion), sat(t.seed)});
            }
        }
        return out;
    }

    // Per-pixel gates of the temporal pass and the foreground interior, for the tests that look at them.
    struct Gates {
        // interior is set from foreground alphas after the other three gates.
        float hud = 0, cloud = 0, static_graphic = 0, interior = 0;
    };

    // The temporal pass at target size from the given classifier features; outputs 0 and 1.
    std::array<Image, 2> temporal(const std::array<Image, 4>& classifier, int tw, int th,
                                  Image* gates_out = nullptr) const {
        std::array<Image, 2> out{Image(tw, th), Image(tw, th)};
        if (gates_out != nullptr) *gates_out = Image(tw, th);
        for (int py = 0; py < th; ++py) {
            for (int px = 0; px < tw; ++px) {
                // Target pixel centres map into source cell coordinates; e.g. with w_ = 10 and tw
                // = 20, px = 0 gives u = 0.025 and cell_x = 0.25.
                const float u = (static_cast<float>(px) + 0.5f) / static_cast<float>(tw);
                const float v = (static_cast<float>(py) + 0.5f) / static_cast<float>(th);
                Gates g;
                const auto [bg, fg] =
                    temporal_pixel(classifier, u * static_cast<float>(w_), v * static_cast<float>(h_), g);
                out[0].store(px, py, bg);
                out[1].store(px, py, fg);
                // Gate image channels: hud, cloud, static, interior.
                if (gates_out != nullptr) gates_out->store(px, py, {g.hud, g.cloud, g.static_graphic, g.interior});
            }
        }
        return out;
    }

private:
    // Short form for the named constants of the temporal formulas.
    static float c(const char* name) { return qz2d_constant(name); }
    // Alpha is saturated for the multiply, but the returned alpha keeps its original value.
    static Vec4 premultiplied(const Vec4& v) {
        const float a = sat(v[3]);
        return {v[0] * a, v[1] * a, v[2] * a, v[3]};
    }
    // Colour channels are clamped into [0, alpha] and alpha into [0, 1], giving a consistent
    // premultiplied value.
    static Vec4 clamp_premultiplied(const Vec4& v) {
        const float a = sat(v[3]);
        return {std::clamp(v[0], 0.0f, a), std::clamp(v[1], 0.0f, a), std::clamp(v[2], 0.0f, a), a};
    }
    // Keys cubic with a = -0.5 (Catmull-Rom): 1 at 0, 0 at the other integers, and zero from 2
    // outward.
    static float cubic(float x) {
        x = std::abs(x);
        if (x < 1) return 1.5f * x * x * x - 2.5f * x * x + 1.0f;
        if (x < 2) return -0.5f * x * x * x + 2.5f * x * x - 4.0f * x + 2.0f;
        return 0;
    }
    // Samples a 4x4 tap window from cbx - 1 to cbx + 2, with separable cubic weights at fractional
    // offsets cfx and cfy. The sum is then divided by the total weight. fetch supplies the texels,
    // so the same kernel reads current, continuous or premultiplied data.
    template <typename Fetch>
    Vec4 bicubic(float cbx, float cby, float cfx, float cfy, Fetch fetch) const {
        Vec4 sum{};
        float weights = 0;
        for (int j = -1; j <= 2; ++j) {
            for (int i = -1; i <= 2; ++i) {
                const float wgt = cubic(static_cast<float>(i) - cfx) * cubic(static_cast<float>(j) - cfy);
                const Vec4 s = fetch(static_cast<int>(cbx) + i, static_cast<int>(cby) + j);
                for (int k = 0; k < 4; ++k) sum[k] += s[k] * wgt;
                weights += wgt;
            }
        }
        for (float& s : sum) s /= weights;
        return sum;
    }
    // Coordinates are clamped to the 4 * w_ by 4 * h_ structural grid before the fetch.
    Vec4 structural_at(int x, int y) const {
        return in_.structural4.fetch(std::clamp(x, 0, 4 * w_ - 1), std::clamp(y, 0, 4 * h_ - 1));
    }

    // Computes the background and foreground colours for one target pixel at source cell
    // coordinates and fills gates. It unpacks the stored features, recomputes history, combines
    // both into HUD, cloud and static gates, gathers samples, filters the HUD colour, and finally
    // blends foreground and background.
    std::pair<Vec4, Vec4> temporal_pixel(const std::array<Image, 4>& cls, float cell_x, float cell_y,
                                         Gates& gates) const {
        // x and y give the containing source cell, clamped. cbx and cby shift the position by half
        // a pixel so the bicubic taps are pixel-centred; e.g. cell_x = 2.25 gives x = 2 and cbx =
        // 1.
        const int x = std::clamp(static_cast<int>(std::floor(cell_x)), 0, w_ - 1);
        const int y = std::clamp(static_cast<int>(std::floor(cell_y)), 0, h_ - 1);
        const float fx = fractf(cell_x), fy = fractf(cell_y);
        const float cbx = std::floor(cell_x - 0.5f), cby = std::floor(cell_y - 0.5f);
        const float cfx = fractf(cell_x - 0.5f), cfy = fractf(cell_y - 0.5f);
        const Hood h = hood(x, y);
        // Features are unpacked from the supplied classifier images in the layout classify()
        // writes, rather than recomputed.
        const Vec4 c0 = cls[0].fetch(x, y), c1 = cls[1].fetch(x, y), c2 = cls[2].fetch(x, y), c3 = cls[3].fetch(x, y);
        Features f{};
        f.dither = c0[0], f.straight = c0[1], f.glyph_structure = c0[2], f.relative_static = c0[3];
        f.instant_motion = c1[0], f.glyph_shape = c1[1], f.glyph_core = c1[2], f.static_periodic = c1[3];
        f.thin = c2[0], f.junction = c2[1], f.achro = c2[2], f.two_tone = c2[3];
        f.stroke = c3[0], f.axis = c3[1], f.hard_edge = c3[2];
        const float ready = in_.ready ? 1.0f : 0.0f;
        const History t = history(x, y, f, h);

        // Each threshold gate rises over a band starting at its constant, with the upper end
        // capped at 1.
        float temporal_hud = sstep(c("uHudThreshold"), std::min(1.0f, c("uHudThreshold") + 0.12f), t.hud);
        float cloud_gate = sstep(c("uCloudThreshold"), std::min(1.0f, c("uCloudThreshold") + 0.15f), t.cloud);
        float instant_continuous =
            sstep(0.22f, 0.55f, f.dither) * t.soft_field * (1.0f - 0.92f * t.pixel_art_protect) * t.tone_permission;
        const float region = ready * sstep(0.055f, 0.26f, t.seed_density);
        const float bright_support = region * sstep(0.24f, 0.54f, t.brightness);
        const float effective_protect = t.pixel_art_protect * (1.0f - 0.58f * bright_support);
        const float edge_recovery = 0.92f * bright_support * (1.0f - 0.82f * effective_protect);
        // Straight edges suppress HUD and cloud. edge_recovery, driven by bright seeded regions,
        // gives some of the cloud back on edges.
        const float geometry_reject = sstep(0.55f, 0.90f, f.straight);
        temporal_hud *= 1.0f - sstep(0.48f, 0.82f, f.straight);
        cloud_gate *= 1.0f - geometry_reject * (1.0f - edge_recovery);
        instant_continuous *= 1.0f - geometry_reject * (1.0f - 0.55f * edge_recovery);
        const float supported_soft =
            (1.0f - sstep(0.44f, 0.70f, h.range)) * (1.0f - 0.72f * f.straight * (1.0f - 0.78f * region));
        const float spatial_continuous = 1.25f * region * supported_soft * (1.0f - 0.92f * effective_protect) *
                                         t.tone_permission *
                                         (1.0f - sstep(0.48f, 0.84f, f.straight) * (1.0f - edge_recovery));
        // cloud takes the strongest of the history gate, instant dither and the spatial seeded
        // region, then of the boundary term.
        cloud_gate = std::max({cloud_gate, instant_continuous, spatial_continuous});
        const float boundary = sstep(0.24f, 0.66f, t.cloud_support) * sstep(0.26f, 0.52f, t.brightness) *
                               (1.0f - 0.72f * effective_protect) *
                               (1.0f - sstep(0.72f, 0.96f, f.straight) * (1.0f - edge_recovery));
        cloud_gate = std::max(cloud_gate, boundary);
        float spatial_hud = sstep(c("uHudGlyphSpatialLow"), c("uHudGlyphSpatialHigh"), f.glyph_shape) *
                            sat(c("uHudGlyphSpatialStrength")) * (1.0f - 0.90f * sstep(0.12f, 0.38f, t.motion));
        const float static_signal = sstep(0.10f, 0.30f, h.range) * (1.0f - sstep(0.030f, 0.120f, t.motion)) *
                                    (1.0f - 0.85f * sstep(0.45f, 0.82f, f.static_periodic) * (1.0f - f.hard_edge));
        // static_gate is nonzero only for static_graphic inputs.
        const float static_gate = (in_.static_graphic ? 1.0f : 0.0f) * sstep(0.08f, 0.42f, static_signal);
        const float core_allow = sstep(c("uHudGlyphSpatialLow"), c("uHudGlyphSpatialHigh"), f.glyph_core);
        // cloud_veto suppresses spatial HUD in cloud regions unless the glyph core is strong.
        const float cloud_veto = sstep(0.30f, 0.62f, t.cloud) * (1.0f - 0.94f * core_allow);
        spatial_hud *= 1.0f - cloud_veto;
        temporal_hud *= 1.0f - sstep(0.50f, 0.78f, t.cloud);
        const float hud_gate = std::max(temporal_hud, spatial_hud);
        // HUD takes priority: the cloud gate is scaled down by the final HUD gate.
        cloud_gate *= 1.0f - hud_gate;
        // interior is left at zero here and filled in after the foreground.
        gates = {hud_gate, cloud_gate, static_gate};

        // Samples.
        const Vec4 E = h.c[4];
        // Bilinear between the centre and its right, lower and lower-right neighbours, weighted by
        // the in-cell position.
        const V3 bilinear = vmix(vmix(rgb(E), rgb(h.c[5]), fx), vmix(rgb(h.c[7]), rgb(h.c[8]), fx), fy);
        // Nearest texel on the structural grid.
        const int sx = std::clamp(static_cast<int>(std::floor(4 * cell_x)), 0, 4 * w_ - 1);
        const int sy = std::clamp(static_cast<int>(std::floor(4 * cell_y)), 0, 4 * h_ - 1);
        const V3 structural = rgb(structural_at(sx, sy));
        // Colour bounds of the 3x3 neighbourhood, used to keep the cubic and blurred samples
        // within local colours.
        V3 hud_min = rgb(h.c[0]), hud_max = rgb(h.c[0]);
        for (int k = 1; k < 9; ++k) hud_min = vmin(hud_min, rgb(h.c[k])), hud_max = vmax(hud_max, rgb(h.c[k]));
        auto current = [&](int i, int j) { return in_.current.fetch(i, j); };
        const V3 bicubic_hud = vclamp(rgb(bicubic(cbx, cby, cfx, cfy, current)), hud_min, hud_max);
        const V3 bicubic_continuous =
            rgb(bicubic(cbx, cby, cfx, cfy, [&](int i, int j) { return in_.continuous.fetch(i, j); }));
        // The foreground bicubic runs on premultiplied colour and is clamped back to a consistent
        // premultiplied value.
        const Vec4 bicubic_fg = clamp_premultiplied(
            bicubic(cbx, cby, cfx, cfy, [&](int i, int j) { return premultiplied(in_.current.fetch(i, j)); }));
        const Vec4 fE = premultiplied(E), fB = premultiplied(h.c[1]), fD = premultiplied(h.c[3]);
        const Vec4 fF = premultiplied(h.c[5]), fH = premultiplied(h.c[7]);
        // Bilinear on the structural grid at half-pixel centres; e.g. cell_x = 1.0 gives p4x =
        // 3.5, so taps 3 and 4 are weighted equally.
        const float p4x = 4 * cell_x - 0.5f, p4y = 4 * cell_y - 0.5f;
        const float b4x = std::floor(p4x), b4y = std::floor(p4y);
        const int i4x = static_cast<int>(b4x), i4y = static_cast<int>(b4y);
        const Vec4 structural_fg = clamp_premultiplied(
            v4mix(v4mix(premultiplied(structural_at(i4x, i4y)), premultiplied(structural_at(i4x + 1, i4y)), p4x - b4x),
                  v4mix(premultiplied(structural_at(i4x, i4y + 1)), premultiplied(structural_at(i4x + 1, i4y + 1)),
                        p4x - b4x),
                  p4y - b4y));

        // HUD filtering.
        const float hud_edge =
            sstep(0.045f, 0.28f, h.range) * (0.58f + 0.42f * f.stroke) * (0.78f + 0.22f * (1 - f.axis));
        // hud_edge grows with range, stroke density and diagonal orientation; rounding maps it
        // through the round thresholds.
        float rounding = sstep(c("uHudRoundLow"), c("uHudRoundHigh"), hud_edge);
        // mmpx_corner marks where the structural sample differs from the source pixel.
        const float mmpx_corner = sstep(0.004f, 0.10f, dist(structural, rgb(E)));
        // Rounding is boosted at such corners, scaled, and then cut on thin strokes by
        // uHudTopologyProtect.
        rounding = sat(std::max(rounding, mmpx_corner * c("uHudCornerBoost")) * c("uHudRoundStrength")) *
                   (1.0f - sat(c("uHudTopologyProtect")) * f.thin);
        // rounding 0 keeps the structural sample; 1 takes the clamped bicubic one.
        V3 hud = vmix(structural, bicubic_hud, rounding);
        // The foreground blends the structural result toward its rounded version by
        // uForegroundEdgeBlend.
        const Vec4 fg_hud = clamp_premultiplied(
            v4mix(structural_fg, v4mix(structural_fg, bicubic_fg, rounding), sat(c("uForegroundEdgeBlend"))));

        // Finds the neighbourhood colour nearest target, starting from the centre so it wins ties.
        auto nearest_to = [&](V3 target, V3& best, float& best_d) {
            best = rgb(E);
            best_d = dist(target, rgb(E));
            for (int k : {0, 1, 2, 3, 5, 6, 7, 8}) {
                const float d = dist(target, rgb(h.c[k]));
                if (d < best_d) best_d = d, best = rgb(h.c[k]);
            }
        };
        V3 nearest;
        float nearest_d = 0;
        nearest_to(hud, nearest, nearest_d);
        // Palette snap pulls hud toward its nearest neighbourhood colour when that colour is
        // close, much more strongly on thin strokes.
        const float snap = (1.0f - sstep(c("uHudPaletteSnapLow"), c("uHudPaletteSnapHigh"), nearest_d)) *
                           sat(c("uHudPaletteSnapStrength")) * (0.08f + 0.92f * f.thin);
        hud = vmix(hud, nearest, snap);

        // p0 is the colour nearest the snapped hud; p1 is the nearest colour at least 0.05 from
        // p0, scanned centre first. If none qualifies, p1 stays p0 and d1 stays 1e6, which drives
        // pair_t and both the pair and coverage gates to about 0.
        V3 p0;
        float d0 = 0;
        nearest_to(hud, p0, d0);
        V3 p1 = p0;
        float d1 = 1e6f;
        for (int k : {4, 0, 1, 2, 3, 5, 6, 7, 8}) {
            if (dist(rgb(h.c[k]), p0) <= 0.05f) continue;
            const float d = dist(hud, rgb(h.c[k]));
            if (d < d1) d1 = d, p1 = rgb(h.c[k]);
        }
        // pair_t is 0 at p0 and approaches 1 near p1; e.g. d0 = 0.1 and d1 = 0.3 give 0.25.
        const float pair_t = d0 / (d0 + d1 + 1e-6f);
        const V3 projected = vmix(p0, p1, sstep(c("uHudPairEdgeLow"), c("uHudPairEdgeHigh"), pair_t));
        // The pair gate needs distinct tones and hud lying between them, not too far from p0,
        // weighted by thin and achro.
        const float pair_gate =
            sstep(0.08f, 0.25f, dist(p0, p1)) * sstep(0.010f, 0.120f, std::min(d0, d1)) *
            sstep(0.10f, 0.70f, 1.0f - std::abs(2 * pair_t - 1)) * (1.0f - sstep(0.28f, 0.50f, d0)) *
            sat(c("uHudPairTopologyFloor") + c("uHudPairThinWeight") * f.thin + c("uHudPairAchroWeight") * f.achro) *
            sat(c("uHudPairSharpenStrength"));
        hud = vmix(hud, projected, sat(pair_gate));
        // Achromatic thin strokes snap further toward p0.
        hud = vmix(hud, p0,
                   sat((1.0f - sstep(c("uHudAchroSnapLow"), c("uHudAchroSnapHigh"), d0)) * f.achro *
                       sat(c("uHudAchroSnapStrength"))));

        const V3 pair_axis = p1 - p0;
        // raw projects the bicubic sample onto the axis from p0 to p1: 0 at p0, 1 at p1, clamped.
        const float raw = sat(vdot(bicubic_hud - p0, pair_axis) / std::max(vdot(pair_axis, pair_axis), 1e-6f));
        // coverage mixes a sharpened and a linear version of raw by the softness constant.
        const float coverage = mixf(sstep(0.12f, 0.88f, raw), raw, sat(c("uSubpixelCoverageSoftness")));
        const float compact = std::max(f.thin, f.junction);
        const float coverage_gate =
            sat(c("uSubpixelCoverageStrength") * c("uCompactStructureStrength") * compact *
                sstep(0.08f, 0.25f, dist(p0, p1)) * sstep(0.06f, 0.72f, 1.0f - std::abs(2 * raw - 1)));
        hud = vmix(hud, vmix(p0, p1, coverage), coverage_gate);
        // Thin strokes and junctions pull back toward the structural sample, by at most 0.32.
        hud = vmix(hud, structural,
                   std::min(sat(0.18f * c("uStrokePreserveStrength") * f.thin +
                                0.24f * c("uJunctionPreserveStrength") * f.junction),
                            0.32f));
        // Separable 3x3 weights summing to 1, applied on the structural grid.
        const float g3[3] = {0.1065069789f, 0.7869860422f, 0.1065069789f};
        V3 aa;
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i) aa = aa + rgb(structural_at(sx + i, sy + j)) * (g3[i + 1] * g3[j + 1]);
        aa = vclamp(aa, hud_min, hud_max);
        hud = vmix(hud, aa, sat(c("uCompactStructuralAAStrength") * compact));

        // The foreground is the premultiplied centre, blended toward the HUD foreground by the HUD
        // gate.
        Vec4 fg = v4mix(fE, fg_hud, hud_gate);
        // interior is the minimum alpha over the plus shape. Where it is near 1, the foreground
        // colour takes hud scaled by alpha.
        const float interior = std::min({fE[3], fB[3], fD[3], fF[3], fH[3]});
        gates.interior = interior;
        const V3 fg_rgb = vmix(rgb(fg), hud * fg[3], sstep(0.75f, 0.999f, interior) * hud_gate);
        fg = clamp_premultiplied({fg_rgb.r, fg_rgb.g, fg_rgb.b, fg[3]});

        // soft blends the bilinear and bicubic continuous samples, clamped to local colours.
        const V3 soft = vclamp(vmix(bilinear, bicubic_continuous, c("uCloudSoftStrength")), hud_min, hud_max);
        const float cloud_apply = sstep(0.03f, 0.50f, cloud_gate);
        // Separable 7x7 weights summing to 1, applied on the structural grid.
        const float g7[7] = {0.0115663775f, 0.0765896205f, 0.2380967411f, 0.3474945217f,
                             0.2380967411f, 0.0765896205f, 0.0115663775f};
        V3 smooth7;
        for (int j = -3; j <= 3; ++j)
            for (int i = -3; i <= 3; ++i)
                smooth7 = smooth7 + rgb(structural_at(sx + i, sy + j)) * (g7[i + 3] * g7[j + 3]);
        smooth7 = vclamp(smooth7, hud_min, hud_max);
        // The static colour is mostly the 7x7 blur, with a little of the structural sample back on
        // thin or junction pixels, capped at 0.18.
        V3 static_colour = vclamp(vmix(bicubic_hud, smooth7, 0.70f), hud_min, hud_max);
        static_colour = vmix(static_colour, structural, std::min(0.18f, 0.10f * f.thin + 0.13f * f.junction));
        const V3 graphic = vmix(rgb(E), static_colour, static_gate);
        // The static gate applies first, then cloud softening only where the pixel is not static;
        // background alpha is always 1.
        const V3 background = vmix(graphic, soft, cloud_apply * (1.0f - static_gate));
        return {{background.r, background.g, background.b, 1.0f}, fg};
    }

    // A copy of the inputs, so later changes to the caller's struct do not affect the reference.
    Qz2dFrameInputs in_;
    // The source size, taken from the current frame.
    int w_;
    int h_;
};

}  // namespace tolmo::gltest
