#pragma once
// The optional paint-order audit of one prepared frame: how every scene primitive became draw
// records and in which stage and with which depth, colour and stencil state each draw was
// submitted. The driver creates it, points the render configuration at it and writes it out; the
// renderer only fills it. While it is attached no prefetch runs, so it always describes the frame
// that was drawn.

#include <array>
#include <cstdint>
#include <vector>

#include "bridge/native3d_scene.hpp"

namespace tolmo {

// Stage ids of the staged draw. 9, 11 and 12 are kept for their names; no stage uses them.
enum class Native3dPaintOrderStage : std::uint8_t {
    painter_global = 0,
    initial_painter_slot = 1,
    world_before_late_fill = 2,
    painter_group_color = 3,
    painter_group_depth = 4,
    tail_painter_slot = 5,
    tail_world_depth = 6,
    retail_edge_fill_overlay = 7,
    foreground_after_fill = 8,
    unanchored_extra_depth = 9,
    retail_authored_painter = 10,
    static_detail_depth = 11,
    extended_range_base_underlay = 12,
    preplayer_fill_stencil = 13,
    player_after_preplayer_fill = 14,
    opponent_live_depth_prepass = 15,
    opponent_supplement_depth_clip = 16,
    world_supplement_depth_prepass = 17,
    world_live_depth_clip = 18,
};

// The printed name of a stage id; "unknown" outside 0-18.
const char* native3d_paint_order_stage_name(std::uint8_t stage);

struct Native3dPaintOrderPipelinePrimitive {
    std::uint64_t index = 0;
    bool native_presentable = false;
    bool emitted = false;
    bool near_clipped = false;
    std::int32_t submitted_vertices = 0;
    std::uint64_t first_draw = 0;
    std::uint64_t draw_count = 0;
    // 0 "none", 1 "not_presentable", 2 "no_projection_scale", 3 "clipped_away", 4 "not_emitted".
    std::uint8_t discard_reason = 4;
};

// The fields of a raster vertex that locate it, as prepared.
struct Native3dPaintOrderPreparedVertex {
    std::int32_t view_x = 0;
    std::int32_t view_y = 0;
    std::int32_t projection_scale = 0;
    std::int32_t center_x = 0;
    std::int32_t center_y = 0;
    float projected_x = 0.0f;
    float projected_y = 0.0f;
    std::uint32_t use_subpixel = 0;
    std::int32_t screen_center_x = 0;
    std::int32_t screen_center_y = 0;
    float depth_ndc = 0.0f;
};

struct Native3dPaintOrderPreparedDraw {
    std::uint64_t primitive_index = 0;
    std::uint64_t draw_index = 0;
    bool fan = false;  // GL_TRIANGLE_FAN, else triangles
    std::vector<Native3dPaintOrderPreparedVertex> vertices;
};

struct Native3dPaintOrderDrawEvent {
    std::uint64_t primitive_index = 0;
    std::uint64_t draw_index = 0;
    std::uint64_t final_draw_order = 0;  // position in the sink's whole event sequence
    std::uint8_t stage = 0;
    bool depth_test = false;
    bool depth_write = false;
    bool color_write = false;
    bool stencil_write = false;
    bool stencil_test = false;
};

struct Native3dPaintOrderDiagnostics {
    std::vector<Native3dScenePrimitive> scene_primitives;
    std::vector<Native3dPaintOrderPipelinePrimitive> pipeline_primitives;
    std::vector<Native3dPaintOrderPreparedDraw> prepared_draws;
    std::vector<Native3dPaintOrderDrawEvent> draw_events;
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
    std::array<std::uint32_t, 4> viewport{};  // x, y, width, height
    float horizontal_ndc_scale = 1.0f;
};

}  // namespace tolmo
