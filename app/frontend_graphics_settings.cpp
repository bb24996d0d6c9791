/*
 * Reads and writes the driver's settings through the ini helpers of base/settings_file, looking up
 * TOLMO_CONFIG again on each call. load_frontend_saved_graphics looks up each graphics key and
 * turns recognized text into the graphics enums, ignoring case. It sets the mask bit of each key
 * that gave a usable value; text it does not recognize leaves the field absent and the bit clear.
 * Writes go through frontend_update_ini_value, whose result is dropped, and
 * persist_frontend_graphics_setting also swallows exceptions.
 */
#include "app/frontend_graphics_settings.hpp"

#include <cstdlib>
#include <exception>

#include "base/settings_file.hpp"

std::string frontend_settings_path() {
    const char* value = std::getenv("TOLMO_CONFIG");
    // Both an unset and an empty variable give "", which every caller takes to mean there is no
    // settings file.
    return value != nullptr ? std::string(value) : std::string();
}

std::string frontend_ascii_trim(std::string text) {
    return tolmo::ascii_trim(std::move(text));
}

std::string frontend_ascii_upper(std::string text) {
    return tolmo::ascii_upper(std::move(text));
}

std::optional<std::string> frontend_ini_value(const char* path, const char* section, const char* key) {
    return tolmo::ini_lookup(path, section, key);
}

std::optional<bool> frontend_ini_bool(const char* path, const char* key) {
    const std::optional<std::string> value = frontend_ini_value(path, tolmo::kGraphicsSection, key);
    if (!value) return std::nullopt;
    // Upper-casing first makes "on", "On" and "ON" all match.
    const std::string word = frontend_ascii_upper(*value);
    if (word == "1" || word == "ON" || word == "YES" || word == "TRUE") return true;
    if (word == "0" || word == "OFF" || word == "NO" || word == "FALSE") return false;
    return std::nullopt;
}

void frontend_update_ini_value(const std::string& path, const std::string& section, const std::string& key,
                               const std::string& value) {
    if (path.empty()) return;
    // The result of the update is discarded. An empty path returns before anything is touched.
    static_cast<void>(tolmo::update_ini_value(path, section, key, value));
}

namespace {

// Each helper here expects upper-cased text; for example, "native-gpu" arrives as "NATIVE-GPU".
std::optional<tolmo::Native3dRendererMode> saved_renderer(const std::string& upper) {
    if (upper == "RETAIL") return tolmo::Native3dRendererMode::retail;
    if (upper == "NATIVE3D" || upper == "NATIVE" || upper == "NATIVE-GPU")
        return tolmo::Native3dRendererMode::native_gpu;
    return std::nullopt;
}

std::optional<tolmo::Native3dAspectMode> saved_aspect(const std::string& upper) {
    if (upper == "4:3" || upper == "4X3") return tolmo::Native3dAspectMode::aspect_4_3;
    if (upper == "16:9" || upper == "16X9" || upper == "16:9 HOR+") return tolmo::Native3dAspectMode::aspect_16_9;
    return std::nullopt;
}

std::optional<tolmo::Native3dAaMode> saved_aa_mode(const std::string& upper) {
    using tolmo::Native3dAaMode;
    if (upper == "OFF") return Native3dAaMode::off;
    if (upper == "FXAA") return Native3dAaMode::fxaa;
    if (upper == "SMAA") return Native3dAaMode::smaa;
    // A bare "4" also selects MSAA 4x.
    if (upper == "MSAA 4X" || upper == "MSAA4" || upper == "4") return Native3dAaMode::msaa_4x;
    if (upper == "MSAA 4X + SMAA" || upper == "MSAA4+SMAA" || upper == "MSAA4-SMAA")
        return Native3dAaMode::msaa_4x_smaa;
    return std::nullopt;
}

// The numbers match the ao_preset comment of FrontendSavedGraphics.
std::optional<std::uint8_t> saved_ao_preset(const std::string& upper) {
    if (upper == "OFF") return 0;
    if (upper == "CLASSIC") return 1;
    if (upper == "GTAO QUALITY" || upper == "QUALITY") return 2;
    if (upper == "GTAO PERFORMANCE" || upper == "PERFORMANCE") return 3;
    return std::nullopt;
}

}  // namespace

FrontendSavedGraphics load_frontend_saved_graphics() {
    FrontendSavedGraphics saved;
    const std::string path = frontend_settings_path();
    // Without a path every field stays absent and the mask is 0.
    if (path.empty()) return saved;
    const char* file = path.c_str();
    const char* section = tolmo::kGraphicsSection;

    if (const auto value = frontend_ini_value(file, section, tolmo::kGraphicsKeyRenderer)) {
        // The assignment stores the optional even when it is empty. An unknown name therefore
        // leaves renderer absent and its bit clear.
        if ((saved.renderer = saved_renderer(frontend_ascii_upper(*value))))
            saved.ini_given_mask |= kSavedGraphicsRenderer;
    }
    if (const auto value = frontend_ini_value(file, section, tolmo::kGraphicsKeyDrawDistance)) {
        tolmo::WorldVisibilityMode mode{};
        if (tolmo::parse_world_visibility_mode(*value, mode)) {
            saved.draw_distance = mode;
            saved.ini_given_mask |= kSavedGraphicsDrawDistance;
        }
    }
    if (const auto value = frontend_ini_value(file, section, tolmo::kGraphicsKeyAspectRatio)) {
        if ((saved.aspect = saved_aspect(frontend_ascii_upper(*value)))) saved.ini_given_mask |= kSavedGraphicsAspect;
    }
    if (const auto value = frontend_ini_value(file, section, tolmo::kGraphicsKeyAntiAliasing)) {
        if ((saved.aa_mode = saved_aa_mode(frontend_ascii_upper(*value))))
            saved.ini_given_mask |= kSavedGraphicsAntiAliasing;
    }
    if (const auto value = frontend_ini_value(file, section, tolmo::kGraphicsKeyDistantCarDetail)) {
        tolmo::OpponentDetailLevel level{};
        // A value that is not a level but is a boolean still counts. For example, "yes" gives
        // level off with car detail following the draw distance. That boolean is read again from
        // the file for the same key. Text that is neither leaves the field absent.
        if (tolmo::parse_opponent_detail_level(*value, level)) {
            saved.distant_car_detail = level;
            saved.ini_given_mask |= kSavedGraphicsDistantCarDetail;
        } else if (const auto follows = frontend_ini_bool(file, tolmo::kGraphicsKeyDistantCarDetail)) {
            saved.distant_car_detail = tolmo::OpponentDetailLevel::off;
            saved.car_detail_follows_draw_distance = *follows;
            saved.ini_given_mask |= kSavedGraphicsDistantCarDetail;
        }
    }
    // Text that is not a recognized boolean leaves the filter absent and its bit clear.
    if (const auto filter = frontend_ini_bool(file, tolmo::kGraphicsKeyAdaptive2dFilter)) {
        saved.adaptive_2d_filter = *filter;
        saved.ini_given_mask |= kSavedGraphicsAdaptive2dFilter;
    }
    if (const auto value = frontend_ini_value(file, section, tolmo::kGraphicsKeyAoPreset)) {
        if ((saved.ao_preset = saved_ao_preset(frontend_ascii_upper(*value))))
            saved.ini_given_mask |= kSavedGraphicsAoPreset;
    }
    // The profile is kept as it stands. An empty value still sets the bit.
    if (auto value = frontend_ini_value(file, section, tolmo::kGraphicsKeyProfile)) {
        saved.profile = std::move(*value);
        saved.ini_given_mask |= kSavedGraphicsProfile;
    }
    return saved;
}

void persist_frontend_graphics_setting(std::string_view key, std::string_view value) {
    const std::string path = frontend_settings_path();
    if (path.empty()) return;
    // Any std::exception from building the strings or updating the file is caught.
    try {
        frontend_update_ini_value(path, tolmo::kGraphicsSection, std::string(key), std::string(value));
    } catch (const std::exception&) {
        // A setting that cannot be saved still holds for this run.
    }
}

bool frontend_six_button_pad() {
    const std::string path = frontend_settings_path();
    // The trimmed value is compared as it stands. A missing key falls back to "3", the
    // three-button pad.
    const std::optional<std::string> count = frontend_ini_value(path.c_str(), "controls", "ButtonCount");
    return count.value_or("3") == "6";
}
