/*
 * Tests for build_native3d_semantic_owner, which turns a frame's drawable primitives into a 320 by
 * 224 byte map of owner values and can also fill a Native3dOwnerAudit. The main check rasterizes
 * each primitive on its own and rebuilds the map pixel by pixel in naive_owner_map, then compares
 * it with the real builder on shapes placed at 64-column word edges and at the screen edges. Other
 * tests fix single pixels, the clipping, the audit counters for raster writes, the refusal of a
 * short palette and the writer-context hash.
 */
#include "bridge/native3d_semantic_owner.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "retail/retail_car_renderer.hpp"
#include "support/error_text.hpp"

namespace tolmo {
namespace {

// A screen position in pixels, used only to build display primitives.
struct Point {
    std::int16_t x, y;
};

// Vertices of the first list go to slots 0 upward and those of the second list to slots 4 upward,
// each list indexing its own slots in order.
RetailDisplayPrimitive polygon(const std::vector<Point>& first, const std::vector<Point>& second,
                               std::uint8_t palette) {
    RetailDisplayPrimitive p;
    p.palette = palette;
    p.first_count = static_cast<std::uint8_t>(first.size());
    p.second_count = static_cast<std::uint8_t>(second.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        p.vertices[i] = {first[i].x, first[i].y, {}};
        p.first_indices[i] = static_cast<std::uint8_t>(i);
    }
    for (std::size_t i = 0; i < second.size(); ++i) {
        p.vertices[4 + i] = {second[i].x, second[i].y, {}};
        p.second_indices[i] = static_cast<std::uint8_t>(4 + i);
    }
    p.vertex_count = static_cast<std::uint8_t>(first.size() + second.size());
    p.drawable = true;
    return p;
}

// A rectangle is two vertical edges: the left edge as the first list and the right edge as the
// second, with both edges inclusive of their end columns and rows.
RetailDisplayPrimitive rectangle(std::int16_t left, std::int16_t top, std::int16_t right, std::int16_t bottom,
                                 std::uint8_t palette) {
    return polygon({{left, top}, {left, bottom}}, {{right, top}, {right, bottom}}, palette);
}

// A game-drawn screen fill of three vertices is presentable; one of two vertices is drawn but not.
Native3dScenePrimitive primitive(const RetailDisplayPrimitive& display, bool presentable, std::uint32_t index = 0) {
    // The scene palette index is copied from the display, because the owner value is chosen from
    // the palette word at that index.
    Native3dScenePrimitive p;
    p.display = display;
    p.palette = display.palette;
    p.publication_index = index;
    // Setting the vertex count is the only thing that changes presentability, so a test can choose
    // it without touching the display shape.
    p.vertex_count = presentable ? 3 : 2;
    p.source_class = Native3dRenderBridge::SourceClass::screen_world_fill;
    p.fully_correlated_3d = true;
    return p;
}

// Every entry is 0x0421 apart from the chosen index, so only that index changes the result.
std::vector<std::uint16_t> palette_with(std::uint8_t index, std::uint16_t word) {
    std::vector<std::uint16_t> palette(256, 0x0421);
    palette[index] = word;
    return palette;
}

// The owner map computed pixel by pixel from rasterized primitives, the plain way.
std::vector<std::uint8_t> naive_owner_map(const Native3dSceneFrame& frame, const std::vector<std::uint16_t>& palette) {
    // Values: 0 is empty, 1 is covered by an unpresentable primitive, and 2 or 3 is covered by a
    // presentable one whose palette word has bit 15 clear or set.
    std::vector<std::uint8_t> map(kNative3dOwnerMapSize, 0);
    for (const Native3dScenePrimitive& p : frame.primitives) {
        if (!p.display.drawable) continue;
        // A fresh framebuffer for each primitive gives that primitive's coverage on its own,
        // without what earlier primitives drew.
        auto fb = std::make_unique<RetailIndexedFramebuffer>();
        RetailDisplayPrimitive marked = p.display;
        // Forcing palette 1 makes every covered pixel nonzero, even when the real palette index is
        // 0.
        marked.palette = 1;
        rasterize_indexed(marked, *fb);
        const std::uint8_t value =
            native3d_presentable_primitive(p) ? static_cast<std::uint8_t>(2 + (palette[p.palette] >> 15)) : 1;
        // Later primitives overwrite earlier ones, so the last one drawn owns a pixel.
        for (std::size_t i = 0; i < kNative3dOwnerMapSize; ++i)
            if (fb->pixels[i] != 0) map[i] = value;
    }
    // Reading from `map` and writing to `out` keeps ring pixels from feeding into their
    // neighbours' ring.
    std::vector<std::uint8_t> out = map;
    for (int y = 0; y < 224; ++y) {
        for (int x = 0; x < 320; ++x) {
            // Only empty pixels can join the ring; covered pixels keep their value.
            if (map[y * 320 + x] != 0) continue;
            bool near2 = false, near3 = false;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    // Neighbours outside the screen are skipped, so edge pixels have fewer
                    // neighbours.
                    if (nx < 0 || nx >= 320 || ny < 0 || ny >= 224) continue;
                    near2 |= map[ny * 320 + nx] == 2;
                    near3 |= map[ny * 320 + nx] == 3;
                }
            }
            // An empty pixel next to value 2 only becomes 4, and next to 3 only becomes 5; next to
            // both, or next to neither, it stays 0.
            if (near2 != near3) out[y * 320 + x] = near2 ? 4 : 5;
        }
    }
    return out;
}

// Indexes the map as rows of 320 bytes.
std::uint8_t at(const std::vector<std::uint8_t>& map, int x, int y) {
    return map[static_cast<std::size_t>(y) * 320 + x];
}

TEST(SemanticOwnerMap, NothingDrawableGivesZeros) {
    Native3dSceneFrame frame;
    RetailDisplayPrimitive undrawn = rectangle(10, 10, 50, 50, 4);
    undrawn.drawable = false;
    frame.primitives.push_back(primitive(undrawn, true));
    const auto palette = palette_with(4, 0x8000);
    for (const bool with_audit : {false, true}) {
        // The output starts with 5 bytes of 9, to show that the builder resizes the map and clears
        // it to the full size.
        std::vector<std::uint8_t> map(5, 9);
        // The audit starts nonzero, so the check shows that it is reset and not added to.
        Native3dOwnerAudit audit{1, 2, 3, 4, 5, 6};
        // The false result means no pixel is owned natively; the only primitive is not drawable
        // and so is skipped.
        EXPECT_FALSE(build_native3d_semantic_owner(frame, {}, palette, with_audit ? &audit : nullptr, map));
        EXPECT_EQ(map, std::vector<std::uint8_t>(kNative3dOwnerMapSize, 0));
        if (with_audit) {
            EXPECT_EQ(audit, Native3dOwnerAudit{});
        }
    }
}

// Each shape against the plain per-pixel computation: values inside, the one-pixel ring, word
// boundaries (columns 63/64, 255/256), the right and bottom screen edges, and overlaps.
TEST(SemanticOwnerMap, MatchesPlainComputationOverShapes) {
    struct Case {
        const char* name;
        std::vector<Native3dScenePrimitive> primitives;
        bool owned;
    };
    // Entry 3 has bit 15 set (value 3) and entry 7 has it clear (value 2); the rest are never
    // used.
    const auto palette = [] {
        std::vector<std::uint16_t> p(256, 0x1234);
        p[3] = 0x8000;
        p[7] = 0x7FFF;
        return p;
    }();
    const std::vector<Case> cases = {
        {"priority triangle", {primitive(polygon({{100, 40}, {60, 120}}, {{100, 40}, {170, 120}}, 3), true)}, true},
        {"plain triangle across words",
         {primitive(polygon({{64, 10}, {40, 90}}, {{64, 10}, {140, 90}}, 7), true)},
         true},
        {"rectangle at the bottom right corner", {primitive(rectangle(250, 200, 319, 223, 3), true)}, true},
        {"unpresentable only", {primitive(rectangle(20, 20, 80, 60, 3), false)}, false},
        {"later unpresentable covers part",
         {primitive(rectangle(20, 20, 120, 80, 7), true), primitive(rectangle(60, 40, 200, 100, 3), false)},
         true},
        {"two kinds side by side",
         {primitive(rectangle(10, 10, 20, 20, 7), true), primitive(rectangle(22, 10, 30, 20, 3), true)},
         true},
        {"left and top edges", {primitive(rectangle(0, 0, 63, 30, 7), true)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Native3dSceneFrame frame;
        frame.primitives = c.primitives;
        std::vector<std::uint8_t> map;
        Native3dOwnerAudit audit;
        // The result is true in every case where some pixel is owned by a presentable primitive,
        // and false in the only case that has none.
        EXPECT_EQ(build_native3d_semantic_owner(frame, {}, palette, &audit, map), c.owned);
        const std::vector<std::uint8_t> want = naive_owner_map(frame, palette);
        ASSERT_EQ(map.size(), want.size());
        // ASSERT stops at the first wrong pixel and prints its column and row, not a flood of
        // failures.
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(map[i], want[i]) << "pixel " << i % 320 << ", " << i / 320;
        std::uint32_t native = 0;
        // The audit's final native count covers values 2 to 5, that is presentable fills and their
        // rings.
        for (std::uint8_t v : want) native += v >= 2 && v <= 5;
        EXPECT_EQ(audit.final_native_pixels, native);
    }
}

TEST(SemanticOwnerMap, PriorityTriangleHasItsRing) {
    Native3dSceneFrame frame;
    frame.primitives.push_back(primitive(polygon({{100, 40}, {60, 120}}, {{100, 40}, {170, 120}}, 9), true));
    std::vector<std::uint8_t> map;
    // Palette word 0x8000 has bit 15 set, so the inside is 3 and the ring is 5.
    EXPECT_TRUE(build_native3d_semantic_owner(frame, {}, palette_with(9, 0x8000), nullptr, map));
    EXPECT_EQ(at(map, 100, 40), 3);   // apex
    EXPECT_EQ(at(map, 100, 100), 3);  // inside
    EXPECT_EQ(at(map, 100, 39), 5);   // above the apex
    EXPECT_EQ(at(map, 100, 121), 5);  // below the base
    EXPECT_EQ(at(map, 100, 122), 0);
    EXPECT_EQ(at(map, 10, 10), 0);
    // A single priority primitive can produce only 3, its ring value 5, or 0.
    for (std::uint8_t v : map) EXPECT_TRUE(v == 0 || v == 3 || v == 5);
}

TEST(SemanticOwnerMap, OverlapAndMixedBorder) {
    Native3dSceneFrame frame;
    frame.primitives = {primitive(rectangle(10, 10, 20, 20, 7), true),   // value 2
                        primitive(rectangle(15, 15, 25, 25, 4), false),  // value 1 over part of it
                        primitive(rectangle(22, 5, 30, 8, 3), true)};    // value 3
    std::vector<std::uint8_t> map;
    Native3dOwnerAudit audit;
    EXPECT_TRUE(build_native3d_semantic_owner(frame, {}, palette_with(3, 0x8000), &audit, map));
    // The first rectangle uses palette 7; with only index 3 set to 0x8000, entry 7 keeps 0x0421
    // with bit 15 clear, so its value is 2.
    EXPECT_EQ(at(map, 12, 12), 2);
    EXPECT_EQ(at(map, 18, 18), 1);  // overlap
    EXPECT_EQ(at(map, 24, 24), 1);
    EXPECT_EQ(at(map, 9, 12), 4);
    // A neighbour of value 1 gives no ring, because only 2 and 3 make rings.
    EXPECT_EQ(at(map, 26, 20), 0);  // next to value 1 only
    EXPECT_EQ(at(map, 21, 9), 0);   // next to (20, 10) of value 2 and (22, 8) of value 3
    // (31, 6) touches only the value-3 rectangle, which ends at column 30.
    EXPECT_EQ(at(map, 31, 6), 5);
    // The span count adds every drawable primitive's covered pixels, the unpresentable one and the
    // overlap included: columns and rows 10 to 20 give 11 by 11, 15 to 25 give 11 by 11, and
    // columns 22 to 30 by rows 5 to 8 give 9 by 4.
    EXPECT_EQ(audit.semantic_span_pixels, 11u * 11 + 11 * 11 + 9 * 4);
}

TEST(SemanticOwnerMap, OffscreenRowsAndColumnsAreClipped) {
    Native3dSceneFrame frame;
    // The rectangle reaches past all four screen edges, so after clipping it covers all 320 by 224
    // pixels.
    frame.primitives.push_back(primitive(rectangle(-5, -1, 400, 224, 7), true));
    std::vector<std::uint8_t> map;
    Native3dOwnerAudit audit;
    EXPECT_TRUE(build_native3d_semantic_owner(frame, {}, palette_with(7, 0x0001), &audit, map));
    // Word 0x0001 has bit 15 clear, so every pixel is 2 and there is no empty pixel left to form a
    // ring.
    EXPECT_EQ(map, std::vector<std::uint8_t>(kNative3dOwnerMapSize, 2));
    EXPECT_EQ(audit.semantic_span_pixels, 320u * 224);
    EXPECT_EQ(audit.final_native_pixels, 320u * 224);
}

TEST(SemanticOwnerMap, AuditOfRasterWrites) {
    Native3dSceneFrame frame;
    // All three cover the same 4 by 4 square; the middle one is unpresentable and has bank 1, and
    // the last one has publication index 7 at position 2.
    frame.primitives = {primitive(rectangle(0, 0, 3, 3, 1), true, 0), primitive(rectangle(0, 0, 3, 3, 1), false, 1),
                        primitive(rectangle(0, 0, 3, 3, 1), true, 7)};
    frame.primitives[1].producer_bank = 1;
    struct Case {
        std::int32_t ring_index;
        std::uint8_t bank;
        Native3dOwnerAudit want;
    };
    const Case cases[] = {
        {-1, 0, {1, 0, 0, 0, 0, 0}},  // no ring record: counted in writes only
        {0, 0, {1, 1, 1, 1, 0, 0}},   // presentable, same bank
        {0, 3, {1, 1, 0, 0, 0, 0}},   // bank 3 AND 1 is 1, the primitive's is 0
        {1, 1, {1, 1, 1, 0, 0, 0}},   // not presentable
        {1, 3, {1, 1, 1, 0, 0, 0}},   // only bank bit 0 counts
        {2, 0, {1, 0, 0, 0, 0, 0}},   // publication index 7 at position 2
        {3, 0, {1, 0, 0, 0, 0, 0}},   // past the primitives
    };
    const auto palette = palette_with(1, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ring_index);
        Native3dRenderBridge::RasterWrite write;
        write.ring_index = c.ring_index;
        write.producer_bank = c.bank;
        std::vector<std::uint8_t> map;
        Native3dOwnerAudit audit;
        // The return value is ignored here; only the audit matters.
        build_native3d_semantic_owner(frame, std::span(&write, 1), palette, &audit, map);
        // The two pixel counters depend on the map, not on the write, so they are zeroed before
        // the audit is compared with the expected counts.
        audit.semantic_span_pixels = 0;
        audit.final_native_pixels = 0;
        EXPECT_EQ(audit, c.want);
    }
}

TEST(SemanticOwnerMap, ShortPaletteIsRefusedBeforeTheMapIsTouched) {
    Native3dSceneFrame frame;
    frame.primitives.push_back(primitive(rectangle(0, 0, 3, 3, 200), true));
    // 255 entries is one short; palette index 200 would fit, so the size check itself must reject
    // it.
    std::vector<std::uint16_t> palette(255, 0);
    std::vector<std::uint8_t> map(3, 7);
    Native3dOwnerAudit audit{1, 1, 1, 1, 1, 1};
    EXPECT_EQ(testing::error_text<std::invalid_argument>(
                  [&] { build_native3d_semantic_owner(frame, {}, palette, &audit, map); }),
              "Native3D semantic owner palette has fewer than 256 entries");
    // Both the map and the audit keep their old contents, so the check comes before any output is
    // written.
    EXPECT_EQ(map, std::vector<std::uint8_t>(3, 7));
    EXPECT_EQ(audit, (Native3dOwnerAudit{1, 1, 1, 1, 1, 1}));
}

// FNV-1a-32 of the sixteen bytes, each word least significant byte first.
std::uint32_t fnv32_of_words(std::array<std::uint32_t, 4> words) {
    // 0x811c9dc5 and 0x01000193 are the standard 32-bit FNV offset basis and prime.
    std::uint32_t h = 0x811c9dc5u;
    for (std::uint32_t w : words) {
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                                       static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
        // Each byte is XORed in before the multiply, which is the 1a order.
        for (std::uint8_t b : bytes) h = (h ^ b) * 0x01000193u;
    }
    return h;
}

// The identity hashes pc, pr, r8 and r9 only, and the event overload must match the four-word
// overload.
TEST(SemanticOwnerMap, WriterContextIdentity) {
    struct Case {
        std::array<std::uint32_t, 4> words;  // pc, pr, r8, r9
        std::uint32_t want;
    };
    const Case cases[] = {
        {{0x06001234u, 0x06005678u, 0x0600A000u, 0x24000000u},
         fnv32_of_words({0x06001234u, 0x06005678u, 0x0600A000u, 0x24000000u})},
        {{0, 0, 0, 0}, 0x69691905u},             // the hash of sixteen zero bytes
        {{0x00002794u, 0, 0, 0xADD30000u}, 1u},  // these words hash to 0
    };
    for (const Case& c : cases) {
        Native3dRasterWriteEvent event;
        event.writer_pc = c.words[0];
        event.writer_pr = c.words[1];
        event.r8 = c.words[2];
        event.r9 = c.words[3];
        // r14 is set to a nonzero value in every case to show that changing it leaves the identity
        // unchanged.
        event.r14 = 0x12345678u;  // not part of the identity
        EXPECT_EQ(native3d_writer_context_id(event), c.want);
        EXPECT_EQ(native3d_writer_context_id(c.words[0], c.words[1], c.words[2], c.words[3]), c.want);
    }
    // Confirms that the third case's words really do hash to 0, so that case exercises the mapping
    // from 0 to 1.
    EXPECT_EQ(fnv32_of_words({0x00002794u, 0, 0, 0xADD30000u}), 0u);
}

}  // namespace
}  // namespace tolmo
