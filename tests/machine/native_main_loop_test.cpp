// The V-INT dispatcher and the main loop over hand-written closures and a recording bus: the exact
// order of bus calls for a returning and a waiting scene handler, and every protocol error.
#include "machine/native_main_loop.hpp"
#include "machine/runtime_state.hpp"
#include "machine/vint_runtime.hpp"
#include "retail/retail_rom_data.hpp"
#include "tests/machine/m68k_run_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tolmo::Native68kState;
using tolmo::NativeMainLoop;
using tolmo::NativeVintDispatcher;
using tolmo::nativegen_scene_runtime::Native68kVblankYield;
using tolmo::testing::ClosureTable;
using tolmo::testing::RecordingBus;

constexpr std::uint32_t kCommandSlot = 0xFFF000;
constexpr std::uint32_t kFrameCounter = 0xFFF004;
constexpr std::uint32_t kNextCommandSlot = 0xFFF008;
constexpr std::uint32_t kStack = 0xFFFF00;
constexpr std::uint32_t kWait = 0x3F00;

// V-INT routines: 2000 marks $FF0100; 2100 names command $0C for the next V-INT; 2200 marks $FF0102;
// 2300 reads a faulting address; 2400 pushes and pops a long below its return address, as a routine
// that calls a subroutine does.
// Scene handlers: 3000 marks $FF0200 and returns; 3100 calls the V-blank wait and on resumption sets
// $FF0202; 3200 calls a subroutine at 3300 that waits, resuming at 3306 inside it.
const char* const kSource = R"C(
CLOSURE(v2000) { bus->write16(bus->context, 0xFF0100, 0x1111); rts(cpu, bus); return 0; }
CLOSURE(v2100) { bus->write16(bus->context, 0xFFF000, 0x000C); rts(cpu, bus); return 0; }
CLOSURE(v2200) { bus->write16(bus->context, 0xFF0102, 0x2222); rts(cpu, bus); return 0; }
CLOSURE(v2300) { bus->read16(bus->context, 0xDEAD00); rts(cpu, bus); return 0; }
CLOSURE(v2400) { push32(cpu, bus, 0x77777777); cpu->a[7] += 4; rts(cpu, bus); return 0; }
CLOSURE(s3000) { bus->write16(bus->context, 0xFF0200, 0x3333); rts(cpu, bus); return 0; }
CLOSURE(s3100) { push32(cpu, bus, 0x3106); cpu->pc = 0x3F00; return 0; }
CLOSURE(s3106) { bus->write16(bus->context, 0xFF0202, 0x4444); rts(cpu, bus); return 0; }
CLOSURE(s3200) { push32(cpu, bus, 0x3206); cpu->pc = 0x3300; return 0; }
CLOSURE(s3206) { bus->write16(bus->context, 0xFF0204, 0x5555); rts(cpu, bus); return 0; }
CLOSURE(s3300) { push32(cpu, bus, 0x3306); cpu->pc = 0x3F00; return 0; }
CLOSURE(s3306) { rts(cpu, bus); return 0; }
)C";

tolmo::RetailRomData rom_data() {
    tolmo::RetailRomData data;
    data.initial_ssp = kStack;
    data.vint_state_slot = kCommandSlot;
    data.frame_counter_slot = kFrameCounter;
    data.scheduler_command_slot = kNextCommandSlot;
    data.vint_wait_command = 4;
    data.vint_persistent_command = 0x10;
    for (std::uint32_t& handler : data.vint_handlers) handler = 0x2000;
    data.vint_handlers[2] = 0x2100;
    data.vint_handlers[3] = 0x2200;
    data.vint_handlers[4] = 0x2000;
    data.vint_handlers[5] = 0x2300;
    data.vint_handlers[6] = 0x2400;
    data.vint_handlers[21] = 0x2200;
    return data;
}

class MainLoopTest : public ::testing::Test {
protected:
    MainLoopTest()
        : table(kSource,
                {{0x2000, "v2000"},
                 {0x2100, "v2100"},
                 {0x2200, "v2200"},
                 {0x2300, "v2300"},
                 {0x2400, "v2400"},
                 {0x3000, "s3000"},
                 {0x3100, "s3100"},
                 {0x3106, "s3106"},
                 {0x3200, "s3200"},
                 {0x3206, "s3206"},
                 {0x3300, "s3300"},
                 {0x3306, "s3306"}},
                kWait),
          data(rom_data()),
          loop(bus, state, data) {
        table.install();
        bus.vint_address = kCommandSlot;
        bus.wait_command = 4;
    }

    // What the scene runtime binds: resume a saved continuation, else host-call the scheduler's
    // handler from the initial stack; a V-blank wait saves its resume address and passes on.
    static void dispatch(void* context, tolmo::MemoryBus& bus, tolmo::RuntimeState&, std::uint32_t) {
        auto& self = *static_cast<MainLoopTest*>(context);
        self.handlers_called.push_back(self.loop.scheduler().handler);
        try {
            if (self.resume) {
                const std::uint32_t pc = *self.resume;
                self.resume.reset();
                tolmo::local_aot::run_m68k_continuation(self.regs, bus, pc, false);
            } else {
                self.regs = Native68kState{};
                self.regs.a[5] = 0x00C00004;
                self.regs.a[6] = 0x00C00000;
                self.regs.a[7] = kStack;
                self.regs.sr = 0x2700;
                tolmo::local_aot::run_m68k_continuation(self.regs, bus, self.loop.scheduler().handler, true);
            }
        } catch (const Native68kVblankYield& yield) {
            self.resume = yield.resume_pc;
            throw;
        }
    }

    std::string error_of(auto&& action) {
        try {
            action();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    ClosureTable table;
    RecordingBus bus;
    tolmo::RuntimeState state;
    tolmo::RetailRomData data;
    NativeMainLoop loop;
    Native68kState regs;
    std::optional<std::uint32_t> resume;
    std::vector<std::uint32_t> handlers_called;
};

TEST_F(MainLoopTest, DispatcherOutcomeClearsTheSlotAndCountsTheFrame) {
    const NativeVintDispatcher& vint = loop.dispatcher();
    EXPECT_EQ(vint.run(bus), 0u);
    EXPECT_EQ(bus.log, std::vector<std::string>{"r16 FFF000"});

    bus.poke(kCommandSlot, 4, 2);
    bus.poke(kFrameCounter, 0xFFFFFFFF, 4);
    EXPECT_EQ(vint.run(bus), 0x0000200000040001u);
    EXPECT_EQ(bus.peek(kCommandSlot, 2), 0u);
    EXPECT_EQ(bus.peek(kFrameCounter, 4), 0u);
    EXPECT_EQ(bus.peek(0xFF0100, 2), 0x1111u);

    bus.poke(kCommandSlot, 0x54, 2);  // the last entry
    EXPECT_EQ(vint.run(bus), 0x0000220000540001u);
    EXPECT_EQ(bus.peek(kFrameCounter, 4), 1u);

    bus.poke(kCommandSlot, 8, 2);  // a routine that names the next command keeps it
    EXPECT_EQ(vint.run(bus), 0x0000210000080001u);
    EXPECT_EQ(bus.peek(kCommandSlot, 2), 0x0Cu);
}

TEST_F(MainLoopTest, DispatcherRoutinesStartAtTheInitialStack) {
    bus.poke(kCommandSlot, 4, 2);
    loop.dispatcher().run(bus);
    EXPECT_EQ(bus.log.at(2), "w32 FFFEFC=BFFFFE");
}

TEST_F(MainLoopTest, DispatcherRefusesCommandsOutsideTheTableAndKeepsTheSlot) {
    for (const auto& [command, text] :
         {std::pair<std::uint16_t, const char*>{0x58, "V-INT command is outside recovered table"},
          {0x06, "V-INT command is not a table offset"}}) {
        bus.poke(kCommandSlot, command, 2);
        EXPECT_EQ(error_of([&] { loop.dispatcher().run(bus); }), text);
        EXPECT_EQ(bus.peek(kCommandSlot, 2), command);
    }
}

TEST_F(MainLoopTest, DispatcherRoutineFailureLeavesTheSlotClearedAndTheCounter) {
    bus.faults[0xDEAD00] = "bus fault";
    bus.poke(kCommandSlot, 0x14, 2);
    EXPECT_EQ(error_of([&] { loop.dispatcher().run(bus); }), "bus fault");
    EXPECT_EQ(bus.peek(kCommandSlot, 2), 0u);
    EXPECT_EQ(bus.peek(kFrameCounter, 4), 0u);
}

TEST_F(MainLoopTest, ReturningHandlerMakesExactlyTheseBusCalls) {
    loop.bind(this, &MainLoopTest::dispatch);
    loop.patch(0x3000, 4);
    bus.poke(kNextCommandSlot, 0x0C, 2);
    const NativeMainLoop::FrameResult frame = loop.run_frame(0x80);
    EXPECT_EQ(frame.handler, 0x3000u);
    EXPECT_EQ(frame.input, 0x80u);
    EXPECT_EQ(frame.vint, 0x00002200000C0001u);
    EXPECT_EQ(bus.log,
              (std::vector<std::string>{"r16 FFF000",                                          // pending check
                                        "w32 FFFEFC=BFFFFE", "w16 FF0200=3333", "r32 FFFEFC",  // the handler
                                        "r16 FFF008", "w16 FFF000=C", "vblank on", "r16 FFF000", "w16 FFF000=0",
                                        "w32 FFFEFC=BFFFFE", "w16 FF0102=2222", "r32 FFFEFC",  // the V-INT routine
                                        "r32 FFF004", "w32 FFF004=1", "vblank off"}));
    EXPECT_EQ(state.tick, 1u);
    EXPECT_EQ(loop.scheduler().command, 0x0Cu);
    EXPECT_TRUE(loop.scheduler().returned);
}

TEST_F(MainLoopTest, EmptyNextCommandSlotRepeatsThePreviousCommand) {
    loop.bind(this, &MainLoopTest::dispatch);
    loop.patch(0x3000, 8);
    EXPECT_EQ(loop.run_frame(0).vint >> 16 & 0xFFFF, 8u);
    bus.poke(kCommandSlot, 0, 2);  // the routine of 8 named 0x0C; the game clears it before the next frame
    EXPECT_EQ(loop.run_frame(0).vint >> 16 & 0xFFFF, 8u);
}

TEST_F(MainLoopTest, WaitingHandlerYieldsThenResumesTheNextFrame) {
    loop.bind(this, &MainLoopTest::dispatch);
    loop.patch(0x3100, 8);
    const NativeMainLoop::FrameResult first = loop.run_frame(1);
    EXPECT_EQ(first.vint, 0x0000200000040001u);
    EXPECT_EQ(bus.log,
              (std::vector<std::string>{"r16 FFF000", "w32 FFFEFC=BFFFFE", "w32 FFFEF8=3106", "r32 FFFEF8",
                                        "w16 FFF000=4",  // up to the wait
                                        "r16 FFF000", "vblank on", "r16 FFF000", "w16 FFF000=0", "w32 FFFEFC=BFFFFE",
                                        "w16 FF0100=1111", "r32 FFFEFC", "r32 FFF004", "w32 FFF004=1", "vblank off"}));
    EXPECT_FALSE(loop.scheduler().returned);
    ASSERT_TRUE(resume.has_value());
    EXPECT_EQ(*resume, 0x3106u);

    // The handler waited from its top level: only the host call's return address was on its stack,
    // which the V-INT's own host call rewrote with the same value, so the resumption returns cleanly.
    bus.log.clear();
    const NativeMainLoop::FrameResult second = loop.run_frame(2);
    EXPECT_EQ(second.handler, 0x3100u);
    EXPECT_EQ(second.vint, 0x0000210000080001u);
    EXPECT_EQ(bus.peek(0xFF0202, 2), 0x4444u);
    EXPECT_EQ(regs.a[7], kStack);
    EXPECT_EQ(handlers_called, (std::vector<std::uint32_t>{0x3100, 0x3100}));
    EXPECT_TRUE(loop.scheduler().returned);
}

TEST_F(MainLoopTest, DeeperWaitIsOverwrittenByTheVintStack) {
    // A handler that waits inside a subroutine keeps that subroutine's return address below the host
    // call's; the V-INT routine starts at the same initial stack and its own call overwrites it.
    loop.bind(this, &MainLoopTest::dispatch);
    loop.patch(0x3200, 0x18);
    bus.poke(kNextCommandSlot, 0x18, 2);
    loop.run_frame(0);  // waits inside 3300; the wait command 4 plays routine 2000
    bus.poke(kCommandSlot, 0x18, 2);
    bus.poke(kNextCommandSlot, 0, 2);
    // Play the routine that calls a subroutine while the handler is suspended.
    loop.dispatcher().run(bus);
    EXPECT_EQ(bus.peek(kStack - 8, 4), 0x77777777u);
    EXPECT_EQ(error_of([&] { loop.run_frame(0); }), "local 68K host call escaped compiled code at PC=2004318071");
}

TEST_F(MainLoopTest, ProtocolErrors) {
    EXPECT_EQ(error_of([&] { loop.run_frame(0); }), "68K scheduler is not initialized");
    EXPECT_EQ(state.tick, 1u);

    loop.patch(0x3000, 4);
    EXPECT_EQ(error_of([&] { loop.run_frame(0); }), "native main-loop handler is not bound");
    EXPECT_EQ(error_of([&] { loop.bind(this, nullptr); }), "native main-loop handler cannot be null");
    loop.bind(this, &MainLoopTest::dispatch);
    EXPECT_EQ(error_of([&] { loop.bind(this, &MainLoopTest::dispatch); }), "native main-loop handler already bound");

    bus.poke(kCommandSlot, 4, 2);
    const std::uint64_t tick = state.tick;
    EXPECT_EQ(error_of([&] { loop.run_frame(0); }),
              "native main-loop frame began with unexpected pending V-INT request");
    EXPECT_EQ(state.tick, tick);

    bus.poke(kCommandSlot, 0x10, 2);  // the persistent command may stand
    bus.poke(kNextCommandSlot, 4, 2);
    EXPECT_EQ(loop.run_frame(0).vint & 1u, 1u);
}

TEST_F(MainLoopTest, NextCommandThatIsNoTableOffsetFailsBeforeTheSlotIsWritten) {
    loop.bind(this, &MainLoopTest::dispatch);
    loop.patch(0x3000, 4);
    bus.poke(kNextCommandSlot, 6, 2);
    EXPECT_EQ(error_of([&] { loop.run_frame(0); }), "68K scheduler command is not a V-INT table offset");
    EXPECT_EQ(bus.log.back(), "r16 FFF008");
}

TEST_F(MainLoopTest, VintFailureStillLowersTheVblankFlag) {
    bus.faults[0xDEAD00] = "bus fault";
    loop.bind(this, &MainLoopTest::dispatch);
    loop.patch(0x3000, 0x14);
    EXPECT_EQ(error_of([&] { loop.run_frame(0); }), "bus fault");
    EXPECT_EQ(bus.log.back(), "vblank off");
    EXPECT_FALSE(bus.vblank);
}

struct ScriptedHandler {
    std::function<void(tolmo::MemoryBus&)> body;
    static void call(void* context, tolmo::MemoryBus& bus, tolmo::RuntimeState&, std::uint32_t) {
        static_cast<ScriptedHandler*>(context)->body(bus);
    }
};

TEST_F(MainLoopTest, YieldProtocolErrors) {
    ScriptedHandler script;
    loop.bind(&script, &ScriptedHandler::call);
    loop.patch(0x3000, 4);

    script.body = [](tolmo::MemoryBus&) { throw Native68kVblankYield(0x3106); };
    EXPECT_EQ(error_of([&] { loop.run_frame(0); }), "mid-handler VBlank yield did not publish command 4");

    script.body = [](tolmo::MemoryBus& bus) {
        bus.write16(kCommandSlot, 4);
        throw Native68kVblankYield(0x3106);
    };
    EXPECT_EQ(loop.run_frame(0).vint, 0x0000200000040001u);

    script.body = [](tolmo::MemoryBus&) { throw std::logic_error("other"); };
    EXPECT_EQ(error_of([&] { loop.run_frame(0); }), "other");
}

TEST_F(MainLoopTest, YieldWhoseVintPlaysAnotherCommandIsRefused) {
    // The slot holds the wait command when the main loop checks it, and another one by the time the
    // dispatcher reads it.
    struct SwappingBus : RecordingBus {
        int slot_reads = 0;
        std::uint16_t read16(std::uint32_t address) const override {
            const std::uint16_t value = RecordingBus::read16(address);
            if (address == kCommandSlot && ++const_cast<SwappingBus*>(this)->slot_reads == 2)
                const_cast<SwappingBus*>(this)->poke(kCommandSlot, 8, 2);
            return value;
        }
    } swapping;
    tolmo::RuntimeState other_state;
    NativeMainLoop other(swapping, other_state, data);
    ScriptedHandler script{[](tolmo::MemoryBus& bus) {
        bus.write16(kCommandSlot, 4);
        throw Native68kVblankYield(0x3106);
    }};
    other.bind(&script, &ScriptedHandler::call);
    other.patch(0x3000, 4);
    EXPECT_EQ(error_of([&] { other.run_frame(0); }), "mid-handler VBlank request was not consumed");
    EXPECT_EQ(swapping.log.back(), "vblank off");
}

TEST_F(MainLoopTest, NormalReturnWithoutVintIsRefused) {
    // A handler that leaves a command the dispatcher would not consume cannot happen through patch;
    // a bus that drops the command write shows the check.
    struct DroppingBus : RecordingBus {
        void write16(std::uint32_t address, std::uint16_t value) override {
            if (address != kCommandSlot) RecordingBus::write16(address, value);
        }
    } dropping;
    tolmo::RuntimeState other_state;
    NativeMainLoop other(dropping, other_state, data);
    ScriptedHandler script{[](tolmo::MemoryBus&) {}};
    other.bind(&script, &ScriptedHandler::call);
    other.patch(0x3000, 4);
    EXPECT_EQ(error_of([&] { other.run_frame(0); }), "native V-INT did not consume frame request");
}

}  // namespace
