#pragma once

// The performance flight recorder: while enabled, the driver hands it one record per recorded tick;
// it keeps the most recent ones in a fixed ring (the window) with running counters over the whole
// run, and writes one JSON report ("tolmo.flight-recorder/v2") with percentiles per stage, the ten
// worst frames and the window's full trace. Used only on the driver's thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "graphics/native_render_config.hpp"
#include "scene/native_retail_scene.hpp"

namespace tolmo {

// One tick. Stage counts keep the low 32 bits of the scene runtime's 64-bit timings.
struct FlightRecord {
    std::uint64_t frame = 0;
    std::uint32_t handler = 0;  // the 68K scene handler the tick's step ran (not reported)
    std::string scene;
    std::uint32_t sh2_master_us = 0;
    std::uint32_t sh2_slave_us = 0;
    std::uint32_t m68k_us = 0;
    std::uint32_t producer_us = 0;
    std::uint32_t pre_slave_us = 0;
    std::uint32_t main_loop_us = 0;
    std::uint32_t visibility_us = 0;
    std::uint32_t visibility_wait_us = 0;
    std::uint32_t scene_build_us = 0;
    std::uint32_t owner_us = 0;
    std::uint32_t decode_us = 0;
    std::uint32_t cpu_us = 0;  // the whole step
    Native3dPresentTimings present_timings{};
    std::uint32_t total_us = 0;  // the tick's work time as the driver measures it
    bool producer_records = false;
    bool dropped = false;  // total_us above one 60 Hz frame (16667 us)
};

// The value at fraction `q` of `series` (0.5 the median), interpolated linearly between the two
// nearest ranks of the sorted values; 0 for an empty series.
double flight_percentile(std::vector<std::uint32_t> series, double q);

class FrameFlightRecorder {
public:
    static constexpr std::uint32_t kFrameBudgetUs = 16667;
    static constexpr std::uint32_t kOver20msUs = 20000;
    static constexpr std::uint32_t kOver25msUs = 25000;

    bool enabled = false;
    std::string report_path;
    std::vector<FlightRecord> ring;  // the window, exactly window-size records while enabled
    std::uint64_t next_slot = 0;     // the slot the next record overwrites
    std::uint64_t filled = 0;        // valid records in the ring
    std::uint64_t total_recorded = 0;
    std::uint64_t dropped_total = 0;    // total_us > 16667
    std::uint64_t over_20ms_total = 0;  // total_us > 20000
    std::uint64_t over_25ms_total = 0;  // total_us > 25000

    // Enables recording into a window of `window` empty records (the option parser keeps it within
    // 1 to 1000000) with all counters zero. Done once, before the first tick.
    void configure(std::string path, std::size_t window);

    // Adds one tick; nothing while disabled. Constant work: the slot's storage is reused.
    void record_frame(std::uint64_t frame, std::uint32_t handler, std::string_view scene,
                      const NativeRetailSceneRuntime::PerfStageTimings& stages, const Native3dPresentTimings& present,
                      std::uint32_t total_us);

    // Writes the report to `path`, or to `report_path` when `path` is empty; nothing while disabled.
    // Each call rewrites the whole file from the current state and changes nothing here. The report's
    // folder is created when missing; a file that still cannot be written gives one line on standard
    // error and the run goes on.
    void write_report(const std::string& path) const;
};

}  // namespace tolmo
