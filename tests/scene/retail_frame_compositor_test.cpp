/*
 * Checks the MD/32X retail frame compositor, whose decode_frame lays a 32X framebuffer picture in
 * packed, direct-colour or run-length form over a Mega Drive VDP picture and can fill per-pixel
 * output maps. A Rig owns the run-time state, ROM record, two raster maps and a cache, and wires
 * pointers to them into one inputs struct. Each test loads a scripted VDP scene, writes a line
 * table and pixel data into a framebuffer bank, calls decode, and checks pixels against the MD
 * semantic renderer or the 32X palette colour. Goldens store a PNG and compare a pixel hash. Later
 * tests probe the composite cache key, frames that may not use the cache, and the key that decides
 * when the MD region is rendered again.
 */
#include "scene/retail_frame_compositor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_text.hpp"
#include "support/md_vdp_scene.hpp"
#include "support/png_writer.hpp"

namespace tolmo {
namespace {

using testing::MdVdpScene;
using Rgb = std::array<std::uint8_t, 3>;

// Handler values serve only as identifiers: kRace is the race handler, kCourseSelect the
// course-select handler, all three are scene handlers, and kPlain is the Rig's default current
// handler.
constexpr std::uint32_t kRace = 0x881000;
constexpr std::uint32_t kCourseSelect = 0x882000;
constexpr std::uint32_t kPlain = 0x883000;

// Folds each byte into a 64-bit state by xor, then multiply, so every byte and its order change
// the result; an empty vector returns the seed unchanged.
std::uint64_t digest(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
    return h;
}

// Leaves the picture for a reviewer and returns its pixel digest.
std::uint64_t golden(const std::string& name, const std::vector<std::uint8_t>& rgb, std::uint32_t width = 320) {
    // The directory comes from the build-supplied TOLMO_TEST_OUTPUT_DIR; create_directories does
    // nothing when it already exists.
    const std::filesystem::path dir = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "scene" / "compositor";
    std::filesystem::create_directories(dir);
    // The height is fixed at 224, so a widescreen background is written by passing width 428.
    testing::write_png_rgb((dir / (name + ".png")).string(), width, 224, rgb);
    return digest(rgb);
}

// The run-time state, ROM record, raster maps and caches of one compositor.
struct Rig {
    // in keeps raw pointers to state, rom and maps, so these members must outlive every decode;
    // the state sits on the heap and keeps its address if the Rig is moved.
    std::unique_ptr<RuntimeState> state = std::make_unique<RuntimeState>();
    RetailRomData rom;
    // The tests fill maps[0] when bank 0 is displayed; each map vector they assign has 0x20000
    // entries, one per framebuffer byte.
    std::array<Native3dRasterMaps, 2> maps;
    RetailFrameCompositorCache cache;
    RetailFrameCompositorInputs in;

    // Defaults give packed mode with the plain handler current and generation counters at 1, so a
    // test changes only the inputs it needs.
    Rig() {
        rom.race_handlers = {kRace};
        rom.course_select_handler = kCourseSelect;
        rom.scene_handlers = {kRace, kCourseSelect, kPlain};
        in.state = state.get();
        in.rom = &rom;
        in.raster_maps = &maps;
        in.current_handler = kPlain;
        // The mode sits in bits 0-1: 1 packed, 2 direct colour, 3 run length, 0 shows only the
        // Mega Drive picture.
        in.bitmap_mode_low = 1;
        in.scene_build_generation = 1;
        in.raster_activity_generation = 1;
    }

    // Copies the 24 VDP registers, VRAM, CRAM and VSRAM into the state, then bumps video_revision;
    // the MD region is re-rendered only when that count changes, as the last test shows.
    void load(const MdVdpState& md) {
        for (std::size_t i = 0; i < 24; ++i) state->md_vdp_registers[i] = md.registers[i];
        std::copy(md.vram.begin(), md.vram.end(), state->vram.begin());
        state->md_cram = md.cram;
        state->md_vsram = md.vsram;
        ++state->video_revision;
    }

    // bank is 0 or 1; each bank occupies kFramebufferSize bytes of the framebuffers array.
    std::uint8_t* fb(int bank) { return state->framebuffers.data() + bank * RuntimeState::kFramebufferSize; }

    // Stores the word big-endian: the high byte at byte_offset, the low byte after it.
    void word(int bank, std::uint32_t byte_offset, std::uint16_t value) {
        fb(bank)[byte_offset] = static_cast<std::uint8_t>(value >> 8);
        fb(bank)[byte_offset + 1] = static_cast<std::uint8_t>(value);
    }

    // Line y starts at word 0x100 + 160 y: one 320-byte row of palette indices per line.
    static std::uint32_t packed_start(int y) { return 0x100 + 160 * static_cast<std::uint32_t>(y); }
    // Word y of the bank, at byte 2y, holds line y's start in words; the 224 entries fill bytes
    // 0-447, below the first data byte 0x200, so table and pixels never overlap.
    void packed_line_table(int bank) {
        for (int y = 0; y < 224; ++y) word(bank, 2 * y, static_cast<std::uint16_t>(packed_start(y)));
    }
    // Two bytes per word: for x = 5, y = 1 the start is 0x100 + 160 = 0x1A0 words, so the byte is
    // 0x340 + 5 = 0x345.
    std::uint32_t packed_byte(int x, int y) const { return 2 * packed_start(y) + static_cast<std::uint32_t>(x); }

    // Each call passes the Rig's own cache, so consecutive decodes on one Rig can hit it; the
    // defaults pass no owner map and ask for no output maps.
    std::vector<std::uint8_t> decode(std::span<const std::uint8_t> owner = {},
                                     const RetailFrameCompositorOutputs& out = {}) {
        return decode_frame(in, owner, out, cache);
    }
};

// 32X palette: 16 hues in 16 brightness steps; the upper half of the entries carries the priority bit.
void mars_palette(RuntimeState& s) {
    // level runs from 8 to 30 and fits five bits; hue bits 0, 1 and 2 choose whether red, green or
    // blue takes the level. For i = 0x2F: level = 8 + 15 + 7 = 30, hue 2, so green is 30, red 4,
    // blue 10, and bit 15 stays clear.
    for (std::uint32_t i = 0; i < 256; ++i) {
        const std::uint32_t level = 8 + (i & 15) + (i & 7);
        const std::uint32_t hue = i >> 4;
        const std::uint32_t r = (hue & 1) != 0 ? level : 4, g = (hue & 2) != 0 ? level : 6,
                            b = (hue & 4) != 0 ? level : 10;
        // Five bits each of red, green and blue, red lowest; bit 15 is the 32X priority bit.
        s.mars_cram[i] = static_cast<std::uint16_t>((i >= 128 ? 0x8000 : 0) | b << 10 | g << 5 | r);
    }
}

// The busy picture with plane B cleared, so that the backdrop shows between plane A, window and sprites.
MdVdpScene sparse_md() {
    MdVdpScene s;
    testing::build_busy_scene(s);
    // Entry 0 in every plane B cell removes that layer across the whole plane.
    for (std::uint32_t r = 0; r < MdVdpScene::plane_cells_high; ++r)
        for (std::uint32_t c = 0; c < MdVdpScene::plane_cells_wide; ++c) s.plane_cell(MdVdpScene::plane_b, c, r, 0);
    return s;
}

// Diagonal bands of palette indices, in columns 40 wide alternately without and with the priority bit,
// with index 0 in a checker of holes.
void packed_picture(Rig& rig, int bank) {
    // A line table goes in first so that every line points at its own 320-byte row.
    rig.packed_line_table(bank);
    // For x = 45, y = 0: 45 / 24 + 0 = 1, not a multiple of 5, so the index is (45 / 6 & 0x7F) | 1
    // << 7 = 0x87; at x = 0, y = 0 the sum is 0 and the index is 0.
    for (int y = 0; y < 224; ++y)
        for (int x = 0; x < 320; ++x)
            rig.fb(bank)[rig.packed_byte(x, y)] =
                ((x / 24 + y / 24) % 5 == 0) ? 0
                                             : static_cast<std::uint8_t>(((x + 2 * y) / 6 & 0x7F) | (x / 40 % 2) << 7);
}

// Three bytes per pixel in rows of width pixels, so widescreen maps pass 428.
Rgb pixel(const std::vector<std::uint8_t>& rgb, int x, int y, int width = 320) {
    const std::size_t i = 3 * (static_cast<std::size_t>(y) * width + x);
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

Rgb md_rgb(const RuntimeState& s, std::uint8_t index) {
    // The index is masked to the 64 CRAM entries before conversion.
    const MdRgb c = md_cram_rgb(s.md_cram[index & 0x3F]);
    return {c.r, c.g, c.b};
}

// Every output map wanted.
struct AllMaps {
    // The first six maps are always wanted; the rest belong to the semantic and provenance
    // outputs.
    std::vector<std::uint8_t> owner_mask, md_background, veto, underlay_image, layer, priority;
    std::vector<std::uint32_t> source, underlay_identity, writer_pc, writer_context, publication;
    // With semantic false those five pointers stay null; asking for any of them keeps a frame out
    // of the composite cache, as IneligibleFramesNeverHitAndInvalidate shows.
    RetailFrameCompositorOutputs outputs(bool semantic = true) {
        RetailFrameCompositorOutputs o{&owner_mask, &md_background,  &veto,
                                       &source,     &underlay_image, &underlay_identity};
        if (semantic) {
            o.semantic_layer = &layer;
            o.semantic_priority = &priority;
            o.provenance_writer_pc = &writer_pc;
            o.provenance_writer_context = &writer_context;
            o.semantic_publication = &publication;
        }
        return o;
    }
};

template <class T>
bool all_zero(const std::vector<T>& v, std::size_t size) {
    // The size must match too, so a vector the compositor never resized, or left short, fails.
    return v.size() == size && std::all_of(v.begin(), v.end(), [](T e) { return e == 0; });
}

// The expected values fit channel * 255 / 31 rounded down: 5 gives 41, 1 gives 8, 30 gives 246;
// bit 15 has no effect on the colour.
TEST(RetailCompositor, MarsColoursExpandToEightBits) {
    EXPECT_EQ(mars_color_rgb(0x0000), (Rgb{0, 0, 0}));
    EXPECT_EQ(mars_color_rgb(0x7FFF), (Rgb{255, 255, 255}));
    EXPECT_EQ(mars_color_rgb(0x8000 | 5 | 1 << 5 | 30 << 10), (Rgb{41, 8, 246}));
}

// In mode 0 the image must equal the MD render and every 32X-side map must stay zero, even with
// raster maps of 9 and an owner map of class 1.
TEST(RetailCompositor, BlankModeShowsTheMegaDriveWindow) {
    MdVdpScene md;
    testing::build_busy_scene(md);
    Rig rig;
    rig.load(md.state());
    mars_palette(*rig.state);
    packed_picture(rig, 0);
    // 0x80 leaves bits 0-1 clear, so the other bits do not bring the 32X back.
    rig.in.bitmap_mode_low = 0x80;  // mode 0 in bits 0-1
    rig.maps[0].coverage.assign(0x20000, 1);
    rig.maps[0].writer.assign(0x20000, 9);
    rig.maps[0].underlay_writer.assign(0x20000, 9);
    rig.maps[0].underlay_color.assign(0x20000, 9);
    // Owner class 1 on every pixel; blank mode still leaves owner mask and veto at zero.
    const std::vector<std::uint8_t> owner(kNative3dOwnerMapSize, 1);

    AllMaps maps;
    const std::vector<std::uint8_t> image = rig.decode(owner, maps.outputs());
    EXPECT_EQ(golden("mode0_blank", image), 0x21cefb8b289aaac5ull);
    const MdSemanticRegion region = render_md_frame_semantic_region(md.state(), 0, 320, 224);
    // Every seventh line and fifth column keeps the sampled check fast.
    for (int y = 0; y < 224; y += 7)
        for (int x = 0; x < 320; x += 5) {
            const MdSemanticPixel& p = region.pixels[static_cast<std::size_t>(y) * 320 + x];
            ASSERT_EQ(pixel(image, x, y), md_rgb(*rig.state, p.color));
            ASSERT_EQ(maps.layer[static_cast<std::size_t>(y) * 320 + x], static_cast<std::uint8_t>(p.layer));
            ASSERT_EQ(maps.priority[static_cast<std::size_t>(y) * 320 + x], p.priority);
        }
    // The MD background is filled even though no 32X picture is shown.
    EXPECT_EQ(maps.md_background.size(), kRetailFrameRgbSize);
    EXPECT_TRUE(all_zero(maps.owner_mask, kRetailFramePixels));
    EXPECT_TRUE(all_zero(maps.veto, kRetailFramePixels));
    EXPECT_TRUE(all_zero(maps.source, kRetailFramePixels));
    EXPECT_TRUE(all_zero(maps.underlay_image, kRetailFrameRgbSize));
    EXPECT_TRUE(all_zero(maps.underlay_identity, kRetailFramePixels));
    EXPECT_TRUE(all_zero(maps.writer_pc, kRetailFramePixels));
    EXPECT_TRUE(all_zero(maps.writer_context, kRetailFramePixels));
    EXPECT_TRUE(all_zero(maps.publication, kRetailFramePixels));

    // Widescreen: the same 320 x 224 window, from region columns 54-373; only the background widens.
    rig.in.aspect = 1;
    // No owner map this time: the 4:3 image does not depend on it.
    AllMaps wide;
    EXPECT_EQ(rig.decode({}, wide.outputs()), image);
    // 428 = 320 + 2 × 54 columns: 54 extra on each side.
    EXPECT_EQ(wide.md_background.size(), 428u * 224 * 3);
    EXPECT_EQ(wide.layer, maps.layer);
    // Column 17 of the window is region column 54 + 17 of the background.
    EXPECT_EQ(pixel(wide.md_background, 54 + 17, 90, 428), pixel(image, 17, 90));
}

TEST(RetailCompositor, PackedPixelWithBothPrioritySenses) {
    const MdVdpScene md = sparse_md();
    Rig rig;
    rig.load(md.state());
    mars_palette(*rig.state);
    packed_picture(rig, 1);
    // Bank 1 is displayed; bank 0 holds nothing, so a read from the wrong bank would show.
    rig.state->framebuffer_select = 1;
    const MdSemanticRegion region = render_md_frame_semantic_region(md.state(), 0, 320, 224);

    for (const std::uint8_t sense : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(sense));
        // Bit 5 of bitmap_mode_high carries the priority sense; the loop composes once for each
        // value.
        rig.in.bitmap_mode_high = static_cast<std::uint8_t>(sense << 5 | 0x03);
        const std::vector<std::uint8_t> image = rig.decode();
        EXPECT_EQ(golden(sense != 0 ? "packed_priority_on" : "packed_priority_off", image),
                  sense != 0 ? 0x43c0159167fbce06ull : 0x35985bfe45399023ull);
        // The choice rule, pixel by pixel.
        for (int y = 0; y < 224; ++y)
            for (int x = 0; x < 320; ++x) {
                const MdSemanticPixel& p = region.pixels[static_cast<std::size_t>(y) * 320 + x];
                const std::uint8_t index = rig.fb(1)[rig.packed_byte(x, y)];
                const std::uint16_t word = rig.state->mars_cram[index];
                const bool md_front = p.layer != MdLayer::backdrop;
                // The MD pixel wins only when it is not backdrop and bit 15 of the 32X palette
                // word equals the sense; otherwise the 32X colour shows, even for index 0 holes.
                const Rgb want = md_front && (word >> 15) == sense ? md_rgb(*rig.state, p.color) : mars_color_rgb(word);
                ASSERT_EQ(pixel(image, x, y), want) << x << ", " << y;
            }
    }
}

// A packed line reads 320 bytes from byte 2 × start: 0xFF60 gives 0x1FEC0 + 319 = 0x1FFFF, the
// last accepted byte. A direct-colour line reads 640 bytes: 0xFEC0 gives 0x1FD80 + 639 = 0x1FFFF.
TEST(RetailCompositor, LineStartLimits) {
    struct Case {
        std::uint8_t mode;
        std::uint16_t start;
        const char* error;  // null: accepted
    };
    const Case cases[] = {
        {1, 0xFF60, nullptr},
        {1, 0xFF61, "packed 32X line offset is out of DRAM"},
        {1, 0xFFFF, "packed 32X line offset is out of DRAM"},
        {2, 0xFEC0, nullptr},
        {2, 0xFEC1, "direct-color 32X line offset is out of DRAM"},
        {3, 0xFFFF, nullptr},  // run-length lines are never refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        Rig rig;
        rig.in.bitmap_mode_low = c.mode;
        rig.word(0, 2 * 223, c.start);  // the last line
        const std::uint32_t last_byte = c.mode == 1 ? 2u * c.start + 319 : 2u * c.start + 639;
        // Writing the final byte of an accepted line puts data at the very end of the framebuffer.
        if (c.error == nullptr && c.mode != 3) rig.fb(0)[last_byte] = 0x1F;
        AllMaps maps;
        const auto run = [&] { rig.decode({}, maps.outputs(false)); };
        if (c.error != nullptr) {
            // Set beforehand so the check below shows a refused frame leaves the cache flag
            // untouched.
            rig.cache.composite_valid = true;
            EXPECT_EQ(testing::error_text<std::runtime_error>(run), c.error);
            EXPECT_TRUE(rig.cache.composite_valid);  // left as it was
        } else {
            // error_text returns "no exception" when the call completes.
            EXPECT_EQ(testing::error_text<std::runtime_error>(run), "no exception");
        }
    }
}

// 320 words a line do not fit 224 times into the framebuffer: lines 180 apart share their data, and the
// last line starts at the highest start accepted.
std::uint32_t direct_start(int y) {
    return y == 223 ? 0xFEC0 : 0x100 + 320 * static_cast<std::uint32_t>(y % 180);
}

TEST(RetailCompositor, DirectColour) {
    const MdVdpScene md = sparse_md();
    Rig rig;
    rig.load(md.state());
    rig.in.bitmap_mode_low = 2;
    for (int y = 0; y < 224; ++y) {
        const std::uint32_t start = direct_start(y);
        rig.word(0, 2 * y, static_cast<std::uint16_t>(start));
        for (int x = 0; x < 320; ++x) {
            // Red rises across the line, green down the screen and blue along the diagonal, all
            // within 0-31.
            const std::uint32_t r = x * 31 / 319, g = y * 31 / 223, b = (x + y) % 32;
            // Columns 40 wide alternate between clear and set priority bits, as in packed_picture.
            const std::uint16_t w = static_cast<std::uint16_t>(((x / 40) % 2 != 0 ? 0x8000 : 0) | b << 10 | g << 5 | r);
            rig.word(0, 2 * start + 2 * x, w);
        }
    }
    const std::vector<std::uint8_t> image = rig.decode();
    EXPECT_EQ(golden("direct_colour", image), 0xa43f72e5c8ab5585ull);
    const MdSemanticRegion region = render_md_frame_semantic_region(md.state(), 0, 320, 224);
    // Every third line, every column.
    for (int y = 0; y < 224; y += 3)
        for (int x = 0; x < 320; ++x) {
            // The word is read back from the framebuffer instead of recomputed, because a shared
            // row holds the later line's colours.
            const std::uint8_t* at = rig.fb(0) + 2 * direct_start(y) + 2 * x;
            const std::uint16_t w = static_cast<std::uint16_t>(at[0] << 8 | at[1]);
            const MdSemanticPixel& p = region.pixels[static_cast<std::size_t>(y) * 320 + x];
            const bool md_front = p.layer != MdLayer::backdrop;
            // The priority sense is left at its default, so MD shows in front only where bit 15 is
            // clear.
            ASSERT_EQ(pixel(image, x, y), md_front && (w >> 15) == 0 ? md_rgb(*rig.state, p.color) : mars_color_rgb(w));
        }
}

TEST(RetailCompositor, RunLength) {
    Rig rig;  // an empty Mega Drive picture: the backdrop everywhere, so every 32X pixel shows
    mars_palette(*rig.state);
    rig.in.bitmap_mode_low = 3;
    // Run data begins at word 0x200, byte 0x400, clear of the line table; the lines' runs follow
    // one another.
    std::uint32_t next = 0x200;
    for (int y = 0; y < 224; ++y) {
        if (y == 100) {
            // Two runs at the very end of the framebuffer, then no more data: 22 pixels, then black.
            rig.word(0, 2 * y, 0xFFFE);
            // High byte is length minus 1, low byte the palette index: 0x0931 is 10 pixels of
            // 0x31, 0x0B52 is 12 pixels of 0x52, 22 in all.
            rig.word(0, 2 * 0xFFFE, 0x0931);
            // This is the last word of the bank; the line then has no more runs and the remaining
            // 298 columns stay black.
            rig.word(0, 2 * 0xFFFF, 0x0B52);
            continue;
        }
        rig.word(0, 2 * y, static_cast<std::uint16_t>(next));
        int x = 0;
        // Runs are added until x reaches 320; the last may reach past the line end, which
        // LongRunIsCutAtTheLineEnd covers.
        for (int k = 0; x < 320; ++k) {
            // Lengths cycle through 1-40 with k and shift with y, so lines differ.
            const int length = 1 + (k * 7 + y) % 40;
            rig.word(0, 2 * next++, static_cast<std::uint16_t>((length - 1) << 8 | ((k * 13 + y) & 0xFF)));
            x += length;
        }
    }
    const std::vector<std::uint8_t> image = rig.decode();
    EXPECT_EQ(golden("run_length", image), 0xc5fb6dee09062afeull);
    const auto colour = [&](std::uint8_t index) { return mars_color_rgb(rig.state->mars_cram[index]); };
    EXPECT_EQ(pixel(image, 0, 100), colour(0x31));
    EXPECT_EQ(pixel(image, 9, 100), colour(0x31));
    EXPECT_EQ(pixel(image, 10, 100), colour(0x52));
    EXPECT_EQ(pixel(image, 21, 100), colour(0x52));
    for (int x = 22; x < 320; ++x) ASSERT_EQ(pixel(image, x, 100), (Rgb{0, 0, 0})) << x;
}

TEST(RetailCompositor, LongRunIsCutAtTheLineEnd) {
    Rig rig;
    mars_palette(*rig.state);
    rig.in.bitmap_mode_low = 3;
    rig.word(0, 0, 0x100);
    rig.word(0, 0x200, 0xFF00 | 0x11);  // columns 0-255
    rig.word(0, 0x202, 0x2B00 | 0x22);  // columns 256-299
    rig.word(0, 0x204, 0xFF00 | 0x33);  // 256 pixels from column 300: 20 are painted
    rig.word(0, 0x206, 0xFF00 | 0x44);  // never reached on this line
    const std::vector<std::uint8_t> image = rig.decode();
    const auto colour = [&](std::uint8_t index) { return mars_color_rgb(rig.state->mars_cram[index]); };
    EXPECT_EQ(pixel(image, 255, 0), colour(0x11));
    EXPECT_EQ(pixel(image, 299, 0), colour(0x22));
    EXPECT_EQ(pixel(image, 300, 0), colour(0x33));
    EXPECT_EQ(pixel(image, 319, 0), colour(0x33));
}

// A scene for the widescreen edge fill. Plane B is solid everywhere; plane A holds, at the screen's
// first and last cell columns (the edge samples), tiles with 5, 6, 4 and 8 opaque pixels a row in the
// cell rows 0, 1, 2 and 3; in the margins plane A holds a tile with holes, and sprites cover part of
// the left margin.
MdVdpScene edge_md() {
    MdVdpScene s;
    // Register 7 selects the backdrop colour index.
    s.reg(7, 0x01);
    s.solid_tile(1, 0x3);  // plane B fill
    static constexpr std::string_view five[8] = {"44444000", "44444000", "44444000", "44444000",
                                                 "44444000", "44444000", "44444000", "44444000"};
    static constexpr std::string_view six[8] = {"55555500", "55555500", "55555500", "55555500",
                                                "55555500", "55555500", "55555500", "55555500"};
    static constexpr std::string_view four[8] = {"66660000", "66660000", "66660000", "66660000",
                                                 "66660000", "66660000", "66660000", "66660000"};
    static constexpr std::string_view holes[8] = {"70707070", "07070707", "70707070", "07070707",
                                                  "70707070", "07070707", "70707070", "07070707"};
    s.tile(2, five);
    s.tile(3, six);
    s.tile(4, four);
    s.solid_tile(5, 0x8);
    s.tile(6, holes);
    s.solid_tile(7, 0xC);  // sprite
    for (std::uint32_t r = 0; r < MdVdpScene::plane_cells_high; ++r) {
        for (std::uint32_t c = 0; c < MdVdpScene::plane_cells_wide; ++c) {
            s.plane_cell(MdVdpScene::plane_b, c, r, MdVdpScene::entry(1, 1));
            // The plane is 64 cells wide, so cells 40-63 cover screen columns 320-511 and,
            // wrapped, the left margin.
            const bool margin = c >= 40;  // screen columns 320-511 and, wrapped, -192..-1
            std::uint16_t a = margin ? MdVdpScene::entry(6, 2) : 0;
            // Cell columns 0 and 39 are the screen's edge samples; cell rows 0-3 take the 5-, 6-,
            // 4- and 8-pixel tiles, and lower rows leave plane A empty there so plane B shows.
            if (c == 0 || c == 39) {
                const std::uint32_t tiles[4] = {2, 3, 4, 5};
                a = r < 4 ? MdVdpScene::entry(tiles[r], 2) : 0;
            }
            s.plane_cell(MdVdpScene::plane_a, c, r, a);
        }
    }
    // Sprites over the left margin, lines 0-31, columns -48..-17.
    for (std::uint32_t i = 0; i < 4; ++i)
        s.sprite(i, -48, static_cast<std::int32_t>(8 * i), 4, 1, i + 1 < 4 ? i + 1 : 0, MdVdpScene::entry(7, 3));
    return s;
}

TEST(RetailCompositor, WidescreenEdgeFill) {
    const MdVdpScene md = edge_md();
    Rig rig;
    rig.load(md.state());
    mars_palette(*rig.state);
    rig.packed_line_table(0);
    rig.in.aspect = 1;
    // An owner map of class 0 everywhere; its presence turns on the edge fill.
    const std::vector<std::uint8_t> owner(kNative3dOwnerMapSize, 0);
    // Origin -54 and width 428 render both margins with the 4:3 window at region columns 54-373.
    const MdSemanticRegion region = render_md_frame_semantic_region(md.state(), -54, 428, 224);
    const auto rendered = [&](int rx, int y) {
        return md_rgb(*rig.state, region.pixels[static_cast<std::size_t>(y) * 428 + rx].color);
    };
    const Rgb plane_a = md_rgb(*rig.state, 2 * 16 + 7);

    std::vector<std::uint8_t> background;
    // Only the MD background is asked for.
    const std::vector<std::uint8_t> image = rig.decode(owner, {.md_background = &background});
    EXPECT_EQ(golden("widescreen_owner_map", image), 0x6494142b1bd19b25ull);
    for (int y = 0; y < 224; ++y)
        for (int x = 0; x < 320; ++x) ASSERT_EQ(pixel(image, x, y), rendered(x + 54, y));  // the 4:3 window
    EXPECT_EQ(golden("md_background_16x9", background, 428), 0xb7ad0fc49c982d65ull);

    // Region column 10 is screen column -44, an opaque pixel of the margin tile on even lines; column
    // 11 is a hole there. The sprites cover region columns 6-37 of lines 0-31.
    enum Kind { sprite, layer_a, layer_b };
    // Sprite colour 0xC of palette 3, plane A colour 7 of palette 2, plane B colour 3 of palette
    // 1.
    const Rgb colours[3] = {md_rgb(*rig.state, 3 * 16 + 0xC), plane_a, md_rgb(*rig.state, 1 * 16 + 3)};
    struct Case {
        const char* name;
        int rx, y;
        Kind rendered, shown;
    };
    const Case cases[] = {
        {"5 of 8 in plane A: the sprite stays", 10, 2, sprite, sprite},
        {"6 of 8: the sprite gives way to plane A", 10, 10, sprite, layer_a},
        {"6 of 8: a hole of plane A keeps the sprite", 11, 10, sprite, sprite},
        {"4 and 4: no layer", 10, 18, sprite, sprite},
        {"8 of 8: the sprite gives way", 10, 26, sprite, layer_a},
        {"plane B at the edge: plane A gives way", 10, 40, layer_a, layer_b},
        {"right side, plane B at the edge", 374, 40, layer_a, layer_b},
        {"right side, 5 of 8: stays", 374, 2, layer_a, layer_a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(rendered(c.rx, c.y), colours[c.rendered]);
        EXPECT_EQ(pixel(background, c.rx, c.y, 428), colours[c.shown]);
    }
    // The 4:3 window is never repainted and the region records stay as rendered.
    for (int y = 0; y < 224; ++y)
        for (int rx = 54; rx < 374; ++rx) ASSERT_EQ(pixel(background, rx, y, 428), rendered(rx, y));

    // Without an owner map the edge fill does not run.
    std::vector<std::uint8_t> plain;
    // The same key except for the owner map, so this miss renders again without the edge fill.
    rig.decode({}, {.md_background = &plain});
    for (int y = 0; y < 224; ++y)
        for (int rx = 0; rx < 428; ++rx) ASSERT_EQ(pixel(plain, rx, y, 428), rendered(rx, y));
}

TEST(RetailCompositor, MissingInputsAreRefused) {
    Rig rig;
    // A null ROM pointer is refused before any framebuffer is read.
    rig.in.rom = nullptr;
    EXPECT_EQ(testing::error_text<std::invalid_argument>([&] { rig.decode(); }),
              "MD/32X compositor needs the run-time state and the ROM record");
}

// A region must have the asked width, 224 lines, and reach at least column 320 from its origin:
// -54 + 428 = 374 passes, -1 + 320 = 319 fails.
TEST(RetailCompositor, MismatchedRegionDimensions) {
    struct Case {
        std::int32_t width, height, origin, asked;
        bool fails;
    };
    const Case cases[] = {
        {428, 224, -54, 428, false}, {320, 224, 0, 320, false}, {427, 224, -54, 428, true},
        {428, 223, -54, 428, true},  {320, 224, -1, 320, true},  // origin + width below 320
    };
    for (const Case& c : cases) {
        MdSemanticRegion region;
        region.width = c.width;
        region.height = c.height;
        region.pixels.resize(static_cast<std::size_t>(c.width) * c.height);
        EXPECT_EQ(
            testing::error_text<std::runtime_error>([&] { check_md_region_dimensions(region, c.origin, c.asked); }),
            c.fails ? "MD/32X compositor reached mismatched display dimensions" : "no exception");
    }
}

// Per-pixel maps of the packed mode on one line. Plane A is opaque in columns 0-79 (priority in 40-79);
// elsewhere the backdrop lets the 32X show.
TEST(RetailCompositor, PackedPixelMaps) {
    MdVdpScene md;
    // Backdrop index 1.
    md.reg(7, 0x01);
    md.solid_tile(1, 0x5);
    // Cells 0-9 of cell row 12 cover pixels 0-79; the third argument sets priority on cells 5-9,
    // pixels 40-79.
    for (std::uint32_t c = 0; c < 10; ++c) md.plane_cell(MdVdpScene::plane_a, c, 12, MdVdpScene::entry(1, 2, c >= 5));
    constexpr int y = 100;  // cell row 12

    struct Pixel {
        const char* name;
        int x;
        std::uint8_t owner_class;
        bool covered;
        std::uint8_t index;  // 32X palette index: 1 without, 2 with the priority bit
        std::uint32_t underlay_writer;
        std::uint8_t underlay_color;
        std::uint8_t mask, veto;
        bool identity, underlay;
    };
    // In this table 0x02 appears in veto exactly on covered pixels and identity is set only there;
    // 0x01 marks class 1 and 0x08 the MD pixel shown with priority.
    const Pixel pixels[] = {
        {.name = "32X shown, class 2",
         .x = 100,
         .owner_class = 2,
         .covered = false,
         .index = 1,
         .underlay_writer = 0,
         .underlay_color = 0,
         .mask = 1,
         .veto = 0x00,
         .identity = false,
         .underlay = false},
        {.name = "32X shown, class 3 covered",
         .x = 101,
         .owner_class = 3,
         .covered = true,
         .index = 1,
         .underlay_writer = 0,
         .underlay_color = 0,
         .mask = 0,
         .veto = 0x02,
         .identity = true,
         .underlay = false},
        {.name = "class 1",
         .x = 102,
         .owner_class = 1,
         .covered = false,
         .index = 1,
         .underlay_writer = 0,
         .underlay_color = 0,
         .mask = 0,
         .veto = 0x01,
         .identity = false,
         .underlay = false},
        {.name = "class 1 covered",
         .x = 103,
         .owner_class = 1,
         .covered = true,
         .index = 1,
         .underlay_writer = 0,
         .underlay_color = 0,
         .mask = 0,
         .veto = 0x03,
         .identity = true,
         .underlay = false},
        {.name = "border 4 uncovered, no MD",
         .x = 104,
         .owner_class = 4,
         .covered = false,
         .index = 1,
         .underlay_writer = 0,
         .underlay_color = 0,
         .mask = 2,
         .veto = 0x00,
         .identity = false,
         .underlay = false},
        {.name = "border 4 covered",
         .x = 105,
         .owner_class = 4,
         .covered = true,
         .index = 1,
         .underlay_writer = 0,
         .underlay_color = 0,
         .mask = 0,
         .veto = 0x02,
         .identity = true,
         .underlay = false},
        {.name = "border 4 behind MD of that sense",
         .x = 10,
         .owner_class = 4,
         .covered = false,
         .index = 1,
         .underlay_writer = 0,
         .underlay_color = 0,
         .mask = 0,
         .veto = 0x00,
         .identity = false,
         .underlay = false},
        {.name = "border 5 behind MD",
         .x = 11,
         .owner_class = 5,
         .covered = false,
         .index = 1,
         .underlay_writer = 0,
         .underlay_color = 0,
         .mask = 2,
         .veto = 0x00,
         .identity = false,
         .underlay = false},
        {.name = "class 2 over MD with other priority",
         .x = 12,
         .owner_class = 2,
         .covered = false,
         .index = 2,
         .underlay_writer = 0,
         .underlay_color = 0,
         .mask = 1,
         .veto = 0x00,
         .identity = false,
         .underlay = false},
        {.name = "MD shown with priority",
         .x = 50,
         .owner_class = 0,
         .covered = false,
         .index = 1,
         .underlay_writer = 0,
         .underlay_color = 0,
         .mask = 0,
         .veto = 0x08,
         .identity = false,
         .underlay = false},
        {.name = "underlay of other priority under MD",
         .x = 13,
         .owner_class = 0,
         .covered = false,
         .index = 1,
         .underlay_writer = 0x55,
         .underlay_color = 2,
         .mask = 0,
         .veto = 0x00,
         .identity = false,
         .underlay = true},
        {.name = "underlay of the sense under MD",
         .x = 14,
         .owner_class = 0,
         .covered = false,
         .index = 1,
         .underlay_writer = 0x55,
         .underlay_color = 1,
         .mask = 0,
         .veto = 0x00,
         .identity = false,
         .underlay = false},
        {.name = "underlay without MD",
         .x = 110,
         .owner_class = 0,
         .covered = true,
         .index = 1,
         .underlay_writer = 0x66,
         .underlay_color = 1,
         .mask = 0,
         .veto = 0x02,
         .identity = true,
         .underlay = true},
    };

    // The same pixels under the plain and the race handler; the race handler only adds bit 7 to a
    // nonzero veto.
    for (const std::uint32_t handler : {kPlain, kRace}) {
        SCOPED_TRACE(handler);
        Rig rig;
        rig.load(md.state());
        // Index 1 is red without the priority bit; index 2 is green with it.
        rig.state->mars_cram[1] = 0x001F;
        rig.state->mars_cram[2] = 0x83E0;
        rig.packed_line_table(0);
        rig.in.current_handler = handler;
        Native3dRasterMaps& maps = rig.maps[0];
        maps.coverage.assign(0x20000, 0);
        maps.writer.assign(0x20000, 0);
        maps.underlay_writer.assign(0x20000, 0);
        maps.underlay_color.assign(0x20000, 0);
        maps.writer_pc.assign(0x20000, 0);
        maps.writer_context.assign(0x20000, 0);
        maps.publication.assign(0x20000, 0);
        std::vector<std::uint8_t> owner(kNative3dOwnerMapSize, 0);
        for (int x = 0; x < 320; ++x) rig.fb(0)[rig.packed_byte(x, y)] = 1;
        for (const Pixel& p : pixels) {
            const std::uint32_t b = rig.packed_byte(p.x, y);
            rig.fb(0)[b] = p.index;
            maps.coverage[b] = p.covered;
            // Each pixel gets distinct writer, PC, context and publication values, so a map value
            // shows which byte it came from.
            maps.writer[b] = 0x1000 + p.x;
            maps.writer_pc[b] = 0x06000000 + p.x;
            maps.writer_context[b] = 0x7000 + p.x;
            maps.publication[b] = 1 + p.x;
            maps.underlay_writer[b] = p.underlay_writer;
            maps.underlay_color[b] = p.underlay_color;
            // Owner classes are indexed by screen pixel, y × 320 + x, not by framebuffer byte.
            owner[static_cast<std::size_t>(y) * 320 + p.x] = p.owner_class;
        }
        AllMaps out;
        rig.decode(owner, out.outputs());
        for (const Pixel& p : pixels) {
            SCOPED_TRACE(p.name);
            const std::size_t j = static_cast<std::size_t>(y) * 320 + p.x;
            EXPECT_EQ(out.owner_mask[j], p.mask);
            const std::uint8_t veto = p.veto != 0 && handler == kRace ? p.veto | 0x80 : p.veto;
            EXPECT_EQ(out.veto[j], veto);
            EXPECT_EQ(out.source[j], p.identity ? 0x1000u + p.x : 0u);
            EXPECT_EQ(out.underlay_identity[j], p.underlay ? p.underlay_writer : 0u);
            const Rgb hidden = p.underlay ? mars_color_rgb(rig.state->mars_cram[p.underlay_color]) : Rgb{0, 0, 0};
            EXPECT_EQ(pixel(out.underlay_image, p.x, y), hidden);
            EXPECT_EQ(out.writer_pc[j], p.covered ? 0x06000000u + p.x : 0u);
            EXPECT_EQ(out.writer_context[j], p.covered ? 0x7000u + p.x : 0u);
            // A ring write's publication is copied whether or not a fill covered the byte.
            EXPECT_EQ(out.publication[j], 1u + p.x);
        }
        // Bit 7 only in the race scene and only beside another bit.
        for (std::uint8_t v : out.veto) ASSERT_EQ((v & 0x80) != 0, handler == kRace && (v & 0x0F) != 0);
    }
}

TEST(RetailCompositor, MenuSceneVeto) {
    MdVdpScene md;
    md.reg(7, 0x01);
    md.solid_tile(1, 0x5);
    md.plane_cell(MdVdpScene::plane_a, 0, 0, MdVdpScene::entry(1, 2));
    Rig rig;
    rig.load(md.state());
    rig.state->mars_cram[1] = 0x001F;
    rig.packed_line_table(0);
    for (int x = 0; x < 320; ++x) rig.fb(0)[rig.packed_byte(x, 0)] = 1;
    std::vector<std::uint8_t> owner(kNative3dOwnerMapSize, 0);
    // Class 2 and class 5 pixels on the same line, where the 32X shows.
    owner[20] = 2;
    owner[21] = 5;
    for (const std::uint32_t handler : {kCourseSelect, kPlain}) {
        for (const bool via_presentation : {false, true}) {
            // The course-select handler acts the same whether it is current or given as the
            // presentation handler.
            rig.in.current_handler = via_presentation ? kPlain : handler;
            rig.in.presentation_handler = via_presentation ? handler : 0;
            std::vector<std::uint8_t> veto;
            rig.decode(owner, {.foreground_veto = &veto});
            // Bit 0x04 appears only for the course-select handler, and only where the shown colour
            // differs from the MD picture.
            const std::uint8_t menu = handler == kCourseSelect ? 0x04 : 0;
            EXPECT_EQ(veto[3], 0);      // the MD pixel is shown: same colour
            EXPECT_EQ(veto[30], menu);  // the 32X pixel over the backdrop: another colour
            EXPECT_EQ(veto[20], 0);     // owned by the native layer
            EXPECT_EQ(veto[21], 0);
        }
    }
}

TEST(RetailCompositor, CompositeCacheReturnsStaticFrames) {
    const MdVdpScene md = sparse_md();
    Rig rig;
    rig.load(md.state());
    mars_palette(*rig.state);
    packed_picture(rig, 0);
    std::vector<std::uint8_t> owner(kNative3dOwnerMapSize, 1);
    // Underlay maps alone leave the frame eligible; a miss writes the underlay, a hit does not.
    rig.maps[0].underlay_writer.assign(0x20000, 0x77);
    rig.maps[0].underlay_color.assign(0x20000, 3);

    AllMaps first;
    const std::vector<std::uint8_t> image = rig.decode(owner, first.outputs(false));
    EXPECT_FALSE(all_zero(first.veto, kRetailFramePixels));
    EXPECT_FALSE(all_zero(first.underlay_identity, kRetailFramePixels));
    EXPECT_TRUE(rig.cache.composite_valid);

    // Framebuffer contents are not part of the key: the second frame comes from the cache.
    for (int x = 0; x < 320; ++x) rig.fb(0)[rig.packed_byte(x, 150)] = 0x7F;
    AllMaps second;
    // Five nines: the hit must resize the map to full size and zero it.
    second.source.assign(5, 9);
    EXPECT_EQ(rig.decode(owner, second.outputs(false)), image);
    EXPECT_EQ(second.veto, first.veto);
    EXPECT_EQ(second.owner_mask, first.owner_mask);
    EXPECT_EQ(second.md_background, first.md_background);
    EXPECT_TRUE(all_zero(second.source, kRetailFramePixels));
    EXPECT_TRUE(all_zero(second.underlay_identity, kRetailFramePixels));
    EXPECT_TRUE(all_zero(second.underlay_image, kRetailFrameRgbSize));
    RetailFrameCompositorCache fresh;
    // A fresh cache composes again, proving the cached image is stale here.
    EXPECT_NE(decode_frame(rig.in, owner, {}, fresh), image);  // the change is visible when composed

    // A map the cached frame did not want was stored empty; a frame that wants it gets it zero-filled.
    {
        Rig local;
        local.load(md.state());
        mars_palette(*local.state);
        packed_picture(local, 0);
        // The mask starts as three nines, so the zero check needs both a resize and a fill.
        std::vector<std::uint8_t> veto, mask(3, 9);
        local.decode(owner, {.foreground_veto = &veto});
        // The first frame did not ask for the owner mask, so the cache kept it empty.
        ASSERT_TRUE(local.cache.composite_owner_mask.empty());
        std::vector<std::uint8_t> veto_again;
        local.decode(owner, {.owner_mask = &mask, .foreground_veto = &veto_again});
        EXPECT_EQ(veto_again, veto);
        EXPECT_TRUE(all_zero(mask, kRetailFramePixels));
    }

    // Each key field misses. The owner map drives only the maps, so they are compared too.
    struct Change {
        const char* name;
        void (*apply)(Rig&);
        // Most changes keep a full-size owner map; the last two drop it or shorten it.
        std::size_t owner_size_after = kNative3dOwnerMapSize;
    };
    const Change changes[] = {
        {"palette word", [](Rig& r) { r.state->mars_cram[1] ^= 1; }},
        {"video revision", [](Rig& r) { ++r.state->video_revision; }},
        {"scene build generation", [](Rig& r) { ++r.in.scene_build_generation; }},
        {"raster activity generation", [](Rig& r) { ++r.in.raster_activity_generation; }},
        {"priority sense", [](Rig& r) { r.in.bitmap_mode_high ^= 0x20; }},
        {"handler", [](Rig& r) { r.in.current_handler = kRace; }},
        {"aspect", [](Rig& r) { r.in.aspect = 1; }},
        {"displayed framebuffer", [](Rig& r) { r.state->framebuffer_select = 1; }},
        // The same framebuffer bytes read as runs.
        {"bitmap mode", [](Rig& r) { r.in.bitmap_mode_low = 3; }},
        {"owner map gone", [](Rig&) {}, 0},
        {"owner map of another size", [](Rig&) {}, kNative3dOwnerMapSize - 1},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        Rig local;
        local.load(md.state());
        mars_palette(*local.state);
        packed_picture(local, 0);
        // Both banks hold the picture so that switching the displayed framebuffer still finds
        // data.
        packed_picture(local, 1);
        AllMaps a;
        const auto before = local.decode(owner, a.outputs(false));
        for (int x = 0; x < 320; ++x) {
            local.fb(0)[local.packed_byte(x, 150)] = 0x7F;
            local.fb(1)[local.packed_byte(x, 150)] = 0x7F;
        }
        c.apply(local);
        const std::vector<std::uint8_t> owner_after(c.owner_size_after, 1);
        AllMaps b;
        const auto after = local.decode(owner_after, b.outputs(false));
        RetailFrameCompositorCache none;
        AllMaps composed;
        // A fresh cache composes the frame, so matching it means the cached one was not reused.
        EXPECT_EQ(after, decode_frame(local.in, owner_after, composed.outputs(false), none));
        EXPECT_EQ(b.owner_mask, composed.owner_mask);
        EXPECT_EQ(b.veto, composed.veto);
        // At least one output must differ from the first frame, or a wrongful hit could not be
        // told apart.
        EXPECT_TRUE(after != before || b.owner_mask != a.owner_mask || b.veto != a.veto);
    }
}

TEST(RetailCompositor, IneligibleFramesNeverHitAndInvalidate) {
    const MdVdpScene md = sparse_md();
    struct Case {
        const char* name;
        void (*apply)(Rig&, AllMaps&, RetailFrameCompositorOutputs&);
    };
    // Any coverage, writer PC or publication raster map, even all zeros, or any semantic or
    // provenance output keeps a frame from using the cache.
    const Case cases[] = {
        {"coverage map of zeros",
         [](Rig& r, AllMaps&, RetailFrameCompositorOutputs&) { r.maps[0].coverage.assign(0x20000, 0); }},
        {"writer PC map",
         [](Rig& r, AllMaps&, RetailFrameCompositorOutputs&) { r.maps[0].writer_pc.assign(0x20000, 0); }},
        {"publication map",
         [](Rig& r, AllMaps&, RetailFrameCompositorOutputs&) { r.maps[0].publication.assign(0x20000, 0); }},
        {"semantic layer wanted",
         [](Rig&, AllMaps& m, RetailFrameCompositorOutputs& o) { o.semantic_layer = &m.layer; }},
        {"semantic priority wanted",
         [](Rig&, AllMaps& m, RetailFrameCompositorOutputs& o) { o.semantic_priority = &m.priority; }},
        {"provenance PC wanted",
         [](Rig&, AllMaps& m, RetailFrameCompositorOutputs& o) { o.provenance_writer_pc = &m.writer_pc; }},
        {"provenance context wanted",
         [](Rig&, AllMaps& m, RetailFrameCompositorOutputs& o) { o.provenance_writer_context = &m.writer_context; }},
        {"publication wanted",
         [](Rig&, AllMaps& m, RetailFrameCompositorOutputs& o) { o.semantic_publication = &m.publication; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.load(md.state());
        mars_palette(*rig.state);
        packed_picture(rig, 0);
        AllMaps maps;
        rig.decode({}, maps.outputs(false));
        ASSERT_TRUE(rig.cache.composite_valid);

        // The second decode hits, so stale holds the first frame's picture.
        const std::vector<std::uint8_t> stale = rig.decode({}, maps.outputs(false));  // from the cache
        for (int x = 0; x < 320; ++x) rig.fb(0)[rig.packed_byte(x, 150)] = 0x7F;
        AllMaps ineligible_maps;
        RetailFrameCompositorOutputs out = ineligible_maps.outputs(false);
        c.apply(rig, ineligible_maps, out);
        RetailFrameCompositorCache none;
        const std::vector<std::uint8_t> composed = decode_frame(rig.in, {}, {}, none);
        ASSERT_NE(composed, stale);
        // The ineligible frame is composed anyway and clears the valid flag.
        EXPECT_EQ(rig.decode({}, out), composed);
        EXPECT_FALSE(rig.cache.composite_valid);

        // The next eligible frame under the first frame's key is composed too.
        rig.maps[0] = Native3dRasterMaps{};
        AllMaps again;
        EXPECT_EQ(rig.decode({}, again.outputs(false)), composed);
        EXPECT_TRUE(rig.cache.composite_valid);
    }
}

TEST(RetailCompositor, MegaDriveRegionRenderedOnlyWhenItsKeyChanges) {
    MdVdpScene md;
    md.reg(7, 0x05);
    Rig rig;
    rig.load(md.state());
    // Mode 0 shows only the MD picture, so pixel 0,0 is the backdrop.
    rig.in.bitmap_mode_low = 0;
    const auto backdrop = [&] { return pixel(rig.decode(), 0, 0); };
    EXPECT_EQ(backdrop(), md_rgb(*rig.state, 0x05));

    // A register change without a VDP store count is not seen; the store count brings it in.
    rig.state->md_vdp_registers[7] = 0x06;
    EXPECT_EQ(backdrop(), md_rgb(*rig.state, 0x05));
    ++rig.state->video_revision;
    EXPECT_EQ(backdrop(), md_rgb(*rig.state, 0x06));

    rig.state->md_vdp_registers[7] = 0x07;
    rig.in.aspect = 1;
    EXPECT_EQ(backdrop(), md_rgb(*rig.state, 0x07));  // aspect
    rig.state->md_vdp_registers[7] = 0x08;
    // 1 and 2 both differ from 0, and the key changes again going from 1 to 2.
    rig.in.aspect = 2;  // another 4:3 value still changes the key
    EXPECT_EQ(backdrop(), md_rgb(*rig.state, 0x08));
    rig.state->md_vdp_registers[7] = 0x09;
    const std::vector<std::uint8_t> owner(kNative3dOwnerMapSize, 0);
    // The owner map appears, so the region is rendered again with backdrop 0x09.
    EXPECT_EQ(pixel(rig.decode(owner), 0, 0), md_rgb(*rig.state, 0x09));  // an owner map appeared
    rig.state->md_vdp_registers[7] = 0x0A;
    // A three-byte owner map still counts as present for this key, so the region is not rendered
    // again and 0x0A is not seen.
    EXPECT_EQ(pixel(rig.decode(std::vector<std::uint8_t>(3, 0)), 0, 0), md_rgb(*rig.state, 0x09));  // still present
}

}  // namespace
}  // namespace tolmo
