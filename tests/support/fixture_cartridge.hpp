#pragma once
// The fixture cartridge the build assembles, read once per program: test and benchmark builds link
// the fixture's identity, so the runtime accepts it as the supported revision.

#include "base/rom_image.hpp"

namespace tolmo::testing {

inline const RomImage& fixture_cartridge() {
    static const RomImage image = RomImage::from_file(TOLMO_FIXTURE_DIR "/cartridge.32x");
    return image;
}

}  // namespace tolmo::testing
