// The scene-handler graph: every handler the game publishes into its scene-handler slot, the
// publication edges between them, the dispatch tables of state-dispatching handlers and, from those
// structures alone, the race handlers and the named front-end handlers. Nothing here throws of its
// own: what cannot be determined stays 0 or empty.
#include <algorithm>
#include <optional>
#include <utility>

#include "retail/retail_rom_data_internal.hpp"

namespace tolmo::retail_rom {
namespace {

// A store into the scene-handler slot: its run-time PC and the handler it stores. A table load
// yields one publication per table entry, all sharing that PC.
struct SceneHandlerPublication {
    std::uint32_t pc = 0;
    std::uint32_t handler = 0;
};

// A handler that dispatches through a table of states, with the table's entries in order.
struct SceneDispatchTable {
    std::uint32_t handler = 0;
    std::vector<std::uint32_t> entries;
};

// Upper bound on the entries read from one publication table.
constexpr std::size_t kMaxTableHandlers = 32;

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Keeps first-seen order; both helpers search linearly.
void add_once(std::vector<std::uint32_t>& list, std::uint32_t value) {
    if (!contains(list, value)) list.push_back(value);
}

// Binary search, so the closure must be in ascending pc order.
bool closure_has_pc(const Closure& closure, std::uint32_t pc) {
    const auto found = std::lower_bound(closure.begin(), closure.end(), pc,
                                        [](const Instruction& in, std::uint32_t at) { return in.pc < at; });
    return found != closure.end() && found->pc == pc;
}

// MOVE.L #handler,abs.L into the slot, its destination the slot's long address exactly.
void find_immediate_publications(Image image, std::uint32_t slot, std::vector<SceneHandlerPublication>& publications,
                                 std::vector<std::uint32_t>& handlers) {
    // Raw scan of every even offset for opcode word 0x23FC with the slot as the long at o+6. Ten
    // bytes are needed: the opcode, the immediate long and the absolute long. A match need not lie
    // on any handler's flow. Only the edges below tie a publication to a handler, by its pc.
    for (std::uint64_t o = 0; o + 10 <= image.size(); o += 2) {
        if (read_be16(image, o) != 0x23FC || read_be32(image, o + 6) != slot) continue;
        const std::uint32_t handler = read_be32(image, o + 2);
        if (!is_code_address(image, handler)) continue;
        publications.push_back({kCodeBase + static_cast<std::uint32_t>(o), handler});
        add_once(handlers, handler);
    }
}

// MOVE.L table(PC,Xn),abs into the slot; every handler of the table shares the load's PC.
void find_table_publications(Image image, std::uint32_t slot, std::vector<SceneHandlerPublication>& publications,
                             std::vector<std::uint32_t>& handlers) {
    for (std::uint64_t o = 0; o + 4 <= image.size(); o += 2) {
        // 0x23FB is only a raw prefilter; the single instruction decoded at pc must confirm a
        // MOVE.L from a PC-relative indexed source into the slot.
        if (read_be16(image, o) != 0x23FB) continue;
        const std::uint32_t pc = kCodeBase + static_cast<std::uint32_t>(o);
        const std::optional<Closure> closure = try_closure(image, pc, {1, 16});
        if (!closure || closure->empty()) continue;
        const Instruction& load = closure->front();
        if (load.pc != pc || !is_move(load) || load.size != 32 || !has_operands(load, 2)) continue;
        const Operand& table_operand = source(load);
        if (table_operand.kind != Operand::kIndexed || !table_operand.pc_relative) continue;  // either index kind
        if (full_absolute(destination(load)) != slot) continue;
        // The table's run-time address is the operand's value plus its displacement.
        const std::int64_t table = std::int64_t{table_operand.value} + table_operand.displacement;
        if (table < kCodeBase) continue;
        // Entries are read until the first one that is not a code address, the image end, or 32
        // entries.
        for (std::uint64_t k = 0; k < kMaxTableHandlers; ++k) {
            const std::uint64_t at = static_cast<std::uint64_t>(table) - kCodeBase + 4 * k;
            if (at > image.size() || image.size() - at < 4) break;
            const std::uint32_t handler = read_be32(image, at);
            if (!is_code_address(image, handler)) break;
            publications.push_back({pc, handler});
            add_once(handlers, handler);
        }
    }
}

// MOVE.W abs,Dn / MOVEA d8(PC,Dn),Am / JMP (Am), exactly, with the table right after it: the
// first entry fixes the table's length.
std::optional<std::vector<std::uint32_t>> dispatch_table(Image image, std::uint32_t handler) {
    // Unlike derive_scene_state_targets, the handler's whole flow must be exactly these three
    // instructions.
    const std::optional<Closure> closure = try_closure(image, handler, {8, 64});
    if (!closure || closure->size() != 3) return std::nullopt;
    const Instruction& selector = (*closure)[0];
    const Instruction& fetch = (*closure)[1];
    const Instruction& jump = (*closure)[2];
    if (!is_move(selector) || selector.size != 16 || !has_operands(selector, 2) || !is_absolute(source(selector)) ||
        !is_data_register(destination(selector)))
        return std::nullopt;
    if (!is_movea(fetch) || !has_operands(fetch, 2) || !is_address_register(destination(fetch))) return std::nullopt;
    const std::optional<std::int64_t> table = pc_indexed_address(source(fetch));
    if (!table || source(fetch).index_reg != destination(selector).reg) return std::nullopt;
    if (jump.family != Instruction::kJump || !has_operands(jump, 1) || !is_indirect(source(jump), false) ||
        source(jump).reg != destination(fetch).reg)
        return std::nullopt;

    if (*table < kCodeBase) return std::nullopt;
    const std::uint64_t offset = static_cast<std::uint64_t>(*table) - kCodeBase;
    if (offset > image.size() || image.size() - offset < 4) return std::nullopt;
    const std::uint64_t address = static_cast<std::uint64_t>(*table);
    const std::uint32_t first = read_be32(image, offset);
    // The first entry must point above the table by a multiple of 4, and that gap sets the entry
    // count. For example, a table at 0x1000 whose first long is 0x1010 has 4 entries. Counts
    // outside 2..32 reject the table, and so does any entry that is not a code address.
    if (address >= first || (first - address) % 4 != 0) return std::nullopt;
    const std::uint64_t count = (first - address) / 4;
    if (count < 2 || count > 32 || (image.size() - offset) / 4 < count) return std::nullopt;
    std::vector<std::uint32_t> entries;
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint32_t entry = read_be32(image, offset + 4 * k);
        if (!is_code_address(image, entry)) return std::nullopt;
        entries.push_back(entry);
    }
    return entries;
}

// The one handler that every edge out of `from` reaches, else 0 (no edge, or two different).
std::uint32_t common_successor(const std::vector<SceneHandlerEdge>& edges, std::uint32_t from) {
    // 0 means no edge seen yet. Repeated edges to the same target keep the result.
    std::uint32_t held = 0;
    for (const SceneHandlerEdge& edge : edges) {
        if (edge.from_handler != from) continue;
        if (held == 0) {
            held = edge.to_handler;
        } else if (held != edge.to_handler) {
            return 0;
        }
    }
    return held;
}

// The one handler from which every edge into `to` comes, else 0.
std::uint32_t common_predecessor(const std::vector<SceneHandlerEdge>& edges, std::uint32_t to) {
    std::uint32_t held = 0;
    for (const SceneHandlerEdge& edge : edges) {
        if (edge.to_handler != to) continue;
        if (held == 0) {
            held = edge.from_handler;
        } else if (held != edge.from_handler) {
            return 0;
        }
    }
    return held;
}

// Edges from `from` into any handler of `into`, each edge counted.
std::size_t edges_into(const std::vector<SceneHandlerEdge>& edges, std::uint32_t from,
                       const std::vector<std::uint32_t>& into) {
    // Every edge is counted, so two publications from one handler into the same race handler count
    // as two.
    return static_cast<std::size_t>(std::count_if(edges.begin(), edges.end(), [&](const SceneHandlerEdge& edge) {
        return edge.from_handler == from && contains(into, edge.to_handler);
    }));
}

}  // namespace

// Appends to record.scene_handlers and record.scene_edges without clearing them. Handlers come
// from both publication scans, in first-seen order.
void derive_scene_handler_graph(Image image, const BootSceneHandoff& handoff, RetailRomData& record) {
    const std::uint32_t boot = handoff.boot_handler;
    const std::uint32_t slot = handoff.scene_handler_slot;
    std::vector<std::uint32_t>& handlers = record.scene_handlers;
    std::vector<SceneHandlerEdge>& edges = record.scene_edges;

    std::vector<SceneHandlerPublication> publications;
    find_immediate_publications(image, slot, publications, handlers);
    find_table_publications(image, slot, publications, handlers);

    // A handler's edges are the publications its own flow holds.
    for (const std::uint32_t handler : handlers) {
        // Each publication whose pc lies in a handler's flow becomes an edge from that handler. A
        // table load gives one edge per table entry.
        const std::optional<Closure> closure = try_closure(image, handler, {4096, 0x10000});
        if (!closure || closure->empty()) continue;
        for (const SceneHandlerPublication& publication : publications)
            if (closure_has_pc(*closure, publication.pc))
                edges.push_back({handler, publication.pc, publication.handler});
    }

    std::vector<SceneDispatchTable> tables;
    for (const std::uint32_t handler : handlers)
        if (std::optional<std::vector<std::uint32_t>> entries = dispatch_table(image, handler))
            tables.push_back({handler, std::move(*entries)});
    // With fewer than two dispatch tables only handlers and edges are filled; every named handler
    // keeps its prior value.
    if (tables.size() < 2) return;

    // The common entry (the race's shared state) and the title attract (the one smallest
    // table).
    std::vector<std::pair<std::uint32_t, std::size_t>> histogram;
    for (const SceneDispatchTable& table : tables) {
        for (const std::uint32_t entry : table.entries) {
            const auto found =
                std::find_if(histogram.begin(), histogram.end(), [&](const auto& bin) { return bin.first == entry; });
            if (found == histogram.end()) {
                histogram.emplace_back(entry, 1);
            } else {
                ++found->second;
            }
        }
    }
    std::uint32_t common = 0;
    std::size_t best = 0;
    std::size_t holders = 0;
    // common is the entry with the highest count. holders counts the entries that share that
    // count. For example, counts X:3, Y:2 pick X. Counts X:2, Y:2 return early, leaving every
    // named handler unset.
    for (const auto& [entry, count] : histogram) {
        if (count > best) {
            common = entry;
            best = count;
            holders = 1;
        } else if (count == best) {
            ++holders;
        }
    }
    if (best < 2 || holders > 1) return;

    const SceneDispatchTable* smallest = &tables.front();
    for (const SceneDispatchTable& table : tables)
        if (table.entries.size() < smallest->entries.size()) smallest = &table;
    const std::size_t same_length =
        static_cast<std::size_t>(std::count_if(tables.begin(), tables.end(), [&](const SceneDispatchTable& table) {
            return table.entries.size() == smallest->entries.size();
        }));
    // Two tables of the smallest length leave title_attract_handler unchanged.
    if (same_length == 1) record.title_attract_handler = smallest->handler;

    // Mode select follows the one scene that the title attract's states publish.
    if (record.title_attract_handler != 0) {
        const auto title = std::find_if(tables.begin(), tables.end(), [&](const SceneDispatchTable& table) {
            return table.handler == record.title_attract_handler;
        });
        if (title != tables.end() && !title->entries.empty()) {
            std::vector<std::uint32_t> candidates;
            for (const std::uint32_t state : title->entries) {
                const std::optional<Closure> closure = try_closure(image, state, {4096, 0x10000});
                if (!closure) continue;
                for (const SceneHandlerPublication& publication : publications)
                    if (publication.handler != boot && closure_has_pc(*closure, publication.pc))
                        add_once(candidates, publication.handler);
            }
            // The boot handler is excluded from the candidates. Mode select stays unset unless
            // exactly one candidate remains, and becomes 0 when that candidate's edges reach
            // different handlers.
            if (candidates.size() == 1) record.mode_select_handler = common_successor(edges, candidates.front());
        }
    }

    // The handlers whose tables hold the common entry, then every handler with exactly
    // one edge into them.
    std::vector<std::uint32_t> race;
    // race is a snapshot, so handlers added by the next loop do not widen its edges_into test.
    for (const SceneDispatchTable& table : tables)
        if (contains(table.entries, common)) race.push_back(table.handler);
    record.race_handlers = race;
    for (const std::uint32_t handler : handlers)
        if (edges_into(edges, handler, race) == 1) add_once(record.race_handlers, handler);

    // Both stay 0 when the edges out of boot, or into the title attract, involve more than one
    // handler.
    record.logos_handler = common_successor(edges, boot);
    record.demo_reset_handler =
        record.title_attract_handler == 0 ? 0 : common_predecessor(edges, record.title_attract_handler);

    // Race init, the one handler with the most edges into the race, at least two.
    std::uint32_t init = 0;
    std::size_t most = 0;
    bool tie = false;
    for (const std::uint32_t handler : handlers) {
        const std::size_t count = edges_into(edges, handler, record.race_handlers);
        if (count > most) {
            init = handler;
            most = count;
            tie = false;
        } else if (count != 0 && count == most) {
            tie = true;
        }
    }
    record.race_init_handler = most >= 2 && !tie ? init : 0;
}

}  // namespace tolmo::retail_rom
