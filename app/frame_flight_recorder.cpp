/*
 * Keeps a fixed-size ring of per-frame timing records plus running totals, and writes them out as
 * one JSON report. configure sizes and clears the ring, resets the totals and sets enabled.
 * record_frame overwrites the slot at next_slot and then advances it. write_report puts the ring
 * in order from oldest to newest, computes p50, p95 and max for each series in kSeries, and lists
 * the ten slowest frames and the whole window. record_frame and write_report do nothing while
 * enabled is false, and configure is what sets it here.
 */
#include "app/frame_flight_recorder.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "app/json_object.hpp"

namespace tolmo {

namespace {

constexpr const char* kSchema = "tolmo.flight-recorder/v2";
constexpr const char* kTotalFrameScope = "simulation+presentation+audio-submit; frame-pacing sleep excluded";

std::uint32_t low32(std::uint64_t value) {
    // Keeps only the low 32 bits, so a stage time of 2^32 + 5 is recorded as 5.
    return static_cast<std::uint32_t>(value);
}

struct Series {
    const char* name;
    std::uint32_t (*value)(const FlightRecord&);
};

// Each series reads one field of a record, and this order is the order of the entries under
// "stats_us".
const Series kSeries[] = {
    {"total_frame", [](const FlightRecord& r) { return r.total_us; }},
    {"cpu_total", [](const FlightRecord& r) { return r.cpu_us; }},
    {"present_total", [](const FlightRecord& r) { return r.present_timings.present; }},
    {"swap_buffers", [](const FlightRecord& r) { return r.present_timings.swap; }},
    {"sh2_master", [](const FlightRecord& r) { return r.sh2_master_us; }},
    {"sh2_slave", [](const FlightRecord& r) { return r.sh2_slave_us; }},
    {"producer", [](const FlightRecord& r) { return r.producer_us; }},
    {"visibility_compute", [](const FlightRecord& r) { return r.visibility_us; }},
    {"visibility_wait", [](const FlightRecord& r) { return r.visibility_wait_us; }},
    {"geom_prepare", [](const FlightRecord& r) { return r.present_timings.geom_prepare; }},
    {"vertex_upload", [](const FlightRecord& r) { return r.present_timings.vertex_upload; }},
    {"draw_3d", [](const FlightRecord& r) { return r.present_timings.draw_3d; }},
    {"msaa_resolve", [](const FlightRecord& r) { return r.present_timings.msaa_resolve; }},
};

// The present stages that both entry kinds list after "producer_records", in their own order.
void present_members(JsonObject& out, const Native3dPresentTimings& p) {
    out.u("geom_prepare_us", p.geom_prepare);
    out.u("vertex_upload_us", p.vertex_upload);
    out.u("draw_3d_us", p.draw_3d);
    out.u("msaa_resolve_us", p.msaa_resolve);
    out.u("smaa_us", p.smaa);
    out.u("temporal_stability_us", p.temporal_stability);
    out.u("gtao_us", p.gtao);
    out.u("qz2d_mmpx_us", p.qz2d_mmpx);
    out.u("qz2d_continuous_us", p.qz2d_continuous);
    out.u("qz2d_temporal_us", p.qz2d_temporal);
    out.u("final_compose_us", p.final_compose);
}

// Takes the entry object by value and closes it itself once the members are written.
void worst_frame_entry(JsonObject out, const FlightRecord& r) {
    out.u("frame", r.frame);
    out.str("scene", r.scene);
    out.u("total_frame_us", r.total_us);
    out.u("swap_buffers_us", r.present_timings.swap);
    out.u("sh2_master_us", r.sh2_master_us);
    out.u("sh2_slave_us", r.sh2_slave_us);
    out.u("producer_us", r.producer_us);
    out.u("visibility_us", r.visibility_us);
    out.u("visibility_wait_us", r.visibility_wait_us);
    out.b("producer_records", r.producer_records);
    present_members(out, r.present_timings);
    out.close();
}

void trace_entry(JsonObject out, const FlightRecord& r) {
    // Overrun is the time beyond the frame budget, and zero within it, which keeps the unsigned
    // subtraction from wrapping.
    const std::uint32_t overrun =
        r.total_us > FrameFlightRecorder::kFrameBudgetUs ? r.total_us - FrameFlightRecorder::kFrameBudgetUs : 0;
    out.u("frame", r.frame);
    out.str("scene", r.scene);
    out.u("total_us", r.total_us);
    out.u("swap_us", r.present_timings.swap);
    out.u("cpu_us", r.cpu_us);
    out.u("present_us", r.present_timings.present);
    out.u("producer_us", r.producer_us);
    out.u("pre_slave_us", r.pre_slave_us);
    out.u("main_loop_us", r.main_loop_us);
    out.u("m68k_us", r.m68k_us);
    out.u("sh2_master_us", r.sh2_master_us);
    out.u("sh2_slave_us", r.sh2_slave_us);
    out.u("scene_build_us", r.scene_build_us);
    out.u("owner_us", r.owner_us);
    out.u("decode_us", r.decode_us);
    out.u("visibility_us", r.visibility_us);
    out.u("visibility_wait_us", r.visibility_wait_us);
    out.b("producer_records", r.producer_records);
    present_members(out, r.present_timings);
    out.u("overlay_us", r.present_timings.overlay);
    out.u("budget_overrun_us", overrun);
    out.b("dropped", r.dropped);
    out.close();
}

// An array of one entry per line, each entry an object on its line.
template <class Entry>
void array_member(JsonObject& out, const char* key, const std::vector<const FlightRecord*>& records, Entry entry) {
    JsonArray list = out.array(key);
    // Each record gets its own object in the spaced layout, written in the vector's order.
    for (const FlightRecord* record : records) entry(list.object(JsonLayout::spaced), *record);
    list.close();
}

std::string report_text(const FrameFlightRecorder& recorder) {
    // The window, oldest first.
    std::vector<const FlightRecord*> chronological;
    chronological.reserve(static_cast<std::size_t>(recorder.filled));
    const std::size_t size = recorder.ring.size();
    // Until the ring wraps, slots 0 to filled-1 hold the records in order. After that, next_slot
    // holds the oldest. For example, a ring of 4 with next_slot 1 is read as slots 1, 2, 3, 0.
    if (recorder.filled < size) {
        for (std::size_t i = 0; i < recorder.filled; ++i) chronological.push_back(&recorder.ring[i]);
    } else {
        for (std::size_t i = 0; i < size; ++i) {
            chronological.push_back(&recorder.ring[(static_cast<std::size_t>(recorder.next_slot) + i) % size]);
        }
    }

    std::string text;
    // Only a capacity guess from the window size, and it does not affect the text.
    text.reserve(1024 + chronological.size() * 1100);
    JsonObject out(text, JsonLayout::indented);
    out.str("schema", kSchema);
    out.str("total_frame_scope", kTotalFrameScope);
    out.u("total_recorded_frames", recorder.total_recorded);
    out.u("recent_window_frames", recorder.filled);
    out.u("dropped_frames_total", recorder.dropped_total);
    // Zero recorded frames report 0.0 instead of dividing by zero. For example, 3 dropped out of
    // 200 gives 1.50.
    out.fixed2("drop_rate_percent", recorder.total_recorded == 0 ? 0.0
                                                                 : static_cast<double>(recorder.dropped_total) * 100.0 /
                                                                       static_cast<double>(recorder.total_recorded));
    out.u("frames_over_20ms_total", recorder.over_20ms_total);
    out.u("frames_over_25ms_total", recorder.over_25ms_total);

    JsonObject stats = out.object("stats_us");
    // One buffer is refilled for each series, and flight_percentile sorts its own copy, so the
    // chronological order here is never disturbed.
    std::vector<std::uint32_t> series(chronological.size());
    constexpr std::size_t kSeriesCount = sizeof kSeries / sizeof kSeries[0];
    for (std::size_t s = 0; s < kSeriesCount; ++s) {
        std::uint32_t max = 0;
        for (std::size_t i = 0; i < chronological.size(); ++i) {
            series[i] = kSeries[s].value(*chronological[i]);
            // An empty window leaves max at 0, and flight_percentile returns 0.0 for both
            // percentiles.
            max = std::max(max, series[i]);
        }
        JsonObject entry = stats.object(kSeries[s].name, JsonLayout::spaced);
        entry.fixed2("p50", flight_percentile(series, 0.5));
        entry.fixed2("p95", flight_percentile(series, 0.95));
        entry.u("max", max);
        entry.close();
    }
    stats.close();

    std::vector<const FlightRecord*> worst = chronological;
    // Sorts slowest first. std::sort is not stable, so frames with equal totals come out in no set
    // order.
    std::sort(worst.begin(), worst.end(),
              [](const FlightRecord* a, const FlightRecord* b) { return a->total_us > b->total_us; });
    // Only the ten slowest frames are listed, or fewer when the window holds fewer.
    if (worst.size() > 10) worst.resize(10);
    array_member(out, "worst_frames", worst, worst_frame_entry);
    array_member(out, "recent_trace", chronological, trace_entry);
    out.close_line();
    return text;
}

}  // namespace

double flight_percentile(std::vector<std::uint32_t> series, double q) {
    if (series.empty()) return 0.0;
    std::sort(series.begin(), series.end());
    const std::size_t n = series.size();
    // Interpolates linearly between neighbouring sorted values. For example, with n=5 and q=0.95
    // the rank is 3.8, so the result is 0.2·s[3] + 0.8·s[4]. With n=4 and q=0.5 the rank is 1.5,
    // which gives the midpoint of s[1] and s[2].
    const double rank = static_cast<double>(n - 1) * q;
    const auto lo = static_cast<std::size_t>(rank);
    // Clamping hi keeps q=1 and a single value inside the vector, where f is then 0 anyway.
    const std::size_t hi = std::min(lo + 1, n - 1);
    const double f = rank - static_cast<double>(lo);
    return static_cast<double>(series[lo]) * (1.0 - f) + static_cast<double>(series[hi]) * f;
}

void FrameFlightRecorder::configure(std::string path, std::size_t window) {
    enabled = true;
    report_path = std::move(path);
    // Discards any earlier records. A window of 0 leaves the ring empty, so record_frame then
    // returns at once.
    ring.assign(window, FlightRecord{});
    next_slot = 0;
    filled = 0;
    total_recorded = 0;
    dropped_total = 0;
    over_20ms_total = 0;
    over_25ms_total = 0;
}

void FrameFlightRecorder::record_frame(std::uint64_t frame, std::uint32_t handler, std::string_view scene,
                                       const NativeRetailSceneRuntime::PerfStageTimings& stages,
                                       const Native3dPresentTimings& present, std::uint32_t total_us) {
    if (!enabled || ring.empty()) return;
    // Filled in place: the slot's scene text keeps its buffer when the new name fits.
    FlightRecord& slot = ring[static_cast<std::size_t>(next_slot)];
    slot.frame = frame;
    slot.handler = handler;
    slot.scene.assign(scene);
    slot.sh2_master_us = low32(stages.sh2_master_us);
    slot.sh2_slave_us = low32(stages.sh2_slave_us);
    slot.m68k_us = low32(stages.m68k_handler_us);
    slot.producer_us = low32(stages.producer_us);
    slot.pre_slave_us = low32(stages.pre_slave_us);
    slot.main_loop_us = low32(stages.main_loop_us);
    slot.visibility_us = low32(stages.visibility_us);
    slot.visibility_wait_us = low32(stages.visibility_wait_us);
    slot.scene_build_us = low32(stages.scene_build_us);
    slot.owner_us = low32(stages.owner_us);
    slot.decode_us = low32(stages.decode_us);
    slot.cpu_us = low32(stages.total_us);
    slot.present_timings = present;
    slot.total_us = total_us;
    slot.producer_records = stages.producer_records;
    // Uses the same budget test as the trace's overrun, so a dropped frame always has a nonzero
    // budget_overrun_us.
    slot.dropped = total_us > kFrameBudgetUs;

    // The ring is not empty here because of the early return, so the modulo is defined and wraps
    // back to slot 0.
    next_slot = (next_slot + 1) % ring.size();
    if (filled < ring.size()) ++filled;
    ++total_recorded;
    if (slot.dropped) ++dropped_total;
    // The 25 ms count is checked only inside the 20 ms branch, so each frame counted there is also
    // counted as over 20 ms.
    if (total_us > kOver20msUs) {
        ++over_20ms_total;
        if (total_us > kOver25msUs) ++over_25ms_total;
    }
}

void FrameFlightRecorder::write_report(const std::string& path) const {
    if (!enabled) return;
    // An empty argument falls back to the configured path, and with both empty nothing is written.
    const std::string& target = path.empty() ? report_path : path;
    if (target.empty()) return;
    const std::string text = report_text(*this);
    // A missing folder (the default path's "artifacts") is created, as for the other reports.
    std::error_code ignored;
    const std::filesystem::path parent = std::filesystem::path(target).parent_path();
    // A failure to create the folder is ignored here and shows up as the open failure below.
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    std::ofstream file(target, std::ios::out | std::ios::trunc);
    if (!file) {
        // The failure is only reported on stderr and the run goes on, unlike the audit reports,
        // which throw.
        std::fprintf(stderr, "flight recorder: cannot write report %s\n", target.c_str());
        return;
    }
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace tolmo
