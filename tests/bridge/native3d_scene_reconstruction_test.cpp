/*
 * Tests the build of a native 3D scene frame from captured ring records, projected vertices and
 * transform batches. Each test fills a SceneCapture: draw records a model under a batch and
 * returns its points and batch_id, and publish adds a polygon's ring record. The test then calls
 * build, which runs build_native3d_scene_frame and the shared frame-invariant checks before the
 * test looks at primitives and counters. The groups cover decoding a single ring record, matching
 * records to vertices and batches, choosing a source class, voting for the projection centre,
 * race-scene refinement by projected slots, scale inference, recomputed views for loader vertices
 * and repeatable output.
 */
#include "bridge/native3d_scene_reconstruction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "retail/retail_material.hpp"
#include "support/scene_capture.hpp"
#include "support/scene_frame_checks.hpp"

namespace tolmo {
namespace {

using Bridge = Native3dRenderBridge;
using SourceClass = Bridge::SourceClass;
using testing::CapturedModel;
using testing::CaptureDraw;
using testing::CapturePolygon;
using testing::SceneCapture;
using testing::ScreenPoint;

// Every frame built through this helper is first checked with expect_scene_frame_invariants
// against the same rings, so each test gets those checks before its own. race_scene defaults to
// false, and the refinement tests show that false turns slot refinement off.
Native3dSceneFrame build(SceneCapture& capture, bool race_scene = false) {
    Native3dSceneFrame frame =
        build_native3d_scene_frame(capture.rings(), capture.vertices(), capture.batches(), race_scene);
    testing::expect_scene_frame_invariants(frame, capture.rings());
    return frame;
}

// Three vertices in front of the camera, far enough apart that their projected points differ.
const std::vector<RetailModelVertex> kTriangle = {{1000, 0, 1000}, {3000, 0, 1200}, {1000, 2000, 1100}};
// Four corners, symmetric about the origin in x and y, at depths 2000 and 2200, used where a
// four-vertex primitive is needed.
const std::vector<RetailModelVertex> kQuad = {
    {-400, -300, 2000}, {400, -300, 2000}, {400, 300, 2200}, {-400, 300, 2200}};

// FNV-1a 64 over bytes, written out independently of the code under test.
std::uint64_t fnv(const std::vector<std::uint8_t>& bytes) {
    // The seed and multiplier are the FNV-1a 64 offset basis and prime. Each byte is XORed in
    // before the multiply, and the product wraps modulo 2^64 through unsigned overflow. An empty
    // input returns the seed unchanged.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

// Appends the low `bytes` bytes of value, most significant first. Value 0x3703 with bytes 2
// appends 0x37 then 0x03; with bytes 4 it appends 0x00 0x00 0x37 0x03. Bytes above the count are
// dropped.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    // The cast keeps only the low eight bits of each shifted value.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// --- Ring record decoding ---

struct RingCase {
    // Shown by SCOPED_TRACE so a failing expectation names its case.
    std::string name;
    std::vector<std::array<std::uint16_t, 2>> first;  // entries written, an end entry included if wanted
    std::vector<std::array<std::uint16_t, 2>> second;
    // Written as a big-endian word at byte 28 of the record and expected back unchanged in d.kind.
    std::uint16_t kind;
    // Expected decoded lengths of the two chains; vertex_count is checked against their sum.
    std::uint8_t first_count;
    std::uint8_t second_count;
    // Expected index lists, compared whole, so the padding entries after the used ones must match
    // too.
    std::array<std::uint8_t, 4> first_indices;
    std::array<std::uint8_t, 4> second_indices;
    // Expected drawable flag for the decoded primitive.
    bool drawable;
};

// Each case writes its chains as big-endian pairs of 16-bit words: the first chain from byte 0 and
// the second from byte 32, each entry 4 bytes wide. It puts the kind at byte 28 and 0x5A03 at byte
// 30, then checks the decoded counts, index lists, drawable flag, copied coordinates and the
// fields taken from the record header.
TEST(SceneReconstruction, DecodesRingRecordChains) {
    // An entry whose two words are both E ends its chain, and entries after it are not counted:
    // {E, E} first gives a first count of 0. A single E word, as in {E, 0x1234}, is still a
    // vertex.
    constexpr std::uint16_t E = 0xFFFF;
    // Only the 4+4 and 2+2 chains with kind 4 are expected drawable. Kind 5 with the same 4+4
    // chains, the 0+3 chains and the 4+1 chains are not.
    const std::vector<RingCase> cases = {
        {"end entry first, three in the second chain",
         {{E, E}, {1, 2}},
         {{10, 20}, {11, 21}, {12, 22}, {E, E}},
         4,
         0,
         3,
         {0, 1, 2, 0},
         {4, 5, 6, 0},
         false},
        {"four and four, kind 4",
         {{1, 2}, {3, 4}, {5, 6}, {7, 8}},
         {{9, 10}, {11, 12}, {13, 14}, {15, 16}},
         4,
         4,
         4,
         {0, 1, 2, 3},
         {4, 5, 6, 7},
         true},
        {"four and four, kind 5",
         {{1, 2}, {3, 4}, {5, 6}, {7, 8}},
         {{9, 10}, {11, 12}, {13, 14}, {15, 16}},
         5,
         4,
         4,
         {0, 1, 2, 3},
         {4, 5, 6, 7},
         false},
        {"four and one",
         {{1, 2}, {3, 4}, {5, 6}, {7, 8}},
         {{9, 10}, {E, E}},
         4,
         4,
         1,
         {0, 1, 2, 3},
         {4, 2, 3, 0},
         false},
        {"0xFFFF, 0x1234 is a vertex",
         {{E, 0x1234}, {3, 4}, {E, E}},
         {{E, 0x1234}, {5, 6}, {E, E}},
         4,
         2,
         2,
         {0, 1, 2, 0},
         {4, 5, 3, 0},
         true},
    };
    for (const RingCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge::ProjectedRingRecord record;
        // Expected back as ring_address in the decoded primitive.
        record.address = 0x06020140;
        auto& bytes = record.ring_record;
        // Zeroing the record makes every unwritten entry the pair {0, 0}, which is not an end
        // entry, so the decoded counts depend only on the entries each case writes.
        std::fill(bytes.begin(), bytes.end(), 0);
        // Writes v big-endian at byte offset at: 0x5A03 at 30 gives bytes[30] = 0x5A and bytes[31]
        // = 0x03.
        auto put = [&](std::size_t at, std::uint16_t v) {
            bytes[at] = static_cast<std::uint8_t>(v >> 8);
            bytes[at + 1] = static_cast<std::uint8_t>(v);
        };
        // First-chain entry j takes bytes 4j to 4j+3, with the x word first; four entries fill
        // bytes 0 to 15.
        for (std::size_t j = 0; j < c.first.size(); ++j) {
            put(4 * j, c.first[j][0]);
            put(4 * j + 2, c.first[j][1]);
        }
        // The second chain starts at byte 32, so its entry j takes bytes 32+4j to 35+4j.
        for (std::size_t j = 0; j < c.second.size(); ++j) {
            put(32 + 4 * j, c.second[j][0]);
            put(32 + 4 * j + 2, c.second[j][1]);
        }
        put(28, c.kind);
        // The same word is expected back as attribute_word and as colour_word, and its high byte
        // 0x5A as the palette.
        put(30, 0x5A03);
        // 17 is the record index passed in; it is expected back in record_index.
        const RetailDisplayPrimitive d = decode_native3d_ring_record(record, 17);
        EXPECT_EQ(d.first_count, c.first_count);
        EXPECT_EQ(d.second_count, c.second_count);
        EXPECT_EQ(d.vertex_count, c.first_count + c.second_count);
        EXPECT_EQ(d.first_indices, c.first_indices);
        EXPECT_EQ(d.second_indices, c.second_indices);
        EXPECT_EQ(d.drawable, c.drawable);
        // Coordinates are compared after casting to uint16_t, so a word such as 0xFFFF still
        // matches if the decoded coordinate is stored signed.
        for (int j = 0; j < c.first_count; ++j) {
            EXPECT_EQ(static_cast<std::uint16_t>(d.vertices[j].x), c.first[j][0]);
            EXPECT_EQ(static_cast<std::uint16_t>(d.vertices[j].y), c.first[j][1]);
        }
        // Second-chain vertices start at vertices[4] whatever first_count is; the 0+3 case reads
        // vertices[4] to vertices[6].
        for (int j = 0; j < c.second_count; ++j) {
            EXPECT_EQ(static_cast<std::uint16_t>(d.vertices[4 + j].x), c.second[j][0]);
            EXPECT_EQ(static_cast<std::uint16_t>(d.vertices[4 + j].y), c.second[j][1]);
        }
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.attribute_word, 0x5A03);
        EXPECT_EQ(d.colour_word, 0x5A03);
        EXPECT_EQ(d.palette, 0x5A);
        EXPECT_EQ(d.ring_address, 0x06020140u);
        EXPECT_EQ(d.record_index, 17u);
    }
}

// --- Building the frame ---

TEST(SceneReconstruction, EmptyCaptureGivesEmptyFrame) {
    SceneCapture capture;
    const Native3dSceneFrame frame = build(capture);
    EXPECT_TRUE(frame.primitives.empty());
    // With no primitives, the centre stays at 160, 112 and is not marked derived.
    EXPECT_EQ(frame.presentation_center_x, 160);
    EXPECT_EQ(frame.presentation_center_y, 112);
    EXPECT_FALSE(frame.presentation_center_derived);
    // Summing the counters checks in one expectation that every one of them is zero.
    EXPECT_EQ(frame.triangles + frame.quads + frame.correlated_3d + frame.fallback + frame.screen_world_fill +
                  frame.ambiguous + frame.unknown + frame.presentation_center_votes,
              0u);
}

TEST(SceneReconstruction, MatchedTriangleCarriesItsModelVertices) {
    SceneCapture capture;
    CaptureDraw draw;
    draw.matrix = testing::capture_camera(100, 50, -200, 0.1, 0.05, 0);
    draw.source = SourceClass::opponent_vehicle;
    const CapturedModel model = capture.draw(kTriangle, draw);
    // The palette argument 0x37 comes back as palette 0x37 and as the high byte of attribute
    // 0x3703.
    CapturePolygon polygon = testing::capture_polygon(model, {0, 1, 2}, 0x37);
    polygon.control = 0x8001;
    polygon.alternate_raster = true;
    capture.publish(polygon);
    const Native3dSceneFrame frame = build(capture);

    ASSERT_EQ(frame.primitives.size(), 1u);
    const Native3dScenePrimitive& p = frame.primitives[0];
    EXPECT_TRUE(p.fully_correlated_3d);
    EXPECT_EQ(p.origin, Native3dPrimitiveOrigin::retail_ring);
    EXPECT_EQ(p.source_class, SourceClass::opponent_vehicle);
    EXPECT_EQ(p.batch_id, model.batch_id);
    // Vertex source addresses step from model_address + 4 (see the source_address check below), so
    // the model root expected here equals the first vertex's source address.
    EXPECT_EQ(p.model_root, draw.model_address + 4) << "the batch's first source address without a model root";
    EXPECT_EQ(p.control, 0x8001);
    EXPECT_EQ(p.attribute, 0x3703);
    EXPECT_EQ(p.palette, 0x37);
    EXPECT_TRUE(p.alternate_raster);
    // A triangle has topology 3. It counts once in triangles and once in the counter for its
    // source class.
    EXPECT_EQ(p.topology, 3);
    EXPECT_FALSE(p.batch_ambiguous);
    EXPECT_EQ(p.ambiguous_vertices, 0);
    EXPECT_EQ(frame.triangles, 1u);
    EXPECT_EQ(frame.opponent_vehicle, 1u);
    // Each matched vertex carries its projected point, its model coordinates, the view and scale
    // from the projection, its slot, and the draw's bookkeeping.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Native3dSceneVertex& v = p.vertices[i];
        EXPECT_EQ(v.px, model.points[i].px);
        EXPECT_EQ(v.py, model.points[i].py);
        EXPECT_EQ(v.x, kTriangle[i].x);
        EXPECT_EQ(v.z, kTriangle[i].z);
        EXPECT_EQ(v.view_x, model.points[i].view_x);
        EXPECT_EQ(v.view_z, model.points[i].view_z);
        EXPECT_EQ(v.projection_scale, model.points[i].scale);
        EXPECT_EQ(v.projected_vertex_address, model.points[i].slot);
        // Model vertices are 6 bytes apart: vertex 2 comes from model_address + 16.
        EXPECT_EQ(v.source_address, draw.model_address + 4 + 6 * i);
        EXPECT_EQ(v.transform_entry, draw.transform_entry);
        EXPECT_EQ(v.loader_target, draw.loader_target);
        EXPECT_EQ(v.batch_id, model.batch_id);
        EXPECT_TRUE(v.correlated);
        EXPECT_TRUE(p.builder_view_valid[i]);
        EXPECT_EQ(p.builder_view_y[i], model.points[i].view_y);
    }
    // The unused fourth vertex of a triangle stays default-constructed.
    EXPECT_EQ(p.vertices[3], Native3dSceneVertex{});

    // The primitive id is recomputed here independently: FNV-1a over the ring's builder_source (4
    // bytes), the batch id (8), the attribute 0x3703 (2) and a 4-byte zero, all big-endian, 18
    // bytes in all.
    std::vector<std::uint8_t> key;
    put_be(key, capture.rings()[0].builder_source, 4);
    put_be(key, model.batch_id, 8);
    put_be(key, 0x3703, 2);
    put_be(key, 0, 4);
    EXPECT_EQ(p.primitive_id, fnv(key));
}

TEST(SceneReconstruction, RecordWithoutBuilderWordsIsFallback) {
    SceneCapture capture;
    const CapturedModel model = capture.draw(kTriangle, CaptureDraw{});
    CapturePolygon polygon = testing::capture_polygon(model, {0, 1, 2}, 0x37);
    // Without builder words the record is counted as fallback, with id 0 and no vertices, yet its
    // display primitive is still decoded.
    polygon.builder_words = false;
    capture.publish(polygon);
    const Native3dSceneFrame frame = build(capture);
    const Native3dScenePrimitive& p = frame.primitives[0];
    EXPECT_EQ(frame.fallback, 1u);
    EXPECT_EQ(frame.triangles + frame.quads, 0u);
    EXPECT_EQ(p.primitive_id, 0u);
    EXPECT_EQ(p.vertex_count, 0);
    EXPECT_TRUE(p.display.drawable) << "the ring record is still decoded";
}

TEST(SceneReconstruction, PointsSharedByTwoBatchesTakeTheSmallerId) {
    SceneCapture capture;
    CaptureDraw first;
    CaptureDraw second;
    // The same triangle drawn at a second model address gives a second batch with its own id.
    second.model_address = 0x02018000;
    const CapturedModel a = capture.draw(kTriangle, first);
    const CapturedModel b = capture.draw(kTriangle, second);
    ASSERT_NE(a.batch_id, b.batch_id);
    // The polygon is published from batch a only, yet the expected batch is the smaller id of the
    // two, whichever draw got it.
    capture.publish(testing::capture_polygon(a, {0, 1, 2}, 9));
    const Native3dSceneFrame frame = build(capture);
    const Native3dScenePrimitive& p = frame.primitives[0];
    // Which draw gets the smaller id is not fixed here, so the expected source addresses follow
    // whichever draw that is.
    const bool a_smaller = a.batch_id < b.batch_id;
    EXPECT_EQ(p.batch_id, std::min(a.batch_id, b.batch_id));
    EXPECT_TRUE(p.batch_ambiguous);
    EXPECT_TRUE(p.fully_correlated_3d);
    // All three vertices are ambiguous. frame.ambiguous counts primitives, so it is 1, not 3.
    EXPECT_EQ(p.ambiguous_vertices, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(p.vertices[i].ambiguous);
        EXPECT_EQ(p.vertices[i].source_address, (a_smaller ? first : second).model_address + 4 + 6 * i);
    }
    EXPECT_EQ(frame.ambiguous, 1u);
}

TEST(SceneReconstruction, QuadMissingItsFourthPointIsScreenFillOnlyWithFourBuilderVertices) {
    struct Case {
        int identity_count;
        bool screen_fill;
    };
    // With four builder identities the quad becomes a screen-world fill with its own origin. With
    // 3 or 0 it is a fallback of unknown class and keeps the ring origin. All three cases still
    // count as one quad.
    for (const Case c : {Case{4, true}, Case{3, false}, Case{0, false}}) {
        SCOPED_TRACE(c.identity_count);
        SceneCapture capture;
        const CapturedModel model = capture.draw(kQuad, CaptureDraw{});
        // Clearing the fourth vertex's projected result leaves that corner unmatched, so the quad
        // is never fully correlated.
        capture.vertices()[3].has_projected_result = false;
        CapturePolygon polygon = testing::capture_polygon(model, {0, 1, 2, 3}, 0x21);
        polygon.identity_count = c.identity_count;
        capture.publish(polygon);
        const Native3dSceneFrame frame = build(capture);
        const Native3dScenePrimitive& p = frame.primitives[0];
        EXPECT_EQ(frame.quads, 1u);
        EXPECT_FALSE(p.fully_correlated_3d);
        EXPECT_EQ(frame.screen_world_fill, c.screen_fill ? 1u : 0u);
        EXPECT_EQ(frame.fallback, c.screen_fill ? 0u : 1u);
        EXPECT_EQ(p.source_class, c.screen_fill ? SourceClass::screen_world_fill : SourceClass::unknown);
        EXPECT_EQ(p.origin,
                  c.screen_fill ? Native3dPrimitiveOrigin::retail_screen_fill : Native3dPrimitiveOrigin::retail_ring);
    }
}

TEST(SceneReconstruction, FirstBatchWithAnIdDecidesClassAndModel) {
    for (const bool extra_first : {true, false}) {
        SCOPED_TRACE(extra_first);
        SceneCapture capture;
        CaptureDraw draw;
        draw.source = SourceClass::track_world;
        const CapturedModel model = capture.draw(kTriangle, draw);
        capture.publish(testing::capture_polygon(model, {0, 1, 2}, 4));
        // The copy differs from the drawn batch only in class and model root, so when inserted
        // first or last it tests which entry wins. In both orders no conflict is flagged.
        Bridge::TransformBatch extra = capture.batches()[0];
        extra.source_class = SourceClass::opponent_vehicle;
        extra.command02_model_root = 0x06012340;
        auto& batches = capture.batches();
        // Inserted first, the copy decides the class and model root. Appended, the drawn batch
        // keeps them.
        batches.insert(extra_first ? batches.begin() : batches.end(), extra);
        const Native3dSceneFrame frame = build(capture);
        const Native3dScenePrimitive& p = frame.primitives[0];
        EXPECT_EQ(p.source_class, extra_first ? SourceClass::opponent_vehicle : SourceClass::track_world);
        EXPECT_EQ(p.model_root, extra_first ? 0x06012340u : draw.model_address + 4);
        EXPECT_FALSE(p.source_class_conflict);
    }
}

TEST(SceneReconstruction, CandidatesWithoutOneKnownClassConflict) {
    struct Case {
        std::string name;
        bool drop_first_batch;
        bool same_class;
        bool conflict;
    };
    const std::vector<Case> cases = {
        {.name = "a candidate missing from the batch list",
         .drop_first_batch = true,
         .same_class = true,
         .conflict = true},
        {.name = "two candidates of different classes",
         .drop_first_batch = false,
         .same_class = false,
         .conflict = true},
        {.name = "two candidates of one class", .drop_first_batch = false, .same_class = true, .conflict = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneCapture capture;
        CaptureDraw first;
        first.source = SourceClass::auxiliary;
        // The second draw copies the first, so both are auxiliary unless the case changes the
        // second to track_world.
        CaptureDraw second = first;
        second.model_address = 0x02018000;
        if (!c.same_class) second.source = SourceClass::track_world;
        const CapturedModel a = capture.draw(kTriangle, first);
        capture.draw(kTriangle, second);
        capture.publish(testing::capture_polygon(a, {0, 1, 2}, 4));
        // Erasing the first batch leaves one candidate without a batch entry. That alone is a
        // conflict, even though the two draws share one class.
        if (c.drop_first_batch) capture.batches().erase(capture.batches().begin());
        const Native3dSceneFrame frame = build(capture);
        const Native3dScenePrimitive& p = frame.primitives[0];
        EXPECT_EQ(p.source_class_conflict, c.conflict);
        // A conflict sets the class to unknown and counts in frame.unknown, while the vertices
        // stay matched.
        EXPECT_EQ(p.source_class, c.conflict ? SourceClass::unknown : SourceClass::auxiliary);
        EXPECT_TRUE(p.fully_correlated_3d) << "the vertices still match";
        EXPECT_EQ(frame.unknown, c.conflict ? 1u : 0u);
    }
}

// --- Projection centre votes ---

// A builder point lies on the screen at (centre x + px, centre y - py): the screen point that votes
// once for the centre (cx, cy) through that builder point.
ScreenPoint on_screen(int cx, int cy, const testing::CapturedPoint& p) {
    // With centre (150, 100) and a point at px 200, py 30, the screen point is (350, 70).
    return {static_cast<std::int16_t>(cx + p.px), static_cast<std::int16_t>(cy - p.py)};
}

// All three vertices share depth 1000, and the voting comment relies on where their projected
// points fall.
const std::vector<RetailModelVertex> kVotingTriangle = {{1000, 0, 1000}, {3000, 0, 1000}, {1000, 2000, 1000}};

TEST(SceneReconstruction, ProjectionCentreNeedsFourVotesAndTwiceTheRunnerUp) {
    // The three builder points lie more than 100 apart on both axes and to the right of the centre,
    // so only the pairings placed below land on one centre. A primitive with chains {C+Q0, C+Q1}
    // {C+Q0, C+Q2} votes 4 for C, 2 each for C+Q0-Q1 and C+Q0-Q2 and 1 elsewhere; one with chains
    // {C'+Q0, C'+Q1} {C'+Q2, far} votes 3 for C' and 1 elsewhere.
    struct Case {
        std::string name;
        bool four_votes;
        int four_x;
        bool three_votes;
        bool derived;
        std::uint32_t votes;
    };
    // Four votes against a runner-up of 2 derive the centre. Four against 3 do not, nor do 3 votes
    // alone. A centre x of -32850 lies outside the int16 range even though each on_screen point
    // fits, so it is not derived. Whenever no centre is derived, votes read 0 and the centre stays
    // 160, 112.
    const std::vector<Case> cases = {
        {.name = "4, 2 and 1 votes",
         .four_votes = true,
         .four_x = 150,
         .three_votes = false,
         .derived = true,
         .votes = 4},
        {.name = "4 and 3 votes", .four_votes = true, .four_x = 150, .three_votes = true, .derived = false, .votes = 0},
        {.name = "3 votes alone",
         .four_votes = false,
         .four_x = 150,
         .three_votes = true,
         .derived = false,
         .votes = 0},
        {.name = "4 votes for a centre beyond 16 bits",
         .four_votes = true,
         .four_x = -32850,
         .three_votes = false,
         .derived = false,
         .votes = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneCapture capture;
        const CapturedModel model = capture.draw(kVotingTriangle, CaptureDraw{});
        const auto& q = model.points;
        // This guards the premise of the comment above, that builder points lie to the right of
        // the centre.
        ASSERT_GT(q[0].px, 100);
        if (c.four_votes) {
            CapturePolygon polygon = testing::capture_polygon(model, {0, 1, 2}, 1);
            // Both chains start at Q0 about the same centre, so pairing every chain point with its
            // builder point lands four times on (four_x, 100).
            polygon.first_chain = {on_screen(c.four_x, 100, q[0]), on_screen(c.four_x, 100, q[1])};
            polygon.second_chain = {on_screen(c.four_x, 100, q[0]), on_screen(c.four_x, 100, q[2])};
            capture.publish(polygon);
        }
        if (c.three_votes) {
            CapturePolygon polygon = testing::capture_polygon(model, {0, 1, 2}, 2);
            polygon.first_chain = {on_screen(100, 50, q[0]), on_screen(100, 50, q[1])};
            // The far point (5000, 5000) pairs with nothing near C', so it adds only votes
            // elsewhere.
            polygon.second_chain = {on_screen(100, 50, q[2]), ScreenPoint{5000, 5000}};
            capture.publish(polygon);
        }
        const Native3dSceneFrame frame = build(capture);
        EXPECT_EQ(frame.presentation_center_derived, c.derived);
        EXPECT_EQ(frame.presentation_center_votes, c.votes);
        EXPECT_EQ(frame.presentation_center_x, c.derived ? 150 : 160);
        EXPECT_EQ(frame.presentation_center_y, c.derived ? 100 : 112);
    }
}

TEST(SceneReconstruction, OnlyMatchedDrawableRecordsVote) {
    struct Case {
        std::string name;
        std::uint16_t kind;
        bool results;
        bool derived;
    };
    const std::vector<Case> cases = {
        {.name = "matched and drawable", .kind = 4, .results = true, .derived = true},
        {.name = "kind 5 is not drawable", .kind = 5, .results = true, .derived = false},
        {.name = "no projection results: nothing matched", .kind = 4, .results = false, .derived = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneCapture capture;
        CaptureDraw draw;
        // With results false the drawn vertices have no projection results, so the polygons match
        // nothing.
        draw.results = c.results;
        const CapturedModel model = capture.draw(kVotingTriangle, draw);
        for (int copy = 0; copy < 3; ++copy) {
            // Three identical polygons with chains about centre (150, 100). Only when they are
            // matched and of kind 4 do they move the centre there.
            CapturePolygon polygon = testing::capture_polygon(model, {0, 1, 2}, 1, {150, 100});
            polygon.kind = c.kind;
            capture.publish(polygon);
        }
        const Native3dSceneFrame frame = build(capture);
        EXPECT_EQ(frame.presentation_center_derived, c.derived);
        EXPECT_EQ(frame.presentation_center_x, c.derived ? 150 : 160);
        EXPECT_EQ(frame.presentation_center_y, c.derived ? 100 : 112);
    }
}

// --- Race-scene player refinement and scale inference ---

struct PlayerScene {
    CapturedModel a_first;
    // Filled only when the scene is built with duplicate_a; otherwise left default.
    CapturedModel a_second;
    CapturedModel b;
};

// The player's car model A drawn twice under one batch identity (so that its projected points are
// duplicated within the batch) and a second player model B at the same points.
PlayerScene player_scene(SceneCapture& capture, bool duplicate_a) {
    PlayerScene s;
    CaptureDraw a;
    a.source = SourceClass::player_vehicle;
    // Origin 2 with shift 6 is a combination the loader test expects to be matched.
    a.origin = 2;
    a.shift = 6;
    a.model_address = 0x06010000;
    a.matrix = testing::capture_camera(0, 0, 0, 0.0, 0.0, 6);
    // Each draw gets its own first slot (0x06032000, 0x06032100, 0x06032200), so slots tell apart
    // points that are otherwise equal.
    a.first_slot = 0x06032000;
    s.a_first = capture.draw(kTriangle, a);
    if (duplicate_a) {
        a.first_slot = 0x06032100;
        s.a_second = capture.draw(kTriangle, a);
    }
    // B copies A's settings but for model address and first slot, so its points coincide with A's.
    CaptureDraw b = a;
    b.model_address = 0x06011000;
    b.first_slot = 0x06032200;
    s.b = capture.draw(kTriangle, b);
    return s;
}

TEST(SceneReconstruction, RaceScenePlayerRefinementNarrowsByProjectedSlots) {
    struct Case {
        std::string name;
        bool race;
        bool duplicate_a;
        bool bogus_slots;
        bool refined;
        bool other_player_model = false;
    };
    // Refinement needs a race scene, a duplicated player car, duplicates covering more than half
    // of the player vertices, and builder slots that keep some candidate. When refined, the
    // primitive takes the larger id, the builder's, and is not ambiguous. Otherwise it keeps the
    // smaller id and stays ambiguous.
    const std::vector<Case> cases = {
        {.name = "race scene with a duplicated player car",
         .race = true,
         .duplicate_a = true,
         .bogus_slots = false,
         .refined = true},
        {.name = "refinement that keeps nothing",
         .race = true,
         .duplicate_a = true,
         .bogus_slots = true,
         .refined = false},
        {.name = "not a race scene", .race = false, .duplicate_a = true, .bogus_slots = false, .refined = false},
        {.name = "player car drawn once", .race = true, .duplicate_a = false, .bogus_slots = false, .refined = false},
        // 12 player vertices of which 6 share batch and point: not more than half.
        {.name = "duplicates exactly half the player vertices",
         .race = true,
         .duplicate_a = true,
         .bogus_slots = false,
         .refined = false,
         .other_player_model = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneCapture capture;
        PlayerScene s = player_scene(capture, c.duplicate_a);
        // Without this model, 6 of the 9 player vertices are duplicates, more than half. Its 3
        // extra vertices make 6 of 12, exactly half, which does not refine.
        if (c.other_player_model) {
            CaptureDraw other;
            other.source = SourceClass::player_vehicle;
            other.model_address = 0x06014000;
            other.first_slot = 0x06034000;
            capture.draw(std::vector<RetailModelVertex>{{-1000, 500, 900}, {-2000, 500, 900}, {0, -800, 1000}}, other);
        }
        const std::uint64_t a_id = s.a_first.batch_id;
        const std::uint64_t b_id = s.b.batch_id;
        ASSERT_NE(a_id, b_id);
        // The builder consumed the slots of the batch with the larger id, so that narrowing shows.
        const CapturedModel& target = a_id > b_id ? (c.duplicate_a ? s.a_second : s.a_first) : s.b;
        CapturePolygon polygon = testing::capture_polygon(target, {0, 1, 2}, 0x60);
        if (c.bogus_slots) {
            // These slots belong to no drawn point, so matching by slot finds nothing.
            for (int i = 0; i < 3; ++i) polygon.points[i].slot = 0x0603F000 + 16 * i;
        }
        capture.publish(polygon);
        const Native3dSceneFrame frame = build(capture, c.race);
        const Native3dScenePrimitive& p = frame.primitives[0];
        EXPECT_EQ(p.batch_id, c.refined ? std::max(a_id, b_id) : std::min(a_id, b_id));
        EXPECT_EQ(p.batch_ambiguous, !c.refined);
        // With bogus slots the primitive ends up as a screen-world fill with no matched vertex. In
        // every other case it stays player_vehicle.
        EXPECT_EQ(p.source_class, c.bogus_slots ? SourceClass::screen_world_fill : SourceClass::player_vehicle);
        if (c.refined) {
            EXPECT_TRUE(p.fully_correlated_3d);
            EXPECT_EQ(p.ambiguous_vertices, 0) << "the slot picks one of the duplicates";
            for (int i = 0; i < 3; ++i) EXPECT_EQ(p.vertices[i].projected_vertex_address, target.points[i].slot);
        }
        if (c.bogus_slots) {
            // The candidates stay, but the vertices are then matched by slot too and none has it.
            EXPECT_FALSE(p.fully_correlated_3d);
            EXPECT_EQ(p.correlated_vertices, 0);
        }
    }
}

TEST(SceneReconstruction, ScaleIsInferredOnlyWhereItReproducesTheBuilderPoint) {
    for (const bool spoil_view : {false, true}) {
        SCOPED_TRACE(spoil_view ? "builder view that misses the point" : "builder view of the point");
        SceneCapture capture;
        CaptureDraw a;
        a.source = SourceClass::player_vehicle;
        a.model_address = 0x06010000;
        a.first_slot = 0x06032000;
        // The same model drawn twice with different slots, so in capture.vertices() entries 0 to 2
        // and 3 to 5 are duplicates of each other.
        capture.draw(kTriangle, a);
        a.first_slot = 0x06032100;
        const CapturedModel second = capture.draw(kTriangle, a);
        // Vertex 2 was projected without a known scale; the builder recorded its view but not its slot.
        capture.vertices()[2].projection_scale = 0;
        capture.vertices()[5].projection_scale = 0;
        CapturePolygon polygon = testing::capture_polygon(second, {0, 1, 2}, 0x60);
        polygon.points[2].slot = 0;
        // Moving view_x by 0x400 makes the builder's view no longer reproduce the recorded point.
        if (spoil_view) polygon.points[2].view_x += 0x400;
        capture.publish(polygon);

        const Native3dSceneFrame frame = build(capture, true);
        const Native3dScenePrimitive& p = frame.primitives[0];
        ASSERT_TRUE(p.fully_correlated_3d);
        ASSERT_FALSE(p.batch_ambiguous);
        const Native3dSceneVertex& v = p.vertices[2];
        // When the view misses, the scale stays 0 and the vertex takes the first listed
        // duplicate's slot, 0x06032020, marked ambiguous.
        if (spoil_view) {
            EXPECT_EQ(v.projection_scale, 0);
            EXPECT_EQ(v.projected_vertex_address, 0x06032000u + 32) << "the first listed of the two duplicates";
            EXPECT_TRUE(v.ambiguous);
            EXPECT_EQ(p.ambiguous_vertices, 1);
        } else {
            EXPECT_GT(v.projection_scale, 0);
            // The inferred scale must give back the point: px is (view_x * scale) >> 32 cut to
            // int16, so view_x 1000 with scale 2^31 gives 500.
            EXPECT_EQ(static_cast<std::int16_t>((std::int64_t{v.view_x} * v.projection_scale) >> 32), v.px);
            EXPECT_EQ(static_cast<std::int16_t>((std::int64_t{v.view_y} * v.projection_scale) >> 32), v.py);
            EXPECT_EQ(v.projection_scale, second.points[2].scale);
            // The slot stays 0 because the builder recorded none for this vertex.
            EXPECT_EQ(v.projected_vertex_address, 0u);
            EXPECT_FALSE(v.ambiguous);
            EXPECT_EQ(p.ambiguous_vertices, 0);
        }
        // The recorded vertices keep what they were matched with.
        EXPECT_EQ(p.vertices[0].projection_scale, second.points[0].scale);
        EXPECT_EQ(p.vertices[0].projected_vertex_address, second.points[0].slot);
    }
}

// --- Command-02 vertices: the view position comes from the matrix ---

TEST(SceneReconstruction, BuiltInLoaderVerticesRecomputeTheirView) {
    struct Case {
        std::string name;
        std::uint8_t origin;
        bool shift_valid;
        std::int32_t shift;
        bool matched;
        bool from_matrix;
    };
    // Origin 2 recomputes the view from the matrix for shift 6 and for 38, which differs from 6 by
    // 32. Shift 0 or an unrecognised shift leaves the vertices unmatched. Origin 1 matches but
    // keeps the stored projection result.
    const std::vector<Case> cases = {
        {.name = "origin 2, shift 6",
         .origin = 2,
         .shift_valid = true,
         .shift = 6,
         .matched = true,
         .from_matrix = true},
        {.name = "origin 2, shift 38 acts as 6",
         .origin = 2,
         .shift_valid = true,
         .shift = 38,
         .matched = true,
         .from_matrix = true},
        {.name = "origin 2, shift 0",
         .origin = 2,
         .shift_valid = true,
         .shift = 0,
         .matched = false,
         .from_matrix = false},
        {.name = "origin 2, shift not recognised",
         .origin = 2,
         .shift_valid = false,
         .shift = 6,
         .matched = false,
         .from_matrix = false},
        {.name = "origin 1 keeps the projection result",
         .origin = 1,
         .shift_valid = true,
         .shift = 6,
         .matched = true,
         .from_matrix = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneCapture capture;
        CaptureDraw d;
        d.origin = c.origin;
        d.shift_valid = c.shift_valid;
        d.shift = c.shift;
        // The camera matrix is built with the case's shift, the same value that is passed to the
        // expected transform below.
        d.matrix = testing::capture_camera(-20, 10, -100, 0.2, 0.1, c.shift);
        const CapturedModel model = capture.draw(kTriangle, d);
        // Raising every stored view_x by 5 tells the two sources apart: recomputed views equal
        // sh2_transform_model_vertex exactly, while stored ones are 5 more.
        for (auto& v : capture.vertices()) v.view_x += 5;  // the stored result, told apart from the matrix's
        capture.publish(testing::capture_polygon(model, {0, 1, 2}, 3));
        const Native3dSceneFrame frame = build(capture);
        const Native3dScenePrimitive& p = frame.primitives[0];
        EXPECT_EQ(p.fully_correlated_3d, c.matched);
        for (int i = 0; i < 3; ++i) {
            const Native3dSceneVertex& v = p.vertices[i];
            EXPECT_EQ(v.x, kTriangle[i].x) << "written even when the vertex does not count";
            EXPECT_EQ(v.correlated, c.matched);
            if (!c.matched) continue;
            const Sh2ViewVertex expected = sh2_transform_model_vertex(d.matrix, kTriangle[i], c.shift);
            EXPECT_EQ(v.view_x, expected.x + (c.from_matrix ? 0 : 5));
            EXPECT_EQ(v.view_y, expected.y);
            EXPECT_EQ(v.view_z, expected.depth);
            // loader_shift keeps the shift as given, cut to uint8, so 38 stays 38 even though it
            // acts as 6.
            EXPECT_EQ(v.loader_shift, static_cast<std::uint8_t>(c.shift));
        }
    }
}

// --- Determinism ---

void expect_same_frames(const Native3dSceneFrame& a, const Native3dSceneFrame& b) {
    // ASSERT returns from this helper on a size mismatch, so the loop never indexes past the
    // shorter list.
    ASSERT_EQ(a.primitives.size(), b.primitives.size());
    // Primitives are compared whole by operator==; the counters and centre fields follow one by
    // one.
    for (std::size_t k = 0; k < a.primitives.size(); ++k) EXPECT_TRUE(a.primitives[k] == b.primitives[k]) << k;
    EXPECT_EQ(a.triangles, b.triangles);
    EXPECT_EQ(a.quads, b.quads);
    EXPECT_EQ(a.correlated_3d, b.correlated_3d);
    EXPECT_EQ(a.fallback, b.fallback);
    EXPECT_EQ(a.screen_world_fill, b.screen_world_fill);
    EXPECT_EQ(a.ambiguous, b.ambiguous);
    EXPECT_EQ(a.player_vehicle, b.player_vehicle);
    EXPECT_EQ(a.presentation_center_x, b.presentation_center_x);
    EXPECT_EQ(a.presentation_center_y, b.presentation_center_y);
    EXPECT_EQ(a.presentation_center_votes, b.presentation_center_votes);
    EXPECT_EQ(a.presentation_center_derived, b.presentation_center_derived);
}

TEST(SceneReconstruction, ResultDoesNotDependOnMapLayout) {
    SceneCapture capture = testing::capture_sample_race_scene();
    // A player model drawn four times under one identity, so that the duplicate flag is set and
    // refinement by slots takes part.
    CaptureDraw player;
    player.source = SourceClass::player_vehicle;
    player.model_address = 0x06010800;
    CapturedModel last;
    // Four draws of one model at slots 0x100 apart, the last of which feeds the polygon.
    for (std::uint32_t draw = 0; draw < 4; ++draw) {
        player.first_slot = 0x06033000 + 0x100 * draw;
        last = capture.draw(kTriangle, player);
    }
    capture.publish(testing::capture_polygon(last, {0, 1, 2}, 0x60));
    const Native3dSceneFrame reference = build(capture, true);
    // Two builds of the same capture must already agree before the reserve values are varied.
    expect_same_frames(reference, build(capture, true));
    // The fifth argument is passed as 0, 1, 7 and 5000, and every frame must equal the reference,
    // so no output depends on that value.
    for (const std::size_t reserve : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{5000}}) {
        SCOPED_TRACE(reserve);
        const Native3dSceneFrame frame =
            build_native3d_scene_frame(capture.rings(), capture.vertices(), capture.batches(), true, reserve);
        // Called directly because this build skips the helper that would otherwise run the
        // invariant checks.
        testing::expect_scene_frame_invariants(frame, capture.rings());
        expect_same_frames(reference, frame);
    }
}

TEST(SceneReconstruction, SampleRaceSceneIsMatchedAndCentred) {
    SceneCapture capture = testing::capture_sample_race_scene();
    const Native3dSceneFrame frame = build(capture, true);
    // Every primitive of the sample race scene is expected fully matched. Its derived centre
    // equals the default 160, 112, so presentation_center_derived is what tells it apart from the
    // fallback.
    EXPECT_EQ(frame.correlated_3d, frame.primitives.size());
    EXPECT_TRUE(frame.presentation_center_derived);
    EXPECT_EQ(frame.presentation_center_x, 160);
    EXPECT_EQ(frame.presentation_center_y, 112);
    // Class counts and the single triangle are the sample capture's totals.
    EXPECT_EQ(frame.player_vehicle, 5u);
    EXPECT_EQ(frame.auxiliary, 60u);
    EXPECT_EQ(frame.track_world, 220u);
    EXPECT_EQ(frame.triangles, 1u);
}

}  // namespace
}  // namespace tolmo
