#pragma once
// Subdivision surfaces for the car models: every shared vertex of a model placement is pulled
// towards its neighbours with the Loop vertex rule, relaxed, limited in how far it may move, and
// left alone at creases, open borders and ambiguous matches. One pass per frame over the whole
// scene; the tessellation uses the moved positions as the corners of the primitives it refines.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "graphics/native_geometry_modes.hpp"
#include "bridge/native3d_scene.hpp"

namespace tolmo {

// A moved vertex in view space (16.16 units as doubles); invalid (all zero) when not moved.
struct SubdivisionVertexPosition {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    bool valid = false;
};

// Moved positions of the four vertex slots of one primitive.
using SubdivisionPrimitivePositions = std::array<SubdivisionVertexPosition, 4>;

// Vertices weld when all six fields are equal: the same model placement, transform and position.
struct SubdivisionVertexKey {
    std::uint64_t batch_id = 0;
    std::uint32_t transform_entry = 0;
    std::int32_t view_x = 0;
    std::int32_t view_y = 0;
    std::int32_t view_z = 0;
    std::uint8_t source_class = 0;

    bool operator==(const SubdivisionVertexKey&) const = default;
};

struct SubdivisionVertexKeyHash {
    std::size_t operator()(const SubdivisionVertexKey& key) const;
};

// One entry per primitive, in span order; empty when the mode is Off or there are no primitives.
std::vector<SubdivisionPrimitivePositions> build_subdivision_surface_positions(
    std::span<const Native3dScenePrimitive> primitives, Native3dSubdivisionSurfaceMode mode,
    const Native3dSubdivisionSurfaceDetailed& detailed);

// 0 to 3 from the primitive's projected size (scale x longest outline edge).
unsigned native_subdivision_surface_level(const Native3dScenePrimitive& primitive, Native3dSubdivisionSurfaceMode mode,
                                          const Native3dSubdivisionSurfaceDetailed& detailed, float scale);

// A presentable player-car primitive with a vertex in front of the camera but nearer than the near
// plane: the camera sits inside the player's car.
bool native_camera_attached_player_shell(std::span<const Native3dScenePrimitive> primitives);

}  // namespace tolmo
