#pragma once

// Hand-built Mega Drive VDP snapshots for the renderer's tests and benchmark: tiles drawn from text,
// name-table entries, sprite attribute entries and scroll tables at a fixed VRAM layout.

#include <cstdint>
#include <memory>
#include <string_view>

#include "machine/md_vdp.hpp"

namespace tolmo::testing {

class MdVdpScene {
public:
    // VRAM layout set up by the constructor's registers.
    static constexpr std::uint32_t plane_a = 0xC000;       // register 2 = $30
    static constexpr std::uint32_t plane_b = 0xE000;       // register 4 = $07
    static constexpr std::uint32_t window = 0xB000;        // register 3 = $2C (320-pixel mode)
    static constexpr std::uint32_t sprites = 0xA800;       // register 5 = $54
    static constexpr std::uint32_t hscroll = 0xAC00;       // register 13 = $2B
    static constexpr std::uint32_t plane_cells_wide = 64;  // register 16 = $01: 64 x 32 cells
    static constexpr std::uint32_t plane_cells_high = 32;

    MdVdpScene() : state_(std::make_unique<MdVdpState>()) {
        reg(1, 0x44);
        reg(2, 0x30);
        reg(3, 0x2C);
        reg(4, 0x07);
        reg(5, 0x54);
        reg(12, 0x81);
        reg(13, 0x2B);
        reg(16, 0x01);
        set_palette();
    }

    MdVdpState& state() { return *state_; }
    const MdVdpState& state() const { return *state_; }

    void reg(int number, std::uint8_t value) { state_->registers[static_cast<std::size_t>(number)] = value; }

    void word(std::uint32_t address, std::uint16_t value) {
        state_->vram[address & 0xFFFF] = static_cast<std::uint8_t>(value >> 8);
        state_->vram[(address + 1) & 0xFFFF] = static_cast<std::uint8_t>(value);
    }

    // Eight rows of eight hexadecimal digits, one a pixel, leftmost first.
    void tile(std::uint32_t number, const std::string_view (&rows)[8]) {
        for (std::uint32_t r = 0; r < 8; ++r) {
            for (std::uint32_t c = 0; c < 8; c += 2) {
                const auto digit = [&](std::uint32_t at) {
                    const char ch = rows[r][at];
                    return static_cast<std::uint8_t>(ch <= '9' ? ch - '0' : ch - 'A' + 10);
                };
                state_->vram[(number * 32 + r * 4 + c / 2) & 0xFFFF] =
                    static_cast<std::uint8_t>((digit(c) << 4) | digit(c + 1));
            }
        }
    }

    void solid_tile(std::uint32_t number, std::uint8_t value) {
        for (std::uint32_t i = 0; i < 32; ++i) state_->vram[number * 32 + i] = static_cast<std::uint8_t>(value * 0x11);
    }

    static std::uint16_t entry(std::uint32_t tile, std::uint32_t palette, bool priority = false, bool flip_x = false,
                               bool flip_y = false) {
        return static_cast<std::uint16_t>((tile & 0x7FF) | (flip_x ? 0x0800 : 0) | (flip_y ? 0x1000 : 0) |
                                          (palette << 13) | (priority ? 0x8000 : 0));
    }

    void plane_cell(std::uint32_t base, std::uint32_t column, std::uint32_t row, std::uint16_t value) {
        word(base + (row * plane_cells_wide + column) * 2, value);
    }

    // Window rows are 64 cells wide in 320-pixel mode.
    void window_cell(std::uint32_t column, std::uint32_t row, std::uint16_t value) {
        word(window + (row * 64 + column) * 2, value);
    }

    // x and y are screen coordinates; cells_wide and cells_high 1-4.
    void sprite(std::uint32_t index, std::int32_t x, std::int32_t y, std::uint32_t cells_wide, std::uint32_t cells_high,
                std::uint32_t link, std::uint16_t attributes) {
        const std::uint32_t at = sprites + index * 8;
        word(at, static_cast<std::uint16_t>((y + 128) & 0x3FF));
        word(at + 2, static_cast<std::uint16_t>((((cells_wide - 1) << 2 | (cells_high - 1)) << 8) | (link & 0x7F)));
        word(at + 4, attributes);
        word(at + 6, static_cast<std::uint16_t>((x + 128) & 0x1FF));
    }

    // Whole-screen entry, or the entry of line `line` (per-line and per-cell modes read base + line * 4).
    void hscroll_line(std::uint32_t line, std::uint16_t plane_a_scroll, std::uint16_t plane_b_scroll) {
        word(hscroll + line * 4, plane_a_scroll);
        word(hscroll + line * 4 + 2, plane_b_scroll);
    }

    void vsram(std::size_t index, std::uint16_t value) { state_->vsram[index] = value; }

    // Line 0 greys, line 1 blues (plane B), line 2 greens (plane A), line 3 reds (sprites). Entries 1-15
    // alternate bright and dark so that neighbouring values stay apart in the pictures.
    void set_palette() {
        static constexpr std::uint16_t level[16] = {1, 7, 5, 3, 6, 2, 4, 7, 5, 3, 6, 2, 4, 7, 5, 3};
        for (std::uint16_t line = 0; line < 4; ++line) {
            for (std::uint16_t e = 0; e < 16; ++e) {
                const std::uint16_t v = level[e];
                std::uint16_t r = v, g = v, b = v;
                if (line == 1) r = g = static_cast<std::uint16_t>(v / 3), b = v;
                if (line == 2) r = b = static_cast<std::uint16_t>(v / 3), g = v;
                if (line == 3) r = v, g = static_cast<std::uint16_t>(v / 2), b = 0;
                state_->cram[line * 16 + e] = static_cast<std::uint16_t>((b << 9) | (g << 5) | (r << 1));
            }
        }
    }

private:
    std::unique_ptr<MdVdpState> state_;
};

// The busy picture of the benchmark and of the composition golden picture: both planes covered with
// cells of all four kinds, a window bar along the top, and a chain of 80 sprites of mixed sizes,
// flips and priorities spread over the screen and its margins.
inline void build_busy_scene(MdVdpScene& s) {
    static constexpr std::string_view grid_a[8] = {"12222222", "23333333", "23333333", "23300333",
                                                   "23300333", "23333333", "23333333", "23333333"};
    static constexpr std::string_view grid_b[8] = {"12222222", "24444444", "24444444", "24444444",
                                                   "24444444", "24444444", "24444444", "24444444"};
    static constexpr std::string_view glyph[8] = {"55555500", "50000000", "55550000", "50000000",
                                                  "50000000", "50000000", "50000000", "00000000"};
    static constexpr std::string_view ring[8] = {"00999900", "09AAAA90", "9AB00BA9", "9A0000A9",
                                                 "9A0000A9", "9AB00BA9", "09AAAA90", "00999900"};
    s.tile(1, grid_a);
    s.tile(2, grid_b);
    s.tile(3, glyph);
    s.tile(4, ring);
    for (std::uint32_t k = 0; k < 20; ++k) {
        const std::string_view sprite_tile[8] = {"1DDDDDDD", "DEEEEEED", "DEEEEEED", "DEE00EED",
                                                 "DEE00EED", "DEEEEEED", "DEEEEEED", "DDDDDDDD"};
        s.tile(16 + k, sprite_tile);
        // Each cell of a sprite gets its own interior value so that the cell order shows.
        for (std::uint32_t r = 1; r < 7; ++r) {
            for (std::uint32_t c = 0; c < 4; ++c) {
                std::uint8_t& b = s.state().vram[(16 + k) * 32 + r * 4 + c];
                const std::uint8_t hi = b >> 4 == 0xE ? static_cast<std::uint8_t>(2 + k % 12) : b >> 4;
                const std::uint8_t lo = (b & 0xF) == 0xE ? static_cast<std::uint8_t>(2 + k % 12) : b & 0xF;
                b = static_cast<std::uint8_t>(hi << 4 | lo);
            }
        }
    }
    s.reg(7, 0x03);
    for (std::uint32_t r = 0; r < MdVdpScene::plane_cells_high; ++r) {
        for (std::uint32_t c = 0; c < MdVdpScene::plane_cells_wide; ++c) {
            s.plane_cell(MdVdpScene::plane_b, c, r, MdVdpScene::entry((c + r) % 2 ? 2 : 1, 1, false));
            const bool band = r % 8 == 3;
            const std::uint32_t kind = (c * 7 + r * 3) % 5;
            std::uint16_t a = 0;
            if (kind == 1) a = MdVdpScene::entry(3, 2, band, c % 2 == 1, r % 2 == 1);
            if (kind == 3) a = MdVdpScene::entry(4, 2, band);
            if (band && kind != 1 && kind != 3) a = MdVdpScene::entry(4, 2, true, false, false);
            s.plane_cell(MdVdpScene::plane_a, c, r, a);
        }
    }
    for (std::uint32_t c = 0; c < 64; ++c) {
        s.window_cell(c, 0, MdVdpScene::entry(c % 3 == 0 ? 3 : 2, 0, true));
        s.window_cell(c, 1, MdVdpScene::entry(1, 0, false));
    }
    s.reg(17, 0x00);
    s.reg(18, 0x02);  // window lines 0-15 across the width, and the left margin
    s.reg(11, 0x00);
    s.hscroll_line(0, 0x3F6, 12);
    s.vsram(0, 4);
    s.vsram(1, 0x3FE);
    for (std::uint32_t i = 0; i < 80; ++i) {
        const std::uint32_t w = 1 + i % 4;
        const std::uint32_t h = 1 + (i / 4) % 4;
        const std::int32_t x = -70 + static_cast<std::int32_t>((i * 37) % 480);
        const std::int32_t y = -16 + static_cast<std::int32_t>((i * 53) % 250);
        const std::uint16_t attributes = MdVdpScene::entry(16 + (i % 4), 3, i % 3 == 0, i % 5 == 1, i % 7 == 2);
        s.sprite(i, x, y, w, h, i + 1 < 80 ? i + 1 : 0, attributes);
    }
}

}  // namespace tolmo::testing
