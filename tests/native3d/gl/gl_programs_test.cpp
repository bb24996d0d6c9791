#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native3d/gl/gl_test_support.hpp"

namespace tolmo {
namespace {

GLint program_status(const GlApi& gl, std::uint32_t program, GLenum what) {
    GLint value = 0;
    gl.glGetProgramiv(program, what, &value);
    return value;
}

TEST(GlPrograms, EveryProgramBuildsAndLinks) {
    Native3dOpenGlBackend backend;
    auto& impl = backend.impl();
    auto config = gltest::target_config(32, 32);
    config.temporal_stability = 1;
    impl.ensure_target(config);
    impl.ensure_temporal_stability_targets(config);

    const auto& p = impl.programs;
    struct Case {
        const char* label;
        std::uint32_t program;
        GLint shaders;
    };
    const Case cases[] = {
        {"span", p.span, 1},
        {"physical-write", p.physical_write, 1},
        {"projection", p.projection, 1},
        {"native-raster", p.native_raster, 2},
        {"fxaa", p.fxaa, 2},
        {"smaa-edge", p.smaa_edge, 2},
        {"smaa-blend", p.smaa_blend, 2},
        {"gtao", p.gtao, 2},
        {"distant-temporal-stability", p.distant_temporal_stability, 2},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.program, 0u) << c.label;
        EXPECT_EQ(program_status(impl.gl, c.program, GL_LINK_STATUS), GL_TRUE) << c.label;
        EXPECT_EQ(program_status(impl.gl, c.program, GL_ATTACHED_SHADERS), c.shaders) << c.label;
    }
}

TEST(GlPrograms, EveryLookedUpUniformExists) {
    Native3dOpenGlBackend backend;
    auto& impl = backend.impl();
    auto config = gltest::target_config(16, 16);
    config.temporal_stability = 2;
    impl.ensure_target(config);
    impl.ensure_temporal_stability_targets(config);
    const auto& u = impl.uniforms;
    const std::vector<std::pair<const char*, std::int32_t>> locations = {
        {"uHorizontalNdcScale", u.native_raster.horizontal_ndc_scale},
        {"uAaJitterNdc", u.native_raster.aa_jitter_ndc},
        {"uEnhancedLighting", u.native_raster.enhanced_lighting},
        {"uEnvironmentReflections", u.native_raster.environment_reflections},
        {"uSurfaceMicrodetail", u.native_raster.surface_microdetail},
        {"uEnhancedLightingTargets", u.native_raster.enhanced_lighting_targets},
        {"uEnvironmentReflectionTargets", u.native_raster.environment_reflection_targets},
        {"uDynamicShadowTargets", u.native_raster.dynamic_shadow_targets},
        {"uSmoothGeometry", u.native_raster.smooth_geometry},
        {"smaa-edge uSource", u.smaa_edge.source},
        {"smaa-edge uTexelSize", u.smaa_edge.texel_size},
        {"smaa-blend uSource", u.smaa_blend.source},
        {"smaa-blend uEdges", u.smaa_blend.edges},
        {"smaa-blend uTexelSize", u.smaa_blend.texel_size},
        {"fxaa uSource", u.fxaa.source},
        {"fxaa uTexelSize", u.fxaa.texel_size},
        {"uAux", u.gtao.aux},
        {"uHistory", u.gtao.history},
        {"uAuxTexelSize", u.gtao.aux_texel_size},
        {"uQuality", u.gtao.quality},
        {"uUseHistory", u.gtao.use_history},
        {"span uCount", u.span_count},
        {"projection uCount", u.projection_count},
        {"uCurrent", u.temporal.current},
        {"uCurrentAux", u.temporal.current_aux},
        {"uHistoryColor", u.temporal.history_color},
        {"uHistoryMeta", u.temporal.history_meta},
        {"temporal uTexelSize", u.temporal.texel_size},
        {"uMode", u.temporal.mode},
        {"uHistoryReady", u.temporal.history_ready},
    };
    for (const auto& [name, location] : locations) EXPECT_GE(location, 0) << name;
}

}  // namespace
}  // namespace tolmo
