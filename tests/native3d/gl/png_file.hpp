#pragma once

// PNG files of read-back images, for a reviewer to look at.

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolmo::gltest {

// Writes RGBA8 pixels given bottom row first (as glReadPixels returns them) as a PNG, top row first.
inline void write_png_rgba_bottom_up(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                     const std::vector<std::uint8_t>& rgba) {
    std::filesystem::create_directories(path.parent_path());
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot write " + path.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        throw std::runtime_error("cannot encode " + path.string());
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* line = rgba.data() + std::size_t(height - 1 - row) * width * 4;
        png_write_row(png, const_cast<png_bytep>(line));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// Writes RGBA8 pixels given top row first as a PNG.
inline void write_png_rgba_top_down(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                    const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> bottom_up(rgba.size());
    const std::size_t row = std::size_t{width} * 4;
    for (std::uint32_t r = 0; r < height; ++r)
        std::copy_n(rgba.begin() + std::ptrdiff_t(r * row), row,
                    bottom_up.begin() + std::ptrdiff_t((height - 1 - r) * row));
    write_png_rgba_bottom_up(path, width, height, bottom_up);
}

// Reads a PNG as RGBA8, top row first; false when the file cannot be read.
inline bool read_png_rgba(const std::filesystem::path& path, std::uint32_t& width, std::uint32_t& height,
                          std::vector<std::uint8_t>& rgba) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return false;
    image.format = PNG_FORMAT_RGBA;
    rgba.assign(PNG_IMAGE_SIZE(image), 0);
    if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return false;
    }
    width = image.width;
    height = image.height;
    return true;
}

}  // namespace tolmo::gltest
