#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "machine/memory_bus.hpp"
#include "machine/native_audio.hpp"

namespace tolmo {

class RuntimeState;
struct CommLink;
struct MarsDreqLink;

// One ROM window of the running game's bus; the same fields as `GameDataRomSegment`.
struct VdpRomSegment {
    std::uint32_t base = 0;
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    bool cartridge = false;
};

// One entry of the device-write log.
struct MmioWrite {
    std::uint8_t width = 0;     // 1, 2 or 4, as the 68K issued the access
    std::uint32_t address = 0;  // 24-bit
    std::uint32_t value = 0;
};

// Words of a 32X framebuffer bank that the stream's report samples, by byte offset in the bank.
enum class MarsFramebufferSample : std::uint32_t {
    line0 = 0,                  // the line table's first entry
    word_0x1f00 = 0x3E00,       // word 0x1F00
    pixel_word_line0 = 0x4000,  // the pixel word the report takes as line 0's first
};

// The bus of the running game: the 68K address space of a Mega Drive with a 32X attached. Work RAM
// and the video memories live in the `RuntimeState`; COMM words and DREQ registers in the shared
// links; the small devices without another home live here. The scene runtime fills the link, hook
// and configuration members directly after construction.
class VdpPortBus : public MemoryBus {
public:
    using CommReadHook = void (*)(void* context);
    using CommWriteHook = void (*)(void* context, std::uint64_t kind);

    // The device-write log is cleared by its owner every frame. A bus driven without that (start-up,
    // tools) must still not grow without bound: at this many entries the older half is dropped.
    static constexpr std::size_t mmio_write_limit = std::size_t{1} << 20;

    VdpPortBus(RuntimeState& state, std::vector<VdpRomSegment> segments);

    // MemoryBus
    std::uint8_t read8(std::uint32_t address) const override;
    std::uint16_t read16(std::uint32_t address) const override;
    std::uint32_t read32(std::uint32_t address) const override;
    void write8(std::uint32_t address, std::uint8_t value) override;
    void write16(std::uint32_t address, std::uint16_t value) override;
    void write32(std::uint32_t address, std::uint32_t value) override;
    bool native3d_unlimited_dynamic_visibility() const override { return unlimited_dynamic_visibility; }
    void set_vblank(bool in_vblank) override;
    std::uint32_t vint_state_address() const override { return configured_vint_state_address; }
    std::uint16_t vint_wait_command() const override { return configured_vint_wait_command; }

    // The program counter of the reading instruction is accepted and ignored.
    std::uint8_t read8(std::uint32_t address, std::uint32_t pc) const;

    // ROM lookup for an address already reduced to 24 bits.
    const std::uint8_t* rom_at(std::uint32_t address, std::uint64_t length) const;

    // Z80 area, I/O area and PSG port.
    std::uint8_t read_md_system8(std::uint32_t address) const;
    void write_md_system8(std::uint32_t address, std::uint8_t value);

    // Mega Drive VDP ports.
    void md_control16(std::uint16_t value);
    void md_data16(std::uint16_t value);
    void md_store16(std::uint16_t value);
    void md_dma_memory();
    void md_advance_address();

    // 32X system registers; `offset` is the address minus $A15100.
    void write_mars_system8(std::uint32_t offset, std::uint8_t value);
    std::uint8_t read_mars_system8(std::uint32_t offset) const;
    void service_comm() const;
    void service_comm_write(std::uint64_t kind) const;
    void mars_fill();
    // The 32X VDP registers ($A15180 on) as this side holds them: register word `index` in host
    // order (0 past the block), and the bitmap mode, the low two bits of register 0.
    std::uint16_t mars_vdp_register(std::uint32_t index) const;
    std::uint8_t mars_bitmap_mode() const;
    // Bank 0 or 1 of the 32X framebuffer image in the run-time state, cut short (or empty) where the
    // image ends, and a sampled word of a bank in host order (0 past the image).
    std::span<const std::uint8_t> mars_framebuffer_bank(std::uint32_t bank) const;
    std::uint16_t mars_framebuffer_word(std::uint32_t bank, MarsFramebufferSample sample) const;

    // Controller ports.
    void set_controller_raw(std::uint64_t port, std::uint16_t buttons);
    void set_controller_six_button(std::uint64_t port, bool six_button);
    std::uint8_t read_controller_data(std::uint64_t port) const;
    void write_controller_data(std::uint64_t port, std::uint8_t value);
    void write_controller_control(std::uint64_t port);

    // Sound-driver replay and logo PWM.
    void derive_z80_dac_driver_layout();
    bool start_z80_dac_command(std::uint8_t command);
    void service_z80_dac_frame();
    void start_retail_logo_pwm(std::uint32_t source, std::uint32_t count, std::uint16_t control, std::uint16_t cycle);
    void service_retail_pwm_frame();
    std::vector<std::int16_t> render_audio_frame();
    void advance_audio_frame_without_mix();

    RuntimeState& state;
    std::vector<VdpRomSegment> rom_segments;
    std::vector<MmioWrite> mmio_writes;
    std::array<std::uint8_t, 256> mars_registers{};  // $A15100-$A151FF
    MarsDreqLink* dreq = nullptr;
    CommLink* comm = nullptr;
    void* comm_read_context = nullptr;
    CommReadHook comm_read_hook = nullptr;
    mutable bool comm_read_busy = false;
    void* comm_write_context = nullptr;
    CommWriteHook comm_write_hook = nullptr;
    mutable bool comm_write_busy = false;
    bool unlimited_dynamic_visibility = false;
    std::uint32_t configured_vint_state_address = 0;
    std::uint16_t configured_vint_wait_command = 0;
    bool byte_mask_armed = false;
    std::uint32_t byte_mask_address = 0;
    std::array<std::uint8_t, 65536> z80_area{};  // $A00000-$A0FFFF
    std::array<std::uint8_t, 4864> io_area{};    // $A10000-$A112FF

    // Controller ports, indexed by port 0 or 1.
    std::array<std::uint16_t, 2> pad_buttons{};
    std::array<bool, 2> pad_six_button{true, true};
    std::array<std::uint8_t, 2> pad_phase{};
    std::array<std::uint8_t, 2> pad_th{};
    std::array<bool, 2> pad_th_seen{};

    std::uint8_t psg_latch = 0;
    NativeAudio audio;

    // Sound-driver layout, found once (Z80 addresses, below 65 536).
    bool dac_layout_ready = false;
    std::uint64_t dac_bank_cell = 0;
    std::uint64_t dac_page_cell = 0;
    std::uint64_t dac_command_cell = 0;
    std::uint64_t dac_delta_table = 0;
    std::uint64_t dac_pointer_table = 0;
    // Sample playback.
    bool dac_playing = false;
    std::uint8_t dac_command = 0;
    std::uint8_t dac_rate = 0;
    std::uint16_t dac_bank = 0;
    std::uint16_t dac_address = 0;
    std::uint32_t dac_remaining = 0;
    std::uint8_t dac_level = 0x80;
    std::uint8_t dac_byte = 0;
    bool dac_low_nibble_pending = false;
    std::uint64_t dac_clock = 0;
    // Logo PWM stream.
    bool logo_pwm_active = false;
    bool logo_pwm_registers_written = false;
    std::uint32_t logo_pwm_delay = 0;
    std::uint32_t logo_pwm_source = 0;
    std::uint32_t logo_pwm_remaining = 0;
    std::uint16_t logo_pwm_control = 0;
    std::uint16_t logo_pwm_cycle = 0;
    std::uint64_t logo_pwm_clock = 0;

    // Mega Drive VDP port latch.
    std::uint32_t md_vdp_address = 0;  // always below 65 536
    std::uint16_t md_control_first = 0;
    std::uint8_t md_vdp_code = 0;  // 6-bit access code CD5-CD0
    bool md_control_pending = false;
    bool md_fill_pending = false;

private:
    void log_write(std::uint8_t width, std::uint32_t address, std::uint32_t value);
    std::uint8_t read_byte(std::uint32_t address) const;
    void write_palette8(std::uint32_t address, std::uint8_t value);
    void write_framebuffer8(std::uint32_t address, std::uint8_t value);
    void write_framebuffer16(std::uint32_t address, std::uint16_t value);
    std::uint8_t& framebuffer_byte(std::uint32_t address) const;
};

}  // namespace tolmo
