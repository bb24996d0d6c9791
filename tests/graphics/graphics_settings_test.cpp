/*
 * Tests for the graphics settings helpers: name and sample lookups for the enum settings, the text
 * parsers for enhancement and geometry modes, and index-based access to the six experimental
 * geometry settings. They also fix the default records, the section and key tables, with each
 * class key's mask bit, and the five fixed rows of the visual preset table. Names and bits are
 * what the settings text uses, so any change to them shows up here.
 */
#include "graphics/graphics_settings.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tolmo {
namespace {

// Only the two MSAA modes use 4 samples; the others, and any unknown value, report 1.
TEST(GraphicsSettingsTest, AntiAliasingNamesAndSamples) {
    const char* names[] = {"Off", "FXAA", "SMAA", "MSAA 4x", "MSAA 4x + SMAA"};
    const std::uint32_t samples[] = {1, 1, 1, 4, 4};
    for (unsigned v = 0; v < 5; ++v) {
        EXPECT_EQ(native3d_aa_mode_name(static_cast<Native3dAaMode>(v)), names[v]);
        EXPECT_EQ(native3d_aa_mode_samples(static_cast<Native3dAaMode>(v)), samples[v]);
    }
    EXPECT_EQ(native3d_aa_mode_name(static_cast<Native3dAaMode>(5)), "unknown");
    EXPECT_EQ(native3d_aa_mode_samples(static_cast<Native3dAaMode>(5)), 1u);
}

TEST(GraphicsSettingsTest, PresetAndEnhancementNames) {
    const char* presets[] = {"Original", "Performance", "Balanced", "Quality", "Ultra", "Custom"};
    for (unsigned v = 0; v < 6; ++v) {
        EXPECT_EQ(native3d_visual_preset_name(static_cast<Native3dVisualPreset>(v)), presets[v]);
    }
    // An out-of-range preset is shown as "Custom", not "unknown", unlike the other name lookups.
    EXPECT_EQ(native3d_visual_preset_name(static_cast<Native3dVisualPreset>(9)), "Custom");
    EXPECT_EQ(native3d_enhancement_mode_name(Native3dEnhancementMode::off), "Off");
    EXPECT_EQ(native3d_enhancement_mode_name(Native3dEnhancementMode::on), "On");
    EXPECT_EQ(native3d_enhancement_mode_name(Native3dEnhancementMode::custom), "Custom");
    EXPECT_EQ(native3d_enhancement_mode_name(static_cast<Native3dEnhancementMode>(3)), "unknown");
}

// Parsing trims spaces, tabs, CR and LF, folds ASCII case and accepts "Detailed" as custom;
// anything else gives nullopt.
TEST(GraphicsSettingsTest, ModeParsersTrimFoldAndAcceptDetailed) {
    struct EnhancementCase {
        const char* text;
        std::optional<Native3dEnhancementMode> expected;
    };
    const EnhancementCase enhancement[] = {
        {"Off", Native3dEnhancementMode::off},
        {" on\t", Native3dEnhancementMode::on},
        {" custom ", Native3dEnhancementMode::custom},
        {"Detailed", Native3dEnhancementMode::custom},
        {"DETAILED", Native3dEnhancementMode::custom},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"o n", std::nullopt},
        {"true", std::nullopt},
        {"1", std::nullopt},
        {"\vON", std::nullopt},
        {"\xC3\xB6n", std::nullopt},
    };
    for (const EnhancementCase& c : enhancement) {
        EXPECT_EQ(enhancement_mode_value(c.text), c.expected) << c.text;
    }
    struct GeometryCase {
        const char* text;
        std::optional<std::uint8_t> expected;
    };
    const GeometryCase geometry[] = {
        {"off", 0},
        {"Conservative", 1},
        {"BALANCED", 2},
        {" aggressive\r\n", 3},
        {"Custom", 4},
        {"detailed", 4},
        {"", std::nullopt},
        {"on", std::nullopt},
        {"balance", std::nullopt},
        {"4", std::nullopt},
        {"B\xC1LANCED", std::nullopt},
    };
    for (const GeometryCase& c : geometry) {
        EXPECT_EQ(geometry_mode_value(c.text), c.expected) << c.text;
    }
}

TEST(GraphicsSettingsTest, GeometryModeNames) {
    const char* names[] = {"Off", "Conservative", "Balanced", "Aggressive", "Custom"};
    for (unsigned v = 0; v < 5; ++v) {
        EXPECT_EQ(geometry_mode_name(static_cast<std::uint8_t>(v)), names[v]);
    }
    // Any value past 4 is shown as "Off".
    EXPECT_EQ(geometry_mode_name(5), "Off");
    EXPECT_EQ(geometry_mode_name(255), "Off");
}

// Index 0 to 5 selects smooth geometry, adaptive tessellation, curved surfaces, subdivision
// surface, surface microdetail and temporal stability; any other index is ignored when set and
// reads back as 0 and "Off".
TEST(GraphicsSettingsTest, ExperimentalValuesByIndexClampAndName) {
    Native3dExperimentalGeometrySettings settings;
    for (std::uint64_t index = 0; index < 6; ++index) {
        EXPECT_EQ(experimental_mode_value(settings, index), 0) << index;
        EXPECT_EQ(experimental_mode_name(settings, index), "Off") << index;
    }
    // Each index reaches its own field and no other.
    for (std::uint64_t index = 0; index < 6; ++index) {
        Native3dExperimentalGeometrySettings one;
        set_experimental_mode_value(one, index, 2);
        for (std::uint64_t other = 0; other < 6; ++other) {
            EXPECT_EQ(experimental_mode_value(one, other), other == index ? 2 : 0) << index << "," << other;
        }
        EXPECT_EQ(experimental_mode_name(one, index), "Balanced");
    }
    // The four mode settings clamp a too-large value to custom: both 9 and 4 here give custom.
    set_experimental_mode_value(settings, 0, 9);
    EXPECT_EQ(settings.smooth_geometry, Native3dSmoothGeometryMode::custom);
    EXPECT_EQ(experimental_mode_name(settings, 0), "Custom");
    set_experimental_mode_value(settings, 3, 4);
    EXPECT_EQ(settings.subdivision_surface, Native3dSubdivisionSurfaceMode::custom);
    // The two level settings clamp to 3, so 9 gives level 3, which is named "Aggressive".
    set_experimental_mode_value(settings, 4, 9);
    EXPECT_EQ(settings.surface_microdetail, 3);
    EXPECT_EQ(experimental_mode_name(settings, 4), "Aggressive");
    set_experimental_mode_value(settings, 5, 3);
    EXPECT_EQ(settings.temporal_stability, 3);

    // Setting index 6 and the largest index must change nothing, so the whole record is compared.
    const Native3dExperimentalGeometrySettings before = settings;
    set_experimental_mode_value(settings, 6, 1);
    set_experimental_mode_value(settings, ~0ull, 1);
    EXPECT_EQ(settings, before);
    EXPECT_EQ(experimental_mode_value(settings, 6), 0);
    EXPECT_EQ(experimental_mode_name(settings, 6), "Off");
    EXPECT_EQ(experimental_mode_name(settings, 1u << 31), "Off");

    // A level of 4 has no name; a mode of 5 shows as Off.
    settings.surface_microdetail = 4;
    EXPECT_EQ(experimental_mode_name(settings, 4), "unknown");
    settings.temporal_stability = 200;
    EXPECT_EQ(experimental_mode_name(settings, 5), "unknown");
    settings.curved_surfaces = static_cast<Native3dCurvedSurfacesMode>(5);
    EXPECT_EQ(experimental_mode_name(settings, 2), "Off");
}

TEST(GraphicsSettingsTest, DefaultRecords) {
    const Native3dEnhancementTargetSettings targets;
    // 63 is 0x3F, every class bit; 19 is 0x13, PlayerCar, OpponentCars and MenuPreview3D from the
    // key table below.
    EXPECT_EQ(targets.enhanced_lighting, 63u);
    EXPECT_EQ(targets.environment_reflections, 19u);
    EXPECT_EQ(targets.dynamic_shadows, 19u);
    const Native3dEnhancementModeSettings modes;
    EXPECT_EQ(modes.enhanced_lighting, Native3dEnhancementMode::off);
    EXPECT_EQ(modes.environment_reflections, Native3dEnhancementMode::off);
    EXPECT_EQ(modes.dynamic_shadows, Native3dEnhancementMode::off);

    const Native3dExperimentalGeometrySettings g;
    EXPECT_EQ(g.smooth_geometry, Native3dSmoothGeometryMode::off);
    EXPECT_EQ(g.adaptive_tessellation, Native3dAdaptiveTessellationMode::off);
    EXPECT_EQ(g.curved_surfaces, Native3dCurvedSurfacesMode::off);
    EXPECT_EQ(g.subdivision_surface, Native3dSubdivisionSurfaceMode::off);
    EXPECT_EQ(g.surface_microdetail, 0);
    EXPECT_EQ(g.temporal_stability, 0);
    // Each detailed default stays within its key's maximum in the level table below, such as
    // normal strength 10 of 10 and hard edge 4 of 5.
    EXPECT_EQ(g.smooth_geometry_detailed.target_mask, 63u);
    EXPECT_EQ(g.smooth_geometry_detailed.normal_strength_level, 10);
    EXPECT_EQ(g.smooth_geometry_detailed.hard_edge_level, 4);
    EXPECT_EQ(g.adaptive_tessellation_detailed.target_mask, 63u);
    EXPECT_EQ(g.adaptive_tessellation_detailed.activation_level, 5);
    EXPECT_EQ(g.adaptive_tessellation_detailed.subdivision_level, 2);
    EXPECT_EQ(g.curved_surfaces_detailed.target_mask, 19u);
    EXPECT_EQ(g.curved_surfaces_detailed.strength_level, 8);
    EXPECT_EQ(g.curved_surfaces_detailed.max_curvature_level, 3);
    EXPECT_EQ(g.curved_surfaces_detailed.detail_level, 3);
    EXPECT_EQ(g.subdivision_surface_detailed.target_mask, 19u);
    EXPECT_EQ(g.subdivision_surface_detailed.relaxation_level, 7);
    EXPECT_EQ(g.subdivision_surface_detailed.hard_edge_level, 2);
    EXPECT_EQ(g.subdivision_surface_detailed.max_movement_level, 3);
    EXPECT_EQ(g.subdivision_surface_detailed.detail_level, 3);
}

TEST(GraphicsSettingsTest, SectionAndKeyTables) {
    EXPECT_STREQ(kEnhancementTargetSections[0], "graphics.enhanced_lighting");
    EXPECT_STREQ(kEnhancementTargetSections[1], "graphics.environment_reflections");
    EXPECT_STREQ(kEnhancementTargetSections[2], "graphics.dynamic_shadows");
    const char* geometry[] = {"graphics.smooth_geometry",     "graphics.adaptive_tessellation",
                              "graphics.curved_surfaces",     "graphics.subdivision_surface",
                              "graphics.surface_microdetail", "graphics.temporal_stability"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_STREQ(kExperimentalGeometrySections[i], geometry[i]);
    }

    // Key order of the sections, each with its bit.
    const std::pair<const char*, std::uint32_t> classes[] = {
        {"PlayerCar", 0x01},  {"OpponentCars", 0x02}, {"MenuPreview3D", 0x10},
        {"TrackWorld", 0x04}, {"Auxiliary", 0x08},    {"Other3D", 0x20},
    };
    std::uint32_t all = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_STREQ(kGeometryClassKeys[i].key, classes[i].first);
        EXPECT_EQ(kGeometryClassKeys[i].bit, classes[i].second);
        all |= kGeometryClassKeys[i].bit;
    }
    // The six bits are distinct and together fill 0x3F.
    EXPECT_EQ(all, 0x3Fu);
    // These section masks match the default target masks: all classes for lighting, and 0x13 for
    // reflections and shadows.
    EXPECT_EQ(kEnhancementSectionClassBits, (std::array<std::uint32_t, 3>{0x3F, 0x13, 0x13}));
    // Surface microdetail and temporal stability have a mask of 0 and, below, no level keys.
    EXPECT_EQ(kExperimentalGeometrySectionClassBits, (std::array<std::uint32_t, 6>{0x3F, 0x3F, 0x13, 0x13, 0, 0}));

    const std::vector<std::vector<std::pair<std::string, int>>> levels = {
        {{"NormalStrengthLevel", 10}, {"HardEdgeLevel", 5}},
        {{"ActivationLevel", 10}, {"SubdivisionLevel", 3}},
        {{"StrengthLevel", 10}, {"MaxCurvatureLevel", 5}, {"DetailLevel", 5}},
        {{"RelaxationLevel", 10}, {"HardEdgeLevel", 5}, {"MaxMovementLevel", 5}, {"DetailLevel", 5}},
        {},
        {},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        // ASSERT stops before the inner loop when the count is wrong, so keys past the table are
        // never read.
        ASSERT_EQ(kExperimentalGeometryLevelKeys[i].count, levels[i].size()) << i;
        for (std::size_t k = 0; k < levels[i].size(); ++k) {
            EXPECT_EQ(kExperimentalGeometryLevelKeys[i].keys[k].key, levels[i][k].first);
            EXPECT_EQ(kExperimentalGeometryLevelKeys[i].keys[k].maximum, levels[i][k].second);
        }
    }

    // A set compares the keys without regard to order and would also hide duplicates, so the
    // expected set must list all ten names.
    const std::set<std::string> graphics_keys = {
        kGraphicsKeyFullscreen,   kGraphicsKeyPerformanceHud,   kGraphicsKeyProfile,
        kGraphicsKeyRenderer,     kGraphicsKeyDrawDistance,     kGraphicsKeyAspectRatio,
        kGraphicsKeyAntiAliasing, kGraphicsKeyDistantCarDetail, kGraphicsKeyAdaptive2dFilter,
        kGraphicsKeyAoPreset,
    };
    EXPECT_EQ(graphics_keys, (std::set<std::string>{"Fullscreen", "PerformanceHUD", "Profile", "Renderer",
                                                    "DrawDistance", "AspectRatio", "AntiAliasing", "DistantCarDetail",
                                                    "Adaptive2DFilter", "AOPreset"}));
    EXPECT_STREQ(kGraphicsSection, "graphics");
    EXPECT_STREQ(kGraphicsKeyMode, "Mode");
}

TEST(GraphicsSettingsTest, PresetTable) {
    using E = Native3dEnhancementMode;
    struct Row {
        Native3dRendererMode renderer;
        Native3dAspectMode aspect;
        WorldVisibilityMode draw;
        Native3dAaMode aa;
        std::uint32_t samples;
        OpponentDetailLevel car;
        bool filter;
        std::uint8_t ao;
        E lighting, reflections, shadows;
        std::uint8_t smooth, curved, microdetail, temporal;
    };
    const Row expected[] = {
        {Native3dRendererMode::retail, Native3dAspectMode::aspect_4_3, WorldVisibilityMode::original,
         Native3dAaMode::off, 1, OpponentDetailLevel::off, false, 0, E::off, E::off, E::off, 0, 0, 0, 0},
        {Native3dRendererMode::native_gpu, Native3dAspectMode::aspect_16_9, WorldVisibilityMode::original,
         Native3dAaMode::smaa, 1, OpponentDetailLevel::low, false, 0, E::on, E::off, E::off, 0, 0, 0, 0},
        {Native3dRendererMode::native_gpu, Native3dAspectMode::aspect_16_9, WorldVisibilityMode::balanced,
         Native3dAaMode::smaa, 1, OpponentDetailLevel::medium, true, 3, E::on, E::off, E::on, 1, 0, 1, 1},
        {Native3dRendererMode::native_gpu, Native3dAspectMode::aspect_16_9, WorldVisibilityMode::detail,
         Native3dAaMode::msaa_4x_smaa, 4, OpponentDetailLevel::high, true, 2, E::on, E::off, E::on, 2, 2, 2, 2},
        {Native3dRendererMode::native_gpu, Native3dAspectMode::aspect_16_9, WorldVisibilityMode::maximum,
         Native3dAaMode::msaa_4x_smaa, 4, OpponentDetailLevel::ultra, true, 2, E::on, E::on, E::on, 2, 3, 2, 2},
    };
    // Row i must hold preset i, so the table can be indexed directly by preset value.
    for (std::size_t i = 0; i < 5; ++i) {
        const Native3dVisualPresetRow& row = kNative3dVisualPresets[i];
        const Row& want = expected[i];
        SCOPED_TRACE(native3d_visual_preset_name(row.preset));
        EXPECT_EQ(static_cast<std::size_t>(row.preset), i);
        EXPECT_EQ(row.renderer, want.renderer);
        EXPECT_EQ(row.aspect, want.aspect);
        EXPECT_EQ(row.draw_distance, want.draw);
        EXPECT_EQ(row.aa_mode, want.aa);
        EXPECT_EQ(row.msaa_samples, want.samples);
        // A row's sample count must agree with its AA mode's own sample count, so the two cannot
        // drift apart.
        EXPECT_EQ(row.msaa_samples, native3d_aa_mode_samples(row.aa_mode));
        EXPECT_EQ(row.distant_car_detail, want.car);
        EXPECT_EQ(row.adaptive_2d_filter, want.filter);
        EXPECT_EQ(row.ao_preset, want.ao);
        EXPECT_EQ(row.enhancement_modes,
                  (Native3dEnhancementModeSettings{want.lighting, want.reflections, want.shadows}));
        // No row changes the enhancement targets, and none turns on adaptive tessellation or
        // subdivision surface.
        EXPECT_EQ(row.enhancement_targets, Native3dEnhancementTargetSettings{});
        EXPECT_EQ(static_cast<std::uint8_t>(row.smooth_geometry), want.smooth);
        EXPECT_EQ(row.adaptive_tessellation, Native3dAdaptiveTessellationMode::off);
        EXPECT_EQ(static_cast<std::uint8_t>(row.curved_surfaces), want.curved);
        EXPECT_EQ(row.subdivision_surface, Native3dSubdivisionSurfaceMode::off);
        EXPECT_EQ(row.surface_microdetail, want.microdetail);
        EXPECT_EQ(row.temporal_stability, want.temporal);
    }
}

}  // namespace
}  // namespace tolmo
