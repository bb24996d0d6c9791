// Built once per variant cartridge, with that variant as the supported revision: construction on
// the variant fails with the structural message the variant provokes, and the fixture cartridge,
// now another revision, stops at the identity check.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/rom_image.hpp"
#include "scene/native_retail_scene.hpp"

namespace tolmo {
namespace {

std::string construction_failure(const RomImage& image) {
    try {
        NativeRetailSceneRuntime runtime(image, 50'000'000, false, Native3dRendererMode::retail,
                                         Native3dBackendPreference::reference, WorldVisibilityMode::original, true);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

#define TOLMO_VARIANT_TEST_NAME(name) TOLMO_VARIANT_TEST_NAME_(name)
#define TOLMO_VARIANT_TEST_NAME_(name) Variant##name

TEST(SceneRuntimeBoot, TOLMO_VARIANT_TEST_NAME(TOLMO_VARIANT_CASE)) {
    EXPECT_EQ(construction_failure(RomImage::from_file(TOLMO_VARIANT_IMAGE)), TOLMO_VARIANT_MESSAGE);
    EXPECT_EQ(construction_failure(RomImage::from_file(TOLMO_FIXTURE_DIR "/cartridge.32x")),
              "cartridge ROM identity does not match the supported revision");
}

}  // namespace
}  // namespace tolmo
