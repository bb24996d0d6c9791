// The prelude texts compiled by TCC, as generated code sees them: their structures must have the
// layout of qz_interface.h, and every flag macro must agree with the helper operation of the same
// meaning.
#include "aot_runtime/qz_interface.h"
#include "aot_runtime/qz_preludes.hpp"

#include <gtest/gtest.h>
#include <libtcc.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace {

// One program compiled by TCC into memory; its functions live as long as the object.
class TccProgram {
public:
    // Compiler messages are collected one per line in log_. -nostdlib means the source sees only
    // what it declares itself, and -w silences warnings. Code is built in memory with automatic
    // relocation. ok_ is true only when both compilation and relocation succeed. Nothing is
    // thrown, so callers must check ok() and print log() on failure.
    explicit TccProgram(const std::string& source) {
        state_ = tcc_new();
        // TCC keeps the address of log_ for later messages, which is one reason the object can't
        // be copied.
        tcc_set_error_func(state_, &log_, [](void* log, const char* message) {
            *static_cast<std::string*>(log) += std::string(message) + "\n";
        });
        tcc_set_options(state_, "-nostdlib -w");
        tcc_set_output_type(state_, TCC_OUTPUT_MEMORY);
        ok_ = tcc_compile_string(state_, source.c_str()) >= 0 && tcc_relocate(state_, TCC_RELOCATE_AUTO) >= 0;
    }
    // tcc_delete releases the compiled code, so function pointers obtained from symbol become
    // invalid after this.
    ~TccProgram() { tcc_delete(state_); }
    TccProgram(const TccProgram&) = delete;
    TccProgram& operator=(const TccProgram&) = delete;

    bool ok() const { return ok_; }
    const std::string& log() const { return log_; }
    // Returns null for an unknown name, so tests assert non-null before calling. Fn must match the
    // C signature exactly, because reinterpret_cast checks nothing.
    template <typename Fn>
    Fn symbol(const char* name) {
        return reinterpret_cast<Fn>(tcc_get_symbol(state_, name));
    }

private:
    TCCState* state_ = nullptr;
    std::string log_;
    bool ok_ = false;
};

// The offset of f is the address of that member in a T placed at address 0, widened to uint64_t.
// Nothing else is included, so uint64_t has to come from the prelude.
constexpr const char* kOffsetMacro = "#define QZ_PROBE_AT(T, f) ((uint64_t)(unsigned long long)&((T *)0)->f)\n";

// probe writes sizes, field offsets and constants as TCC compiles them from the prelude. The
// expected vector holds the same items, in the same order, as the host compiler sees them through
// qz_interface.h.
TEST(PreludeTcc, M68kPreludeLayoutMatchesHeader) {
    std::string source = std::string(tolmo::qz_m68k_prelude) + kOffsetMacro + R"(
void probe(uint64_t *o) {
    o[0] = sizeof(QzCpu68k); o[1] = QZ_PROBE_AT(QzCpu68k, abi_version); o[2] = QZ_PROBE_AT(QzCpu68k, struct_size);
    o[3] = QZ_PROBE_AT(QzCpu68k, capabilities); o[4] = QZ_PROBE_AT(QzCpu68k, d); o[5] = QZ_PROBE_AT(QzCpu68k, a);
    o[6] = QZ_PROBE_AT(QzCpu68k, pc); o[7] = QZ_PROBE_AT(QzCpu68k, usp); o[8] = QZ_PROBE_AT(QzCpu68k, ssp);
    o[9] = QZ_PROBE_AT(QzCpu68k, sr); o[10] = QZ_PROBE_AT(QzCpu68k, stopped); o[11] = QZ_PROBE_AT(QzCpu68k, reserved0);
    o[12] = QZ_PROBE_AT(QzCpu68k, instruction_count); o[13] = QZ_PROBE_AT(QzCpu68k, instruction_budget);
    o[14] = sizeof(QzBusApi); o[15] = QZ_PROBE_AT(QzBusApi, capabilities); o[16] = QZ_PROBE_AT(QzBusApi, context);
    o[17] = QZ_PROBE_AT(QzBusApi, read8); o[18] = QZ_PROBE_AT(QzBusApi, read16); o[19] = QZ_PROBE_AT(QzBusApi, read32);
    o[20] = QZ_PROBE_AT(QzBusApi, write8); o[21] = QZ_PROBE_AT(QzBusApi, write16); o[22] = QZ_PROBE_AT(QzBusApi, write32);
    o[23] = QZ_PROBE_AT(QzBusApi, check_access);
    o[24] = sizeof(QzYieldEvent); o[25] = QZ_PROBE_AT(QzYieldEvent, reason); o[26] = QZ_PROBE_AT(QzYieldEvent, flags);
    o[27] = QZ_PROBE_AT(QzYieldEvent, detail);
    o[28] = QZ_ABI_VERSION; o[29] = QZ_STATUS_EXECUTION_ERROR; o[30] = QZ_BUS_ACCESS_EXECUTABLE_MAPPING_PROBE;
    o[31] = QZ_BUS_ACCESS_EXECUTABLE_MAPPING_ARM; o[32] = QZ_BUS_ACCESS_SCHEDULER_PROBE; o[33] = QZ_YIELD_SCHEDULER_BOUNDARY;
    o[34] = QZ_M68K_HOST_CALL; o[35] = QZ_M68K_HOST_DEPTH_ONE; o[36] = QZ_M68K_HOST_DEPTH_MASK; o[37] = QZ_M68K_HOST_RETURN_PC;
    o[38] = QZ_BUS_ACCESS_BOUNDARY_REQUIRED; o[39] = QZ_STATUS_ABI_MISMATCH;
}
)";
    TccProgram program(source);
    ASSERT_TRUE(program.ok()) << program.log();
    auto probe = program.symbol<void (*)(uint64_t*)>("probe");
    ASSERT_NE(probe, nullptr);
    // Every slot starts at ~0, so a slot probe fails to write shows up as a mismatch rather than
    // as a zero offset.
    std::vector<uint64_t> seen(40, ~0ull);
    probe(seen.data());
    const std::vector<uint64_t> expected{sizeof(QzCpu68k),
                                         offsetof(QzCpu68k, abi_version),
                                         offsetof(QzCpu68k, struct_size),
                                         offsetof(QzCpu68k, capabilities),
                                         offsetof(QzCpu68k, d),
                                         offsetof(QzCpu68k, a),
                                         offsetof(QzCpu68k, pc),
                                         offsetof(QzCpu68k, usp),
                                         offsetof(QzCpu68k, ssp),
                                         offsetof(QzCpu68k, sr),
                                         offsetof(QzCpu68k, stopped),
                                         offsetof(QzCpu68k, reserved0),
                                         offsetof(QzCpu68k, instruction_count),
                                         offsetof(QzCpu68k, instruction_budget),
                                         sizeof(QzBusApi),
                                         offsetof(QzBusApi, capabilities),
                                         offsetof(QzBusApi, context),
                                         offsetof(QzBusApi, read8),
                                         offsetof(QzBusApi, read16),
                                         offsetof(QzBusApi, read32),
                                         offsetof(QzBusApi, write8),
                                         offsetof(QzBusApi, write16),
                                         offsetof(QzBusApi, write32),
                                         offsetof(QzBusApi, check_access),
                                         sizeof(QzYieldEvent),
                                         offsetof(QzYieldEvent, reason),
                                         offsetof(QzYieldEvent, flags),
                                         offsetof(QzYieldEvent, detail),
                                         QZ_ABI_VERSION,
                                         QZ_STATUS_EXECUTION_ERROR,
                                         QZ_BUS_ACCESS_EXECUTABLE_MAPPING_PROBE,
                                         QZ_BUS_ACCESS_EXECUTABLE_MAPPING_ARM,
                                         QZ_BUS_ACCESS_SCHEDULER_PROBE,
                                         QZ_YIELD_SCHEDULER_BOUNDARY,
                                         QZ_M68K_HOST_CALL,
                                         QZ_M68K_HOST_DEPTH_ONE,
                                         QZ_M68K_HOST_DEPTH_MASK,
                                         QZ_M68K_HOST_RETURN_PC,
                                         QZ_BUS_ACCESS_BOUNDARY_REQUIRED,
                                         QZ_STATUS_ABI_MISMATCH};
    EXPECT_EQ(seen, expected);
    // Equal vectors only show that the two compilers agree. The fixed sizes also catch a change
    // made to the prelude and header together.
    EXPECT_EQ(seen[0], 112u);
    EXPECT_EQ(seen[14], 80u);
    EXPECT_EQ(seen[24], 24u);
}

// Same scheme for the SH-2 prelude, which rechecks only a few of the shared bus and yield fields.
TEST(PreludeTcc, Sh2PreludeLayoutMatchesHeader) {
    std::string source = std::string(tolmo::qz_sh2_prelude) + kOffsetMacro + R"(
void probe(uint64_t *o) {
    o[0] = sizeof(QzCpuSh2); o[1] = QZ_PROBE_AT(QzCpuSh2, capabilities); o[2] = QZ_PROBE_AT(QzCpuSh2, r);
    o[3] = QZ_PROBE_AT(QzCpuSh2, pc); o[4] = QZ_PROBE_AT(QzCpuSh2, pr); o[5] = QZ_PROBE_AT(QzCpuSh2, gbr);
    o[6] = QZ_PROBE_AT(QzCpuSh2, vbr); o[7] = QZ_PROBE_AT(QzCpuSh2, mach); o[8] = QZ_PROBE_AT(QzCpuSh2, macl);
    o[9] = QZ_PROBE_AT(QzCpuSh2, sr); o[10] = QZ_PROBE_AT(QzCpuSh2, sleeping); o[11] = QZ_PROBE_AT(QzCpuSh2, reserved0);
    o[12] = QZ_PROBE_AT(QzCpuSh2, instruction_count); o[13] = QZ_PROBE_AT(QzCpuSh2, instruction_budget);
    o[14] = QZ_PROBE_AT(QzCpuSh2, cycle_count); o[15] = QZ_PROBE_AT(QzCpuSh2, cycle_budget);
    o[16] = sizeof(QzBusApi); o[17] = QZ_PROBE_AT(QzBusApi, context); o[18] = QZ_PROBE_AT(QzBusApi, check_access);
    o[19] = sizeof(QzYieldEvent); o[20] = QZ_PROBE_AT(QzYieldEvent, detail); o[21] = QZ_ABI_VERSION;
    o[22] = QZ_STATUS_MISSING_CALLBACK;
}
)";
    TccProgram program(source);
    ASSERT_TRUE(program.ok()) << program.log();
    auto probe = program.symbol<void (*)(uint64_t*)>("probe");
    ASSERT_NE(probe, nullptr);
    // 23 slots, one per o[] entry written by the SH-2 probe.
    std::vector<uint64_t> seen(23, ~0ull);
    probe(seen.data());
    const std::vector<uint64_t> expected{sizeof(QzCpuSh2),
                                         offsetof(QzCpuSh2, capabilities),
                                         offsetof(QzCpuSh2, r),
                                         offsetof(QzCpuSh2, pc),
                                         offsetof(QzCpuSh2, pr),
                                         offsetof(QzCpuSh2, gbr),
                                         offsetof(QzCpuSh2, vbr),
                                         offsetof(QzCpuSh2, mach),
                                         offsetof(QzCpuSh2, macl),
                                         offsetof(QzCpuSh2, sr),
                                         offsetof(QzCpuSh2, sleeping),
                                         offsetof(QzCpuSh2, reserved0),
                                         offsetof(QzCpuSh2, instruction_count),
                                         offsetof(QzCpuSh2, instruction_budget),
                                         offsetof(QzCpuSh2, cycle_count),
                                         offsetof(QzCpuSh2, cycle_budget),
                                         sizeof(QzBusApi),
                                         offsetof(QzBusApi, context),
                                         offsetof(QzBusApi, check_access),
                                         sizeof(QzYieldEvent),
                                         offsetof(QzYieldEvent, detail),
                                         QZ_ABI_VERSION,
                                         QZ_STATUS_MISSING_CALLBACK};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(seen[0], 144u);
}

// Each value is a case number in apply and a label in library, so the three must stay in the same
// order. kOpCount bounds the test loop.
enum MacroOp {
    kLogic,
    kMove,
    kMoveq,
    kAdd,
    kSub,
    kCmp,
    kAnd,
    kOr,
    kXor,
    kAddInPlace,
    kSubInPlace,
    kXorInPlace,
    kOpCount
};

// Each macro applied once, the in-place forms with `out` being the left operand.
constexpr const char* kMacroProbe = R"(
void apply(QzCpu68k *cpu, int op, uint32_t a, uint32_t b, uint32_t mask, uint32_t sign, uint32_t *out) {
    uint32_t t = a;
    *out = 0u;
    switch (op) {
    case 0: QZ_M68K_LOGIC_FLAGS(cpu, a, mask, sign); break;
    case 1: QZ_M68K_MOVE(cpu, a, mask, sign, *out); break;
    case 2: QZ_M68K_MOVEQ(cpu, a, *out); break;
    case 3: QZ_M68K_ADD(cpu, a, b, mask, sign, *out); break;
    case 4: QZ_M68K_SUB(cpu, a, b, mask, sign, *out); break;
    case 5: QZ_M68K_CMP(cpu, a, b, mask, sign); break;
    case 6: QZ_M68K_AND(cpu, a, b, mask, sign, *out); break;
    case 7: QZ_M68K_OR(cpu, a, b, mask, sign, *out); break;
    case 8: QZ_M68K_XOR(cpu, a, b, mask, sign, *out); break;
    case 9: QZ_M68K_ADD(cpu, t, b, mask, sign, t); *out = t; break;
    case 10: QZ_M68K_SUB(cpu, t, b, mask, sign, t); *out = t; break;
    case 11: QZ_M68K_XOR(cpu, t, t, mask, sign, t); *out = t; break;
    }
}
)";

// Runs the helper that each macro should match. Helpers take a size in bits where the macros take
// a mask and sign bit. In-place ops call the same helpers as their plain forms, and XOR in place
// passes a twice, so its result is 0 with Z set.
uint32_t library(QzCpu68k* cpu, int op, uint32_t a, uint32_t b, uint32_t size) {
    switch (op) {
    case kLogic: qz_runtime_m68k_logic_flags(cpu, a, size); return 0;
    case kMove: return qz_runtime_m68k_move(cpu, a, size);
    case kMoveq: return qz_runtime_m68k_moveq(cpu, a);
    case kAdd:
    case kAddInPlace: return qz_runtime_m68k_add(cpu, a, b, size);
    case kSub:
    case kSubInPlace: return qz_runtime_m68k_sub(cpu, a, b, size);
    case kCmp: qz_runtime_m68k_cmp(cpu, a, b, size); return 0;
    case kAnd: return qz_runtime_m68k_and(cpu, a, b, size);
    case kOr: return qz_runtime_m68k_or(cpu, a, b, size);
    case kXor: return qz_runtime_m68k_xor(cpu, a, b, size);
    case kXorInPlace: return qz_runtime_m68k_xor(cpu, a, a, size);
    }
    // Reached only for an op outside the enumeration.
    return 0;
}

// Compares the macros with the runtime helpers for every op, size, operand pair and starting
// status register. Results and the full sr must agree exactly.
TEST(PreludeTcc, FlagMacrosAgreeWithLibraryOperations) {
    TccProgram program(std::string(tolmo::qz_m68k_prelude) + kMacroProbe);
    ASSERT_TRUE(program.ok()) << program.log();
    using Apply = void (*)(QzCpu68k*, int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*);
    auto apply = program.symbol<Apply>("apply");
    ASSERT_NE(apply, nullptr);

    // Values on either side of the byte, word and long sign and carry limits, plus values with
    // bits above the operand size to exercise masking.
    std::vector<uint32_t> operands{0,          1,          2,          0x7F,       0x80,      0xFF,
                                   0x100,      0x7FFF,     0x8000,     0xFFFF,     0x10000,   0x7FFFFFFF,
                                   0x80000000, 0x80000001, 0xFFFFFFFF, 0xFFFFFF80, 0x12345678};
    // A fixed seed gives the same 48 extra operands every run, so any failure reproduces.
    std::mt19937 random(20261214);
    for (int i = 0; i < 48; ++i) operands.push_back(static_cast<uint32_t>(random()));
    // Status values: all clear; all five flags; S with mask 7 and X; and T, S, mask 7 with N and
    // V. Both sides must leave alike the bits they don't set.
    const uint16_t srs[] = {0x0000, 0x001F, 0x2710, 0xA70A};

    int disagreements = 0;
    // 3 sizes × 12 ops × 65 × 65 operands × 4 status values gives 608,400 comparisons.
    for (uint32_t size : {8u, 16u, 32u}) {
        // For example, size 16 gives mask 0xFFFF and sign 0x8000.
        uint32_t mask = size == 8 ? 0xFFu : size == 16 ? 0xFFFFu : 0xFFFFFFFFu;
        uint32_t sign = size == 8 ? 0x80u : size == 16 ? 0x8000u : 0x80000000u;
        for (int op = 0; op < kOpCount; ++op) {
            for (uint32_t a : operands) {
                for (uint32_t b : operands) {
                    for (uint16_t sr : srs) {
                        // Two zeroed CPUs with the same SR, so only the operation can make them
                        // differ.
                        QzCpu68k by_macro{}, by_library{};
                        by_macro.sr = by_library.sr = sr;
                        uint32_t macro_out = 0;
                        apply(&by_macro, op, a, b, mask, sign, &macro_out);
                        uint32_t library_out = library(&by_library, op, a, b, size);
                        if (macro_out != library_out || by_macro.sr != by_library.sr) {
                            // Only the first nine disagreements are reported in detail; all are
                            // counted for the final check.
                            if (++disagreements < 10)
                                ADD_FAILURE() << "op " << op << " size " << size << std::hex << " a " << a << " b " << b
                                              << " sr " << sr << ": macro " << macro_out << "/" << by_macro.sr
                                              << " library " << library_out << "/" << by_library.sr;
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(disagreements, 0);
}

}  // namespace
