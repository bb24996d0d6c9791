/*
 * Tests the startup line that reports each effective graphics item with its source tag, and the
 * profile name that heads that line. Each test parses the product's default launch arguments into
 * options and derives the runtime values from them. It then changes options, runtime values or a
 * direct-present poll result, formats the line and looks for an expected fragment. TOLMO_CONFIG is
 * set through ScopedVariable for the span of each test, because the line's config item follows
 * that variable. The last test checks profile matching against every row of the visual preset
 * table.
 */
#include "app/effective_graphics_report.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/boot_stream_setup.hpp"
#include "app/frontend_graphics_settings.hpp"
#include "app/product_launch.hpp"
#include "graphics/graphics_settings.hpp"
#include "scoped_variable.hpp"

namespace {

using tolmo::BootStreamOptions;
using tolmo::Native3dDirectPresentResult;
using tolmo::RuntimeGraphicsValues;
using tolmo_test::ScopedVariable;

// The options of the launch without arguments, as the command line gives them.
BootStreamOptions launch_options() {
    // The launch arguments need an executable name and a game path; the values used here are only
    // what the config and source tags are checked against.
    std::vector<std::string> args = tolmo::product_launch_arguments("tolmo-native", "/games/game.32x");
    // argv points into the strings of args and ends with a null entry, as main receives it. args
    // outlives the parse because both live in this function.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return tolmo::parse_boot_stream_options(static_cast<int>(args.size()), argv.data(), nullptr);
}

// Renderer and draw distance come straight from the options, while car detail goes through
// start_car_detail_level, as it would at launch.
RuntimeGraphicsValues runtime_of(const BootStreamOptions& options) {
    return {options.renderer, options.draw_distance, tolmo::start_car_detail_level(options)};
}

// The launch's own values with no settings file: every item from the command line, profile Balanced.
TEST(WindowedLoop, EffectiveGraphicsLineOfTheLaunch) {
    // The config item shows this variable's value as it stands. Every other item reads [CLI]
    // because the default launch arguments set each of them.
    ScopedVariable config("TOLMO_CONFIG", std::string("/games/TOLMO.ini"));
    const BootStreamOptions options = launch_options();
    EXPECT_EQ(tolmo::effective_graphics_line(options, runtime_of(options), Native3dDirectPresentResult{}),
              "[TOLMO][startup] effective-graphics profile=Balanced config=/games/TOLMO.ini saved_profile=\"none\" "
              "renderer=Native3D[CLI] draw=balanced[CLI] aspect=16:9[CLI] aa=\"SMAA\"[CLI] car_detail=Medium[CLI] "
              "filter2d=On[CLI] lighting=\"On\"[CLI] reflections=\"Off\"[CLI] shadows=\"On\"[CLI] "
              "ao=\"GTAO Performance\"[CLI] smooth=\"Conservative\"[CLI] tessellation=\"Off\"[CLI] "
              "curved=\"Off\"[CLI] subdivision=\"Off\"[CLI] microdetail=\"Conservative\"[CLI] "
              "temporal=\"Conservative\"[CLI]\n");
}

// Without a settings file the config is "none"; a saved profile text is shown as it stands.
TEST(WindowedLoop, EffectiveGraphicsConfigAndSavedProfile) {
    BootStreamOptions options = launch_options();
    // Both an unset and an empty TOLMO_CONFIG must give config=none.
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedVariable config("TOLMO_CONFIG", value);
        const std::string line = tolmo::effective_graphics_line(options, runtime_of(options), {});
        EXPECT_NE(line.find(" config=none saved_profile=\"none\" "), std::string::npos) << line;
    }
    // The saved profile text is quoted verbatim, with its space.
    options.saved_profile = "My Own";
    const std::string line = tolmo::effective_graphics_line(options, runtime_of(options), {});
    EXPECT_NE(line.find(" saved_profile=\"My Own\" "), std::string::npos) << line;
}

// Each source rule, item by item: A (settings file, command line, default), B (the shell's explicit
// enhancement modes), C (the shell's explicit geometry sections, then its fallback).
TEST(WindowedLoop, EffectiveGraphicsSources) {
    // Each case changes only what its rule needs and names one fragment, padded with spaces, so a
    // neighbouring item cannot match by accident.
    struct Case {
        std::string expected;
        std::function<void(BootStreamOptions&, RuntimeGraphicsValues&, Native3dDirectPresentResult&)> change;
    };
    const Case cases[] = {
        {" renderer=Retail[TOLMO.ini] ",
         [](BootStreamOptions& o, RuntimeGraphicsValues& r, Native3dDirectPresentResult&) {
             // The command-line mask still holds this item here, so [TOLMO.ini] shows that the
             // settings-file bit takes precedence over it. Changing the runtime renderer shows
             // that the value printed is the runtime one.
             o.settings_file_graphics_mask = kSavedGraphicsRenderer;
             r.renderer = tolmo::Native3dRendererMode::retail;
         }},
        {" draw=maximum[TOLMO.ini] ",
         [](BootStreamOptions& o, RuntimeGraphicsValues& r, Native3dDirectPresentResult&) {
             o.settings_file_graphics_mask = kSavedGraphicsDrawDistance;
             r.draw_distance = tolmo::WorldVisibilityMode::maximum;
         }},
        {" aspect=4:3[TOLMO.ini] ",
         [](BootStreamOptions& o, RuntimeGraphicsValues&, Native3dDirectPresentResult&) {
             o.settings_file_graphics_mask = kSavedGraphicsAspect;
             // Aspect is read from render_config, not from the runtime values.
             o.render_config.aspect = tolmo::Native3dAspectMode::aspect_4_3;
         }},
        {" aa=\"SMAA\"[TOLMO.ini] ",
         [](BootStreamOptions& o, RuntimeGraphicsValues&, Native3dDirectPresentResult&) {
             // The value stays SMAA; only the tag moves from [CLI] to [TOLMO.ini].
             o.settings_file_graphics_mask = kSavedGraphicsAntiAliasing;
         }},
        {" aa=\"SMAA\"[default] ", [](BootStreamOptions& o, RuntimeGraphicsValues&,
                                      Native3dDirectPresentResult&) { o.command_line_graphics_mask = 0; }},
        {" car_detail=Medium[TOLMO.ini] ",
         [](BootStreamOptions& o, RuntimeGraphicsValues&, Native3dDirectPresentResult&) {
             o.settings_file_graphics_mask = kSavedGraphicsDistantCarDetail;
         }},
        {" car_detail=Medium[default] ",
         [](BootStreamOptions& o, RuntimeGraphicsValues&, Native3dDirectPresentResult&) {
             // Only kGraphicsFromSubpixelDetail is cleared from the command-line mask, and
             // car_detail falls to [default]. The value shown stays Medium.
             o.command_line_graphics_mask = static_cast<std::uint16_t>(~tolmo::kGraphicsFromSubpixelDetail);
         }},
        {" filter2d=Off[TOLMO.ini] ",
         [](BootStreamOptions& o, RuntimeGraphicsValues&, Native3dDirectPresentResult&) {
             o.settings_file_graphics_mask = kSavedGraphicsAdaptive2dFilter;
             // Both the tag and the value change: filter_2d false prints Off.
             o.filter_2d = false;
         }},
        {" ao=\"GTAO Performance\"[TOLMO.ini] ",
         [](BootStreamOptions& o, RuntimeGraphicsValues&, Native3dDirectPresentResult&) {
             o.settings_file_graphics_mask = kSavedGraphicsAoPreset;
         }},
        {" reflections=\"Off\"[TOLMO.ini] shadows=\"On\"[CLI] ",
         [](BootStreamOptions&, RuntimeGraphicsValues&, Native3dDirectPresentResult& p) {
             // Rule B: bit 0x02 of enhancement_owned_mask moves reflections to [TOLMO.ini], while
             // shadows, whose bit is clear, keep [CLI].
             p.enhancement_owned_mask = 0x02;
         }},
        {" lighting=\"On\"[default] ",
         [](BootStreamOptions& o, RuntimeGraphicsValues&, Native3dDirectPresentResult&) {
             o.command_line_graphics_mask = static_cast<std::uint16_t>(~tolmo::kGraphicsFromEnhancedLighting);
         }},
        {" smooth=\"Conservative\"[TOLMO.ini] tessellation=\"Off\"[INI fallback] ",
         [](BootStreamOptions&, RuntimeGraphicsValues&, Native3dDirectPresentResult& p) {
             // Rule C: with geometry_shell_owned, bit 0x01 of geometry_saved_mask tags smooth
             // [TOLMO.ini]. Geometry sections outside the mask show [INI fallback], as
             // tessellation does here.
             p.geometry_saved_mask = 0x01;
             p.geometry_shell_owned = true;
         }},
        {" microdetail=\"Conservative\"[CLI] temporal=\"Conservative\"[TOLMO.ini]\n",
         [](BootStreamOptions&, RuntimeGraphicsValues&, Native3dDirectPresentResult& p) {
             // Without geometry_shell_owned, bit 0x20 still tags temporal [TOLMO.ini], while
             // microdetail keeps [CLI]. Temporal is the last item, so its fragment ends in the
             // newline.
             p.geometry_saved_mask = 0x20;
         }},
        {" subdivision=\"Off\"[default] ",
         [](BootStreamOptions& o, RuntimeGraphicsValues&, Native3dDirectPresentResult&) {
             // Clearing only kGraphicsFromSubdivisionSurface from the command-line mask sends
             // subdivision to [default].
             o.command_line_graphics_mask = static_cast<std::uint16_t>(~tolmo::kGraphicsFromSubdivisionSurface);
         }},
    };
    // No config for any case, so the line reads config=none throughout.
    ScopedVariable config("TOLMO_CONFIG", std::nullopt);
    for (const Case& c : cases) {
        // Options, runtime values and poll are rebuilt for each case, so one case's change cannot
        // carry into the next.
        BootStreamOptions options = launch_options();
        RuntimeGraphicsValues runtime = runtime_of(options);
        Native3dDirectPresentResult poll;
        c.change(options, runtime, poll);
        const std::string line = tolmo::effective_graphics_line(options, runtime, poll);
        EXPECT_NE(line.find(c.expected), std::string::npos) << c.expected << "\n" << line;
    }
}

TEST(WindowedLoop, EffectiveGraphicsUnknownValues) {
    ScopedVariable config("TOLMO_CONFIG", std::nullopt);
    BootStreamOptions options = launch_options();
    tolmo::Native3dNativeRenderConfig& rc = options.render_config;
    // Out-of-range enum values and levels print as "unknown" instead of failing. Microdetail level
    // 3 still has a name, Aggressive, and the custom smooth mode prints Custom.
    rc.aa_mode = static_cast<tolmo::Native3dAaMode>(5);
    rc.enhanced_lighting = static_cast<tolmo::Native3dEnhancementMode>(3);
    rc.ao_preset = 4;
    rc.smooth_geometry = tolmo::Native3dSmoothGeometryMode::custom;
    rc.curved_surfaces = static_cast<tolmo::Native3dCurvedSurfacesMode>(5);
    rc.surface_microdetail = 3;
    rc.temporal_stability = 4;
    const std::string line = tolmo::effective_graphics_line(options, runtime_of(options), {});
    for (const char* item : {" aa=\"unknown\"", " lighting=\"unknown\"", " ao=\"unknown\"", " smooth=\"Custom\"",
                             " curved=\"unknown\"", " microdetail=\"Aggressive\"", " temporal=\"unknown\""}) {
        EXPECT_NE(line.find(item), std::string::npos) << item << "\n" << line;
    }
    // rfind at position 0 is a prefix test: values that match no preset give profile=Custom.
    EXPECT_EQ(line.rfind("[TOLMO][startup] effective-graphics profile=Custom ", 0), 0u) << line;
}

// Every preset's own values give its name; one value away gives "Custom"; the sample count is not
// compared.
TEST(WindowedLoop, EffectiveGraphicsProfileIsTheFirstMatchingPreset) {
    // Each row's compared fields are copied into otherwise default options and runtime values.
    for (const tolmo::Native3dVisualPresetRow& row : tolmo::kNative3dVisualPresets) {
        BootStreamOptions options;
        tolmo::Native3dNativeRenderConfig& rc = options.render_config;
        rc.aspect = row.aspect;
        rc.aa_mode = row.aa_mode;
        // The sample count is set away from the row's own value (1 when the row has 4, otherwise
        // 4), so the row still matching shows that msaa_samples is not compared.
        rc.msaa_samples = row.msaa_samples == 4 ? 1 : 4;
        options.filter_2d = row.adaptive_2d_filter;
        rc.ao_preset = row.ao_preset;
        rc.enhanced_lighting = row.enhancement_modes.enhanced_lighting;
        rc.environment_reflections = row.enhancement_modes.environment_reflections;
        rc.dynamic_shadows = row.enhancement_modes.dynamic_shadows;
        rc.smooth_geometry = row.smooth_geometry;
        rc.adaptive_tessellation = row.adaptive_tessellation;
        rc.curved_surfaces = row.curved_surfaces;
        rc.subdivision_surface = row.subdivision_surface;
        rc.surface_microdetail = row.surface_microdetail;
        rc.temporal_stability = row.temporal_stability;
        const RuntimeGraphicsValues runtime{row.renderer, row.draw_distance, row.distant_car_detail};
        // Each row must give its own name, which also means no earlier row may hold the same
        // compared values.
        EXPECT_EQ(tolmo::effective_graphics_profile(options, runtime), tolmo::native3d_visual_preset_name(row.preset));

        BootStreamOptions other_ao = options;
        // (ao + 1) % 4 always differs from the row's value; for example, 3 becomes 0 and 1 becomes
        // 2.
        other_ao.render_config.ao_preset = static_cast<std::uint8_t>((row.ao_preset + 1) % 4);
        EXPECT_EQ(tolmo::effective_graphics_profile(other_ao, runtime), "Custom");
        BootStreamOptions other_targets = options;
        // Setting dynamic_shadow_targets to 1 must break every row's match, so the profile
        // comparison includes this field.
        other_targets.render_config.dynamic_shadow_targets = 1;
        EXPECT_EQ(tolmo::effective_graphics_profile(other_targets, runtime), "Custom");
        RuntimeGraphicsValues other_detail = runtime;
        // Stepping through five levels modulo 5 gives a car detail that always differs from the
        // row's, for example 4 becomes 0.
        other_detail.car_detail =
            static_cast<tolmo::OpponentDetailLevel>((static_cast<int>(row.distant_car_detail) + 1) % 5);
        EXPECT_EQ(tolmo::effective_graphics_profile(options, other_detail), "Custom");
    }
}

}  // namespace
