/*
 * Turns one local derivation of 68K instructions into the C source of a single exported function.
 * Emitter::run first validates the range and the instruction list, and collects the set of derived
 * PCs and the return addresses of internal calls. Only then does it emit one labelled block per
 * instruction, because branch, call and return emission look these up. The blocks are wrapped in
 * the prelude, an instruction-budget check and a dispatch chain that jumps to the label matching
 * cpu->pc. Data instructions are translated by the instruction-translation module. Control flow
 * becomes a goto when its target is derived; otherwise the function returns with cpu->pc set, and
 * the host run loop picks the next function.
 */
#include "aot/m68k_c_emitter.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "aot/m68k_instruction_translation.hpp"
#include "aot/m68k_operand_access.hpp"
#include "aot_runtime/qz_preludes.hpp"
#include "base/byte_order.hpp"

namespace tolmo::bootstrap {
namespace {

using Instruction = M68kDerivedInstruction;
using Operand = M68kDerivedOperand;

// How far above its entry one function may reach.
constexpr std::uint32_t kProbeLimit = 4096;

// The MARS COMM registers as the 68K sees them.
constexpr std::uint32_t kCommFirst = 0xA15120;
// Inclusive upper bound: an absolute operand at 0xA1512F still counts as a COMM register, while
// 0xA15130 does not.
constexpr std::uint32_t kCommLast = 0xA1512F;

// Stores the message and returns false, so that a caller can report and leave in one `return
// fail(...)` statement.
bool fail(std::string& error, const char* message) {
    error = message;
    return false;
}

// Always eight lowercase digits, zero padded, so 0x880010 gives "00880010". The buffer of 12 holds
// them with the terminator.
std::string hex8_lower(std::uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

// One label per derived PC. The same string serves as the label definition and as every goto
// target, so the two always agree.
std::string label(std::uint32_t pc) {
    return "qz_m68k_pc_" + hex8_lower(pc);
}

// Holds references to the caller's program and error string, so run writes its results and
// messages straight into them. It is built for a single call.
class Emitter {
public:
    Emitter(std::span<const std::uint8_t> image, std::uint32_t base, const M68kLocalDerivation& derivation,
            M68kMaterializedProgram& program, std::string& error)
        : image_(image), base_(base), derivation_(derivation), program_(program), error_(error) {}

    bool run() {
        // Resets the output first, so a failure never leaves source from an earlier call behind.
        program_ = M68kMaterializedProgram{};
        const auto& list = derivation_.instructions;
        if (list.empty()) {
            return fail(error_, "68K sparse materializer requires a non-empty local derivation");
        }
        const std::uint32_t entry = derivation_.entry;
        const std::uint32_t end = derivation_.end;
        // Requires base <= entry < end, with entry and end both even. With base 0x880000, an entry
        // of 0x880001 is rejected as odd, and entry == end is rejected as empty.
        if (entry < base_ || entry >= end || (entry & 1u) != 0 || (end & 1u) != 0) {
            return fail(error_, "68K materializer range must be non-empty, aligned, and inside code image");
        }
        // The 64-bit sum keeps end - base from wrapping. The second test caps the function at
        // kProbeLimit bytes past its entry: entry 0x880000 allows an end up to 0x881000.
        if (image_.size() < std::uint64_t{end} - base_ || end - entry > kProbeLimit) {
            return fail(error_, "68K materializer range lies outside code image or exceeds probe limit");
        }
        // pcs_ must be complete before any instruction is emitted, because every internal branch
        // and call target is checked against it.
        for (const Instruction& in : list) {
            pcs_.insert(in.pc);
        }
        if (!pcs_.contains(entry)) {
            return fail(error_, "68K sparse materializer derivation does not contain its entry");
        }
        // The list must be sorted by PC with no overlap, though gaps are allowed. A 4-byte
        // instruction at 0x880010 forces the next one to start at 0x880014 or later.
        for (std::size_t i = 1; i < list.size(); ++i) {
            if (list[i].pc < std::uint64_t{list[i - 1].pc} + list[i - 1].length) {
                return fail(error_, "68K sparse materializer rejects overlapping derived instructions");
            }
        }
        // Records the return address of each internal call that falls through inside the set. RTS
        // emission later compares the popped address with these and jumps straight to the label
        // instead of leaving the function.
        for (const Instruction& in : list) {
            if (in.control != Instruction::kControlCall || in.fallthrough_external) {
                continue;
            }
            const std::uint32_t ret = in.pc + in.length;
            if (!pcs_.contains(ret)) {
                return fail(error_, "68K sparse materializer call continuation escapes derived set");
            }
            continuations_.push_back(ret);
        }

        // The body is built in a local string, so a failure part-way leaves program_.source empty
        // after the reset above.
        std::string body;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!instruction(body, list[i], i == 0 ? nullptr : &list[i - 1])) {
                return false;
            }
        }

        const std::string name = "qz_runtime_m68k_" + hex8_lower(entry);
        std::string& text = program_.source;
        text.reserve(qz_m68k_prelude.size() + body.size() + 64 * list.size() + 512);
        text += qz_m68k_prelude;
        text += "QZ_EXPORT int QZ_CALL " + name + "(QzCpu68k* cpu,const QzBusApi* bus,QzYieldEvent* out_yield){\n";
        text += " out_yield->reason=0u;out_yield->flags=0u;out_yield->detail=0u;\n";
        // Announces the whole image as an executable mapping once per entry. The result of this
        // call is not looked at.
        text += " if(bus->check_access!=0)bus->check_access(bus->context," + m68k_literal(base_) + "," +
                std::to_string(image_.size()) + "u,QZ_BUS_ACCESS_EXECUTABLE_MAPPING_ARM);\n";
        const std::string count = std::to_string(list.size());
        // The whole derived list is charged up front, whatever path actually runs. With count 90,
        // 12 instructions and budget 100, 90 + 12 >= 100, so the function returns an execution
        // error without running. A budget of 0 disables the check.
        text += " if(cpu->instruction_budget!=0u && cpu->instruction_count+" + count +
                "u >= cpu->instruction_budget) return QZ_STATUS_EXECUTION_ERROR;\n";
        text += " cpu->instruction_count += " + count + "u;\n";
        // The function can be entered at any derived PC, not only at the entry. A PC outside the
        // set falls to the error return below.
        for (const Instruction& in : list) {
            text += " if(cpu->pc==" + m68k_literal(in.pc) + ") goto " + label(in.pc) + ";";
        }
        text += " return QZ_STATUS_EXECUTION_ERROR;\n";
        text += body;
        char tail[64];
        // Execution that falls past the last derived instruction's block lands here and leaves
        // with cpu->pc at `end`.
        std::snprintf(tail, sizeof tail, "qz_m68k_end:\n cpu->pc=0x%08Xu;\n return QZ_STATUS_OK;\n}\n",
                      static_cast<unsigned>(end));
        text += tail;
        // These fields are set only on success, after the source is complete.
        program_.entry_pc = entry;
        program_.end_pc = end;
        program_.function_name = name;
        return true;
    }

private:
    bool instruction(std::string& out, const Instruction& in, const Instruction* previous) {
        const std::uint64_t offset = std::uint64_t{in.pc} - base_;
        // Rechecks the opcode word against the image bytes, so a derivation made over other code
        // is rejected. At least two bytes must exist at the offset.
        if (in.pc < base_ || offset + 2 > image_.size() || load_be16(image_.data() + offset) != in.opcode) {
            return fail(error_, "68K sparse materializer derivation opcode no longer matches code image");
        }
        // Follows list order, which the earlier overlap check has made PC order.
        program_.opcode_words.push_back(in.opcode);
        out += label(in.pc) + ":\n";
        char pc_line[40];
        // Setting cpu->pc before the instruction's code means that bus callbacks reading the live
        // pc attribute accesses to this instruction. Any early return also leaves pc pointing at
        // it, so it is rerun from the start.
        std::snprintf(pc_line, sizeof pc_line, "    cpu->pc = 0x%08Xu;\n", static_cast<unsigned>(in.pc));
        out += pc_line;
        // The gate runs before any part of the MOVE, so a yield there has no side effects to undo.
        if (!write_gate(out, in)) {
            return false;
        }
        // A length of zero, or one running past `end`, is rejected. Without this, `next` below
        // could point outside the function.
        if (in.length == 0 || std::uint64_t{in.pc} + in.length > derivation_.end) {
            return fail(error_, "68K sparse materializer received invalid derived instruction size");
        }
        if (m68k_is_data_family(in.family)) {
            if (!translate_m68k_data_instruction(out, in, error_)) {
                return false;
            }
        } else if (!control(out, in, previous)) {
            return false;
        }
        const std::string next = m68k_literal(in.pc + in.length);
        // After each instruction the host is asked about the next PC. A reply of boundary-required
        // makes the function return with pc there, so the host can take over between instructions.
        out += "    if(bus->check_access!=0 && bus->check_access(bus->context," + next +
               ",0u,QZ_BUS_ACCESS_EXECUTABLE_MAPPING_PROBE)==QZ_BUS_ACCESS_BOUNDARY_REQUIRED){cpu->pc=" + next +
               ";return QZ_STATUS_OK;}\n";
        if (in.fallthrough_external) {
            // An external fallthrough leaves the function at the next PC instead of running into
            // the next instruction's label.
            out += "    cpu->pc=" + next + "; return QZ_STATUS_OK;\n";
        }
        return true;
    }

    // A word copy from (An)+ into (An) or (An)+ may be a transfer into a port that the host wants to
    // see as a scheduling point; the host is asked before anything of the MOVE happens.
    bool write_gate(std::string& out, const Instruction& in) {
        const Operand& src = in.operands[0];
        const Operand& dst = in.operands[1];
        // Matches only MOVE.W whose source is (An)+ and whose destination is (An) or (An)+.
        // Everything else passes with no gate code.
        if (in.family != Instruction::kMove || in.operand_count != 2 || in.size != 16 ||
            src.kind != Operand::kAddressIndirect || !src.post_increment || dst.kind != Operand::kAddressIndirect) {
            return true;
        }
        std::string address;
        if (!m68k_address_expression(dst, address, error_)) {
            return false;
        }
        // The generated gate asks about a 2-byte write at the destination. A denied access aborts
        // with an execution error. Boundary-required yields with a scheduler-boundary reason,
        // flags 1|(2<<8) and the destination address as detail; pc still holds the MOVE, so it is
        // rerun on resumption.
        out += "    { if(bus->check_access!=0){ int qz_m68k_bus_gate=bus->check_access(bus->context," + address +
               ",2u,QZ_BUS_ACCESS_WRITE|QZ_BUS_ACCESS_SCHEDULER_PROBE);";
        out += " if(qz_m68k_bus_gate==QZ_BUS_ACCESS_DENIED)return QZ_STATUS_EXECUTION_ERROR;";
        out += " if(qz_m68k_bus_gate==QZ_BUS_ACCESS_BOUNDARY_REQUIRED){out_yield->reason=QZ_YIELD_SCHEDULER_BOUNDARY;";
        out += "out_yield->flags=1u|(2u<<8u);out_yield->detail=" + address + ";return QZ_STATUS_OK;} } }\n";
        return true;
    }

    // Membership in the derived set, which decides between a goto and leaving the function.
    bool derived(std::uint32_t pc) const { return pcs_.contains(pc); }

    // A conditional branch back over a TST or BTST of a COMM register is the game waiting for the
    // other processor: the taken branch returns to the scheduler instead of spinning.
    static bool comm_poll(const Instruction& in, const Instruction* p) {
        // The test must sit directly before the branch, the branch must be conditional (condition
        // 0 is excluded), and the target must be at or before the test. Together these make the
        // pair a backward loop over the poll.
        if (p == nullptr || p->pc + p->length != in.pc || in.condition == 0 || in.target > p->pc ||
            p->operand_count != 2) {
            return false;
        }
        const bool tst = (p->opcode >> 8) == 0x4A && p->family == Instruction::kBinaryAlu && p->alu_op == 5 &&
                         p->operands[0].kind == Operand::kImmediate && p->operands[0].value == 0;
        const bool btst =
            p->family == Instruction::kBitOperation && p->bit_op == 0 && p->operands[0].kind == Operand::kImmediate;
        const Operand& polled = p->operands[1];
        // The polled operand must be an absolute address in the COMM range. For example, a TST of
        // 0xA15120 followed by a backward conditional branch to it qualifies.
        return (tst || btst) && polled.kind == Operand::kAbsolute && polled.value >= kCommFirst &&
               polled.value <= kCommLast;
    }

    bool control(std::string& out, const Instruction& in, const Instruction* previous) {
        const std::string cc = std::to_string(in.condition);
        switch (in.family) {
        // Checks run in this order: the COMM poll first, then an external target, then an internal
        // goto. A poll is therefore yielded even when its target is derived.
        case Instruction::kBranch:
            if (!in.has_target) {
                return fail(error_, "68K conditional branch target is missing");
            }
            if (comm_poll(in, previous)) {
                out += "    /* MARS_COMM_COOPERATIVE_POLL_BOUNDARY */\n";
                // When taken, the branch sets pc to the target and yields with the polled COMM
                // address as detail. When not taken, it falls through to the next instruction.
                out += "    if(qz_runtime_m68k_condition(cpu," + cc + "u)){cpu->pc=" + m68k_literal(in.target) +
                       ";out_yield->reason=QZ_YIELD_SCHEDULER_BOUNDARY;out_yield->flags=1u;out_yield->detail=" +
                       m68k_literal(previous->operands[1].value) + ";return QZ_STATUS_OK;}\n";
                return true;
            }
            if (in.target_external) {
                out += "    if(qz_runtime_m68k_condition(cpu," + cc + "u)){cpu->pc=" + m68k_literal(in.target) +
                       ";return QZ_STATUS_OK;}\n";
                return true;
            }
            if (!derived(in.target)) {
                return fail(error_, "68K conditional branch target escapes locally derived set");
            }
            out += "    if(qz_runtime_m68k_condition(cpu," + cc + "u)) goto " + label(in.target) + ";\n";
            return true;
        case Instruction::kDecrementBranch: {
            const Operand& counter = in.operands[0];
            // The DBcc counter must be a data register D0–D7, and a static target is required.
            if (in.operand_count != 1 || counter.kind != Operand::kDataRegister || counter.reg > 7 || !in.has_target) {
                return fail(error_, "68K DBcc derived operand shape or target is invalid");
            }
            // The runtime helper receives the counter by pointer. Control leaves or jumps only
            // when the helper returns nonzero.
            const std::string test =
                "    if(qz_runtime_m68k_dbcc(cpu," + cc + "u,&cpu->d[" + std::to_string(counter.reg) + "]))";
            if (in.target_external) {
                out += test + " {cpu->pc=" + m68k_literal(in.target) + ";return QZ_STATUS_OK;}\n";
                return true;
            }
            if (!derived(in.target)) {
                return fail(error_, "68K DBcc target escapes locally derived set");
            }
            out += test + " goto " + label(in.target) + ";\n";
            return true;
        }
        case Instruction::kCall: {
            const std::uint32_t ret = in.pc + in.length;
            // A call needs a continuation the function can resume at, unless its fallthrough is
            // external and RTS will leave the function anyway.
            if (!derived(ret) && !in.fallthrough_external) {
                return fail(error_, "68K call continuation escapes locally derived set");
            }
            // In host-call mode each call adds one depth unit, so the matching RTS is not taken
            // for the host's own return. The return address is pushed by pre-decrementing A7 by 4
            // and writing 32 bits.
            const std::string push =
                "if((cpu->capabilities&QZ_M68K_HOST_CALL)!=0u)cpu->capabilities+=QZ_M68K_HOST_DEPTH_ONE; "
                "cpu->a[7]-=4u;";
            const std::string write = " bus->write32(bus->context,cpu->a[7]," + m68k_literal(ret) + ");";
            if (in.has_target) {
                if (!in.target_external && !derived(in.target)) {
                    return fail(error_, "68K internal call target escapes locally derived set");
                }
                out += "    " + push + write;
                // An external static target leaves the function with pc at the callee, after the
                // push has been made.
                if (in.target_external) {
                    out += " cpu->pc=" + m68k_literal(in.target) + "; return QZ_STATUS_OK;\n";
                } else {
                    out += " goto " + label(in.target) + ";\n";
                }
                return true;
            }
            if (in.operand_count != 1) {
                return fail(error_, "68K dynamic call target operand is missing");
            }
            std::string target;
            if (!m68k_address_expression(in.operands[0], target, error_)) {
                return false;
            }
            // The target is evaluated before the push, so an address expression using A7 sees its
            // value before the call.
            out += "    { uint32_t call_target=" + target + "; " + push + write +
                   " cpu->pc=call_target; return QZ_STATUS_OK; }\n";
            return true;
        }
        case Instruction::kJump: {
            if (in.operand_count != 1) {
                return fail(error_, "68K JMP target operand is missing");
            }
            std::string target;
            if (!m68k_address_expression(in.operands[0], target, error_)) {
                return false;
            }
            // A JMP always leaves the function, even if its target is derived.
            out += "    cpu->pc=" + target + "; return QZ_STATUS_OK;\n";
            return true;
        }
        case Instruction::kReturn:
            // In host-call mode at depth zero, this RTS is the host's own return: pc becomes the
            // reserved host return PC and nothing is popped. Otherwise the return address is
            // popped and the depth is decremented in host-call mode.
            out +=
                "    { if((cpu->capabilities&QZ_M68K_HOST_CALL)!=0u && "
                "(cpu->capabilities&QZ_M68K_HOST_DEPTH_MASK)==0u){cpu->pc=QZ_M68K_HOST_RETURN_PC;return "
                "QZ_STATUS_OK;} uint32_t ret=bus->read32(bus->context,cpu->a[7]); cpu->a[7]+=4u; "
                "if((cpu->capabilities&QZ_M68K_HOST_CALL)!=0u)cpu->capabilities-=QZ_M68K_HOST_DEPTH_ONE;";
            // A popped address that matches a recorded call continuation resumes at its label. Any
            // other address leaves the function with pc set to it and the RTS's PC as detail.
            for (std::uint32_t c : continuations_) {
                out += " if(ret==" + m68k_literal(c) + ") goto " + label(c) + ";";
            }
            out += " out_yield->detail=" + m68k_literal(in.pc) + "; cpu->pc=ret; return QZ_STATUS_OK; }\n";
            return true;
        case Instruction::kReturnFromException:
            // The 68000 restores only the status bits it implements.
            out += "    { uint16_t restored_sr=bus->read16(bus->context,cpu->a[7]);";
            out += " uint32_t restored_pc=bus->read32(bus->context,cpu->a[7]+2u);";
            out +=
                " cpu->a[7]+=6u; cpu->sr=(uint16_t)(restored_sr&0xA71Fu); cpu->pc=restored_pc; return "
                "QZ_STATUS_OK; }\n";
            return true;
        default: return true;  // no statements for a family the decoder does not produce
        }
    }

    std::span<const std::uint8_t> image_;
    std::uint32_t base_;
    const M68kLocalDerivation& derivation_;
    M68kMaterializedProgram& program_;
    std::string& error_;
    // Every derived PC; it is filled in run before emission begins.
    std::unordered_set<std::uint32_t> pcs_;
    // The return addresses of internal calls, in list order. RTS emission tests them in this
    // order.
    std::vector<std::uint32_t> continuations_;
};

}  // namespace

bool materialize_m68k_derived_image(std::span<const std::uint8_t> image, std::uint32_t base,
                                    const M68kLocalDerivation& derivation, M68kMaterializedProgram& program,
                                    std::string& error) {
    // A fresh Emitter for each call, so no derived set or continuation list survives between
    // calls.
    return Emitter(image, base, derivation, program, error).run();
}

bool materialize_m68k_from_entry(std::span<const std::uint8_t> image, std::uint32_t entry,
                                 M68kMaterializedProgram& program, M68kLocalDerivation& derivation, std::string& error,
                                 M68kLocalDerivationLimits limits) {
    // Both outputs are reset before derivation. If materialization fails, `derivation` still holds
    // the derived flow.
    program = M68kMaterializedProgram{};
    derivation = M68kLocalDerivation{};
    if (!derive_m68k_local_control_flow(image, entry, derivation, error, limits)) {
        return false;
    }
    return materialize_m68k_derived_image(image, kM68kCartridgeBase, derivation, program, error);
}

}  // namespace tolmo::bootstrap
