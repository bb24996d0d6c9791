// The two joypads behind the I/O data ports $A10003 and $A10005. The host sets a plain button word
// per frame; the game's TH sequence selects which lines it sees, three- or six-button style.

#include <stdexcept>

#include "machine/vdp_ports.hpp"

namespace tolmo {

namespace {

void require_port(std::uint64_t port) {
    if (port > 1) throw std::out_of_range("controller port outside MD input range");
}

}  // namespace

void VdpPortBus::set_controller_raw(std::uint64_t port, std::uint16_t buttons) {
    require_port(port);
    pad_buttons[port] = buttons;
    pad_phase[port] = 0;
    pad_th[port] = 1;
    pad_th_seen[port] = false;
}

void VdpPortBus::set_controller_six_button(std::uint64_t port, bool six_button) {
    require_port(port);
    pad_six_button[port] = six_button;
    pad_phase[port] = 0;
    pad_th[port] = 1;
    pad_th_seen[port] = false;
}

void VdpPortBus::write_controller_data(std::uint64_t port, std::uint8_t value) {
    require_port(port);
    const auto th = static_cast<std::uint8_t>((value >> 6) & 1u);
    if (!pad_th_seen[port]) {
        pad_th_seen[port] = true;
        pad_phase[port] = th ^ 1u;
    } else if (th != pad_th[port]) {
        pad_phase[port] = static_cast<std::uint8_t>((pad_phase[port] + 1) & 7u);
    }
    pad_th[port] = th;
}

void VdpPortBus::write_controller_control(std::uint64_t port) {
    require_port(port);
    pad_phase[port] = 0;
    pad_th[port] = 1;
    pad_th_seen[port] = true;
}

std::uint8_t VdpPortBus::read_controller_data(std::uint64_t port) const {
    require_port(port);
    if (!pad_th_seen[port]) return 0;
    // Lines are low while a button is pressed.
    const std::uint32_t n = ~std::uint32_t{pad_buttons[port]} & 0xFFFFu;
    const std::uint32_t start_and_a = (n >> 2) & 0x30u;
    const bool th_high = pad_th[port] != 0;
    const std::uint8_t phase = pad_phase[port];
    if (pad_six_button[port]) {
        if (phase == 5 && !th_high) return static_cast<std::uint8_t>(start_and_a);
        if (phase == 6 && th_high) return static_cast<std::uint8_t>(((n >> 8) & 0xFu) | (n & 0x30u));
        if (phase == 7 && !th_high) return static_cast<std::uint8_t>(start_and_a | 0xFu);
    }
    if (th_high) return static_cast<std::uint8_t>(n & 0x3Fu);
    return static_cast<std::uint8_t>(start_and_a | (n & 3u));
}

}  // namespace tolmo
