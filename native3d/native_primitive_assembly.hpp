#pragma once
// The innermost step of the native layer preparation: per scene primitive the CRAM colour, the
// emitted geometry, the detail depth lift and the painter keys and class flags by which the staged
// draw orders, filters and selects its stages. A primitive's output depends only on itself, the
// frame's products and the scene as a whole, never on the range it is assembled in.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "native3d/geometry/native_fill_edge.hpp"
#include "native3d/geometry/native_normals.hpp"
#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/geometry/native_subdivision.hpp"
#include "native3d/native_paint_order.hpp"
#include "graphics/native_render_config.hpp"
#include "bridge/native3d_scene.hpp"

namespace tolmo {

// A CRAM word widened to 8 bits per component (c x 255 / 31, truncated); bit 15 is ignored.
std::array<std::uint32_t, 3> native_cram_rgb(std::uint16_t entry);

// The per-frame products and inputs that every range of one preparation shares read-only.
struct NativeAssemblyContext {
    std::span<const Native3dScenePrimitive> primitives;
    std::span<const std::uint16_t> cram;  // 256 entries
    NativePresentationLayout layout{};
    const Native3dNativeRenderConfig* config = nullptr;
    std::span<const NativeVertexPositionOverrides> fill_edge_overrides;
    std::span<const std::uint8_t> fill_edge_overlay;
    std::span<const std::uint8_t> detail_fill_overlay;
    std::span<const std::uint32_t> fill_painter_slots;
    std::span<const Native3dScenePrimitive* const> fill_partners;  // empty: no partners
    std::span<const std::uint64_t> painter_depth_groups;
    std::span<const NativeNormal> face_normals;  // empty: none
    std::span<const NativeVertexNormals> smooth_normals;
    std::span<const NativeVertexNormals> curved_normals;
    std::span<const SubdivisionPrimitivePositions> subdivision_positions;
    bool player_near_plane_crossing = false;
    // The snapshot marks every screen fill camera-attached while the player crosses the near
    // plane, without asking whether the fill touches the player car.
    bool fill_touch_test = true;
    Native3dPaintOrderDiagnostics* sink = nullptr;
};

// Whether the screen fill's builder identities name a vertex of a fully correlated player car.
bool native_fill_touches_player(const Native3dScenePrimitive& fill, std::span<const Native3dScenePrimitive> scene);

// What the emission reported for one primitive of a range; the snapshot counts from it.
struct NativeAssembledPrimitive {
    bool assembled = false;  // presentable with 3 or 4 vertices, so the emission ran
    std::uint8_t emitted = 0;
    std::uint8_t near_clipped = 0;
    std::uint32_t submitted_vertices = 0;
    std::uint32_t screen_vertices = 0;
};

// Appends the geometry and completed draw records of primitives [first, end) to the vectors;
// `first_vertex` of each draw is a position in `vertices`. With a sink, fills the sink's pipeline
// records of those primitives, which the sink must already hold. When `emissions` is not null, one
// record per primitive of the range is appended to it.
void append_primitive_range(const NativeAssemblyContext& context, std::uint64_t first, std::uint64_t end,
                            std::vector<NativeRasterVertex>& vertices, std::vector<NativeDraw>& draws,
                            std::vector<NativeAssembledPrimitive>* emissions = nullptr);

}  // namespace tolmo
