// The V-INT handler's layout and commands, and the VDP register tables the game loads.
#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "retail/retail_rom_data_internal.hpp"

namespace tolmo::retail_rom {
namespace {

// Twenty-two long-word pointers, 88 bytes; vint_table_of accepts a table only when all 88 bytes
// lie inside the image.
constexpr std::uint64_t kVintTableBytes = 22 * 4;
// Both backward searches in derive_vint_runtime_layout stop at the first earlier instruction whose
// pc is more than 32 bytes before the current one.
constexpr std::uint32_t kBackwardWindow = 32;

// MOVEA.L d8(PC,Dx),Ar whose table (base plus displacement) starts in the code window with the whole
// 88-byte table inside the image; its image offset.
std::optional<std::uint64_t> vint_table_of(Image image, const Instruction& q, std::uint8_t r) {
    if (!is_movea(q) || q.size != 32 || !has_operands(q, 2)) return std::nullopt;
    if (!is_address_register(destination(q)) || destination(q).reg != r) return std::nullopt;
    const std::optional<std::int64_t> table = pc_indexed_address(source(q));
    // A table address below kCodeBase has no image offset, so it is rejected before the
    // subtraction.
    if (!table || *table < kCodeBase) return std::nullopt;
    const std::uint64_t offset = static_cast<std::uint64_t>(*table) - kCodeBase;
    // Compared as size minus offset so nothing overflows; for example, a 0x1000-byte image with
    // offset 0xFB0 leaves 0x50 = 80 bytes, fewer than 88, so it is rejected.
    if (offset > image.size() || image.size() - offset < kVintTableBytes) return std::nullopt;
    return offset;
}

}  // namespace

// Reads the level-6 vector at 0x78, decodes the handler's closure and collects three values in one
// pass: the pointer table called through JSR (Ar), the frame counter slot and the state slot.
// Finding the same value again is accepted, a different one throws, and a value still missing at
// the end throws.
VintRuntimeLayout derive_vint_runtime_layout(Image image) {
    // 124 bytes is 0x78 plus 4, enough to read the vector long word.
    if (image.size() < 124) throw std::runtime_error(kReadPastImage);
    const std::uint32_t vector = read_be32(image, 0x78);
    if (!is_code_address(image, vector))
        throw std::runtime_error("68K level-6 autovector does not point into cartridge ROM");
    const Closure closure = closure_or_throw(image, vector, {128, 512}, "cannot decode 68K level-6 handler: ");

    VintRuntimeLayout layout;
    // image.size() marks "not found", since any accepted table offset is at least 88 bytes below
    // the image size.
    layout.table_offset = image.size();  // none yet
    for (std::size_t i = 0; i < closure.size(); ++i) {
        const Instruction& p = closure[i];

        // JSR (Ar) after a PC-indexed MOVEA.L of the same register a few bytes before.
        if (is_call_flow(p) && has_operands(p, 1) && is_indirect(source(p), false) && i > 0) {
            const std::uint8_t r = source(p).reg;
            // Walks from i-1 down to 0; the j-- > 0 form stops before the unsigned index wraps.
            for (std::size_t j = i; j-- > 0;) {
                const Instruction& q = closure[j];
                if (p.pc - q.pc > kBackwardWindow) break;
                const std::optional<std::uint64_t> table = vint_table_of(image, q, r);
                if (!table) continue;
                if (layout.table_offset != image.size() && layout.table_offset != *table)
                    throw std::runtime_error("68K level-6 handler has ambiguous indexed pointer tables");
                layout.table_offset = *table;
                break;
            }
        }

        // ADDQ.L #1,abs into Work RAM (masked).
        if (is_addq(p) && p.size == 32 && has_operands(p, 2) && is_immediate(source(p), 1)) {
            if (const auto counter = masked_work_ram(destination(p))) {
                // Zero doubles as "not yet found" for both slots.
                if (layout.frame_counter_slot != 0 && layout.frame_counter_slot != *counter)
                    throw std::runtime_error("68K level-6 handler has ambiguous frame counter slots");
                layout.frame_counter_slot = *counter;
            }
        }

        // MOVE.W #0,abs (CLR.W) of a word that a 16-bit access shortly before read or wrote.
        if (is_move(p) && p.size == 16 && has_operands(p, 2) && is_immediate(source(p), 0) && i > 0) {
            if (const auto slot = masked_work_ram(destination(p))) {
                for (std::size_t j = i; j-- > 0;) {
                    const Instruction& q = closure[j];
                    if (p.pc - q.pc > kBackwardWindow) break;
                    // Only a 16-bit instruction touching the same masked address counts, and the
                    // nearest one ends the search.
                    if (q.size != 16 || !touches_masked_absolute(q, *slot)) continue;
                    if (layout.state_slot != 0 && layout.state_slot != *slot)
                        throw std::runtime_error("68K level-6 handler has ambiguous V-INT state slots");
                    layout.state_slot = *slot;
                    break;
                }
            }
        }
    }

    if (layout.table_offset == image.size())
        throw std::runtime_error("68K level-6 handler has no indexed V-INT pointer table");
    if (layout.state_slot == 0) throw std::runtime_error("68K level-6 handler has no V-INT state slot");
    if (layout.frame_counter_slot == 0) throw std::runtime_error("68K level-6 handler has no frame counter slot");
    return layout;
}

// Returns the persistent command in the high half and the wait command in the low half; for
// example, persistent 3 and wait 5 give 0x00030005.
std::uint32_t derive_vint_commands(Image image, std::uint32_t state_slot) {
    // The game stores its commands with MOVE.W #i,abs.W, so the slot must have a short address.
    const std::uint32_t low = state_slot & 0xFFFF;
    // abs.W sign-extends: 0xFFA000 keeps low 0xA000, which extends back to 0xFFA000 and passes,
    // while 0x00A000 also extends to 0xFFA000 and throws.
    const std::uint32_t short_form = (low & 0x8000) != 0 ? (0xFF0000 | low) : low;
    if (short_form != state_slot)
        throw std::runtime_error("V-INT state slot is not reachable by short absolute addressing");
    const auto a = static_cast<std::uint16_t>(low);

    std::vector<std::uint16_t> waits;
    std::vector<std::uint16_t> others;
    const auto add_once = [](std::vector<std::uint16_t>& list, std::uint16_t command) {
        if (std::find(list.begin(), list.end(), command) == list.end()) list.push_back(command);
    };
    for (std::uint64_t x = 0; x + 6 <= image.size(); x += 2) {
        // Raw word scan at every even offset, not decoded code: 0x31FC, then the immediate, then
        // the slot's short address. Zero is skipped because it only clears the slot.
        if (read_be16(image, x) != 0x31FC || read_be16(image, x + 4) != a) continue;
        const std::uint16_t command = read_be16(image, x + 2);
        if (command == 0) continue;
        // TST.W abs.W of the slot, then BNE.S backwards, starting within 16 bytes after the store.
        bool waits_after = false;
        // y runs from x+6 to x+22, so the TST.W may begin 0 to 16 bytes after the store ends.
        for (std::uint64_t y = x + 6; y <= x + 22 && y + 6 <= image.size(); y += 2) {
            // 0x4A78 opens TST.W abs.W, 0x66 is the BNE.S byte, and a displacement byte of 0x80 or
            // more is negative, so the branch goes backwards.
            if (read_be16(image, y) == 0x4A78 && read_be16(image, y + 2) == a && read_u8(image, y + 4) == 0x66 &&
                read_u8(image, y + 5) >= 0x80) {
                waits_after = true;
                break;
            }
        }
        // add_once drops duplicates; a command stored both with and without a following wait lands
        // in both lists.
        add_once(waits_after ? waits : others, command);
    }
    // Persistent commands are the non-waiting ones that never appear with a wait.
    std::vector<std::uint16_t> persistent;
    for (const std::uint16_t command : others)
        if (std::find(waits.begin(), waits.end(), command) == waits.end()) persistent.push_back(command);
    if (waits.size() != 1 || persistent.size() != 1)
        throw std::runtime_error("V-INT wait and persistent commands are not structurally unique");
    return std::uint32_t{persistent[0]} << 16 | waits[0];
}

// Returns the DBF count (counter plus 1) when the closure loads bytes from (A0)+ into a data
// register, stores that register as a word through an address register, and loops with DBF on a
// register holding a known immediate; otherwise 0. With port_preset, any such store counts;
// without it, only stores through the register loaded by a LEA of 0xC00004 count.
std::uint64_t vdp_register_loader_count(Image image, std::uint32_t entry, std::uint32_t base, bool port_preset) {
    Closure closure;
    std::string error;
    if (!decode_closure(image, entry, {64, 256}, base, closure, error) || closure.empty()) return 0;

    std::optional<std::uint8_t> row;
    std::optional<std::uint8_t> port;
    // Last immediate loaded into each of D0 to D7, in closure order.
    std::array<std::optional<std::uint32_t>, 8> known{};
    std::uint64_t count = 0;
    bool byte_load = false;
    bool store = false;
    for (const Instruction& in : closure) {
        if ((is_move(in) || is_move_quick(in)) && has_operands(in, 2)) {
            const Operand& src = source(in);
            const Operand& dst = destination(in);
            if (is_immediate(src) && is_data_register(dst) && dst.reg < 8) {
                known[dst.reg] = src.value;
                if (is_move_quick(in) || in.size == 8) continue;
            }
            if (is_move(in) && in.size == 8 && src.kind == Operand::kAddressIndirect && src.reg == 0 &&
                src.post_increment && is_data_register(dst)) {
                row = dst.reg;
                byte_load = true;
            }
            if (is_move(in) && in.size == 16 && row) {
                // Without a preset port, stores are ignored until the LEA naming the port register
                // has been seen.
                if (!port_preset && !port) continue;
                if (is_data_register(src) && src.reg == *row && dst.kind == Operand::kAddressIndirect) {
                    if (!port || dst.reg == *port) store = true;
                }
            }
            continue;
        }
        if (is_lea(in) && has_operands(in, 2) && full_absolute(source(in)) == 0xC00004u &&
            is_address_register(destination(in))) {
            port = destination(in).reg;
            continue;
        }
        if (is_dbf(in) && has_operands(in, 1) && is_data_register(source(in)) && source(in).reg <= 7 &&
            known[source(in).reg]) {
            // DBF runs its counter plus one times; MOVEQ #18,D7 then DBF D7 gives 19. A later DBF
            // overwrites an earlier one.
            count = std::uint64_t{*known[source(in).reg]} + 1;
        }
    }
    // A count outside 1 to 64, or a missing byte load or store, yields 0, which callers treat as
    // no loader.
    return byte_load && store && count >= 1 && count <= 64 ? count : 0;
}

// For each nonzero entry, looks for a LEA into A0 whose next instruction either calls a loader or
// starts an inline one, and copies that many bytes from the LEA's address. Every table found must
// be identical; with none, an empty vector is returned.
std::vector<std::uint8_t> derive_mapped_vdp_register_table(Image image, std::span<const std::uint32_t> entries) {
    std::optional<std::vector<std::uint8_t>> held;
    for (const std::uint32_t entry : entries) {
        if (entry == 0) continue;
        const std::optional<Closure> closure = try_closure(image, entry, {5000, 65536});
        if (!closure) continue;
        for (std::size_t i = 0; i < closure->size(); ++i) {
            const Instruction& in = (*closure)[i];
            if (!is_lea(in) || !has_operands(in, 2) || !is_address_register(destination(in)) ||
                destination(in).reg != 0)
                continue;
            const Operand& src = source(in);
            const bool pc_displacement = src.kind == Operand::kDisplacement && src.pc_relative;
            if (!is_absolute(src) && !pc_displacement) continue;
            const Instruction* next = next_instruction(*closure, i);
            if (next == nullptr) continue;
            // Addresses in the code window map to the image; anything lower is taken as an offset.
            const std::uint32_t o = masked(src.value);
            // An address at or above kCodeBase becomes its distance from kCodeBase; a lower value
            // is used unchanged as the offset.
            const std::uint64_t offset = o >= kCodeBase ? o - kCodeBase : o;
            if (offset >= image.size()) continue;
            const std::optional<std::uint32_t> target = call_target(*next);
            // A call is decoded at its target with the port set inside the loader; an inline
            // loader starts at the next instruction and counts any address-indirect store as the
            // port.
            const std::uint64_t n = target ? vdp_register_loader_count(image, *target, kCodeBase, false)
                                           : vdp_register_loader_count(image, next->pc, kCodeBase, true);
            // All n bytes must fit between the offset and the image end.
            if (n == 0 || image.size() - offset < n) continue;
            std::vector<std::uint8_t> table(image.begin() + static_cast<std::ptrdiff_t>(offset),
                                            image.begin() + static_cast<std::ptrdiff_t>(offset + n));
            if (held && *held != table)
                throw std::runtime_error("68K scene bootstrap has ambiguous VDP register tables");
            held = std::move(table);
        }
    }
    return held.value_or(std::vector<std::uint8_t>{});
}

}  // namespace tolmo::retail_rom
