// The flight recorder's two costs: one record per recorded tick, and the report of a full window.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "app/frame_flight_recorder.hpp"

namespace {

using Stages = tolmo::NativeRetailSceneRuntime::PerfStageTimings;

// Every timing is a base plus the tick modulo a small number, so values vary per tick but repeat
// from run to run. Tick 7 gives total 9007, producer 4007 and main loop 3007, and producer_records
// false because 7 is odd.
Stages stages_for(std::uint64_t tick) {
    Stages s;
    s.total_us = 9000 + tick % 5000;
    s.producer_us = 4000 + tick % 777;
    s.main_loop_us = 3000 + tick % 333;
    s.sh2_master_us = 2000 + tick % 555;
    s.sh2_slave_us = 1000 + tick % 444;
    s.visibility_us = 500 + tick % 99;
    s.producer_records = tick % 2 == 0;
    return s;
}

// With tick 7 this gives geom_prepare 807, draw_3d 1507, swap 307 and present 3007.
tolmo::Native3dPresentTimings present_for(std::uint64_t tick) {
    tolmo::Native3dPresentTimings p;
    p.geom_prepare = 800 + static_cast<std::uint32_t>(tick % 91);
    p.draw_3d = 1500 + static_cast<std::uint32_t>(tick % 123);
    p.swap = 300 + static_cast<std::uint32_t>(tick % 4000);
    p.present = 3000 + static_cast<std::uint32_t>(tick % 4100);
    return p;
}

// Steady state: the ring is full, every record overwrites the oldest.
void BM_FlightRecorderRecordFrame(benchmark::State& state) {
    tolmo::FrameFlightRecorder recorder;
    // A 300-frame window is configured, and 300 records fill it before timing starts.
    recorder.configure("unused.json", 300);
    const Stages stages = stages_for(7);
    const tolmo::Native3dPresentTimings present = present_for(7);
    std::uint64_t frame = 0;
    for (std::uint64_t i = 0; i < 300; ++i) recorder.record_frame(frame++, 0x00FF1000, "race", stages, present, 15000);
    for (auto _ : state) {
        // The last argument is 14000 plus frame modulo 5000, so it changes every timed record.
        recorder.record_frame(frame, 0x00FF1000, "race", stages, present,
                              14000 + static_cast<std::uint32_t>(frame % 5000));
        ++frame;
    }
    benchmark::DoNotOptimize(recorder.total_recorded);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlightRecorderRecordFrame);

// The report of a full 300-frame window, file writing included.
void BM_FlightRecorderWriteReport(benchmark::State& state) {
    tolmo::FrameFlightRecorder recorder;
    // The process id in the name keeps parallel runs from sharing one file, which is unlinked
    // after the loop.
    const std::string path = "/tmp/tolmo-bench-flight-report-" + std::to_string(::getpid()) + ".json";
    recorder.configure(path, 300);
    for (std::uint64_t tick = 0; tick < 300; ++tick) {
        // Every third tick is labelled race and the rest scene_handler. The last value scatters
        // with the tick: tick 2 gives 12000 + 15838 % 9000 = 18838.
        recorder.record_frame(tick, 0x00FF1000, tick % 3 == 0 ? "race" : "scene_handler", stages_for(tick),
                              present_for(tick), 12000 + static_cast<std::uint32_t>((tick * 7919) % 9000));
    }
    for (auto _ : state) recorder.write_report("");
    ::unlink(path.c_str());
}
BENCHMARK(BM_FlightRecorderWriteReport)->Unit(benchmark::kMicrosecond);

}  // namespace
