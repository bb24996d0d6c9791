// The widescreen HUD layer: where components land, which stay together, what the underlay restores.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "native3d/hor_plus_hud.hpp"

namespace tolmo {
namespace {

// The retail frame is 320 columns by 224 rows, indexed row-major as y * 320 + x, so kPixels is
// 71680.
constexpr std::size_t kPixels = 320 * 224;

// One retail frame with its foreground mask, source map and optional underlay.
struct HudFrame {
    // Three bytes per pixel, all black until fill writes a colour.
    std::vector<std::uint8_t> rgb = std::vector<std::uint8_t>(kPixels * 3, 0);
    // The class byte per pixel; zero means no foreground, and build copies nonzero bytes unchanged
    // into the layer mask.
    std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(kPixels, 0);
    // Pixels sharing a source value and touching each other (diagonals included, per
    // HudAndPlainClassBytesJoinOneComponent) form one component.
    std::vector<std::uint32_t> sources = std::vector<std::uint32_t>(kPixels, 0);
    // Stays empty unless fill_underlay runs, so build passes an empty underlay, which the layer
    // accepts as no underlay.
    std::vector<std::uint8_t> underlay;
    std::vector<std::uint32_t> underlay_sources;

    // Foreground over columns x0..x1 and rows y0..y1, both inclusive.
    void fill(int x0, int y0, int x1, int y1, std::uint8_t mask_byte, std::uint32_t source,
              std::array<std::uint8_t, 3> colour) {
        // Callers keep x within 0..319 and y within 0..223; the index is not clamped.
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const std::size_t p = std::size_t(y) * 320 + std::size_t(x);
                mask[p] = mask_byte;
                sources[p] = source;
                for (int c = 0; c < 3; ++c) rgb[p * 3 + c] = colour[std::size_t(c)];
            }
        }
    }
    // Writes only the underlay colour and source; the foreground mask, rgb and sources are left as
    // they were.
    void fill_underlay(int x0, int y0, int x1, int y1, std::uint32_t source, std::array<std::uint8_t, 3> colour) {
        // Both underlay buffers are allocated on the first call only, so later calls add regions
        // to the same underlay.
        if (underlay.empty()) {
            underlay.assign(kPixels * 3, 0);
            underlay_sources.assign(kPixels, 0);
        }
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const std::size_t p = std::size_t(y) * 320 + std::size_t(x);
                underlay_sources[p] = source;
                for (int c = 0; c < 3; ++c) underlay[p * 3 + c] = colour[std::size_t(c)];
            }
        }
    }
    // Each call builds a new layer from the current buffers, so a test can build, add an underlay
    // and build again.
    Native3dWideForegroundLayer build() const {
        return build_native3d_wide_foreground_layer(rgb, mask, sources, underlay, underlay_sources);
    }
};

// Reads from the layer's own row stride, layer.width (428 for the default aperture), with four
// bytes per pixel.
std::array<std::uint8_t, 4> at(const Native3dWideForegroundLayer& layer, int x, int y) {
    const std::size_t d = (std::size_t(y) * layer.width + std::size_t(x)) * 4;
    return {layer.rgba[d], layer.rgba[d + 1], layer.rgba[d + 2], layer.rgba[d + 3]};
}

// The layer columns that hold a placed pixel in one row.
std::vector<int> placed_columns(const Native3dWideForegroundLayer& layer, int y) {
    std::vector<int> columns;
    for (int x = 0; x < int(layer.width); ++x)
        if (at(layer, x, y)[3] == 255) columns.push_back(x);
    return columns;
}

// Inclusive at both ends: range(10, 17) yields the eight columns 10 to 17.
std::vector<int> range(int first, int last) {
    std::vector<int> out;
    for (int x = first; x <= last; ++x) out.push_back(x);
    return out;
}

constexpr std::array<std::uint8_t, 3> kWhite{255, 255, 255};
constexpr std::array<std::uint8_t, 3> kRed{200, 30, 20};
constexpr std::array<std::uint8_t, 3> kBlue{20, 40, 210};

// Each case breaks the input under test and every input after it, so the message shows which check
// runs first: retail RGB, mask, source map, then whether the underlay pair is half-given, then
// underlay sizes.
TEST(HorPlusHud, InputSizesAreCheckedInOrder) {
    const std::vector<std::uint8_t> rgb(kPixels * 3), mask(kPixels), short_rgb(kPixels * 3 - 1),
        short_mask(kPixels - 1);
    const std::vector<std::uint32_t> map(kPixels), short_map(kPixels - 1), none;
    const std::vector<std::uint8_t> no_bytes;
    struct Case {
        std::span<const std::uint8_t> rgb, mask;
        std::span<const std::uint32_t> sources;
        std::span<const std::uint8_t> underlay;
        std::span<const std::uint32_t> underlay_sources;
        const char* message;
    };
    const Case cases[] = {
        {short_rgb, short_mask, short_map, short_rgb, none, "Hor+ HUD layout requires canonical 320x224 Retail RGB"},
        {rgb, short_mask, short_map, short_rgb, none, "Hor+ HUD layout requires canonical foreground provenance"},
        {rgb, mask, short_map, short_rgb, none, "Hor+ HUD layout requires canonical foreground source identity"},
        {rgb, mask, map, rgb, none, "Hor+ HUD layout requires complete foreground underlay data"},
        {rgb, mask, none, no_bytes, map, "Hor+ HUD layout requires complete foreground underlay data"},
        {rgb, mask, map, short_rgb, map, "Hor+ HUD layout requires canonical foreground underlay data"},
        {rgb, mask, map, rgb, short_map, "Hor+ HUD layout requires canonical foreground underlay data"},
    };
    for (const Case& c : cases) {
        try {
            build_native3d_wide_foreground_layer(c.rgb, c.mask, c.sources, c.underlay, c.underlay_sources);
            ADD_FAILURE() << "no error, expected " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // An empty source map and a complete underlay are accepted.
    EXPECT_NO_THROW(build_native3d_wide_foreground_layer(rgb, mask, none, rgb, map));
}

TEST(HorPlusHud, ApertureMustExtendBothSidesEqually) {
    struct Case {
        std::int32_t origin;
        std::uint32_t width;
        bool symmetric;
    };
    // Accepted pairs extend the 320 columns by -origin on each side: -54 and 428 give 54 + 320 +
    // 54. The rejected pairs have unequal sides, such as -54 with 400, or do not extend at all, as
    // with 10 and 300.
    const Case cases[] = {{-54, 428, true},  {-10, 340, true}, {-54, 400, false}, {0, 428, false},
                          {-54, 320, false}, {10, 300, false}, {-54, 430, false}};
    for (const Case& c : cases) {
        if (c.symmetric) {
            EXPECT_NO_THROW(check_native3d_hud_aperture(c.origin, c.width)) << c.origin << " " << c.width;
        } else {
            try {
                check_native3d_hud_aperture(c.origin, c.width);
                ADD_FAILURE() << "accepted " << c.origin << " " << c.width;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Hor+ HUD aperture is not symmetric");
            }
        }
    }
    // The default build uses the 428-wide aperture at origin -54 and keeps all 224 rows.
    const auto layer = HudFrame{}.build();
    EXPECT_EQ(layer.origin_x, -54);
    EXPECT_EQ(layer.width, 428u);
    EXPECT_EQ(layer.height, 224u);
    EXPECT_EQ(layer.rgba.size(), 428u * 224 * 4);
    EXPECT_EQ(layer.mask.size(), 428u * 224);
}

// An unmoved retail column x lands at layer column x + 54. Left-third components shift by 0 to the
// layer's left edge, and right-third ones by 108 to its right edge.
TEST(HorPlusHud, DigitsInTheOuterThirdsMoveToTheEdges) {
    HudFrame frame;
    frame.fill(10, 20, 17, 27, 0x81, 1, kWhite);   // mean column 13.5: left
    frame.fill(300, 20, 307, 27, 0x81, 2, kRed);   // right
    frame.fill(156, 20, 163, 27, 0x81, 3, kBlue);  // centre
    const auto layer = frame.build();
    std::vector<int> expected = range(10, 17);
    // The centre digit keeps its screen position: retail columns 156..163 become layer columns
    // 210..217.
    for (int x : range(156 + 54, 163 + 54)) expected.push_back(x);
    // Retail columns 300..307 shift by 108 to layer columns 408..415, the last eight of the 428.
    for (int x : range(408, 415)) expected.push_back(x);
    for (int y = 20; y <= 27; ++y) EXPECT_EQ(placed_columns(layer, y), expected) << "row " << y;
    EXPECT_EQ(at(layer, 10, 20), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(at(layer, 415, 27), (std::array<std::uint8_t, 4>{200, 30, 20, 255}));
    EXPECT_EQ(at(layer, 64, 20)[3], 0) << "the unmoved position of the left digit stays empty";
    EXPECT_EQ(layer.mask[20 * 428 + 10], 0x81);
    EXPECT_EQ(layer.mask[20 * 428 + 64], 0);
    EXPECT_EQ(placed_columns(layer, 19), std::vector<int>{});
    EXPECT_EQ(layer.hud_components, 3u);
    EXPECT_EQ(layer.hud_left_components, 1u);
    EXPECT_EQ(layer.hud_right_components, 1u);
    EXPECT_EQ(layer.hud_center_components, 1u);
    // Three digits of 8 x 8 pixels give 192 foreground pixels; only the left and right digits
    // move, so 128 are counted as moved.
    EXPECT_EQ(layer.hud_foreground_pixels, 192u);
    EXPECT_EQ(layer.hud_moved_pixels, 128u);
    EXPECT_EQ(layer.hud_restored_underlay_pixels, 0u);
}

TEST(HorPlusHud, ThirdBoundariesAreStrict) {
    // Three pixels per component; the column sums put the mean exactly on or just off a boundary.
    struct Case {
        std::array<int, 3> columns;  // of pixels in rows 50, 51 and 52
        int expected_shift;
    };
    // The left third is strictly below mean column 320/3 and the right strictly above 640/3.
    // Column sums 320 and 640 land exactly on those bounds and stay centred, while 319 and 641
    // move.
    const Case cases[] = {
        {{106, 107, 107}, 54},   // mean 320/3: centre
        {{106, 106, 107}, 0},    // just below: left
        {{213, 213, 214}, 54},   // mean 640/3: centre
        {{213, 214, 214}, 108},  // just above: right
    };
    for (const Case& c : cases) {
        HudFrame frame;
        for (int i = 0; i < 3; ++i)
            frame.fill(c.columns[std::size_t(i)], 50 + i, c.columns[std::size_t(i)], 50 + i, 0x82, 4, kWhite);
        const auto layer = frame.build();
        ASSERT_EQ(layer.hud_components, 1u);
        EXPECT_EQ(at(layer, c.columns[2] + c.expected_shift, 52)[3], 255) << c.columns[0];
        // A centred component is placed but not counted as moved.
        EXPECT_EQ(layer.hud_moved_pixels, c.expected_shift == 54 ? 0u : 3u) << c.columns[0];
    }
}

// Each tall bar spans 21 columns and 60 rows. The left bar's mean column of 30 lies in the left
// third, yet the three of them stay centred together.
TEST(HorPlusHud, ThreeTallComponentsAcrossTheMiddleStayCentred) {
    HudFrame frame;
    for (int left : {20, 150, 280}) frame.fill(left, 100, left + 20, 159, 0x83, 0, kBlue);
    frame.fill(10, 10, 13, 13, 0x81, 0, kWhite);  // a small left digit
    const auto layer = frame.build();
    EXPECT_EQ(layer.hud_center_components, 3u);
    EXPECT_EQ(layer.hud_left_components, 1u);
    EXPECT_EQ(at(layer, 20 + 54, 100)[3], 255);
    EXPECT_EQ(at(layer, 300 + 54, 159)[3], 255);
    EXPECT_EQ(at(layer, 20, 100)[3], 0);
    EXPECT_EQ(at(layer, 10, 10)[3], 255);

    // Two such components are no structure: the outer ones go to the edges.
    HudFrame pair;
    for (int left : {20, 280}) pair.fill(left, 100, left + 20, 159, 0x83, 0, kBlue);
    const auto split = pair.build();
    EXPECT_EQ(split.hud_left_components, 1u);
    EXPECT_EQ(split.hud_right_components, 1u);
    EXPECT_EQ(at(split, 20, 100)[3], 255);
    EXPECT_EQ(at(split, 300 + 108, 159)[3], 255);
}

TEST(HorPlusHud, AStructureOfOneSourceKeepsItsSmallerPiecesCentred) {
    HudFrame frame;
    for (int left : {20, 150, 280}) frame.fill(left, 100, left + 20, 159, 0x83, 7, kBlue);
    // Source 8 fills 121 x 11 = 1331 pixels, which keeps source 7 well short of that share of the
    // foreground.
    frame.fill(100, 0, 220, 10, 0x84, 8, kRed);     // much other foreground: no 80 % share
    frame.fill(50, 120, 55, 125, 0x83, 7, kWhite);  // same source, class and rows: joins the structure
    frame.fill(50, 30, 55, 35, 0x83, 7, kWhite);    // same source, rows apart: moves left
    frame.fill(60, 120, 65, 125, 0x85, 7, kWhite);  // other class: moves left
    const auto layer = frame.build();
    EXPECT_EQ(at(layer, 50 + 54, 120)[3], 255);
    EXPECT_EQ(at(layer, 50, 120)[3], 0);
    EXPECT_EQ(at(layer, 50, 30)[3], 255);
    EXPECT_EQ(at(layer, 60, 120)[3], 255);
    // The five centred components are the three bars, the joining piece and the source-8 band,
    // whose mean column is 160.
    EXPECT_EQ(layer.hud_center_components, 5u);
    EXPECT_EQ(layer.hud_left_components, 2u);
}

// Class bytes 0x05 and 0x85 group into one component, yet each pixel keeps its own byte in the
// layer mask.
TEST(HorPlusHud, HudAndPlainClassBytesJoinOneComponent) {
    HudFrame frame;
    frame.fill(30, 40, 30, 40, 0x05, 9, kWhite);
    frame.fill(31, 41, 31, 41, 0x85, 9, kWhite);
    frame.fill(33, 40, 33, 40, 0x85, 9, kWhite);  // not adjacent: a component of its own
    const auto layer = frame.build();
    EXPECT_EQ(layer.hud_components, 2u);
    EXPECT_EQ(layer.mask[40 * 428 + 30], 0x05);
    EXPECT_EQ(layer.mask[41 * 428 + 31], 0x85);

    HudFrame other_source;
    other_source.fill(30, 40, 30, 40, 0x05, 9, kWhite);
    other_source.fill(31, 41, 31, 41, 0x85, 10, kWhite);
    // The same two diagonal pixels stay apart once their sources differ.
    EXPECT_EQ(other_source.build().hud_components, 2u);
}

TEST(HorPlusHud, UnderlayRestoresHiddenPartsOfMovedElementsOnly) {
    HudFrame frame;
    // A left digit of source 5, cut by a bar across the screen (centre, source 6) at rows 14 and 15.
    frame.fill(10, 10, 17, 17, 0x81, 5, kWhite);
    // The bar overwrites rows 14 and 15 of the digit, which leaves two separate digit pieces of 32
    // and 16 pixels.
    frame.fill(0, 14, 319, 15, 0x82, 6, kRed);
    const auto plain = frame.build();
    EXPECT_EQ(plain.hud_restored_underlay_pixels, 0u);
    // The centred bar covers layer columns 54..373 of its rows.
    EXPECT_EQ(placed_columns(plain, 14), range(54, 373));

    // The underlay of source 5 holds the whole digit and a tail under the bar up to column 70.
    frame.fill_underlay(10, 10, 17, 17, 5, kBlue);
    frame.fill_underlay(18, 14, 70, 15, 5, kBlue);
    // Source 77 has underlay but no moved component, so none of it is drawn.
    frame.fill_underlay(200, 100, 210, 110, 77, kBlue);  // a source nothing moved
    const auto layer = frame.build();
    // Columns 10..53 of rows 14 and 15 are filled; from 54 on the bar's own pixels stay.
    EXPECT_EQ(layer.hud_restored_underlay_pixels, 88u);
    EXPECT_EQ(at(layer, 12, 14), (std::array<std::uint8_t, 4>{20, 40, 210, 255}));
    EXPECT_EQ(at(layer, 53, 15), (std::array<std::uint8_t, 4>{20, 40, 210, 255}));
    EXPECT_EQ(at(layer, 60, 14), (std::array<std::uint8_t, 4>{200, 30, 20, 255}));
    // A restored pixel carries the class byte of the retail foreground that covered it, here the
    // bar's 0x82.
    EXPECT_EQ(layer.mask[14 * 428 + 12], 0x82);
    // The digit's own placed pixels keep the retail colour.
    EXPECT_EQ(at(layer, 12, 10), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(at(layer, 210 + 54, 110)[3], 0);
    // The seven counters: the digit is cut into two left components.
    EXPECT_EQ(layer.hud_components, 3u);
    EXPECT_EQ(layer.hud_left_components, 2u);
    EXPECT_EQ(layer.hud_center_components, 1u);
    EXPECT_EQ(layer.hud_right_components, 0u);
    // The digit keeps 64 - 16 = 48 pixels after the cut, and the bar has 320 x 2 = 640.
    EXPECT_EQ(layer.hud_foreground_pixels, 48u + 640u);
    EXPECT_EQ(layer.hud_moved_pixels, 48u);
}

}  // namespace
}  // namespace tolmo
