#pragma once

// The windowed product's sound: every tick one block of 800 stereo frames of signed 16-bit samples at
// 48 000 Hz (1/60 s, 3 200 bytes) goes to the audio device through one of sixteen buffers kept in a
// ring. The queue has no thread and no callback of its own: it finds a free buffer by asking the
// device whether the block last written from that buffer has finished playing, and waits in steps of
// one millisecond, at most 24 of them, when none has.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tolmo {

inline constexpr std::size_t kAudioQueueSlots = 16;
inline constexpr std::size_t kAudioBlockFrames = 800;
inline constexpr std::size_t kAudioBlockSamples = kAudioBlockFrames * 2;
inline constexpr std::size_t kAudioBlockBytes = kAudioBlockSamples * sizeof(std::int16_t);
inline constexpr std::uint64_t kAudioQueueMaxWaits = 24;

// What the queue needs of the device. The device plays what it is given in the order it was given.
class AudioQueueDevice {
public:
    virtual ~AudioQueueDevice() = default;
    // Queues the block of `slot` for playing. False with the device's reason in `error` when the
    // device refuses it.
    virtual bool write(std::size_t slot, std::span<const std::int16_t> samples, std::string& error) = 0;
    // Whether the block last written from `slot` has been played. Asked only of written slots.
    virtual bool done(std::size_t slot) = 0;
    // One millisecond of waiting for the device to play.
    virtual void wait_one_millisecond() = 0;
    // Stops playback, drops every queued block and releases the device. Never fails; called once.
    virtual void close() noexcept = 0;
};

class Win32AudioQueue {
public:
    struct Slot {
        std::vector<std::int16_t> samples;  // 1 600 samples, left then right
        bool queued = false;                // written at least once; never cleared
    };

    // Takes the open device over; the sixteen buffers are set up here, so a submit allocates nothing.
    explicit Win32AudioQueue(std::unique_ptr<AudioQueueDevice> device);
    // Closes the device, also while an exception unwinds the loop that owns the queue.
    ~Win32AudioQueue();
    Win32AudioQueue(const Win32AudioQueue&) = delete;
    Win32AudioQueue& operator=(const Win32AudioQueue&) = delete;

    // Hands one block of exactly 1 600 samples (the caller checks the size) to the device. Fails with
    // "Native audio queue saturated" after 24 waits without a free buffer, or with "Native audio
    // waveOutWrite failed: " and the device's reason; a failed submit changes neither the next slot
    // nor the block and frame counters.
    void submit(std::span<const std::int16_t> block);

    std::uint64_t submitted_blocks() const { return submitted_blocks_; }
    std::uint64_t submitted_audio_frames() const { return submitted_audio_frames_; }
    std::uint64_t wait_sleeps() const { return wait_sleeps_; }
    std::uint64_t next_slot() const { return next_slot_; }

private:
    // The first free slot from the next one on, cycling once; kAudioQueueSlots when none is free.
    std::size_t find_free_slot();

    std::unique_ptr<AudioQueueDevice> device_;
    std::array<Slot, kAudioQueueSlots> slots_;
    std::uint64_t next_slot_ = 0;
    std::uint64_t submitted_blocks_ = 0;
    std::uint64_t submitted_audio_frames_ = 0;
    std::uint64_t wait_sleeps_ = 0;
};

// Which written slots are still waiting to be played when the device tells only how many bytes it
// still holds: blocks finish in the order they were written, so the last ceil(bytes / 3 200) writes
// are pending and every earlier one is done.
class AudioBlockOrder {
public:
    void written(std::size_t slot);
    bool done(std::size_t slot, std::uint64_t queued_bytes) const;

private:
    std::deque<std::size_t> order_;  // most recent last; at most one entry per slot
};

// The system's audio output in queue mode: 48 000 Hz, signed 16-bit little-endian, 2 channels,
// 800-frame buffers, playing from the start. Fails with "Native audio waveOutOpen failed: " and the
// system's reason.
std::unique_ptr<AudioQueueDevice> open_system_audio_device();

}  // namespace tolmo
