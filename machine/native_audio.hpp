#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolmo {

// The Mega Drive and 32X sound devices as one frame-batched model: the FM chip with its DAC, the PSG
// and the 32X PWM. Register writes take effect at once; `render_frame` turns the state into one
// video frame of 48 000 Hz stereo (800 frames). Only the DAC and PWM sample streams keep their order
// inside a frame: what was written during the frame is spread evenly over its 800 output frames.
struct NativeAudio {
    struct Operator {
        std::uint8_t mul = 1;             // multiple, 0-15
        std::uint8_t detune = 0;          // 0-7, bit 2 = negative
        std::uint8_t total_level = 127;   // 0-127
        std::uint8_t key_scale = 0;       // 0-3
        std::uint8_t attack_rate = 0;     // 0-31
        std::uint8_t decay_rate = 0;      // first decay rate, 0-31
        std::uint8_t sustain_rate = 0;    // second decay rate, 0-31
        std::uint8_t sustain_level = 15;  // 0-15
        std::uint8_t release_rate = 0;    // 0-15
        double phase = 0.0;               // radians, [0, 2pi)
        double phase_step = 0.0;          // radians per output sample
        double level = 0.0;               // envelope amplitude, 0 to 1
        std::uint8_t envelope_state = 0;  // 0 off, 1 attack, 2 decay, 3 sustain, 4 release
        bool key_on = false;
    };

    struct FmChannel {
        std::array<Operator, 4> operators{};  // index 0-3 = operator slots 1-4
        std::uint16_t fnum = 0;               // 11 bits
        std::uint8_t block = 0;               // 0-7
        std::uint8_t algorithm = 7;           // 0-7
        std::uint8_t feedback = 0;            // 0-7
        bool left = true;
        bool right = true;
        double feedback_history[2] = {0.0, 0.0};  // last two outputs of operator 0, newest first
    };

    static constexpr std::size_t frames_per_render = 800;
    static constexpr double sample_rate = 48000.0;
    // A sample stream never holds more than this many samples: frames that advance without mixing
    // would otherwise grow it without bound. When it is full the older half is dropped, so the
    // stream keeps the newest samples.
    static constexpr std::size_t stream_sample_limit = 32768;

    FmChannel channels[6]{};
    std::uint8_t fm_address[2] = {0, 0};
    bool dac_enabled = false;
    std::int16_t dac_sample = 0;
    std::vector<std::int16_t> dac_samples;
    std::uint16_t psg_tone[3] = {0x3FF, 0x3FF, 0x3FF};
    std::uint8_t psg_volume[4] = {15, 15, 15, 15};
    double psg_phase[3] = {0.0, 0.0, 0.0};
    std::uint8_t psg_latch_channel = 0;
    bool psg_latch_volume = false;
    std::uint8_t psg_noise_mode = 0;
    double noise_phase = 0.0;
    std::uint16_t noise_lfsr = 0x8000;
    std::uint8_t pwm_registers[64] = {};
    std::vector<std::int16_t> pwm_left_samples;
    std::vector<std::int16_t> pwm_right_samples;
    std::int16_t pwm_left_sample = 0;
    std::int16_t pwm_right_sample = 0;
    double dc_input[2] = {0.0, 0.0};
    double dc_output[2] = {0.0, 0.0};
    std::uint64_t fm_port_writes = 0;
    std::uint64_t fm_register_writes = 0;
    std::uint64_t psg_writes = 0;
    std::uint64_t pwm_writes = 0;
    std::uint64_t z80_dac_commands = 0;
    std::uint64_t z80_dac_samples = 0;
    std::uint8_t last_z80_dac_command = 0;
    std::uint64_t frame = 0;

    // A byte written to the FM chip's ports ($A04000-$A04003).
    void write_fm_port(std::uint32_t address, std::uint8_t value);
    void write_fm_register(std::uint32_t part, std::uint8_t reg, std::uint8_t value);
    void write_fm_operator(std::uint32_t part, std::uint8_t reg, std::uint8_t value);
    void set_key(std::uint64_t channel, std::uint64_t op, bool on);
    // A byte written to the PSG port ($C00011).
    void write_psg(std::uint8_t value);
    // A byte of the 32X register block at $A15100 + offset.
    void write_pwm8(std::uint32_t offset, std::uint8_t value);
    // The sound driver replay's DAC output and the commands it starts.
    void write_dac_sample(std::uint8_t value);
    void note_z80_dac_command(std::uint8_t command);

    // One video frame: 1600 samples, 800 left/right pairs.
    std::vector<std::int16_t> render_frame();

    double render_fm_channel(FmChannel& channel);
    double render_operator(Operator& op, const FmChannel& channel, double modulation);
    void advance_envelope(Operator& op, const FmChannel& channel);
    double render_psg();

    double operator_frequency(const FmChannel& channel, const Operator& op) const;
    std::uint32_t effective_envelope_rate(const FmChannel& channel, const Operator& op, std::uint32_t rate) const;
    double pwm_sample(const std::vector<std::int16_t>& samples, std::uint64_t index, std::int16_t fallback) const;

    // Constant tables, built once on first use and shared by every instance.
    static const std::array<double, 128>& tl_level_table();
    static const std::array<double, 16>& sustain_level_table();
    static const std::array<double, 16>& psg_level_table();
    static const std::array<double, 64>& attack_rate_table();
    static const std::array<double, 64>& decay_rate_table();
    static const std::array<double, 64>& sustain_rate_table();
    static const std::array<double, 64>& release_rate_table();
};

}  // namespace tolmo
