// The renderer facade's choice of backend on a machine with a display (the shared virtual display's
// llvmpipe) and without one.
#include "native3d/native3d_gpu_renderer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "native3d/native3d_opengl_backend.hpp"
#include "support/error_text.hpp"

namespace tolmo {
namespace {

using Preference = Native3dBackendPreference;
using testing::error_text;

// Removes the display variables for its scope and puts back what was there.
class NoDisplay {
public:
    // Each variable is saved and then unset in member order, DISPLAY before WAYLAND_DISPLAY, so
    // every constructor in this scope sees neither.
    NoDisplay() : display_(take("DISPLAY")), wayland_(take("WAYLAND_DISPLAY")) {}
    ~NoDisplay() {
        restore("DISPLAY", display_);
        restore("WAYLAND_DISPLAY", wayland_);
    }
    // Copying is deleted so each saved pair is restored by exactly one destructor.
    NoDisplay(const NoDisplay&) = delete;
    NoDisplay& operator=(const NoDisplay&) = delete;

private:
    static std::optional<std::string> take(const char* name) {
        const char* value = std::getenv(name);
        // The value is copied into a string before unsetenv, because the pointer getenv returned
        // may not survive the change to the environment.
        std::optional<std::string> kept = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        ::unsetenv(name);
        return kept;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        // A variable that was absent before stays unset, and overwrite flag 1 replaces anything
        // set during the scope.
        if (value) ::setenv(name, value->c_str(), 1);
    }

    std::optional<std::string> display_;
    std::optional<std::string> wayland_;
};

TEST(GpuRendererFacade, AutomaticAndRequiredPreferencesCreateTheOpenGlBackend) {
    const std::string expected_name{Native3dOpenGlBackend().name()};
    // rfind with start position 0 tests only for a prefix: it is 0 exactly when the name begins
    // with "opengl ".
    ASSERT_EQ(expected_name.rfind("opengl ", 0), 0u) << expected_name;
    for (const Preference preference : {Preference::automatic, Preference::opengl}) {
        SCOPED_TRACE(static_cast<int>(preference));
        Native3dGpuRenderer renderer(preference);
        EXPECT_EQ(renderer.backend_name(), expected_name);
        EXPECT_NE(renderer.backend_name().find("llvmpipe"), std::string_view::npos) << renderer.backend_name();
        EXPECT_FALSE(renderer.hardware_accelerated()) << "llvmpipe is a software rasteriser";
        const Native3dDirectPresentResult polled = renderer.poll_direct();
        EXPECT_TRUE(polled.visible) << "no window shown yet";
        EXPECT_FALSE(polled.layer_redrawn);
    }
}

TEST(GpuRendererFacade, RequiredOpenGlBackendFailsWithItsError) {
    std::string failure;
    {
        NoDisplay none;
        failure = error_text<std::runtime_error>([] { Native3dGpuRenderer renderer(Preference::opengl); });
    }
    // Only the message's prefix is pinned, because the loader's own error text follows the colon.
    EXPECT_EQ(failure.rfind("Native3D OpenGL cannot load libGL.so.1: ", 0), 0u) << failure;

    // The display back, the next construction works.
    Native3dGpuRenderer renderer(Preference::opengl);
    EXPECT_NE(renderer.backend_name(), "reference-headless");
}

TEST(GpuRendererFacade, AutomaticPreferenceWithoutADisplayGoesOnHeadless) {
    NoDisplay none;
    Native3dGpuRenderer renderer(Preference::automatic);
    EXPECT_EQ(renderer.backend_name(), "reference-headless");
    EXPECT_FALSE(renderer.hardware_accelerated());
    EXPECT_EQ(error_text<std::runtime_error>([&] { renderer.poll_direct(); }),
              "Direct Native3D presentation requires the OpenGL backend");
    const std::vector<Native3dScenePrimitive> none_drawn;
    // Even with no primitives, the headless picture has 320 * 224 = 71680 coverage entries.
    EXPECT_EQ(renderer.render_scene(none_drawn).coverage.size(), std::size_t{320} * 224) << "software picture";
}

}  // namespace
}  // namespace tolmo
