#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graphics/native_geometry_modes.hpp"
#include "graphics/native3d_modes.hpp"
#include "graphics/visibility_modes.hpp"

namespace tolmo {

// Anti-aliasing: post filter and multisampling.
enum class Native3dAaMode : std::uint8_t {
    off = 0,
    fxaa = 1,
    smaa = 2,
    msaa_4x = 3,
    msaa_4x_smaa = 4,
};

// "Off", "FXAA", "SMAA", "MSAA 4x", "MSAA 4x + SMAA"; "unknown" for other values.
std::string_view native3d_aa_mode_name(Native3dAaMode mode);
// The multisample count that goes with the mode: 4 for the two MSAA modes, else 1.
std::uint32_t native3d_aa_mode_samples(Native3dAaMode mode);

// The five visual presets. The shell's profile byte may also hold `custom`: the current settings
// match no preset.
enum class Native3dVisualPreset : std::uint8_t {
    original = 0,
    performance = 1,
    balanced = 2,
    quality = 3,
    ultra = 4,
    custom = 5,
};

// "Original", "Performance", "Balanced", "Quality", "Ultra", and "Custom" for any other value.
std::string_view native3d_visual_preset_name(Native3dVisualPreset preset);

// Mode of enhanced lighting, environment reflections and dynamic shadows. On applies the
// enhancement to every class the renderer allows for it; Custom to the allowed classes of its mask.
enum class Native3dEnhancementMode : std::uint8_t {
    off = 0,
    on = 1,
    custom = 2,
};

// "Off", "On", "Custom"; "unknown" for other values.
std::string_view native3d_enhancement_mode_name(Native3dEnhancementMode mode);

// Target masks of the three lighting enhancements (bits kNativeTarget*).
struct Native3dEnhancementTargetSettings {
    std::uint32_t enhanced_lighting = kNativeTargetAllClasses;
    std::uint32_t environment_reflections = kNativeTargetVehicleClasses;
    std::uint32_t dynamic_shadows = kNativeTargetVehicleClasses;

    bool operator==(const Native3dEnhancementTargetSettings&) const = default;
};

struct Native3dEnhancementModeSettings {
    Native3dEnhancementMode enhanced_lighting = Native3dEnhancementMode::off;
    Native3dEnhancementMode environment_reflections = Native3dEnhancementMode::off;
    Native3dEnhancementMode dynamic_shadows = Native3dEnhancementMode::off;

    bool operator==(const Native3dEnhancementModeSettings&) const = default;
};

// The geometry refinements as the options menu sees them. A refinement is addressed by index:
// 0 smooth geometry, 1 adaptive tessellation, 2 curved surfaces, 3 subdivision surface (modes 0-4),
// 4 surface microdetail, 5 temporal stability (levels 0-3).
struct Native3dExperimentalGeometrySettings {
    Native3dSmoothGeometryMode smooth_geometry = Native3dSmoothGeometryMode::off;
    Native3dAdaptiveTessellationMode adaptive_tessellation = Native3dAdaptiveTessellationMode::off;
    Native3dCurvedSurfacesMode curved_surfaces = Native3dCurvedSurfacesMode::off;
    Native3dSubdivisionSurfaceMode subdivision_surface = Native3dSubdivisionSurfaceMode::off;
    std::uint8_t surface_microdetail = 0;
    std::uint8_t temporal_stability = 0;
    Native3dSmoothGeometryDetailed smooth_geometry_detailed{};
    Native3dAdaptiveTessellationDetailed adaptive_tessellation_detailed{};
    Native3dCurvedSurfacesDetailed curved_surfaces_detailed{};
    Native3dSubdivisionSurfaceDetailed subdivision_surface_detailed{};

    bool operator==(const Native3dExperimentalGeometrySettings&) const = default;
};

inline constexpr std::size_t kExperimentalGeometryCount = 6;

// Display name of a refinement mode: "Off", "Conservative", "Balanced", "Aggressive", "Custom";
// any other value "Off".
std::string_view geometry_mode_name(std::uint8_t mode);
// Name of the mode (indices 0-3) or level (indices 4-5) of a refinement. Levels have no Custom:
// 4 and above are "unknown". An index above 5 gives "Off".
std::string_view experimental_mode_name(const Native3dExperimentalGeometrySettings& settings, std::uint64_t index);
// The mode or level of a refinement; 0 for an index above 5.
std::uint8_t experimental_mode_value(const Native3dExperimentalGeometrySettings& settings, std::uint64_t index);
// Stores a mode (clamped to 4) or a level (clamped to 3); ignores an index above 5.
void set_experimental_mode_value(Native3dExperimentalGeometrySettings& settings, std::uint64_t index,
                                 std::uint8_t value);

// Settings-file "Mode" of an enhancement section: "OFF", "ON", "CUSTOM", "DETAILED" (as Custom),
// trimmed and in any case.
std::optional<Native3dEnhancementMode> enhancement_mode_value(std::string text);
// Settings-file "Mode" of a geometry section: "OFF", "CONSERVATIVE", "BALANCED", "AGGRESSIVE",
// "CUSTOM" and "DETAILED" (both 4), trimmed and in any case.
std::optional<std::uint8_t> geometry_mode_value(std::string text);

// Settings-file vocabulary.
inline constexpr const char* kGraphicsSection = "graphics";
inline constexpr const char* kGraphicsKeyFullscreen = "Fullscreen";
inline constexpr const char* kGraphicsKeyPerformanceHud = "PerformanceHUD";
inline constexpr const char* kGraphicsKeyProfile = "Profile";
inline constexpr const char* kGraphicsKeyRenderer = "Renderer";
inline constexpr const char* kGraphicsKeyDrawDistance = "DrawDistance";
inline constexpr const char* kGraphicsKeyAspectRatio = "AspectRatio";
inline constexpr const char* kGraphicsKeyAntiAliasing = "AntiAliasing";
inline constexpr const char* kGraphicsKeyDistantCarDetail = "DistantCarDetail";
inline constexpr const char* kGraphicsKeyAdaptive2dFilter = "Adaptive2DFilter";
inline constexpr const char* kGraphicsKeyAoPreset = "AOPreset";
inline constexpr const char* kGraphicsKeyMode = "Mode";

// Sections of the lighting enhancements, in index order (lighting, reflections, shadows).
inline constexpr std::array<const char*, 3> kEnhancementTargetSections{
    "graphics.enhanced_lighting",
    "graphics.environment_reflections",
    "graphics.dynamic_shadows",
};

// Sections of the geometry refinements, in index order.
inline constexpr std::array<const char*, kExperimentalGeometryCount> kExperimentalGeometrySections{
    "graphics.smooth_geometry",     "graphics.adaptive_tessellation", "graphics.curved_surfaces",
    "graphics.subdivision_surface", "graphics.surface_microdetail",   "graphics.temporal_stability",
};

// Settings-file key of each geometry class, in the order the sections list them.
struct Native3dGeometryClassKey {
    const char* key;
    std::uint32_t bit;
};
inline constexpr std::array<Native3dGeometryClassKey, 6> kGeometryClassKeys{{
    {"PlayerCar", kNativeTargetPlayerCar},
    {"OpponentCars", kNativeTargetOpponentCars},
    {"MenuPreview3D", kNativeTargetMenuPreview3d},
    {"TrackWorld", kNativeTargetTrackWorld},
    {"Auxiliary", kNativeTargetAuxiliary},
    {"Other3D", kNativeTargetOther3d},
}};

// The class bits that each section stores and reads; the other bits of its mask keep their values.
inline constexpr std::array<std::uint32_t, 3> kEnhancementSectionClassBits{
    kNativeTargetAllClasses, kNativeTargetVehicleClasses, kNativeTargetVehicleClasses};
inline constexpr std::array<std::uint32_t, kExperimentalGeometryCount> kExperimentalGeometrySectionClassBits{
    kNativeTargetAllClasses, kNativeTargetAllClasses, kNativeTargetVehicleClasses, kNativeTargetVehicleClasses, 0, 0};

// A level key of a geometry section with its largest value.
struct Native3dGeometryLevelKey {
    const char* key;
    std::uint8_t maximum;
};
struct Native3dGeometrySectionLevels {
    std::array<Native3dGeometryLevelKey, 4> keys;
    std::size_t count;
};
inline constexpr std::array<Native3dGeometrySectionLevels, kExperimentalGeometryCount> kExperimentalGeometryLevelKeys{{
    {{{{"NormalStrengthLevel", 10}, {"HardEdgeLevel", 5}}}, 2},
    {{{{"ActivationLevel", 10}, {"SubdivisionLevel", 3}}}, 2},
    {{{{"StrengthLevel", 10}, {"MaxCurvatureLevel", 5}, {"DetailLevel", 5}}}, 3},
    {{{{"RelaxationLevel", 10}, {"HardEdgeLevel", 5}, {"MaxMovementLevel", 5}, {"DetailLevel", 5}}}, 4},
    {{}, 0},
    {{}, 0},
}};

// One row of the visual preset table. Every preset also sets the masks to their defaults and turns
// adaptive tessellation and subdivision surface off; no preset touches the Detailed records.
struct Native3dVisualPresetRow {
    Native3dVisualPreset preset;
    Native3dRendererMode renderer;
    Native3dAspectMode aspect;
    WorldVisibilityMode draw_distance;
    Native3dAaMode aa_mode;
    std::uint32_t msaa_samples;
    OpponentDetailLevel distant_car_detail;
    bool adaptive_2d_filter;
    std::uint8_t ao_preset;  // 0 Off, 1 Classic, 2 GTAO Quality, 3 GTAO Performance
    Native3dEnhancementModeSettings enhancement_modes;
    Native3dEnhancementTargetSettings enhancement_targets;
    Native3dSmoothGeometryMode smooth_geometry;
    Native3dAdaptiveTessellationMode adaptive_tessellation;
    Native3dCurvedSurfacesMode curved_surfaces;
    Native3dSubdivisionSurfaceMode subdivision_surface;
    std::uint8_t surface_microdetail;
    std::uint8_t temporal_stability;
};

// Indexed by the preset value 0-4.
inline constexpr std::array<Native3dVisualPresetRow, 5> kNative3dVisualPresets{{
    {Native3dVisualPreset::original,
     Native3dRendererMode::retail,
     Native3dAspectMode::aspect_4_3,
     WorldVisibilityMode::original,
     Native3dAaMode::off,
     1,
     OpponentDetailLevel::off,
     false,
     0,
     {Native3dEnhancementMode::off, Native3dEnhancementMode::off, Native3dEnhancementMode::off},
     Native3dEnhancementTargetSettings{},
     Native3dSmoothGeometryMode::off,
     Native3dAdaptiveTessellationMode::off,
     Native3dCurvedSurfacesMode::off,
     Native3dSubdivisionSurfaceMode::off,
     0,
     0},
    {Native3dVisualPreset::performance,
     Native3dRendererMode::native_gpu,
     Native3dAspectMode::aspect_16_9,
     WorldVisibilityMode::original,
     Native3dAaMode::smaa,
     1,
     OpponentDetailLevel::low,
     false,
     0,
     {Native3dEnhancementMode::on, Native3dEnhancementMode::off, Native3dEnhancementMode::off},
     Native3dEnhancementTargetSettings{},
     Native3dSmoothGeometryMode::off,
     Native3dAdaptiveTessellationMode::off,
     Native3dCurvedSurfacesMode::off,
     Native3dSubdivisionSurfaceMode::off,
     0,
     0},
    {Native3dVisualPreset::balanced,
     Native3dRendererMode::native_gpu,
     Native3dAspectMode::aspect_16_9,
     WorldVisibilityMode::balanced,
     Native3dAaMode::smaa,
     1,
     OpponentDetailLevel::medium,
     true,
     3,
     {Native3dEnhancementMode::on, Native3dEnhancementMode::off, Native3dEnhancementMode::on},
     Native3dEnhancementTargetSettings{},
     Native3dSmoothGeometryMode::conservative,
     Native3dAdaptiveTessellationMode::off,
     Native3dCurvedSurfacesMode::off,
     Native3dSubdivisionSurfaceMode::off,
     1,
     1},
    {Native3dVisualPreset::quality,
     Native3dRendererMode::native_gpu,
     Native3dAspectMode::aspect_16_9,
     WorldVisibilityMode::detail,
     Native3dAaMode::msaa_4x_smaa,
     4,
     OpponentDetailLevel::high,
     true,
     2,
     {Native3dEnhancementMode::on, Native3dEnhancementMode::off, Native3dEnhancementMode::on},
     Native3dEnhancementTargetSettings{},
     Native3dSmoothGeometryMode::balanced,
     Native3dAdaptiveTessellationMode::off,
     Native3dCurvedSurfacesMode::balanced,
     Native3dSubdivisionSurfaceMode::off,
     2,
     2},
    {Native3dVisualPreset::ultra,
     Native3dRendererMode::native_gpu,
     Native3dAspectMode::aspect_16_9,
     WorldVisibilityMode::maximum,
     Native3dAaMode::msaa_4x_smaa,
     4,
     OpponentDetailLevel::ultra,
     true,
     2,
     {Native3dEnhancementMode::on, Native3dEnhancementMode::on, Native3dEnhancementMode::on},
     Native3dEnhancementTargetSettings{},
     Native3dSmoothGeometryMode::balanced,
     Native3dAdaptiveTessellationMode::off,
     Native3dCurvedSurfacesMode::aggressive,
     Native3dSubdivisionSurfaceMode::off,
     2,
     2},
}};

}  // namespace tolmo
