/*
 * Holds GLSL sources for the post-process passes as string constants. FXAA smooths colour edges.
 * An edge pass marks left and top edges that a blend pass reads as uEdges and mixes across.
 * Horizon-based ambient occlusion and a temporal history blend read an auxiliary target whose rg
 * holds an encoded normal, b a depth and a a class value. The temporal pass writes a second target
 * with the same normal and class, but with the depth log-encoded.
 */
#include "native3d/gl_shader_sources.hpp"

namespace tolmo {

// Vertex IDs 0, 1 and 2 yield (−1, −1), (3, −1) and (−1, 3), one triangle covering the whole clip
// square, so a three-vertex draw without vertex buffers fills the screen. vUv runs from 0 to 1
// across the visible part.
const char* const kCompositeVertexShader = R"GLSL(#version 430 core
out vec2 vUv;
void main() {
    vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
    gl_Position = vec4(p, 0.0, 1.0);
    vUv = p * 0.5 + 0.5;
}
)GLSL";

// Luma-range FXAA with a manual bilinear fetch, so the result does not depend on the texture's
// filter. The alpha range counts like the luma range: coverage edges are filtered too.
const char* const kFxaaFragmentShader = R"GLSL(#version 430 core
in vec2 vUv;
layout(location = 0) out vec4 outColor;
uniform sampler2D uSource;
uniform vec2 uTexelSize;
float luma(vec4 c) { return dot(c.rgb, vec3(0.299, 0.587, 0.114)); }
vec4 bilinear(vec2 uv) {
    ivec2 size = textureSize(uSource, 0);
    vec2 pos = uv * vec2(size) - 0.5;
    vec2 base = floor(pos);
    vec2 f = pos - base;
    ivec2 i0 = ivec2(base);
    ivec2 top = size - ivec2(1);
    vec4 a = texelFetch(uSource, clamp(i0, ivec2(0), top), 0);
    vec4 b = texelFetch(uSource, clamp(i0 + ivec2(1, 0), ivec2(0), top), 0);
    vec4 c = texelFetch(uSource, clamp(i0 + ivec2(0, 1), ivec2(0), top), 0);
    vec4 d = texelFetch(uSource, clamp(i0 + ivec2(1, 1), ivec2(0), top), 0);
    return mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
}
void main() {
    vec4 c = texture(uSource, vUv);
    vec4 nw = texture(uSource, vUv + vec2(-1.0, -1.0) * uTexelSize);
    vec4 ne = texture(uSource, vUv + vec2(1.0, -1.0) * uTexelSize);
    vec4 sw = texture(uSource, vUv + vec2(-1.0, 1.0) * uTexelSize);
    vec4 se = texture(uSource, vUv + vec2(1.0, 1.0) * uTexelSize);
    float lc = luma(c), lnw = luma(nw), lne = luma(ne), lsw = luma(sw), lse = luma(se);
    float lo = min(lc, min(min(lnw, lne), min(lsw, lse)));
    float hi = max(lc, max(max(lnw, lne), max(lsw, lse)));
    float range = hi - lo;
    float alpha_range = max(max(abs(c.a - nw.a), abs(c.a - ne.a)), max(abs(c.a - sw.a), abs(c.a - se.a)));
    if (max(range, alpha_range) < max(0.025, 0.055 * hi)) {
        outColor = c;
        return;
    }
    vec2 dir = vec2(-((lnw + lne) - (lsw + lse)), (lnw + lsw) - (lne + lse));
    float reduce = max((lnw + lne + lsw + lse) * 0.25 * 0.125, 1.0 / 128.0);
    dir = clamp(dir / (min(abs(dir.x), abs(dir.y)) + reduce), vec2(-8.0), vec2(8.0)) * uTexelSize;
    vec4 a = 0.5 * (bilinear(vUv + dir * (1.0 / 3.0 - 0.5)) + bilinear(vUv + dir * (2.0 / 3.0 - 0.5)));
    vec4 b = 0.5 * a + 0.25 * (bilinear(vUv - 0.5 * dir) + bilinear(vUv + 0.5 * dir));
    float lb = luma(b);
    outColor = (lb < lo || lb > hi) ? a : b;
}
)GLSL";

// Marks edges towards the left (R) and top (G) neighbour where the local contrast stands out.
const char* const kSmaaEdgeFragmentShader = R"GLSL(#version 430 core
in vec2 vUv;
layout(location = 0) out vec4 outEdges;
uniform sampler2D uSource;
uniform vec2 uTexelSize;
float luma(vec4 c) { return dot(c.rgb, vec3(0.299, 0.587, 0.114)); }
float difference(vec4 a, vec4 b) { return max(abs(luma(a) - luma(b)), abs(a.a - b.a)); }
void main() {
    vec4 c = texture(uSource, vUv);
    vec4 left = texture(uSource, vUv - vec2(uTexelSize.x, 0.0));
    vec4 top = texture(uSource, vUv - vec2(0.0, uTexelSize.y));
    vec4 right = texture(uSource, vUv + vec2(uTexelSize.x, 0.0));
    vec4 bottom = texture(uSource, vUv + vec2(0.0, uTexelSize.y));
    vec4 d = vec4(difference(c, left), difference(c, top), difference(c, right), difference(c, bottom));
    float local = max(max(d.x, d.y), max(d.z, d.w));
    float threshold = max(0.025, 0.35 * local);
    vec2 e = step(vec2(threshold), d.xy);
    e *= step(vec2(1.15 * threshold), vec2(max(d.x, d.z), max(d.y, d.w)));
    outEdges = vec4(e, 0.0, 1.0);
}
)GLSL";

// Blends across marked edges, more strongly near an edge's ends and where it is lopsided.
const char* const kSmaaBlendFragmentShader = R"GLSL(#version 430 core
in vec2 vUv;
layout(location = 0) out vec4 outColor;
uniform sampler2D uSource;
uniform sampler2D uEdges;
uniform vec2 uTexelSize;
const int SEARCH = 12;
void main() {
    vec4 c = texture(uSource, vUv);
    vec2 tx = uTexelSize;
    float ev = max(texture(uEdges, vUv).r, texture(uEdges, vUv + vec2(tx.x, 0.0)).r);
    float eh = max(texture(uEdges, vUv).g, texture(uEdges, vUv + vec2(0.0, tx.y)).g);
    if (ev < 0.5 && eh < 0.5) {
        outColor = c;
        return;
    }
    bool vertical = ev >= eh;
    int channel = vertical ? 0 : 1;
    vec2 along = vertical ? vec2(0.0, tx.y) : vec2(tx.x, 0.0);
    int before = 0;
    for (int i = 1; i <= SEARCH; ++i) {
        if (texture(uEdges, vUv - along * float(i))[channel] < 0.5) break;
        before++;
    }
    int after = 0;
    for (int i = 1; i <= SEARCH; ++i) {
        if (texture(uEdges, vUv + along * float(i))[channel] < 0.5) break;
        after++;
    }
    float asym = abs(float(before - after)) / float(SEARCH);
    float endpoint = 1.0 / (1.0 + float(min(before, after)));
    float diag = max(max(texture(uEdges, vUv + vec2(-tx.x, -tx.y))[channel],
                         texture(uEdges, vUv + vec2(tx.x, -tx.y))[channel]),
                     max(texture(uEdges, vUv + vec2(-tx.x, tx.y))[channel],
                         texture(uEdges, vUv + vec2(tx.x, tx.y))[channel]));
    float w = clamp(0.04 + 0.34 * endpoint + 0.20 * asym + 0.12 * diag, 0.0, 0.48);
    vec4 across = vertical
        ? 0.5 * (texture(uSource, vUv - vec2(tx.x, 0.0)) + texture(uSource, vUv + vec2(tx.x, 0.0)))
        : 0.5 * (texture(uSource, vUv - vec2(0.0, tx.y)) + texture(uSource, vUv + vec2(0.0, tx.y)));
    outColor = mix(c, across, w);
}
)GLSL";

// Horizon-based ambient occlusion on the auxiliary target, with an optional history blend.
const char* const kGtaoFragmentShader = R"GLSL(#version 430 core
in vec2 vUv;
layout(location = 0) out vec4 outAo;
uniform sampler2D uAux;
uniform sampler2D uHistory;
uniform vec2 uAuxTexelSize;
uniform int uQuality;
uniform int uUseHistory;
vec3 decode_normal(vec2 e) {
    vec2 xy = e * 2.0 - 1.0;
    return vec3(xy, sqrt(max(1.0 - dot(xy, xy), 0.0)));
}
float hash(vec2 p) {
    vec3 p3 = fract(vec3(p.x, p.y, p.x) * 0.1031);
    p3 += dot(p3, p3.yzx + 33.33);
    return fract((p3.x + p3.y) * p3.z);
}
void main() {
    vec4 aux = texture(uAux, vUv);
    if (aux.a < 0.5 || aux.b <= 1.0e-6) {
        outAo = vec4(1.0, aux.r, aux.g, aux.b);
        return;
    }
    bool quality = uQuality != 0;
    bool history = uUseHistory != 0;
    vec3 n = decode_normal(aux.rg);
    float c = max(aux.b, 1.0e-5);
    float radius = clamp(210.0 * c, quality ? 2.0 : 1.5, quality ? 18.0 : 12.0);
    float reliability = quality ? smoothstep(0.85, 1.90, radius) : smoothstep(1.25, 2.4, radius);
    float angle = (hash(gl_FragCoord.xy) - 0.5) * 0.78539816339;
    float ca = cos(angle);
    float sa = sin(angle);
    const vec2 base[8] = vec2[8](vec2(1.0, 0.0), vec2(0.7071, 0.7071), vec2(0.0, 1.0), vec2(-0.7071, 0.7071),
                                 vec2(-1.0, 0.0), vec2(-0.7071, -0.7071), vec2(0.0, -1.0), vec2(0.7071, -0.7071));
    int direction_count = quality ? (history ? 4 : 8) : 4;
    int step_count = quality ? (history ? 3 : 4) : 2;
    int stride = 8 / direction_count;
    float bias = mix(0.012, 0.004, reliability);
    float sum = 0.0;
    int used_directions = 0;
    for (int d = 0; d < direction_count; ++d) {
        vec2 b = base[d * stride];
        vec2 dir = vec2(b.x * ca - b.y * sa, b.x * sa + b.y * ca);
        float horizon = 0.0;
        bool used = false;
        for (int s = 1; s <= step_count; ++s) {
            float t = float(s) / float(step_count);
            float dist = radius * mix(0.22, 1.0, t * t);
            vec4 smp = texture(uAux, clamp(vUv + dir * dist * uAuxTexelSize, 0.0, 1.0));
            if (smp.a < 0.5 || smp.b <= 1.0e-6) continue;
            float rel = (smp.b - c) / c;
            float range_weight = 1.0 - smoothstep(0.14, 0.55, abs(rel));
            if (range_weight <= 0.0) continue;
            used = true;
            float agreement = clamp(dot(n, decode_normal(smp.rg)), 0.0, 1.0);
            float candidate = smoothstep(bias, 0.16, rel) * range_weight * (0.35 + 0.65 * (1.0 - agreement));
            horizon = max(horizon, candidate);
        }
        if (used) {
            sum += horizon;
            used_directions++;
        }
    }
    float occ = used_directions > 0 ? sum / float(used_directions) : 0.0;
    float strength = quality ? 0.28 : 0.20;
    float visibility = clamp(1.0 - strength * smoothstep(0.035, 0.72, occ) * reliability, 0.72, 1.0);
    if (history) {
        vec4 h = texture(uHistory, vUv);
        if (h.a > 1.0e-6 && abs(h.a - c) / c < 0.025 && dot(n, decode_normal(h.gb)) > 0.94)
            visibility = mix(visibility, h.r, 0.78);
    }
    outAo = vec4(visibility, aux.r, aux.g, c);
}
)GLSL";

// Blends distant world pixels with their history at the same pixel (no reprojection), rejecting
// history whose depth, normal or class disagree and clamping it to the current neighbourhood.
const char* const kTemporalStabilityFragmentShader = R"GLSL(#version 430 core
in vec2 vUv;
layout(location = 0) out vec4 outHistoryColor;
layout(location = 1) out vec4 outHistoryMeta;
uniform sampler2D uCurrent;
uniform sampler2D uCurrentAux;
uniform sampler2D uHistoryColor;
uniform sampler2D uHistoryMeta;
uniform vec2 uTexelSize;
uniform int uMode;
uniform int uHistoryReady;
float encode_depth(float z) { return clamp((log2(max(z, 9.536743e-7)) + 20.0) / 20.0, 0.0, 1.0); }
float decode_depth(float e) { return exp2(20.0 * e - 20.0); }
vec3 decode_normal(vec2 e) {
    vec2 xy = e * 2.0 - 1.0;
    return vec3(xy, sqrt(max(1.0 - dot(xy, xy), 0.0)));
}
void main() {
    vec4 current = texture(uCurrent, vUv);
    vec4 aux = texture(uCurrentAux, vUv);
    outHistoryMeta = vec4(aux.r, aux.g, encode_depth(aux.b), aux.a);
    outHistoryColor = current;
    bool world = abs(aux.a - 0.5) < 0.035 && aux.b > 1.0e-6;
    if (uMode <= 0 || uHistoryReady == 0 || !world) return;
    int level = min(uMode, 3);
    float far_begin = level == 1 ? 0.060 : (level == 2 ? 0.090 : 0.135);
    float far_full = level == 1 ? 0.024 : (level == 2 ? 0.030 : 0.038);
    float depth_limit = level == 1 ? 0.035 : (level == 2 ? 0.050 : 0.070);
    float normal_limit = level == 1 ? 0.965 : (level == 2 ? 0.945 : 0.920);
    float base_weight = level == 1 ? 0.16 : (level == 2 ? 0.28 : 0.32);
    float distance_weight = 1.0 - smoothstep(far_full, far_begin, aux.b);
    if (distance_weight <= 0.0) return;
    vec4 meta = texture(uHistoryMeta, vUv);
    vec4 history = texture(uHistoryColor, vUv);
    if (abs(meta.a - 0.5) >= 0.035) return;
    if (abs(decode_depth(meta.b) - aux.b) / max(aux.b, 1.0e-6) >= depth_limit) return;
    if (dot(decode_normal(meta.rg), decode_normal(aux.rg)) <= normal_limit) return;
    vec3 lo = vec3(1.0);
    vec3 hi = vec3(0.0);
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            vec3 s = texture(uCurrent, clamp(vUv + vec2(x, y) * uTexelSize, 0.0, 1.0)).rgb;
            lo = min(lo, s);
            hi = max(hi, s);
        }
    }
    vec3 clamped = clamp(history.rgb, lo - 1.0 / 255.0, hi + 1.0 / 255.0);
    float luma_delta = abs(dot(clamped - current.rgb, vec3(0.2126, 0.7152, 0.0722)));
    float disocclusion = smoothstep(0.10, 0.42, luma_delta);
    float weight = base_weight * distance_weight * mix(1.0, 0.18, disocclusion);
    outHistoryColor = vec4(mix(current.rgb, clamped, weight), current.a);
}
)GLSL";

}  // namespace tolmo
