#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "retail/retail_car_renderer.hpp"
#include "bridge/native3d_render_bridge.hpp"

namespace tolmo {

// Where a scene primitive came from.
enum class Native3dPrimitiveOrigin : std::uint8_t {
    retail_ring = 0,
    retail_screen_fill = 1,
    persistent_catalog = 2,
    unlimited_extra = 3,
    extended_extra = 4,
};

// "unknown" for values outside the enumeration.
const char* native3d_primitive_origin_name(Native3dPrimitiveOrigin origin);

// One vertex of a scene primitive: the game's projected point, the model-space vertex, the
// view-space position with its projection scale, and where the vertex came from.
struct Native3dSceneVertex {
    std::int16_t px = 0;  // centre-relative, y up
    std::int16_t py = 0;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::int16_t z = 0;
    std::int32_t view_x = 0;  // 16.16 camera space
    std::int32_t view_y = 0;
    std::int32_t view_z = 0;
    std::int32_t projection_scale = 0;  // screen offset = (projection_scale * v) >> 32
    std::int16_t center_x = 0;
    std::int16_t center_y = 0;
    std::uint8_t origin = 0;  // 1 the game's own loader, 0 or 2 the built-in command-02 loader
    std::uint8_t loader_shift_valid = 0;
    std::uint8_t loader_shift = 0;
    std::uint32_t transform_entry = 0;
    std::uint32_t loader_target = 0;
    std::uint32_t source_address = 0;
    std::uint32_t projected_vertex_address = 0;
    std::uint64_t batch_id = 0;
    bool correlated = false;
    bool ambiguous = false;

    bool operator==(const Native3dSceneVertex& other) const = default;
};

// One primitive of the rebuilt native scene: one polygon the game published to its display ring (or
// one the visibility extension added), with up to four vertices and the ring record decoded for the
// software rasterizer.
struct Native3dScenePrimitive {
    std::uint64_t primitive_id = 0;
    Native3dPrimitiveOrigin origin = Native3dPrimitiveOrigin::retail_ring;
    std::uint32_t model_root = 0;
    std::uint64_t retail_correlated_primitive_id = 0;
    std::uint32_t publication_index = 0;
    std::uint8_t producer_bank = 0;
    std::uint32_t ring_record = 0;
    std::uint32_t builder_source = 0;
    std::uint32_t painter_order = 0;
    std::uint32_t retail_live_painter_order = 0xFFFFFFFFu;  // none: readers use painter_order
    std::array<std::int32_t, 4> builder_view_x{};
    std::array<std::int32_t, 4> builder_view_y{};
    std::array<std::int32_t, 4> builder_view_z{};
    std::array<bool, 4> builder_view_valid{};
    std::int16_t presentation_center_x = 160;
    std::int16_t presentation_center_y = 112;
    bool presentation_center_derived = false;
    std::uint16_t control = 0;
    std::uint16_t attribute = 0;
    std::uint8_t palette = 0;
    std::uint8_t topology = 0;  // 3 triangle, 4 quad
    Native3dRenderBridge::SourceClass source_class = Native3dRenderBridge::SourceClass::unknown;
    std::uint64_t batch_id = 0;
    std::array<Native3dSceneVertex, 4> vertices{};
    std::uint8_t vertex_count = 0;
    std::uint8_t correlated_vertices = 0;
    bool alternate_raster = false;
    bool batch_ambiguous = false;
    bool source_class_conflict = false;
    std::uint8_t ambiguous_vertices = 0;
    bool fully_correlated_3d = false;
    bool presentation_supplemental = false;
    bool retail_catalog_thin_coverage = false;
    bool presentation_flag = false;
    bool extended_range_eligible = false;
    float coincident_detail_view_lift = 0.0f;
    RetailDisplayPrimitive display{};

    // Every field: all four vertices whatever vertex_count says, the lift by floating-point
    // equality (NaN never equal, +0 equal to -0), the display primitive field by field.
    bool operator==(const Native3dScenePrimitive& other) const = default;
};

// The rebuilt native scene of one frame.
struct Native3dSceneFrame {
    std::vector<Native3dScenePrimitive> primitives;  // one per ring record in ring order, then supplemental
    std::uint32_t triangles = 0;
    std::uint32_t quads = 0;
    std::uint32_t correlated_3d = 0;
    std::uint32_t fallback = 0;
    std::uint32_t track_world = 0;
    std::uint32_t player_vehicle = 0;
    std::uint32_t opponent_vehicle = 0;
    std::uint32_t auxiliary = 0;
    std::uint32_t menu_preview_3d = 0;
    std::uint32_t screen_world_fill = 0;
    std::uint32_t unknown = 0;
    std::uint32_t ambiguous = 0;
    std::uint32_t painter_count = 0;  // places in the paint order; the world pass adds its supplements
    std::uint32_t supplemental_models = 0;
    std::uint32_t supplemental_primitives = 0;
    std::uint16_t presentation_center_x = 160;  // unless derived from the frame
    std::uint16_t presentation_center_y = 112;
    std::uint32_t presentation_center_votes = 0;
    bool presentation_center_derived = false;
};

// Whether a primitive may be drawn natively. Pure; reads only the primitive.
bool native3d_presentable_primitive(const Native3dScenePrimitive& primitive);

}  // namespace tolmo
