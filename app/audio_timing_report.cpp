/*
 * Builds a pass/fail JSON report of audio timing from raw counters and writes it to a file.
 * audio_timing_report turns wall nanoseconds and submitted frames into seconds, rates and an
 * audio-to-wall ratio, then serialises them. write_audio_timing_report only creates the folders,
 * opens the file and writes that text.
 */
#include "app/audio_timing_report.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/json_object.hpp"

namespace tolmo {

std::string audio_timing_report(const AudioTimingCounts& c) {
    const double wall = static_cast<double>(c.wall_ns) / 1e9;
    const double frames = static_cast<double>(c.submitted_audio_frames);
    const double timeline = frames / static_cast<double>(kAudioTimingSampleRate);
    double ticks_per_second = 0.0;
    double sample_rate = 0.0;
    double ratio = 0.0;
    // With zero or negative wall time every rate stays 0, so the ratio fails the 0.9 bound and the
    // status is FAIL.
    if (wall > 0.0) {
        ticks_per_second = static_cast<double>(c.ticks) / wall;
        sample_rate = frames / wall;
        ratio = timeline / wall;
    }
    // Example: 60 ticks over 1.0 s wall, 60 blocks, 48000 frames gives timeline 1.0 s, ratio 1.0,
    // and 60 × 800 = 48000, so PASS.
    const bool pass = ratio >= 0.9 && ratio <= 1.1 && c.submitted_blocks == c.ticks &&
                      c.submitted_audio_frames == c.submitted_blocks * kAudioTimingFramesPerTick;

    std::string out;
    JsonObject doc(out, JsonLayout::indented);
    doc.str("schema", "tolmo.windows-audio-timing/v1");
    doc.str("status", pass ? "PASS" : "FAIL");
    doc.u("ticks", c.ticks);
    doc.u("sample_rate", kAudioTimingSampleRate);
    doc.u("audio_frames_per_tick", kAudioTimingFramesPerTick);
    doc.u("submitted_winmm_blocks", c.submitted_blocks);
    doc.u("submitted_audio_frames", c.submitted_audio_frames);
    doc.fixed6("wall_seconds", wall);
    doc.fixed6("audio_timeline_seconds", timeline);
    doc.fixed6("ticks_per_second_wall", ticks_per_second);
    doc.fixed6("effective_sample_rate_wall", sample_rate);
    doc.fixed6("audio_to_wall_ratio", ratio);
    doc.u("queue_wait_sleeps", c.queue_wait_sleeps);
    doc.close_line();
    return out;
}

void write_audio_timing_report(const std::string& path, const AudioTimingCounts& counts) {
    const std::filesystem::path target(path);
    std::error_code ignored;
    // A failed folder creation is ignored here and surfaces as the open failure below.
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ignored);
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("unable to open --audio-timing-audit output");
    file << audio_timing_report(counts);
}

}  // namespace tolmo
