/*
 * Checks that every shader program the backend builds links with its expected number of attached
 * shaders, and that every uniform location it looked up is live. Some programs are built only when
 * needed, so both tests first build the targets, the temporal stability targets and one filtered
 * 2D frame. Uniforms are checked through the locations the backend stored: glGetUniformLocation
 * returns -1 for a name that is missing or was optimised away, so any negative value marks a
 * uniform the shader no longer uses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/gl/gl_test_support.hpp"

namespace tolmo {
namespace {

// One frame of the 2D filter on a flat 4:3 picture, which builds its four programs.
void render_one_filtered_frame(Native3dOpenGlBackend::Impl& impl) {
    // Gives a 320x224 safe area and fills both uploads with 320 * 224 * 4 = 286720 zero bytes, one
    // per RGBA channel.
    NativePresentationLayout layout;
    layout.safe_width = 320;
    layout.safe_height = 224;
    impl.background_upload.assign(std::size_t{320} * 224 * 4, 0);
    impl.retail_upload.assign(std::size_t{320} * 224 * 4, 0);
    // This call is what builds the four 2D filter programs that the tests below expect to be
    // non-zero.
    impl.render_temporal_2d(layout, 320, false, false);
}

// Returns 0 if the query leaves the value untouched.
GLint program_status(const GlApi& gl, std::uint32_t program, GLenum what) {
    GLint value = 0;
    gl.glGetProgramiv(program, what, &value);
    return value;
}

// The programs differ in attached shader count. Span, physical-write, projection and the MMPX2
// prepass carry one shader, and all the others carry two.
TEST(GlPrograms, EveryProgramBuildsAndLinks) {
    Native3dOpenGlBackend backend;
    auto& impl = backend.impl();
    auto config = gltest::target_config(32, 32);
    // Temporal stability must be non-zero for ensure_temporal_stability_targets to have a program
    // to check.
    config.temporal_stability = 1;
    impl.ensure_target(config);
    impl.ensure_temporal_stability_targets(config);
    render_one_filtered_frame(impl);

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
        {"direct-composite", p.direct_composite, 2},
        {"fxaa", p.fxaa, 2},
        {"smaa-edge", p.smaa_edge, 2},
        {"smaa-blend", p.smaa_blend, 2},
        {"gtao", p.gtao, 2},
        {"frontend-overlay", p.frontend_overlay, 2},
        {"distant-temporal-stability", p.distant_temporal_stability, 2},
        {"2D adaptive temporal", p.adaptive_temporal_2d, 2},
        {"2D native classifier", p.native_classifier_2d, 2},
        {"2D exact MMPX2 compute prepass", p.mmpx_prepass_2d, 1},
        {"2D continuous reconstruction prepass", p.continuous_prepass_2d, 2},
    };
    for (const Case& c : cases) {
        // A zero name means the program was never built, so the link and shader checks after it
        // would be meaningless.
        ASSERT_NE(c.program, 0u) << c.label;
        EXPECT_EQ(program_status(impl.gl, c.program, GL_LINK_STATUS), GL_TRUE) << c.label;
        EXPECT_EQ(program_status(impl.gl, c.program, GL_ATTACHED_SHADERS), c.shaders) << c.label;
    }
}

TEST(GlPrograms, EveryLookedUpUniformExists) {
    Native3dOpenGlBackend backend;
    auto& impl = backend.impl();
    auto config = gltest::target_config(16, 16);
    // This test uses stability level 2, the next test's setup differs from the first only in this
    // value and the target size.
    config.temporal_stability = 2;
    impl.ensure_target(config);
    impl.ensure_temporal_stability_targets(config);
    render_one_filtered_frame(impl);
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
        {"uNative", u.direct_composite.native},
        {"uRetail", u.direct_composite.retail},
        {"uBackground", u.direct_composite.background},
        {"uFiltered2D", u.direct_composite.filtered_2d},
        {"uFilteredForeground", u.direct_composite.filtered_foreground},
        {"uNativeAux", u.direct_composite.native_aux},
        {"uGtao", u.direct_composite.gtao},
        {"uAoPreset", u.direct_composite.ao_preset},
        {"uGtaoTexelSize", u.direct_composite.gtao_texel_size},
        {"composite uTexelSize", u.direct_composite.texel_size},
        {"uDynamicShadows", u.direct_composite.dynamic_shadows},
        {"uAmbientOcclusion", u.direct_composite.ambient_occlusion},
        {"uFiltered2DActive", u.direct_composite.filtered_2d_active},
        {"uRetailBlackout", u.direct_composite.retail_blackout},
        {"uPure2D", u.direct_composite.pure_2d},
        {"uWideOpaqueBand", u.direct_composite.wide_opaque_band},
        {"uWideOpaqueBandY0", u.direct_composite.wide_opaque_band_y0},
        {"uWideOpaqueBandY1", u.direct_composite.wide_opaque_band_y1},
        {"uWideFullscreenBackdrop", u.direct_composite.wide_fullscreen_backdrop},
        {"uViewport", u.direct_composite.viewport},
        {"uSafeViewport", u.direct_composite.safe_viewport},
        {"uWidescreen", u.direct_composite.widescreen},
        {"uWideHud", u.direct_composite.wide_hud},
        {"uBackgroundOriginX", u.direct_composite.background_origin_x},
        {"uBackgroundWidth", u.direct_composite.background_width},
        {"uOverlay", u.frontend_overlay.overlay},
        {"uRect", u.frontend_overlay.rect},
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
    // A negative location here means the backend would set a uniform the linked program no longer
    // has.
    for (const auto& [name, location] : locations) EXPECT_GE(location, 0) << name;

    // The 2D filter's programs: every sampler, size, flag and constant it sets is live (the temporal
    // pass binds the previous input too, but reads motion only through the classifier's features).
    const auto& l = impl.filter2d.locations;
    std::vector<std::pair<std::string, std::int32_t>> filter = {
        {"mmpx uInput", l.mmpx_input},
        {"continuous uInput", l.continuous_input},
        {"classifier uCurrent2D", l.classifier_current},
        {"classifier uPrevious2D", l.classifier_previous},
        {"classifier uPrevHistory", l.classifier_history},
        {"classifier uSourceSize", l.classifier_source_size},
        {"classifier uTemporalReady", l.classifier_ready},
        {"temporal uCurrent2D", l.temporal_current},
        {"temporal uPrevHistory", l.temporal_history},
        {"uStructural4", l.temporal_structural},
        {"uContinuousNative", l.temporal_continuous},
        {"temporal uSourceSize", l.temporal_source_size},
        {"temporal uTemporalReady", l.temporal_ready},
        {"uStaticGraphicBackgroundEnable", l.temporal_static_graphic},
    };
    // The temporal pass reads four classifier outputs, named uClassifier0 to uClassifier3.
    for (std::size_t i = 0; i < 4; ++i)
        filter.emplace_back("uClassifier" + std::to_string(i), l.temporal_classifier[i]);
    // These names come from the shared constant tables, so adding a constant to a table adds it to
    // this check too.
    for (std::size_t i = 0; i < kQz2dContinuousConstants.size(); ++i)
        filter.emplace_back(std::string("continuous ") + kQz2dContinuousConstants[i].name, l.continuous_constants[i]);
    for (std::size_t i = 0; i < kQz2dClassifierRates.size(); ++i)
        filter.emplace_back(std::string("classifier ") + kQz2dClassifierRates[i], l.classifier_constants[i]);
    for (std::size_t i = 0; i < kQz2dTemporalConstants.size(); ++i)
        filter.emplace_back(std::string("temporal ") + kQz2dTemporalConstants[i].name, l.temporal_constants[i]);
    // A prefix such as continuous or temporal names the program, so a failure points at the shader
    // that dropped the uniform.
    for (const auto& [name, location] : filter) EXPECT_GE(location, 0) << name;
}

}  // namespace
}  // namespace tolmo
