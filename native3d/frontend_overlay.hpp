#pragma once
// The overlay over the window's picture (the options menu or the frame-rate line) reads the
// renderer's settings back from the first line of the status text, where the scene runtime wrote
// them as " | "-separated labelled values.

#include <array>
#include <string_view>

namespace tolmo {

// The labels, in the order the options menu takes their values.
inline constexpr std::array<std::string_view, 16> kNativeStatusLabels{
    "Renderer: ",
    "Draw: ",
    "Aspect: ",
    "AA: ",
    "Car detail: ",
    "2D filter: ",
    "Lighting: ",
    "Reflections: ",
    "Shadows: ",
    "AO Preset: ",
    "Surface Microdetail: ",
    "Temporal Stability: ",
    "Smooth Geometry: ",
    "Adaptive Tessellation: ",
    "Curved Surfaces: ",
    "Subdivision Surface: ",
};

// The value after the first occurrence of `label` in `line`, up to the next " | " or the end of the
// line; "?" when the label is absent (an empty label is found at the start).
std::string_view native_status_label_value(std::string_view line, std::string_view label);

}  // namespace tolmo
