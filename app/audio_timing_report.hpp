#pragma once

// The audio timing report of "--audio-timing-audit": at the normal end of a windowed run it compares
// the sound handed to the audio device with the wall time of the run, so that a run whose sound
// drifts from the 60 Hz ticks shows it as "FAIL".

#include <cstdint>
#include <string>

namespace tolmo {

inline constexpr std::uint32_t kAudioTimingSampleRate = 48000;
inline constexpr std::uint32_t kAudioTimingFramesPerTick = 800;

// What the report is made of: the run's wall time from the loop's first start reading to its end,
// the audio queue's counters and the frame number at the end.
struct AudioTimingCounts {
    std::int64_t wall_ns = 0;
    std::uint64_t submitted_audio_frames = 0;
    std::uint64_t submitted_blocks = 0;
    std::uint64_t ticks = 0;
    std::uint64_t queue_wait_sleeps = 0;
};

// The report document ("tolmo.windows-audio-timing/v1"). "PASS" when the audio timeline is within
// 10 % of the wall time, every tick submitted one block and every block held 800 frames.
std::string audio_timing_report(const AudioTimingCounts& counts);

// Writes the report to `path`, creating its parent folders. Fails with "unable to open
// --audio-timing-audit output".
void write_audio_timing_report(const std::string& path, const AudioTimingCounts& counts);

}  // namespace tolmo
