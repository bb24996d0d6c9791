/*
 * Tests of tolmo's VDP helpers and of render_md_frame_semantic_region on hand-built MdVdpScene
 * states. They cover CRAM conversion, frame width, refusals, plane scroll modes, tile flips, the
 * window, sprite chains and layer composition. Each golden picture is saved as a PNG in the
 * snapshot's own colours and pinned by an FNV-1a digest of the raw records. One test instead
 * checks every plane pixel against a per-pixel rule.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/md_vdp.hpp"
#include "support/md_vdp_scene.hpp"
#include "support/png_writer.hpp"

namespace {

using tolmo::MdLayer;
using tolmo::MdSemanticPixel;
using tolmo::MdSemanticRegion;
using tolmo::MdVdpState;
using tolmo::render_md_frame_semantic_region;
using tolmo::testing::MdVdpScene;
using Scene = MdVdpScene;

// Each string is one pattern row, with one hex digit per pixel. Both grids have a value-1 marker
// at the top left and a value-2 border; grid_a fills with 3 and grid_b with 4, so any plane pixel
// shows which cell and position it came from.
constexpr std::string_view grid_a[8] = {"12222222", "23333333", "23333333", "23333333",
                                        "23333333", "23333333", "23333333", "23333333"};
constexpr std::string_view grid_b[8] = {"12222222", "24444444", "24444444", "24444444",
                                        "24444444", "24444444", "24444444", "24444444"};
// An asymmetric glyph of value 5 on transparent pixels, so each flip produces a distinct picture.
constexpr std::string_view glyph_f[8] = {"55555500", "50000000", "55550000", "50000000",
                                         "50000000", "50000000", "50000000", "00000000"};

// FNV-1a over the dimensions and every record, the identity of a golden picture.
std::uint64_t digest(const MdSemanticRegion& region) {
    // 64-bit FNV-1a offset basis and prime. The digest covers the raw bytes of every record, so
    // any change to MdSemanticPixel's layout changes every golden digest.
    std::uint64_t h = 0xCBF29CE484222325ull;
    const auto mix = [&](const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
    };
    mix(&region.width, sizeof region.width);
    mix(&region.height, sizeof region.height);
    mix(region.pixels.data(), region.pixels.size() * sizeof(MdSemanticPixel));
    return h;
}

// Leaves the picture, in the snapshot's own colours, for a reviewer.
void save_png(const std::string& name, const MdSemanticRegion& region, const MdVdpState& state) {
    // TOLMO_TEST_OUTPUT_DIR must be defined at build time; the md_vdp directory is created when
    // missing.
    const std::filesystem::path dir = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "md_vdp";
    std::filesystem::create_directories(dir);
    std::vector<std::uint8_t> rgb;
    rgb.reserve(region.pixels.size() * 3);
    for (const MdSemanticPixel& p : region.pixels) {
        // The colour index is cut to the 64 CRAM words and converted with the same md_cram_rgb the
        // tests check.
        const tolmo::MdRgb c = tolmo::md_cram_rgb(state.cram[p.color & 0x3F]);
        rgb.insert(rgb.end(), {c.r, c.g, c.b});
    }
    tolmo::testing::write_png_rgb((dir / (name + ".png")).string(), static_cast<std::uint32_t>(region.width),
                                  static_cast<std::uint32_t>(region.height), rgb);
}

// The record of screen column x on line y of a region that starts at first_column.
const MdSemanticPixel& at(const MdSemanticRegion& region, std::int32_t first_column, std::int32_t x, std::int32_t y) {
    // Converts a screen column to a region index and refuses any point outside the region rather
    // than reading past it.
    const std::int32_t i = x - first_column;
    if (i < 0 || i >= region.width || y < 0 || y >= region.height) throw std::out_of_range("pixel outside region");
    return region
        .pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(region.width) + static_cast<std::size_t>(i)];
}

// Each call also writes a PNG named after the test, overwriting any earlier one with the same
// name.
MdSemanticRegion render_golden(const std::string& name, const Scene& scene, std::int32_t first_column,
                               std::int32_t width, std::int32_t height = 224) {
    MdSemanticRegion region = render_md_frame_semantic_region(scene.state(), first_column, width, height);
    save_png(name, region, scene.state());
    return region;
}

// A checkerboard over the whole plane: cells with an even c + r use tile 1 (grid_a) and the others
// tile 2 (grid_b), all with the given palette.
void fill_grid(Scene& s, std::uint32_t base, std::uint32_t palette) {
    s.tile(1, grid_a);
    s.tile(2, grid_b);
    for (std::uint32_t r = 0; r < Scene::plane_cells_high; ++r)
        for (std::uint32_t c = 0; c < Scene::plane_cells_wide; ++c)
            s.plane_cell(base, c, r, Scene::entry((c + r) % 2 ? 2 : 1, palette));
}

// Each component uses 3 bits (red bits 1-3, green bits 5-7, blue bits 9-11), mapped to the 8
// levels below. So 0x0002 is red level 1, which is 36, and 0xF111 sets only bits that belong to no
// component.
TEST(MdVdp, CramWordsBecomeRgb) {
    EXPECT_EQ(tolmo::md_cram_rgb(0x0EEE), (tolmo::MdRgb{255, 255, 255}));
    EXPECT_EQ(tolmo::md_cram_rgb(0x0002), (tolmo::MdRgb{36, 0, 0}));
    EXPECT_EQ(tolmo::md_cram_rgb(0x0E00), (tolmo::MdRgb{0, 0, 255}));
    EXPECT_EQ(tolmo::md_cram_rgb(0xF111), (tolmo::MdRgb{0, 0, 0}));  // bits outside the components
    const std::uint8_t levels[8] = {0, 36, 72, 109, 145, 182, 218, 255};
    for (std::uint16_t v = 0; v < 8; ++v) {
        EXPECT_EQ(tolmo::md_cram_rgb(static_cast<std::uint16_t>(v << 5)), (tolmo::MdRgb{0, levels[v], 0}));
    }
}

// Both overloads, taking the state and taking a view, are checked for every mode value that
// selects 320.
TEST(MdVdp, FrameWidthFollowsRegister12) {
    Scene s;
    for (const std::uint8_t mode : {0x81, 0x01, 0x80}) {
        s.reg(12, mode);
        EXPECT_EQ(tolmo::md_frame_width(s.state()), 320);
        EXPECT_EQ(tolmo::md_frame_width(s.state().view()), 320);
    }
    s.reg(12, 0x00);
    EXPECT_EQ(tolmo::md_frame_width(s.state()), 256);
}

// A null message expects success with the requested size echoed back. invalid_argument tells which
// exception type the message must come with.
struct Refusal {
    const char* what;
    std::uint8_t reg1, reg11, reg12, reg16;
    std::int32_t width, height;
    const char* message;  // nullptr: no failure
    bool invalid_argument;
};

// The cases fix the order of the checks: 0x8A sets both interlace and shadow bits and must report
// interlace. Mode-bit and size refusals also happen with the display off. Bad plane sizes and
// h-scroll mode 1 pass when the display is off, and mode 1 also passes with no lines.
TEST(MdVdp, RefusesUnsupportedModesAndSizes) {
    const Refusal cases[] = {
        {"interlace bit 1", 0x44, 0, 0x83, 0x01, 320, 224, "interlace mode not validated", false},
        {"interlace bit 2", 0x44, 0, 0x85, 0x01, 320, 224, "interlace mode not validated", false},
        {"interlace with display off", 0x04, 0, 0x02, 0x01, 320, 224, "interlace mode not validated", false},
        {"interlace before shadow", 0x44, 0, 0x8A, 0x01, 320, 224, "interlace mode not validated", false},
        {"shadow/highlight", 0x44, 0, 0x89, 0x01, 320, 224, "shadow/highlight not validated", false},
        {"shadow/highlight with display off", 0x04, 0, 0x08, 0x01, 320, 224, "shadow/highlight not validated", false},
        {"zero width", 0x44, 0, 0x81, 0x01, 0, 224, "MD semantic region width must be positive", false},
        {"negative width, display off", 0x04, 0, 0x81, 0x01, -5, 224, "MD semantic region width must be positive",
         false},
        {"negative height", 0x44, 0, 0x81, 0x01, 320, -1, "MD semantic region height must not be negative", true},
        {"negative height, display off", 0x04, 0, 0x81, 0x01, 320, -224,
         "MD semantic region height must not be negative", true},
        {"plane width code 2", 0x44, 0, 0x81, 0x02, 320, 224, "invalid plane size register", false},
        {"plane height code 2", 0x44, 0, 0x81, 0x20, 320, 224, "invalid plane size register", false},
        {"h-scroll mode 1", 0x44, 1, 0x81, 0x01, 320, 224, "prohibited h-scroll mode 1", false},
        {"plane size with display off", 0x04, 0, 0x81, 0x22, 320, 224, nullptr, false},
        {"h-scroll mode 1 with display off", 0x04, 1, 0x81, 0x01, 320, 224, nullptr, false},
        {"h-scroll mode 1 without lines", 0x44, 1, 0x81, 0x01, 320, 0, nullptr, false},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        s.reg(1, c.reg1);
        s.reg(11, c.reg11);
        s.reg(12, c.reg12);
        s.reg(16, c.reg16);
        if (c.message == nullptr) {
            const MdSemanticRegion region = render_md_frame_semantic_region(s.state(), 0, c.width, c.height);
            EXPECT_EQ(region.width, c.width);
            EXPECT_EQ(region.height, c.height);
            continue;
        }
        // Each catch checks the exception type against the case. Any other exception type escapes
        // and fails the test.
        try {
            render_md_frame_semantic_region(s.state(), 0, c.width, c.height);
            ADD_FAILURE() << "no failure";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(c.invalid_argument);
            EXPECT_STREQ(e.what(), c.message);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.invalid_argument);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// A VRAM, VSRAM or register span shorter than the hardware memory is refused with
// invalid_argument, while an empty CRAM span is accepted.
TEST(MdVdp, RefusesViewsSmallerThanTheVdpMemories) {
    Scene s;
    const tolmo::MdVdpStateView full = s.state().view();
    tolmo::MdVdpStateView short_vram = full;
    short_vram.vram = full.vram.first(0x8000);
    tolmo::MdVdpStateView short_vsram = full;
    short_vsram.vsram = full.vsram.first(39);
    tolmo::MdVdpStateView short_registers = full;
    short_registers.registers = full.registers.first(12);
    for (const auto& view : {short_vram, short_vsram, short_registers}) {
        EXPECT_THROW(render_md_frame_semantic_region(view, 0, 320, 224), std::invalid_argument);
    }
    EXPECT_THROW(tolmo::md_frame_width(short_registers), std::invalid_argument);
    tolmo::MdVdpStateView no_cram = full;
    no_cram.cram = {};  // colour RAM is not the renderer's
    EXPECT_NO_THROW(render_md_frame_semantic_region(no_cram, 0, 8, 8));
}

// With the display off, every record is all zero bytes, even with a backdrop colour and plane data
// set; height 0 gives no records.
TEST(MdVdp, DisabledDisplayGivesZeroRecords) {
    Scene s;
    fill_grid(s, Scene::plane_b, 1);
    s.reg(7, 0x05);
    s.reg(1, 0x04);
    const MdSemanticRegion region = render_md_frame_semantic_region(s.state(), -54, 428, 224);
    ASSERT_EQ(region.pixels.size(), 428u * 224u);
    const MdSemanticPixel zero{};
    for (const MdSemanticPixel& p : region.pixels) ASSERT_EQ(std::memcmp(&p, &zero, sizeof p), 0);
    EXPECT_TRUE(render_md_frame_semantic_region(s.state(), 0, 320, 0).pixels.empty());
}

TEST(MdVdp, BackdropOnly) {
    Scene s;
    // Only the low 6 bits of register 7 pick the backdrop, so 0xC5 shows colour 5.
    s.reg(7, 0xC5);
    const MdSemanticRegion region = render_golden("backdrop", s, 0, 320);
    for (const MdSemanticPixel& p : region.pixels) {
        ASSERT_EQ(p.color, 5);
        ASSERT_EQ(p.low_color, 5);
        ASSERT_EQ(p.layer, MdLayer::backdrop);
        ASSERT_EQ(p.priority, 0);
        ASSERT_EQ(p.in_window, 0);
    }
}

TEST(MdVdp, PlaneBWholeScreenScrollWrapsIntoTheMargins) {
    Scene s;
    fill_grid(s, Scene::plane_b, 1);
    s.hscroll_line(0, 0, 5);        // plane B moves 5 pixels right
    s.vsram(1, 0x3FD);              // and 3 lines down
    s.hscroll_line(1, 0x55, 0x55);  // entries of other lines are not read in whole-screen mode
    const MdSemanticRegion region = render_golden("plane_b_whole_scroll", s, -54, 428);
    const MdSemanticPixel& corner = at(region, -54, 5, 3);  // plane pixel (0, 0): the marker
    EXPECT_EQ(corner.color, 17);
    EXPECT_EQ(corner.low_color, 17);
    EXPECT_EQ(corner.layer, MdLayer::plane_b);
    EXPECT_EQ(corner.plane_b_color, 17);
    EXPECT_EQ(corner.plane_a_color, 0);
    // Plane column 1 of row 0 is the border value 2, giving 16 + 2; row 1 is the fill value 3.
    EXPECT_EQ(at(region, -54, 6, 3).color, 18);
    EXPECT_EQ(at(region, -54, 6, 4).color, 19);
    // Left of column 0 the plane wraps around its 512-pixel width: column -3 is plane column 504.
    EXPECT_EQ(at(region, -54, -3, 3).color, 17);
    // Column -2 is plane column 505 in cell 63, an odd cell with grid_b, so row 1 column 1 is 4,
    // giving 20.
    EXPECT_EQ(at(region, -54, -2, 4).color, 20);
    // Right of the display it simply continues: column 373 is plane column 368, cell 46 (even).
    EXPECT_EQ(at(region, -54, 373, 3).color, 17);
    EXPECT_EQ(at(region, -54, 372, 3).color, 18);
    EXPECT_EQ(digest(region), 0xB6E2E4B2487EC3D6ull);
}

// Mode 2 reads the entry of the first line of each cell row. The other lines hold 0x155 to show
// that they are ignored; cell row r scrolls by 3r.
TEST(MdVdp, PlaneAPerCellRowScroll) {
    Scene s;
    fill_grid(s, Scene::plane_a, 2);
    s.reg(11, 0x02);
    for (std::uint32_t line = 0; line < 224; ++line) {
        s.hscroll_line(line, line % 8 == 0 ? static_cast<std::uint16_t>(line / 8 * 3) : 0x155, 0);
    }
    const MdSemanticRegion region = render_golden("plane_a_cell_scroll", s, 0, 320);
    EXPECT_EQ(at(region, 0, 3, 8).color, 33);  // row 1 scrolled by 3: plane (0, 8), the marker
    EXPECT_EQ(at(region, 0, 3, 9).color, 34);  // line 9 still uses the entry of line 8
    EXPECT_EQ(at(region, 0, 4, 9).color, 36);
    EXPECT_EQ(at(region, 0, 0, 0).color, 33);
    EXPECT_EQ(at(region, 0, 0, 0).layer, MdLayer::plane_a);
    EXPECT_EQ(digest(region), 0x4B10F5841B6919AAull);
}

// Per-line scroll forms a triangle wave with a period of 32 lines, from 0 up to 16 and back.
TEST(MdVdp, PlaneAPerLineScroll) {
    Scene s;
    fill_grid(s, Scene::plane_a, 2);
    s.reg(11, 0x03);
    for (std::uint32_t line = 0; line < 224; ++line) {
        const std::uint32_t phase = line % 32;
        s.hscroll_line(line, static_cast<std::uint16_t>(phase < 16 ? phase : 32 - phase), 0);
    }
    const MdSemanticRegion region = render_golden("plane_a_line_scroll", s, 0, 320);
    EXPECT_EQ(at(region, 0, 10, 10).color, 34);  // plane (0, 10): cell (0, 1) left border
    EXPECT_EQ(at(region, 0, 11, 10).color, 36);
    EXPECT_EQ(at(region, 0, 13, 13).color, 34);  // plane (0, 13)
    EXPECT_EQ(at(region, 0, 4, 28).color, 34);   // line 28 scrolls by 4: plane (0, 28)
    EXPECT_EQ(digest(region), 0xCAE892B8320C300Aull);
}

TEST(MdVdp, TwoCellVerticalScroll) {
    Scene s;
    fill_grid(s, Scene::plane_a, 2);
    // Register 11 bit 2 alone gives two-cell vertical scroll with whole-screen horizontal scroll.
    // Pair k scrolls plane A by 4k and plane B by 8k lines, and plane B holds tile 1 only in cells
    // where both coordinates are even.
    s.reg(11, 0x04);
    for (std::uint16_t k = 0; k < 20; ++k) {
        s.vsram(2u * k, static_cast<std::uint16_t>(k * 4));
        s.vsram(2u * k + 1, static_cast<std::uint16_t>(k * 8));
    }
    for (std::uint32_t r = 0; r < Scene::plane_cells_high; ++r)
        for (std::uint32_t c = 0; c < Scene::plane_cells_wide; ++c)
            s.plane_cell(Scene::plane_b, c, r, Scene::entry(c % 2 == 0 && r % 2 == 0 ? 1 : 0, 1));
    const MdSemanticRegion region = render_golden("two_cell_vscroll", s, -54, 428);
    // Column 16 with scroll 4 reads plane row 8, cell (2, 1), an odd cell whose grid_b marker
    // gives 32 + 1.
    EXPECT_EQ(at(region, -54, 16, 4).plane_a_color, 33);  // column pair 1: plane A 4 lines up
    EXPECT_EQ(at(region, -54, 0, 0).plane_a_color, 33);
    EXPECT_EQ(at(region, -54, -10, 0).plane_a_color, 34);  // left margin uses pair 0
    // Column 370 uses pair 19, with scroll 76: plane row 80, column 370 is cell (46, 10), pixel
    // (2, 0), whose grid_a border gives 32 + 2.
    EXPECT_EQ(at(region, -54, 370, 0).plane_a_color, 36);  // right margin uses the last pair (19)
    EXPECT_EQ(at(region, -54, 32, 8).plane_b_color, 0);    // pair 2: plane B 16 lines up, cell (4, 3)
    EXPECT_EQ(at(region, -54, 32, 0).plane_b_color, 17);   // plane (32, 16): cell (4, 2)
    EXPECT_EQ(digest(region), 0x2122633E43F2B3D2ull);
}

TEST(MdVdp, PlaneTileFlips) {
    Scene s;
    s.tile(3, glyph_f);
    for (std::uint32_t r = 0; r < Scene::plane_cells_high; ++r)
        for (std::uint32_t c = 0; c < Scene::plane_cells_wide; ++c)
            s.plane_cell(Scene::plane_a, c, r, Scene::entry(3, 2, false, c % 2 == 1, (c / 2) % 2 == 1));
    s.reg(7, 0x01);
    const MdSemanticRegion region = render_golden("plane_flips", s, 0, 320, 32);
    EXPECT_EQ(at(region, 0, 0, 0).color, 37);  // unflipped: top-left stroke
    EXPECT_EQ(at(region, 0, 7, 0).color, 1);   // transparent: backdrop shows
    EXPECT_EQ(at(region, 0, 7, 0).layer, MdLayer::backdrop);
    EXPECT_EQ(at(region, 0, 15, 0).color, 37);  // horizontal flip
    EXPECT_EQ(at(region, 0, 8, 0).color, 1);
    EXPECT_EQ(at(region, 0, 16, 6).color, 37);  // vertical flip: row 6 shows row 1
    EXPECT_EQ(at(region, 0, 17, 6).color, 1);
    EXPECT_EQ(at(region, 0, 17, 7).color, 37);
    EXPECT_EQ(at(region, 0, 31, 7).color, 37);  // both
    EXPECT_EQ(at(region, 0, 30, 6).color, 1);
    EXPECT_EQ(digest(region), 0xE6B416E8193A53AAull);
}

// Plane pixels by the plain rule, one pixel at a time, against the renderer's runs: random tiles and
// name tables with flips, per-line horizontal and two-cell vertical scroll, every plane size.
TEST(MdVdp, PlanePixelsMatchTheRuleAtEveryColumn) {
    // A fixed linear congruential generator keeps the data identical on every run.
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (const std::uint8_t size : {0x00, 0x11, 0x03, 0x30}) {
        for (const std::int32_t first_column : {-54, -7, 3}) {
            SCOPED_TRACE(testing::Message() << "register 16 " << int{size} << " first column " << first_column);
            Scene s;
            s.reg(16, size);
            // Register 11 = 0x07 selects per-line horizontal scroll together with two-cell
            // vertical scroll.
            s.reg(11, 0x07);
            const std::uint32_t cells_wide = (size & 3) == 0 ? 32 : (size & 3) == 1 ? 64 : 128;
            const std::uint32_t cells_high = (size >> 4) == 0 ? 32 : (size >> 4) == 1 ? 64 : 128;
            // Only tiles 0-15 receive random patterns. Entries are masked with 0xF80F, keeping
            // priority, palette, flips and tile bits 0-3, so every tile they name has random data.
            for (std::uint32_t i = 0; i < 16 * 32; ++i) s.state().vram[i] = static_cast<std::uint8_t>(next());
            for (std::uint32_t i = 0; i < cells_wide * cells_high; ++i) {
                s.word(Scene::plane_a + i * 2, static_cast<std::uint16_t>(next() & 0xF80F));
                s.word(Scene::plane_b + i * 2, static_cast<std::uint16_t>(next() & 0xF80F));
            }
            for (std::uint32_t line = 0; line < 224; ++line) {
                s.hscroll_line(line, static_cast<std::uint16_t>(next()), static_cast<std::uint16_t>(next()));
            }
            for (std::size_t k = 0; k < 40; ++k) s.vsram(k, static_cast<std::uint16_t>(next()));
            const MdSemanticRegion region = render_md_frame_semantic_region(s.state(), first_column, 428, 224);

            const MdVdpState& st = s.state();
            // Per-pixel rule: the line's h-scroll word (A then B), the column pair clamped to
            // 0-19, wrapped plane coordinates, and the nibble read directly (even columns take the
            // high nibble). Returns the colour index and the entry's priority bit.
            const auto rule = [&](std::uint32_t base, std::int32_t x, std::int32_t y, int which) {
                const std::uint32_t h_entry =
                    Scene::hscroll + static_cast<std::uint32_t>(y) * 4 + 2 * (which == 0 ? 0 : 1);
                const std::int32_t h = ((st.vram[h_entry] << 8) | st.vram[h_entry + 1]) & 0x3FF;
                const std::int32_t k = x <= 0 ? 0 : std::min(x / 16, 19);
                const std::int32_t v = st.vsram[static_cast<std::size_t>(2 * k + which)] & 0x3FF;
                const std::int32_t px = (x - h) & static_cast<std::int32_t>(cells_wide * 8 - 1);
                const std::int32_t py = (y + v) & static_cast<std::int32_t>(cells_high * 8 - 1);
                const std::uint32_t at_entry =
                    (base + static_cast<std::uint32_t>((py / 8) * static_cast<std::int32_t>(cells_wide) + px / 8) * 2) &
                    0xFFFF;
                const std::uint16_t e = static_cast<std::uint16_t>((st.vram[at_entry] << 8) | st.vram[at_entry + 1]);
                const std::int32_t r = (e & 0x1000) ? 7 - (py & 7) : (py & 7);
                const std::int32_t c = (e & 0x0800) ? 7 - (px & 7) : (px & 7);
                const std::uint8_t byte = st.vram[(e & 0x7FF) * 32 + static_cast<std::uint32_t>(r * 4 + c / 2)];
                const int value = c % 2 == 0 ? byte >> 4 : byte & 0xF;
                return std::pair<int, int>{value == 0 ? 0 : ((e >> 13) & 3) * 16 + value, e >> 15};
            };
            for (std::int32_t y = 0; y < 224; ++y) {
                for (std::int32_t x = first_column; x < first_column + 428; ++x) {
                    const MdSemanticPixel& p = at(region, first_column, x, y);
                    const auto [a, a_high] = rule(Scene::plane_a, x, y, 0);
                    const auto [b, b_high] = rule(Scene::plane_b, x, y, 1);
                    ASSERT_EQ(p.plane_a_color, a) << x << "," << y;
                    ASSERT_EQ(p.plane_a_priority, a_high) << x << "," << y;
                    ASSERT_EQ(p.plane_b_color, b) << x << "," << y;
                    ASSERT_EQ(p.plane_b_priority, b_high) << x << "," << y;
                }
            }
        }
    }
}

// covers gives the expected in_window value for each screen pixel, margins included.
struct WindowCase {
    const char* name;
    std::uint8_t reg17, reg18;
    bool (*covers)(std::int32_t x, std::int32_t y);
};

TEST(MdVdp, WindowPositionsAndMargins) {
    const WindowCase cases[] = {
        {"window_none", 0x00, 0x00, [](std::int32_t, std::int32_t) { return false; }},
        {"window_r17_80", 0x80, 0x00, [](std::int32_t x, std::int32_t) { return x >= 0; }},
        {"window_r18_05", 0x00, 0x05, [](std::int32_t x, std::int32_t y) { return x < 0 || y < 40; }},
        {"window_r18_85", 0x00, 0x85, [](std::int32_t x, std::int32_t y) { return x < 0 || y >= 40; }},
        {"window_r17_05", 0x05, 0x00, [](std::int32_t x, std::int32_t) { return x < 80; }},
        {"window_r17_85", 0x85, 0x00, [](std::int32_t x, std::int32_t) { return x >= 80; }},
        {"window_r17_85_r18_03", 0x85, 0x03, [](std::int32_t x, std::int32_t y) { return y < 24 || x >= 80; }},
        {"window_r17_0a_r18_83", 0x0A, 0x83,
         [](std::int32_t x, std::int32_t y) { return (x < 320 && (y >= 24 || x < 160)) || (x >= 320 && y >= 24); }},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        fill_grid(s, Scene::plane_a, 2);
        s.solid_tile(4, 6);
        s.tile(1, grid_a);
        s.tile(2, grid_b);
        for (std::uint32_t r = 0; r < 28; ++r)
            for (std::uint32_t col = 0; col < 64; ++col)
                s.window_cell(col, r, Scene::entry((col + r) % 2 ? 2 : 1, 0, r == 2));
        s.reg(17, c.reg17);
        s.reg(18, c.reg18);
        const MdSemanticRegion region = render_golden(c.name, s, -54, 428);
        for (std::int32_t y = 0; y < 224; ++y) {
            for (std::int32_t x = -54; x < 374; ++x) {
                const MdSemanticPixel& p = at(region, -54, x, y);
                ASSERT_EQ(p.in_window, c.covers(x, y) ? 1 : 0) << x << "," << y;
                ASSERT_NE(p.plane_a_color, 0);  // plane A is evaluated under the window too
                if (p.in_window) {
                    ASSERT_EQ(p.layer, MdLayer::window);
                    ASSERT_EQ(p.color, p.window_color);
                    ASSERT_EQ(p.window_priority, y / 8 == 2 ? 1 : 0);
                } else {
                    ASSERT_EQ(p.layer, MdLayer::plane_a);
                    ASSERT_EQ(p.window_color, 0);
                    ASSERT_EQ(p.window_priority, 0);
                }
            }
        }
    }
}

TEST(MdVdp, WindowIsNotScrolledAndClampsItsColumns) {
    Scene s;
    s.tile(1, grid_a);
    s.tile(2, grid_b);
    for (std::uint32_t r = 0; r < 28; ++r)
        for (std::uint32_t c = 0; c < 64; ++c)
            s.window_cell(c, r, Scene::entry((c + r) % 2 ? 2 : 1, 0, false, r == 1, false));
    s.reg(17, 0x00);
    // Register 18 = 0x1F puts the split at row 31, so all 224 lines are window lines. The plane
    // scroll values set next must not affect the window.
    s.reg(18, 0x1F);  // every line is a window line
    s.hscroll_line(0, 0x123, 0);
    s.vsram(0, 0x45);
    const MdSemanticRegion region = render_golden("window_clamped_columns", s, -54, 428);
    EXPECT_EQ(at(region, -54, 0, 0).window_color, 1);
    EXPECT_EQ(at(region, -54, -8, 0).window_color, 1);   // left margin: cell 0, column 0
    EXPECT_EQ(at(region, -54, -1, 0).window_color, 2);   // column 7 of cell 0
    // Column -9 lies in the margin cell starting at -16, at pixel 7. It shows cell 0, row 1,
    // column 7, which is the fill value 3.
    EXPECT_EQ(at(region, -54, -9, 1).window_color, 3);   // column 7 of cell 0 on line 1
    EXPECT_EQ(at(region, -54, 320, 0).window_color, 1);  // right margin: cell 39 (odd), column 0
    EXPECT_EQ(at(region, -54, 327, 9).window_color, 2);  // line 9: cell (39, 1) is flipped, column 7 shows 0
    EXPECT_EQ(digest(region), 0xC3DCB7379BE55569ull);
}

TEST(MdVdp, WindowIn256PixelMode) {
    Scene s;
    s.reg(12, 0x00);
    s.reg(3, 0x2E);  // 256-pixel mode keeps bit 1: the table is at $B800, 32 cells a row
    s.solid_tile(4, 6);
    s.solid_tile(5, 7);
    for (std::uint32_t r = 0; r < 28; ++r)
        for (std::uint32_t c = 0; c < 32; ++c) s.word(0xB800 + (r * 32 + c) * 2, Scene::entry(c == 3 ? 5 : 4, 0));
    // Register 17 = 0x88 puts the window right of cell 16, which is column 128.
    s.reg(17, 0x88);  // right of column 128
    s.reg(18, 0x00);
    const MdSemanticRegion region = render_golden("window_256", s, -32, 320);
    EXPECT_EQ(at(region, -32, 127, 8).in_window, 0);
    EXPECT_EQ(at(region, -32, 128, 8).window_color, 6);
    EXPECT_EQ(at(region, -32, 24, 8).in_window, 0);
    EXPECT_EQ(at(region, -32, 255, 200).window_color, 6);
    // In 256 mode the right margin repeats cell 31. Column -1 stays outside because a right-hand
    // window covers the left margin only on window lines.
    EXPECT_EQ(at(region, -32, 256, 200).window_color, 6);  // right margin, cell clamped to 31
    EXPECT_EQ(at(region, -32, -1, 0).in_window, 0);
    s.reg(17, 0x00);
    s.reg(18, 0x1F);
    const MdSemanticRegion all = render_md_frame_semantic_region(s.state(), 0, 256, 16);
    EXPECT_EQ(at(all, 0, 24, 8).window_color, 7);  // cell (3, 1) of a 32-cell row
    EXPECT_EQ(at(all, 0, 32, 8).window_color, 6);
    EXPECT_EQ(digest(region), 0x1AED3E33331D4D0Aull);
}

// Tiles 16-31 for sprites: a marker (1) in the top-left pixel, the rest value 2 + k % 14, so that the
// cell order of a sprite shows in its colours.
void numbered_sprite_tiles(Scene& s) {
    // Vram::row reads the first byte's high nibble as the leftmost pixel, so setting it to 1
    // places the marker top left. Values 2 + k % 14 stay within 2-15.
    for (std::uint32_t k = 0; k < 16; ++k) {
        s.solid_tile(16 + k, static_cast<std::uint8_t>(2 + k % 14));
        std::uint8_t& first = s.state().vram[(16 + k) * 32];
        first = static_cast<std::uint8_t>(0x10 | (first & 0x0F));
    }
}

TEST(MdVdp, SpritesFollowTheLinkChain) {
    Scene s;
    numbered_sprite_tiles(s);
    s.tile(34, {"DDDDDD0D", "DDDDDD0D", "DDDDDD0D", "DDDDDD0D", "DDDDDD0D", "DDDDDD0D", "DDDDDD0D", "DDDDDD0D"});
    s.solid_tile(35, 0xE);
    s.reg(7, 0x01);
    // Entries 0-8 link in order and entry 8 ends the chain, so entry 9 is never visited. Palette 3
    // makes the marker 49 and tile 16 + k show 50 + k.
    s.sprite(0, 10, 10, 2, 2, 1, Scene::entry(16, 3));
    s.sprite(1, 40, 10, 2, 2, 2, Scene::entry(16, 3, false, true, false));
    s.sprite(2, 70, 10, 2, 2, 3, Scene::entry(16, 3, false, false, true));
    s.sprite(3, 100, 10, 4, 4, 4, Scene::entry(16, 3));
    s.sprite(4, -20, 40, 1, 1, 5, Scene::entry(16, 3));
    // Tile 34 has a transparent column 6. The low-priority sprite 5 overlaps the high-priority
    // sprite 6 over columns 154-157.
    s.sprite(5, 150, 40, 1, 1, 6, Scene::entry(34, 3));
    s.sprite(6, 154, 40, 1, 1, 7, Scene::entry(35, 3, true));
    s.sprite(7, 200, 220, 1, 1, 8, Scene::entry(16, 3));
    s.sprite(8, 220, -4, 3, 1, 0, Scene::entry(16, 3, false, true, true));
    s.sprite(9, 250, 100, 1, 1, 0, Scene::entry(16, 3));  // not in the chain
    const MdSemanticRegion region = render_golden("sprites", s, -54, 428);

    // Cells are numbered column-major: a 2 x 2 sprite has 16, 17 in its left column and 18, 19 right.
    EXPECT_EQ(at(region, -54, 10, 10).color, 49);
    EXPECT_EQ(at(region, -54, 10, 10).layer, MdLayer::sprite);
    EXPECT_EQ(at(region, -54, 11, 10).color, 50);
    EXPECT_EQ(at(region, -54, 10, 18).color, 49);
    EXPECT_EQ(at(region, -54, 11, 18).color, 51);
    EXPECT_EQ(at(region, -54, 19, 10).color, 52);
    // Horizontal flip takes the cell columns from the last and the pixels from the right.
    EXPECT_EQ(at(region, -54, 40, 10).color, 52);
    EXPECT_EQ(at(region, -54, 47, 10).color, 49);
    EXPECT_EQ(at(region, -54, 48, 10).color, 50);
    // Vertical flip mirrors the whole sprite's rows.
    EXPECT_EQ(at(region, -54, 70, 10).color, 51);
    EXPECT_EQ(at(region, -54, 70, 25).color, 49);
    EXPECT_EQ(at(region, -54, 78, 10).color, 53);
    // 4 x 4: cell column 3, row 2 is tile 16 + 2 + 3 * 4.
    EXPECT_EQ(at(region, -54, 124, 26).color, 49);
    EXPECT_EQ(at(region, -54, 125, 27).color, 50);
    // Negative x lands in the left margin.
    EXPECT_EQ(at(region, -54, -20, 40).color, 49);
    EXPECT_EQ(at(region, -54, -13, 47).color, 50);
    // The earlier sprite owns its opaque pixels even against a later high-priority one.
    EXPECT_EQ(at(region, -54, 154, 41).color, 61);
    EXPECT_EQ(at(region, -54, 154, 41).priority, 0);
    EXPECT_EQ(at(region, -54, 156, 41).color, 62);  // its transparent column lets the later one show
    EXPECT_EQ(at(region, -54, 156, 41).priority, 1);
    EXPECT_EQ(at(region, -54, 157, 41).color, 61);
    EXPECT_EQ(at(region, -54, 158, 41).color, 62);
    // Cut by the bottom and top edges.
    EXPECT_EQ(at(region, -54, 200, 223).color, 50);
    EXPECT_EQ(at(region, -54, 200, 220).color, 49);
    EXPECT_EQ(at(region, -54, 220, 0).color, 52);   // both flips: cell column 2 shown first is tile 18
    EXPECT_EQ(at(region, -54, 243, 3).color, 49);   // ...and the marker ends up bottom right
    EXPECT_EQ(at(region, -54, 250, 100).color, 1);  // unlinked entry
    EXPECT_EQ(digest(region), 0x959C930A4A331CD6ull);
}

TEST(MdVdp, SpriteChainStopsAtLoopsAndAfterEightyEntries) {
    Scene s;
    numbered_sprite_tiles(s);
    s.sprite(0, 0, 0, 1, 1, 1, Scene::entry(16, 3));
    s.sprite(1, 8, 0, 1, 1, 2, Scene::entry(16, 3));
    // Entry 2 links back to 1, which was already visited, so the walk stops and entry 3 never
    // shows.
    s.sprite(2, 16, 0, 1, 1, 1, Scene::entry(16, 3));  // back to 1
    s.sprite(3, 24, 0, 1, 1, 0, Scene::entry(16, 3));
    const MdSemanticRegion looped = render_md_frame_semantic_region(s.state(), 0, 32, 8);
    EXPECT_EQ(at(looped, 0, 16, 0).layer, MdLayer::sprite);
    EXPECT_EQ(at(looped, 0, 24, 0).layer, MdLayer::backdrop);

    Scene t;
    numbered_sprite_tiles(t);
    // 81 entries chained in order: the first 78 lie off screen but still use up visits, so entry
    // 80 falls past the limit.
    for (std::uint32_t i = 0; i < 81; ++i) {
        // Only entries 78, 79 and 80 are on screen.
        const std::int32_t y = i >= 78 ? 0 : -100;
        t.sprite(i, (static_cast<std::int32_t>(i) - 78) * 8, y, 1, 1, i + 1, Scene::entry(16, 3));
    }
    const MdSemanticRegion long_chain = render_md_frame_semantic_region(t.state(), 0, 24, 8);
    EXPECT_EQ(at(long_chain, 0, 0, 0).layer, MdLayer::sprite);
    EXPECT_EQ(at(long_chain, 0, 8, 0).layer, MdLayer::sprite);
    EXPECT_EQ(at(long_chain, 0, 16, 0).layer, MdLayer::backdrop);

    Scene u;  // links reach entries past the 80th
    numbered_sprite_tiles(u);
    u.sprite(0, 0, 0, 1, 1, 100, Scene::entry(16, 3));
    u.sprite(100, 8, 0, 1, 1, 0, Scene::entry(17, 3));
    // Link 100 is beyond the first 80 entries but within the 7-bit link range, so that sprite is
    // shown; tile 17 gives 48 + 3.
    const MdSemanticRegion far = render_md_frame_semantic_region(u.state(), 0, 16, 8);
    EXPECT_EQ(at(far, 0, 9, 1).color, 51);
}

// Pattern values 1-15 per layer, 0 for transparent, each with its priority bit; window also puts
// the window in front of plane A.
struct Layers {
    std::uint8_t sprite, sprite_priority;
    std::uint8_t a, a_priority;
    std::uint8_t b, b_priority;
    bool window;
    std::uint8_t w, w_priority;
};

struct CompositionCase {
    const char* what;
    Layers in;
    std::uint8_t color, low_color;
    MdLayer layer;
    std::uint8_t priority;
};

TEST(MdVdp, CompositionOrder) {
    const CompositionCase cases[] = {
        {"B high over A low", {0, 0, 6, 0, 5, 1, false, 0, 0}, 21, 38, MdLayer::plane_b, 1},
        {"A high over S low", {7, 0, 6, 1, 0, 0, false, 0, 0}, 38, 55, MdLayer::plane_a, 1},
        {"S low over A low and B low", {7, 0, 6, 0, 5, 0, false, 0, 0}, 55, 55, MdLayer::sprite, 0},
        {"S high over A high", {7, 1, 6, 1, 0, 0, false, 0, 0}, 55, 9, MdLayer::sprite, 1},
        {"transparent S high", {0, 1, 6, 0, 0, 0, false, 0, 0}, 38, 38, MdLayer::plane_a, 0},
        {"B low alone", {0, 0, 0, 0, 5, 0, false, 0, 0}, 21, 21, MdLayer::plane_b, 0},
        {"nothing", {0, 0, 0, 0, 0, 0, false, 0, 0}, 9, 9, MdLayer::backdrop, 0},
        {"W high in place of A high", {0, 0, 6, 1, 0, 0, true, 4, 1}, 4, 9, MdLayer::window, 1},
        {"S high, B high, A low", {7, 1, 6, 0, 5, 1, false, 0, 0}, 55, 38, MdLayer::sprite, 1},
        {"transparent A high, B low", {0, 0, 0, 1, 5, 0, false, 0, 0}, 21, 21, MdLayer::plane_b, 0},
        {"W low hides A high", {0, 0, 6, 1, 0, 0, true, 4, 0}, 4, 4, MdLayer::window, 0},
        {"transparent W hides A", {0, 0, 6, 1, 5, 0, true, 0, 1}, 21, 21, MdLayer::plane_b, 0},
        {"B high over S low", {7, 0, 6, 0, 5, 1, false, 0, 0}, 21, 55, MdLayer::plane_b, 1},
    };
    for (const CompositionCase& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        // Tiles 41-55 are solid with value 1-15. Value 0 uses tile 0, which the expected results
        // treat as transparent.
        for (std::uint8_t v = 1; v < 16; ++v) s.solid_tile(40u + v, v);
        const auto tile = [](std::uint8_t v) { return v != 0 ? 40u + v : 0u; };
        // Backdrop 0x49 & 0x3F = 9. Palettes give A 32 + v, B 16 + v, sprite 48 + v and window v.
        s.reg(7, 0x49);
        s.plane_cell(Scene::plane_a, 0, 0, Scene::entry(tile(c.in.a), 2, c.in.a_priority != 0));
        s.plane_cell(Scene::plane_b, 0, 0, Scene::entry(tile(c.in.b), 1, c.in.b_priority != 0));
        s.sprite(0, 0, 0, 1, 1, 0, Scene::entry(tile(c.in.sprite), 3, c.in.sprite_priority != 0));
        if (c.in.window) {
            // Register 17 = 0x80 puts the window over every column from 0, on every line.
            s.reg(17, 0x80);
            s.window_cell(0, 0, Scene::entry(tile(c.in.w), 0, c.in.w_priority != 0));
        }
        const MdSemanticRegion region = render_md_frame_semantic_region(s.state(), 0, 1, 1);
        const MdSemanticPixel& p = region.pixels.at(0);
        EXPECT_EQ(p.color, c.color);
        EXPECT_EQ(p.low_color, c.low_color);
        EXPECT_EQ(p.layer, c.layer);
        EXPECT_EQ(p.priority, c.priority);
        EXPECT_EQ(p.plane_a_color, c.in.a != 0 ? 32 + c.in.a : 0);
        EXPECT_EQ(p.plane_a_priority, c.in.a_priority);
        EXPECT_EQ(p.plane_b_color, c.in.b != 0 ? 16 + c.in.b : 0);
        EXPECT_EQ(p.plane_b_priority, c.in.b_priority);
        EXPECT_EQ(p.in_window, c.in.window ? 1 : 0);
        EXPECT_EQ(p.window_color, c.in.window ? c.in.w : 0);
        EXPECT_EQ(p.window_priority, c.in.window ? c.in.w_priority : 0);
    }
}

// Everything at once, both widths: the picture a reviewer compares with the layers above.
TEST(MdVdp, BusySceneInBothWidths) {
    Scene s;
    tolmo::testing::build_busy_scene(s);
    const MdSemanticRegion narrow = render_golden("busy_320", s, 0, 320);
    const MdSemanticRegion wide = render_golden("busy_428", s, -54, 428);
    // The 4:3 picture is the middle of the widescreen one.
    for (std::int32_t y = 0; y < 224; ++y) {
        for (std::int32_t x = 0; x < 320; ++x) {
            const MdSemanticPixel& n = at(narrow, 0, x, y);
            const MdSemanticPixel& w = at(wide, -54, x, y);
            ASSERT_EQ(std::memcmp(&n, &w, sizeof n), 0) << x << "," << y;
        }
    }
    // Every one of the five layer values 0-4 must appear somewhere in the wide picture.
    std::vector<bool> seen(5);
    for (const MdSemanticPixel& p : wide.pixels) seen[static_cast<std::size_t>(p.layer)] = true;
    EXPECT_EQ(seen, std::vector<bool>(5, true));
    EXPECT_EQ(digest(narrow), 0xDBAD8D98C0FCDB97ull);
    EXPECT_EQ(digest(wide), 0x64067C3671BBF579ull);
}

}  // namespace
