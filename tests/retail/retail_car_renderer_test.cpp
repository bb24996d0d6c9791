#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "retail/retail_car_renderer.hpp"

namespace tolmo {
namespace {

struct Point {
    int16_t x, y;
};

// A display polygon from its two chains (first chain in records 0..3, second in 4..7).
RetailDisplayPrimitive polygon(const std::vector<Point>& first, const std::vector<Point>& second, uint8_t palette = 7) {
    RetailDisplayPrimitive p;
    p.palette = palette;
    p.first_count = uint8_t(first.size());
    p.second_count = uint8_t(second.size());
    for (size_t i = 0; i < first.size(); ++i) {
        p.vertices[i] = {first[i].x, first[i].y, {}};
        p.first_indices[i] = uint8_t(i);
    }
    for (size_t i = 0; i < second.size(); ++i) {
        p.vertices[4 + i] = {second[i].x, second[i].y, {}};
        p.second_indices[i] = uint8_t(4 + i);
    }
    p.vertex_count = uint8_t(first.size() + second.size());
    return p;
}

std::unique_ptr<RetailIndexedFramebuffer> blank() {
    return std::make_unique<RetailIndexedFramebuffer>();
}

// Every row's written run, read back from a framebuffer that started all zero.
std::vector<PackedSpan> runs_of(const RetailIndexedFramebuffer& fb, uint8_t palette) {
    std::vector<PackedSpan> runs;
    for (int y = 0; y < kRetailFramebufferHeight; ++y) {
        const uint8_t* row = fb.pixels.data() + y * kRetailFramebufferWidth;
        int x = 0;
        while (x < kRetailFramebufferWidth) {
            if (row[x] == 0) {
                ++x;
                continue;
            }
            const int left = x;
            while (x < kRetailFramebufferWidth && row[x] != 0) ++x;
            runs.push_back({int16_t(y), int16_t(left), int16_t(x - 1), palette});
        }
    }
    return runs;
}

TEST(RetailRasterizer, TriangleExample) {
    const auto tri = polygon({{10, 10}, {0, 20}}, {{10, 10}, {20, 20}});
    std::vector<PackedSpan> want;
    for (int y = 10; y <= 20; ++y) {
        // Both edges start at 10.5 (pixel centre) and move by 10 * 1638 * 4 = 65 520 per row.
        const int32_t xf = (10 << 16 | 0x8000) - 65520 * (y - 10);
        const int32_t xs = (10 << 16 | 0x8000) + 65520 * (y - 10);
        want.push_back({int16_t(y), int16_t(xf >> 16), int16_t(xs >> 16), 7});
    }
    EXPECT_EQ(build_raster_spans(tri), want);
    EXPECT_EQ(want.front(), (PackedSpan{10, 10, 10, 7}));
    EXPECT_EQ(want[1], (PackedSpan{11, 9, 11, 7}));  // edges 622 608 and 753 648
    EXPECT_EQ(want.back(), (PackedSpan{20, 0, 20, 7}));

    auto fb = blank();
    rasterize_indexed(tri, *fb);
    EXPECT_EQ(runs_of(*fb, 7), want);
}

TEST(RetailRasterizer, WalkRules) {
    struct Case {
        const char* name;
        RetailDisplayPrimitive p;
        std::vector<PackedSpan> want;
    };
    std::vector<PackedSpan> tall;
    for (int16_t y = 0; y < 224; ++y) tall.push_back({y, 5, 300, 7});
    const Case cases[] = {
        // Only the first segment starts at a pixel centre: the second one starts at 7.0, so row 4
        // is at 5.5 (7.5 would give 6).
        {"later_segment_starts_on_the_pixel",
         polygon({{10, 0}, {7, 2}, {4, 6}}, {{10, 0}, {30, 6}}),
         {{0, 10, 10, 7}, {1, 9, 13, 7}, {2, 7, 17, 7}, {3, 6, 20, 7}, {4, 5, 23, 7}, {5, 4, 27, 7}, {6, 4, 30, 7}}},
        // dy = 3, width 3: step 3 * 5461 * 4 = 65 532, short of 1.0, so a segment that starts on a
        // whole pixel (the second of its chain) lands one pixel short on every later row.
        {"truncated_reciprocal",
         polygon({{0, 0}, {0, 4}}, {{0, 0}, {0, 1}, {3, 4}}),
         {{0, 0, 0, 7}, {1, 0, 0, 7}, {2, 0, 0, 7}, {3, 0, 1, 7}, {4, 0, 2, 7}}},
        // A 40 000-row segment has step 0 (0x4000 / 40 000 truncates to 0); the initial
        // horizontal run of the second chain is skipped.
        {"tall_segment_has_no_step", polygon({{5, -20000}, {100, 20000}}, {{5, -20000}, {300, -20000}, {300, 20000}}),
         tall},
        {"horizontal_run_inside_chain",
         polygon({{4, 0}, {4, 2}, {8, 2}, {8, 4}}, {{4, 0}, {12, 4}}),
         {{0, 4, 4, 7}, {1, 4, 6, 7}, {2, 8, 8, 7}, {3, 8, 10, 7}, {4, 8, 12, 7}}},
        // Row 100 lies wholly left of the screen (-50..-50); row 101 is clipped to 0..319.
        {"clipped_left_and_right", polygon({{-50, 100}, {-50, 101}}, {{-50, 100}, {400, 101}}), {{101, 0, 319, 7}}},
        {"straddles_top_and_bottom", polygon({{1, -2}, {1, 230}}, {{1, -2}, {1, 230}}),
         [] {
             std::vector<PackedSpan> v;
             for (int16_t y = 0; y < 224; ++y) v.push_back({y, 1, 1, 7});
             return v;
         }()},
        {"whole_polygon_on_one_row", polygon({{3, 5}, {9, 5}}, {{3, 5}, {1, 5}}), {{5, 3, 3, 7}}},
        {"entirely_above", polygon({{0, -40}, {0, -1}}, {{0, -40}, {50, -1}}), {}},
        {"entirely_below", polygon({{0, 224}, {0, 400}}, {{0, 224}, {50, 400}}), {}},
        {"left_of_screen", polygon({{-30, 10}, {-20, 20}}, {{-30, 10}, {-1, 20}}), {}},
        {"right_of_screen", polygon({{320, 10}, {330, 20}}, {{320, 10}, {400, 20}}), {}},
        {"first_chain_of_one_vertex", polygon({{10, 10}}, {{10, 10}, {20, 20}, {0, 30}}), {}},
        {"second_chain_empty", polygon({{10, 10}, {20, 20}}, {}), {}},
        {"all_vertices_coincide", polygon({{10, 10}, {10, 10}}, {{10, 10}, {10, 10}, {10, 10}}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_raster_spans(c.p), c.want);
        auto fb = blank();
        rasterize_indexed(c.p, *fb);
        EXPECT_EQ(runs_of(*fb, 7), c.want);
    }
}

TEST(RetailRasterizer, RecordsNamingNoVertexDrawNothing) {
    auto p = polygon({{10, 10}, {0, 20}}, {{10, 10}, {20, 20}});
    auto bad_index = p;
    bad_index.second_indices[1] = 8;
    auto bad_count = p;
    bad_count.first_count = 5;
    for (const auto& q : {bad_index, bad_count}) {
        EXPECT_TRUE(build_raster_spans(q).empty());
        auto fb = blank();
        rasterize_indexed(q, *fb);
        EXPECT_TRUE(runs_of(*fb, 7).empty());
    }
}

TEST(RetailRasterizer, LaterPolygonsOverwrite) {
    auto fb = blank();
    rasterize_indexed(polygon({{0, 0}, {0, 10}}, {{0, 0}, {10, 10}}, 3), *fb);
    rasterize_indexed(polygon({{5, 5}, {5, 10}}, {{5, 5}, {5, 10}}, 9), *fb);
    EXPECT_EQ(fb->pixels[5 * 320 + 5], 9);
    EXPECT_EQ(fb->pixels[5 * 320 + 4], 3);
    EXPECT_EQ(fb->pixels[5 * 320 + 6], 0);
}

// A random polygon as the game builds them (monotonic chains from a common top vertex), or,
// one time in four, an arbitrary record with decreasing chains, repeated and huge coordinates.
RetailDisplayPrimitive random_polygon(std::mt19937& rng) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    RetailDisplayPrimitive p;
    p.palette = uint8_t(pick(1, 255));
    const int style = pick(0, 7);
    if (style == 0) {
        for (auto& v : p.vertices) v = {int16_t(pick(-32768, 32767)), int16_t(pick(-600, 800)), {}};
        p.first_count = uint8_t(pick(0, 4));
        p.second_count = uint8_t(pick(0, 4));
        for (auto& i : p.first_indices) i = uint8_t(pick(0, 7));
        for (auto& i : p.second_indices) i = uint8_t(pick(0, 7));
        return p;
    }
    // Extent: mostly on screen, sometimes far outside or very tall.
    const int span_x = style == 1 ? 30000 : style == 2 ? 2 : 500;
    const int span_y = style == 1 ? 30000 : style == 2 ? 3 : 300;
    const int16_t top = int16_t(pick(-span_y / 2, 224));
    const int16_t x0 = int16_t(pick(-span_x / 2, 320 + span_x / 2));
    const int16_t bottom = int16_t(std::min(32767, top + pick(0, span_y)));
    for (int chain = 0; chain < 2; ++chain) {
        const int count = pick(2, 4);
        int16_t y = top;
        for (int i = 0; i < count; ++i) {
            const int16_t x = i == 0 ? x0 : int16_t(pick(-span_x / 2, 320 + span_x / 2));
            if (i > 0) y = i == count - 1 ? bottom : int16_t(pick(y, bottom));
            p.vertices[size_t(chain * 4 + i)] = {x, y, {}};
            (chain == 0 ? p.first_indices : p.second_indices)[size_t(i)] = uint8_t(chain * 4 + i);
        }
        (chain == 0 ? p.first_count : p.second_count) = uint8_t(count);
    }
    if (style == 3) {  // collapse onto the top vertex
        for (auto& v : p.vertices) v = p.vertices[0];
    }
    return p;
}

TEST(RetailRasterizer, SpansEqualWrittenRunsForRandomPolygons) {
    std::mt19937 rng(20261214);
    auto fb = blank();
    size_t drawn = 0;
    for (int i = 0; i < 6000; ++i) {
        const RetailDisplayPrimitive p = random_polygon(rng);
        fb->pixels.fill(0);
        rasterize_indexed(p, *fb);
        const std::vector<PackedSpan> spans = build_raster_spans(p);
        ASSERT_EQ(runs_of(*fb, p.palette), spans) << "polygon " << i;
        for (size_t k = 0; k < spans.size(); ++k) {
            ASSERT_TRUE(spans[k].y >= 0 && spans[k].y < 224 && spans[k].left >= 0 && spans[k].left <= spans[k].right &&
                        spans[k].right < 320);
            if (k > 0) {
                ASSERT_LT(spans[k - 1].y, spans[k].y);
            }
        }
        drawn += spans.empty() ? 0 : 1;
    }
    EXPECT_GT(drawn, 3000u);  // the generator mostly produces visible polygons
}

}  // namespace
}  // namespace tolmo
