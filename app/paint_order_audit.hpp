#pragma once
// The paint-order audit of "--native3d-paint-order-audit": after every directly presented tick, one
// summary line of the paint-order record the renderer filled for that present, so that a tool can
// follow how the scene's primitives became draws and in which order they were painted.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "native3d/native_paint_order.hpp"

namespace tolmo {

// What the line says about the record, in the line's order.
struct PaintOrderAuditSummary {
    std::uint64_t scene_primitives = 0;
    std::uint32_t emitted_primitives = 0;
    std::uint32_t discarded_primitives = 0;
    std::uint64_t prepared_draws = 0;
    std::uint64_t draw_events = 0;
    std::uint32_t unanchored_draws = 0;
    std::uint32_t authored_draws = 0;
    // Unanchored draws that come after an authored draw: they would paint over authored geometry.
    std::uint32_t order_violations = 0;
    std::array<std::uint32_t, 5> origin_counts{};  // by Native3dPrimitiveOrigin 0-4
    // FNV-1a 64 over each draw event's primitive index, final draw order and stage, each as 8
    // little-endian bytes; the offset basis without draw events.
    std::uint64_t schedule_fnv1a64 = 0;
    bool scene_match = false;  // one pipeline entry per scene primitive

    friend bool operator==(const PaintOrderAuditSummary&, const PaintOrderAuditSummary&) = default;
};

PaintOrderAuditSummary summarize_paint_order(const Native3dPaintOrderDiagnostics& record);

// The line, line feed included. `scene_redrawn`: the present redrew the 3D layer.
std::string paint_order_audit_line(std::uint32_t frame, bool scene_redrawn,
                                   const Native3dPaintOrderDiagnostics& record);

// Writes and flushes the line after a directly presented tick; nothing when `file` is null (no audit
// was asked for). Fails with "cannot write --native3d-paint-order-audit output".
void write_paint_order_audit(std::FILE* file, std::uint32_t frame, bool scene_redrawn,
                             const Native3dPaintOrderDiagnostics& record);

}  // namespace tolmo
