#pragma once
// The image files of the native renderer's diagnostics: binary PPM (P6) and PGM (P5) images, and the
// snapshot dump of one frame (the picture, its alpha and a JSON report beside it).

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "graphics/native_render_config.hpp"

namespace tolmo {

// "P6\n" + width + " " + height + "\n255\n", then R, G, B of every pixel, top row first. `pixels`
// holds `channels` bytes per pixel (3 for RGB, 4 for RGBA, whose fourth byte is left out).
void write_ppm(std::ostream& out, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
               std::uint32_t channels);
// "P5\n" + width + " " + height + "\n255\n", then one byte per pixel, top row first.
void write_pgm(std::ostream& out, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes);

// The one-line JSON report of a snapshot, line feed included; "schema" first, "renderer_backend" last.
std::string native_snapshot_report(const Native3dNativeFrame& native, std::uint32_t frame,
                                   std::string_view renderer_backend);

// Writes `path` (the picture as PPM), `path` + ".alpha.pgm" (its alpha bytes) and `path` + ".json"
// (the report). Fails with "unable to open Native3D PPM output: " + path, "Native3D PPM write failed",
// "Native3D alpha PGM open failed" or "Native3D report write failed"; files written before a failure
// stay.
void write_native_snapshot_dump(const std::string& path, const Native3dNativeFrame& native, std::uint32_t frame,
                                std::string_view renderer_backend);

}  // namespace tolmo
