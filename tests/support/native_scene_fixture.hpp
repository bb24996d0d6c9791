#pragma once
// Fixture scenes for the native geometry passes: scene primitives made from model vertices with the
// game's own transform and projection (retail/retail_material), so that the view position, the
// projection scale, the integer projected point and the centres agree as they do in the game.
// Every placement of a model is one transform batch with its own batch id and transform entry;
// vertex i of a model at `root` has the source address root + 4 + 6 i.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numbers>
#include <span>
#include <stdexcept>
#include <vector>

#include "retail/retail_car_asset.hpp"
#include "retail/retail_material.hpp"
#include "retail/retail_world_catalog.hpp"
#include "scene/native3d_scene.hpp"

namespace tolmo::testing {

// One placement of a model: its transform batch.
struct ScenePlacement {
    Sh2Matrix3x4 matrix = Sh2Matrix3x4::identity();
    std::int32_t shift = 6;  // the world loader's shift; 0 keeps model units as view units
    std::uint64_t batch_id = 1;
    std::uint32_t transform_entry = 1;
    Native3dRenderBridge::SourceClass source_class = Native3dRenderBridge::SourceClass::opponent_vehicle;
};

// A polygon over a model's vertex list.
struct FixturePolygon {
    std::array<std::uint16_t, 4> indices{};
    std::uint8_t count = 3;
    std::uint8_t palette = 0x40;
};

// Rotation about y (yaw) then x (pitch), in degrees, and a translation in 16.16 view units.
inline Sh2Matrix3x4 placement_matrix(double yaw_degrees, double pitch_degrees, std::int32_t tx, std::int32_t ty,
                                     std::int32_t tz) {
    const double yaw = yaw_degrees * std::numbers::pi / 180.0;
    const double pitch = pitch_degrees * std::numbers::pi / 180.0;
    const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
    // Rx(pitch) * Ry(yaw)
    const double r[3][3] = {{cy, 0.0, sy}, {sp * sy, cp, -sp * cy}, {-cp * sy, sp, cp * cy}};
    const std::int32_t t[3] = {tx, ty, tz};
    Sh2Matrix3x4 m;
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            m.words[std::size_t(row * 4 + col)] = std::int32_t(std::lround(r[row][col] * 65536.0));
        }
        m.words[std::size_t(row * 4 + 3)] = t[row];
    }
    return m;
}

// One scene vertex as the game transforms and projects it with the world projection.
inline Native3dSceneVertex project_fixture_vertex(RetailModelVertex model, std::uint32_t source_address,
                                                  const ScenePlacement& placement) {
    const RetailWorldProjectionPolicy policy = retail_world_projection_policy();
    Sh2ViewVertex view = sh2_transform_model_vertex(placement.matrix, model, placement.shift);
    view.scale = sh2_perspective_scale(view.depth, policy.perspective_numerator);
    const std::uint64_t packed = sh2_project_vertex(view, policy.projection);
    const auto screen_x = std::int16_t(std::uint16_t(packed));
    const auto screen_y = std::int16_t(std::uint16_t(packed >> 16));

    Native3dSceneVertex v;
    // Projected points are relative to the presentation centre (the projection's centre), y up.
    v.px = std::int16_t(screen_x - policy.projection.center_x);
    v.py = std::int16_t(policy.projection.center_y - screen_y);
    v.x = model.x;
    v.y = model.y;
    v.z = model.z;
    v.view_x = view.x;
    v.view_y = view.y;
    v.view_z = view.depth;
    v.projection_scale = view.scale;
    v.center_x = 0;
    v.center_y = 0;
    v.origin = 2;
    v.loader_shift_valid = 1;
    v.loader_shift = std::uint8_t(placement.shift);
    v.transform_entry = placement.transform_entry;
    v.source_address = source_address;
    v.batch_id = placement.batch_id;
    v.correlated = true;
    return v;
}

class NativeSceneBuilder {
public:
    std::vector<Native3dScenePrimitive> primitives;

    // Appends one primitive per polygon; returns the index of the first.
    std::size_t add_model(std::uint32_t root, std::span<const RetailModelVertex> vertices,
                          std::span<const FixturePolygon> polygons, const ScenePlacement& placement) {
        const std::size_t first = primitives.size();
        for (const FixturePolygon& polygon : polygons) {
            Native3dScenePrimitive p;
            p.primitive_id = primitives.size() + 1;
            p.model_root = root;
            p.painter_order = std::uint32_t(primitives.size());
            p.presentation_center_x = 160;
            p.presentation_center_y = 112;
            p.palette = polygon.palette;
            p.topology = polygon.count;
            p.source_class = placement.source_class;
            p.batch_id = placement.batch_id;
            p.vertex_count = polygon.count;
            p.correlated_vertices = polygon.count;
            p.fully_correlated_3d = true;
            p.display.drawable = true;  // the game drew it this frame
            for (std::size_t k = 0; k < polygon.count; ++k) {
                const std::uint16_t i = polygon.indices[k];
                p.vertices[k] = project_fixture_vertex(vertices[i], root + 4u + 6u * i, placement);
            }
            primitives.push_back(p);
        }
        return first;
    }

    // A model decoded from its command stream.
    std::size_t add_model(const RetailModelAsset& model, const ScenePlacement& placement) {
        std::vector<FixturePolygon> polygons;
        for (const RetailModelPrimitive& decoded : decode_retail_model_commands(model, nullptr)) {
            polygons.push_back({decoded.indices, decoded.count, decoded.palette});
        }
        return add_model(model.root, model.vertices, polygons, placement);
    }
};

// The fixture cartridge's world catalog, loaded once.
inline const RetailWorldCatalog& fixture_catalog() {
    static const RetailWorldCatalog catalog = [] {
        std::ifstream in(TOLMO_FIXTURE_DIR "/cartridge.32x", std::ios::binary);
        const std::vector<std::uint8_t> image(std::istreambuf_iterator<char>(in), {});
        return RetailWorldCatalog::load_from_rom(image);
    }();
    return catalog;
}

// The closed car body of the fixture catalog (root $2201318C): a frustum of six quads.
inline constexpr std::uint32_t kFixtureCarBodyRoot = 0x2201318C;

inline const RetailModelAsset& fixture_car_body() {
    for (const RetailModelAsset& asset : fixture_catalog().assets) {
        if (asset.root == kFixtureCarBodyRoot) {
            return asset;
        }
    }
    throw std::runtime_error("fixture catalog has no car body");
}

}  // namespace tolmo::testing
