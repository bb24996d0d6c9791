// Built with -ffp-contract=off, as the sound model itself: the reference below must round where the
// model rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "machine/native_audio.hpp"

namespace reference {

// The straightforward frame: every sample renders each channel through the model's per-sample forms
// (`render_fm_channel`, `render_operator`, `advance_envelope`, `render_psg`: table look-ups, the C
// library's sine for every sounding operator, PSG constants worked out per sample) and reads the DAC
// and PWM streams with `pwm_sample`. `render_frame` computes the same samples in batches and must give
// them bit for bit, and leave the same state.
struct ReferenceAudio : tolmo::NativeAudio {
    std::vector<std::int16_t> render_frame();
};

namespace {

std::int16_t round_to_s16(double value) {
    return static_cast<std::int16_t>(std::lround(std::clamp(value, -32768.0, 32767.0)));
}

}  // namespace

std::vector<std::int16_t> ReferenceAudio::render_frame() {
    for (FmChannel& channel : channels) {
        for (Operator& op : channel.operators) {
            op.phase_step = operator_frequency(channel, op) * (2.0 * std::numbers::pi) / 48000.0;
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

}  // namespace reference

namespace {

using tolmo::NativeAudio;

// The same write to both models.
struct Pair {
    NativeAudio audio;
    reference::ReferenceAudio expected;

    void fm(std::uint32_t part, std::uint8_t reg, std::uint8_t value) {
        for (std::uint32_t address : {0xA04000 + 2 * part, 0xA04001 + 2 * part}) {
            const std::uint8_t byte = (address & 1) == 0 ? reg : value;
            audio.write_fm_port(address, byte);
            expected.write_fm_port(address, byte);
        }
    }
    void psg(std::uint8_t value) {
        audio.write_psg(value);
        expected.write_psg(value);
    }
    void pwm(std::uint32_t offset, std::uint8_t value) {
        audio.write_pwm8(offset, value);
        expected.write_pwm8(offset, value);
    }
    void dac(std::uint8_t value) {
        audio.write_dac_sample(value);
        expected.write_dac_sample(value);
    }
};

// Random register traffic that keeps most voices sounding: operator and channel registers with short
// attacks and audible levels most of the time, key on and off, PSG tone, noise and volume bytes, and
// now and then DAC and PWM samples.
class RandomSound {
public:
    explicit RandomSound(std::uint32_t seed) : rng_(seed) {}

    std::uint32_t pick(std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(rng_);
    }
    std::uint8_t byte() { return static_cast<std::uint8_t>(pick(0, 255)); }

    void fm_write(Pair& pair) {
        const std::uint32_t part = pick(0, 1);
        const auto channel = static_cast<std::uint8_t>(pick(0, 3));  // 3 is the gap in the register map
        const auto slot = static_cast<std::uint8_t>(4 * pick(0, 3));
        const auto reg = [&](std::uint32_t base) { return static_cast<std::uint8_t>(base + slot + channel); };
        const auto level = [&] { return static_cast<std::uint8_t>(pick(0, 9) < 7 ? pick(0, 40) : byte()); };
        // Now and then an attack rate of 0, which holds the level it starts from.
        const auto attack = [&] {
            return static_cast<std::uint8_t>(pick(0, 3) << 6 | (pick(0, 15) == 0 ? 0 : pick(12, 31)));
        };
        switch (pick(0, 11)) {
        case 0: pair.fm(part, reg(0x30), byte()); break;
        case 1: pair.fm(part, reg(0x40), level()); break;
        case 2: pair.fm(part, reg(0x50), attack()); break;
        case 3: pair.fm(part, reg(0x60), byte()); break;
        case 4: pair.fm(part, reg(0x70), byte()); break;
        case 5: pair.fm(part, reg(0x80), byte()); break;
        case 6:
            pair.fm(part, static_cast<std::uint8_t>(0xA4 + channel), byte());
            pair.fm(part, static_cast<std::uint8_t>(0xA0 + channel), byte());
            break;
        case 7: pair.fm(part, static_cast<std::uint8_t>(0xB0 + channel), byte()); break;
        case 8: pair.fm(part, static_cast<std::uint8_t>(0xB4 + channel), byte()); break;
        case 9:
        case 10: pair.fm(0, 0x28, byte()); break;
        default: pair.fm(0, static_cast<std::uint8_t>(pick(0, 9) == 0 ? 0x2B : byte()), byte()); break;
        }
    }

    void frame_writes(Pair& pair) {
        const std::uint32_t writes = pick(0, 24);
        for (std::uint32_t w = 0; w < writes; ++w) {
            switch (pick(0, 9)) {
            case 0:
            case 1: pair.psg(byte()); break;
            case 2:
                if (pick(0, 3) == 0) {
                    for (std::uint32_t n = pick(1, 200); n > 0; --n) pair.dac(byte());
                }
                break;
            case 3:
                if (pick(0, 3) == 0) {
                    for (std::uint32_t n = pick(1, 100); n > 0; --n) {
                        pair.pwm(static_cast<std::uint32_t>(0x30 + pick(0, 9)), byte());
                    }
                }
                break;
            default: fm_write(pair); break;
            }
        }
    }

private:
    std::mt19937 rng_;
};

// Every channel keyed with every operator at full level and a fast attack, so that all 24 operators and
// every algorithm sound from the first frame on.
void start_all_voices(Pair& pair, RandomSound& random) {
    for (std::uint32_t ch = 0; ch < 6; ++ch) {
        const std::uint32_t part = ch / 3;
        const auto r = [ch](std::uint32_t base) { return static_cast<std::uint8_t>(base + ch % 3); };
        pair.fm(part, r(0xB0), random.byte());
        pair.fm(part, r(0xB4), static_cast<std::uint8_t>(random.pick(1, 3) << 6));
        for (std::uint32_t slot : {0x0u, 0x4u, 0x8u, 0xCu}) {
            pair.fm(part, r(0x30 + slot), random.byte());
            pair.fm(part, r(0x40 + slot), static_cast<std::uint8_t>(random.pick(0, 30)));
            pair.fm(part, r(0x50 + slot), static_cast<std::uint8_t>(random.pick(0, 3) << 6 | random.pick(20, 31)));
            pair.fm(part, r(0x60 + slot), random.byte());
            pair.fm(part, r(0x70 + slot), random.byte());
            pair.fm(part, r(0x80 + slot), random.byte());
        }
        pair.fm(part, r(0xA4), random.byte());
        pair.fm(part, r(0xA0), random.byte());
        pair.fm(0, 0x28, static_cast<std::uint8_t>(0xF0 | (part << 2) | (ch % 3)));
    }
    for (std::uint8_t b : {0x85, 0x0F, 0x90, 0xA4, 0x0B, 0xB2, 0xC0, 0x09, 0xD4, 0xE4, 0xF6}) pair.psg(b);
}

// Everything a frame leaves for the next one is the same in both models.
void expect_same_state(const NativeAudio& audio, const NativeAudio& expected, const std::string& where) {
    for (int c = 0; c < 6; ++c) {
        const auto& channel = audio.channels[c];
        const auto& ref_channel = expected.channels[c];
        for (int n = 0; n < 4; ++n) {
            const auto& op = channel.operators[n];
            const auto& ref = ref_channel.operators[n];
            ASSERT_EQ(op.phase, ref.phase) << where << " operator " << c << "/" << n;
            ASSERT_EQ(op.phase_step, ref.phase_step) << where << " operator " << c << "/" << n;
            ASSERT_EQ(op.level, ref.level) << where << " operator " << c << "/" << n;
            ASSERT_EQ(op.envelope_state, ref.envelope_state) << where << " operator " << c << "/" << n;
        }
        ASSERT_EQ(channel.feedback_history[0], ref_channel.feedback_history[0]) << where << " channel " << c;
        ASSERT_EQ(channel.feedback_history[1], ref_channel.feedback_history[1]) << where << " channel " << c;
    }
    for (int i = 0; i < 3; ++i) ASSERT_EQ(audio.psg_phase[i], expected.psg_phase[i]) << where << " tone " << i;
    ASSERT_EQ(audio.noise_phase, expected.noise_phase) << where;
    ASSERT_EQ(audio.noise_lfsr, expected.noise_lfsr) << where;
    for (int x = 0; x < 2; ++x) {
        ASSERT_EQ(audio.dc_input[x], expected.dc_input[x]) << where;
        ASSERT_EQ(audio.dc_output[x], expected.dc_output[x]) << where;
    }
    ASSERT_EQ(audio.frame, expected.frame) << where;
}

void expect_same_frames(Pair& pair, RandomSound& random, int frames, const std::string& name) {
    for (int frame = 0; frame < frames; ++frame) {
        if (frame > 0) random.frame_writes(pair);
        const std::vector<std::int16_t> samples = pair.audio.render_frame();
        const std::vector<std::int16_t> expected = pair.expected.render_frame();
        ASSERT_EQ(samples.size(), expected.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            ASSERT_EQ(samples[i], expected[i])
                << name << " frame " << frame << " sample " << i / 2 << (i % 2 == 0 ? " left" : " right");
        }
        ASSERT_NO_FATAL_FAILURE(expect_same_state(pair.audio, pair.expected, name + " frame " + std::to_string(frame)));
    }
}

TEST(NativeAudioReference, RandomRegisterStreamsGiveTheSameSamples) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        Pair pair;
        RandomSound random(0xA0D10000 + seed);
        start_all_voices(pair, random);
        expect_same_frames(pair, random, 60, "seed " + std::to_string(seed));
    }
}

// Register traffic that starts from the power-on state: channels come to life one write at a time,
// so frames with few or no sounding operators, and voices keyed and released, are compared too.
TEST(NativeAudioReference, StreamsFromSilenceGiveTheSameSamples) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        Pair pair;
        RandomSound random(0x51E70000 + seed);
        expect_same_frames(pair, random, 90, "seed " + std::to_string(seed));
    }
}

// Every algorithm with every operator sounding, one channel heard on no side and the DAC in place of
// channel 6: the operators whose output nobody hears still move on, and operator 0 still feeds back.
TEST(NativeAudioReference, UnheardChannelsKeepTheirState) {
    for (std::uint8_t algorithm = 0; algorithm < 8; ++algorithm) {
        Pair pair;
        RandomSound random(0xFEED0000 + algorithm);
        start_all_voices(pair, random);
        for (std::uint32_t ch = 0; ch < 6; ++ch) {
            const auto part = ch / 3;
            pair.fm(part, static_cast<std::uint8_t>(0xB0 + ch % 3), static_cast<std::uint8_t>(0x38 | algorithm));
        }
        pair.fm(0, 0xB5, 0x00);  // channel 2 heard on neither side
        for (int n = 0; n < 300; ++n) pair.dac(random.byte());
        pair.fm(0, 0x2B, 0x80);
        const std::string name = "algorithm " + std::to_string(algorithm);
        for (int frame = 0; frame < 4; ++frame) {
            const std::vector<std::int16_t> samples = pair.audio.render_frame();
            ASSERT_EQ(samples, pair.expected.render_frame()) << name << " frame " << frame;
            ASSERT_NO_FATAL_FAILURE(expect_same_state(pair.audio, pair.expected, name));
        }
    }
}

// DAC and PWM streams of every length class are read at the indices `pwm_sample` reads: fewer samples
// than output frames, exactly as many, a few more, several per output frame, and a full stream.
TEST(NativeAudioReference, StreamsOfEveryLengthAreReadAlike) {
    for (std::uint32_t length : {1u, 5u, 799u, 800u, 801u, 1601u, 2500u, 32768u}) {
        Pair pair;
        RandomSound random(0x57EA0000 + length);
        start_all_voices(pair, random);
        for (std::uint32_t n = 0; n < length; ++n) {
            pair.dac(random.byte());
            pair.pwm(0x34, static_cast<std::uint8_t>(random.pick(0, 15)));
            pair.pwm(0x35, random.byte());
            if (n % 3 == 0) pair.pwm(0x39, random.byte());
        }
        const std::vector<std::int16_t> samples = pair.audio.render_frame();
        ASSERT_EQ(samples, pair.expected.render_frame()) << "length " << length;
        ASSERT_NO_FATAL_FAILURE(expect_same_state(pair.audio, pair.expected, "length " + std::to_string(length)));
    }
}

}  // namespace
