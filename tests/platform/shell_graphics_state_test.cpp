/*
 * Checks how PlatformGlContext turns the graphics sections of the settings file into state and
 * back: what its constructor reads, what presets and menu steps change, what it writes, what it
 * copies from a render config and what the take calls hand out. Each test points TOLMO_CONFIG at a
 * private file through the fixture, writes that file first and only then constructs a shell,
 * because construction is what reads it. The Flags snapshot bundles six change-tracking fields so
 * that one comparison covers them all. Take calls clear the change flags, so the order of
 * operations and takes within a test matters.
 */
#include "platform/platform_gl_context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "graphics/native_render_config.hpp"
#include "graphics/graphics_settings.hpp"
#include "base/settings_file.hpp"
#include "shell_settings_fixture.hpp"

namespace tolmo {
namespace {

// Adds one lookup to the shared fixture so tests can check single keys of the file the shell
// wrote.
class ShellGraphicsState : public testing::ShellSettingsFixture {
protected:
    // Reads the key from the test's own TOLMO.ini with "<absent>" as the fallback, so a test can
    // tell a missing key from an empty value.
    std::string value(const char* section, const char* key) const {
        return ini_value(path_.c_str(), section, key, "<absent>");
    }
};

using Mode = Native3dEnhancementMode;

// Snapshot of the shell's change-tracking fields; the defaulted == compares member by member, so
// one EXPECT_EQ checks all six and fails on any one of them.
struct Flags {
    bool enhancement_changed;
    bool enhancement_custom;
    bool geometry_explicit;
    bool geometry_changed;
    bool geometry_custom;
    // Kept as a byte because it is compared with the shell's visual_profile field unconverted.
    std::uint8_t visual_profile;

    bool operator==(const Flags&) const = default;
};

// The braced list must follow the declaration order of Flags, since aggregate initialisation
// assigns by position.
Flags flags_of(const PlatformGlContext& shell) {
    return {shell.enhancement_changed, shell.enhancement_custom, shell.geometry_explicit,
            shell.geometry_changed,    shell.geometry_custom,    shell.visual_profile};
}

// Writes a known pattern into the shell before an operation, so the expected values reveal both
// what the operation sets and what it leaves alone.
void set_flags(PlatformGlContext& shell, const Flags& flags) {
    shell.enhancement_changed = flags.enhancement_changed;
    shell.enhancement_custom = flags.enhancement_custom;
    shell.geometry_explicit = flags.geometry_explicit;
    shell.geometry_changed = flags.geometry_changed;
    shell.geometry_custom = flags.geometry_custom;
    shell.visual_profile = flags.visual_profile;
}

// Found by gtest through argument-dependent lookup, so a failed comparison prints named fields
// instead of raw bytes; the int cast stops the profile byte from printing as a character.
std::ostream& operator<<(std::ostream& out, const Flags& f) {
    return out << "enhancement changed " << f.enhancement_changed << " custom " << f.enhancement_custom
               << ", geometry explicit " << f.geometry_explicit << " changed " << f.geometry_changed << " custom "
               << f.geometry_custom << ", profile " << int(f.visual_profile);
}

// For example, the "refinement change" case starts from the pattern below and expects both
// enhancement flags unchanged (false, true) while all three geometry flags end up true.
TEST_F(ShellGraphicsState, EachOperationSetsItsFlags) {
    // An unusual combination before the operation shows which flags it leaves alone.
    const Flags before{false, true, true, false, true, 1};
    // One row per operation: the file to load, an optional action, and the flags and Profile line
    // expected afterwards.
    struct Case {
        const char* name;
        const char* file;                                   // after the shared "[graphics]" section
        std::function<void(PlatformGlContext&)> operation;  // null: construction is the operation
        Flags expected;
        const char* profile;  // "Profile" in the file afterwards
    };
    // Single-setting changes (the enhancement step and the refinement change) rewrite Profile to
    // "Custom", while applying a preset leaves the Balanced line as it was. The step keeps all
    // three geometry flags from the pattern and clears enhancement_custom; the preset clears
    // geometry_custom. An invalid Mode value and an empty one set no flag at all.
    const Case cases[] = {
        {"enhancement section read",
         "[graphics.dynamic_shadows]\nMode=On\n",
         nullptr,
         {true, false, false, false, false, 5},
         "Balanced"},
        {"enhancement targets read",
         "[graphics.dynamic_shadows]\nPlayerCar=OFF\n",
         nullptr,
         {true, false, false, false, false, 5},
         "Balanced"},
        {"geometry mode read",
         "[graphics.curved_surfaces]\nMode=Balanced\n",
         nullptr,
         {false, false, true, true, false, 5},
         "Balanced"},
        {"nothing valid read",
         "[graphics.curved_surfaces]\nMode=Sometimes\n[graphics.dynamic_shadows]\nMode=\n",
         nullptr,
         {false, false, false, false, false, 5},
         "Balanced"},
        {"preset",
         "",
         [](PlatformGlContext& s) { s.apply_graphics_profile(Native3dVisualPreset::quality); },
         {true, true, true, true, false, 3},
         "Balanced"},
        {"enhancement step",
         "",
         [](PlatformGlContext& s) { s.change_enhancement_mode(1, 1); },
         {true, false, true, false, true, 5},
         "Custom"},
        {"refinement change",
         "",
         [](PlatformGlContext& s) { s.mark_experimental_geometry_changed(2); },
         {false, true, true, true, true, 5},
         "Custom"},
    };
    // Set once for every row; each write below truncates the same file, so no row sees the
    // previous row's contents.
    use_settings_file();
    for (const Case& c : cases) {
        // Every row shares the Profile=Balanced line, so the Profile check shows whether the
        // operation rewrote it.
        write(std::string("[graphics]\nProfile=Balanced\n") + c.file);
        // A new shell per row, constructed after the write, so it reads this row's file and starts
        // with no state from earlier rows.
        PlatformGlContext shell;
        if (c.operation) {
            // The pattern is applied only when there is an operation; otherwise it would hide the
            // flags the constructor itself set.
            set_flags(shell, before);
            c.operation(shell);
        }
        // The row name goes into the failure message, because the loop otherwise gives no way to
        // tell rows apart.
        EXPECT_EQ(flags_of(shell), c.expected) << c.name;
        EXPECT_EQ(value("graphics", "Profile"), c.profile) << c.name;
    }
}

// Applying the balanced preset over a file that says Profile=Custom must produce exactly the
// stored fixture file, so any change in which keys are written, their order or their formatting
// fails here.
TEST_F(ShellGraphicsState, BalancedWritesTheNineSectionsButNotTheProfile) {
    use_settings_file();
    write("[graphics]\nProfile=Custom\n");
    PlatformGlContext shell;
    shell.apply_graphics_profile(Native3dVisualPreset::balanced);
    EXPECT_EQ(read(), ini_fixture("balanced_preset.ini"));
    EXPECT_EQ(shell.status_message, "Balanced applied: recommended Native3D quality/performance preset.");
    // Bit 0 is enhanced_lighting, bit 1 environment_reflections and bit 2 dynamic_shadows (compare
    // the explicit masks in EnhancementSectionsRead), so 7 marks all three sections as set by the
    // preset.
    EXPECT_EQ(shell.explicit_enhancement_targets, 7);
    EXPECT_EQ(shell.explicit_enhancement_modes, 7);

    // A fresh shell reads back what the preset wrote.
    const PlatformGlContext reloaded;
    EXPECT_EQ(reloaded.enhancement_modes, shell.enhancement_modes);
    EXPECT_EQ(reloaded.enhancement_targets, shell.enhancement_targets);
    EXPECT_EQ(reloaded.geometry_settings, shell.geometry_settings);
    // 0x3F has one bit for each of the six geometry sections (smooth 0x01 through temporal 0x20),
    // so every section the preset wrote counts as explicit on reload.
    EXPECT_EQ(reloaded.explicit_geometry_sections, 0x3F);
}

// No row sets TOLMO_CONFIG, so each preset only changes the shell in memory. It replaces the mode
// columns and resets the enhancement targets, but leaves the detailed per-section records as they
// were.
TEST_F(ShellGraphicsState, PresetsSetTheirColumnsAndKeepTheDetailedRecords) {
    struct Case {
        Native3dVisualPreset preset;
        const char* status;
        Native3dEnhancementModeSettings modes;
        // Raw underlying values of the four geometry mode columns, cast to their enum types when
        // the expected settings are built.
        std::uint8_t smooth, curved, microdetail, temporal;
    };
    const Case cases[] = {
        {Native3dVisualPreset::original,
         "Original applied: Retail renderer, 4:3 and original presentation.",
         {Mode::off, Mode::off, Mode::off},
         0,
         0,
         0,
         0},
        {Native3dVisualPreset::performance,
         "Performance applied: Native3D + 16:9 with low GPU cost.",
         {Mode::on, Mode::off, Mode::off},
         0,
         0,
         0,
         0},
        {Native3dVisualPreset::balanced,
         "Balanced applied: recommended Native3D quality/performance preset.",
         {Mode::on, Mode::off, Mode::on},
         1,
         0,
         1,
         1},
        {Native3dVisualPreset::quality,
         "Quality applied: high image quality without maximum visibility/reflections.",
         {Mode::on, Mode::off, Mode::on},
         2,
         2,
         2,
         2},
        {Native3dVisualPreset::ultra,
         "Ultra applied: maximum validated visual quality.",
         {Mode::on, Mode::on, Mode::on},
         2,
         3,
         2,
         2},
    };
    // TOLMO_CONFIG unset: the preset holds for the run and its line replaces the "for this run" lines.
    for (const Case& c : cases) {
        // Non-default starting values, so the test sees which of them the preset overwrites and
        // which it keeps.
        PlatformGlContext shell;
        shell.enhancement_targets = {1, 2, 3};
        shell.geometry_settings.adaptive_tessellation = Native3dAdaptiveTessellationMode::custom;
        shell.geometry_settings.subdivision_surface = Native3dSubdivisionSurfaceMode::aggressive;
        shell.geometry_settings.smooth_geometry_detailed.normal_strength_level = 2;
        shell.geometry_settings.subdivision_surface_detailed.target_mask = 1;
        // Starting from a copy means the detailed records set above must come through the preset
        // unchanged.
        Native3dExperimentalGeometrySettings expected = shell.geometry_settings;
        expected.smooth_geometry = static_cast<Native3dSmoothGeometryMode>(c.smooth);
        // Every preset turns these two modes off, including the aggressive and custom values set
        // above.
        expected.adaptive_tessellation = Native3dAdaptiveTessellationMode::off;
        expected.curved_surfaces = static_cast<Native3dCurvedSurfacesMode>(c.curved);
        expected.subdivision_surface = Native3dSubdivisionSurfaceMode::off;
        expected.surface_microdetail = c.microdetail;
        expected.temporal_stability = c.temporal;

        shell.apply_graphics_profile(c.preset);
        EXPECT_EQ(shell.status_message, c.status);
        // visual_profile holds the preset's underlying enum value.
        EXPECT_EQ(shell.visual_profile, static_cast<std::uint8_t>(c.preset));
        EXPECT_EQ(shell.enhancement_modes, c.modes) << c.status;
        // The targets {1, 2, 3} set above must be back at the default-constructed value.
        EXPECT_EQ(shell.enhancement_targets, Native3dEnhancementTargetSettings{}) << c.status;
        EXPECT_EQ(shell.geometry_settings, expected) << c.status;
    }
    // With TOLMO_CONFIG unset, none of the five presets may create the settings file.
    EXPECT_FALSE(settings_file_exists());

    // Custom is no preset of its own: nothing to apply.
    PlatformGlContext shell;
    shell.status_message = "before";
    shell.apply_graphics_profile(Native3dVisualPreset::custom);
    EXPECT_EQ(shell.status_message, "before");
    EXPECT_FALSE(shell.enhancement_changed);
}

// Each row loads one file into a fresh shell. The mode and target masks show which sections had a
// valid Mode and which had target keys. For example, "PlayerCar=off alone" turns the first
// section's 63 into 62 and sets explicit target bit 1, while an empty PlayerCar counts as on and
// Auxiliary=OFF clears 8, turning 63 into 55.
TEST_F(ShellGraphicsState, EnhancementSectionsRead) {
    struct Case {
        const char* name;
        const char* file;
        Native3dEnhancementModeSettings modes;
        Native3dEnhancementTargetSettings targets;
        std::uint8_t explicit_modes;
        std::uint8_t explicit_targets;
    };
    // "detailed and on" shows that padding spaces are trimmed and Detailed reads as custom, and
    // that its explicit mask is 6, the bits for the second and third sections. An invalid Mode
    // leaves that mode off and its explicit bit clear, while the targets of the same section are
    // still read.
    const Case cases[] = {
        {"custom mode without PlayerCar",
         "[graphics.enhanced_lighting]\nMode=custom\nTrackWorld=OFF\n",
         {Mode::custom, Mode::off, Mode::off},
         {63, 19, 19},
         1,
         0},
        {"PlayerCar off alone",
         "[graphics.enhanced_lighting]\nPlayerCar=off\n",
         {Mode::off, Mode::off, Mode::off},
         {62, 19, 19},
         0,
         1},
        {"class keys of other sections ignored",
         "[graphics.environment_reflections]\nPlayerCar=ON\nOpponentCars=no\nTrackWorld=ON\nOther3D=ON\n",
         {Mode::off, Mode::off, Mode::off},
         {63, 17, 19},
         0,
         2},
        {"invalid mode keeps its value, targets still read",
         "[graphics.dynamic_shadows]\nMode=sometimes\nPlayerCar=OFF\nMenuPreview3D=0\n",
         {Mode::off, Mode::off, Mode::off},
         {63, 19, 2},
         0,
         4},
        {"detailed and on",
         "[graphics.dynamic_shadows]\nMode= Detailed \n[graphics.environment_reflections]\nMode=ON\n",
         {Mode::off, Mode::on, Mode::custom},
         {63, 19, 19},
         6,
         0},
        {"empty PlayerCar is present and reads as on",
         "[graphics.enhanced_lighting]\nPlayerCar=\nAuxiliary=OFF\n",
         {Mode::off, Mode::off, Mode::off},
         {55, 19, 19},
         0,
         1},
    };
    use_settings_file();
    for (const Case& c : cases) {
        write(c.file);
        // Constructed const because these checks only read what the constructor set.
        const PlatformGlContext shell;
        EXPECT_EQ(shell.enhancement_modes, c.modes) << c.name;
        EXPECT_EQ(shell.enhancement_targets, c.targets) << c.name;
        EXPECT_EQ(shell.explicit_enhancement_modes, c.explicit_modes) << c.name;
        EXPECT_EQ(shell.explicit_enhancement_targets, c.explicit_targets) << c.name;
    }
}

// A geometry section counts only when it has a valid Mode, and an invalid Mode discards the whole
// section. Class keys and levels are read only alongside PlayerCar, and levels are clamped:
// SubdivisionLevel=9 becomes 3, and NormalStrengthLevel=0 becomes 1. In the "every key" row,
// DetailLevel=x is not a number and leaves the last field at 3.
TEST_F(ShellGraphicsState, GeometrySectionsRead) {
    struct Case {
        const char* name;
        const char* file;
        // Each row edits a default-constructed settings value, so it lists only how the result
        // differs from the defaults.
        std::function<void(Native3dExperimentalGeometrySettings&)> expect;  // applied to the defaults
        std::uint8_t explicit_sections;
    };
    const Case cases[] = {
        {"detailed is Custom", "[graphics.smooth_geometry]\nMode=detailed\n",
         [](auto& s) { s.smooth_geometry = Native3dSmoothGeometryMode::custom; }, 0x01},
        {"temporal stability clamped", "[graphics.temporal_stability]\nMode=Custom\n",
         [](auto& s) { s.temporal_stability = 3; }, 0x20},
        {"section without Mode ignored", "[graphics.curved_surfaces]\nPlayerCar=OFF\nStrengthLevel=2\n", [](auto&) {},
         0},
        {"invalid Mode ignores the whole section", "[graphics.curved_surfaces]\nMode=max\nPlayerCar=OFF\n",
         [](auto&) {}, 0},
        {"levels clamped",
         "[graphics.adaptive_tessellation]\nMode=Aggressive\nPlayerCar=ON\nSubdivisionLevel=9\n"
         "[graphics.smooth_geometry]\nMode=Off\nPlayerCar=ON\nNormalStrengthLevel=0\n",
         [](auto& s) {
             s.adaptive_tessellation = Native3dAdaptiveTessellationMode::aggressive;
             s.adaptive_tessellation_detailed.subdivision_level = 3;
             s.smooth_geometry_detailed.normal_strength_level = 1;
         },
         0x03},
        {"class keys and levels need PlayerCar",
         "[graphics.subdivision_surface]\nMode=Custom\nOpponentCars=OFF\n"
         "RelaxationLevel=1\n",
         [](auto& s) { s.subdivision_surface = Native3dSubdivisionSurfaceMode::custom; }, 0x08},
        {"every key of a section",
         "[graphics.subdivision_surface]\nMode=Balanced\nPlayerCar=ON\nOpponentCars=OFF\nMenuPreview3D=ON\n"
         "TrackWorld=ON\nRelaxationLevel=4\nHardEdgeLevel=5\nMaxMovementLevel=1\nDetailLevel=x\n",
         [](auto& s) {
             s.subdivision_surface = Native3dSubdivisionSurfaceMode::balanced;
             s.subdivision_surface_detailed = {0x11, 4, 5, 1, 3};
         },
         0x08},
        {"level sections have no class keys", "[graphics.surface_microdetail]\nMode=Balanced\nPlayerCar=OFF\n",
         [](auto& s) { s.surface_microdetail = 2; }, 0x10},
    };
    use_settings_file();
    for (const Case& c : cases) {
        write(c.file);
        const PlatformGlContext shell;
        Native3dExperimentalGeometrySettings expected;
        c.expect(expected);
        EXPECT_EQ(shell.geometry_settings, expected) << c.name;
        EXPECT_EQ(shell.explicit_geometry_sections, c.explicit_sections) << c.name;
        // geometry_explicit must agree with whether any section bit was set.
        EXPECT_EQ(shell.geometry_explicit, c.explicit_sections != 0) << c.name;
    }
}

// Writes all nine sections from non-default values and reloads them, so writer and reader must
// agree field by field. Enhancement target bits a section does not store, such as 0x40, are lost
// on the round trip. surface_microdetail 3 is written as the mode name "Aggressive". The
// subdivision record's third field, 1, appears as HardEdgeLevel.
TEST_F(ShellGraphicsState, SectionsWrittenReadBackTheSame) {
    use_settings_file();
    PlatformGlContext shell;
    shell.enhancement_modes = {Mode::custom, Mode::on, Mode::off};
    shell.enhancement_targets = {0x15 | 0x40, 0x02, 0x3F};
    Native3dExperimentalGeometrySettings& g = shell.geometry_settings;
    g.smooth_geometry = Native3dSmoothGeometryMode::custom;
    g.adaptive_tessellation = Native3dAdaptiveTessellationMode::conservative;
    g.curved_surfaces = Native3dCurvedSurfacesMode::aggressive;
    g.subdivision_surface = Native3dSubdivisionSurfaceMode::balanced;
    g.surface_microdetail = 3;
    g.temporal_stability = 2;
    g.smooth_geometry_detailed = {0x2A, 1, 5};
    g.adaptive_tessellation_detailed = {0x15, 10, 1};
    g.curved_surfaces_detailed = {0x10, 2, 5, 1};
    g.subdivision_surface_detailed = {0x03, 9, 1, 4, 2};
    // Indices 0 to 2 cover the three enhancement sections, and each save sets the same success
    // text.
    for (std::uint64_t i = 0; i < 3; ++i) {
        shell.persist_enhancement_target_settings(i);
        EXPECT_EQ(shell.status_message, "Enhancement mode/Custom scope saved to TOLMO.ini.");
    }
    shell.persist_all_experimental_geometry();
    EXPECT_EQ(shell.status_message, "Presentation tuning saved to TOLMO.ini.");
    EXPECT_EQ(value("graphics.subdivision_surface", "HardEdgeLevel"), "1");
    // TrackWorld stays absent even though the subdivision section is written.
    EXPECT_EQ(value("graphics.subdivision_surface", "TrackWorld"), "<absent>");
    EXPECT_EQ(value("graphics.surface_microdetail", "Mode"), "Aggressive");

    const PlatformGlContext reloaded;
    EXPECT_EQ(reloaded.enhancement_modes, shell.enhancement_modes);
    // Bits a section does not store keep their defaults (0) in a fresh shell.
    EXPECT_EQ(reloaded.enhancement_targets, (Native3dEnhancementTargetSettings{0x15, 0x02, 0x13}));
    EXPECT_EQ(reloaded.geometry_settings, shell.geometry_settings);
    // Saving each enhancement section makes both its mode and its targets explicit on reload.
    EXPECT_EQ(reloaded.explicit_enhancement_modes, 7);
    EXPECT_EQ(reloaded.explicit_enhancement_targets, 7);
}

// Starting from Custom, only the sign of the direction counts: -1 and -3 give off, while 1 and 7
// give on. Further steps swap between off and on, so the menu never returns to custom. Each step
// saves the section under the new mode's name.
TEST_F(ShellGraphicsState, MenuStepsNeverReachCustom) {
    use_settings_file();
    write("[graphics.environment_reflections]\nMode=Custom\n");
    struct Case {
        int direction;
        Mode expected;
    };
    for (const Case& first : {Case{-1, Mode::off}, Case{1, Mode::on}, Case{7, Mode::on}, Case{-3, Mode::off}}) {
        PlatformGlContext shell;
        // ASSERT stops the row if the file did not load as Custom, since every expected value
        // below depends on that start.
        ASSERT_EQ(shell.enhancement_modes.environment_reflections, Mode::custom);
        shell.change_enhancement_mode(1, first.direction);
        EXPECT_EQ(shell.enhancement_modes.environment_reflections, first.expected) << first.direction;
        const Mode second = first.expected == Mode::on ? Mode::off : Mode::on;
        shell.change_enhancement_mode(1, first.direction);
        EXPECT_EQ(shell.enhancement_modes.environment_reflections, second);
        shell.change_enhancement_mode(1, -first.direction);
        EXPECT_EQ(shell.enhancement_modes.environment_reflections, first.expected);
        EXPECT_EQ(value("graphics.environment_reflections", "Mode"),
                  std::string(native3d_enhancement_mode_name(first.expected)));
        EXPECT_EQ(shell.status_message, "Enhancement mode/Custom scope saved to TOLMO.ini.");
        // Each step saved the section, so the file is reset to Custom before the next row
        // constructs its shell.
        write("[graphics.environment_reflections]\nMode=Custom\n");
    }

    PlatformGlContext shell;
    shell.status_message = "before";
    shell.visual_profile = 2;
    // A zero direction and section index 3 are both no-ops: status, profile and file must all stay
    // as they were.
    shell.change_enhancement_mode(1, 0);
    shell.change_enhancement_mode(3, 1);
    EXPECT_EQ(shell.enhancement_modes.environment_reflections, Mode::custom);
    EXPECT_EQ(shell.status_message, "before");
    EXPECT_EQ(shell.visual_profile, 2);
    EXPECT_EQ(read(), "[graphics.environment_reflections]\nMode=Custom\n");
}

// The file makes enhanced_lighting's mode and environment_reflections' targets explicit, so the
// config cannot overwrite those two. Its mode custom is ignored (the shell keeps on), and 18 is
// kept for reflection targets, which is 19 with PlayerCar cleared. Everything else comes from the
// config, including every geometry field, because no geometry section was read.
TEST_F(ShellGraphicsState, SyncCopiesOnlyValuesNotMarkedExplicit) {
    use_settings_file();
    write("[graphics.enhanced_lighting]\nMode=On\n[graphics.environment_reflections]\nPlayerCar=OFF\n");
    PlatformGlContext shell;
    Native3dNativeRenderConfig config;
    config.enhanced_lighting = Mode::custom;
    config.environment_reflections = Mode::on;
    config.dynamic_shadows = Mode::custom;
    config.enhanced_lighting_targets = 0x01;
    config.environment_reflection_targets = 0x02;
    config.dynamic_shadow_targets = 0x10;
    config.smooth_geometry = Native3dSmoothGeometryMode::aggressive;
    config.temporal_stability = 3;
    config.curved_surfaces_detailed.strength_level = 1;

    shell.sync_enhancement_target_settings(config);
    EXPECT_EQ(shell.enhancement_modes, (Native3dEnhancementModeSettings{Mode::on, Mode::on, Mode::custom}));
    EXPECT_EQ(shell.enhancement_targets, (Native3dEnhancementTargetSettings{0x01, 18, 0x10}));

    shell.sync_experimental_geometry_settings(config);
    Native3dExperimentalGeometrySettings expected;
    expected.smooth_geometry = Native3dSmoothGeometryMode::aggressive;
    expected.temporal_stability = 3;
    expected.curved_surfaces_detailed.strength_level = 1;
    EXPECT_EQ(shell.geometry_settings, expected);

    // Once the user changes a refinement the render settings no longer overwrite any of them.
    shell.mark_experimental_geometry_changed(0);
    config.smooth_geometry = Native3dSmoothGeometryMode::off;
    config.temporal_stability = 0;
    shell.sync_experimental_geometry_settings(config);
    EXPECT_EQ(shell.geometry_settings, expected);

    // A user's step makes that mode explicit too.
    shell.change_enhancement_mode(2, 1);
    config.dynamic_shadows = Mode::off;
    shell.sync_enhancement_target_settings(config);
    EXPECT_EQ(shell.enhancement_modes.dynamic_shadows, Mode::on);
}

// Each take returns true only when something changed since the last take. It overwrites every
// output, then clears the shell's change flags, so a repeat take returns false and leaves its
// arguments alone.
TEST_F(ShellGraphicsState, EachChangeIsTakenOnce) {
    use_settings_file();
    write("[graphics.dynamic_shadows]\nMode=On\n[graphics.temporal_stability]\nMode=Balanced\n");
    PlatformGlContext shell;

    Native3dEnhancementTargetSettings targets{7, 7, 7};
    Native3dEnhancementModeSettings modes{Mode::custom, Mode::custom, Mode::custom};
    bool custom = true;
    std::uint8_t explicit_modes = 0xFF;
    // The first take hands over the constructor's reading: default targets, only dynamic_shadows
    // on, and explicit mask 4, which is that section's bit.
    ASSERT_TRUE(shell.take_enhancement_target_settings(targets, modes, custom, explicit_modes));
    EXPECT_EQ(targets, Native3dEnhancementTargetSettings{});
    EXPECT_EQ(modes, (Native3dEnhancementModeSettings{Mode::off, Mode::off, Mode::on}));
    EXPECT_FALSE(custom);
    EXPECT_EQ(explicit_modes, 4);

    Native3dExperimentalGeometrySettings geometry;
    geometry.surface_microdetail = 3;
    bool geometry_custom = true;
    std::uint8_t sections = 0xFF;
    bool explicit_values = false;
    // The whole geometry value is replaced, so the preset 3 in surface_microdetail falls back to
    // 0, while temporal_stability Balanced arrives as 2 with section bit 0x20.
    ASSERT_TRUE(shell.take_experimental_geometry_settings(geometry, geometry_custom, sections, explicit_values));
    EXPECT_EQ(geometry.temporal_stability, 2);
    EXPECT_EQ(geometry.surface_microdetail, 0);
    EXPECT_FALSE(geometry_custom);
    EXPECT_EQ(sections, 0x20);
    EXPECT_TRUE(explicit_values);

    // Nothing new: false, the outputs untouched.
    targets = {7, 7, 7};
    custom = true;
    geometry.surface_microdetail = 3;
    EXPECT_FALSE(shell.take_enhancement_target_settings(targets, modes, custom, explicit_modes));
    EXPECT_FALSE(shell.take_experimental_geometry_settings(geometry, geometry_custom, sections, explicit_values));
    EXPECT_EQ(targets, (Native3dEnhancementTargetSettings{7, 7, 7}));
    EXPECT_TRUE(custom);
    EXPECT_EQ(geometry.surface_microdetail, 3);

    // A preset asks for "Custom" with its enhancement values, once.
    shell.apply_graphics_profile(Native3dVisualPreset::ultra);
    ASSERT_TRUE(shell.take_enhancement_target_settings(targets, modes, custom, explicit_modes));
    EXPECT_TRUE(custom);
    EXPECT_EQ(explicit_modes, 7);
    ASSERT_TRUE(shell.take_experimental_geometry_settings(geometry, geometry_custom, sections, explicit_values));
    EXPECT_FALSE(geometry_custom);
    EXPECT_EQ(geometry.curved_surfaces, Native3dCurvedSurfacesMode::aggressive);
    EXPECT_FALSE(shell.take_enhancement_target_settings(targets, modes, custom, explicit_modes));
    EXPECT_FALSE(shell.take_experimental_geometry_settings(geometry, geometry_custom, sections, explicit_values));

    // A refinement change asks for "Custom" once; the flag is cleared by the take.
    shell.geometry_settings.temporal_stability = 1;
    // The take clears shell.geometry_custom, so a second take with no new change returns false.
    shell.mark_experimental_geometry_changed(5);
    ASSERT_TRUE(shell.take_experimental_geometry_settings(geometry, geometry_custom, sections, explicit_values));
    EXPECT_TRUE(geometry_custom);
    EXPECT_EQ(geometry.temporal_stability, 1);
    EXPECT_FALSE(shell.geometry_custom);
    EXPECT_FALSE(shell.take_experimental_geometry_settings(geometry, geometry_custom, sections, explicit_values));
}

// Each row runs the same enhancement and geometry changes with no settings file, a file in a
// folder that does not exist, and a writable file, then checks the status text each one sets.
// Index 3 for enhancements and 6 for geometry are out of range, and saving them leaves the status
// untouched.
TEST_F(ShellGraphicsState, StatusTexts) {
    enum class Setting { unset, unwritable, writable };
    struct Case {
        const char* name;
        Setting setting;
        const char* enhancement;
        const char* geometry;
    };
    const Case cases[] = {
        {"TOLMO_CONFIG unset", Setting::unset, "Enhancement settings active for this run; TOLMO_CONFIG is not set.",
         "Geometry tuning active for this run; TOLMO_CONFIG is not set."},
        {"write fails", Setting::unwritable, "Enhancement setting changed, but TOLMO.ini could not be written.",
         "Presentation tuning active, but TOLMO.ini could not be written."},
        {"write succeeds", Setting::writable, "Enhancement mode/Custom scope saved to TOLMO.ini.",
         "Presentation tuning saved to TOLMO.ini."},
    };
    for (const Case& c : cases) {
        ::unsetenv("TOLMO_CONFIG");
        if (c.setting == Setting::unwritable) {
            use_unwritable_settings_file();
        } else if (c.setting == Setting::writable) {
            use_settings_file();
        }
        PlatformGlContext shell;
        shell.change_enhancement_mode(0, 1);
        EXPECT_EQ(shell.status_message, c.enhancement) << c.name;
        EXPECT_EQ(shell.enhancement_modes.enhanced_lighting, Mode::on) << c.name;
        shell.status_message.clear();
        shell.persist_enhancement_target_settings(2);
        EXPECT_EQ(shell.status_message, c.enhancement) << c.name;

        // Mode index 3 with value 2 selects subdivision_surface balanced, which the check below
        // confirms.
        set_experimental_mode_value(shell.geometry_settings, 3, 2);
        shell.mark_experimental_geometry_changed(3);
        EXPECT_EQ(shell.status_message, c.geometry) << c.name;
        EXPECT_EQ(shell.geometry_settings.subdivision_surface, Native3dSubdivisionSurfaceMode::balanced) << c.name;
        shell.status_message.clear();
        shell.persist_all_experimental_geometry();
        EXPECT_EQ(shell.status_message, c.geometry) << c.name;

        shell.status_message = "before";
        shell.persist_enhancement_target_settings(3);
        shell.persist_experimental_geometry(6);
        EXPECT_EQ(shell.status_message, "before") << c.name;
    }
    // A failed write must not create the missing folder.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace tolmo
