// The helper operations against the 68000 reference vectors, for the register-to-register forms
// whose effect is exactly one helper operation.
#include "aot_runtime/qz_interface.h"
#include "fake_bus.hpp"
#include "support/reference_vectors.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tolmo::testing::Json;
using tolmo::testing::make_cpu68k;

// Each line of the file holds one JSON vector. The path joins the TOLMO_TESTDATA_DIR macro, the
// m68000 subdirectory and the stem, so "ASL.b" reads m68000/ASL.b.jsonl.
std::vector<Json> load_vectors(const std::string& name) {
    return tolmo::testing::read_json_lines(std::string(TOLMO_TESTDATA_DIR) + "/m68000/" + name + ".jsonl");
}

// Reads a big-endian word from a state's "ram" list of [address, byte] pairs, with the byte at the
// address as the high half. A byte missing from the list counts as 0, and a later pair for the
// same address wins. Example: pairs [0x100, 0xD2] and [0x101, 0x41] give 0xD241 at 0x100.
uint16_t word_at(const Json& state, uint32_t address) {
    uint32_t hi = 0, lo = 0;
    for (const Json& cell : state["ram"].array) {
        if (cell.array[0].u32() == address) hi = cell.array[1].u32();
        if (cell.array[0].u32() == address + 1) lo = cell.array[1].u32();
    }
    return static_cast<uint16_t>((hi << 8) | lo);
}

// Maps the 68000 two-bit size field to a width in bits: 0 gives 8, 1 gives 16, and any other value
// gives 32.
uint32_t size_bits(unsigned ss) {
    return ss == 0 ? 8 : ss == 1 ? 16 : 32;
}

// Writes a result into the low byte, word or long of a register and keeps the bits above it, as
// 68000 byte and word operations do. Example: old 0x12345678, value 0x1AB and size 8 give
// 0x123456AB.
uint32_t merge(uint32_t old, uint32_t value, uint32_t size) {
    uint32_t mask = size == 8 ? 0xFFu : size == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    return (old & ~mask) | (value & mask);
}

// Applies one register-form instruction with the helper operations; false when the form is not
// one this test covers. `flag_mask` receives the SR bits the comparison should look at.
bool apply(uint16_t op, QzCpu68k& cpu, uint16_t& flag_mask) {
    unsigned hi = op >> 12, rx = (op >> 9) & 7, ry = op & 7, mode = (op >> 3) & 7;
    // 0x1F keeps the five condition-code bits of the SR (X, N, Z, V, C), so the comparison ignores
    // the system byte.
    flag_mask = 0x1F;
    // The mask covers bits 8-3. Bit 8 set with bits 7-4 clear is the decimal opcode, and bit 3
    // clear is its register-to-register form.
    if ((hi == 0xC || hi == 0x8) && (op & 0x01F8) == 0x0100) {  // ABCD/SBCD Dy,Dx
        uint32_t r = hi == 0xC ? qz_runtime_m68k_abcd8(&cpu, cpu.d[rx], cpu.d[ry])
                               : qz_runtime_m68k_sbcd8(&cpu, cpu.d[rx], cpu.d[ry]);
        cpu.d[rx] = merge(cpu.d[rx], r, 8);
        flag_mask = 0x1D;  // V of the decimal operations is left undefined by the 68000
        return true;
    }
    // A size field of 3 is the memory form, which shifts one word by one bit; this test does not
    // cover it.
    if (hi == 0xE && ((op >> 6) & 3) != 3) {  // register shifts and rotates
        unsigned ss = (op >> 6) & 3, type = (op >> 3) & 3, left = (op >> 8) & 1;
        uint32_t size = size_bits(ss);
        // Bit 5 chooses where the count comes from. When it is set, the count is Dx modulo 64, so
        // Dx = 70 gives 6. When it is clear, rx is the count and 0 stands for 8, so rx = 3 gives 3
        // and rx = 0 gives 8.
        uint32_t count = (op & 0x20) ? cpu.d[rx] & 63u : (rx == 0 ? 8u : rx);
        using Fn = uint32_t (*)(QzCpu68k*, uint32_t, uint32_t, uint32_t);
        Fn fn = nullptr;
        if (left)
            fn = type == 0   ? qz_runtime_m68k_asl
                 : type == 1 ? qz_runtime_m68k_lsl
                 : type == 2 ? qz_runtime_m68k_roxl
                             : qz_runtime_m68k_rol;
        else
            fn = type == 0   ? qz_runtime_m68k_asr
                 : type == 1 ? qz_runtime_m68k_lsr
                 : type == 3 ? qz_runtime_m68k_ror
                             : nullptr;
        // Returning false makes the test skip the ROXR vectors instead of failing them.
        if (fn == nullptr) return false;  // no ROXR helper
        // The helper gets the whole register and the width. merge then puts back the bits above
        // the width.
        cpu.d[ry] = merge(cpu.d[ry], fn(&cpu, cpu.d[ry], count, size), size);
        return true;
    }
    if ((op & 0xFFF8) == 0x4840) {  // SWAP
        cpu.d[ry] = qz_runtime_m68k_swap(&cpu, cpu.d[ry]);
        return true;
    }
    // opmode is bits 8-6. Values 0-2 are the byte, word and long forms that write Dx, so size_bits
    // maps them directly.
    unsigned opmode = (op >> 6) & 7;
    if (mode == 0 && opmode < 3 && (hi == 0xD || hi == 0x9 || hi == 0xB || hi == 0xC || hi == 0x8)) {
        uint32_t size = size_bits(opmode);
        uint32_t r = 0;
        switch (hi) {
        case 0xD: r = qz_runtime_m68k_add(&cpu, cpu.d[rx], cpu.d[ry], size); break;
        case 0x9: r = qz_runtime_m68k_sub(&cpu, cpu.d[rx], cpu.d[ry], size); break;
        case 0xC: r = qz_runtime_m68k_and(&cpu, cpu.d[rx], cpu.d[ry], size); break;
        case 0x8: r = qz_runtime_m68k_or(&cpu, cpu.d[rx], cpu.d[ry], size); break;
        // CMP only updates the flags, so it returns before any register is written back.
        case 0xB: qz_runtime_m68k_cmp(&cpu, cpu.d[rx], cpu.d[ry], size); return true;
        }
        cpu.d[rx] = merge(cpu.d[rx], r, size);
        return true;
    }
    if (hi == 0xB && mode == 0 && opmode >= 4 && opmode < 7) {  // EOR Dx,Dy
        // EOR's opmodes 4-6 are byte, word and long, so subtracting 4 gives the size field. The
        // result goes to Dy.
        uint32_t size = size_bits(opmode - 4);
        cpu.d[ry] = merge(cpu.d[ry], qz_runtime_m68k_xor(&cpu, cpu.d[rx], cpu.d[ry], size), size);
        return true;
    }
    if (hi == 0x5 && (op & 0x00F8) == 0x00C0) {  // Scc Dn: the condition table
        // cc is bits 11-8. The low byte of Dn becomes 0xFF when the condition holds and 0x00
        // otherwise.
        unsigned cc = (op >> 8) & 15;
        cpu.d[ry] = merge(cpu.d[ry], qz_runtime_m68k_condition(&cpu, cc) ? 0xFF : 0x00, 8);
        return true;
    }
    if (hi == 0x5 && (op & 0x00F8) == 0x00C8) {  // DBcc Dn: the branch decision and the counter
        unsigned cc = (op >> 8) & 15;
        // The helper updates the counter through the pointer. pc carries the branch decision as 1
        // or 0, and the test checks it against the vector's final PC.
        cpu.pc = qz_runtime_m68k_dbcc(&cpu, cc, &cpu.d[ry]) ? 1u : 0u;  // compared separately
        return true;
    }
    // Memory forms and any other opcode end here, and the test skips that vector.
    return false;
}

TEST(HelperOpsReference, RegisterFormsAgreeWithVectors) {
    const char* files[] = {"ABCD",  "SBCD",  "ASL.b",  "ASL.w",  "ASL.l",  "ASR.b", "ASR.w", "ASR.l", "LSL.b",
                           "LSL.w", "LSL.l", "LSR.b",  "LSR.w",  "LSR.l",  "ROL.b", "ROL.w", "ROL.l", "ROR.b",
                           "ROR.w", "ROR.l", "ROXL.b", "ROXL.w", "ROXL.l", "SWAP",  "ADD.b", "ADD.w", "ADD.l",
                           "SUB.b", "SUB.w", "SUB.l",  "CMP.b",  "CMP.w",  "CMP.l", "AND.b", "AND.w", "AND.l",
                           "OR.b",  "OR.w",  "OR.l",   "EOR.b",  "EOR.w",  "EOR.l", "Scc",   "DBcc"};
    int checked = 0;
    for (const char* file : files) {
        std::vector<Json> cases = load_vectors(file);
        // A file that yields no vectors fails at once rather than passing with nothing checked.
        ASSERT_FALSE(cases.empty()) << file;
        int checked_here = 0;
        for (const Json& c : cases) {
            const Json& initial = c["initial"];
            const Json& final_state = c["final"];
            uint16_t op = word_at(initial, initial["pc"].u32());
            // Each vector starts from a fresh CPU. Only the data registers and the SR are loaded
            // from the initial state, so the helpers must depend on nothing else.
            QzCpu68k cpu = make_cpu68k();
            for (int i = 0; i < 8; ++i) cpu.d[i] = initial["d"].array[i].u32();
            cpu.sr = static_cast<uint16_t>(initial["sr"].u32());
            uint16_t flag_mask = 0;
            // Vectors whose opcode apply declines, such as memory forms in the same file, are
            // skipped and not counted.
            if (!apply(op, cpu, flag_mask)) continue;
            ++checked_here;
            // DBcc branches to PC + 2 + displacement, and falls through to PC + 4. A displacement
            // word of 2 makes both PCs equal, so the decision can only be checked when the
            // displacement is not 2.
            if ((op & 0xF0F8) == 0x50C8 && word_at(initial, initial["pc"].u32() + 2) != 2) {
                // DBcc: taken when the final PC is not the fall-through PC + 4.
                bool taken = final_state["pc"].u32() != initial["pc"].u32() + 4;
                EXPECT_EQ(cpu.pc == 1, taken) << file << " opcode " << std::hex << op;
            }
            for (int i = 0; i < 8; ++i)
                EXPECT_EQ(cpu.d[i], final_state["d"].array[i].u32())
                    << file << " opcode " << std::hex << op << " d" << i;
            EXPECT_EQ(cpu.sr & flag_mask, final_state["sr"].u32() & flag_mask) << file << " opcode " << std::hex << op;
        }
        // Every file must contribute at least one covered vector, so a file whose forms are all
        // declined fails.
        EXPECT_GT(checked_here, 0) << file;
        checked += checked_here;
    }
    // The total across all files must exceed 500, which guards against most vectors being skipped.
    EXPECT_GT(checked, 500);
}

}  // namespace
