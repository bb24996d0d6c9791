#pragma once
// Curved PN surfaces: interior points that the tessellation creates inside a car polygon are moved
// onto the cubic point-normal triangle patch of the corner positions and curved normals, scaled by
// a strength and limited so that a patch never balloons. This unit holds the level, the
// eligibility tests, the parameter tables and the patch evaluation; the tessellated vertex applies
// the displacement.

#include <cstdint>

#include "graphics/native_geometry_modes.hpp"
#include "bridge/native3d_scene.hpp"

namespace tolmo {

// View space, 16.16 units as doubles.
struct NativePnVec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// Player car, opponent cars and the 3D menu preview: the classes with model meshes.
bool native_model_surface_eligible(const Native3dScenePrimitive& primitive);
bool native_curved_surfaces_active_for(const Native3dScenePrimitive& primitive, Native3dCurvedSurfacesMode mode,
                                       const Native3dCurvedSurfacesDetailed& detailed);
// 0 to 3 from the primitive's projected size (scale x longest outline edge).
unsigned native_curved_surfaces_level(const Native3dScenePrimitive& primitive, Native3dCurvedSurfacesMode mode,
                                      const Native3dCurvedSurfacesDetailed& detailed, float scale);
double native_curved_strength(Native3dCurvedSurfacesMode mode, const Native3dCurvedSurfacesDetailed& detailed);
// The largest displacement as a fraction of the triangle's shortest edge.
double native_curved_max_displacement_fraction(Native3dCurvedSurfacesMode mode,
                                               const Native3dCurvedSurfacesDetailed& detailed);

NativePnVec3 native_pn_add(const NativePnVec3& a, const NativePnVec3& b);
NativePnVec3 native_pn_sub(const NativePnVec3& a, const NativePnVec3& b);
NativePnVec3 native_pn_scale(const NativePnVec3& a, double s);
double native_pn_dot(const NativePnVec3& a, const NativePnVec3& b);
double native_pn_length(const NativePnVec3& a);

// Control point of the edge from corner i towards corner j: p_i's tangent-plane projection of
// the point a third of the way along the edge.
NativePnVec3 native_pn_edge_control(const NativePnVec3& p_i, const NativePnVec3& p_j, const NativePnVec3& n_i);
// An interior point of a tessellated triangle moved onto the patch: its view position, its
// finished projected point (centre-relative, y up) and its depth.
struct NativeCurvedPoint {
    NativePnVec3 position;
    double projected_x = 0.0;
    double projected_y = 0.0;
    float depth_ndc = 0.0f;
};

// Moves the perspective-correct point `linear` (weights w of corners ia, ib, ic of the primitive,
// q = sum of w_k / z_k, above 1e-12) towards the patch of the corner positions and curved
// normals by `strength`, at most `fraction` x max(1, shortest corner distance), keeps its depth
// within 0.94 x the nearest and 1.06 x the farthest corner depth, and projects it with the mean
// of the corners' perspective numerators and centres.
NativeCurvedPoint native_curved_displaced_point(const Native3dScenePrimitive& primitive, std::uint8_t ia,
                                                std::uint8_t ib, std::uint8_t ic, const NativePnVec3 (&corners)[3],
                                                const NativePnVec3 (&normals)[3], const double (&weights)[3], double q,
                                                const NativePnVec3& linear, double strength, double fraction);

// The cubic PN patch at weights (u, v, w) of corners P0, P1, P2.
NativePnVec3 native_pn_triangle_position(const NativePnVec3& p0, const NativePnVec3& p1, const NativePnVec3& p2,
                                         const NativePnVec3& n0, const NativePnVec3& n1, const NativePnVec3& n2,
                                         double u, double v, double w);

}  // namespace tolmo
