// The game's digitised sounds without a Z80: the sound driver the game uploads is located by the shapes
// of its own code, and its sample player is replayed here frame by frame with the driver's tables,
// paced by a model of what each decoded nibble costs the Z80. The 32X start-up logo's PWM stream is
// fed from the 68K side in the same per-frame way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/byte_order.hpp"
#include "machine/vdp_ports.hpp"

namespace tolmo {

namespace {

constexpr std::size_t kLastShapePosition = 0xFFF7;
constexpr std::uint64_t kHighestDeltaTable = 0xFFF0;    // 16 steps must fit below 64 KiB
constexpr std::uint64_t kHighestPointerTable = 0xFF02;  // 127 pointers must fit below 64 KiB
constexpr std::uint32_t kHighestDescriptor = 65530;     // 6 descriptor bytes must fit below 64 KiB
constexpr std::uint8_t kSampleInPlay = 0x80;
constexpr std::uint8_t kLastCommand = 127;

// Cycle costs are Z80 clock cycles multiplied by 60, so that one video frame is worth the Z80's
// clock rate in Hz.
constexpr std::uint64_t kZ80CyclesPerFrame = 3579545;
constexpr std::uint64_t kFetchCost = 6060;
constexpr std::uint64_t kSh2CyclesPerFrame = 23010000;  // likewise the SH-2 clock for the PWM
constexpr std::uint32_t kLogoDelayFrames = 12;

using Z80Area = std::array<std::uint8_t, 65536>;

// One code shape of the driver: where its operand sits and whether an occurrence at p matches.
struct Shape {
    const char* name;
    std::size_t operand;  // offset of the little-endian operand from p
    bool (*matches)(const Z80Area& area, std::size_t p);
};

bool bytes_at(const Z80Area& area, std::size_t p, std::initializer_list<int> pattern) {
    std::size_t i = p;
    for (const int expected : pattern) {
        if (expected >= 0 && area[i] != expected) return false;
        ++i;
    }
    return true;
}

constexpr int kAny = -1;

// LD A,(nn); OR A; JP Z,p: the driver's idle loop polling the command cell.
bool command_poll(const Z80Area& area, std::size_t p) {
    return bytes_at(area, p, {0x3A, kAny, kAny, 0xB7, 0xCA}) && load_le16(area.data() + p + 5) == p;
}

// LD A,(nn); OR $10; LD D,A; LD A,(DE): the look-up in the output translation page.
bool page_lookup(const Z80Area& area, std::size_t p) {
    return bytes_at(area, p, {0x3A, kAny, kAny, 0xF6, 0x10, 0x57, 0x1A});
}

// LD IX,nn: the delta table.
bool delta_load(const Z80Area& area, std::size_t p) {
    return bytes_at(area, p, {0xDD, 0x21});
}

// INC HL; LD A,(HL); LD (nn),A: the descriptor's bank byte stored into the bank cell.
bool bank_store(const Z80Area& area, std::size_t p) {
    return bytes_at(area, p, {0x23, 0x7E, 0x32});
}

// DEC A; LD HL,nn; LD C,A; LD B,0; ADD HL,BC; ADD HL,BC: indexing the pointer table by command - 1.
bool pointer_index(const Z80Area& area, std::size_t p) {
    return bytes_at(area, p, {0x3D, 0x21, kAny, kAny, 0x4F, 0x06, 0x00, 0x09, 0x09});
}

struct DriverLayout {
    std::uint64_t command_cell;
    std::uint64_t page_cell;
    std::uint64_t delta_table;
    std::uint64_t bank_cell;
    std::uint64_t pointer_table;
};

// A pure function of the uploaded bytes, so that the search gives the same answer whenever it runs.
DriverLayout find_driver_layout(const Z80Area& area) {
    static constexpr std::array<Shape, 5> shapes{{
        {"command", 1, command_poll},
        {"page", 1, page_lookup},
        {"delta-table", 2, delta_load},
        {"bank", 3, bank_store},
        {"pointer-table", 2, pointer_index},
    }};
    std::array<std::optional<std::uint64_t>, 5> found{};
    for (std::size_t p = 0; p <= kLastShapePosition; ++p) {
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            if (!shapes[i].matches(area, p)) continue;
            const std::uint64_t value = load_le16(area.data() + p + shapes[i].operand);
            if (found[i] && *found[i] != value) {
                throw std::runtime_error(std::string("Z80 DAC ") + shapes[i].name +
                                         " layout is structurally ambiguous");
            }
            found[i] = value;
        }
    }
    for (const auto& value : found) {
        if (!value) throw std::runtime_error("Z80 DAC driver layout was not found");
    }
    if (*found[2] > kHighestDeltaTable || *found[4] > kHighestPointerTable) {
        throw std::runtime_error("Z80 DAC driver layout was not found");
    }
    return DriverLayout{*found[0], *found[1], *found[2], *found[3], *found[4]};
}

// What one 4-bit code costs the driver, not counting the fetch of its byte; rate 0 counts as 256.
std::uint64_t code_cost(std::uint8_t rate) {
    const std::uint64_t loops = rate == 0 ? 256 : rate;
    return loops * 780 + 9300;
}

}  // namespace

void VdpPortBus::derive_z80_dac_driver_layout() {
    const DriverLayout layout = find_driver_layout(z80_area);
    dac_command_cell = layout.command_cell;
    dac_page_cell = layout.page_cell;
    dac_delta_table = layout.delta_table;
    dac_bank_cell = layout.bank_cell;
    dac_pointer_table = layout.pointer_table;
    dac_layout_ready = true;
}

bool VdpPortBus::start_z80_dac_command(std::uint8_t command) {
    if (!dac_layout_ready) throw std::runtime_error("Z80 DAC driver layout is not initialized");
    if (command == 0 || command > kLastCommand) return false;
    const std::uint64_t pointer = dac_pointer_table + 2 * (std::uint64_t{command} - 1);
    if (pointer + 1 > 0xFFFF) return false;
    const std::uint32_t descriptor = load_le16(z80_area.data() + pointer);
    if (descriptor > kHighestDescriptor) return false;
    const std::uint16_t length = load_le16(z80_area.data() + descriptor + 2);
    const std::uint16_t start = load_le16(z80_area.data() + descriptor + 4);
    if (length == 0 || (start & 0x8000u) == 0) return false;

    const std::uint8_t bank = z80_area[descriptor + 1];
    dac_command = command;
    dac_rate = z80_area[descriptor];
    dac_remaining = length;
    dac_address = start;
    dac_bank = static_cast<std::uint16_t>(0x100u + bank);
    dac_level = 0x80;
    dac_byte = 0;
    dac_low_nibble_pending = false;
    dac_playing = true;
    z80_area[dac_bank_cell] = bank;
    z80_area[dac_command_cell] = kSampleInPlay;
    audio.note_z80_dac_command(command);
    return true;
}

void VdpPortBus::service_z80_dac_frame() {
    // Without a driver there is no command cell to read: nothing the game posts can be played.
    if (!dac_layout_ready) return;
    const std::uint8_t posted = z80_area[dac_command_cell];
    if (posted >= 1 && posted <= kLastCommand && !start_z80_dac_command(posted)) {
        z80_area[dac_command_cell] = 0;
        dac_playing = false;
        return;
    }
    if (!dac_playing) return;

    const auto finish = [this] {
        dac_playing = false;
        z80_area[dac_command_cell] = 0;
    };
    dac_clock += kZ80CyclesPerFrame;
    const std::uint64_t cost = code_cost(dac_rate);
    for (;;) {
        std::uint8_t code = 0;
        std::uint64_t step = cost;
        if (dac_low_nibble_pending) {
            if (dac_clock < cost) return;
            code = dac_byte & 0xFu;
        } else {
            step = cost + kFetchCost;
            if (dac_clock < step) return;
            // The bank window: bank number times 32 KiB, plus the offset inside $8000-$FFFF.
            const std::uint32_t address = std::uint32_t{dac_bank} * 0x8000u + dac_address - 0x8000u;
            const std::uint8_t* byte = rom_at(address, 1);
            if (byte == nullptr) {
                finish();
                return;
            }
            dac_byte = *byte;
            code = dac_byte >> 4;
        }
        dac_level = static_cast<std::uint8_t>(dac_level + z80_area[dac_delta_table + code]);
        const std::size_t page = (std::size_t{z80_area[dac_page_cell]} | 0x10u) << 8;
        audio.write_dac_sample(z80_area[page + dac_level]);
        dac_clock -= step;

        if (!dac_low_nibble_pending) {
            dac_low_nibble_pending = true;
            continue;
        }
        dac_low_nibble_pending = false;
        if (dac_address == 0xFFFF) {
            dac_address = 0x8000;
            ++dac_bank;
        } else {
            ++dac_address;
        }
        if (--dac_remaining == 0) {
            finish();
            return;
        }
    }
}

void VdpPortBus::start_retail_logo_pwm(std::uint32_t source, std::uint32_t count, std::uint16_t control,
                                       std::uint16_t cycle) {
    if (count == 0 || rom_at(source, 2 * std::uint64_t{count}) == nullptr) {
        throw std::runtime_error("retail logo PWM source is outside mapped ROM");
    }
    logo_pwm_active = true;
    logo_pwm_registers_written = false;
    logo_pwm_delay = kLogoDelayFrames;
    logo_pwm_source = source;
    logo_pwm_remaining = count;
    logo_pwm_control = control;
    logo_pwm_cycle = cycle;
    logo_pwm_clock = 0;
}

void VdpPortBus::service_retail_pwm_frame() {
    if (!logo_pwm_active) return;
    if (logo_pwm_delay != 0) {
        --logo_pwm_delay;
        return;
    }
    // The stream's own register writes bypass the bus's write path: they are not the game's.
    const auto write = [this](std::uint32_t offset, std::uint32_t value) {
        const auto byte = static_cast<std::uint8_t>(value & 0xFFu);
        mars_registers[offset] = byte;
        audio.write_pwm8(offset, byte);
    };
    if (!logo_pwm_registers_written) {
        write(0x30, logo_pwm_control >> 8);
        write(0x31, logo_pwm_control);
        write(0x32, logo_pwm_cycle >> 8);
        write(0x33, logo_pwm_cycle);
        logo_pwm_registers_written = true;
    }
    logo_pwm_clock += kSh2CyclesPerFrame;
    const std::uint64_t pair_cost = std::uint64_t{logo_pwm_cycle} * 60;
    while (logo_pwm_remaining != 0) {
        if (logo_pwm_clock < pair_cost) return;
        const std::uint8_t* pair = rom_at(logo_pwm_source, 2);
        if (pair == nullptr) {
            logo_pwm_active = false;
            throw std::runtime_error("retail logo PWM stream crossed ROM map");
        }
        const std::uint32_t left = pair[0];
        const std::uint32_t right = pair[1];
        write(0x34, left >> 6);
        write(0x35, left << 2);
        write(0x36, right >> 6);
        write(0x37, right << 2);
        logo_pwm_clock -= pair_cost;
        logo_pwm_source += 2;
        --logo_pwm_remaining;
    }
    logo_pwm_active = false;
}

std::vector<std::int16_t> VdpPortBus::render_audio_frame() {
    service_retail_pwm_frame();
    service_z80_dac_frame();
    return audio.render_frame();
}

// Frames whose sound is not mixed must not advance the streams either, or they would run ahead of
// what is heard. The replays write guest-visible state (the command cell in Z80 RAM, the PWM
// registers) that checkpoints save, so a run without sound leaves other machine state than one with.
void VdpPortBus::advance_audio_frame_without_mix() {}

}  // namespace tolmo
