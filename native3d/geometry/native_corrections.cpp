/*
 * Stateless corrections for single scene primitives; the emission code calls the thin test and the
 * microdetail class while it turns a primitive into raster vertices. The thin test picks a rule
 * with thin_route, projects the corners, takes the shoelace area and the longest corner pair, and
 * reports a sliver only when that pair is at least one native pixel long and the polygon's
 * half-width across it is under one native pixel. The depth lift rewrites depths that were already
 * emitted, in place. The microdetail class reads the colour and the source plane. The anchor shift
 * reads the corner positions against the presentation layout. None of them share state, so they
 * can be called in any order.
 */
#include "native3d/geometry/native_corrections.hpp"

#include <algorithm>
#include <cmath>

#include "native3d/geometry/native_source_plane.hpp"
#include "retail/retail_car_renderer.hpp"

namespace tolmo {

namespace {

using SourceClass = Native3dRenderBridge::SourceClass;

bool three_or_four(const Native3dScenePrimitive& p) {
    return p.vertex_count == 3 || p.vertex_count == 4;
}

// Which eligibility rule applies; the catalog rule never falls through to the ring rule.
enum class ThinRoute { none, catalog, ring };

// The catalog rule needs the supplemental, catalog-thin, track-world and fully-correlated flags
// plus non-zero primitive and builder ids. Then every corner must be correlated, unambiguous and
// at view z of at least 1. The ring rule needs only a drawable display record, one of the three
// world or vehicle classes, and three or four corners; build_raster_spans checks it further later.
ThinRoute thin_route(const Native3dScenePrimitive& p) {
    if (p.presentation_supplemental && p.retail_catalog_thin_coverage && p.source_class == SourceClass::track_world &&
        p.fully_correlated_3d && p.primitive_id != 0 && p.builder_source != 0) {
        if (!three_or_four(p)) {
            return ThinRoute::none;
        }
        for (std::size_t i = 0; i < p.vertex_count; ++i) {
            const Native3dSceneVertex& v = p.vertices[i];
            if (!v.correlated || v.ambiguous || v.view_z < 1) {
                return ThinRoute::none;
            }
        }
        return ThinRoute::catalog;
    }
    if (p.display.drawable &&
        (p.source_class == SourceClass::track_world || p.source_class == SourceClass::player_vehicle ||
         p.source_class == SourceClass::opponent_vehicle) &&
        three_or_four(p)) {
        return ThinRoute::ring;
    }
    return ThinRoute::none;
}

}  // namespace

// Twice the signed area comes from the shoelace sum, and the longest corner pair gives best as a
// squared length. A triangle's height over its longest edge is |area2| / length, so half_height is
// half of that. Example: base 10, height 0.6, scale 2 gives area2 6, best 100 and half_height 0.3;
// 0.3 x 2 = 0.6 < 1, so it is thin. A height of 1.2 gives 1.2 and is not thin.
NativeThinCoverageInfo native_retail_thin_coverage_info(const Native3dScenePrimitive& primitive, float scale) {
    NativeThinCoverageInfo info;
    const ThinRoute route = thin_route(primitive);
    if (route == ThinRoute::none) {
        return info;
    }
    const std::size_t n = primitive.vertex_count;
    std::array<std::pair<double, double>, 4> points{};
    for (std::size_t i = 0; i < n; ++i) {
        points[i] = native_projected_point(primitive.vertices[i]);
    }
    double area2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& p = points[i];
        const auto& q = points[(i + 1) % n];
        area2 += p.first * q.second - q.first * p.second;
    }
    double best = 0.0;
    // k always starts above i, so first_index is below second_index. The strict comparison keeps
    // the first pair found on ties.
    for (std::uint8_t i = 0; i < n; ++i) {
        for (std::uint8_t k = i + 1; k < n; ++k) {
            const double dx = points[k].first - points[i].first;
            const double dy = points[k].second - points[i].second;
            const double d2 = dx * dx + dy * dy;
            if (d2 > best) {
                best = d2;
                info.first_index = i;
                info.second_index = k;
            }
        }
    }
    // The clamp keeps 1 / s finite when scale is zero or negative.
    const double s = std::max(static_cast<double>(scale), 1e-6);
    const double native_pixel = 1.0 / s;
    // A polygon whose longest pair is shorter than one native pixel is too small to count as a
    // sliver.
    if (native_pixel * native_pixel > best) {
        return info;
    }
    const double half_height = 0.5 * std::abs(area2) / std::sqrt(best);
    if (half_height * s >= 1.0) {
        return info;
    }
    // The span build runs only after the cheaper tests pass. A ring polygon counts only when its
    // display record rasterizes to at least one span.
    if (route == ThinRoute::ring && build_raster_spans(primitive.display).empty()) {
        return info;
    }
    info.thin = 1;
    info.first_point = {points[info.first_index].first, points[info.first_index].second};
    info.second_point = {points[info.second_index].first, points[info.second_index].second};
    return info;
}

// Does nothing when lift is not positive (NaN included) or when first is past the end. With depth
// = 1 - 57344 / z, w is 57344 / z and the new depth corresponds to z' = 0.9996 z - lift. Example:
// z 57344 (depth 0) and lift 1000 give z' of about 56321 and a depth of about -0.018. A
// denominator at or below 1e-6 means z' is at or behind the camera, and the depth becomes -1.
void native_apply_detail_depth_lift(std::vector<NativeRasterVertex>& vertices, std::uint64_t first, float lift) {
    if (!(lift > 0.0f) || first >= vertices.size()) {
        return;
    }
    const double k = static_cast<double>(lift) / 57344.0;
    for (std::size_t i = static_cast<std::size_t>(first); i < vertices.size(); ++i) {
        const double w = 1.0 - static_cast<double>(vertices[i].depth_ndc);
        const double denominator = std::fma(-k, w, 0.9996);
        vertices[i].depth_ndc = denominator <= 1e-6 ? -1.0f : static_cast<float>(1.0 - w / denominator);
    }
}

std::uint32_t native_microdetail_material(const Native3dScenePrimitive& primitive, std::uint32_t red,
                                          std::uint32_t green, std::uint32_t blue) {
    if (primitive.source_class != SourceClass::track_world) {
        return 0;
    }
    const NativeSourcePlane plane = native_source_plane(primitive);
    // Only planes whose normal has a y component of at least 0.82 in magnitude are classified;
    // others get 0.
    if (!plane.valid || std::abs(plane.normal_y) < 0.82) {
        return 0;
    }
    const std::int64_t r = red;
    const std::int64_t g = green;
    const std::int64_t b = blue;
    // Luma uses the Rec. 709 weights, rounded. Example: (60, 120, 50) gives chroma 70 and luma
    // 102, fails the grey test, passes the green test, and returns 2; (100, 100, 100) returns 1.
    const std::int64_t chroma = std::max({r, g, b}) - std::min({r, g, b});
    const std::int64_t luma = std::lround(std::fma(
        static_cast<double>(b), 0.0722, std::fma(static_cast<double>(r), 0.2126, static_cast<double>(g) * 0.7152)));
    // A grey brighter than 190 falls through. The last test needs r - b of at least 42, so that
    // grey cannot pass it and returns 0.
    if (luma >= 28 && chroma <= 14) {
        if (luma <= 125) {
            return 1;
        }
        if (luma <= 190) {
            return 3;
        }
    } else if (g >= r + 18 && g >= b + 18 && luma <= 175) {
        return 2;
    }
    if (b >= 48 && r >= g + 12 && g >= b + 30 && luma <= 205) {
        return 2;
    }
    return 0;
}

// Applies only to a widened picture (background_width not 320) and to an auxiliary,
// non-supplemental, fully correlated triangle or quad. All its corners must share depth,
// projection, centre, transform entry and loader target. Left-third polygons move by
// background_origin_x; right-third ones move by width + origin - 320. Example: width 428 and
// origin -54 give -54 on the left and 54 on the right.
std::int32_t native_horplus_auxiliary_anchor_shift_x(const Native3dScenePrimitive& primitive,
                                                     const NativePresentationLayout& layout) {
    if (layout.background_width == 320 || primitive.source_class != SourceClass::auxiliary ||
        primitive.presentation_supplemental || !primitive.fully_correlated_3d || !three_or_four(primitive)) {
        return 0;
    }
    const std::size_t n = primitive.vertex_count;
    const Native3dSceneVertex& v0 = primitive.vertices[0];
    if (v0.view_z <= 0) {
        return 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const Native3dSceneVertex& v = primitive.vertices[i];
        if (!v.correlated || v.ambiguous || v.z != v0.z || v.view_z != v0.view_z ||
            v.projection_scale != v0.projection_scale || v.center_x != v0.center_x || v.center_y != v0.center_y ||
            v.transform_entry != v0.transform_entry || v.loader_target != v0.loader_target) {
            return 0;
        }
    }
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += std::int64_t{primitive.vertices[i].px} + primitive.presentation_center_x;
    }
    const auto count = static_cast<std::int64_t>(n);
    // Comparing 3 x sum with 320 x count tests a mean x below 320 / 3 without dividing. Example: x
    // values 30, 40, 50 give 360 < 960, so the polygon goes left.
    if (3 * sum < 320 * count) {
        return layout.background_origin_x;
    }
    if (3 * sum > 640 * count) {
        return static_cast<std::int32_t>(layout.background_width) + layout.background_origin_x - 320;
    }
    return 0;
}

}  // namespace tolmo
