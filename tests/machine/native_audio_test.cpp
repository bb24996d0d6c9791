/*
 * Unit tests for NativeAudio, a sound model with an FM synthesizer programmed through address/data
 * port pairs, a PSG with three tones and a noise register, a DAC sample stream and PWM width
 * registers. Each render_frame call mixes them into 1600 interleaved 16-bit values, which the
 * helpers read as 800 stereo pairs at 48 kHz. The helpers drive the ports, set up a lone FM
 * operator, and analyse the left channel. They can undo the output DC blocker and find a spectral
 * peak. Most tests build a fresh model, write registers, then check public fields or rendered
 * samples.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "machine/native_audio.hpp"

namespace {

using tolmo::NativeAudio;

// A register write the way the 68K makes it: address byte to the even port, data to the odd one.
void fm(NativeAudio& audio, std::uint32_t part, std::uint8_t reg, std::uint8_t value) {
    // The address byte must go first: the following odd-port byte is the data stored into that
    // register. Part 1 uses the next pair, 0xA04002/0xA04003.
    audio.write_fm_port(0xA04000 + 2 * part, reg);
    audio.write_fm_port(0xA04001 + 2 * part, value);
}

// Channel 0 plays operator `op` alone at full level: instant attack, no decay.
void program_single_operator(NativeAudio& audio, std::uint8_t algorithm, int op, std::uint8_t mul, std::uint16_t fnum,
                             std::uint8_t block) {
    // Indexed by operator, valued by register offset, so operator 1 lands at +8 and operator 2 at
    // +4, matching the slot order checked in the register test.
    static constexpr std::uint8_t slot_offset[4] = {0x0, 0x8, 0x4, 0xC};  // operators 0-3
    // Algorithm byte with feedback bits 3-5 left at zero, so no self-modulation.
    fm(audio, 0, 0xB0, algorithm);
    fm(audio, 0, 0x30 + slot_offset[op], mul);
    // Total level 0 means no attenuation; the fresh model holds 127, so operators not written here
    // stay silent.
    fm(audio, 0, 0x40 + slot_offset[op], 0x00);
    // 0x1F is attack rate 31 with key scale 0 in bits 6-7.
    fm(audio, 0, 0x50 + slot_offset[op], 0x1F);
    // Block goes in bits 3-5 and fnum bits 8-10 in bits 0-2. The high register is written before
    // the low one, the order the register test uses. For 644/4 the byte is 0x22.
    fm(audio, 0, 0xA4, static_cast<std::uint8_t>((block << 3) | (fnum >> 8)));
    fm(audio, 0, 0xA0, static_cast<std::uint8_t>(fnum & 0xFF));
    // Channel 0 is the low bits 0, and bit 4+op keys the single operator; op 2 gives 0x40.
    fm(audio, 0, 0x28, static_cast<std::uint8_t>(0x10 << op));
}

std::vector<double> left_channel(const std::vector<std::int16_t>& frame) {
    std::vector<double> left;
    // Output is interleaved left/right, so even indices are the left samples.
    for (std::size_t i = 0; i < frame.size(); i += 2) left.push_back(frame[i]);
    return left;
}

// The DC blocker turns a step of the mixed input into a jump that then decays by 0.995 a sample; this
// undoes the decay so that each entry is the step of the input at that sample (in output units).
std::vector<double> input_steps(const std::vector<double>& out, double previous) {
    std::vector<double> steps;
    for (double v : out) {
        // If the output obeys out[n] = 0.995 * out[n-1] + step[n], a lone step of 100 gives
        // outputs 100, 99.5, 99.0 and steps 100, 0, 0.
        steps.push_back(v - 0.995 * previous);
        previous = v;
    }
    return steps;
}

// Frequency of the strongest DFT bin between 50 Hz and 3 kHz.
double peak_frequency(const std::vector<double>& signal) {
    const std::size_t n = signal.size();
    std::vector<double> c(n), s(n);
    // Cosine and sine of one full turn in n parts; bin k at sample i needs angle k*i/n turns,
    // which the (k*i) % n index below reuses.
    for (std::size_t i = 0; i < n; ++i) {
        c[i] = std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
        s[i] = std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    }
    // With the usual 12 frames, n = 9600 and each bin is 5 Hz wide. Bins 10 to 600 are then
    // searched, so the answer is a multiple of 5 Hz.
    const double bin_hz = 48000.0 / static_cast<double>(n);
    std::size_t best = 0;
    double best_power = -1.0;
    for (std::size_t k = static_cast<std::size_t>(50 / bin_hz); k <= static_cast<std::size_t>(3000 / bin_hz); ++k) {
        double re = 0.0, im = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            re += signal[i] * c[(k * i) % n];
            im -= signal[i] * s[(k * i) % n];
        }
        const double power = re * re + im * im;
        if (power > best_power) {
            best_power = power;
            best = k;
        }
    }
    // Ties keep the lower bin because only a strictly larger power replaces the best.
    return static_cast<double>(best) * bin_hz;
}

TEST(NativeAudio, FreshModelRendersSilence) {
    NativeAudio audio;
    // Defaults hold every channel silent: algorithm 7 with total level 127, the maximum tone
    // period, and the noise register at 0x8000.
    EXPECT_EQ(audio.channels[5].algorithm, 7);
    EXPECT_EQ(audio.channels[5].operators[3].total_level, 127);
    EXPECT_EQ(audio.psg_tone[2], 0x3FF);
    EXPECT_EQ(audio.noise_lfsr, 0x8000);
    // Two frames show that silence holds past the first frame and that frame counts each render.
    for (int f = 0; f < 2; ++f) {
        const std::vector<std::int16_t> out = audio.render_frame();
        ASSERT_EQ(out.size(), 1600u);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t v) { return v == 0; }));
    }
    EXPECT_EQ(audio.frame, 2u);
}

TEST(NativeAudio, KeyRegisterSelectsChannelAndOperators) {
    struct Case {
        std::uint8_t value;
        int channel;  // -1: no operator keyed anywhere
        std::uint8_t op_mask;
    };
    // The low three bits pick the channel: 0-2 are part 0, 4-6 are channels 3-5, and 3 and 7
    // select none. Bits 4-7 are operators 0-3, so 0x85 keys operator 3 of channel 4 and 0x66
    // operators 1 and 2 of channel 5.
    const Case cases[] = {
        {0xF0, 0, 0xF}, {0xF4, 3, 0xF}, {0xF3, -1, 0}, {0xF7, -1, 0}, {0x12, 2, 0x1}, {0x85, 4, 0x8}, {0x66, 5, 0x6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        NativeAudio audio;
        fm(audio, 0, 0x28, c.value);
        for (int ch = 0; ch < 6; ++ch) {
            for (int op = 0; op < 4; ++op) {
                const bool keyed = ch == c.channel && ((c.op_mask >> op) & 1) != 0;
                const NativeAudio::Operator& o = audio.channels[ch].operators[op];
                EXPECT_EQ(o.key_on, keyed) << ch << "/" << op;
                EXPECT_EQ(o.envelope_state, keyed ? 1 : 0) << ch << "/" << op;
                // A keyed operator enters attack (state 1) at a tiny nonzero level rather than
                // zero.
                EXPECT_EQ(o.level, keyed ? 0.000001 : 0.0) << ch << "/" << op;
            }
        }
    }
    // The key register exists only in part 0.
    NativeAudio audio;
    // A part 1 write to 0x28 reaches no channel in either half.
    fm(audio, 1, 0x28, 0xF0);
    EXPECT_FALSE(audio.channels[0].operators[0].key_on);
    EXPECT_FALSE(audio.channels[3].operators[0].key_on);
}

TEST(NativeAudio, KeyOffReleasesOnlyASoundingOperator) {
    NativeAudio audio;
    fm(audio, 0, 0x28, 0x10);
    // The phase is set by hand so that a restart on the second key-on would show as a reset.
    audio.channels[0].operators[0].phase = 1.0;
    fm(audio, 0, 0x28, 0x10);  // already on: nothing restarts
    EXPECT_EQ(audio.channels[0].operators[0].phase, 1.0);
    fm(audio, 0, 0x28, 0x00);
    EXPECT_FALSE(audio.channels[0].operators[0].key_on);
    EXPECT_EQ(audio.channels[0].operators[0].envelope_state, 4);
    EXPECT_EQ(audio.channels[0].operators[1].envelope_state, 0);  // never keyed: stays off
}

TEST(NativeAudio, RegistersLandInTheirChannelsAndOperators) {
    NativeAudio audio;
    // 0x22 splits into block 0x22 >> 3 = 4 and fnum high bits 2; with low byte 0x84 the fnum is 2
    // * 256 + 132 = 644.
    fm(audio, 0, 0xA4, 0x22);  // block 4, fnum high 2
    fm(audio, 0, 0xA0, 0x84);
    EXPECT_EQ(audio.channels[0].fnum, 644);
    EXPECT_EQ(audio.channels[0].block, 4);
    fm(audio, 1, 0xA1, 0x55);  // part 1 addresses channels 3-5
    EXPECT_EQ(audio.channels[4].fnum, 0x55);
    // Low three bits give algorithm 5, bits 3-5 give feedback 7 (0x3D = 0b111101).
    fm(audio, 1, 0xB2, 0x3D);
    EXPECT_EQ(audio.channels[5].algorithm, 5);
    EXPECT_EQ(audio.channels[5].feedback, 7);
    // Bit 7 is left and bit 6 right, so 0x40 pans channel 0 to the right only.
    fm(audio, 0, 0xB4, 0x40);
    EXPECT_FALSE(audio.channels[0].left);
    EXPECT_TRUE(audio.channels[0].right);
    // Register low bits 3 name no channel, so neither write may change any channel; channel 5 was
    // already set to algorithm 5 above.
    fm(audio, 0, 0xA3, 0x12);  // the fourth slot of a group is no channel
    fm(audio, 0, 0xB3, 0x00);
    for (int c = 0; c < 5; ++c) EXPECT_EQ(audio.channels[c].algorithm, 7) << c;
    EXPECT_EQ(audio.channels[0].fnum, 644);

    // Slots in register order 1, 3, 2, 4 are operators 0, 2, 1, 3.
    fm(audio, 0, 0x31, 0x7A);  // channel 1, slot 1
    fm(audio, 0, 0x45, 0x23);  // channel 1, slot 3
    // 0xDF carries key scale 3 in bits 6-7 and attack rate 0x1F in the low bits.
    fm(audio, 0, 0x59, 0xDF);  // channel 1, slot 2
    // Part 1 offset 2 with slot 4 (+0xC) is channel 5, operator 3; 0x5C is sustain level 5 in the
    // high nibble and release rate 0xC in the low.
    fm(audio, 1, 0x8E, 0x5C);  // channel 5, slot 4
    fm(audio, 0, 0x63, 0x11);  // no channel
    EXPECT_EQ(audio.channels[1].operators[0].mul, 0xA);
    EXPECT_EQ(audio.channels[1].operators[0].detune, 7);
    EXPECT_EQ(audio.channels[1].operators[2].total_level, 0x23);
    EXPECT_EQ(audio.channels[1].operators[1].attack_rate, 0x1F);
    EXPECT_EQ(audio.channels[1].operators[1].key_scale, 3);
    EXPECT_EQ(audio.channels[5].operators[3].sustain_level, 5);
    EXPECT_EQ(audio.channels[5].operators[3].release_rate, 0xC);
    EXPECT_EQ(audio.channels[0].operators[3].decay_rate, 0);
    // Twelve fm calls give two port writes each. Every address/data pair counts as a register
    // write, even those that reach no channel.
    EXPECT_EQ(audio.fm_port_writes, 24u);
    EXPECT_EQ(audio.fm_register_writes, 12u);
}

TEST(NativeAudio, PhaseIncrementFollowsTheChip) {
    NativeAudio audio;
    NativeAudio::FmChannel ch;
    ch.fnum = 644;
    ch.block = 4;
    NativeAudio::Operator op;
    // The test scales the integer phase increment by this factor to get a frequency in Hz.
    const double per_increment = 7670454.0 / 150994944.0;
    struct Case {
        std::uint8_t mul, detune;
        double increment;
    };
    // Key code 16: detune 1 and 5 move the base by 2, detune 3 by 4.
    const Case cases[] = {{1, 0, 5152}, {0, 0, 2576}, {2, 0, 10304}, {1, 1, 5154}, {1, 5, 5150}, {1, 3, 5156}};
    // The base increment is fnum shifted by block minus one: 644 << 3 = 5152. Multiplier 0 halves
    // it and 2 doubles it.
    for (const Case& c : cases) {
        op.mul = c.mul;
        op.detune = c.detune;
        EXPECT_DOUBLE_EQ(audio.operator_frequency(ch, op), c.increment * per_increment)
            << int(c.mul) << "/" << int(c.detune);
    }
    op.mul = 1;
    op.detune = 0;
    // 5152 increments times the factor gives about 261.72 Hz, the pitch used throughout these
    // tests.
    EXPECT_NEAR(audio.operator_frequency(ch, op), 261.72, 0.005);
}

TEST(NativeAudio, EnvelopeRatesScaleWithKeyCode) {
    NativeAudio audio;
    NativeAudio::FmChannel ch;
    ch.fnum = 644;  // key code 16
    ch.block = 4;
    NativeAudio::Operator op;
    op.key_scale = 3;
    // Twice the rate plus the key code shifted right by 3 - key_scale: 2 * 10 + (16 >> 0) = 36.
    // With key scale 0 below it is 20 + (16 >> 3) = 22.
    EXPECT_EQ(audio.effective_envelope_rate(ch, op, 10), 36u);
    // 62 + 16 = 78 is clamped to the 63 maximum.
    EXPECT_EQ(audio.effective_envelope_rate(ch, op, 31), 63u);
    // Rate 0 stays 0, so key scaling never starts a stopped envelope.
    EXPECT_EQ(audio.effective_envelope_rate(ch, op, 0), 0u);
    op.key_scale = 0;
    EXPECT_EQ(audio.effective_envelope_rate(ch, op, 10), 22u);
}

TEST(NativeAudio, EnvelopeRunsAttackDecaySustainRelease) {
    NativeAudio audio;
    program_single_operator(audio, 7, 0, 1, 644, 4);
    fm(audio, 0, 0x60, 0x1F);  // fastest decay
    fm(audio, 0, 0x80, 0x4F);  // sustain level 4, release 15
    NativeAudio::Operator& op = audio.channels[0].operators[0];
    // The frame limit keeps the loop finite if the envelope never reaches sustain (state 3).
    for (int f = 0; f < 20 && op.envelope_state != 3; ++f) audio.render_frame();
    EXPECT_EQ(op.envelope_state, 3);
    EXPECT_EQ(op.level, NativeAudio::sustain_level_table()[4]);
    fm(audio, 0, 0x28, 0x00);
    EXPECT_EQ(op.envelope_state, 4);
    for (int f = 0; f < 20 && op.envelope_state != 0; ++f) audio.render_frame();
    EXPECT_EQ(op.envelope_state, 0);
    EXPECT_EQ(op.level, 0.0);
    const std::vector<std::int16_t> out = audio.render_frame();
    // The last left sample of the frame is checked; it may differ from zero by one.
    EXPECT_LE(std::abs(out[1598]), 1);
}

TEST(NativeAudio, ChannelWithoutFnumStandsStill) {
    NativeAudio audio;
    fm(audio, 0, 0x50, 0x1F);
    fm(audio, 0, 0x28, 0x10);
    audio.render_frame();
    const NativeAudio::Operator& op = audio.channels[0].operators[0];
    // With fnum 0, a rendered frame leaves the envelope in attack at its starting level and the
    // phase unmoved.
    EXPECT_EQ(op.envelope_state, 1);
    EXPECT_EQ(op.level, 0.000001);
    EXPECT_EQ(op.phase, 0.0);
}

// Every operator is heard on its own only where the algorithm makes it a carrier.
TEST(NativeAudio, AlgorithmsConnectCarriers) {
    // Bit n set means operator n is a carrier. Algorithms 0-3 use only operator 3, 4 uses 1 and 3,
    // 5 and 6 use 1-3, and 7 uses all four.
    const std::uint8_t carriers[8] = {0x8, 0x8, 0x8, 0x8, 0xA, 0xE, 0xE, 0xF};
    for (std::uint8_t algorithm = 0; algorithm < 8; ++algorithm) {
        for (int op = 0; op < 4; ++op) {
            NativeAudio audio;
            // Every other operator keeps total level 127, so whatever is heard comes from the one
            // programmed operator.
            program_single_operator(audio, algorithm, op, 1, 644, 4);
            const std::vector<std::int16_t> out = audio.render_frame();
            const bool heard = std::any_of(out.begin(), out.end(), [](std::int16_t v) { return v != 0; });
            EXPECT_EQ(heard, ((carriers[algorithm] >> op) & 1) != 0) << "algorithm " << int(algorithm) << " op " << op;
        }
    }
}

TEST(NativeAudio, NotesPeakAtTheirPitch) {
    struct Case {
        const char* name;
        std::function<void(NativeAudio&)> setup;
        double hz;
    };
    const Case cases[] = {
        {"fm 644/4 mul 1", [](NativeAudio& a) { program_single_operator(a, 7, 0, 1, 644, 4); }, 261.72},
        {"fm 644/4 mul 2", [](NativeAudio& a) { program_single_operator(a, 7, 0, 2, 644, 4); }, 523.44},
        {"fm modulated carrier",
         [](NativeAudio& a) {
             program_single_operator(a, 0, 3, 1, 644, 4);
             // Offset 0x8 is operator 1 at multiplier 1; total level 0x30 keeps the modulation
             // weak enough that the fundamental stays strongest.
             fm(a, 0, 0x38, 0x01);  // operator 1 modulates the carrier at the same pitch, quietly
             fm(a, 0, 0x48, 0x30);
             fm(a, 0, 0x58, 0x1F);
             // 0xA0 keys operators 1 and 3 together. Operator 3 was keyed alone already, so it
             // does not restart.
             fm(a, 0, 0x28, 0xA0);
         },
         261.72},
        {"psg tone 254",
         [](NativeAudio& a) {
             // Latch tone 0 with low nibble 0xE; data 0x0F supplies the upper six bits, giving
             // period 0xF0 | 0xE = 254. 0x90 sets tone 0 to volume 0, the loudest.
             a.write_psg(0x8E);
             a.write_psg(0x0F);
             a.write_psg(0x90);
         },
         3579545.0 / (32 * 254)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeAudio audio;
        c.setup(audio);
        // One discarded frame lets the attack finish and any start-up transient settle before
        // analysis.
        audio.render_frame();  // past the attack
        std::vector<double> signal;
        for (int f = 0; f < 12; ++f) {
            const std::vector<double> left = left_channel(audio.render_frame());
            signal.insert(signal.end(), left.begin(), left.end());
        }
        // 12 frames of 800 samples give 5 Hz bins, so the peak lies within half a bin, 2.5 Hz,
        // plus a rounding margin.
        EXPECT_NEAR(peak_frequency(signal), c.hz, 48000.0 / 9600.0 / 2 + 0.01);
    }
}

// Operator 0 fed back into itself turns a pure sine into a tone with overtones.
TEST(NativeAudio, FeedbackAddsOvertones) {
    const auto second_harmonic_ratio = [](std::uint8_t feedback) {
        NativeAudio audio;
        program_single_operator(audio, 7, 0, 1, 644, 4);  // 261.7 Hz
        // Rewrites the algorithm byte with feedback in bits 3-5, leaving algorithm 7.
        fm(audio, 0, 0xB0, static_cast<std::uint8_t>(7 | (feedback << 3)));
        audio.render_frame();
        // Only one frame, 800 samples, is analysed, which is roughly four periods of the note.
        const std::vector<double> left = left_channel(audio.render_frame());
        // A Hann window keeps the fundamental from leaking into its overtone over one short frame.
        const auto power = [&](double hz) {
            const double n = static_cast<double>(left.size());
            double re = 0.0, im = 0.0;
            for (std::size_t i = 0; i < left.size(); ++i) {
                const double t = static_cast<double>(i);
                // The Hann window rises from zero and returns toward zero over the frame, tapering
                // the edges.
                const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * t / n);
                const double w = 2.0 * std::numbers::pi * hz * t / 48000.0;
                re += window * left[i] * std::cos(w);
                im -= window * left[i] * std::sin(w);
            }
            return re * re + im * im;
        };
        // Power at the second harmonic relative to the fundamental; a pure sine should leave it
        // near zero.
        return power(2 * 261.72) / power(261.72);
    };
    const double pure = second_harmonic_ratio(0);
    const double fed_back = second_harmonic_ratio(7);
    EXPECT_LT(pure, 1e-4);
    EXPECT_GT(fed_back, 1e-2);
}

TEST(NativeAudio, DacWriteEnablesAndHoldsTheSample) {
    NativeAudio audio;
    // A 0x2A write in part 0 stores an 8-bit sample centred on 0x80, so 0x80 becomes 0. It also
    // sets dac_enabled and appends to the stream.
    fm(audio, 0, 0x2A, 0x80);
    EXPECT_TRUE(audio.dac_enabled);
    EXPECT_EQ(audio.dac_sample, 0);
    EXPECT_EQ(audio.dac_samples, std::vector<std::int16_t>{0});
    EXPECT_EQ(audio.z80_dac_samples, 1u);
    // The DAC registers are honoured only in part 0.
    fm(audio, 1, 0x2A, 0xFF);  // no DAC in part 1
    EXPECT_EQ(audio.dac_sample, 0);
    // Bit 7 of 0x2B switches the DAC off and on.
    fm(audio, 0, 0x2B, 0x00);
    EXPECT_FALSE(audio.dac_enabled);
    fm(audio, 0, 0x2B, 0x80);
    EXPECT_TRUE(audio.dac_enabled);

    audio.render_frame();          // the $80 sample is silence
    // (0xC0 - 0x80) / 128 = 0.5 of full scale.
    audio.write_dac_sample(0xC0);  // +0.5
    std::vector<double> out = left_channel(audio.render_frame());
    std::vector<double> steps = input_steps(out, 0.0);
    // The DAC enters the mix as 12000 units per full scale times 0.45, so +0.5 steps by 2700.
    EXPECT_NEAR(steps[0], 12000 * 0.5 * 0.45, 1.5);
    for (std::size_t i = 1; i < steps.size(); ++i) ASSERT_NEAR(steps[i], 0.0, 1.5) << i;
    const double last = out.back();
    // The next frame has no DAC write: the held sample keeps the input level, so nothing steps.
    out = left_channel(audio.render_frame());
    steps = input_steps(out, last);
    for (double s : steps) ASSERT_NEAR(s, 0.0, 1.5);
    // Rendering consumes the frame's DAC samples, leaving the stream empty while dac_sample keeps
    // the last value.
    EXPECT_TRUE(audio.dac_samples.empty());
}

TEST(NativeAudio, DacSamplesSpreadEvenlyOverTheFrame) {
    NativeAudio audio;
    // Five samples, each 0x10 above the one before it, starting 0x10 above centre.
    for (std::uint8_t v : {0x90, 0xA0, 0xB0, 0xC0, 0xD0}) audio.write_dac_sample(v);
    for (std::uint64_t i = 0; i < 800; ++i) {
        // 800 output samples over 5 written samples gives 160 each. Sample i reads entry i / 160:
        // i = 0..159 gives 0x1000 / 32768 = 0.125, and i = 160 gives 0.25.
        EXPECT_EQ(audio.pwm_sample(audio.dac_samples, i, 0), (0x1000 * static_cast<double>(1 + i / 160)) / 32768.0);
    }
    const std::vector<double> steps = input_steps(left_channel(audio.render_frame()), 0.0);
    // Each 0x10 rise is 0.125 of full scale, so it steps by 12000 * 0.125 * 0.45 = 675 at every
    // 160-sample boundary.
    const double one_step = 12000 * 0.125 * 0.45;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        ASSERT_NEAR(steps[i], i % 160 == 0 ? one_step : 0.0, 1.5) << i;
    }
}

TEST(NativeAudio, PwmWidthsBecomeSamples) {
    struct Case {
        std::uint16_t cycle, width;
        std::int16_t sample;
    };
    // Cycle 0 acts like a 4096 cycle: width 0x800 is centre and 0xFFF is 2047/2048 of 32767 =
    // 32751. Widths beyond the cycle clamp to ±32767. The 0xF800 and 0xF400 cases show that the
    // top nibble of width and cycle is ignored.
    const Case cases[] = {
        {0x0000, 0x0800, 0},     {0x0000, 0x0FFF, 32751}, {0x0001, 0x0000, -32767}, {0x0400, 0x0000, -32767},
        {0x0400, 0x0FFF, 32767}, {0x0401, 0x0300, 16384}, {0x0000, 0xF800, 0},      {0xF400, 0x0200, 0},
    };
    for (const Case& c : cases) {
        NativeAudio audio;
        // Registers 0x32/0x33 hold the cycle and 0x34/0x35 the left width. Only the low-byte write
        // at 0x35 produces a sample, so exactly one is expected.
        audio.write_pwm8(0x32, c.cycle >> 8);
        audio.write_pwm8(0x33, c.cycle & 0xFF);
        audio.write_pwm8(0x34, c.width >> 8);
        audio.write_pwm8(0x35, c.width & 0xFF);
        EXPECT_EQ(audio.pwm_left_samples, std::vector<std::int16_t>{c.sample}) << c.cycle << "/" << c.width;
        EXPECT_EQ(audio.pwm_left_sample, c.sample);
        EXPECT_TRUE(audio.pwm_right_samples.empty());
    }
}

TEST(NativeAudio, PwmWidthRegistersFeedTheirStreams) {
    NativeAudio audio;
    // 0x36/0x37 is the right width: (0x0C00 - 2048) / 2048 = +0.5, or 16384.
    audio.write_pwm8(0x36, 0x0C);
    audio.write_pwm8(0x37, 0x00);  // right: 0x0C00 against half 2048
    // 0x38/0x39 feeds both sides: 0x0400 is -0.5, or -16384, on left and right.
    audio.write_pwm8(0x38, 0x04);
    audio.write_pwm8(0x39, 0x00);  // mono: both
    audio.write_pwm8(0x34, 0x0F);  // high byte only stores
    audio.write_pwm8(0x2F, 0x12);
    audio.write_pwm8(64, 0x99);
    // The 0x34 high byte alone adds no left sample, so the left stream holds only the mono one.
    EXPECT_EQ(audio.pwm_left_samples, (std::vector<std::int16_t>{-16384}));
    EXPECT_EQ(audio.pwm_right_samples, (std::vector<std::int16_t>{16384, -16384}));
    EXPECT_EQ(audio.pwm_right_sample, -16384);
    EXPECT_EQ(audio.pwm_registers[0x34], 0x0F);
    EXPECT_EQ(audio.pwm_registers[0x2F], 0x12);
    EXPECT_EQ(audio.pwm_writes, 5u);
}

TEST(NativeAudio, DcBlockerDecaysAStep) {
    NativeAudio audio;
    // Width 0x0C00 under the default cycle is +0.5 on the left. The sample is held, so later
    // frames keep seeing it.
    audio.write_pwm8(0x34, 0x0C);
    audio.write_pwm8(0x35, 0x00);  // left +0.5 from now on
    std::vector<std::int16_t> out = audio.render_frame();
    const std::vector<std::int16_t> second = audio.render_frame();
    out.insert(out.end(), second.begin(), second.end());
    for (std::size_t i = 0; i < 1600; ++i) {
        // PWM mixes at 12000 * 2.2 per full scale, so the step starts at 13200. It decays by 0.995
        // each sample; after 100 samples it is about 8000. The blocker state carries across the
        // two frames.
        ASSERT_NEAR(out[2 * i], 12000 * 2.2 * 0.5 * std::pow(0.995, static_cast<double>(i)), 1.0) << i;
        // The right channel was never written, so it must stay exactly zero.
        ASSERT_EQ(out[2 * i + 1], 0) << i;
    }
}

TEST(NativeAudio, PsgLatchAndDataBytes) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::uint16_t tone[3];
        std::uint8_t volume[4];
        std::uint8_t noise_mode;
    };
    // A latch byte has bit 7 set, the channel in bits 5-6 and a volume flag in bit 4. In the 0xC3
    // case the second data byte replaces the upper bits again: 0x05 << 4 | 3 = 0x053.
    const Case cases[] = {
        {{0x9F}, {0x3FF, 0x3FF, 0x3FF}, {15, 15, 15, 15}, 0},
        {{0x90, 0xB4, 0xFA}, {0x3FF, 0x3FF, 0x3FF}, {0, 4, 15, 10}, 0},
        {{0x80, 0x3F}, {0x3F0, 0x3FF, 0x3FF}, {15, 15, 15, 15}, 0},
        {{0xA5, 0x01}, {0x3FF, 0x015, 0x3FF}, {15, 15, 15, 15}, 0},
        {{0xC3, 0x12, 0x05}, {0x3FF, 0x3FF, 0x053}, {15, 15, 15, 15}, 0},
        {{0x90, 0x00}, {0x3FF, 0x3FF, 0x3FF}, {0, 15, 15, 15}, 0},   // data after a volume: ignored
        {{0xE5, 0x00}, {0x3FF, 0x3FF, 0x3FF}, {15, 15, 15, 15}, 5},  // data after noise: ignored
    };
    for (const Case& c : cases) {
        NativeAudio audio;
        // A non-default register value makes a reset by the noise latch visible.
        audio.noise_lfsr = 0x1234;
        for (std::uint8_t b : c.bytes) audio.write_psg(b);
        SCOPED_TRACE(static_cast<int>(c.bytes[0]));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(audio.psg_tone[i], c.tone[i]) << i;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(audio.psg_volume[i], c.volume[i]) << i;
        EXPECT_EQ(audio.psg_noise_mode, c.noise_mode);
        // Only a noise latch byte (0xE5) resets the register.
        EXPECT_EQ(audio.noise_lfsr, c.bytes[0] == 0xE5 ? 0x8000 : 0x1234);
        // Every byte counts as a PSG write, including data bytes that are ignored.
        EXPECT_EQ(audio.psg_writes, c.bytes.size());
    }
}

TEST(NativeAudio, NoiseDrivenByToneTwoWithPeriodZero) {
    NativeAudio audio;
    // Tone 2 latch with low nibble 0, then data 0, so the period is 0.
    audio.write_psg(0xC0);
    audio.write_psg(0x00);  // tone 2 period 0
    // Mode 3 is periodic noise clocked from tone 2; 0xF0 puts noise at volume 0, the loudest.
    audio.write_psg(0xE3);  // periodic noise at tone 2's rate
    audio.write_psg(0xF0);
    const std::vector<std::int16_t> out = audio.render_frame();
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](std::int16_t v) { return v != 0; }));
    EXPECT_GE(audio.noise_phase, 0.0);
    EXPECT_LT(audio.noise_phase, 1.0);
    // Period 0 counts as 1: the register rotated once per step, about 2.33 steps a sample.
    const auto steps = static_cast<unsigned>(800 * (3579545.0 / 32.0 / 48000.0));
    const auto rotated = [](unsigned n) {
        n %= 16;
        // A single set bit rotated right n places. For 1864 steps, n = 1864 % 16 = 8 gives 0x0080,
        // and the extra step allowed below gives 0x0040.
        return static_cast<std::uint16_t>((0x8000u >> n) | (0x8000u << (16 - n)));
    };
    EXPECT_TRUE(audio.noise_lfsr == rotated(steps) || audio.noise_lfsr == rotated(steps + 1))
        << std::hex << audio.noise_lfsr;

    // A corrupted phase cannot hold the sample loop.
    audio.noise_phase = 1e300;
    audio.render_psg();
    EXPECT_LT(audio.noise_phase, 1.0);
}

// White noise feeds bit 0 XOR bit 3 back into bit 15; periodic noise rotates the register.
TEST(NativeAudio, NoiseRegisterStepsByItsTaps) {
    constexpr int steps = 40;
    // Bit 2 of the noise latch selects white noise (0xE4) over periodic (0xE0). Low bits 0 choose
    // a fixed rate rather than tone 2.
    const auto run = [](std::uint8_t latch) {
        NativeAudio audio;
        audio.write_psg(latch);  // the noise latch also resets the register to 0x8000
        for (int i = 0; i < steps; ++i) {
            // A phase at 1 gives exactly one step in the next sample at any rate below one step a sample.
            audio.noise_phase = 1.0;
            audio.render_psg();
        }
        return audio.noise_lfsr;
    };
    const auto expected = [](bool white) {
        std::uint16_t r = 0x8000;
        for (int i = 0; i < steps; ++i) {
            // The reference model shifts right and feeds bit 0 XOR bit 3 (white) or bit 0 alone
            // (periodic) into bit 15.
            const unsigned feedback = white ? (r ^ (r >> 3)) & 1u : r & 1u;
            r = static_cast<std::uint16_t>((r >> 1) | (feedback << 15));
        }
        return r;
    };
    const std::uint16_t white = run(0xE4);
    const std::uint16_t periodic = run(0xE0);
    EXPECT_EQ(white, expected(true)) << std::hex << white;
    EXPECT_EQ(periodic, expected(false)) << std::hex << periodic;
    // 40 periodic steps only rotate the single bit, to 0x0080, which must differ from the white
    // result.
    EXPECT_NE(white, periodic);
}

TEST(NativeAudio, SampleStreamsStayBoundedWithoutMixing) {
    NativeAudio audio;
    // Writes five times the limit plus a few samples with no render in between, so nothing
    // consumes the streams.
    const std::size_t written = 5 * NativeAudio::stream_sample_limit + 3;
    for (std::size_t i = 0; i < written; ++i) {
        audio.write_dac_sample(static_cast<std::uint8_t>(i));
        audio.write_pwm8(0x39, static_cast<std::uint8_t>(i));
    }
    for (const auto* stream : {&audio.dac_samples, &audio.pwm_left_samples, &audio.pwm_right_samples}) {
        // Trimming keeps at least half and at most the full limit, so streams stay bounded without
        // emptying.
        EXPECT_LE(stream->size(), NativeAudio::stream_sample_limit);
        EXPECT_GE(stream->size(), NativeAudio::stream_sample_limit / 2);
    }
    EXPECT_EQ(audio.dac_samples.back(), audio.dac_sample);  // the newest samples are kept
    EXPECT_EQ(audio.pwm_left_samples.back(), audio.pwm_left_sample);
    // The count covers every DAC write even after older samples are dropped.
    EXPECT_EQ(audio.z80_dac_samples, written);
    EXPECT_EQ(audio.render_frame().size(), 1600u);
}

TEST(NativeAudio, TraceLinesFollowTheEnvironment) {
    NativeAudio audio;
    audio.render_frame();
    ::setenv("TOLMO_AUDIO_TRACE", "1", 1);
    testing::internal::CaptureStderr();
    // A trace line gives frame, part, register and data in hex; the PSG line gives frame and byte.
    fm(audio, 1, 0xA4, 0x22);
    audio.write_psg(0x9F);
    const std::string traced = testing::internal::GetCapturedStderr();
    ::unsetenv("TOLMO_AUDIO_TRACE");
    testing::internal::CaptureStderr();
    fm(audio, 0, 0xA0, 0x01);
    audio.write_psg(0x90);
    const std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(traced, "TOLMO_YM f=1 p=1 r=a4 d=22\nTOLMO_PSG f=1 d=9f\n");
    // Unsetting the variable silences later writes, so the setting is not fixed once tracing has
    // started.
    EXPECT_EQ(quiet, "");
}

TEST(NativeAudio, DriverCommandsAreCounted) {
    NativeAudio audio;
    audio.note_z80_dac_command(3);
    // Both calls are counted, and only the latest command value is kept.
    audio.note_z80_dac_command(0x21);
    EXPECT_EQ(audio.z80_dac_commands, 2u);
    EXPECT_EQ(audio.last_z80_dac_command, 0x21);
}

// Writes a few seconds of FM and PSG notes for listening and for tools such as sox: an FM note,
// a PSG tone, then an FM chord with noise.
TEST(NativeAudio, WritesListeningSample) {
    NativeAudio audio;
    std::vector<std::int16_t> pcm;
    const auto render = [&](int frames) {
        for (int f = 0; f < frames; ++f) {
            const std::vector<std::int16_t> out = audio.render_frame();
            pcm.insert(pcm.end(), out.begin(), out.end());
        }
    };
    program_single_operator(audio, 7, 0, 1, 644, 4);  // 261.7 Hz
    // Sustain level 0 and release rate 15 in the 0x80 register of operator 0.
    fm(audio, 0, 0x80, 0x0F);                         // short release, so that the PSG tone stands alone
    // 60 frames of 800 samples are one second at 48 kHz.
    render(60);
    fm(audio, 0, 0x28, 0x00);
    // Tone 0 with period 254, the same bytes as in the pitch test, with 0x92 setting volume 2.
    audio.write_psg(0x8E);  // tone 0: 440.4 Hz
    audio.write_psg(0x0F);
    audio.write_psg(0x92);
    render(60);
    // Volume 15 silences tone 0 before the chord.
    audio.write_psg(0x9F);
    // A chord on channels 1 and 2, two modulated carriers each (algorithm 4: slots 1 -> 2, 3 -> 4).
    for (std::uint32_t ch = 1; ch < 3; ++ch) {
        const auto r = [ch](std::uint8_t base) { return static_cast<std::uint8_t>(base + ch); };
        // Algorithm 4 with feedback 3 on channels 1 and 2.
        fm(audio, 0, r(0xB0), 0x04 | (3 << 3));
        for (std::uint8_t slot : {0x0, 0x4, 0x8, 0xC}) {
            fm(audio, 0, r(0x30 + slot), 0x01);
            // Offsets 0x8 and 0xC are operators 1 and 3, the carriers of algorithm 4, at total
            // level 8; operators 0 and 2 modulate more quietly at 0x28.
            fm(audio, 0, r(0x40 + slot), (slot == 0x8 || slot == 0xC) ? 0x08 : 0x28);
            fm(audio, 0, r(0x50 + slot), 0x1F);
            fm(audio, 0, r(0x60 + slot), 0x05);
            // Decay rate 5 with sustain level 2 and release 6, so the chord settles and then fades
            // after key-off.
            fm(audio, 0, r(0x80 + slot), 0x26);
        }
    }
    fm(audio, 0, 0xA5, 0x22);
    fm(audio, 0, 0xA1, 0x84);  // C: 644
    fm(audio, 0, 0xA6, 0x23);
    // 0x23 gives block 4 with fnum high bits 3; 3 * 256 + 0x2A = 810.
    fm(audio, 0, 0xA2, 0x2A);  // E: 810
    // 0xF1 and 0xF2 key all four operators of channels 1 and 2.
    fm(audio, 0, 0x28, 0xF1);
    fm(audio, 0, 0x28, 0xF2);
    audio.write_psg(0xE4);  // white noise
    // Noise at volume 6, softer than the tones.
    audio.write_psg(0xF6);
    render(60);
    fm(audio, 0, 0x28, 0x01);
    fm(audio, 0, 0x28, 0x02);
    audio.write_psg(0xFF);
    // The 20 final frames let the releases and the DC blocker settle before the file ends.
    render(20);

    const auto clipped =
        std::count_if(pcm.begin(), pcm.end(), [](std::int16_t v) { return v <= -32767 || v >= 32767; });
    // No value may reach ±32767, so the mix of all sources must stay below clipping.
    EXPECT_EQ(clipped, 0);
    double energy = 0.0;
    for (std::int16_t v : pcm) energy += static_cast<double>(v) * v;
    // An RMS above 500 over all 200 frames rules out a file of near-silence.
    EXPECT_GT(std::sqrt(energy / static_cast<double>(pcm.size())), 500.0);

    // TOLMO_TEST_OUTPUT_DIR is a string macro set outside this file; the file is overwritten on
    // each run.
    std::ofstream wav(TOLMO_TEST_OUTPUT_DIR "/native_audio_notes.wav", std::ios::binary);
    // Writes the low bytes first, the little-endian order the WAV format uses.
    const auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) wav.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto data_bytes = static_cast<std::uint32_t>(2 * pcm.size());
    wav.write("RIFF", 4);
    // The RIFF size counts everything after this field: 36 header bytes plus the sample data.
    put(36 + data_bytes, 4);
    wav.write("WAVEfmt ", 8);
    put(16, 4);
    put(1, 2);  // PCM
    put(2, 2);  // stereo
    put(48000, 4);
    put(48000 * 4, 4);  // bytes per second
    put(4, 2);          // bytes per frame
    put(16, 2);
    wav.write("data", 4);
    put(data_bytes, 4);
    // Each int16 goes out through its 16-bit unsigned pattern, so negative samples keep their
    // two's-complement bytes.
    for (std::int16_t v : pcm) put(static_cast<std::uint16_t>(v), 2);
    EXPECT_TRUE(wav.good());
}

}  // namespace
