/*
 * Tests `extend_world_visibility_scene`, which takes a live scene frame and the transform batches
 * of one recognised course and adds catalog polygons of that course's models that pass the mode's
 * behind-camera, far and back-face culls. It also returns counters in `WorldVisibilityStats`.
 * Helpers place the near and culls models under one known view matrix, build frames from live
 * primitives plus batches, and compute the id each command's supplement receives so `find_id` can
 * look it up. The visibility caches hold one catalog at a time, so each test that extends a scene
 * first calls `warm_world`. The participant count set by `set_world_visibility_participants` is
 * process-wide state and is put back to 0 after use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/hex_text.hpp"
#include "support/native_scene_fixture.hpp"
#include "base/parallel_for.hpp"
#include "visibility/world_catalog_caches.hpp"
#include "visibility/world_visibility.hpp"

namespace tolmo {
namespace {

using testing::FixturePolygon;
using testing::float_bits_hex;
using testing::NativeSceneBuilder;
using testing::ScenePlacement;
using testing::world_asset;
using testing::world_catalog;
using Batch = Native3dRenderBridge::TransformBatch;
using SourceClass = Native3dRenderBridge::SourceClass;
using Mode = WorldVisibilityMode;

// Roots of the fixture world's models. `kShared` belongs to another course, so pairing a batch of
// it with one of `kNear` makes two courses claim the batches.
constexpr std::uint32_t kNear = testing::kWorldViewNear;
constexpr std::uint32_t kCulls = testing::kWorldViewCulls;
constexpr std::uint32_t kShared = testing::kWorldViewShared;

// The view of the fixture's view course: view x, y = 2048 times the model's, view depth =
// x + 8192 z + 0x101000, so that single units of x reach exact depths such as 0x0FF00001.
Sh2Matrix3x4 view_matrix(std::int32_t tz = 0x101000) {
    Sh2Matrix3x4 m;
    // Each word maps to a view factor of word / 32: 0x10000 gives the 2048 of x and y, 32 gives
    // the 1 of x in depth, 0x40000 gives the 8192 of z. The translation `tz` is added unscaled, so
    // the default 0x101000 is the constant term of the depth.
    m.words = {0x10000, 0, 0, 0, 0, 0x10000, 0, 0, 32, 0, 0x40000, tz};
    return m;
}

// Places a model under the view matrix with shift 11, using `batch_id` both as the 64-bit id and,
// truncated, as the 32-bit field. The source class defaults to track world, which is the class the
// maximum mode suppresses.
ScenePlacement track(std::uint64_t batch_id, const Sh2Matrix3x4& m = view_matrix(),
                     SourceClass source = SourceClass::track_world) {
    return ScenePlacement{m, 11, batch_id, std::uint32_t(batch_id), source};
}

// The caches hold one catalog at a time: reset them with the main fixture's, then warm the world's.
void warm_world() {
    // Order matters: the fixture catalog is touched first so the caches drop whatever they held,
    // and the world is warmed last, so every test sees the world's caches.
    const RetailWorldCatalog& other = testing::fixture_catalog();
    decoded_world_commands(other, 0, other.assets[0]);
    prepared_world_command_keys(other, 0, other.assets[0]);
    prepared_world_seam_alias_candidates(other, 0, other.assets[0]);
    warm_world_visibility_caches(world_catalog());
}

std::vector<RetailModelPrimitive> decoded(std::uint32_t root) {
    // Decodes afresh on each call; callers index the result by command number, which is the
    // numbering `supplement_id` and the case tables use.
    return decode_retail_model_commands(world_asset(root), nullptr);
}

std::uint64_t supplement_id(std::uint32_t root, std::size_t command) {
    // Recomputes the id the visibility pass gives a supplement: the root shifted left by 8, XOR
    // the command's byte offset, XOR a fixed tag. Lookups by this id are how the tests tell
    // whether a command was emitted; `at` throws for a command index past the model.
    return (std::uint64_t(root) << 8) ^ decoded(root).at(command).offset ^ 0x4452444953540000ull;
}

// Linear search returning the first match; nullptr means the pass emitted no primitive with that
// id.
const Native3dScenePrimitive* find_id(const Native3dSceneFrame& frame, std::uint64_t id) {
    for (const Native3dScenePrimitive& p : frame.primitives)
        if (p.primitive_id == id) return &p;
    return nullptr;
}

// The seam-alias live triangle: the game draws the seam triangle 20, 21, 22 through the second
// vertex 24 that sits at the place of 20.
const FixturePolygon kSeamAlias{{24, 21, 22, 0}, 3, 0x15, 0x1500, 0x01};

// Frame and batches travel together because `extend_world_visibility_scene` reads the batches and
// rewrites the frame in place.
struct ViewScene {
    Native3dSceneFrame frame;
    std::vector<Batch> batches;
};

// The game draws the near model's first quad and the seam alias; the near and culls models are
// in the live batches.
ViewScene view_scene() {
    // Two live primitives, the near model's quad 0 and the seam alias, both under batch 1. Their
    // count becomes the painter count, so supplements are added on top of it.
    ViewScene s;
    NativeSceneBuilder builder;
    const std::size_t drawn[] = {0};
    builder.add_drawn_polygons(world_asset(kNear), drawn, track(1));
    builder.add_model(kNear, world_asset(kNear).vertices, std::span(&kSeamAlias, 1), track(1));
    s.frame.primitives = builder.primitives;
    s.frame.painter_count = std::uint32_t(builder.primitives.size());
    // Both batches start at vertex 0 under the same matrix, which is what lets the pass recognise
    // one course and accept the shared matrix.
    s.batches = {testing::world_batch(kNear, 0, view_matrix()), testing::world_batch(kCulls, 0, view_matrix())};
    return s;
}

void write_stats(std::ostream& out, const WorldVisibilityStats& s) {
    // One "name value" line per counter in fixed order. The expected file depends on these names
    // and this order, so adding or renaming a counter changes the text that must match.
    out << "retail_course_directory_offset " << s.retail_course_directory_offset << "\n"
        << "retail_course_index " << s.retail_course_index << "\n"
        << "track_provider_eligible " << s.track_provider_eligible << "\n"
        << "live_track_matrix " << s.live_track_matrix << "\n"
        << "live_projection_evidence_vertices " << s.live_projection_evidence_vertices << "\n"
        << "live_projection_default_compatible " << s.live_projection_default_compatible << "\n"
        << "live_projection_override " << s.live_projection_override << "\n"
        << "live_projection_numerator " << s.live_projection_numerator << "\n"
        << "retail_track_batches " << s.retail_track_batches << "\n"
        << "catalog_matched_batches " << s.catalog_matched_batches << "\n"
        << "retail_track_models " << s.retail_track_models << "\n"
        << "retail_catalog_primitives " << s.retail_catalog_primitives << "\n"
        << "retail_handoff_primitives " << s.retail_handoff_primitives << "\n"
        << "retail_nonpresentable_catalog_primitives " << s.retail_nonpresentable_catalog_primitives << "\n"
        << "catalog_models " << s.catalog_models << "\n"
        << "catalog_primitives " << s.catalog_primitives << "\n"
        << "behind_camera_primitives " << s.behind_camera_primitives << "\n"
        << "far_culled_primitives " << s.far_culled_primitives << "\n"
        << "backface_culled_primitives " << s.backface_culled_primitives << "\n"
        << "backface_quantization_rescued_primitives " << s.backface_quantization_rescued_primitives << "\n"
        << "backface_quantized_front_retained_primitives " << s.backface_quantized_front_retained_primitives << "\n"
        << "geometric_primitives " << s.geometric_primitives << "\n"
        << "handoff_suppressed_primitives " << s.handoff_suppressed_primitives << "\n"
        << "retail_static_overlay_suppressed_primitives " << s.retail_static_overlay_suppressed_primitives << "\n"
        << "retail_course_geometric_agreement_primitives " << s.retail_course_geometric_agreement_primitives << "\n"
        << "retail_course_behind_disagreement_primitives " << s.retail_course_behind_disagreement_primitives << "\n"
        << "retail_course_far_disagreement_primitives " << s.retail_course_far_disagreement_primitives << "\n"
        << "retail_course_backface_disagreement_primitives " << s.retail_course_backface_disagreement_primitives << "\n"
        << "supplemental_models " << s.supplemental_models << "\n"
        << "supplemental_primitives " << s.supplemental_primitives << "\n"
        << "farthest_view_z " << s.farthest_view_z << "\n";
}

void write_primitives(std::ostream& out, const Native3dSceneFrame& frame) {
    out << "painter_count " << frame.painter_count << " supplemental_models " << frame.supplemental_models
        << " supplemental_primitives " << frame.supplemental_primitives << "\n";
    for (const Native3dScenePrimitive& p : frame.primitives) {
        // 256 bytes holds the header for any field values; `snprintf` truncates rather than
        // overflows if the format grows.
        char head[256];
        std::snprintf(head, sizeof head,
                      "id %016" PRIx64
                      " origin %u painter %u live %d class %u control %02x attribute %04x palette %02x"
                      " supplemental %d thin %d twin %d eligible %d correlated_id %016" PRIx64 " lift %s\n",
                      p.primitive_id, unsigned(p.origin), p.painter_order, int(p.retail_live_painter_order),
                      unsigned(p.source_class), unsigned(p.control), unsigned(p.attribute), unsigned(p.palette),
                      int(p.presentation_supplemental), int(p.retail_catalog_thin_coverage), int(p.presentation_flag),
                      int(p.extended_range_eligible), p.retail_correlated_primitive_id,
                      float_bits_hex(p.coincident_detail_view_lift).c_str());
        out << head;
        // At most four vertices are printed, matching the four-slot `vertices` array, even if
        // `vertex_count` were larger.
        for (std::size_t j = 0; j < p.vertex_count && j < 4; ++j) {
            const Native3dSceneVertex& v = p.vertices[j];
            char line[200];
            std::snprintf(line, sizeof line, "  px %d py %d model %d %d %d view %d %d %d scale %d source %08x\n", v.px,
                          v.py, v.x, v.y, v.z, v.view_x, v.view_y, v.view_z, v.projection_scale, v.source_address);
            out << line;
        }
    }
}

// Runs the same scene through four modes, each on a fresh scene because the pass mutates the
// frame. The concatenated text is compared byte for byte with the file in the source tree. The
// actual text is written to the output directory before the comparison, so a failing run leaves a
// file to diff against.
TEST(WorldVisibility, ViewCourseMatchesTheReviewedGolden) {
    warm_world();
    std::ostringstream text;
    for (const Mode mode : {Mode::extended, Mode::balanced, Mode::detail, Mode::maximum}) {
        ViewScene s = view_scene();
        const WorldVisibilityStats stats =
            extend_world_visibility_scene(world_catalog(), mode, s.batches, s.frame, false);
        text << "== mode " << world_visibility_mode_name(mode) << "\n";
        write_stats(text, stats);
        write_primitives(text, s.frame);
    }
    const std::filesystem::path out_dir = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "visibility";
    std::filesystem::create_directories(out_dir);
    // The temporary stream is flushed and closed at the end of this statement; binary mode keeps
    // line endings identical on every platform.
    std::ofstream(out_dir / "world_visibility.txt", std::ios::binary) << text.str();

    std::ifstream golden(TOLMO_SOURCE_DIR "/tests/visibility/golden/world_visibility.txt", std::ios::binary);
    ASSERT_TRUE(golden.good()) << "golden file missing";
    // Reads the whole file; the empty braces are the end-of-stream iterator.
    const std::string expected(std::istreambuf_iterator<char>(golden), {});
    // Uses `EXPECT_TRUE` on `==` rather than `EXPECT_EQ` so a mismatch does not print both long
    // texts, only the path of the written file.
    EXPECT_TRUE(expected == text.str()) << "differs from the golden; see " << (out_dir / "world_visibility.txt");
}

ViewScene scene_with(std::vector<Native3dScenePrimitive> live, std::vector<Batch> batches) {
    // The painter count equals the number of live primitives passed in; an empty `live` gives a
    // frame whose only primitives are supplements.
    ViewScene s;
    s.frame.primitives = std::move(live);
    s.frame.painter_count = std::uint32_t(s.frame.primitives.size());
    s.batches = std::move(batches);
    return s;
}

// The near and culls models as the game's loader (`origin` 1) or the built-in command-02 loader
// (2) reads them; the culls model under `culls` when given.
std::vector<Batch> view_batches(const Sh2Matrix3x4& m = view_matrix(), std::uint8_t origin = 1,
                                const Sh2Matrix3x4* culls = nullptr) {
    // Only the culls batch takes the alternate matrix, which lets a test make the two batches
    // disagree while the near model keeps the default view.
    return {testing::world_batch(kNear, 0, m, origin), testing::world_batch(kCulls, 0, culls ? *culls : m, origin)};
}

TEST(CourseModelJob, CullsPerMode) {
    warm_world();
    // Polygons of the culls model, by command index.
    enum : std::size_t {
        behind = 0,
        depth_one = 1,
        near_0x7000 = 2,
        near_0x7001 = 3,
        far_0x0FF00000 = 4,
        far_0x0FF00001 = 5,
        rescued = 6,
        retained = 7
    };
    // Each case names a culls-model command, the mode, whether a supplement appears and whether it
    // is marked extended-range eligible. By the depth formula, a command's x and z place its
    // vertices at the exact depths in the enum names. The table shows the rules: a polygon is
    // behind only when every vertex is at depth 0 or less. The back-face test runs only when every
    // vertex is beyond 0x7000. Only the extended mode culls a nearest depth above 0x0FF00000, and
    // a far polygon kept in the balanced or maximum mode is not eligible.
    const struct {
        const char* name;
        Mode mode;
        std::size_t command;
        bool emitted;
        bool eligible;
    } cases[] = {
        {.name = "every vertex at depth 0 or below",
         .mode = Mode::extended,
         .command = behind,
         .emitted = false,
         .eligible = false},
        {.name = "one vertex at depth 1 is not behind",
         .mode = Mode::extended,
         .command = depth_one,
         .emitted = true,
         .eligible = true},
        {.name = "a vertex at 0x7000: no back-face test",
         .mode = Mode::extended,
         .command = near_0x7000,
         .emitted = true,
         .eligible = true},
        {.name = "every vertex at 0x7001 and beyond: back-face culled",
         .mode = Mode::balanced,
         .command = near_0x7001,
         .emitted = false,
         .eligible = false},
        {.name = "nearest 0x0FF00000 survives the far cull",
         .mode = Mode::extended,
         .command = far_0x0FF00000,
         .emitted = true,
         .eligible = true},
        {.name = "nearest 0x0FF00001 is culled as far",
         .mode = Mode::extended,
         .command = far_0x0FF00001,
         .emitted = false,
         .eligible = false},
        {.name = "no far cull in the balanced mode",
         .mode = Mode::balanced,
         .command = far_0x0FF00001,
         .emitted = true,
         .eligible = false},
        {.name = "no far cull in the maximum mode",
         .mode = Mode::maximum,
         .command = far_0x0FF00001,
         .emitted = true,
         .eligible = false},
        {.name = "integer winding alone culls in the extended mode",
         .mode = Mode::extended,
         .command = rescued,
         .emitted = false,
         .eligible = false},
        {.name = "integer back, exact front: kept",
         .mode = Mode::balanced,
         .command = rescued,
         .emitted = true,
         .eligible = true},
        {.name = "integer front, exact back: kept",
         .mode = Mode::detail,
         .command = retained,
         .emitted = true,
         .eligible = true},
        {.name = "integer front: kept in the extended mode",
         .mode = Mode::extended,
         .command = retained,
         .emitted = true,
         .eligible = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scene with no live primitives per case, so no hand-off or correlation changes
        // what is emitted.
        ViewScene s = scene_with({}, view_batches());
        extend_world_visibility_scene(world_catalog(), c.mode, s.batches, s.frame, false);
        const Native3dScenePrimitive* p = find_id(s.frame, supplement_id(kCulls, c.command));
        // `ASSERT_EQ` ends the whole test at the first case that emits wrongly, since gtest
        // assertions return from the test body, not from the loop iteration.
        ASSERT_EQ(p != nullptr, c.emitted);
        if (p != nullptr) {
            EXPECT_EQ(p->extended_range_eligible, c.eligible);
        }
    }
}

TEST(CourseModelJob, RescueAndRetainCounters) {
    warm_world();
    const struct {
        Mode mode;
        std::uint32_t culled, rescued, retained, far;
    } cases[] = {
        {Mode::extended, 3, 0, 0, 1},
        {Mode::balanced, 2, 1, 1, 0},
        {Mode::detail, 2, 1, 1, 0},
        {Mode::maximum, 2, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(world_visibility_mode_name(c.mode));
        ViewScene s = scene_with({}, view_batches());
        const WorldVisibilityStats stats =
            extend_world_visibility_scene(world_catalog(), c.mode, s.batches, s.frame, false);
        EXPECT_EQ(stats.backface_culled_primitives, c.culled);
        EXPECT_EQ(stats.backface_quantization_rescued_primitives, c.rescued);
        EXPECT_EQ(stats.backface_quantized_front_retained_primitives, c.retained);
        EXPECT_EQ(stats.far_culled_primitives, c.far);
        // Every mode sees the same single polygon behind the camera.
        EXPECT_EQ(stats.behind_camera_primitives, 1u);
        // The near and culls models hold 17 commands together; the count is the same in every
        // mode, so it counts every command regardless of which culls the mode applies.
        EXPECT_EQ(stats.catalog_primitives, 17u);
    }
}

// The sort key is a mean over vertices at or beyond the near depth 0x7000, plus one 0x7000 for
// each edge that crosses to a vertex in front of it. Example for the second case: 0x9000 is in
// front, both its edges cross, so (0x7000 × 2 + 0x9000) / 3 = 0x17000 / 3 = 0x7AAA after
// truncation. With no vertex in front the plain mean is used, and integer division truncates
// toward zero: (1 + 0 − 5) / 3 = −1.
TEST(CourseModelJob, SortKeys) {
    const struct {
        const char* name;
        std::vector<std::int32_t> depths;
        std::int64_t key;
    } cases[] = {
        {"quad in front: mean of four",
         {0x10000, 0x20000, 0x30000, 0x40001},
         (0x10000 + 0x20000 + 0x30000 + 0x40001) / 4},
        {"triangle with one vertex in front: two crossings and the vertex",
         {0x9000, 0x5000, 0x500A},
         (0x7000 * 2 + 0x9000) / 3},
        {"0x7000 counts as in front", {0x7000, 0x7000, 0x7000}, 0x7000},
        {"no vertex in front: plain mean", {1, 0, -5}, (1 + 0 - 5) / 3},
        {"two in front, one behind: two crossings and two vertices",
         {0x8000, 0x9000, -0x1000},
         (0x8000 + 0x9000 + 2 * 0x7000) / 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(near_clipped_sort_key(c.depths), c.key);
    }
    // Supplements are painted farthest first; the largest key gets painter order 0.
    warm_world();
    ViewScene s = scene_with({}, view_batches());
    extend_world_visibility_scene(world_catalog(), Mode::balanced, s.batches, s.frame, false);
    ASSERT_FALSE(s.frame.primitives.empty());
    // The first supplement is culls command 5, the polygon whose nearest depth is 0x0FF00001; the
    // balanced mode keeps it because it has no far cull. With no live primitives the frame holds
    // only supplements, so each one's painter order should equal its index, and the loop below
    // checks that for the rest.
    EXPECT_EQ(s.frame.primitives[0].primitive_id, supplement_id(kCulls, 5));
    EXPECT_EQ(s.frame.primitives[0].painter_order, 0u);
    // The seam triangles have equal depths at their far vertex but different keys; the marking and the
    // thin quad follow the near quads in command order where keys tie.
    for (std::size_t i = 1; i < s.frame.supplemental_primitives; ++i) EXPECT_EQ(s.frame.primitives[i].painter_order, i);
}

// Thin coverage depends on the mode: in the detail mode it follows each polygon's flags, attribute
// and lift; the balanced mode never sets it; the maximum mode sets it for every polygon and marks
// the origin as persistent catalog instead of extended extra. Every supplement's batch id is the
// model root XOR a fixed tag, and each must pass `native3d_presentable_primitive`.
TEST(CourseModelJob, ThinCoverageAndOrigin) {
    warm_world();
    const struct {
        const char* name;
        Mode mode;
        std::size_t command;  // of the near model
        bool thin;
        Native3dPrimitiveOrigin origin;
    } cases[] = {
        {"detail: quad, zero flags, attribute 0x2000, no lift", Mode::detail, 4, true,
         Native3dPrimitiveOrigin::extended_extra},
        {"detail: lifted marking", Mode::detail, 1, true, Native3dPrimitiveOrigin::extended_extra},
        {"detail: one-sided quad without lift", Mode::detail, 2, false, Native3dPrimitiveOrigin::extended_extra},
        {"balanced: never thin", Mode::balanced, 4, false, Native3dPrimitiveOrigin::extended_extra},
        {"maximum: always thin", Mode::maximum, 2, true, Native3dPrimitiveOrigin::persistent_catalog},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewScene s = scene_with({}, view_batches());
        extend_world_visibility_scene(world_catalog(), c.mode, s.batches, s.frame, false);
        const Native3dScenePrimitive* p = find_id(s.frame, supplement_id(kNear, c.command));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->retail_catalog_thin_coverage, c.thin);
        EXPECT_EQ(p->origin, c.origin);
        EXPECT_EQ(p->batch_id, std::uint64_t(kNear) ^ 0x4452564953494249ull);
        EXPECT_TRUE(native3d_presentable_primitive(*p));
    }
}

// The lift is set only in the maximum mode and only for the command lying off another; `EXPECT_EQ`
// on floats is exact here because 4096 and 0 are representable.
TEST(CourseModelJob, ViewLiftOfLiftedDetail) {
    warm_world();
    // The marking lies 0.5 model units off the near quad along z: 0.5 x 0x40000 x 0.03125 = 4096 in
    // view space, straight along the view direction of its centroid (cosine 1), far below 1.5 % of
    // the centroid's distance.
    const struct {
        const char* name;
        Mode mode;
        std::size_t command;
        float lift;
    } cases[] = {
        {"maximum: marking", Mode::maximum, 1, 4096.0f},
        {"maximum: quad without lift", Mode::maximum, 0, 0.0f},
        {"detail: no view lift", Mode::detail, 1, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewScene s = scene_with({}, view_batches());
        extend_world_visibility_scene(world_catalog(), c.mode, s.batches, s.frame, false);
        const Native3dScenePrimitive* p = find_id(s.frame, supplement_id(kNear, c.command));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->coincident_detail_view_lift, c.lift);
    }
}

TEST(CourseModelJob, LiveCorrelationAndAliasConflicts) {
    warm_world();
    const RetailModelAsset& near = world_asset(kNear);
    const std::size_t quad[] = {0};
    // Builds a live copy of the near model's quad 0 with a chosen batch, painter order and id, so
    // cases can make twins agree or disagree.
    auto live_quad = [&](std::uint64_t batch, std::uint32_t painter, std::uint64_t id) {
        NativeSceneBuilder b;
        b.add_drawn_polygons(near, quad, track(batch));
        b.primitives[0].painter_order = painter;
        b.primitives[0].primitive_id = id;
        return b.primitives[0];
    };
    // Builds the live seam alias with id 100 + painter order, so two aliases never share an id.
    auto live_alias = [&](std::uint32_t painter) {
        NativeSceneBuilder b;
        b.add_model(kNear, near.vertices, std::span(&kSeamAlias, 1), track(1));
        b.primitives[0].painter_order = painter;
        b.primitives[0].primitive_id = 100 + painter;
        return b.primitives[0];
    };
    const struct {
        const char* name;
        std::vector<Native3dScenePrimitive> live;
        std::size_t command;
        std::uint32_t live_painter;
        std::uint64_t correlated;
    } cases[] = {
        {"one live twin", {live_quad(1, 7, 70)}, 0, 7, 70},
        {"two live twins agreeing", {live_quad(1, 7, 70), live_quad(1, 7, 70)}, 0, 7, 70},
        {"two live twins with different orders and ids", {live_quad(1, 7, 70), live_quad(1, 9, 90)}, 0, 0xFFFFFFFFu, 0},
        {"one seam alias", {live_alias(4)}, 5, 4, 0},
        {"two seam aliases with different orders", {live_alias(4), live_alias(6)}, 5, 0xFFFFFFFFu, 0},
        {"an alias whose other vertex lies elsewhere", {live_alias(4)}, 6, 0xFFFFFFFFu, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewScene s = scene_with(c.live, view_batches());
        // Runs in the maximum mode, where live twins do not suppress the supplement, so the
        // supplement exists in every case and its correlation fields can be read.
        extend_world_visibility_scene(world_catalog(), Mode::maximum, s.batches, s.frame, false);
        const Native3dScenePrimitive* p = find_id(s.frame, supplement_id(kNear, c.command));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->retail_live_painter_order, c.live_painter);
        EXPECT_EQ(p->retail_correlated_primitive_id, c.correlated);
    }
}

// Outside the maximum mode a catalog polygon whose live twin the game drew is handed off to the
// live one, unless a vertex of the twin could be another vertex of its model: then the catalog's own
// is drawn. The game draws the near model's first quad and its seam triangle 20, 21, 22, whose vertex
// 20 projects where vertex 24 does, so the reconstruction cannot tell which of the two it was.
TEST(CourseModelJob, AmbiguousLiveTwinsAreNotHandedOff) {
    warm_world();
    const std::vector<RetailModelPrimitive> commands = decoded(kNear);
    // The seam command is found by its indices rather than by a fixed index, so the test keeps
    // working if commands are reordered.
    const auto seam = std::find_if(commands.begin(), commands.end(), [](const RetailModelPrimitive& p) {
        return p.count == 3 && p.indices[0] == 20 && p.indices[1] == 21 && p.indices[2] == 22;
    });
    ASSERT_NE(seam, commands.end());
    const std::size_t seam_command = std::size_t(seam - commands.begin());

    // The live frame goes through the capture path: the near model's vertices are drawn with the
    // view matrix and shift 11, then quad 0 and the seam triangle are published as polygons the
    // game drew.
    testing::SceneCapture capture;
    testing::CaptureDraw d;
    d.matrix = view_matrix();
    d.shift = 11;
    d.model_address = kNear;
    const testing::CapturedModel drawn = capture.draw(world_asset(kNear).vertices, d);
    for (const std::size_t c : {std::size_t{0}, seam_command}) {
        const RetailModelPrimitive& polygon = commands[c];
        std::vector<int> corners(polygon.indices.begin(), polygon.indices.begin() + polygon.count);
        testing::CapturePolygon published = testing::capture_polygon(drawn, corners, polygon.palette);
        // The control byte of each published polygon is its command's opcode, so the
        // reconstruction can pair it with the catalog command.
        published.control = polygon.opcode;
        capture.publish(published);
    }
    const Native3dSceneFrame live =
        build_native3d_scene_frame(capture.rings(), capture.vertices(), capture.batches(), true);
    // Both live polygons must reconstruct fully in 3-D; only the seam triangle has an ambiguous
    // vertex, which the setup depends on.
    ASSERT_EQ(live.primitives.size(), 2u);
    ASSERT_TRUE(live.primitives[0].fully_correlated_3d);
    ASSERT_EQ(live.primitives[0].ambiguous_vertices, 0u);
    ASSERT_TRUE(live.primitives[1].fully_correlated_3d);
    ASSERT_NE(live.primitives[1].ambiguous_vertices, 0u);

    // The maximum mode is left out because it does not hand off to live twins. In the other modes
    // exactly quad 0 is suppressed, while the seam triangle's supplement remains.
    for (const Mode mode : {Mode::extended, Mode::balanced, Mode::detail}) {
        SCOPED_TRACE(world_visibility_mode_name(mode));
        ViewScene s = scene_with(live.primitives, capture.batches());
        const WorldVisibilityStats stats =
            extend_world_visibility_scene(world_catalog(), mode, s.batches, s.frame, false);
        EXPECT_EQ(stats.handoff_suppressed_primitives, 1u);
        EXPECT_EQ(find_id(s.frame, supplement_id(kNear, 0)), nullptr);
        EXPECT_NE(find_id(s.frame, supplement_id(kNear, seam_command)), nullptr);
    }
}

TEST(WorldVisibility, EarlyReturnsLeaveTheFrame) {
    warm_world();
    Sh2Matrix3x4 moved = view_matrix();
    // Word 3 is the first row's translation, so only the culls batch's matrix differs, by one
    // unit.
    moved.words[3] = 1;
    std::vector<Batch> disagreeing = view_batches(view_matrix(), 1, &moved);
    // The near model's first vertex is given as 25, one past its vertices, so no course can match.
    std::vector<Batch> past_the_vertices = {testing::world_batch(kNear, 25, view_matrix())};
    std::vector<Batch> two_courses = {testing::world_batch(kNear, 0, view_matrix()),
                                      testing::world_batch(kShared, 0, view_matrix())};
    std::vector<Batch> not_the_loader = view_batches(view_matrix(), 2);
    const struct {
        const char* name;
        Mode mode;
        std::vector<Batch> batches;
        std::uint16_t centre_x;
        std::uint16_t course;
        bool eligible;
    } cases[] = {
        {"original mode", Mode::original, view_batches(), 160, 0xFFFF, false},
        {"two courses claim the batches", Mode::maximum, two_courses, 160, 0xFFFF, false},
        {"first vertex one past the model", Mode::extended, past_the_vertices, 160, 0xFFFF, false},
        {"no batch of the world loader", Mode::extended, not_the_loader, 160, 0xFFFF, false},
        {"matrices disagree", Mode::balanced, disagreeing, 160, 1, false},
        {"projection off-centre", Mode::detail, view_batches(), 161, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewScene s = view_scene();
        s.batches = c.batches;
        s.frame.presentation_center_x = c.centre_x;
        // A copy of the primitives taken before the call proves the early return leaves them and
        // the painter count untouched.
        const std::vector<Native3dScenePrimitive> before = s.frame.primitives;
        const WorldVisibilityStats stats =
            extend_world_visibility_scene(world_catalog(), c.mode, s.batches, s.frame, false);
        EXPECT_EQ(stats.retail_course_index, c.course);
        EXPECT_EQ(stats.retail_course_directory_offset, c.course == 0xFFFF ? 0xFFFF : c.course * 4);
        EXPECT_EQ(stats.track_provider_eligible, c.eligible);
        // Compatibility with the default projection is reported even when the pass returns early.
        EXPECT_TRUE(stats.live_projection_default_compatible);
        EXPECT_EQ(stats.supplemental_primitives, 0u);
        EXPECT_TRUE(s.frame.primitives == before);
        EXPECT_EQ(s.frame.painter_count, before.size());
    }
    // The first vertex of a model matches.
    ViewScene s = view_scene();
    // A single near batch starting at vertex 0 is still enough to recognise course 1.
    s.batches = {testing::world_batch(kNear, 0, view_matrix())};
    EXPECT_EQ(
        extend_world_visibility_scene(world_catalog(), Mode::extended, s.batches, s.frame, false).retail_course_index,
        1);
}

TEST(WorldVisibility, NoSurvivorKeepsTheFrame) {
    warm_world();
    ViewScene s = view_scene();
    // With tz = −0x10000000 every depth is x + 8192 z − 0x10000000, which is at or below zero for
    // the fixture models, so every catalog polygon counts as behind.
    s.batches = view_batches(view_matrix(-0x10000000));  // everything behind the camera
    const std::vector<Native3dScenePrimitive> before = s.frame.primitives;
    const WorldVisibilityStats stats =
        extend_world_visibility_scene(world_catalog(), Mode::balanced, s.batches, s.frame, false);
    // Eligibility and counters are still filled; only the frame is kept because no supplement
    // survives.
    EXPECT_TRUE(stats.track_provider_eligible);
    EXPECT_EQ(stats.behind_camera_primitives, stats.catalog_primitives);
    EXPECT_EQ(stats.supplemental_primitives, 0u);
    EXPECT_EQ(stats.supplemental_models, 0u);
    EXPECT_TRUE(s.frame.primitives == before);
    EXPECT_EQ(s.frame.supplemental_primitives, 0u);
}

TEST(WorldVisibility, MaximumSuppressesTrackClassOnlyAndGuardsThePainterCount) {
    warm_world();
    const RetailModelAsset& near = world_asset(kNear);
    const std::size_t quad[] = {0};
    NativeSceneBuilder b;
    // The same quad appears twice, once as track world and once as an opponent vehicle, so only
    // one of the two is of the class the maximum mode removes.
    b.add_drawn_polygons(near, quad, track(1));
    b.add_drawn_polygons(near, quad, track(9, view_matrix(), SourceClass::opponent_vehicle));
    const struct {
        const char* name;
        std::uint32_t painter_count;
        std::uint32_t expected;
    } cases[] = {
        {"count above the removed", 10, 10 - 1 + 14},
        {"count below the removed: no subtraction", 0, 0 + 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewScene s = scene_with(b.primitives, view_batches());
        s.frame.painter_count = c.painter_count;
        const WorldVisibilityStats stats =
            extend_world_visibility_scene(world_catalog(), Mode::maximum, s.batches, s.frame, false);
        EXPECT_EQ(stats.retail_static_overlay_suppressed_primitives, 1u);
        EXPECT_EQ(s.frame.painter_count, c.expected);
        ASSERT_EQ(s.frame.primitives.size(), 14u + 1u);
        // The opponent primitive is kept and ends up last, after the supplements.
        EXPECT_EQ(s.frame.primitives.back().source_class, SourceClass::opponent_vehicle);
    }
}

TEST(WorldVisibility, ProjectionEvidence) {
    // Quads of track vertices whose scales come from numerator n at distinct depths.
    auto frame_of = [](int track_vertices, int other_vertices, std::int64_t n) {
        Native3dSceneFrame frame;
        int depth = 0x20000;
        auto add = [&](int count, SourceClass source) {
            while (count > 0) {
                Native3dScenePrimitive p;
                // Groups of four become quads and any remainder becomes a triangle, so 7 vertices
                // make a quad and a triangle, and 4 make a single quad.
                p.vertex_count = std::uint8_t(count >= 4 ? 4 : (count == 3 ? 3 : 3));
                p.topology = p.vertex_count;
                p.fully_correlated_3d = true;
                p.source_class = source;
                p.display.drawable = true;
                for (int j = 0; j < p.vertex_count; ++j) {
                    Native3dSceneVertex& v = p.vertices[std::size_t(j)];
                    // For a remainder of one or two, the triangle's extra slots are marked
                    // uncorrelated so they are not counted as evidence.
                    v.correlated = j < count;  // a short last polygon leaves its spare vertices out
                    v.view_z = depth;
                    v.projection_scale = sh2_perspective_scale(depth, n);
                    v.source_address = 0x06000000u + std::uint32_t(depth);
                    depth += 0x1111;
                }
                count -= p.vertex_count;
                frame.primitives.push_back(p);
            }
        };
        add(track_vertices, SourceClass::track_world);
        add(other_vertices, SourceClass::opponent_vehicle);
        return frame;
    };
    const std::int64_t n = 0x6000000000;
    const struct {
        const char* name;
        int track, other;
        std::uint32_t counted;
        bool valid;
    } cases[] = {
        {"8 track vertices suffice", 8, 4, 8, true},
        {"7 track vertices: every class", 7, 4, 11, true},
        {"7 vertices in all", 4, 3, 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Native3dSceneFrame frame = frame_of(c.track, c.other, n);
        const RetailLiveProjectionEvidence e = retail_live_projection_evidence(frame);
        EXPECT_EQ(e.vertices, c.counted);
        EXPECT_EQ(e.valid, c.valid);
        if (!c.valid) {
            // Without valid evidence the candidate numerator is returned unchanged.
            EXPECT_EQ(retail_live_perspective_numerator(frame, 5), 5);
            continue;
        }
        // The evidence range [low, high] must contain the numerator the scales were built from.
        EXPECT_LE(e.low, n);
        EXPECT_GE(e.high, n);
        EXPECT_EQ(retail_live_perspective_numerator(frame, e.low), e.low);
        EXPECT_EQ(retail_live_perspective_numerator(frame, e.high), e.high);
        // A candidate inside the range is kept. One outside it on either side is replaced by the
        // midpoint, written as low + (high − low) / 2, which cannot overflow as low + high could.
        EXPECT_EQ(retail_live_perspective_numerator(frame, e.low - 1), e.low + (e.high - e.low) / 2);
        EXPECT_EQ(retail_live_perspective_numerator(frame, e.high + 1), e.low + (e.high - e.low) / 2);
    }
}

TEST(WorldVisibility, EvidenceOverridesTheDefaultNumerator) {
    warm_world();
    // The game drew the near model's quads with another numerator: eight vertices of evidence.
    const RetailModelAsset& near = world_asset(kNear);
    // Quads 0 and 2 give eight track vertices, exactly enough evidence, and their scales are
    // rebuilt with a numerator other than the default.
    const std::size_t quads[] = {0, 2};
    NativeSceneBuilder b;
    b.add_drawn_polygons(near, quads, track(1));
    for (Native3dScenePrimitive& p : b.primitives)
        for (std::size_t j = 0; j < 4; ++j)
            p.vertices[j].projection_scale = sh2_perspective_scale(p.vertices[j].view_z, 0x6000000000);
    ViewScene s = scene_with(b.primitives, view_batches());
    const WorldVisibilityStats stats =
        extend_world_visibility_scene(world_catalog(), Mode::balanced, s.batches, s.frame, false);
    EXPECT_EQ(stats.live_projection_evidence_vertices, 8u);
    EXPECT_FALSE(stats.live_projection_default_compatible);
    // Both the default and 0x7000000000 lie outside the evidence range, so the pass uses the same
    // midpoint that `retail_live_perspective_numerator` returns for that candidate.
    EXPECT_TRUE(stats.live_projection_override);
    const RetailLiveProjectionEvidence e = retail_live_projection_evidence(s.frame);
    EXPECT_EQ(stats.live_projection_numerator, e.low + (e.high - e.low) / 2);
    EXPECT_EQ(stats.live_projection_numerator, retail_live_perspective_numerator(s.frame, 0x7000000000));
}

TEST(WorldVisibility, DiagnosticsFillTheAgreementCounters) {
    warm_world();
    // Live copies of a visible quad, a back-facing one, one behind the camera and the far triangle.
    NativeSceneBuilder b;
    // Near quads 0 and 3 are a visible and a back-facing polygon; culls commands 0 and 5 are the
    // one behind the camera and the one beyond the far depth.
    const std::size_t near_polys[] = {0, 3};
    b.add_drawn_polygons(world_asset(kNear), near_polys, track(1));
    const std::size_t cull_polys[] = {0, 5};
    b.add_drawn_polygons(world_asset(kCulls), cull_polys, track(2));
    // Marked drawable so each counts as drawn by the game when its agreement with the geometric
    // culls is checked.
    for (Native3dScenePrimitive& p : b.primitives) p.display.drawable = true;
    const struct {
        bool diagnostics;
        std::uint32_t agree, behind, far, backface;
    } cases[] = {{true, 1, 1, 1, 1}, {false, 0, 0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.diagnostics);
        ViewScene s = scene_with(b.primitives, view_batches());
        const WorldVisibilityStats stats =
            extend_world_visibility_scene(world_catalog(), Mode::extended, s.batches, s.frame, c.diagnostics);
        EXPECT_EQ(stats.retail_course_geometric_agreement_primitives, c.agree);
        EXPECT_EQ(stats.retail_course_far_disagreement_primitives, c.far);
        EXPECT_EQ(stats.retail_course_backface_disagreement_primitives, c.backface);
        EXPECT_EQ(stats.retail_course_behind_disagreement_primitives, c.behind);
    }
}

TEST(WorldVisibility, SameResultForAnyParticipantCount) {
    warm_world();
    for (const Mode mode : {Mode::extended, Mode::maximum}) {
        // A single participant gives the reference; 2, 3 and 8 participants, each run three times,
        // must give identical stats and identical primitives in the same order.
        set_world_visibility_participants(1);
        ViewScene reference = view_scene();
        const WorldVisibilityStats expected =
            extend_world_visibility_scene(world_catalog(), mode, reference.batches, reference.frame, false);
        for (const std::uint32_t participants : {2u, 3u, 8u}) {
            SCOPED_TRACE(participants);
            set_world_visibility_participants(participants);
            ViewScene s = view_scene();
            for (int repeat = 0; repeat < 3; ++repeat) {
                ViewScene again = view_scene();
                EXPECT_EQ(extend_world_visibility_scene(world_catalog(), mode, again.batches, again.frame, false),
                          expected);
                EXPECT_TRUE(again.frame.primitives == reference.frame.primitives);
            }
        }
    }
    // No `ASSERT` is used in the loops, so this reset always runs and later tests do not inherit a
    // forced count.
    set_world_visibility_participants(0);
}

// Jobs worth less than a run of the pool stay on the calling thread; from the threshold on they
// take the pool's workers, as many as the processors the process may use allow (two to eight
// participants).
TEST(WorldVisibility, SmallPassesRunOnTheCallingThread) {
    // Pool size is the usable processor count clamped to 2..8, e.g. 1 processor gives 2 and 16
    // give 8.
    const std::uint32_t pool = std::uint32_t(std::clamp<std::uint64_t>(usable_processor_count(), 2, 8));
    const std::pair<std::uint64_t, std::uint32_t> table[] = {
        {0, 1}, {kWorldVisibilityParallelWork - 1, 1}, {kWorldVisibilityParallelWork, pool}, {1u << 30, pool}};
    // Work below the threshold stays on one participant; from the threshold up to 2^30 every pool
    // participant is used.
    for (const auto& [work, participants] : table)
        EXPECT_EQ(world_visibility_job_participants(work), participants) << work;
}

}  // namespace
}  // namespace tolmo
