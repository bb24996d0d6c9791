// GLSL of the adaptive 2D filter. The classifier and the adaptive temporal pass share one text of
// common functions, local measures and history terms, so that the history the classifier writes and
// the history terms the temporal pass recomputes cannot drift apart.

#include "native3d/adaptive_2d_filter.hpp"

#include <string>

namespace tolmo {

// Draws one oversized triangle from gl_VertexID alone, with corners (-1, -1), (3, -1) and (-1, 3),
// which covers the whole clip square. vTexCoord runs from 0 to 1 across the viewport, so each
// fragment shader gets normalised coordinates over its target. Every graphics program of the
// filter uses it with three vertices.
const char* const kQz2dTemporalVertexShader = R"GLSL(#version 330 core
out vec2 vTexCoord;
void main() {
    vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
    gl_Position = vec4(p, 0.0, 1.0);
    vTexCoord = p * 0.5 + 0.5;
}
)GLSL";

// MMPX 2x with exact colour tests. Colours are compared and ordered as integers (lum is r + g + b
// over bytes; the constant term of the luminance changes no comparison), so the result does not
// depend on float rounding.
const char* const kQz2dMmpx2Compute = R"GLSL(#version 430 core
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
uniform sampler2D uInput;
layout(rgba8, binding = 0) writeonly uniform image2D uOutput;
shared uint tile[196];

uint packTexel(vec4 c) {
    uvec4 b = uvec4(round(clamp(c, 0.0, 1.0) * 255.0));
    return b.r | (b.g << 8) | (b.b << 16) | (b.a << 24);
}
vec4 unpackTexel(uint p) {
    return vec4(float(p & 0xffu), float((p >> 8) & 0xffu), float((p >> 16) & 0xffu), float(p >> 24)) / 255.0;
}
bool same(uint a, uint b) { return ((a ^ b) & 0x00ffffffu) == 0u; }
uint lum(uint p) { return (p & 0xffu) + ((p >> 8) & 0xffu) + ((p >> 16) & 0xffu); }
uint alphaOf(uint p) { return p >> 24; }

ivec2 lid;
uint px(int dx, int dy) { return tile[(lid.y + 3 + dy) * 14 + (lid.x + 3 + dx)]; }

void main() {
    ivec2 size = textureSize(uInput, 0);
    ivec2 origin = ivec2(gl_WorkGroupID.xy) * 8 - 3;
    for (uint i = gl_LocalInvocationIndex; i < 196u; i += 64u) {
        ivec2 at = clamp(origin + ivec2(int(i % 14u), int(i / 14u)), ivec2(0), size - 1);
        tile[i] = packTexel(texelFetch(uInput, at, 0));
    }
    barrier();
    ivec2 pos = ivec2(gl_GlobalInvocationID.xy);
    if (pos.x >= size.x || pos.y >= size.y) return;
    lid = ivec2(gl_LocalInvocationID.xy);

    uint A = px(-1, -1), B = px(0, -1), C = px(1, -1);
    uint D = px(-1, 0), E = px(0, 0), F = px(1, 0);
    uint G = px(-1, 1), H = px(0, 1), I = px(1, 1);
    uint P = px(0, -2), Q = px(-2, 0), R = px(2, 0), S = px(0, 2);
    uint J = E, K = E, L = E, M = E;

    bool busy = !same(A, E) || !same(B, E) || !same(C, E) || !same(D, E) || !same(F, E) || !same(G, E) ||
                !same(H, E) || !same(I, E);
    if (busy) {
        uint lE = lum(E), lB = lum(B), lD = lum(D), lF = lum(F), lH = lum(H);
        // Corners.
        if (same(D, B) && !same(D, H) && !same(D, F) && (lE >= lD || same(E, A)) &&
            (same(E, A) || same(E, C) || same(E, G)) &&
            (lE < lD || !same(A, D) || !same(E, P) || !same(E, Q)))
            J = D;
        if (same(B, F) && !same(B, D) && !same(B, H) && (lE >= lB || same(E, C)) &&
            (same(E, A) || same(E, C) || same(E, I)) &&
            (lE < lB || !same(C, B) || !same(E, P) || !same(E, R)))
            K = B;
        if (same(H, D) && !same(H, F) && !same(H, B) && (lE >= lH || same(E, G)) &&
            (same(E, A) || same(E, G) || same(E, I)) &&
            (lE < lH || !same(G, H) || !same(E, S) || !same(E, Q)))
            L = H;
        if (same(F, H) && !same(F, B) && !same(F, D) && (lE >= lF || same(E, I)) &&
            (same(E, C) || same(E, G) || same(E, I)) &&
            (lE < lF || !same(I, H) || !same(E, R) || !same(E, S)))
            M = F;
        // Line ends.
        if (!same(E, F) && same(E, C) && same(E, I) && same(E, D) && same(E, Q) && same(F, B) && same(F, H) &&
            !same(F, px(3, 0))) {
            K = F;
            M = F;
        }
        if (!same(E, D) && same(E, A) && same(E, G) && same(E, F) && same(E, R) && same(D, B) && same(D, H) &&
            !same(D, px(-3, 0))) {
            J = D;
            L = D;
        }
        if (!same(E, H) && same(E, G) && same(E, I) && same(E, B) && same(E, P) && same(H, D) && same(H, F) &&
            !same(H, px(0, 3))) {
            L = H;
            M = H;
        }
        if (!same(E, B) && same(E, A) && same(E, C) && same(E, H) && same(E, S) && same(B, D) && same(B, F) &&
            !same(B, px(0, -3))) {
            J = B;
            K = B;
        }
        // Darker intrusions.
        if (lB < lE && same(E, G) && same(E, H) && same(E, I) && same(E, S) && !same(E, A) && !same(E, D) &&
            !same(E, C) && !same(E, F)) {
            J = B;
            K = B;
        }
        if (lH < lE && same(E, A) && same(E, B) && same(E, C) && same(E, P) && !same(E, D) && !same(E, G) &&
            !same(E, I) && !same(E, F)) {
            L = H;
            M = H;
        }
        if (lF < lE && same(E, A) && same(E, D) && same(E, G) && same(E, Q) && !same(E, B) && !same(E, C) &&
            !same(E, I) && !same(E, H)) {
            K = F;
            M = F;
        }
        if (lD < lE && same(E, C) && same(E, F) && same(E, I) && same(E, R) && !same(E, B) && !same(E, A) &&
            !same(E, G) && !same(E, H)) {
            J = D;
            L = D;
        }
        // Slopes.
        if (!same(H, B)) {
            if (!same(H, A) && !same(H, E) && !same(H, C) && !same(H, D) && !same(H, px(2, -1)) && same(H, G) &&
                same(H, F) && same(H, R))
                L = M;
            if (!same(H, A) && !same(H, E) && !same(H, C) && !same(H, F) && !same(H, px(-2, -1)) && same(H, I) &&
                same(H, D) && same(H, Q))
                M = L;
            if (!same(B, I) && !same(B, G) && !same(B, E) && !same(B, D) && !same(B, px(2, 1)) && same(B, A) &&
                same(B, F) && same(B, R))
                J = K;
            if (!same(B, I) && !same(B, G) && !same(B, E) && !same(B, F) && !same(B, px(-2, 1)) && same(B, C) &&
                same(B, D) && same(B, Q))
                K = J;
        }
        if (!same(F, D)) {
            if (!same(D, I) && !same(D, E) && !same(D, C) && !same(D, B) && !same(D, px(1, 2)) && same(D, A) &&
                same(D, H) && same(D, S))
                J = L;
            if (!same(D, I) && !same(D, E) && !same(D, C) && !same(D, H) && !same(D, px(1, -2)) && same(D, G) &&
                same(D, B) && same(D, P))
                L = J;
            if (!same(F, E) && !same(F, A) && !same(F, G) && !same(F, B) && !same(F, px(-1, 2)) && same(F, C) &&
                same(F, H) && same(F, S))
                K = M;
            if (!same(F, E) && !same(F, A) && !same(F, G) && !same(F, H) && !same(F, px(-1, -2)) && same(F, I) &&
                same(F, B) && same(F, P))
                M = K;
        }
    }

    // A pixel that took another colour takes the mean of both alphas. The mean is of alphas in
    // [0, 1], stored to 8 bits by rounding to nearest (a half goes up), so an opaque pixel over a
    // transparent one gives 128, not 127.
    uint aE = alphaOf(E);
    uint outs[4] = uint[4](J, K, L, M);
    for (int k = 0; k < 4; ++k) {
        uint a = same(outs[k], E) ? aE : (aE + alphaOf(outs[k]) + 1u) / 2u;
        outs[k] = (outs[k] & 0x00ffffffu) | (a << 24);
    }
    ivec2 o = pos * 2;
    imageStore(uOutput, o, unpackTexel(outs[0]));
    imageStore(uOutput, o + ivec2(1, 0), unpackTexel(outs[1]));
    imageStore(uOutput, o + ivec2(0, 1), unpackTexel(outs[2]));
    imageStore(uOutput, o + ivec2(1, 1), unpackTexel(outs[3]));
}
)GLSL";

const char* const kQz2dContinuousFragment = R"GLSL(#version 330 core
in vec2 vTexCoord;
layout(location = 0) out vec4 outColor;
uniform sampler2D uInput;
uniform float uSigmaFine;
uniform float uSigmaMacro;
uniform float uMacroRecover;
void main() {
    ivec2 size = textureSize(uInput, 0);
    ivec2 p = clamp(ivec2(floor(vTexCoord * vec2(size))), ivec2(0), size - 1);
    float sigmaFine = max(uSigmaFine, 0.05);
    float sigmaMacro = max(uSigmaMacro, sigmaFine + 0.05);
    float recover = clamp(uMacroRecover, 0.0, 0.75);
    vec3 fineSum = vec3(0.0), macroSum = vec3(0.0);
    float fineWeight = 0.0, macroWeight = 0.0;
    vec3 mn = vec3(1e9), mx = vec3(-1e9);
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            vec3 c = texelFetch(uInput, clamp(p + ivec2(dx, dy), ivec2(0), size - 1), 0).rgb;
            float r2 = float(dx * dx + dy * dy);
            float wf = exp(-r2 / (2.0 * sigmaFine * sigmaFine));
            float wm = exp(-r2 / (2.0 * sigmaMacro * sigmaMacro));
            fineSum += c * wf;
            macroSum += c * wm;
            fineWeight += wf;
            macroWeight += wm;
            mn = min(mn, c);
            mx = max(mx, c);
        }
    }
    vec3 fine = fineSum / max(fineWeight, 1e-6);
    vec3 macro = macroSum / max(macroWeight, 1e-6);
    outColor = vec4(clamp(fine + recover * (fine - macro), mn, mx), texelFetch(uInput, p, 0).a);
}
)GLSL";

// Functions, local measures and history terms of both the classifier and the adaptive temporal pass.
namespace {

const char* const kCommon = R"GLSL(
uniform sampler2D uCurrent2D;
uniform sampler2D uPrevious2D;
uniform sampler2D uPrevHistory;
uniform vec2 uSourceSize;
uniform int uTemporalReady;
uniform float uHudHistoryRise;
uniform float uHudHistoryDecay;
uniform float uCloudHistoryRise;
uniform float uCloudHistoryDecay;
uniform float uMotionHistoryRate;

float sat(float x) { return clamp(x, 0.0, 1.0); }
float sstep(float a, float b, float x) {
    float t = sat((x - a) / max(b - a, 1e-6));
    return t * t * (3.0 - 2.0 * t);
}
float luma(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }
float dist(vec3 a, vec3 b) {
    vec3 d = abs(a - b);
    return 0.35 * d.r + 0.45 * d.g + 0.20 * d.b;
}
float similarity(float d, float s) { return 1.0 - sstep(0.25 * s, s, d); }
ivec2 clampSource(ivec2 p) { return clamp(p, ivec2(0), ivec2(uSourceSize) - 1); }
vec4 cur(ivec2 p) { return texelFetch(uCurrent2D, clampSource(p), 0); }
vec4 prv(ivec2 p) { return texelFetch(uPrevious2D, clampSource(p), 0); }
vec4 hist(ivec2 p) { return texelFetch(uPrevHistory, clampSource(p), 0); }
float motionAt(ivec2 p) { return dist(cur(p).rgb, prv(p).rgb); }

// The 3 x 3 neighbourhood: 0 A, 1 B, 2 C, 3 D, 4 E, 5 F, 6 G, 7 H, 8 I (y down).
struct Hood {
    vec4 c[9];
    float y[9];
    float lo;
    float hi;
    float range;
};
Hood hoodAt(ivec2 p) {
    Hood h;
    h.lo = 1e9;
    h.hi = -1e9;
    for (int k = 0; k < 9; ++k) {
        h.c[k] = cur(p + ivec2(k % 3 - 1, k / 3 - 1));
        h.y[k] = luma(h.c[k].rgb);
        h.lo = min(h.lo, h.y[k]);
        h.hi = max(h.hi, h.y[k]);
    }
    h.range = h.hi - h.lo;
    return h;
}
float dn(Hood h, int a, int b) { return dist(h.c[a].rgb, h.c[b].rgb); }

// x dither, y static periodic.
vec2 ditherOf(Hood h) {
    float diag = (dn(h, 4, 0) + dn(h, 4, 2) + dn(h, 4, 6) + dn(h, 4, 8)) / 4.0;
    float orth = (dn(h, 4, 1) + dn(h, 4, 7) + dn(h, 4, 3) + dn(h, 4, 5)) / 4.0;
    float orthCoh = 0.5 * (similarity(dn(h, 1, 7), 0.11) + similarity(dn(h, 3, 5), 0.11));
    float checker = similarity(diag, 0.11) * sstep(0.020, 0.18, orth) * orthCoh;
    float stripeV = similarity(dn(h, 1, 7), 0.095) * sstep(0.020, 0.17, (dn(h, 4, 1) + dn(h, 4, 7)) / 2.0);
    float stripeH = similarity(dn(h, 3, 5), 0.095) * sstep(0.020, 0.17, (dn(h, 4, 3) + dn(h, 4, 5)) / 2.0);
    float stripe = 0.70 * max(stripeV, stripeH);
    float avg9 = (4.0 * h.y[4] + 2.0 * (h.y[1] + h.y[3] + h.y[5] + h.y[7]) + (h.y[0] + h.y[2] + h.y[6] + h.y[8])) / 16.0;
    float textureSignal = sstep(0.009, 0.052, abs(h.y[4] - avg9)) * sstep(0.025, 0.10, h.range) *
                          (1.0 - sstep(0.46, 0.72, h.range));
    return vec2(max(max(checker, stripe), textureSignal), max(checker, stripe));
}
// x axis dominance, y hard edge, z straight geometry.
vec3 geometryOf(Hood h, float dither) {
    float gx = (h.y[5] - h.y[3]) / 2.0;
    float gy = (h.y[7] - h.y[1]) / 2.0;
    float axis = abs(abs(gx) - abs(gy)) / (abs(gx) + abs(gy) + 1e-6);
    float hard = sstep(0.15, 0.38, h.range) * sstep(0.035, 0.16, length(vec2(gx, gy)));
    float straight = hard * sstep(0.42, 0.82, axis) * (1.0 - sstep(0.35, 0.70, dither));
    return vec3(axis, hard, straight);
}
float twoToneOf(Hood h) {
    int second = 0;
    float far = dn(h, 0, 4);
    for (int k = 1; k < 9; ++k) {
        if (k == 4) continue;
        float d = dn(h, k, 4);
        if (d > far) {
            far = d;
            second = k;
        }
    }
    float err = 0.0;
    for (int k = 0; k < 9; ++k) {
        if (k == 4) continue;
        err += min(dn(h, k, 4), dn(h, k, second));
    }
    return 1.0 - sstep(0.030, 0.105, err / 8.0);
}
float strokeDensityOf(Hood h) {
    float edges = 0.0;
    for (int k = 0; k < 9; ++k) {
        if (k == 4) continue;
        edges += sstep(0.035, 0.12, dn(h, 4, k));
    }
    edges /= 8.0;
    return sstep(0.08, 0.24, edges) * (1.0 - sstep(0.88, 1.0, edges));
}
float outlineOf(Hood h) { return (1.0 - sstep(0.06, 0.15, h.lo)) * sstep(0.32, 0.62, h.hi); }
float glyphShapeAt(ivec2 q) {
    Hood h = hoodAt(q);
    // Flat surroundings, most of a picture: the product is 0 whatever the other factors are.
    float contrast = sstep(0.15, 0.35, h.range);
    if (contrast == 0.0) return 0.0;
    return contrast * twoToneOf(h) * strokeDensityOf(h) * outlineOf(h);
}
// x thin, y junction, z achromatic thin.
vec3 thinAt(ivec2 q) {
    Hood h = hoodAt(q);
    float sL = similarity(dn(h, 4, 3), 0.075);
    float sR = similarity(dn(h, 4, 5), 0.075);
    float sU = similarity(dn(h, 4, 1), 0.075);
    float sD = similarity(dn(h, 4, 7), 0.075);
    float horizontal = sL * sR * (1.0 - (sU + sD) / 2.0);
    float vertical = sU * sD * (1.0 - (sL + sR) / 2.0);
    float spanLo = min(min(min(h.y[4], h.y[1]), min(h.y[3], h.y[5])), h.y[7]);
    float spanHi = max(max(max(h.y[4], h.y[1]), max(h.y[3], h.y[5])), h.y[7]);
    float contrast = sstep(0.10, 0.38, spanHi - spanLo);
    if (contrast == 0.0) return vec3(0.0);
    float thin = max(horizontal, vertical) * contrast;
    float junction = sstep(2.35, 3.05, sL + sR + sU + sD) * contrast;
    vec3 e = h.c[4].rgb;
    float chroma = max(max(e.r, e.g), e.b) - min(min(e.r, e.g), e.b);
    float achro = thin * (1.0 - sstep(0.08, 0.20, chroma)) * sstep(0.42, 0.72, h.y[4]) * sstep(0.12, 0.35, h.range);
    return vec3(thin, junction, achro);
}

// The classifier features that the history terms read.
struct HistoryInputs {
    float range;
    float lumaE;
    float dither;
    float straight;
    float glyphStructure;
    float relativeStatic;
    float instantMotion;
    float twoTone;
};
struct HistoryTerms {
    float hud;
    float cloud;
    float motion;
    float seed;
    float seedDensity;
    float cloudSupport;
    float softField;
    float pixelArtProtect;
    float brightness;
    float tonePermission;
};
HistoryTerms historyTerms(ivec2 ip, HistoryInputs f) {
    float ready = uTemporalReady != 0 ? 1.0 : 0.0;
    vec4 h0 = hist(ip);
    vec4 support = h0;
    support = max(support, hist(ip + ivec2(0, -2)));
    support = max(support, hist(ip + ivec2(0, 2)));
    support = max(support, hist(ip + ivec2(-2, 0)));
    support = max(support, hist(ip + ivec2(2, 0)));
    float near = h0.a;
    float far = h0.a;
    for (int k = 0; k < 9; ++k) {
        if (k == 4) continue;
        ivec2 o = ivec2(k % 3 - 1, k / 3 - 1);
        near += hist(ip + o * 4).a;
        far += hist(ip + o * 8).a;
    }
    near /= 9.0;
    far /= 9.0;

    HistoryTerms t;
    t.seedDensity = max(0.82 * near, 0.58 * near + 0.42 * far);
    t.cloudSupport = support.g;
    float hudSupport = support.r;
    float seedSupport = support.a;
    t.motion = uTemporalReady != 0 ? mix(h0.b, f.instantMotion, uMotionHistoryRate) : f.instantMotion;

    float anchor = max(f.relativeStatic * (1.0 - sstep(0.30, 0.68, f.straight)), 0.93 * hudSupport);
    float hudCandidate = f.glyphStructure * anchor * (1.0 - 0.88 * sstep(0.22, 0.58, t.motion));
    float decay = uHudHistoryDecay * (1.0 - 0.42 * sstep(0.08, 0.34, f.instantMotion));
    t.hud = clamp(ready * h0.r * decay + hudCandidate * uHudHistoryRise, 0.0, 1.0);

    t.softField = (1.0 - sstep(0.44, 0.70, f.range)) * (1.0 - 0.72 * f.straight);
    t.pixelArtProtect = sstep(0.16, 0.38, f.range) * f.twoTone;
    t.brightness = sstep(0.30, 0.50, f.lumaE);
    float coherent = sstep(0.32, 0.68, f.dither) * (1.0 - 0.94 * t.pixelArtProtect);
    t.tonePermission = max(0.18 + 0.82 * t.brightness, 0.75 * coherent);
    float cloudSeed = f.dither * t.softField * (1.0 - 0.92 * t.pixelArtProtect) * t.tonePermission;
    t.seed = max(0.88 * ready * h0.a, mix(ready * h0.a, cloudSeed, 0.52));
    float regionSupport = ready * sstep(0.035, 0.20, t.seedDensity);
    float propagation = t.cloudSupport * t.softField * (1.0 - 0.85 * f.straight) *
                        sstep(0.10, 0.36, max(cloudSeed, seedSupport)) * regionSupport;
    float cloudCandidate = max(cloudSeed * regionSupport, 0.90 * propagation) * (1.0 - 0.35 * sstep(0.55, 0.92, t.motion));
    t.cloud = max(ready * h0.g * uCloudHistoryDecay, mix(ready * h0.g, cloudCandidate, uCloudHistoryRise));
    return t;
}
)GLSL";

// Runs at source size and writes four RGBA32F feature textures plus the next history, clamped to
// [0, 1]. The channels, in order, are: dither, straight, glyph structure, relative static; instant
// motion, glyph shape (maximum over 5 x 5), glyph core (over 3 x 3), static periodic; thin,
// junction, achromatic thin, two-tone; stroke, axis, hard edge, 0. The temporal pass unpacks them
// in this order, so both must change together. relativeStatic is high where the pixel itself is
// unchanged but its four neighbours or the pixels 8 away changed.
const char* const kClassifierMain = R"GLSL(
layout(location = 0) out vec4 outFeatures0;
layout(location = 1) out vec4 outFeatures1;
layout(location = 2) out vec4 outFeatures2;
layout(location = 3) out vec4 outFeatures3;
layout(location = 4) out vec4 outHistory;
void main() {
    ivec2 ip = clampSource(ivec2(floor(vTexCoord * uSourceSize)));
    Hood h = hoodAt(ip);
    vec2 dith = ditherOf(h);
    vec3 geo = geometryOf(h, dith.x);
    float twoTone = twoToneOf(h);
    float stroke = strokeDensityOf(h);
    float glyphStructure = sstep(0.18, 0.46, h.range) * twoTone * stroke * (1.0 - 0.72 * dith.x) *
                           (0.20 + 0.80 * outlineOf(h));
    float shape = 0.0, core = 0.0;
    vec3 thin = vec3(0.0);
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            float g = glyphShapeAt(ip + ivec2(dx, dy));
            shape = max(shape, g);
            if (abs(dx) <= 1 && abs(dy) <= 1) {
                core = max(core, g);
                thin = max(thin, thinAt(ip + ivec2(dx, dy)));
            }
        }
    }
    float mE = motionAt(ip);
    float mB = motionAt(ip + ivec2(0, -1)), mD = motionAt(ip + ivec2(-1, 0));
    float mF = motionAt(ip + ivec2(1, 0)), mH = motionAt(ip + ivec2(0, 1));
    float motionLocal = (mE + mB + mD + mF + mH) / 5.0;
    float ring = max(max(mB, mD), max(mF, mH));
    ring = max(ring, max(max(motionAt(ip + ivec2(0, -8)), motionAt(ip + ivec2(0, 8))),
                         max(motionAt(ip + ivec2(-8, 0)), motionAt(ip + ivec2(8, 0)))));
    float relativeStatic = (1.0 - sstep(0.008, 0.055, mE)) * sstep(0.018, 0.115, ring);
    float instantMotion = sstep(0.012, 0.16, motionLocal);

    HistoryInputs f = HistoryInputs(h.range, h.y[4], dith.x, geo.z, glyphStructure, relativeStatic, instantMotion,
                                    twoTone);
    HistoryTerms t = historyTerms(ip, f);
    outFeatures0 = vec4(dith.x, geo.z, glyphStructure, relativeStatic);
    outFeatures1 = vec4(instantMotion, shape, core, dith.y);
    outFeatures2 = vec4(thin, twoTone);
    outFeatures3 = vec4(stroke, geo.x, geo.y, 0.0);
    outHistory = clamp(vec4(t.hud, t.cloud, t.motion, t.seed), 0.0, 1.0);
}
)GLSL";

// Runs per display pixel; cell is the pixel's position in source pixels and ip the source pixel
// under it. Features come from the classifier at ip, and the history terms are recomputed from the
// same previous history, so they match what the classifier wrote. hudGate comes from the HUD
// history and glyph shape. cloudGate comes from cloud history and soft dithered regions and is cut
// where hudGate is high. staticGate needs uStaticGraphicBackgroundEnable. HUD colour starts at the
// 4x MMPX sample, moves toward a Catmull-Rom bicubic clamped to the 3 x 3 range, then toward
// neighbouring colours. Background alpha is 1; the foreground is premultiplied.
const char* const kTemporalMain = R"GLSL(layout(location = 0) out vec4 outBackground;
layout(location = 1) out vec4 outForeground;
uniform sampler2D uStructural4;
uniform sampler2D uContinuousNative;
uniform sampler2D uClassifier0;
uniform sampler2D uClassifier1;
uniform sampler2D uClassifier2;
uniform sampler2D uClassifier3;
uniform float uStaticGraphicBackgroundEnable;
uniform float uHudThreshold;
uniform float uCloudThreshold;
uniform float uCloudSoftStrength;
uniform float uHudRoundLow;
uniform float uHudRoundHigh;
uniform float uHudRoundStrength;
uniform float uHudCornerBoost;
uniform float uHudTopologyProtect;
uniform float uHudPaletteSnapStrength;
uniform float uHudPaletteSnapLow;
uniform float uHudPaletteSnapHigh;
uniform float uHudPairSharpenStrength;
uniform float uHudPairEdgeLow;
uniform float uHudPairEdgeHigh;
uniform float uHudPairTopologyFloor;
uniform float uHudPairThinWeight;
uniform float uHudPairAchroWeight;
uniform float uHudAchroSnapStrength;
uniform float uHudAchroSnapLow;
uniform float uHudAchroSnapHigh;
uniform float uHudGlyphSpatialLow;
uniform float uHudGlyphSpatialHigh;
uniform float uHudGlyphSpatialStrength;
uniform float uSubpixelCoverageStrength;
uniform float uSubpixelCoverageSoftness;
uniform float uStrokePreserveStrength;
uniform float uJunctionPreserveStrength;
uniform float uCompactStructureStrength;
uniform float uCompactStructuralAAStrength;
uniform float uForegroundEdgeBlend;

float cubicWeight(float x) {
    x = abs(x);
    if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
    if (x < 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
    return 0.0;
}
vec4 premultiplied(vec4 c) {
    float a = sat(c.a);
    return vec4(c.rgb * a, c.a);
}
vec4 clampPremultiplied(vec4 c) {
    float a = sat(c.a);
    return vec4(clamp(c.rgb, vec3(0.0), vec3(a)), a);
}
// mode 0 the current input, 1 the continuous reconstruction, 2 the premultiplied current input.
vec4 bicubic(vec2 cb, vec2 cf, int mode) {
    vec4 sum = vec4(0.0);
    float weights = 0.0;
    for (int j = -1; j <= 2; ++j) {
        for (int i = -1; i <= 2; ++i) {
            float w = cubicWeight(float(i) - cf.x) * cubicWeight(float(j) - cf.y);
            ivec2 p = clampSource(ivec2(cb) + ivec2(i, j));
            vec4 c = mode == 1 ? texelFetch(uContinuousNative, p, 0) : texelFetch(uCurrent2D, p, 0);
            if (mode == 2) c = premultiplied(c);
            sum += c * w;
            weights += w;
        }
    }
    return sum / weights;
}
vec4 structuralAt(ivec2 p) {
    ivec2 size4 = ivec2(uSourceSize) * 4;
    return texelFetch(uStructural4, clamp(p, ivec2(0), size4 - 1), 0);
}

void main() {
    vec2 cell = vTexCoord * uSourceSize;
    ivec2 ip = clampSource(ivec2(floor(cell)));
    vec2 f = fract(cell);
    vec2 cb = floor(cell - 0.5);
    vec2 cf = fract(cell - 0.5);
    Hood h = hoodAt(ip);
    vec4 c0 = texelFetch(uClassifier0, ip, 0);
    vec4 c1 = texelFetch(uClassifier1, ip, 0);
    vec4 c2 = texelFetch(uClassifier2, ip, 0);
    vec4 c3 = texelFetch(uClassifier3, ip, 0);
    float dither = c0.r, straight = c0.g, glyphStructure = c0.b, relativeStatic = c0.a;
    float instantMotion = c1.r, glyphShape = c1.g, glyphCore = c1.b, staticPeriodic = c1.a;
    float thin = c2.r, junction = c2.g, achro = c2.b, twoTone = c2.a;
    float stroke = c3.r, axis = c3.g, hardEdge = c3.b;
    float ready = uTemporalReady != 0 ? 1.0 : 0.0;
    HistoryTerms t = historyTerms(ip, HistoryInputs(h.range, h.y[4], dither, straight, glyphStructure,
                                                    relativeStatic, instantMotion, twoTone));

    // Gates.
    float temporalHud = sstep(uHudThreshold, min(1.0, uHudThreshold + 0.12), t.hud);
    float cloudGate = sstep(uCloudThreshold, min(1.0, uCloudThreshold + 0.15), t.cloud);
    float instantContinuous = sstep(0.22, 0.55, dither) * t.softField * (1.0 - 0.92 * t.pixelArtProtect) *
                              t.tonePermission;
    float regionSupport = ready * sstep(0.055, 0.26, t.seedDensity);
    float brightSupport = regionSupport * sstep(0.24, 0.54, t.brightness);
    float effectiveProtect = t.pixelArtProtect * (1.0 - 0.58 * brightSupport);
    float edgeRecovery = 0.92 * brightSupport * (1.0 - 0.82 * effectiveProtect);
    float geometryReject = sstep(0.55, 0.90, straight);
    temporalHud *= 1.0 - sstep(0.48, 0.82, straight);
    cloudGate *= 1.0 - geometryReject * (1.0 - edgeRecovery);
    instantContinuous *= 1.0 - geometryReject * (1.0 - 0.55 * edgeRecovery);
    float supportedSoft = (1.0 - sstep(0.44, 0.70, h.range)) * (1.0 - 0.72 * straight * (1.0 - 0.78 * regionSupport));
    float spatialContinuous = 1.25 * regionSupport * supportedSoft * (1.0 - 0.92 * effectiveProtect) *
                              t.tonePermission * (1.0 - sstep(0.48, 0.84, straight) * (1.0 - edgeRecovery));
    cloudGate = max(cloudGate, max(instantContinuous, spatialContinuous));
    float boundaryContinuous = sstep(0.24, 0.66, t.cloudSupport) * sstep(0.26, 0.52, t.brightness) *
                               (1.0 - 0.72 * effectiveProtect) *
                               (1.0 - sstep(0.72, 0.96, straight) * (1.0 - edgeRecovery));
    cloudGate = max(cloudGate, boundaryContinuous);
    float spatialHud = sstep(uHudGlyphSpatialLow, uHudGlyphSpatialHigh, glyphShape) * sat(uHudGlyphSpatialStrength) *
                       (1.0 - 0.90 * sstep(0.12, 0.38, t.motion));
    float staticSignal = sstep(0.10, 0.30, h.range) * (1.0 - sstep(0.030, 0.120, t.motion)) *
                         (1.0 - 0.85 * sstep(0.45, 0.82, staticPeriodic) * (1.0 - hardEdge));
    float staticGate = uStaticGraphicBackgroundEnable * sstep(0.08, 0.42, staticSignal);
    float coreAllow = sstep(uHudGlyphSpatialLow, uHudGlyphSpatialHigh, glyphCore);
    float cloudVeto = sstep(0.30, 0.62, t.cloud) * (1.0 - 0.94 * coreAllow);
    spatialHud *= 1.0 - cloudVeto;
    temporalHud *= 1.0 - sstep(0.50, 0.78, t.cloud);
    float hudGate = max(temporalHud, spatialHud);
    cloudGate *= 1.0 - hudGate;

    // Samples.
    vec4 E = h.c[4];
    vec3 bilinear = mix(mix(E.rgb, h.c[5].rgb, f.x), mix(h.c[7].rgb, h.c[8].rgb, f.x), f.y);
    ivec2 spos = clamp(ivec2(floor(4.0 * cell)), ivec2(0), ivec2(uSourceSize) * 4 - 1);
    vec3 structural = structuralAt(spos).rgb;
    vec3 hudMin = h.c[0].rgb, hudMax = h.c[0].rgb;
    for (int k = 1; k < 9; ++k) {
        hudMin = min(hudMin, h.c[k].rgb);
        hudMax = max(hudMax, h.c[k].rgb);
    }
    vec3 bicubicHud = clamp(bicubic(cb, cf, 0).rgb, hudMin, hudMax);
    vec3 bicubicContinuous = bicubic(cb, cf, 1).rgb;
    vec4 bicubicForeground = clampPremultiplied(bicubic(cb, cf, 2));
    vec4 fE = premultiplied(E), fB = premultiplied(h.c[1]), fD = premultiplied(h.c[3]);
    vec4 fF = premultiplied(h.c[5]), fH = premultiplied(h.c[7]);
    vec2 p4 = 4.0 * cell - 0.5;
    vec2 b4 = floor(p4);
    vec2 t4 = p4 - b4;
    ivec2 i4 = ivec2(b4);
    vec4 structuralForeground = clampPremultiplied(
        mix(mix(premultiplied(structuralAt(i4)), premultiplied(structuralAt(i4 + ivec2(1, 0))), t4.x),
            mix(premultiplied(structuralAt(i4 + ivec2(0, 1))), premultiplied(structuralAt(i4 + ivec2(1, 1))), t4.x),
            t4.y));

    // HUD filtering.
    float hudEdge = sstep(0.045, 0.28, h.range) * (0.58 + 0.42 * stroke) * (0.78 + 0.22 * (1.0 - axis));
    float rounding = sstep(uHudRoundLow, uHudRoundHigh, hudEdge);
    float mmpxCorner = sstep(0.004, 0.10, dist(structural, E.rgb));
    rounding = sat(max(rounding, mmpxCorner * uHudCornerBoost) * uHudRoundStrength) *
               (1.0 - sat(uHudTopologyProtect) * thin);
    vec3 hud = mix(structural, bicubicHud, rounding);
    vec4 foregroundHud = clampPremultiplied(
        mix(structuralForeground, mix(structuralForeground, bicubicForeground, rounding), sat(uForegroundEdgeBlend)));

    vec3 nearest = E.rgb;
    float nearestDist = dist(hud, E.rgb);
    for (int k = 0; k < 9; ++k) {
        if (k == 4) continue;
        float d = dist(hud, h.c[k].rgb);
        if (d < nearestDist) {
            nearestDist = d;
            nearest = h.c[k].rgb;
        }
    }
    float snap = (1.0 - sstep(uHudPaletteSnapLow, uHudPaletteSnapHigh, nearestDist)) * sat(uHudPaletteSnapStrength) *
                 (0.08 + 0.92 * thin);
    hud = mix(hud, nearest, snap);

    vec3 p0 = E.rgb;
    float d0 = dist(hud, E.rgb);
    for (int k = 0; k < 9; ++k) {
        if (k == 4) continue;
        float d = dist(hud, h.c[k].rgb);
        if (d < d0) {
            d0 = d;
            p0 = h.c[k].rgb;
        }
    }
    vec3 p1 = p0;
    float d1 = 1e6;
    for (int n = 0; n < 9; ++n) {
        int k = n == 0 ? 4 : (n <= 4 ? n - 1 : n);
        if (dist(h.c[k].rgb, p0) <= 0.05) continue;
        float d = dist(hud, h.c[k].rgb);
        if (d < d1) {
            d1 = d;
            p1 = h.c[k].rgb;
        }
    }
    float pairT = d0 / (d0 + d1 + 1e-6);
    vec3 projected = mix(p0, p1, sstep(uHudPairEdgeLow, uHudPairEdgeHigh, pairT));
    float pairGate = sstep(0.08, 0.25, dist(p0, p1)) * sstep(0.010, 0.120, min(d0, d1)) *
                     sstep(0.10, 0.70, 1.0 - abs(2.0 * pairT - 1.0)) * (1.0 - sstep(0.28, 0.50, d0)) *
                     sat(uHudPairTopologyFloor + uHudPairThinWeight * thin + uHudPairAchroWeight * achro) *
                     sat(uHudPairSharpenStrength);
    hud = mix(hud, projected, sat(pairGate));
    hud = mix(hud, p0, sat((1.0 - sstep(uHudAchroSnapLow, uHudAchroSnapHigh, d0)) * achro * sat(uHudAchroSnapStrength)));

    vec3 pairAxis = p1 - p0;
    float raw = sat(dot(bicubicHud - p0, pairAxis) / max(dot(pairAxis, pairAxis), 1e-6));
    float coverage = mix(sstep(0.12, 0.88, raw), raw, sat(uSubpixelCoverageSoftness));
    float compact = max(thin, junction);
    float coverageGate = sat(uSubpixelCoverageStrength * uCompactStructureStrength * compact *
                             sstep(0.08, 0.25, dist(p0, p1)) * sstep(0.06, 0.72, 1.0 - abs(2.0 * raw - 1.0)));
    hud = mix(hud, mix(p0, p1, coverage), coverageGate);
    hud = mix(hud, structural,
              min(sat(0.18 * uStrokePreserveStrength * thin + 0.24 * uJunctionPreserveStrength * junction), 0.32));

    const float g3[3] = float[3](0.1065069789, 0.7869860422, 0.1065069789);
    vec3 aa = vec3(0.0);
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) aa += structuralAt(spos + ivec2(i, j)).rgb * g3[i + 1] * g3[j + 1];
    aa = clamp(aa, hudMin, hudMax);
    hud = mix(hud, aa, sat(uCompactStructuralAAStrength * compact));

    // Filtered foreground.
    vec4 fg = mix(fE, foregroundHud, hudGate);
    float interior = min(min(min(fE.a, fB.a), min(fD.a, fF.a)), fH.a);
    fg.rgb = mix(fg.rgb, hud * fg.a, sstep(0.75, 0.999, interior) * hudGate);
    fg = clampPremultiplied(fg);

    // Soft reconstruction and static graphics.
    vec3 soft = clamp(mix(bilinear, bicubicContinuous, uCloudSoftStrength), hudMin, hudMax);
    float cloudApply = sstep(0.03, 0.50, cloudGate);
    const float g7[7] = float[7](0.0115663775, 0.0765896205, 0.2380967411, 0.3474945217, 0.2380967411,
                                 0.0765896205, 0.0115663775);
    vec3 smooth7 = vec3(0.0);
    for (int j = -3; j <= 3; ++j)
        for (int i = -3; i <= 3; ++i) smooth7 += structuralAt(spos + ivec2(i, j)).rgb * g7[i + 3] * g7[j + 3];
    smooth7 = clamp(smooth7, hudMin, hudMax);
    vec3 staticColour = clamp(mix(bicubicHud, smooth7, 0.70), hudMin, hudMax);
    staticColour = mix(staticColour, structural, min(0.18, 0.10 * thin + 0.13 * junction));

    vec3 graphic = mix(E.rgb, staticColour, staticGate);
    vec3 background = mix(graphic, soft, cloudApply * (1.0 - staticGate));
    outBackground = vec4(background, 1.0);
    outForeground = fg;
}
)GLSL";

// One string per program: the version line, the shared text, then the program's own text.
std::string fragment_source(const char* own_part) {
    // The version line and the vTexCoord input must come first, then the shared text, then main,
    // because GLSL needs declarations before use. kCommon begins and ends with a newline, so the
    // parts join on line boundaries.
    return std::string("#version 330 core\nin vec2 vTexCoord;\n") + kCommon + own_part;
}
// Built during this file's static initialisation, before the two pointers below. The pointers
// point into these strings, which stay valid because they are never modified.
const std::string kClassifierSource = fragment_source(kClassifierMain);
// The temporal program gets the identical prefix, which keeps its history terms equal to the
// classifier's.
const std::string kTemporalSource = fragment_source(kTemporalMain);

}  // namespace

// Points into kClassifierSource, so it is valid only once this file's static initialisation has
// run; the programs themselves are compiled later, by run_temporal_2d through
// build_temporal_2d_programs.
const char* const kQz2dClassifierNativeFragment = kClassifierSource.c_str();
// Points into kTemporalSource in the same way, under the same rule.
const char* const kQz2dAdaptiveTemporalFragment = kTemporalSource.c_str();

}  // namespace tolmo
