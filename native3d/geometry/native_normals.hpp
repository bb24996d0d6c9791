#pragma once
// Face normals and welded smooth normals of the scene's primitives, for lighting at native
// resolution. The game draws every polygon flat; a smooth normal averages the faces meeting at a
// vertex of the same model placement unless they meet at a crease. The same smoothing with fixed
// settings gives the curved normals that steer the PN displacement.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "graphics/native_geometry_modes.hpp"
#include "bridge/native3d_scene.hpp"

namespace tolmo {

// A unit normal in view space, x, y, z.
using NativeNormal = std::array<float, 3>;
// One normal per vertex slot of a primitive; slots a primitive does not use hold its face normal.
using NativeVertexNormals = std::array<NativeNormal, 4>;

// Smoothing parameters of a mode.
struct NativeSmoothResolved {
    std::uint32_t target_mask = 0;
    float crease_cosine = 1.0f;  // faces whose normals' cosine is at least this smooth together
    float strength = 0.0f;       // weight of the averaged normal against the face normal
};

// Unit normal of vertices 0, 1, 2 turned towards the viewer (z >= 0); (0, 0, 1) for a degenerate
// face, fewer than 3 vertices or a screen-world fill.
NativeNormal native_primitive_face_normal(const Native3dScenePrimitive& primitive);
std::vector<NativeNormal> build_native_face_normals(std::span<const Native3dScenePrimitive> primitives);

NativeSmoothResolved native_smooth_resolved(Native3dSmoothGeometryMode mode,
                                            const Native3dSmoothGeometryDetailed& detailed);

// One entry per primitive; empty when the mode is Off. `face_normals` is used when it holds one
// entry per primitive, else the face normals are computed here.
std::vector<NativeVertexNormals> build_smooth_geometry_normals(std::span<const Native3dScenePrimitive> primitives,
                                                               Native3dSmoothGeometryMode mode,
                                                               const Native3dSmoothGeometryDetailed& detailed,
                                                               std::span<const NativeNormal> face_normals);

}  // namespace tolmo
