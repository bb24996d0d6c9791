#include "base/stage_timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace {

// A stage entered several times in one frame (several SH-2 commands, several handler runs) keeps the
// sum of its stretches, and a timer that is off leaves the field as it is.
TEST(StageTimer, StretchesOfOneFrameAddUp) {
    std::uint64_t field = 0;
    {
        tolmo::StageTimer first(true, field);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::uint64_t after_first = field;
    EXPECT_GE(after_first, 20'000u);
    { tolmo::StageTimer second(true, field); }
    EXPECT_GE(field, after_first);
    const std::uint64_t after_second = field;
    {
        tolmo::StageTimer off(false, field);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(field, after_second);
}

}  // namespace
