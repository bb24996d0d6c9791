#pragma once

#include <cstdint>
#include <span>

namespace tolmo {

// The overlay's monospaced font file, built into the program so that nothing is looked up at run time.
std::span<const std::uint8_t> overlay_font_data();

}  // namespace tolmo
