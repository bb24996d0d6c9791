/*
 * Builds the startup line listing each graphics setting in effect, tagged with its source, and
 * names the visual preset the settings match. effective_graphics_profile scans
 * kNative3dVisualPresets for the first row equal to the render config, the 2D filter switch and
 * the runtime's values. effective_graphics_line puts that name first, then appends one key=value
 * item per setting through LineBuilder. Each source tag comes from one of three rules over the
 * settings-file mask, the command-line mask and the first poll's masks of what the shell owns.
 * TOLMO_CONFIG is read from the environment.
 */
#include "app/effective_graphics_report.hpp"

#include <cstdint>
#include <cstdlib>

#include "app/frontend_graphics_settings.hpp"
#include "graphics/graphics_settings.hpp"

namespace tolmo {

namespace {

std::string_view ao_name(std::uint8_t ao) {
    static constexpr std::string_view kNames[] = {"Off", "Classic", "GTAO Quality", "GTAO Performance"};
    // Any index past the table gives "unknown". For example, 2 gives "GTAO Quality" and 4 gives
    // "unknown".
    return ao < 4 ? kNames[ao] : "unknown";
}

std::string_view refinement_mode_name(std::uint8_t mode) {
    static constexpr std::string_view kNames[] = {"Off", "Conservative", "Balanced", "Aggressive", "Custom"};
    // This table has a fifth name, "Custom", so mode 4 is named here, whereas
    // refinement_level_name maps 4 to "unknown".
    return mode < 5 ? kNames[mode] : "unknown";
}

std::string_view refinement_level_name(std::uint8_t level) {
    static constexpr std::string_view kNames[] = {"Off", "Conservative", "Balanced", "Aggressive"};
    return level < 4 ? kNames[level] : "unknown";
}

std::string_view file_or_cli(std::uint16_t file_mask, std::uint16_t file_bit) {
    // Items tagged this way never show "default": with the file bit clear they show "CLI" whatever
    // the command-line mask holds.
    return (file_mask & file_bit) != 0 ? "TOLMO.ini" : "CLI";
}

std::string_view cli_or_default(std::uint16_t cli_mask, std::uint16_t cli_bit) {
    return (cli_mask & cli_bit) != 0 ? "CLI" : "default";
}

class LineBuilder {
public:
    explicit LineBuilder(std::string& out) : out_(out) {}
    // Appends " key=value", with the value quoted when asked and followed by "[source]" when a
    // source is given. For example, item("aa", "Off", true, "CLI") appends ` aa="Off"[CLI]`.
    // Values are written as they are, unescaped.
    void item(std::string_view key, std::string_view value, bool quoted, std::string_view source = {}) {
        out_ += ' ';
        out_ += key;
        out_ += '=';
        if (quoted) out_ += '"';
        out_ += value;
        if (quoted) out_ += '"';
        if (!source.empty()) {
            out_ += '[';
            out_ += source;
            out_ += ']';
        }
    }

private:
    std::string& out_;
};

}  // namespace

std::string_view effective_graphics_profile(const BootStreamOptions& options, const RuntimeGraphicsValues& runtime) {
    const Native3dNativeRenderConfig& rc = options.render_config;
    // The first row whose every compared field matches wins. A single differing field moves on to
    // the next row, and when no row matches the result is the custom preset's name.
    for (const Native3dVisualPresetRow& row : kNative3dVisualPresets) {
        const bool same =
            row.renderer == runtime.renderer && row.aspect == rc.aspect && row.draw_distance == runtime.draw_distance &&
            row.aa_mode == rc.aa_mode && row.distant_car_detail == runtime.car_detail &&
            row.adaptive_2d_filter == options.filter_2d && row.ao_preset == rc.ao_preset &&
            row.enhancement_modes.enhanced_lighting == rc.enhanced_lighting &&
            row.enhancement_modes.environment_reflections == rc.environment_reflections &&
            row.enhancement_modes.dynamic_shadows == rc.dynamic_shadows &&
            row.enhancement_targets.enhanced_lighting == rc.enhanced_lighting_targets &&
            row.enhancement_targets.environment_reflections == rc.environment_reflection_targets &&
            row.enhancement_targets.dynamic_shadows == rc.dynamic_shadow_targets &&
            row.smooth_geometry == rc.smooth_geometry && row.adaptive_tessellation == rc.adaptive_tessellation &&
            row.curved_surfaces == rc.curved_surfaces && row.subdivision_surface == rc.subdivision_surface &&
            row.surface_microdetail == rc.surface_microdetail && row.temporal_stability == rc.temporal_stability;
        if (same) return native3d_visual_preset_name(row.preset);
    }
    return native3d_visual_preset_name(Native3dVisualPreset::custom);
}

std::string effective_graphics_line(const BootStreamOptions& options, const RuntimeGraphicsValues& runtime,
                                    const Native3dDirectPresentResult& first_poll) {
    const Native3dNativeRenderConfig& rc = options.render_config;
    const std::uint16_t cli = options.command_line_graphics_mask;
    const std::uint16_t file = options.settings_file_graphics_mask;

    // Rule A: the settings file, else the command line, else the default.
    const auto rule_a = [&](std::uint16_t file_bit, std::uint16_t cli_bit) {
        // The file bit wins over the command-line bit, so a value set in both places reports
        // "TOLMO.ini".
        return (file & file_bit) != 0 ? std::string_view("TOLMO.ini") : cli_or_default(cli, cli_bit);
    };
    // Rule B: the shell's own enhancement sections, else the command line, else the default.
    const auto rule_b = [&](std::uint8_t shell_bit, std::uint16_t cli_bit) {
        // Looks at the shell's enhancement_owned_mask from the first poll rather than the
        // settings-file mask. Bits 0x01, 0x02 and 0x04 stand for lighting, reflections and
        // shadows, as passed below.
        return (first_poll.enhancement_owned_mask & shell_bit) != 0 ? std::string_view("TOLMO.ini")
                                                                    : cli_or_default(cli, cli_bit);
    };
    // Rule C: the shell's own geometry sections, else its fallback, else the command line or default.
    const auto rule_c = [&](std::uint8_t shell_bit, std::uint16_t cli_bit) {
        if ((first_poll.geometry_saved_mask & shell_bit) != 0) return std::string_view("TOLMO.ini");
        // When the shell owns the geometry settings but did not save this one, "INI fallback" wins
        // over the command line. The bits 0x01 to 0x20 below go in order from smooth to temporal.
        if (first_poll.geometry_shell_owned) return std::string_view("INI fallback");
        return cli_or_default(cli, cli_bit);
    };

    const char* config = std::getenv("TOLMO_CONFIG");
    std::string out = "[TOLMO][startup] effective-graphics";
    LineBuilder line(out);
    line.item("profile", effective_graphics_profile(options, runtime), false);
    // An unset or empty TOLMO_CONFIG is reported as none.
    line.item("config", config != nullptr && config[0] != '\0' ? config : "none", false);
    // An empty saved profile prints as the quoted word "none".
    line.item("saved_profile", options.saved_profile.empty() ? "none" : options.saved_profile, true);
    // Any renderer mode other than native_gpu prints as "Retail".
    line.item("renderer", runtime.renderer == Native3dRendererMode::native_gpu ? "Native3D" : "Retail", false,
              file_or_cli(file, kSavedGraphicsRenderer));
    line.item("draw", world_visibility_mode_name(runtime.draw_distance), false,
              file_or_cli(file, kSavedGraphicsDrawDistance));
    line.item("aspect", rc.aspect == Native3dAspectMode::aspect_16_9 ? "16:9" : "4:3", false,
              file_or_cli(file, kSavedGraphicsAspect));
    line.item("aa", native3d_aa_mode_name(rc.aa_mode), true, rule_a(kSavedGraphicsAntiAliasing, kGraphicsFromAa));
    line.item("car_detail", opponent_detail_level_name(runtime.car_detail), false,
              rule_a(kSavedGraphicsDistantCarDetail, kGraphicsFromSubpixelDetail));
    line.item("filter2d", options.filter_2d ? "On" : "Off", false,
              rule_a(kSavedGraphicsAdaptive2dFilter, kGraphicsFrom2dFilter));
    line.item("lighting", native3d_enhancement_mode_name(rc.enhanced_lighting), true,
              rule_b(0x01, kGraphicsFromEnhancedLighting));
    line.item("reflections", native3d_enhancement_mode_name(rc.environment_reflections), true,
              rule_b(0x02, kGraphicsFromEnvironmentReflections));
    line.item("shadows", native3d_enhancement_mode_name(rc.dynamic_shadows), true,
              rule_b(0x04, kGraphicsFromDynamicShadows));
    line.item("ao", ao_name(rc.ao_preset), true, rule_a(kSavedGraphicsAoPreset, kGraphicsFromAoPreset));
    // The refinement modes are cast to their numeric value to index the name table, and values
    // past it print "unknown".
    line.item("smooth", refinement_mode_name(static_cast<std::uint8_t>(rc.smooth_geometry)), true,
              rule_c(0x01, kGraphicsFromSmoothGeometry));
    line.item("tessellation", refinement_mode_name(static_cast<std::uint8_t>(rc.adaptive_tessellation)), true,
              rule_c(0x02, kGraphicsFromAdaptiveTessellation));
    line.item("curved", refinement_mode_name(static_cast<std::uint8_t>(rc.curved_surfaces)), true,
              rule_c(0x04, kGraphicsFromCurvedSurfaces));
    line.item("subdivision", refinement_mode_name(static_cast<std::uint8_t>(rc.subdivision_surface)), true,
              rule_c(0x08, kGraphicsFromSubdivisionSurface));
    line.item("microdetail", refinement_level_name(rc.surface_microdetail), true,
              rule_c(0x10, kGraphicsFromSurfaceMicrodetail));
    line.item("temporal", refinement_level_name(rc.temporal_stability), true,
              rule_c(0x20, kGraphicsFromTemporalStability));
    // Each item starts with a space, and the line ends with a single line feed.
    out += '\n';
    return out;
}

}  // namespace tolmo
