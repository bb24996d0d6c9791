/*
 * Maps a paint-order stage id to the name printed in the audit. The table is indexed by the id, so
 * its 19 entries must stay in the enum's order, from painter_global at 0 to world_live_depth_clip
 * at 18.
 */
#include "native3d/native_paint_order.hpp"

namespace tolmo {

const char* native3d_paint_order_stage_name(std::uint8_t stage) {
    static constexpr const char* kNames[] = {
        "painter_global",
        "initial_painter_slot",
        "world_before_late_fill",
        "painter_group_color",
        "painter_group_depth",
        "tail_painter_slot",
        "tail_world_depth",
        "retail_edge_fill_overlay",
        "foreground_after_fill",
        "unanchored_extra_depth",
        "retail_authored_painter",
        "static_detail_depth",
        "extended_range_base_underlay",
        "preplayer_fill_stencil",
        "player_after_preplayer_fill",
        "opponent_live_depth_prepass",
        "opponent_supplement_depth_clip",
        "world_supplement_depth_prepass",
        "world_live_depth_clip",
    };
    // Ids of 19 and up fall past the table and get "unknown" instead of being indexed.
    return stage < sizeof(kNames) / sizeof(kNames[0]) ? kNames[stage] : "unknown";
}

}  // namespace tolmo
