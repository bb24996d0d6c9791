/*
 * Reads back the direct-present audit report that a test run wrote. It checks that the file holds
 * exactly one line ending in a newline, then parses that line as JSON. It then checks the member
 * names and their order against the fixed list before returning the parsed value.
 */
#pragma once

// The direct-present audit's report as the tests read it back: one line, its members in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/json_reader.hpp"
#include "app/program_runner.hpp"

namespace tolmo_test {

inline JsonValue read_direct_present_report(const std::string& path) {
    const std::string text = read_text_file(path);
    // The newline count and the ends_with check together require exactly one terminated line. A
    // second line or a missing final newline fails the test, but parsing still goes on so the key
    // check can report too.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_TRUE(text.ends_with('\n')) << text;
    // The trailing newline is cut off before parsing. The empty test keeps size() - 1 from
    // wrapping around when the file is empty, in which case an empty string is parsed.
    const JsonValue report = JsonReader::parse(text.substr(0, text.empty() ? 0 : text.size() - 1));
    const std::vector<std::string> keys = {"schema",
                                           "status",
                                           "frames",
                                           "scene_redraws",
                                           "scene_reuses",
                                           "present_total_us",
                                           "present_max_us",
                                           "diagnostic_captures",
                                           "renderer_backend",
                                           "windowed_capture",
                                           "capture_warmup_frames",
                                           "capture_windows",
                                           "readback_in_product_path"};
    // keys() is compared as a whole vector, so a missing, extra or reordered member fails.
    EXPECT_EQ(report.keys(), keys);
    return report;
}

}  // namespace tolmo_test
