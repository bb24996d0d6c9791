// The SH-2 command drivers on the fixture cartridge: master commands run inside the 68K's COMM reads
// and stop before their waits, slave commands run at the moments the game's code would let the slave
// see them, and the built-in on-chip entries. The 68K side is driven through the runtime's port bus,
// the same hooks the game's code reaches.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/hex_text.hpp"
#include "base/rom_image.hpp"
#include "scene/native_retail_scene.hpp"
#include "scene/native_sh2_onchip.hpp"
#include "support/error_text.hpp"
#include "support/fixture_cartridge.hpp"
#include "support/vertex_loader_caller.hpp"

namespace tolmo {
namespace {

using tolmo::testing::error_text;
using tolmo::testing::fixture_cartridge;

std::unique_ptr<NativeRetailSceneRuntime> make_runtime() {
    return std::make_unique<NativeRetailSceneRuntime>(
        fixture_cartridge(), 50'000'000, false, Native3dRendererMode::retail, Native3dBackendPreference::reference,
        WorldVisibilityMode::original, true);
}

// Fixture code positions (tests/fixtures/cartridge/README.md).
constexpr std::uint32_t kReturnPoint = 0x20034;
constexpr std::uint32_t kPollRoutine = 0x29AA0;  // R of every polled command
constexpr std::uint32_t kPollRoutineSdram = 0x06009AA0;
constexpr std::uint32_t kCmd02Continue = 0x29996;
constexpr std::uint32_t kCmd05Continue = 0x299D2;
constexpr std::uint32_t kCmd2aContinue = 0x29A0E;
constexpr std::uint32_t kCmd2bContinue = 0x29A4A;
constexpr std::uint32_t kCmd2dContinue = 0x29A86;
constexpr std::uint32_t kCmd03 = 0x29900;
constexpr std::uint32_t kIdle = 0x29020;
constexpr std::uint32_t kTwoPolls = 0x29C00;
constexpr std::uint32_t kFarReturn = 0x29D00;
constexpr std::uint32_t kCmd20Loops[3] = {0x29AB4, 0x29ABC, 0x29AC4};
constexpr std::uint32_t kHandshake = 0x29C80;  // stores 1 into COMM6 and waits while it holds 1
constexpr std::uint32_t kHandshakeLoop = 0x29C86;

constexpr std::uint32_t kComm0 = 0xA15120;
constexpr std::uint32_t kComm2 = 0xA15124;
constexpr std::uint32_t kComm6 = 0xA1512C;
constexpr std::uint32_t kDreqControl = 0xA15106;
constexpr std::uint32_t kDreqLength = 0xA15110;
constexpr std::uint32_t kDreqFifo = 0xA15112;

void post(NativeRetailSceneRuntime& rt, std::uint16_t comm0) {
    rt.bus.write16(kComm0, comm0);
}
// One service: what the port bus's COMM read hook does before it answers a 68K read.
void poll(NativeRetailSceneRuntime& rt) {
    rt.service_comm();
}

// What a service leaves: the active flag, master PC and PR, COMM0 and COMM1 and the continuation
// members that are not zero.
std::string after(const NativeRetailSceneRuntime& rt) {
    std::ostringstream text;
    text << std::hex << std::uppercase << "active=" << unsigned{rt.master_command_active} << " pc=" << rt.master.pc
         << " pr=" << rt.master.pr << " comm0=" << rt.comm.words[0] << " comm1=" << rt.comm.words[1];
    const struct {
        const char* name;
        std::uint8_t value;
    } members[] = {{"02", rt.cmd02_resume}, {"05", rt.cmd05_resume}, {"2a", rt.cmd2a_resume}, {"2b", rt.cmd2b_resume},
                   {"2d", rt.cmd2d_resume}, {"25", rt.cmd25_wait},   {"20p", rt.cmd20_phase}, {"2cp", rt.cmd2c_phase},
                   {"2fp", rt.cmd2f_phase}, {"22p", rt.cmd22_phase}, {"27p", rt.cmd27_phase}};
    for (const auto& m : members)
        if (m.value != 0) text << ' ' << m.name << '=' << unsigned{m.value};
    return text.str();
}

std::string waiting(std::uint32_t active, std::uint32_t pc, std::uint32_t pr, std::uint16_t comm0,
                    const std::string& member) {
    return "active=" + std::to_string(active) + " pc=" + upper_hex(pc) + " pr=" + upper_hex(pr) +
           " comm0=" + upper_hex(comm0) + " comm1=0 " + member;
}

std::string answered(std::uint16_t comm0) {
    return "active=0 pc=" + upper_hex(kReturnPoint) + " pr=" + upper_hex(kReturnPoint) + " comm0=" + upper_hex(comm0) +
           " comm1=1";
}

// The 68K's side of a DREQ transfer of four words: length, then the 68K's transfer bit.
void arm_dreq(NativeRetailSceneRuntime& rt) {
    rt.bus.write16(kDreqLength, 4);
    rt.bus.write16(kDreqControl, 4);
}

TEST(Sh2CommandDriver, Command03CompletesInOneService) {
    auto rt = make_runtime();
    post(*rt, 0x0103);
    EXPECT_EQ(after(*rt), "active=0 pc=20020 pr=0 comm0=103 comm1=0");  // nothing runs before a read
    EXPECT_EQ(rt->bus.read16(kComm0 + 2), 1);                           // the 68K's poll of COMM1 finds the answer
    EXPECT_EQ(after(*rt), answered(0x0003));
    // A COMM read with no command does nothing.
    rt->master.pc = 0x12345;
    poll(*rt);
    EXPECT_EQ(rt->master.pc, 0x12345u);
}

TEST(Sh2CommandDriver, Command02YieldsAtThePollLoopAndResumesAfterTheCall) {
    auto rt = make_runtime();
    arm_dreq(*rt);
    post(*rt, 0x0102);
    poll(*rt);
    EXPECT_EQ(after(*rt), waiting(0, kPollRoutine + 2, kCmd02Continue, 0x0102, "02=1"));
    // The length still non-zero: nothing runs and the flag stays up until the next service.
    poll(*rt);
    EXPECT_EQ(after(*rt), waiting(1, kPollRoutine + 2, kCmd02Continue, 0x0102, "02=1"));
    for (std::uint16_t word : {0x1111, 0x2222, 0x3333}) rt->bus.write16(kDreqFifo, word);
    poll(*rt);
    EXPECT_EQ(after(*rt), waiting(1, kPollRoutine + 2, kCmd02Continue, 0x0102, "02=1"));
    rt->bus.write16(kDreqFifo, 0x4444);
    EXPECT_EQ(rt->dreq.length(), 0);
    poll(*rt);
    EXPECT_EQ(after(*rt), answered(0x0002));
    EXPECT_EQ(rt->sh2_bus.read32(0x0603E000), 0x11112222u);
    EXPECT_EQ(rt->sh2_bus.read32(0x0603E004), 0x33334444u);
}

TEST(Sh2CommandDriver, Command05FinishesItsPollRoutineOnResume) {
    auto rt = make_runtime();
    arm_dreq(*rt);
    post(*rt, 0x0105);
    poll(*rt);
    EXPECT_EQ(after(*rt), waiting(0, kPollRoutine + 2, kCmd05Continue, 0x0105, "05=1"));
    for (std::uint16_t word : {1, 2, 3, 4}) rt->bus.write16(kDreqFifo, word);
    poll(*rt);
    EXPECT_EQ(after(*rt), answered(0x0005));
}

TEST(Sh2CommandDriver, DmaCommandsWaitForTheTransferEndFlag) {
    struct Case {
        std::uint16_t post;
        std::uint32_t stop;
        std::uint32_t continuation;
        const char* member;
    };
    const Case cases[] = {
        {0x012A, kPollRoutine + 2, kCmd2aContinue, "2a=1"},
        // Stopped on the call's target itself: the PC is the SDRAM address the JSR went to.
        {0x012B, kPollRoutineSdram, kCmd2bContinue, "2b=1"},
        {0x012D, kPollRoutineSdram, kCmd2dContinue, "2d=1"},
    };
    for (const Case& c : cases) {
        auto rt = make_runtime();
        post(*rt, c.post);
        poll(*rt);
        EXPECT_EQ(after(*rt), waiting(0, c.stop, c.continuation, c.post, c.member)) << c.post;
        poll(*rt);  // transfer end still clear: the flag is kept, nothing runs
        EXPECT_EQ(after(*rt), waiting(0, c.stop, c.continuation, c.post, c.member)) << c.post;
        rt->sh2_bus.chcr0 |= 2u;
        poll(*rt);
        EXPECT_EQ(after(*rt), answered(c.post & 0xFF)) << c.post;
    }
}

TEST(Sh2CommandDriver, Command20AdvancesOnePhasePerCommWrite) {
    auto rt = make_runtime();
    post(*rt, 0x0120);
    poll(*rt);
    EXPECT_EQ(after(*rt), waiting(0, kCmd20Loops[0], kReturnPoint, 0x0120, "20p=1"));
    for (int i = 0; i < 3; ++i) poll(*rt);  // COMM6 still 0: nothing runs
    EXPECT_EQ(after(*rt), waiting(0, kCmd20Loops[0], kReturnPoint, 0x0120, "20p=1"));
    rt->bus.write16(kComm6, 1);
    poll(*rt);
    EXPECT_EQ(after(*rt), waiting(0, kCmd20Loops[1], kReturnPoint, 0x0120, "20p=2"));
    rt->bus.write16(kComm6, 1);
    poll(*rt);
    EXPECT_EQ(after(*rt), waiting(0, kCmd20Loops[2], kReturnPoint, 0x0120, "20p=3"));
    rt->bus.write16(kComm6, 1);
    poll(*rt);
    EXPECT_EQ(after(*rt), answered(0x0020));
    EXPECT_EQ(rt->comm.words[6], 0);
}

TEST(Sh2CommandDriver, OneWaitCommandsKeepTheirMemberThroughYields) {
    struct Case {
        std::uint16_t post;
        const char* member;
    };
    for (const Case& c : {Case{0x0125, "25=1"}, Case{0x0122, "22p=1"}, Case{0x012C, "2cp=1"}, Case{0x012F, "2fp=1"}}) {
        auto rt = make_runtime();
        post(*rt, c.post);
        for (int i = 0; i < 4; ++i) {
            poll(*rt);
            EXPECT_NE(after(*rt).find(c.member), std::string::npos) << c.post << ' ' << after(*rt);
            EXPECT_EQ(rt->master_command_active, 0);
        }
        rt->bus.write16(kComm6, 1);
        poll(*rt);
        EXPECT_EQ(after(*rt), answered(c.post & 0xFF)) << c.post;
    }
}

// The last phase may go back to its poll loop: COMM6 still holds the handler's own 1, which the
// service cannot tell from the 68K's answer. It stays the phase to run, and runs again at the next
// service.
TEST(Sh2CommandDriver, LastPhaseBackAtItsPollLoopRunsAgain) {
    auto rt = make_runtime();
    rt->rom_data.master_dispatch.handlers[0x22] = kHandshake;
    post(*rt, 0x0122);
    poll(*rt);
    EXPECT_EQ(after(*rt), waiting(0, kHandshakeLoop, kReturnPoint, 0x0122, "22p=1"));
    EXPECT_EQ(rt->comm.words[6], 1);
    for (int i = 0; i < 2; ++i) {
        poll(*rt);
        EXPECT_EQ(after(*rt), waiting(0, kHandshakeLoop, kReturnPoint, 0x0122, "22p=1"));
    }
    rt->bus.write16(kComm6, 2);
    poll(*rt);
    EXPECT_EQ(after(*rt), answered(0x0022));
    EXPECT_EQ(rt->comm.words[6], 0);
}

TEST(Sh2CommandDriver, NewPostClearsTheContinuation) {
    auto rt = make_runtime();
    post(*rt, 0x0127);
    poll(*rt);
    EXPECT_EQ(rt->cmd27_phase, 1);
    rt->cmd02_resume = 1;
    rt->cmd2b_resume = 1;
    post(*rt, 0x0103);
    EXPECT_EQ(rt->cmd27_phase, 0);
    EXPECT_EQ(rt->cmd02_resume, 0);
    EXPECT_EQ(rt->cmd2b_resume, 0);
    poll(*rt);
    EXPECT_EQ(after(*rt), answered(0x0003));
}

TEST(Sh2CommandDriver, CommandBytesAndTableMessages) {
    struct Case {
        std::uint16_t comm0;
        std::size_t table_entries;  // 0: the derived table as it is
        std::string expected;
    };
    const Case cases[] = {
        {0x0130, 0, "native SH2 command has no linked generated handler: COMM0_HI=1 COMM0_LO=48"},
        {0x0123, 0, "native SH2 command has no linked generated handler: COMM0_HI=1 COMM0_LO=35"},
        {0x0201, 0, "native SH2 command has no linked generated handler: COMM0_HI=2 COMM0_LO=1"},
        {0x01FF, 0, "native SH2 command has no linked generated handler: COMM0_HI=1 COMM0_LO=255"},
        {0x012A, 0x21, "native SH2 command index outside derived retail table"},
    };
    for (const Case& c : cases) {
        auto rt = make_runtime();
        if (c.table_entries != 0) rt->rom_data.master_dispatch.handlers.resize(c.table_entries);
        post(*rt, c.comm0);
        EXPECT_EQ(error_text([&] { poll(*rt); }), c.expected) << c.comm0;
        EXPECT_EQ(rt->master_command_active, 0);
    }
}

TEST(Sh2CommandDriver, ScanMessages) {
    struct Case {
        std::uint8_t command;
        std::uint32_t handler;
        std::string expected;
    };
    const Case cases[] = {
        {0x20, kCmd03, "native SH2 command has no structurally derived wait phases"},
        {0x22, kFarReturn, "SH2 command-flow analysis found no local return"},
        {0x25, 0x3FFFC, "SH2 command-flow analysis found no local return"},
        {0x02, kTwoPolls, "SH2 command has ambiguous poll flow"},
        {0x05, kCmd03, "SH2 command has no structural poll flow"},
        {0x2B, kFarReturn, "SH2 polled command has no local return"},
        {0x2D, kIdle, "SH2 command has no structural poll flow"},
    };
    for (const Case& c : cases) {
        auto rt = make_runtime();
        rt->rom_data.master_dispatch.handlers[c.command] = c.handler;
        post(*rt, static_cast<std::uint16_t>(0x0100 | c.command));
        const std::uint32_t pc = rt->master.pc;
        EXPECT_EQ(error_text([&] { poll(*rt); }), c.expected) << std::hex << unsigned{c.command};
        EXPECT_EQ(rt->master.pc, pc);  // nothing ran
    }
}

// The scans' bounds on handler code written into a copy of the image (the scans read the image the
// runtime points at; nothing runs, since every case fails before the dispatch). The initial data load
// covers cartridge offsets 0x20000-0x2FFFF, SDRAM 0x06000000-0x0600FFFF; the cartridge is 0x40000 bytes.
TEST(Sh2CommandDriver, ScanBoundsOnWrittenCode) {
    constexpr std::uint16_t kNop = 0x0009, kRts = 0x000B;
    constexpr std::uint16_t kLoadR1 = 0xD101;  // MOV.L @(4,PC),R1
    constexpr std::uint16_t kJsrR1 = 0x410B, kJsrR2 = 0x420B;
    // A word poll loop: MOV.W @R2,R1; CMP/EQ R0,R1; BT back to the MOV.W.
    const std::vector<std::uint16_t> loop = {0x6121, 0x3100, 0x89FC};
    struct Case {
        const char* name;
        std::uint8_t command;
        std::uint32_t handler;
        std::vector<std::uint16_t> code;
        std::uint32_t literal_at = 0;  // cartridge offset of a long to write, 0 none
        std::uint32_t literal = 0;
        std::string expected;
        std::uint8_t phase = 0;  // cmd22_phase before the service
    };
    std::vector<std::uint16_t> far_return(253, kNop);  // RTS at the handler + 506: the last place
    far_return.push_back(kRts);
    std::vector<std::uint16_t> too_far(254, kNop);  // RTS at the handler + 508: past the window
    too_far.push_back(kRts);
    // The polled commands' return search covers the same 512 bytes: its last place is the handler + 510.
    std::vector<std::uint16_t> poll_return_last(255, kNop);
    poll_return_last.push_back(kRts);
    std::vector<std::uint16_t> poll_return_past(256, kNop);
    poll_return_past.push_back(kRts);
    std::vector<std::uint16_t> entry_loop = loop;
    entry_loop.insert(entry_loop.end(), {kNop, kRts});
    std::vector<std::uint16_t> later_loop = {kNop};
    later_loop.insert(later_loop.end(), loop.begin(), loop.end());
    later_loop.insert(later_loop.end(), {kNop, kNop, kRts});
    const Case cases[] = {
        {"phase return at window end", 0x22, 0x2E000, far_return, 0, 0,
         "native SH2 command has no structurally derived wait phases"},
        {"phase return past window", 0x22, 0x2E000, too_far, 0, 0, "SH2 command-flow analysis found no local return"},
        {"poll loop at the entry", 0x22, 0x2E000, entry_loop, 0, 0,
         "native SH2 command has no structurally derived wait phases"},
        // One loop after the entry: two phases, so phase 2 is past the list (with three it would run).
        {"poll loop after the entry", 0x22, 0x2E000, later_loop, 0, 0,
         ": native SH2 command has an invalid derived COMM6 phase", 2},
        {"phase return at cartridge end",
         0x22,
         0x3FFFA,
         {kRts, kNop, kNop},
         0,
         0,
         "native SH2 command has no structurally derived wait phases"},
        // Found: the search goes on to the call, of which there is none.
        {"poll return at window end", 0x2B, 0x2E000, poll_return_last, 0, 0, "SH2 command has no structural poll flow"},
        {"poll return past window", 0x2B, 0x2E000, poll_return_past, 0, 0, "SH2 polled command has no local return"},
        // A call in the last six bytes before the return is not a candidate.
        {"call at the image's end",
         0x05,
         0x30000,
         {kLoadR1, kJsrR1, kNop, kRts},
         0,
         0,
         "SH2 command source leaves initial image"},
        {"call too close to the return",
         0x05,
         0x30100,
         {kNop, kLoadR1, kJsrR1, kRts},
         0,
         0,
         "SH2 command has no structural poll flow"},
        {"call through another register",
         0x05,
         0x2E000,
         {kLoadR1, kJsrR2, kNop, kRts},
         0,
         0,
         "SH2 command has no structural poll flow"},
        // The last halfword of the image is inside; its literal, at the image's end, is not.
        {"literal at image end",
         0x05,
         0x2FFFE,
         {0xD100, kJsrR1, kNop, kRts},
         0,
         0,
         "SH2 command target leaves initial image"},
        {"target at image end",
         0x05,
         0x2E000,
         {kLoadR1, kJsrR1, kNop, kRts},
         0x2E008,
         0x06010000,
         "SH2 command target leaves initial image"},
        {"target below the image",
         0x05,
         0x2E000,
         {kLoadR1, kJsrR1, kNop, kRts},
         0x2E008,
         0x05FFFFFC,
         "SH2 command target leaves initial image"},
        {"target without a poll routine",
         0x05,
         0x2E000,
         {kLoadR1, kJsrR1, kNop, kRts},
         0x2E008,
         0x0600E100,
         "SH2 command has no structural poll flow"},
    };
    for (const Case& c : cases) {
        auto rt = make_runtime();
        std::vector<std::uint8_t> bytes(fixture_cartridge().bytes().begin(), fixture_cartridge().bytes().end());
        std::fill(bytes.begin() + 0x2E000, bytes.begin() + 0x2E400, 0);
        std::uint32_t at = c.handler;
        for (const std::uint16_t word : c.code) {
            bytes.at(at) = static_cast<std::uint8_t>(word >> 8);
            bytes.at(at + 1) = static_cast<std::uint8_t>(word);
            at += 2;
        }
        if (c.literal_at != 0)
            for (int k = 0; k < 4; ++k) bytes[c.literal_at + k] = static_cast<std::uint8_t>(c.literal >> (24 - 8 * k));
        const RomImage written = RomImage::from_bytes(bytes);
        rt->rom_image = &written;
        rt->rom_data.master_dispatch.handlers[c.command] = c.handler;
        post(*rt, static_cast<std::uint16_t>(0x0100 | c.command));
        rt->cmd22_phase = c.phase;
        const std::uint32_t pc = rt->master.pc;
        const std::string text = error_text([&] { poll(*rt); });
        if (c.expected[0] == ':') {  // raised in the dispatch: wrapped with the machine's state
            ASSERT_GE(text.size(), c.expected.size()) << c.name;
            EXPECT_EQ(text.substr(text.size() - c.expected.size()), c.expected) << c.name;
        } else {
            EXPECT_EQ(text, c.expected) << c.name;
        }
        EXPECT_EQ(rt->master.pc, pc) << c.name;
        EXPECT_EQ(rt->master_command_active, 0) << c.name;
        rt->rom_image = &fixture_cartridge();
    }
}

TEST(Sh2CommandDriver, CompletionAndRunFailures) {
    // A handler that returns without lowering COMM0: unwrapped, the continuation kept.
    {
        auto rt = make_runtime();
        rt->rom_data.master_dispatch.handlers[0x03] = kIdle;
        post(*rt, 0x0103);
        rt->cmd22_phase = 1;
        EXPECT_EQ(error_text([&] { poll(*rt); }), "native SH2 command returned without retail completion");
        EXPECT_EQ(rt->cmd22_phase, 1);
        EXPECT_EQ(rt->master_command_active, 0);
    }
    // A failure inside the run comes wrapped with the machine's state.
    {
        auto rt = make_runtime();
        post(*rt, 0x0120);
        rt->cmd20_phase = 9;
        EXPECT_EQ(error_text([&] { poll(*rt); }),
                  "native SH2 command failed command=0x20 master_pc=0x20020 master_pr=0x0 master_r15=0x0 slave_pc=0x" +
                      upper_hex(rt->slave.pc) + " slave_r15=0x" + upper_hex(rt->slave.r[15]) +
                      " comm0=0x120 comm1=0x0 dreq_ctrl=0x0 dreq_len=0x0: native SH2 command has an invalid derived "
                      "COMM6 phase");
        EXPECT_EQ(rt->cmd20_phase, 9);
        EXPECT_EQ(rt->master_command_active, 0);
    }
}

// ---- Slave commands ----

constexpr std::uint32_t kMarkCell = 0x0603F008;
constexpr std::uint32_t kKeepCell = 0x0603F00C;

TEST(SlaveCommandDriver, MasterPostedCommandRunsAtTheMastersNextCommRead) {
    auto rt = make_runtime();
    post(*rt, 0x0106);  // the master stores 0x0300 into COMM2, reads COMM2, answers
    poll(*rt);
    EXPECT_EQ(after(*rt), answered(0x0006));
    EXPECT_EQ(rt->slave_request_count, 1u);
    EXPECT_EQ(rt->slave_request_comm2, 0x0300);
    EXPECT_EQ(rt->slave_request_pending, 0);
    EXPECT_EQ(rt->slave_commands_executed, 1u);
    EXPECT_EQ(rt->sh2_bus.read32(kMarkCell), 3u);
    EXPECT_EQ(rt->comm.words[2], 0);
    EXPECT_EQ(rt->slave.pc, rt->rom_data.slave_dispatch.command_loop);
    EXPECT_EQ(rt->sh2_bus.current_processor, 0);
}

TEST(SlaveCommandDriver, HandlerLeavingComm2Fails) {
    auto rt = make_runtime();
    rt->sh2_bus.write32(kKeepCell, 1);
    post(*rt, 0x0106);
    const std::string text = error_text([&] { poll(*rt); });
    const std::string tail =
        ": native slave handler returned without clearing COMM2 command=3 target=0x600973c "
        "comm2=0x300 slave_pc=0x" +
        lower_hex(rt->slave.pc);
    EXPECT_EQ(text.substr(0, 38), "native SH2 command failed command=0x6 ");
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(rt->slave.pc, rt->rom_data.slave_dispatch.return_point);
    EXPECT_EQ(rt->sh2_bus.current_processor, 0);
}

TEST(SlaveCommandDriver, SixtyEightKPostedCommandRunsWhenTheMasterCompletes) {
    auto rt = make_runtime();
    rt->bus.write16(kComm2, 0x0200);
    EXPECT_EQ(rt->slave_request_pending, 1);
    EXPECT_EQ(rt->slave_request_pcs >> 32, rt->m68k.pc);
    post(*rt, 0x0103);
    poll(*rt);
    EXPECT_EQ(after(*rt), answered(0x0003));
    EXPECT_EQ(rt->sh2_bus.read32(kMarkCell), 2u);
    EXPECT_EQ(rt->slave_request_pending, 0);
    EXPECT_EQ(rt->comm.words[2], 0);
}

TEST(SlaveCommandDriver, IndexesAndLatchRules) {
    struct Case {
        std::uint8_t index;
        std::string expected;
    };
    const Case cases[] = {
        {0, "native slave command selected an idle/unported table slot"},
        {8, "native slave command selected an idle/unported table slot"},
        {9, "native slave command index outside retail table"},
        {5, "no exception"},
    };
    for (const Case& c : cases) {
        auto rt = make_runtime();
        rt->comm.words[2] = static_cast<std::uint16_t>(c.index << 8);
        EXPECT_EQ(error_text([&] { rt->execute_slave_command(c.index); }), c.expected) << int{c.index};
        EXPECT_EQ(rt->sh2_bus.current_processor, 0) << int{c.index};
    }
    {
        auto rt = make_runtime();
        rt->rom_data.slave_dispatch.handlers[4] = 0x06009728;
        EXPECT_EQ(error_text([&] { rt->execute_slave_command(4); }),
                  "native slave command target disagrees with local ROM table");
        EXPECT_EQ(rt->sh2_bus.current_processor, 0);
    }
    // 0x00FF latches neither from the 68K nor from an SH-2 word store.
    {
        auto rt = make_runtime();
        rt->bus.write16(kComm2, 0x00FF);
        rt->sh2_bus.write16(0x20004024, 0x00FF);
        EXPECT_EQ(rt->slave_request_pending, 0);
        EXPECT_EQ(rt->slave_request_count, 0u);
        rt->sh2_bus.write16(0x20004024, 0x0400);
        EXPECT_EQ(rt->slave_request_count, 1u);
    }
    // COMM2 cleared before any hook: service_slave_comm keeps the latch, the at-wait hook drops it.
    {
        auto rt = make_runtime();
        rt->bus.write16(kComm2, 0x0400);
        rt->comm.words[2] = 0;
        rt->service_slave_comm();
        EXPECT_EQ(rt->slave_request_pending, 1);
        rt->service_slave_comm_at_wait();
        EXPECT_EQ(rt->slave_request_pending, 0);
        EXPECT_EQ(rt->slave_commands_executed, 0u);
    }
}

TEST(SlaveCommandDriver, RenderCommandWaitsForTheSlavesWaitReadAndStepsPerFrame) {
    auto rt = make_runtime();
    const SlaveCommandDispatchLayout& layout = rt->rom_data.slave_dispatch;
    rt->bus.write16(kComm2, 0x0100);  // the render word (COMM6) is 0: the bootstrap ends waiting
    rt->service_slave_comm();
    EXPECT_EQ(rt->slave_request_pending, 1);  // the render command stays latched
    EXPECT_EQ(rt->slave_render_active, 0);
    // The slave's read of COMM2 from its wait loop.
    rt->sh2_bus.current_processor = 1;
    (void)rt->sh2_bus.read8(0x20004024, layout.comm_wait);
    rt->sh2_bus.current_processor = 0;
    EXPECT_EQ(rt->slave_request_pending, 0);
    EXPECT_EQ(rt->slave_render_bootstrapped, 1);
    EXPECT_EQ(rt->slave_render_active, 1);
    EXPECT_EQ(rt->sh2_bus.current_processor, 0);
    EXPECT_EQ(rt->slave.pc, layout.render_wait_exit);
    EXPECT_EQ(rt->sh2_bus.read32(0x0603F000), 0u);
    // While a master command is in flight the frame's start leaves the slave at its wait.
    rt->bus.write16(kComm6, 1);
    rt->master_command_active = 1;
    rt->step(0, false, false);
    EXPECT_EQ(rt->sh2_bus.read32(0x0603F000), 0u);
    EXPECT_EQ(rt->slave.pc, layout.render_wait_exit);
    EXPECT_EQ(rt->comm.words[6], 1);
    rt->master_command_active = 0;
    // One step of the loop at the start of the next frame: one frame drawn, the callee reached and
    // returned to the dispatcher (it clears the render word).
    rt->step(0, false, false);
    EXPECT_EQ(rt->sh2_bus.read32(0x0603F000), 1u);
    EXPECT_EQ(rt->slave.pc, layout.return_point);
    EXPECT_EQ(rt->comm.words[6], 0);
    EXPECT_EQ(rt->slave_render_active, 1);
    rt->step(0, false, false);  // no work: the step ends at the wait
    EXPECT_EQ(rt->sh2_bus.read32(0x0603F000), 1u);
    EXPECT_EQ(rt->slave.pc, layout.render_wait_exit);
    // COMM2 cleared: the slave goes home.
    rt->comm.words[2] = 0;
    rt->poll_slave_render();
    EXPECT_EQ(rt->slave_render_active, 0);
    EXPECT_EQ(rt->slave.pc, layout.command_loop);
    EXPECT_EQ(rt->sh2_bus.current_processor, 0);
}

// ---- Handshake trace, in child processes (the variable is read once per process) ----

// The child's part, run only by the tests below (disabled in the normal run).
TEST(Sh2CommandDriver, DISABLED_TraceChildScenario) {
    const char* scenario = std::getenv("TOLMO_TEST_TRACE_SCENARIO");
    if (scenario == nullptr) GTEST_SKIP() << "run by the trace tests only";
    auto rt = make_runtime();
    if (std::string(scenario) == "calls") {
        for (int i = 0; i < 1500; ++i) rt->trace_handshake("sh2-command-test");
    } else {
        post(*rt, 0x0120);
        for (int i = 0; i < 5; ++i) {
            poll(*rt);
            if (i > 0) rt->bus.write16(kComm6, 1);
        }
    }
}

// Runs the child scenario with the trace variable (null: unset) and returns its trace lines.
std::vector<std::string> trace_lines(const char* value, const char* scenario) {
    const std::string out = ::testing::TempDir() + "sh2_trace_" + std::to_string(::getpid()) + ".txt";
    std::string command = "env -u TOLMO_NATIVE_HANDSHAKE_TRACE TOLMO_TEST_TRACE_SCENARIO=" + std::string(scenario);
    if (value != nullptr) command += std::string(" TOLMO_NATIVE_HANDSHAKE_TRACE='") + value + "'";
    command += " /proc/" + std::to_string(::getpid()) +
               "/exe --gtest_also_run_disabled_tests --gtest_filter=Sh2CommandDriver.DISABLED_TraceChildScenario 2>" +
               out + " >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<std::string> lines;
    std::ifstream file(out);
    for (std::string line; std::getline(file, line);)
        if (line.rfind("native-handshake ", 0) == 0) lines.push_back(line);
    std::remove(out.c_str());
    return lines;
}

TEST(Sh2CommandDriver, HandshakeTraceSwitchAndLimit) {
    struct Case {
        const char* value;
        std::size_t lines;
    };
    for (const Case& c :
         {Case{nullptr, 0}, Case{"", 0}, Case{"0", 0}, Case{"1", 1000}, Case{"yes", 1000}, Case{"ring", 1500}})
        EXPECT_EQ(trace_lines(c.value, "calls").size(), c.lines) << (c.value ? c.value : "unset");
}

TEST(Sh2CommandDriver, Command20TraceMatchesTheStoredTranscript) {
    const std::vector<std::string> lines = trace_lines("ring", "command20");
    std::ifstream golden(TOLMO_SOURCE_DIR "/tests/scene/golden/sh2_command_20_trace.txt");
    std::vector<std::string> expected;
    for (std::string line; std::getline(golden, line);) expected.push_back(line);
    EXPECT_EQ(lines, expected);
}

// ---- The fixture's own 68K scenes, run frame by frame ----

TEST(Sh2CommandEndToEnd, BootSceneCommand03CompletesInItsFrame) {
    auto rt = make_runtime();
    EXPECT_EQ(after(*rt), "active=0 pc=20020 pr=0 comm0=0 comm1=0");
    const NativeRetailSceneRuntime::Frame frame = rt->step(0, false, false);
    EXPECT_EQ(std::uint32_t(frame.main_loop), 0x889000u);
    // The boot scene posted 03 and its poll of COMM1 found the answer within the frame; the scene
    // went on to publish the logos as before.
    EXPECT_EQ(after(*rt), answered(0x0003));
    EXPECT_EQ(rt->handler_pc(), 0x889040u);
    EXPECT_EQ(rt->slave_request_pending, 0);
}

TEST(Sh2CommandEndToEnd, CommandScenesFeedTheDreqPostTheSlaveAndWriteComm6) {
    constexpr std::uint32_t kDreqScene = 0x889A00, kSlaveScene = 0x889A80, kComm6Scene = 0x889AC0;
    auto rt = make_runtime();
    rt->step(0, false, false);  // BOOT and its command 03
    rt->bus.write32(rt->rom_data.scene_handler_slot, kDreqScene);

    // First frame: the transfer armed, 05 posted and run up to its DREQ wait by the one COMM read.
    EXPECT_EQ(std::uint32_t(rt->step(0, false, false).main_loop), kDreqScene);
    EXPECT_EQ(after(*rt), waiting(0, kPollRoutine + 2, kCmd05Continue, 0x0105, "05=1"));
    EXPECT_EQ(rt->dreq.length(), 4);
    EXPECT_EQ(rt->handler_pc(), kDreqScene);

    // Second frame: the FIFO fed until the length reads 0; the next COMM1 poll resumes 05 to its answer.
    EXPECT_EQ(std::uint32_t(rt->step(0, false, false).main_loop), kDreqScene);
    EXPECT_EQ(rt->dreq.length(), 0);
    EXPECT_EQ(after(*rt), answered(0x0005));
    EXPECT_EQ(rt->handler_pc(), kSlaveScene);

    // Third frame: slave command 2 is latched from the 68K and runs when the posted 03 completes.
    const std::uint64_t executed = rt->slave_commands_executed;
    EXPECT_EQ(std::uint32_t(rt->step(0, false, false).main_loop), kSlaveScene);
    EXPECT_EQ(after(*rt), answered(0x0003));
    EXPECT_EQ(rt->slave_commands_executed, executed + 1);
    EXPECT_EQ(rt->slave_request_pending, 0);
    EXPECT_EQ(rt->slave_service_master_pc, kReturnPoint);
    EXPECT_EQ(rt->sh2_bus.read32(0x0603F008), 2u);  // slave command 2's mark
    EXPECT_EQ(rt->comm.words[2], 0);
    EXPECT_EQ(rt->handler_pc(), kComm6Scene);

    // Fourth frame: command 20 runs one stretch per poll, the scene making COMM6 non-zero between
    // polls, and answers within the frame after its three waits.
    EXPECT_EQ(std::uint32_t(rt->step(0, false, false).main_loop), kComm6Scene);
    EXPECT_EQ(after(*rt), answered(0x0020));
    EXPECT_EQ(rt->comm.words[6], 0);
    EXPECT_EQ(rt->handler_pc(), kDreqScene);
}

// ---- Built-in on-chip entries ----

TEST(OnchipEntries, OffsetZeroCallRunsTheTransformProgram) {
    auto rt = make_runtime();
    rt->master.command02_opponent_index = 0xFF;
    post(*rt, 0x0121);
    poll(*rt);
    EXPECT_EQ(after(*rt), answered(0x0021));
    EXPECT_EQ(rt->master.onchip_call_count, 1u);
    EXPECT_EQ(rt->master.onchip_return_count, 1u);
    EXPECT_EQ(rt->master.native_routine_mode, 2u);
    EXPECT_EQ(rt->master.command02_opponent, 0);
    EXPECT_EQ(rt->master.command02_opponent_index, 0xFF);
    EXPECT_EQ(rt->master.command02_opponent_component, 0xFF);
    EXPECT_EQ(rt->master.onchip_entry_argument, 0u);
    EXPECT_EQ(rt->master.onchip_entry_r13, rt->master.onchip_entry_r13_at_entry);
    EXPECT_EQ(rt->master.history_count, 1u);
    EXPECT_EQ(rt->master.onchip_entry_pc, 0x29956u);  // the return address after the call
    EXPECT_EQ(rt->master.onchip_exit_r15, 0x0603DFECu);
    EXPECT_EQ(rt->master.r[2], 7u);  // the transform program's first routine ran
}

// The call history goes round sixteen slots; every call restarts the trace count; a call that
// returns with the R15 it was entered with takes no capture.
TEST(OnchipEntries, HistoryRingWithoutCapture) {
    auto rt = make_runtime();
    NativeSh2State& m = rt->master;
    m.history_count = 15;
    m.trace_ring_count = 5;
    post(*rt, 0x0121);
    poll(*rt);
    EXPECT_EQ(m.history_count, 16u);
    EXPECT_EQ(m.history_r13[15], m.onchip_entry_r13);
    EXPECT_EQ(m.history_r14[15], m.onchip_entry_r14);
    EXPECT_EQ(m.history_r11[15], m.onchip_entry_r11);
    EXPECT_EQ(m.trace_ring_count, 0u);
    EXPECT_EQ(m.onchip_entry_r15, m.onchip_exit_r15);
    EXPECT_EQ(m.capture_taken, 0u);
    EXPECT_EQ(m.capture_entry_pc, 0u);
    // The next call goes into slot 0.
    m.history_r13[0] = 0xDEAD;
    post(*rt, 0x0121);
    poll(*rt);
    EXPECT_EQ(m.history_count, 17u);
    EXPECT_EQ(m.history_r13[0], m.onchip_entry_r13);
    EXPECT_EQ(m.onchip_call_count, 2u);
    EXPECT_EQ(m.onchip_return_count, 2u);
    EXPECT_EQ(m.onchip_exit_stack[0], rt->sh2_bus.read32(m.onchip_exit_r15));
    EXPECT_EQ(m.onchip_exit_stack[2], rt->sh2_bus.read32(m.onchip_exit_r15 + 8));
}

// Command 26 draws the record named by the long at $0603F010 out of the table of 15 records of 60
// bytes at $0603A000; the recording hooks see what the built-in entry raises.
struct Recorded {
    NativeRetailSceneRuntime* rt = nullptr;
    std::vector<Native3dOpponentRecordEvent> records;
    std::vector<Native3dModelInvocationEvent> invocations;
    std::vector<std::string> contexts;  // index/component/active while an invocation is raised
    std::vector<Native3dPreprojectionEvent> preprojections;
};

void record_hooks(NativeRetailSceneRuntime& rt, Recorded& out) {
    out.rt = &rt;
    rt.sh2_bus.opponent_record_hook.context = &out;
    rt.sh2_bus.opponent_record_hook.function = [](void* c, const Native3dOpponentRecordEvent& e) {
        static_cast<Recorded*>(c)->records.push_back(e);
    };
    rt.sh2_bus.model_invocation_hook.context = &out;
    rt.sh2_bus.model_invocation_hook.function = [](void* c, const Native3dModelInvocationEvent& e) {
        auto& r = *static_cast<Recorded*>(c);
        r.invocations.push_back(e);
        const NativeSh2State& m = r.rt->master;
        r.contexts.push_back(std::to_string(m.command02_opponent_index) + "/" +
                             std::to_string(m.command02_opponent_component) + "/" +
                             std::to_string(m.command02_opponent) + "/" + upper_hex(m.command02_model_root));
    };
    rt.sh2_bus.projection_hook_context = &out;
    rt.sh2_bus.preprojection_function = [](void* c, const Native3dPreprojectionEvent& e) {
        static_cast<Recorded*>(c)->preprojections.push_back(e);
    };
}

constexpr std::uint32_t kRecordTable = 0x0603A000;

TEST(OnchipEntries, RecordCallsRaiseTheOpponentAndInvocationEvents) {
    struct Case {
        std::uint32_t record;
        bool unlimited;
        std::size_t records;
        std::vector<std::string> contexts;
    };
    const Case cases[] = {
        {kRecordTable + 60 * 4, false, 1, {}},                            // record 4, component 0
        {kRecordTable + 60 * 4, true, 1, {"4/0/1/0"}},                    // the same with unlimited visibility
        {kRecordTable + 60 * 14 + 40, true, 0, {"14/2/1/0"}},             // component 2: no record event
        {kRecordTable + 60 * 2 + 20 + 0x20000000, true, 0, {"2/1/1/0"}},  // cache-through pointer
        {kRecordTable + 60 * 15, true, 0, {}},                            // past the table
        {kRecordTable + 60 * 3 + 10, true, 0, {}},                        // inside a component
    };
    for (const Case& c : cases) {
        auto rt = make_runtime();
        Recorded out;
        record_hooks(*rt, out);
        rt->sh2_bus.unlimited_dynamic_visibility = c.unlimited;
        rt->sh2_bus.write32(0x0603F010, c.record);
        const std::uint32_t rec = c.record & ~0x20000000u;
        for (std::uint32_t k = 1; k <= 2; ++k) {
            rt->sh2_bus.write32(rec + 16 + 20 * k, 0x06030000u + k);
            for (std::uint32_t w = 0; w < 3; ++w)
                rt->sh2_bus.write16(rec + 2 + 2 * w + 20 * k, static_cast<std::uint16_t>(-(10 * k + w)));
        }
        post(*rt, 0x0126);
        poll(*rt);
        EXPECT_EQ(after(*rt), answered(0x0026)) << std::hex << c.record;
        ASSERT_EQ(out.records.size(), c.records) << std::hex << c.record;
        if (c.records == 1) {
            const Native3dOpponentRecordEvent& e = out.records[0];
            EXPECT_EQ(e.record_base_address, rt->master.onchip_entry_r13);
            EXPECT_EQ(e.values[0], 0x06030001u);
            EXPECT_EQ(e.values[1], 0x06030002u);
            EXPECT_EQ(e.first[0], -10);
            EXPECT_EQ(e.first[2], -12);
            EXPECT_EQ(e.second[0], -20);
            EXPECT_EQ(e.second[2], -22);
        }
        EXPECT_EQ(out.contexts, c.contexts) << std::hex << c.record;
        // The record context is back to none after the call.
        EXPECT_EQ(rt->master.command02_opponent, 0);
        EXPECT_EQ(rt->master.command02_opponent_index, 0xFF);
        EXPECT_EQ(rt->master.command02_opponent_component, 0xFF);
        EXPECT_EQ(rt->master.command02_model_root, 0u);
        EXPECT_EQ(rt->master.onchip_call_count, 1u);
        EXPECT_EQ(rt->master.native_routine_mode, 2u);
    }
}

TEST(OnchipEntries, NestedCallsSeeTheirOwnRecordContext) {
    auto rt = make_runtime();
    rt->master.command02_opponent = 1;
    rt->master.command02_opponent_index = 7;
    rt->master.command02_opponent_component = 1;
    rt->master.command02_model_root = 0x1234;
    post(*rt, 0x0121);  // an offset-0 call from a caller with no record
    poll(*rt);
    EXPECT_EQ(rt->master.command02_opponent, 1);
    EXPECT_EQ(rt->master.command02_opponent_index, 7);
    EXPECT_EQ(rt->master.command02_opponent_component, 1);
    EXPECT_EQ(rt->master.command02_model_root, 0x1234u);
}

TEST(OnchipEntries, VertexLoaderRaisesThePreprojectionAndPendsItsSlot) {
    struct Case {
        std::uint32_t r10;
        bool hook;
        bool pends;
    };
    const Case cases[] = {
        {.r10 = 0x0603C010, .hook = true, .pends = true},   {.r10 = 0x0603FFF0, .hook = true, .pends = true},
        {.r10 = 0x06040000, .hook = true, .pends = false},  {.r10 = 0x04000100, .hook = true, .pends = false},
        {.r10 = 0x0603C010, .hook = false, .pends = false},
    };
    for (const Case& c : cases) {
        auto rt = make_runtime();
        Recorded out;
        if (c.hook) record_hooks(*rt, out);
        NativeSh2State& m = rt->master;
        tolmo::testing::enter_vertex_loader_call(m, c.r10);
        rt->sh2_bus.write16(0x0603B002, 0xFFF0);
        rt->sh2_bus.write16(0x0603B004, 0x0040);
        for (std::uint32_t k = 0; k < 12; ++k) rt->sh2_bus.write32(0x0603B100 + 4 * k, 0x10000u * k);
        nativegen_sh2::native_sh2_cmd02_vertex_loader_observed(m, rt->sh2_bus, tolmo::testing::kVertexLoaderSource, 0);
        EXPECT_EQ(m.pc, 0x29F7Cu);  // the loader (the transform program's first routine) ran and returned
        EXPECT_EQ(m.r[2], 7u);
        EXPECT_EQ(rt->sh2_bus.pending_projections.count(c.r10 - 0x06000000u), c.pends ? 1u : 0u) << std::hex << c.r10;
        ASSERT_EQ(out.preprojections.size(), c.hook ? 1u : 0u);
        if (!c.hook) continue;
        const Native3dPreprojectionEvent& e = out.preprojections[0];
        EXPECT_EQ(e.present, 2);             // origin: the call matched the loader's source
        EXPECT_EQ(e.invocation_kind, 4);     // source class
        EXPECT_EQ(e.record_size, 0x29F68u);  // transform entry: the caller's prologue
        EXPECT_EQ(e.vertex_address, 0x0603B000u);
        EXPECT_EQ(e.vertex_list_header_address, 0u);
        EXPECT_EQ(e.vertex_count, 0);
        EXPECT_EQ(e.output_record_address, c.r10);
        EXPECT_EQ(e.routine_rom_source, 0x28000u);
        EXPECT_EQ(e.matrix_address, 0x0603B100u);
        EXPECT_EQ(e.r5, 0x0603B200u);
        EXPECT_EQ(e.r14, 0u);
        EXPECT_EQ(e.x, 0x0123);
        EXPECT_EQ(e.y, -16);
        EXPECT_EQ(e.z, 0x40);
        EXPECT_EQ(e.center_x, 0xA0);
        EXPECT_EQ(e.center_y, 0x70);
        EXPECT_EQ(e.projection_scale, 0);
        EXPECT_EQ(e.model_ids, 0xFFFF);
        EXPECT_EQ(e.matrix[11], 0xB0000u);
        if (c.pends) {
            const Native3dPendingProjection& p = rt->sh2_bus.pending_projections.at(c.r10 - 0x06000000u);
            EXPECT_EQ(p.value, 0u);
            EXPECT_EQ(p.use_live_r3, 0);
        }
    }
}

// The model root that the loader proposes: the word before the vertex list, read straight from the
// cartridge when the address reaches it (the cartridge window, cached or not, or a plain offset above
// 0x3FFFF in a cartridge larger than 0x40000 bytes), with four bytes left there, and taken when it
// counts 1 to 1024 vertices. The bus is given a copy of the image grown to 0x48000 bytes.
TEST(OnchipEntries, VertexLoaderModelRootFromTheCartridgeWord) {
    auto rt = make_runtime();
    Recorded out;
    record_hooks(*rt, out);
    std::vector<std::uint8_t> cartridge(fixture_cartridge().bytes().begin(), fixture_cartridge().bytes().end());
    cartridge.resize(0x48000, 0);
    rt->sh2_bus.rom = cartridge.data();
    rt->sh2_bus.rom_size = cartridge.size();
    struct Case {
        std::uint32_t header;  // R13 - 6
        std::uint32_t offset;  // where the word is written
        std::uint16_t word;
        bool taken;
    };
    const Case cases[] = {
        {0x02038000, 0x38000, 5, true},     {0x22038004, 0x38004, 1024, true},  // the cache-through window
        {0x02038008, 0x38008, 1025, false}, {0x0203800C, 0x3800C, 0, false},
        {0x02047FFC, 0x47FFC, 7, true},   // four bytes left
        {0x02047FFE, 0x47FFE, 7, false},  // two bytes left
        {0x00040000, 0x40000, 9, true},   // a plain offset above 0x3FFFF
        {0x0003FFF0, 0x3FFF0, 9, false},  // a plain offset not above it
    };
    for (const Case& c : cases) {
        cartridge[c.offset] = static_cast<std::uint8_t>(c.word >> 8);
        cartridge[c.offset + 1] = static_cast<std::uint8_t>(c.word);
        NativeSh2State& m = rt->master;
        m.pr = 0x29F7C;
        m.pc = 0x29F7C;
        m.r[2] = 0x06008000;
        m.r[13] = c.header + 6;
        m.r[4] = 0x0603B100;
        m.r[10] = 0x0603C010;
        out.preprojections.clear();
        nativegen_sh2::native_sh2_cmd02_vertex_loader_observed(m, rt->sh2_bus, 0x28000, 0);
        ASSERT_EQ(out.preprojections.size(), 1u) << std::hex << c.header;
        const Native3dPreprojectionEvent& e = out.preprojections[0];
        EXPECT_EQ(e.vertex_address, c.header + 4) << std::hex << c.header;
        EXPECT_EQ(e.vertex_list_header_address, c.taken ? c.header : 0u) << std::hex << c.header;
        EXPECT_EQ(e.vertex_count, c.taken ? c.word : 0) << std::hex << c.header;
    }
}

}  // namespace
}  // namespace tolmo
