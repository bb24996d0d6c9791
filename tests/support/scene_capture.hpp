#pragma once

// Builds self-consistent captures of the game's 3D pipeline for one frame, the way the render bridge
// records them while the game runs: model vertices are transformed and projected with the game's own
// fixed-point arithmetic, fed to a real Native3dRenderBridge as preprojection events with their
// projection results (so transform batches and their identities are the bridge's own), and polygons
// are published as ring records with their builder words, builder identity and display chains.
//
// A builder point (px, py) is the vertex's offset from the projection centre with y up; the display
// chains put it on the screen at (centre x + px, centre y - py). Tests edit the capture lists freely
// after building them.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "retail/retail_car_asset.hpp"
#include "retail/retail_material.hpp"
#include "bridge/native3d_render_bridge.hpp"

namespace tolmo::testing {

// How the game drew one model: its transform, the loader that fed it and where its vertices went.
struct CaptureDraw {
    Sh2Matrix3x4 matrix = Sh2Matrix3x4::identity();
    std::int32_t shift = 0;  // left shift of each loaded model word
    bool shift_valid = true;
    std::uint8_t origin = 1;  // 1 the game's loader, 2 the built-in command-02 loader
    Native3dRenderBridge::SourceClass source = Native3dRenderBridge::SourceClass::track_world;
    std::uint32_t model_address = 0x02010000;  // vertex-list header; vertex i at +4 + 6 i
    std::uint32_t first_slot = 0x06030000;     // projected-vertex slots, 16 bytes apart
    std::uint32_t context = 0x06005000;
    // The opponent record the on-chip draw routine was drawing when the loader read the model: the
    // processor's model context, which the bus copies into every vertex event (the record's index
    // 0-14, its component 0-2 and the model the routine was given, `command02_model_root`), and
    // which makes the vertex an opponent's (class 3). Outside a record the context is empty.
    bool opponent_record = false;
    std::uint8_t opponent_index = 0;
    std::uint8_t opponent_component = 0;
    std::uint32_t command02_model_root = 0;
    std::uint32_t transform_entry = 0x06000400;
    std::uint32_t loader_target = 0x06000600;
    std::int64_t numerator = 0x7000000000;  // perspective numerator: 112 x 2^32
    // The projection centre the routine held while it projected (R9 and R12): it is added to every
    // screen result and the bus copies it into every vertex event.
    std::int16_t center_x = 0;
    std::int16_t center_y = 0;
    bool scale_on_vertex = true;  // the event carries the scale, not only the result
    bool results = true;          // the game stored a projection result for each vertex
};

// One projected model vertex.
struct CapturedPoint {
    std::uint32_t slot = 0;
    std::int32_t view_x = 0;
    std::int32_t view_y = 0;
    std::int32_t view_z = 0;
    std::int32_t scale = 0;
    std::int16_t px = 0;
    std::int16_t py = 0;
};

struct CapturedModel {
    std::uint64_t batch_id = 0;
    std::vector<CapturedPoint> points;
};

struct ScreenPoint {
    std::int16_t x = 0;
    std::int16_t y = 0;
};

// One polygon as the builder received it and as the ring record shows it.
struct CapturePolygon {
    std::array<CapturedPoint, 4> points{};
    int count = 3;  // 3 triangle, 4 quad
    std::uint8_t palette = 0;
    std::uint16_t control = 0;
    bool alternate_raster = false;
    bool builder_words = true;
    std::uint16_t kind = 4;
    // Builder identity: the vertex count it records (0 for no identity), whether it records the
    // projected slots and the view positions.
    int identity_count = -1;  // -1: the polygon's count
    bool identity_slots = true;
    bool identity_views = true;
    std::vector<ScreenPoint> first_chain;  // filled from the points by `capture_polygon`
    std::vector<ScreenPoint> second_chain;
};

// The game's projection of a model vertex under a draw: transform, perspective scale, screen offset.
inline CapturedPoint capture_project(const CaptureDraw& draw, RetailModelVertex v, std::uint32_t slot) {
    Sh2ViewVertex view = sh2_transform_model_vertex(draw.matrix, v, draw.shift);
    view.scale = sh2_perspective_scale(view.depth, draw.numerator);
    const std::uint64_t packed =
        sh2_project_vertex(view, RetailProjection{0, draw.center_x, draw.center_y, false, false});
    CapturedPoint p;
    p.slot = slot;
    p.view_x = view.x;
    p.view_y = view.y;
    p.view_z = view.depth;
    p.scale = view.scale;
    p.px = static_cast<std::int16_t>(packed & 0xFFFFu);
    p.py = static_cast<std::int16_t>((packed >> 16) & 0xFFFFu);
    return p;
}

// The two display chains of a convex polygon, top row to bottom row along each side.
inline std::pair<std::vector<ScreenPoint>, std::vector<ScreenPoint>> capture_display_chains(
    std::span<const ScreenPoint> polygon) {
    const int n = static_cast<int>(polygon.size());
    int top = 0;
    int bottom = 0;
    for (int i = 1; i < n; ++i) {
        if (polygon[i].y < polygon[top].y) top = i;
        if (polygon[i].y > polygon[bottom].y) bottom = i;
    }
    std::vector<ScreenPoint> forward{polygon[top]};
    for (int i = top; i != bottom;) {
        i = (i + 1) % n;
        forward.push_back(polygon[i]);
    }
    std::vector<ScreenPoint> backward{polygon[top]};
    for (int i = top; i != bottom;) {
        i = (i + n - 1) % n;
        backward.push_back(polygon[i]);
    }
    if (top == bottom) backward.push_back(polygon[(top + 1) % n]);  // a flat polygon: one row
    return {forward, backward};
}

// The polygon through the given vertices of a drawn model, its display chains placed around the
// screen centre.
inline CapturePolygon capture_polygon(const CapturedModel& model, std::span<const int> corners, std::uint8_t palette,
                                      ScreenPoint center = {160, 112}) {
    if (corners.size() != 3 && corners.size() != 4) throw std::invalid_argument("capture polygon needs 3 or 4 corners");
    CapturePolygon polygon;
    polygon.count = static_cast<int>(corners.size());
    polygon.palette = palette;
    std::vector<ScreenPoint> screen;
    int i = 0;
    for (const int corner : corners) {
        const CapturedPoint& p = model.points.at(static_cast<std::size_t>(corner));
        polygon.points[static_cast<std::size_t>(i++)] = p;
        screen.push_back({static_cast<std::int16_t>(center.x + p.px), static_cast<std::int16_t>(center.y - p.py)});
    }
    auto [first, second] = capture_display_chains(screen);
    polygon.first_chain = std::move(first);
    polygon.second_chain = std::move(second);
    return polygon;
}

inline CapturePolygon capture_polygon(const CapturedModel& model, std::initializer_list<int> corners,
                                      std::uint8_t palette, ScreenPoint center = {160, 112}) {
    return capture_polygon(model, std::span<const int>(corners.begin(), corners.size()), palette, center);
}

// One frame's capture, built through a real render bridge.
class SceneCapture {
public:
    static constexpr std::uint32_t kRingBase = 0x06020000;
    static constexpr std::uint32_t kBuilderSlotBase = 0x0600C000;

    SceneCapture() { bridge_.begin_frame(1); }

    // Feeds every vertex of `model` through the bridge as the game's loader would.
    CapturedModel draw(std::span<const RetailModelVertex> model, const CaptureDraw& d) {
        CapturedModel out;
        for (std::size_t i = 0; i < model.size(); ++i) {
            const std::uint32_t slot = d.first_slot + 16u * static_cast<std::uint32_t>(i);
            const CapturedPoint p = capture_project(d, model[i], slot);
            Native3dPreprojectionEvent e;
            e.present = d.origin;
            e.loader_provenance = static_cast<std::uint16_t>((d.shift_valid ? 1u : 0u) |
                                                             (static_cast<std::uint32_t>(d.shift & 0xFF) << 8));
            e.invocation_kind = static_cast<std::uint8_t>(
                d.opponent_record ? Native3dRenderBridge::SourceClass::opponent_vehicle : d.source);
            e.record_size = d.transform_entry;
            e.vertex_address = d.model_address + 4u + 6u * static_cast<std::uint32_t>(i);
            // The list header is read from the cartridge only: a model in SDRAM has none.
            if (cartridge_window(d.model_address, d.origin)) {
                e.vertex_list_header_address = d.model_address;
                e.vertex_count = static_cast<std::uint16_t>(model.size());
            }
            e.output_record_address = slot;
            e.routine_rom_source = d.loader_target;
            e.matrix_address = 0x06004000;
            e.r5 = 0x06004100;
            e.r14 = d.context;
            e.x = model[i].x;
            e.y = model[i].y;
            e.z = model[i].z;
            e.center_x = d.center_x;
            e.center_y = d.center_y;
            e.projection_scale = d.scale_on_vertex ? p.scale : 0;
            if (d.opponent_record) {
                e.model_invocation_active = 1;
                e.model_ids = static_cast<std::uint16_t>(d.opponent_index | (d.opponent_component << 8));
                e.model_address = d.command02_model_root;
            }
            for (std::size_t w = 0; w < 12; ++w) e.matrix[w] = static_cast<std::uint32_t>(d.matrix.words[w]);
            bridge_.observe_preprojection_vertex(e);
            if (d.results) {
                Native3dProjectionResultEvent r;
                r.output_record_address = slot;
                r.words[0] = static_cast<std::uint32_t>(p.view_x);
                r.words[1] = static_cast<std::uint32_t>(p.view_y);
                r.words[2] = static_cast<std::uint32_t>(p.view_z);
                r.pending_value = static_cast<std::uint32_t>(p.scale);
                r.screen_halfwords =
                    (std::uint32_t{static_cast<std::uint16_t>(p.py)} << 16) | static_cast<std::uint16_t>(p.px);
                bridge_.observe_projection_result(r);
            }
            out.points.push_back(p);
        }
        out.batch_id = bridge_.batches.back().stable_id;
        return out;
    }

    // Publishes the polygon as the next ring record.
    void publish(const CapturePolygon& polygon) {
        const auto k = static_cast<std::uint32_t>(bridge_.ring_records.size());
        std::array<std::uint8_t, 64> record{};
        std::fill(record.begin(), record.end(), 0xFF);
        put_chain(record.data(), polygon.first_chain);
        put_chain(record.data() + 32, polygon.second_chain);
        std::fill(record.begin() + 16, record.begin() + 28, 0);
        std::fill(record.begin() + 48, record.end(), 0);
        put16(record.data() + 28, polygon.kind);
        put16(record.data() + 30, static_cast<std::uint16_t>(polygon.palette << 8));

        std::array<std::uint8_t, 24> words{};
        const std::uint16_t attribute = static_cast<std::uint16_t>(
            (polygon.palette << 8) | (polygon.alternate_raster ? 2u : 0u) | (polygon.count == 3 ? 1u : 0u));
        put16(words.data(), polygon.control);
        put16(words.data() + 2, attribute);
        for (int i = 0; i < polygon.count; ++i) {
            put16(words.data() + 4 + 4 * i, static_cast<std::uint16_t>(polygon.points[i].px));
            put16(words.data() + 6 + 4 * i, static_cast<std::uint16_t>(polygon.points[i].py));
        }

        Native3dBuilderVertexIdentity identity{};
        const int recorded = polygon.identity_count < 0 ? polygon.count : polygon.identity_count;
        if (recorded > 0) {
            identity.valid = 1;
            identity.vertex_count = static_cast<std::uint8_t>(recorded);
            for (int i = 0; i < std::min(recorded, 4); ++i) {
                const CapturedPoint& p = polygon.points[i];
                if (polygon.identity_slots) identity.source[i] = p.slot;
                if (polygon.identity_views) {
                    identity.word0[i] = static_cast<std::uint32_t>(p.view_x);
                    identity.word1[i] = static_cast<std::uint32_t>(p.view_y);
                    identity.word2[i] = static_cast<std::uint32_t>(p.view_z);
                    identity.slot_valid[i] = 1;
                }
                identity.vertex_pointer[i] =
                    (std::uint32_t{static_cast<std::uint16_t>(p.px)} << 16) | static_cast<std::uint16_t>(p.py);
            }
        }
        bridge_.observe_projected_ring(kRingBase + 64u * k, record.data(), record.size(), 0,
                                       kBuilderSlotBase + 0x20u * (k % 8), 0x06000800, 0x06000900, identity,
                                       polygon.builder_words ? words.data() : nullptr,
                                       polygon.builder_words ? words.size() : 0);
    }

    std::vector<Native3dRenderBridge::ProjectedRingRecord>& rings() { return bridge_.ring_records; }
    std::vector<Native3dRenderBridge::PreprojectionVertex>& vertices() { return bridge_.preprojection_vertices; }
    std::vector<Native3dRenderBridge::TransformBatch>& batches() { return bridge_.batches; }
    const Native3dRenderBridge& bridge() const { return bridge_; }

private:
    // Where the loaders find a model's list header in the cartridge: the bus (origin 1) in the
    // cartridge window only, the built-in command-02 loader also through its cache-through alias.
    static bool cartridge_window(std::uint32_t address, std::uint8_t origin) {
        if (address - 0x02000000u < 0x400000u) return true;
        return origin != 1 && ((address >> 22) & 0x3Fu) == 8u;
    }

    static void put16(std::uint8_t* at, std::uint16_t value) {
        at[0] = static_cast<std::uint8_t>(value >> 8);
        at[1] = static_cast<std::uint8_t>(value);
    }

    static void put_chain(std::uint8_t* at, const std::vector<ScreenPoint>& chain) {
        if (chain.size() > 4) throw std::invalid_argument("capture display chain holds at most 4 vertices");
        for (std::size_t j = 0; j < chain.size(); ++j) {
            put16(at + 4 * j, static_cast<std::uint16_t>(chain[j].x));
            put16(at + 4 * j + 2, static_cast<std::uint16_t>(chain[j].y));
        }
    }

    Native3dRenderBridge bridge_{};
};

// A 16.16 camera transform: the camera at `eye` (whole model units) pitched down by `pitch` radians
// and turned by `yaw`, for models loaded with `shift`. Only the rotation words come from floating
// point, each from one rounded product; the translation is integer arithmetic on them, so the
// matrix is the same bit for bit whatever the compiler does with floating-point expressions.
inline Sh2Matrix3x4 capture_camera(std::int32_t eye_x, std::int32_t eye_y, std::int32_t eye_z, double yaw, double pitch,
                                   std::int32_t shift) {
    const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
    // Rows: camera right, up and forward in world axes (x right, y up, z forward).
    const double rows[3][3] = {
        {cy, 0.0, -sy},
        {sy * sp, cp, cy * sp},
        {sy * cp, -sp, cy * cp},
    };
    Sh2Matrix3x4 m;
    for (int r = 0; r < 3; ++r) {
        std::int64_t moved = 0;
        const std::int32_t eye[3] = {eye_x, eye_y, eye_z};
        for (int c = 0; c < 3; ++c) {
            const auto word = static_cast<std::int32_t>(std::lround(rows[r][c] * 65536.0));
            m.words[std::size_t(r * 4 + c)] = word;
            moved += std::int64_t{word} * eye[c];
        }
        // In view units: model units shifted by the loader, 16.16 rotation dropped to whole units.
        m.words[std::size_t(r * 4 + 3)] =
            static_cast<std::int32_t>(-((moved * (std::int64_t{1} << (shift & 31))) >> 16));
    }
    return m;
}

// A race-like frame of a few hundred polygons: a checkered road of quads seen from behind the
// player's car, a row of roadside boxes and the player's car itself, all painted far to near.
inline SceneCapture capture_sample_race_scene() {
    SceneCapture capture;
    const std::int32_t shift = 6;
    const Sh2Matrix3x4 camera = capture_camera(0, 120, -250, 0.0, 0.35, shift);

    // Road: 10 columns by 22 rows of quads, drawn as 22 strips (one model each), farthest first.
    constexpr int kColumns = 10;
    constexpr int kRows = 22;
    for (int row = kRows - 1; row >= 0; --row) {
        std::vector<RetailModelVertex> strip;
        for (int edge = 0; edge < 2; ++edge) {
            for (int c = 0; c <= kColumns; ++c) {
                strip.push_back(
                    {static_cast<std::int16_t>(-500 + 100 * c), 0, static_cast<std::int16_t>(150 * (row + edge))});
            }
        }
        CaptureDraw d;
        d.matrix = camera;
        d.shift = shift;
        d.model_address = 0x02100000u + 0x100u * static_cast<std::uint32_t>(row);
        d.first_slot = 0x06030000;
        const CapturedModel model = capture.draw(strip, d);
        for (int c = 0; c < kColumns; ++c) {
            const auto palette = static_cast<std::uint8_t>(0x10 + ((row + c) % 2) * 8 + row % 4);
            capture.publish(capture_polygon(model, {c, c + 1, kColumns + 2 + c, kColumns + 1 + c}, palette));
        }
    }

    // Roadside boxes: the three faces a camera behind and above sees (top, front, inner side).
    const std::vector<RetailModelVertex> box = {
        {-40, 0, -40},   {40, 0, -40},   {40, 0, 40},   {-40, 0, 40},
        {-40, 120, -40}, {40, 120, -40}, {40, 120, 40}, {-40, 120, 40},
    };
    for (int b = 9; b >= 0; --b) {
        for (int side = 0; side < 2; ++side) {
            const std::int32_t x = side == 0 ? -640 : 640;
            const std::int32_t z = 300 * b + 200;
            CaptureDraw d;
            d.matrix = capture_camera(-x, 120, -250 - z, 0.0, 0.35, shift);
            d.shift = shift;
            d.source = Native3dRenderBridge::SourceClass::auxiliary;
            d.origin = 2;
            d.model_address = 0x02200000u + 0x40u * static_cast<std::uint32_t>(b * 2 + side);
            d.first_slot = 0x06031000;
            const CapturedModel model = capture.draw(box, d);
            const auto base = static_cast<std::uint8_t>(0x40 + 0x10 * side + b);
            capture.publish(capture_polygon(model, {4, 5, 6, 7}, base));
            capture.publish(capture_polygon(model, {0, 1, 5, 4}, static_cast<std::uint8_t>(base + 0x20)));
            if (side == 0) {
                capture.publish(capture_polygon(model, {1, 2, 6, 5}, static_cast<std::uint8_t>(base + 0x40)));
            } else {
                capture.publish(capture_polygon(model, {3, 0, 4, 7}, static_cast<std::uint8_t>(base + 0x40)));
            }
        }
    }

    // The player's car: a wedge of triangles and quads just ahead of the camera.
    const std::vector<RetailModelVertex> car = {
        {-70, 0, -120}, {70, 0, -120}, {70, 0, 120},  {-70, 0, 120}, {-55, 45, -100},
        {55, 45, -100}, {50, 60, 40},  {-50, 60, 40}, {0, 40, 130},
    };
    CaptureDraw d;
    d.matrix = capture_camera(0, 120, -250, 0.0, 0.35, shift);
    d.shift = shift;
    d.source = Native3dRenderBridge::SourceClass::player_vehicle;
    d.origin = 2;
    d.model_address = 0x06010000;
    d.first_slot = 0x06032000;
    const CapturedModel model = capture.draw(car, d);
    capture.publish(capture_polygon(model, {0, 1, 5, 4}, 0xA0));
    capture.publish(capture_polygon(model, {1, 2, 6, 5}, 0xA4));
    capture.publish(capture_polygon(model, {3, 0, 4, 7}, 0xA4));
    capture.publish(capture_polygon(model, {4, 5, 6, 7}, 0xA8));
    capture.publish(capture_polygon(model, {7, 6, 8}, 0xAC));
    return capture;
}

}  // namespace tolmo::testing
