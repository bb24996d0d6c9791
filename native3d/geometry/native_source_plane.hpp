#pragma once
// Geometry shared by the painter-order passes: the plane of a polygon in the game's model space,
// distances from it, the separating-axis overlap of two coplanar polygons, and screen polygons in
// the game's projected coordinates (game pixels from the presentation centre, y up) with their
// areas and convex clipping. Pure, double precision, thread-safe.

#include <cstdint>
#include <span>
#include <vector>

#include "bridge/native3d_scene.hpp"

namespace tolmo {

// The plane normal . p = distance through a primitive's source vertices; all zero when not valid.
struct NativeSourcePlane {
    double normal_x = 0.0;
    double normal_y = 0.0;  // the world's vertical axis
    double normal_z = 0.0;
    double distance = 0.0;  // measured at vertex 0
    bool valid = false;
};

// A projected position in game pixels, relative to the presentation centre, y up.
struct NativeProjectedPoint {
    double x = 0.0;
    double y = 0.0;
};

// The unit normal of the first non-degenerate corner triangle, in its winding; invalid for a
// degenerate polygon or a vertex count other than 3 or 4.
NativeSourcePlane native_source_plane(const Native3dScenePrimitive& primitive);

// The game's integer point for a screen fill or an ambiguous vertex; else the centre plus
// view x scale / 2^32 with the product formed in double (not the exact 64-bit product of the
// vertex overload).
NativeProjectedPoint native_projected_point(const Native3dScenePrimitive& primitive, std::uint8_t vertex);

double projected_distance_squared(NativeProjectedPoint a, NativeProjectedPoint b);

// The largest distance of the primitive's source vertices from the plane; 0 without vertices.
double native_source_plane_distance(const Native3dScenePrimitive& primitive, const NativeSourcePlane& plane);

// One-sided Hausdorff distance in squared pixels: the farthest vertex of a from its nearest vertex
// of b. 0 when a has no vertex, infinite when b has none.
double native_screen_vertex_distance(const Native3dScenePrimitive& a, const Native3dScenePrimitive& b);

// Whether the two source polygons, projected along the plane's dominant axis, overlap by more than
// 1e-9 on every separating axis. Polygons that only touch do not overlap.
bool native_source_polygons_overlap_sat(const Native3dScenePrimitive& a, const Native3dScenePrimitive& b,
                                        const NativeSourcePlane& plane);

// The separating-axis test itself, over two polygons already flattened to 2D (u, v) = (x, y).
bool native_flat_polygons_overlap_sat(std::span<const NativeProjectedPoint> a, std::span<const NativeProjectedPoint> b);

// The area of the source polygon projected along the plane's dominant axis.
double native_projected_source_area(const Native3dScenePrimitive& primitive, const NativeSourcePlane& plane);

std::vector<NativeProjectedPoint> native_screen_polygon(const Native3dScenePrimitive& primitive);

// Signed shoelace area (positive counter-clockwise with y up); 0 for fewer than 3 points.
double native_screen_polygon_area(std::span<const NativeProjectedPoint> points);

// The area of the convex subject clipped by the convex clip polygon, in either winding.
double native_convex_clip_area(std::vector<NativeProjectedPoint> subject, std::span<const NativeProjectedPoint> clip);

// normal . normal of two planes.
double native_source_plane_normal_dot(const NativeSourcePlane& a, const NativeSourcePlane& b);

// The two coordinates kept when a polygon with this normal is flattened: the axis of the largest
// normal component is dropped (ties drop x, then y). 0 = x, 1 = y, 2 = z.
struct NativeDominantAxes {
    int u = 0;
    int v = 0;
};
NativeDominantAxes native_dominant_axes(const NativeSourcePlane& plane);

}  // namespace tolmo
