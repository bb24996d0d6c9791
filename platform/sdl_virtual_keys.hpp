#pragma once

#include <cstdint>

namespace tolmo {

// The Windows virtual-key code that names an SDL key in memory and in TOLMO.ini, 0 for a key
// without one. Letters and digits go by the key code, so they follow the keyboard layout (falling
// back to the key's position when the layout gives something else there); every other key goes by
// its position (scancode) to the code a US keyboard gives it. Shift, Ctrl and Alt keep their side
// (0xA0-0xA5), and both Enter keys give 13.
std::uint8_t sdl_virtual_key(std::int32_t scancode, std::int32_t keycode);

}  // namespace tolmo
