#include "native3d/gl_shader_sources.hpp"

namespace tolmo {

// Pulls NativeRasterVertex records and reproduces the game's projection with 64-bit products, so a
// vertex lands where the game would draw it, with sub-pixel precision. Every vertex has w = 1, so the
// quantities that must follow perspective travel divided by the view depth.
const char* const kNativeVertexShader = R"GLSL(#version 430 core
#extension GL_ARB_gpu_shader_int64 : require
struct NativeVertex {
    int view_x;
    int view_y;
    int projection_scale;
    int center_x;
    int center_y;
    float projected_x;
    float projected_y;
    uint use_subpixel;
    int screen_center_x;
    int screen_center_y;
    uint rgba;
    float depth_ndc;
    float normal_x;
    float normal_y;
    float normal_z;
    float smooth_normal_x;
    float smooth_normal_y;
    float smooth_normal_z;
    uint effect_flags;
    float detail_u_over_z;
    float detail_v_over_z;
};
layout(std430, binding = 0) readonly buffer NativeVertices { NativeVertex vertices[]; };
uniform float uHorizontalNdcScale;
uniform vec2 uAaJitterNdc;
flat out vec4 vColor;
flat out vec3 vFaceNormal;
out vec3 vSmoothNormal;
flat out uint vEffectFlags;
out vec2 vDetailUvOverZ;
out float vInverseViewZ;
out vec3 vViewPositionOverZ;
void main() {
    NativeVertex v = vertices[gl_VertexID];
    int64_t px = int64_t(v.projection_scale) * int64_t(v.view_x);
    int64_t py = int64_t(v.projection_scale) * int64_t(v.view_y);
    double projected_x = v.use_subpixel != 0u ? double(px) / 4294967296.0 + double(v.center_x)
                                               : double(v.projected_x);
    double projected_y = v.use_subpixel != 0u ? double(py) / 4294967296.0 + double(v.center_y)
                                               : double(v.projected_y);
    double sx = projected_x + double(v.screen_center_x);
    double sy = double(v.screen_center_y) - projected_y;
    float nx = float((sx / 320.0) * 2.0 - 1.0) * uHorizontalNdcScale;
    float ny = float(1.0 - (sy / 224.0) * 2.0);
    gl_Position = vec4(nx + uAaJitterNdc.x, ny + uAaJitterNdc.y, v.depth_ndc, 1.0);
    vColor = unpackUnorm4x8(v.rgba);
    vFaceNormal = vec3(v.normal_x, v.normal_y, v.normal_z);
    vSmoothNormal = vec3(v.smooth_normal_x, v.smooth_normal_y, v.smooth_normal_z);
    vEffectFlags = v.effect_flags;
    vInverseViewZ = max((1.0 - v.depth_ndc) / 57344.0, 1.0e-9);
    vDetailUvOverZ = vec2(v.detail_u_over_z, v.detail_v_over_z);
    vViewPositionOverZ = vec3(float(v.view_x) * vInverseViewZ, float(v.view_y) * vInverseViewZ, 1.0);
}
)GLSL";

// Shades the flat game colour with the optional enhancements and writes the auxiliary output
// (encoded face normal, inverse depth, surface class) that the later passes read.
const char* const kNativeFragmentShader = R"GLSL(#version 430 core
const uint EFFECT_LIGHTABLE = 1u;
const uint EFFECT_VEHICLE = 2u;
const uint EFFECT_MICRODETAIL_SHIFT = 2u;
const uint EFFECT_TARGET_SHIFT = 8u;
flat in vec4 vColor;
flat in vec3 vFaceNormal;
in vec3 vSmoothNormal;
flat in uint vEffectFlags;
in vec2 vDetailUvOverZ;
in float vInverseViewZ;
in vec3 vViewPositionOverZ;
uniform int uEnhancedLighting;
uniform int uEnvironmentReflections;
uniform int uSurfaceMicrodetail;
uniform uint uEnhancedLightingTargets;
uniform uint uEnvironmentReflectionTargets;
uniform uint uDynamicShadowTargets;
uniform int uSmoothGeometry;
layout(location = 0) out vec4 outColor;
layout(location = 1) out vec4 outAux;
void main() {
    const vec3 L = normalize(vec3(-0.38, 0.72, 0.58));
    const vec3 V = vec3(0.0, 0.0, -1.0);
    vec3 col = vColor.rgb;
    vec3 F = normalize(vFaceNormal);
    vec3 n = uSmoothGeometry != 0 ? normalize(vSmoothNormal) : F;
    vec3 Fo = faceforward(F, -V, F);
    vec3 N = uSmoothGeometry != 0 ? faceforward(n, -V, F) : Fo;

    bool lightable = (vEffectFlags & EFFECT_LIGHTABLE) != 0u;
    bool vehicle = (vEffectFlags & EFFECT_VEHICLE) != 0u;
    uint target = vEffectFlags >> EFFECT_TARGET_SHIFT;
    bool lighting_target = (target & uEnhancedLightingTargets) != 0u;
    bool reflection_target = (target & uEnvironmentReflectionTargets) != 0u;
    bool shadow_target = (target & uDynamicShadowTargets) != 0u;
    uint material = (vEffectFlags >> EFFECT_MICRODETAIL_SHIFT) & 3u;

    vec3 N0 = N;
    float mu = 0.0;
    float roughness = 1.0;

    // Screen derivatives are taken outside any branch so that they are defined for every fragment.
    float zi = max(vInverseViewZ, 1.0e-9);
    vec2 uv = vDetailUvOverZ / zi;
    vec3 P = vViewPositionOverZ / zi;
    int level = uSurfaceMicrodetail;
    float frequency = level == 1 ? 0.0045 : (level == 2 ? 0.0075 : 0.0120);
    float mode_strength = level == 1 ? 0.65 : (level == 2 ? 1.0 : 1.40);
    vec2 p = uv * frequency;
    vec2 dpdx = dFdx(p);
    vec2 dpdy = dFdy(p);
    vec3 dPdx = dFdx(P);
    vec3 dPdy = dFdy(P);
    vec2 duvdx = dFdx(uv);
    vec2 duvdy = dFdy(uv);

    if (uSurfaceMicrodetail != 0 && material != 0u) {
        float footprint = max(length(dpdx), length(dpdy));
        mu = 1.0 - smoothstep(0.45, 0.95, footprint);
        if (mu > 0.0) {
            const vec2 w0 = vec2(1.00, 0.71);
            const vec2 w1 = vec2(-0.83, 1.23);
            const vec2 w2 = vec2(0.37, 1.91);
            float phi0 = dot(p, w0);
            float phi1 = dot(p, w1) + 1.70;
            float phi2 = dot(p, w2) + 4.20;
            vec2 slope = 0.50 * cos(phi0) * w0 + 0.32 * cos(phi1) * w1 + 0.18 * cos(phi2) * w2;
            float q = 0.5 + 0.5 * clamp(0.50 * sin(phi0) + 0.32 * sin(phi1) + 0.18 * sin(phi2), -1.0, 1.0);
            float det = duvdx.x * duvdy.y - duvdx.y * duvdy.x;
            if (abs(det) > 1.0e-8) {
                vec3 T = (dPdx * duvdy.y - dPdy * duvdx.y) / det;
                vec3 B = (-dPdx * duvdy.x + dPdy * duvdx.x) / det;
                T = normalize(T - N * dot(N, T));
                B = normalize(B - N * dot(N, B));
                float strength = material == 1u ? 0.12 : (material == 2u ? 0.16 : 0.070);
                N = normalize(N + (T * slope.x + B * slope.y) * strength * mode_strength * mu);
                N = faceforward(N, -V, Fo);
            }
            float base = material == 1u ? 0.82 : (material == 2u ? 0.96 : 0.70);
            roughness = clamp(base + (q - 0.5) * 0.12 * mode_strength, 0.55, 0.99);
            float variation = material == 1u ? 0.040 : (material == 2u ? 0.050 : 0.030);
            col *= 1.0 + (q - 0.5) * 2.0 * variation * mode_strength * mu;
            if (uEnhancedLighting == 0 || !lightable)
                col *= 1.0 + (max(dot(N, L), 0.0) - max(dot(N0, L), 0.0)) * 0.32;
        }
    }

    if (uEnhancedLighting != 0 && lightable && lighting_target) {
        float sky = clamp(N.y * 0.5 + 0.5, 0.0, 1.0);
        vec3 hemisphere = mix(vec3(0.80, 0.80, 0.78), vec3(0.92, 0.95, 1.00), sky);
        float ndl = max(dot(N, L), 0.0);
        col *= hemisphere + vec3(1.00, 0.97, 0.92) * 0.22 * ndl;
        if (vehicle) {
            vec3 H = normalize(L + V);
            col += vec3(0.20, 0.20, 0.19) * pow(max(dot(N, H), 0.0), 24.0) * ndl;
        }
    }

    if (mu > 0.0 && material != 2u) {
        vec3 H = normalize(L + V);
        col += vec3(0.88, 0.93, 1.00) * pow(max(dot(N, H), 0.0), mix(34.0, 8.0, roughness)) *
               max(dot(N, L), 0.0) * (1.0 - roughness) * 0.10 * mu;
    }

    if (uEnvironmentReflections != 0 && vehicle && reflection_target) {
        float sky = clamp(N.y * 0.5 + 0.5, 0.0, 1.0);
        vec3 environment = mix(vec3(0.30, 0.31, 0.33), vec3(0.52, 0.66, 0.82), sky);
        float fresnel = 0.03 + 0.22 * pow(1.0 - clamp(dot(N, V), 0.0, 1.0), 5.0);
        col += environment * fresnel;
    }

    outColor = vec4(clamp(col, 0.0, 1.0), vColor.a);
    float surface_class = !lightable ? 0.25 : (!vehicle ? 0.5 : (shadow_target ? 1.0 : 0.70));
    outAux = vec4(clamp(F.xy * 0.5 + 0.5, 0.0, 1.0), max(1.0 - gl_FragCoord.z, 0.0), surface_class);
}
)GLSL";

}  // namespace tolmo
