#pragma once

// Which source owns each pixel of the game's 320 x 224 screen when the picture is composed from the
// native 3D layer and the game's own 32X framebuffer. Built once per rebuilt scene; the compositor
// decides per pixel from it whether the game's pixel or the native layer shows.
//
// Owner map values, one byte per pixel, row-major (pixel (x, y) at y * 320 + x):
//   0  no drawable ring primitive covers it and it borders no presentable area (or borders both kinds)
//   1  the topmost drawable ring primitive cannot be presented natively
//   2  the topmost drawable ring primitive is presentable, its palette colour without the priority bit
//   3  the same with the priority bit (bit 15) set
//   4  uncovered, next to a value-2 pixel and to no value-3 pixel
//   5  uncovered, next to a value-3 pixel and to no value-2 pixel
//
// Both operations keep no state between calls.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "machine/aot_sh2_bus.hpp"
#include "bridge/native3d_render_bridge.hpp"
#include "bridge/native3d_scene.hpp"

namespace tolmo {

inline constexpr std::size_t kNative3dOwnerMapWidth = 320;
inline constexpr std::size_t kNative3dOwnerMapHeight = 224;
inline constexpr std::size_t kNative3dOwnerMapSize = kNative3dOwnerMapWidth * kNative3dOwnerMapHeight;  // 71 680

// Cross-check of the game's captured raster writes against the rebuilt primitives; the driver writes
// it out under the field names.
struct Native3dOwnerAudit {
    std::uint32_t writes = 0;                // raster writes examined
    std::uint32_t publication_matches = 0;   // ring index names a primitive of that publication index
    std::uint32_t bank_matches = 0;          // of those, the producer bank agrees
    std::uint32_t presentable_writes = 0;    // of those, the primitive is presentable
    std::uint32_t semantic_span_pixels = 0;  // pixels written while filling the map, overdraw counted
    std::uint32_t final_native_pixels = 0;   // finished map bytes of value 2 to 5

    bool operator==(const Native3dOwnerAudit&) const = default;
};

// Rewrites `owner_map` as 71 680 bytes and, when given, the whole audit. Returns whether some pixel
// has value 2 or 3. `palette` is the 32X palette; a palette of fewer than 256 entries is refused with
// std::invalid_argument before anything is written, since any palette byte may index it.
bool build_native3d_semantic_owner(const Native3dSceneFrame& frame,
                                   std::span<const Native3dRenderBridge::RasterWrite> raster_writes,
                                   std::span<const std::uint16_t> palette, Native3dOwnerAudit* audit,
                                   std::vector<std::uint8_t>& owner_map);

// FNV-1a-32 over the writer's PC, PR, R8 and R9, each least significant byte first; never 0, so that 0
// can mean "no writer" in a per-pixel map.
std::uint32_t native3d_writer_context_id(const Native3dRasterWriteEvent& event);
// The same identity from the four words as the render bridge keeps them.
std::uint32_t native3d_writer_context_id(std::uint32_t writer_pc, std::uint32_t writer_pr, std::uint32_t writer_r8,
                                         std::uint32_t writer_r9);

}  // namespace tolmo
