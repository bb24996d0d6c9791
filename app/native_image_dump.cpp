#include "app/native_image_dump.hpp"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "app/stream_output.hpp"
#include "graphics/graphics_settings.hpp"

namespace tolmo {

namespace {

void write_netpbm_header(std::ostream& out, const char* magic, std::uint32_t width, std::uint32_t height) {
    out << magic << '\n' << width << ' ' << height << "\n255\n";
}

// The pixel bytes must cover the whole image; a shorter buffer would leave the file's size a lie.
void require_pixels(std::size_t size, std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    if (size < std::size_t{width} * height * channels) throw std::invalid_argument("image smaller than its size");
}

}  // namespace

void write_ppm(std::ostream& out, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
               std::uint32_t channels) {
    require_pixels(pixels.size(), width, height, channels);
    write_netpbm_header(out, "P6", width, height);
    if (channels == 3) {
        const auto bytes = static_cast<std::streamsize>(std::size_t{width} * height * 3);
        out.write(reinterpret_cast<const char*>(pixels.data()), bytes);
        return;
    }
    // One row at a time, without the pixels' other bytes.
    std::vector<char> row(std::size_t{width} * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* source = pixels.data() + std::size_t{y} * width * channels;
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::size_t c = 0; c < 3; ++c) {
                row[std::size_t{x} * 3 + c] = static_cast<char>(source[std::size_t{x} * channels + c]);
            }
        }
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
}

void write_pgm(std::ostream& out, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes) {
    require_pixels(bytes.size(), width, height, 1);
    write_netpbm_header(out, "P5", width, height);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(std::size_t{width} * height));
}

std::string native_snapshot_report(const Native3dNativeFrame& n, std::uint32_t frame,
                                   std::string_view renderer_backend) {
    std::string out = "{";
    bool first = true;
    const auto key = [&](std::string_view name) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
        out += ':';
    };
    const auto u = [&](std::string_view name, std::uint64_t value) {
        key(name);
        append_json_unsigned(out, value);
    };
    key("schema");
    append_json_string(out, "tolmo.native3d-native-frame/v1");
    u("frame", frame);
    u("width", n.width);
    u("height", n.height);
    u("viewport_x", n.viewport_x);
    u("viewport_y", n.viewport_y);
    u("viewport_width", n.viewport_width);
    u("viewport_height", n.viewport_height);
    key("aa_mode");
    append_json_string(out, native3d_aa_mode_name(n.aa_mode));
    u("msaa", n.msaa);
    u("actual_msaa", n.actual_msaa);
    u("max_msaa", n.max_msaa);
    u("source_primitives", n.source_primitives);
    u("drawable_primitives", n.drawable_primitives);
    u("submitted_vertices", n.submitted_vertices);
    u("ambiguous_canonical_vertices", n.ambiguous_canonical_vertices);
    u("alternate_material_primitives", n.alternate_material_primitives);
    u("near_clipped_primitives", n.near_clipped_primitives);
    u("near_retail_fallback_primitives", n.near_retail_fallback_primitives);
    u("redundant_screen_world_fill_primitives", n.redundant_screen_world_fill_primitives);
    u("covered_pixels", n.covered_pixels);
    u("partial_coverage_pixels", n.partial_coverage_pixels);
    u("coverage_min_x", n.coverage_min_x);
    u("coverage_min_y", n.coverage_min_y);
    u("coverage_max_x", n.coverage_max_x);
    u("coverage_max_y", n.coverage_max_y);
    u("rgba_fnv1a64", n.rgba_fnv1a64);
    u("scene_prepare_microseconds", n.scene_prepare_microseconds);
    u("geometry_prepare_microseconds", n.geometry_prepare_microseconds);
    u("gpu_execute_microseconds", n.gpu_execute_microseconds);
    u("readback_microseconds", n.readback_microseconds);
    u("render_microseconds", n.render_microseconds);
    key("renderer_backend");
    append_json_string(out, renderer_backend);
    out += "}\n";
    return out;
}

void write_native_snapshot_dump(const std::string& path, const Native3dNativeFrame& native, std::uint32_t frame,
                                std::string_view renderer_backend) {
    {
        std::ofstream ppm(path, std::ios::binary | std::ios::trunc);
        if (!ppm) throw std::runtime_error("unable to open Native3D PPM output: " + path);
        write_ppm(ppm, native.width, native.height, native.rgba, 4);
        ppm.flush();
        if (!ppm) throw std::runtime_error("Native3D PPM write failed");
    }
    {
        std::ofstream pgm(path + ".alpha.pgm", std::ios::binary | std::ios::trunc);
        if (!pgm) throw std::runtime_error("Native3D alpha PGM open failed");
        std::vector<std::uint8_t> alpha(std::size_t{native.width} * native.height);
        for (std::size_t i = 0; i < alpha.size() && i * 4 + 3 < native.rgba.size(); ++i) {
            alpha[i] = native.rgba[i * 4 + 3];
        }
        write_pgm(pgm, native.width, native.height, alpha);
    }
    std::ofstream json(path + ".json", std::ios::trunc);
    if (!json) throw std::runtime_error("Native3D report write failed");
    json << native_snapshot_report(native, frame, renderer_backend);
}

}  // namespace tolmo
