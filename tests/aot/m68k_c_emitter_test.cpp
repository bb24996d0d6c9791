// The 68K C emitter: the exact text of one small function, the refusals of its validation, and the
// control behaviour of compiled functions (calls, returns, host calls, boundaries, budget, resume).
#include "aot/m68k_c_emitter.hpp"

#include <gtest/gtest.h>

#include "aot/m68k_emit_support.hpp"
#include "aot/m68k_operand_access.hpp"
#include "aot_runtime/qz_preludes.hpp"

namespace tolmo::bootstrap::test {
namespace {

// Checks that the generated source opens with the shared 68K prelude and returns what follows it,
// the emitted function alone. On a mismatch the check fails the test but the slice is still
// returned, so the later comparison also reports the difference.
std::string function_text(const M68kMaterializedProgram& program) {
    EXPECT_EQ(program.source.substr(0, qz_m68k_prelude.size()), qz_m68k_prelude);
    return program.source.substr(qz_m68k_prelude.size());
}

// Builds the line emitted after each instruction. When the bus has check_access and it answers
// BOUNDARY_REQUIRED for the next PC, the function stores that PC and returns OK, so the next call
// resumes there. For example, probe("0x00880182u") guards the step from the MOVEQ to the ADDQ.
std::string probe(const char* next) {
    return std::string("    if(bus->check_access!=0 && bus->check_access(bus->context,") + next +
           ",0u,QZ_BUS_ACCESS_EXECUTABLE_MAPPING_PROBE)==QZ_BUS_ACCESS_BOUNDARY_REQUIRED){cpu->pc=" + next +
           ";return QZ_STATUS_OK;}\n";
}

// Shape 6 is MOVEQ #9,D0, ADDQ.L #1,D1, DBF D0 back to the ADDQ, then RTS. The whole function text
// is compared character for character.
TEST(M68kCEmitter, LoopFunctionText) {
    const M68kMaterializedProgram program = shape_program(shape_slot(6));
    // The function name is the entry PC written as eight hex digits.
    EXPECT_EQ(program.function_name, "qz_runtime_m68k_00880180");
    EXPECT_EQ(program.entry_pc, 0x880180u);
    // The end PC is 10 bytes past the entry: 2 for MOVEQ, 2 for ADDQ, 4 for DBF with its
    // displacement word, and 2 for RTS.
    EXPECT_EQ(program.end_pc, 0x88018Au);
    // Only the first word of each instruction is listed, so the DBF displacement word does not
    // appear.
    EXPECT_EQ(program.opcode_words, (std::vector<std::uint16_t>{0x7009, 0x5281, 0x51C8, 0x4E75}));
    // The ARM announcement covers the whole assembled image from 0x880000, not just this
    // function's ten bytes.
    const std::string size = std::to_string(emitter_shapes().size());
    // The budget check and the count of four are done once at entry, before the goto chain picks
    // the label for cpu->pc. Every label first stores its own PC, so a boundary or refusal leaves
    // the PC at that instruction.
    const std::string expected =
        "QZ_EXPORT int QZ_CALL qz_runtime_m68k_00880180(QzCpu68k* cpu,const QzBusApi* bus,QzYieldEvent* out_yield){\n"
        " out_yield->reason=0u;out_yield->flags=0u;out_yield->detail=0u;\n"
        " if(bus->check_access!=0)bus->check_access(bus->context,0x00880000u," +
        size +
        "u,QZ_BUS_ACCESS_EXECUTABLE_MAPPING_ARM);\n"
        " if(cpu->instruction_budget!=0u && cpu->instruction_count+4u >= cpu->instruction_budget) return "
        "QZ_STATUS_EXECUTION_ERROR;\n"
        " cpu->instruction_count += 4u;\n"
        " if(cpu->pc==0x00880180u) goto qz_m68k_pc_00880180; if(cpu->pc==0x00880182u) goto qz_m68k_pc_00880182;"
        " if(cpu->pc==0x00880184u) goto qz_m68k_pc_00880184; if(cpu->pc==0x00880188u) goto qz_m68k_pc_00880188;"
        " return QZ_STATUS_EXECUTION_ERROR;\n"
        "qz_m68k_pc_00880180:\n"
        "    cpu->pc = 0x00880180u;\n"
        "    { uint32_t v;QZ_M68K_MOVEQ(cpu,0x00000009u,v); cpu->d[0]=v; }\n" +
        probe("0x00880182u") +
        "qz_m68k_pc_00880182:\n"
        "    cpu->pc = 0x00880182u;\n"
        "    { uint32_t quick_dst=cpu->d[1]&0xFFFFFFFFu; uint32_t quick_result;QZ_M68K_ADD(cpu,quick_dst,0x00000001u,"
        "0xFFFFFFFFu,0x80000000u,quick_result); cpu->d[1]=quick_result; }\n" +
        probe("0x00880184u") +
        "qz_m68k_pc_00880184:\n"
        "    cpu->pc = 0x00880184u;\n"
        "    if(qz_runtime_m68k_dbcc(cpu,1u,&cpu->d[0])) goto qz_m68k_pc_00880182;\n" +
        probe("0x00880188u") +
        "qz_m68k_pc_00880188:\n"
        "    cpu->pc = 0x00880188u;\n"
        "    { if((cpu->capabilities&QZ_M68K_HOST_CALL)!=0u && (cpu->capabilities&QZ_M68K_HOST_DEPTH_MASK)==0u)"
        "{cpu->pc=QZ_M68K_HOST_RETURN_PC;return QZ_STATUS_OK;} uint32_t ret=bus->read32(bus->context,cpu->a[7]);"
        " cpu->a[7]+=4u; if((cpu->capabilities&QZ_M68K_HOST_CALL)!=0u)cpu->capabilities-=QZ_M68K_HOST_DEPTH_ONE;"
        " out_yield->detail=0x00880188u; cpu->pc=ret; return QZ_STATUS_OK; }\n" +
        probe("0x0088018Au") +
        "qz_m68k_end:\n"
        " cpu->pc=0x0088018Au;\n"
        " return QZ_STATUS_OK;\n"
        "}\n";
    EXPECT_EQ(function_text(program), expected);
}

TEST(M68kCEmitter, CallTextPushesAndRtsTestsContinuations) {
    // In shape 0, the JSR to an internal target bumps the host depth and pushes 0x880006. It then
    // continues by goto instead of leaving the function.
    const std::string text = function_text(shape_program(shape_slot(0)));
    EXPECT_NE(
        text.find("    if((cpu->capabilities&QZ_M68K_HOST_CALL)!=0u)cpu->capabilities+=QZ_M68K_HOST_DEPTH_ONE;"
                  " cpu->a[7]-=4u; bus->write32(bus->context,cpu->a[7],0x00880006u); goto qz_m68k_pc_0088000a;\n"),
        std::string::npos);
    // The RTS compares the popped address against the known continuations before it leaves with
    // the address as detail.
    EXPECT_NE(text.find(" if(ret==0x00880006u) goto qz_m68k_pc_00880006; out_yield->detail=0x00880008u;"),
              std::string::npos);
    // Shape 1's BSR at 0x880040 targets 0x880080, outside its own set. It pushes 0x880044 and
    // leaves with the target as PC.
    const std::string bsr = function_text(shape_program(shape_slot(1)));
    EXPECT_NE(bsr.find("bus->write32(bus->context,cpu->a[7],0x00880044u); cpu->pc=0x00880080u; return QZ_STATUS_OK;\n"),
              std::string::npos);
}

TEST(M68kCEmitter, WriteGateOnlyForWordCopiesFromPostIncrement) {
    // The gate asks about the destination A1 with size 2 before anything of the MOVE is done. A
    // boundary reports flags 1 | size << 8, which is 0x201.
    const std::string text = function_text(shape_program(shape_slot(5)));
    EXPECT_NE(
        text.find("    cpu->pc = 0x00880142u;\n"
                  "    { if(bus->check_access!=0){ int qz_m68k_bus_gate=bus->check_access(bus->context,cpu->a[1],2u,"
                  "QZ_BUS_ACCESS_WRITE|QZ_BUS_ACCESS_SCHEDULER_PROBE); if(qz_m68k_bus_gate==QZ_BUS_ACCESS_DENIED)"
                  "return QZ_STATUS_EXECUTION_ERROR; if(qz_m68k_bus_gate==QZ_BUS_ACCESS_BOUNDARY_REQUIRED)"
                  "{out_yield->reason=QZ_YIELD_SCHEDULER_BOUNDARY;out_yield->flags=1u|(2u<<8u);"
                  "out_yield->detail=cpu->a[1];return QZ_STATUS_OK;} } }\n"),
        std::string::npos);
    // Shape 9 emits no write gate at all.
    EXPECT_EQ(function_text(shape_program(shape_slot(9))).find("qz_m68k_bus_gate"), std::string::npos);
}

TEST(M68kCEmitter, PollBoundaryOnlyOverComm) {
    // A taken poll branch rewinds the PC to 0x8800C0, the shape's start, so the resumed function
    // re-reads the register. The detail is the polled COMM address.
    const std::string text = function_text(shape_program(shape_slot(3)));
    EXPECT_NE(
        text.find(
            "    /* MARS_COMM_COOPERATIVE_POLL_BOUNDARY */\n"
            "    if(qz_runtime_m68k_condition(cpu,7u)){cpu->pc=0x008800C0u;out_yield->reason="
            "QZ_YIELD_SCHEDULER_BOUNDARY;out_yield->flags=1u;out_yield->detail=0x00A15120u;return QZ_STATUS_OK;}\n"),
        std::string::npos);
    EXPECT_EQ(function_text(shape_program(shape_slot(7))).find("MARS_COMM"), std::string::npos);
}

// A poll boundary needs a TST or an immediate BTST of a COMM register ($A15120-$A1512F) right
// before a conditional branch that goes back to it or further; every other shape is a plain branch.
TEST(M68kCEmitter, PollBoundaryShapes) {
    using Words = std::vector<std::uint16_t>;
    // One loop assembled at kShapes, whether it must become a poll boundary, and the COMM address
    // expected as detail.
    struct Case {
        const char* what;
        Words words;
        bool boundary;
        std::uint32_t detail;
    };
    // The BTST forms take 8 bytes before the branch and use displacement -10 (0xF6), which lands
    // on offset 0. TST.B, CMP.W and the register BTST take 6 bytes and use -8 (0xF8). 0xA1511F and
    // 0xA15130 fall one byte outside the $A15120-$A1512F range.
    const Case cases[] = {
        {"BTST #0,$A15123; BEQ back", {0x0839, 0x0000, 0x00A1, 0x5123, 0x67F6, 0x4E75}, true, 0xA15123},
        {"BTST at the last COMM byte", {0x0839, 0x0000, 0x00A1, 0x512F, 0x67F6, 0x4E75}, true, 0xA1512F},
        {"TST.B $A15120; BNE back", {0x4A39, 0x00A1, 0x5120, 0x66F8, 0x4E75}, true, 0xA15120},
        {"BTST below the COMM registers", {0x0839, 0x0000, 0x00A1, 0x511F, 0x67F6, 0x4E75}, false, 0},
        {"BTST above the COMM registers", {0x0839, 0x0000, 0x00A1, 0x5130, 0x67F6, 0x4E75}, false, 0},
        {"loop closed by BRA", {0x0839, 0x0000, 0x00A1, 0x5123, 0x60F6}, false, 0},
        {"CMP.W $A15120,D0; BNE back", {0xB079, 0x00A1, 0x5120, 0x66F8, 0x4E75}, false, 0},
        {"BTST D1,$A15123; BEQ back", {0x0339, 0x00A1, 0x5123, 0x67F8, 0x4E75}, false, 0},
        {"TST.B $A15120; forward BNE", {0x4A39, 0x00A1, 0x5120, 0x6602, 0x4E71, 0x4E75}, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> image;
        // Each word is stored high byte first, the 68K's big-endian order.
        for (std::uint16_t word : c.words) {
            image.push_back(static_cast<std::uint8_t>(word >> 8));
            image.push_back(static_cast<std::uint8_t>(word));
        }
        M68kMaterializedProgram program;
        M68kLocalDerivation derivation;
        std::string error;
        // The loop starts at kShapes, so materializing from there derives exactly this small
        // function.
        ASSERT_TRUE(materialize_m68k_from_entry(image, kShapes, program, derivation, error, shape_limits()))
            << c.what << ": " << error;
        const std::string text = function_text(program);
        EXPECT_EQ(text.find("MARS_COMM_COOPERATIVE_POLL_BOUNDARY") != std::string::npos, c.boundary) << c.what;
        // The boundary must rewind to 0x880000, the loop start, and report the tested address. For
        // example, 0xA1512F is reported for the last COMM byte.
        if (c.boundary) {
            EXPECT_NE(
                text.find("{cpu->pc=0x00880000u;out_yield->reason=QZ_YIELD_SCHEDULER_BOUNDARY;out_yield->flags=1u;"
                          "out_yield->detail=" +
                          m68k_literal(c.detail) + ";return QZ_STATUS_OK;}\n"),
                std::string::npos)
                << c.what;
        }
    }
}

// Each case hand-alters a derivation so that materialize_m68k_derived_image must refuse it with
// the exact message. Cases within one block are copies taken before the next alteration, so the
// alterations accumulate.
TEST(M68kCEmitter, ValidationRefusals) {
    const auto& image = emitter_shapes();
    struct Case {
        const char* what;
        M68kLocalDerivation derivation;
        const char* message;
    };
    std::vector<Case> cases;
    {
        // Entry and end form a valid two-byte range, but no instructions are listed.
        M68kLocalDerivation d;
        d.entry = shape_slot(6);
        d.end = shape_slot(6) + 2;
        cases.push_back({"empty", d, "68K sparse materializer requires a non-empty local derivation"});
    }
    {
        M68kLocalDerivation d = linear_derivation(shape_slot(6), shape_slot(6) + 0x0A);
        // 0x87FFFE is two bytes below the image base 0x880000.
        d.entry = 0x87FFFE;
        cases.push_back(
            {"below the image", d, "68K materializer range must be non-empty, aligned, and inside code image"});
        d.entry = shape_slot(6) + 1;
        cases.push_back({"odd entry", d, "68K materializer range must be non-empty, aligned, and inside code image"});
        // With entry equal to end, the range is empty.
        d.entry = d.end;
        cases.push_back({"empty range", d, "68K materializer range must be non-empty, aligned, and inside code image"});
    }
    {
        M68kLocalDerivation d = linear_derivation(shape_slot(6), shape_slot(6) + 0x0A);
        // A span of 4098 bytes is past the 4096-byte probe limit.
        d.end = shape_slot(6) + 4098;
        cases.push_back({"probe limit", d, "68K materializer range lies outside code image or exceeds probe limit"});
        // The entry moves to the ADDQ at 0x880182, and then the ADDQ is removed from the list.
        d.entry = d.instructions[1].pc;
        d.end = shape_slot(6) + 0x0A;
        d.instructions.erase(d.instructions.begin() + 1);
        cases.push_back({"entry missing", d, "68K sparse materializer derivation does not contain its entry"});
    }
    {
        M68kLocalDerivation d = linear_derivation(shape_slot(6), shape_slot(6) + 0x0A);
        // The DBF at 0x880184 is moved to 0x880182, on top of the ADDQ.
        d.instructions[2].pc -= 2;
        cases.push_back({"overlap", d, "68K sparse materializer rejects overlapping derived instructions"});
    }
    {
        M68kLocalDerivation d = linear_derivation(shape_slot(1), shape_slot(1) + 8);
        // This removes the instruction at 0x880044, the BSR's return address, which the call's
        // continuation needs.
        d.instructions.erase(d.instructions.begin() + 1);
        cases.push_back({"call continuation", d, "68K sparse materializer call continuation escapes derived set"});
        // Marking the fall-through external clears the continuation refusal, and calling the
        // target internal exposes the next check. The target 0x880080 is not in the set.
        d.instructions[0].fallthrough_external = true;
        d.instructions[0].target_external = false;
        cases.push_back({"internal BSR target", d, "68K internal call target escapes locally derived set"});
    }
    {
        M68kLocalDerivation d = linear_derivation(shape_slot(6), shape_slot(6) + 0x0A);
        // Flipping the low opcode bit turns 0x5281 into 0x5280, which no longer matches the image
        // word.
        d.instructions[1].opcode ^= 1;
        cases.push_back({"opcode", d, "68K sparse materializer derivation opcode no longer matches code image"});
    }
    {
        M68kLocalDerivation d = linear_derivation(shape_slot(6), shape_slot(6) + 0x0A);
        // The RTS is one word, so a length of 4 does not match its encoding.
        d.instructions[3].length = 4;
        cases.push_back({"size", d, "68K sparse materializer received invalid derived instruction size"});
    }
    {
        M68kLocalDerivation d = linear_derivation(shape_slot(6), shape_slot(6) + 0x0A);
        // The DBF target is moved to 0x20 past the shape, outside the derived instructions.
        d.instructions[2].target = shape_slot(6) + 0x20;
        cases.push_back({"DBcc target", d, "68K DBcc target escapes locally derived set"});
    }
    {
        M68kLocalDerivation d = linear_derivation(shape_slot(3), shape_slot(3) + 0x0C);
        // The branch is aimed two bytes into the shape, which is not the PC of any derived
        // instruction.
        d.instructions[1].target = shape_slot(3) + 0x02;
        cases.push_back({"branch target", d, "68K conditional branch target escapes locally derived set"});
    }
    for (const Case& c : cases) {
        M68kMaterializedProgram program;
        std::string error;
        EXPECT_FALSE(materialize_m68k_derived_image(image, kShapes, c.derivation, program, error)) << c.what;
        EXPECT_EQ(error, c.message) << c.what;
    }
}

TEST(M68kCEmitter, FromEntryReportsTheDerivationFailure) {
    M68kMaterializedProgram program;
    M68kLocalDerivation derivation;
    std::string error;
    // The odd entry 0x880001 fails in derivation, and from_entry passes that error through
    // unchanged.
    EXPECT_FALSE(materialize_m68k_from_entry(emitter_shapes(), 0x880001, program, derivation, error, shape_limits()));
    EXPECT_EQ(error, "68K local derivation requires an aligned code-image entry and non-zero limits");
}

// Google Test builds a fresh fixture for each test, so every test gets its own module folder and a
// new 16 MiB bus.
class M68kCompiledControl : public ::testing::Test {
protected:
    QzM68kFunction compile(std::uint32_t entry) { return builder_.compile(shape_program(entry)); }

    ModuleBuilder builder_;
    FlatBus bus_;
};

TEST_F(M68kCompiledControl, JsrIntoTheFunctionAndRtsBackToItsContinuation) {
    // Shape 0 JSRs into its own body, and the inner RTS returns to 0x880006.
    const QzM68kFunction f = compile(shape_slot(0));
    QzCpu68k cpu = shape_cpu(bus_, shape_slot(0));
    QzYieldEvent yield{};
    ASSERT_EQ(f(&cpu, bus_.api(), &yield), QZ_STATUS_OK);
    EXPECT_EQ(cpu.d[1], 1u);
    EXPECT_EQ(cpu.d[2], 2u);
    // The last RTS pops an address outside the continuations: it leaves with it, its PC as detail.
    EXPECT_EQ(cpu.pc, kOuterReturn);
    // After both RTS instructions the stack is back to kStack, one long above where shape_cpu left
    // it.
    EXPECT_EQ(cpu.a[7], kStack);
    EXPECT_EQ(yield.reason, 0u);
    EXPECT_EQ(yield.flags, 0u);
    EXPECT_EQ(yield.detail, 0x880008u);
    // The JSR's pushed return address stays in memory after it is popped.
    EXPECT_EQ(bus_.get32(kStack - 8), 0x880006u);
    // The count of five is added once at entry, for the function's five derived instructions.
    EXPECT_EQ(cpu.instruction_count, 5u);
}

TEST_F(M68kCompiledControl, HostCallReturnsAtDepthZeroWithoutTouchingTheStack) {
    const QzM68kFunction f = compile(shape_slot(0));
    QzCpu68k cpu = shape_cpu(bus_, shape_slot(0));
    // HOST_CALL with zero depth bits means the function was entered as a host call. The JSR raises
    // the depth and the inner RTS lowers it again.
    cpu.capabilities = QZ_M68K_HOST_CALL;
    QzYieldEvent yield{};
    ASSERT_EQ(f(&cpu, bus_.api(), &yield), QZ_STATUS_OK);
    EXPECT_EQ(cpu.d[1], 1u);
    EXPECT_EQ(cpu.d[2], 2u);
    // The final RTS runs at depth zero, so it returns HOST_RETURN_PC without popping. That is why
    // A7 stays at kStack - 4 and the capabilities end as they began.
    EXPECT_EQ(cpu.pc, QZ_M68K_HOST_RETURN_PC);
    EXPECT_EQ(cpu.a[7], kStack - 4);
    EXPECT_EQ(cpu.capabilities, QZ_M68K_HOST_CALL);
    EXPECT_EQ(yield.reason, 0u);
    EXPECT_EQ(yield.detail, 0u);
}

TEST_F(M68kCompiledControl, BsrOutOfAHostCallAndResumeAtTheInnerContinuation) {
    // Every PC of both derived sets maps to its compiled function, so re-entering at 0x880044
    // finds the caller's function.
    ShapeRunner runner(builder_);
    runner.add(shape_slot(1));
    runner.add(shape_slot(2));
    QzCpu68k cpu = shape_cpu(bus_, shape_slot(1));
    cpu.capabilities = QZ_M68K_HOST_CALL;
    // BSR leaves for the callee at depth 1; the callee's RTS pops back to depth 0 and leaves with
    // the return address, where the caller's function is entered again at an inner PC.
    EXPECT_EQ(runner.run(cpu, bus_, QZ_M68K_HOST_RETURN_PC), 3);
    EXPECT_EQ(cpu.pc, QZ_M68K_HOST_RETURN_PC);
    EXPECT_EQ(cpu.d[4], 4u);
    EXPECT_EQ(cpu.d[1], 1u);
    // The outer return address is never popped, because the last RTS runs at depth zero.
    EXPECT_EQ(cpu.a[7], kStack - 4);
    EXPECT_EQ(cpu.capabilities, QZ_M68K_HOST_CALL);
}

TEST_F(M68kCompiledControl, CommPollYieldsToTheScheduler) {
    for (unsigned slot : {3u, 4u}) {
        const QzM68kFunction f = compile(shape_slot(slot));
        // Slot 3 waits while $A15120 reads zero, and slot 4 waits while bit 0 of $A1512F is set.
        const std::uint32_t comm = slot == 3 ? 0xA15120 : 0xA1512F;
        const std::uint8_t waiting = slot == 3 ? 0x00 : 0x01;
        // The bus is shared across both iterations, so each slot writes its own register before it
        // runs.
        bus_.put8(comm, waiting);
        QzCpu68k cpu = shape_cpu(bus_, shape_slot(slot));
        QzYieldEvent yield{};
        ASSERT_EQ(f(&cpu, bus_.api(), &yield), QZ_STATUS_OK);
        // The poll yields with the PC rewound to the shape start, so the next call repeats the
        // test.
        EXPECT_EQ(cpu.pc, shape_slot(slot));
        EXPECT_EQ(yield.reason, static_cast<std::uint32_t>(QZ_YIELD_SCHEDULER_BOUNDARY));
        EXPECT_EQ(yield.flags, 1u);
        EXPECT_EQ(yield.detail, comm);
        EXPECT_EQ(cpu.d[0], 0u);

        // Flipping the byte releases the poll, and the second call runs to the outer return.
        bus_.put8(comm, static_cast<std::uint8_t>(waiting ^ 1));
        yield = {};
        ASSERT_EQ(f(&cpu, bus_.api(), &yield), QZ_STATUS_OK);
        EXPECT_EQ(cpu.pc, kOuterReturn);
        EXPECT_EQ(cpu.d[0], slot == 3 ? 1u : 2u);
        EXPECT_EQ(yield.reason, 0u);
    }
}

TEST_F(M68kCompiledControl, WriteGateBoundaryDenialAndPermission) {
    const QzM68kFunction f = compile(shape_slot(5));
    // Each run starts with 0xBEEF at the source A0 and zero at the destination A1.
    auto start = [&] {
        QzCpu68k cpu = shape_cpu(bus_, shape_slot(5));
        cpu.a[0] = 0xFF1000;
        cpu.a[1] = 0xFF2000;
        bus_.put16(0xFF1000, 0xBEEF);
        bus_.put16(0xFF2000, 0);
        return cpu;
    };

    // Only queries carrying SCHEDULER_PROBE get gate_answer from the bus; mapping probes still
    // answer WRITE.
    bus_.gate_answer = QZ_BUS_ACCESS_BOUNDARY_REQUIRED;
    QzCpu68k cpu = start();
    QzYieldEvent yield{};
    ASSERT_EQ(f(&cpu, bus_.api(), &yield), QZ_STATUS_OK);
    // shape_slot(5) + 2 is the MOVE. The instruction before it has already set D0 to 1.
    EXPECT_EQ(cpu.pc, shape_slot(5) + 2);
    EXPECT_EQ(yield.reason, static_cast<std::uint32_t>(QZ_YIELD_SCHEDULER_BOUNDARY));
    EXPECT_EQ(yield.flags, 0x201u);
    EXPECT_EQ(yield.detail, 0xFF2000u);
    EXPECT_EQ(cpu.d[0], 1u);
    EXPECT_EQ(cpu.a[0], 0xFF1000u);  // nothing of the MOVE happened
    EXPECT_EQ(bus_.get16(0xFF2000), 0u);
    bool asked = false;
    // The gate query must name the destination, two bytes, and the write and scheduler-probe flags
    // together.
    for (const auto& [address, size, flags] : bus_.queries) {
        asked |= address == 0xFF2000 && size == 2 && flags == (QZ_BUS_ACCESS_WRITE | QZ_BUS_ACCESS_SCHEDULER_PROBE);
    }
    EXPECT_TRUE(asked);

    // Resumed at the MOVE once the host lets it through.
    bus_.gate_answer = QZ_BUS_ACCESS_WRITE;
    // Resuming at the saved PC dispatches straight to the MOVE. The copy then happens and A0
    // advances by 2.
    yield = {};
    ASSERT_EQ(f(&cpu, bus_.api(), &yield), QZ_STATUS_OK);
    EXPECT_EQ(bus_.get16(0xFF2000), 0xBEEFu);
    EXPECT_EQ(cpu.a[0], 0xFF1002u);
    EXPECT_EQ(cpu.d[0], 1u);
    EXPECT_EQ(cpu.d[1], 1u);
    EXPECT_EQ(cpu.pc, kOuterReturn);

    bus_.gate_answer = QZ_BUS_ACCESS_DENIED;
    cpu = start();
    yield = {};
    // A denial returns an execution error with the PC at the MOVE. The yield stays as it was
    // zeroed at entry.
    EXPECT_EQ(f(&cpu, bus_.api(), &yield), QZ_STATUS_EXECUTION_ERROR);
    EXPECT_EQ(cpu.pc, shape_slot(5) + 2);
    EXPECT_EQ(yield.reason, 0u);
}

TEST_F(M68kCompiledControl, MappingProbeAndAnnouncement) {
    const QzM68kFunction f = compile(shape_slot(5));
    // The mapping probe answers BOUNDARY_REQUIRED only for the PC after the first instruction.
    bus_.probe_boundary_at = shape_slot(5) + 2;
    QzCpu68k cpu = shape_cpu(bus_, shape_slot(5));
    QzYieldEvent yield{};
    ASSERT_EQ(f(&cpu, bus_.api(), &yield), QZ_STATUS_OK);
    EXPECT_EQ(cpu.pc, shape_slot(5) + 2);
    EXPECT_EQ(cpu.d[0], 1u);
    // A mapping boundary leaves the PC at the next instruction without a yield reason, unlike the
    // write gate.
    EXPECT_EQ(yield.reason, 0u);
    ASSERT_FALSE(bus_.queries.empty());
    // The first query is the ARM announcement at entry, covering the whole image.
    EXPECT_EQ(bus_.queries.front(), std::make_tuple(kShapes, static_cast<std::uint32_t>(emitter_shapes().size()),
                                                    static_cast<std::uint32_t>(QZ_BUS_ACCESS_EXECUTABLE_MAPPING_ARM)));
}

TEST_F(M68kCompiledControl, BudgetCountsTheFunctionOncePerEntry) {
    const QzM68kFunction f = compile(shape_slot(6));
    QzCpu68k cpu = shape_cpu(bus_, shape_slot(6));
    cpu.instruction_count = 10;
    cpu.instruction_budget = 14;  // 10 + 4 would reach it
    QzYieldEvent yield{};
    // 10 + 4 >= 14, so the function refuses before counting or running anything.
    EXPECT_EQ(f(&cpu, bus_.api(), &yield), QZ_STATUS_EXECUTION_ERROR);
    EXPECT_EQ(cpu.instruction_count, 10u);
    EXPECT_EQ(cpu.pc, shape_slot(6));
    EXPECT_EQ(cpu.d[1], 0u);

    // With a budget of 15, 10 + 4 is 14 and below it. The count becomes 14, and the loop's own
    // passes add nothing.
    cpu.instruction_budget = 15;
    ASSERT_EQ(f(&cpu, bus_.api(), &yield), QZ_STATUS_OK);
    // MOVEQ #9 gives D0 the values 9 down to 0 before DBF falls through at -1. That is ten ADDQs.
    EXPECT_EQ(cpu.d[1], 10u);  // ten passes of the loop, counted once
    EXPECT_EQ(cpu.instruction_count, 14u);
    EXPECT_EQ(cpu.pc, kOuterReturn);
}

TEST_F(M68kCompiledControl, ForeignEntryIsAnExecutionError) {
    const QzM68kFunction f = compile(shape_slot(6));
    // slot + 6 is the DBF's displacement word, which has no label, so the goto chain falls through
    // to the error return.
    QzCpu68k cpu = shape_cpu(bus_, shape_slot(6) + 6);  // inside the DBF
    QzYieldEvent yield{};
    EXPECT_EQ(f(&cpu, bus_.api(), &yield), QZ_STATUS_EXECUTION_ERROR);
    EXPECT_EQ(cpu.pc, shape_slot(6) + 6);
    // The four are counted because the budget step runs before dispatch.
    EXPECT_EQ(cpu.instruction_count, 4u);
    EXPECT_EQ(yield.reason, 0u);
    EXPECT_EQ(yield.flags, 0u);
    EXPECT_EQ(yield.detail, 0u);
}

TEST_F(M68kCompiledControl, ResumeAtAnInnerInstruction) {
    const QzM68kFunction f = compile(shape_slot(6));
    // Resuming at the ADDQ with D0 = 2, the loop passes for D0 = 2, 1 and 0, so D1 goes from 0 to
    // 3.
    QzCpu68k cpu = shape_cpu(bus_, shape_slot(6) + 2);  // past the MOVEQ: D0 counts from 2
    cpu.d[0] = 2;
    QzYieldEvent yield{};
    ASSERT_EQ(f(&cpu, bus_.api(), &yield), QZ_STATUS_OK);
    EXPECT_EQ(cpu.d[1], 3u);
    EXPECT_EQ(cpu.pc, kOuterReturn);
}

TEST_F(M68kCompiledControl, FallingPastTheLastInstructionEndsAtTheEndPc) {
    // This is a single two-byte instruction whose fall-through stays inside, so control reaches
    // qz_m68k_end, which stores end_pc.
    M68kMaterializedProgram program = linear_program(shape_slot(18), shape_slot(18) + 2, false);
    const QzM68kFunction f = builder_.compile(program);
    QzCpu68k cpu = shape_cpu(bus_, shape_slot(18));
    QzYieldEvent yield{};
    ASSERT_EQ(f(&cpu, bus_.api(), &yield), QZ_STATUS_OK);
    EXPECT_EQ(cpu.pc, shape_slot(18) + 2);
    EXPECT_EQ(yield.reason, 0u);
}

}  // namespace
}  // namespace tolmo::bootstrap::test
