// The overlay's reader of the settings line.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "native3d/frontend_overlay.hpp"

namespace tolmo {
namespace {

TEST(FrontendOverlay, LabelReaderFindsValuesBetweenSeparators) {
    const std::string_view line = "Renderer: Native3D | Draw: balanced";
    struct Case {
        std::string_view line;
        std::string_view label;
        std::string_view value;
    };
    const Case cases[] = {
        {line, "Renderer: ", "Native3D"},
        {line, "Draw: ", "balanced"},  // the last value runs to the end of the line
        {line, "Shadows: ", "?"},
        {"Renderer: Native3D | Draw: ", "Draw: ", ""},                    // a label at the very end has an empty value
        {"AA:  | Car detail: High", "AA: ", ""},                          // an empty value before a separator
        {line, "", "Renderer: Native3D"},                                 // an empty label is found at the start
        {"Lighting: On | Subdivision Surface: Off", "Surface: ", "Off"},  // the first occurrence anywhere
        {"2D filter: OFF (Retail protected) | AO Preset: Classic", "2D filter: ", "OFF (Retail protected)"},
        {"", "Renderer: ", "?"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(native_status_label_value(c.line, c.label), c.value) << "'" << c.line << "' / '" << c.label << "'";
    }
}

TEST(FrontendOverlay, LabelsAreInTheMenusOrder) {
    EXPECT_EQ(kNativeStatusLabels.front(), "Renderer: ");
    EXPECT_EQ(kNativeStatusLabels[5], "2D filter: ");
    EXPECT_EQ(kNativeStatusLabels[9], "AO Preset: ");
    EXPECT_EQ(kNativeStatusLabels.back(), "Subdivision Surface: ");
}

}  // namespace
}  // namespace tolmo
