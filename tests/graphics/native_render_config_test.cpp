/*
 * Checks the render configuration helpers by their outputs. native_direct_effects_signature must
 * change with each of 28 effect values and with no other field, and must equal an FNV-1a 64 fold
 * of those values in a fixed order. fit_aspect must centre the largest rectangle of a given ratio
 * inside a target. The default records, the byte digest and the captured-frame builder must give
 * the values asserted here. The signed edit table feeds two tests: each edit is applied alone to a
 * fresh default copy, while excluded edits are applied both singly and all together.
 */
#include "graphics/native_render_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tolmo {
namespace {

// A named change to a configuration; the name is streamed into each failing expectation, so the
// report says which field broke the signature.
struct Edit {
    const char* name;
    std::function<void(Native3dNativeRenderConfig&)> apply;
};

// The 28 values of the effects signature, each changed by the smallest step.
const std::vector<Edit>& signed_edits() {
    // Built once on first call and reused by every caller. Every value differs from the default
    // checked in DefaultRecords, e.g. enhanced_lighting_targets 63 becomes 62, so no edit leaves
    // the record unchanged.
    static const std::vector<Edit> edits = {
        {"enhanced_lighting", [](auto& c) { c.enhanced_lighting = Native3dEnhancementMode::on; }},
        {"environment_reflections", [](auto& c) { c.environment_reflections = Native3dEnhancementMode::custom; }},
        {"dynamic_shadows", [](auto& c) { c.dynamic_shadows = Native3dEnhancementMode::on; }},
        {"ao_preset", [](auto& c) { c.ao_preset = 1; }},
        {"enhanced_lighting_targets", [](auto& c) { c.enhanced_lighting_targets = 62; }},
        {"environment_reflection_targets", [](auto& c) { c.environment_reflection_targets = 18; }},
        {"dynamic_shadow_targets", [](auto& c) { c.dynamic_shadow_targets = 18; }},
        {"smooth_geometry", [](auto& c) { c.smooth_geometry = Native3dSmoothGeometryMode::conservative; }},
        {"adaptive_tessellation", [](auto& c) { c.adaptive_tessellation = Native3dAdaptiveTessellationMode::custom; }},
        {"curved_surfaces", [](auto& c) { c.curved_surfaces = Native3dCurvedSurfacesMode::aggressive; }},
        {"subdivision_surface", [](auto& c) { c.subdivision_surface = Native3dSubdivisionSurfaceMode::balanced; }},
        {"surface_microdetail", [](auto& c) { c.surface_microdetail = 1; }},
        {"temporal_stability", [](auto& c) { c.temporal_stability = 3; }},
        {"smooth mask", [](auto& c) { c.smooth_geometry_detailed.target_mask = 0x1F; }},
        {"smooth strength", [](auto& c) { c.smooth_geometry_detailed.normal_strength_level = 9; }},
        {"smooth hard edge", [](auto& c) { c.smooth_geometry_detailed.hard_edge_level = 5; }},
        {"tessellation mask", [](auto& c) { c.adaptive_tessellation_detailed.target_mask = 1; }},
        {"tessellation activation", [](auto& c) { c.adaptive_tessellation_detailed.activation_level = 6; }},
        {"tessellation subdivision", [](auto& c) { c.adaptive_tessellation_detailed.subdivision_level = 3; }},
        {"curved mask", [](auto& c) { c.curved_surfaces_detailed.target_mask = 0x3F; }},
        {"curved strength", [](auto& c) { c.curved_surfaces_detailed.strength_level = 7; }},
        {"curved max curvature", [](auto& c) { c.curved_surfaces_detailed.max_curvature_level = 4; }},
        {"curved detail", [](auto& c) { c.curved_surfaces_detailed.detail_level = 2; }},
        {"subdivision mask", [](auto& c) { c.subdivision_surface_detailed.target_mask = 0x12; }},
        {"subdivision relaxation", [](auto& c) { c.subdivision_surface_detailed.relaxation_level = 8; }},
        {"subdivision hard edge", [](auto& c) { c.subdivision_surface_detailed.hard_edge_level = 1; }},
        {"subdivision max movement", [](auto& c) { c.subdivision_surface_detailed.max_movement_level = 5; }},
        {"subdivision detail", [](auto& c) { c.subdivision_surface_detailed.detail_level = 4; }},
    };
    return edits;
}

TEST(NativeRenderConfigTest, EffectsSignatureFollowsEachOfItsValues) {
    const Native3dNativeRenderConfig base;
    const std::uint64_t base_signature = native_direct_effects_signature(base);
    // Stops the test if an entry is added or dropped. The count is tied to the number of values
    // the signature hashes and to the 28-entry table in EffectsSignatureStepsWholeValues.
    ASSERT_EQ(signed_edits().size(), 28u);
    // Seeding the list with the base signature compares each new signature with the base and with
    // every earlier edit, so all 29 signatures must be pairwise distinct, not just different from
    // the default.
    std::vector<std::uint64_t> seen{base_signature};
    for (const Edit& edit : signed_edits()) {
        // A fresh copy per edit keeps the changes from piling up; each signature reflects exactly
        // one field off its default.
        Native3dNativeRenderConfig changed = base;
        edit.apply(changed);
        const std::uint64_t signature = native_direct_effects_signature(changed);
        EXPECT_NE(signature, base_signature) << edit.name;
        for (const std::uint64_t other : seen) {
            EXPECT_NE(signature, other) << edit.name;
        }
        seen.push_back(signature);
    }
}

TEST(NativeRenderConfigTest, EffectsSignatureIgnoresEverythingElse) {
    Native3dNativeRenderConfig base;
    // Two signed fields are moved off their defaults, so the expected signature is not the default
    // one and a signature that is constant for default effects cannot pass by chance.
    base.enhanced_lighting = Native3dEnhancementMode::custom;
    base.dynamic_shadow_targets = 3;
    const std::uint64_t expected = native_direct_effects_signature(base);
    Native3dPaintOrderDiagnostics* sink = reinterpret_cast<Native3dPaintOrderDiagnostics*>(&base);
    const std::vector<Edit> excluded = {
        {"width", [](auto& c) { c.width = 1920; }},
        {"height", [](auto& c) { c.height = 1080; }},
        {"aa_mode", [](auto& c) { c.aa_mode = Native3dAaMode::msaa_4x_smaa; }},
        {"msaa_samples", [](auto& c) { c.msaa_samples = 4; }},
        {"aspect", [](auto& c) { c.aspect = Native3dAspectMode::aspect_16_9; }},
        {"draw_distance_maximum", [](auto& c) { c.draw_distance_maximum = 1; }},
        {"draw_distance_balanced_or_detail", [](auto& c) { c.draw_distance_balanced_or_detail = 1; }},
        {"draw_distance_extended", [](auto& c) { c.draw_distance_extended = 1; }},
        {"debug_source_tint", [](auto& c) { c.debug_source_tint = 1; }},
        {"disable_exact_detail_fill_overlay", [](auto& c) { c.disable_exact_detail_fill_overlay = 1; }},
        {"paint_order_diagnostics", [sink](auto& c) { c.paint_order_diagnostics = sink; }},
        {"adaptive_2d_filter", [](auto& c) { c.adaptive_2d_filter = 0; }},
        {"pure_2d", [](auto& c) { c.pure_2d = 1; }},
    };
    // Collects every excluded edit at once, so the final check also catches fields that only
    // matter in combination.
    Native3dNativeRenderConfig all = base;
    for (const Edit& edit : excluded) {
        Native3dNativeRenderConfig changed = base;
        edit.apply(changed);
        // Each excluded field alone must leave the signature exactly as computed for base.
        EXPECT_EQ(native_direct_effects_signature(changed), expected) << edit.name;
        edit.apply(all);
    }
    EXPECT_EQ(native_direct_effects_signature(all), expected);
}

TEST(NativeRenderConfigTest, EffectsSignatureStepsWholeValues) {
    // One FNV-1a step per value, a u32 mask taken whole: computed here from the definition.
    const Native3dNativeRenderConfig c;
    // The 28 defaults in the same order as signed_edits, with each off mode entering as 0: three
    // enhancement modes and ao_preset, the target masks 63, 19, 19, four geometry modes,
    // surface_microdetail and temporal_stability, then the detailed groups {63,10,4}, {63,5,2},
    // {19,8,3,3} and {19,7,2,3,3}.
    const std::uint64_t values[] = {0,  0, 0,  0, 63, 19, 19, 0, 0, 0,  0, 0, 0, 63,
                                    10, 4, 63, 5, 2,  19, 8,  3, 3, 19, 7, 2, 3, 3};
    // FNV-1a 64 offset basis. Each value is XORed in whole and then multiplied by the FNV prime,
    // so a mask of 63 is one step rather than one step per byte.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const std::uint64_t v : values) {
        h = (h ^ v) * 0x100000001b3ull;
    }
    EXPECT_EQ(native_direct_effects_signature(c), h);
}

TEST(NativeRenderConfigTest, FitAspect) {
    struct Case {
        std::uint32_t w, h, aw, ah;
        NativeAspectRect expected;
    };
    // Each expected rectangle scales the limiting side and centres the remainder. For example,
    // 1920x1080 at 4:3 gives width 1080*4/3 = 1440 and x = (1920-1440)/2 = 240. Likewise,
    // 1280x1024 at 16:9 gives height 1280*9/16 = 720 and y = 152. Finally, 1000x1000 at 16:9 gives
    // 562.5, kept as 562 with y = 219, so both divisions round down.
    const Case cases[] = {
        {1920, 1080, 16, 9, {0, 0, 1920, 1080}},
        {1920, 1080, 4, 3, {240, 0, 1440, 1080}},
        {1280, 1024, 16, 9, {0, 152, 1280, 720}},
        {1440, 1080, 4, 3, {0, 0, 1440, 1080}},
        {1000, 1000, 16, 9, {0, 219, 1000, 562}},
        {0, 0, 16, 9, {0, 0, 0, 0}},
        {8192, 8192, 4, 3, {0, 1024, 8192, 6144}},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 16, 9, {0, 939524096, 0xFFFFFFFFu, 2415919103u}},
        {640, 480, 0, 3, {0, 0, 640, 480}},
        {640, 480, 4, 0, {0, 0, 640, 480}},
    };
    for (const Case& c : cases) {
        // In the largest case 0xFFFFFFFF*9 needs more than 32 bits; the expected height 2415919103
        // and y 939524096 hold only if the product is formed without wrapping. A zero aspect term
        // returns the whole target unchanged.
        const NativeAspectRect r = fit_aspect(c.w, c.h, c.aw, c.ah);
        EXPECT_EQ(r, c.expected) << c.w << "x" << c.h << " " << c.aw << ":" << c.ah << " -> " << r.x << "," << r.y
                                 << "," << r.w << "," << r.h;
    }
}

// Fixes the default of every field the other tests rely on, among them the 28 signed values from
// which EffectsSignatureStepsWholeValues builds its hash.
TEST(NativeRenderConfigTest, DefaultRecords) {
    const Native3dNativeRenderConfig c;
    EXPECT_EQ(c.width, 0u);
    EXPECT_EQ(c.height, 0u);
    EXPECT_EQ(c.aa_mode, Native3dAaMode::off);
    EXPECT_EQ(c.msaa_samples, 1u);
    EXPECT_EQ(c.aspect, Native3dAspectMode::aspect_4_3);
    EXPECT_EQ(c.draw_distance_maximum + c.draw_distance_balanced_or_detail + c.draw_distance_extended, 0);
    EXPECT_EQ(c.debug_source_tint + c.disable_exact_detail_fill_overlay + c.pure_2d, 0);
    EXPECT_EQ(c.paint_order_diagnostics, nullptr);
    EXPECT_EQ(c.adaptive_2d_filter, 1);
    EXPECT_EQ(c.enhanced_lighting, Native3dEnhancementMode::off);
    EXPECT_EQ(c.environment_reflections, Native3dEnhancementMode::off);
    EXPECT_EQ(c.dynamic_shadows, Native3dEnhancementMode::off);
    EXPECT_EQ(c.enhanced_lighting_targets, 63u);
    EXPECT_EQ(c.environment_reflection_targets, 19u);
    EXPECT_EQ(c.dynamic_shadow_targets, 19u);
    EXPECT_EQ(c.ao_preset + c.surface_microdetail + c.temporal_stability, 0);
    EXPECT_EQ(c.smooth_geometry, Native3dSmoothGeometryMode::off);
    EXPECT_EQ(c.adaptive_tessellation, Native3dAdaptiveTessellationMode::off);
    EXPECT_EQ(c.curved_surfaces, Native3dCurvedSurfacesMode::off);
    EXPECT_EQ(c.subdivision_surface, Native3dSubdivisionSurfaceMode::off);
    EXPECT_EQ(c.smooth_geometry_detailed, (Native3dSmoothGeometryDetailed{63, 10, 4}));
    EXPECT_EQ(c.adaptive_tessellation_detailed, (Native3dAdaptiveTessellationDetailed{63, 5, 2}));
    EXPECT_EQ(c.curved_surfaces_detailed, (Native3dCurvedSurfacesDetailed{19, 8, 3, 3}));
    EXPECT_EQ(c.subdivision_surface_detailed, (Native3dSubdivisionSurfaceDetailed{19, 7, 2, 3, 3}));

    const Native3dDirectPresentResult r;
    EXPECT_FALSE(r.visible);
    EXPECT_FALSE(r.layer_redrawn);
    EXPECT_EQ(r.input_mask, 0u);
    EXPECT_EQ(r.command, 0);
    EXPECT_FALSE(r.enhancement_changed);
    EXPECT_FALSE(r.enhancement_profile_custom);
    EXPECT_EQ(r.enhancement_targets, (Native3dEnhancementTargetSettings{63, 19, 19}));
    EXPECT_EQ(r.enhancement_modes, Native3dEnhancementModeSettings{});
    EXPECT_EQ(r.enhancement_owned_mask, 0);
    EXPECT_FALSE(r.geometry_changed);
    EXPECT_FALSE(r.geometry_profile_custom);
    EXPECT_EQ(r.geometry, Native3dExperimentalGeometrySettings{});
    // The geometry settings in a result carry the same curved-surface defaults as the
    // configuration, so the two records start out in agreement.
    EXPECT_EQ(r.geometry.curved_surfaces_detailed, c.curved_surfaces_detailed);
    EXPECT_EQ(r.geometry_saved_mask, 0);
    EXPECT_FALSE(r.geometry_shell_owned);
    EXPECT_EQ(r.present_microseconds, 0u);
    // The 14 timing fields listed below make up the whole struct. A new field changes the size and
    // fails this check until the list is extended.
    static_assert(sizeof(Native3dPresentTimings) == 14 * sizeof(std::uint32_t));
    const Native3dPresentTimings& t = r.timings;
    for (const std::uint32_t v :
         {t.geom_prepare, t.vertex_upload, t.draw_3d, t.msaa_resolve, t.smaa, t.temporal_stability, t.gtao, t.qz2d_mmpx,
          t.qz2d_continuous, t.qz2d_temporal, t.final_compose, t.overlay, t.swap, t.present}) {
        EXPECT_EQ(v, 0u);
    }

    const Native3dNativeFrame f;
    EXPECT_EQ(f.width + f.height + f.viewport_x + f.viewport_y + f.viewport_width + f.viewport_height, 0u);
    EXPECT_EQ(f.aa_mode, Native3dAaMode::off);
    EXPECT_EQ(f.msaa, 1u);
    EXPECT_EQ(f.actual_msaa, 1u);
    EXPECT_EQ(f.max_msaa, 1u);
    EXPECT_TRUE(f.rgba.empty());
    EXPECT_EQ(f.source_primitives + f.drawable_primitives + f.submitted_vertices + f.ambiguous_canonical_vertices +
                  f.alternate_material_primitives + f.near_clipped_primitives + f.near_retail_fallback_primitives +
                  f.redundant_screen_world_fill_primitives + f.covered_pixels + f.partial_coverage_pixels +
                  f.coverage_min_x + f.coverage_min_y + f.coverage_max_x + f.coverage_max_y,
              0u);
    // A frame with no pixels reports the FNV-1a 64 offset basis, the digest of zero bytes,
    // matching native3d_rgba_fnv1a64 of an empty input.
    EXPECT_EQ(f.rgba_fnv1a64, 0xcbf29ce484222325ull);
    EXPECT_EQ(f.scene_prepare_microseconds + f.geometry_prepare_microseconds + f.gpu_execute_microseconds +
                  f.readback_microseconds + f.render_microseconds,
              0u);
}

TEST(NativeRenderConfigTest, DigestOfBytes) {
    // An empty input returns the offset basis untouched, since no byte steps the hash.
    EXPECT_EQ(native3d_rgba_fnv1a64({}), 0xcbf29ce484222325ull);
    // Published FNV-1a 64 values.
    EXPECT_EQ(native3d_rgba_fnv1a64({'a'}), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(native3d_rgba_fnv1a64({'f', 'o', 'o', 'b', 'a', 'r'}), 0x85944171f73967e8ull);
}

// A capture carries only its size and pixels: the digest and the sample counts keep the values of a
// default record whatever the image, so a written capture never claims a digest of its pixels.
TEST(NativeRenderConfigTest, CapturedFrameFillsOnlySizeAndPixels) {
    const std::vector<std::uint8_t> pixels = {1, 2, 3, 255, 4, 5, 6, 255};
    // Two RGBA pixels of four bytes each, so the size 2x1 matches the eight bytes.
    const Native3dNativeFrame frame = native3d_captured_frame(2, 1, pixels);
    EXPECT_EQ(frame.width, 2u);
    EXPECT_EQ(frame.height, 1u);
    EXPECT_EQ(frame.rgba, pixels);
    EXPECT_EQ(frame.rgba_fnv1a64, 0xcbf29ce484222325ull);
    EXPECT_EQ(frame.msaa, 1u);
    EXPECT_EQ(frame.actual_msaa, 1u);
    EXPECT_EQ(frame.max_msaa, 1u);
    EXPECT_EQ(frame.viewport_width, 0u);
    EXPECT_EQ(frame.aa_mode, Native3dAaMode::off);
    EXPECT_EQ(frame.covered_pixels, 0u);
    EXPECT_EQ(frame.render_microseconds, 0u);

    std::vector<std::uint8_t> other = pixels;
    // Changing one alpha byte must still leave the digest at the default, showing it is not
    // computed from the pixels.
    other[7] = 254;
    EXPECT_EQ(native3d_captured_frame(2, 1, other).rgba_fnv1a64, 0xcbf29ce484222325ull);
}

}  // namespace
}  // namespace tolmo
