// The sound side of the game's start-up: the 68K routine that uploads the sound driver into Z80 RAM
// and releases the Z80, and the SH-2 code that starts the logo's PWM sample stream.
#include <initializer_list>
#include <optional>
#include <stdexcept>

#include "base/mars_initial_data_load.hpp"
#include "retail/retail_rom_data_internal.hpp"

namespace tolmo::retail_rom {
namespace {

constexpr std::uint32_t kZ80BusRequest = 0xA11100;
constexpr std::uint32_t kZ80Reset = 0xA11200;
constexpr std::uint32_t kZ80RamStart = 0xA00000;
constexpr std::uint32_t kZ80RamBytes = 0x2000;
constexpr std::size_t kUploadHead = 15;        // s .. s+14
constexpr std::size_t kLastReleaseIndex = 39;  // the releases lie among s+15 .. s+39

bool is_move_w(const Instruction& in) {
    return is_move(in) && in.size == 16 && has_operands(in, 2);
}

// MOVE.W #value,abs with the full-value destination `address`.
bool stores_word(const Instruction& in, std::uint32_t value, std::uint32_t address) {
    return is_move_w(in) && is_immediate(source(in), value) && full_absolute(destination(in)) == address;
}

// Five instructions from `first` copying bytes from PC-relative data into Z80 RAM: LEA d(PC),Ap;
// LEA abs,Aq; MOVE.W #i,Dk; MOVE.B (Ap)+,(Aq)+; DBcc Dk back to the MOVE.B. The Z80 address, or none.
std::optional<std::uint32_t> copy_loop_target(const Closure& closure, std::size_t first) {
    const Instruction& data = closure[first];
    if (!is_lea(data) || !has_operands(data, 2) || !source(data).pc_relative || !is_address_register(destination(data)))
        return std::nullopt;
    const Instruction& z80 = closure[first + 1];
    if (!is_lea(z80) || !has_operands(z80, 2) || !is_address_register(destination(z80))) return std::nullopt;
    const auto address = full_absolute(source(z80));
    if (!address || *address < kZ80RamStart || *address - kZ80RamStart >= kZ80RamBytes) return std::nullopt;
    const Instruction& count = closure[first + 2];
    if (!is_move_w(count) || !is_immediate(source(count)) || !is_data_register(destination(count))) return std::nullopt;
    const Instruction& copy = closure[first + 3];
    if (!is_move(copy) || copy.size != 8 || !has_operands(copy, 2) || !is_indirect(source(copy), true) ||
        !is_indirect(destination(copy), true) || source(copy).reg != destination(data).reg ||
        destination(copy).reg != destination(z80).reg)
        return std::nullopt;
    const Instruction& loop = closure[first + 4];
    if (!is_decrement_branch(loop) || !loop.has_target || loop.target != copy.pc || !has_operands(loop, 1) ||
        !is_data_register(source(loop)) || source(loop).reg != destination(count).reg)
        return std::nullopt;
    return address;
}

// The upload routine's shape from the instruction at index s of its own closure.
bool is_upload_routine(const Closure& closure, std::size_t s) {
    if (closure.size() - s < kUploadHead) return false;
    const Instruction* in = &closure[s];

    // A Work-RAM address, then the bus request and the wait for the grant.
    if (!is_lea(in[0]) || !has_operands(in[0], 2) || !full_work_ram(source(in[0])) ||
        !is_address_register(destination(in[0])))
        return false;
    if (!stores_word(in[1], 0x0100, kZ80BusRequest)) return false;
    if (!is_bit_operation(in[2]) || !has_operands(in[2], 2) || full_absolute(destination(in[2])) != kZ80BusRequest)
        return false;
    if (!is_branch(in[3]) || !in[3].has_target || in[3].target != in[2].pc) return false;

    // Driver code and its data go to two different places in Z80 RAM.
    const auto first = copy_loop_target(closure, s + 4);
    const auto second = copy_loop_target(closure, s + 9);
    if (!first || !second || *first == *second) return false;

    // Reset held (any instruction writing an immediate 0, CLR included), then released with the bus.
    if (!has_operands(in[14], 2) || !is_immediate(source(in[14]), 0) || full_absolute(destination(in[14])) != kZ80Reset)
        return false;
    bool reset_released = false;
    bool bus_released = false;
    for (std::size_t i = s + kUploadHead; i < closure.size() && i <= s + kLastReleaseIndex; ++i) {
        reset_released = reset_released || stores_word(closure[i], 0x0100, kZ80Reset);
        bus_released = bus_released || stores_word(closure[i], 0, kZ80BusRequest);
    }
    return reset_released && bus_released;
}

// A PC-relative long literal of the PWM sequence, computed on image offsets: its value when all four
// bytes lie in the image.
std::optional<std::uint32_t> long_literal(Image image, std::uint64_t offset, std::uint16_t word) {
    const std::uint64_t at = sh2_long_literal(offset, word);
    if (at > image.size() || image.size() - at < 4) return std::nullopt;
    return read_be32(image, at);
}

std::optional<std::uint16_t> word_literal(Image image, std::uint64_t offset, std::uint16_t word) {
    const std::uint64_t at = sh2_word_literal(offset, word);
    if (at > image.size() || image.size() - at < 2) return std::nullopt;
    return read_be16(image, at);
}

bool words_match(Image image, std::uint64_t at, std::initializer_list<std::uint16_t> values,
                 std::initializer_list<std::uint16_t> masks) {
    auto mask = masks.begin();
    for (const std::uint16_t value : values) {
        if ((read_be16(image, at) & *mask) != value) return false;
        at += 2;
        ++mask;
    }
    return true;
}

constexpr std::uint32_t kPwmControlRegister = 0x20004030;
constexpr std::uint64_t kSdramStart = 0x06000000;
constexpr std::uint64_t kSdramEnd = 0x06040000;

// The start routine at image offset r: Rk = control register; R0 = control word, stored at Rk + 0;
// R0 = cycle word, stored at Rk + 2.
std::optional<RetailPwmStream> pwm_start_routine(Image image, std::uint64_t r) {
    const std::uint16_t load = read_be16(image, r);
    if ((load & 0xF000) != 0xD000) return std::nullopt;
    const unsigned k = sh2_rn(load);
    if ((read_be16(image, r + 2) & 0xFF00) != 0x9000 || read_be16(image, r + 4) != (0x8100 | k << 4) ||
        (read_be16(image, r + 6) & 0xFF00) != 0x9000 || read_be16(image, r + 8) != (0x8101 | k << 4))
        return std::nullopt;
    if (long_literal(image, r, load) != kPwmControlRegister) return std::nullopt;
    const auto control = word_literal(image, r + 2, read_be16(image, r + 2));
    const auto cycle = word_literal(image, r + 6, read_be16(image, r + 6));
    if (!control || !cycle) return std::nullopt;
    RetailPwmStream stream;
    stream.control = *control;
    stream.cycle = *cycle;
    return stream;
}

}  // namespace

std::uint32_t derive_z80_audio_upload_entry(Image image) {
    UniqueMatch<std::uint32_t> match("68K Z80 audio upload entry is structurally ambiguous",
                                     "68K Z80 audio upload entry was not found");
    if (image.size() <= 7) match.take();
    for (std::uint64_t x = 0; x + 8 <= image.size(); x += 2) {
        // LEA abs.L,An for any An.
        if ((read_be16(image, x) & 0xF1FF) != 0x41F9) continue;
        const auto entry = static_cast<std::uint32_t>(kCodeBase + x);
        const std::optional<Closure> closure = try_closure(image, entry, {48, 4096});
        if (!closure) continue;
        std::size_t s = 0;
        while (s < closure->size() && (*closure)[s].pc != entry) ++s;
        if (s == closure->size() || !is_upload_routine(*closure, s)) continue;
        match.offer(entry);
    }
    return match.take();
}

RetailPwmStream derive_retail_pwm_stream(Image image) {
    const Sh2LoadedBlock block = read_sh2_loaded_block(image);
    UniqueMatch<RetailPwmStream> match("retail PWM setup is structurally ambiguous", "retail PWM setup was not found");
    if (image.size() < 20) match.take();
    const std::uint64_t load_start = block.base;
    const std::uint64_t load_end = block.base + block.size;
    for (std::uint64_t i = 0; i + 20 <= image.size(); i += 2) {
        // STS.L PR,@-R15; R3, R4, R5 and R0 loaded; JSR @R0; NOP; R0 loaded; JMP @R0; LDS.L @R15+,PR.
        if (!words_match(image, i, {0x4F22, 0xD300, 0xD400, 0x9500, 0xD000, 0x400B, 0x0009, 0xD000, 0x402B, 0x4F26},
                         {0xFFFF, 0xFF00, 0xFF00, 0xFF00, 0xFF00, 0xFFFF, 0xFFFF, 0xFF00, 0xFFFF, 0xFFFF}))
            continue;
        const auto w = long_literal(image, i + 2, read_be16(image, i + 2));
        const auto n = long_literal(image, i + 4, read_be16(image, i + 4));
        const auto c = long_literal(image, i + 8, read_be16(image, i + 8));
        const auto j = long_literal(image, i + 14, read_be16(image, i + 14));
        if (!w || !n || !c || !j) continue;

        // The samples as the SH-2 sees the cartridge (the cache-through bit 29 is not cleared).
        const std::uint32_t window = *w & ~0xD0000000u;
        if (window < 0x02000000 || window >= 0x02400000) continue;
        const std::uint64_t samples = *w & 0x3FFFFFu;
        if (samples >= image.size() || *n == 0 || image.size() - samples < 2 * std::uint64_t{*n}) continue;
        if (*c < kSdramStart || *c >= kSdramEnd || *j < kSdramStart || *j >= kSdramEnd) continue;
        if (*c < load_start || *c >= load_end) continue;
        const std::uint64_t r = block.offset_of(*c);
        if (r + 10 > image.size()) continue;

        std::optional<RetailPwmStream> stream = pwm_start_routine(image, r);
        if (!stream) continue;
        stream->source_offset = static_cast<std::uint32_t>(samples);
        stream->sample_count = *n;
        match.offer(*stream);
    }
    return match.take();
}

}  // namespace tolmo::retail_rom
