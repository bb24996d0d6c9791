// The 32X system register block ($A15100-$A151FF) as the 68K sees it: COMM words through the shared
// link with the scene runtime's hooks, DREQ registers through the DREQ link, PWM bytes into the sound
// model, and the framebuffer control and auto fill of the 32X video registers.

#include <algorithm>
#include <stdexcept>

#include "base/byte_order.hpp"
#include "machine/mars_links.hpp"
#include "machine/runtime_state.hpp"
#include "machine/vdp_ports.hpp"

namespace tolmo {

namespace {

constexpr std::uint32_t kCommFirst = 0x20;
constexpr std::uint32_t kCommLast = 0x2F;
constexpr std::uint32_t kDreqFirst = 0x06;
constexpr std::uint32_t kDreqLast = 0x13;
constexpr std::uint32_t kPwmFirst = 0x30;
constexpr std::uint32_t kPwmLast = 0x39;
constexpr std::uint32_t kFillLength = 0x84;
constexpr std::uint32_t kFillStart = 0x86;
constexpr std::uint32_t kFillData = 0x88;
constexpr std::uint32_t kFramebufferControlHigh = 0x8A;
constexpr std::uint32_t kFramebufferControlLow = 0x8B;
constexpr std::uint32_t kVdpRegisters = 0x80;
constexpr std::size_t kFramebufferBytes = RuntimeState::kFramebufferSize;

bool is_comm(std::uint32_t offset) {
    return offset >= kCommFirst && offset <= kCommLast;
}
bool is_dreq(std::uint32_t offset) {
    return offset >= kDreqFirst && offset <= kDreqLast;
}

// The hook is marked busy while it runs, and the mark is lifted even when it throws, so a hook that
// touches COMM through this bus is not re-entered and a failed hook does not stay disabled.
class BusyGuard {
public:
    explicit BusyGuard(bool& flag) : flag_(flag) { flag_ = true; }
    ~BusyGuard() { flag_ = false; }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    bool& flag_;
};

}  // namespace

void VdpPortBus::service_comm() const {
    if (comm_read_hook == nullptr || comm_read_busy) return;
    BusyGuard guard(comm_read_busy);
    comm_read_hook(comm_read_context);
}

void VdpPortBus::service_comm_write(std::uint64_t kind) const {
    if (comm_write_hook == nullptr || comm_write_busy) return;
    BusyGuard guard(comm_write_busy);
    comm_write_hook(comm_write_context, kind);
}

void VdpPortBus::set_vblank(bool in_vblank) {
    std::uint8_t& control = mars_registers[kFramebufferControlHigh];
    control = static_cast<std::uint8_t>(in_vblank ? (control | 0x80u) : (control & 0x7Fu));
}

std::uint8_t VdpPortBus::read_mars_system8(std::uint32_t offset) const {
    if (comm != nullptr && is_comm(offset)) {
        // A master command the 68K has posted runs before the 68K looks for its answer.
        service_comm();
        const std::uint16_t word = comm->words[(offset - kCommFirst) / 2];
        return static_cast<std::uint8_t>((offset & 1u) == 0 ? word >> 8 : word);
    }
    if (dreq != nullptr && is_dreq(offset)) return dreq->read8(offset);
    return mars_registers.at(offset);
}

void VdpPortBus::write_mars_system8(std::uint32_t offset, std::uint8_t value) {
    if (comm != nullptr && is_comm(offset)) {
        std::uint16_t& word = comm->words[(offset - kCommFirst) / 2];
        if ((offset & 1u) == 0) {
            word = static_cast<std::uint16_t>((word & 0x00FFu) | (value << 8));
        } else {
            word = static_cast<std::uint16_t>((word & 0xFF00u) | value);
        }
        ++comm->write_count;
        if (value != 0 && offset == 0x20) service_comm_write(0);
        if (value != 0 && offset == 0x24) service_comm_write(2);
        return;
    }
    if (dreq != nullptr && is_dreq(offset)) {
        dreq->write8(offset, value);
        return;
    }
    mars_registers.at(offset) = value;
    if (offset >= kPwmFirst && offset <= kPwmLast) audio.write_pwm8(offset, value);
    if (offset == kFramebufferControlLow) state.framebuffer_select = value & 1u;
    if (offset == kFillData + 1) mars_fill();
}

void VdpPortBus::mars_fill() {
    const std::uint32_t length = load_be16(mars_registers.data() + kFillLength);
    std::uint16_t word_address = load_be16(mars_registers.data() + kFillStart);
    const std::uint8_t high = mars_registers[kFillData];
    const std::uint8_t low = mars_registers[kFillData + 1];
    // The fill targets the framebuffer the 68K window shows.
    const std::size_t base = (1u - (state.framebuffer_select & 1u)) * kFramebufferBytes;
    for (std::uint32_t i = 0; i <= length; ++i) {
        const std::size_t byte = base + std::size_t{word_address} * 2;
        if (byte + 1 >= state.framebuffers.size()) {
            throw std::out_of_range("MARS VDP fill crosses framebuffer");
        }
        state.framebuffers[byte] = high;
        state.framebuffers[byte + 1] = low;
        // The address wraps within its 256-word line.
        word_address = static_cast<std::uint16_t>((word_address & 0xFF00u) | ((word_address + 1) & 0xFFu));
    }
    store_be16(mars_registers.data() + kFillStart, word_address);
}

std::uint16_t VdpPortBus::mars_vdp_register(std::uint32_t index) const {
    if (index >= (mars_registers.size() - kVdpRegisters) / 2) return 0;
    return load_be16(mars_registers.data() + kVdpRegisters + 2 * index);
}

std::uint8_t VdpPortBus::mars_bitmap_mode() const {
    return static_cast<std::uint8_t>(mars_vdp_register(0) & 3u);
}

std::span<const std::uint8_t> VdpPortBus::mars_framebuffer_bank(std::uint32_t bank) const {
    const std::span<const std::uint8_t> image(state.framebuffers);
    const std::size_t begin = std::min(image.size(), std::size_t{bank} * kFramebufferBytes);
    return image.subspan(begin, std::min(image.size() - begin, kFramebufferBytes));
}

std::uint16_t VdpPortBus::mars_framebuffer_word(std::uint32_t bank, MarsFramebufferSample sample) const {
    return load_be16(mars_framebuffer_bank(bank), static_cast<std::size_t>(sample));
}

}  // namespace tolmo
