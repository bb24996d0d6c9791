#pragma once

#include <cstdint>

namespace tolmo {

// Geometry target classes: every per-class setting of the renderer (the three lighting enhancements
// and the four geometry refinements) is a mask of these bits.
inline constexpr std::uint32_t kNativeTargetPlayerCar = 0x01;
inline constexpr std::uint32_t kNativeTargetOpponentCars = 0x02;
inline constexpr std::uint32_t kNativeTargetTrackWorld = 0x04;
inline constexpr std::uint32_t kNativeTargetAuxiliary = 0x08;
inline constexpr std::uint32_t kNativeTargetMenuPreview3d = 0x10;
inline constexpr std::uint32_t kNativeTargetOther3d = 0x20;
inline constexpr std::uint32_t kNativeTargetAllClasses = 0x3F;
// The car-like classes: player, opponents and the 3D menu preview.
inline constexpr std::uint32_t kNativeTargetVehicleClasses = 0x13;

// Modes of the four geometry refinements: four distinct types with the same values.
// Conservative, Balanced and Aggressive use the refinement's built-in tables; Custom uses its
// Detailed record below.
enum class Native3dSmoothGeometryMode : std::uint8_t {
    off = 0,
    conservative = 1,
    balanced = 2,
    aggressive = 3,
    custom = 4
};
enum class Native3dAdaptiveTessellationMode : std::uint8_t {
    off = 0,
    conservative = 1,
    balanced = 2,
    aggressive = 3,
    custom = 4
};
enum class Native3dCurvedSurfacesMode : std::uint8_t {
    off = 0,
    conservative = 1,
    balanced = 2,
    aggressive = 3,
    custom = 4
};
enum class Native3dSubdivisionSurfaceMode : std::uint8_t {
    off = 0,
    conservative = 1,
    balanced = 2,
    aggressive = 3,
    custom = 4
};

// Custom settings of each refinement. The target mask limits the refinement to the geometry classes
// whose bits are set; a level outside its range is read as the nearest end (0 as 1) by its user.
struct Native3dSmoothGeometryDetailed {
    std::uint32_t target_mask = kNativeTargetAllClasses;
    std::uint8_t normal_strength_level = 10;  // "NormalStrengthLevel", 1-10
    std::uint8_t hard_edge_level = 4;         // "HardEdgeLevel", 1-5

    bool operator==(const Native3dSmoothGeometryDetailed&) const = default;
};

struct Native3dAdaptiveTessellationDetailed {
    std::uint32_t target_mask = kNativeTargetAllClasses;
    std::uint8_t activation_level = 5;   // "ActivationLevel", 1-10
    std::uint8_t subdivision_level = 2;  // "SubdivisionLevel", highest tessellation level, 1-3

    bool operator==(const Native3dAdaptiveTessellationDetailed&) const = default;
};

struct Native3dCurvedSurfacesDetailed {
    std::uint32_t target_mask = kNativeTargetVehicleClasses;
    std::uint8_t strength_level = 8;       // "StrengthLevel", 1-10
    std::uint8_t max_curvature_level = 3;  // "MaxCurvatureLevel", 1-5
    std::uint8_t detail_level = 3;         // "DetailLevel", 1-5

    bool operator==(const Native3dCurvedSurfacesDetailed&) const = default;
};

struct Native3dSubdivisionSurfaceDetailed {
    std::uint32_t target_mask = kNativeTargetVehicleClasses;
    std::uint8_t relaxation_level = 7;    // "RelaxationLevel", 1-10
    std::uint8_t hard_edge_level = 2;     // "HardEdgeLevel", 1-5
    std::uint8_t max_movement_level = 3;  // "MaxMovementLevel", 1-5
    std::uint8_t detail_level = 3;        // "DetailLevel", 1-5

    bool operator==(const Native3dSubdivisionSurfaceDetailed&) const = default;
};

}  // namespace tolmo
