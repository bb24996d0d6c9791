#include "app/audio_queue.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_queue_fake.hpp"
#include "support/error_text.hpp"

namespace {

using tolmo::AudioBlockOrder;
using tolmo::kAudioBlockSamples;
using tolmo::Win32AudioQueue;
using tolmo_test::FakeAudioDevice;

std::vector<std::int16_t> block_of(std::int16_t value) {
    return std::vector<std::int16_t>(kAudioBlockSamples, value);
}

std::string message_of(const std::function<void()>& action) {
    return tolmo::testing::error_text<std::runtime_error>(action);
}

// The first sixteen blocks take the slots in order without waiting, carrying their bytes as given;
// the seventeenth waits, a millisecond at a time, until the oldest buffer has played.
TEST(AudioQueue, SlotsFillInOrderThenWaitForTheOldest) {
    auto owned = std::make_unique<FakeAudioDevice>();
    FakeAudioDevice& device = *owned;
    Win32AudioQueue queue(std::move(owned));
    for (int i = 0; i < 16; ++i) {
        std::vector<std::int16_t> block = block_of(static_cast<std::int16_t>(i));
        block.front() = -32768;
        block.back() = 32767;
        queue.submit(block);
        EXPECT_EQ(device.writes.back().slot, static_cast<std::size_t>(i));
        EXPECT_EQ(device.writes.back().samples, block);
    }
    EXPECT_EQ(queue.wait_sleeps(), 0u);
    EXPECT_EQ(queue.next_slot(), 0u);
    EXPECT_EQ(queue.submitted_blocks(), 16u);
    EXPECT_EQ(queue.submitted_audio_frames(), 12800u);

    // Slot 0 finishes after the third wait.
    device.on_wait = [&device](std::uint64_t waits) {
        if (waits == 3) device.done_slots.insert(0);
    };
    queue.submit(block_of(99));
    EXPECT_EQ(queue.wait_sleeps(), 3u);
    EXPECT_EQ(device.writes.back().slot, 0u);
    EXPECT_EQ(queue.next_slot(), 1u);
    EXPECT_EQ(queue.submitted_blocks(), 17u);
}

TEST(AudioQueue, TheFirstDoneSlotFromTheNextOneIsTaken) {
    auto owned = std::make_unique<FakeAudioDevice>();
    FakeAudioDevice& device = *owned;
    Win32AudioQueue queue(std::move(owned));
    for (int i = 0; i < 16; ++i) queue.submit(block_of(1));
    ASSERT_EQ(queue.next_slot(), 0u);
    device.done_slots = {3, 9};
    queue.submit(block_of(2));
    EXPECT_EQ(device.writes.back().slot, 3u);
    EXPECT_EQ(queue.next_slot(), 4u);
    EXPECT_EQ(queue.wait_sleeps(), 0u);
    // From slot 4 on, slot 9 comes before slot 3 again.
    queue.submit(block_of(3));
    EXPECT_EQ(device.writes.back().slot, 9u);
    EXPECT_EQ(queue.next_slot(), 10u);
}

// A device that never returns a buffer: exactly 24 waits, then the failure, with the counters and the
// next slot as they were; later failures add their own 24 waits.
TEST(AudioQueue, SaturationAfterTwentyFourWaitsChangesNoCounter) {
    auto owned = std::make_unique<FakeAudioDevice>();
    FakeAudioDevice& device = *owned;
    Win32AudioQueue queue(std::move(owned));
    for (int i = 0; i < 16; ++i) queue.submit(block_of(1));
    device.done_slots = {0, 1};
    queue.submit(block_of(2));
    queue.submit(block_of(2));
    device.done_slots.clear();
    const std::uint64_t waits_before = queue.wait_sleeps();
    const std::size_t writes_before = device.writes.size();
    EXPECT_EQ(message_of([&] { queue.submit(block_of(3)); }), "Native audio queue saturated");
    EXPECT_EQ(queue.wait_sleeps(), waits_before + 24);
    EXPECT_EQ(device.waits, waits_before + 24);
    EXPECT_EQ(device.writes.size(), writes_before);
    EXPECT_EQ(queue.submitted_blocks(), 18u);
    EXPECT_EQ(queue.submitted_audio_frames(), 18u * 800u);
    EXPECT_EQ(queue.next_slot(), 2u);
}

TEST(AudioQueue, RefusedWriteKeepsTheCountersAndNamesTheReason) {
    auto owned = std::make_unique<FakeAudioDevice>();
    FakeAudioDevice& device = *owned;
    Win32AudioQueue queue(std::move(owned));
    queue.submit(block_of(1));
    device.refuse_with = "device unplugged";
    EXPECT_EQ(message_of([&] { queue.submit(block_of(2)); }), "Native audio waveOutWrite failed: device unplugged");
    EXPECT_EQ(queue.next_slot(), 1u);
    EXPECT_EQ(queue.submitted_blocks(), 1u);
    EXPECT_EQ(queue.submitted_audio_frames(), 800u);
    device.refuse_with.clear();
    queue.submit(block_of(3));
    EXPECT_EQ(device.writes.back().slot, 1u);
}

// The queue closes its device when it goes, also when a failure unwinds past it.
TEST(AudioQueue, TheDeviceIsClosedOnceWhenTheQueueGoes) {
    auto closes = std::make_shared<int>(0);
    try {
        auto owned = std::make_unique<FakeAudioDevice>();
        owned->closes = closes;
        Win32AudioQueue queue(std::move(owned));
        queue.submit(block_of(1));
        throw std::runtime_error("the loop failed");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(*closes, 1);
}

// Blocks finish in the order they were written: with the device holding N bytes, the last
// ceil(N / 3 200) writes are pending. A slot written again moves to the end.
TEST(AudioQueue, PendingBlocksFollowTheQueuedByteCount) {
    AudioBlockOrder order;
    for (const std::size_t slot : {0u, 1u, 2u, 3u}) order.written(slot);
    struct Case {
        std::uint64_t queued_bytes;
        std::set<std::size_t> pending;
    };
    const Case cases[] = {
        {0, {}}, {1, {3}}, {3200, {3}}, {3201, {2, 3}}, {6400, {2, 3}}, {12800, {0, 1, 2, 3}}, {1u << 20, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        for (std::size_t slot = 0; slot < 4; ++slot) {
            EXPECT_EQ(order.done(slot, c.queued_bytes), c.pending.count(slot) == 0)
                << "slot " << slot << " with " << c.queued_bytes << " bytes";
        }
    }
    order.written(0);
    EXPECT_FALSE(order.done(0, 1));
    EXPECT_TRUE(order.done(3, 1));
    EXPECT_FALSE(order.done(3, 6401));
    EXPECT_TRUE(order.done(7, 1u << 20));  // never written
}

// The system device in queue mode on SDL's silent driver: it opens, takes blocks and closes.
TEST(AudioQueue, SystemDeviceOpensTakesBlocksAndCloses) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    Win32AudioQueue queue(tolmo::open_system_audio_device());
    for (int i = 0; i < 4; ++i) queue.submit(block_of(static_cast<std::int16_t>(i * 100)));
    EXPECT_EQ(queue.submitted_blocks(), 4u);
    EXPECT_EQ(queue.submitted_audio_frames(), 3200u);
}

TEST(AudioQueue, SystemDeviceThatCannotOpenNamesTheReason) {
    ::setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    const std::string message = message_of([] { tolmo::open_system_audio_device(); });
    EXPECT_EQ(message.rfind("Native audio waveOutOpen failed: ", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("Native audio waveOutOpen failed: ").size());
}

}  // namespace
