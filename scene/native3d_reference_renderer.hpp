#pragma once
// Two diagnostics of one frame's render-bridge capture, independent of the native renderer: the
// projection check recomputes the game's fixed-point transform and projection of every captured
// vertex and counts how often it lands where the game did, and the reference render draws the
// frame's ring records with the game's own polygon fill. Both are pure functions of their input.

#include <cstdint>
#include <span>
#include <vector>

#include "retail/retail_car_renderer.hpp"
#include "bridge/native3d_render_bridge.hpp"

namespace tolmo {

// Counters of the projection check; the driver writes them under their own names.
// Always samples == matches + mismatches == pipeline1 + command02.
struct Native3dProjectionValidation {
    std::uint32_t samples = 0;      // vertices evaluated
    std::uint32_t matches = 0;      // evaluated and reproduced
    std::uint32_t mismatches = 0;   // evaluated and not reproduced
    std::uint32_t pipeline1 = 0;    // evaluated, from the game's own loader (origin 1)
    std::uint32_t command02 = 0;    // evaluated, any other origin
    std::uint32_t unsupported = 0;  // with a projection result, but without what the check needs

    friend bool operator==(const Native3dProjectionValidation&, const Native3dProjectionValidation&) = default;
};

// The reference picture of the 3D layer.
struct Native3dReferenceFrame {
    RetailIndexedFramebuffer framebuffer{};          // all 0 where no drawable record reached
    std::vector<RetailDisplayPrimitive> primitives;  // every ring record decoded, in ring order
    std::uint32_t drawable = 0;                      // records rasterized
};

// Vertices without a projection result are counted nowhere. A loader shift of 32 or more is taken
// modulo 32, as the loader's own shift instruction does.
Native3dProjectionValidation validate_native3d_projection(
    std::span<const Native3dRenderBridge::PreprojectionVertex> vertices);

// Decodes every ring record and rasterizes the drawable ones in ring order, so a later record
// overwrites an earlier one. Fails only with the standard allocation and length failures.
Native3dReferenceFrame render_native3d_reference(std::span<const Native3dRenderBridge::ProjectedRingRecord> records);

}  // namespace tolmo
