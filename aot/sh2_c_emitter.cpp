#include "aot/sh2_c_emitter.hpp"

#include "aot_runtime/qz_preludes.hpp"
#include "base/byte_order.hpp"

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

std::string hex_digits(std::uint32_t value, int digits, bool upper) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, upper ? "%0*X" : "%0*x", digits, value);
    return buffer;
}

std::string dec(std::uint32_t value) {
    return std::to_string(value);
}

// One statement line: four spaces, the text, a line feed.
void line(std::ostream& out, std::string_view text) {
    out << "    " << text << '\n';
}

std::string reg(unsigned n) {
    return "cpu->r[" + dec(n) + "]";
}

std::uint32_t sign_extend8(std::uint32_t value) {
    return (value & 0x80u) != 0u ? (value | 0xFFFFFF00u) : value;
}

std::uint32_t sign_extend12(std::uint32_t value) {
    return (value & 0x800u) != 0u ? (value | 0xFFFFF000u) : value;
}

bool literal_in_image(std::uint64_t address, std::uint64_t size, std::span<const std::uint8_t> image,
                      std::uint32_t image_base) {
    return address >= image_base && address - image_base + size <= image.size();
}

}  // namespace

std::string hex32(std::uint32_t value) {
    return "0x" + hex_digits(value, 8, true) + "u";
}

void emit_bus_read(std::ostream& out, Needs& needs, unsigned width, std::uint32_t r, std::string_view address,
                   bool sign_extend) {
    std::string call;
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
    if (sign_extend && width == 8)
        value = "qz_sh2_sign8((uint32_t)" + call + ")";
    else if (sign_extend && width == 16)
        value = "qz_sh2_sign16((uint32_t)" + call + ")";
    else
        value = "(uint32_t)" + call;
    line(out, reg(r) + " = " + value + ";");
}

void emit_bus_write(std::ostream& out, Needs& needs, unsigned width, std::string_view address, std::string_view value) {
    std::string text;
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
    control = Control{};
    error.clear();

    const unsigned op = opcode;
    const unsigned n = (op >> 8) & 0xFu;
    const unsigned m = (op >> 4) & 0xFu;
    const unsigned low = op & 0xFu;
    const unsigned low8 = op & 0xFFu;
    const std::string rn = reg(n);
    const std::string rm = reg(m);

    std::ostringstream text;
    Needs local{};
    bool ok = true;
    auto unsupported = [&] { ok = false; };
    auto delayed = [&](std::uint8_t kind) {
        control.kind = kind;
        control.delayed = true;
    };

    switch (op >> 12) {
    case 0x0:
        if (n == 0 && low8 == 0x08) {
            line(text, "cpu->sr &= ~1u;");
        } else if (n == 0 && low8 == 0x09) {
            // NOP
        } else if (n == 0 && low8 == 0x0B) {
            delayed(kControlReturn);
        } else if (n == 0 && low8 == 0x18) {
            line(text, "cpu->sr |= 1u;");
        } else if (n == 0 && low8 == 0x1B) {
            line(text, "cpu->sleeping=1u;");
            control.kind = kControlSleep;
        } else if (n == 0 && low8 == 0x28) {
            line(text, "cpu->mach=0u; cpu->macl=0u;");
        } else if (n == 0 && low8 == 0x2B) {
            delayed(kControlException);
        } else if (low8 == 0x02 || low8 == 0x12 || low8 == 0x22) {
            static constexpr const char* names[] = {"sr", "gbr", "vbr"};
            line(text, rn + " = cpu->" + names[low8 >> 4] + ";");
        } else if (low8 == 0x0A || low8 == 0x1A || low8 == 0x2A) {
            static constexpr const char* names[] = {"mach", "macl", "pr"};
            line(text, rn + " = cpu->" + names[low8 >> 4] + ";");
        } else if (low8 == 0x29) {
            line(text, rn + " = qz_sh2_t(cpu)?1u:0u;");
        } else if (low8 == 0x03 || low8 == 0x23) {
            delayed(kControlRegister);
            control.reg = static_cast<std::int32_t>(n);
            control.add_pc = true;
            if (low8 == 0x03) {
                control.sets_pr = true;
                control.pr_value = pc + 4u;
            }
        } else if (low >= 0x4 && low <= 0x6) {
            emit_bus_write(text, local, 8u << (low - 0x4), "cpu->r[0]+" + rn, rm);
        } else if (low == 0x7) {
            line(text, "cpu->macl = " + rm + " * " + rn + ";");
        } else if (low >= 0xC && low <= 0xE) {
            emit_bus_read(text, local, 8u << (low - 0xC), n, "cpu->r[0]+" + rm, low != 0xE);
        } else if (low == 0xF) {
            line(text, "qz_sh2_mac_long(cpu,bus," + dec(m) + "u," + dec(n) + "u);");
            local.read32 = true;
        } else {
            unsupported();
        }
        break;
    case 0x1: emit_bus_write(text, local, 32, rn + "+" + dec(low * 4u) + "u", rm); break;
    case 0x2:
        switch (low) {
        case 0x0:
        case 0x1:
        case 0x2: emit_bus_write(text, local, 8u << low, rn, rm); break;
        case 0x4:
        case 0x5:
        case 0x6:
            line(text, rn + " -= " + dec(1u << (low - 0x4)) + "u;");
            emit_bus_write(text, local, 8u << (low - 0x4), rn, rm);
            break;
        case 0x8: line(text, "qz_sh2_set_t(cpu,(" + rn + " & " + rm + ")==0u);"); break;
        case 0x9: line(text, rn + " &= " + rm + ";"); break;
        case 0xB: line(text, rn + " |= " + rm + ";"); break;
        case 0xD: line(text, rn + " = (" + rm + "<<16u) | (" + rn + ">>16u);"); break;
        case 0xF:
            line(text, "cpu->macl = (uint32_t)((int32_t)(int16_t)" + rm + " * (int32_t)(int16_t)" + rn + ");");
            break;
        default: unsupported();
        }
        break;
    case 0x3:
        switch (low) {
        case 0x0: line(text, "qz_sh2_set_t(cpu," + rn + "==" + rm + ");"); break;
        case 0x2: line(text, "qz_sh2_set_t(cpu," + rn + ">=" + rm + ");"); break;
        case 0x3: line(text, "qz_sh2_set_t(cpu,(int32_t)" + rn + " >= (int32_t)" + rm + ");"); break;
        case 0x7: line(text, "qz_sh2_set_t(cpu,(int32_t)" + rn + " > (int32_t)" + rm + ");"); break;
        case 0x8: line(text, rn + " -= " + rm + ";"); break;
        case 0xA: line(text, "qz_sh2_subc(cpu," + dec(n) + "u," + dec(m) + "u);"); break;
        case 0xC: line(text, rn + " += " + rm + ";"); break;
        case 0xD:
            line(text, "{ int64_t p=(int64_t)(int32_t)" + rm + "*(int64_t)(int32_t)" + rn +
                           "; cpu->mach=(uint32_t)((uint64_t)p>>32u); cpu->macl=(uint32_t)p; }");
            break;
        default: unsupported();
        }
        break;
    case 0x4:
        switch (low8) {
        case 0x00:
        case 0x20: line(text, "qz_sh2_shift_left1(cpu," + dec(n) + "u);"); break;
        case 0x01: line(text, "qz_sh2_shift_right1(cpu," + dec(n) + "u);"); break;
        case 0x21: line(text, "qz_sh2_shift_arithmetic_right1(cpu," + dec(n) + "u);"); break;
        case 0x24: line(text, "qz_sh2_rotcl(cpu," + dec(n) + "u);"); break;
        case 0x10: line(text, "--" + rn + "; qz_sh2_set_t(cpu," + rn + "==0u);"); break;
        case 0x11: line(text, "qz_sh2_set_t(cpu,(int32_t)" + rn + ">=0);"); break;
        case 0x15: line(text, "qz_sh2_set_t(cpu,(int32_t)" + rn + ">0);"); break;
        case 0x08:
        case 0x18:
        case 0x28: {
            static constexpr unsigned counts[] = {2, 8, 16};
            line(text, rn + " <<= " + dec(counts[low8 >> 4]) + "u;");
            break;
        }
        case 0x09:
        case 0x19:
        case 0x29: {
            static constexpr unsigned counts[] = {2, 8, 16};
            line(text, rn + " >>= " + dec(counts[low8 >> 4]) + "u;");
            break;
        }
        case 0x02:
        case 0x12:
        case 0x22: {
            static constexpr const char* names[] = {"cpu->mach", "cpu->macl", "cpu->pr"};
            line(text, rn + "-=4u;");
            emit_bus_write(text, local, 32, rn, names[low8 >> 4]);
            break;
        }
        case 0x06:
        case 0x16:
        case 0x26: {
            static constexpr const char* names[] = {"mach", "macl", "pr"};
            line(text,
                 std::string("cpu->") + names[low8 >> 4] + " = bus->read32(bus->context," + rn + "); " + rn + "+=4u;");
            local.read32 = true;
            break;
        }
        case 0x0A:
        case 0x1A:
        case 0x2A: {
            static constexpr const char* names[] = {"mach", "macl", "pr"};
            line(text, std::string("cpu->") + names[low8 >> 4] + " = " + rn + ";");
            break;
        }
        case 0x0E:
        case 0x1E:
        case 0x2E: {
            static constexpr const char* names[] = {"sr", "gbr", "vbr"};
            line(text, std::string("cpu->") + names[low8 >> 4] + " = " + rn + ";");
            break;
        }
        case 0x0B:
            delayed(kControlRegister);
            control.reg = static_cast<std::int32_t>(n);
            control.sets_pr = true;
            control.pr_value = pc + 4u;
            break;
        case 0x2B:
            delayed(kControlRegister);
            control.reg = static_cast<std::int32_t>(n);
            break;
        default:
            if (low == 0xF) {
                line(text, "qz_sh2_mac_word(cpu,bus," + dec(m) + "u," + dec(n) + "u);");
                local.read16 = true;
            } else {
                unsupported();
            }
        }
        break;
    case 0x5: emit_bus_read(text, local, 32, n, rm + "+" + dec(low * 4u) + "u", false); break;
    case 0x6:
        switch (low) {
        case 0x0:
        case 0x1:
        case 0x2: emit_bus_read(text, local, 8u << low, n, rm, low != 0x2); break;
        case 0x3: line(text, rn + " = " + rm + ";"); break;
        case 0x4:
        case 0x5:
        case 0x6:
            emit_bus_read(text, local, 8u << (low - 0x4), n, rm, low != 0x6);
            // With Rn the address register itself, the loaded value is the result: the processor
            // does not increment a register it has just loaded.
            if (m != n) line(text, rm + " += " + dec(1u << (low - 0x4)) + "u;");
            break;
        case 0x8:
            line(text, "{ uint32_t v=" + rm + "; " + rn + "=(v&0xFFFF0000u)|((v>>8u)&0xFFu)|((v&0xFFu)<<8u); }");
            break;
        case 0x9: line(text, "{ uint32_t v=" + rm + "; " + rn + "=(v>>16u)|(v<<16u); }"); break;
        case 0xB: line(text, rn + " = 0u - " + rm + ";"); break;
        case 0xC: line(text, rn + " = " + rm + " & 0xFFu;"); break;
        case 0xD: line(text, rn + " = " + rm + " & 0xFFFFu;"); break;
        case 0xF: line(text, rn + " = qz_sh2_sign16(" + rm + ");"); break;
        default: unsupported();
        }
        break;
    case 0x7: line(text, rn + " += " + hex32(sign_extend8(low8)) + ";"); break;
    case 0x8: {
        const std::string rd = reg(m);  // the register of nibble 4-7 in the @(disp,Rn) forms
        const unsigned disp = low;
        switch (n) {
        case 0x0: emit_bus_write(text, local, 8, rd + "+" + dec(disp) + "u", "cpu->r[0]"); break;
        case 0x1: emit_bus_write(text, local, 16, rd + "+" + dec(disp * 2u) + "u", "cpu->r[0]"); break;
        case 0x4: emit_bus_read(text, local, 8, 0, rd + "+" + dec(disp) + "u", true); break;
        case 0x5: emit_bus_read(text, local, 16, 0, rd + "+" + dec(disp * 2u) + "u", true); break;
        case 0x8: line(text, "qz_sh2_set_t(cpu,cpu->r[0]==" + hex32(sign_extend8(low8)) + ");"); break;
        case 0x9:
        case 0xB:
        case 0xD:
        case 0xF:
            control.kind = kControlConditional;
            control.delayed = n == 0xD || n == 0xF;
            control.branch_if_t = n == 0x9 || n == 0xD;
            control.target = pc + 4u + sign_extend8(low8) * 2u;
            break;
        default: unsupported();
        }
        break;
    }
    case 0x9: {
        const std::uint64_t address = std::uint64_t{pc} + 4u + 2u * low8;
        if (!literal_in_image(address, 2, image, image_base)) {
            error = "SH-2 MOV.W literal leaves supplied code image";
            return false;
        }
        const std::size_t at = static_cast<std::size_t>(address - image_base);
        const std::uint32_t value = load_be16(image.data() + at);
        line(text, rn + " = qz_sh2_sign16(0x" + hex_digits(value, 4, true) + "u);");
        break;
    }
    case 0xA:
    case 0xB:
        delayed(kControlBranch);
        control.target = pc + 4u + sign_extend12(op & 0xFFFu) * 2u;
        if ((op >> 12) == 0xB) {
            control.sets_pr = true;
            control.pr_value = pc + 4u;
        }
        break;
    case 0xC: {
        const unsigned sub = n;
        switch (sub) {
        case 0x0:
        case 0x1:
        case 0x2: emit_bus_write(text, local, 8u << sub, "cpu->gbr+" + dec(low8 << sub) + "u", "cpu->r[0]"); break;
        case 0x3:
            control.kind = kControlTrap;
            control.trap_vector = static_cast<std::uint8_t>(low8);
            break;
        case 0x4:
        case 0x5:
        case 0x6:
            emit_bus_read(text, local, 8u << (sub - 4), 0, "cpu->gbr+" + dec(low8 << (sub - 4)) + "u", sub != 0x6);
            break;
        case 0x7: line(text, "cpu->r[0] = " + hex32(runtime_base + ((pc + 4u) & ~3u) + 4u * low8) + ";"); break;
        case 0x8: line(text, "qz_sh2_set_t(cpu,(cpu->r[0]&0x" + hex_digits(low8, 2, true) + "u)==0u);"); break;
        case 0x9: line(text, "cpu->r[0] &= 0x" + hex_digits(low8, 2, true) + "u;"); break;
        case 0xB: line(text, "cpu->r[0] |= 0x" + hex_digits(low8, 2, true) + "u;"); break;
        default: unsupported();
        }
        break;
    }
    case 0xD: {
        const std::uint64_t address = std::uint64_t{(pc + 4u) & ~3u} + 4u * low8;
        if (!literal_in_image(address, 4, image, image_base)) {
            error = "SH-2 MOV.L literal leaves supplied code image";
            return false;
        }
        const std::size_t at = static_cast<std::size_t>(address - image_base);
        const std::uint32_t value = load_be32(image.data() + at);
        line(text, rn + " = " + hex32(value) + ";");
        break;
    }
    case 0xE: line(text, rn + " = " + hex32(sign_extend8(low8)) + ";"); break;
    default: unsupported();
    }

    if (!ok) {
        control = Control{};
        error = "unsupported SH-2 opcode 0x" + hex_digits(op, 4, true) + " at " + hex32(pc);
        return false;
    }
    out << text.str();
    needs.read8 |= local.read8;
    needs.read16 |= local.read16;
    needs.read32 |= local.read32;
    needs.write8 |= local.write8;
    needs.write16 |= local.write16;
    needs.write32 |= local.write32;
    return true;
}

std::string sh2_symbol(std::uint32_t entry) {
    return "qz_runtime_sh2_" + hex_digits(entry, 8, false);
}

void emit_function_head(std::ostream& out, std::uint32_t entry) {
    out << "QZ_EXPORT int QZ_CALL " << sh2_symbol(entry)
        << "(QzCpuSh2 *cpu, const QzBusApi *bus, QzYieldEvent *out_yield) {\n";
    line(out,
         "uint32_t qz_pending_target=0u,qz_pending_fallthrough=0u; unsigned qz_pending_kind=0u; int "
         "qz_pending_taken=0;");
}

void emit_budget(std::ostream& out, std::uint32_t instruction_count) {
    const std::string count = dec(instruction_count) + "u";
    line(out, "if (cpu->instruction_budget != 0u && cpu->instruction_count + " + count +
                  " >= cpu->instruction_budget) return QZ_STATUS_EXECUTION_ERROR;");
    line(out, "cpu->instruction_count += " + count + ";");
}

void emit_pc_store(std::ostream& out, std::uint32_t pc) {
    line(out, "cpu->pc = " + hex32(pc) + ";");
}

unsigned sh2_cycle_cost(std::uint16_t opcode) {
    const unsigned op = opcode;
    const unsigned group = op >> 12;
    const unsigned low8 = op & 0xFFu;
    const unsigned low = op & 0xFu;
    if ((op & 0xFF00u) == 0x8D00u || (op & 0xFF00u) == 0x8F00u || group == 0xA || group == 0xB || op == 0x000Bu ||
        (group == 0x0 && (low8 == 0x03 || low8 == 0x23)) || (group == 0x4 && (low8 == 0x0B || low8 == 0x2B)))
        return 2;
    if (op == 0x002Bu) return 4;
    if ((op & 0xFF00u) == 0xC300u) return 8;
    if (op == 0x001Bu) return 3;
    if (group == 0x4 && (low8 == 0x07 || low8 == 0x17 || low8 == 0x27)) return 3;
    if (group == 0x4 && (low8 == 0x03 || low8 == 0x13 || low8 == 0x23)) return 2;
    if (group == 0x4 && low8 == 0x1B) return 4;
    if ((op & 0xFF00u) >= 0xCC00u && (op & 0xFF00u) <= 0xCF00u) return 3;
    if ((group == 0x0 && low == 0x7) || (group == 0x3 && (low == 0x5 || low == 0xD))) return 2;
    if ((group == 0x0 || group == 0x4) && low == 0xF) return 3;
    return 1;
}

void emit_cycle_statement(std::ostream& out, std::uint16_t opcode) {
    const unsigned high = opcode & 0xFF00u;
    if (high == 0x8900u || high == 0x8B00u) {
        line(out, std::string("{ uint64_t qz_cycles=((cpu->sr&1u)") + (high == 0x8900u ? "!=0u" : "==0u") +
                      ")?3u:1u; if(cpu->cycle_budget!=0u && cpu->cycle_count+qz_cycles>cpu->cycle_budget) return "
                      "QZ_STATUS_EXECUTION_ERROR; cpu->cycle_count+=qz_cycles; }");
        return;
    }
    const std::string cost = dec(sh2_cycle_cost(opcode)) + "u";
    line(out, "if(cpu->cycle_budget!=0u && cpu->cycle_count+" + cost +
                  ">cpu->cycle_budget) return QZ_STATUS_EXECUTION_ERROR; cpu->cycle_count+=" + cost + ";");
}

void emit_yield_tail(std::ostream& out, std::uint32_t reason) {
    line(out, "out_yield->reason = " + dec(reason) + "u;");
    line(out, "return QZ_STATUS_OK;");
}

void emit_pending_transfer(std::ostream& out, const Control& control, std::uint32_t pc) {
    if (control.sets_pr) line(out, "cpu->pr=" + hex32(control.pr_value) + ";");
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
        line(out, "qz_pending_target=" + reg(static_cast<unsigned>(control.reg)) +
                      (control.add_pc ? "+" + hex32(pc + 4u) : std::string()) + fallthrough +
                      "; qz_pending_taken=1; qz_pending_kind=1u;");
        break;
    case kControlReturn: line(out, "qz_pending_kind=2u;"); break;
    case kControlException: line(out, "qz_pending_kind=3u;"); break;
    default: break;
    }
}

void emit_dispatch(std::ostream& out) {
    line(out,
         "if (qz_pending_kind == 1u) { cpu->pc = qz_pending_taken ? qz_pending_target : qz_pending_fallthrough; }");
    line(out, "else if (qz_pending_kind == 2u) { cpu->pc = cpu->pr; }");
    line(out, "else if (qz_pending_kind == 3u) {");
    line(out, "    uint32_t qz_return_pc = bus->read32(bus->context,cpu->r[15]);");
    line(out, "    uint32_t qz_return_sr = bus->read32(bus->context,cpu->r[15]+4u);");
    line(out, "    cpu->r[15]+=8u; cpu->sr=qz_return_sr; cpu->pc=qz_return_pc;");
    line(out, "}");
}

void emit_conditional_exit(std::ostream& out, const Control& control, std::uint32_t pc) {
    line(out, std::string("cpu->pc=((cpu->sr&1u)") + (control.branch_if_t ? "!=0u" : "==0u") + ")?" +
                  hex32(control.target) + ":" + hex32(pc + 2u) + ";");
}

void emit_trap_exit(std::ostream& out, const Control& control, std::uint32_t pc) {
    line(out, "cpu->r[15]-=4u; bus->write32(bus->context,cpu->r[15],cpu->sr);");
    line(out, "cpu->r[15]-=4u; bus->write32(bus->context,cpu->r[15]," + hex32(pc + 2u) + ");");
    line(out, "cpu->pc=bus->read32(bus->context,cpu->vbr+" + dec(control.trap_vector) + "u*4u);");
}

void emit_sleep_exit(std::ostream& out, std::uint32_t pc) {
    line(out, "cpu->pc=" + hex32(pc + 2u) + ";");
}

void emit_function_close(std::ostream& out, std::uint32_t end, std::uint32_t reason) {
    emit_pc_store(out, end);
    emit_yield_tail(out, reason);
    out << "}\n";
}

}  // namespace tolmo::bootstrap::sh2_c
