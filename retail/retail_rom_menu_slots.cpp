// What the front end keeps in Work RAM and which scenes use it: the title attract's input and exit
// bytes, the menu option-state word, the difficulty and transmission bytes, and the scenes that the
// option and transmission menus publish.
#include <optional>
#include <utility>

#include "retail/retail_rom_data_internal.hpp"

namespace tolmo::retail_rom {
namespace {

// Shared decode limits for every menu search (512 instructions, 0x4000 span), so each scene
// handler is decoded the same way; try_closure returns nothing when a decoding fails, and that
// handler is skipped rather than failing the parse.
constexpr FlowLimits kMenuHandlerLimits{512, 0x4000};

// Width is in bits (8, 16 or 32) as the decoder reports size; the two-operand check comes first so
// that reading source() and destination() is always valid.
bool is_move_of(const Instruction& in, std::uint8_t width) {
    return is_move(in) && in.size == width && has_operands(in, 2);
}

// MOVE.B abs,Dn directly followed by MOVE.W Dn,abs (the same n): the byte's source and the word's
// destination, both masked.
std::optional<std::pair<std::uint32_t, std::uint32_t>> byte_to_word_copy(const Instruction& load,
                                                                         const Instruction& store) {
    if (!is_move_of(load, 8) || !is_absolute(source(load)) || !is_data_register(destination(load))) return std::nullopt;
    if (!is_move_of(store, 16) || !is_data_register(source(store)) || !is_absolute(destination(store)) ||
        source(store).reg != destination(load).reg)
        return std::nullopt;
    // Both addresses are masked to 24 bits, so a short form such as 0xFFFFF012 becomes 0xFFF012
    // and passes the callers' Work-RAM tests.
    return std::pair{masked(source(load).value), masked(destination(store).value)};
}

// MOVE.B abs,abs.
bool is_byte_copy(const Instruction& in) {
    return is_move_of(in, 8) && is_absolute(source(in)) && is_absolute(destination(in));
}

// The one handler a scene publishes into the scene-handler slot (any immediate, masked destination),
// or nothing when it publishes none or two different ones.
std::optional<std::uint32_t> single_publication(const Closure& closure, std::uint32_t scene_handler_slot) {
    // Returns the handler only if every MOVE.L #imm into the slot agrees: 0x881234 stored twice
    // gives 0x881234, while 0x881234 and then 0x885678 gives nothing at once.
    std::optional<std::uint32_t> held;
    for (const Instruction& in : closure) {
        // Only the destination is checked (masked); the immediate is not tested as a code address.
        if (!is_move_of(in, 32) || !is_immediate(source(in)) || masked_absolute(destination(in)) != scene_handler_slot)
            continue;
        if (held && *held != source(in).value) return std::nullopt;
        held = source(in).value;
    }
    return held;
}

}  // namespace

// Each target is decoded on its own; a target that fails to decode or yields no pair is ignored.
// Any two targets that yield different pairs reset the result, so both slots end up 0 and nothing
// is thrown.
void find_title_attract_input_slots(Image image, std::span<const std::uint32_t> targets, RetailRomData& record) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> result;
    for (const std::uint32_t target : targets) {
        const std::optional<Closure> closure = try_closure(image, target, {4096, 0x10000});
        if (!closure) continue;
        // A test of the start bit (BTST #6,abs) and later one of the exit byte (TST.B abs), each
        // directly followed by a branch.
        std::uint32_t input = 0;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> yielded;
        // The pair is built in closure (address) order: the start-bit test must come first, and
        // only then is the next byte TST taken as the exit test.
        for (std::size_t k = 0; k + 1 < closure->size(); ++k) {
            const Instruction& test = (*closure)[k];
            if (!is_branch((*closure)[k + 1]) || !has_operands(test, 2) || !is_immediate(source(test)) ||
                !is_absolute(destination(test)))
                continue;
            const std::uint32_t address = masked(destination(test).value);
            if (input == 0) {
                // Bit-operation kind 0 with immediate 6 is taken as the BTST #6 start-bit test;
                // later bit tests are ignored once input is set.
                if (is_bit_operation(test) && test.bit_op == 0 && source(test).value == 6) input = address;
            } else if (is_alu(test, kCmp) && test.size == 8 && source(test).value == 0) {
                yielded = std::pair{input, address};
                break;
            }
        }
        // An exit address of 0 counts as no result, so that target contributes nothing.
        if (!yielded || yielded->second == 0) continue;
        if (!result) {
            result = yielded;
        } else if (*result != *yielded) {
            result.reset();
            break;
        }
    }
    record.attract_input_slot = result ? result->first : 0;
    record.attract_exit_slot = result ? result->second : 0;
}

// Depends on menu_row_slot and scene_handlers already being filled; a handler that never clears
// the row byte is not searched at all.
std::uint32_t find_menu_option_state_slot(Image image, const RetailRomData& record) {
    UniqueMatch<std::uint32_t> slot("menu option-state provenance is structurally ambiguous",
                                    "menu option-state provenance was not found");
    for (const std::uint32_t handler : record.scene_handlers) {
        const std::optional<Closure> closure = try_closure(image, handler, kMenuHandlerLimits);
        if (!closure || closure->empty()) continue;
        // Only a menu that clears the row byte (CLR.B abs, masked).
        bool clears_row = false;
        // The scan continues over the whole closure; a single CLR.B of the row anywhere is enough.
        for (const Instruction& in : *closure)
            clears_row = clears_row || (is_move_of(in, 8) && is_immediate(source(in), 0) &&
                                        masked_absolute(destination(in)) == record.menu_row_slot);
        if (!clears_row) continue;
        for (std::size_t k = 0; k + 1 < closure->size(); ++k) {
            const auto copy = byte_to_word_copy((*closure)[k], (*closure)[k + 1]);
            // The row word itself is excluded, so only a byte-to-word copy into another Work-RAM
            // word is offered as the option-state slot; two different such words across handlers
            // throw ambiguity.
            if (copy && is_work_ram(copy->first) && is_work_ram(copy->second) && copy->second != record.menu_row_slot)
                slot.offer(copy->second);
        }
    }
    return slot.take();
}

// Needs menu_option_state_slot from the previous search; the scene found is the handler that a
// writer of that word publishes.
std::uint32_t find_camera_state_dispatch_handler(Image image, const RetailRomData& record) {
    UniqueMatch<std::uint32_t> scene("menu option scene provenance is structurally ambiguous",
                                     "menu option scene provenance was not found");
    for (const std::uint32_t handler : record.scene_handlers) {
        const std::optional<Closure> closure = try_closure(image, handler, kMenuHandlerLimits);
        if (!closure || closure->empty()) continue;
        // Only a scene that writes the option-state word (MOVE.W Dn,abs, masked).
        bool writes_state = false;
        for (const Instruction& in : *closure)
            writes_state = writes_state || (is_move_of(in, 16) && is_data_register(source(in)) &&
                                            masked_absolute(destination(in)) == record.menu_option_state_slot);
        if (!writes_state) continue;
        // A writer that publishes no handler, or two different ones, is passed over rather than
        // counted as ambiguous.
        if (const auto published = single_publication(*closure, record.scene_handler_slot)) scene.offer(*published);
    }
    return scene.take();
}

std::uint32_t find_difficulty_slot(Image image, const RetailRomData& record) {
    UniqueMatch<std::uint32_t> slot("difficulty provenance is structurally ambiguous",
                                    "difficulty provenance was not found");
    for (const std::uint32_t handler : record.scene_handlers) {
        const std::optional<Closure> closure = try_closure(image, handler, kMenuHandlerLimits);
        if (!closure || closure->size() < 2) continue;
        for (std::size_t k = 0; k + 1 < closure->size(); ++k) {
            const auto copy = byte_to_word_copy((*closure)[k], (*closure)[k + 1]);
            // The byte feeding the option-state word is the difficulty: for example, MOVE.B
            // $FFA010,D0 followed by MOVE.W D0,$FFA020, with $FFA020 being the option-state slot,
            // offers $FFA010.
            if (copy && copy->second == record.menu_option_state_slot && is_work_ram(copy->first))
                slot.offer(copy->first);
        }
    }
    return slot.take();
}

std::uint32_t find_transmission_slot(Image image, const RetailRomData& record) {
    UniqueMatch<std::uint32_t> slot("transmission provenance is structurally ambiguous",
                                    "transmission provenance was not found");
    for (const std::uint32_t handler : record.scene_handlers) {
        const std::optional<Closure> closure = try_closure(image, handler, kMenuHandlerLimits);
        if (!closure || closure->size() < 2) continue;
        for (std::size_t k = 0; k + 1 < closure->size(); ++k) {
            // MOVE.B abs,abs / MOVE.B abs,(row): three Work-RAM bytes and the row, masked.
            const Instruction& first = (*closure)[k];
            const Instruction& second = (*closure)[k + 1];
            // Looks for two adjacent MOVE.B abs,abs; the second must write the row byte, and the
            // first one's source is taken as the transmission byte.
            if (!is_byte_copy(first) || !is_byte_copy(second)) continue;
            if (masked(destination(second).value) != record.menu_row_slot) continue;
            const std::uint32_t from = masked(source(first).value);
            // The second copy's source and the first copy's destination must also lie in Work RAM,
            // which excludes copies from cartridge data.
            if (is_work_ram(from) && is_work_ram(masked(destination(first).value)) &&
                is_work_ram(masked(source(second).value)))
                slot.offer(from);
        }
    }
    return slot.take();
}

std::uint32_t find_car_select_handler(Image image, const RetailRomData& record) {
    UniqueMatch<std::uint32_t> scene("transmission scene provenance is structurally ambiguous",
                                     "transmission scene provenance was not found");
    for (const std::uint32_t handler : record.scene_handlers) {
        const std::optional<Closure> closure = try_closure(image, handler, kMenuHandlerLimits);
        if (!closure || closure->empty()) continue;
        // Only a scene that copies the transmission byte (MOVE.B abs,abs from it, masked).
        bool reads_transmission = false;
        // Needs transmission_slot from the search above; any byte copy reading it marks the
        // handler as a candidate.
        for (const Instruction& in : *closure)
            reads_transmission =
                reads_transmission || (is_byte_copy(in) && masked(source(in).value) == record.transmission_slot);
        if (!reads_transmission) continue;
        // The published handler is offered, and every qualifying handler must publish the same
        // scene or take() is never reached because offer() throws.
        if (const auto published = single_publication(*closure, record.scene_handler_slot)) scene.offer(*published);
    }
    return scene.take();
}

}  // namespace tolmo::retail_rom
