#pragma once
// Turns one scene primitive into raster vertices and draw records, by one of five routes: a
// screen-world fill at the game's own corners (and again at its fill-edge overrides), a polygon
// reaching the near plane clipped into a fan of finished positions, a flat polygon projected
// exactly by the shader, a refined polygon split by tessellation, curved surfaces and subdivision,
// and after the last two a thin quad along the longest edge of a sliver.

#include <array>
#include <cstdint>
#include <vector>

#include "native3d/geometry/native_fill_edge.hpp"
#include "native3d/geometry/native_normals.hpp"
#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/geometry/native_subdivision.hpp"
#include "graphics/native_render_config.hpp"
#include "bridge/native3d_scene.hpp"

namespace tolmo {

// Why nothing was emitted.
enum class NativeDiscardReason : std::uint8_t {
    none = 0,
    not_presentable = 1,
    no_projection_scale = 2,
    clipped_away = 3,
    not_emitted = 4,
};

// "none", "not_presentable", ... ; "unknown" outside the enumeration.
const char* native_discard_reason_name(NativeDiscardReason reason);

struct NativePrimitiveEmission {
    std::uint8_t emitted = 0;
    std::uint8_t near_clipped = 0;
    std::uint32_t submitted_vertices = 0;
    std::uint32_t screen_vertices = 0;  // placed at the game's integer position
    NativeDiscardReason discard_reason = NativeDiscardReason::not_emitted;
    std::uint8_t thin_coverage = 0;
};

// Appends the primitive's vertices and draws; only mode, first_vertex, vertex_count and
// screen_world_fill of the draws are set. red, green, blue: the primitive's CRAM colour widened
// to 8 bits. Null side arrays are absent. `scale` is native pixels per game pixel.
NativePrimitiveEmission append_native_primitive_geometry(
    const Native3dScenePrimitive& primitive, std::uint32_t red, std::uint32_t green, std::uint32_t blue,
    std::vector<NativeRasterVertex>& vertices, std::vector<NativeDraw>& draws,
    const NativeVertexPositionOverrides* overrides, const Native3dScenePrimitive* partner,
    const NativeNormal* face_normal, std::int32_t horizontal_shift, const NativeVertexNormals* smooth_normals,
    const NativeVertexNormals* curved_normals, const SubdivisionPrimitivePositions* subdivision_positions,
    const Native3dNativeRenderConfig& config, float scale);

}  // namespace tolmo
