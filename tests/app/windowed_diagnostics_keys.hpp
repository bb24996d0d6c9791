/*
 * Holds the expected member names of three JSON records as ordered string lists, which tests
 * compare whole against the keys parsed from each record.
 */
#pragma once

// The members, in order, of the records a windowed run leaves for diagnosis.

#include <string>
#include <vector>

namespace tolmo_test {

// Twenty-seven names, one per member of every replay trace line, so a member added to the trace
// needs its name here at the same position.
inline const std::vector<std::string> kReplayTraceKeys = {
    "schema",
    "frame",
    "handler",
    "handler_scene",
    "next_handler",
    "presentation_handler",
    "presentation_scene",
    "vint_command",
    "input",
    "native_scene_valid",
    "native_scene_owner_handler",
    "native_scene_owner_scene",
    "projected_records",
    "transform_batches",
    "wide_hud_eligible",
    "foreground_veto_bytes",
    "md_reg3_window_base",
    "md_reg11_scroll_mode",
    "md_reg12_mode",
    "md_reg17_window_h",
    "md_reg18_window_v",
    "track_provider_eligible",
    "supplemental_primitives",
    "live_projection_evidence_vertices",
    "live_projection_default_compatible",
    "live_projection_override",
    "live_projection_numerator",
};

// Thirteen names for the snapshot document; a renamed or reordered member fails the whole-list
// comparison.
inline const std::vector<std::string> kDebugInfoKeys = {
    "schema",
    "frame",
    "timestamp",
    "scene",
    "handler_pc",
    "draw_distance",
    "renderer_mode",
    "aspect_ratio",
    "aa_mode",
    "native3d_width",
    "native3d_height",
    "gameplay_input",
    "total_recorded_frames",
};

// Thirteen names for the audio timing report, beginning with the schema and ending with the sleep
// count.
inline const std::vector<std::string> kAudioTimingKeys = {
    "schema",
    "status",
    "ticks",
    "sample_rate",
    "audio_frames_per_tick",
    "submitted_winmm_blocks",
    "submitted_audio_frames",
    "wall_seconds",
    "audio_timeline_seconds",
    "ticks_per_second_wall",
    "effective_sample_rate_wall",
    "audio_to_wall_ratio",
    "queue_wait_sleeps",
};

}  // namespace tolmo_test
