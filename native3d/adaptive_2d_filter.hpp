#pragma once

// The adaptive 2D filter: the game's 2D layers at display size, as a filtered background and a
// premultiplied filtered foreground. Four GPU passes per frame: MMPX 2x twice, a continuous
// reconstruction, a per-pixel classifier with a feature history, and the adaptive temporal pass.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tolmo {

struct NativePresentationLayout;

// One float uniform of the filter's programs and the value it is always set to.
struct Qz2dConstant {
    const char* name;
    float value;
};

// The tuned constants of the adaptive temporal pass, set as float uniforms of that name.
inline constexpr std::array<Qz2dConstant, 35> kQz2dTemporalConstants{{
    {"uHudThreshold", 0.72f},
    {"uCloudThreshold", 0.72f},
    {"uHudHistoryRise", 0.32f},
    {"uHudHistoryDecay", 0.965f},
    {"uCloudHistoryRise", 0.48f},
    {"uCloudHistoryDecay", 0.94f},
    {"uMotionHistoryRate", 0.28f},
    {"uCloudSoftStrength", 0.98f},
    {"uHudRoundLow", 0.005f},
    {"uHudRoundHigh", 0.06f},
    {"uHudRoundStrength", 0.851375f},
    {"uHudCornerBoost", 0.7f},
    {"uHudTopologyProtect", 0.446425f},
    {"uHudPaletteSnapStrength", 0.617525f},
    {"uHudPaletteSnapLow", 0.012f},
    {"uHudPaletteSnapHigh", 0.115f},
    {"uHudPairSharpenStrength", 1.75f},
    {"uHudPairEdgeLow", 0.482f},
    {"uHudPairEdgeHigh", 0.518f},
    {"uHudPairTopologyFloor", 0.02f},
    {"uHudPairThinWeight", 0.446975f},
    {"uHudPairAchroWeight", 1.0f},
    {"uHudAchroSnapStrength", 1.1945f},
    {"uHudAchroSnapLow", 0.008f},
    {"uHudAchroSnapHigh", 0.145f},
    {"uHudGlyphSpatialLow", 0.25f},
    {"uHudGlyphSpatialHigh", 0.45f},
    {"uHudGlyphSpatialStrength", 1.0f},
    {"uSubpixelCoverageStrength", 0.42f},
    {"uSubpixelCoverageSoftness", 0.86f},
    {"uStrokePreserveStrength", 0.4f},
    {"uJunctionPreserveStrength", 0.52f},
    {"uCompactStructureStrength", 0.82f},
    {"uCompactStructuralAAStrength", 0.94f},
    {"uForegroundEdgeBlend", 0.35f},
}};

// The classifier's history rates: the same uniforms, with the same values, as in the temporal pass,
// whose history terms it must reproduce exactly.
inline constexpr std::array<const char*, 5> kQz2dClassifierRates{
    "uHudHistoryRise", "uHudHistoryDecay", "uCloudHistoryRise", "uCloudHistoryDecay", "uMotionHistoryRate"};

// The continuous reconstruction's two Gaussian widths and how much of the fine detail it restores.
inline constexpr std::array<Qz2dConstant, 3> kQz2dContinuousConstants{{
    {"uSigmaFine", 0.9f},
    {"uSigmaMacro", 1.5f},
    {"uMacroRecover", 0.45f},
}};

// The value of a named constant of the filter; every name used is in one of the tables.
constexpr float qz2d_constant(std::string_view name) {
    for (std::span<const Qz2dConstant> table : {std::span<const Qz2dConstant>(kQz2dTemporalConstants),
                                                std::span<const Qz2dConstant>(kQz2dContinuousConstants)}) {
        for (const Qz2dConstant& c : table) {
            if (name == c.name) return c.value;
        }
    }
    return 0.0f;
}

static_assert([] {
    for (const char* rate : kQz2dClassifierRates) {
        if (qz2d_constant(rate) == 0.0f) return false;
    }
    return true;
}());

// Source rows of the 2D layers.
inline constexpr std::uint32_t kQz2dSourceHeight = 224;

// The filter's source and display sizes for one presentation layout.
struct Qz2dSizes {
    std::uint32_t source_width = 0;  // the background width: 320 in 4:3, 428 in 16:9
    std::uint32_t source_height = kQz2dSourceHeight;
    std::uint32_t target_width = 0;   // the whole background width at display scale
    std::uint32_t target_height = 0;  // the safe viewport's height
};
Qz2dSizes qz2d_sizes(const NativePresentationLayout& layout);

// The 2D input of one frame, RGBA8 source width x 224: the background upload (alpha 0) with the
// retail foreground laid over it. With the wide HUD the retail upload is the HUD layer (source width
// wide) and its pixels of alpha 128 or more are copied with their alpha; in pure-2D mode every retail
// pixel joins the background at alpha 0; otherwise retail pixels of alpha 128 or more are copied with
// their alpha, shifted by -background_origin_x, and columns outside the source are dropped.
void build_qz2d_input(std::span<const std::uint8_t> background_upload, std::span<const std::uint8_t> retail_upload,
                      std::uint32_t retail_width, const NativePresentationLayout& layout, bool wide_hud, bool pure_2d,
                      std::vector<std::uint8_t>& input);

// GL objects and per-frame state of the filter (names 0 = none). Owned by the backend's
// implementation object; its render_temporal_2d fills and uses it.
struct Native3dAdaptive2dFilter {
    std::array<std::uint32_t, 2> input{};       // RGBA8 source size, ping-pong by input_index
    std::uint32_t structural_2x = 0;            // RGBA8 2x source
    std::uint32_t structural_4x = 0;            // RGBA8 4x source
    std::uint32_t continuous = 0;               // RGBA8 source size
    std::array<std::uint32_t, 4> classifier{};  // RGBA32F source size
    std::array<std::uint32_t, 2> history{};     // RGBA8 source size: HUD, cloud, motion, seed
    std::uint32_t filtered_background = 0;      // RGBA8 target size
    std::uint32_t filtered_foreground = 0;      // RGBA8 target size, premultiplied
    std::uint32_t output_framebuffer = 0;
    std::uint32_t work_framebuffer = 0;

    Qz2dSizes sizes{0, 0, 0, 0};  // what the textures were made for; zero when none exist
    std::uint32_t input_index = 0;
    std::uint32_t history_index = 0;
    // Shared with the compositor, which clears both on blackout frames and when the filter goes off.
    bool history_ready = false;
    bool history_initialised = false;

    std::vector<std::uint8_t> input_pixels;  // this frame's 2D input
    std::vector<std::uint8_t> opaque_black;  // clears the history textures

    // Uniform locations of the lazily built programs; -1 = not found.
    struct Locations {
        std::int32_t mmpx_input = -1;
        std::int32_t continuous_input = -1;
        std::array<std::int32_t, kQz2dContinuousConstants.size()> continuous_constants{};
        std::int32_t classifier_current = -1;
        std::int32_t classifier_previous = -1;
        std::int32_t classifier_history = -1;
        std::int32_t classifier_source_size = -1;
        std::int32_t classifier_ready = -1;
        std::array<std::int32_t, kQz2dClassifierRates.size()> classifier_constants{};
        std::int32_t temporal_current = -1;
        std::int32_t temporal_previous = -1;
        std::int32_t temporal_history = -1;
        std::int32_t temporal_structural = -1;
        std::int32_t temporal_continuous = -1;
        std::array<std::int32_t, 4> temporal_classifier{-1, -1, -1, -1};
        std::int32_t temporal_source_size = -1;
        std::int32_t temporal_ready = -1;
        std::int32_t temporal_static_graphic = -1;
        std::array<std::int32_t, kQz2dTemporalConstants.size()> temporal_constants{};
    } locations;
};

// GLSL texts of the filter's programs.
extern const char* const kQz2dTemporalVertexShader;
extern const char* const kQz2dMmpx2Compute;
extern const char* const kQz2dContinuousFragment;
extern const char* const kQz2dClassifierNativeFragment;
extern const char* const kQz2dAdaptiveTemporalFragment;

}  // namespace tolmo
