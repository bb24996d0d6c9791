// The program's tests outside the OpenGL label must not depend on a display: whatever the developer's
// session offers, the programs they run see none, so the automatic backend preference always goes
// on without the OpenGL backend, and the shell asks only the X11 driver, which fails quietly.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class NoDisplayEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
    }
};

const ::testing::Environment* const kNoDisplay = ::testing::AddGlobalTestEnvironment(new NoDisplayEnvironment);

TEST(HeadlessEnvironment, ProgramsSeeNoDisplay) {
    EXPECT_EQ(std::getenv("DISPLAY"), nullptr);
    EXPECT_EQ(std::getenv("WAYLAND_DISPLAY"), nullptr);
}

}  // namespace
