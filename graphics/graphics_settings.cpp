/*
 * Maps the graphics enums to display names, reads and stores the six geometry refinements by
 * index, and parses the settings-file Mode words. One name table serves the refinement modes and,
 * through its first four entries, the levels. The accessors clamp values on store so that a stored
 * mode stays within 0-4 and a level within 0-3.
 */
#include "graphics/graphics_settings.hpp"

#include <algorithm>

#include "base/settings_file.hpp"

namespace tolmo {
namespace {

// Each entry's position is the mode value it names, so 4 is "Custom".
constexpr std::array<std::string_view, 5> kGeometryModeNames{"Off", "Conservative", "Balanced", "Aggressive", "Custom"};

}  // namespace

std::string_view native3d_aa_mode_name(Native3dAaMode mode) {
    switch (mode) {
    case Native3dAaMode::off: return "Off";
    case Native3dAaMode::fxaa: return "FXAA";
    case Native3dAaMode::smaa: return "SMAA";
    case Native3dAaMode::msaa_4x: return "MSAA 4x";
    case Native3dAaMode::msaa_4x_smaa: return "MSAA 4x + SMAA";
    }
    // Reached only by a value outside the enumerators, such as a byte cast to the enum.
    return "unknown";
}

std::uint32_t native3d_aa_mode_samples(Native3dAaMode mode) {
    return mode == Native3dAaMode::msaa_4x || mode == Native3dAaMode::msaa_4x_smaa ? 4 : 1;
}

std::string_view native3d_visual_preset_name(Native3dVisualPreset preset) {
    switch (preset) {
    case Native3dVisualPreset::original: return "Original";
    case Native3dVisualPreset::performance: return "Performance";
    case Native3dVisualPreset::balanced: return "Balanced";
    case Native3dVisualPreset::quality: return "Quality";
    case Native3dVisualPreset::ultra: return "Ultra";
    // Custom falls through to the same "Custom" that any out-of-range value gets.
    case Native3dVisualPreset::custom: break;
    }
    return "Custom";
}

std::string_view native3d_enhancement_mode_name(Native3dEnhancementMode mode) {
    switch (mode) {
    case Native3dEnhancementMode::off: return "Off";
    case Native3dEnhancementMode::on: return "On";
    case Native3dEnhancementMode::custom: return "Custom";
    }
    return "unknown";
}

std::string_view geometry_mode_name(std::uint8_t mode) {
    // A mode of 7, for example, is shown as "Off".
    return mode < kGeometryModeNames.size() ? kGeometryModeNames[mode] : kGeometryModeNames[0];
}

std::string_view experimental_mode_name(const Native3dExperimentalGeometrySettings& settings, std::uint64_t index) {
    if (index >= kExperimentalGeometryCount) {
        return "Off";
    }
    const std::uint8_t value = experimental_mode_value(settings, index);
    if (index < 4) {
        return geometry_mode_name(value);
    }
    // Levels reuse the first four mode names, so level 2 shows "Balanced"; level 4 or more is
    // "unknown" rather than "Custom".
    return value < 4 ? kGeometryModeNames[value] : std::string_view("unknown");
}

std::uint8_t experimental_mode_value(const Native3dExperimentalGeometrySettings& settings, std::uint64_t index) {
    switch (index) {
    case 0: return static_cast<std::uint8_t>(settings.smooth_geometry);
    case 1: return static_cast<std::uint8_t>(settings.adaptive_tessellation);
    case 2: return static_cast<std::uint8_t>(settings.curved_surfaces);
    case 3: return static_cast<std::uint8_t>(settings.subdivision_surface);
    case 4: return settings.surface_microdetail;
    case 5: return settings.temporal_stability;
    default: return 0;
    }
}

void set_experimental_mode_value(Native3dExperimentalGeometrySettings& settings, std::uint64_t index,
                                 std::uint8_t value) {
    // Both clamps are computed up front and only the one that fits the index is used: a value of 9
    // stores mode 4 (Custom) or level 3.
    const std::uint8_t mode = std::min<std::uint8_t>(value, 4);
    const std::uint8_t level = std::min<std::uint8_t>(value, 3);
    switch (index) {
    case 0: settings.smooth_geometry = static_cast<Native3dSmoothGeometryMode>(mode); break;
    case 1: settings.adaptive_tessellation = static_cast<Native3dAdaptiveTessellationMode>(mode); break;
    case 2: settings.curved_surfaces = static_cast<Native3dCurvedSurfacesMode>(mode); break;
    case 3: settings.subdivision_surface = static_cast<Native3dSubdivisionSurfaceMode>(mode); break;
    case 4: settings.surface_microdetail = level; break;
    case 5: settings.temporal_stability = level; break;
    default: break;
    }
}

std::optional<Native3dEnhancementMode> enhancement_mode_value(std::string text) {
    // Trimmed before the case change, so " on " matches "ON".
    const std::string word = ascii_upper(ascii_trim(std::move(text)));
    if (word == "OFF") {
        return Native3dEnhancementMode::off;
    }
    if (word == "ON") {
        return Native3dEnhancementMode::on;
    }
    if (word == "CUSTOM" || word == "DETAILED") {
        return Native3dEnhancementMode::custom;
    }
    return std::nullopt;
}

std::optional<std::uint8_t> geometry_mode_value(std::string text) {
    const std::string word = ascii_upper(ascii_trim(std::move(text)));
    // A word's position is the mode value returned, matching the enumerators 0-3.
    static constexpr std::array<std::string_view, 4> kWords{"OFF", "CONSERVATIVE", "BALANCED", "AGGRESSIVE"};
    for (std::size_t i = 0; i < kWords.size(); ++i) {
        if (word == kWords[i]) {
            return static_cast<std::uint8_t>(i);
        }
    }
    if (word == "CUSTOM" || word == "DETAILED") {
        return std::uint8_t{4};
    }
    return std::nullopt;
}

}  // namespace tolmo
