#pragma once

// The picture the game itself shows: the Mega Drive VDP picture and the 32X framebuffer picture mixed
// by the 32X priority rules into one 320 x 224 RGB image, and, for the native presentation, the per-
// pixel maps with which the renderer puts the game's 2D layers over and under the rebuilt 3D scene.
//
// Two caches keep frames where nothing changed cheap: the Mega Drive region is rendered again only
// when a VDP store, the aspect or the presence of an owner map changes; a static 32X screen is
// returned whole from the composite cache, whose key holds counters and the palette rather than
// framebuffer contents. The caller keeps the caches from frame to frame.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "machine/md_vdp.hpp"
#include "machine/runtime_state.hpp"
#include "retail/retail_rom_data.hpp"
#include "scene/native3d_framebuffer_ownership.hpp"

namespace tolmo {

inline constexpr std::size_t kRetailFrameWidth = 320;
inline constexpr std::size_t kRetailFrameHeight = 224;
inline constexpr std::size_t kRetailFramePixels = kRetailFrameWidth * kRetailFrameHeight;  // 71 680
inline constexpr std::size_t kRetailFrameRgbSize = kRetailFramePixels * 3;                 // 215 040
inline constexpr std::size_t kWidescreenMdWidth = 428;
inline constexpr std::int32_t kWidescreenMdOrigin = -54;

// Foreground veto map bits.
inline constexpr std::uint8_t kVetoNativeCannotReplace = 0x01;  // 32X pixel shown, owner class 1
inline constexpr std::uint8_t kVetoRasterCovered = 0x02;        // 32X pixel shown, its byte covered
inline constexpr std::uint8_t kVetoMenuComposite = 0x04;  // menu scene, composed colour differs from the MD picture
inline constexpr std::uint8_t kVetoMdPriority = 0x08;     // MD pixel shown with its priority
inline constexpr std::uint8_t kVetoRaceScene = 0x80;      // any of the above, in a race scene

// The compositor's two caches. Both start empty: the first call renders the region, and the composite
// cache is invalid.
struct RetailFrameCompositorCache {
    // Mega Drive region, its palette and its picture at presentation width.
    MdSemanticRegion md_region;
    std::array<std::array<std::uint8_t, 3>, 64> md_palette{};
    std::vector<std::uint8_t> md_image;
    std::uint64_t md_key_revision = ~0ull;
    std::uint8_t md_key_aspect = 0;
    bool md_key_owner_map = false;

    // 32X composite.
    bool composite_valid = false;
    std::uint8_t composite_mode = 0;
    std::uint8_t composite_framebuffer = 0;
    std::uint32_t composite_handler = 0;
    std::uint8_t composite_priority_sense = 0;
    bool composite_maps_wanted = false;  // owner mask, foreground veto map or source identity
    std::uint64_t composite_revision = 0;
    std::uint8_t composite_aspect = 0;
    std::size_t composite_owner_map_size = 0;
    std::uint64_t composite_scene_build_generation = 0;
    std::uint64_t composite_raster_activity_generation = 0;
    std::array<std::uint16_t, 256> composite_palette{};
    std::vector<std::uint8_t> composite_image;
    std::vector<std::uint8_t> composite_owner_mask;
    std::vector<std::uint8_t> composite_foreground_veto;

    void invalidate_composite() { composite_valid = false; }
};

// Everything the compositor reads besides the caches; nothing of it is changed.
struct RetailFrameCompositorInputs {
    const RuntimeState* state = nullptr;
    std::uint8_t bitmap_mode_high = 0;       // 32X register byte $A15180: bit 5 the priority sense
    std::uint8_t bitmap_mode_low = 0;        // 32X register byte $A15181: bits 0-1 the display mode
    std::uint8_t aspect = 0;                 // 1 widescreen, anything else 4:3
    std::uint32_t presentation_handler = 0;  // scene handler of the presentation epoch, 0 none
    std::uint32_t current_handler = 0;       // the handler in the game's scene-handler slot
    const std::array<Native3dRasterMaps, 2>* raster_maps = nullptr;  // by bank; null: all empty
    std::uint64_t scene_build_generation = 0;
    std::uint64_t raster_activity_generation = 0;
    const RetailRomData* rom = nullptr;
};

// The optional maps; a null pointer means the map is not wanted. Every wanted map except the Mega
// Drive background is first set to its size and zero-filled.
struct RetailFrameCompositorOutputs {
    std::vector<std::uint8_t>* owner_mask = nullptr;                   // 71 680
    std::vector<std::uint8_t>* md_background = nullptr;                // width x 224 x 3, width 428 or 320
    std::vector<std::uint8_t>* foreground_veto = nullptr;              // 71 680 flag bytes
    std::vector<std::uint32_t>* foreground_source_identity = nullptr;  // 71 680
    std::vector<std::uint8_t>* underlay_image = nullptr;               // 215 040 RGB
    std::vector<std::uint32_t>* underlay_identity = nullptr;           // 71 680
    std::vector<std::uint8_t>* semantic_layer = nullptr;               // 71 680
    std::vector<std::uint8_t>* semantic_priority = nullptr;            // 71 680
    std::vector<std::uint32_t>* provenance_writer_pc = nullptr;        // 71 680
    std::vector<std::uint32_t>* provenance_writer_context = nullptr;   // 71 680
    std::vector<std::uint32_t>* semantic_publication = nullptr;        // 71 680: ring publication index + 1, 0 none
};

// Composes one frame and returns the 215 040-byte RGB image. `owner_map` drives the per-pixel maps
// only when it holds exactly 71 680 bytes; empty means no native scene is retained. Throws
// std::runtime_error for a region of other dimensions than asked and for a line start outside the
// framebuffer; the composite cache is then as before the call.
std::vector<std::uint8_t> decode_frame(const RetailFrameCompositorInputs& inputs,
                                       std::span<const std::uint8_t> owner_map,
                                       const RetailFrameCompositorOutputs& outputs, RetailFrameCompositorCache& cache);

// Fails with "MD/32X compositor reached mismatched display dimensions" unless the region is `width`
// x 224 and origin + width reaches column 320.
void check_md_region_dimensions(const MdSemanticRegion& region, std::int32_t origin, std::int32_t width);

// A 32X colour word as RGB: 5-bit fields (red bits 0-4, green 5-9, blue 10-14) scaled to 0-255.
std::array<std::uint8_t, 3> mars_color_rgb(std::uint16_t word);

}  // namespace tolmo
