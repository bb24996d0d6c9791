// The stream's composite dump through the OpenGL backend, at the fixture race's first 3D frame
// (tests/fixtures/cartridge/README.md, frame timeline: 73). The snapshot dump of the same frame is
// written beside it, so the composite and its counts are recomputed here from the written files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/json_reader.hpp"
#include "app/program_runner.hpp"
#include "native3d/gl/png_file.hpp"

namespace {

using tolmo_test::JsonReader;
using tolmo_test::JsonValue;
using tolmo_test::ProgramResult;

constexpr int kSceneFrame = 73;

// A binary PPM or PGM: its size and the bytes after the header.
struct Netpbm {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> data;
};

Netpbm read_netpbm(const std::string& path, const char* magic, std::uint32_t channels) {
    const std::string bytes = tolmo_test::read_text_file(path);
    Netpbm image;
    std::size_t at = 0;
    // Each field ends at the next space or newline, and `at` moves past exactly one separator. For
    // example, "P6\n320 180\n255\n" yields P6, 320, 180 and 255 and leaves `at` at byte 15, where
    // the pixel data begins.
    const auto field = [&] {
        const std::size_t end = bytes.find_first_of(" \n", at);
        const std::string text = bytes.substr(at, end - at);
        at = end + 1;
        return text;
    };
    // Header mismatches are reported through EXPECT and the image is still returned, so the
    // caller's later size checks also run and show what differs.
    EXPECT_EQ(field(), magic) << path;
    // std::stoul throws on a non-numeric field, and GoogleTest reports the uncaught exception as a
    // failure of the test.
    image.width = static_cast<std::uint32_t>(std::stoul(field()));
    image.height = static_cast<std::uint32_t>(std::stoul(field()));
    EXPECT_EQ(field(), "255") << path;
    image.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    EXPECT_EQ(image.data.size(), std::size_t{image.width} * image.height * channels) << path;
    return image;
}

// Parses everything but the file's final byte. An empty file makes text.size() - 1 wrap to the
// maximum, substr then returns the empty text, and the failure shows through the EXPECT above
// instead of a throw.
JsonValue read_report(const std::string& path) {
    const std::string text = tolmo_test::read_text_file(path);
    EXPECT_FALSE(text.empty()) << path;
    return JsonReader::parse(text.substr(0, text.size() - 1));
}

// The composite pass recomputed from the written layers: each native pixel in the viewport maps into
// the safe area, takes a foreground pixel where a veto byte is set and otherwise the native colour
// over the background.
struct Recomputed {
    // Interleaved RGB at the native size. It stays zero (black) wherever the loop does not reach,
    // that is, outside the viewport.
    std::vector<std::uint8_t> image;
    // Pixels with nonzero native alpha that no veto byte claimed.
    std::uint64_t coverage = 0;
    // Pixels where a nonzero veto byte put the foreground pixel (retail or HUD) in place of
    // everything else.
    std::uint64_t veto = 0;
    // Counts of bits 0 to 3 over those veto bytes. A byte with several bits set counts once in
    // each.
    std::array<std::uint64_t, 4> veto_bits{};
};

// hud_rgb and hud_veto are both set or both null. Only hud_rgb is tested, and hud_veto is then
// read at the same index. Each pixel's priority is: a nonzero veto byte, then nonzero native
// alpha, then the background.
Recomputed recompute(const JsonValue& snapshot, const JsonValue& gate, const Netpbm& native_rgb,
                     const Netpbm& native_alpha, const Netpbm& retail, const Netpbm& background, const Netpbm& veto_map,
                     const Netpbm* hud_rgb, const Netpbm* hud_veto) {
    const std::int64_t w = native_rgb.width;
    const std::int64_t h = native_rgb.height;
    const std::int64_t vx = static_cast<std::int64_t>(snapshot["viewport_x"].u());
    const std::int64_t vy = static_cast<std::int64_t>(snapshot["viewport_y"].u());
    const std::int64_t vw = static_cast<std::int64_t>(snapshot["viewport_width"].u());
    const std::int64_t vh = static_cast<std::int64_t>(snapshot["viewport_height"].u());
    const std::int64_t sx = static_cast<std::int64_t>(gate["safe_viewport_x"].u());
    const std::int64_t sy = static_cast<std::int64_t>(gate["safe_viewport_y"].u());
    const std::int64_t sw = static_cast<std::int64_t>(gate["safe_viewport_width"].u());
    const std::int64_t sh = static_cast<std::int64_t>(gate["safe_viewport_height"].u());
    // The background's first retail column arrives as text because it can be negative; the test
    // below expects "-54".
    const std::int64_t origin = std::stoll(gate["background_origin_x"].text);
    const std::int64_t bw = background.width;
    Recomputed r;
    r.image.assign(static_cast<std::size_t>(w * h * 3), 0);
    // Only the viewport clipped to the native image is visited; for example, vy + vh beyond h
    // stops at h.
    for (std::int64_t y = vy; y < std::min(h, vy + vh); ++y) {
        for (std::int64_t x = vx; x < std::min(w, vx + vw); ++x) {
            // Maps a native pixel into 320×224 retail coordinates through the safe 4:3 rectangle.
            // With sx = 40 and sw = 240, x = 40 gives rx = 0, x = 279 gives 318, and x = 20 gives
            // -26, since division truncates toward zero. Values below 0 or from 320 up lie beside
            // the retail picture.
            const std::int64_t rx = (x - sx) * 320 / sw;
            const std::int64_t ry = (y - sy) * 224 / sh;
            const bool retail_area = rx >= 0 && rx < 320 && ry >= 0 && ry < 224;
            // Clamps the retail column into the background's span origin..origin+bw-1 (-54..373
            // for the expected 428-wide strip at -54) and makes it 0-based. Rows clamp to 0..223,
            // so pixels beyond the strip repeat its edge.
            const std::int64_t column = std::clamp(rx, origin, origin + bw - 1) - origin;
            const std::int64_t row = std::clamp<std::int64_t>(ry, 0, 223);
            const std::uint8_t* under = background.data.data() + (row * bw + column) * 3;
            std::uint8_t* out = r.image.data() + (y * w + x) * 3;
            std::uint8_t v = 0;
            const std::uint8_t* over = nullptr;
            // When present, the HUD layer takes priority over the retail picture across its whole
            // span, which starts at retail column -54 like the background. The + 54 in the index
            // makes rx = -54 HUD column 0.
            if (hud_rgb != nullptr && rx >= -54 && rx < -54 + std::int64_t{hud_rgb->width} && ry >= 0 && ry < 224) {
                const std::int64_t i = ry * hud_rgb->width + rx + 54;
                v = hud_veto->data[static_cast<std::size_t>(i)];
                over = hud_rgb->data.data() + i * 3;
            } else if (retail_area) {
                v = veto_map.data[static_cast<std::size_t>(ry * 320 + rx)];
                over = retail.data.data() + (ry * 320 + rx) * 3;
            }
            // A nonzero veto byte takes the foreground pixel whatever the native alpha is. Outside
            // both layers v stays 0, so `over` is not read while null.
            if (v != 0) {
                ++r.veto;
                for (std::size_t bit = 0; bit < 4; ++bit) r.veto_bits[bit] += (v >> bit) & 1u;
                std::copy_n(over, 3, out);
                continue;
            }
            const std::uint32_t a = native_alpha.data[static_cast<std::size_t>(y * w + x)];
            // Zero native alpha shows the background unchanged and counts toward neither total.
            if (a == 0) {
                std::copy_n(under, 3, out);
                continue;
            }
            ++r.coverage;
            const std::uint8_t* n = native_rgb.data.data() + (y * w + x) * 3;
            // The native colour is added onto the background scaled by 255 - a, with rounding,
            // then clamped. For a = 128, background 200 and native 90: (200*127+127)/255 = 100, so
            // the result is 190. With a = 255 the background term is 0 and the native colour
            // stands alone.
            for (std::size_t c = 0; c < 3; ++c)
                out[c] =
                    static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (under[c] * (255 - a) + 127) / 255 + n[c]));
        }
    }
    return r;
}

TEST(CompositeDump, CompositeOfTheFirstSceneFrame) {
    const std::filesystem::path dir = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "app" / "native_composite_dump";
    // Removes the previous run's files so the existence checks below see only this run's dump.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "composite_0073.ppm").string();
    const std::string snapshot_path = (dir / "native_0073.ppm").string();
    ASSERT_EQ(::setenv("TOLMO_HEADLESS_CAPTURE", "1", 1), 0);
    const ProgramResult r = tolmo_test::run_fixture_build_with_input({"boot-stream",
                                                                      "--rom",
                                                                      tolmo_test::fixture_rom(),
                                                                      "--renderer",
                                                                      "native-gpu",
                                                                      "--native3d-backend",
                                                                      "opengl",
                                                                      "--native3d-resolution",
                                                                      "320x180",
                                                                      "--native3d-aspect",
                                                                      "16:9",
                                                                      "--native3d-dump-frame",
                                                                      std::to_string(kSceneFrame),
                                                                      "--native3d-dump-ppm",
                                                                      snapshot_path,
                                                                      "--native3d-dump-composite-ppm",
                                                                      path,
                                                                      "--no-rgb",
                                                                      "--no-audio",
                                                                      "--suppress-visual-ticks"},
                                                                     tolmo_test::zero_masks(kSceneFrame + 1));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(tolmo_test::split_lines(r.out).size(), 1u) << "the header alone, no stop line: " << r.out;

    // Every file of the dump.
    for (const char* suffix : {".retail.ppm", ".background.ppm", "", ".json", ".veto.pgm", ".veto_raw.pgm",
                               ".md_layer_raw.pgm", ".md_priority_raw.pgm"}) {
        EXPECT_TRUE(std::filesystem::exists(path + suffix)) << suffix;
    }
    for (const char* suffix :
         {".semantic_publication.u32le", ".nonring_writer_pc.u32le", ".nonring_writer_context.u32le"}) {
        ASSERT_TRUE(std::filesystem::exists(path + suffix)) << suffix;
        // Each of these files holds 286,720 bytes, which is 320 × 224 four-byte values.
        EXPECT_EQ(std::filesystem::file_size(path + suffix), 286'720u) << suffix;
    }
    const JsonValue gate = read_report(path + ".json");
    const JsonValue snapshot = read_report(snapshot_path + ".json");
    EXPECT_EQ(gate["schema"].text, "tolmo.native3d-composite-gate/v1");
    EXPECT_EQ(gate["frame"].u(), 73u);
    EXPECT_EQ(gate["aspect"].text, "16:9 Hor+");
    EXPECT_EQ(gate["background_width"].u(), 428u);
    EXPECT_EQ(gate["background_origin_x"].text, "-54");
    EXPECT_EQ(gate["source_primitives"].u(), snapshot["source_primitives"].u());
    EXPECT_EQ(gate["drawable_primitives"].u(), snapshot["drawable_primitives"].u());
    // The largest 4:3 rectangle in the snapshot's viewport.
    const std::uint64_t vh = snapshot["viewport_height"].u();
    // For example, a 180-pixel-high viewport gives 240. The safe rectangle is centred, so with
    // viewport x 0 and width 320 its x is 40.
    const std::uint64_t w43 = vh * 4 / 3;
    ASSERT_LE(w43, snapshot["viewport_width"].u());
    EXPECT_EQ(gate["safe_viewport_width"].u(), w43);
    EXPECT_EQ(gate["safe_viewport_height"].u(), vh);
    EXPECT_EQ(gate["safe_viewport_x"].u(), snapshot["viewport_x"].u() + (snapshot["viewport_width"].u() - w43) / 2);

    const Netpbm retail = read_netpbm(path + ".retail.ppm", "P6", 3);
    EXPECT_EQ(retail.width, 320u);
    const Netpbm background = read_netpbm(path + ".background.ppm", "P6", 3);
    EXPECT_EQ(background.width, 428u);
    EXPECT_EQ(background.height, 224u);
    const Netpbm composite = read_netpbm(path, "P6", 3);
    EXPECT_EQ(composite.width, 320u);
    EXPECT_EQ(composite.height, 180u);
    const Netpbm veto_raw = read_netpbm(path + ".veto_raw.pgm", "P5", 1);
    const Netpbm veto = read_netpbm(path + ".veto.pgm", "P5", 1);
    for (const char* suffix : {".md_layer_raw.pgm", ".md_priority_raw.pgm"}) {
        const Netpbm map = read_netpbm(path + suffix, "P5", 1);
        EXPECT_EQ(map.width, 320u);
        EXPECT_EQ(map.height, 224u);
    }
    // Checks the weighting that turns each raw veto byte into the written veto map: bit 0 adds 80,
    // bit 1 adds 120, bit 2 adds 40 and bit 3 adds 55, clamped to 255. A raw byte of 3 becomes
    // 200, and 15 becomes 255 (sum 295). Bits above 3, such as 0x80, add nothing.
    for (std::size_t i = 0; i < veto_raw.data.size(); ++i) {
        const std::uint8_t v = veto_raw.data[i];
        const unsigned weight = 80u * (v & 1u) + 120u * ((v >> 1) & 1u) + 40u * ((v >> 2) & 1u) + 55u * ((v >> 3) & 1u);
        ASSERT_EQ(veto.data[i], std::min(255u, weight)) << i;
    }

    // The HUD layer is there exactly when a veto byte asks for it (16:9).
    const bool hud_asked =
        std::any_of(veto_raw.data.begin(), veto_raw.data.end(), [](std::uint8_t v) { return v & 0x80; });
    // Bit 7 of any raw veto byte asks for the HUD. The gate's flag and the existence of both HUD
    // files must agree with it.
    EXPECT_EQ(gate["widescreen_hud"].boolean, hud_asked);
    EXPECT_EQ(std::filesystem::exists(path + ".wide_hud.ppm"), hud_asked);
    EXPECT_EQ(std::filesystem::exists(path + ".wide_hud.veto.pgm"), hud_asked);
    // These stay empty when no HUD is asked for; recompute then receives null pointers and does
    // not touch them.
    Netpbm hud_rgb;
    Netpbm hud_veto;
    if (hud_asked) {
        hud_rgb = read_netpbm(path + ".wide_hud.ppm", "P6", 3);
        hud_veto = read_netpbm(path + ".wide_hud.veto.pgm", "P5", 1);
        EXPECT_EQ(hud_rgb.width, 428u);
    }

    // The composite and the composite pass's counts from the files.
    const Netpbm native_rgb = read_netpbm(snapshot_path, "P6", 3);
    const Netpbm native_alpha = read_netpbm(snapshot_path + ".alpha.pgm", "P5", 1);
    // veto_raw is passed rather than the weighted veto, because recompute tests bytes for nonzero
    // and counts their bits 0 to 3.
    const Recomputed want = recompute(snapshot, gate, native_rgb, native_alpha, retail, background, veto_raw,
                                      hud_asked ? &hud_rgb : nullptr, hud_asked ? &hud_veto : nullptr);
    // The written composite must match the recomputed one byte for byte, including the black area
    // outside the viewport.
    EXPECT_TRUE(want.image == composite.data) << "the written composite differs from the recomputed one";
    EXPECT_EQ(gate["native_coverage_pixels"].u(), want.coverage);
    EXPECT_GT(want.coverage, 0u) << "the scene shows in the composite";
    EXPECT_EQ(gate["native_foreground_veto_pixels"].u(), want.veto);
    // veto_bits index i is bit i of the raw veto byte, matched to the gate's four per-reason
    // counts in bit order.
    EXPECT_EQ(gate["native_veto_semantic_pixels"].u(), want.veto_bits[0]);
    EXPECT_EQ(gate["native_veto_nonring_pixels"].u(), want.veto_bits[1]);
    EXPECT_EQ(gate["native_veto_menu_panel_pixels"].u(), want.veto_bits[2]);
    EXPECT_EQ(gate["native_veto_md_foreground_pixels"].u(), want.veto_bits[3]);
    // Pixels missing a legacy owner can only be among the covered native pixels.
    EXPECT_LE(gate["native_legacy_owner_missing_pixels"].u(), want.coverage);
    // The owner mask is not written; its counts hold together.
    EXPECT_GT(gate["owner_pixels"].u(), 0u) << "the scene owns retail pixels";
    // These checks treat exact and edge pixels as non-overlapping subsets of owner pixels, and
    // keep each centre-missing count within the set it belongs to.
    EXPECT_LE(gate["owner_exact_pixels"].u() + gate["owner_edge_pixels"].u(), gate["owner_pixels"].u());
    EXPECT_LE(gate["owner_exact_center_missing"].u(), gate["owner_exact_pixels"].u());
    EXPECT_LE(gate["owner_edge_center_missing"].u(), gate["owner_edge_pixels"].u());
    EXPECT_LE(gate["owner_exact_center_missing"].u() + gate["owner_edge_center_missing"].u(),
              gate["owner_center_missing"].u());
    EXPECT_LE(gate["owner_center_missing"].u(), gate["owner_pixels"].u());

    // The composite for a reviewer.
    std::vector<std::uint8_t> rgba;
    // Widens RGB to RGBA with opaque alpha for the PNG writer, reserving 4 bytes for every 3.
    rgba.reserve(composite.data.size() / 3 * 4);
    for (std::size_t i = 0; i < composite.data.size(); i += 3) {
        rgba.insert(rgba.end(), {composite.data[i], composite.data[i + 1], composite.data[i + 2], 255});
    }
    tolmo::gltest::write_png_rgba_top_down(dir / "composite_0073.png", composite.width, composite.height, rgba);
    EXPECT_TRUE(std::filesystem::exists(dir / "composite_0073.png"));
}

}  // namespace
