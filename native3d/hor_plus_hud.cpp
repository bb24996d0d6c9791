/*
 * Builds a widened foreground (HUD) layer from one 320x224 retail frame. The foreground mask is
 * split into 8-connected components that share class bits and source, and large central structures
 * that must stay where they are get flagged. Every component is then copied into a 428-wide layer:
 * those whose mean column lies in the left or right third are pushed out to the matching edge, and
 * the rest stay centred. If underlay data is given, the parts of moved sources that other
 * foreground covered are then filled in from it. The steps run in that order and share one visited
 * buffer and one flood stack.
 */
#include "native3d/hor_plus_hud.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace tolmo {
namespace {

constexpr std::int32_t kRetailWidth = 320;
constexpr std::int32_t kRetailHeight = 224;
constexpr std::size_t kRetailPixels = std::size_t{kRetailWidth} * kRetailHeight;
// The layer spans screen columns -54 to 373, which gives 54 extra columns on each side of the
// retail 320, as check_native3d_hud_aperture requires.
constexpr std::int32_t kLayerOrigin = -54;
constexpr std::uint32_t kLayerWidth = 428;
// A component at least this many rows tall (maximum minus minimum row) may be part of a central structure.
constexpr std::int32_t kTallRows = 17;

// A region of pixels joined through 8-neighbours of equal class bits and source. Its pixels are
// set.pixels[first, first + count), and column_sum / count is its mean column. The min and max
// fields start inverted, so the first pixel sets them.
struct Component {
    std::size_t first = 0;  // range in the pixel list
    std::size_t count = 0;
    std::uint64_t column_sum = 0;
    // The foreground source id of its pixels. It is 0 when no source map was given, and every
    // later step treats 0 as having no source.
    std::uint32_t source = 0;
    // The mask byte's low 7 bits. The high bit does not split components.
    std::uint8_t class_bits = 0;
    std::int32_t min_x = kRetailWidth;
    std::int32_t max_x = -1;
    std::int32_t min_y = kRetailHeight;
    std::int32_t max_y = -1;
    // Set by flag_central_structures. A central component is never moved, whatever its mean
    // column.
    bool central = false;
};

// Pixels, column sum and extent of a set of components.
struct Extent {
    // pixels and column_sum feed the tests below, which multiply instead of dividing. The mean
    // lies in the middle third when 320*pixels <= 3*column_sum <= 640*pixels, that is columns 107
    // to 213: 10 pixels summing to 1500 give mean 150 and pass. Reaching both thirds means min_x
    // <= 106 and max_x >= 214.
    std::uint64_t pixels = 0;
    std::uint64_t column_sum = 0;
    std::int32_t min_x = kRetailWidth;
    std::int32_t max_x = -1;
    std::int32_t min_y = kRetailHeight;
    std::int32_t max_y = -1;

    // Merges a component into the running totals. An Extent that nothing was added to keeps its
    // inverted bounds.
    void add(const Component& c) {
        pixels += c.count;
        column_sum += c.column_sum;
        min_x = std::min(min_x, c.min_x);
        max_x = std::max(max_x, c.max_x);
        min_y = std::min(min_y, c.min_y);
        max_y = std::max(max_y, c.max_y);
    }
    // The mean column lies in the middle third (both bounds inclusive).
    bool mean_in_middle_third() const { return 320 * pixels <= 3 * column_sum && 3 * column_sum <= 640 * pixels; }
    // Reaches into both outer thirds.
    bool reaches_both_thirds() const { return min_x * 3 <= 319 && max_x * 3 > 639; }
};

std::int32_t row_count(const Component& c) {
    // Inclusive, so rows 10 to 27 give 18.
    return c.max_y - c.min_y + 1;
}

// Rows shared by two components; 0 when they do not overlap.
std::int32_t row_overlap(const Component& a, const Component& b) {
    // Rows 0 to 19 against rows 10 to 39 give min(19, 39) - max(0, 10) + 1 = 10.
    return std::max(0, std::min(a.max_y, b.max_y) - std::max(a.min_y, b.min_y) + 1);
}

bool contains(const std::vector<std::uint32_t>& set, std::uint32_t value) {
    // A linear scan. The source lists are plain vectors that add_unique keeps free of duplicates.
    return std::find(set.begin(), set.end(), value) != set.end();
}

void add_unique(std::vector<std::uint32_t>& set, std::uint32_t value) {
    if (!contains(set, value)) set.push_back(value);
}

// Flood fill from `start` over the 8 neighbours that `joins` accepts, with an explicit stack. A
// pixel is marked visited when pushed; `take` sees each pixel as it is popped.
template <typename Joins, typename Take>
void flood_fill(std::size_t start, std::vector<std::uint8_t>& visited, std::vector<std::size_t>& stack, Joins joins,
                Take take) {
    // Reuses the caller's stack so repeated fills keep one allocation.
    stack.clear();
    stack.push_back(start);
    // Marking at push rather than pop means a pixel is pushed at most once, even when several
    // neighbours reach it.
    visited[start] = 1;
    while (!stack.empty()) {
        const std::size_t p = stack.back();
        stack.pop_back();
        take(p);
        const auto x = static_cast<std::int32_t>(p % kRetailWidth);
        const auto y = static_cast<std::int32_t>(p / kRetailWidth);
        for (std::int32_t dy = -1; dy <= 1; ++dy) {
            for (std::int32_t dx = -1; dx <= 1; ++dx) {
                const std::int32_t nx = x + dx;
                const std::int32_t ny = y + dy;
                // x and y are bounded separately, so a neighbour never wraps from one row's end
                // onto the next row.
                if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= kRetailWidth || ny >= kRetailHeight) continue;
                const std::size_t n = static_cast<std::size_t>(ny) * kRetailWidth + static_cast<std::size_t>(nx);
                // `joins` is only asked about unvisited pixels. A pixel it rejects stays
                // unvisited, so a later fill from another start can still take it.
                if (visited[n] != 0 || !joins(n)) continue;
                visited[n] = 1;
                stack.push_back(n);
            }
        }
    }
}

// Flags the central structures among the components: groups of tall same-class components with
// overlapping rows that stay together in the middle of the picture.
void flag_central_structures(std::vector<Component>& components, std::uint64_t all_pixels) {
    // `grouped` is never reset between starts, so a component belongs to at most one group.
    std::vector<std::uint8_t> grouped(components.size(), 0);
    std::vector<std::size_t> group;
    for (std::size_t start = 0; start < components.size(); ++start) {
        // Only components at least 18 rows tall (max_y - min_y >= 17) start or join a group.
        if (grouped[start] != 0 || components[start].max_y - components[start].min_y < kTallRows) continue;
        group.assign(1, start);
        grouped[start] = 1;
        // The group grows while it is scanned, so each new member is also compared against every
        // ungrouped component. The result is a closure, not just the start's direct neighbours.
        for (std::size_t g = 0; g < group.size(); ++g) {
            const Component& member = components[group[g]];
            for (std::size_t k = 0; k < components.size(); ++k) {
                const Component& other = components[k];
                if (grouped[k] != 0 || other.max_y - other.min_y < kTallRows) continue;
                if (other.class_bits != member.class_bits) continue;
                // The row overlap must be at least half the shorter height: 20 and 40 rows sharing
                // 10 rows give 20 >= 20 and join.
                if (2 * row_overlap(member, other) < std::min(row_count(member), row_count(other))) continue;
                grouped[k] = 1;
                group.push_back(k);
            }
        }
        // Groups of one or two stay grouped but unflagged, so their members cannot start or join
        // another group.
        if (group.size() < 3) continue;
        Extent extent;
        for (std::size_t k : group) extent.add(components[k]);
        // The group must also be at most 112 rows tall, half the frame.
        if (!extent.mean_in_middle_third() || extent.max_y - extent.min_y + 1 > 112 || !extent.reaches_both_thirds())
            continue;
        // A group holding at least 80% of all foreground pixels is central as a whole. For
        // example, 800 of 1000 pixels gives 4000 >= 4000.
        if (5 * extent.pixels >= 4 * all_pixels) {
            for (std::size_t k : group) components[k].central = true;
            continue;
        }
        // Otherwise, look for a source that dominates the group: more than two members, at least
        // 75% of the group's pixels, and by itself centred and reaching both thirds.
        for (std::size_t k : group) {
            const std::uint32_t source = components[k].source;
            if (source == 0) continue;
            Extent same;
            std::size_t members = 0;
            for (std::size_t j : group) {
                if (components[j].source != source) continue;
                same.add(components[j]);
                ++members;
            }
            if (members <= 2 || 4 * same.pixels < 3 * extent.pixels || !same.reaches_both_thirds() ||
                !same.mean_in_middle_third())
                continue;
            const std::uint8_t class_bits = components[k].class_bits;
            // Flags every component in the frame, grouped, short or not, that has that source and
            // class and whose rows touch that source's row span within the group.
            for (Component& c : components) {
                if (c.source == source && c.class_bits == class_bits && c.max_y >= same.min_y && c.min_y <= same.max_y)
                    c.central = true;
            }
            // Only the first qualifying source in group order is used.
            break;
        }
    }
}

// Wrong sizes throw before any pixel work.
void check_layout_inputs(std::span<const std::uint8_t> retail_rgb, std::span<const std::uint8_t> foreground_mask,
                         std::span<const std::uint32_t> foreground_source_map,
                         std::span<const std::uint8_t> underlay_rgb,
                         std::span<const std::uint32_t> underlay_source_map) {
    // The RGB frame and mask are required. The source map may be empty, and the underlay RGB and
    // underlay map must both be given or both be empty.
    if (retail_rgb.size() != kRetailPixels * 3)
        throw std::runtime_error("Hor+ HUD layout requires canonical 320x224 Retail RGB");
    if (foreground_mask.size() != kRetailPixels)
        throw std::runtime_error("Hor+ HUD layout requires canonical foreground provenance");
    if (!foreground_source_map.empty() && foreground_source_map.size() != kRetailPixels)
        throw std::runtime_error("Hor+ HUD layout requires canonical foreground source identity");
    if (underlay_rgb.empty() != underlay_source_map.empty())
        throw std::runtime_error("Hor+ HUD layout requires complete foreground underlay data");
    if (!underlay_rgb.empty() &&
        (underlay_rgb.size() != kRetailPixels * 3 || underlay_source_map.size() != kRetailPixels))
        throw std::runtime_error("Hor+ HUD layout requires canonical foreground underlay data");
}

// The wide layer's components in one retail frame: the pixels of each in one list, in flood order.
struct ComponentSet {
    std::vector<std::size_t> pixels;
    std::vector<Component> components;
};

// Components, in the order of their first pixel in row-major order.
void find_components(std::span<const std::uint8_t> foreground_mask,
                     std::span<const std::uint32_t> foreground_source_map, std::vector<std::uint8_t>& visited,
                     std::vector<std::size_t>& stack, ComponentSet& set) {
    std::vector<std::size_t>& pixels = set.pixels;
    std::vector<Component>& components = set.components;
    const bool has_sources = !foreground_source_map.empty();
    // Without a source map every pixel's source is 0, so components join on class alone.
    auto source_of = [&](std::size_t p) { return has_sources ? foreground_source_map[p] : 0u; };
    for (std::size_t p = 0; p < kRetailPixels; ++p) {
        // A mask value of 0 means the pixel is not foreground. Pixels already taken by an earlier
        // component are skipped.
        if (foreground_mask[p] == 0 || visited[p] != 0) continue;
        Component c;
        c.first = pixels.size();
        c.class_bits = static_cast<std::uint8_t>(foreground_mask[p] & 0x7F);
        c.source = source_of(p);
        flood_fill(
            p, visited, stack,
            [&](std::size_t n) {
                // Both the class bits and, where a map exists, the source must match the starting
                // pixel.
                return foreground_mask[n] != 0 && (foreground_mask[n] & 0x7F) == c.class_bits &&
                       (!has_sources || foreground_source_map[n] == c.source);
            },
            [&](std::size_t q) {
                pixels.push_back(q);
                const auto x = static_cast<std::int32_t>(q % kRetailWidth);
                const auto y = static_cast<std::int32_t>(q / kRetailWidth);
                c.column_sum += static_cast<std::uint64_t>(x);
                c.min_x = std::min(c.min_x, x);
                c.max_x = std::max(c.max_x, x);
                c.min_y = std::min(c.min_y, y);
                c.max_y = std::max(c.max_y, y);
            });
        // The flood appended exactly this component's pixels after `first`.
        c.count = pixels.size() - c.first;
        components.push_back(c);
    }
}

// Where the placement moved pixels: per retail pixel whether it moved, and the sources of the
// components moved to either edge.
struct Placement {
    // Written for every placed pixel, so it is 1 only where the pixel's own component moved.
    std::vector<std::uint8_t> moved = std::vector<std::uint8_t>(kRetailPixels, 0);
    std::vector<std::uint32_t> left_sources;
    std::vector<std::uint32_t> right_sources;
};

// The shift that moves a component to the layer's right edge.
std::int32_t right_edge_shift(const Native3dWideForegroundLayer& layer) {
    // With origin -54 and width 428 this is -54 + 428 - 320 = 54.
    return layer.origin_x + static_cast<std::int32_t>(layer.width) - kRetailWidth;
}

// Placement: components in the left third move to the left edge, those in the right third to the
// right edge, central structures and the rest stay.
void place_components(Native3dWideForegroundLayer& layer, const ComponentSet& set,
                      std::span<const std::uint8_t> retail_rgb, std::span<const std::uint8_t> foreground_mask,
                      Placement& placement) {
    const std::int32_t right_shift = right_edge_shift(layer);
    for (const Component& c : set.components) {
        // The counters accumulate over every component, including those that stay in place.
        layer.hud_foreground_pixels += static_cast<std::uint32_t>(c.count);
        layer.hud_components += 1;
        std::int32_t shift = 0;
        bool moves = false;
        const std::uint64_t count = c.count;
        // Left third means a mean column below 320/3: 10 pixels summing to 500 give 1500 < 3200.
        if (!c.central && 3 * c.column_sum < 320 * count) {
            layer.hud_left_components += 1;
            if (c.source != 0) add_unique(placement.left_sources, c.source);
            // A shift equal to origin_x makes column = x, so the component keeps its distance from
            // the left edge, now measured from the layer's edge.
            shift = layer.origin_x;
            moves = true;
        } else if (!c.central && 3 * c.column_sum > 640 * count) {
            layer.hud_right_components += 1;
            if (c.source != 0) add_unique(placement.right_sources, c.source);
            // Here column = x + 108, which keeps the component's distance from the right edge: x =
            // 319 lands on column 427.
            shift = right_shift;
            moves = true;
        } else {
            // These keep shift 0, so column = x + 54, the same screen position.
            layer.hud_center_components += 1;
        }
        if (moves) layer.hud_moved_pixels += static_cast<std::uint32_t>(c.count);
        for (std::size_t i = c.first; i < c.first + c.count; ++i) {
            const std::size_t p = set.pixels[i];
            const auto x = static_cast<std::int32_t>(p % kRetailWidth);
            const auto y = static_cast<std::int32_t>(p / kRetailWidth);
            const std::int32_t column = x + shift - layer.origin_x;
            if (column < 0 || column >= static_cast<std::int32_t>(layer.width))
                throw std::runtime_error("Hor+ HUD component escaped aperture");
            const std::size_t d = static_cast<std::size_t>(y) * layer.width + static_cast<std::size_t>(column);
            layer.rgba[d * 4 + 0] = retail_rgb[p * 3 + 0];
            layer.rgba[d * 4 + 1] = retail_rgb[p * 3 + 1];
            layer.rgba[d * 4 + 2] = retail_rgb[p * 3 + 2];
            layer.rgba[d * 4 + 3] = 255;
            // OR keeps the class and high bits, and combines bytes where components land on the
            // same layer pixel.
            layer.mask[d] |= foreground_mask[p];
            placement.moved[p] = moves ? 1 : 0;
        }
    }
}

// Parts of moved elements that other foreground hid, from the underlay of the same source.
void restore_hidden_underlay(Native3dWideForegroundLayer& layer, std::span<const std::uint8_t> underlay_rgb,
                             std::span<const std::uint32_t> underlay_source_map,
                             std::span<const std::uint8_t> foreground_mask, const Placement& placement,
                             std::vector<std::uint8_t>& visited, std::vector<std::size_t>& stack) {
    const std::int32_t right_shift = right_edge_shift(layer);
    // Clears the marks left by find_components, since these fills run over the underlay source map
    // instead.
    std::fill(visited.begin(), visited.end(), 0);
    for (std::size_t p = 0; p < kRetailPixels; ++p) {
        // Underlay pixels with source 0 have nothing to restore.
        const std::uint32_t source = underlay_source_map[p];
        if (source == 0 || visited[p] != 0) continue;
        std::int32_t shift = 0;
        // A source found among both left and right sources is shifted left.
        if (contains(placement.left_sources, source)) {
            shift = layer.origin_x;
        } else if (contains(placement.right_sources, source)) {
            shift = right_shift;
        } else {
            // Sources that did not move mark only this pixel. Their other pixels are each tested
            // the same way as the scan reaches them.
            visited[p] = 1;
            continue;
        }
        // Fills the whole 8-connected region of this source and shifts each of its pixels the same
        // way as the source's components.
        flood_fill(
            p, visited, stack, [&](std::size_t n) { return underlay_source_map[n] == source; },
            [&](std::size_t q) {
                // Only foreground pixels that are not part of a moved component are restored.
                if (placement.moved[q] != 0 || foreground_mask[q] == 0) return;
                const auto x = static_cast<std::int32_t>(q % kRetailWidth);
                const auto y = static_cast<std::int32_t>(q / kRetailWidth);
                const std::int32_t column = x + shift - layer.origin_x;
                // Unlike placement, a pixel that would land outside the layer is skipped without
                // an error.
                if (column < 0 || column >= static_cast<std::int32_t>(layer.width)) return;
                const std::size_t d = static_cast<std::size_t>(y) * layer.width + static_cast<std::size_t>(column);
                // Never overwrites a placed pixel or one restored earlier, so placement has to run
                // first.
                if (layer.rgba[d * 4 + 3] != 0) return;
                layer.rgba[d * 4 + 0] = underlay_rgb[q * 3 + 0];
                layer.rgba[d * 4 + 1] = underlay_rgb[q * 3 + 1];
                layer.rgba[d * 4 + 2] = underlay_rgb[q * 3 + 2];
                layer.rgba[d * 4 + 3] = 255;
                layer.mask[d] |= foreground_mask[q];
                layer.hud_restored_underlay_pixels += 1;
            });
    }
}

}  // namespace

void check_native3d_hud_aperture(std::int32_t origin_x, std::uint32_t width) {
    // 64-bit, so origin + width cannot overflow.
    const std::int64_t left_pad = -std::int64_t{origin_x};
    const std::int64_t right_pad = std::int64_t{origin_x} + width - kRetailWidth;
    // Both pads must be positive and equal. With -54 and 428 they are 54 and 54.
    if (right_pad <= 0 || origin_x >= 0 || left_pad != right_pad)
        throw std::runtime_error("Hor+ HUD aperture is not symmetric");
}

Native3dWideForegroundLayer build_native3d_wide_foreground_layer(std::span<const std::uint8_t> retail_rgb,
                                                                 std::span<const std::uint8_t> foreground_mask,
                                                                 std::span<const std::uint32_t> foreground_source_map,
                                                                 std::span<const std::uint8_t> underlay_rgb,
                                                                 std::span<const std::uint32_t> underlay_source_map) {
    check_layout_inputs(retail_rgb, foreground_mask, foreground_source_map, underlay_rgb, underlay_source_map);

    Native3dWideForegroundLayer layer;
    layer.origin_x = kLayerOrigin;
    layer.width = kLayerWidth;
    layer.height = kRetailHeight;
    // The built-in origin and width go through the same symmetry check as any caller's aperture.
    check_native3d_hud_aperture(layer.origin_x, layer.width);
    const std::size_t layer_pixels = std::size_t{layer.width} * layer.height;
    layer.rgba.assign(layer_pixels * 4, 0);
    layer.mask.assign(layer_pixels, 0);

    // Shared by find_components and restore_hidden_underlay, which clears `visited` before reuse.
    std::vector<std::uint8_t> visited(kRetailPixels, 0);
    std::vector<std::size_t> stack;
    ComponentSet set;
    find_components(foreground_mask, foreground_source_map, visited, stack, set);
    // all_pixels is the number of foreground pixels in the frame, the base for the 80% test.
    flag_central_structures(set.components, set.pixels.size());

    Placement placement;
    place_components(layer, set, retail_rgb, foreground_mask, placement);
    // The underlay step runs only when underlay data was given. check_layout_inputs has already
    // ensured that the RGB data is present too.
    if (!underlay_source_map.empty()) {
        restore_hidden_underlay(layer, underlay_rgb, underlay_source_map, foreground_mask, placement, visited, stack);
    }
    return layer;
}

}  // namespace tolmo
