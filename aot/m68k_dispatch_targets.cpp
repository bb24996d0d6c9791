/*
 * Recognises the table and register dispatch shapes that send computed 68K JSR/JMP instructions to
 * their targets, working from a derived instruction closure and the raw cartridge image. Each
 * public recogniser first checks the jump at `index` (or the opcode word at `pc`). It then scans
 * backwards a bounded number of bytes for the instruction that builds the jump target, reads
 * candidate entries from the image, and keeps those whose first instruction decodes. Bus addresses
 * minus kM68kCartridgeBase give the byte offset into `image`. Each table scan stops after
 * kMaxEntries entries.
 */
#include "aot/m68k_dispatch_targets.hpp"

#include <algorithm>
#include <string>

#include "base/byte_order.hpp"

namespace tolmo::local_aot {
namespace {

using bootstrap::kM68kCartridgeBase;
using bootstrap::M68kDerivedInstruction;
using bootstrap::M68kDerivedOperand;
using bootstrap::M68kLocalDerivation;
using bootstrap::M68kLocalDerivationLimits;

// Caps every table scan; at four bytes per pointer that is at most 1024 bytes of table.
constexpr std::size_t kMaxEntries = 256;

// One past the last bus address of the image, in 64 bits so that the 32-bit base plus the size
// cannot wrap.
std::uint64_t image_end(std::span<const std::uint8_t> image) {
    return std::uint64_t{kM68kCartridgeBase} + image.size();
}

// A target must also be even, since 68K instructions start on word boundaries.
bool in_image(std::span<const std::uint8_t> image, std::uint64_t address) {
    return address >= kM68kCartridgeBase && address < image_end(image) && (address & 1) == 0;
}

// True when `size` bytes from `address` lie inside the image.
bool bytes_in_image(std::span<const std::uint8_t> image, std::uint64_t address, std::uint64_t size) {
    return address >= kM68kCartridgeBase && address + size <= image_end(image);
}

// Runs the bootstrap derivation from `entry`, limited to `count` instructions and `span` bytes.
// The error text is discarded: only success with at least one derived instruction counts.
bool derive(std::span<const std::uint8_t> image, std::uint32_t entry, std::uint64_t count, std::uint32_t span,
            M68kLocalDerivation& derivation) {
    std::string error;
    M68kLocalDerivationLimits limits;
    limits.max_instruction_count = count;
    limits.max_span = span;
    return bootstrap::derive_m68k_local_control_flow(image, entry, derivation, error, limits) &&
           !derivation.instructions.empty();
}

// A candidate entry is code when its first instruction decodes inside the image.
bool is_code(std::span<const std::uint8_t> image, std::uint32_t entry) {
    M68kLocalDerivation derivation;
    // Decoding a single instruction keeps the test cheap, but data that happens to decode as an
    // instruction also passes.
    return derive(image, entry, 1, 16, derivation);
}

// The operand_count test guards the read of operands[0]; (An) is the operand of JSR/JMP (An).
bool is_register_indirect(const M68kDerivedInstruction& in) {
    return in.operand_count >= 1 && in.operands[0].kind == M68kDerivedOperand::kAddressIndirect;
}

bool is_data_register(const M68kDerivedOperand& operand, std::uint8_t reg) {
    return operand.kind == M68kDerivedOperand::kDataRegister && operand.reg == reg;
}

// Operands whose `value` the recognisers read as a fixed address: absolute, or d16(PC).
bool is_absolute_or_pc_d16(const M68kDerivedOperand& operand) {
    return operand.kind == M68kDerivedOperand::kAbsolute ||
           (operand.kind == M68kDerivedOperand::kDisplacement && operand.pc_relative);
}

// Sorts and removes duplicates in place, e.g. {8,4,8} becomes {4,8}.
void sort_unique(std::vector<std::uint32_t>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

// The scale that the instruction gives to index register `x`: 0 when it is not one of the three
// scaling forms, -1 for an LSL by a count other than 1 or 2.
int scale_of(const M68kDerivedInstruction& in, std::uint8_t x) {
    if (in.operand_count != 2) return 0;
    const M68kDerivedOperand& source = in.operands[0];
    const M68kDerivedOperand& destination = in.operands[1];
    // shift_op 3 is LSL in the translator's helper table; LSL #1 gives 1<<1 = 2 and LSL #2 gives
    // 1<<2 = 4.
    if (in.family == M68kDerivedInstruction::kShift && in.shift_op == 3 &&
        source.kind == M68kDerivedOperand::kImmediate && is_data_register(destination, x)) {
        if (source.value == 1 || source.value == 2) return 1 << source.value;
        return -1;
    }
    // alu_op 0 is ADD, so ADD.W Dx,Dx doubles the word index.
    if (in.family == M68kDerivedInstruction::kBinaryAlu && in.alu_op == 0 && in.size == 16 &&
        is_data_register(source, x) && is_data_register(destination, x))
        return 2;
    // alu_op 2 (AND in the translator's macro table) applied to the word of Dx is also taken as
    // scale 2.
    if (in.family == M68kDerivedInstruction::kImmediateAlu && in.alu_op == 2 && in.size == 16 &&
        source.kind == M68kDerivedOperand::kImmediate && is_data_register(destination, x))
        return 2;
    return 0;
}

// Length of a branch-table entry at `address`, 0 when it is not BRA, RTS or RTE.
unsigned branch_entry_length(std::span<const std::uint8_t> image, std::uint64_t address) {
    if (!bytes_in_image(image, address, 2)) return 0;
    const std::uint16_t word = load_be16(image, address - kM68kCartridgeBase);
    // A BRA with a nonzero 8-bit displacement is two bytes long; a zero displacement byte means a
    // 16-bit displacement word follows. For example 0x6006 gives 2 and 0x6000 gives 4.
    if ((word >> 8) == 0x60) return (word & 0xFF) != 0 ? 2 : 4;
    if (word == 0x4E75 || word == 0x4E73) return 2;
    return 0;
}

}  // namespace

std::vector<std::uint32_t> discover_m68k_pc_indexed_pointer_targets(std::span<const std::uint8_t> image,
                                                                    const M68kLocalDerivation& closure,
                                                                    std::uint64_t index,
                                                                    std::span<const std::uint32_t> known_roots) {
    const auto& instructions = closure.instructions;
    // Index 0 is rejected because the target-loading instruction must come before the jump in the
    // closure.
    if (index == 0 || index >= instructions.size()) return {};
    const M68kDerivedInstruction& jump = instructions[index];
    if (!is_register_indirect(jump)) return {};
    const std::uint8_t target_reg = jump.operands[0].reg;

    const M68kDerivedInstruction* load = nullptr;
    // Walks backwards from the jump. An instruction more than 64 bytes before it ends the scan,
    // and so does one at a higher pc, whose unsigned difference wraps to a huge value.
    for (std::uint64_t i = index; i-- > 0;) {
        const M68kDerivedInstruction& in = instructions[i];
        if (std::uint64_t{jump.pc} - in.pc > 64) break;
        const M68kDerivedOperand& source = in.operands[0];
        // The load is MOVEA into the jump's own An, from d8(PC,Dn) indexed by a data register.
        if (in.family == M68kDerivedInstruction::kMoveAddress && in.operand_count == 2 &&
            in.operands[1].reg == target_reg && source.kind == M68kDerivedOperand::kIndexed && source.pc_relative &&
            !source.index_is_address) {
            load = &in;
            break;
        }
    }
    if (load == nullptr) return {};

    // The displacement is reinterpreted as unsigned, added, and the sum wrapped to 32 bits, so
    // negatives subtract. For example, value 0x1000 and displacement -2 give 0x1000 + 0xFFFFFFFE,
    // which is masked to 0xFFE.
    const std::uint64_t table =
        (std::uint64_t{load->operands[0].value} + static_cast<std::uint32_t>(load->operands[0].displacement)) &
        0xFFFFFFFFu;
    if (!in_image(image, table)) return {};

    // `bound` is the nearest known root above the table, or 0 when there is none. When the table
    // lies before the load, the nearest derived instruction above the table can also lower it.
    std::uint64_t bound = 0;
    for (const std::uint32_t root : known_roots)
        if (root > table && (bound == 0 || root < bound)) bound = root;
    if (table < load->pc)
        for (const M68kDerivedInstruction& in : instructions)
            if (in.pc > table && (bound == 0 || in.pc < bound)) bound = in.pc;

    std::vector<std::uint32_t> kept;
    // With a close bound, every 4-byte slot below it is read and non-code entries are skipped.
    // Otherwise reading stops at the first non-code entry. For example, table 0x400 and bound
    // 0x40C read slots 0x400, 0x404 and 0x408; slot 0x40C fails at+3 < bound.
    if (bound != 0 && bound - table <= 1024) {
        for (std::size_t k = 0; k < kMaxEntries; ++k) {
            const std::uint64_t at = table + 4 * k;
            if (at + 3 >= bound || !bytes_in_image(image, at, 4)) break;
            const std::uint32_t entry = load_be32(image, at - kM68kCartridgeBase);
            if (in_image(image, entry) && is_code(image, entry)) kept.push_back(entry);
        }
    } else {
        for (std::size_t k = 0; k < kMaxEntries; ++k) {
            const std::uint64_t at = table + 4 * k;
            if (!bytes_in_image(image, at, 4)) break;
            const std::uint32_t entry = load_be32(image, at - kM68kCartridgeBase);
            if (!in_image(image, entry) || !is_code(image, entry)) break;
            kept.push_back(entry);
        }
    }
    // The result is in ascending order rather than table order.
    if (kept.size() < 2) return {};
    sort_unique(kept);
    return kept;
}

std::vector<std::uint32_t> discover_m68k_lea_table_targets(std::span<const std::uint8_t> image,
                                                           const M68kLocalDerivation& closure, std::uint64_t index) {
    const auto& instructions = closure.instructions;
    if (index == 0 || index >= instructions.size()) return {};
    const M68kDerivedInstruction& jump = instructions[index];
    if (!is_register_indirect(jump)) return {};
    const std::uint8_t target_reg = jump.operands[0].reg;

    std::vector<std::uint32_t> best;
    // Outer scan: up to 48 bytes before the jump, for MOVEA d8(Am,Dn),An into the jump's register
    // with a non-PC base Am.
    for (std::uint64_t m = index; m-- > 0;) {
        const M68kDerivedInstruction& load = instructions[m];
        if (std::uint64_t{jump.pc} - load.pc > 48) break;
        const M68kDerivedOperand& source = load.operands[0];
        if (load.family != M68kDerivedInstruction::kMoveAddress || load.operand_count != 2 ||
            load.operands[1].reg != target_reg || source.kind != M68kDerivedOperand::kIndexed || source.pc_relative ||
            source.index_is_address)
            continue;
        const std::uint8_t base_reg = source.reg;
        // Inner scan: up to 32 bytes before that load, for a LEA into Am from a fixed address.
        // Every such pair is tried.
        for (std::uint64_t l = m; l-- > 0;) {
            const M68kDerivedInstruction& lea = instructions[l];
            if (std::uint64_t{load.pc} - lea.pc > 32) break;
            if (lea.family != M68kDerivedInstruction::kLea || lea.operand_count < 2 ||
                lea.operands[1].reg != base_reg || !is_absolute_or_pc_d16(lea.operands[0]))
                continue;
            const std::uint64_t table = lea.operands[0].value;
            if (!in_image(image, table)) continue;
            // The lowest other fixed LEA address above this table ends it, so two adjacent tables
            // are not read as one.
            std::uint64_t bound = image_end(image);
            for (const M68kDerivedInstruction& other : instructions)
                if (other.family == M68kDerivedInstruction::kLea && other.operand_count >= 2 &&
                    is_absolute_or_pc_d16(other.operands[0]) && other.operands[0].value > table &&
                    other.operands[0].value < bound)
                    bound = other.operands[0].value;
            std::vector<std::uint32_t> list;
            for (std::size_t k = 0; k < kMaxEntries; ++k) {
                const std::uint64_t at = table + 4 * k;
                if (at + 4 > bound || !bytes_in_image(image, at, 4)) break;
                const std::uint32_t entry = load_be32(image, at - kM68kCartridgeBase);
                if (!in_image(image, entry) || !is_code(image, entry)) break;
                list.push_back(entry);
            }
            // Only a strictly longer list replaces `best`, so on a tie the pair nearest the jump
            // wins.
            if (list.size() > best.size()) best = std::move(list);
        }
    }
    if (best.size() < 2) return {};
    return best;
}

std::vector<std::uint32_t> discover_m68k_branch_table_targets(std::span<const std::uint8_t> image,
                                                              const M68kLocalDerivation& closure, std::uint64_t index) {
    const auto& instructions = closure.instructions;
    // Index 0 is allowed here because the scale can also come from the byte scan below.
    if (index >= instructions.size()) return {};
    const M68kDerivedInstruction& jump = instructions[index];
    const M68kDerivedOperand& operand = jump.operands[0];
    // The jump must be d8(PC,Dn) indexed by a data register; `x` is that register.
    if (jump.operand_count < 1 || operand.kind != M68kDerivedOperand::kIndexed || !operand.pc_relative ||
        operand.index_is_address)
        return {};
    const std::uint8_t x = operand.index_reg;

    // The nearest scaling form among the derived instructions ends this scan; an LSL by a count other
    // than 1 or 2 ends it without a scale.
    int scale = 0;
    for (std::uint64_t i = index; i-- > 0;) {
        const M68kDerivedInstruction& in = instructions[i];
        if (std::uint64_t{jump.pc} - in.pc > 24) break;
        const int s = scale_of(in, x);
        if (s != 0) {
            // An LSL with another count gives -1, which leaves the scale unknown (0) but still
            // ends the scan.
            scale = s > 0 ? s : 0;
            break;
        }
    }
    if (scale == 0) {
        // No scale from the derived instructions (the jump may even start the closure): decode
        // backwards from the bytes and take the instruction whose chain ends exactly at the jump.
        const std::uint64_t first = std::max<std::uint64_t>(kM68kCartridgeBase, std::uint64_t{jump.pc} - 16);
        // Each even start address is tried, farthest first. The loop stops at the first start
        // whose chain yields a positive scale.
        for (std::uint64_t s = first + (first & 1); s + 2 <= jump.pc && scale == 0; s += 2) {
            std::uint64_t at = s;
            M68kDerivedInstruction last;
            bool chained = false;
            while (at < jump.pc) {
                M68kLocalDerivation one;
                // The decoder must report the requested pc; otherwise the chain is abandoned.
                if (!derive(image, static_cast<std::uint32_t>(at), 1, 16, one) || one.instructions[0].pc != at) break;
                last = one.instructions[0];
                at += last.length;
                // `chained` holds only if the last decoded instruction ends exactly at the jump.
                // For example, a jump at 0x210 and a start at 0x20C followed by two 2-byte
                // instructions land on 0x210.
                chained = at == jump.pc;
            }
            if (!chained) continue;
            const int found = scale_of(last, x);
            if (found > 0) scale = found;
        }
    }

    const std::uint64_t table =
        (std::uint64_t{operand.value} + static_cast<std::uint32_t>(operand.displacement)) & 0xFFFFFFFFu;
    if (!in_image(image, table)) return {};

    std::vector<std::uint32_t> best;
    // With a known scale only that stride is tried. Otherwise 2 then 4 are tried: scale 4 gives
    // {4,0}, and scale 0 gives {2,4}.
    const int tried[2] = {scale != 0 ? scale : 2, scale != 0 ? 0 : 4};
    for (const int s : tried) {
        if (s == 0) continue;
        std::vector<std::uint32_t> list;
        for (std::size_t k = 0; k < kMaxEntries; ++k) {
            const std::uint64_t at = table + std::uint64_t(s) * k;
            if (at < kM68kCartridgeBase || !bytes_in_image(image, at, s)) break;
            // An entry's length must equal the stride. A stride of 2 accepts short BRA, RTS and
            // RTE; a stride of 4 accepts only BRA with a 16-bit displacement.
            if (branch_entry_length(image, at) != unsigned(s)) break;
            list.push_back(static_cast<std::uint32_t>(at));
        }
        // A MOVEQ directly after the last entry is added as a target. For example, table 0x300
        // with stride 2 and 3 entries gives tail 0x306.
        if (list.size() >= 2) {
            const std::uint64_t tail = table + std::uint64_t(s) * list.size();
            M68kLocalDerivation one;
            if (tail <= 0xFFFFFFFFu && derive(image, static_cast<std::uint32_t>(tail), 1, 16, one) &&
                one.instructions.size() == 1 && one.instructions[0].pc == tail &&
                one.instructions[0].family == M68kDerivedInstruction::kMoveQuick)
                list.push_back(static_cast<std::uint32_t>(tail));
        }
        // On equal lengths the stride tried first is kept.
        if (list.size() > best.size()) best = std::move(list);
    }
    if (best.size() < 2) return {};
    return best;
}

std::vector<std::uint32_t> discover_m68k_register_dispatch_targets(std::span<const std::uint8_t> image,
                                                                   std::uint32_t pc) {
    if (!bytes_in_image(image, pc, 2)) return {};
    const std::uint16_t jump = load_be16(image, pc - kM68kCartridgeBase);
    // The mask clears bits 0x40 and 0x07, so both JSR (An) (0x4E90+n) and JMP (An) (0x4ED0+n)
    // match; `n` is the register.
    if ((jump & 0xFFB8) != 0x4E90) return {};
    const unsigned n = jump & 7;

    // The window covers up to 512 bytes before `pc`, clamped to the cartridge base; the pc >= 512
    // test keeps the subtraction from wrapping.
    const std::uint64_t window = std::max<std::uint64_t>(kM68kCartridgeBase, pc >= 512 ? pc - 512u : 0u);
    // There must be room for at least one 6-byte LEA or ADDA before the jump.
    if (pc < window + 6) return {};
    std::vector<std::uint32_t> bases;
    std::vector<std::int32_t> offsets;
    // Words are matched at every even address rather than along decoded instructions, so a match
    // may also come from extension words. Bits 9-11 hold the An that LEA and ADDA write.
    for (std::uint64_t a = window + (window & 1); a + 6 <= pc; a += 2) {
        const std::uint16_t word = load_be16(image, a - kM68kCartridgeBase);
        if (((word >> 9) & 7) != n) continue;
        // For LEA abs.L,An, the base is the following long word. It is kept only if it is even,
        // inside the image, and within 64 KiB of `pc`.
        if ((word & 0xF1FF) == 0x41F9) {
            const std::uint32_t base = load_be32(image, a + 2 - kM68kCartridgeBase);
            const std::uint64_t distance = base > pc ? base - pc : pc - base;
            if (base >= kM68kCartridgeBase && base < image_end(image) && (base & 1) == 0 && distance <= 0x10000)
                bases.push_back(base);
        } else if ((word & 0xF1FF) == 0xD0FC) {
            offsets.push_back(load_be_s16(image, a + 2 - kM68kCartridgeBase));
        }
    }

    // Each base is a candidate by itself and paired with every offset found, whichever order they
    // appeared in.
    std::vector<std::uint32_t> candidates;
    for (const std::uint32_t base : bases) {
        candidates.push_back(base);
        for (const std::int32_t offset : offsets) {
            const std::int64_t sum = std::int64_t{base} + offset;
            if (in_image(image, static_cast<std::uint64_t>(sum))) candidates.push_back(static_cast<std::uint32_t>(sum));
        }
    }
    sort_unique(candidates);
    std::vector<std::uint32_t> result;
    for (const std::uint32_t candidate : candidates) {
        M68kLocalDerivation closure;
        // A candidate is kept when it derives with up to 1024 instructions within 4096 bytes; a
        // single survivor is still returned.
        if (derive(image, candidate, 1024, 4096, closure)) result.push_back(candidate);
    }
    return result;
}

}  // namespace tolmo::local_aot
