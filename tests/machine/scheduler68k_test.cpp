/*
 * Checks the contract of Scheduler68k. patch stores nothing when the handler or the command fails
 * validation. step with a pending command is busy, and step with none returns the handler.
 * handler_returned is allowed once after each such step, so the tests call patch, step and
 * handler_returned in that order.
 */
#include "machine/scheduler68k.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using tolmo::Scheduler68k;

// Returns the runtime_error text, or an empty string when nothing is thrown.
std::string error_of(auto&& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST(Scheduler68k, PatchValidatesHandlerBeforeCommandAndStoresNothingOnFailure) {
    struct Case {
        std::uint32_t handler;
        std::uint16_t command;
        const char* error;
    };
    // Handler 0 with command 6 reports the handler, so the handler is judged first. Each failure
    // leaves the earlier patch (0x2000, 8) and the returned flag as they were.
    const Case cases[] = {
        {0x1001, 4, "68K scheduler handler is invalid"},
        {0, 6, "68K scheduler handler is invalid"},
        {0x1000, 0, "68K scheduler command is not a V-INT table offset"},
        {0x1000, 6, "68K scheduler command is not a V-INT table offset"},
    };
    for (const Case& c : cases) {
        Scheduler68k scheduler;
        scheduler.patch(0x2000, 8);
        scheduler.returned = true;
        EXPECT_EQ(error_of([&] { scheduler.patch(c.handler, c.command); }), c.error);
        EXPECT_EQ(scheduler.handler, 0x2000u);
        EXPECT_EQ(scheduler.command, 8u);
        EXPECT_TRUE(scheduler.returned);
    }
}

TEST(Scheduler68k, StepNeedsBothFieldsBeforeLookingAtThePendingCommand) {
    Scheduler68k scheduler;
    EXPECT_EQ(error_of([&] { scheduler.step(4); }), "68K scheduler is not initialized");
    scheduler.handler = 0x1000;
    // With the handler set but the command still zero, step still reports the scheduler as not
    // initialized.
    EXPECT_EQ(error_of([&] { scheduler.step(0); }), "68K scheduler is not initialized");
}

TEST(Scheduler68k, OneRunEndsExactlyOnce) {
    Scheduler68k scheduler;
    scheduler.patch(0x1000, 4);
    scheduler.returned = true;
    // A nonzero pending command makes step busy: it returns handler 0 and leaves returned set.
    const auto busy = scheduler.step(4);
    EXPECT_TRUE(busy.busy);
    EXPECT_EQ(busy.handler, 0u);
    EXPECT_TRUE(scheduler.returned);  // a busy step changes nothing

    const auto step = scheduler.step(0);
    EXPECT_FALSE(step.busy);
    EXPECT_EQ(step.handler, 0x1000u);
    EXPECT_FALSE(scheduler.returned);
    std::uint16_t command = 0;
    // handler_returned writes the patched command into its argument and ends the run. A second
    // call with no new step throws, and a new step(0) allows it again.
    scheduler.handler_returned(command);
    EXPECT_EQ(command, 4u);
    EXPECT_EQ(error_of([&] { scheduler.handler_returned(command); }), "68K scheduler handler returned twice");
    scheduler.step(0);
    EXPECT_NO_THROW(scheduler.handler_returned(command));
}

}  // namespace
