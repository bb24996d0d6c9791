/*
 * Tests a 2D filter chain on the OpenGL backend against CPU references. The MMPX 2x upscale must
 * match mmpx_reference byte for byte. The classifier and temporal composite must match
 * Qz2dReference within one or two 8-bit steps. Further tests cover sizing, how the input layer is
 * built, history ping-pong, rebuilds and failure cleanup. Helpers draw small RGBA8 pictures;
 * FilterFixture runs frames through run_temporal_2d, and ChainFixture reads back every
 * intermediate texture so the CPU port can recompute the frame from the GPU's own inputs. The
 * filter2d indices and history flags persist across frames within a test, so the frames in each
 * test depend on their order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "native3d/adaptive_2d_filter.hpp"
#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/gl/adaptive_2d_reference.hpp"
#include "native3d/gl/gl_test_support.hpp"
#include "native3d/gl/png_file.hpp"
#include "support/error_text.hpp"

namespace tolmo {
namespace {

using namespace gltest;

// ---- Pictures ----

struct Rgb {
    std::uint8_t r, g, b;
};

// Writes one RGBA8 pixel, row-major at four bytes a pixel; coordinates outside the image are
// ignored, so shapes can be drawn partly off the edge. Example: width 15, (2,1) lands at byte
// (1*15+2)*4 = 68.
void put(Rgba8Image& image, int x, int y, Rgb c, std::uint8_t a = 255) {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
    std::uint8_t* p = &image.bytes[(std::size_t(y) * image.width + x) * 4];
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = a;
}

// Allocates w*h*4 bytes and sets every pixel to c with alpha a; the default alpha 0 gives a
// transparent background that the filter treats as non-foreground.
Rgba8Image flat(int w, int h, Rgb c, std::uint8_t a = 0) {
    Rgba8Image image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) put(image, x, y, c, a);
    return image;
}

// A small pixel-art sprite: outlined round body with an eye and a diagonal stripe.
Rgba8Image sprite_picture(int w, int h) {
    // Eleven rows of thirteen characters; '.' leaves the background untouched.
    static const char* rows[] = {
        "....kkkkk....",  //
        "..kkyyyyykk..",  //
        ".kyyyyyyyyyk.",  //
        ".kyywwyyyyyk.",  //
        "kyyywkyyrryyk",  //
        "kyyyyyyrryyyk",  //
        "kyyyyyrryyyyk",  //
        ".kyyyrryyyyk.",  //
        ".kyyyyyyyyyk.",  //
        "..kkyyyyykk..",  //
        "....kkkkk....",  //
    };
    // The transparent blue background surrounds the sprite, which is drawn one pixel in from the
    // top left, so a 15x13 picture holds it with a one-pixel border.
    Rgba8Image image = flat(w, h, {40, 90, 160}, 0);
    // The bounds also clip the drawing when the picture is smaller than the sprite.
    for (int y = 0; y < 11 && y < h; ++y) {
        for (int x = 0; x < 13 && x < w; ++x) {
            switch (rows[y][x]) {
            case 'k': put(image, x + 1, y + 1, {10, 10, 20}); break;
            case 'y': put(image, x + 1, y + 1, {240, 200, 40}); break;
            case 'w': put(image, x + 1, y + 1, {250, 250, 250}); break;
            // The stripe is partly transparent (alpha 200), so alpha varies inside the opaque body
            // as well as at its outline.
            case 'r': put(image, x + 1, y + 1, {200, 30, 30}, 200); break;
            default: break;
            }
        }
    }
    return image;
}

// Deterministic noise: the same seed always produces the same picture, so failures can be
// reproduced.
Rgba8Image noise_picture(int w, int h, std::uint32_t seed) {
    const Rgb palette[4] = {{0, 0, 0}, {255, 255, 255}, {200, 40, 40}, {40, 40, 200}};
    Rgba8Image image = flat(w, h, {0, 0, 0});
    std::uint32_t state = seed;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // 32-bit linear congruential step; the multiplication wraps modulo 2^32 because the
            // type is unsigned.
            state = state * 1664525u + 1013904223u;
            // Bits 28 and 29 choose one of the four palette colours, and bits 8 to 15 give the
            // alpha, so neighbouring pixels differ in both colour and coverage.
            put(image, x, y, palette[(state >> 28) & 3], static_cast<std::uint8_t>((state >> 8) & 0xFF));
        }
    }
    return image;
}

// Texture rows are image rows, top first; the PNG writer takes bottom-up rows.
void write_top_down_png(const std::string& name, const Rgba8Image& image) {
    // Copies row y to row height-1-y; for a 4-row image, rows 0,1,2,3 go to 3,2,1,0.
    std::vector<std::uint8_t> flipped(image.bytes.size());
    const std::size_t row = std::size_t(image.width) * 4;
    for (int y = 0; y < image.height; ++y)
        std::copy_n(image.bytes.begin() + std::ptrdiff_t(y * row), row,
                    flipped.begin() + std::ptrdiff_t((image.height - 1 - y) * row));
    // The file is written below TOLMO_TEST_OUTPUT_DIR/native3d for viewing; nothing reads it back.
    write_png_rgba_bottom_up(std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "native3d" / name,
                             static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height),
                             flipped);
}

// "" when every channel is within `tolerance` steps; otherwise the first differences.
std::string compare_to(const std::vector<std::uint8_t>& gpu, const Image& cpu, int tolerance) {
    // Each CPU channel is clamped to [0,1] and rounded to the nearest 8-bit step, so 0.5 becomes
    // 127.5 and lround makes it 128. Pixels are indexed with the CPU image's width, so gpu must
    // hold at least width*height*4 bytes in the same layout.
    std::ostringstream out;
    int reported = 0;
    for (int y = 0; y < cpu.height; ++y) {
        for (int x = 0; x < cpu.width; ++x) {
            const Vec4 c = cpu.fetch(x, y);
            for (int i = 0; i < 4; ++i) {
                const int expected = static_cast<int>(std::lround(std::clamp(c[i], 0.0f, 1.0f) * 255.0f));
                const int got = gpu[(std::size_t(y) * cpu.width + x) * 4 + i];
                // reported is only incremented when the difference is out of tolerance, and the
                // text stops after the first six, so a bad frame gives a short message while any
                // difference still makes the string non-empty.
                if (std::abs(expected - got) > tolerance && reported++ < 6)
                    out << "(" << x << "," << y << ")[" << i << "] gpu " << got << " cpu " << expected << "; ";
            }
        }
    }
    return out.str();
}

// The float counterpart of compare_to, used for classifier feature textures that are read back as
// floats rather than bytes.
std::string compare_floats(const std::vector<float>& gpu, const Image& cpu, float tolerance) {
    std::ostringstream out;
    int reported = 0;
    for (int y = 0; y < cpu.height; ++y) {
        for (int x = 0; x < cpu.width; ++x) {
            const Vec4 c = cpu.fetch(x, y);
            for (int i = 0; i < 4; ++i) {
                const float got = gpu[(std::size_t(y) * cpu.width + x) * 4 + i];
                if (std::abs(c[i] - got) > tolerance && reported++ < 6)
                    out << "(" << x << "," << y << ")[" << i << "] gpu " << got << " cpu " << c[i] << "; ";
            }
        }
    }
    return out.str();
}

// ---- Fixture ----

struct FilterFixture : ::testing::Test {
    // impl is a reference into backend, and members are initialised in declaration order, so
    // backend must stay declared first.
    Native3dOpenGlBackend backend{GlRecorder::lookup()};
    Native3dOpenGlBackend::Impl& impl = backend.impl();

    // Every test starts with a 16x16 target already ensured on the backend.
    FilterFixture() { impl.ensure_target(target_config(16, 16)); }

    Rgba8Image read8(std::uint32_t texture, int w, int h) {
        return {w, h, read_rgba8(impl, texture, std::uint32_t(w), std::uint32_t(h))};
    }
    Image read_image(std::uint32_t texture, int w, int h) {
        return image_from_rgba8(w, h, read_rgba8(impl, texture, std::uint32_t(w), std::uint32_t(h)));
    }

    // Runs MMPX once on `in` through the product's program and returns the 2x image.
    Rgba8Image run_mmpx(const Rgba8Image& in) {
        // Texture 0 holds the 1x input; texture 1 is an empty 2x image the compute pass writes.
        // Callers must have built the programs first (see build_programs) so mmpx_prepass_2d
        // exists.
        auto& gl = impl.gl;
        GLuint textures[2] = {0, 0};
        gl.glGenTextures(2, textures);
        for (int k = 0; k < 2; ++k) {
            gl.glBindTexture(GL_TEXTURE_2D, textures[k]);
            // Nearest filtering keeps texel reads unblended, which the byte-exact comparison
            // relies on.
            gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            const int scale = k + 1;
            gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, in.width * scale, in.height * scale, 0, GL_RGBA,
                            GL_UNSIGNED_BYTE, k == 0 ? in.bytes.data() : nullptr);
        }
        gl.glUseProgram(impl.programs.mmpx_prepass_2d);
        gl.glActiveTexture(GL_TEXTURE0);
        gl.glBindTexture(GL_TEXTURE_2D, textures[0]);
        gl.glUniform1i(impl.filter2d.locations.mmpx_input, 0);
        gl.glBindImageTexture(0, textures[1], 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA8);
        // The group counts round up: 15 columns need 2 groups of 8, and 428 need 54, whose last
        // group covers only 4 real columns.
        gl.glDispatchCompute(GLuint(in.width + 7) / 8, GLuint(in.height + 7) / 8, 1);
        // The barrier makes the image writes visible before the result is read back.
        gl.glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT |
                           GL_FRAMEBUFFER_BARRIER_BIT);
        // Read back at twice the input size; the textures are then deleted so each call leaves the
        // texture count unchanged.
        Rgba8Image out = read8(textures[1], in.width * 2, in.height * 2);
        gl.glDeleteTextures(2, textures);
        return out;
    }

    // One frame of the chain at explicit sizes with the given input.
    void frame(const Rgba8Image& input, std::uint32_t tw, std::uint32_t th, bool pure_2d = false) {
        // The chain takes its input from filter2d.input_pixels; the size struct is source width,
        // source height, target width, target height.
        impl.filter2d.input_pixels = input.bytes;
        impl.run_temporal_2d({std::uint32_t(input.width), std::uint32_t(input.height), tw, th}, pure_2d);
    }

    // Builds the programs with one 4:3 frame.
    void build_programs() { frame(flat(8, 8, {0, 0, 0}), 8, 8); }
};

using Mmpx = FilterFixture;

// ---- MMPX ----

TEST_F(Mmpx, GpuEqualsTheCpuRulesAtBothSteps) {
    // The prepass program only exists after a frame has run.
    build_programs();
    struct Case {
        const char* name;
        Rgba8Image image;
    };
    const Case cases[] = {
        {"sprite", sprite_picture(15, 13)},
        {"noise", noise_picture(21, 11, 7)},
        {"flat", flat(9, 17, {90, 120, 30}, 255)},
    };
    for (const Case& c : cases) {
        // The second step feeds the GPU's own 2x output back in, so a first-step mismatch would
        // also show at 4x.
        const Rgba8Image cpu2 = mmpx_reference(c.image);
        const Rgba8Image gpu2 = run_mmpx(c.image);
        EXPECT_EQ(gpu2.bytes, cpu2.bytes) << c.name << " 1x to 2x";
        const Rgba8Image cpu4 = mmpx_reference(cpu2);
        const Rgba8Image gpu4 = run_mmpx(gpu2);
        EXPECT_EQ(gpu4.bytes, cpu4.bytes) << c.name << " 2x to 4x";
        if (std::string(c.name) == "sprite") write_top_down_png("mmpx_sprite_4x.png", gpu4);
    }
}

TEST_F(Mmpx, RulesChangeTheSpriteAndNoiseBeyondPixelDoubling) {
    // Guards the comparison above against a port that never fires a rule: nearest-neighbour doubling
    // and the rules must disagree on both busy pictures.
    for (const Rgba8Image& image : {sprite_picture(15, 13), noise_picture(21, 11, 7)}) {
        // Each output pixel is compared with the source pixel it would copy under plain 2x
        // doubling; output (5,3) is compared with source (2,1).
        const Rgba8Image out = mmpx_reference(image);
        int changed = 0;
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x) changed += std::memcmp(out.at(x, y), image.at(x / 2, y / 2), 4) != 0;
        EXPECT_GT(changed, 0);
    }
}

// Runs the prepass inside the real chain rather than through run_mmpx, at the 428x224 source size.
TEST_F(Mmpx, ChainPrepassAtTheWideSourceSizeEqualsTheCpuRules) {
    // 428 columns are not a multiple of the 8-wide work groups: the last group of each row is partial.
    Rgba8Image input = noise_picture(428, 224, 11);
    // The sprite is pasted at columns 413 to 427 and rows 100 to 112, touching the last column, so
    // rule neighbourhoods at the right edge fall inside the partial last work group.
    const Rgba8Image sprite = sprite_picture(15, 13);
    for (int y = 0; y < sprite.height; ++y)
        for (int x = 0; x < sprite.width; ++x)
            std::memcpy(&input.bytes[(std::size_t(y + 100) * 428 + 413 + x) * 4], sprite.at(x, y), 4);
    // A 107x56 target is a quarter of the source; the test checks only the structural textures,
    // which are sized from the source.
    frame(input, 107, 56);
    const auto& f = impl.filter2d;
    const Rgba8Image cpu2 = mmpx_reference(input);
    // structural_2x is 856x448 and structural_4x is 1712x896: two and four times the 428x224
    // source, each compared with one or two CPU passes.
    EXPECT_EQ(read8(f.structural_2x, 856, 448).bytes, cpu2.bytes);
    EXPECT_EQ(read8(f.structural_4x, 1712, 896).bytes, mmpx_reference(cpu2).bytes);
}

TEST_F(Mmpx, TakenColourGetsTheMeanAlphaRoundedToNearest) {
    // The sprite's opaque outline meets its transparent surround: every output pixel that took the
    // other side's colour holds the mean of 255 and 0, which is 127.5 and is stored as 128.
    build_programs();
    const Rgba8Image out = run_mmpx(sprite_picture(15, 13));
    int halves = 0;
    int floored = 0;
    // Starts at byte 3 and steps by 4, so only alpha bytes are counted.
    for (std::size_t i = 3; i < out.bytes.size(); i += 4) {
        halves += out.bytes[i] == 128;
        floored += out.bytes[i] == 127;
    }
    EXPECT_GT(halves, 0);
    EXPECT_EQ(floored, 0);
}

TEST_F(Mmpx, FlatStaysFlatAndALonePixelBecomesABlock) {
    build_programs();
    // An 11x10 field with no edges must come out as the same colour at 22x20, with no rule firing.
    const Rgba8Image field = flat(11, 10, {30, 60, 90}, 255);
    EXPECT_EQ(run_mmpx(field).bytes, flat(22, 20, {30, 60, 90}, 255).bytes);

    // Both a bright and a dark dot, so a rule that fires only on one side of a luminance
    // comparison would be caught.
    for (Rgb odd : {Rgb{250, 250, 250}, Rgb{0, 0, 0}}) {
        Rgba8Image dot = field;
        put(dot, 4, 6, odd, 255);
        // The dot at (4,6) must map to the 2x2 block at columns 8 and 9, rows 12 and 13, with
        // nothing smoothed around it.
        Rgba8Image expected = flat(22, 20, {30, 60, 90}, 255);
        for (int y = 12; y < 14; ++y)
            for (int x = 8; x < 10; ++x) put(expected, x, y, odd, 255);
        EXPECT_EQ(run_mmpx(dot).bytes, expected.bytes);
    }
}

// ---- Scene of the classifier tests: 32 x 16 ----

constexpr int kW = 32;
constexpr int kH = 16;
constexpr int kGlyphX = 6;  // the bottom-right corner pixel of a white glyph block
constexpr int kGlyphY = 5;
constexpr int kLoneX = 26;  // an isolated foreground pixel
constexpr int kLoneY = 2;

// Flat dark background, a white HUD glyph block with a black outline, a dithered bright cloud in the
// lower right, a lone foreground pixel, and a striped sprite that moves one pixel per frame through
// the column eight pixels right of the glyph.
Rgba8Image scene_frame(int frame) {
    // Alpha 0 everywhere except the glyph, lone pixel and sprite, which are opaque and so count as
    // foreground.
    Rgba8Image image = flat(kW, kH, {20, 30, 50}, 0);
    // The cloud covers columns 18 to 31 and rows 10 to 15, alternating two greys by the parity of
    // x+y; it stays at alpha 0, so it belongs to the background.
    for (int y = 10; y < kH; ++y)
        for (int x = 18; x < kW; ++x) put(image, x, y, (x + y) % 2 ? Rgb{200, 205, 215} : Rgb{150, 160, 175}, 0);
    // A 5x5 black block from (3,2) to (7,6), then a 3x3 white block from (4,3) to (6,5), leaves a
    // one-pixel black outline whose white bottom-right corner is (kGlyphX, kGlyphY).
    for (int y = kGlyphY - 3; y <= kGlyphY + 1; ++y)
        for (int x = kGlyphX - 3; x <= kGlyphX + 1; ++x) put(image, x, y, {0, 0, 0}, 255);
    for (int y = kGlyphY - 2; y <= kGlyphY; ++y)
        for (int x = kGlyphX - 2; x <= kGlyphX; ++x) put(image, x, y, {255, 255, 255}, 255);
    put(image, kLoneX, kLoneY, {220, 60, 60}, 255);
    // The sprite is five columns wide at rows 4 to 6, starting at column 11 on frame 0 and one
    // column further right each frame.
    for (int x = 0; x < 5; ++x) {
        const int sx = 11 + frame + x;
        for (int y = kGlyphY - 1; y <= kGlyphY + 1; ++y)
            put(image, sx, y, (sx + frame) % 2 ? Rgb{230, 40, 200} : Rgb{40, 230, 60}, 255);
    }
    return image;
}

// Readbacks for one frame: the inputs the classifier saw, the history it wrote, the four float
// feature textures and the two filtered outputs at target size.
struct FrameState {
    Rgba8Image current, previous, history_before, history_after, structural4, continuous;
    std::array<std::vector<float>, 4> features;
    Rgba8Image background, foreground;
    // Whether the history held a usable previous frame before this frame ran.
    bool ready = false;
};

struct ChainFixture : FilterFixture {
    // Four display pixels a source pixel: no display pixel centre lands on a source or 4x texel
    // boundary, where the GPU's interpolated coordinate may fall on either side.
    static constexpr int kTw = 128;
    // 128x64 is exactly four times the 32x16 scene in each direction.
    static constexpr int kTh = 64;

    // Runs one frame and reads back everything the CPU port needs and everything it predicts.
    FrameState run(const Rgba8Image& input, bool pure_2d) {
        auto& f = impl.filter2d;
        FrameState s;
        // Captured before the frame runs, because the frame itself updates these flags.
        s.ready = f.history_ready && f.history_initialised;
        // A history that is not initialised restarts both indices at 0.
        const std::uint32_t i = f.history_initialised ? f.input_index : 0;
        const std::uint32_t h = f.history_initialised ? f.history_index : 0;
        frame(input, kTw, kTh, pure_2d);
        s.current = read8(f.input[i], kW, kH);
        s.previous = read8(f.input[1 - i], kW, kH);
        s.history_before = read8(f.history[h], kW, kH);
        s.history_after = read8(f.history[1 - h], kW, kH);
        s.structural4 = read8(f.structural_4x, 4 * kW, 4 * kH);
        s.continuous = read8(f.continuous, kW, kH);
        for (int k = 0; k < 4; ++k) s.features[k] = read_rgba_float(impl, f.classifier[k], kW, kH);
        s.background = read8(f.filtered_background, kTw, kTh);
        s.foreground = read8(f.filtered_foreground, kTw, kTh);
        return s;
    }

    // Builds the CPU port's inputs from what the GPU actually read, so the comparison isolates the
    // shader arithmetic from any earlier drift. The history is the one read before the frame, not
    // the one written.
    static Qz2dFrameInputs inputs(const FrameState& s, bool pure_2d) {
        Qz2dFrameInputs in;
        in.current = image_from_rgba8(kW, kH, s.current.bytes);
        in.previous = image_from_rgba8(kW, kH, s.previous.bytes);
        in.history = image_from_rgba8(kW, kH, s.history_before.bytes);
        in.structural4 = image_from_rgba8(4 * kW, 4 * kH, s.structural4.bytes);
        in.continuous = image_from_rgba8(kW, kH, s.continuous.bytes);
        in.ready = s.ready;
        in.static_graphic = pure_2d;
        return in;
    }
    static std::array<Image, 4> gpu_features(const FrameState& s) {
        std::array<Image, 4> out;
        for (int k = 0; k < 4; ++k) out[k] = image_from_floats(kW, kH, s.features[k]);
        return out;
    }
    // Converts one 8-bit pixel to floats in [0,1]; 128 becomes about 0.502.
    static Vec4 at(const Rgba8Image& image, int x, int y) {
        const std::uint8_t* p = image.at(x, y);
        return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
    }
};

using Filter2d = ChainFixture;

TEST_F(Filter2d, ThreeFramesMatchTheCpuPortInBothModes) {
    for (bool pure_2d : {false, true}) {
        // Clearing history_initialised restarts the chain, so each mode begins with a frame that
        // has no history.
        impl.filter2d.history_initialised = false;
        for (int n = 0; n < 3; ++n) {
            const FrameState s = run(scene_frame(n), pure_2d);
            // Only the first frame after a restart runs without a ready history.
            EXPECT_EQ(s.ready, n > 0);
            const Qz2dFrameInputs in = inputs(s, pure_2d);
            const Qz2dReference reference(in);
            const Qz2dClassifierOutput cls = reference.classify();
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(compare_floats(s.features[k], cls.features[k], 2.0f / 255.0f), "")
                    << "features " << k << " frame " << n << " pure " << pure_2d;
            EXPECT_EQ(compare_to(s.history_after.bytes, cls.history, 2), "") << "history frame " << n;
            // The structural texture must equal two exact MMPX passes over this frame's current
            // input.
            EXPECT_EQ(s.structural4.bytes, mmpx_reference(mmpx_reference(s.current)).bytes);
            // The temporal reference is given the GPU's feature textures rather than its own, so a
            // small classifier difference does not spread into the output comparison.
            const auto outputs = reference.temporal(gpu_features(s), kTw, kTh);
            EXPECT_EQ(compare_to(s.background.bytes, outputs[0], 2), "") << "background frame " << n;
            EXPECT_EQ(compare_to(s.foreground.bytes, outputs[1], 2), "") << "foreground frame " << n;
        }
    }
}

TEST_F(Filter2d, ContinuousPrepassMatchesItsCpuReference) {
    for (const Rgba8Image& input : {scene_frame(0), noise_picture(kW, kH, 3)}) {
        const FrameState s = run(input, false);
        // The continuous prepass gets a tolerance of one 8-bit step, against a CPU reference built
        // from the input the GPU read.
        EXPECT_EQ(compare_to(s.continuous.bytes, continuous_reference(image_from_rgba8(kW, kH, s.current.bytes)), 1),
                  "");
    }
}

TEST_F(Filter2d, StaticGlyphBuildsHudHistoryAndOpensTheGateOnTheThirdFrame) {
    // The first frame has no previous input, so nothing moves and the glyph has no anchor yet; from
    // the next frame on the sprite moves eight pixels away and the candidate is 1 every frame.
    const FrameState first = run(scene_frame(0), false);
    // With no previous frame, the glyph's history value starts at 0.
    EXPECT_NEAR(at(first.history_after, kGlyphX, kGlyphY)[0], 0.0f, 2.0f / 255.0f);
    // The stored values 0.32 and 0.6288 lie below the gate's lower edge 0.72 and 0.9268 lies above
    // its upper edge 0.84, which is why the gate is expected to be 0, 0 and then 1.
    const float expected[3] = {0.32f, 0.6288f, 0.9268f};
    for (int n = 0; n < 3; ++n) {
        // Frames 1 to 3 follow frame 0, so each of them has a previous input.
        const FrameState s = run(scene_frame(n + 1), false);
        EXPECT_NEAR(at(s.history_after, kGlyphX, kGlyphY)[0], expected[n], 2.0f / 255.0f) << n;
        // The temporal HUD gate at the glyph, from the history as the GPU stored it.
        const float hud = at(s.history_after, kGlyphX, kGlyphY)[0];
        const float gate = sstep(0.72f, 0.84f, hud);
        if (n < 2) {
            EXPECT_EQ(gate, 0.0f) << n;
        } else {
            EXPECT_EQ(gate, 1.0f) << n;
        }
        // The CPU port agrees on the whole gate at that pixel's display cells.
        Image gates;
        const Qz2dReference reference(inputs(s, false));
        reference.temporal(gpu_features(s), kTw, kTh, &gates);
        // The glyph pixel (6,5) covers display cells 24 to 27 and 20 to 23; cx = 6*128/32+1 = 25
        // and cy = 5*64/16+1 = 21 pick a cell inside that block, away from its edges.
        const int cx = (kGlyphX * kTw) / kW + 1, cy = (kGlyphY * kTh) / kH + 1;
        // Only the third frame's gate is expected to be open at the display cells.
        if (n == 2) {
            EXPECT_GT(gates.fetch(cx, cy)[0], 0.99f);
        }
    }
}

TEST_F(Filter2d, FirstFramePassesTheBackgroundThroughExceptInTheCloud) {
    const FrameState s = run(scene_frame(0), false);
    // The pass-through rule checked below holds only for a frame without a ready history.
    ASSERT_FALSE(s.ready);
    Image gates;
    const Qz2dReference reference(inputs(s, false));
    reference.temporal(gpu_features(s), kTw, kTh, &gates);
    bool cloud_opened = false;
    for (int y = 0; y < kTh; ++y) {
        for (int x = 0; x < kTw; ++x) {
            const Vec4 g = gates.fetch(x, y);
            // Channel 2 of the gates is the static graphic gate, which must stay closed in this
            // mode.
            EXPECT_EQ(g[2], 0.0f);  // no static graphic gate outside pure-2D
            // Each display pixel maps to the source pixel under it: x*32/128 = x/4.
            const int sx = x * kW / kTw, sy = y * kH / kTh;
            const std::uint8_t* source = s.current.at(sx, sy);
            const std::uint8_t* out = s.background.at(x, y);
            // Where the channel 1 gate is fully shut, the output must equal the source within one
            // step; elsewhere only pixels inside the cloud (columns 19 and up, rows 11 and up) are
            // checked for a change.
            if (sstep(0.03f, 0.50f, g[1]) == 0.0f) {
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], source[c], 1) << x << "," << y;
            } else if (sx >= 19 && sy >= 11) {
                cloud_opened = cloud_opened || std::memcmp(out, source, 3) != 0;
            }
        }
    }
    EXPECT_TRUE(cloud_opened) << "the dithered area is softened on the first frame";
}

TEST_F(Filter2d, StaticGraphicGateOpensOnlyInPure2d) {
    for (bool pure_2d : {false, true}) {
        impl.filter2d.history_initialised = false;
        const FrameState s = run(scene_frame(0), pure_2d);
        Image gates;
        // The same first frame is run in both modes, and the largest channel 2 gate value anywhere
        // on the target is recorded.
        Qz2dReference(inputs(s, pure_2d)).temporal(gpu_features(s), kTw, kTh, &gates);
        float most = 0;
        for (int y = 0; y < kTh; ++y)
            for (int x = 0; x < kTw; ++x) most = std::max(most, gates.fetch(x, y)[2]);
        if (pure_2d) {
            EXPECT_GT(most, 0.5f);
        } else {
            EXPECT_EQ(most, 0.0f);
        }
    }
}

TEST_F(Filter2d, LoneForegroundPixelHasNoInterior) {
    // With alpha 0 all around, the interior is 0, so the HUD colour is not mixed in there and the
    // foreground is the structural and bicubic samples alone; inside the glyph block it is 1.
    run(scene_frame(0), false);
    const FrameState s = run(scene_frame(1), false);
    Image gates;
    const auto outputs = Qz2dReference(inputs(s, false)).temporal(gpu_features(s), kTw, kTh, &gates);
    struct Case {
        int x, y;
        float interior;
    };
    // The lone pixel (26,2) must have interior 0, and (5,4), inside the white glyph, interior 1.
    for (const Case& c : {Case{kLoneX, kLoneY, 0.0f}, Case{kGlyphX - 1, kGlyphY - 1, 1.0f}}) {
        // kTw/kW and kTh/kH are both 4, so this walks the 4x4 display block of the source pixel:
        // for (26,2) that is columns 104 to 107 and rows 8 to 11.
        for (int dy = 0; dy < kTh / kH; ++dy) {
            for (int dx = 0; dx < kTw / kW; ++dx) {
                const int px = c.x * (kTw / kW) + dx, py = c.y * (kTh / kH) + dy;
                EXPECT_EQ(gates.fetch(px, py)[3], c.interior) << px << "," << py;
                const Vec4 gpu = at(s.foreground, px, py);
                const Vec4 cpu = outputs[1].fetch(px, py);
                for (int k = 0; k < 4; ++k) EXPECT_NEAR(gpu[k], cpu[k], 2.0f / 255.0f) << px << "," << py;
                // Even without an interior, the foreground must keep some coverage at the lone
                // pixel.
                EXPECT_GT(gpu[3], 0.0f);
            }
        }
    }
}

// ---- Sizes, history, inputs and failures ----

NativePresentationLayout layout_for(std::uint32_t width, std::uint32_t height, bool wide) {
    // Builds the layout the backend would compute for a target of this size and the chosen aspect
    // mode.
    auto config = target_config(width, height);
    config.aspect = wide ? Native3dAspectMode::aspect_16_9 : Native3dAspectMode::aspect_4_3;
    return native_presentation_layout(config);
}

TEST_F(Filter2d, TargetSpansTheBackgroundAtDisplayScale) {
    struct Case {
        std::uint32_t safe_width, safe_height, background_width, tw;
    };
    // The expected widths equal the background width times safe_height/240: 428*960/240 = 1712,
    // 428*360/240 = 642 and 320*480/240 = 640; the 1x1 case expects 1. The source height is always
    // 224.
    for (const Case& c :
         {Case{1280, 960, 428, 1712}, Case{480, 360, 428, 642}, Case{640, 480, 320, 640}, Case{1, 1, 428, 1}}) {
        NativePresentationLayout layout;
        layout.safe_width = c.safe_width;
        layout.safe_height = c.safe_height;
        layout.background_width = c.background_width;
        const Qz2dSizes s = qz2d_sizes(layout);
        EXPECT_EQ(s.source_width, c.background_width);
        EXPECT_EQ(s.source_height, 224u);
        EXPECT_EQ(s.target_width, c.tw);
        EXPECT_EQ(s.target_height, c.safe_height);
    }
    // The same relation holds for a real 16:9 layout: 428*360/240 = 642.
    const Qz2dSizes s = qz2d_sizes(layout_for(640, 360, true));
    EXPECT_EQ(s.target_width, 642u);
    EXPECT_EQ(s.target_height, 360u);
}

TEST_F(Filter2d, ForegroundRulesOfTheThreeModes) {
    NativePresentationLayout wide;
    wide.background_width = 428;
    wide.background_origin_x = -54;
    std::vector<std::uint8_t> background(std::size_t{428} * 224 * 4, 0);
    // Every background pixel is (10,20,0,0), so any pixel that stays background is easy to spot.
    for (std::size_t i = 0; i < background.size(); i += 4) background[i] = 10, background[i + 1] = 20;
    auto pixel = [](const std::vector<std::uint8_t>& v, std::size_t w, std::size_t x, std::size_t y) {
        return std::vector<std::uint8_t>(v.begin() + std::ptrdiff_t((y * w + x) * 4),
                                         v.begin() + std::ptrdiff_t((y * w + x) * 4 + 4));
    };
    using Px = std::vector<std::uint8_t>;
    std::vector<std::uint8_t> input;

    // Wide HUD: the layer is 428 wide, copied in place where alpha >= 128.
    std::vector<std::uint8_t> hud(std::size_t{428} * 224 * 4, 0);
    auto set = [](std::vector<std::uint8_t>& v, std::size_t w, std::size_t x, std::size_t y, Px p) {
        std::copy(p.begin(), p.end(), v.begin() + std::ptrdiff_t((y * w + x) * 4));
    };
    set(hud, 428, 400, 3, {1, 2, 3, 128});
    set(hud, 428, 401, 3, {4, 5, 6, 127});
    // HUD mode without pure-2D: a layer pixel at alpha 128 replaces the background, while alpha
    // 127 leaves the background in place.
    build_qz2d_input(background, hud, 428, wide, true, false, input);
    EXPECT_EQ(pixel(input, 428, 400, 3), (Px{1, 2, 3, 128}));
    EXPECT_EQ(pixel(input, 428, 401, 3), (Px{10, 20, 0, 0}));

    // Normal: retail 320 wide shifted by 54; foreground only at alpha >= 128.
    std::vector<std::uint8_t> retail(std::size_t{320} * 224 * 4, 0);
    set(retail, 320, 0, 7, {50, 60, 70, 255});
    set(retail, 320, 319, 7, {80, 90, 100, 255});
    set(retail, 320, 5, 8, {1, 1, 1, 100});
    // Retail pixels are shifted by -background_origin_x = 54: column 0 lands at 54 and column 319
    // at 373, while the alpha-100 pixel at column 5 leaves the background at 59.
    build_qz2d_input(background, retail, 320, wide, false, false, input);
    EXPECT_EQ(pixel(input, 428, 54, 7), (Px{50, 60, 70, 255}));
    EXPECT_EQ(pixel(input, 428, 373, 7), (Px{80, 90, 100, 255}));
    EXPECT_EQ(pixel(input, 428, 59, 8), (Px{10, 20, 0, 0}));

    // Columns that land outside the source are dropped (an origin that pushes them out).
    NativePresentationLayout narrow = wide;
    narrow.background_width = 320;
    // An origin of 10 moves retail column c to c-10, so columns 0 to 9 would land left of the
    // source and are dropped; column 319 lands at 309.
    narrow.background_origin_x = 10;
    std::vector<std::uint8_t> small_bg(std::size_t{320} * 224 * 4, 0);
    build_qz2d_input(small_bg, retail, 320, narrow, false, false, input);
    EXPECT_EQ(pixel(input, 320, 309, 7), (Px{80, 90, 100, 255}));
    // The output is resized to the 320-wide source and holds no pixels from the dropped columns.
    EXPECT_EQ(input.size(), std::size_t{320} * 224 * 4);
    EXPECT_EQ(pixel(input, 320, 0, 7), (Px{0, 0, 0, 0}));

    // Pure-2D: every retail pixel joins the background at alpha 0.
    build_qz2d_input(background, retail, 320, wide, false, true, input);
    EXPECT_EQ(pixel(input, 428, 54, 7), (Px{50, 60, 70, 0}));
    EXPECT_EQ(pixel(input, 428, 59, 8), (Px{1, 1, 1, 0}));
    EXPECT_EQ(pixel(input, 428, 100, 100), (Px{0, 0, 0, 0}));
    EXPECT_EQ(pixel(input, 428, 10, 100), (Px{10, 20, 0, 0}));
}

TEST_F(Filter2d, Pure2dLeavesTheFilteredForegroundEmpty) {
    const NativePresentationLayout layout = layout_for(214, 112, true);
    // A grey transparent 428x224 background under an opaque noise layer of 320x224.
    impl.background_upload = flat(428, 224, {30, 30, 30}, 0).bytes;
    const Rgba8Image sprite = noise_picture(320, 224, 5);
    impl.retail_upload = sprite.bytes;
    // Every retail pixel is made opaque, so outside pure-2D all of them count as foreground.
    for (std::size_t i = 3; i < impl.retail_upload.size(); i += 4) impl.retail_upload[i] = 255;
    // The final argument selects pure-2D.
    impl.render_temporal_2d(layout, 320, false, true);
    const Qz2dSizes s = qz2d_sizes(layout);
    const auto fg = read_rgba8(impl, impl.filter2d.filtered_foreground, s.target_width, s.target_height);
    EXPECT_TRUE(std::all_of(fg.begin(), fg.end(), [](std::uint8_t b) { return b == 0; }));

    // The same pictures outside pure-2D do give a foreground.
    impl.render_temporal_2d(layout, 320, false, false);
    const auto normal = read_rgba8(impl, impl.filter2d.filtered_foreground, s.target_width, s.target_height);
    EXPECT_FALSE(std::all_of(normal.begin(), normal.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(Filter2d, HistoryStartsBlackAndPingPongsOncePerFrame) {
    auto& f = impl.filter2d;
    const Rgba8Image input = scene_frame(0);
    // Before frame n both indices must be n%2, so they alternate 0,1,0,1; history_ready is
    // expected after every frame, including the first.
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(f.input_index, std::uint32_t(n % 2));
        EXPECT_EQ(f.history_index, std::uint32_t(n % 2));
        frame(input, 40, 20);
        EXPECT_TRUE(f.history_ready);
        if (n == 0) {
            // The slot read by the first frame was loaded with opaque black, and so was the other one
            // before the classifier wrote it.
            const Rgba8Image before = read8(f.history[0], kW, kH);
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x) EXPECT_EQ(ChainFixture::at(before, x, y), (Vec4{0, 0, 0, 1}));
        }
    }
}

TEST_F(Filter2d, SizeChangesRecreateEverythingAndRestartTheHistory) {
    auto& f = impl.filter2d;
    impl.background_upload.assign(std::size_t{320} * 224 * 4, 40);
    impl.retail_upload.assign(std::size_t{320} * 224 * 4, 0);
    const NativePresentationLayout narrow = layout_for(320, 240, false);
    // Two 4:3 frames take input_index from 0 to 1 and back to 0.
    impl.render_temporal_2d(narrow, 320, false, false);
    impl.render_temporal_2d(narrow, 320, false, false);
    EXPECT_EQ(f.input_index, 0u);

    struct Step {
        const char* name;
        NativePresentationLayout layout;
        std::uint32_t source_width;
    };
    NativePresentationLayout taller = layout_for(480, 270, true);
    // Only the target height changes; the source and the target width stay the same, and this
    // alone must still force a full rebuild.
    taller.safe_height += 16;  // the source and the target's width stay
    const Step steps[] = {{"16:9", layout_for(320, 180, true), 428},
                          {"larger target", layout_for(480, 270, true), 428},
                          {"taller target only", taller, 428}};
    for (const Step& step : steps) {
        impl.background_upload.assign(std::size_t{step.source_width} * 224 * 4, 40);
        const std::size_t textures_before = GlRecorder::textures.size();
        const int created_before = GlRecorder::created;
        impl.render_temporal_2d(step.layout, 320, false, false);
        // All 13 textures and both framebuffers were made anew; as many were deleted as made.
        EXPECT_EQ(GlRecorder::created - created_before, 15) << step.name;
        EXPECT_EQ(GlRecorder::textures.size(), textures_before) << step.name;
        const Qz2dSizes s = qz2d_sizes(step.layout);
        // The frame that made the new targets uploaded its own input.
        const Rgba8Image current = read8(f.input[0], int(step.source_width), 224);
        EXPECT_EQ(current.bytes, impl.background_upload) << step.name;
        // The input texture takes the new source size and the filtered background the new target
        // size.
        EXPECT_EQ(texture_size(impl, f.input[0]), (std::pair<int, int>(int(step.source_width), 224))) << step.name;
        EXPECT_EQ(texture_size(impl, f.filtered_background),
                  (std::pair<int, int>(int(s.target_width), int(s.target_height))))
            << step.name;
        // One frame since the restart: both indices advanced once.
        EXPECT_EQ(f.input_index, 1u) << step.name;
        EXPECT_EQ(f.history_index, 1u) << step.name;
        // The frame read a black history.
        const Rgba8Image before = read8(f.history[0], int(step.source_width), 224);
        EXPECT_EQ(ChainFixture::at(before, 5, 5), (Vec4{0, 0, 0, 1})) << step.name;
    }
}

TEST_F(Filter2d, AfterABlackoutTheNextFrameStartsFromTheCurrentInput) {
    auto& f = impl.filter2d;
    frame(scene_frame(0), 40, 20);
    frame(scene_frame(1), 40, 20);
    // What the compositor does on a blackout frame or with the filter off.
    f.history_ready = false;
    f.history_initialised = false;
    frame(scene_frame(2), 40, 20);
    // The indices were restarted, then advanced once by the frame.
    EXPECT_EQ(f.input_index, 1u);
    EXPECT_EQ(f.history_index, 1u);
    const Rgba8Image current = read8(f.input[0], kW, kH);
    // Both input slots hold the current frame, so the first frame after a restart sees no motion.
    EXPECT_EQ(read8(f.input[1], kW, kH).bytes, current.bytes);
    EXPECT_EQ(current.bytes, scene_frame(2).bytes);
    // Not ready: the history the classifier wrote is the port's with no history, from black.
    Qz2dFrameInputs in;
    in.current = image_from_rgba8(kW, kH, current.bytes);
    in.previous = in.current;
    in.history = image_from_rgba8(kW, kH, read8(f.history[0], kW, kH).bytes);
    in.ready = false;
    EXPECT_EQ(ChainFixture::at(read8(f.history[0], kW, kH), 3, 3), (Vec4{0, 0, 0, 1}));
    EXPECT_EQ(compare_to(read8(f.history[1], kW, kH).bytes, Qz2dReference(in).classify().history, 2), "");
}

TEST_F(Filter2d, IncompleteOutputFramebufferDeletesEverythingAndTheNextCallRebuilds) {
    build_programs();
    // With the targets destroyed, the next frame must create them, which runs the framebuffer
    // status checks.
    impl.destroy_temporal_2d_targets();
    const std::size_t textures = GlRecorder::textures.size();
    const std::size_t framebuffers = GlRecorder::framebuffers.size();
    // The next framebuffer status check is made to fail, so the frame throws before it finishes
    // building.
    GlRecorder::fail_status_at = GlRecorder::status_checks + 1;
    EXPECT_EQ(testing::error_text<std::runtime_error>([&] { frame(scene_frame(0), 40, 20); }),
              "Native3D 2D temporal framebuffer incomplete");
    // After the failure, the texture and framebuffer counts are back where they were before the
    // frame.
    EXPECT_EQ(GlRecorder::textures.size(), textures);
    EXPECT_EQ(GlRecorder::framebuffers.size(), framebuffers);
    const auto& f = impl.filter2d;
    EXPECT_EQ(f.output_framebuffer, 0u);
    EXPECT_EQ(f.filtered_background, 0u);
    // Both history flags are cleared, so the next successful frame restarts from black.
    EXPECT_FALSE(f.history_ready);
    EXPECT_FALSE(f.history_initialised);

    frame(scene_frame(0), 40, 20);
    EXPECT_NE(f.output_framebuffer, 0u);
    // The next frame rebuilds all 13 textures.
    EXPECT_EQ(GlRecorder::textures.size(), textures + 13);
    EXPECT_TRUE(f.history_ready);
}

TEST_F(Filter2d, DestroyingTheBackendTargetsDropsTheFilter) {
    frame(scene_frame(0), 40, 20);
    // Destroying the backend's target also releases the filter's textures and framebuffers and
    // resets its history flags.
    impl.destroy_target();
    const auto& f = impl.filter2d;
    EXPECT_EQ(f.input[0], 0u);
    EXPECT_EQ(f.work_framebuffer, 0u);
    EXPECT_FALSE(f.history_ready);
    EXPECT_FALSE(f.history_initialised);
}

TEST_F(Filter2d, WritesTheThreeTimings) {
    // A sentinel no real timing is expected to hold; each of the three must be overwritten by a
    // single frame.
    impl.timings.qz2d_mmpx = impl.timings.qz2d_continuous = impl.timings.qz2d_temporal = 0xFFFFFFFFu;
    frame(scene_frame(0), 40, 20);
    EXPECT_NE(impl.timings.qz2d_mmpx, 0xFFFFFFFFu);
    EXPECT_NE(impl.timings.qz2d_continuous, 0xFFFFFFFFu);
    EXPECT_NE(impl.timings.qz2d_temporal, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace tolmo
