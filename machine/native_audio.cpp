// Built with -ffp-contract=off: the mix is floating point before it is rounded to 16 bits, and fused
// multiply-adds would change the rounded samples between builds for different processors.
#include "machine/native_audio.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include <immintrin.h>

#include "base/byte_order.hpp"

namespace tolmo {
namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;
constexpr double eight_pi = 8.0 * std::numbers::pi;

// fnum bits 7-10 -> the low two bits of the key code.
constexpr std::uint8_t key_code_note[16] = {0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 3, 3, 3, 3, 3, 3};
constexpr std::uint32_t detune_steps[8] = {16, 17, 19, 20, 22, 24, 27, 29};
constexpr double feedback_factor[8] = {0.0,        1.0 / 256.0, 1.0 / 128.0, 1.0 / 64.0,
                                       1.0 / 32.0, 1.0 / 16.0,  1.0 / 8.0,   1.0 / 4.0};
// Register order slot 1, 3, 2, 4 -> operators 0, 2, 1, 3.
constexpr std::uint8_t register_operator[4] = {0, 2, 1, 3};

constexpr double psg_clock = 3579545.0;
constexpr double fm_clock = 7670454.0;
constexpr double phase_increment_scale = 150994944.0;  // 144 * 2^20

// Far more than the fastest noise rate (period 1: about 2.3 steps per output sample) ever needs, so
// that a corrupted phase cannot hold the loop.
constexpr int max_noise_steps_per_sample = 64;

bool audio_trace_enabled() {
    return std::getenv("TOLMO_AUDIO_TRACE") != nullptr;
}

std::array<double, 64> rate_table(double q, double k) {
    std::array<double, 64> table{};
    table[0] = 0.0;
    for (int r = 1; r < 64; ++r) {
        const double seconds = k * std::pow(q, static_cast<double>(r) / 63.0);
        table[r] = 1.0 - std::exp(-1.0 / (48000.0 * seconds));
    }
    return table;
}

std::array<double, 16> decibel_steps(double step_db, double last) {
    std::array<double, 16> table{};
    table[0] = 1.0;
    for (int k = 1; k < 15; ++k) table[k] = std::pow(10.0, -step_db * k / 20.0);
    table[15] = last;
    return table;
}

std::uint32_t key_code(const NativeAudio::FmChannel& channel) {
    return (static_cast<std::uint32_t>(channel.block) << 2) | key_code_note[(channel.fnum >> 7) & 15];
}

std::uint32_t rate_scale(const NativeAudio::FmChannel& channel, const NativeAudio::Operator& op) {
    return key_code(channel) >> ((op.key_scale & 3) ^ 3);
}

void append_stream_sample(std::vector<std::int16_t>& stream, std::int16_t sample) {
    if (stream.size() >= NativeAudio::stream_sample_limit) {
        stream.erase(stream.begin(), stream.begin() + NativeAudio::stream_sample_limit / 2);
    }
    stream.push_back(sample);
}

// Nearest, halves away from zero (as lround rounds), without a library call or a branch on the
// fraction: the difference from the truncated value is exact in this range. NaN gives 0, as lround's
// result does.
std::int16_t round_to_s16(double value) {
    const double v = std::clamp(value, -32768.0, 32767.0);
    if (std::isnan(v)) return 0;
    const double whole = std::trunc(v);
    const double fraction = v - whole;
    const double up = fraction >= 0.5 ? 1.0 : 0.0;
    const double down = fraction <= -0.5 ? 1.0 : 0.0;
    return static_cast<std::int16_t>(whole + up - down);
}

}  // namespace

const std::array<double, 128>& NativeAudio::tl_level_table() {
    static const std::array<double, 128> table = [] {
        std::array<double, 128> t{};
        for (int i = 0; i < 128; ++i) t[i] = std::pow(10.0, -0.75 * i / 20.0);
        return t;
    }();
    return table;
}

const std::array<double, 16>& NativeAudio::sustain_level_table() {
    static const std::array<double, 16> table = decibel_steps(3.0, 0.00002);
    return table;
}

const std::array<double, 16>& NativeAudio::psg_level_table() {
    static const std::array<double, 16> table = decibel_steps(2.0, 0.0);
    return table;
}

const std::array<double, 64>& NativeAudio::attack_rate_table() {
    static const std::array<double, 64> table = rate_table(1.0 / 2400.0, 6.0);
    return table;
}

const std::array<double, 64>& NativeAudio::decay_rate_table() {
    static const std::array<double, 64> table = rate_table(1.0 / 1500.0, 18.0);
    return table;
}

const std::array<double, 64>& NativeAudio::sustain_rate_table() {
    static const std::array<double, 64> table = rate_table(1.0 / 1500.0, 45.0);
    return table;
}

const std::array<double, 64>& NativeAudio::release_rate_table() {
    static const std::array<double, 64> table = rate_table(0.001875, 8.0);
    return table;
}

void NativeAudio::write_fm_port(std::uint32_t address, std::uint8_t value) {
    ++fm_port_writes;
    const std::uint32_t part = (address >> 1) & 1;
    if ((address & 1) == 0) {
        fm_address[part] = value;
        return;
    }
    const std::uint8_t reg = fm_address[part];
    write_fm_register(part, reg, value);
    ++fm_register_writes;
    if (audio_trace_enabled()) {
        std::fprintf(stderr, "TOLMO_YM f=%llu p=%u r=%02x d=%02x\n", static_cast<unsigned long long>(frame), part,
                     static_cast<unsigned>(reg), static_cast<unsigned>(value));
    }
}

void NativeAudio::write_fm_register(std::uint32_t part, std::uint8_t reg, std::uint8_t value) {
    if (part > 1) return;  // the chip has two register parts
    if (part == 0) {
        switch (reg) {
        case 0x28: {
            if ((value & 3) == 3) return;
            const std::uint64_t channel = (value & 3) + ((value & 4) != 0 ? 3 : 0);
            for (std::uint64_t op = 0; op < 4; ++op) set_key(channel, op, ((value >> (4 + op)) & 1) != 0);
            return;
        }
        case 0x2A: write_dac_sample(value); return;
        case 0x2B: dac_enabled = (value & 0x80) != 0; return;
        default: break;
        }
    }
    if (reg >= 0x30 && reg <= 0x9F) {
        write_fm_operator(part, reg, value);
        return;
    }
    if ((reg & 3) == 3) return;
    FmChannel& channel = channels[3 * part + (reg & 3)];
    switch (reg & 0xFC) {
    case 0xA0: channel.fnum = static_cast<std::uint16_t>((channel.fnum & 0x700) | value); break;
    case 0xA4:
        channel.fnum = static_cast<std::uint16_t>((channel.fnum & 0xFF) | ((value & 7) << 8));
        channel.block = (value >> 3) & 7;
        break;
    case 0xB0:
        channel.algorithm = value & 7;
        channel.feedback = (value >> 3) & 7;
        break;
    case 0xB4:
        channel.left = (value & 0x80) != 0;
        channel.right = (value & 0x40) != 0;
        break;
    default: break;
    }
}

void NativeAudio::write_fm_operator(std::uint32_t part, std::uint8_t reg, std::uint8_t value) {
    if (part > 1 || (reg & 3) == 3) return;
    Operator& op = channels[3 * part + (reg & 3)].operators[register_operator[(reg >> 2) & 3]];
    switch (reg & 0xF0) {
    case 0x30:
        op.mul = value & 0xF;
        op.detune = (value >> 4) & 7;
        break;
    case 0x40: op.total_level = value & 0x7F; break;
    case 0x50:
        op.attack_rate = value & 0x1F;
        op.key_scale = value >> 6;
        break;
    case 0x60: op.decay_rate = value & 0x1F; break;
    case 0x70: op.sustain_rate = value & 0x1F; break;
    case 0x80:
        op.sustain_level = value >> 4;
        op.release_rate = value & 0xF;
        break;
    default: break;
    }
}

void NativeAudio::set_key(std::uint64_t channel, std::uint64_t op_index, bool on) {
    if (channel >= 6 || op_index >= 4) return;
    Operator& op = channels[channel].operators[op_index];
    if (on) {
        if (op.key_on) return;
        op.phase = 0.0;
        op.level = std::max(op.level, 0.000001);
        op.envelope_state = 1;
        op.key_on = true;
    } else if (op.key_on) {
        op.key_on = false;
        if (op.envelope_state != 0) op.envelope_state = 4;
    }
}

void NativeAudio::write_psg(std::uint8_t value) {
    ++psg_writes;
    if (audio_trace_enabled()) {
        std::fprintf(stderr, "TOLMO_PSG f=%llu d=%02x\n", static_cast<unsigned long long>(frame),
                     static_cast<unsigned>(value));
    }
    if ((value & 0x80) != 0) {
        const std::uint8_t ch = (value >> 5) & 3;
        psg_latch_channel = ch;
        psg_latch_volume = (value & 0x10) != 0;
        if (psg_latch_volume) {
            psg_volume[ch] = value & 0xF;
        } else if (ch == 3) {
            psg_noise_mode = value & 7;
            noise_lfsr = 0x8000;
        } else {
            psg_tone[ch] = static_cast<std::uint16_t>((psg_tone[ch] & 0x3F0) | (value & 0xF));
        }
        return;
    }
    if (psg_latch_volume || psg_latch_channel == 3) return;
    std::uint16_t& tone = psg_tone[psg_latch_channel];
    tone = static_cast<std::uint16_t>((tone & 0xF) | ((value & 0x3F) << 4));
}

void NativeAudio::write_pwm8(std::uint32_t offset, std::uint8_t value) {
    if (offset > 63) return;
    pwm_registers[offset] = value;
    if (offset < 0x30 || offset > 0x39) return;
    ++pwm_writes;
    if (offset != 0x35 && offset != 0x37 && offset != 0x39) return;

    const auto word = [this](std::uint32_t high) { return std::uint32_t{load_be16(pwm_registers + high)} & 0xFFF; };
    const std::uint32_t width = word(offset - 1);
    const std::uint32_t cycle = word(0x32);
    const std::uint32_t half = (cycle & 0xFFE) == 0 ? 2048 : cycle >> 1;
    const double scaled =
        (static_cast<double>(width) - static_cast<double>(half)) * 32767.0 / static_cast<double>(half);
    const std::int16_t sample = round_to_s16(scaled);
    if (offset != 0x37) {
        append_stream_sample(pwm_left_samples, sample);
        pwm_left_sample = sample;
    }
    if (offset != 0x35) {
        append_stream_sample(pwm_right_samples, sample);
        pwm_right_sample = sample;
    }
}

void NativeAudio::write_dac_sample(std::uint8_t value) {
    dac_enabled = true;
    dac_sample = static_cast<std::int16_t>(value * 256 - 32768);
    append_stream_sample(dac_samples, dac_sample);
    ++z80_dac_samples;
}

void NativeAudio::note_z80_dac_command(std::uint8_t command) {
    ++z80_dac_commands;
    last_z80_dac_command = command;
}

std::uint32_t NativeAudio::effective_envelope_rate(const FmChannel& channel, const Operator& op,
                                                   std::uint32_t rate) const {
    if (rate == 0) return 0;
    return std::min<std::uint32_t>(63, 2 * std::min<std::uint32_t>(rate, 63) + rate_scale(channel, op));
}

double NativeAudio::operator_frequency(const FmChannel& channel, const Operator& op) const {
    std::uint32_t base = ((static_cast<std::uint32_t>(channel.fnum & 0x7FF) * 2) << (channel.block & 7)) >> 2;
    if ((op.detune & 3) != 0) {
        const std::uint32_t k = std::min<std::uint32_t>(key_code(channel), 28);
        const std::uint32_t sum = (k >> 2) + 9 + ((op.detune & 3) == 3 ? 1 : ((op.detune >> 1) & 1));
        const std::uint32_t d = detune_steps[((sum & 1) << 2) | (k & 3)] >> (9 - (sum >> 1));
        base = ((op.detune & 4) != 0 ? base - d : base + d) & 0x1FFFF;
    }
    const std::uint32_t mul = op.mul & 0xF;
    const std::uint32_t increment = ((mul == 0 ? base : 2 * mul * base) >> 1) & 0xFFFFF;
    return increment * fm_clock / phase_increment_scale;
}

// The model one sample at a time (envelope, operator, channel, PSG). `render_frame` gives the samples
// these give and leaves the same state, but works a block of samples at a time with the frame's
// constants worked out once.
void NativeAudio::advance_envelope(Operator& op, const FmChannel& channel) {
    switch (op.envelope_state) {
    case 1:
        op.level += (1.0 - op.level) * attack_rate_table()[effective_envelope_rate(channel, op, op.attack_rate)];
        if (op.level >= 0.9995) {
            op.level = 1.0;
            op.envelope_state = 2;
        }
        return;
    case 2: {
        const double target = sustain_level_table()[op.sustain_level & 15];
        op.level += (target - op.level) * decay_rate_table()[effective_envelope_rate(channel, op, op.decay_rate)];
        if (op.level <= target * 1.001 + 0.000001) {
            op.level = target;
            op.envelope_state = 3;
        }
        return;
    }
    case 3: op.level -= op.level * sustain_rate_table()[effective_envelope_rate(channel, op, op.sustain_rate)]; break;
    case 4: {
        const std::uint32_t index =
            std::min<std::uint32_t>(63, 4 * (op.release_rate & 15) + 2 + rate_scale(channel, op));
        op.level -= op.level * release_rate_table()[index];
        break;
    }
    default: op.level = 0.0; return;
    }
    if (op.level < 0.00001) {
        op.level = 0.0;
        op.envelope_state = 0;
    }
}

double NativeAudio::render_operator(Operator& op, const FmChannel& channel, double modulation) {
    advance_envelope(op, channel);
    op.phase += op.phase_step;
    if (op.phase >= two_pi) op.phase = std::fmod(op.phase, two_pi);
    if (op.level == 0.0) return 0.0;
    return std::sin(op.phase + eight_pi * modulation) * op.level * tl_level_table()[op.total_level & 0x7F];
}

double NativeAudio::render_fm_channel(FmChannel& channel) {
    if (channel.fnum == 0) return 0.0;
    auto& ops = channel.operators;
    const double feedback_in =
        (channel.feedback_history[0] + channel.feedback_history[1]) * feedback_factor[channel.feedback & 7];
    const double o0 = render_operator(ops[0], channel, feedback_in);
    channel.feedback_history[1] = channel.feedback_history[0];
    channel.feedback_history[0] = o0;

    double out = 0.0;
    switch (channel.algorithm & 7) {
    case 0: {
        const double x = render_operator(ops[2], channel, o0);
        const double y = render_operator(ops[1], channel, x);
        out = render_operator(ops[3], channel, y);
        break;
    }
    case 1: {
        const double x = render_operator(ops[2], channel, 0.0);
        const double y = render_operator(ops[1], channel, o0 + x);
        out = render_operator(ops[3], channel, y);
        break;
    }
    case 2: {
        const double x = render_operator(ops[2], channel, 0.0);
        const double y = render_operator(ops[1], channel, x);
        out = render_operator(ops[3], channel, o0 + y);
        break;
    }
    case 3: {
        const double x = render_operator(ops[2], channel, o0);
        const double y = render_operator(ops[1], channel, 0.0);
        out = render_operator(ops[3], channel, y + x);
        break;
    }
    case 4: {
        const double x = render_operator(ops[1], channel, o0);
        const double y = render_operator(ops[2], channel, 0.0);
        const double z = render_operator(ops[3], channel, y);
        out = x + z;
        break;
    }
    case 5: {
        const double x = render_operator(ops[1], channel, o0);
        const double y = render_operator(ops[2], channel, o0);
        const double z = render_operator(ops[3], channel, o0);
        out = x + y + z;
        break;
    }
    case 6: {
        const double x = render_operator(ops[1], channel, o0);
        const double y = render_operator(ops[2], channel, 0.0);
        const double z = render_operator(ops[3], channel, 0.0);
        out = x + y + z;
        break;
    }
    default: {
        const double x = render_operator(ops[1], channel, 0.0);
        const double y = render_operator(ops[2], channel, 0.0);
        const double z = render_operator(ops[3], channel, 0.0);
        out = o0 + x + y + z;
        break;
    }
    }
    return out * 0.22;
}

double NativeAudio::render_psg() {
    const auto& gain = psg_level_table();
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double period = psg_tone[i] == 0 ? 1.0 : static_cast<double>(psg_tone[i]);
        psg_phase[i] += psg_clock / (32.0 * period) / 48000.0;
        if (psg_phase[i] >= 1.0) psg_phase[i] -= std::floor(psg_phase[i]);
        const double g = gain[psg_volume[i] & 15];
        sum += psg_phase[i] < 0.5 ? g : -g;
    }

    double rate = 0.0;
    switch (psg_noise_mode & 3) {
    case 0: rate = psg_clock / 512.0; break;
    case 1: rate = psg_clock / 1024.0; break;
    case 2: rate = psg_clock / 2048.0; break;
    default: {
        // Tone 2 drives the noise; a period of 0 counts as 1, as it does for the tone itself.
        const double period = psg_tone[2] == 0 ? 1.0 : static_cast<double>(psg_tone[2]);
        rate = psg_clock / (32.0 * period);
        break;
    }
    }
    noise_phase += rate / 48000.0;
    const bool white = (psg_noise_mode & 4) != 0;
    for (int steps = 0; noise_phase >= 1.0; ++steps) {
        if (steps == max_noise_steps_per_sample) {
            noise_phase -= std::floor(noise_phase);
            break;
        }
        noise_phase -= 1.0;
        const std::uint16_t old = noise_lfsr;
        const std::uint16_t top = white ? ((old ^ (old >> 3)) & 1) : (old & 1);
        noise_lfsr = static_cast<std::uint16_t>((old >> 1) | (top << 15));
    }
    const double g = gain[psg_volume[3] & 15];
    sum += (noise_lfsr & 1) != 0 ? g : -g;
    return sum * 0.07;
}

double NativeAudio::pwm_sample(const std::vector<std::int16_t>& samples, std::uint64_t index,
                               std::int16_t fallback) const {
    const std::uint64_t n = samples.size();
    if (n == 0) return fallback / 32768.0;
    const std::uint64_t at = std::min<std::uint64_t>(n - 1, index * n / frames_per_render);
    return samples[at] / 32768.0;
}

namespace {

// What stays fixed for an operator while a frame renders (registers change only between frames): its
// phase step and the envelope coefficient of every state.
struct OperatorFrame {
    double phase_step = 0.0;
    double attack = 0.0;
    double decay = 0.0;
    double decay_target = 0.0;
    double decay_end = 0.0;  // the level at or below which the decay ends
    double sustain = 0.0;
    double release = 0.0;
};

// One envelope step with the frame's coefficients; the same arithmetic as `advance_envelope`.
void step_envelope(double& level, std::uint8_t& state, const OperatorFrame& frame) {
    switch (state) {
    case 1:
        level += (1.0 - level) * frame.attack;
        if (level >= 0.9995) {
            level = 1.0;
            state = 2;
        }
        return;
    case 2:
        level += (frame.decay_target - level) * frame.decay;
        if (level <= frame.decay_end) {
            level = frame.decay_target;
            state = 3;
        }
        return;
    case 3: level -= level * frame.sustain; break;
    case 4: level -= level * frame.release; break;
    default: level = 0.0; return;
    }
    if (level < 0.00001) {
        level = 0.0;
        state = 0;
    }
}

// True when every further step leaves the level and the state as they are: the operator is off, or
// its stage has coefficient 0 and the level does not end that stage (x + 0 and x - x * 0 are x).
bool envelope_holds(double level, std::uint8_t state, const OperatorFrame& frame) {
    if (state == 0) return level == 0.0;
    if (!std::isfinite(level)) return false;
    switch (state) {
    case 1: return frame.attack == 0.0 && level < 0.9995;
    case 2: return frame.decay == 0.0 && level > frame.decay_end;
    case 3: return frame.sustain == 0.0 && level >= 0.00001;
    default: return false;
    }
}

// An operator and the two inputs whose sum modulates it. In the table below an input is an operator
// of the channel, its feedback or nothing (0); once scheduled, it indexes the block's inputs: an
// operator's output (4 * channel + operator), from 24 on a channel's feedback, and a 0 at the end.
// Adding that 0 to a single input changes it only from -0 to +0, and then the sine's argument does not
// change: phases are never -0 (they start at +0, grow by steps that are not negative and are reduced by
// fmod, which keeps their sign), and x + -0 and x + +0 are both x for any other x.
struct Connection {
    std::uint8_t op;
    std::uint8_t first;
    std::uint8_t second;
};

constexpr std::uint8_t fb = 4;    // the channel's feedback
constexpr std::uint8_t zero = 5;  // no input

// Each algorithm's connections in an order in which every operator comes after those it reads, with
// the round of each: a round reads only the outputs of earlier rounds (and the feedback).
struct Algorithm {
    Connection connections[4];
    std::uint8_t round[4];
};

constexpr Algorithm algorithms[8] = {
    {{{0, fb, zero}, {2, 0, zero}, {1, 2, zero}, {3, 1, zero}}, {0, 1, 2, 3}},
    {{{0, fb, zero}, {2, zero, zero}, {1, 0, 2}, {3, 1, zero}}, {0, 0, 1, 2}},
    {{{0, fb, zero}, {2, zero, zero}, {1, 2, zero}, {3, 0, 1}}, {0, 0, 1, 2}},
    {{{0, fb, zero}, {1, zero, zero}, {2, 0, zero}, {3, 1, 2}}, {0, 0, 1, 2}},
    {{{0, fb, zero}, {2, zero, zero}, {1, 0, zero}, {3, 2, zero}}, {0, 0, 1, 1}},
    {{{0, fb, zero}, {1, 0, zero}, {2, 0, zero}, {3, 0, zero}}, {0, 1, 1, 1}},
    {{{0, fb, zero}, {2, zero, zero}, {3, zero, zero}, {1, 0, zero}}, {0, 0, 0, 1}},
    {{{0, fb, zero}, {1, zero, zero}, {2, zero, zero}, {3, zero, zero}}, {0, 0, 0, 0}},
};

// The listed output of an algorithm from its operators' outputs, summed in the table's order.
double algorithm_output(std::uint8_t algorithm, const double* o) {
    switch (algorithm & 7) {
    case 4: return o[1] + o[3];
    case 5:
    case 6: return o[1] + o[2] + o[3];
    case 7: return o[0] + o[1] + o[2] + o[3];
    default: return o[3];
    }
}

// The PSG's per-sample phase steps, fixed for a frame.
struct PsgFrame {
    double tone_step[3];
    double noise_step;
};

PsgFrame psg_frame(const NativeAudio& audio) {
    PsgFrame frame{};
    for (int i = 0; i < 3; ++i) {
        const double period = audio.psg_tone[i] == 0 ? 1.0 : static_cast<double>(audio.psg_tone[i]);
        frame.tone_step[i] = psg_clock / (32.0 * period) / 48000.0;
    }
    double rate = 0.0;
    switch (audio.psg_noise_mode & 3) {
    case 0: rate = psg_clock / 512.0; break;
    case 1: rate = psg_clock / 1024.0; break;
    case 2: rate = psg_clock / 2048.0; break;
    default: {
        const double period = audio.psg_tone[2] == 0 ? 1.0 : static_cast<double>(audio.psg_tone[2]);
        rate = psg_clock / (32.0 * period);
        break;
    }
    }
    frame.noise_step = rate / 48000.0;
    return frame;
}

// One PSG sample with the frame's steps; the same arithmetic as `render_psg`.
double psg_sample(NativeAudio& audio, const PsgFrame& frame, const std::array<double, 16>& gain) {
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) {
        double& phase = audio.psg_phase[i];
        phase += frame.tone_step[i];
        if (phase >= 1.0) phase -= std::floor(phase);
        const double g = gain[audio.psg_volume[i] & 15];
        sum += phase < 0.5 ? g : -g;
    }
    audio.noise_phase += frame.noise_step;
    const bool white = (audio.psg_noise_mode & 4) != 0;
    for (int steps = 0; audio.noise_phase >= 1.0; ++steps) {
        if (steps == max_noise_steps_per_sample) {
            audio.noise_phase -= std::floor(audio.noise_phase);
            break;
        }
        audio.noise_phase -= 1.0;
        const std::uint16_t old = audio.noise_lfsr;
        const std::uint16_t top = white ? ((old ^ (old >> 3)) & 1) : (old & 1);
        audio.noise_lfsr = static_cast<std::uint16_t>((old >> 1) | (top << 15));
    }
    const double g = gain[audio.psg_volume[3] & 15];
    sum += (audio.noise_lfsr & 1) != 0 ? g : -g;
    return sum * 0.07;
}

// A DAC or PWM stream read at output indices 0, 1, 2, ... as `pwm_sample` reads it, with the quotient
// i * n / 800 carried from one index to the next instead of divided out each time.
class StreamReader {
public:
    StreamReader(const std::vector<std::int16_t>& samples, std::int16_t fallback)
        : samples_(samples.data()),
          n_(samples.size()),
          held_(fallback / 32768.0),
          whole_(n_ / NativeAudio::frames_per_render),
          part_(n_ % NativeAudio::frames_per_render) {}

    double next() {
        if (n_ == 0) return held_;
        const double value = samples_[std::min<std::uint64_t>(n_ - 1, quotient_)] / 32768.0;
        quotient_ += whole_;
        remainder_ += part_;
        if (remainder_ >= NativeAudio::frames_per_render) {
            remainder_ -= NativeAudio::frames_per_render;
            ++quotient_;
        }
        return value;
    }

private:
    const std::int16_t* samples_;
    std::uint64_t n_;
    double held_;
    std::uint64_t whole_;
    std::uint64_t part_;
    std::uint64_t quotient_ = 0;  // index * n / 800
    std::uint64_t remainder_ = 0;
};

// The FM part of a frame, a block of samples at a time. Envelopes and phases do not depend on the
// operators' outputs, so each block first steps every operator of a sounding channel through its
// samples; then the sines are taken sample by sample, round by round over all channels. The library's
// sine waits on its own entry until the floating-point work before it is done, so a round's sines
// are called back to back, with its arguments formed before and its outputs scaled after. Operators
// that are off for the whole block, and the operators of a channel whose output is not heard (only
// operator 0 feeds the channel's feedback), get no sine.
class FmFrame {
public:
    static constexpr std::size_t block = 40;

    explicit FmFrame(NativeAudio& audio) : audio_(audio) {
        const auto& tl = NativeAudio::tl_level_table();
        const auto& sustain_levels = NativeAudio::sustain_level_table();
        const auto& attack_rates = NativeAudio::attack_rate_table();
        const auto& decay_rates = NativeAudio::decay_rate_table();
        const auto& sustain_rates = NativeAudio::sustain_rate_table();
        const auto& release_rates = NativeAudio::release_rate_table();
        for (int c = 0; c < 6; ++c) {
            NativeAudio::FmChannel& channel = audio.channels[c];
            for (int n = 0; n < 4; ++n) {
                NativeAudio::Operator& op = channel.operators[n];
                op.phase_step = audio.operator_frequency(channel, op) * two_pi / 48000.0;
                OperatorFrame& f = frames_[4 * c + n];
                f.phase_step = op.phase_step;
                gain_[4 * c + n] = tl[op.total_level & 0x7F];
                f.attack = attack_rates[audio.effective_envelope_rate(channel, op, op.attack_rate)];
                f.decay = decay_rates[audio.effective_envelope_rate(channel, op, op.decay_rate)];
                f.decay_target = sustain_levels[op.sustain_level & 15];
                f.decay_end = f.decay_target * 1.001 + 0.000001;
                f.sustain = sustain_rates[audio.effective_envelope_rate(channel, op, op.sustain_rate)];
                const std::uint32_t release = 4 * (op.release_rate & 15) + 2 + rate_scale(channel, op);
                f.release = release_rates[std::min<std::uint32_t>(63, release)];
            }
            // A channel without a frequency stands still: no phase, no envelope, output 0.
            active_[c] = channel.fnum != 0;
            heard_[c] = (channel.left || channel.right) && !(c == 5 && audio.dac_enabled);
        }
    }

    // The FM value of each channel for the next `count` samples (at most `block`), into values[j][c].
    void render(std::size_t count, double (*values)[6]) {
        step_operators(count);
        schedule();
        double inputs[24 + 6 + 1] = {};  // operator outputs, the channels' feedback, 0
        for (std::size_t j = 0; j < count; ++j) {
            for (int c = 0; c < 6; ++c) {
                if (!active_[c]) continue;
                const NativeAudio::FmChannel& channel = audio_.channels[c];
                inputs[24 + c] =
                    (channel.feedback_history[0] + channel.feedback_history[1]) * feedback_factor[channel.feedback & 7];
            }
            const double* level = level_[j];
            const double* phase = phase_[j];
            std::size_t k = 0;
            for (std::size_t end : round_end_) {
                double arguments[24];
                double sines[24];
                std::uint8_t ops[24];
                std::size_t n = 0;
                for (; k < end; ++k) {
                    const Connection& e = entries_[k];
                    if (level[e.op] == 0.0) {
                        inputs[e.op] = 0.0;
                        continue;
                    }
                    arguments[n] = phase[e.op] + eight_pi * (inputs[e.first] + inputs[e.second]);
                    ops[n++] = e.op;
                }
                for (std::size_t i = 0; i < n; ++i) sines[i] = std::sin(arguments[i]);
                for (std::size_t i = 0; i < n; ++i) inputs[ops[i]] = sines[i] * level[ops[i]] * gain_[ops[i]];
            }
            for (int c = 0; c < 6; ++c) {
                values[j][c] = 0.0;
                if (!active_[c]) continue;
                NativeAudio::FmChannel& channel = audio_.channels[c];
                channel.feedback_history[1] = channel.feedback_history[0];
                channel.feedback_history[0] = inputs[4 * c];
                if (heard_[c]) values[j][c] = algorithm_output(channel.algorithm, inputs + 4 * c) * 0.22;
            }
        }
    }

private:
    // Moves every operator of a sounding channel on by `count` samples, keeping the level and phase
    // each sample's operator output uses. Phases move all 24 at once (the lanes of a channel without
    // a frequency move by 0 and are not written back); envelopes that hold are not stepped.
    void step_operators(std::size_t count) {
        alignas(32) double level[24] = {};
        alignas(32) double phase[24] = {};
        alignas(32) double step[24] = {};
        std::uint8_t state[24] = {};
        std::uint8_t stepped[24];
        std::size_t stepped_count = 0;
        for (int k = 0; k < 24; ++k) {
            sounding_[k] = false;
            if (!active_[k / 4]) continue;
            const NativeAudio::Operator& op = audio_.channels[k / 4].operators[k % 4];
            level[k] = op.level;
            phase[k] = op.phase;
            step[k] = frames_[k].phase_step;
            state[k] = op.envelope_state;
            sounding_[k] = state[k] != 0;
            if (!envelope_holds(level[k], state[k], frames_[k]))
                stepped[stepped_count++] = static_cast<std::uint8_t>(k);
        }
        for (std::size_t j = 0; j < count; ++j) {
            for (std::size_t i = 0; i < stepped_count; ++i) {
                const std::uint8_t k = stepped[i];
                step_envelope(level[k], state[k], frames_[k]);
            }
            // Four phases to a register; the lanes that reached 2 pi are reduced one by one.
            std::uint32_t wrapped = 0;
            const __m256d limit = _mm256_set1_pd(two_pi);
            for (int v = 0; v < 6; ++v) {
                const __m256d moved = _mm256_add_pd(_mm256_load_pd(phase + 4 * v), _mm256_load_pd(step + 4 * v));
                _mm256_store_pd(phase + 4 * v, moved);
                const int reached = _mm256_movemask_pd(_mm256_cmp_pd(moved, limit, _CMP_GE_OQ));
                wrapped |= static_cast<std::uint32_t>(reached) << (4 * v);
            }
            for (; wrapped != 0; wrapped &= wrapped - 1) {
                const int k = std::countr_zero(wrapped);
                phase[k] = std::fmod(phase[k], two_pi);
            }
            std::memcpy(level_[j], level, sizeof level);
            std::memcpy(phase_[j], phase, sizeof phase);
        }
        for (int k = 0; k < 24; ++k) {
            if (!active_[k / 4]) continue;
            NativeAudio::Operator& op = audio_.channels[k / 4].operators[k % 4];
            op.level = level[k];
            op.phase = phase[k];
            op.envelope_state = state[k];
        }
    }

    // The block's sines in connection order: round by round over the channels, leaving out operators
    // that are off for the whole block (their output stays 0, as a level of 0 gives) and those whose
    // output nobody hears.
    void schedule() {
        entry_count_ = 0;
        for (std::uint8_t round = 0; round < 4; ++round) {
            for (int c = 0; c < 6; ++c) {
                if (!active_[c]) continue;
                const Algorithm& algorithm = algorithms[audio_.channels[c].algorithm & 7];
                for (int k = 0; k < 4; ++k) {
                    if (algorithm.round[k] != round) continue;
                    Connection e = algorithm.connections[k];
                    if (!sounding_[4 * c + e.op] || (e.op != 0 && !heard_[c])) continue;
                    const auto input = [c](std::uint8_t n) {
                        return static_cast<std::uint8_t>(n == fb ? 24 + c : n == zero ? 30 : 4 * c + n);
                    };
                    e.op = static_cast<std::uint8_t>(4 * c + e.op);
                    e.first = input(e.first);
                    e.second = input(e.second);
                    entries_[entry_count_++] = e;
                }
            }
            round_end_[round] = entry_count_;
        }
    }

    NativeAudio& audio_;
    OperatorFrame frames_[24];
    bool active_[6] = {};
    bool heard_[6] = {};
    bool sounding_[24] = {};
    double gain_[24] = {};
    Connection entries_[24] = {};
    std::size_t entry_count_ = 0;
    std::size_t round_end_[4] = {};             // where each round's entries end
    alignas(32) double level_[block][24] = {};  // by sample, then operator (4 * channel + operator)
    alignas(32) double phase_[block][24] = {};
};

}  // namespace

std::vector<std::int16_t> NativeAudio::render_frame() {
    FmFrame fm(*this);
    const PsgFrame psg = psg_frame(*this);
    const auto& psg_gain = psg_level_table();
    StreamReader dac(dac_samples, dac_sample);
    StreamReader pwm_left(pwm_left_samples, pwm_left_sample);
    StreamReader pwm_right(pwm_right_samples, pwm_right_sample);

    std::vector<std::int16_t> out(2 * frames_per_render);
    static_assert(frames_per_render % FmFrame::block == 0);
    for (std::uint64_t start = 0; start < frames_per_render; start += FmFrame::block) {
        double fm_values[FmFrame::block][6];
        fm.render(FmFrame::block, fm_values);
        for (std::uint64_t j = 0; j < FmFrame::block; ++j) {
            const std::uint64_t i = start + j;
            double left = 0.0;
            double right = 0.0;
            for (int c = 0; c < 6; ++c) {
                const FmChannel& channel = channels[c];
                double value = fm_values[j][c];
                if (c == 5 && dac_enabled) value = dac.next() * 0.45;
                if (channel.left) left += value;
                if (channel.right) right += value;
            }
            const double psg_value = psg_sample(*this, psg, psg_gain);
            left += psg_value;
            right += psg_value;
            const double mix[2] = {left + 2.2 * pwm_left.next(), right + 2.2 * pwm_right.next()};
            for (int x = 0; x < 2; ++x) {
                const double filtered = (mix[x] - dc_input[x]) + 0.995 * dc_output[x];
                dc_input[x] = mix[x];
                dc_output[x] = filtered;
                out[2 * i + x] = round_to_s16(filtered * 12000.0);
            }
        }
    }

    dac_samples.clear();
    pwm_left_samples.clear();
    pwm_right_samples.clear();
    ++frame;
    return out;
}

}  // namespace tolmo
