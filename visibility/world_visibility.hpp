#pragma once
// Extended draw distance: each frame the world pass finds which course of the world catalog the
// game is drawing, runs a job per course model that culls the model's polygons against the live
// view and turns the survivors into supplemental scene primitives, and splices those ahead of the
// game's own polygons so that they are painted first.

#include <cstdint>
#include <span>

#include "retail/retail_world_catalog.hpp"
#include "bridge/native3d_render_bridge.hpp"
#include "bridge/native3d_scene.hpp"
#include "graphics/visibility_modes.hpp"

namespace tolmo {

// The pass's counters; the field order is the order the driver writes them in.
struct WorldVisibilityStats {
    std::uint16_t retail_course_directory_offset = 0xFFFF;
    std::uint16_t retail_course_index = 0xFFFF;
    bool track_provider_eligible = false;
    bool live_track_matrix = false;
    std::uint32_t live_projection_evidence_vertices = 0;
    bool live_projection_default_compatible = true;
    bool live_projection_override = false;
    std::int64_t live_projection_numerator = 0;
    std::uint32_t retail_track_batches = 0;
    std::uint32_t catalog_matched_batches = 0;
    std::uint32_t retail_track_models = 0;
    std::uint32_t retail_catalog_primitives = 0;
    std::uint32_t retail_handoff_primitives = 0;
    std::uint32_t retail_nonpresentable_catalog_primitives = 0;
    std::uint32_t catalog_models = 0;
    std::uint32_t catalog_primitives = 0;
    std::uint32_t behind_camera_primitives = 0;
    std::uint32_t far_culled_primitives = 0;
    std::uint32_t backface_culled_primitives = 0;
    std::uint32_t backface_quantization_rescued_primitives = 0;
    std::uint32_t backface_quantized_front_retained_primitives = 0;
    std::uint32_t geometric_primitives = 0;
    std::uint32_t handoff_suppressed_primitives = 0;
    std::uint32_t retail_static_overlay_suppressed_primitives = 0;
    std::uint32_t retail_course_geometric_agreement_primitives = 0;
    std::uint32_t retail_course_behind_disagreement_primitives = 0;
    std::uint32_t retail_course_far_disagreement_primitives = 0;
    std::uint32_t retail_course_backface_disagreement_primitives = 0;
    std::uint32_t supplemental_models = 0;
    std::uint32_t supplemental_primitives = 0;
    std::int32_t farthest_view_z = 0;

    friend bool operator==(const WorldVisibilityStats&, const WorldVisibilityStats&) = default;
};

// Bounds on the game's perspective numerator from live vertices: each correlated vertex with
// scale s at depth z narrows it to [s z, s z + z - 1].
struct RetailLiveProjectionEvidence {
    std::uint32_t vertices = 0;
    std::int64_t low = 0;
    std::int64_t high = 0;
    bool valid = false;
};

RetailLiveProjectionEvidence retail_live_projection_evidence(const Native3dSceneFrame& frame);
// The default, or the middle of the bounds when valid evidence excludes the default.
std::int64_t retail_live_perspective_numerator(const Native3dSceneFrame& frame, std::int64_t default_numerator);

// The ordering key of a supplement: the mean view depth of the polygon clipped at the near depth
// 0x7000 (a crossing edge adds a point at that depth), or the plain mean when the clipped polygon
// keeps fewer than three points. Farther polygons have larger keys and are painted first.
std::int64_t near_clipped_sort_key(std::span<const std::int32_t> depths);

// Changes `frame` in place (only when supplements were produced). `diagnostics` runs the model
// jobs on the calling thread alone and fills the agreement counters.
WorldVisibilityStats extend_world_visibility_scene(const RetailWorldCatalog& catalog, WorldVisibilityMode mode,
                                                   std::span<const Native3dRenderBridge::TransformBatch> batches,
                                                   Native3dSceneFrame& frame, bool diagnostics);

// Number of threads the model jobs run on without diagnostics; 0 restores the pool's own count
// (the workers plus the calling thread). Set it only while no pass runs.
void set_world_visibility_participants(std::uint32_t participants);

// The model jobs' work below which waking the pool costs more than it saves: the course models'
// vertices plus their polygon commands. One unit costs at most about 65 ns on one thread (the whole
// pass over the world fixture's course, 132 units, takes about 9 us), and a run of the pool costs
// 15 to 40 us of wall time, so the pool pays only from about 100 us of jobs on.
inline constexpr std::uint64_t kWorldVisibilityParallelWork = 2048;
// Participants of the model jobs for that much work, without diagnostics and without a forced
// count: the calling thread alone below the threshold, else the pool's workers and the caller.
std::uint32_t world_visibility_job_participants(std::uint64_t work);

}  // namespace tolmo
