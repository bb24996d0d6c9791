#pragma once
// Adaptive tessellation: how finely to split a primitive (its level, from its size on screen) and
// the split itself, a recursive centroid split of each triangle into three with one raster vertex
// per corner of every resulting triangle. Corners of the primitive keep the shader's exact
// projection; interior points and moved corners are projected here, perspective-correct, with
// the curved PN displacement and interpolated smooth normals applied.

#include <cstdint>
#include <vector>

#include "graphics/native_geometry_modes.hpp"
#include "native3d/geometry/native_normals.hpp"
#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/geometry/native_subdivision.hpp"
#include "graphics/native_render_config.hpp"
#include "bridge/native3d_scene.hpp"

namespace tolmo {

// Weights of a triangle's corners a, b and c; never negative, summing to 1.
struct NativeTessellationBarycentric {
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
};

// 0 to 3; level L splits each triangle into 3^L. `scale` is the viewport height / 224, so that the
// thresholds are pixels of a 224-line picture.
unsigned native_adaptive_tessellation_level(const Native3dScenePrimitive& primitive,
                                            Native3dAdaptiveTessellationMode mode,
                                            const Native3dAdaptiveTessellationDetailed& detailed, float scale);

// The level a primitive is emitted with, from its tessellation, curved-surface and subdivision
// levels: the curved level counts only where curved normals exist, no vertex is ambiguous and
// some vertex's curved normal bends away from the face normal. 0 means the flat path.
unsigned native_combined_tessellation_level(const Native3dScenePrimitive& primitive, unsigned tessellation_level,
                                            unsigned curved_level, unsigned subdivision_level,
                                            const NativeNormal& face_normal, const NativeVertexNormals* curved_normals);

NativeTessellationBarycentric native_tessellation_centroid(const NativeTessellationBarycentric& a,
                                                           const NativeTessellationBarycentric& b,
                                                           const NativeTessellationBarycentric& c);

// Appends 3^level triangles (3 vertices each, none shared, the corners' winding kept) for the
// primitive's corners ia, ib, ic. Null side arrays are absent.
void append_coplanar_tessellated_triangle(const Native3dScenePrimitive& primitive, std::uint8_t ia, std::uint8_t ib,
                                          std::uint8_t ic, std::uint32_t level, std::uint32_t red, std::uint32_t green,
                                          std::uint32_t blue, std::uint32_t alpha, std::int32_t screen_center_x,
                                          const NativeNormal& face_normal, const NativeVertexNormals* smooth_normals,
                                          const NativeVertexNormals* curved_normals,
                                          const SubdivisionPrimitivePositions* subdivision_positions,
                                          const Native3dNativeRenderConfig& config, std::uint32_t effect_flags,
                                          std::vector<NativeRasterVertex>& out);

void append_coplanar_tessellated_triangle_recursive(
    const Native3dScenePrimitive& primitive, std::uint8_t ia, std::uint8_t ib, std::uint8_t ic,
    const NativeTessellationBarycentric& a, const NativeTessellationBarycentric& b,
    const NativeTessellationBarycentric& c, std::uint32_t level, std::uint32_t red, std::uint32_t green,
    std::uint32_t blue, std::uint32_t alpha, std::int32_t screen_center_x, const NativeNormal& face_normal,
    const NativeVertexNormals* smooth_normals, const NativeVertexNormals* curved_normals,
    const SubdivisionPrimitivePositions* subdivision_positions, const Native3dNativeRenderConfig& config,
    std::uint32_t effect_flags, std::vector<NativeRasterVertex>& out);

// The raster vertex at weights (w0, w1, w2) of corners ia, ib, ic.
NativeRasterVertex native_tessellated_vertex(const Native3dScenePrimitive& primitive, std::uint8_t ia, std::uint8_t ib,
                                             std::uint8_t ic, double w0, double w1, double w2, std::uint32_t red,
                                             std::uint32_t green, std::uint32_t blue, std::uint32_t alpha,
                                             std::int32_t screen_center_x, const NativeNormal& face_normal,
                                             const NativeVertexNormals* smooth_normals,
                                             const NativeVertexNormals* curved_normals,
                                             const SubdivisionPrimitivePositions* subdivision_positions,
                                             const Native3dNativeRenderConfig& config, std::uint32_t effect_flags);

}  // namespace tolmo
