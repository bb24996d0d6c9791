#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/native_scene_fixture.hpp"
#include "visibility/world_catalog_caches.hpp"
#include "visibility/world_visibility.hpp"

namespace tolmo {
namespace {

using testing::FixturePolygon;
using testing::NativeSceneBuilder;
using testing::ScenePlacement;
using testing::world_asset;
using testing::world_catalog;
using Batch = Native3dRenderBridge::TransformBatch;
using SourceClass = Native3dRenderBridge::SourceClass;
using Mode = WorldVisibilityMode;

constexpr std::uint32_t kNear = testing::kWorldViewNear;
constexpr std::uint32_t kCulls = testing::kWorldViewCulls;
constexpr std::uint32_t kShared = testing::kWorldViewShared;

// The view of the fixture's view course: view x, y = 2048 times the model's, view depth =
// x + 8192 z + 0x101000, so that single units of x reach exact depths such as 0x0FF00001.
Sh2Matrix3x4 view_matrix(std::int32_t tz = 0x101000) {
    Sh2Matrix3x4 m;
    m.words = {0x10000, 0, 0, 0, 0, 0x10000, 0, 0, 32, 0, 0x40000, tz};
    return m;
}

ScenePlacement track(std::uint64_t batch_id, const Sh2Matrix3x4& m = view_matrix(),
                     SourceClass source = SourceClass::track_world) {
    return ScenePlacement{m, 11, batch_id, std::uint32_t(batch_id), source};
}

// The caches hold one catalog at a time: reset them with the main fixture's, then warm the world's.
void warm_world() {
    const RetailWorldCatalog& other = testing::fixture_catalog();
    decoded_world_commands(other, 0, other.assets[0]);
    prepared_world_command_keys(other, 0, other.assets[0]);
    prepared_world_seam_alias_candidates(other, 0, other.assets[0]);
    warm_world_visibility_caches(world_catalog());
}

std::vector<RetailModelPrimitive> decoded(std::uint32_t root) {
    return decode_retail_model_commands(world_asset(root), nullptr);
}

std::uint64_t supplement_id(std::uint32_t root, std::size_t command) {
    return (std::uint64_t(root) << 8) ^ decoded(root).at(command).offset ^ 0x4452444953540000ull;
}

const Native3dScenePrimitive* find_id(const Native3dSceneFrame& frame, std::uint64_t id) {
    for (const Native3dScenePrimitive& p : frame.primitives)
        if (p.primitive_id == id) return &p;
    return nullptr;
}

// The seam-alias live triangle: the game draws the seam triangle 20, 21, 22 through the second
// vertex 24 that sits at the place of 20.
const FixturePolygon kSeamAlias{{24, 21, 22, 0}, 3, 0x15, 0x1500, 0x01};

struct ViewScene {
    Native3dSceneFrame frame;
    std::vector<Batch> batches;
};

// The game draws the near model's first quad and the seam alias; the near and culls models are
// in the live batches.
ViewScene view_scene() {
    ViewScene s;
    NativeSceneBuilder builder;
    const std::size_t drawn[] = {0};
    builder.add_drawn_polygons(world_asset(kNear), drawn, track(1));
    builder.add_model(kNear, world_asset(kNear).vertices, std::span(&kSeamAlias, 1), track(1));
    s.frame.primitives = builder.primitives;
    s.frame.painter_count = std::uint32_t(builder.primitives.size());
    s.batches = {testing::world_batch(kNear, 0, view_matrix(), 1), testing::world_batch(kCulls, 0, view_matrix(), 2)};
    return s;
}

std::string hex_float(float f) {
    char text[16];
    std::snprintf(text, sizeof text, "%08" PRIx32, std::bit_cast<std::uint32_t>(f));
    return text;
}

void write_stats(std::ostream& out, const WorldVisibilityStats& s) {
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
        << "retail_course_backface_disagreement_primitives " << s.retail_course_backface_disagreement_primitives
        << "\n"
        << "supplemental_models " << s.supplemental_models << "\n"
        << "supplemental_primitives " << s.supplemental_primitives << "\n"
        << "farthest_view_z " << s.farthest_view_z << "\n";
}

void write_primitives(std::ostream& out, const Native3dSceneFrame& frame) {
    out << "painter_count " << frame.painter_count << " supplemental_models " << frame.supplemental_models
        << " supplemental_primitives " << frame.supplemental_primitives << "\n";
    for (const Native3dScenePrimitive& p : frame.primitives) {
        char head[256];
        std::snprintf(head, sizeof head,
                      "id %016" PRIx64 " origin %u painter %u live %d class %u control %02x attribute %04x palette %02x"
                      " supplemental %d thin %d twin %d eligible %d correlated_id %016" PRIx64 " lift %s\n",
                      p.primitive_id, unsigned(p.origin), p.painter_order, int(p.retail_live_painter_order),
                      unsigned(p.source_class), unsigned(p.control), unsigned(p.attribute), unsigned(p.palette),
                      int(p.presentation_supplemental), int(p.retail_catalog_thin_coverage),
                      int(p.presentation_flag), int(p.extended_range_eligible), p.retail_correlated_primitive_id,
                      hex_float(p.coincident_detail_view_lift).c_str());
        out << head;
        for (std::size_t j = 0; j < p.vertex_count && j < 4; ++j) {
            const Native3dSceneVertex& v = p.vertices[j];
            char line[200];
            std::snprintf(line, sizeof line,
                          "  px %d py %d model %d %d %d view %d %d %d scale %d source %08x\n", v.px, v.py, v.x, v.y,
                          v.z, v.view_x, v.view_y, v.view_z, v.projection_scale, v.source_address);
            out << line;
        }
    }
}

TEST(WorldVisibility, ViewCourseMatchesTheReviewedGolden) {
    warm_world();
    std::ostringstream text;
    for (const Mode mode : {Mode::extended, Mode::balanced, Mode::detail, Mode::maximum}) {
        ViewScene s = view_scene();
        const WorldVisibilityStats stats = extend_world_visibility_scene(world_catalog(), mode, s.batches, s.frame, false);
        text << "== mode " << world_visibility_mode_name(mode) << "\n";
        write_stats(text, stats);
        write_primitives(text, s.frame);
    }
    const std::filesystem::path out_dir = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "visibility";
    std::filesystem::create_directories(out_dir);
    std::ofstream(out_dir / "world_visibility.txt", std::ios::binary) << text.str();

    std::ifstream golden(TOLMO_SOURCE_DIR "/tests/visibility/golden/world_visibility.txt", std::ios::binary);
    ASSERT_TRUE(golden.good()) << "golden file missing";
    const std::string expected(std::istreambuf_iterator<char>(golden), {});
    EXPECT_TRUE(expected == text.str()) << "differs from the golden; see " << (out_dir / "world_visibility.txt");
}

}  // namespace
}  // namespace tolmo
