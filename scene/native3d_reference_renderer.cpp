#include "scene/native3d_reference_renderer.hpp"

#include "retail/retail_car_asset.hpp"
#include "retail/retail_material.hpp"
#include "bridge/native3d_scene_reconstruction.hpp"

namespace tolmo {

namespace {

using Vertex = Native3dRenderBridge::PreprojectionVertex;

// One screen axis as the game's projection forms it: the high 32 bits of scale x view, plus the
// centre in 32-bit arithmetic, kept as 16 bits. The y axis is not inverted at this stage.
std::int16_t project_axis(std::int32_t scale, std::int32_t view, std::int16_t center) {
    const auto sum = static_cast<std::uint32_t>(sh2_dmul_high32(scale, view)) +
                     static_cast<std::uint32_t>(static_cast<std::int32_t>(center));
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(sum));
}

bool reproduces(const Vertex& v) {
    Sh2Matrix3x4 m;
    m.words = v.matrix;
    // sh2_transform_model_vertex takes the shift modulo 32.
    const Sh2ViewVertex view = sh2_transform_model_vertex(m, RetailModelVertex{v.x, v.y, v.z}, v.loader_shift);
    // A vertex of the matched command-02 loader call is projected around the centre that call was
    // handed, and only its screen point is compared; every other vertex is an offset from (0, 0)
    // whose stored view position must agree as well.
    const bool matched_call = v.origin == 2;
    const std::int16_t cx = matched_call ? v.center_x : std::int16_t{0};
    const std::int16_t cy = matched_call ? v.center_y : std::int16_t{0};
    const bool screen = project_axis(v.projection_scale, view.x, cx) == v.screen_x &&
                        project_axis(v.projection_scale, view.y, cy) == v.screen_y;
    if (matched_call) return screen;
    return screen && view.x == v.view_x && view.y == v.view_y && view.depth == v.view_z;
}

}  // namespace

Native3dProjectionValidation validate_native3d_projection(std::span<const Vertex> vertices) {
    Native3dProjectionValidation out;
    for (const Vertex& v : vertices) {
        if (!v.has_projected_result) continue;
        if (v.loader_shift_valid == 0 || v.loader_shift == 0 || v.origin == 0) {
            ++out.unsupported;
            continue;
        }
        ++out.samples;
        ++(v.origin == 1 ? out.pipeline1 : out.command02);
        ++(reproduces(v) ? out.matches : out.mismatches);
    }
    return out;
}

Native3dReferenceFrame render_native3d_reference(std::span<const Native3dRenderBridge::ProjectedRingRecord> records) {
    Native3dReferenceFrame frame;
    frame.primitives.reserve(records.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        RetailDisplayPrimitive d = decode_native3d_ring_record(records[k], static_cast<std::uint32_t>(k));
        if (d.drawable) {
            rasterize_indexed(d, frame.framebuffer);
            ++frame.drawable;
        }
        frame.primitives.push_back(d);
    }
    return frame;
}

}  // namespace tolmo
