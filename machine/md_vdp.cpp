#include "machine/md_vdp.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace tolmo {
namespace {

constexpr std::size_t vram_bytes = 0x10000;
constexpr std::size_t vsram_words = 40;
constexpr std::size_t register_count = 24;
constexpr int sprite_table_entries = 80;

// Every access below reduces its address modulo the VRAM size, so a short span would be read past its
// end; such a view is refused before anything is read.
void check_view(const MdVdpStateView& view) {
    if (view.vram.size() < vram_bytes || view.vsram.size() < vsram_words ||
        view.registers.size() < register_count) {
        throw std::invalid_argument("MD VDP state view is smaller than the VDP memories");
    }
}

void check_registers(const MdVdpStateView& view) {
    if (view.registers.size() < register_count) {
        throw std::invalid_argument("MD VDP state view is smaller than the VDP memories");
    }
}

std::int32_t frame_width_of(std::uint8_t mode4) { return (mode4 & 0x81) != 0 ? 320 : 256; }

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
    std::uint16_t word(std::uint32_t address) const {
        return static_cast<std::uint16_t>((byte(address) << 8) | byte(address + 1));
    }
    // The four bytes of one pattern row, leftmost pixel in the top nibble.
    std::uint32_t row(std::uint32_t address) const {
        return (std::uint32_t{byte(address)} << 24) | (std::uint32_t{byte(address + 1)} << 16) |
               (std::uint32_t{byte(address + 2)} << 8) | std::uint32_t{byte(address + 3)};
    }

private:
    const std::uint8_t* bytes_;
};

struct CellPixel {
    std::uint8_t color = 0;      // 0 when transparent
    std::uint8_t priority = 0;   // the cell's priority bit, also for a transparent pixel
};

// One tiled layer's reader. Neighbouring pixels mostly share a name-table entry and a pattern row, so
// both are fetched again only when the address changes.
class CellReader {
public:
    explicit CellReader(const Vram& vram) : vram_(vram) {}

    CellPixel sample(std::uint32_t entry_address, std::uint32_t row_in_cell, std::uint32_t column_in_cell) {
        entry_address &= 0xFFFF;
        if (entry_address != entry_address_) {
            entry_address_ = entry_address;
            entry_ = vram_.word(entry_address);
        }
        const std::uint32_t tile = entry_ & 0x7FF;
        const std::uint32_t row = (entry_ & 0x1000) != 0 ? 7 - row_in_cell : row_in_cell;
        const std::uint32_t row_address = tile * 32 + row * 4;
        if (row_address != row_address_) {
            row_address_ = row_address;
            row_bits_ = vram_.row(row_address);
        }
        const std::uint32_t column = (entry_ & 0x0800) != 0 ? 7 - column_in_cell : column_in_cell;
        const std::uint32_t value = (row_bits_ >> (28 - 4 * column)) & 0xF;
        CellPixel pixel;
        pixel.priority = (entry_ & 0x8000) != 0 ? 1 : 0;
        if (value != 0) pixel.color = static_cast<std::uint8_t>(((entry_ >> 13) & 3) * 16 + value);
        return pixel;
    }

private:
    const Vram& vram_;
    std::uint32_t entry_address_ = 0xFFFFFFFF;
    std::uint16_t entry_ = 0;
    std::uint32_t row_address_ = 0xFFFFFFFF;
    std::uint32_t row_bits_ = 0;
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

// The sprite pixels of one line, indexed by region column; the first sprite in chain order with an
// opaque pixel owns it.
struct SpriteLine {
    std::vector<std::uint8_t> color;
    std::vector<std::uint8_t> priority;
    std::vector<std::uint8_t> covered;

    explicit SpriteLine(std::size_t width) : color(width), priority(width), covered(width) {}

    void fill(const Vram& vram, const std::vector<Sprite>& sprites, std::int32_t y, std::int64_t first_column) {
        std::fill(color.begin(), color.end(), 0);
        std::fill(priority.begin(), priority.end(), 0);
        std::fill(covered.begin(), covered.end(), 0);
        const auto width = static_cast<std::int64_t>(color.size());
        for (const Sprite& sprite : sprites) {
            const std::int32_t lines = 8 * sprite.cells_high;
            if (y < sprite.y || y >= sprite.y + lines) continue;
            std::int32_t row = y - sprite.y;
            if ((sprite.attributes & 0x1000) != 0) row = lines - 1 - row;
            const std::uint32_t cell_row = static_cast<std::uint32_t>(row / 8);
            const std::uint32_t pixel_row = static_cast<std::uint32_t>(row % 8);
            const bool flip_x = (sprite.attributes & 0x0800) != 0;
            const std::uint8_t palette = static_cast<std::uint8_t>(((sprite.attributes >> 13) & 3) * 16);
            const std::uint8_t high = (sprite.attributes & 0x8000) != 0 ? 1 : 0;
            const std::int64_t left = std::int64_t{sprite.x} - first_column;
            for (std::int32_t i = 0; i < sprite.cells_wide; ++i) {
                const std::int64_t cell_left = left + 8 * i;
                if (cell_left + 8 <= 0 || cell_left >= width) continue;
                const std::int32_t cell_column = flip_x ? sprite.cells_wide - 1 - i : i;
                const std::uint32_t tile = ((sprite.attributes & 0x7FFu) + cell_row +
                                            static_cast<std::uint32_t>(cell_column * sprite.cells_high)) & 0x7FF;
                const std::uint32_t bits = vram.row(tile * 32 + pixel_row * 4);
                for (std::int32_t p = 0; p < 8; ++p) {
                    const std::int64_t index = cell_left + p;
                    if (index < 0 || index >= width) continue;
                    const std::int32_t column = flip_x ? 7 - p : p;
                    const std::uint32_t value = (bits >> (28 - 4 * column)) & 0xF;
                    const auto at = static_cast<std::size_t>(index);
                    if (value == 0 || covered[at] != 0) continue;
                    color[at] = static_cast<std::uint8_t>(palette + value);
                    priority[at] = high;
                    covered[at] = 1;
                }
            }
        }
    }
};

}  // namespace

MdSemanticRegion render_md_frame_semantic_region(MdVdpStateView view, std::int32_t first_column,
                                                 std::int32_t width, std::int32_t height) {
    check_view(view);
    const std::uint8_t* reg = view.registers.data();
    if ((reg[12] & 0x06) != 0) throw std::runtime_error("interlace mode not validated");
    if ((reg[12] & 0x08) != 0) throw std::runtime_error("shadow/highlight not validated");
    if (width <= 0) throw std::runtime_error("MD semantic region width must be positive");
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
    const std::int64_t window_last_cell = display_width / 8 - 1;
    const std::uint32_t hscroll_base = std::uint32_t{reg[13] & 0x3Fu} * 0x400;
    const bool two_cell_vscroll = (reg[11] & 4) != 0;
    const std::uint32_t column_mask = plane_width * 8 - 1;
    const std::uint32_t row_mask = plane_height * 8 - 1;
    const std::uint8_t backdrop = reg[7] & 0x3F;
    const std::int64_t last_vscroll_column = display_width / 16 - 1;

    const bool window_enabled = reg[17] != 0 || reg[18] != 0;
    const bool window_right = (reg[17] & 0x80) != 0;
    const bool window_down = (reg[18] & 0x80) != 0;
    const std::int64_t window_split_cell = 2 * std::int64_t{reg[17] & 0x1F};
    const std::int32_t window_split_row = reg[18] & 0x1F;

    CellReader plane_a(vram);
    CellReader plane_b(vram);
    CellReader window(vram);
    SpriteLine sprite_line(static_cast<std::size_t>(width));
    MdSemanticPixel* out = region.pixels.data();

    for (std::int32_t y = 0; y < height; ++y) {
        sprite_line.fill(vram, sprites, y, first_column);

        std::uint32_t hscroll_entry = hscroll_base;
        if (hscroll_mode == 2) hscroll_entry += static_cast<std::uint32_t>(y & ~7) * 4;
        if (hscroll_mode == 3) hscroll_entry += static_cast<std::uint32_t>(y) * 4;
        const std::int64_t scroll_a = vram.word(hscroll_entry) & 0x3FF;
        const std::int64_t scroll_b = vram.word(hscroll_entry + 2) & 0x3FF;
        std::uint32_t vscroll_a = view.vsram[0] & 0x3FF;
        std::uint32_t vscroll_b = view.vsram[1] & 0x3FF;

        const bool window_line = window_enabled && ((y / 8 < window_split_row) != window_down);
        const auto window_cell_row = static_cast<std::uint32_t>(y / 8);
        const auto row_in_window_cell = static_cast<std::uint32_t>(y & 7);

        for (std::int32_t i = 0; i < width; ++i, ++out) {
            const std::int64_t x = std::int64_t{first_column} + i;
            if (two_cell_vscroll) {
                const std::int64_t k = x > 0 ? std::min(x / 16, last_vscroll_column) : 0;
                vscroll_a = view.vsram[static_cast<std::size_t>(2 * k)];
                vscroll_b = view.vsram[static_cast<std::size_t>(2 * k + 1)];
            }

            const auto b_column = static_cast<std::uint32_t>((x - scroll_b) & column_mask);
            const std::uint32_t b_row = (static_cast<std::uint32_t>(y) + vscroll_b) & row_mask;
            const CellPixel b = plane_b.sample(plane_b_base + ((b_row / 8) * plane_width + b_column / 8) * 2,
                                               b_row & 7, b_column & 7);
            const auto a_column = static_cast<std::uint32_t>((x - scroll_a) & column_mask);
            const std::uint32_t a_row = (static_cast<std::uint32_t>(y) + vscroll_a) & row_mask;
            const CellPixel a = plane_a.sample(plane_a_base + ((a_row / 8) * plane_width + a_column / 8) * 2,
                                               a_row & 7, a_column & 7);

            bool in_window = false;
            if (window_enabled) {
                if (x < 0) {
                    in_window = window_right ? window_line : true;
                } else if (x < display_width) {
                    in_window = window_line || ((x / 8 < window_split_cell) != window_right);
                } else {
                    in_window = window_line || (window_right && x / 8 >= window_split_cell);
                }
            }
            CellPixel w;
            if (in_window) {
                const std::int64_t cell = x < 0 ? 0 : std::min(x / 8, window_last_cell);
                w = window.sample(window_base + (window_cell_row * window_row_cells + static_cast<std::uint32_t>(cell)) * 2,
                                  row_in_window_cell, static_cast<std::uint32_t>(x & 7));
            }

            const auto at = static_cast<std::size_t>(i);
            const std::uint8_t s_color = sprite_line.color[at];
            const std::uint8_t s_priority = sprite_line.priority[at];
            const CellPixel front = in_window ? w : a;
            const MdLayer front_layer = in_window ? MdLayer::window : MdLayer::plane_a;

            MdSemanticPixel& pixel = *out;
            pixel.plane_a_color = a.color;
            pixel.plane_a_priority = a.priority;
            pixel.plane_b_color = b.color;
            pixel.plane_b_priority = b.priority;
            pixel.window_color = w.color;
            pixel.window_priority = w.priority;
            pixel.in_window = in_window ? 1 : 0;

            // The low-priority picture first; a high-priority pixel then replaces it.
            if (s_color != 0 && s_priority == 0) {
                pixel.low_color = s_color;
                pixel.layer = MdLayer::sprite;
            } else if (front.color != 0 && front.priority == 0) {
                pixel.low_color = front.color;
                pixel.layer = front_layer;
            } else if (b.color != 0 && b.priority == 0) {
                pixel.low_color = b.color;
                pixel.layer = MdLayer::plane_b;
            } else {
                pixel.low_color = backdrop;
                pixel.layer = MdLayer::backdrop;
            }
            pixel.color = pixel.low_color;
            pixel.priority = 0;
            if (s_color != 0 && s_priority != 0) {
                pixel.color = s_color;
                pixel.layer = MdLayer::sprite;
                pixel.priority = 1;
            } else if (front.color != 0 && front.priority != 0) {
                pixel.color = front.color;
                pixel.layer = front_layer;
                pixel.priority = 1;
            } else if (b.color != 0 && b.priority != 0) {
                pixel.color = b.color;
                pixel.layer = MdLayer::plane_b;
                pixel.priority = 1;
            }
        }
    }
    return region;
}

MdSemanticRegion render_md_frame_semantic_region(const MdVdpState& state, std::int32_t first_column,
                                                 std::int32_t width, std::int32_t height) {
    return render_md_frame_semantic_region(state.view(), first_column, width, height);
}

std::int32_t md_frame_width(MdVdpStateView view) {
    check_registers(view);
    return frame_width_of(view.registers[12]);
}

std::int32_t md_frame_width(const MdVdpState& state) { return frame_width_of(state.registers[12]); }

MdRgb md_cram_rgb(std::uint16_t color) noexcept {
    const auto scale = [](unsigned v) { return static_cast<std::uint8_t>(v * 255 / 7); };
    return {scale((color >> 1) & 7), scale((color >> 5) & 7), scale((color >> 9) & 7)};
}

}  // namespace tolmo
