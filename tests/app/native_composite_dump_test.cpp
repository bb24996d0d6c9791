// The CPU composite of the dump frame on synthetic layers and native pictures: the placement of the
// 2D layers, the owner and composite passes with their counts, the HUD layer, the files in their order
// and every refusal. The stream case runs the fixture build without a display.
#include "app/native_composite_dump.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "dump_test_support.hpp"
#include "json_reader.hpp"
#include "program_runner.hpp"
#include "graphics/native_render_config.hpp"
#include "native3d/geometry/native_raster_records.hpp"

namespace {

using tolmo::Native3dNativeFrame;
using tolmo::NativeCompositeGate;
using tolmo::NativeCompositeGeometry;
using tolmo::NativeCompositeInputs;
using tolmo_test::error_of;
using tolmo_test::JsonReader;
using tolmo_test::ProgramResult;

// The retail frame is 320x224, 71,680 pixels; every retail-sized map in Layers holds that many
// entries.
constexpr std::size_t kPixels = 320 * 224;
// Aspect bytes in the form the functions under test take them; Layers picks the wide background
// only for k169.
constexpr std::uint8_t k43 = 0;
constexpr std::uint8_t k169 = 1;

// The 2D layers of one frame; the background pixel (column c, row r) is {c & 255, r, 64 + c / 256}
// so that a composite pixel names the background column it took.
struct Layers {
    // Retail RGB filled with bytes 200, 201, 202 repeating, so a retail pixel can always be told
    // apart from a background one.
    std::vector<std::uint8_t> retail = std::vector<std::uint8_t>(kPixels * 3);
    // All zero, so no retail pixel is owned until a test sets one.
    std::vector<std::uint8_t> owner = std::vector<std::uint8_t>(kPixels, 0);
    // Sized by the constructor: 320 or 428 columns of 224 rows, three bytes each.
    std::vector<std::uint8_t> background;
    // All zero, so nothing hides the native picture until a test sets a veto byte.
    std::vector<std::uint8_t> veto = std::vector<std::uint8_t>(kPixels, 0);
    std::vector<std::uint32_t> source = std::vector<std::uint32_t>(kPixels, 0);
    std::vector<std::uint8_t> underlay = std::vector<std::uint8_t>(kPixels * 3, 0);
    std::vector<std::uint32_t> underlay_source = std::vector<std::uint32_t>(kPixels, 0);
    // Filled with i % 5 and i % 2 so the raw map files have varied content.
    std::vector<std::uint8_t> md_layer = std::vector<std::uint8_t>(kPixels);
    std::vector<std::uint8_t> md_priority = std::vector<std::uint8_t>(kPixels);
    // i * 0x01020304 gives each pixel a word whose four bytes differ, so little-endian output can
    // be checked byte by byte.
    std::vector<std::uint32_t> publication = std::vector<std::uint32_t>(kPixels);
    std::vector<std::uint32_t> writer_pc = std::vector<std::uint32_t>(kPixels);
    // The bitwise complement of the index, distinct for every pixel.
    std::vector<std::uint32_t> writer_context = std::vector<std::uint32_t>(kPixels);
    std::uint32_t background_width = 320;

    // A 16:9 background is 428 columns wide, 54 more on each side of the 320-column retail area.
    explicit Layers(std::uint8_t aspect) {
        background_width = aspect == k169 ? 428 : 320;
        background.resize(std::size_t{background_width} * 224 * 3);
        for (std::uint32_t r = 0; r < 224; ++r) {
            for (std::uint32_t c = 0; c < background_width; ++c) {
                const std::size_t i = (std::size_t{r} * background_width + c) * 3;
                background[i] = static_cast<std::uint8_t>(c & 0xFF);
                background[i + 1] = static_cast<std::uint8_t>(r);
                // Blue is 64 for columns 0 to 255 and 65 from 256 on, so column 300 on row r reads
                // {44, r, 65}.
                background[i + 2] = static_cast<std::uint8_t>(64 + c / 256);
            }
        }
        for (std::size_t i = 0; i < retail.size(); ++i) retail[i] = static_cast<std::uint8_t>(200 + i % 3);
        for (std::size_t i = 0; i < kPixels; ++i) {
            md_layer[i] = static_cast<std::uint8_t>(i % 5);
            md_priority[i] = static_cast<std::uint8_t>(i % 2);
            publication[i] = static_cast<std::uint32_t>(i) * 0x01020304u;
            writer_pc[i] = 0x06000000u + static_cast<std::uint32_t>(i);
            writer_context[i] = ~static_cast<std::uint32_t>(i);
        }
    }

    // Returns views into these vectors in NativeCompositeInputs' field order; the Layers object
    // must outlive them, and its maps must not be resized after they are taken.
    NativeCompositeInputs inputs() const {
        return {retail,          owner,    background,  veto,        source,    underlay,
                underlay_source, md_layer, md_priority, publication, writer_pc, writer_context};
    }
    // The pointer to column and row of the background, where the column counts from the wide
    // image's left edge.
    const std::uint8_t* background_at(std::uint32_t column, std::uint32_t row) const {
        return background.data() + (std::size_t{row} * background_width + column) * 3;
    }
};

// A native picture of `width` x `height`, every pixel {10, 20, 30, alpha}.
Native3dNativeFrame native_frame(std::uint32_t width, std::uint32_t height, std::array<std::uint32_t, 4> viewport,
                                 std::uint8_t alpha) {
    // Alpha 0 gives a fully transparent picture, so the layers beneath show wherever no pixel is
    // set with set_native.
    Native3dNativeFrame n;
    n.width = width;
    n.height = height;
    n.viewport_x = viewport[0];
    n.viewport_y = viewport[1];
    n.viewport_width = viewport[2];
    n.viewport_height = viewport[3];
    n.rgba.resize(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < n.rgba.size(); i += 4) {
        n.rgba[i] = 10;
        n.rgba[i + 1] = 20;
        n.rgba[i + 2] = 30;
        n.rgba[i + 3] = alpha;
    }
    return n;
}

// The caller keeps x below width and y below height; nothing is checked.
void set_native(Native3dNativeFrame& n, std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 4> rgba) {
    for (std::size_t c = 0; c < 4; ++c) n.rgba[(std::size_t{y} * n.width + x) * 4 + c] = rgba[c];
}

// Reads an RGB image of the given width, as the composite images are.
std::array<std::uint8_t, 3> pixel_at(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t x,
                                     std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::array<std::uint8_t, 3> rgb_of(const std::uint8_t* p) {
    return {p[0], p[1], p[2]};
}

// A tuple lets EXPECT_EQ compare all six geometry fields at once and print them when they differ.
auto geometry_tuple(const NativeCompositeGeometry& g) {
    return std::make_tuple(g.background_width, g.background_origin_x, g.safe_x, g.safe_y, g.safe_width, g.safe_height);
}

TEST(CompositeDump, PresentationGeometry) {
    struct Case {
        const char* name;
        std::array<std::uint32_t, 4> viewport;
        std::uint8_t aspect;
        NativeCompositeGeometry want;
    };
    // 1920x1080: 1080 x 4 / 3 = 1440 wide at (1920 - 1440) / 2 = 240, with the 428-column
    // background centred 54 columns left of the retail area. 400x600 at y 20: 400 x 3 / 4 = 300
    // tall at 20 + 150 = 170. 1001 wide at x 1: 1 + 601 / 2 = 301.
    const Case cases[] = {
        {"16:9 full HD: the 4:3 area centred", {0, 0, 1920, 1080}, k169, {428, -54, 240, 0, 1440, 1080}},
        {"16:9 viewport narrower than 4:3", {10, 20, 400, 600}, k169, {428, -54, 10, 170, 400, 300}},
        {"16:9 uneven centring truncates", {1, 2, 1001, 300}, k169, {428, -54, 301, 2, 400, 300}},
        {"4:3 takes the viewport", {240, 0, 1440, 1080}, k43, {320, 0, 240, 0, 1440, 1080}},
        {"an unknown aspect is 4:3", {3, 4, 50, 60}, 7, {320, 0, 3, 4, 50, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A 4x4 picture is enough, as the expected geometry here depends only on the viewport and
        // the aspect.
        const Native3dNativeFrame n = native_frame(4, 4, c.viewport, 0);
        EXPECT_EQ(geometry_tuple(tolmo::native_composite_geometry(n, c.aspect)), geometry_tuple(c.want));
    }
}

// 16:9 on 1920x1080 with the full viewport: where native pixels take their colours from.
TEST(CompositeDump, NativePixelsMapIntoTheRetailArea) {
    Layers layers(k169);
    // Vetoes only the first retail pixel, whose native footprint the gate counts below.
    layers.veto[0] = 0x01;  // retail (0, 0): a foreground pixel
    Native3dNativeFrame n = native_frame(1920, 1080, {0, 0, 1920, 1080}, 0);
    // The only pixel with nonzero alpha, so native coverage must come to exactly one.
    set_native(n, 960, 540, {100, 50, 0, 128});
    const NativeCompositeInputs in = layers.inputs();
    const NativeCompositeGeometry g = tolmo::native_composite_geometry(n, k169);
    NativeCompositeGate gate;
    // nullptr means no HUD layer; the wide-frame test passes a real one.
    const std::vector<std::uint8_t> image = tolmo::native_composite_image(n, g, nullptr, in, gate);
    ASSERT_EQ(image.size(), std::size_t{1920} * 1080 * 3);

    // Expects the native colour premultiplied: under x (255 - a), rounded, divided by 255, plus
    // the native colour, capped at 255. For background (214, 112) = {214, 112, 64} under {100, 50,
    // 0} at 128 this gives {107 + 100, 56 + 50, 32} = {207, 106, 32}.
    const auto blend = [](const std::uint8_t* under, std::array<std::uint8_t, 3> over, std::uint32_t a) {
        std::array<std::uint8_t, 3> out{};
        for (std::size_t c = 0; c < 3; ++c)
            out[c] =
                static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (under[c] * (255 - a) + 127) / 255 + over[c]));
        return out;
    };
    struct Case {
        const char* name;
        std::uint32_t x;
        std::uint32_t y;
        std::array<std::uint8_t, 3> want;
    };
    const Case cases[] = {
        // -76 800 / 1440 truncates to -53: background column -53 + 54 = 1; row 540 x 224 / 1080 = 112.
        {"x 0 maps to rx -53, background column 1", 0, 540, rgb_of(layers.background_at(1, 112))},
        // -320 / 1440 truncates to 0: inside the retail area, where the veto shows the retail pixel.
        {"x = safe x - 1 maps to rx 0", 239, 0, rgb_of(layers.retail.data())},
        {"x 240 is rx 0 as well", 240, 0, rgb_of(layers.retail.data())},
        {"the right edge takes the last background column", 1919, 1079, rgb_of(layers.background_at(427, 223))},
        // rx 160, ry 112: column 214 of the background under premultiplied {100, 50, 0} at alpha 128.
        {"a covered pixel blends over the background", 960, 540,
         blend(layers.background_at(214, 112), {100, 50, 0}, 128)},
        {"a transparent pixel keeps the background", 961, 540, rgb_of(layers.background_at(214, 112))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pixel_at(image, 1920, c.x, c.y), c.want);
    }
    // Retail (0, 0) spans native rows 0 to 4 and, as truncation toward zero makes rx 0 on both sides
    // of the safe viewport's edge, columns 236 to 244.
    EXPECT_EQ(gate.foreground_veto, 9u * 5u);
    // Veto byte 0x01 is counted as semantic and not as non-ring.
    EXPECT_EQ(gate.veto_semantic, 9u * 5u);
    EXPECT_EQ(gate.veto_nonring, 0u);
    // Only native (960, 540) has alpha; every other pixel is transparent.
    EXPECT_EQ(gate.native_coverage, 1u);
    EXPECT_EQ(gate.legacy_owner_missing, 1u) << "retail (160, 112) has no owner";
}

// The layers' inputs with the foreground veto and the retail image as the front of longer buffers
// that go on with one more row, vetoed, so that a read past the maps' last row shows as a foreground
// pixel instead of depending on whatever memory follows them.
class PaddedForeground {
public:
    // Copies the two maps, grows them by one 320-pixel row (veto 0x01, retail bytes 7), then
    // narrows the spans back to kPixels so the input checks still see the normal sizes.
    explicit PaddedForeground(const Layers& layers)
        : veto_(layers.veto), retail_(layers.retail), inputs_(layers.inputs()) {
        veto_.resize(kPixels + 320, 0x01);
        retail_.resize((kPixels + 320) * 3, 7);
        inputs_.foreground_veto = std::span<const std::uint8_t>(veto_).first(kPixels);
        inputs_.retail_rgb = std::span<const std::uint8_t>(retail_).first(kPixels * 3);
    }
    // inputs_ holds spans into this object's own vectors, so a copy would point at the source's
    // storage.
    PaddedForeground(const PaddedForeground&) = delete;
    PaddedForeground& operator=(const PaddedForeground&) = delete;
    const NativeCompositeInputs& inputs() const { return inputs_; }

private:
    // Own the padded storage that inputs_.foreground_veto and inputs_.retail_rgb refer to.
    std::vector<std::uint8_t> veto_;
    std::vector<std::uint8_t> retail_;
    NativeCompositeInputs inputs_;
};

// The first native column right of the safe viewport maps to retail x 320, outside the retail area:
// its retail index would be that of the next row's first pixel, whose veto must not reach it.
TEST(CompositeDump, ColumnRightOfTheSafeViewportIsOutsideTheRetailArea) {
    Layers layers(k169);
    // Index 320, exactly where row 0 with column 320 would land in the flat map if column 320 were
    // not treated as outside.
    layers.veto[1 * 320 + 0] = 0x01;  // retail (0, 1)
    const PaddedForeground padded(layers);
    const Native3dNativeFrame n = native_frame(1920, 1080, {0, 0, 1920, 1080}, 0);
    const NativeCompositeGeometry g = tolmo::native_composite_geometry(n, k169);
    // 240 + 1440: native column 1680 is the first one right of the safe viewport.
    ASSERT_EQ(g.safe_x + g.safe_width, 1680u);
    NativeCompositeGate gate;
    const std::vector<std::uint8_t> image = tolmo::native_composite_image(n, g, nullptr, padded.inputs(), gate);
    // 1440 x 320 / 1440 = 320: background column 320 + 54; row 0.
    EXPECT_EQ(pixel_at(image, 1920, 1680, 0), rgb_of(layers.background_at(374, 0)));
    // (1684 - 240) x 320 / 1440 = 320.9, which truncates to 320, still outside; row 4 x 224 / 1080
    // = 0.
    EXPECT_EQ(pixel_at(image, 1920, 1684, 4), rgb_of(layers.background_at(374, 0)));
    // 1439 x 320 / 1440 = 319.8, so column 319 is the last retail column; it is not vetoed, and
    // background column 319 + 54 shows.
    EXPECT_EQ(pixel_at(image, 1920, 1679, 0), rgb_of(layers.background_at(373, 0))) << "retail (319, 0)";
    // Row 5 x 224 / 1080 = 1.04, the first native row of retail row 1.
    EXPECT_EQ(pixel_at(image, 1920, 240, 5), rgb_of(layers.retail.data() + 320 * 3)) << "retail (0, 1) itself";
    // Retail (0, 1) spans native columns 236 to 244 and rows 5 to 9, and nothing else.
    EXPECT_EQ(gate.foreground_veto, 9u * 5u);
}

// A viewport narrower than 4:3 letterboxes the safe viewport; the first native row below it maps to
// retail y 224, outside the retail area, so the rows below show the background's last row and read
// nothing of the maps.
TEST(CompositeDump, RowsBelowALetterboxedSafeViewportAreOutsideTheRetailArea) {
    Layers layers(k169);
    // Indices 71,360 to 71,679, retail row 223.
    std::fill(layers.veto.end() - 320, layers.veto.end(), 0x01);  // the last retail row
    const PaddedForeground padded(layers);
    const Native3dNativeFrame n = native_frame(400, 600, {0, 0, 400, 600}, 0);
    const NativeCompositeGeometry g = tolmo::native_composite_geometry(n, k169);
    // 400 wide gives a 4:3 area 300 tall, centred at (600 - 300) / 2 = 150, so native rows 150 to
    // 449 map to retail.
    ASSERT_EQ(geometry_tuple(g), geometry_tuple(NativeCompositeGeometry{428, -54, 0, 150, 400, 300}));
    NativeCompositeGate gate;
    const std::vector<std::uint8_t> image = tolmo::native_composite_image(n, g, nullptr, padded.inputs(), gate);
    struct Case {
        const char* name;
        std::uint32_t x;
        std::uint32_t y;
        std::array<std::uint8_t, 3> want;
    };
    const Case cases[] = {
        // 299 x 224 / 300 = 223: the last retail row, vetoed.
        {"the safe viewport's last row", 0, 449, rgb_of(layers.retail.data() + (kPixels - 320) * 3)},
        // 300 x 224 / 300 = 224 and 301 x 224 / 300 = 224: outside.
        {"the first row below, left", 0, 450, rgb_of(layers.background_at(54, 223))},
        {"the second row below, right", 399, 451, rgb_of(layers.background_at(373, 223))},
        {"the viewport's last row", 200, 599, rgb_of(layers.background_at(214, 223))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pixel_at(image, 400, c.x, c.y), c.want);
    }
    // Only native row 449 maps to retail row 223, since 298 x 224 / 300 = 222.5 truncates to 222;
    // its 400 columns give the count.
    EXPECT_EQ(gate.foreground_veto, 400u) << "one native row per retail row here";
}

TEST(CompositeDump, OutsideTheViewportIsBlackAndCountsNothing) {
    Layers layers(k43);
    // 0x0F sets all four weighted veto bits on every retail pixel.
    std::fill(layers.veto.begin(), layers.veto.end(), 0x0F);
    // An 8x4 viewport at (4, 2) inside a 16x8 opaque picture; at 4:3 the safe viewport is the
    // viewport itself.
    const Native3dNativeFrame n = native_frame(16, 8, {4, 2, 8, 4}, 255);
    NativeCompositeGate gate;
    const std::vector<std::uint8_t> image =
        tolmo::native_composite_image(n, tolmo::native_composite_geometry(n, k43), nullptr, layers.inputs(), gate);
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 16; ++x) {
            const bool inside = x >= 4 && x < 12 && y >= 2 && y < 6;
            if (!inside) {
                EXPECT_EQ(pixel_at(image, 16, x, y), (std::array<std::uint8_t, 3>{0, 0, 0})) << x << "," << y;
            }
        }
    }
    // 8 x 4 = 32 pixels inside the viewport; each bit's counter counts every one of them, and
    // pixels outside add nothing.
    EXPECT_EQ(gate.foreground_veto, 32u);
    EXPECT_EQ(gate.veto_semantic, 32u);
    EXPECT_EQ(gate.veto_nonring, 32u);
    EXPECT_EQ(gate.veto_menu_panel, 32u);
    EXPECT_EQ(gate.veto_md_foreground, 32u);
    EXPECT_EQ(gate.native_coverage, 0u) << "a foreground pixel hides the native one";
}

// 4:3 with a 1440x1080 viewport at x 0: retail pixel (0, 0) samples native (2, 2).
TEST(CompositeDump, OwnerPassSamplesTheRetailPixelCentre) {
    // Retail pixels are 1440 / 320 = 4.5 native columns and 1080 / 224 = 4.82 rows; the centre of
    // (0, 0) is at (2.25, 2.41), which truncates to (2, 2).
    struct Case {
        const char* name;
        std::uint8_t owner;
        std::uint32_t transparent_x;
        std::uint32_t transparent_y;
        std::array<std::uint32_t, 6> want;  // pixels, exact, edge, missing, exact missing, edge missing
    };
    // Owner 1 counts as exact, 2 as edge, 3 only in owner_pixels; a centre counts as missing only
    // when the centre sample itself is transparent, as the second case shows.
    const Case cases[] = {
        {"exact, its centre transparent", 1, 2, 2, {1, 1, 0, 1, 1, 0}},
        {"exact, a neighbour of the centre transparent", 1, 3, 2, {1, 1, 0, 0, 0, 0}},
        {"edge, its centre transparent", 2, 2, 2, {1, 0, 1, 1, 0, 1}},
        {"owner value 3 counts only as an owner", 3, 2, 2, {1, 0, 0, 1, 0, 0}},
        {"not owned", 0, 2, 2, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Native3dNativeFrame n = native_frame(1440, 1080, {0, 0, 1440, 1080}, 255);
        set_native(n, c.transparent_x, c.transparent_y, {0, 0, 0, 0});
        // Only retail (0, 0) is owned, so every count is 0 or 1.
        std::vector<std::uint8_t> owner(kPixels, 0);
        owner[0] = c.owner;
        NativeCompositeGate gate;
        tolmo::native_composite_owner_pass(n, tolmo::native_composite_geometry(n, k43), owner, gate);
        EXPECT_EQ((std::array<std::uint32_t, 6>{gate.owner_pixels, gate.owner_exact, gate.owner_edge,
                                                gate.owner_center_missing, gate.owner_exact_center_missing,
                                                gate.owner_edge_center_missing}),
                  c.want);
    }
}

// A safe viewport larger than the picture samples the last column and row.
TEST(CompositeDump, OwnerPassClampsToThePicture) {
    // The centre of retail (319, 223) falls near native (1437, 1077), far outside the 4x4 picture,
    // and must clamp to (3, 3), the one transparent pixel.
    Native3dNativeFrame n = native_frame(4, 4, {0, 0, 1440, 1080}, 255);
    set_native(n, 3, 3, {0, 0, 0, 0});
    std::vector<std::uint8_t> owner(kPixels, 0);
    // Only the last retail pixel is owned.
    owner[kPixels - 1] = 1;
    NativeCompositeGate gate;
    tolmo::native_composite_owner_pass(n, tolmo::native_composite_geometry(n, k43), owner, gate);
    EXPECT_EQ(gate.owner_center_missing, 1u);
}

// The passes read the native picture by coordinates, so a picture without all its pixels is refused.
TEST(CompositeDump, PassesRefuseAPictureSmallerThanItsSize) {
    const Layers layers(k43);
    // Zero pixels with no bytes, and 4x4 with 63 of its 64 bytes: both must throw
    // std::invalid_argument from either pass, although the geometry is still computed from the
    // viewport.
    for (const auto& [width, height, bytes] : {std::array<std::uint32_t, 3>{0, 0, 0}, {4, 4, 63}}) {
        Native3dNativeFrame n = native_frame(4, 4, {0, 0, 4, 4}, 255);
        n.width = width;
        n.height = height;
        n.rgba.resize(bytes);
        NativeCompositeGate gate;
        const NativeCompositeGeometry g = tolmo::native_composite_geometry(n, k43);
        EXPECT_THROW(tolmo::native_composite_owner_pass(n, g, layers.owner, gate), std::invalid_argument);
        EXPECT_THROW(tolmo::native_composite_image(n, g, nullptr, layers.inputs(), gate), std::invalid_argument);
    }
}

// A target too small for the 4:3 area gets a viewport without rows from the presentation layout;
// the retail mapping divides by the safe viewport's size, so the dump refuses such a frame, like
// its other inputs before writing any file, and so does the composite pass itself.
TEST(CompositeDump, RefusesAnEmptySafeViewport) {
    struct Case {
        const char* name;
        tolmo::Native3dAspectMode aspect;
    };
    const Case cases[] = {{"1x2 at 4:3", tolmo::Native3dAspectMode::aspect_4_3},
                          {"1x2 at 16:9", tolmo::Native3dAspectMode::aspect_16_9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tolmo::Native3dNativeRenderConfig config;
        config.width = 1;
        config.height = 2;
        config.aspect = c.aspect;
        // With a 1x2 target the layout's 4:3 area has no rows, as the ASSERT below confirms.
        const tolmo::NativePresentationLayout layout = tolmo::native_presentation_layout(config);
        const Native3dNativeFrame n = native_frame(
            1, 2, {layout.viewport_x, layout.viewport_y, layout.viewport_width, layout.viewport_height}, 255);
        const auto aspect = static_cast<std::uint8_t>(c.aspect);
        const NativeCompositeGeometry g = tolmo::native_composite_geometry(n, aspect);
        ASSERT_EQ(g.safe_height, 0u);
        const Layers layers(aspect);

        const std::filesystem::path dir = tolmo_test::fresh_output_dir("composite_dump_empty_safe");
        const std::string path = (dir / "c.ppm").string();
        EXPECT_EQ(error_of([&] { tolmo::write_native_composite_dump(path, n, layers.inputs(), aspect, 1); }),
                  "Native3D composite dump safe viewport is empty");
        // The empty viewport is refused before any file is opened, so the fresh directory stays
        // empty.
        EXPECT_TRUE(std::filesystem::is_empty(dir));
        NativeCompositeGate gate;
        EXPECT_EQ(error_of([&] { tolmo::native_composite_image(n, g, nullptr, layers.inputs(), gate); }),
                  "Native3D composite dump safe viewport is empty");
        // The inputs are checked first.
        NativeCompositeInputs damaged = layers.inputs();
        damaged.owner_mask = {};
        // With both faults present, the damaged owner mask is reported instead of the empty
        // viewport.
        EXPECT_EQ(error_of([&] { tolmo::write_native_composite_dump(path, n, damaged, aspect, 1); }),
                  "Native3D composite dump owner mask is unavailable");
    }
}

TEST(CompositeDump, WeightedVeto) {
    // Bits 0 to 3 weigh 80, 120, 40 and 55; 0x03 sums to 200, bit 7 alone weighs nothing, and 0xFF
    // gives the same 255 as 0x0F.
    const std::vector<std::uint8_t> veto = {0x00, 0x01, 0x02, 0x04, 0x08, 0x03, 0x0F, 0x80, 0xFF};
    const std::vector<std::uint8_t> want = {0, 80, 120, 40, 55, 200, 255, 0, 255};
    EXPECT_EQ(tolmo::weighted_foreground_veto(veto), want) << "all four bits make 295, written 255";
}

TEST(CompositeDump, EveryInputCheckHasItsMessage) {
    struct Case {
        const char* name;
        std::uint8_t aspect;
        std::function<void(NativeCompositeInputs&)> damage;
        std::string message;
    };
    // Ten entries are too short for any map, so a short span fails the same check as an empty one.
    const std::vector<std::uint8_t> short_bytes(10);
    const std::vector<std::uint32_t> short_words(10);
    const Layers wide(k169);
    // The 16:9 case uses the 4:3 layers, whose 320-column background is smaller than the 428
    // columns a wide frame needs.
    const Case cases[] = {
        {"retail image", k43, [&](NativeCompositeInputs& in) { in.retail_rgb = {}; },
         "Native3D composite dump requires target retail RGB"},
        {"owner mask", k43, [&](NativeCompositeInputs& in) { in.owner_mask = short_bytes; },
         "Native3D composite dump owner mask is unavailable"},
        {"4:3 background", k43, [&](NativeCompositeInputs& in) { in.md_background = short_bytes; },
         "Native3D composite dump MD background is unavailable"},
        {"16:9 needs the wide background", k169, [](NativeCompositeInputs&) {},
         "Native3D composite dump MD background is unavailable"},
        {"foreground veto", k43, [&](NativeCompositeInputs& in) { in.foreground_veto = {}; },
         "Native3D composite dump foreground veto is unavailable"},
        {"source identity", k43, [&](NativeCompositeInputs& in) { in.foreground_source_identity = short_words; },
         "Native3D composite dump foreground provenance is unavailable"},
        {"underlay image", k43, [&](NativeCompositeInputs& in) { in.underlay_image = short_bytes; },
         "Native3D composite dump foreground provenance is unavailable"},
        {"underlay identity", k43, [&](NativeCompositeInputs& in) { in.underlay_identity = {}; },
         "Native3D composite dump foreground provenance is unavailable"},
        {"MD layer", k43, [&](NativeCompositeInputs& in) { in.md_layer = {}; },
         "Native3D composite dump MD semantic maps are unavailable"},
        {"MD priority", k43, [&](NativeCompositeInputs& in) { in.md_priority = short_bytes; },
         "Native3D composite dump MD semantic maps are unavailable"},
        {"semantic publication", k43, [&](NativeCompositeInputs& in) { in.semantic_publication = {}; },
         "Native3D composite dump provenance maps are unavailable"},
        {"non-ring writer PC", k43, [&](NativeCompositeInputs& in) { in.nonring_writer_pc = short_words; },
         "Native3D composite dump provenance maps are unavailable"},
        {"non-ring writer context", k43, [&](NativeCompositeInputs& in) { in.nonring_writer_context = {}; },
         "Native3D composite dump provenance maps are unavailable"},
        {"the first failing check wins", k43,
         [&](NativeCompositeInputs& in) {
             in.owner_mask = {};
             in.nonring_writer_context = {};
         },
         "Native3D composite dump owner mask is unavailable"},
    };
    // Each case damages a fresh copy of these inputs, so one damage never leaks into the next
    // case.
    const Layers layers(k43);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeCompositeInputs in = layers.inputs();
        c.damage(in);
        EXPECT_EQ(error_of([&] { tolmo::check_native_composite_inputs(in, c.aspect); }), c.message);
    }
    // error_of gives "no error" when the call returns without throwing; both untouched layer sets
    // pass for their own aspect.
    EXPECT_EQ(error_of([&] { tolmo::check_native_composite_inputs(layers.inputs(), k43); }), "no error");
    EXPECT_EQ(error_of([&] { tolmo::check_native_composite_inputs(wide.inputs(), k169); }), "no error");
}

// The files beside P, in the order they are written, and the report's members in order.
const std::vector<std::string> kFileOrder = {".retail.ppm",
                                             ".background.ppm",
                                             ".wide_hud.ppm",
                                             ".wide_hud.veto.pgm",
                                             "",
                                             ".json",
                                             ".veto.pgm",
                                             ".veto_raw.pgm",
                                             ".md_layer_raw.pgm",
                                             ".md_priority_raw.pgm",
                                             ".semantic_publication.u32le",
                                             ".nonring_writer_pc.u32le",
                                             ".nonring_writer_context.u32le"};

// The report's members in their required order; keys() compares the whole list, so an extra,
// missing or moved member fails.
const std::vector<std::string> kReportKeys = {"schema",
                                              "frame",
                                              "aspect",
                                              "safe_viewport_x",
                                              "safe_viewport_y",
                                              "safe_viewport_width",
                                              "safe_viewport_height",
                                              "background_origin_x",
                                              "background_width",
                                              "widescreen_hud",
                                              "hud_foreground_pixels",
                                              "hud_components",
                                              "hud_left_components",
                                              "hud_center_components",
                                              "hud_right_components",
                                              "hud_moved_pixels",
                                              "hud_restored_underlay_pixels",
                                              "owner_pixels",
                                              "owner_exact_pixels",
                                              "owner_edge_pixels",
                                              "owner_center_missing",
                                              "owner_exact_center_missing",
                                              "owner_edge_center_missing",
                                              "native_coverage_pixels",
                                              "native_foreground_veto_pixels",
                                              "native_veto_semantic_pixels",
                                              "native_veto_nonring_pixels",
                                              "native_veto_menu_panel_pixels",
                                              "native_veto_md_foreground_pixels",
                                              "native_legacy_owner_missing_pixels",
                                              "source_primitives",
                                              "drawable_primitives"};

// Reads the report written beside path as path + ".json".
tolmo_test::JsonValue read_report(const std::string& path) {
    const std::string text = tolmo_test::read_text_file(path + ".json");
    EXPECT_FALSE(text.empty());
    // The report ends with one line feed, which is dropped before parsing even though parse would
    // skip it as whitespace.
    EXPECT_EQ(text.back(), '\n');
    return JsonReader::parse(text.substr(0, text.size() - 1));
}

// A 16:9 frame of 192x108 whose HUD byte asks for the wide layer: every file and the report.
TEST(CompositeDump, FilesAndReportOfAWideFrame) {
    const std::filesystem::path dir = tolmo_test::fresh_output_dir("composite_dump_wide");
    // The wide layers, because a 16:9 frame needs the 428-column background.
    Layers layers(k169);
    // A small HUD element in the left third, a vetoed pixel and some owners.
    for (std::uint32_t y = 10; y < 14; ++y)
        for (std::uint32_t x = 8; x < 12; ++x) layers.veto[y * 320 + x] = 0x81;
    // Bit 1 alone, weighted 120 in the .veto.pgm file.
    layers.veto[100 * 320 + 160] = 0x02;
    // Rows 50 to 59 are owned with values cycling 1, 2, 3: 10 x 320 = 3200 owned pixels.
    for (std::size_t i = 50 * 320; i < 60 * 320; ++i) layers.owner[i] = static_cast<std::uint8_t>(1 + i % 3);
    Native3dNativeFrame n = native_frame(192, 108, {0, 0, 192, 108}, 0);
    // An opaque native row at y 26 gives the composite some native coverage.
    for (std::uint32_t x = 40; x < 150; ++x) set_native(n, x, 26, {90, 90, 90, 255});
    // Copied into the report unchanged.
    n.source_primitives = 12;
    n.drawable_primitives = 9;
    const std::string path = (dir / "composite.ppm").string();
    // 73 is the frame number the report must carry.
    tolmo::write_native_composite_dump(path, n, layers.inputs(), k169, 73);

    // 15 is the header length of "P6\n320 224\n255\n" and of every other header here. 320 x 224 x
    // 3 = 215,040; 428 x 224 x 3 = 287,616 for the background and the wide HUD; 428 x 224 = 95,872
    // for the HUD veto; 320 x 224 = 71,680 for each PGM; 4 x 71,680 = 286,720 for each headerless
    // u32 map. 0 marks the report, whose size is not checked.
    const std::vector<std::size_t> sizes = {15 + 215'040,
                                            15 + 287'616,
                                            15 + 287'616,
                                            15 + 95'872,
                                            15 + 192 * 108 * 3,
                                            0,
                                            15 + 71'680,
                                            15 + 71'680,
                                            15 + 71'680,
                                            15 + 71'680,
                                            286'720,
                                            286'720,
                                            286'720};
    for (std::size_t i = 0; i < kFileOrder.size(); ++i) {
        SCOPED_TRACE(kFileOrder[i]);
        // Checked in write order, so the trace names the first missing file.
        ASSERT_TRUE(std::filesystem::exists(path + kFileOrder[i]));
        if (sizes[i] != 0) {
            EXPECT_EQ(std::filesystem::file_size(path + kFileOrder[i]), sizes[i]);
        }
    }
    // The wide HUD image is as wide as the 16:9 background.
    EXPECT_EQ(tolmo_test::read_text_file(path + ".wide_hud.ppm").substr(0, 15), "P6\n428 224\n255\n");
    const std::string raw = tolmo_test::read_text_file(path + ".veto_raw.pgm");
    // The raw PGM keeps the veto byte as it is, bit 7 included.
    EXPECT_EQ(static_cast<std::uint8_t>(raw[15 + 10 * 320 + 8]), 0x81);
    // The weighted PGM turns 0x02 at retail (160, 100) into 120.
    EXPECT_EQ(static_cast<std::uint8_t>(tolmo_test::read_text_file(path + ".veto.pgm")[15 + 100 * 320 + 160]), 120);
    const std::string words = tolmo_test::read_text_file(path + ".semantic_publication.u32le");
    // The first, second and last pixels; byte b of word i sits at offset 4i + b, least significant
    // first.
    for (const std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{71'679}}) {
        const std::uint32_t w = layers.publication[i];
        for (std::size_t b = 0; b < 4; ++b)
            EXPECT_EQ(static_cast<std::uint8_t>(words[i * 4 + b]), static_cast<std::uint8_t>(w >> (8 * b))) << i;
    }

    // parse throws on any invalid JSON, which fails the test.
    const tolmo_test::JsonValue report = read_report(path);
    EXPECT_EQ(report.keys(), kReportKeys);
    EXPECT_EQ(report["schema"].text, "tolmo.native3d-composite-gate/v1");
    EXPECT_EQ(report["frame"].u(), 73u);
    EXPECT_EQ(report["aspect"].text, "16:9 Hor+");
    EXPECT_EQ(report["safe_viewport_x"].u(), 24u);
    EXPECT_EQ(report["safe_viewport_width"].u(), 144u);
    EXPECT_EQ(report["safe_viewport_height"].u(), 108u);
    // Compared as text because u() rejects a minus sign.
    EXPECT_EQ(report["background_origin_x"].text, "-54");
    EXPECT_EQ(report["background_width"].u(), 428u);
    EXPECT_TRUE(report["widescreen_hud"].boolean);
    EXPECT_GT(report["hud_foreground_pixels"].u(), 0u);
    EXPECT_GT(report["hud_components"].u(), 0u);
    EXPECT_EQ(report["owner_pixels"].u(), 3200u);
    // Recounts owner values 1 and 2 from the map, the values the report counts as exact and edge.
    std::uint64_t exact = 0;
    std::uint64_t edge = 0;
    for (const std::uint8_t o : layers.owner) {
        exact += o == 1 ? 1 : 0;
        edge += o == 2 ? 1 : 0;
    }
    EXPECT_EQ(report["owner_exact_pixels"].u(), exact);
    EXPECT_EQ(report["owner_edge_pixels"].u(), edge);
    EXPECT_EQ(report["source_primitives"].u(), 12u);
    EXPECT_EQ(report["drawable_primitives"].u(), 9u);

    // The counters are those of the two passes over the same inputs.
    const NativeCompositeInputs in = layers.inputs();
    // Rebuilds the composite by the same calls, owner pass first, so the composite file past its
    // 15-byte header and the gate counters can be checked against the report.
    const NativeCompositeGeometry g = tolmo::native_composite_geometry(n, k169);
    const auto layer = tolmo::native_composite_hud_layer(in, k169);
    ASSERT_TRUE(layer.has_value());
    NativeCompositeGate gate;
    tolmo::native_composite_owner_pass(n, g, in.owner_mask, gate);
    // &*layer passes the HUD layer, which the other image tests leave out with nullptr.
    const std::vector<std::uint8_t> image = tolmo::native_composite_image(n, g, &*layer, in, gate);
    EXPECT_EQ(tolmo_test::read_text_file(path).substr(15), std::string(image.begin(), image.end()));
    EXPECT_EQ(report["owner_center_missing"].u(), gate.owner_center_missing);
    EXPECT_EQ(report["native_coverage_pixels"].u(), gate.native_coverage);
    EXPECT_GT(gate.native_coverage, 0u);
    EXPECT_EQ(report["native_foreground_veto_pixels"].u(), gate.foreground_veto);
    EXPECT_GT(gate.foreground_veto, 0u);
    EXPECT_EQ(report["native_legacy_owner_missing_pixels"].u(), gate.legacy_owner_missing);
}

// The HUD layer is built only for 16:9 and only when a veto byte has bit 7.
TEST(CompositeDump, HudLayerOnlyWhenAVetoByteAsksForIt) {
    struct Case {
        const char* name;
        std::uint8_t aspect;
        std::uint8_t veto;
        bool built;
    };
    const Case cases[] = {
        {"16:9 with bit 7", k169, 0x81, true},
        {"16:9 without bit 7", k169, 0x0F, false},
        {"4:3 with bit 7", k43, 0x81, false},
    };
    const std::filesystem::path dir = tolmo_test::fresh_output_dir("composite_dump_hud");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layers layers(c.aspect);
        // Retail pixel (5, 5) carries the only veto byte.
        layers.veto[5 * 320 + 5] = c.veto;
        const Native3dNativeFrame n = native_frame(64, 48, {0, 0, 64, 48}, 0);
        // Names such as "1_129.ppm" keep each case's files apart in the one directory.
        const std::string path = (dir / (std::to_string(c.aspect) + "_" + std::to_string(c.veto) + ".ppm")).string();
        tolmo::write_native_composite_dump(path, n, layers.inputs(), c.aspect, 1);
        EXPECT_EQ(std::filesystem::exists(path + ".wide_hud.ppm"), c.built);
        EXPECT_EQ(std::filesystem::exists(path + ".wide_hud.veto.pgm"), c.built);
        const tolmo_test::JsonValue report = read_report(path);
        EXPECT_EQ(report["widescreen_hud"].boolean, c.built);
        EXPECT_EQ(report["aspect"].text, c.aspect == k169 ? "16:9 Hor+" : "4:3");
        if (!c.built) {
            EXPECT_EQ(report["hud_foreground_pixels"].u(), 0u);
        }
    }
}

// A file that cannot be opened ends the dump with its message; the files before it stay and none
// after it is written.
TEST(CompositeDump, EachOpenFailureHasItsMessageAndKeepsTheFilesBefore) {
    const std::vector<std::string> messages = {
        "Native3D retail PPM open failed",
        "Native3D background PPM open failed",
        "Native3D wide HUD PPM open failed",
        "Native3D wide HUD veto PGM open failed",
        "unable to open Native3D composite PPM output",
        "Native3D composite report write failed",
        "Native3D foreground veto PGM open failed",
        "Native3D compositor raw PGM open failed: .veto_raw.pgm",
        "Native3D compositor raw PGM open failed: .md_layer_raw.pgm",
        "Native3D compositor raw PGM open failed: .md_priority_raw.pgm",
        "Native3D compositor u32 map open failed: .semantic_publication.u32le",
        "Native3D compositor u32 map open failed: .nonring_writer_pc.u32le",
        "Native3D compositor u32 map open failed: .nonring_writer_context.u32le",
    };
    // One message for each file in kFileOrder, in the same order.
    ASSERT_EQ(messages.size(), kFileOrder.size());
    const std::filesystem::path dir = tolmo_test::fresh_output_dir("composite_dump_failures");
    Layers layers(k169);
    // Bit 7 makes the 16:9 dump build the wide HUD, so its two files are part of the sequence.
    layers.veto[0] = 0x80;
    const Native3dNativeFrame n = native_frame(32, 18, {0, 0, 32, 18}, 0);
    for (std::size_t blocked = 0; blocked < kFileOrder.size(); ++blocked) {
        SCOPED_TRACE(messages[blocked]);
        const std::string path = (dir / ("c" + std::to_string(blocked) + ".ppm")).string();
        // A directory at the file's name makes opening it for writing fail.
        std::filesystem::create_directory(path + kFileOrder[blocked]);
        EXPECT_EQ(error_of([&] { tolmo::write_native_composite_dump(path, n, layers.inputs(), k169, 1); }),
                  messages[blocked]);
        for (std::size_t i = 0; i < kFileOrder.size(); ++i) {
            // The blocked name exists as a directory, so it is skipped.
            if (i == blocked) continue;
            // Files before the blocked one exist; none after it were written.
            EXPECT_EQ(std::filesystem::exists(path + kFileOrder[i]), i < blocked) << kFileOrder[i];
        }
    }
}

TEST(CompositeDump, RawMapWriters) {
    const std::filesystem::path dir = tolmo_test::fresh_output_dir("composite_dump_raw_maps");
    const std::string path = (dir / "m").string();
    // Little endian: 0x04030201 becomes bytes 01 02 03 04.
    const std::vector<std::uint32_t> words = {0x04030201u, 0xA0B0C0D0u};
    tolmo::write_composite_map_u32le(path, ".w", words);
    EXPECT_EQ(tolmo_test::read_text_file(path + ".w"), std::string("\x01\x02\x03\x04\xD0\xC0\xB0\xA0", 8));
    // An empty map still creates its file, with zero bytes.
    tolmo::write_composite_map_u32le(path, ".empty", {});
    EXPECT_EQ(std::filesystem::file_size(path + ".empty"), 0u);
    const std::vector<std::uint8_t> bytes(kPixels, 7);
    tolmo::write_composite_map_pgm(path, ".pgm", bytes);
    const std::string pgm = tolmo_test::read_text_file(path + ".pgm");
    // A 15-byte P5 header followed by one byte per retail pixel.
    ASSERT_EQ(pgm.size(), 15u + kPixels);
    EXPECT_EQ(pgm.substr(0, 15), "P5\n320 224\n255\n");

    // A device that takes no bytes fails the stream after writing; an empty map is not checked.
    EXPECT_EQ(error_of([&] { tolmo::write_composite_map_pgm("/dev/full", "", bytes); }),
              "Native3D compositor raw PGM write failed: ");
    EXPECT_EQ(error_of([&] { tolmo::write_composite_map_u32le("/dev/full", "", words); }),
              "Native3D compositor u32 map write failed: ");
    EXPECT_EQ(error_of([&] { tolmo::write_composite_map_u32le("/dev/full", "", {}); }), "no error");
}

// With the retail renderer the snapshot before the composite is refused at the dump frame, so the
// stream stops there and no file is written.
TEST(CompositeDump, StreamStopsAtTheDumpFrameWithoutANativeRenderer) {
    const std::filesystem::path dir = tolmo_test::fresh_output_dir("composite_dump_refused");
    const std::string path = (dir / "c.ppm").string();
    // Runs the fixture build with the retail renderer and asks for a composite dump at frame 2;
    // the four input lines are fed to the program's standard input.
    const ProgramResult r = tolmo_test::run_fixture_build_with_input(
        {"boot-stream", "--rom", tolmo_test::fixture_rom(), "--no-rgb", "--no-audio", "--suppress-visual-ticks",
         "--native3d-resolution", "320x180", "--native3d-dump-frame", "2", "--native3d-dump-composite-ppm", path,
         "--renderer", "retail"},
        "0\n0\n0\n0\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = tolmo_test::split_lines(r.out);
    // Exactly two output lines; the second is the stop record.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    const tolmo_test::JsonValue stop = JsonReader::parse(lines[1]);
    EXPECT_EQ(stop["kind"].text, "stop");
    EXPECT_EQ(stop["frame"].u(), 2u);
    EXPECT_EQ(stop["reason"].text, "Native3D native snapshot requires --renderer native-gpu");
    // The stop comes before anything is written, so the directory stays empty.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

}  // namespace
