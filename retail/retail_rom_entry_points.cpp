// The boot and system entry points the parse finds itself: the scheduler command slot of the boot
// scene, the Z80 guarded call, the bulk table copy, the input bootstrap and the entity table base.
#include <optional>
#include <stdexcept>

#include "retail/retail_rom_data_internal.hpp"

namespace tolmo::retail_rom {
namespace {

constexpr std::uint32_t kZ80BusRequest = 0xA11100;

bool is_move_of(const Instruction& in, std::uint8_t width) {
    return is_move(in) && in.size == width && has_operands(in, 2);
}

// MOVE.W #value,abs with the full destination value 0xA11100.
bool is_bus_request_store(const Instruction& in, std::uint32_t value) {
    return is_move_of(in, 16) && is_immediate(source(in), value) && full_absolute(destination(in)) == kZ80BusRequest;
}

}  // namespace

std::uint32_t find_scheduler_command_slot(Image image, const BootSceneHandoff& handoff) {
    const Closure closure =
        closure_or_throw(image, handoff.boot_handler, {1024, 0x4000}, "cannot decode boot scene flow: ");
    UniqueMatch<std::uint32_t> slot("boot scene flow has ambiguous scheduler command slots",
                                    "boot scene flow has no scheduler command publication");
    for (const Instruction& in : closure) {
        // MOVE.W #i,abs: a non-zero command that indexes the V-INT table (a multiple of 4), stored into
        // Work RAM by its long address (full value), and not the scene-handler slot.
        if (!is_move_of(in, 16) || !is_immediate(source(in))) continue;
        const std::uint32_t command = source(in).value & 0xFFFF;
        if (command == 0 || command % 4 != 0) continue;
        const std::optional<std::uint32_t> target = full_work_ram(destination(in));
        if (target && *target != handoff.scene_handler_slot) slot.offer(*target);
    }
    return slot.take();
}

std::uint32_t find_z80_guarded_call_entry(Image image) {
    UniqueMatch<std::uint32_t> entry("68K Z80 guarded-call entry is structurally ambiguous",
                                     "68K Z80 guarded-call entry was not found");
    for (std::uint64_t o = 0; o + 16 <= image.size(); o += 2) {
        if (read_be16(image, o) != 0x40E7) continue;  // MOVE SR,-(A7)
        const std::uint32_t candidate = kCodeBase + static_cast<std::uint32_t>(o);
        const std::optional<Closure> closure = try_closure(image, candidate, {8, 0x1000});
        if (!closure || closure->size() < 7) continue;
        const Closure& i = *closure;
        const bool shape = is_status_move(i[0]) && has_operands(i[0], 2) &&
                           destination(i[0]).kind == Operand::kPreDecrement && is_status_move(i[1]) &&
                           has_operands(i[1], 2) && is_immediate(source(i[1]), 0x2700) &&
                           is_bus_request_store(i[2], 0x100) && is_bit_operation(i[3]) && has_operands(i[3], 2) &&
                           full_absolute(destination(i[3])) == kZ80BusRequest && is_branch(i[4]) &&
                           is_call_flow(i[5]) && is_bus_request_store(i[6], 0);
        if (shape) entry.offer(candidate);
    }
    return entry.take();
}

std::uint32_t find_bulk_table_copy_entry(Image image) {
    UniqueMatch<std::uint32_t> entry("68K bulk table copy entry is structurally ambiguous",
                                     "68K bulk table copy entry was not found");
    // LEA abs,An (source image offset inside the image) / LEA abs,Am (Work RAM) / MOVE.W #i,Dk /
    // MOVE.L (An)+,(Am)+ / DBcc Dk back to that MOVE: one copy of five instructions.
    const auto is_copy = [&](const Instruction* j) {
        if (!is_lea(j[0]) || !has_operands(j[0], 2) || !is_absolute(source(j[0])) ||
            !is_address_register(destination(j[0])) || data_address_image_offset(source(j[0]).value) >= image.size())
            return false;
        if (!is_lea(j[1]) || !has_operands(j[1], 2) || !masked_work_ram(source(j[1])) ||
            !is_address_register(destination(j[1])))
            return false;
        if (!is_move_of(j[2], 16) || !is_immediate(source(j[2])) || !is_data_register(destination(j[2]))) return false;
        if (!is_move_of(j[3], 32) || !is_indirect(source(j[3]), true) || !is_indirect(destination(j[3]), true) ||
            source(j[3]).reg != destination(j[0]).reg || destination(j[3]).reg != destination(j[1]).reg)
            return false;
        return is_decrement_branch(j[4]) && j[4].has_target && j[4].target == j[3].pc && has_operands(j[4], 1) &&
               is_data_register(source(j[4])) && source(j[4]).reg == destination(j[2]).reg;
    };
    for (std::uint64_t o = 0; o + 24 <= image.size(); o += 2) {
        if ((read_be16(image, o) & 0xF1FF) != 0x41F9) continue;  // LEA abs.L,An
        const std::uint32_t candidate = kCodeBase + static_cast<std::uint32_t>(o);
        const std::optional<Closure> closure = try_closure(image, candidate, {16, 256});
        if (!closure) continue;
        std::size_t first = 0;
        while (first < closure->size() && (*closure)[first].pc != candidate) ++first;
        if (closure->size() - first < 11) continue;
        const Instruction* j = closure->data() + first;
        if (is_copy(j) && is_copy(j + 5) && is_return(j[10])) entry.offer(candidate);
    }
    return entry.take();
}

std::uint32_t find_input_bootstrap_entry(Image image) {
    UniqueMatch<std::uint32_t> entry("68K input bootstrap entry is structurally ambiguous",
                                     "68K input bootstrap entry was not found");
    for (std::uint64_t o = 0; o + 84 <= image.size(); o += 2) {
        // MOVE.B #0,A.w / MOVE.B #0,(A+1).w / LEA .w,A1 / 15 x MOVE.B #imm,(A1)+ /
        // MOVE.B #imm,(A1) / LEA (A+2).w,A1; addresses in 16-bit arithmetic.
        const std::uint16_t a = read_be16(image, o + 4);
        if (a <= 15) continue;
        const auto word = [&](std::uint64_t at) { return read_be16(image, o + at); };
        if (word(0) != 0x11FC || word(2) != 0 || word(6) != 0x11FC || word(8) != 0 ||
            word(10) != static_cast<std::uint16_t>(a + 1) || word(12) != 0x43F8 ||
            word(14) != static_cast<std::uint16_t>(a - 16))
            continue;
        bool fill = true;
        for (std::uint64_t at = 16; at <= 72 && fill; at += 4) fill = word(at) == 0x12FC;
        if (!fill || word(76) != 0x12BC || word(80) != 0x43F8 || word(82) != static_cast<std::uint16_t>(a + 2))
            continue;
        entry.offer(kCodeBase + static_cast<std::uint32_t>(o));
    }
    return entry.take();
}

std::uint32_t find_entity_table_base(Image image) {
    UniqueMatch<std::uint32_t> base("retail entity table base is structurally ambiguous",
                                    "retail entity table base was not found");
    for (std::uint64_t o = 0; o + 10 <= image.size(); o += 2) {
        // MOVE.L #$00FFxx00,(short).W / RTS: a 256-byte-aligned Work-RAM table into a short pointer.
        if (read_be16(image, o) != 0x21FC || read_be16(image, o + 8) != 0x4E75 || (read_u8(image, o + 6) & 0x80) == 0)
            continue;
        const std::uint32_t value = read_be32(image, o + 2);
        if ((value & 0xFFFF00FF) == 0x00FF0000) base.offer(value);
    }
    return base.take();
}

}  // namespace tolmo::retail_rom
