/*
 * Gives the tests two views of the native-raster program. draw_native_raster sets GL state and
 * uniforms, uploads vertices to the backend's vertex storage buffer and draws into the resolve
 * framebuffer. shade_reference recomputes on the CPU the colour and aux values the fragment stage
 * should give at one window position. Both read the configuration, through
 * set_native_raster_uniforms and raster_uniforms, which compute the same values and so must change
 * together. shade_reference fits each varying as a Plane through the three window positions from
 * window_position, and uses the plane's coefficients both as the value and as the screen
 * derivatives.
 */
#pragma once

// The draw set-up of the native-raster program as the tests use it, and a CPU port of its fragment
// stage for flat triangles of constant depth, whose varyings are affine in window space so that
// their screen derivatives are the plane gradients.

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "native3d/gl/gl_test_support.hpp"
#include "native3d/gl/post_process_reference.hpp"
#include "native3d/geometry/native_raster_records.hpp"

namespace tolmo::gltest {

// The uniform values of the native-raster program for a configuration.
inline void set_native_raster_uniforms(Native3dOpenGlBackend::Impl& impl, const Native3dNativeRenderConfig& config,
                                       float horizontal_ndc_scale) {
    const auto& gl = impl.gl;
    const auto& u = impl.uniforms.native_raster;
    // on enables every class in allowed; custom keeps only the selected classes that allowed also
    // holds; any other mode gives 0. Example: custom with selected 0x01 and allowed 0x13 gives
    // 0x01, while on gives 0x13.
    auto targets = [](Native3dEnhancementMode mode, std::uint32_t selected, std::uint32_t allowed) -> std::uint32_t {
        if (mode == Native3dEnhancementMode::on) return allowed;
        if (mode == Native3dEnhancementMode::custom) return selected & allowed;
        return 0;
    };
    gl.glUseProgram(impl.programs.native_raster);
    gl.glUniform1f(u.horizontal_ndc_scale, horizontal_ndc_scale);
    // Jitter is zero so vertex positions are not shifted and agree with the CPU window_position.
    gl.glUniform2f(u.aa_jitter_ndc, 0.0f, 0.0f);
    // The enable flags are 1 for both on and custom; which surfaces receive an effect is decided
    // by the target masks below.
    gl.glUniform1i(u.enhanced_lighting, config.enhanced_lighting != Native3dEnhancementMode::off ? 1 : 0);
    gl.glUniform1i(u.environment_reflections, config.environment_reflections != Native3dEnhancementMode::off ? 1 : 0);
    gl.glUniform1i(u.surface_microdetail, config.surface_microdetail);
    gl.glUniform1ui(u.enhanced_lighting_targets,
                    targets(config.enhanced_lighting, config.enhanced_lighting_targets, 0x3F));
    gl.glUniform1ui(u.environment_reflection_targets,
                    targets(config.environment_reflections, config.environment_reflection_targets, 0x13));
    gl.glUniform1ui(u.dynamic_shadow_targets, targets(config.dynamic_shadows, config.dynamic_shadow_targets, 0x13));
    // Either of the two settings turns the single smooth_geometry uniform on.
    gl.glUniform1i(u.smooth_geometry, config.smooth_geometry != Native3dSmoothGeometryMode::off ||
                                              config.curved_surfaces != Native3dCurvedSurfacesMode::off
                                          ? 1
                                          : 0);
}

// One glDrawArrays call; first and count index the vertex vector passed to draw_native_raster, so
// concatenated primitives need offsets.
struct RasterDraw {
    GLenum mode;
    GLint first;
    GLsizei count;
};

// Clears the resolve framebuffer and draws the vertices with depth testing (nearer wins).
inline void draw_native_raster(Native3dOpenGlBackend::Impl& impl, const Native3dNativeRenderConfig& config,
                               const std::vector<NativeRasterVertex>& vertices, const std::vector<RasterDraw>& draws,
                               float horizontal_ndc_scale = 1.0f) {
    const auto& gl = impl.gl;
    // Called before binding so the resolve framebuffer exists at the config's size.
    impl.ensure_target(config);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, impl.resolve_framebuffer);
    // Both colour attachments are enabled, so each fragment writes the two outputs that
    // RasterShade models as color and aux.
    const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    gl.glDrawBuffers(2, buffers);
    gl.glViewport(0, 0, static_cast<GLsizei>(config.width), static_cast<GLsizei>(config.height));
    // Every piece of state is set here, so blending, masks or a depth function left by earlier
    // draws cannot leak in. GL_LESS with clear depth 1.0 means the nearer fragment wins, and on
    // equal depth the one drawn first stays.
    gl.glDisable(GL_BLEND);
    gl.glEnable(GL_DEPTH_TEST);
    gl.glDepthFunc(GL_LESS);
    gl.glDepthMask(GL_TRUE);
    gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // Clearing to zero leaves alpha 0 wherever nothing is drawn, which the tests use as the
    // coverage test, and leaves aux class 0.
    gl.glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    gl.glClearDepth(1.0);
    gl.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    set_native_raster_uniforms(impl, config, horizontal_ndc_scale);
    // Vertices reach the shader through a storage buffer at binding 0, re-uploaded on every call.
    const std::uint32_t buffer = impl.storage_buffers[kGlVertexBuffer];
    impl.upload(buffer, vertices.data(), vertices.size() * sizeof(NativeRasterVertex));
    gl.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
    // A vertex array object must be bound to draw in a core profile, even though the vertices come
    // from the storage buffer.
    gl.glBindVertexArray(impl.vertex_array);
    for (const RasterDraw& d : draws) gl.glDrawArrays(d.mode, d.first, d.count);
    gl.glDisable(GL_DEPTH_TEST);
    // glFinish makes the draws complete before the caller reads back, and the default framebuffer
    // is bound again.
    gl.glFinish();
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// A vertex placed at game screen position (sx, sy), y down, without sub-pixel projection.
inline NativeRasterVertex screen_vertex(float sx, float sy, float depth, std::uint32_t rgba) {
    // Positions are measured from centre (160, 112) with y up. Example: sx 150, sy 100 give
    // projected (-10, 12). normal_z -1 makes the flat normal face the viewer; other fields keep
    // their defaults.
    NativeRasterVertex v;
    v.screen_center_x = 160;
    v.screen_center_y = 112;
    v.projected_x = sx - 160.0f;
    v.projected_y = 112.0f - sy;
    v.use_subpixel = 0;
    v.depth_ndc = depth;
    v.rgba = rgba;
    v.normal_z = -1.0f;
    v.smooth_normal_z = -1.0f;
    return v;
}

// GLSL-like vector for the CPU port; operator* on two V3 multiplies per component, as vec3 * vec3
// does.
struct V3 {
    float x = 0, y = 0, z = 0;
};
inline V3 operator+(V3 a, V3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline V3 operator-(V3 a, V3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline V3 operator*(V3 a, float s) {
    return {a.x * s, a.y * s, a.z * s};
}
inline V3 operator*(V3 a, V3 b) {
    return {a.x * b.x, a.y * b.y, a.z * b.z};
}
inline V3 operator/(V3 a, float s) {
    return {a.x / s, a.y / s, a.z / s};
}
inline float dot(V3 a, V3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline V3 normalize(V3 a) {
    return a / std::sqrt(dot(a, a));
}
inline V3 mix3(V3 a, V3 b, float t) {
    return {mixf(a.x, b.x, t), mixf(a.y, b.y, t), mixf(a.z, b.z, t)};
}
inline V3 clamp01(V3 a) {
    return {std::clamp(a.x, 0.0f, 1.0f), std::clamp(a.y, 0.0f, 1.0f), std::clamp(a.z, 0.0f, 1.0f)};
}
// Like GLSL faceforward: keeps n when nref points against i, and otherwise negates it.
inline V3 faceforward(V3 n, V3 i, V3 nref) {
    return dot(nref, i) < 0.0f ? n : n * -1.0f;
}

// Window position (y up, pixels) of a vertex with use_subpixel 0.
inline std::array<double, 2> window_position(const NativeRasterVertex& v, std::uint32_t width, std::uint32_t height,
                                             float horizontal_ndc_scale = 1.0f) {
    // NDC is computed in float, as the vertex stage does, and then widened. Example at 320 x 224:
    // projected (-10, 12) gives game (150, 100), NDC (-0.0625, about 0.1071) and window (150,
    // 124); y flips because window rows count up from the bottom.
    const double sx = double(v.projected_x) + v.screen_center_x;
    const double sy = v.screen_center_y - double(v.projected_y);
    const float nx = float((sx / 320.0) * 2.0 - 1.0) * horizontal_ndc_scale;
    const float ny = float(1.0 - (sy / 224.0) * 2.0);
    return {(double(nx) + 1.0) * 0.5 * width, (double(ny) + 1.0) * 0.5 * height};
}

// An attribute that is affine in window space over a triangle: value and gradients.
struct Plane {
    double a = 0, bx = 0, by = 0;  // f(x, y) = a + bx * x + by * y
    float at(double x, double y) const { return static_cast<float>(a + bx * x + by * y); }
};
// Solves for the gradients by Cramer's rule on edge vectors from p[0], then backs out a. The three
// points must not be collinear, or det is zero. Example: points (0,0), (1,0) and (0,1) with values
// 2, 5 and 3 give bx 3, by 1 and a 2.
inline Plane plane_through(const std::array<std::array<double, 2>, 3>& p, const std::array<double, 3>& f) {
    const double x1 = p[1][0] - p[0][0], y1 = p[1][1] - p[0][1];
    const double x2 = p[2][0] - p[0][0], y2 = p[2][1] - p[0][1];
    const double f1 = f[1] - f[0], f2 = f[2] - f[0];
    const double det = x1 * y2 - x2 * y1;
    Plane plane;
    plane.bx = (f1 * y2 - f2 * y1) / det;
    plane.by = (x1 * f2 - x2 * f1) / det;
    plane.a = f[0] - plane.bx * p[0][0] - plane.by * p[0][1];
    return plane;
}

// The values set_native_raster_uniforms sends, kept in the types the CPU port reads.
struct RasterUniforms {
    int enhanced_lighting = 0;
    int environment_reflections = 0;
    int surface_microdetail = 0;
    std::uint32_t lighting_targets = 0;
    std::uint32_t reflection_targets = 0;
    std::uint32_t shadow_targets = 0;
    int smooth_geometry = 0;
};

// Must compute exactly what set_native_raster_uniforms sends, or the CPU and GPU results drift
// apart.
inline RasterUniforms raster_uniforms(const Native3dNativeRenderConfig& config) {
    auto targets = [](Native3dEnhancementMode mode, std::uint32_t selected, std::uint32_t allowed) -> std::uint32_t {
        if (mode == Native3dEnhancementMode::on) return allowed;
        if (mode == Native3dEnhancementMode::custom) return selected & allowed;
        return 0;
    };
    RasterUniforms u;
    u.enhanced_lighting = config.enhanced_lighting != Native3dEnhancementMode::off;
    u.environment_reflections = config.environment_reflections != Native3dEnhancementMode::off;
    u.surface_microdetail = config.surface_microdetail;
    u.lighting_targets = targets(config.enhanced_lighting, config.enhanced_lighting_targets, 0x3F);
    u.reflection_targets = targets(config.environment_reflections, config.environment_reflection_targets, 0x13);
    u.shadow_targets = targets(config.dynamic_shadows, config.dynamic_shadow_targets, 0x13);
    u.smooth_geometry = config.smooth_geometry != Native3dSmoothGeometryMode::off ||
                        config.curved_surfaces != Native3dCurvedSurfacesMode::off;
    return u;
}

// The fragment stage at window position (x, y) of a flat, constant-depth triangle.
struct RasterShade {
    Vec4 color;
    Vec4 aux;
};
// Only tri[0]'s depth is read, so all three vertices must share it. Flat attributes come from
// tri[2]. The colour returned has not yet been rounded to 8 bits.
inline RasterShade shade_reference(const std::array<NativeRasterVertex, 3>& tri, std::uint32_t width,
                                   std::uint32_t height, const RasterUniforms& u, double x, double y) {
    std::array<std::array<double, 2>, 3> p{};
    for (int i = 0; i < 3; ++i) p[i] = window_position(tri[i], width, height);
    auto plane = [&](auto get) {
        return plane_through(p, {double(get(tri[0])), double(get(tri[1])), double(get(tri[2]))});
    };
    const float depth = tri[0].depth_ndc;
    // A per-triangle constant from depth, floored at 1e-9 so the divisions by zi below stay
    // finite. The tests build detail values with the same expression.
    const float zi = std::max((1.0f - depth) / 57344.0f, 1.0e-9f);
    // uv = detail / z'; P = (view * z') / z': affine, with gradients divided by z'.
    const Plane pu = plane([](const NativeRasterVertex& v) { return v.detail_u_over_z; });
    const Plane pv = plane([](const NativeRasterVertex& v) { return v.detail_v_over_z; });
    // View x and y are scaled by zi so that, like the detail coordinates, they fit an affine
    // plane. Dividing a value or gradient by zi restores view units.
    const Plane px = plane([&](const NativeRasterVertex& v) { return float(v.view_x) * zi; });
    const Plane py = plane([&](const NativeRasterVertex& v) { return float(v.view_y) * zi; });
    const Plane snx = plane([](const NativeRasterVertex& v) { return v.smooth_normal_x; });
    const Plane sny = plane([](const NativeRasterVertex& v) { return v.smooth_normal_y; });
    const Plane snz = plane([](const NativeRasterVertex& v) { return v.smooth_normal_z; });

    const std::uint32_t rgba = tri[2].rgba;  // flat: the provoking (last) vertex
    const std::uint32_t flags = tri[2].effect_flags;
    // Byte 0 is red and byte 3 is alpha. Example: 0xFF4080B0 gives red 0xB0, green 0x80, blue 0x40
    // and alpha 0xFF.
    const Vec4 vcol{float(rgba & 0xFF) / 255.0f, float((rgba >> 8) & 0xFF) / 255.0f,
                    float((rgba >> 16) & 0xFF) / 255.0f, float(rgba >> 24) / 255.0f};
    // Fixed light and view directions; a comparison with the GPU holds only while they equal the
    // program's own.
    const V3 L = normalize({-0.38f, 0.72f, 0.58f});
    const V3 V{0.0f, 0.0f, -1.0f};
    V3 col{vcol[0], vcol[1], vcol[2]};
    const V3 F = normalize({tri[2].normal_x, tri[2].normal_y, tri[2].normal_z});
    // With smooth geometry, the interpolated smooth normal is turned to the viewer's side as
    // judged by the flat normal. Without it, the flat normal itself is turned to face the viewer.
    // Example: normal (0.45, -0.80, 0.40) has positive z, so Fo is its negation.
    const V3 n = u.smooth_geometry != 0 ? normalize({snx.at(x, y), sny.at(x, y), snz.at(x, y)}) : F;
    const V3 Fo = faceforward(F, V * -1.0f, F);
    V3 N = u.smooth_geometry != 0 ? faceforward(n, V * -1.0f, F) : Fo;

    // Flag bit 0 marks lightable and bit 1 vehicle. Bits 2-3 select the material, and bits 8 and
    // up are the class tested against each target mask.
    const bool lightable = (flags & 1u) != 0, vehicle = (flags & 2u) != 0;
    const std::uint32_t target = flags >> 8;
    const bool lighting_target = (target & u.lighting_targets) != 0;
    const bool reflection_target = (target & u.reflection_targets) != 0;
    const bool shadow_target = (target & u.shadow_targets) != 0;
    const std::uint32_t material = (flags >> 2) & 3u;
    const V3 N0 = N;
    float mu = 0.0f, roughness = 1.0f;

    // Microdetail needs both a nonzero level and a nonzero material; otherwise mu stays 0 and the
    // microdetail specular below is skipped too.
    if (u.surface_microdetail != 0 && material != 0) {
        const int level = u.surface_microdetail;
        // Level 1 and level 2 each have their own frequency and strength; any higher level takes
        // the third pair.
        const float frequency = level == 1 ? 0.0045f : (level == 2 ? 0.0075f : 0.0120f);
        const float s = level == 1 ? 0.65f : (level == 2 ? 1.0f : 1.40f);
        // Dividing the planes by zi recovers detail coordinates, and the gradients divided the
        // same way give their per-pixel change.
        const float uvx = pu.at(x, y) / zi, uvy = pv.at(x, y) / zi;
        const float ppx = uvx * frequency, ppy = uvy * frequency;
        const float dpdx_x = float(pu.bx) / zi * frequency, dpdx_y = float(pv.bx) / zi * frequency;
        const float dpdy_x = float(pu.by) / zi * frequency, dpdy_y = float(pv.by) / zi * frequency;
        // How far the pattern phase moves per pixel; mu fades from 1 below 0.45 to 0 above 0.95.
        // Example: level 2 with 80 detail units per pixel gives a footprint of about 0.63, t about
        // 0.35, and mu about 0.71.
        const float footprint = std::max(std::hypot(dpdx_x, dpdx_y), std::hypot(dpdy_x, dpdy_y));
        mu = 1.0f - smoothstep(0.45f, 0.95f, footprint);
        if (mu > 0.0f) {
            // Three sine waves with fixed directions, phases and weights. The slopes are the
            // analytic derivatives of wave with respect to the pattern position.
            const float w[3][2] = {{1.00f, 0.71f}, {-0.83f, 1.23f}, {0.37f, 1.91f}};
            const float phase[3] = {0.0f, 1.70f, 4.20f}, weight[3] = {0.50f, 0.32f, 0.18f};
            float slope_x = 0, slope_y = 0, wave = 0;
            for (int i = 0; i < 3; ++i) {
                const float phi = ppx * w[i][0] + ppy * w[i][1] + phase[i];
                slope_x += weight[i] * std::cos(phi) * w[i][0];
                slope_y += weight[i] * std::cos(phi) * w[i][1];
                wave += weight[i] * std::sin(phi);
            }
            // Maps the summed wave into [0,1], so 0.5 means no change in roughness or colour.
            const float q = 0.5f + 0.5f * std::clamp(wave, -1.0f, 1.0f);
            const float duvdx_x = float(pu.bx) / zi, duvdx_y = float(pv.bx) / zi;
            const float duvdy_x = float(pu.by) / zi, duvdy_y = float(pv.by) / zi;
            // A determinant near zero means the detail coordinates give no usable tangent frame,
            // so the normal is left unperturbed.
            const float det = duvdx_x * duvdy_y - duvdx_y * duvdy_x;
            if (std::abs(det) > 1.0e-8f) {
                const V3 dPdx{float(px.bx) / zi, float(py.bx) / zi, 0.0f};
                const V3 dPdy{float(px.by) / zi, float(py.by) / zi, 0.0f};
                V3 T = (dPdx * duvdy_y - dPdy * duvdx_y) / det;
                V3 B = (dPdx * -duvdy_x + dPdy * duvdx_x) / det;
                // Removes each vector's part along N, so the perturbation tilts N and does not
                // just lengthen it.
                T = normalize(T - N * dot(N, T));
                B = normalize(B - N * dot(N, B));
                const float strength = material == 1 ? 0.12f : (material == 2 ? 0.16f : 0.070f);
                N = normalize(N + (T * slope_x + B * slope_y) * (strength * s * mu));
                // The bumped normal is turned back to the viewer's side of the face.
                N = faceforward(N, V * -1.0f, Fo);
            }
            const float base = material == 1 ? 0.82f : (material == 2 ? 0.96f : 0.70f);
            roughness = std::clamp(base + (q - 0.5f) * 0.12f * s, 0.55f, 0.99f);
            const float variation = material == 1 ? 0.040f : (material == 2 ? 0.050f : 0.030f);
            col = col * (1.0f + (q - 0.5f) * 2.0f * variation * s * mu);
            // When enhanced lighting does not apply, microdetail still shows by scaling colour
            // with the change in N.L caused by the bump.
            if (u.enhanced_lighting == 0 || !lightable)
                col = col * (1.0f + (std::max(dot(N, L), 0.0f) - std::max(dot(N0, L), 0.0f)) * 0.32f);
        }
    }
    // Hemisphere ambient blended by how far N points up, plus a diffuse term; vehicles also get a
    // fixed-exponent highlight.
    if (u.enhanced_lighting != 0 && lightable && lighting_target) {
        const float sky = std::clamp(N.y * 0.5f + 0.5f, 0.0f, 1.0f);
        const V3 hemisphere = mix3({0.80f, 0.80f, 0.78f}, {0.92f, 0.95f, 1.00f}, sky);
        const float ndl = std::max(dot(N, L), 0.0f);
        col = col * (hemisphere + V3{1.00f, 0.97f, 0.92f} * (0.22f * ndl));
        if (vehicle) {
            const V3 H = normalize(L + V);
            col = col + V3{0.20f, 0.20f, 0.19f} * (std::pow(std::max(dot(N, H), 0.0f), 24.0f) * ndl);
        }
    }
    // A microdetail highlight whose sharpness and strength fall as roughness rises; material 2
    // gets none.
    if (mu > 0.0f && material != 2) {
        const V3 H = normalize(L + V);
        col = col + V3{0.88f, 0.93f, 1.00f} * (std::pow(std::max(dot(N, H), 0.0f), mixf(34.0f, 8.0f, roughness)) *
                                               std::max(dot(N, L), 0.0f) * (1.0f - roughness) * 0.10f * mu);
    }
    // Fresnel-weighted sky colour, applied only to vehicles whose class is in the reflection mask.
    if (u.environment_reflections != 0 && vehicle && reflection_target) {
        const float sky = std::clamp(N.y * 0.5f + 0.5f, 0.0f, 1.0f);
        const V3 environment = mix3({0.30f, 0.31f, 0.33f}, {0.52f, 0.66f, 0.82f}, sky);
        const float fresnel = 0.03f + 0.22f * std::pow(1.0f - std::clamp(dot(N, V), 0.0f, 1.0f), 5.0f);
        col = col + environment * fresnel;
    }
    col = clamp01(col);
    // Example: a lightable vehicle in shadow_targets gives 1.0 and one outside gives 0.70. A lit
    // non-vehicle gives 0.5, and anything not lightable gives 0.25, vehicle or not.
    const float surface_class = !lightable ? 0.25f : (!vehicle ? 0.5f : (shadow_target ? 1.0f : 0.70f));
    // Maps NDC depth to [0,1]; aux z is its complement, so depth 0.25 gives window depth 0.625 and
    // aux 0.375. Aux x and y map the flat normal into [0,1].
    const float window_depth = (depth + 1.0f) * 0.5f;
    return {{col.x, col.y, col.z, vcol[3]},
            {std::clamp(F.x * 0.5f + 0.5f, 0.0f, 1.0f), std::clamp(F.y * 0.5f + 0.5f, 0.0f, 1.0f),
             std::max(1.0f - window_depth, 0.0f), surface_class}};
}

}  // namespace tolmo::gltest
