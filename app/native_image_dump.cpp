/*
 * Writes binary Netpbm images and the snapshot dump of one native frame. write_ppm and write_pgm
 * share one header writer and one size check, so an image whose buffer is too short is refused
 * before its first byte. write_native_snapshot_dump uses both to store the RGBA picture as a PPM
 * without its alpha and the alpha bytes as a PGM, then writes native_snapshot_report beside them.
 * The three files are written one after another, and each stream is closed before the next one
 * opens.
 */
#include "app/native_image_dump.hpp"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "app/json_object.hpp"
#include "graphics/graphics_settings.hpp"

namespace tolmo {

namespace {

// The maximum sample value is always 255, so every sample is one byte. The header ends with the
// single line feed after 255, and the pixel bytes follow it at once.
void write_netpbm_header(std::ostream& out, const char* magic, std::uint32_t width, std::uint32_t height) {
    out << magic << '\n' << width << ' ' << height << "\n255\n";
}

// The pixel bytes must cover the whole image; a shorter buffer would leave the file's size a lie.
void require_pixels(std::size_t size, std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    // Widening to size_t before multiplying keeps large sizes from wrapping in 32-bit arithmetic;
    // 320 x 224 x 3, for example, needs 215 040 bytes. A longer buffer passes, and its bytes past
    // the image are never written.
    if (size < std::size_t{width} * height * channels) throw std::invalid_argument("image smaller than its size");
}

}  // namespace

void write_ppm(std::ostream& out, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
               std::uint32_t channels) {
    // The check comes before the header, so a short buffer leaves the stream untouched.
    require_pixels(pixels.size(), width, height, channels);
    write_netpbm_header(out, "P6", width, height);
    // Packed RGB already has the file's layout and goes out in one write.
    if (channels == 3) {
        const auto bytes = static_cast<std::streamsize>(std::size_t{width} * height * 3);
        out.write(reinterpret_cast<const char*>(pixels.data()), bytes);
        return;
    }
    // One row at a time, without the pixels' other bytes.
    std::vector<char> row(std::size_t{width} * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Each source row starts width * channels bytes after the previous one. With channels 4
        // and width 2, the row's six output bytes are source bytes 0, 1, 2, 4, 5 and 6.
        const std::uint8_t* source = pixels.data() + std::size_t{y} * width * channels;
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::size_t c = 0; c < 3; ++c) {
                row[std::size_t{x} * 3 + c] = static_cast<char>(source[std::size_t{x} * channels + c]);
            }
        }
        // Writing row by row keeps the scratch buffer to one row rather than a copy of the whole
        // image.
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
}

void write_pgm(std::ostream& out, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes) {
    require_pixels(bytes.size(), width, height, 1);
    write_netpbm_header(out, "P5", width, height);
    // Only width * height bytes are written, even when the span is longer.
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(std::size_t{width} * height));
}

std::string native_snapshot_report(const Native3dNativeFrame& n, std::uint32_t frame,
                                   std::string_view renderer_backend) {
    std::string out;
    // JsonObject appends to `out` as members are added, so the report lists its members in the
    // order of these calls.
    JsonObject o(out);
    o.str("schema", "tolmo.native3d-native-frame/v1");
    o.u("frame", frame);
    o.u("width", n.width);
    o.u("height", n.height);
    o.u("viewport_x", n.viewport_x);
    o.u("viewport_y", n.viewport_y);
    o.u("viewport_width", n.viewport_width);
    o.u("viewport_height", n.viewport_height);
    // The anti-aliasing mode goes out as its name, not its number.
    o.str("aa_mode", native3d_aa_mode_name(n.aa_mode));
    o.u("msaa", n.msaa);
    o.u("actual_msaa", n.actual_msaa);
    o.u("max_msaa", n.max_msaa);
    o.u("source_primitives", n.source_primitives);
    o.u("drawable_primitives", n.drawable_primitives);
    o.u("submitted_vertices", n.submitted_vertices);
    o.u("ambiguous_canonical_vertices", n.ambiguous_canonical_vertices);
    o.u("alternate_material_primitives", n.alternate_material_primitives);
    o.u("near_clipped_primitives", n.near_clipped_primitives);
    o.u("near_retail_fallback_primitives", n.near_retail_fallback_primitives);
    o.u("redundant_screen_world_fill_primitives", n.redundant_screen_world_fill_primitives);
    o.u("covered_pixels", n.covered_pixels);
    o.u("partial_coverage_pixels", n.partial_coverage_pixels);
    o.u("coverage_min_x", n.coverage_min_x);
    o.u("coverage_min_y", n.coverage_min_y);
    o.u("coverage_max_x", n.coverage_max_x);
    o.u("coverage_max_y", n.coverage_max_y);
    o.u("rgba_fnv1a64", n.rgba_fnv1a64);
    o.u("scene_prepare_microseconds", n.scene_prepare_microseconds);
    o.u("geometry_prepare_microseconds", n.geometry_prepare_microseconds);
    o.u("gpu_execute_microseconds", n.gpu_execute_microseconds);
    o.u("readback_microseconds", n.readback_microseconds);
    o.u("render_microseconds", n.render_microseconds);
    o.str("renderer_backend", renderer_backend);
    o.close_line();
    return out;
}

void write_native_snapshot_dump(const std::string& path, const Native3dNativeFrame& native, std::uint32_t frame,
                                std::string_view renderer_backend) {
    {
        // Each file lives in its own block, so its stream is closed before the next file is
        // opened. A write_ppm that throws does so after this file was opened and truncated, which
        // leaves it empty.
        std::ofstream ppm(path, std::ios::binary | std::ios::trunc);
        if (!ppm) throw std::runtime_error("unable to open Native3D PPM output: " + path);
        // The picture is RGBA, so channels 4 drops the alpha byte of each pixel.
        write_ppm(ppm, native.width, native.height, native.rgba, 4);
        ppm.flush();
        if (!ppm) throw std::runtime_error("Native3D PPM write failed");
    }
    {
        std::ofstream pgm(path + ".alpha.pgm", std::ios::binary | std::ios::trunc);
        if (!pgm) throw std::runtime_error("Native3D alpha PGM open failed");
        // The buffer starts at zero. Pixels whose alpha byte lies past the end of rgba stay 0, and
        // because the buffer always has the full size, write_pgm below does not refuse it.
        std::vector<std::uint8_t> alpha(std::size_t{native.width} * native.height);
        for (std::size_t i = 0; i < alpha.size() && i * 4 + 3 < native.rgba.size(); ++i) {
            alpha[i] = native.rgba[i * 4 + 3];
        }
        write_pgm(pgm, native.width, native.height, alpha);
    }
    // The report is text, so this stream is opened without std::ios::binary.
    std::ofstream json(path + ".json", std::ios::trunc);
    if (!json) throw std::runtime_error("Native3D report write failed");
    json << native_snapshot_report(native, frame, renderer_backend);
}

}  // namespace tolmo
