/*
 * Computes the colour that the composite pass gives one target pixel, using the images and layout
 * fractions gathered in CompositeReferenceInputs. composite_reference first rejects pixels outside
 * the viewport, or everything under blackout, then picks the background and retail texels for the
 * 4:3 or widescreen layout and lays the native 3D colour over the background unless retail
 * foreground vetoes it. Three optional darkenings follow in a fixed order: a dynamic shadow from
 * nearby foreground, a screen-space ambient occlusion worked out from the aux depths and normals
 * for preset 1, and a GTAO visibility texture for presets 2 and 3, the latter upsampled with depth
 * and normal weights. The inputs are borrowed pointers that must outlive the call.
 */
#pragma once

// A CPU port of the composite pass without the 2D filter, written from its formulas in single
// precision with NEAREST sampling clamped to the edge, so that the pass can be compared with it
// pixel by pixel. Screen derivatives are taken per 2x2 quad along the pixel's own row and column.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "native3d/gl/post_process_reference.hpp"

namespace tolmo::gltest {

// native, aux, retail and background must all be set, and gtao is read only for AO presets 2 and
// 3; none of them is owned.
struct CompositeReferenceInputs {
    const Image* native = nullptr;      // W x H, GL rows (bottom first)
    const Image* aux = nullptr;         // W x H
    const Image* retail = nullptr;      // retail width x 224, first row at the top
    const Image* background = nullptr;  // background width x 224, first row at the top
    const Image* gtao = nullptr;        // the GTAO texture (full or half size), GL rows
    // 1 runs the inline screen-space AO, 2 samples the GTAO texture directly, 3 upsamples it with
    // depth and normal weights; other values apply no AO.
    int ao_preset = 0;
    bool dynamic_shadows = false;
    bool blackout = false;
    bool pure_2d = false;
    // Rows band_y0..band_y1, inclusive, in the 224-row game picture; they drop 3D coverage only
    // outside the safe area.
    bool band = false;
    int band_y0 = 0;
    int band_y1 = 0;
    // When set, 3D coverage is dropped everywhere, leaving the background.
    bool backdrop = false;
    bool widescreen = false;
    bool wide_hud = false;
    // Subtracted from the game column in widescreen, so -54 maps game column 0 to background
    // column 54; the result is clamped to background_width − 1.
    int origin = 0;
    int background_width = 320;
    std::array<float, 4> viewport{0, 0, 1, 1};  // x, y from the bottom, width, height, as fractions
    // The safe area in the same fractional layout as viewport; sx and sy are measured within it.
    std::array<float, 4> safe{0, 0, 1, 1};
};

// The composed colour of pixel (x, y), GL rows.
inline std::array<float, 3> composite_reference(const CompositeReferenceInputs& in, int x, int y) {
    // aux is sampled and fetched with the native texture's size, so both must be W by H.
    const int w = in.native->width, h = in.native->height;
    const float tx = 1.0f / static_cast<float>(w), ty = 1.0f / static_cast<float>(h);
    const Uv uv = pixel_uv(x, y, w, h);
    const Vec4 aux = in.aux->sample(uv.u, uv.v);
    // Depths are floored at 1e-5 so that the relative residuals below never divide by zero.
    auto depth_at = [&](int px, int py) { return std::max(in.aux->fetch(px, py)[2], 1e-5f); };
    const float c = std::max(aux[2], 1e-5f);
    // Pixels 4 and 5 share qx = 4, so both take their x derivative from columns 4 and 5 of their
    // own row, as a 2x2 quad does.
    const int qx = x & ~1, qy = y & ~1;
    const float dcdx = depth_at(qx + 1, y) - depth_at(qx, y);
    const float dcdy = depth_at(x, qy + 1) - depth_at(x, qy);

    const float rx = (uv.u - in.viewport[0]) / in.viewport[2], ry = (uv.v - in.viewport[1]) / in.viewport[3];
    // Pixels outside the viewport, and all pixels under blackout, return black before any shadow
    // or AO.
    if (rx < 0 || ry < 0 || rx > 1 || ry > 1 || in.blackout) return {0, 0, 0};
    const float sx = (uv.u - in.safe[0]) / in.safe[2], sy = (uv.v - in.safe[1]) / in.safe[3];
    const bool inside_safe = sx >= 0 && sy >= 0 && sx <= 1 && sy <= 1;
    Vec4 background{}, retail{};
    if (in.widescreen) {
        // Game coordinates: sx of 0.5 gives column 160, and the row is flipped because sy counts
        // from the bottom.
        const int md_x = static_cast<int>(std::floor(sx * 320.0f)),
                  md_y = static_cast<int>(std::floor((1.0f - sy) * 224.0f));
        const int tx_ = std::clamp(md_x - in.origin, 0, in.background_width - 1), ty_ = std::clamp(md_y, 0, 223);
        background = in.background->fetch(tx_, ty_);
        // With wide_hud the retail is fetched at the same clamped background texel, so it is read
        // in the gutters too; otherwise it exists only inside the safe area.
        retail = in.wide_hud ? in.retail->fetch(tx_, ty_) : (inside_safe ? in.retail->sample(sx, 1.0f - sy) : Vec4{});
    } else {
        background = in.background->sample(sx, 1.0f - sy);
        retail = inside_safe ? in.retail->sample(sx, 1.0f - sy) : Vec4{};
    }
    // In pure 2D the retail replaces the background inside the safe area, so any 3D is laid over
    // the retail.
    if (in.pure_2d && inside_safe) background = retail;
    const Vec4 native = in.native->sample(uv.u, uv.v);
    bool covered = native[3] > 0.0f;
    const int row = static_cast<int>(std::floor((1.0f - sy) * 224.0f));
    const bool in_band = in.band && row >= in.band_y0 && row <= in.band_y1;
    if ((!inside_safe && in_band) || in.backdrop) covered = false;
    // A retail alpha of 0.75 or more is foreground and replaces the composed colour outright, 3D
    // included.
    const bool veto = retail[3] >= 0.75f;
    std::array<float, 3> colour{};
    // Premultiplied over: native alpha 0.4 keeps 60% of the background under the native colour.
    for (int k = 0; k < 3; ++k) colour[k] = covered ? native[k] + background[k] * (1.0f - native[3]) : background[k];
    if (veto) colour = {retail[0], retail[1], retail[2]};

    // Applies only where aux alpha is below 0.65 and nothing is vetoed; the four taps lie left and
    // above in GL rows.
    if (in.dynamic_shadows && aux[3] < 0.65f && !veto) {
        const float offsets[4][2] = {{-5, 6}, {-7, 9}, {-9, 12}, {-3, 4}};
        const float weights[4] = {1.0f, 0.85f, 0.65f, 0.75f};
        float caster = 0.0f;
        for (int i = 0; i < 4; ++i) {
            const float a = in.aux->sample(uv.u + offsets[i][0] * tx, uv.v + offsets[i][1] * ty)[3];
            // The strongest tap wins: only tap 3 over a caster gives 0.65, scaling the colour by 1
            // − 0.24 × 0.65 = 0.844.
            caster = std::max(caster, (a >= 0.75f ? 1.0f : 0.0f) * weights[i]);
        }
        for (float& v : colour) v *= std::clamp(1.0f - 0.24f * caster, 0.0f, 1.0f);
    }
    const auto n = decode_normal(aux[0], aux[1]);
    if (in.ao_preset == 1 && covered && !veto && aux[3] >= 0.5f) {
        const float dirs[12][2] = {{1, 0},
                                   {-1, 0},
                                   {0, 1},
                                   {0, -1},
                                   {0.7071f, 0.7071f},
                                   {-0.7071f, 0.7071f},
                                   {0.7071f, -0.7071f},
                                   {-0.7071f, -0.7071f},
                                   {0.9239f, 0.3827f},
                                   {-0.9239f, 0.3827f},
                                   {0.3827f, -0.9239f},
                                   {-0.3827f, -0.9239f}};
        // The radius is in pixels and grows with depth: c of 0.02 gives 3.2 and full reliability,
        // while radii below 1.15 switch the effect off.
        const float radius = std::clamp(160.0f * c, 1.0f, 6.0f);
        const float reliability = smoothstep(1.15f, 2.25f, radius);
        const float far_bias = mixf(0.010f, 0.0030f, reliability);
        float occlusion = 0.0f, weight_sum = 0.0f;
        for (int i = 0; i < 12; ++i) {
            // Eight inner taps at 0.58 of the radius weigh 1, and four outer taps at the full
            // radius weigh 0.70.
            const float ring = i < 8 ? 0.58f : 1.0f, tap_weight = i < 8 ? 1.0f : 0.70f;
            const float ox = dirs[i][0] * radius * ring, oy = dirs[i][1] * radius * ring;
            const Vec4 tap = in.aux->sample(uv.u + ox * tx, uv.v + oy * ty);
            // Taps with aux alpha below 0.5 are skipped and add nothing to weight_sum.
            if (tap[3] < 0.5f) continue;
            const float s = std::max(tap[2], 1e-5f);
            // How far the tap lies behind the plane predicted by the quad derivatives, relative to
            // the centre depth.
            const float residual = (s - (c + dcdx * ox + dcdy * oy)) / c;
            // Taps whose depth differs from c by 10% still count fully; beyond 32% they drop out.
            const float range_weight = 1.0f - smoothstep(0.10f, 0.32f, std::fabs(s - c) / c);
            if (range_weight <= 0.0f) continue;
            const float normal_delta = 1.0f - std::clamp(dot3(n, decode_normal(tap[0], tap[1])), 0.0f, 1.0f);
            occlusion += smoothstep(far_bias, 4.5f * far_bias, residual) *
                         mixf(0.5f, 1.0f, smoothstep(0.035f, 0.24f, normal_delta)) * range_weight * tap_weight;
            weight_sum += tap_weight;
        }
        if (weight_sum > 0.0f && reliability > 0.0f) {
            const float ao = smoothstep(0.07f, 0.62f, std::clamp(occlusion / weight_sum, 0.0f, 1.0f)) * reliability;
            // Darkens by at most 14%, when the averaged occlusion reaches 0.62 and reliability is
            // 1.
            for (float& v : colour) v *= 1.0f - 0.14f * ao;
        }
    }
    if ((in.ao_preset == 2 || in.ao_preset == 3) && covered && !veto && aux[3] >= 0.5f) {
        // Preset 2 uses the red channel at the pixel as visibility; preset 3 replaces it when its
        // weights are large enough.
        float visibility = in.gtao->sample(uv.u, uv.v)[0];
        if (in.ao_preset == 3) {
            const float gw = static_cast<float>(in.gtao->width), gh = static_cast<float>(in.gtao->height);
            // Texel-space position offset by half a texel, so that bx, by and the next texels are
            // the four bilinear neighbours and fx, fy are their weights.
            const float px = uv.u * gw - 0.5f, py = uv.v * gh - 0.5f;
            const float bx = std::floor(px), by = std::floor(py), fx = px - bx, fy = py - by;
            float total = 0.0f, sum = 0.0f;
            for (int j = 0; j < 2; ++j) {
                for (int i = 0; i < 2; ++i) {
                    const float u = std::clamp((bx + float(i) + 0.5f) / gw, 0.0f, 1.0f);
                    const float v = std::clamp((by + float(j) + 0.5f) / gh, 0.0f, 1.0f);
                    const Vec4 t = in.gtao->sample(u, v);
                    // GTAO alpha holds depth and green and blue the encoded normal; a texel at a
                    // different depth or facing another way loses weight.
                    const float depth_weight = 1.0f - smoothstep(0.04f, 0.30f, std::fabs(t[3] - c) / c);
                    const float normal_weight = smoothstep(0.45f, 0.95f, dot3(n, decode_normal(t[1], t[2])));
                    const float bilinear = (i == 1 ? fx : 1.0f - fx) * (j == 1 ? fy : 1.0f - fy);
                    // The 0.0001 floor keeps a texel whose bilinear weight is zero from dropping
                    // out when depth and normal agree.
                    const float weight = std::max(0.0001f, bilinear) * depth_weight * normal_weight;
                    sum += t[0] * weight;
                    total += weight;
                }
            }
            // If depth or normal rejects all four texels, total stays below 0.0002 and the plain
            // sample is kept.
            if (total > 0.0002f) visibility = sum / total;
        }
        for (float& v : colour) v *= visibility;
    }
    return colour;
}

}  // namespace tolmo::gltest
