// The fixture cartridge's race scene end to end: with no input the title attract runs the race as its
// demo, and the race's command 02 drives the 3D pipeline the bus recognises. The frame step captures
// ring records with their builder words, projected model vertices, transform batches, ring raster
// writes and fills; the rebuilt scene is presentable and retained; the opponent capture links the
// car's versions and parts. The scene's software render is left in test-output/scene.
#include "scene/native_retail_scene.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/rom_image.hpp"
#include "retail/retail_car_renderer.hpp"
#include "retail/retail_material.hpp"
#include "bridge/native3d_scene_reconstruction.hpp"
#include "visibility/opponent_detail.hpp"
#include "support/error_text.hpp"
#include "support/png_writer.hpp"
#include "support/scene_frame_checks.hpp"
#include "support/fixture_cartridge.hpp"

namespace tolmo {
namespace {

using Bridge = Native3dRenderBridge;
using SourceClass = Bridge::SourceClass;

// The scene: the first race frame, what the cartridge holds for it (README: frame timeline and the
// race's 3D frame).
constexpr int kSceneFrame = 73;
constexpr std::uint32_t kRace = 0x889540;
constexpr std::uint32_t kVersion0 = 0x06030000;
constexpr std::uint32_t kVersion1 = 0x06030072;
constexpr std::uint32_t kVersion2 = 0x060300C0;
constexpr std::uint32_t kPart = 0x060300EA;
constexpr std::uint32_t kRing = 0x06038000;
constexpr std::array<std::uint32_t, 3> kBuilders = {0x0600A980, 0x0600A9A0, 0x0600A9C0};
constexpr std::size_t kPixels = 320 * 224;

using tolmo::testing::fixture_cartridge;

std::unique_ptr<NativeRetailSceneRuntime> make_runtime(Native3dRendererMode mode, bool observe,
                                                       OpponentDetailLevel detail = OpponentDetailLevel::off) {
    auto runtime = std::make_unique<NativeRetailSceneRuntime>(fixture_cartridge(), 50'000'000, observe, mode,
                                                              Native3dBackendPreference::reference,
                                                              WorldVisibilityMode::original, true);
    runtime->opponent_detail_level = detail;
    return runtime;
}

// Steps with no input up to and including the scene's frame; every frame before it captures no ring
// record.
void run_to_scene(NativeRetailSceneRuntime& runtime) {
    for (int frame = 0; frame < kSceneFrame; ++frame) {
        runtime.step(0, false, false);
        ASSERT_TRUE(runtime.bridge.ring_records.empty()) << "frame " << frame;
    }
    EXPECT_EQ(runtime.handler_pc(), kRace);
    runtime.step(0, false, false);
    ASSERT_EQ(runtime.bridge.ring_records.size(), 3u);
}

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// The capture lists that every configuration keeps, compared field by field.
void expect_same_capture(const Bridge& a, const Bridge& b) {
    ASSERT_EQ(a.ring_records.size(), b.ring_records.size());
    for (std::size_t k = 0; k < a.ring_records.size(); ++k) {
        EXPECT_EQ(a.ring_records[k].address, b.ring_records[k].address);
        EXPECT_EQ(a.ring_records[k].builder_source, b.ring_records[k].builder_source);
        EXPECT_EQ(a.ring_records[k].builder_words, b.ring_records[k].builder_words);
        EXPECT_EQ(a.ring_records[k].ring_record, b.ring_records[k].ring_record);
        EXPECT_EQ(a.ring_records[k].producer_bank, b.ring_records[k].producer_bank);
    }
    ASSERT_EQ(a.preprojection_vertices.size(), b.preprojection_vertices.size());
    for (std::size_t i = 0; i < a.preprojection_vertices.size(); ++i) {
        const auto& v = a.preprojection_vertices[i];
        const auto& w = b.preprojection_vertices[i];
        EXPECT_EQ(v.source_address, w.source_address);
        EXPECT_EQ(v.projected_vertex_address, w.projected_vertex_address);
        EXPECT_EQ(v.source, w.source);
        EXPECT_EQ(v.screen_x, w.screen_x);
        EXPECT_EQ(v.screen_y, w.screen_y);
        EXPECT_EQ(v.batch_id, w.batch_id);
    }
    ASSERT_EQ(a.batches.size(), b.batches.size());
    for (std::size_t i = 0; i < a.batches.size(); ++i) EXPECT_EQ(a.batches[i].stable_id, b.batches[i].stable_id);
    ASSERT_EQ(a.framebuffer_fills.size(), b.framebuffer_fills.size());
    for (std::size_t i = 0; i < a.framebuffer_fills.size(); ++i) {
        EXPECT_EQ(a.framebuffer_fills[i].address, b.framebuffer_fills[i].address);
        EXPECT_EQ(a.framebuffer_fills[i].value, b.framebuffer_fills[i].value);
    }
}

// The attract demo reaches the race with no input, and the race's first frame captures what the
// game's pipeline did: three ring records with builder words, twelve vertices projected exactly as
// the game's arithmetic projects them, two opponent batches and a two-row fill; the slave drew every
// ring record's spans into the framebuffer being drawn.
TEST(ObservationHooks, FixtureSceneCapturesTheRaceFramesPipeline) {
    const auto runtime = make_runtime(Native3dRendererMode::native_gpu, false);
    ASSERT_NO_FATAL_FAILURE(run_to_scene(*runtime));
    EXPECT_TRUE(runtime->rom_data.is_race_scene_handler(kRace));
    const Bridge& bridge = runtime->bridge;

    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const Bridge::ProjectedRingRecord& ring = bridge.ring_records[k];
        EXPECT_EQ(ring.address, kRing + 64 * k);
        EXPECT_EQ(ring.builder_source, kBuilders[k]);
        ASSERT_TRUE(ring.has_builder_words);
        EXPECT_EQ(be16(ring.ring_record, 28), 4);                           // published: the kind word
        EXPECT_EQ(be16(ring.builder_words, 2) >> 8, ring.ring_record[30]);  // one palette in both
    }

    ASSERT_EQ(bridge.batches.size(), 2u);
    const std::array<std::uint32_t, 2> roots = {kVersion1, kVersion2};
    const std::array<std::uint32_t, 2> counts = {8, 4};
    for (std::size_t b = 0; b < 2; ++b) {
        SCOPED_TRACE(b);
        const Bridge::TransformBatch& batch = bridge.batches[b];
        EXPECT_EQ(batch.source_class, SourceClass::opponent_vehicle);
        EXPECT_EQ(batch.command02_opponent, 1);
        EXPECT_EQ(batch.command02_opponent_index, b);
        EXPECT_EQ(batch.command02_opponent_component, 0);
        EXPECT_EQ(batch.command02_model_root, roots[b]);
        EXPECT_EQ(batch.source_begin, roots[b] + 4);
        EXPECT_EQ(batch.vertex_count, counts[b]);
        EXPECT_EQ(batch.loader_shift_valid, 1);
        EXPECT_EQ(batch.loader_shift, 6);
    }

    // Each vertex carries the result the game's own transform and projection give for it.
    ASSERT_EQ(bridge.preprojection_vertices.size(), 12u);
    const RetailWorldProjectionPolicy policy = retail_world_projection_policy();
    for (const Bridge::PreprojectionVertex& v : bridge.preprojection_vertices) {
        SCOPED_TRACE(v.source_address);
        ASSERT_TRUE(v.has_projected_result);
        Sh2Matrix3x4 m;
        for (std::size_t w = 0; w < 12; ++w) m.words[w] = v.matrix[w];
        Sh2ViewVertex view = sh2_transform_model_vertex(m, RetailModelVertex{v.x, v.y, v.z}, 6);
        view.scale = sh2_perspective_scale(view.depth, policy.perspective_numerator);
        EXPECT_EQ(v.view_x, view.x);
        EXPECT_EQ(v.view_y, view.y);
        EXPECT_EQ(v.view_z, view.depth);
        EXPECT_EQ(v.projection_scale, view.scale);
        const std::uint64_t packed = sh2_project_vertex(view, RetailProjection{0, 0, 0, false, false});
        EXPECT_EQ(v.screen_x, static_cast<std::int16_t>(packed & 0xFFFF));
        EXPECT_EQ(v.screen_y, static_cast<std::int16_t>((packed >> 16) & 0xFFFF));
    }

    // The ground band: rows 200 and 201 of colour 5, stored outside any ring record.
    ASSERT_EQ(bridge.framebuffer_fills.size(), 640u);
    for (std::size_t i = 0; i < bridge.framebuffer_fills.size(); ++i) {
        EXPECT_EQ(bridge.framebuffer_fills[i].address, 0x04000200u + 320 * 200 + i);
        EXPECT_EQ(bridge.framebuffer_fills[i].value, 5);
    }

    // The slave's rasterizer covered exactly each record's spans in the framebuffer being drawn.
    for (const Bridge::ProjectedRingRecord& ring : bridge.ring_records) {
        const RetailDisplayPrimitive display = decode_native3d_ring_record(ring, ring.publication_index);
        ASSERT_TRUE(display.drawable);
        const std::size_t bank = std::size_t{ring.producer_bank} * 0x20000;
        for (const PackedSpan& span : build_raster_spans(display)) {
            for (int x = span.left - 1; x <= span.right + 1; ++x) {
                const std::uint8_t pixel = runtime->state.framebuffers[bank + 0x200 + 320 * span.y + x];
                if (x < span.left || x > span.right) {
                    EXPECT_NE(pixel, span.palette) << x << "," << span.y;
                } else {
                    EXPECT_EQ(pixel, span.palette) << x << "," << span.y;
                }
            }
        }
    }
}

// The rebuilt scene keeps the counter invariants, every ring record rebuilds into a fully correlated,
// presentable opponent primitive, and the ownership stage retains the scene for the race. The
// scene's software render is written for a reviewer.
TEST(ObservationHooks, FixtureSceneRebuildsRetainsAndRenders) {
    const auto runtime = make_runtime(Native3dRendererMode::native_gpu, false);
    ASSERT_NO_FATAL_FAILURE(run_to_scene(*runtime));
    const Bridge& bridge = runtime->bridge;
    const Native3dSceneFrame scene =
        build_native3d_scene_frame(bridge.ring_records, bridge.preprojection_vertices, bridge.batches, true);
    testing::expect_scene_frame_invariants(scene, bridge.ring_records);
    EXPECT_EQ(scene.quads, 3u);
    EXPECT_EQ(scene.correlated_3d, 3u);
    EXPECT_EQ(scene.opponent_vehicle, 3u);
    EXPECT_EQ(scene.ambiguous, 0u);
    for (const Native3dScenePrimitive& p : scene.primitives) {
        EXPECT_TRUE(p.fully_correlated_3d);
        EXPECT_TRUE(native3d_presentable_primitive(p));
    }

    const Native3dFramebufferOwnership& ownership = runtime->ownership;
    EXPECT_TRUE(ownership.native_scene_retained);
    EXPECT_EQ(ownership.retained_scene_handler, kRace);
    EXPECT_EQ(ownership.retained_scene.primitives.size(), 3u);
    ASSERT_EQ(ownership.semantic_owner_map.size(), kPixels);
    // The car's body at its centre is owned natively.
    EXPECT_GE(ownership.semantic_owner_map[115 * 320 + 130], 2);

    // The next race frame draws the same scene and keeps it.
    const std::uint64_t generation = ownership.scene_generation;
    runtime->step(0, false, false);
    EXPECT_EQ(runtime->bridge.ring_records.size(), 3u);
    EXPECT_EQ(ownership.scene_generation, generation);

    ASSERT_NE(runtime->gpu(), nullptr);
    const Native3dGpuFrame frame = runtime->gpu()->render_scene(scene.primitives);
    EXPECT_EQ(frame.drawable_primitives, 3u);
    EXPECT_EQ(frame.projection_mismatches, 0u);
    std::vector<std::uint8_t> rgb(kPixels * 3, 0);
    for (std::size_t i = 0; i < kPixels; ++i) {
        if (frame.coverage[i] == 0) continue;
        const std::uint16_t colour = runtime->state.mars_cram[frame.palette_indices[i]];
        rgb[3 * i] = static_cast<std::uint8_t>((colour & 0x1F) << 3);
        rgb[3 * i + 1] = static_cast<std::uint8_t>(((colour >> 5) & 0x1F) << 3);
        rgb[3 * i + 2] = static_cast<std::uint8_t>(((colour >> 10) & 0x1F) << 3);
    }
    const std::filesystem::path dir = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "scene";
    std::filesystem::create_directories(dir);
    testing::write_png_rgb((dir / "fixture_scene.png").string(), 320, 224, rgb);
}

// With the retail renderer and `observe` the bridge fills the same lists as the native-gpu step, and
// its statistics and raster logs count the frame's pipeline.
TEST(ObservationHooks, FixtureSceneRetailObserveFillsTheSameListsAndStatistics) {
    const auto native = make_runtime(Native3dRendererMode::native_gpu, false);
    ASSERT_NO_FATAL_FAILURE(run_to_scene(*native));
    const auto retail = make_runtime(Native3dRendererMode::retail, true);
    ASSERT_NO_FATAL_FAILURE(run_to_scene(*retail));
    expect_same_capture(native->bridge, retail->bridge);

    const Bridge& b = retail->bridge;
    EXPECT_EQ(b.records, 3u);
    EXPECT_EQ(b.first_address, kRing);
    EXPECT_EQ(b.last_address, kRing + 128);
    EXPECT_EQ(b.builder_inputs.size(), 3u);
    EXPECT_EQ(b.pre_vertices, 12u);
    EXPECT_EQ(b.pre_with_result, 12u);
    EXPECT_EQ(b.loader_shift6, 12u);
    EXPECT_EQ(b.transform_batches, 2u);
    EXPECT_EQ(b.opponent_vehicle_batches, 2u);
    EXPECT_EQ(b.non_ring_framebuffer_writes, 640u);
    EXPECT_EQ(b.non_ring_writes.size(), 640u);
    // Ring raster writes: every pixel of the three rectangles, each linked to its record.
    EXPECT_EQ(b.raster_writes, 72u * 28 + 58u * 7 + 49u * 19);
    EXPECT_EQ(b.raster_unmatched, 0u);
    std::array<std::uint32_t, 3> per_record{};
    for (const Bridge::RasterWrite& w : b.ring_raster_writes) {
        ASSERT_GE(w.ring_index, 0);
        ASSERT_LT(w.ring_index, 3);
        EXPECT_EQ(w.record, b.ring_records[static_cast<std::size_t>(w.ring_index)].address);
        ++per_record[static_cast<std::size_t>(w.ring_index)];
    }
    EXPECT_EQ(per_record, (std::array<std::uint32_t, 3>{72 * 28, 58 * 7, 49 * 19}));
    // Without `observe` the native-gpu step keeps no statistics and no raster logs.
    EXPECT_EQ(native->bridge.records, 0u);
    EXPECT_TRUE(native->bridge.ring_raster_writes.empty());
}

// The race frame's capture from batches: each car is drawn from its record, so the opponent record
// hook records the body under version 0, and the batches of versions 1 and 2 link the chain
// 2 -> 1 -> 0 and attach the two parts to version 0. With detail Off the opponent paths record
// nothing.
TEST(OpponentCapture, FixtureSceneLinksTheCarsVersionsAndParts) {
    const auto runtime = make_runtime(Native3dRendererMode::native_gpu, false, OpponentDetailLevel::medium);
    ASSERT_NO_FATAL_FAILURE(run_to_scene(*runtime));

    const std::array<std::uint32_t, 3>* versions = runtime->opponent_versions(kVersion1);
    ASSERT_NE(versions, nullptr);
    EXPECT_EQ(*versions, (std::array<std::uint32_t, 3>{kVersion0, kVersion1, kVersion2}));
    const NativeRetailSceneRuntime::AssembledOpponentBody* body = runtime->assembled_opponent_body(kVersion0);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->header, 12);

    auto snapshot = [&](std::uint32_t root) -> const Bridge::DynamicModelSnapshot* {
        for (const auto& s : runtime->bridge.dynamic_models)
            if (s.model_root == root) return &s;
        return nullptr;
    };
    const auto* v0 = snapshot(kVersion0);
    const auto* v1 = snapshot(kVersion1);
    const auto* v2 = snapshot(kVersion2);
    const auto* part = snapshot(kPart);
    ASSERT_TRUE(v0 != nullptr && v1 != nullptr && v2 != nullptr && part != nullptr);
    EXPECT_EQ(v2->detail_model_root, kVersion1);
    EXPECT_EQ(v1->detail_model_root, kVersion0);
    EXPECT_EQ(v0->detail_model_root, 0u);
    EXPECT_EQ(v0->vertex_count, 12);
    EXPECT_EQ(v0->primitives.size(), 3u);
    ASSERT_EQ(v0->parts.size(), 2u);
    EXPECT_EQ(v0->parts[0].model_address, kPart);
    EXPECT_EQ(v0->parts[0].offset_x, -48 * 256);
    EXPECT_EQ(v0->parts[0].offset_y, -4 * 256);
    EXPECT_EQ(v0->parts[0].offset_z, 6 * 256);
    EXPECT_EQ(v0->parts[1].model_address, kPart);
    EXPECT_EQ(v0->parts[1].offset_x, 48 * 256);
    EXPECT_EQ(part->primitives.size(), 1u);

    const auto off = make_runtime(Native3dRendererMode::native_gpu, false, OpponentDetailLevel::off);
    ASSERT_NO_FATAL_FAILURE(run_to_scene(*off));
    EXPECT_TRUE(off->bridge.dynamic_models.empty());
    EXPECT_EQ(off->assembled_opponent_body(kVersion0), nullptr);
}

// The race frame's cars at detail Medium: both are bodies of opponent records drawn with their SDRAM
// models, so the detail pass takes both. The car of version 1 (chain 1 -> 0, version 0 with parts)
// gets no step and its two drawn polygons are present; the car of version 2 (chain 2 -> 1 -> 0) at
// depth 12000 gets one step and is promoted to version 1: its one live polygon is replaced by the
// two of version 1. The runtime's own pass leaves the same scene retained.
TEST(OpponentCapture, FixtureSceneCarsGoThroughTheDetailPass) {
    const auto runtime = make_runtime(Native3dRendererMode::native_gpu, false, OpponentDetailLevel::medium);
    ASSERT_NO_FATAL_FAILURE(run_to_scene(*runtime));
    const Bridge& bridge = runtime->bridge;
    Native3dSceneFrame scene =
        build_native3d_scene_frame(bridge.ring_records, bridge.preprojection_vertices, bridge.batches, true);
    OpponentDetailPolicy policy;
    ASSERT_TRUE(opponent_detail_policy(OpponentDetailLevel::medium, WorldVisibilityMode::original, policy));
    const OpponentVisibilityStats stats = extend_opponent_visibility_scene(
        bridge.dynamic_models, bridge.preprojection_vertices, bridge.batches, scene, policy);
    // models, batches, decoded, present, behind, backface, invalid, supplemental, promoted, replaced
    EXPECT_EQ(stats, (OpponentVisibilityStats{4, 2, 4, 2, 0, 0, 0, 2, 1, 1}));
    ASSERT_EQ(bridge.batches.size(), 2u);
    ASSERT_EQ(scene.primitives.size(), 4u);
    const std::uint64_t second_car = bridge.batches[1].stable_id;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(scene.primitives[i].batch_id, bridge.batches[0].stable_id);
        EXPECT_FALSE(scene.primitives[i].presentation_supplemental);
    }
    for (std::size_t i = 2; i < 4; ++i) {
        const Native3dScenePrimitive& p = scene.primitives[i];
        EXPECT_EQ(p.batch_id, second_car);
        EXPECT_EQ(p.model_root, kVersion1);
        EXPECT_EQ(p.origin, Native3dPrimitiveOrigin::unlimited_extra);
        EXPECT_TRUE(p.presentation_supplemental);
        EXPECT_TRUE(native3d_presentable_primitive(p));
    }
    EXPECT_EQ(scene.opponent_vehicle, 4u);

    const Native3dSceneFrame& retained = runtime->ownership.retained_scene;
    ASSERT_EQ(retained.primitives.size(), scene.primitives.size());
    for (std::size_t i = 0; i < scene.primitives.size(); ++i)
        EXPECT_EQ(retained.primitives[i].primitive_id, scene.primitives[i].primitive_id);
}

// The bridge's refusal of a ring record (here one cut to 63 bytes on its way to the bridge) is raised
// inside the master's SH-2 run and leaves the step with the bridge's message.
Sh2SdramBus::RingPublicationFunction forward_ring = nullptr;

void cut_ring_record(void* context, std::uint32_t address, const std::uint8_t* record, std::uint64_t size,
                     std::uint8_t bank, std::uint32_t builder, std::uint32_t builder_return, std::uint32_t builder_tag,
                     const Native3dBuilderVertexIdentity& identity, const std::uint8_t* words,
                     std::uint64_t words_size) {
    forward_ring(context, address, record, size - 1, bank, builder, builder_return, builder_tag, identity, words,
                 words_size);
}

TEST(ObservationHooks, FixtureSceneRefusedRingRecordLeavesTheStepWithTheBridgesMessage) {
    const auto runtime = make_runtime(Native3dRendererMode::native_gpu, false);
    for (int frame = 0; frame < kSceneFrame; ++frame) runtime->step(0, false, false);
    forward_ring = runtime->sh2_bus.ring_publication_hook.function;
    runtime->sh2_bus.ring_publication_hook.function = &cut_ring_record;
    const std::string text = testing::error_text<std::runtime_error>([&] { runtime->step(0, false, false); });
    EXPECT_NE(text.find("Native3dRenderBridge requires one complete 0x40-byte ring record"), std::string::npos) << text;
    EXPECT_TRUE(runtime->bridge.ring_records.empty());
}

}  // namespace
}  // namespace tolmo
