#include "platform/overlay_font.hpp"

// TOLMO_OVERLAY_FONT_FILE is the font's path as a string literal, given by the build.
asm(".section .rodata\n"
    ".balign 16\n"
    ".hidden tolmo_overlay_font_begin\n"
    ".hidden tolmo_overlay_font_end\n"
    "tolmo_overlay_font_begin:\n"
    ".incbin \"" TOLMO_OVERLAY_FONT_FILE
    "\"\n"
    "tolmo_overlay_font_end:\n"
    ".previous\n");

extern "C" const std::uint8_t tolmo_overlay_font_begin[];
extern "C" const std::uint8_t tolmo_overlay_font_end[];

namespace tolmo {

std::span<const std::uint8_t> overlay_font_data() {
    return {tolmo_overlay_font_begin, tolmo_overlay_font_end};
}

}  // namespace tolmo
