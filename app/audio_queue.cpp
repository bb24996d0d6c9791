/*
 * Hands fixed-size stereo blocks to an audio device through a ring of reusable buffers, with no
 * thread of its own. Win32AudioQueue picks the next free buffer in ring order, waits in
 * one-millisecond steps when none is free, and copies the block there before the device queues it.
 * AudioBlockOrder works out which buffers have finished from the count of bytes the device still
 * holds. The SDL device fills in the device side.
 */
#include "app/audio_queue.hpp"

#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace tolmo {

Win32AudioQueue::Win32AudioQueue(std::unique_ptr<AudioQueueDevice> device) : device_(std::move(device)) {
    for (Slot& slot : slots_) slot.samples.assign(kAudioBlockSamples, 0);
}

Win32AudioQueue::~Win32AudioQueue() {
    if (device_) device_->close();
}

std::size_t Win32AudioQueue::find_free_slot() {
    for (std::size_t i = 0; i < kAudioQueueSlots; ++i) {
        // Searching from next_slot_ keeps reuse in ring order: with next_slot_ 14, i = 3 gives
        // index 1.
        const std::size_t index = static_cast<std::size_t>((next_slot_ + i) % kAudioQueueSlots);
        // A never-written slot is free without asking the device, so done is asked only of written
        // slots.
        if (!slots_[index].queued || device_->done(index)) return index;
    }
    return kAudioQueueSlots;
}

void Win32AudioQueue::submit(std::span<const std::int16_t> block) {
    std::size_t index = find_free_slot();
    // The 24th wait throws without a final search.
    for (std::uint64_t waits = 0; index == kAudioQueueSlots;) {
        ++wait_sleeps_;
        device_->wait_one_millisecond();
        if (++waits == kAudioQueueMaxWaits) throw std::runtime_error("Native audio queue saturated");
        index = find_free_slot();
    }
    Slot& slot = slots_[index];
    // The min keeps a longer block from overrunning the 1 600-sample buffer.
    std::memcpy(slot.samples.data(), block.data(), std::min(block.size(), kAudioBlockSamples) * sizeof(std::int16_t));
    std::string error;
    if (!device_->write(index, slot.samples, error))
        throw std::runtime_error("Native audio waveOutWrite failed: " + error);
    // State changes only after a successful write, so a failed submit leaves the ring and counters
    // as they were.
    slot.queued = true;
    next_slot_ = (index + 1) % kAudioQueueSlots;
    ++submitted_blocks_;
    submitted_audio_frames_ += kAudioBlockFrames;
}

void AudioBlockOrder::written(std::size_t slot) {
    // Rewriting a slot moves its single entry to the back.
    const auto old = std::find(order_.begin(), order_.end(), slot);
    if (old != order_.end()) order_.erase(old);
    order_.push_back(slot);
}

bool AudioBlockOrder::done(std::size_t slot, std::uint64_t queued_bytes) const {
    // For example, 4 000 queued bytes give 2 pending blocks: the two most recent writes (from_back
    // 0 and 1) are pending and the rest are done. A slot never written counts as done.
    const std::uint64_t pending = (queued_bytes + kAudioBlockBytes - 1) / kAudioBlockBytes;
    const auto at = std::find(order_.begin(), order_.end(), slot);
    if (at == order_.end()) return true;
    const auto from_back = static_cast<std::uint64_t>(order_.end() - at - 1);
    return from_back >= pending;
}

namespace {

class SdlAudioQueueDevice final : public AudioQueueDevice {
public:
    SdlAudioQueueDevice() {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) fail_open();
        SDL_AudioSpec want{};
        want.freq = 48000;
        want.format = AUDIO_S16LSB;
        want.channels = 2;
        want.samples = static_cast<Uint16>(kAudioBlockFrames);
        want.callback = nullptr;
        SDL_AudioSpec have{};
        // No changes allowed: SDL converts to whatever the hardware plays.
        device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (device_ == 0) {
            const std::string reason = SDL_GetError();
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            throw std::runtime_error("Native audio waveOutOpen failed: " + reason);
        }
        // Unpausing starts playback as soon as the first block is queued.
        SDL_PauseAudioDevice(device_, 0);
    }

    bool write(std::size_t slot, std::span<const std::int16_t> samples, std::string& error) override {
        if (SDL_QueueAudio(device_, samples.data(), static_cast<Uint32>(samples.size_bytes())) != 0) {
            error = SDL_GetError();
            return false;
        }
        order_.written(slot);
        return true;
    }

    bool done(std::size_t slot) override { return order_.done(slot, SDL_GetQueuedAudioSize(device_)); }

    void wait_one_millisecond() override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

    void close() noexcept override {
        // The queued audio is dropped before the device is closed.
        SDL_ClearQueuedAudio(device_);
        SDL_CloseAudioDevice(device_);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

private:
    [[noreturn]] static void fail_open() {
        throw std::runtime_error(std::string("Native audio waveOutOpen failed: ") + SDL_GetError());
    }

    SDL_AudioDeviceID device_ = 0;
    AudioBlockOrder order_;
};

}  // namespace

std::unique_ptr<AudioQueueDevice> open_system_audio_device() {
    return std::make_unique<SdlAudioQueueDevice>();
}

}  // namespace tolmo
