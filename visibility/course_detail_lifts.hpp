#pragma once
// Depth lifts of a course's coplanar detail polygons (road markings, kerbs): each detail lying in
// the plane of a larger polygon gets a small vector along its own normal, in model units, so that
// the catalog geometry the world pass adds does not depth-fight with its base. A detail on a detail
// gets its base's lift plus its own step, so stacked layers keep their order.

#include <array>
#include <cstdint>
#include <vector>

#include "retail/retail_world_catalog.hpp"

namespace tolmo {

// Indexed by catalog asset index, then by the polygon's position in the model's decoded list.
// Models outside the course have an empty list; a polygon without lift has (0, 0, 0).
using CourseDetailLiftTable = std::vector<std::vector<std::array<float, 3>>>;

// The working record of one candidate polygon.
struct DetailLiftPolygon {
    std::uint16_t asset_index = 0;
    std::uint16_t command_index = 0;
    std::uint8_t vertex_count = 0;
    std::array<std::array<double, 3>, 4> vertices{};
    std::array<double, 3> normal{};
    double plane_d = 0.0;
    bool plane_valid = false;
    std::array<double, 3> bounds_min{};
    std::array<double, 3> bounds_max{};
    double extent = 0.0;
    double area = 0.0;
};

CourseDetailLiftTable build_course_detail_lifts(const RetailWorldCatalog& catalog,
                                                const RetailWorldCourseCatalog& course);

// The course's table from a process-wide cache, built on first request and never rebuilt. Not for
// a first request while another thread reads the cache: the warm-up asks for every course first.
const CourseDetailLiftTable& course_detail_lifts(const RetailWorldCatalog& catalog,
                                                 const RetailWorldCourseCatalog& course);

}  // namespace tolmo
