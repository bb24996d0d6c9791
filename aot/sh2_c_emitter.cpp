/*
 * Generates C text for SH-2 code, one exported function per block. sh2_module_preamble joins the
 * SH-2 prelude and the helper macros. emit_opcode decodes one opcode through the instruction
 * table; the matching row writes the statement and fills Control, while Needs records which bus
 * accessors the text uses. emit_function_head declares the qz_pending_ locals, which
 * emit_pending_transfer sets and emit_dispatch reads, so both must appear after the head in the
 * same function. emit_function_close stores the end PC, returns a yield reason and closes the
 * brace.
 */
#include "aot/sh2_c_emitter.hpp"

#include "aot/sh2_instruction_table.hpp"

#include "aot_runtime/qz_preludes.hpp"

#include <cstdio>
#include <sstream>

namespace tolmo::bootstrap::sh2_c {
namespace {

// Statement macros are do-while(0) wrapped; their locals carry a per-macro tag so that they never
// collide with each other or with the caller's names. The MAC sums are formed in unsigned 64-bit
// arithmetic so that the generated code has no signed overflow.
constexpr std::string_view kHelperMacros = R"QZ(
#define qz_sh2_t(cpu) ((cpu)->sr & 1u)
#define qz_sh2_set_t(cpu,value) do { if ((value)) (cpu)->sr |= 1u; else (cpu)->sr &= ~1u; } while (0)
#define qz_sh2_sign8(v) ((uint32_t)(int32_t)(int8_t)(uint8_t)(v))
#define qz_sh2_sign16(v) ((uint32_t)(int32_t)(int16_t)(uint16_t)(v))
#define qz_sh2_subc(cpu,n,m) do { \
    uint32_t qz_sc_left = (cpu)->r[(n)]; \
    uint64_t qz_sc_right = (uint64_t)(cpu)->r[(m)] + (uint64_t)((cpu)->sr & 1u); \
    (cpu)->r[(n)] = (uint32_t)((uint64_t)qz_sc_left - qz_sc_right); \
    qz_sh2_set_t(cpu, (uint64_t)qz_sc_left < qz_sc_right); \
} while (0)
#define qz_sh2_shift_left1(cpu,n) do { \
    uint32_t qz_sl_v = (cpu)->r[(n)]; \
    qz_sh2_set_t(cpu, (qz_sl_v >> 31u) != 0u); \
    (cpu)->r[(n)] = qz_sl_v << 1u; \
} while (0)
#define qz_sh2_shift_right1(cpu,n) do { \
    uint32_t qz_sr_v = (cpu)->r[(n)]; \
    qz_sh2_set_t(cpu, (qz_sr_v & 1u) != 0u); \
    (cpu)->r[(n)] = qz_sr_v >> 1u; \
} while (0)
#define qz_sh2_shift_arithmetic_right1(cpu,n) do { \
    uint32_t qz_sa_v = (cpu)->r[(n)]; \
    qz_sh2_set_t(cpu, (qz_sa_v & 1u) != 0u); \
    (cpu)->r[(n)] = (qz_sa_v >> 1u) | (qz_sa_v & 0x80000000u); \
} while (0)
#define qz_sh2_rotcl(cpu,n) do { \
    uint32_t qz_rc_v = (cpu)->r[(n)]; \
    uint32_t qz_rc_top = qz_rc_v >> 31u; \
    (cpu)->r[(n)] = (qz_rc_v << 1u) | ((cpu)->sr & 1u); \
    qz_sh2_set_t(cpu, qz_rc_top != 0u); \
} while (0)
#define qz_sh2_mac_value(cpu) ((int64_t)(((uint64_t)(cpu)->mach << 32u) | (uint64_t)(cpu)->macl))
#define qz_sh2_set_mac(cpu,value) do { \
    uint64_t qz_sm_v = (uint64_t)(value); \
    (cpu)->mach = (uint32_t)(qz_sm_v >> 32u); \
    (cpu)->macl = (uint32_t)qz_sm_v; \
} while (0)
#define qz_sh2_sat48(value) ((value) < -140737488355328ll ? -140737488355328ll : ((value) > 140737488355327ll ? 140737488355327ll : (value)))
#define qz_sh2_mac_long(cpu,bus,m,n) do { \
    int64_t qz_ml_right = (int64_t)(int32_t)(bus)->read32((bus)->context, (cpu)->r[(n)]); \
    (cpu)->r[(n)] += 4u; \
    int64_t qz_ml_left = (int64_t)(int32_t)(bus)->read32((bus)->context, (cpu)->r[(m)]); \
    (cpu)->r[(m)] += 4u; \
    int64_t qz_ml_sum = (int64_t)((uint64_t)qz_sh2_mac_value(cpu) + (uint64_t)(qz_ml_left * qz_ml_right)); \
    if (((cpu)->sr & 2u) != 0u) qz_ml_sum = qz_sh2_sat48(qz_ml_sum); \
    qz_sh2_set_mac(cpu, qz_ml_sum); \
} while (0)
#define qz_sh2_mac_word(cpu,bus,m,n) do { \
    int64_t qz_mw_right = (int64_t)(int16_t)(bus)->read16((bus)->context, (cpu)->r[(n)]); \
    (cpu)->r[(n)] += 2u; \
    int64_t qz_mw_left = (int64_t)(int16_t)(bus)->read16((bus)->context, (cpu)->r[(m)]); \
    (cpu)->r[(m)] += 2u; \
    int64_t qz_mw_product = qz_mw_left * qz_mw_right; \
    if (((cpu)->sr & 2u) != 0u) { \
        int64_t qz_mw_sum = (int64_t)(int32_t)(cpu)->macl + qz_mw_product; \
        int64_t qz_mw_clamped = qz_mw_sum > 2147483647ll ? 2147483647ll : (qz_mw_sum < -2147483648ll ? -2147483648ll : qz_mw_sum); \
        (cpu)->macl = (uint32_t)qz_mw_clamped; \
        (cpu)->mach = ((cpu)->mach & ~1u) | (qz_mw_clamped != qz_mw_sum ? 1u : 0u); \
    } else { \
        qz_sh2_set_mac(cpu, (uint64_t)qz_sh2_mac_value(cpu) + (uint64_t)qz_mw_product); \
    } \
} while (0)
)QZ";

// %0*X pads to `digits` with zeros. A 32-bit value has at most eight hexadecimal digits, so 16
// bytes hold any width up to 15.
std::string hex_digits(std::uint32_t value, int digits, bool upper) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, upper ? "%0*X" : "%0*x", digits, value);
    return buffer;
}

std::string dec(std::uint32_t value) {
    return std::to_string(value);
}

void line(std::ostream& out, std::string_view text) {
    emit_statement(out, text);
}

}  // namespace

// Produces an upper-case literal with the unsigned suffix, so 0x600 becomes "0x00000600u" and has
// an unsigned type in the generated C.
std::string hex32(std::uint32_t value) {
    return "0x" + hex_digits(value, 8, true) + "u";
}

std::string upper_hex_digits(std::uint32_t value, int digits) {
    return hex_digits(value, digits, true);
}

// Names the register through the `cpu` parameter that emit_function_head declares.
std::string register_text(unsigned n) {
    return "cpu->r[" + dec(n) + "]";
}

void emit_statement(std::ostream& out, std::string_view text) {
    out << "    " << text << '\n';
}

void emit_bus_read(std::ostream& out, Needs& needs, unsigned width, std::uint32_t r, std::string_view address,
                   bool sign_extend) {
    std::string call;
    // Sets the Needs flag of the accessor it uses; any width other than 8 or 16 is a 32-bit read.
    switch (width) {
    case 8:
        needs.read8 = true;
        call = "bus->read8(bus->context," + std::string(address) + ")";
        break;
    case 16:
        needs.read16 = true;
        call = "bus->read16(bus->context," + std::string(address) + ")";
        break;
    default:
        needs.read32 = true;
        call = "bus->read32(bus->context," + std::string(address) + ")";
        break;
    }
    std::string value;
    // Sign extension applies only to 8- and 16-bit reads: a byte 0x80 becomes 0xFFFFFF80.
    // Otherwise the uint32_t cast zero-extends the value.
    if (sign_extend && width == 8)
        value = "qz_sh2_sign8((uint32_t)" + call + ")";
    else if (sign_extend && width == 16)
        value = "qz_sh2_sign16((uint32_t)" + call + ")";
    else
        value = "(uint32_t)" + call;
    line(out, register_text(r) + " = " + value + ";");
}

void emit_bus_write(std::ostream& out, Needs& needs, unsigned width, std::string_view address, std::string_view value) {
    std::string text;
    // The value is cast to the access width, so only its low 8 or 16 bits are written; any other
    // width is a 32-bit write.
    switch (width) {
    case 8:
        needs.write8 = true;
        text = "bus->write8(bus->context," + std::string(address) + ",(uint8_t)(" + std::string(value) + "));";
        break;
    case 16:
        needs.write16 = true;
        text = "bus->write16(bus->context," + std::string(address) + ",(uint16_t)(" + std::string(value) + "));";
        break;
    default:
        needs.write32 = true;
        text = "bus->write32(bus->context," + std::string(address) + ",(uint32_t)(" + std::string(value) + "));";
        break;
    }
    line(out, text);
}

void emit_helper_prelude(std::ostream& out) {
    out << kHelperMacros;
}

const std::string& sh2_module_preamble() {
    // Built on the first call and then shared by every caller: the prelude comes first, followed
    // by the helper macros.
    static const std::string text = [] {
        std::ostringstream out;
        out << qz_sh2_prelude;
        emit_helper_prelude(out);
        return out.str();
    }();
    return text;
}

bool emit_opcode(std::uint16_t opcode, std::uint32_t pc, std::span<const std::uint8_t> image, std::uint32_t image_base,
                 std::uint32_t runtime_base, std::ostream& out, Needs& needs, Control& control, std::string& error) {
    // Control and error are reset first, so even a refused opcode leaves no values from the
    // previous one.
    control = Control{};
    error.clear();
    const Sh2Decoded op = sh2_decode(opcode);
    // On a refusal the function returns false with the reason in error, and nothing has been
    // written to out.
    if (!sh2_translatable(op, pc, image, image_base, error)) return false;
    const Sh2Row& row = *op.row;
    control.kind = row.control;
    control.delayed = row.delay_slot;
    // A call sets PR to the address after its delay slot: a call at 0x06000100 returns to
    // 0x06000104.
    if (row.call) {
        control.sets_pr = true;
        control.pr_value = pc + 4u;
    }
    Sh2EmitContext context{op, pc, image, image_base, runtime_base, out, needs, control};
    row.emit(context);
    return true;
}

std::string sh2_symbol(std::uint32_t entry) {
    return "qz_runtime_sh2_" + hex_digits(entry, 8, false);
}

void emit_function_head(std::ostream& out, std::uint32_t entry) {
    out << "QZ_EXPORT int QZ_CALL " << sh2_symbol(entry)
        << "(QzCpuSh2 *cpu, const QzBusApi *bus, QzYieldEvent *out_yield) {\n";
    // Kind 0 means no transfer, 1 means a branch (taken picks the target or the fallthrough), 2
    // means a return to PR and 3 means an exception return.
    line(out,
         "uint32_t qz_pending_target=0u,qz_pending_fallthrough=0u; unsigned qz_pending_kind=0u; int "
         "qz_pending_taken=0;");
}

void emit_budget(std::ostream& out, std::uint32_t instruction_count) {
    const std::string count = dec(instruction_count) + "u";
    // The budget is checked before counting. With a budget of 100, a count of 95 and a block of 5
    // instructions, 95+5 >= 100 returns an error. A budget of 0 means no limit.
    line(out, "if (cpu->instruction_budget != 0u && cpu->instruction_count + " + count +
                  " >= cpu->instruction_budget) return QZ_STATUS_EXECUTION_ERROR;");
    line(out, "cpu->instruction_count += " + count + ";");
}

void emit_pc_store(std::ostream& out, std::uint32_t pc) {
    line(out, "cpu->pc = " + hex32(pc) + ";");
}

unsigned sh2_cycle_cost(std::uint16_t opcode) {
    return sh2_decode(opcode).row->cycles;
}

void emit_cycle_statement(std::ostream& out, std::uint16_t opcode) {
    const Sh2Row& row = *sh2_decode(opcode).row;
    // When the taken and not-taken costs differ, T chooses at run time. For a t_set row, T=1
    // charges taken_cycles; for any other row, T=0 does. Otherwise a constant is charged.
    if (row.taken_cycles != row.cycles) {
        line(out, std::string("{ uint64_t qz_cycles=((cpu->sr&1u)") +
                      (row.condition == Sh2Condition::t_set ? "!=0u" : "==0u") + ")?" + dec(row.taken_cycles) +
                      "u:" + dec(row.cycles) +
                      "u; if(cpu->cycle_budget!=0u && cpu->cycle_count+qz_cycles>cpu->cycle_budget) return "
                      "QZ_STATUS_EXECUTION_ERROR; cpu->cycle_count+=qz_cycles; }");
        return;
    }
    const std::string cost = dec(row.cycles) + "u";
    // Unlike the instruction budget, reaching the cycle budget exactly is allowed; only going past
    // it returns an error, and 0 means no limit.
    line(out, "if(cpu->cycle_budget!=0u && cpu->cycle_count+" + cost +
                  ">cpu->cycle_budget) return QZ_STATUS_EXECUTION_ERROR; cpu->cycle_count+=" + cost + ";");
}

void emit_yield_tail(std::ostream& out, std::uint32_t reason) {
    line(out, "out_yield->reason = " + dec(reason) + "u;");
    line(out, "return QZ_STATUS_OK;");
}

void emit_pending_transfer(std::ostream& out, const Control& control, std::uint32_t pc) {
    // PR is written where this text is placed, ahead of the transfer itself, which emit_dispatch
    // carries out.
    if (control.sets_pr) line(out, "cpu->pr=" + hex32(control.pr_value) + ";");
    // The fallthrough skips the delay slot, so it is pc + 4.
    const std::string fallthrough = "; qz_pending_fallthrough=" + hex32(pc + 4u);
    switch (control.kind) {
    case kControlBranch:
        line(out,
             "qz_pending_target=" + hex32(control.target) + fallthrough + "; qz_pending_taken=1; qz_pending_kind=1u;");
        break;
    case kControlConditional:
        line(out, "qz_pending_target=" + hex32(control.target) + fallthrough + "; qz_pending_taken=((cpu->sr&1u)" +
                      (control.branch_if_t ? "!=0u" : "==0u") + "); qz_pending_kind=1u;");
        break;
    case kControlRegister:
        // The register is read where this text is placed, so a later change to it does not move
        // the target. With add_pc, the address after the delay slot is added: r3 = 0x10 at pc
        // 0x1000 gives 0x1014.
        line(out, "qz_pending_target=" + register_text(static_cast<unsigned>(control.reg)) +
                      (control.add_pc ? "+" + hex32(pc + 4u) : std::string()) + fallthrough +
                      "; qz_pending_taken=1; qz_pending_kind=1u;");
        break;
    // Returns and exception returns stage no target; emit_dispatch reads PR or the stack when it
    // runs.
    case kControlReturn: line(out, "qz_pending_kind=2u;"); break;
    case kControlException: line(out, "qz_pending_kind=3u;"); break;
    default: break;
    }
}

void emit_dispatch(std::ostream& out) {
    // With kind 0, none of the branches match and cpu->pc is left as it is.
    line(out,
         "if (qz_pending_kind == 1u) { cpu->pc = qz_pending_taken ? qz_pending_target : qz_pending_fallthrough; }");
    line(out, "else if (qz_pending_kind == 2u) { cpu->pc = cpu->pr; }");
    line(out, "else if (qz_pending_kind == 3u) {");
    // Pops PC from r15 and then SR from r15+4, raising r15 by 8. This reverses emit_trap_exit's
    // frame, which pushes SR first and then the PC below it.
    line(out, "    uint32_t qz_return_pc = bus->read32(bus->context,cpu->r[15]);");
    line(out, "    uint32_t qz_return_sr = bus->read32(bus->context,cpu->r[15]+4u);");
    line(out, "    cpu->r[15]+=8u; cpu->sr=qz_return_sr; cpu->pc=qz_return_pc;");
    line(out, "}");
}

void emit_conditional_exit(std::ostream& out, const Control& control, std::uint32_t pc) {
    // With branch_if_t and T=1, or with neither set and T=0, PC becomes the target; otherwise it
    // becomes the next instruction at pc + 2.
    line(out, std::string("cpu->pc=((cpu->sr&1u)") + (control.branch_if_t ? "!=0u" : "==0u") + ")?" +
                  hex32(control.target) + ":" + hex32(pc + 2u) + ";");
}

void emit_trap_exit(std::ostream& out, const Control& control, std::uint32_t pc) {
    line(out, "cpu->r[15]-=4u; bus->write32(bus->context,cpu->r[15],cpu->sr);");
    line(out, "cpu->r[15]-=4u; bus->write32(bus->context,cpu->r[15]," + hex32(pc + 2u) + ");");
    // The handler is read from VBR + vector*4, so vector 32 reads VBR+128. The saved PC points
    // past the trap instruction.
    line(out, "cpu->pc=bus->read32(bus->context,cpu->vbr+" + dec(control.trap_vector) + "u*4u);");
}

void emit_sleep_exit(std::ostream& out, std::uint32_t pc) {
    // The stored PC points past the sleep instruction.
    line(out, "cpu->pc=" + hex32(pc + 2u) + ";");
}

void emit_function_close(std::ostream& out, std::uint32_t end, std::uint32_t reason) {
    // The end PC is stored before the yield, so cpu->pc names where execution continues.
    emit_pc_store(out, end);
    emit_yield_tail(out, reason);
    out << "}\n";
}

}  // namespace tolmo::bootstrap::sh2_c
