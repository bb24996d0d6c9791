#include "scene/native3d_reference_renderer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/rom_image.hpp"
#include "native3d/native3d_gpu_renderer.hpp"
#include "bridge/native3d_scene_reconstruction.hpp"
#include "scene/native_retail_scene.hpp"
#include "support/png_writer.hpp"
#include "support/scene_capture.hpp"

namespace tolmo {
namespace {

using Bridge = Native3dRenderBridge;
using Vertex = Bridge::PreprojectionVertex;
using Validation = Native3dProjectionValidation;

void expect_counter_identities(const Validation& v) {
    EXPECT_EQ(v.samples, v.matches + v.mismatches);
    EXPECT_EQ(v.samples, v.pipeline1 + v.command02);
}

// The fixture cartridge's race scene as the frame step captured it: with no input the title attract
// runs the race as its demo, whose first frame (73) draws two opponent cars through command 02 and
// publishes three ring records that the slave rasterizes into the framebuffer being drawn.
struct FixtureSceneCapture {
    std::vector<Vertex> vertices;
    std::vector<Bridge::ProjectedRingRecord> rings;
    std::vector<std::uint8_t> drawn;  // the slave's 320 x 224 picture in the bank being drawn
};

const FixtureSceneCapture& fixture_scene() {
    static const FixtureSceneCapture capture = [] {
        constexpr int kSceneFrame = 73;
        const RomImage image = RomImage::from_file(TOLMO_FIXTURE_DIR "/cartridge.32x");
        NativeRetailSceneRuntime runtime(image, 50'000'000, false, Native3dRendererMode::native_gpu,
                                         Native3dBackendPreference::reference, WorldVisibilityMode::original, true);
        for (int frame = 0; frame <= kSceneFrame; ++frame) runtime.step(0, false, false);
        FixtureSceneCapture c;
        c.vertices = runtime.bridge.preprojection_vertices;
        c.rings = runtime.bridge.ring_records;
        if (!c.rings.empty()) {
            // The bank holds a 0x200-byte line table, then 320 bytes per line.
            const auto at = runtime.state.framebuffers.begin() +
                            static_cast<std::ptrdiff_t>(std::size_t{c.rings[0].producer_bank} * 0x20000 + 0x200);
            c.drawn.assign(at, at + 320 * 224);
        }
        return c;
    }();
    return capture;
}

// --- Projection check ---

// One vertex worked out by hand. Matrix rows: x + 5, 2 y - 7, z + 1000 (16.16); model (3, -2, 4)
// loaded with shift 6 is (192, -128, 256), so the view position is (197, -263, 1256). With the scale
// 0x40000000 (a quarter) the offsets from the centre are floor(197 / 4) = 49 and floor(-263 / 4) = -66.
// With shift 0 the view position is (8, -11, 1004) and the offsets are 2 and -3.
Vertex hand_vertex() {
    Vertex v;
    v.origin = 1;
    v.loader_shift_valid = 1;
    v.loader_shift = 6;
    v.x = 3;
    v.y = -2;
    v.z = 4;
    v.projection_scale = 0x40000000;
    v.matrix = {0x10000, 0, 0, 5, 0, 0x20000, 0, -7, 0, 0, 0x10000, 1000};
    v.has_projected_result = true;
    v.view_x = 197;
    v.view_y = -263;
    v.view_z = 1256;
    v.screen_x = 49;
    v.screen_y = -66;
    return v;
}

// The same vertex from the matched command-02 loader call, handed the centre (160, 112).
Vertex hand_command02_vertex() {
    Vertex v = hand_vertex();
    v.origin = 2;
    v.center_x = 160;
    v.center_y = 112;
    v.screen_x = 160 + 49;
    v.screen_y = 112 - 66;
    return v;
}

Validation counters(std::uint32_t samples, std::uint32_t matches, std::uint32_t mismatches, std::uint32_t pipeline1,
                    std::uint32_t command02, std::uint32_t unsupported) {
    return {samples, matches, mismatches, pipeline1, command02, unsupported};
}

struct ProjectionCase {
    std::string name;
    std::function<std::vector<Vertex>()> vertices;
    Validation expected;
};

// One vertex edited from a base vertex.
std::function<std::vector<Vertex>()> one(Vertex (*base)(), std::function<void(Vertex&)> edit = {}) {
    return [base, edit] {
        Vertex v = base();
        if (edit) edit(v);
        return std::vector<Vertex>{v};
    };
}

TEST(ProjectionCheck, CountsEachVertexByTheGamesRules) {
    const std::vector<ProjectionCase> cases = {
        {"empty span", [] { return std::vector<Vertex>{}; }, counters(0, 0, 0, 0, 0, 0)},
        {"no projection result: counted nowhere", one(hand_vertex, [](Vertex& v) { v.has_projected_result = false; }),
         counters(0, 0, 0, 0, 0, 0)},
        {"origin 0: only unsupported", one(hand_vertex, [](Vertex& v) { v.origin = 0; }), counters(0, 0, 0, 0, 0, 1)},
        {"shift not valid: unsupported", one(hand_vertex, [](Vertex& v) { v.loader_shift_valid = 0; }),
         counters(0, 0, 0, 0, 0, 1)},
        {"shift 0: unsupported", one(hand_command02_vertex, [](Vertex& v) { v.loader_shift = 0; }),
         counters(0, 0, 0, 0, 0, 1)},
        {"pipeline 1 reproduced", one(hand_vertex), counters(1, 1, 0, 1, 0, 0)},
        {"pipeline 1, view_z off by one", one(hand_vertex, [](Vertex& v) { v.view_z += 1; }),
         counters(1, 0, 1, 1, 0, 0)},
        {"pipeline 1, view_x off by one", one(hand_vertex, [](Vertex& v) { v.view_x -= 1; }),
         counters(1, 0, 1, 1, 0, 0)},
        {"pipeline 1, screen y off by one", one(hand_vertex, [](Vertex& v) { v.screen_y += 1; }),
         counters(1, 0, 1, 1, 0, 0)},
        {"command 02 reproduced", one(hand_command02_vertex), counters(1, 1, 0, 0, 1, 0)},
        {"command 02, view_z off by one: the screen point decides",
         one(hand_command02_vertex, [](Vertex& v) { v.view_z += 1; }), counters(1, 1, 0, 0, 1, 0)},
        {"command 02, screen x off by one", one(hand_command02_vertex, [](Vertex& v) { v.screen_x += 1; }),
         counters(1, 0, 1, 0, 1, 0)},
        {"command 02 is projected around its own centre, not (0, 0)",
         one(hand_command02_vertex,
             [](Vertex& v) {
                 v.screen_x = 49;
                 v.screen_y = -66;
             }),
         counters(1, 0, 1, 0, 1, 0)},
        {"pipeline 1 is projected around (0, 0) whatever centre it carries",
         one(hand_vertex,
             [](Vertex& v) {
                 v.center_x = 160;
                 v.center_y = 112;
             }),
         counters(1, 1, 0, 1, 0, 0)},
        {"pipeline 1 placed around its centre is a mismatch",
         one(hand_command02_vertex, [](Vertex& v) { v.origin = 1; }), counters(1, 0, 1, 1, 0, 0)},
        {"another origin counts as command 02 but is checked like pipeline 1",
         one(hand_vertex,
             [](Vertex& v) {
                 v.origin = 3;
                 v.center_x = 160;
                 v.center_y = 112;
             }),
         counters(1, 1, 0, 0, 1, 0)},
        {"another origin with view_z off by one",
         one(hand_vertex,
             [](Vertex& v) {
                 v.origin = 3;
                 v.view_z += 1;
             }),
         counters(1, 0, 1, 0, 1, 0)},
        {"screen point wraps in 16 bits",
         one(hand_command02_vertex,
             [](Vertex& v) {
                 v.center_x = 32767;
                 v.screen_x = static_cast<std::int16_t>(32767 + 49 - 65536);
             }),
         counters(1, 1, 0, 0, 1, 0)},
        {"shift 38 acts as 6", one(hand_vertex, [](Vertex& v) { v.loader_shift = 38; }), counters(1, 1, 0, 1, 0, 0)},
        {"shift 32 is evaluated and acts as 0",
         one(hand_vertex,
             [](Vertex& v) {
                 v.loader_shift = 32;
                 v.view_x = 8;
                 v.view_y = -11;
                 v.view_z = 1004;
                 v.screen_x = 2;
                 v.screen_y = -3;
             }),
         counters(1, 1, 0, 1, 0, 0)},
        {"a mixed list",
         [] {
             Vertex no_result = hand_vertex();
             no_result.has_projected_result = false;
             Vertex origin0 = hand_command02_vertex();
             origin0.origin = 0;
             Vertex off = hand_vertex();
             off.view_z += 1;
             return std::vector<Vertex>{hand_vertex(), no_result, origin0, off, hand_command02_vertex(), hand_vertex()};
         },
         counters(4, 3, 1, 3, 1, 1)},
    };
    for (const ProjectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Vertex> vertices = c.vertices();
        const Validation v = validate_native3d_projection(vertices);
        EXPECT_EQ(v.samples, c.expected.samples);
        EXPECT_EQ(v.matches, c.expected.matches);
        EXPECT_EQ(v.mismatches, c.expected.mismatches);
        EXPECT_EQ(v.pipeline1, c.expected.pipeline1);
        EXPECT_EQ(v.command02, c.expected.command02);
        EXPECT_EQ(v.unsupported, c.expected.unsupported);
        expect_counter_identities(v);
    }
}

// A capture taken through the render bridge, as the game's own arithmetic projected it, is
// reproduced vertex for vertex; a vertex whose result never arrived is left out.
TEST(ProjectionCheck, BridgeCaptureOfASampleRaceSceneIsReproduced) {
    testing::SceneCapture capture = testing::capture_sample_race_scene();
    const Validation v = validate_native3d_projection(capture.vertices());
    expect_counter_identities(v);
    // The road: 22 strips of 22 vertices from the game's loader; 20 boxes of 8 and the car's 9 from
    // the command-02 loader.
    EXPECT_EQ(v, counters(653, 653, 0, 484, 169, 0));

    const std::vector<RetailModelVertex> extra = {{10, 20, 300}, {-10, 20, 300}};
    testing::CaptureDraw d;
    d.matrix = testing::capture_camera(0, 120, -250, 0.0, 0.35, 11);
    d.shift = 11;
    d.model_address = 0x02300000;
    d.first_slot = 0x06034000;
    d.results = false;
    capture.draw(extra, d);
    d.results = true;
    d.shift_valid = false;
    d.model_address = 0x02300100;
    d.first_slot = 0x06035000;
    capture.draw(extra, d);
    const Validation after = validate_native3d_projection(capture.vertices());
    expect_counter_identities(after);
    EXPECT_EQ(after, counters(653, 653, 0, 484, 169, 2));

    // A matrix word the game did not use: every vertex of that model now disagrees.
    std::vector<Vertex> edited = capture.vertices();
    std::size_t touched = 0;
    for (Vertex& p : edited) {
        if (p.origin == 1 && p.has_projected_result && p.loader_shift_valid != 0) {
            p.matrix[3] += 0x100;
            ++touched;
        }
    }
    const Validation broken = validate_native3d_projection(edited);
    expect_counter_identities(broken);
    EXPECT_EQ(touched, 484u);
    EXPECT_EQ(broken.mismatches, 484u);
    EXPECT_EQ(broken.matches, 169u);
}

// The race scene's twelve car vertices (8 of one version, 4 of another), which the bus saw the
// on-chip loader read with shift 6, are each reproduced from the game's own matrix and scale.
TEST(ProjectionCheck, FixtureRaceSceneCaptureIsReproduced) {
    const FixtureSceneCapture& capture = fixture_scene();
    const Validation v = validate_native3d_projection(capture.vertices);
    expect_counter_identities(v);
    EXPECT_EQ(v, counters(12, 12, 0, 12, 0, 0));

    // The same capture with every stored depth one further away: the game's own loader keeps its
    // view position, so each vertex now disagrees.
    std::vector<Vertex> edited = capture.vertices;
    for (Vertex& p : edited) p.view_z += 1;
    const Validation off = validate_native3d_projection(edited);
    expect_counter_identities(off);
    EXPECT_EQ(off, counters(12, 0, 12, 12, 0, 0));
}

// --- Reference render ---

using Ring = Bridge::ProjectedRingRecord;
using Point = std::array<std::int16_t, 2>;

void put16(Ring& r, std::size_t at, std::uint16_t value) {
    r.ring_record[at] = static_cast<std::uint8_t>(value >> 8);
    r.ring_record[at + 1] = static_cast<std::uint8_t>(value);
}

// A ring record as the game writes it: each chain's entries, an end entry after a short chain,
// the kind word and the attribute word with the palette in its high byte.
Ring ring(std::uint32_t address, const std::vector<Point>& first, const std::vector<Point>& second, std::uint16_t kind,
          std::uint8_t palette) {
    Ring r;
    r.address = address;
    std::fill(r.ring_record.begin(), r.ring_record.end(), 0);
    auto chain = [&](std::size_t base, const std::vector<Point>& points) {
        for (std::size_t j = 0; j < 4; ++j) {
            const bool end = j >= points.size();
            put16(r, base + 4 * j, end ? 0xFFFF : static_cast<std::uint16_t>(points[j][0]));
            put16(r, base + 4 * j + 2, end ? 0xFFFF : static_cast<std::uint16_t>(points[j][1]));
        }
    };
    chain(0, first);
    chain(32, second);
    put16(r, 28, kind);
    put16(r, 30, static_cast<std::uint16_t>(palette << 8 | 0x03));
    return r;
}

std::uint8_t pixel(const Native3dReferenceFrame& f, int x, int y) {
    return f.framebuffer.pixels[std::size_t(y) * kRetailFramebufferWidth + std::size_t(x)];
}

std::size_t painted(const Native3dReferenceFrame& f, std::uint8_t palette) {
    return static_cast<std::size_t>(std::count(f.framebuffer.pixels.begin(), f.framebuffer.pixels.end(), palette));
}

// A triangle with three vertices in each chain, rows 10 to 20, apex at x 10, corners at x 0 and 20.
Ring triangle(std::uint16_t kind, std::uint8_t palette, std::int16_t dx = 0) {
    return ring(0x06020000, {{std::int16_t(10 + dx), 10}, {std::int16_t(5 + dx), 15}, {dx, 20}},
                {{std::int16_t(10 + dx), 10}, {std::int16_t(15 + dx), 15}, {std::int16_t(20 + dx), 20}}, kind, palette);
}

TEST(ReferenceRender, EmptySpanGivesAnEmptyFrame) {
    const Native3dReferenceFrame f = render_native3d_reference({});
    EXPECT_TRUE(f.primitives.empty());
    EXPECT_EQ(f.drawable, 0u);
    EXPECT_EQ(painted(f, 0), f.framebuffer.pixels.size());
}

TEST(ReferenceRender, DrawsKindFourAndKeepsKindThreeUndrawn) {
    struct KindCase {
        std::uint16_t kind;
        bool drawn;
    };
    for (const KindCase c : {KindCase{4, true}, KindCase{3, false}}) {
        SCOPED_TRACE(c.kind);
        const std::vector<Ring> rings = {triangle(c.kind, 0x5A)};
        const Native3dReferenceFrame f = render_native3d_reference(rings);
        ASSERT_EQ(f.primitives.size(), 1u);
        EXPECT_EQ(f.primitives[0], decode_native3d_ring_record(rings[0], 0));
        EXPECT_EQ(f.primitives[0].kind, c.kind);
        EXPECT_EQ(f.primitives[0].first_count, 3);
        EXPECT_EQ(f.primitives[0].second_count, 3);
        EXPECT_EQ(f.primitives[0].drawable, c.drawn);
        EXPECT_EQ(f.drawable, c.drawn ? 1u : 0u);
        if (!c.drawn) {
            EXPECT_EQ(painted(f, 0), f.framebuffer.pixels.size()) << "an undrawn record leaves no pixel";
            continue;
        }
        // The apex row holds only its own pixel and nothing lies outside rows 10 to 20. The base row
        // runs from x 0 to 19: the right chain's second segment starts at x 15.0 and its truncated
        // reciprocal step (5 x 3276 x 4 per row) falls just short of 20.
        EXPECT_EQ(pixel(f, 10, 10), 0x5A);
        EXPECT_EQ(pixel(f, 9, 10), 0);
        EXPECT_EQ(pixel(f, 11, 10), 0);
        for (int x = 0; x <= 19; ++x) EXPECT_EQ(pixel(f, x, 20), 0x5A) << "x " << x;
        EXPECT_EQ(pixel(f, 20, 20), 0);
        for (int x = 0; x < kRetailFramebufferWidth; ++x) {
            EXPECT_EQ(pixel(f, x, 9), 0);
            EXPECT_EQ(pixel(f, x, 21), 0);
        }
        // Exactly the game's fill of the decoded polygon.
        RetailIndexedFramebuffer expected{};
        rasterize_indexed(f.primitives[0], expected);
        EXPECT_EQ(f.framebuffer.pixels, expected.pixels);
    }
}

TEST(ReferenceRender, LaterRecordsOverwriteEarlierOnes) {
    // Two triangles two pixels apart overlap; a kind-3 record between them changes nothing.
    Ring a = triangle(4, 0x11);
    Ring hidden = triangle(3, 0x33, 1);
    Ring b = triangle(4, 0x22, 2);
    hidden.address = 0x06020040;
    b.address = 0x06020080;

    const Native3dReferenceFrame ab = render_native3d_reference(std::vector<Ring>{a, hidden, b});
    ASSERT_EQ(ab.primitives.size(), 3u);
    EXPECT_EQ(ab.drawable, 2u);
    for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(ab.primitives[k].record_index, k);
    EXPECT_EQ(ab.primitives[1].ring_address, 0x06020040u);
    EXPECT_EQ(ab.primitives[2].ring_address, 0x06020080u);
    EXPECT_EQ(pixel(ab, 12, 20), 0x22) << "the overlap takes the later record";
    EXPECT_EQ(pixel(ab, 0, 20), 0x11);
    EXPECT_EQ(pixel(ab, 21, 20), 0x22);
    EXPECT_EQ(painted(ab, 0x33), 0u);

    const Native3dReferenceFrame ba = render_native3d_reference(std::vector<Ring>{b, hidden, a});
    EXPECT_EQ(pixel(ba, 12, 20), 0x11);
    EXPECT_EQ(pixel(ba, 21, 20), 0x22);
    // Each triangle's pixels are kept whole by whichever is drawn last.
    const Native3dReferenceFrame alone = render_native3d_reference(std::vector<Ring>{a});
    EXPECT_EQ(painted(ba, 0x11), painted(alone, 0x11));
    EXPECT_EQ(painted(ab, 0x11) + painted(ab, 0x22), painted(ba, 0x11) + painted(ba, 0x22));
    EXPECT_LT(painted(ab, 0x11), painted(alone, 0x11));
}

// A fixed palette for the picture a reviewer looks at: index 0 black, the rest spread over the
// colour cube.
std::array<std::uint8_t, 3> test_colour(std::uint8_t i) {
    if (i == 0) return {0, 0, 0};
    return {static_cast<std::uint8_t>(i * 53 + 20), static_cast<std::uint8_t>(i * 97 + 40),
            static_cast<std::uint8_t>(i * 29 + 90)};
}

void write_reference_png(const Native3dReferenceFrame& f, const std::string& name) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(f.framebuffer.pixels.size() * 3);
    for (const std::uint8_t index : f.framebuffer.pixels) {
        const auto colour = test_colour(index);
        rgb.insert(rgb.end(), colour.begin(), colour.end());
    }
    const std::filesystem::path dir = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "scene";
    std::filesystem::create_directories(dir);
    testing::write_png_rgb((dir / name).string(), kRetailFramebufferWidth, kRetailFramebufferHeight, rgb);
}

// The race scene's three ring records (the first car's body in palette 1 and its spoiler in palette 2,
// then the second car's body in palette 1), drawn pixel for pixel as the slave drew them into the
// framebuffer.
TEST(ReferenceRender, FixtureRaceSceneMatchesTheSlavesPicture) {
    const FixtureSceneCapture& capture = fixture_scene();
    const Native3dReferenceFrame f = render_native3d_reference(capture.rings);
    write_reference_png(f, "reference_render.png");
    ASSERT_EQ(f.primitives.size(), 3u);
    EXPECT_EQ(f.drawable, 3u);
    ASSERT_EQ(capture.drawn.size(), f.framebuffer.pixels.size());
    std::size_t covered = 0;
    for (std::size_t i = 0; i < f.framebuffer.pixels.size(); ++i) {
        if (f.framebuffer.pixels[i] == 0) continue;
        ++covered;
        EXPECT_EQ(f.framebuffer.pixels[i], capture.drawn[i]) << "x " << i % 320 << " y " << i / 320;
    }
    // As many pixels as the slave's rasterizer stored for the three records.
    EXPECT_EQ(covered, 3353u);
    EXPECT_EQ(painted(f, 1), 2947u);
    EXPECT_EQ(painted(f, 2), 406u);
}

TEST(ReferenceRender, SampleRaceSceneAgreesWithTheSoftwareRender) {
    testing::SceneCapture capture = testing::capture_sample_race_scene();
    const Native3dReferenceFrame f = render_native3d_reference(capture.rings());
    write_reference_png(f, "reference_render_sample.png");

    ASSERT_EQ(f.primitives.size(), capture.rings().size());
    for (std::size_t k = 0; k < f.primitives.size(); ++k) {
        EXPECT_EQ(f.primitives[k], decode_native3d_ring_record(capture.rings()[k], static_cast<std::uint32_t>(k)));
    }
    // The picture as it stands (reference_render.png beside the test output): the road, the boxes
    // and the car; the 101 road quads at the horizon collapse to one row, a first chain of one vertex.
    EXPECT_EQ(f.primitives.size(), 285u);
    EXPECT_EQ(f.drawable, 184u);

    // The renderer facade's software picture fills the same pixels from the rebuilt scene's spans.
    const Native3dSceneFrame scene =
        build_native3d_scene_frame(capture.rings(), capture.vertices(), capture.batches(), true);
    const Native3dGpuFrame software =
        Native3dGpuRenderer(Native3dBackendPreference::reference).render_scene(scene.primitives);
    ASSERT_EQ(software.palette_indices.size(), f.framebuffer.pixels.size());
    EXPECT_TRUE(std::equal(f.framebuffer.pixels.begin(), f.framebuffer.pixels.end(), software.palette_indices.begin()));
    EXPECT_EQ(f.framebuffer.pixels.size() - painted(f, 0), software.touched_pixels);
}

}  // namespace
}  // namespace tolmo
