// The boot hand-off of the reset flow and the scene-flow slots: state tables of dispatching scene
// handlers, the handlers a routine publishes, the menu-row byte and the course-select scene.
#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "retail/retail_rom_data_internal.hpp"

namespace tolmo::retail_rom {
namespace {

// Caps how many longs derive_scene_state_targets reads from one dispatch table, so a long run of
// values that look like code addresses stops at 32 entries.
constexpr std::size_t kMaxStateTargets = 32;

// One boot hand-off: the handler value stored, the Work-RAM slot it is stored into, and the
// run-time PC of the storing MOVE.L (kCodeBase plus the instruction's image offset). The defaulted
// == compares all three members.
struct Handoff {
    std::uint32_t handler = 0;
    std::uint32_t slot = 0;
    std::uint32_t pc = 0;
    bool operator==(const Handoff&) const = default;
};

}  // namespace

// The reset flow's entry is the big-endian long at image offset 4, so images under 8 bytes throw
// before any read. One pass over the decoded flow offers candidates for all three results. The
// hand-off's handler value is reused elsewhere as the boot handler, and its slot as the
// scene-handler slot.
BootSceneHandoff derive_boot_scene_handoff(Image image) {
    if (image.size() < 8) throw std::runtime_error(kReadPastImage);
    // The reset flow runs before the cartridge window is set up: decoded with image offsets.
    const Closure closure =
        closure_or_throw(image, read_be32(image, 4), {5000, 65536}, "cannot decode 68K reset flow: ", 0);

    UniqueMatch<std::vector<std::uint8_t>> table("68K reset flow has ambiguous VDP register tables",
                                                 "68K reset flow has no structural VDP register table");
    UniqueMatch<std::uint32_t> shadow("68K reset flow has ambiguous VDP register-1 shadow slots",
                                      "68K reset flow has no VDP register-1 shadow publication");
    UniqueMatch<Handoff> handoff("68K reset flow has ambiguous Work-RAM handoffs",
                                 "68K reset flow has no Work-RAM scene handoff");
    // next is the instruction after in, or null at the end of the flow; each pattern that needs a
    // following instruction checks it first.
    for (std::size_t i = 0; i < closure.size(); ++i) {
        const Instruction& in = closure[i];
        const Instruction* next = next_instruction(closure, i);

        // LEA abs,A0 and a call of a register loader: the table at that address, as an image offset.
        if (is_lea(in) && has_operands(in, 2) && is_absolute(source(in)) && is_address_register(destination(in)) &&
            destination(in).reg == 0 && next != nullptr && call_target(*next)) {
            // The LEA's absolute source is read as an image offset. It is only used after two
            // checks: offset < size, and size - offset >= n. Together they keep offset + n inside
            // the image without forming a sum that could wrap. For example, with offset 0x200, n =
            // 24 and a 0x1000-byte image, bytes 0x200..0x217 are copied.
            const std::uint64_t offset = source(in).value;
            if (offset < image.size()) {
                // n is the byte count the called loader reads. A loader that gives 0 offers
                // nothing.
                const std::uint64_t n = vdp_register_loader_count(image, *call_target(*next), 0, false);
                if (n != 0 && image.size() - offset >= n)
                    table.offer(std::vector<std::uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(offset),
                                                          image.begin() + static_cast<std::ptrdiff_t>(offset + n)));
            }
        }

        // MOVE.B #$81,abs into Work RAM (masked: the short form counts).
        if (is_move(in) && in.size == 8 && has_operands(in, 2) && is_immediate(source(in), 0x81)) {
            // A slot is offered only when masked_work_ram yields one, so a MOVE.B #$81 to an
            // address outside Work RAM is ignored.
            if (const auto slot = masked_work_ram(destination(in))) shadow.offer(*slot);
        }

        // MOVE.L #handler,abs.L then JMP abs.L into Work RAM (full values: only the long forms).
        if (is_move(in) && in.size == 32 && has_operands(in, 2) && is_immediate(source(in)) &&
            is_code_address(image, source(in).value) && next != nullptr && is_jump(*next) && has_operands(*next, 1)) {
            // Both the MOVE's destination and the JMP's operand must be full Work-RAM addresses.
            // The immediate must also be a code address, so a constant that only looks like a
            // store is not taken as the hand-off.
            const auto slot = full_work_ram(destination(in));
            if (slot && full_work_ram(source(*next))) handoff.offer({source(in).value, *slot, kCodeBase + in.pc});
        }
    }

    // The three results are taken in this order: hand-off, register-1 shadow, then register table.
    const Handoff& found = handoff.take();
    BootSceneHandoff result;
    result.boot_handler = found.handler;
    result.scene_handler_slot = found.slot;
    result.handoff_pc = found.pc;
    result.vdp_register1_shadow_slot = shadow.take();
    result.vdp_registers = table.take();
    return result;
}

// Each run of three consecutive instructions is tried as selector, fetch and jump. The first run
// that fits and yields at least two targets wins. A failed decode, or a flow under three
// instructions, returns an empty list rather than throwing.
std::vector<std::uint32_t> derive_scene_state_targets(Image image, std::uint32_t handler) {
    const std::optional<Closure> closure = try_closure(image, handler, {8, 64});
    if (!closure || closure->size() < 3) return {};
    for (std::size_t i = 0; i + 2 < closure->size(); ++i) {
        const Instruction& load = (*closure)[i];
        const Instruction& fetch = (*closure)[i + 1];
        const Instruction& jump = (*closure)[i + 2];
        // MOVE.W abs,Dn / MOVEA d8(PC,Dn),Am / JMP (Am)
        if (!is_move(load) || load.size != 16 || !has_operands(load, 2) || !is_absolute(source(load)) ||
            !is_data_register(destination(load)))
            continue;
        if (!is_movea(fetch) || !has_operands(fetch, 2) || !is_address_register(destination(fetch))) continue;
        const std::optional<std::int64_t> table = pc_indexed_address(source(fetch));
        // The fetch must index with the very data register the MOVE.W filled, so the loaded word
        // selects the table entry.
        if (!table || source(fetch).index_reg != destination(load).reg) continue;
        if (jump.family != Instruction::kJump || !has_operands(jump, 1) || !is_indirect(source(jump), false) ||
            source(jump).reg != destination(fetch).reg)
            continue;
        // A table below kCodeBase has no image offset; this run is skipped and the search goes on.
        if (*table < kCodeBase) continue;

        std::vector<std::uint32_t> targets;
        // offset <= size is tested before size - offset, so the subtraction never wraps. For
        // example, a table whose longs are A, B, then a non-code value yields {A, B}.
        for (std::uint64_t offset = static_cast<std::uint64_t>(*table) - kCodeBase;
             targets.size() < kMaxStateTargets && offset <= image.size() && image.size() - offset >= 4; offset += 4) {
            const std::uint32_t target = read_be32(image, offset);
            if (!is_code_address(image, target)) break;
            targets.push_back(target);
        }
        // A single-entry table is not taken as a dispatcher; the search continues with the next
        // run.
        if (targets.size() >= 2) return targets;
    }
    return {};
}

// Only MOVE.L #imm stores whose masked destination equals slot and whose immediate is a code
// address are collected. Duplicates are dropped, and the list is sorted ascending.
// derive_course_select_scene_handler relies on this sorted, unique form for std::set_intersection.
// A flow that fails to decode yields an empty list.
std::vector<std::uint32_t> derive_handler_publications(Image image, std::uint32_t entry, std::uint32_t slot) {
    const std::optional<Closure> closure = try_closure(image, entry, {1024, 32768});
    if (!closure) return {};
    std::vector<std::uint32_t> published;
    for (const Instruction& in : *closure) {
        if (!is_move(in) || in.size != 32 || !has_operands(in, 2) || !is_immediate(source(in))) continue;
        if (masked_absolute(destination(in)) != slot || !is_code_address(image, source(in).value)) continue;
        if (std::find(published.begin(), published.end(), source(in).value) == published.end())
            published.push_back(source(in).value);
    }
    std::sort(published.begin(), published.end());
    return published;
}

std::uint32_t derive_menu_row_slot(Image image, const BootSceneHandoff& handoff, std::uint32_t mode_select_handler) {
    const std::vector<std::uint32_t> states = derive_scene_state_targets(image, mode_select_handler);
    if (states.empty()) throw std::runtime_error("mode select has no structural state table");
    UniqueMatch<std::uint32_t> row("mode select has ambiguous row-state provenance",
                                   "mode select row-state provenance was not found");
    for (const std::uint32_t state : states) {
        // States whose flow fails to decode are skipped, not treated as errors.
        const std::optional<Closure> closure = try_closure(image, state, {512, 16384});
        if (!closure) continue;
        for (std::size_t k = 1; k < closure->size(); ++k) {
            // MOVE.L d8(PC,Dx),abs into the scene-handler slot: a handler picked from a table by Dx.
            const Instruction& store = (*closure)[k];
            if (!is_move(store) || store.size != 32 || !has_operands(store, 2) || !pc_indexed_address(source(store)) ||
                masked_absolute(destination(store)) != handoff.scene_handler_slot)
                continue;
            // x is the register that selects the handler from the PC-relative table. The walk
            // below finds where x was loaded.
            const std::uint8_t x = source(store).index_reg;
            unsigned doublings = 0;
            // The walk goes backward from the store while the earlier instruction is within 64
            // bytes. ADD Dx,Dx steps add one doubling. A MOVE.B abs,Dx seen after two or more
            // doublings offers its source. For example, MOVE.B row,D0 / ADD D0,D0 / ADD D0,D0 /
            // MOVE.L t(PC,D0),slot gives doublings = 2 and offers row. A MOVE.B reached with at
            // most one doubling does not stop the walk.
            for (std::size_t j = k; j-- > 0;) {
                const Instruction& p = (*closure)[j];
                if (store.pc - p.pc > 64) break;
                if (is_alu(p, kAdd) && has_operands(p, 2) && is_data_register(source(p)) &&
                    is_data_register(destination(p)) && source(p).reg == x) {
                    if (destination(p).reg == x) ++doublings;
                } else if (is_move(p) && p.size == 8 && has_operands(p, 2) && is_absolute(source(p)) &&
                           is_data_register(destination(p)) && destination(p).reg == x && doublings > 1) {
                    if (const auto slot = masked_work_ram(source(p))) row.offer(*slot);
                    break;
                }
            }
        }
    }
    return row.take();
}

// record must already hold car_select_handler and menu_row_slot, the latter as
// derive_menu_row_slot returns it.
std::uint32_t derive_course_select_scene_handler(Image image, const BootSceneHandoff& handoff,
                                                 const RetailRomData& record) {
    const auto publications = [&](std::uint32_t entry) {
        return derive_handler_publications(image, entry, handoff.scene_handler_slot);
    };
    const auto states = [&](std::uint32_t handler) { return derive_scene_state_targets(image, handler); };

    const std::vector<std::uint32_t> car_states = states(record.car_select_handler);
    if (car_states.empty()) throw std::runtime_error("car select has no structural state table");

    // The one car-select state that publishes two or more scenes.
    UniqueMatch<std::uint32_t> terminal("car select has ambiguous terminal scene publication states",
                                        "car select terminal scene publications were not found");
    std::vector<std::uint32_t> published;
    // published keeps the publication list of the last state offered; it is used only after
    // terminal.take() returns.
    for (const std::uint32_t state : car_states) {
        std::vector<std::uint32_t> list = publications(state);
        if (list.size() < 2) continue;
        terminal.offer(state);
        published = std::move(list);
    }
    // The returned state is discarded; the call runs only for its check.
    terminal.take();

    // The scenes that every one of those publishes in turn.
    std::vector<std::vector<std::uint32_t>> family;
    for (const std::uint32_t handler : published) {
        std::vector<std::uint32_t> list = publications(handler);
        if (list.size() >= 2) family.push_back(std::move(list));
    }
    if (family.size() < 2) throw std::runtime_error("car select course initializer family was not found");
    // Only publication lists with two or more entries take part. Each list is sorted and unique,
    // so the intersection yields the handlers all of them share. For example, {A,B,C} with {B,C,D}
    // gives {B,C}.
    std::vector<std::uint32_t> common = family[0];
    for (std::size_t i = 1; i < family.size(); ++i) {
        std::vector<std::uint32_t> narrowed;
        std::set_intersection(common.begin(), common.end(), family[i].begin(), family[i].end(),
                              std::back_inserter(narrowed));
        common = std::move(narrowed);
    }

    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> dispatchers;
    // Only common handlers that are themselves state dispatchers remain, each paired with its
    // state list.
    for (const std::uint32_t handler : common) {
        std::vector<std::uint32_t> list = states(handler);
        if (!list.empty()) dispatchers.emplace_back(handler, std::move(list));
    }
    if (dispatchers.size() < 2) throw std::runtime_error("car select downstream scene dispatchers were not found");

    // The dispatcher whose one private state reads or writes the menu-row byte.
    std::optional<std::uint32_t> match;
    // A state counts as a's own as soon as any other dispatcher lacks it. For example, with P
    // {s1,s2,s3} and Q {s1,s2,s4}, P owns s3 and Q owns s4.
    for (std::size_t a = 0; a < dispatchers.size(); ++a) {
        std::vector<std::uint32_t> own;
        for (const std::uint32_t state : dispatchers[a].second) {
            for (std::size_t b = 0; b < dispatchers.size(); ++b) {
                const std::vector<std::uint32_t>& other = dispatchers[b].second;
                if (b != a && std::find(other.begin(), other.end(), state) == other.end()) {
                    own.push_back(state);
                    break;
                }
            }
        }
        // A dispatcher with no own state, or with several, is never the match.
        if (own.size() != 1) continue;
        const std::optional<Closure> closure = try_closure(image, own[0], {512, 16384});
        if (!closure) continue;
        const bool uses_row = std::any_of(closure->begin(), closure->end(), [&](const Instruction& in) {
            return touches_masked_absolute(in, record.menu_row_slot);
        });
        if (!uses_row) continue;
        // Two different dispatchers whose own state touches the row byte make the result
        // ambiguous.
        if (match && *match != dispatchers[a].first)
            throw std::runtime_error("course select scene provenance is structurally ambiguous");
        match = dispatchers[a].first;
    }
    if (!match) throw std::runtime_error("course select scene provenance was not found");
    return *match;
}

}  // namespace tolmo::retail_rom
