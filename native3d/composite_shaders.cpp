// The full-screen pass that makes the final picture of a direct present, and the overlay panel pass.

#include "native3d/gl_shader_sources.hpp"

namespace tolmo {

// The native layer inside the aspect-fit viewport over the 2D background, the retail foreground (or
// the 2D filter's outputs) over both, then shadow, classic AO or GTAO darkening of the 3D. Textures
// from the CPU hold their first row at the top of the picture, so game-pixel coordinates flip y.
// Built a second time with EMPTY_NATIVE_LAYER defined, for a native layer that is transparent black
// throughout: nothing is covered and nothing casts a shadow, so the 3D reads drop out and every
// pixel keeps the 2D arithmetic of the full program.
const char* const kCompositeFragmentShader = R"GLSL(#version 430 core
in vec2 vUv;
layout(location = 0) out vec4 outColor;
uniform sampler2D uNative;
uniform sampler2D uRetail;
uniform sampler2D uBackground;
uniform sampler2D uFiltered2D;
uniform sampler2D uFilteredForeground;
uniform sampler2D uNativeAux;
uniform sampler2D uGtao;
uniform int uAoPreset;
uniform vec2 uGtaoTexelSize;
uniform vec2 uTexelSize;
uniform int uDynamicShadows;
uniform int uAmbientOcclusion;
uniform int uFiltered2DActive;
uniform int uRetailBlackout;
uniform int uPure2D;
uniform int uWideOpaqueBand;
uniform int uWideOpaqueBandY0;
uniform int uWideOpaqueBandY1;
uniform int uWideFullscreenBackdrop;
uniform vec4 uViewport;
uniform vec4 uSafeViewport;
uniform int uWidescreen;
uniform int uWideHud;
uniform int uBackgroundOriginX;
uniform int uBackgroundWidth;

vec3 decode_normal(vec2 encoded) {
    vec2 xy = encoded * 2.0 - 1.0;
    return vec3(xy, sqrt(max(0.0, 1.0 - dot(xy, xy))));
}

float classic_ao(vec4 aux, float c, float dcdx, float dcdy) {
    vec3 n = decode_normal(aux.rg);
    float radius = clamp(160.0 * c, 1.0, 6.0);
    float reliability = smoothstep(1.15, 2.25, radius);
    const vec2 dirs[12] = vec2[12](
        vec2(1.0, 0.0), vec2(-1.0, 0.0), vec2(0.0, 1.0), vec2(0.0, -1.0),
        vec2(0.7071, 0.7071), vec2(-0.7071, 0.7071), vec2(0.7071, -0.7071), vec2(-0.7071, -0.7071),
        vec2(0.9239, 0.3827), vec2(-0.9239, 0.3827), vec2(0.3827, -0.9239), vec2(-0.3827, -0.9239));
    float occlusion = 0.0;
    float weight_sum = 0.0;
    float far_bias = mix(0.010, 0.0030, reliability);
    for (int i = 0; i < 12; ++i) {
        float ring = i < 8 ? 0.58 : 1.0;
        float tap_weight = i < 8 ? 1.0 : 0.70;
        vec2 offset = dirs[i] * radius * ring;
        vec4 tap = texture(uNativeAux, vUv + offset * uTexelSize);
        if (tap.a < 0.5) continue;
        float s = max(tap.b, 1e-5);
        float predicted = c + dcdx * offset.x + dcdy * offset.y;
        float residual = (s - predicted) / c;
        float separation = abs(s - c) / c;
        float range_weight = 1.0 - smoothstep(0.10, 0.32, separation);
        if (range_weight <= 0.0) continue;
        float normal_delta = 1.0 - clamp(dot(n, decode_normal(tap.rg)), 0.0, 1.0);
        occlusion += smoothstep(far_bias, 4.5 * far_bias, residual) *
                     mix(0.50, 1.0, smoothstep(0.035, 0.24, normal_delta)) * range_weight * tap_weight;
        weight_sum += tap_weight;
    }
    if (weight_sum <= 0.0 || reliability <= 0.0) return 0.0;
    return smoothstep(0.07, 0.62, clamp(occlusion / weight_sum, 0.0, 1.0)) * reliability;
}

float gtao_visibility(vec4 aux, float c) {
    if (uAoPreset == 2) return texture(uGtao, vUv).r;
    vec3 n = decode_normal(aux.rg);
    vec2 size = 1.0 / uGtaoTexelSize;
    vec2 p = vUv * size - 0.5;
    vec2 base = floor(p);
    vec2 f = fract(p);
    float total = 0.0;
    float sum = 0.0;
    for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 2; ++i) {
            vec2 uv = clamp((base + vec2(i, j) + 0.5) * uGtaoTexelSize, 0.0, 1.0);
            vec4 t = texture(uGtao, uv);
            float depth_weight = 1.0 - smoothstep(0.04, 0.30, abs(t.a - c) / c);
            float normal_weight = smoothstep(0.45, 0.95, dot(n, decode_normal(t.gb)));
            float bilinear = (i == 1 ? f.x : 1.0 - f.x) * (j == 1 ? f.y : 1.0 - f.y);
            float w = max(0.0001, bilinear) * depth_weight * normal_weight;
            sum += t.r * w;
            total += w;
        }
    }
    return total > 0.0002 ? sum / total : texture(uGtao, vUv).r;
}

void main() {
#ifndef EMPTY_NATIVE_LAYER
    // Derivatives first, while every fragment of the quad is still running.
    vec4 aux = texture(uNativeAux, vUv);
    float centre_depth = max(aux.b, 1e-5);
    float dcdx = dFdx(centre_depth);
    float dcdy = dFdy(centre_depth);
#endif

    vec2 rel = (vUv - uViewport.xy) / uViewport.zw;
    bool inside = all(greaterThanEqual(rel, vec2(0.0))) && all(lessThanEqual(rel, vec2(1.0)));
    if (!inside || uRetailBlackout != 0) {
        outColor = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    vec2 safe_rel = (vUv - uSafeViewport.xy) / uSafeViewport.zw;
    bool inside_safe = all(greaterThanEqual(safe_rel, vec2(0.0))) && all(lessThanEqual(safe_rel, vec2(1.0)));
    vec2 retail_uv = vec2(safe_rel.x, 1.0 - safe_rel.y);

    vec4 background;
    vec4 retail;
    if (uWidescreen != 0) {
        int md_x = int(floor(safe_rel.x * 320.0));
        int md_y = int(floor((1.0 - safe_rel.y) * 224.0));
        ivec2 texel = ivec2(clamp(md_x - uBackgroundOriginX, 0, uBackgroundWidth - 1), clamp(md_y, 0, 223));
        background = texelFetch(uBackground, texel, 0);
        if (uWideHud != 0) retail = texelFetch(uRetail, texel, 0);
        else retail = inside_safe ? texture(uRetail, retail_uv) : vec4(0.0);
    } else {
        background = texture(uBackground, retail_uv);
        retail = inside_safe ? texture(uRetail, retail_uv) : vec4(0.0);
    }
    if (uPure2D != 0 && inside_safe) background = retail;

#ifdef EMPTY_NATIVE_LAYER
    vec4 native = vec4(0.0);
    bool covered = false;
#else
    vec4 native = texture(uNative, vUv);
    bool covered = native.a > 0.0;
#endif
    int logical_row = int(floor((1.0 - safe_rel.y) * 224.0));
    bool in_band = uWideOpaqueBand != 0 && logical_row >= uWideOpaqueBandY0 && logical_row <= uWideOpaqueBandY1;
    if ((!inside_safe && in_band) || uWideFullscreenBackdrop != 0) covered = false;
    bool veto = retail.a >= 0.75;

    vec3 colour;
    bool final_foreground;
    if (uFiltered2DActive == 0) {
        vec3 layer = background.rgb;
        colour = covered ? native.rgb + layer * (1.0 - native.a) : layer;
        if (veto) colour = retail.rgb;
        final_foreground = veto;
    } else {
        vec2 filter_uv = uWidescreen != 0
            ? vec2((safe_rel.x * 320.0 - float(uBackgroundOriginX)) / float(uBackgroundWidth), 1.0 - safe_rel.y)
            : retail_uv;
        vec4 filtered_background = texture(uFiltered2D, filter_uv);
        vec4 filtered_foreground = texture(uFilteredForeground, filter_uv);
        float coverage = clamp(filtered_foreground.a, 0.0, 1.0);
        bool has_foreground = coverage > 0.0;
        final_foreground = veto || has_foreground;
        vec3 layer = has_foreground ? background.rgb : filtered_background.rgb;
        vec3 base = covered ? native.rgb + layer * (1.0 - native.a) : layer;
        colour = has_foreground ? filtered_foreground.rgb + base * (1.0 - coverage) : (veto ? retail.rgb : base);
    }

#ifndef EMPTY_NATIVE_LAYER
    if (uDynamicShadows != 0 && aux.a < 0.65 && !final_foreground) {
        const vec2 offsets[4] = vec2[4](vec2(-5.0, 6.0), vec2(-7.0, 9.0), vec2(-9.0, 12.0), vec2(-3.0, 4.0));
        const float weights[4] = float[4](1.0, 0.85, 0.65, 0.75);
        float caster = 0.0;
        for (int i = 0; i < 4; ++i) {
            float a = texture(uNativeAux, vUv + offsets[i] * uTexelSize).a;
            caster = max(caster, step(0.75, a) * weights[i]);
        }
        colour *= clamp(1.0 - 0.24 * caster, 0.0, 1.0);
    }
    if (uAmbientOcclusion != 0 && covered && !final_foreground && aux.a >= 0.5) {
        colour *= 1.0 - 0.14 * classic_ao(aux, centre_depth, dcdx, dcdy);
    }
    if ((uAoPreset == 2 || uAoPreset == 3) && covered && !final_foreground && aux.a >= 0.5) {
        colour *= gtao_visibility(aux, centre_depth);
    }
#endif
    outColor = vec4(colour, 1.0);
}
)GLSL";

// The overlay panel inside uRect (x, y, width, height as fractions of the window, y from the bottom);
// the bitmap's first row lands at the top of the panel.
const char* const kOverlayFragmentShader = R"GLSL(#version 430 core
in vec2 vUv;
layout(location = 0) out vec4 outColor;
uniform sampler2D uOverlay;
uniform vec4 uRect;
void main() {
    vec2 rel = (vUv - uRect.xy) / uRect.zw;
    if (rel.x < 0.0 || rel.y < 0.0 || rel.x > 1.0 || rel.y > 1.0) discard;
    outColor = texture(uOverlay, vec2(rel.x, 1.0 - rel.y));
}
)GLSL";

}  // namespace tolmo
