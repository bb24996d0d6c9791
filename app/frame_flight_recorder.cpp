#include "app/frame_flight_recorder.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace tolmo {

namespace {

constexpr const char* kSchema = "tolmo.flight-recorder/v2";
constexpr const char* kTotalFrameScope = "simulation+presentation+audio-submit; frame-pacing sleep excluded";

std::uint32_t low32(std::uint64_t value) {
    return static_cast<std::uint32_t>(value);
}

// Appends JSON members to one text; every number goes through to_chars or a fixed two-decimal form.
class ReportText {
public:
    std::string text;

    void raw(std::string_view s) { text.append(s); }
    void number(std::uint64_t value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        text.append(digits, end);
    }
    void fixed2(double value) {
        char digits[64];
        const int n = std::snprintf(digits, sizeof digits, "%.2f", value);
        if (n > 0) text.append(digits, static_cast<std::size_t>(std::min(n, static_cast<int>(sizeof digits) - 1)));
    }
    // `"key": value` for entries of a one-line object; the first member of an object has no ", ".
    void member(std::string_view key, std::uint64_t value, bool first = false) {
        key_of(key, first);
        number(value);
    }
    void flag(std::string_view key, bool value) {
        key_of(key, false);
        raw(value ? "true" : "false");
    }
    void quoted(std::string_view key, std::string_view value) {
        key_of(key, false);
        raw("\"");
        raw(value);
        raw("\"");
    }

private:
    void key_of(std::string_view key, bool first) {
        if (!first) raw(", ");
        raw("\"");
        raw(key);
        raw("\": ");
    }
};

struct Series {
    const char* name;
    std::uint32_t (*value)(const FlightRecord&);
};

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
void present_members(ReportText& out, const Native3dPresentTimings& p) {
    out.member("geom_prepare_us", p.geom_prepare);
    out.member("vertex_upload_us", p.vertex_upload);
    out.member("draw_3d_us", p.draw_3d);
    out.member("msaa_resolve_us", p.msaa_resolve);
    out.member("smaa_us", p.smaa);
    out.member("temporal_stability_us", p.temporal_stability);
    out.member("gtao_us", p.gtao);
    out.member("qz2d_mmpx_us", p.qz2d_mmpx);
    out.member("qz2d_continuous_us", p.qz2d_continuous);
    out.member("qz2d_temporal_us", p.qz2d_temporal);
    out.member("final_compose_us", p.final_compose);
}

void worst_frame_entry(ReportText& out, const FlightRecord& r) {
    out.raw("    {");
    out.member("frame", r.frame, true);
    out.quoted("scene", r.scene);
    out.member("total_frame_us", r.total_us);
    out.member("swap_buffers_us", r.present_timings.swap);
    out.member("sh2_master_us", r.sh2_master_us);
    out.member("sh2_slave_us", r.sh2_slave_us);
    out.member("producer_us", r.producer_us);
    out.member("visibility_us", r.visibility_us);
    out.member("visibility_wait_us", r.visibility_wait_us);
    out.flag("producer_records", r.producer_records);
    present_members(out, r.present_timings);
    out.raw("}");
}

void trace_entry(ReportText& out, const FlightRecord& r) {
    const std::uint32_t overrun =
        r.total_us > FrameFlightRecorder::kFrameBudgetUs ? r.total_us - FrameFlightRecorder::kFrameBudgetUs : 0;
    out.raw("    {");
    out.member("frame", r.frame, true);
    out.quoted("scene", r.scene);
    out.member("total_us", r.total_us);
    out.member("swap_us", r.present_timings.swap);
    out.member("cpu_us", r.cpu_us);
    out.member("present_us", r.present_timings.present);
    out.member("producer_us", r.producer_us);
    out.member("pre_slave_us", r.pre_slave_us);
    out.member("main_loop_us", r.main_loop_us);
    out.member("m68k_us", r.m68k_us);
    out.member("sh2_master_us", r.sh2_master_us);
    out.member("sh2_slave_us", r.sh2_slave_us);
    out.member("scene_build_us", r.scene_build_us);
    out.member("owner_us", r.owner_us);
    out.member("decode_us", r.decode_us);
    out.member("visibility_us", r.visibility_us);
    out.member("visibility_wait_us", r.visibility_wait_us);
    out.flag("producer_records", r.producer_records);
    present_members(out, r.present_timings);
    out.member("overlay_us", r.present_timings.overlay);
    out.member("budget_overrun_us", overrun);
    out.flag("dropped", r.dropped);
    out.raw("}");
}

// An array member: "[" ends the key's line, one entry per line, "]" on its own line.
template <class Entry>
void array_member(ReportText& out, const char* key, const std::vector<const FlightRecord*>& records, Entry entry,
                  bool last) {
    out.raw("  \"");
    out.raw(key);
    out.raw("\": [\n");
    for (std::size_t i = 0; i < records.size(); ++i) {
        entry(out, *records[i]);
        out.raw(i + 1 < records.size() ? ",\n" : "\n");
    }
    out.raw(last ? "  ]\n" : "  ],\n");
}

std::string report_text(const FrameFlightRecorder& recorder) {
    // The window, oldest first.
    std::vector<const FlightRecord*> chronological;
    chronological.reserve(static_cast<std::size_t>(recorder.filled));
    const std::size_t size = recorder.ring.size();
    if (recorder.filled < size) {
        for (std::size_t i = 0; i < recorder.filled; ++i) chronological.push_back(&recorder.ring[i]);
    } else {
        for (std::size_t i = 0; i < size; ++i) {
            chronological.push_back(&recorder.ring[(static_cast<std::size_t>(recorder.next_slot) + i) % size]);
        }
    }

    ReportText out;
    out.text.reserve(1024 + chronological.size() * 1100);
    out.raw("{\n");
    out.raw("  \"schema\": \"");
    out.raw(kSchema);
    out.raw("\",\n  \"total_frame_scope\": \"");
    out.raw(kTotalFrameScope);
    out.raw("\",\n  \"total_recorded_frames\": ");
    out.number(recorder.total_recorded);
    out.raw(",\n  \"recent_window_frames\": ");
    out.number(recorder.filled);
    out.raw(",\n  \"dropped_frames_total\": ");
    out.number(recorder.dropped_total);
    out.raw(",\n  \"drop_rate_percent\": ");
    out.fixed2(recorder.total_recorded == 0 ? 0.0
                                            : static_cast<double>(recorder.dropped_total) * 100.0 /
                                                  static_cast<double>(recorder.total_recorded));
    out.raw(",\n  \"frames_over_20ms_total\": ");
    out.number(recorder.over_20ms_total);
    out.raw(",\n  \"frames_over_25ms_total\": ");
    out.number(recorder.over_25ms_total);
    out.raw(",\n  \"stats_us\": {\n");

    std::vector<std::uint32_t> series(chronological.size());
    constexpr std::size_t kSeriesCount = sizeof kSeries / sizeof kSeries[0];
    for (std::size_t s = 0; s < kSeriesCount; ++s) {
        std::uint32_t max = 0;
        for (std::size_t i = 0; i < chronological.size(); ++i) {
            series[i] = kSeries[s].value(*chronological[i]);
            max = std::max(max, series[i]);
        }
        out.raw("    \"");
        out.raw(kSeries[s].name);
        out.raw("\": {\"p50\": ");
        out.fixed2(flight_percentile(series, 0.5));
        out.raw(", \"p95\": ");
        out.fixed2(flight_percentile(series, 0.95));
        out.raw(", \"max\": ");
        out.number(max);
        out.raw(s + 1 < kSeriesCount ? "},\n" : "}\n");
    }
    out.raw("  },\n");

    std::vector<const FlightRecord*> worst = chronological;
    std::sort(worst.begin(), worst.end(),
              [](const FlightRecord* a, const FlightRecord* b) { return a->total_us > b->total_us; });
    if (worst.size() > 10) worst.resize(10);
    array_member(out, "worst_frames", worst, worst_frame_entry, false);
    array_member(out, "recent_trace", chronological, trace_entry, true);
    out.raw("}\n");
    return std::move(out.text);
}

}  // namespace

double flight_percentile(std::vector<std::uint32_t> series, double q) {
    if (series.empty()) return 0.0;
    std::sort(series.begin(), series.end());
    const std::size_t n = series.size();
    const double rank = static_cast<double>(n - 1) * q;
    const auto lo = static_cast<std::size_t>(rank);
    const std::size_t hi = std::min(lo + 1, n - 1);
    const double f = rank - static_cast<double>(lo);
    return static_cast<double>(series[lo]) * (1.0 - f) + static_cast<double>(series[hi]) * f;
}

void FrameFlightRecorder::configure(std::string path, std::size_t window) {
    enabled = true;
    report_path = std::move(path);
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
    slot.dropped = total_us > kFrameBudgetUs;

    next_slot = (next_slot + 1) % ring.size();
    if (filled < ring.size()) ++filled;
    ++total_recorded;
    if (slot.dropped) ++dropped_total;
    if (total_us > kOver20msUs) {
        ++over_20ms_total;
        if (total_us > kOver25msUs) ++over_25ms_total;
    }
}

void FrameFlightRecorder::write_report(const std::string& path) const {
    if (!enabled) return;
    const std::string& target = path.empty() ? report_path : path;
    if (target.empty()) return;
    const std::string text = report_text(*this);
    // A missing folder (the default path's "artifacts") is created, as for the other reports.
    std::error_code ignored;
    const std::filesystem::path parent = std::filesystem::path(target).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    std::ofstream file(target, std::ios::out | std::ios::trunc);
    if (!file) {
        std::fprintf(stderr, "flight recorder: cannot write report %s\n", target.c_str());
        return;
    }
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace tolmo
