/*
 * Builds a debug composite of a native 3D frame over the MD background, with retail foreground
 * pixels kept wherever the foreground veto asks for them, and writes it beside a set of input
 * images, a one-line JSON gate report and raw per-pixel maps. write_native_composite_dump drives
 * the whole path. It gathers and validates inputs, derives the safe 4:3 viewport, optionally
 * builds a widescreen HUD layer, then runs the owner pass and the image pass. Both passes add to
 * one NativeCompositeGate, and the report is written only after both have run. Every input map is
 * indexed per retail pixel, so its size must match the retail frame before any pass runs.
 */
#include "app/native_composite_dump.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "app/json_object.hpp"
#include "app/native_image_dump.hpp"
#include "base/byte_order.hpp"
#include "scene/native_retail_scene.hpp"
#include "scene/retail_frame_compositor.hpp"

namespace tolmo {

namespace {

// Aspect value that selects the widescreen geometry and background. The report names 0 as 4:3, and
// any value other than 1 gets the 4:3 geometry.
constexpr std::uint8_t kAspectWide = 1;
constexpr std::uint32_t kWidth = kRetailFrameWidth;
constexpr std::uint32_t kHeight = kRetailFrameHeight;
// Veto bit that asks for the widescreen HUD layer. count_veto and weighted_foreground_veto look
// only at bits 0 to 3, so this bit adds only to the total veto count.
constexpr std::uint8_t kVetoHudRequest = 0x80;

void require(bool ok, const char* message) {
    if (!ok) throw std::runtime_error(message);
}

// The owner value's share of the gate counters.
void count_owner(std::uint8_t owner, bool missing, NativeCompositeGate& gate) {
    // Every nonzero owner counts in owner_pixels; only owners 1 and 2 have their own counters.
    // `missing` means the native alpha under the mapped cell centre is zero.
    ++gate.owner_pixels;
    if (owner == 1) ++gate.owner_exact;
    if (owner == 2) ++gate.owner_edge;
    if (!missing) return;
    ++gate.owner_center_missing;
    if (owner == 1) ++gate.owner_exact_center_missing;
    if (owner == 2) ++gate.owner_edge_center_missing;
}

// Each nonzero veto byte counts once in foreground_veto, and each of its low four bits counts
// separately, so 0x05 adds one to veto_semantic and one to veto_menu_panel.
void count_veto(std::uint8_t v, NativeCompositeGate& gate) {
    ++gate.foreground_veto;
    gate.veto_semantic += v & 1u;
    gate.veto_nonring += (v >> 1) & 1u;
    gate.veto_menu_panel += (v >> 2) & 1u;
    gate.veto_md_foreground += (v >> 3) & 1u;
}

// The native picture must hold every pixel of its size, and some: the passes read it by clamped
// coordinates.
void require_native_pixels(const Native3dNativeFrame& native) {
    // The product is formed in size_t so that large widths and heights cannot overflow 32 bits. A
    // nonzero width and height also keep the `- 1` clamps in the passes from wrapping.
    if (native.width == 0 || native.height == 0 || native.rgba.size() < std::size_t{native.width} * native.height * 4) {
        throw std::invalid_argument("native frame smaller than its size");
    }
}

// The retail mapping divides by the safe viewport's size, which a target too small for the 4:3
// area leaves without rows or columns.
void require_safe_viewport(const NativeCompositeGeometry& g) {
    // For example, a widescreen viewport of width 1 and height 3 gives w43 = 4 and a safe height
    // of 1*3/4 = 0.
    require(g.safe_width != 0 && g.safe_height != 0, "Native3D composite dump safe viewport is empty");
}

// One native column or row mapped into the retail area: the retail coordinate (truncated toward
// zero) and the clamped background coordinate.
struct RetailAxis {
    // Negative or past retail_size for native pixels outside the safe viewport; `inside` records
    // whether it lies in [0, retail_size).
    std::int64_t retail = 0;
    // Index into the background image, counted from `origin`.
    std::uint32_t background = 0;
    bool inside = false;
};

std::vector<RetailAxis> retail_axis(std::uint32_t count, std::uint32_t safe_start, std::uint32_t safe_size,
                                    std::int64_t retail_size, std::int64_t origin, std::int64_t background_size) {
    std::vector<RetailAxis> axis(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        RetailAxis& a = axis[i];
        // Example: i = 100, safe_start = 40, safe_size = 480 and retail_size = 320 give (60 * 320)
        // / 480 = 40.
        a.retail = (static_cast<std::int64_t>(i) - safe_start) * retail_size / static_cast<std::int64_t>(safe_size);
        a.inside = a.retail >= 0 && a.retail < retail_size;
        // The retail coordinate is held within the background's span [origin, origin + size - 1]
        // before the origin is taken off. With origin 0, retail -5 becomes 0 and a coordinate past
        // the end becomes size - 1, so edge pixels repeat outward.
        a.background = static_cast<std::uint32_t>(std::clamp(a.retail, origin, origin + background_size - 1) - origin);
    }
    return axis;
}

}  // namespace

// Only gathers the runtime's maps with the retail RGB. Sizes are left to
// check_native_composite_inputs.
NativeCompositeInputs native_composite_inputs(const NativeRetailSceneRuntime& runtime,
                                              std::span<const std::uint8_t> retail_rgb) {
    NativeCompositeInputs in;
    in.retail_rgb = retail_rgb;
    in.owner_mask = runtime.owner_mask;
    in.md_background = runtime.md_background;
    in.foreground_veto = runtime.foreground_veto;
    in.foreground_source_identity = runtime.foreground_source_identity;
    in.underlay_image = runtime.underlay_image;
    in.underlay_identity = runtime.underlay_identity;
    in.md_layer = runtime.semantic_layer;
    in.md_priority = runtime.semantic_priority;
    in.semantic_publication = runtime.semantic_publication;
    in.nonring_writer_pc = runtime.provenance_writer_pc;
    in.nonring_writer_context = runtime.provenance_writer_context;
    return in;
}

// Outside wide aspect the safe viewport is the whole native viewport and the background fields are
// left as the struct's defaults. In wide aspect it is the largest centred 4:3 rectangle. A
// 1920x1080 viewport gives w43 = 1440, so the safe area is 1440x1080 at vx + 240. An 800x1000
// viewport gives w43 = 1333 > 800, so the safe area is 800x600 at vy + 200.
NativeCompositeGeometry native_composite_geometry(const Native3dNativeFrame& native, std::uint8_t aspect) {
    NativeCompositeGeometry g;
    const std::uint32_t vx = native.viewport_x;
    const std::uint32_t vy = native.viewport_y;
    const std::uint32_t vw = native.viewport_width;
    const std::uint32_t vh = native.viewport_height;
    if (aspect != kAspectWide) {
        g.safe_x = vx;
        g.safe_y = vy;
        g.safe_width = vw;
        g.safe_height = vh;
        return g;
    }
    g.background_width = static_cast<std::uint32_t>(kWidescreenMdWidth);
    g.background_origin_x = kWidescreenMdOrigin;
    const std::uint32_t w43 = vh * 4 / 3;
    if (vw < w43) {
        g.safe_width = vw;
        g.safe_height = vw * 3 / 4;
        g.safe_x = vx;
        g.safe_y = vy + (vh - g.safe_height) / 2;
    } else {
        g.safe_width = w43;
        g.safe_height = vh;
        g.safe_x = vx + (vw - w43) / 2;
        g.safe_y = vy;
    }
    return g;
}

void check_native_composite_inputs(const NativeCompositeInputs& in, std::uint8_t aspect) {
    // The wide background has kWidescreenMdWidth columns; otherwise it has the retail frame's
    // size. The native frame itself is checked separately by require_native_pixels.
    const std::size_t background = aspect == kAspectWide ? kWidescreenMdWidth * kHeight * 3 : kRetailFrameRgbSize;
    require(in.retail_rgb.size() == kRetailFrameRgbSize, "Native3D composite dump requires target retail RGB");
    require(in.owner_mask.size() == kRetailFramePixels, "Native3D composite dump owner mask is unavailable");
    require(in.md_background.size() == background, "Native3D composite dump MD background is unavailable");
    require(in.foreground_veto.size() == kRetailFramePixels, "Native3D composite dump foreground veto is unavailable");
    require(in.foreground_source_identity.size() == kRetailFramePixels &&
                in.underlay_image.size() == kRetailFrameRgbSize && in.underlay_identity.size() == kRetailFramePixels,
            "Native3D composite dump foreground provenance is unavailable");
    require(in.md_layer.size() == kRetailFramePixels && in.md_priority.size() == kRetailFramePixels,
            "Native3D composite dump MD semantic maps are unavailable");
    require(in.semantic_publication.size() == kRetailFramePixels && in.nonring_writer_pc.size() == kRetailFramePixels &&
                in.nonring_writer_context.size() == kRetailFramePixels,
            "Native3D composite dump provenance maps are unavailable");
}

// A HUD layer is built only in wide aspect, and only when at least one veto byte carries the
// request bit. any_of stops at the first such byte.
std::optional<Native3dWideForegroundLayer> native_composite_hud_layer(const NativeCompositeInputs& in,
                                                                      std::uint8_t aspect) {
    if (aspect != kAspectWide) return std::nullopt;
    const bool asked = std::any_of(in.foreground_veto.begin(), in.foreground_veto.end(),
                                   [](std::uint8_t v) { return (v & kVetoHudRequest) != 0; });
    if (!asked) return std::nullopt;
    return build_native3d_wide_foreground_layer(in.retail_rgb, in.foreground_veto, in.foreground_source_identity,
                                                in.underlay_image, in.underlay_identity);
}

// For each retail pixel with a nonzero owner, the pass samples native alpha at the centre of that
// pixel's band in the safe viewport, (2r + 1) / 2 bands in. If safe_height is 2 * kHeight, row 0
// samples safe_y + 1. The result is clamped into the picture.
void native_composite_owner_pass(const Native3dNativeFrame& native, const NativeCompositeGeometry& g,
                                 std::span<const std::uint8_t> owner_mask, NativeCompositeGate& gate) {
    require_native_pixels(native);
    for (std::uint32_t ry = 0; ry < kHeight; ++ry) {
        const std::uint64_t ny = std::min<std::uint64_t>(
            g.safe_y + (std::uint64_t{2} * ry + 1) * g.safe_height / (2 * kHeight), native.height - 1);
        for (std::uint32_t rx = 0; rx < kWidth; ++rx) {
            const std::uint8_t owner = owner_mask[std::size_t{ry} * kWidth + rx];
            if (owner == 0) continue;
            const std::uint64_t nx = std::min<std::uint64_t>(
                g.safe_x + (std::uint64_t{2} * rx + 1) * g.safe_width / (2 * kWidth), native.width - 1);
            const std::uint8_t alpha = native.rgba[(ny * native.width + nx) * 4 + 3];
            count_owner(owner, alpha == 0, gate);
        }
    }
}

// Every native pixel inside the native viewport gets one of three colours, chosen in this order. A
// nonzero veto gives the foreground colour. Zero native alpha gives the background. Otherwise the
// native colour is blended over the background. Pixels outside the viewport stay black.
std::vector<std::uint8_t> native_composite_image(const Native3dNativeFrame& native, const NativeCompositeGeometry& g,
                                                 const Native3dWideForegroundLayer* layer,
                                                 const NativeCompositeInputs& in, NativeCompositeGate& gate) {
    require_native_pixels(native);
    require_safe_viewport(g);
    const std::uint32_t w = native.width;
    const std::uint32_t h = native.height;
    std::vector<std::uint8_t> out(std::size_t{w} * h * 3, 0);
    // The mapping is separable, so each column and row is mapped once.
    const std::vector<RetailAxis> columns =
        retail_axis(w, g.safe_x, g.safe_width, kWidth, g.background_origin_x, g.background_width);
    const std::vector<RetailAxis> rows = retail_axis(h, g.safe_y, g.safe_height, kHeight, 0, kHeight);
    // Bounds in 64 bits, so viewport offset plus size cannot wrap.
    const std::uint64_t vx0 = native.viewport_x;
    const std::uint64_t vx1 = vx0 + native.viewport_width;
    const std::uint64_t vy0 = native.viewport_y;
    const std::uint64_t vy1 = vy0 + native.viewport_height;
    // The layer's span in retail columns; with no layer the span is empty and never matches.
    const std::int64_t layer_x0 = layer != nullptr ? layer->origin_x : 0;
    const std::int64_t layer_x1 = layer != nullptr ? layer_x0 + layer->width : 0;
    for (std::uint32_t y = 0; y < h; ++y) {
        if (y < vy0 || y >= vy1) continue;
        const RetailAxis& row = rows[y];
        const std::uint8_t* background_row =
            in.md_background.data() + std::size_t{row.background} * g.background_width * 3;
        for (std::uint32_t x = 0; x < w; ++x) {
            if (x < vx0 || x >= vx1) continue;
            const RetailAxis& column = columns[x];
            const bool retail_area = column.inside && row.inside;
            const std::size_t retail_index =
                retail_area ? static_cast<std::size_t>(row.retail) * kWidth + static_cast<std::size_t>(column.retail)
                            : 0;
            std::uint8_t* pixel = out.data() + (std::size_t{y} * w + x) * 3;
            const std::uint8_t* background = background_row + std::size_t{column.background} * 3;

            std::uint8_t v = 0;
            const std::uint8_t* foreground = nullptr;
            // Only the row must be inside the retail area; the column need only fall in the
            // layer's span, which the code does not require to lie within the retail width.
            if (layer != nullptr && column.retail >= layer_x0 && column.retail < layer_x1 && row.inside) {
                const std::size_t i = static_cast<std::size_t>(row.retail) * layer->width +
                                      static_cast<std::size_t>(column.retail - layer_x0);
                v = layer->mask[i];
                // Layer pixels are 4 bytes apart and retail pixels 3; only the first three bytes
                // are copied.
                foreground = layer->rgba.data() + i * 4;
            } else if (retail_area) {
                v = in.foreground_veto[retail_index];
                foreground = in.retail_rgb.data() + retail_index * 3;
            }
            // A vetoed pixel takes the foreground colour whatever the native alpha, and it adds
            // nothing to native_coverage.
            if (v != 0) {
                count_veto(v, gate);
                std::copy_n(foreground, 3, pixel);
                continue;
            }
            const std::uint8_t* n = native.rgba.data() + (std::size_t{y} * w + x) * 4;
            const std::uint32_t a = n[3];
            if (a == 0) {
                std::copy_n(background, 3, pixel);
                continue;
            }
            // Counts drawn native pixels that were not vetoed. Among those, legacy_owner_missing
            // counts the ones whose retail owner mask is 0.
            ++gate.native_coverage;
            if (retail_area && in.owner_mask[retail_index] == 0) ++gate.legacy_owner_missing;
            // The native colour is premultiplied by its alpha.
            for (std::size_t c = 0; c < 3; ++c) {
                // Example: background 200, a = 128, native 100 gives under = (200 * 127 + 127) /
                // 255 = 100, so the pixel is 200. The min keeps a native colour larger than its
                // alpha from wrapping.
                const std::uint32_t under = (std::uint32_t{background[c]} * (255 - a) + 127) / 255;
                pixel[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, under + n[c]));
            }
        }
    }
    return out;
}

// Each of the low four bits adds its weight, and the sum is capped. 0x03 gives 200, 0x0F gives 295
// capped to 255, and a byte with only higher bits gives 0.
std::vector<std::uint8_t> weighted_foreground_veto(std::span<const std::uint8_t> veto) {
    std::vector<std::uint8_t> out(veto.size());
    for (std::size_t i = 0; i < veto.size(); ++i) {
        const std::uint8_t v = veto[i];
        const unsigned weight = 80u * (v & 1u) + 120u * ((v >> 1) & 1u) + 40u * ((v >> 2) & 1u) + 55u * ((v >> 3) & 1u);
        out[i] = static_cast<std::uint8_t>(std::min(255u, weight));
    }
    return out;
}

// One JSON line. Aspect 0 reads "4:3", 1 reads "16:9 Hor+", and any other value reads "unknown".
std::string native_composite_gate_report(std::uint32_t frame, std::uint8_t aspect, const NativeCompositeGeometry& g,
                                         const Native3dWideForegroundLayer* layer, const NativeCompositeGate& gate,
                                         const Native3dNativeFrame& native) {
    std::string out;
    JsonObject o(out);
    o.str("schema", "tolmo.native3d-composite-gate/v1");
    o.u("frame", frame);
    o.str("aspect", aspect == 0 ? "4:3" : aspect == kAspectWide ? "16:9 Hor+" : "unknown");
    o.u("safe_viewport_x", g.safe_x);
    o.u("safe_viewport_y", g.safe_y);
    o.u("safe_viewport_width", g.safe_width);
    o.u("safe_viewport_height", g.safe_height);
    o.s("background_origin_x", g.background_origin_x);
    o.u("background_width", g.background_width);
    o.b("widescreen_hud", layer != nullptr);
    // Without a layer every HUD counter is 0, as in an empty record.
    const Native3dWideForegroundLayer empty;
    const Native3dWideForegroundLayer& hud = layer != nullptr ? *layer : empty;
    o.u("hud_foreground_pixels", hud.hud_foreground_pixels);
    o.u("hud_components", hud.hud_components);
    o.u("hud_left_components", hud.hud_left_components);
    o.u("hud_center_components", hud.hud_center_components);
    o.u("hud_right_components", hud.hud_right_components);
    o.u("hud_moved_pixels", hud.hud_moved_pixels);
    o.u("hud_restored_underlay_pixels", hud.hud_restored_underlay_pixels);
    o.u("owner_pixels", gate.owner_pixels);
    o.u("owner_exact_pixels", gate.owner_exact);
    o.u("owner_edge_pixels", gate.owner_edge);
    o.u("owner_center_missing", gate.owner_center_missing);
    o.u("owner_exact_center_missing", gate.owner_exact_center_missing);
    o.u("owner_edge_center_missing", gate.owner_edge_center_missing);
    o.u("native_coverage_pixels", gate.native_coverage);
    o.u("native_foreground_veto_pixels", gate.foreground_veto);
    o.u("native_veto_semantic_pixels", gate.veto_semantic);
    o.u("native_veto_nonring_pixels", gate.veto_nonring);
    o.u("native_veto_menu_panel_pixels", gate.veto_menu_panel);
    o.u("native_veto_md_foreground_pixels", gate.veto_md_foreground);
    o.u("native_legacy_owner_missing_pixels", gate.legacy_owner_missing);
    o.u("source_primitives", native.source_primitives);
    o.u("drawable_primitives", native.drawable_primitives);
    o.close_line();
    return out;
}

// Writes to path + suffix, always as a kWidth by kHeight image. The flush comes before the state
// check, so a failed write throws rather than passing unnoticed.
void write_composite_map_pgm(const std::string& path, std::string_view suffix, std::span<const std::uint8_t> bytes) {
    const std::string name(suffix);
    std::ofstream out(path + name, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Native3D compositor raw PGM open failed: " + name);
    write_pgm(out, kWidth, kHeight, bytes);
    out.flush();
    if (!out) throw std::runtime_error("Native3D compositor raw PGM write failed: " + name);
}

// The words are packed little-endian into one buffer and written in a single call, as raw data
// with no header.
void write_composite_map_u32le(const std::string& path, std::string_view suffix, std::span<const std::uint32_t> words) {
    const std::string name(suffix);
    std::ofstream out(path + name, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Native3D compositor u32 map open failed: " + name);
    std::vector<std::uint8_t> bytes(words.size() * 4);
    for (std::size_t i = 0; i < words.size(); ++i) store_le32(bytes.data() + i * 4, words[i]);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!words.empty() && !out) throw std::runtime_error("Native3D compositor u32 map write failed: " + name);
}

// All validation (input sizes, geometry, safe viewport) happens before any file is opened, so a
// refused dump leaves no partial set. The composite goes to `path` itself and every other file to
// path plus a suffix.
void write_native_composite_dump(const std::string& path, const Native3dNativeFrame& native,
                                 const NativeCompositeInputs& in, std::uint8_t aspect, std::uint32_t frame) {
    check_native_composite_inputs(in, aspect);
    const NativeCompositeGeometry geometry = native_composite_geometry(native, aspect);
    // Refused before any file is written, like the inputs.
    require_safe_viewport(geometry);
    const std::optional<Native3dWideForegroundLayer> hud = native_composite_hud_layer(in, aspect);
    const Native3dWideForegroundLayer* layer = hud ? &*hud : nullptr;

    // Of the layer images only the opening is checked.
    const auto open = [&](std::string_view suffix, const char* message) {
        std::ofstream out(path + std::string(suffix), std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error(message);
        return out;
    };
    {
        std::ofstream retail = open(".retail.ppm", "Native3D retail PPM open failed");
        write_ppm(retail, kWidth, kHeight, in.retail_rgb, 3);
    }
    {
        std::ofstream background = open(".background.ppm", "Native3D background PPM open failed");
        write_ppm(background, geometry.background_width, kHeight, in.md_background, 3);
    }
    if (layer != nullptr) {
        {
            std::ofstream rgb = open(".wide_hud.ppm", "Native3D wide HUD PPM open failed");
            // The layer's RGBA is passed with 4 bytes per pixel, where the other PPMs pass 3.
            write_ppm(rgb, layer->width, layer->height, layer->rgba, 4);
        }
        std::ofstream veto = open(".wide_hud.veto.pgm", "Native3D wide HUD veto PGM open failed");
        write_pgm(veto, layer->width, layer->height, layer->mask);
    }

    NativeCompositeGate gate;
    // Both passes add to `gate`, and the report is built from it afterwards, so every counter is
    // complete when written.
    native_composite_owner_pass(native, geometry, in.owner_mask, gate);
    const std::vector<std::uint8_t> image = native_composite_image(native, geometry, layer, in, gate);
    {
        std::ofstream composite(path, std::ios::binary | std::ios::trunc);
        if (!composite) throw std::runtime_error("unable to open Native3D composite PPM output");
        write_ppm(composite, native.width, native.height, image, 3);
        composite.flush();
        if (!composite) throw std::runtime_error("Native3D composite PPM write failed");
    }
    {
        std::ofstream report(path + ".json", std::ios::trunc);
        if (!report) throw std::runtime_error("Native3D composite report write failed");
        report << native_composite_gate_report(frame, aspect, geometry, layer, gate, native);
    }
    {
        // The weighted view, for viewing; the unweighted bytes follow in .veto_raw.pgm.
        std::ofstream veto = open(".veto.pgm", "Native3D foreground veto PGM open failed");
        write_pgm(veto, kWidth, kHeight, weighted_foreground_veto(in.foreground_veto));
    }
    write_composite_map_pgm(path, ".veto_raw.pgm", in.foreground_veto);
    write_composite_map_pgm(path, ".md_layer_raw.pgm", in.md_layer);
    write_composite_map_pgm(path, ".md_priority_raw.pgm", in.md_priority);
    // Per-pixel 32-bit maps of kRetailFramePixels words each, as checked in
    // check_native_composite_inputs.
    write_composite_map_u32le(path, ".semantic_publication.u32le", in.semantic_publication);
    write_composite_map_u32le(path, ".nonring_writer_pc.u32le", in.nonring_writer_pc);
    write_composite_map_u32le(path, ".nonring_writer_context.u32le", in.nonring_writer_context);
}

}  // namespace tolmo
