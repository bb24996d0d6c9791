/*
 * A straightforward reference renderer for the semantic region, and randomized tests that check
 * tolmo::render_md_frame_semantic_region against it. reference_render checks the view and the mode
 * registers, then walks the sprite link chain once. For each line it fills a sprite line, two
 * scrolled plane lines and a window line, then composes each pixel through a 64-entry table of
 * Choice values built at compile time. RandomVdp produces seeded VDP states. expect_same_region
 * renders each state both ways and requires the same error text or byte-identical records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/md_vdp.hpp"

namespace {

using tolmo::MdLayer;
using tolmo::MdSemanticPixel;
using tolmo::MdSemanticRegion;
using tolmo::MdVdpState;
using tolmo::MdVdpStateView;

// VRAM size in bytes; every VRAM address is reduced with & 0xFFFF, so reads past the top wrap to
// address 0.
constexpr std::size_t vram_bytes = 0x10000;
constexpr std::size_t vsram_words = 40;
// Registers are indexed up to 18 below, but a view must still hold all 24 to be accepted.
constexpr std::size_t register_count = 24;
// Number of chain visits after which build_sprite_list stops, whether or not the visited entries
// were on screen.
constexpr int sprite_table_entries = 80;

// Every access below reduces its address modulo the VRAM size, so a short span would be read past its
// end; such a view is refused before anything is read.
void check_view(const MdVdpStateView& view) {
    // CRAM is not checked, because the renderer never reads colour RAM.
    if (view.vram.size() < vram_bytes || view.vsram.size() < vsram_words || view.registers.size() < register_count) {
        throw std::invalid_argument("MD VDP state view is smaller than the VDP memories");
    }
}

// Either bit 0 or bit 7 of register 12 selects the 320-pixel display: 0x01, 0x80 and 0x81 give
// 320, and only 0x00 in those bits gives 256.
std::int32_t frame_width_of(std::uint8_t mode4) {
    return (mode4 & 0x81) != 0 ? 320 : 256;
}

// Maps a 2-bit plane size code to a count of cells, for both width and height; code 2 is refused.
std::uint32_t plane_cells(std::uint32_t code) {
    switch (code) {
    case 0: return 32;
    case 1: return 64;
    case 3: return 128;
    default: throw std::runtime_error("invalid plane size register");
    }
}

// Read-only accessor over VDP memory. It does not own bytes_, which must outlive it, and it wraps
// every address at 64 KiB.
class Vram {
public:
    explicit Vram(const std::uint8_t* bytes) : bytes_(bytes) {}

    std::uint8_t byte(std::uint32_t address) const { return bytes_[address & 0xFFFF]; }
    // Big-endian word, so a word at 0xFFFF combines byte 0xFFFF with byte 0x0000.
    std::uint16_t word(std::uint32_t address) const {
        return static_cast<std::uint16_t>((byte(address) << 8) | byte(address + 1));
    }
    // The four bytes of one pattern row, leftmost pixel in the top nibble.
    std::uint32_t row(std::uint32_t address) const {
        // For example, bytes 12 34 56 78 give 0x12345678, and pixel 0 is nibble 1.
        return (std::uint32_t{byte(address)} << 24) | (std::uint32_t{byte(address + 1)} << 16) |
               (std::uint32_t{byte(address + 2)} << 8) | std::uint32_t{byte(address + 3)};
    }

private:
    const std::uint8_t* bytes_;
};

// One sprite from the chain. Positions are screen pixels after the 128 offset is removed, each
// size is 1-4 cells, and attributes holds the raw name-table-style word.
struct Sprite {
    std::int32_t x;
    std::int32_t y;
    std::int32_t cells_wide;
    std::int32_t cells_high;
    std::uint16_t attributes;
};

std::vector<Sprite> build_sprite_list(const Vram& vram, std::uint32_t table, std::int32_t height) {
    std::vector<Sprite> sprites;
    // Links reach entries 0-127; only the first 80 visits count.
    std::array<bool, 128> visited{};
    int visits = 0;
    std::uint32_t entry = 0;
    for (;;) {
        visited[entry] = true;
        ++visits;
        const std::uint32_t address = table + entry * 8;
        Sprite sprite;
        sprite.y = static_cast<std::int32_t>(vram.word(address) & 0x3FF) - 128;
        const std::uint8_t size = vram.byte(address + 2);
        sprite.cells_high = (size & 3) + 1;
        sprite.cells_wide = ((size >> 2) & 3) + 1;
        const std::uint32_t link = vram.byte(address + 3) & 0x7F;
        sprite.attributes = vram.word(address + 4);
        sprite.x = static_cast<std::int32_t>(vram.word(address + 6) & 0x1FF) - 128;
        // Vertical overlap test. A 1-cell sprite at y -4 is kept because -4 + 8 > 0; with height 0
        // nothing is kept.
        if (sprite.y + 8 * sprite.cells_high > 0 && sprite.y < height) sprites.push_back(sprite);
        // The walk ends at link 0, after the 80th visit (even if those entries were off screen),
        // or on a link to an entry already visited, so loops end.
        if (link == 0 || visits >= sprite_table_entries || visited[link]) break;
        entry = link;
    }
    return sprites;
}

// The sprite pixels of one line, indexed by region column; the first sprite in chain order with an
// opaque pixel owns it.
struct SpriteLine {
    // Colour index is palette * 16 + value. Priority is 0 or 1. covered marks a column already
    // owned by an opaque sprite pixel.
    std::vector<std::uint8_t> color;
    std::vector<std::uint8_t> priority;
    std::vector<std::uint8_t> covered;

    explicit SpriteLine(std::size_t width) : color(width), priority(width), covered(width) {}

    // first_column turns sprite x into region indices. Sprites are visited in chain order, so
    // among overlapping sprites the first opaque pixel wins, whatever a later sprite's priority.
    void fill(const Vram& vram, const std::vector<Sprite>& sprites, std::int32_t y, std::int64_t first_column) {
        std::fill(color.begin(), color.end(), 0);
        std::fill(priority.begin(), priority.end(), 0);
        std::fill(covered.begin(), covered.end(), 0);
        const auto width = static_cast<std::int64_t>(color.size());
        for (const Sprite& sprite : sprites) {
            const std::int32_t lines = 8 * sprite.cells_high;
            if (y < sprite.y || y >= sprite.y + lines) continue;
            std::int32_t row = y - sprite.y;
            // Vertical flip mirrors the whole sprite, not each cell: in a 2-cell-high sprite, row
            // 0 reads row 15, which is cell row 1, pixel row 7.
            if ((sprite.attributes & 0x1000) != 0) row = lines - 1 - row;
            const std::uint32_t cell_row = static_cast<std::uint32_t>(row / 8);
            const std::uint32_t pixel_row = static_cast<std::uint32_t>(row % 8);
            const bool flip_x = (sprite.attributes & 0x0800) != 0;
            const std::uint8_t palette = static_cast<std::uint8_t>(((sprite.attributes >> 13) & 3) * 16);
            const std::uint8_t high = (sprite.attributes & 0x8000) != 0 ? 1 : 0;
            const std::int64_t left = std::int64_t{sprite.x} - first_column;
            for (std::int32_t i = 0; i < sprite.cells_wide; ++i) {
                const std::int64_t cell_left = left + 8 * i;
                // Cells lying wholly outside the region are skipped before any VRAM read.
                if (cell_left + 8 <= 0 || cell_left >= width) continue;
                // Horizontal flip takes cell columns from the last one, and below it also reverses
                // the pixels inside each cell.
                const std::int32_t cell_column = flip_x ? sprite.cells_wide - 1 - i : i;
                // Tiles are numbered column-major. In a 4x4 sprite, cell column 3, row 2 is base +
                // 2 + 3 * 4. The sum wraps at 11 bits, and each tile is 32 bytes of 4-byte rows.
                const std::uint32_t tile = ((sprite.attributes & 0x7FFu) + cell_row +
                                            static_cast<std::uint32_t>(cell_column * sprite.cells_high)) &
                                           0x7FF;
                const std::uint32_t bits = vram.row(tile * 32 + pixel_row * 4);
                for (std::int32_t p = 0; p < 8; ++p) {
                    const std::int64_t index = cell_left + p;
                    if (index < 0 || index >= width) continue;
                    const std::int32_t column = flip_x ? 7 - p : p;
                    const std::uint32_t value = (bits >> (28 - 4 * column)) & 0xF;
                    const auto at = static_cast<std::size_t>(index);
                    // Transparent pixels (value 0) never claim a column, so a later sprite can
                    // show through them.
                    if (value == 0 || covered[at] != 0) continue;
                    // For example, palette 3 and value 1 give 48 + 1 = 49.
                    color[at] = static_cast<std::uint8_t>(palette + value);
                    priority[at] = high;
                    covered[at] = 1;
                }
            }
        }
    }
};

// The eight colour indices of one pattern row, left to right as shown (0 where transparent).
void decode_row(std::uint32_t bits, std::uint8_t palette, bool flip_x, std::uint8_t (&pixels)[8]) {
    for (std::uint32_t c = 0; c < 8; ++c) {
        const std::uint32_t value = (bits >> (flip_x ? 4 * c : 28 - 4 * c)) & 0xF;
        pixels[c] = value != 0 ? static_cast<std::uint8_t>(palette + value) : 0;
    }
}

// One line of a scrolled plane into colour and priority arrays, a run of pixels per name-table entry
// and pattern row. Whole-screen vertical scroll passes one value; two-cell scroll passes the plane's
// VSRAM words (stride 2) and ends runs at the edges of the two-cell columns.
struct PlaneGeometry {
    // Base address of the name table, its width in cells, and pixel wrap masks (cells * 8 - 1) for
    // columns and rows.
    std::uint32_t base;
    std::uint32_t cells_wide;
    std::uint32_t column_mask;
    std::uint32_t row_mask;
};

// Each run ends at the next 8-pixel plane cell edge or, in two-cell mode, at the next 16-pixel
// screen column pair. Within a run, the name-table entry and the pattern row stay constant.
// Horizontal scroll moves the plane right, and vertical scroll moves it up.
void fill_plane_line(const Vram& vram, const PlaneGeometry& plane, std::uint32_t y, std::int64_t scroll,
                     const std::uint16_t* vscroll, bool two_cell, std::int64_t last_pair, std::int64_t first_column,
                     std::size_t width, std::uint8_t* color, std::uint8_t* priority) {
    std::size_t i = 0;
    while (i < width) {
        const std::int64_t x = first_column + static_cast<std::int64_t>(i);
        std::size_t run_end = width;
        std::uint32_t v = vscroll[0];
        if (two_cell) {
            // Pair index from the screen column. The left margin (x <= 0) uses pair 0, and columns
            // past the display use the last pair: in 320 mode, x = 370 gives 23, which is clamped
            // to 19.
            const std::int64_t k = x > 0 ? std::min(x / 16, last_pair) : 0;
            v = vscroll[2 * k];
            if (k < last_pair) {
                // Run end as a region index. For first_column -54 and x = -54, pair 0 ends at 16 +
                // 54 = 70, which is screen column 16. The last pair has no end, so it continues
                // through the right margin.
                run_end = std::min(run_end, static_cast<std::size_t>(16 * (k + 1) - first_column));
            }
        }
        // Negative differences wrap by two's complement. With scroll 5, x = 5 is plane column 0,
        // and x = -3 is -8 & 511 = 504 on a 64-cell plane.
        const auto column = static_cast<std::uint32_t>((x - scroll) & plane.column_mask);
        const std::uint32_t row = (y + v) & plane.row_mask;
        // The run starts at pixel column & 7 of the cell, so it never exceeds the 8 decoded
        // pixels. Column 5 gives at most 3.
        const std::size_t run = std::min<std::size_t>(8 - (column & 7), run_end - i);
        // Entry address: base + (cell row * cells_wide + cell column) * 2, wrapped in VRAM. Entry
        // bits 0-10 are the tile, 11 horizontal flip, 12 vertical flip, 13-14 palette, 15
        // priority.
        const std::uint16_t entry = vram.word(plane.base + ((row >> 3) * plane.cells_wide + (column >> 3)) * 2);
        const std::uint32_t pattern_row = (entry & 0x1000) != 0 ? 7 - (row & 7) : row & 7;
        const std::uint32_t bits = vram.row((entry & 0x7FFu) * 32 + pattern_row * 4);
        const auto palette = static_cast<std::uint8_t>(((entry >> 13) & 3) * 16);
        const std::uint8_t high = (entry & 0x8000) != 0 ? 1 : 0;
        std::uint8_t pixels[8];
        decode_row(bits, palette, (entry & 0x0800) != 0, pixels);
        std::memcpy(color + i, pixels + (column & 7), run);
        std::memset(priority + i, high, run);
        i += run;
    }
}

// Where the window lies and what it shows. Its edges (column 0, the split, the display width) are all
// multiples of 8, so coverage and the name-table entry are constant over each 8-pixel cell.
struct WindowGeometry {
    // enabled is true when register 17 or 18 is nonzero. Both zero leaves no window at all.
    bool enabled;
    bool right;               // register 17 bit 7
    bool down;                // register 18 bit 7
    std::int64_t split_cell;  // 2 * register 17 bits 0-4
    std::int32_t split_row;   // register 18 bits 0-4
    // display_width bounds the name-table columns and separates the screen from the right margin.
    std::int64_t display_width;
    std::uint32_t base;
    // Cells per name-table row: 64 in 320 mode and 32 in 256 mode.
    std::uint32_t row_cells;
};

// The window is not scrolled: line y reads name-table row y / 8, and screen column x reads cell x
// / 8. Margin columns repeat the edge cells. covered marks the columns that take the window in
// place of plane A.
void fill_window_line(const Vram& vram, const WindowGeometry& window, std::int32_t y, std::int64_t first_column,
                      std::size_t width, std::uint8_t* covered, std::uint8_t* color, std::uint8_t* priority) {
    std::memset(covered, 0, width);
    std::memset(color, 0, width);
    std::memset(priority, 0, width);
    if (!window.enabled) return;
    // The line is a window line when its cell row is above split_row, or at or below it when down
    // is set. For example, register 18 = 0x85 makes every line from 40 on a window line.
    const bool window_line = (y / 8 < window.split_row) != window.down;
    // Last cell inside the display: 39 at 320 pixels, 31 at 256.
    const std::int64_t last_cell = window.display_width / 8 - 1;
    std::size_t i = 0;
    while (i < width) {
        const std::int64_t x = first_column + static_cast<std::int64_t>(i);
        // x & 7 works for negative x too: x = -3 gives 5, so the run is 3 pixels up to screen
        // column 0.
        const std::size_t run = std::min<std::size_t>(8 - static_cast<std::size_t>(x & 7), width - i);
        bool inside;
        if (x < 0) {
            // The left margin always belongs to the window when the window is on the left, and
            // only on window lines when it is on the right.
            inside = window.right ? window_line : true;
        } else if (x < window.display_width) {
            // Inside the display: for example, register 17 = 0x05 gives split_cell 10, so columns
            // below 80 are covered, and with bit 7 set it is columns 80 and up.
            inside = window_line || ((x / 8 < window.split_cell) != window.right);
        } else {
            // The right margin belongs to the window on window lines, or when a right-hand window
            // starts at or before the display edge.
            inside = window_line || (window.right && x / 8 >= window.split_cell);
        }
        if (inside) {
            // Margins are clamped to the edge cells, so x = -8 shows cell 0, column 0, and x = 320
            // shows cell 39, column 0.
            const std::int64_t cell = x < 0 ? 0 : std::min(x / 8, last_cell);
            const std::uint16_t entry = vram.word(
                window.base +
                (static_cast<std::uint32_t>(y / 8) * window.row_cells + static_cast<std::uint32_t>(cell)) * 2);
            const std::uint32_t row = (entry & 0x1000) != 0 ? 7 - (y & 7) : y & 7;
            std::uint8_t pixels[8];
            decode_row(vram.row((entry & 0x7FFu) * 32 + row * 4), static_cast<std::uint8_t>(((entry >> 13) & 3) * 16),
                       (entry & 0x0800) != 0, pixels);
            std::memset(covered + i, 1, run);
            std::memcpy(color + i, pixels + (x & 7), run);
            std::memset(priority + i, (entry & 0x8000) != 0 ? 1 : 0, run);
        }
        i += run;
    }
}

// The outcome of composing one pixel, by which candidates are opaque and which have priority.
// Sources: 0 backdrop, 1 plane B, 2 plane A or the window, 3 sprite.
struct Choice {
    // Source indices, coded as listed above. shown is the visible source. low is what would show
    // with only the low-priority candidates, or the backdrop. priority is 1 when a high-priority
    // candidate won.
    std::uint8_t shown;
    std::uint8_t low;
    std::uint8_t priority;
};

// Packs the six flags into a 6-bit table index. For example, an opaque low sprite with an opaque
// high plane A gives 1 | 4 | 8 = 13.
constexpr std::size_t choice_key(bool s_opaque, bool s_high, bool f_opaque, bool f_high, bool b_opaque, bool b_high) {
    return std::size_t{s_opaque} | std::size_t{s_high} << 1 | std::size_t{f_opaque} << 2 | std::size_t{f_high} << 3 |
           std::size_t{b_opaque} << 4 | std::size_t{b_high} << 5;
}

// Each later write in a backward walk overwrites the earlier one, so the first qualifying
// candidate in sprite, A, B order wins. Key 13 gives low = sprite and shown = plane A with
// priority 1.
constexpr std::array<Choice, 64> make_choices() {
    std::array<Choice, 64> table{};
    for (std::size_t key = 0; key < 64; ++key) {
        // Candidates in the order sprite, plane A/window, plane B, each (opaque, high); the first that
        // qualifies wins, so walk them from the last.
        const bool opaque[3] = {(key & 1) != 0, (key & 4) != 0, (key & 16) != 0};
        const bool high[3] = {(key & 2) != 0, (key & 8) != 0, (key & 32) != 0};
        const std::uint8_t source[3] = {3, 2, 1};
        Choice choice{0, 0, 0};
        for (int n = 2; n >= 0; --n) {
            if (opaque[n] && !high[n]) choice.low = source[n];
        }
        choice.shown = choice.low;
        for (int n = 2; n >= 0; --n) {
            if (opaque[n] && high[n]) {
                choice.shown = source[n];
                choice.priority = 1;
            }
        }
        table[key] = choice;
    }
    return table;
}

// Built at compile time, so every key from 0 to 63 has an entry before any test runs.
constexpr std::array<Choice, 64> choices = make_choices();

// The straightforward renderer: every line scans every sprite, every pixel is composed one at a
// time through a table. The production renderer must match it record for record.
MdSemanticRegion reference_render(MdVdpStateView view, std::int32_t first_column, std::int32_t width,
                                  std::int32_t height) {
    check_view(view);
    const std::uint8_t* reg = view.registers.data();
    if ((reg[12] & 0x06) != 0) throw std::runtime_error("interlace mode not validated");
    if ((reg[12] & 0x08) != 0) throw std::runtime_error("shadow/highlight not validated");
    if (width <= 0) throw std::runtime_error("MD semantic region width must be positive");
    // A negative height would size the result negatively; it is refused instead of allocated.
    if (height < 0) throw std::invalid_argument("MD semantic region height must not be negative");

    MdSemanticRegion region;
    region.width = width;
    region.height = height;
    region.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), MdSemanticPixel{});
    // Register 1 bit 6 is display enable; without it the zero records are returned.
    if ((reg[1] & 0x40) == 0) return region;

    const std::uint32_t plane_width = plane_cells(reg[16] & 3);
    const std::uint32_t plane_height = plane_cells((reg[16] >> 4) & 3);
    const Vram vram(view.vram.data());
    // The table base is register 5 * 0x200, wrapped by Vram. The chain is walked even for height
    // 0, before that case returns.
    const std::vector<Sprite> sprites = build_sprite_list(vram, std::uint32_t{reg[5]} * 0x200, height);
    if (height == 0) return region;
    const std::uint32_t hscroll_mode = reg[11] & 3;
    if (hscroll_mode == 1) throw std::runtime_error("prohibited h-scroll mode 1");

    const std::int32_t display_width = frame_width_of(reg[12]);
    const bool wide = display_width == 320;
    // Plane A base is register 2 bits 3-5 in 0x400 units; plane B base is register 4 bits 0-2 in
    // 0x2000 units.
    const std::uint32_t plane_a_base = std::uint32_t{reg[2] & 0x38u} * 0x400;
    const std::uint32_t plane_b_base = std::uint32_t{reg[4] & 7u} * 0x2000;
    // 320 mode ignores register 3 bit 1. In 256 mode, 0x2E gives 0xB800.
    const std::uint32_t window_base = std::uint32_t{reg[3] & (wide ? 0x3Cu : 0x3Eu)} * 0x400;
    const std::uint32_t window_row_cells = wide ? 64 : 32;
    const std::uint32_t hscroll_base = std::uint32_t{reg[13] & 0x3Fu} * 0x400;
    const bool two_cell_vscroll = (reg[11] & 4) != 0;
    const std::uint32_t column_mask = plane_width * 8 - 1;
    const std::uint32_t row_mask = plane_height * 8 - 1;
    const std::uint8_t backdrop = reg[7] & 0x3F;
    // Index of the last two-cell column pair: 320 / 16 - 1 = 19, or 15 at 256 pixels.
    const std::int64_t last_vscroll_column = display_width / 16 - 1;

    const auto line_width = static_cast<std::size_t>(width);
    SpriteLine sprite_line(line_width);
    std::vector<std::uint8_t> a_color(line_width), a_priority(line_width);
    std::vector<std::uint8_t> b_color(line_width), b_priority(line_width);
    std::vector<std::uint8_t> w_covered(line_width), w_color(line_width), w_priority(line_width);
    const PlaneGeometry geometry_a{plane_a_base, plane_width, column_mask, row_mask};
    const PlaneGeometry geometry_b{plane_b_base, plane_width, column_mask, row_mask};
    const WindowGeometry geometry_w{reg[17] != 0 || reg[18] != 0,
                                    (reg[17] & 0x80) != 0,
                                    (reg[18] & 0x80) != 0,
                                    2 * std::int64_t{reg[17] & 0x1F},
                                    reg[18] & 0x1F,
                                    display_width,
                                    window_base,
                                    window_row_cells};
    std::array<std::uint16_t, vsram_words> vscroll{};
    // VSRAM words are cut to 10 bits. Even words scroll plane A and odd words plane B.
    for (std::size_t k = 0; k < vsram_words; ++k) vscroll[k] = view.vsram[k] & 0x3FF;
    MdSemanticPixel* out = region.pixels.data();

    for (std::int32_t y = 0; y < height; ++y) {
        sprite_line.fill(vram, sprites, y, first_column);
        std::uint32_t hscroll_entry = hscroll_base;
        // Each h-scroll entry is 4 bytes, plane A's word then plane B's. Mode 0 always reads the
        // first entry, mode 2 reads the first line of each cell row (y = 9 reads the entry at
        // +32), and mode 3 reads each line's own entry.
        if (hscroll_mode == 2) hscroll_entry += static_cast<std::uint32_t>(y & ~7) * 4;
        if (hscroll_mode == 3) hscroll_entry += static_cast<std::uint32_t>(y) * 4;
        const std::int64_t scroll_a = vram.word(hscroll_entry) & 0x3FF;
        const std::int64_t scroll_b = vram.word(hscroll_entry + 2) & 0x3FF;
        fill_plane_line(vram, geometry_a, static_cast<std::uint32_t>(y), scroll_a, vscroll.data(), two_cell_vscroll,
                        last_vscroll_column, first_column, line_width, a_color.data(), a_priority.data());
        // Plane B's pointer starts at the odd VSRAM word, so its stride-2 reads stay on plane B's
        // words.
        fill_plane_line(vram, geometry_b, static_cast<std::uint32_t>(y), scroll_b, vscroll.data() + 1, two_cell_vscroll,
                        last_vscroll_column, first_column, line_width, b_color.data(), b_priority.data());
        fill_window_line(vram, geometry_w, y, first_column, line_width, w_covered.data(), w_color.data(),
                         w_priority.data());

        for (std::size_t i = 0; i < line_width; ++i, ++out) {
            // Under the window, the window's colour and priority replace plane A's as the front
            // candidate. Plane A's own values are still recorded below.
            const bool in_window = w_covered[i] != 0;
            const std::uint8_t s = sprite_line.color[i];
            const std::uint8_t f = in_window ? w_color[i] : a_color[i];
            const std::uint8_t f_high = in_window ? w_priority[i] : a_priority[i];
            const std::uint8_t b = b_color[i];
            const Choice choice = choices[choice_key(s != 0, sprite_line.priority[i] != 0, f != 0, f_high != 0, b != 0,
                                                     b_priority[i] != 0)];
            // Indexed by Choice source numbers: 0 backdrop, 1 B, 2 front, 3 sprite.
            const std::uint8_t colors[4] = {backdrop, b, f, s};
            const MdLayer layers[4] = {MdLayer::backdrop, MdLayer::plane_b,
                                       in_window ? MdLayer::window : MdLayer::plane_a, MdLayer::sprite};
            MdSemanticPixel pixel;
            pixel.color = colors[choice.shown];
            pixel.low_color = colors[choice.low];
            pixel.layer = layers[choice.shown];
            pixel.priority = choice.priority;
            // The raw layer values are recorded whichever source is shown, including plane A under
            // the window.
            pixel.plane_a_color = a_color[i];
            pixel.plane_a_priority = a_priority[i];
            pixel.plane_b_color = b;
            pixel.plane_b_priority = b_priority[i];
            pixel.window_color = w_color[i];
            pixel.window_priority = w_priority[i];
            pixel.in_window = in_window ? 1 : 0;
            *out = pixel;
        }
    }
    return region;
}

// A random VDP state: pattern data with transparent pixels at a random density, random name tables,
// scroll tables and VSRAM, a sprite table whose entries mostly lie on or near the screen (chained in
// order, with random links, loops and early ends mixed in), and registers drawn from the modes the
// renderer accepts, with the window, the display and the wide mode switched at random.
class RandomVdp {
public:
    // Seeded mt19937, so each state sequence, and each failure, repeats from run to run.
    explicit RandomVdp(std::uint32_t seed) : rng_(seed) {}

    std::unique_ptr<MdVdpState> state() {
        auto s = std::make_unique<MdVdpState>();
        // One transparency share per state; each nibble is zero with that percent chance.
        const std::uint32_t transparent = pick(20, 90);  // percent of zero pixels
        for (std::uint8_t& b : s->vram) {
            const auto nibble = [&] { return pick(0, 99) < transparent ? 0u : pick(1, 15); };
            b = static_cast<std::uint8_t>(nibble() << 4 | nibble());
        }
        // Name tables and scroll tables: random words, a share of them blank.
        for (std::size_t a = 0; a < s->vram.size(); a += 2) {
            if (pick(0, 3) != 0) continue;
            const std::uint32_t w = pick(0, 9) < 2 ? 0 : pick(0, 0xFFFF);
            s->vram[a] = static_cast<std::uint8_t>(w >> 8);
            s->vram[a + 1] = static_cast<std::uint8_t>(w);
        }
        for (std::uint16_t& c : s->cram) c = static_cast<std::uint16_t>(pick(0, 0xFFFF));
        for (std::uint16_t& v : s->vsram) v = static_cast<std::uint16_t>(pick(0, 0xFFFF));
        auto& r = s->registers;
        for (std::uint8_t& v : r) v = static_cast<std::uint8_t>(pick(0, 255));
        // The display is off in about one state in ten.
        r[1] = pick(0, 9) == 0 ? 0x04 : 0x44;
        // H-scroll modes 0, 2 and 3 only (mode 1 is refused), with bit 2 for two-cell vertical
        // scroll set at random.
        r[11] = static_cast<std::uint8_t>(choose<std::uint32_t>({0, 2, 3}) | (pick(0, 1) << 2));
        // Values that never set the interlace or shadow/highlight bits, covering both widths.
        r[12] = choose<std::uint8_t>({0x00, 0x01, 0x80, 0x81});
        constexpr std::uint8_t sizes[] = {0, 1, 3};
        // Plane size codes exclude 2, which the renderer refuses.
        r[16] = static_cast<std::uint8_t>(sizes[pick(0, 2)] | sizes[pick(0, 2)] << 4);
        if (pick(0, 3) == 0) r[17] = 0;
        if (pick(0, 3) == 0) r[18] = 0;
        if (pick(0, 5) == 0) r[17] = r[18] = 0;
        // The sprite entries are written after the random fill, so they override it; word() wraps
        // them at 64 KiB.
        const std::uint32_t table = std::uint32_t{r[5]} * 0x200;
        for (std::uint32_t i = 0; i < 80; ++i) {
            const std::uint32_t at = table + i * 8;
            // Most raw y values lie in 96-378, which is screen lines -32 to 250; one in ten may be
            // any 10-bit value.
            const std::uint32_t y = pick(0, 9) == 0 ? pick(0, 0x3FF) : pick(96, 128 + 250);
            const std::uint32_t x = pick(0, 9) == 0 ? pick(0, 0x1FF) : pick(64, 128 + 450);
            // Entries chain in order 0, 1, ..., 79 and back to 0 (which ends the chain). About one
            // link in 40 is random from 0 to 127, giving loops, jumps past entry 79 or early ends.
            std::uint32_t link = i + 1 < 80 ? i + 1 : 0;
            if (pick(0, 39) == 0) link = pick(0, 127);
            word(*s, at, y);
            // The high byte becomes the size byte (4 random bits), and the low byte is the link.
            word(*s, at + 2, (pick(0, 15) << 8) | link);
            word(*s, at + 4, pick(0, 0xFFFF));
            word(*s, at + 6, x);
        }
        return s;
    }

    // Both bounds are inclusive.
    std::uint32_t pick(std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(rng_);
    }

private:
    template <typename T>
    T choose(std::initializer_list<T> values) {
        return values.begin()[pick(0, static_cast<std::uint32_t>(values.size() - 1))];
    }

    // Big-endian store, wrapped at 64 KiB like the renderer's reads.
    static void word(MdVdpState& s, std::uint32_t address, std::uint32_t value) {
        s.vram[address & 0xFFFF] = static_cast<std::uint8_t>(value >> 8);
        s.vram[(address + 1) & 0xFFFF] = static_cast<std::uint8_t>(value);
    }

    std::mt19937 rng_;
};

// Every field as text, for failure messages.
std::string describe(const MdSemanticPixel& p) {
    return "color " + std::to_string(p.color) + " low " + std::to_string(p.low_color) + " layer " +
           std::to_string(static_cast<int>(p.layer)) + " priority " + std::to_string(p.priority) + " a " +
           std::to_string(p.plane_a_color) + "/" + std::to_string(p.plane_a_priority) + " b " +
           std::to_string(p.plane_b_color) + "/" + std::to_string(p.plane_b_priority) + " window " +
           std::to_string(p.window_color) + "/" + std::to_string(p.window_priority) + " in " +
           std::to_string(p.in_window);
}

// Renders the region both ways and compares every field of every record, or the refusal.
void expect_same_region(const MdVdpState& state, std::int32_t first_column, std::int32_t width, std::int32_t height,
                        const std::string& context) {
    std::string reference_error;
    std::string error;
    MdSemanticRegion reference;
    MdSemanticRegion region;
    try {
        reference = reference_render(state.view(), first_column, width, height);
    } catch (const std::exception& e) {
        reference_error = e.what();
    }
    try {
        region = tolmo::render_md_frame_semantic_region(state, first_column, width, height);
    } catch (const std::exception& e) {
        error = e.what();
    }
    // The error texts must match, including both empty when neither side throws.
    ASSERT_EQ(error, reference_error) << context;
    ASSERT_EQ(region.width, reference.width) << context;
    ASSERT_EQ(region.height, reference.height) << context;
    ASSERT_EQ(region.pixels.size(), reference.pixels.size()) << context;
    for (std::size_t i = 0; i < region.pixels.size(); ++i) {
        // FAIL returns on the first differing record, so one message covers the earliest mismatch.
        if (std::memcmp(&region.pixels[i], &reference.pixels[i], sizeof(MdSemanticPixel)) != 0) {
            FAIL() << context << ": column " << i % static_cast<std::size_t>(width) << " line "
                   << i / static_cast<std::size_t>(width) << ": " << describe(region.pixels[i]) << ", expected "
                   << describe(reference.pixels[i]);
        }
    }
}

// 120 states with first columns from -140 to 60, widths 1-480 and heights 0-240, so empty regions
// and wide margins are included.
TEST(MdVdpReference, RandomStatesRenderAsTheStraightforwardRenderer) {
    RandomVdp random(0x5EED0001);
    for (int n = 0; n < 120; ++n) {
        const std::unique_ptr<MdVdpState> state = random.state();
        const auto first_column = static_cast<std::int32_t>(random.pick(0, 200)) - 140;
        const auto width = static_cast<std::int32_t>(random.pick(1, 480));
        const auto height = static_cast<std::int32_t>(random.pick(0, 240));
        expect_same_region(*state, first_column, width, height, "state " + std::to_string(n));
    }
}

// Region shapes around the compose loop's groups of 16 columns and the end of the records, and the
// shapes the compositor asks for, each on a few random states.
TEST(MdVdpReference, RegionShapesRenderAsTheStraightforwardRenderer) {
    struct Shape {
        std::int32_t first_column;
        std::int32_t width;
        std::int32_t height;
    };
    // Widths around 16 test partial and full groups. The large shapes cover the 4:3 screen, the
    // widescreen crop with 54-pixel margins, and far margins beyond the plane.
    constexpr Shape shapes[] = {{0, 1, 1},       {-3, 15, 1},     {5, 16, 1},       {-9, 17, 1},   {0, 16, 2},
                                {-20, 33, 3},    {0, 48, 5},      {-200, 190, 9},   {300, 100, 8}, {0, 320, 224},
                                {-54, 428, 224}, {-32, 320, 224}, {-1000, 1300, 17}};
    RandomVdp random(0x5EED0002);
    for (int n = 0; n < 3; ++n) {
        const std::unique_ptr<MdVdpState> state = random.state();
        // The display is forced on so that every shape reaches composition.
        state->registers[1] = 0x44;
        for (const Shape& shape : shapes) {
            expect_same_region(*state, shape.first_column, shape.width, shape.height,
                               "state " + std::to_string(n) + " at " + std::to_string(shape.first_column) + " " +
                                   std::to_string(shape.width) + "x" + std::to_string(shape.height));
        }
    }
}

}  // namespace
