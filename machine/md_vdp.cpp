#include "machine/md_vdp.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include <immintrin.h>

#include "base/byte_order.hpp"

namespace tolmo {
namespace {

constexpr std::size_t vram_bytes = 0x10000;
constexpr std::size_t vsram_words = 40;
constexpr std::size_t register_count = 24;
constexpr int sprite_table_entries = 80;

// Every access below reduces its address modulo the VRAM size, so a short span would be read past its
// end; such a view is refused before anything is read.
void check_view(const MdVdpStateView& view) {
    if (view.vram.size() < vram_bytes || view.vsram.size() < vsram_words || view.registers.size() < register_count) {
        throw std::invalid_argument("MD VDP state view is smaller than the VDP memories");
    }
}

void check_registers(const MdVdpStateView& view) {
    if (view.registers.size() < register_count) {
        throw std::invalid_argument("MD VDP state view is smaller than the VDP memories");
    }
}

std::int32_t frame_width_of(std::uint8_t mode4) {
    return (mode4 & 0x81) != 0 ? 320 : 256;
}

std::uint32_t plane_cells(std::uint32_t code) {
    switch (code) {
    case 0: return 32;
    case 1: return 64;
    case 3: return 128;
    default: throw std::runtime_error("invalid plane size register");
    }
}

class Vram {
public:
    explicit Vram(const std::uint8_t* bytes) : bytes_(bytes) {}

    std::uint8_t byte(std::uint32_t address) const { return bytes_[address & 0xFFFF]; }
    // Each of the two bytes wraps at the end of VRAM on its own.
    std::uint16_t word(std::uint32_t address) const {
        const std::uint8_t pair[2] = {byte(address), byte(address + 1)};
        return load_be16(pair);
    }
    // The word at an even address (name tables are word-aligned), with one load.
    std::uint16_t even_word(std::uint32_t address) const { return load_be16(bytes_ + (address & 0xFFFE)); }
    // The four bytes of the pattern row of `tile` (0-2047) and `pixel_row` (0-7) in memory order, the
    // leftmost pixel in the top nibble of the first byte. Such a row never crosses the end of VRAM.
    std::uint32_t pattern_row(std::uint32_t tile, std::uint32_t pixel_row) const {
        std::uint32_t raw;
        std::memcpy(&raw, bytes_ + tile * 32 + pixel_row * 4, sizeof raw);
        return raw;
    }

private:
    const std::uint8_t* bytes_;
};

// Eight pixels of a line as eight bytes, the leftmost in the lowest byte.
using Pixels8 = std::uint64_t;
constexpr Pixels8 every_byte = 0x0101010101010101ull;

// The eight 4-bit values of a pattern row as shown, left to right (mirrored when flip_x is set).
Pixels8 spread_row(std::uint32_t raw, bool flip_x) {
    if (flip_x) raw = __builtin_bswap32(raw);
    std::uint64_t x = raw;
    x = (x | x << 16) & 0x0000FFFF0000FFFFull;
    x = (x | x << 8) & 0x00FF00FF00FF00FFull;
    const std::uint64_t high = (x >> 4) & 0x000F000F000F000Full;
    const std::uint64_t low = x & 0x000F000F000F000Full;
    return flip_x ? (low | high << 8) : (high | low << 8);
}

// 1 in every byte whose value (0-15) is not 0.
Pixels8 opaque_bytes(Pixels8 values) {
    return ((values + 0x7F * every_byte) & (0x80 * every_byte)) >> 7;
}

// Colour indices of a pattern row: palette + value where opaque, 0 where transparent. The palette is a
// multiple of 16 no greater than 48, so the sum never carries into the next byte.
Pixels8 row_colors(std::uint32_t raw, bool flip_x, std::uint8_t palette) {
    const Pixels8 values = spread_row(raw, flip_x);
    return values | opaque_bytes(values) * palette;
}

Pixels8 load8(const std::uint8_t* at) {
    Pixels8 v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

void store8(std::uint8_t* at, Pixels8 v) {
    std::memcpy(at, &v, sizeof v);
}

// A line buffer indexed by region column, with room on both sides: eight bytes before column 0 for
// the part of a sprite cell left of the region, and after the last column for whole 8-byte stores
// and the compose loop's whole vectors.
constexpr std::size_t line_margin = 8;
constexpr std::size_t compose_step = 16;

class LineBuffer {
public:
    explicit LineBuffer(std::size_t width) : bytes_(line_margin + width + line_margin + compose_step) {}
    std::uint8_t* data() { return bytes_.data() + line_margin; }

private:
    std::vector<std::uint8_t> bytes_;
};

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
        if (sprite.y + 8 * sprite.cells_high > 0 && sprite.y < height) sprites.push_back(sprite);
        if (link == 0 || visits >= sprite_table_entries || visited[link]) break;
        entry = link;
    }
    return sprites;
}

// For every line, the sprites that cross it in chain order: built once per frame so that a line
// visits only its own sprites.
class SpriteLines {
public:
    SpriteLines(const std::vector<Sprite>& sprites, std::int32_t height)
        : first_(static_cast<std::size_t>(height) + 1, 0) {
        for (const Sprite& s : sprites) {
            for (std::int32_t y = top(s); y < bottom(s, height); ++y) ++first_[static_cast<std::size_t>(y) + 1];
        }
        for (std::size_t y = 1; y < first_.size(); ++y) first_[y] += first_[y - 1];
        entries_.resize(first_.back());
        std::vector<std::uint32_t> next(first_.begin(), first_.end() - 1);
        for (std::size_t k = 0; k < sprites.size(); ++k) {
            for (std::int32_t y = top(sprites[k]); y < bottom(sprites[k], height); ++y) {
                entries_[next[static_cast<std::size_t>(y)]++] = static_cast<std::uint8_t>(k);
            }
        }
    }

    const std::uint8_t* begin(std::int32_t y) const { return entries_.data() + first_[static_cast<std::size_t>(y)]; }
    const std::uint8_t* end(std::int32_t y) const { return entries_.data() + first_[static_cast<std::size_t>(y) + 1]; }

private:
    static std::int32_t top(const Sprite& s) { return std::max(s.y, 0); }
    static std::int32_t bottom(const Sprite& s, std::int32_t height) {
        return std::min(s.y + 8 * s.cells_high, height);
    }

    std::vector<std::uint32_t> first_;
    std::vector<std::uint8_t> entries_;  // indices into the frame's sprite list (at most 80 entries)
};

// The sprite pixels of one line, indexed by region column; the first sprite in chain order with an
// opaque pixel owns it. The line's sprites are drawn last to first, each opaque pixel replacing what
// is there, which leaves the same owner.
void fill_sprite_line(const Vram& vram, const std::vector<Sprite>& sprites, const SpriteLines& lines, std::int32_t y,
                      std::int64_t first_column, std::int64_t width, std::uint8_t* color, std::uint8_t* priority) {
    std::memset(color, 0, static_cast<std::size_t>(width));
    std::memset(priority, 0, static_cast<std::size_t>(width));
    for (const std::uint8_t* k = lines.end(y); k != lines.begin(y);) {
        const Sprite& sprite = sprites[*--k];
        const std::int32_t lines_high = 8 * sprite.cells_high;
        std::int32_t row = y - sprite.y;
        if ((sprite.attributes & 0x1000) != 0) row = lines_high - 1 - row;
        const std::uint32_t cell_row = static_cast<std::uint32_t>(row / 8);
        const std::uint32_t pixel_row = static_cast<std::uint32_t>(row % 8);
        const bool flip_x = (sprite.attributes & 0x0800) != 0;
        const auto palette = static_cast<std::uint8_t>(((sprite.attributes >> 13) & 3) * 16);
        const Pixels8 high = (sprite.attributes & 0x8000) != 0 ? every_byte : 0;
        const std::int64_t left = std::int64_t{sprite.x} - first_column;
        for (std::int32_t i = 0; i < sprite.cells_wide; ++i) {
            const std::int64_t cell_left = left + 8 * i;
            if (cell_left + 8 <= 0 || cell_left >= width) continue;
            const std::int32_t cell_column = flip_x ? sprite.cells_wide - 1 - i : i;
            const std::uint32_t tile = ((sprite.attributes & 0x7FFu) + cell_row +
                                        static_cast<std::uint32_t>(cell_column * sprite.cells_high)) &
                                       0x7FF;
            const std::uint32_t raw = vram.pattern_row(tile, pixel_row);
            if (raw == 0) continue;
            const Pixels8 values = spread_row(raw, flip_x);
            const Pixels8 opaque = opaque_bytes(values);
            const Pixels8 keep = ~(opaque * 0xFF);
            // Columns left or right of the region land in the line's margins.
            std::uint8_t* c = color + cell_left;
            std::uint8_t* p = priority + cell_left;
            store8(c, (load8(c) & keep) | values | opaque * palette);
            store8(p, (load8(p) & keep) | (opaque & high));
        }
    }
}

// One line of a scrolled plane into colour and priority arrays, a run of pixels per name-table entry
// and pattern row. Whole-screen vertical scroll passes one value; two-cell scroll passes the plane's
// VSRAM words (stride 2) and ends runs at the edges of the two-cell columns. Each run stores eight
// bytes at its start; the part past the run is overwritten by the next run or lies in the margin.
struct PlaneGeometry {
    std::uint32_t base;
    std::uint32_t cells_wide;
    std::uint32_t column_mask;
    std::uint32_t row_mask;
};

void fill_plane_line(const Vram& vram, const PlaneGeometry& plane, std::uint32_t y, std::int64_t scroll,
                     const std::uint16_t* vscroll, bool two_cell, std::int64_t last_pair, std::int64_t first_column,
                     std::size_t width, std::uint8_t* color, std::uint8_t* priority) {
    if (!two_cell) {
        // One plane row for the whole line: whole cells from the one holding the first column, each
        // stored at its place (the part of the first cell left of the region lands in the margin).
        const std::uint32_t row = (y + vscroll[0]) & plane.row_mask;
        const std::uint32_t row_base = plane.base + (row >> 3) * plane.cells_wide * 2;
        const auto column = static_cast<std::uint32_t>((first_column - scroll) & plane.column_mask);
        std::uint32_t cell = column >> 3;
        const std::uint32_t last_cell = plane.cells_wide - 1;
        for (std::ptrdiff_t at = -static_cast<std::ptrdiff_t>(column & 7); at < static_cast<std::ptrdiff_t>(width);
             at += 8, cell = (cell + 1) & last_cell) {
            const std::uint16_t entry = vram.even_word(row_base + cell * 2);
            const std::uint32_t pattern_row = (entry & 0x1000) != 0 ? 7 - (row & 7) : row & 7;
            store8(color + at, row_colors(vram.pattern_row(entry & 0x7FFu, pattern_row), (entry & 0x0800) != 0,
                                          static_cast<std::uint8_t>(((entry >> 13) & 3) * 16)));
            store8(priority + at, (entry & 0x8000) != 0 ? every_byte : 0);
        }
        return;
    }
    std::size_t i = 0;
    while (i < width) {
        const std::int64_t x = first_column + static_cast<std::int64_t>(i);
        std::size_t run_end = width;
        std::uint32_t v = vscroll[0];
        if (two_cell) {
            const std::int64_t k = x > 0 ? std::min(x / 16, last_pair) : 0;
            v = vscroll[2 * k];
            if (k < last_pair) {
                run_end = std::min(run_end, static_cast<std::size_t>(16 * (k + 1) - first_column));
            }
        }
        const auto column = static_cast<std::uint32_t>((x - scroll) & plane.column_mask);
        const std::uint32_t row = (y + v) & plane.row_mask;
        const std::size_t run = std::min<std::size_t>(8 - (column & 7), run_end - i);
        const std::uint16_t entry = vram.word(plane.base + ((row >> 3) * plane.cells_wide + (column >> 3)) * 2);
        const std::uint32_t pattern_row = (entry & 0x1000) != 0 ? 7 - (row & 7) : row & 7;
        const Pixels8 pixels = row_colors(vram.pattern_row(entry & 0x7FFu, pattern_row), (entry & 0x0800) != 0,
                                          static_cast<std::uint8_t>(((entry >> 13) & 3) * 16));
        store8(color + i, pixels >> (8 * (column & 7)));
        store8(priority + i, (entry & 0x8000) != 0 ? every_byte : 0);
        i += run;
    }
}

// Where the window lies and what it shows. Its edges (column 0, the split, the display width) are all
// multiples of 8, so coverage and the name-table entry are constant over each 8-pixel cell.
struct WindowGeometry {
    bool enabled;
    bool right;               // register 17 bit 7
    bool down;                // register 18 bit 7
    std::int64_t split_cell;  // 2 * register 17 bits 0-4
    std::int32_t split_row;   // register 18 bits 0-4
    std::int64_t display_width;
    std::uint32_t base;
    std::uint32_t row_cells;
};

// Writes every column of the line, zero outside the window.
void fill_window_line(const Vram& vram, const WindowGeometry& window, std::int32_t y, std::int64_t first_column,
                      std::size_t width, std::uint8_t* covered, std::uint8_t* color, std::uint8_t* priority) {
    if (!window.enabled) {
        std::memset(covered, 0, width);
        std::memset(color, 0, width);
        std::memset(priority, 0, width);
        return;
    }
    const bool window_line = (y / 8 < window.split_row) != window.down;
    const std::int64_t last_cell = window.display_width / 8 - 1;
    std::size_t i = 0;
    while (i < width) {
        const std::int64_t x = first_column + static_cast<std::int64_t>(i);
        const std::size_t run = std::min<std::size_t>(8 - static_cast<std::size_t>(x & 7), width - i);
        bool inside;
        if (x < 0) {
            inside = window.right ? window_line : true;
        } else if (x < window.display_width) {
            inside = window_line || ((x / 8 < window.split_cell) != window.right);
        } else {
            inside = window_line || (window.right && x / 8 >= window.split_cell);
        }
        Pixels8 pixels = 0;
        Pixels8 high = 0;
        if (inside) {
            const std::int64_t cell = x < 0 ? 0 : std::min(x / 8, last_cell);
            const std::uint16_t entry = vram.word(
                window.base +
                (static_cast<std::uint32_t>(y / 8) * window.row_cells + static_cast<std::uint32_t>(cell)) * 2);
            const std::uint32_t row = (entry & 0x1000) != 0 ? 7 - (y & 7) : y & 7;
            pixels = row_colors(vram.pattern_row(entry & 0x7FFu, row), (entry & 0x0800) != 0,
                                static_cast<std::uint8_t>(((entry >> 13) & 3) * 16)) >>
                     (8 * (x & 7));
            high = (entry & 0x8000) != 0 ? every_byte : 0;
        }
        store8(covered + i, inside ? every_byte : 0);
        store8(color + i, pixels);
        store8(priority + i, high);
        i += run;
    }
}

// The per-layer values of one line, each indexed by region column.
struct LayerLine {
    const std::uint8_t* sprite_color;
    const std::uint8_t* sprite_priority;
    const std::uint8_t* a_color;
    const std::uint8_t* a_priority;
    const std::uint8_t* b_color;
    const std::uint8_t* b_priority;
    const std::uint8_t* w_covered;
    const std::uint8_t* w_color;
    const std::uint8_t* w_priority;
};

static_assert(offsetof(MdSemanticPixel, color) == 0 && offsetof(MdSemanticPixel, low_color) == 1 &&
              offsetof(MdSemanticPixel, layer) == 2 && offsetof(MdSemanticPixel, priority) == 3 &&
              offsetof(MdSemanticPixel, plane_a_color) == 4 && offsetof(MdSemanticPixel, plane_a_priority) == 5 &&
              offsetof(MdSemanticPixel, plane_b_color) == 6 && offsetof(MdSemanticPixel, plane_b_priority) == 7 &&
              offsetof(MdSemanticPixel, window_color) == 8 && offsetof(MdSemanticPixel, window_priority) == 9 &&
              offsetof(MdSemanticPixel, in_window) == 10);
constexpr std::size_t record_bytes = sizeof(MdSemanticPixel);
// compose16 writes this many bytes past its last record.
constexpr std::size_t compose_overrun = 16 - record_bytes;

// Composes the 16 columns from `i` on into 16 records at `out`, and writes `compose_overrun` bytes past
// them. Candidates in the order sprite, plane A or window, plane B: the shown pixel is the first
// opaque high-priority one, else the first opaque low-priority one, else the backdrop; the low colour
// is the latter choice alone.
void compose16(const LayerLine& line, std::size_t i, __m128i backdrop, std::uint8_t* out) {
    const auto load = [i](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)); };
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    const __m128i s = load(line.sprite_color);
    const __m128i sp = load(line.sprite_priority);
    const __m128i a = load(line.a_color);
    const __m128i ap = load(line.a_priority);
    const __m128i b = load(line.b_color);
    const __m128i bp = load(line.b_priority);
    const __m128i w = load(line.w_color);
    const __m128i wp = load(line.w_priority);
    const __m128i in_window = _mm_cmpgt_epi8(load(line.w_covered), zero);

    const __m128i f = _mm_blendv_epi8(a, w, in_window);
    const __m128i fp = _mm_blendv_epi8(ap, wp, in_window);
    const __m128i f_layer = _mm_blendv_epi8(_mm_set1_epi8(static_cast<char>(MdLayer::plane_a)),
                                            _mm_set1_epi8(static_cast<char>(MdLayer::window)), in_window);
    const __m128i b_layer = _mm_set1_epi8(static_cast<char>(MdLayer::plane_b));
    const __m128i s_layer = _mm_set1_epi8(static_cast<char>(MdLayer::sprite));
    // Per candidate, the columns where it is opaque with and without priority.
    const auto split = [zero](__m128i color, __m128i prio, __m128i& high, __m128i& low) {
        const __m128i transparent = _mm_cmpeq_epi8(color, zero);
        const __m128i prioritised = _mm_cmpgt_epi8(prio, zero);
        high = _mm_andnot_si128(transparent, prioritised);
        low = _mm_andnot_si128(_mm_or_si128(transparent, prioritised), _mm_set1_epi8(-1));
    };
    __m128i s_high, s_low, f_high, f_low, b_high, b_low;
    split(s, sp, s_high, s_low);
    split(f, fp, f_high, f_low);
    split(b, bp, b_high, b_low);

    __m128i low = _mm_blendv_epi8(backdrop, b, b_low);
    __m128i low_layer = _mm_and_si128(b_low, b_layer);
    low = _mm_blendv_epi8(low, f, f_low);
    low_layer = _mm_blendv_epi8(low_layer, f_layer, f_low);
    low = _mm_blendv_epi8(low, s, s_low);
    low_layer = _mm_blendv_epi8(low_layer, s_layer, s_low);
    __m128i shown = _mm_blendv_epi8(low, b, b_high);
    __m128i layer = _mm_blendv_epi8(low_layer, b_layer, b_high);
    shown = _mm_blendv_epi8(shown, f, f_high);
    layer = _mm_blendv_epi8(layer, f_layer, f_high);
    shown = _mm_blendv_epi8(shown, s, s_high);
    layer = _mm_blendv_epi8(layer, s_layer, s_high);
    const __m128i prio = _mm_and_si128(_mm_or_si128(_mm_or_si128(s_high, f_high), b_high), one);
    const __m128i window_flag = _mm_and_si128(in_window, one);

    // Fields to records: bytes 0-7 of a record from the first eight fields, bytes 8-10 from the last
    // three, then one 16-byte store per record in column order, each overwriting the previous one's
    // excess.
    const __m128i p01[2] = {_mm_unpacklo_epi8(shown, low), _mm_unpackhi_epi8(shown, low)};
    const __m128i p23[2] = {_mm_unpacklo_epi8(layer, prio), _mm_unpackhi_epi8(layer, prio)};
    const __m128i p45[2] = {_mm_unpacklo_epi8(a, ap), _mm_unpackhi_epi8(a, ap)};
    const __m128i p67[2] = {_mm_unpacklo_epi8(b, bp), _mm_unpackhi_epi8(b, bp)};
    const __m128i p89[2] = {_mm_unpacklo_epi8(w, wp), _mm_unpackhi_epi8(w, wp)};
    const __m128i p10[2] = {_mm_unpacklo_epi8(window_flag, zero), _mm_unpackhi_epi8(window_flag, zero)};
    for (int k = 0; k < 4; ++k) {
        const int h = k / 2;
        const auto quads = [k](__m128i lo, __m128i hi) {
            return k % 2 == 0 ? _mm_unpacklo_epi16(lo, hi) : _mm_unpackhi_epi16(lo, hi);
        };
        const __m128i q03 = quads(p01[h], p23[h]);
        const __m128i q47 = quads(p45[h], p67[h]);
        const __m128i tail = quads(p89[h], p10[h]);
        const __m128i r0 = _mm_unpacklo_epi32(q03, q47);
        const __m128i r1 = _mm_unpackhi_epi32(q03, q47);
        std::uint8_t* at = out + 4 * static_cast<std::size_t>(k) * record_bytes;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_unpacklo_epi64(r0, tail));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + record_bytes),
                         _mm_unpackhi_epi64(r0, _mm_slli_si128(tail, 4)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 2 * record_bytes),
                         _mm_unpacklo_epi64(r1, _mm_srli_si128(tail, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 3 * record_bytes),
                         _mm_unpackhi_epi64(r1, _mm_srli_si128(tail, 4)));
    }
}

}  // namespace

MdSemanticRegion render_md_frame_semantic_region(MdVdpStateView view, std::int32_t first_column, std::int32_t width,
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
    if ((reg[1] & 0x40) == 0) return region;

    const std::uint32_t plane_width = plane_cells(reg[16] & 3);
    const std::uint32_t plane_height = plane_cells((reg[16] >> 4) & 3);
    const Vram vram(view.vram.data());
    const std::vector<Sprite> sprites = build_sprite_list(vram, std::uint32_t{reg[5]} * 0x200, height);
    if (height == 0) return region;
    const std::uint32_t hscroll_mode = reg[11] & 3;
    if (hscroll_mode == 1) throw std::runtime_error("prohibited h-scroll mode 1");

    const std::int32_t display_width = frame_width_of(reg[12]);
    const bool wide = display_width == 320;
    const std::uint32_t plane_a_base = std::uint32_t{reg[2] & 0x38u} * 0x400;
    const std::uint32_t plane_b_base = std::uint32_t{reg[4] & 7u} * 0x2000;
    const std::uint32_t window_base = std::uint32_t{reg[3] & (wide ? 0x3Cu : 0x3Eu)} * 0x400;
    const std::uint32_t window_row_cells = wide ? 64 : 32;
    const std::uint32_t hscroll_base = std::uint32_t{reg[13] & 0x3Fu} * 0x400;
    const bool two_cell_vscroll = (reg[11] & 4) != 0;
    const std::uint32_t column_mask = plane_width * 8 - 1;
    const std::uint32_t row_mask = plane_height * 8 - 1;
    const std::uint8_t backdrop = reg[7] & 0x3F;
    const std::int64_t last_vscroll_column = display_width / 16 - 1;

    const auto line_width = static_cast<std::size_t>(width);
    const SpriteLines sprite_lines(sprites, height);
    LineBuffer s_color(line_width), s_priority(line_width);
    LineBuffer a_color(line_width), a_priority(line_width);
    LineBuffer b_color(line_width), b_priority(line_width);
    LineBuffer w_covered(line_width), w_color(line_width), w_priority(line_width);
    const LayerLine layers{s_color.data(),    s_priority.data(), a_color.data(), a_priority.data(), b_color.data(),
                           b_priority.data(), w_covered.data(),  w_color.data(), w_priority.data()};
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
    for (std::size_t k = 0; k < vsram_words; ++k) vscroll[k] = view.vsram[k] & 0x3FF;
    const __m128i backdrop_vector = _mm_set1_epi8(static_cast<char>(backdrop));
    auto* out = reinterpret_cast<std::uint8_t*>(region.pixels.data());
    std::uint8_t* const out_end = out + region.pixels.size() * record_bytes;

    for (std::int32_t y = 0; y < height; ++y) {
        fill_sprite_line(vram, sprites, sprite_lines, y, first_column, width, s_color.data(), s_priority.data());
        std::uint32_t hscroll_entry = hscroll_base;
        if (hscroll_mode == 2) hscroll_entry += static_cast<std::uint32_t>(y & ~7) * 4;
        if (hscroll_mode == 3) hscroll_entry += static_cast<std::uint32_t>(y) * 4;
        const std::int64_t scroll_a = vram.word(hscroll_entry) & 0x3FF;
        const std::int64_t scroll_b = vram.word(hscroll_entry + 2) & 0x3FF;
        fill_plane_line(vram, geometry_a, static_cast<std::uint32_t>(y), scroll_a, vscroll.data(), two_cell_vscroll,
                        last_vscroll_column, first_column, line_width, a_color.data(), a_priority.data());
        fill_plane_line(vram, geometry_b, static_cast<std::uint32_t>(y), scroll_b, vscroll.data() + 1, two_cell_vscroll,
                        last_vscroll_column, first_column, line_width, b_color.data(), b_priority.data());
        fill_window_line(vram, geometry_w, y, first_column, line_width, w_covered.data(), w_color.data(),
                         w_priority.data());

        // Whole groups of 16 go straight to the records while the bytes stored past them stay inside
        // the region; the rest goes through a scratch row.
        std::size_t i = 0;
        for (; i + compose_step <= line_width && out + compose_step * record_bytes + compose_overrun <= out_end;
             i += compose_step, out += compose_step * record_bytes) {
            compose16(layers, i, backdrop_vector, out);
        }
        if (i < line_width) {
            std::uint8_t scratch[compose_step * record_bytes + compose_overrun];
            for (; i < line_width; i += compose_step) {
                compose16(layers, i, backdrop_vector, scratch);
                const std::size_t n = std::min(compose_step, line_width - i) * record_bytes;
                std::memcpy(out, scratch, n);
                out += n;
            }
        }
    }
    return region;
}

MdSemanticRegion render_md_frame_semantic_region(const MdVdpState& state, std::int32_t first_column, std::int32_t width,
                                                 std::int32_t height) {
    return render_md_frame_semantic_region(state.view(), first_column, width, height);
}

std::int32_t md_frame_width(MdVdpStateView view) {
    check_registers(view);
    return frame_width_of(view.registers[12]);
}

std::int32_t md_frame_width(const MdVdpState& state) {
    return frame_width_of(state.registers[12]);
}

MdRgb md_cram_rgb(std::uint16_t color) noexcept {
    const auto scale = [](unsigned v) { return static_cast<std::uint8_t>(v * 255 / 7); };
    return {scale((color >> 1) & 7), scale((color >> 5) & 7), scale((color >> 9) & 7)};
}

}  // namespace tolmo
