/*
 * Reduces a paint-order record to counts and a schedule hash and writes them as one JSON line.
 * summarize_paint_order does the counting, and paint_order_audit_line turns its result into the
 * line. write_paint_order_audit writes and flushes that line to the audit file, or does nothing
 * when there is no file. The summary reads the record's scene primitives, pipeline primitives,
 * prepared draws and draw events; the order of the draw events matters both to the violation count
 * and to the hash.
 */
#include "app/paint_order_audit.hpp"

#include <stdexcept>

#include "app/json_object.hpp"

namespace tolmo {

namespace {

// The 64-bit FNV-1a offset basis and prime.
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

std::uint64_t hash_u64_le(std::uint64_t h, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        // FNV-1a per byte: xor the byte in, then multiply by the prime. Taking the least
        // significant byte first makes the hash independent of the host's byte order.
        h = (h ^ ((value >> (8 * i)) & 0xFFu)) * kFnvPrime;
    }
    return h;
}

// Stages that paint geometry the game itself placed in the paint order.
bool authored_stage(std::uint8_t stage) {
    using S = Native3dPaintOrderStage;
    // A stage byte that names none of these cases, or no enumerator at all, counts as not
    // authored.
    switch (static_cast<S>(stage)) {
    case S::world_before_late_fill:
    case S::painter_group_color:
    case S::painter_group_depth:
    case S::tail_world_depth:
    case S::retail_edge_fill_overlay:
    case S::foreground_after_fill:
    case S::retail_authored_painter: return true;
    default: return false;
    }
}

}  // namespace

PaintOrderAuditSummary summarize_paint_order(const Native3dPaintOrderDiagnostics& record) {
    PaintOrderAuditSummary s;
    s.scene_primitives = record.scene_primitives.size();
    s.prepared_draws = record.prepared_draws.size();
    s.draw_events = record.draw_events.size();
    // Only the sizes are compared; the entries themselves are not matched.
    s.scene_match = record.scene_primitives.size() == record.pipeline_primitives.size();
    for (const Native3dScenePrimitive& p : record.scene_primitives) {
        const auto origin = static_cast<std::size_t>(p.origin);
        // Origins past the array's five slots are not counted anywhere.
        if (origin < s.origin_counts.size()) ++s.origin_counts[origin];
    }
    for (const Native3dPaintOrderPipelinePrimitive& p : record.pipeline_primitives) {
        if (p.emitted) {
            ++s.emitted_primitives;
        } else {
            ++s.discarded_primitives;
        }
    }
    // Stages [authored, unanchored, unanchored] give two violations, while [unanchored, authored]
    // gives none, because only unanchored draws after the first authored one count.
    bool authored_seen = false;
    std::uint64_t h = kFnvOffsetBasis;
    for (const Native3dPaintOrderDrawEvent& e : record.draw_events) {
        if (authored_stage(e.stage)) {
            ++s.authored_draws;
            authored_seen = true;
        } else if (e.stage == static_cast<std::uint8_t>(Native3dPaintOrderStage::unanchored_extra_depth)) {
            ++s.unanchored_draws;
            if (authored_seen) ++s.order_violations;
        }
        h = hash_u64_le(h, e.primitive_index);
        h = hash_u64_le(h, e.final_draw_order);
        // The stage byte is widened and hashed as 8 bytes, like the other two fields.
        h = hash_u64_le(h, e.stage);
    }
    s.schedule_fnv1a64 = h;
    return s;
}

std::string paint_order_audit_line(std::uint32_t frame, bool scene_redrawn,
                                   const Native3dPaintOrderDiagnostics& record) {
    const PaintOrderAuditSummary s = summarize_paint_order(record);
    std::string out;
    JsonObject o(out);
    o.u("frame", frame);
    o.b("scene_redrawn", scene_redrawn);
    o.b("scene_match", s.scene_match);
    o.u("scene_primitives", s.scene_primitives);
    o.u("emitted_primitives", s.emitted_primitives);
    o.u("discarded_primitives", s.discarded_primitives);
    o.u("prepared_draws", s.prepared_draws);
    o.u("draw_events", s.draw_events);
    o.u("unanchored_draws", s.unanchored_draws);
    o.u("authored_draws", s.authored_draws);
    o.u("order_violations", s.order_violations);
    JsonArray origins = o.array("origin_counts");
    // The five origin counts go out in origin order.
    for (const std::uint32_t n : s.origin_counts) origins.u(n);
    origins.close();
    o.u("schedule_fnv1a64", s.schedule_fnv1a64);
    o.close_line();
    return out;
}

void write_paint_order_audit(std::FILE* file, std::uint32_t frame, bool scene_redrawn,
                             const Native3dPaintOrderDiagnostics& record) {
    // Returns before the line is built, so a run without the audit does none of its work.
    if (file == nullptr) return;
    const std::string line = paint_order_audit_line(frame, scene_redrawn, record);
    // Both a short write and a failed flush fail. The flush pushes each line out of the stdio
    // buffer before the call returns.
    if (std::fwrite(line.data(), 1, line.size(), file) != line.size() || std::fflush(file) != 0) {
        throw std::runtime_error("cannot write --native3d-paint-order-audit output");
    }
}

}  // namespace tolmo
