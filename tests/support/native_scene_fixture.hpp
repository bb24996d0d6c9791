#pragma once
// Fixture scenes for the native geometry passes: scene primitives made from model vertices with the
// game's own transform and projection (retail/retail_material), so that the view position, the
// projection scale, the integer projected point and the centres agree as they do in the game.
// Every placement of a model is one transform batch with its own batch id and transform entry;
// vertex i of a model at `root` has the source address root + 4 + 6 i.

#include <algorithm>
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
#include "bridge/native3d_scene.hpp"
#include "bridge/native3d_scene_reconstruction.hpp"
#include "support/scene_capture.hpp"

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
    std::uint16_t attribute = 0;  // the game's attribute word
    std::uint8_t control = 0;     // the command flags byte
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

// The road view: the camera one unit above flat ground that starts three units ahead; with shift 10
// one model unit is 1024 view units, so a 40-unit square near the start is about 23 pixels wide.
inline ScenePlacement road_placement(std::uint64_t batch_id) {
    ScenePlacement placement;
    placement.matrix = placement_matrix(0, 0, 0, -0x10000, 0x30000);
    placement.shift = 10;
    placement.batch_id = batch_id;
    placement.transform_entry = std::uint32_t(batch_id);
    placement.source_class = Native3dRenderBridge::SourceClass::track_world;
    return placement;
}

// The four corners of a ground rectangle at height y, in the winding the game's track uses.
inline std::vector<RetailModelVertex> ground_rectangle(int x0, int z0, int width, int depth, int y = 0) {
    return {{std::int16_t(x0), std::int16_t(y), std::int16_t(z0)},
            {std::int16_t(x0), std::int16_t(y), std::int16_t(z0 + depth)},
            {std::int16_t(x0 + width), std::int16_t(y), std::int16_t(z0 + depth)},
            {std::int16_t(x0 + width), std::int16_t(y), std::int16_t(z0)}};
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
            p.attribute = polygon.attribute;
            p.control = polygon.control;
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

    // One ground polygon over the first `count` corners of a rectangle as its own model.
    std::size_t add_ground(std::uint32_t root, std::span<const RetailModelVertex> corners, std::uint8_t count,
                           std::uint8_t palette, const ScenePlacement& placement) {
        const FixturePolygon polygon{{0, 1, 2, 3}, count, palette};
        return add_model(root, corners, std::span<const FixturePolygon>(&polygon, 1), placement);
    }

    // A model decoded from its command stream.
    std::size_t add_model(const RetailModelAsset& model, const ScenePlacement& placement) {
        std::vector<FixturePolygon> polygons;
        for (const RetailModelPrimitive& decoded : decode_retail_model_commands(model, nullptr)) {
            polygons.push_back({decoded.indices, decoded.count, decoded.palette});
        }
        return add_model(model.root, model.vertices, polygons, placement);
    }

    // The polygons `commands` (positions in the decoded list) of a model as the game draws them,
    // with their attribute words and command flags.
    std::size_t add_drawn_polygons(const RetailModelAsset& model, std::span<const std::size_t> commands,
                                   const ScenePlacement& placement) {
        const std::vector<RetailModelPrimitive> decoded = decode_retail_model_commands(model, nullptr);
        std::vector<FixturePolygon> polygons;
        for (const std::size_t c : commands) {
            const RetailModelPrimitive& d = decoded.at(c);
            polygons.push_back({d.indices, d.count, d.palette, d.attribute, d.opcode});
        }
        return add_model(model.root, model.vertices, polygons, placement);
    }
};

// A display polygon of the game's ring over screen points (x right, y down) of a convex polygon in
// either winding: both chains run from the topmost point to the bottommost, one each way round.
inline RetailDisplayPrimitive fixture_display_polygon(std::span<const std::array<int, 2>> screen,
                                                      std::uint8_t palette) {
    RetailDisplayPrimitive d;
    const std::size_t n = screen.size();
    if (n < 3 || n > 4) {
        return d;
    }
    std::size_t top = 0;
    std::size_t bottom = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (screen[i][1] < screen[top][1]) top = i;
        if (screen[i][1] > screen[bottom][1]) bottom = i;
    }
    if (bottom == top) {
        bottom = (top + 1) % n;  // all on one row: the chains still run along it both ways
    }
    const auto chain = [&](std::size_t step, std::size_t base, std::array<std::uint8_t, 4>& indices) {
        std::uint8_t count = 0;
        for (std::size_t i = top;; i = (i + step) % n) {
            d.vertices[base + count] = {std::int16_t(screen[i][0]), std::int16_t(screen[i][1]), {}};
            indices[count] = std::uint8_t(base + count);
            ++count;
            if (i == bottom) break;
        }
        return count;
    };
    d.first_count = chain(1, 0, d.first_indices);
    d.second_count = chain(n - 1, 4, d.second_indices);
    d.vertex_count = std::uint8_t(d.first_count + d.second_count);
    d.palette = palette;
    d.drawable = true;
    return d;
}

// The game's screen points of a primitive: its integer projected points from the presentation centre.
inline std::vector<std::array<int, 2>> fixture_screen_points(const Native3dScenePrimitive& p) {
    std::vector<std::array<int, 2>> points;
    for (std::size_t k = 0; k < p.vertex_count; ++k) {
        points.push_back({p.presentation_center_x + p.vertices[k].px, p.presentation_center_y - p.vertices[k].py});
    }
    return points;
}

// Gives the primitive the display polygon the game draws at its projected points, so that the
// game's rasterizer yields its real spans.
inline void place_display_at_projection(Native3dScenePrimitive& p) {
    p.display = fixture_display_polygon(fixture_screen_points(p), p.palette);
}

// The remaining scene pieces: catalog twins of live polygons and the game's screen-world fills.
class NativeSceneExtras {
public:
    explicit NativeSceneExtras(std::vector<Native3dScenePrimitive>& primitives) : primitives_(primitives) {}

    // A supplemental copy of a live primitive with the same source addresses and view positions, as
    // the visibility extension adds it from the catalog; `live_painter_order` is the live slot it
    // stands for (none by default).
    std::size_t add_catalog_twin(std::size_t live, std::uint32_t live_painter_order = 0xFFFFFFFFu) {
        Native3dScenePrimitive twin = primitives_[live];
        twin.primitive_id = primitives_.size() + 1;
        twin.origin = Native3dPrimitiveOrigin::persistent_catalog;
        twin.presentation_supplemental = true;
        twin.retail_live_painter_order = live_painter_order;
        twin.painter_order = std::uint32_t(primitives_.size());
        twin.display = {};
        primitives_.push_back(twin);
        return primitives_.size() - 1;
    }

    // A screen-world fill drawn at integer corners (centre-relative, y up) whose builder identities
    // are the view positions of `partner`'s vertices in order, with z raised to the near plane; it
    // takes the partner's palette and attribute so that the partner can be found for it.
    std::size_t add_screen_fill(std::size_t partner, std::span<const std::array<int, 2>> corners) {
        const Native3dScenePrimitive& world = primitives_[partner];
        Native3dScenePrimitive fill;
        fill.primitive_id = primitives_.size() + 1;
        fill.origin = Native3dPrimitiveOrigin::retail_screen_fill;
        fill.painter_order = std::uint32_t(primitives_.size());
        fill.presentation_center_x = world.presentation_center_x;
        fill.presentation_center_y = world.presentation_center_y;
        fill.palette = world.palette;
        fill.attribute = world.attribute;
        fill.topology = std::uint8_t(corners.size());
        fill.vertex_count = std::uint8_t(corners.size());
        fill.source_class = Native3dRenderBridge::SourceClass::screen_world_fill;
        fill.builder_source = 1;
        for (std::size_t k = 0; k < corners.size(); ++k) {
            fill.vertices[k].px = std::int16_t(corners[k][0]);
            fill.vertices[k].py = std::int16_t(corners[k][1]);
            if (k < world.vertex_count) {
                fill.builder_view_x[k] = world.vertices[k].view_x;
                fill.builder_view_y[k] = world.vertices[k].view_y;
                fill.builder_view_z[k] = std::max<std::int32_t>(world.vertices[k].view_z, 0x7000);
                fill.builder_view_valid[k] = true;
            }
        }
        place_display_at_projection(fill);
        primitives_.push_back(fill);
        return primitives_.size() - 1;
    }

private:
    std::vector<Native3dScenePrimitive>& primitives_;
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

// The world fixture cartridge (tests/fixtures/world): a catalog of a lifts course, a view course, a
// claim course sharing one model with the view course, and car models named only by the
// model-family table.
inline const std::vector<std::uint8_t>& world_image() {
    static const std::vector<std::uint8_t> image = [] {
        std::ifstream in(TOLMO_FIXTURE_DIR "/world.32x", std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }();
    return image;
}

inline const RetailWorldCatalog& world_catalog() {
    static const RetailWorldCatalog catalog = RetailWorldCatalog::load_from_rom(world_image());
    return catalog;
}

inline constexpr std::uint32_t kWorldLiftsRoad = 0x22014000;   // road, markings
inline constexpr std::uint32_t kWorldLiftsPairs = 0x220140AC;  // equal, opposite and touching pairs
inline constexpr std::uint32_t kWorldViewNear = 0x2201418C;
inline constexpr std::uint32_t kWorldViewCulls = 0x22014278;
inline constexpr std::uint32_t kWorldViewShared = 0x2201437C;  // also the claim course's model
inline constexpr std::uint32_t kWorldViewEmpty = 0x220143A8;   // no polygons
inline constexpr std::uint32_t kWorldCarCoarse = 0x220143B4;
inline constexpr std::uint32_t kWorldCarMedium = 0x220143EC;
inline constexpr std::uint32_t kWorldCarDetailed = 0x22014438;
inline constexpr std::uint32_t kWorldCarWheel = 0x220144B8;

// A model read straight from an image (for models no course names): vertices and command words.
struct OwnedModel {
    std::uint32_t root = 0;
    std::vector<RetailModelVertex> vertices;
    std::vector<std::uint16_t> command_words;

    RetailModelAsset view() const { return RetailModelAsset{root, {}, vertices, command_words}; }
    std::vector<RetailModelPrimitive> primitives() const { return decode_retail_model_commands(view(), nullptr); }
};

inline OwnedModel model_at(const std::vector<std::uint8_t>& image, std::uint32_t root) {
    auto word = [&](std::size_t offset) { return std::uint16_t((image.at(offset) << 8) | image.at(offset + 1)); };
    const std::size_t base = root - 0x22000000u;
    OwnedModel model;
    model.root = root;
    const std::uint16_t n = word(base);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t v = base + 4 + 6 * i;
        model.vertices.push_back({std::int16_t(word(v)), std::int16_t(word(v + 2)), std::int16_t(word(v + 4))});
    }
    for (std::size_t p = base + 4 + 6 * std::size_t(n);; p += 2) {
        model.command_words.push_back(word(p));
        if (model.command_words.back() == kRetailModelEndWord) break;
    }
    return model;
}

inline const RetailModelAsset& world_asset(std::uint32_t root) {
    for (const RetailModelAsset& asset : world_catalog().assets) {
        if (asset.root == root) return asset;
    }
    throw std::runtime_error("world catalog has no such model");
}

// The transform batch a render bridge makes of the course model at `root` as the game's on-chip
// loader (origin 1, or the built-in command-02 loader for origin 2) reads it with the world loader's
// shift 11 under `matrix`, from vertex `first` on (past the model's last vertex it reads whatever
// lies there).
inline Native3dRenderBridge::TransformBatch world_batch(std::uint32_t root, std::uint32_t first,
                                                        const Sh2Matrix3x4& matrix, std::uint8_t origin = 1) {
    const std::span<const RetailModelVertex> model = world_asset(root).vertices;
    std::vector<RetailModelVertex> read(model.begin() + std::min<std::size_t>(first, model.size()), model.end());
    if (read.empty()) read.push_back({});
    SceneCapture capture;
    CaptureDraw d;
    d.matrix = matrix;
    d.shift = 11;
    d.origin = origin;
    d.model_address = root + 6u * first;
    capture.draw(read, d);
    return capture.batches().back();
}

// Opponent cars as the game draws them with the world fixture's car models: the snapshots of the
// models and the frame's capture, made by a real render bridge from the events the SH-2 bus raises
// while the on-chip draw routine draws each car (so batches, their identities and model contexts are
// the bridge's own), with the vertices, the batches and the frame rebuilt from the ring records.
struct OpponentCarScene {
    std::vector<Native3dRenderBridge::DynamicModelSnapshot> snapshots;
    std::vector<Native3dRenderBridge::PreprojectionVertex> vertices;
    std::vector<Native3dRenderBridge::TransformBatch> batches;
    Native3dSceneFrame frame;
    SceneCapture capture;

    // The vertices, the batches and the frame of the capture so far.
    void rebuild() {
        vertices = capture.vertices();
        batches = capture.batches();
        frame = build_native3d_scene_frame(capture.rings(), capture.vertices(), capture.batches(), true);
    }
};

// The render bridge's snapshot of the world image's model at `image_root`, kept by the game at
// `address`, as the opponent capture takes it (the model's vertices and decoded commands), then
// linked to the next model of its chain and given its body parts.
inline Native3dRenderBridge::DynamicModelSnapshot car_snapshot(
    std::uint32_t image_root, std::uint32_t address, std::uint32_t link = 0,
    std::vector<Native3dRenderBridge::OpponentModelPart> parts = {}) {
    const OwnedModel model = model_at(world_image(), image_root);
    Native3dRenderBridge bridge{};
    bridge.begin_frame(1);
    bridge.observe_dynamic_model_snapshot(address, std::uint16_t(model.vertices.size()), model.vertices,
                                          model.primitives(), 0);
    bridge.link_dynamic_model_detail(address, link, parts);
    return bridge.dynamic_models.at(0);
}

// How the on-chip draw routine drew one car of the world fixture's coarse car model.
struct OpponentCarDraw {
    Sh2Matrix3x4 matrix = Sh2Matrix3x4::identity();
    std::uint32_t model_root = 0;      // the model the routine was given (its R13)
    std::uint32_t vertex_address = 0;  // the model whose vertices the loader read: vertex i at +4 + 6 i
    std::uint8_t record = 0;           // the opponent record, 0-14
    std::uint8_t component = 0;        // the record's component: 0 the car body
    std::vector<std::size_t> drawn;    // the coarse model's commands the game published
    std::int16_t center_x = 0;         // the projection centre the routine held
    std::int16_t center_y = 0;
};

// Captures one car: every vertex of the coarse model read by the game's on-chip loader (shift 11)
// inside the routine's record context and projected, then the polygons of the commands `drawn` as
// ring records with their builder words; the scene is rebuilt from the capture. Returns the car's
// batch identity.
inline std::uint64_t add_opponent_car(OpponentCarScene& scene, const OpponentCarDraw& car) {
    const OwnedModel coarse = model_at(world_image(), kWorldCarCoarse);
    CaptureDraw d;
    d.matrix = car.matrix;
    d.shift = 11;
    d.origin = 1;
    d.source = Native3dRenderBridge::SourceClass::opponent_vehicle;
    d.model_address = car.vertex_address;
    d.first_slot = 0x06030000u + 0x200u * std::uint32_t(scene.capture.batches().size());
    d.opponent_record = true;
    d.opponent_index = car.record;
    d.opponent_component = car.component;
    d.command02_model_root = car.model_root;
    d.numerator = retail_world_projection_policy().perspective_numerator;
    d.center_x = car.center_x;
    d.center_y = car.center_y;
    const CapturedModel captured = scene.capture.draw(coarse.vertices, d);
    const std::vector<RetailModelPrimitive> decoded = coarse.primitives();
    for (const std::size_t c : car.drawn) {
        const RetailModelPrimitive& polygon = decoded.at(c);
        std::vector<int> corners(polygon.indices.begin(), polygon.indices.begin() + polygon.count);
        CapturePolygon published = capture_polygon(captured, corners, polygon.palette);
        published.control = polygon.opcode;
        published.alternate_raster = (polygon.attribute & 0x2u) != 0;
        scene.capture.publish(published);
    }
    scene.rebuild();
    return captured.batch_id;
}

// A 256-entry CRAM whose entries differ from each other and from black.
inline std::vector<std::uint16_t> fixture_cram() {
    std::vector<std::uint16_t> cram(256);
    for (std::size_t i = 0; i < cram.size(); ++i) cram[i] = std::uint16_t(((i + 1) * 0x2F1Du) & 0x7FFFu);
    return cram;
}

// A race frame: a course of `columns` x `rows` road squares of 24 units with a gentle relief,
// `cars` copies of the fixture catalog's car body, catalog twins of the first `twins` road squares
// (every other one standing for its live square's painter slot) and a screen fill painted over
// every fourth twin. The road squares carry the display polygons the game draws at their
// projections. 34 x 36 with 15 cars and 120 twins gives about 1 500 primitives.
inline std::vector<Native3dScenePrimitive> fixture_race_frame(int columns, int rows, int cars, std::size_t twins) {
    NativeSceneBuilder scene;
    std::vector<RetailModelVertex> vertices;
    for (int r = 0; r <= rows; ++r) {
        for (int c = 0; c <= columns; ++c) {
            vertices.push_back(
                {std::int16_t((c - columns / 2) * 24), std::int16_t(((c * 7 + r * 3) % 5) - 2), std::int16_t(r * 24)});
        }
    }
    std::vector<FixturePolygon> quads;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const auto at = [&](int rr, int cc) { return std::uint16_t(rr * (columns + 1) + cc); };
            quads.push_back({{at(r, c), at(r + 1, c), at(r + 1, c + 1), at(r, c + 1)},
                             4,
                             std::uint8_t(0x20 + (r / 4 + c / 4) % 4)});
        }
    }
    const std::size_t road = scene.add_model(0x22030000, vertices, quads, road_placement(1000));
    for (std::size_t i = road; i < scene.primitives.size(); ++i) place_display_at_projection(scene.primitives[i]);

    const RetailModelAsset& body = fixture_car_body();
    for (int i = 0; i < cars; ++i) {
        ScenePlacement placement;
        placement.matrix = placement_matrix(17.0 * i, 20, (i % 5 - 2) * 0x18000, 0x4000, 0x28000 + (i / 5) * 0x20000);
        placement.shift = 10;
        placement.batch_id = std::uint64_t(i + 1);
        placement.transform_entry = std::uint32_t(i + 1);
        scene.add_model(body, placement);
    }

    NativeSceneExtras extras(scene.primitives);
    for (std::size_t i = 0; i < twins && i < quads.size(); ++i) {
        const std::size_t twin =
            extras.add_catalog_twin(road + i, i % 2 == 1 ? scene.primitives[road + i].painter_order : 0xFFFFFFFFu);
        if (i % 4 == 0) {
            std::vector<std::array<int, 2>> corners;
            for (std::size_t k = 0; k < 4; ++k) {
                const Native3dSceneVertex& v = scene.primitives[road + i].vertices[k];
                corners.push_back({v.px, v.py});
            }
            extras.add_screen_fill(twin, corners);
        }
    }
    return scene.primitives;
}

}  // namespace tolmo::testing
