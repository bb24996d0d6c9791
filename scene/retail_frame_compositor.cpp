/*
 * Builds one finished RGB frame from the Mega Drive picture and the displayed 32X framebuffer,
 * plus the per-pixel side maps the caller asks for through non-null output pointers. decode_frame
 * zero-fills the wanted maps, then refreshes the cached Mega Drive region, palette and image only
 * when the video revision, aspect or owner-map presence changed, and copies the background and
 * semantic maps from that cache. Blank mode returns the Mega Drive picture alone. Otherwise each
 * 32X line is composed in packed, direct or run-length form. Where the wanted maps allow it, the
 * result is kept in a second cache keyed on the mode, framebuffer, handler, priority sense,
 * counters and whole 32X palette.
 */
#include "scene/retail_frame_compositor.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "base/byte_order.hpp"

namespace tolmo {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

constexpr int kWidth = static_cast<int>(kRetailFrameWidth);
constexpr int kHeight = static_cast<int>(kRetailFrameHeight);

// The Mega Drive colour the picture places in front of the 32X picture: the finished pixel unless it is
// the backdrop, which lets the 32X picture show.
std::uint8_t front_color(const MdSemanticPixel& p) {
    // A backdrop pixel yields 0, and so does any pixel whose colour index is 0: callers treat
    // front 0 as no Mega Drive colour in front, so the 32X pixel shows.
    return p.layer == MdLayer::backdrop ? 0 : static_cast<std::uint8_t>(p.color & 0x3F);
}

// Keeps the backdrop's colour; used wherever the Mega Drive picture is shown by itself rather than
// layered.
std::uint8_t final_color(const MdSemanticPixel& p) {
    return p.color & 0x3F;
}

// A null map is one the caller did not ask for; assign both resizes and zeroes, so an output of
// any prior size comes back exactly `size` long.
template <class T>
void zero_fill(std::vector<T>* map, std::size_t size) {
    if (map != nullptr) map->assign(size, T{});
}

template <class T>
bool full(const std::vector<T>& map) {
    // A map of any other length, empty included, is treated as not supplied and is never indexed.
    return map.size() == Native3dRasterMaps::kSize;
}

// Repaints columns [first, last] of one row of the Mega Drive image with layer L's own colours.
void repaint_side(const RetailFrameCompositorCache& cache, const MdSemanticPixel* row, std::uint8_t* image_row,
                  int first, int last, int layer, std::uint8_t backdrop) {
    // Layer 0 paints the backdrop register's colour, 1 plane B, 2 plane A, any other the window
    // colour inside the window and 0 outside it.
    for (int x = first; x <= last; ++x) {
        const MdSemanticPixel& p = row[x];
        std::uint8_t index = 0;
        switch (layer) {
        case 0: index = backdrop; break;
        case 1: index = p.plane_b_color & 0x3F; break;
        case 2: index = p.plane_a_color & 0x3F; break;
        default: index = p.in_window != 0 ? p.window_color & 0x3F : 0; break;
        }
        // Index 0 is transparent for that layer, so the colour already in the image from the
        // finished picture stays.
        if (index == 0) continue;
        std::memcpy(image_row + 3 * x, cache.md_palette[index].data(), 3);
    }
}

// The layer of eight samples from column `first` on: the most frequent of codes 0-3 (sprites are not
// counted, a tie goes to the lower code) when it holds at least six of them, else -1.
int side_layer(const MdSemanticPixel* row, int first) {
    // Codes of 4 and above are ignored. For example, codes 1,1,1,1,1,1,2,0 give counts[1] = 6 and
    // return 1, while 1,1,1,2,2,2,0,0 tie at 3 and return -1 because 3 is below 6.
    int counts[4] = {0, 0, 0, 0};
    for (int x = first; x < first + 8; ++x) {
        const auto code = static_cast<std::uint8_t>(row[x].layer);
        if (code < 4) ++counts[code];
    }
    // The strict comparison keeps the earlier, lower code on a tie.
    int best = 0;
    for (int code = 1; code < 4; ++code)
        if (counts[code] > counts[best]) best = code;
    return counts[best] >= 6 ? best : -1;
}

void refresh_md_region(const RetailFrameCompositorInputs& in, bool owner_map_present, std::int32_t origin,
                       std::int32_t width, RetailFrameCompositorCache& cache) {
    const RuntimeState& state = *in.state;
    // The VDP registers are narrowed to their low byte for the renderer's view.
    std::array<std::uint8_t, 24> registers{};
    for (std::size_t i = 0; i < registers.size(); ++i)
        registers[i] = static_cast<std::uint8_t>(state.md_vdp_registers[i]);
    const MdVdpStateView view{state.vram, state.md_cram, state.md_vsram, registers};
    cache.md_region = render_md_frame_semantic_region(view, origin, width, kHeight);
    // Throws before the cache key is written, so after a failure the next call renders the region
    // again.
    check_md_region_dimensions(cache.md_region, origin, width);

    for (std::size_t i = 0; i < 64; ++i) {
        const MdRgb c = md_cram_rgb(state.md_cram[i]);
        cache.md_palette[i] = {c.r, c.g, c.b};
    }
    const std::size_t pixels = cache.md_region.pixels.size();
    // The image is as wide as the region, so in widescreen it is wider than the frame.
    cache.md_image.resize(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i)
        std::memcpy(cache.md_image.data() + 3 * i, cache.md_palette[final_color(cache.md_region.pixels[i])].data(), 3);

    // Only a widescreen frame that has an owner map gets its margins repainted.
    if (owner_map_present && in.aspect == 1) {
        // The 4:3 window's edges decide which layer continues into the widescreen margins, so that a
        // plane stays whole where the native layer widens the world beside it.
        const std::uint8_t backdrop = static_cast<std::uint8_t>(state.md_vdp_registers[7] & 0x3F);
        // Region column 54 is frame column 0, so the 4:3 window spans region columns 54 to 373.
        const int left_edge = -kWidescreenMdOrigin;  // 54
        const int right_edge = left_edge + kWidth;   // 374
        for (int y = 0; y < kHeight; ++y) {
            const MdSemanticPixel* row = cache.md_region.pixels.data() + static_cast<std::size_t>(y) * width;
            std::uint8_t* image_row = cache.md_image.data() + static_cast<std::size_t>(y) * width * 3;
            // The left sample reads region columns 54 to 61, the right 366 to 373; each decided
            // layer repaints its margin outward from the window edge to the region edge.
            const int left = side_layer(row, left_edge);
            const int right = side_layer(row, right_edge - 8);
            if (left >= 0) repaint_side(cache, row, image_row, 0, left_edge - 1, left, backdrop);
            if (right >= 0) repaint_side(cache, row, image_row, right_edge, width - 1, right, backdrop);
        }
    }

    // The key is stored only after the region and image are complete.
    cache.md_key_revision = state.video_revision;
    cache.md_key_aspect = in.aspect;
    cache.md_key_owner_map = owner_map_present;
}

// Per-frame inputs shared by the line composers; it holds references to decode_frame's locals, so
// it lives no longer than that call.
struct CompositionContext {
    const RetailFrameCompositorInputs& in;
    const RetailFrameCompositorOutputs& out;
    const RetailFrameCompositorCache& cache;
    std::span<const std::uint8_t> owner_map;
    const std::array<Rgb, 256>& mars_palette;
    const std::array<std::uint8_t, 256>& mars_priority;
    const Native3dRasterMaps* maps;  // the displayed bank's, or null
    std::int32_t origin;
    std::int32_t region_width;
    // The 32X priority bit value for which a non-zero Mega Drive colour is drawn in front of the
    // 32X pixel.
    std::uint8_t sense;
    bool race;
    bool menu;
};

// Packed-pixel mode with its per-pixel maps.
void compose_packed_line(const CompositionContext& c, const std::uint8_t* fb, int y, std::uint32_t start,
                         std::uint8_t* image) {
    // Subtracting the origin lets region_row[x] address frame column x: with origin -54, frame
    // column 0 reads region column 54.
    const MdSemanticPixel* region_row =
        c.cache.md_region.pixels.data() + static_cast<std::size_t>(y) * c.region_width - c.origin;
    // The owner map is used only at its exact expected size; otherwise every owner-dependent map
    // stays zero.
    const bool owner = c.owner_map.size() == kNative3dOwnerMapSize;
    const Native3dRasterMaps* maps = c.maps;
    const bool coverage_full = maps != nullptr && full(maps->coverage);
    const RetailFrameCompositorOutputs& out = c.out;
    for (int x = 0; x < kWidth; ++x) {
        const std::size_t j = static_cast<std::size_t>(y) * kWidth + x;
        // `start` is a word offset and packed pixels are bytes, so a line starting at word 0x100
        // reads bytes 0x200 + x; the raster maps are indexed by this byte address, the outputs by
        // frame pixel j.
        const std::uint32_t b = 2 * start + static_cast<std::uint32_t>(x);
        const std::uint8_t index = fb[b];
        const MdSemanticPixel& md = region_row[x];
        const std::uint8_t front = front_color(md);
        const bool md_shown = front != 0 && c.mars_priority[index] == c.sense;
        const Rgb& colour = md_shown ? c.cache.md_palette[front] : c.mars_palette[index];
        std::memcpy(image + 3 * j, colour.data(), 3);

        // Publication is copied for every pixel, covered or not.
        if (out.semantic_publication != nullptr && maps != nullptr && full(maps->publication))
            (*out.semantic_publication)[j] = maps->publication[b];
        // Writer provenance is recorded only where the raster coverage map marks the byte as
        // drawn.
        const bool covered = coverage_full && maps->coverage[b] != 0;
        if (covered) {
            if (out.provenance_writer_pc != nullptr && full(maps->writer_pc))
                (*out.provenance_writer_pc)[j] = maps->writer_pc[b];
            if (out.provenance_writer_context != nullptr && full(maps->writer_context))
                (*out.provenance_writer_context)[j] = maps->writer_context[b];
        }
        // Everything below depends on the owner class of the pixel.
        if (!owner) continue;
        const std::uint8_t cls = c.owner_map[j];
        const bool native_class = cls >= 2 && cls <= 5;

        if (out.owner_mask != nullptr) {
            // Classes 5 and 4 stand for priority 1 and 0. They get mask 2 when uncovered and
            // either nothing from the Mega Drive is in front or their priority differs from the
            // sense. Uncovered classes 2 and 3 get mask 1 when the Mega Drive pixel is not shown;
            // every other pixel keeps 0.
            if (cls == 4 || cls == 5) {
                const std::uint8_t stands_for = cls == 5 ? 1 : 0;
                if (!covered && (front == 0 || stands_for != c.sense)) (*out.owner_mask)[j] = 2;
            } else if ((cls == 2 || cls == 3) && !md_shown && !covered) {
                (*out.owner_mask)[j] = 1;
            }
        }

        if (out.foreground_veto != nullptr) {
            std::uint8_t flags = 0;
            // Plain assignment: this is the first flag set for the pixel.
            if (md_shown && md.priority != 0) flags = kVetoMdPriority;
            // A menu pixel outside the native classes is flagged when the colour shown differs
            // from the Mega Drive picture's own colour at that pixel.
            if (c.menu && !native_class && c.cache.md_palette[final_color(md)] != colour) flags |= kVetoMenuComposite;
            bool covered_flag = false;
            if (!md_shown) {
                if (cls == 1) {
                    flags |= covered ? kVetoNativeCannotReplace | kVetoRasterCovered : kVetoNativeCannotReplace;
                    covered_flag = covered;
                } else if (covered) {
                    flags |= kVetoRasterCovered;
                    covered_flag = true;
                }
            }
            // covered_flag is set only when covered, and covered needs non-null maps, so
            // dereferencing maps here cannot meet null.
            if (covered_flag && out.foreground_source_identity != nullptr && full(maps->writer))
                (*out.foreground_source_identity)[j] = maps->writer[b];
            // The race flag is added only to pixels that already carry another flag.
            if (flags != 0 && c.race) flags |= kVetoRaceScene;
            (*out.foreground_veto)[j] = flags;
        }

        if (out.underlay_image != nullptr && out.underlay_identity != nullptr && maps != nullptr &&
            full(maps->underlay_writer) && full(maps->underlay_color)) {
            const std::uint32_t u = maps->underlay_writer[b];
            if (u != 0) {
                const std::uint8_t hidden = maps->underlay_color[b];
                // The hidden colour is published only where it would not sit behind a shown Mega
                // Drive colour; a pixel with a zero underlay writer keeps its zero-filled identity
                // and colour.
                if (front == 0 || c.mars_priority[hidden] != c.sense) {
                    (*out.underlay_identity)[j] = u;
                    std::memcpy(out.underlay_image->data() + 3 * j, c.mars_palette[hidden].data(), 3);
                }
            }
        }
    }
}

// Each pixel is a big-endian word at byte 2 * start + 2 * x whose bit 15 is its priority and low
// 15 bits its colour; this mode writes no side maps.
void compose_direct_line(const CompositionContext& c, const std::uint8_t* fb, int y, std::uint32_t start,
                         std::uint8_t* image) {
    const MdSemanticPixel* region_row =
        c.cache.md_region.pixels.data() + static_cast<std::size_t>(y) * c.region_width - c.origin;
    for (int x = 0; x < kWidth; ++x) {
        const std::uint16_t word = load_be16(fb + (2 * start + 2 * static_cast<std::uint32_t>(x)));
        const std::uint8_t front = front_color(region_row[x]);
        const bool md_shown = front != 0 && (word >> 15) == c.sense;
        const Rgb colour = md_shown ? c.cache.md_palette[front] : mars_color_rgb(word);
        std::memcpy(image + 3 * (static_cast<std::size_t>(y) * kWidth + x), colour.data(), 3);
    }
}

// Each word holds a palette index in its low byte and the run length minus one in its high byte,
// so 0x0305 paints four pixels of index 5. A run is cut at the frame's right edge. Columns left
// when the word offset reaches 0x10000 keep the image's initial black.
void compose_run_length_line(const CompositionContext& c, const std::uint8_t* fb, int y, std::uint32_t start,
                             std::uint8_t* image) {
    const MdSemanticPixel* region_row =
        c.cache.md_region.pixels.data() + static_cast<std::size_t>(y) * c.region_width - c.origin;
    int x = 0;
    for (std::uint32_t w = start; x < kWidth && w < 0x10000; ++w) {
        const std::uint16_t run = load_be16(fb + 2 * w);
        const std::uint8_t index = static_cast<std::uint8_t>(run);
        const int end = std::min(kWidth, x + (run >> 8) + 1);
        for (; x < end; ++x) {
            const std::uint8_t front = front_color(region_row[x]);
            const bool md_shown = front != 0 && c.mars_priority[index] == c.sense;
            const Rgb& colour = md_shown ? c.cache.md_palette[front] : c.mars_palette[index];
            std::memcpy(image + 3 * (static_cast<std::size_t>(y) * kWidth + x), colour.data(), 3);
        }
    }
}

// The Mega Drive pixel under frame column x of row y, in a region `width` columns wide whose first
// column is frame column `origin`.
const MdSemanticPixel& region_at(const std::vector<MdSemanticPixel>& region, std::int32_t origin, std::int32_t width,
                                 int x, int y) {
    // With origin -54, frame column 0 maps to region column 54.
    return region[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x - origin)];
}

// Every wanted map but the Mega Drive background, at its size and zero-filled.
void zero_fill_outputs(const RetailFrameCompositorOutputs& out) {
    // The Mega Drive background is left out because it is overwritten whole when requested.
    zero_fill(out.owner_mask, kRetailFramePixels);
    zero_fill(out.foreground_veto, kRetailFramePixels);
    zero_fill(out.foreground_source_identity, kRetailFramePixels);
    zero_fill(out.underlay_image, kRetailFrameRgbSize);
    zero_fill(out.underlay_identity, kRetailFramePixels);
    zero_fill(out.semantic_layer, kRetailFramePixels);
    zero_fill(out.semantic_priority, kRetailFramePixels);
    zero_fill(out.provenance_writer_pc, kRetailFramePixels);
    zero_fill(out.provenance_writer_context, kRetailFramePixels);
    zero_fill(out.semantic_publication, kRetailFramePixels);
}

void write_background_and_semantic_maps(const RetailFrameCompositorOutputs& out,
                                        const RetailFrameCompositorCache& cache, std::int32_t origin,
                                        std::int32_t width) {
    // The copy is the full region width, wider than the frame in widescreen.
    if (out.md_background != nullptr) *out.md_background = cache.md_image;
    if (out.semantic_layer != nullptr || out.semantic_priority != nullptr) {
        const std::vector<MdSemanticPixel>& region = cache.md_region.pixels;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const MdSemanticPixel& p = region_at(region, origin, width, x, y);
                const std::size_t j = static_cast<std::size_t>(y) * kWidth + x;
                if (out.semantic_layer != nullptr) (*out.semantic_layer)[j] = static_cast<std::uint8_t>(p.layer);
                if (out.semantic_priority != nullptr) (*out.semantic_priority)[j] = p.priority;
            }
        }
    }
}

void compose_md_alone(const RetailFrameCompositorCache& cache, std::int32_t origin, std::int32_t width,
                      std::vector<std::uint8_t>& image) {
    const std::vector<MdSemanticPixel>& region = cache.md_region.pixels;
    // Only the frame's own columns are copied, using final colours so the backdrop shows.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            std::memcpy(image.data() + 3 * (static_cast<std::size_t>(y) * kWidth + x),
                        cache.md_palette[final_color(region_at(region, origin, width, x, y))].data(), 3);
}

// The composite cache serves only calls that want none of the maps it does not keep.
bool composite_cacheable(const Native3dRasterMaps* maps, const RetailFrameCompositorOutputs& out) {
    // These maps and outputs are not stored in the cache, so a call that needs any of them must
    // compose afresh.
    return (maps == nullptr || (maps->coverage.empty() && maps->writer_pc.empty() && maps->writer_context.empty() &&
                                maps->publication.empty())) &&
           out.semantic_layer == nullptr && out.semantic_priority == nullptr && out.provenance_writer_pc == nullptr &&
           out.provenance_writer_context == nullptr && out.semantic_publication == nullptr;
}

// The composite cache's key besides the inputs' counters and the palette.
struct CompositeKey {
    std::uint8_t mode;
    std::uint8_t framebuffer;
    std::uint32_t handler;
    std::uint8_t sense;
    // Whether owner mask, veto or source identity were requested; the stored masks differ with it.
    bool maps_wanted;
};

bool composite_cache_matches(const RetailFrameCompositorCache& cache, const CompositeKey& key,
                             const RetailFrameCompositorInputs& in, std::size_t owner_map_size) {
    const RuntimeState& state = *in.state;
    // The whole 32X palette is compared, so a change to any palette entry misses the cache.
    return cache.composite_valid && cache.composite_mode == key.mode &&
           cache.composite_framebuffer == key.framebuffer && cache.composite_handler == key.handler &&
           cache.composite_priority_sense == key.sense && cache.composite_maps_wanted == key.maps_wanted &&
           cache.composite_revision == state.video_revision && cache.composite_aspect == in.aspect &&
           cache.composite_owner_map_size == owner_map_size &&
           cache.composite_scene_build_generation == in.scene_build_generation &&
           cache.composite_raster_activity_generation == in.raster_activity_generation &&
           cache.composite_palette == state.mars_cram;
}

std::vector<std::uint8_t> cached_composite(const RetailFrameCompositorCache& cache,
                                           const RetailFrameCompositorOutputs& out) {
    // A map the cached frame did not want was stored empty; the wanted map then stays zero-filled.
    if (out.owner_mask != nullptr && !cache.composite_owner_mask.empty()) *out.owner_mask = cache.composite_owner_mask;
    if (out.foreground_veto != nullptr && !cache.composite_foreground_veto.empty())
        *out.foreground_veto = cache.composite_foreground_veto;
    return cache.composite_image;
}

void compose_lines(const CompositionContext& context, const std::uint8_t* fb, std::uint8_t mode, std::uint8_t* image) {
    for (int y = 0; y < kHeight; ++y) {
        // The first kHeight big-endian words of the framebuffer are the line table, each the word
        // offset of its line's first pixel.
        const std::uint32_t start = load_be16(fb + 2 * static_cast<std::uint32_t>(y));
        switch (mode) {
        case 1:
            // 2 * 0xFF60 + 320 bytes = 0x20000, so a packed line ending at 0x1FFFF is the last
            // accepted.
            if (start > 0xFF60) throw std::runtime_error("packed 32X line offset is out of DRAM");
            compose_packed_line(context, fb, y, start, image);
            break;
        case 2:
            // 2 * 0xFEC0 + 640 bytes = 0x20000: a direct line's 320 words end within the same
            // 0x20000 bytes.
            if (start > 0xFEC0) throw std::runtime_error("direct-color 32X line offset is out of DRAM");
            compose_direct_line(context, fb, y, start, image);
            break;
        // Mode 3; mode 0 never reaches here.
        default: compose_run_length_line(context, fb, y, start, image); break;
        }
    }
}

void store_composite(RetailFrameCompositorCache& cache, const CompositeKey& key, const RetailFrameCompositorInputs& in,
                     std::size_t owner_map_size, const std::vector<std::uint8_t>& image,
                     const RetailFrameCompositorOutputs& out) {
    const RuntimeState& state = *in.state;
    cache.composite_valid = true;
    cache.composite_mode = key.mode;
    cache.composite_framebuffer = key.framebuffer;
    cache.composite_handler = key.handler;
    cache.composite_priority_sense = key.sense;
    cache.composite_maps_wanted = key.maps_wanted;
    cache.composite_revision = state.video_revision;
    cache.composite_aspect = in.aspect;
    cache.composite_owner_map_size = owner_map_size;
    cache.composite_scene_build_generation = in.scene_build_generation;
    cache.composite_raster_activity_generation = in.raster_activity_generation;
    cache.composite_palette = state.mars_cram;
    cache.composite_image = image;
    // A map the caller did not want is stored empty, which cached_composite reads as nothing to
    // copy.
    if (out.owner_mask != nullptr)
        cache.composite_owner_mask = *out.owner_mask;
    else
        cache.composite_owner_mask.clear();
    if (out.foreground_veto != nullptr)
        cache.composite_foreground_veto = *out.foreground_veto;
    else
        cache.composite_foreground_veto.clear();
}

}  // namespace

std::array<std::uint8_t, 3> mars_color_rgb(std::uint16_t word) {
    // Five-bit components scale by 255/31 with truncation: 31 gives 255, 16 gives 131. Red is bits
    // 0 to 4, green 5 to 9, blue 10 to 14; bit 15 is ignored.
    const auto scale = [](unsigned v) { return static_cast<std::uint8_t>(v * 255 / 31); };
    return {scale(word & 0x1F), scale(word >> 5 & 0x1F), scale(word >> 10 & 0x1F)};
}

void check_md_region_dimensions(const MdSemanticRegion& region, std::int32_t origin, std::int32_t width) {
    // origin + width must reach frame column kWidth: in widescreen, -54 + width must be at least
    // 320.
    if (region.width != width || region.height != kHeight || origin + width < kWidth ||
        region.pixels.size() != static_cast<std::size_t>(width) * kHeight)
        throw std::runtime_error("MD/32X compositor reached mismatched display dimensions");
}

std::vector<std::uint8_t> decode_frame(const RetailFrameCompositorInputs& in, std::span<const std::uint8_t> owner_map,
                                       const RetailFrameCompositorOutputs& out, RetailFrameCompositorCache& cache) {
    if (in.state == nullptr || in.rom == nullptr)
        throw std::invalid_argument("MD/32X compositor needs the run-time state and the ROM record");
    const RuntimeState& state = *in.state;

    // 1. Outputs.
    zero_fill_outputs(out);
    // Starts black; run-length lines that end early leave their remaining pixels black.
    std::vector<std::uint8_t> image(kRetailFrameRgbSize, 0);

    // 2-3. Presentation geometry and the Mega Drive region.
    const bool wide = in.aspect == 1;
    const std::int32_t origin = wide ? kWidescreenMdOrigin : 0;
    const std::int32_t width = wide ? static_cast<std::int32_t>(kWidescreenMdWidth) : kWidth;
    const bool owner_map_present = !owner_map.empty();
    // An empty region forces the first render even when the stored key happens to match.
    if (cache.md_key_revision != state.video_revision || cache.md_key_aspect != in.aspect ||
        cache.md_key_owner_map != owner_map_present || cache.md_region.pixels.empty()) {
        refresh_md_region(in, owner_map_present, origin, width, cache);
    }

    // 4. Background and semantic maps.
    write_background_and_semantic_maps(out, cache, origin, width);

    // 5. 32X state.
    const std::uint8_t mode = in.bitmap_mode_low & 3;
    const std::uint8_t sense = (in.bitmap_mode_high >> 5) & 1;
    std::array<Rgb, 256> mars_palette{};
    std::array<std::uint8_t, 256> mars_priority{};
    // Direct mode carries its colour and priority in each pixel, so both tables stay zero for it.
    if (mode != 2) {
        for (std::size_t i = 0; i < 256; ++i) {
            mars_palette[i] = mars_color_rgb(state.mars_cram[i]);
            mars_priority[i] = static_cast<std::uint8_t>(state.mars_cram[i] >> 15);
        }
    }

    // 6. Blank: the Mega Drive picture alone.
    if (mode == 0) {
        compose_md_alone(cache, origin, width, image);
        return image;
    }

    // 7. Scene classification.
    const std::uint32_t handler = in.presentation_handler != 0 ? in.presentation_handler : in.current_handler;
    const bool race = in.rom->is_race_scene_handler(handler);
    const std::string_view name = in.rom->scene_name(handler);
    const bool menu = name == "mode_select" || name == "car_select" || name == "course_select";

    // 8. 32X composite cache.
    const std::uint8_t displayed = static_cast<std::uint8_t>(state.framebuffer_select & 1);
    // The maps of the bank selected by bit 0 of framebuffer_select, matching the framebuffer
    // composed below.
    const Native3dRasterMaps* maps = in.raster_maps != nullptr ? &(*in.raster_maps)[displayed] : nullptr;
    const bool eligible = composite_cacheable(maps, out);
    const bool maps_wanted =
        out.owner_mask != nullptr || out.foreground_veto != nullptr || out.foreground_source_identity != nullptr;
    const CompositeKey key{mode, displayed, handler, sense, maps_wanted};
    if (eligible && composite_cache_matches(cache, key, in, owner_map.size())) return cached_composite(cache, out);

    // 9-10. Composition.
    const std::uint8_t* fb =
        state.framebuffers.data() + static_cast<std::size_t>(displayed) * RuntimeState::kFramebufferSize;
    const CompositionContext context{in,   out,    cache, owner_map, mars_palette, mars_priority,
                                     maps, origin, width, sense,     race,         menu};
    compose_lines(context, fb, mode, image.data());

    // An ineligible frame marks the cache invalid, so the next eligible call composes afresh
    // instead of serving an earlier stored entry.
    if (eligible)
        store_composite(cache, key, in, owner_map.size(), image, out);
    else
        cache.composite_valid = false;
    return image;
}

}  // namespace tolmo
