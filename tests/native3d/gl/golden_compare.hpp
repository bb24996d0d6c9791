#pragma once

// Pictures against their goldens in tests/native3d/golden: every channel within 2/255, at most 0.1 %
// of the pixels beyond; the picture is written to the build tree's test-output/native3d, and a diff
// picture marking the pixels beyond in red when there are too many.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "native3d/gl/png_file.hpp"

namespace tolmo::gltest {

inline const std::filesystem::path kPictureOutput = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "native3d";
inline const std::filesystem::path kGoldenDir = std::filesystem::path(TOLMO_SOURCE_DIR) / "tests/native3d/golden";

// `rgba` is width x height RGBA8, top row first.
inline void expect_matches_golden(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba,
                                  const std::string& name) {
    write_png_rgba_top_down(kPictureOutput / name, width, height, rgba);
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> golden;
    ASSERT_TRUE(read_png_rgba(kGoldenDir / name, w, h, golden))
        << "no golden " << (kGoldenDir / name) << "; review " << (kPictureOutput / name) << " and copy it there";
    ASSERT_EQ(w, width) << name;
    ASSERT_EQ(h, height) << name;
    std::vector<std::uint8_t> diff(golden.size(), 0);
    std::size_t beyond = 0;
    for (std::size_t k = 0; k < std::size_t{w} * h; ++k) {
        bool off = false;
        for (std::size_t c = 0; c < 4; ++c) off = off || std::abs(int(rgba[k * 4 + c]) - int(golden[k * 4 + c])) > 2;
        beyond += off ? 1 : 0;
        diff[k * 4 + 0] = off ? 255 : golden[k * 4 + 0] / 4;
        diff[k * 4 + 1] = off ? 0 : golden[k * 4 + 1] / 4;
        diff[k * 4 + 2] = off ? 0 : golden[k * 4 + 2] / 4;
        diff[k * 4 + 3] = 255;
    }
    const std::size_t allowed = std::size_t{w} * h / 1000;
    if (beyond > allowed) {
        const std::string diff_name = "diff_" + name;
        write_png_rgba_top_down(kPictureOutput / diff_name, w, h, diff);
        ADD_FAILURE() << name << ": " << beyond << " pixels differ from the golden by more than 2/255 (allowed "
                      << allowed << "); see " << (kPictureOutput / diff_name);
    }
}

}  // namespace tolmo::gltest
