#pragma once
// The reference composite of one frame, computed on the CPU: the game's 2D layers placed in the 4:3
// safe area of the presentation with the native-resolution 3D picture laid over them, written with
// the layer images, the per-pixel maps and a JSON gate report whose counts check the ownership of
// every retail pixel against the native picture.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native3d/hor_plus_hud.hpp"
#include "graphics/native_render_config.hpp"

namespace tolmo {

class NativeRetailSceneRuntime;

// The dump frame's 2D inputs; every map is 320 x 224, row-major, top row first.
struct NativeCompositeInputs {
    std::span<const std::uint8_t> retail_rgb;       // 215 040 bytes
    std::span<const std::uint8_t> owner_mask;       // 0 none, 1 exact, 2 edge, other values owned
    std::span<const std::uint8_t> md_background;    // (320 or 428) x 224 RGB
    std::span<const std::uint8_t> foreground_veto;  // flag bytes; bit 7 asks for the HUD layer
    std::span<const std::uint32_t> foreground_source_identity;
    std::span<const std::uint8_t> underlay_image;  // 215 040 bytes
    std::span<const std::uint32_t> underlay_identity;
    std::span<const std::uint8_t> md_layer;
    std::span<const std::uint8_t> md_priority;
    std::span<const std::uint32_t> semantic_publication;
    std::span<const std::uint32_t> nonring_writer_pc;
    std::span<const std::uint32_t> nonring_writer_context;
};

// The runtime's layer maps of the last step, with the step's own retail image.
NativeCompositeInputs native_composite_inputs(const NativeRetailSceneRuntime& runtime,
                                              std::span<const std::uint8_t> retail_rgb);

// Where the 2D layers sit in the native picture. `aspect` 1 is 16:9 (the 428-column background and
// the largest 4:3 rectangle centred in the viewport); every other value is 4:3 (the viewport itself).
struct NativeCompositeGeometry {
    std::uint32_t background_width = 320;
    std::int32_t background_origin_x = 0;
    std::uint32_t safe_x = 0;
    std::uint32_t safe_y = 0;
    std::uint32_t safe_width = 0;
    std::uint32_t safe_height = 0;
};

NativeCompositeGeometry native_composite_geometry(const Native3dNativeFrame& native, std::uint8_t aspect);

// The counts of the gate report.
struct NativeCompositeGate {
    std::uint32_t owner_pixels = 0;
    std::uint32_t owner_exact = 0;
    std::uint32_t owner_edge = 0;
    std::uint32_t owner_center_missing = 0;
    std::uint32_t owner_exact_center_missing = 0;
    std::uint32_t owner_edge_center_missing = 0;
    std::uint64_t native_coverage = 0;
    std::uint64_t foreground_veto = 0;
    std::uint64_t veto_semantic = 0;
    std::uint64_t veto_nonring = 0;
    std::uint64_t veto_menu_panel = 0;
    std::uint64_t veto_md_foreground = 0;
    std::uint64_t legacy_owner_missing = 0;
};

// Fails with the message of the first input of the wrong size, in the order of the struct (the three
// foreground provenance maps share one message, as do the two MD maps and the three word maps).
void check_native_composite_inputs(const NativeCompositeInputs& inputs, std::uint8_t aspect);

// The widescreen HUD layer, built only for 16:9 when some foreground veto byte has bit 7 set.
std::optional<Native3dWideForegroundLayer> native_composite_hud_layer(const NativeCompositeInputs& inputs,
                                                                      std::uint8_t aspect);

// Samples the native picture at the centre of every owned retail pixel and counts the owners and the
// transparent samples.
void native_composite_owner_pass(const Native3dNativeFrame& native, const NativeCompositeGeometry& geometry,
                                 std::span<const std::uint8_t> owner_mask, NativeCompositeGate& gate);

// The composite, W x H RGB, with the composite pass's counts added to `gate`. A safe viewport
// without rows or columns has no retail mapping and is refused.
std::vector<std::uint8_t> native_composite_image(const Native3dNativeFrame& native,
                                                 const NativeCompositeGeometry& geometry,
                                                 const Native3dWideForegroundLayer* layer,
                                                 const NativeCompositeInputs& inputs, NativeCompositeGate& gate);

// The veto map for the eye: 80, 120, 40 and 55 for bits 0 to 3, summed and clamped to 255.
std::vector<std::uint8_t> weighted_foreground_veto(std::span<const std::uint8_t> veto);

// The one-line gate report "tolmo.native3d-composite-gate/v1", line feed included.
std::string native_composite_gate_report(std::uint32_t frame, std::uint8_t aspect,
                                         const NativeCompositeGeometry& geometry,
                                         const Native3dWideForegroundLayer* layer, const NativeCompositeGate& gate,
                                         const Native3dNativeFrame& native);

// `path` + `suffix` as a 320 x 224 PGM of `bytes`.
void write_composite_map_pgm(const std::string& path, std::string_view suffix, std::span<const std::uint8_t> bytes);
// `path` + `suffix` as raw little-endian words without a header.
void write_composite_map_u32le(const std::string& path, std::string_view suffix, std::span<const std::uint32_t> words);

// The whole dump beside `path`, files in this order: ".retail.ppm", ".background.ppm", with the HUD
// layer ".wide_hud.ppm" and ".wide_hud.veto.pgm", `path` itself (the composite), ".json", ".veto.pgm",
// ".veto_raw.pgm", ".md_layer_raw.pgm", ".md_priority_raw.pgm", ".semantic_publication.u32le",
// ".nonring_writer_pc.u32le", ".nonring_writer_context.u32le". Files written before a failure stay;
// wrong inputs and an empty safe viewport are refused before the first file.
void write_native_composite_dump(const std::string& path, const Native3dNativeFrame& native,
                                 const NativeCompositeInputs& inputs, std::uint8_t aspect, std::uint32_t frame);

}  // namespace tolmo
