// Built with -ffp-contract=off: the mix is floating point before it is rounded to 16 bits, and fused
// multiply-adds would change the rounded samples between builds for different processors.
#include "machine/native_audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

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

bool audio_trace_enabled() { return std::getenv("TOLMO_AUDIO_TRACE") != nullptr; }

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

std::int16_t round_to_s16(double value) {
    return static_cast<std::int16_t>(std::lround(std::clamp(value, -32768.0, 32767.0)));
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
        std::fprintf(stderr, "TOLMO_YM f=%llu p=%u r=%02x d=%02x\n", static_cast<unsigned long long>(frame),
                     part, static_cast<unsigned>(reg), static_cast<unsigned>(value));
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
            case 0x2A:
                write_dac_sample(value);
                return;
            case 0x2B:
                dac_enabled = (value & 0x80) != 0;
                return;
            default:
                break;
        }
    }
    if (reg >= 0x30 && reg <= 0x9F) {
        write_fm_operator(part, reg, value);
        return;
    }
    if ((reg & 3) == 3) return;
    FmChannel& channel = channels[3 * part + (reg & 3)];
    switch (reg & 0xFC) {
        case 0xA0:
            channel.fnum = static_cast<std::uint16_t>((channel.fnum & 0x700) | value);
            break;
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
        default:
            break;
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
        case 0x40:
            op.total_level = value & 0x7F;
            break;
        case 0x50:
            op.attack_rate = value & 0x1F;
            op.key_scale = value >> 6;
            break;
        case 0x60:
            op.decay_rate = value & 0x1F;
            break;
        case 0x70:
            op.sustain_rate = value & 0x1F;
            break;
        case 0x80:
            op.sustain_level = value >> 4;
            op.release_rate = value & 0xF;
            break;
        default:
            break;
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

    const auto word = [this](std::uint32_t high) {
        return static_cast<std::uint32_t>((pwm_registers[high] << 8) | pwm_registers[high + 1]) & 0xFFF;
    };
    const std::uint32_t width = word(offset - 1);
    const std::uint32_t cycle = word(0x32);
    const std::uint32_t half = (cycle & 0xFFE) == 0 ? 2048 : cycle >> 1;
    const double scaled = (static_cast<double>(width) - static_cast<double>(half)) * 32767.0 /
                          static_cast<double>(half);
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
        case 3:
            op.level -= op.level * sustain_rate_table()[effective_envelope_rate(channel, op, op.sustain_rate)];
            break;
        case 4: {
            const std::uint32_t index =
                std::min<std::uint32_t>(63, 4 * (op.release_rate & 15) + 2 + rate_scale(channel, op));
            op.level -= op.level * release_rate_table()[index];
            break;
        }
        default:
            op.level = 0.0;
            return;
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

std::vector<std::int16_t> NativeAudio::render_frame() {
    for (FmChannel& channel : channels) {
        for (Operator& op : channel.operators) {
            op.phase_step = operator_frequency(channel, op) * two_pi / 48000.0;
        }
    }

    std::vector<std::int16_t> out(2 * frames_per_render);
    for (std::uint64_t i = 0; i < frames_per_render; ++i) {
        double left = 0.0;
        double right = 0.0;
        for (int c = 0; c < 6; ++c) {
            FmChannel& channel = channels[c];
            double value = render_fm_channel(channel);
            if (c == 5 && dac_enabled) value = pwm_sample(dac_samples, i, dac_sample) * 0.45;
            if (channel.left) left += value;
            if (channel.right) right += value;
        }
        const double psg = render_psg();
        left += psg;
        right += psg;
        const double mix[2] = {left + 2.2 * pwm_sample(pwm_left_samples, i, pwm_left_sample),
                               right + 2.2 * pwm_sample(pwm_right_samples, i, pwm_right_sample)};
        for (int x = 0; x < 2; ++x) {
            const double filtered = (mix[x] - dc_input[x]) + 0.995 * dc_output[x];
            dc_input[x] = mix[x];
            dc_output[x] = filtered;
            out[2 * i + x] = round_to_s16(filtered * 12000.0);
        }
    }

    dac_samples.clear();
    pwm_left_samples.clear();
    pwm_right_samples.clear();
    ++frame;
    return out;
}

}  // namespace tolmo
