/*
 * Turns a run of SH-2 instruction words from a code image into the C source of one block function.
 * materialize_sh2_image_from_entry decodes forward from an entry to find where the block ends,
 * then hands that range to materialize_sh2_image_linear. The linear pass translates each word
 * through the C emitter and wraps the body in the module preamble, function head, budget and
 * close. Both reset program and error on entry, and return false with a message on failure.
 * normalize_sh2_runtime_pc maps on-chip and SDRAM addresses to image offsets.
 */
#include "aot/sh2_image_materializer.hpp"

#include "aot/sh2_c_emitter.hpp"
#include "aot/sh2_instruction_table.hpp"
#include "base/byte_order.hpp"

#include <sstream>

namespace tolmo::bootstrap {
namespace {

// Largest span of one block in bytes, 2048 instruction words.
constexpr std::uint32_t kProbeLimit = 4096;

// 64-bit, so base plus size cannot wrap.
std::uint64_t image_end(std::span<const std::uint8_t> image, std::uint32_t image_base) {
    return std::uint64_t{image_base} + image.size();
}

}  // namespace

bool materialize_sh2_image_linear(std::span<const std::uint8_t> image, std::uint32_t image_base, std::uint32_t start,
                                  std::uint32_t end, Sh2MaterializedProgram& program, std::string& error,
                                  QzYieldReason reason, std::uint32_t runtime_base, Sh2MaterializeOptions options) {
    program = Sh2MaterializedProgram{};
    error.clear();
    if ((start & 1u) != 0u || (end & 1u) != 0u || start >= end) {
        error = "SH-2 materializer range must be non-empty and 16-bit aligned";
        return false;
    }
    if (start < image_base || end > image_end(image, image_base) || end - start > kProbeLimit) {
        error = "SH-2 materializer range lies outside supplied code image or exceeds probe limit";
        return false;
    }

    const auto yield_reason = static_cast<std::uint32_t>(reason);
    std::vector<std::uint16_t> words;
    std::ostringstream body;
    bool in_delay_slot = false;
    for (std::uint32_t pc = start;; pc += 2) {
        const std::uint16_t word = load_be16(image, pc - image_base);
        words.push_back(word);
        // Written ahead of the PC store and the instruction's own statements.
        if (options == 0) sh2_c::emit_cycle_statement(body, word);

        sh2_c::Needs needs{};
        sh2_c::Control control{};
        // Translated into its own stream so the PC store can go ahead of it when the instruction
        // calls a bus callback.
        std::ostringstream text;
        if (!sh2_c::emit_opcode(word, pc, image, image_base, runtime_base, text, needs, control, error)) return false;
        if (needs.any()) sh2_c::emit_pc_store(body, pc);
        body << text.str();

        if (control.kind == sh2_c::kControlTrap || control.kind == sh2_c::kControlSleep) {
            if (in_delay_slot) {
                error = "SH-2 materializer encountered control transfer in a delay slot";
                return false;
            }
            if (control.kind == sh2_c::kControlTrap)
                sh2_c::emit_trap_exit(body, control, pc);
            else
                sh2_c::emit_sleep_exit(body, pc);
            sh2_c::emit_yield_tail(body, yield_reason);
            break;
        }
        // The word after a delayed transfer must transfer nothing; the pending transfer is then
        // dispatched and the block ends.
        if (in_delay_slot) {
            if (control.kind != sh2_c::kControlNone) {
                error = "SH-2 materializer encountered control transfer in a delay slot";
                return false;
            }
            sh2_c::emit_dispatch(body);
            sh2_c::emit_yield_tail(body, yield_reason);
            break;
        }
        if (control.kind == sh2_c::kControlNone) {
            // A plain word ends the block only at the range's last word; e.g. end 0x106 stops
            // after the word at 0x104.
            if (pc + 2u >= end) break;
            continue;
        }
        if (!control.delayed) {
            // Only BT and BF transfer without a delay slot; they end the block with a conditional
            // exit.
            if (control.kind != sh2_c::kControlConditional) {
                error = "unsupported non-delayed SH-2 control kind";
                return false;
            }
            sh2_c::emit_conditional_exit(body, control, pc);
            sh2_c::emit_yield_tail(body, yield_reason);
            break;
        }
        if (pc + 2u >= end) {
            error = "SH-2 delayed control transfer is missing its delay-slot instruction";
            return false;
        }
        if (control.kind < sh2_c::kControlBranch || control.kind > sh2_c::kControlException) {
            error = "unsupported delayed SH-2 control kind";
            return false;
        }
        // Trace: start 0x100, end 0x106 and BRA at 0x102 give a pending statement at 0x102 and a
        // dispatch after the slot at 0x104, with three words.
        sh2_c::emit_pending_transfer(body, control, pc);
        in_delay_slot = true;
    }

    std::ostringstream module;
    module << sh2_c::sh2_module_preamble();
    sh2_c::emit_function_head(module, start);
    // Counts only the words translated, which can be fewer than (end - start) / 2 when a transfer
    // ends the loop early.
    sh2_c::emit_budget(module, static_cast<std::uint32_t>(words.size()));
    module << body.str();
    // Written after every body, including one that already ended with a yield tail.
    sh2_c::emit_function_close(module, end, yield_reason);

    program.entry = start;
    program.end = end;
    program.symbol = sh2_c::sh2_symbol(start);
    program.source = module.str();
    program.words = std::move(words);
    return true;
}

bool materialize_sh2_image_from_entry(std::span<const std::uint8_t> image, std::uint32_t image_base,
                                      std::uint32_t entry, Sh2MaterializedProgram& program, std::string& error,
                                      QzYieldReason reason, std::uint32_t runtime_base, Sh2MaterializeOptions options) {
    program = Sh2MaterializedProgram{};
    error.clear();
    const std::uint64_t limit = image_end(image, image_base);
    if (entry < image_base || (entry & 1u) != 0u || std::uint64_t{entry} + 2u > limit) {
        error = "SH-2 block entry lies outside supplied code image or is not 16-bit aligned";
        return false;
    }

    bool pending = false;
    std::uint64_t end = 0;
    for (std::uint64_t pc = entry;;) {
        const auto address = static_cast<std::uint32_t>(pc);
        const sh2_c::Sh2Decoded op = sh2_c::sh2_decode(load_be16(image, address - image_base));
        // A word the translation would refuse ends the search with the translation's refusal.
        if (!sh2_c::sh2_translatable(op, address, image, image_base, error)) return false;
        const bool transfers = op.row->control != sh2_c::kControlNone;
        const std::uint64_t next = pc + 2u;
        if (pending) {
            if (transfers) {
                error = "SH-2 block discovery encountered control transfer in a delay slot";
                return false;
            }
            // The delay slot is the last word, so the block ends just after it.
            end = next;
            break;
        }
        if (transfers && !op.row->delay_slot) {
            end = next;
            break;
        }
        pending = transfers && op.row->delay_slot;
        // Discovery ends only at a transfer, so reaching the image's end or 2048 words from the
        // entry fails. end is set before this check, so end - entry never exceeds kProbeLimit, as
        // the linear pass requires.
        if (next + 2u > limit || next == std::uint64_t{entry} + kProbeLimit) {
            error = pending ? "SH-2 block discovery ended before pending delay slot"
                            : "SH-2 basic block exceeds discovery limit or code image";
            return false;
        }
        pc = next;
    }
    return materialize_sh2_image_linear(image, image_base, entry, static_cast<std::uint32_t>(end), program, error,
                                        reason, runtime_base, options);
}

std::uint32_t normalize_sh2_runtime_pc(std::uint32_t address, std::uint32_t sdram_base) {
    // Adding 0x40000000 wraps [0xC0000000, 0xC0001000) onto [0, 0x1000), so the result is the
    // on-chip offset.
    if (address + 0x40000000u < 0x1000u) return address - 0xC0000000u;
    // e.g. 0x06001234 with sdram_base 0x20000 gives 0x21234; addresses outside both ranges pass
    // unchanged.
    if (address >= 0x06000000u && address <= 0x063FFFFFu) return sdram_base + (address - 0x06000000u);
    return address;
}

}  // namespace tolmo::bootstrap
