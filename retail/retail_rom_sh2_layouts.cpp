// The SH-2 side of the game as the scene runtime drives it: the master's command poll loop, the
// slave's indexed command dispatcher with its render handler and COMM wait routine, and the two
// image ranges the game copies into on-chip RAM. All of it is matched as raw instruction words.
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <stdexcept>

#include "base/mars_initial_data_load.hpp"
#include "retail/retail_rom_data_internal.hpp"

namespace tolmo::retail_rom {
namespace {

constexpr std::uint32_t kDataWindow = 0x02200000;  // the SH-2 bus's view of the whole image
constexpr std::uint32_t kOnchipRam = 0xC0000000;
constexpr std::uint64_t kRenderJumpWindow = 512;
constexpr std::uint64_t kRasterCallWindow = 256;

// One instruction word of a pattern: the bits compared and their value.
struct Word {
    std::uint16_t value;
    std::uint16_t mask;
};

bool words_match(Image image, std::uint64_t at, std::initializer_list<Word> words) {
    for (const Word& w : words) {
        if ((read_be16(image, at) & w.mask) != w.value) return false;
        at += 2;
    }
    return true;
}

constexpr std::uint64_t even_from(std::uint64_t offset) {
    return (offset + 1) & ~std::uint64_t{1};
}

// The image offset of an SH-2 address of the loaded block when it lies in the image.
std::optional<std::uint64_t> loaded_offset(const Sh2LoadedBlock& block, Image image, std::uint64_t address) {
    if (!block.holds_address(address)) return std::nullopt;
    const std::uint64_t offset = block.offset_of(address);
    if (offset >= image.size()) return std::nullopt;
    return offset;
}

// The same, with all four bytes of a long readable there.
std::optional<std::uint64_t> loaded_long(const Sh2LoadedBlock& block, Image image, std::uint64_t address) {
    const auto offset = loaded_offset(block, image, address);
    if (!offset || image.size() - *offset < 4) return std::nullopt;
    return offset;
}

// The long copy loop of the two overlay copies, from its first word at image offset `at` (run-time
// address `pc`): Rp = destination, Rs = source, Rk = count of longs (a word), then
// MOV.L @Rs+,Rv / MOV.L Rv,@Rp / DT Rk / BF/S back / ADD #4,Rp. The copied range, when the literals
// name on-chip RAM, a source in the loaded part and a non-zero count that fits it.
std::optional<Sh2OverlayRange> overlay_copy(const Sh2LoadedBlock& block, Image image, std::uint64_t at,
                                            std::uint64_t pc) {
    const std::uint16_t destination = read_be16(image, at);
    const std::uint16_t source = read_be16(image, at + 2);
    const std::uint16_t count = read_be16(image, at + 4);
    if ((destination & 0xF000) != 0xD000 || (source & 0xF000) != 0xD000 || (count & 0xF000) != 0x9000)
        return std::nullopt;
    const unsigned p = sh2_rn(destination);
    const unsigned s = sh2_rn(source);
    const unsigned k = sh2_rn(count);
    const std::uint16_t move = read_be16(image, at + 6);
    if ((move & 0xF00F) != 0x6006 || sh2_rm(move) != s) return std::nullopt;
    const unsigned v = sh2_rn(move);
    if (!words_match(image, at + 8,
                     {{static_cast<std::uint16_t>(0x2002 | p << 8 | v << 4), 0xFFFF},
                      {static_cast<std::uint16_t>(0x4010 | k << 8), 0xFFFF},
                      {0x8F00, 0xFF00},
                      {static_cast<std::uint16_t>(0x7004 | p << 8), 0xFFFF}}))
        return std::nullopt;
    if (sh2_branch8_target(pc + 12, read_be16(image, at + 12)) != static_cast<std::int64_t>(pc + 6))
        return std::nullopt;

    const auto destination_at = loaded_offset(block, image, sh2_long_literal(pc, destination));
    const auto source_at = loaded_offset(block, image, sh2_long_literal(pc + 2, source));
    const auto count_at = loaded_offset(block, image, sh2_word_literal(pc + 4, count));
    if (!destination_at || !source_at || !count_at) return std::nullopt;
    if (read_be32(image, *destination_at) != kOnchipRam) return std::nullopt;
    const auto from = loaded_offset(block, image, read_be32(image, *source_at));
    const std::uint64_t longs = read_be16(image, *count_at);
    if (!from || longs == 0) return std::nullopt;
    if (*from > block.end() || block.end() - *from < 4 * longs) return std::nullopt;
    return Sh2OverlayRange{static_cast<std::uint32_t>(*from), static_cast<std::uint32_t>(4 * longs)};
}

// The render handler's points, found from its image offset x within the loaded part up to `stop`.
struct RenderPoints {
    std::uint32_t loop = 0;
    std::uint32_t wait_exit = 0;
    std::uint32_t callee = 0;
};

std::optional<RenderPoints> render_points(const Sh2LoadedBlock& block, Image image, std::uint64_t x,
                                          std::uint64_t stop) {
    // Exactly one MOV.L @(disp,PC),Rn / JMP @Rn to code above the handler in its first 512 bytes.
    std::optional<std::uint64_t> jump_site;
    std::uint64_t callee = 0;
    const std::uint64_t jump_end = std::min(stop, x + kRenderJumpWindow);
    for (std::uint64_t l = x; l + 6 <= jump_end; l += 2) {
        const std::uint16_t load = read_be16(image, l);
        if ((load & 0xF000) != 0xD000 || read_be16(image, l + 2) != (0x402B | sh2_rn(load) << 8)) continue;
        if (!block.holds_offset(l)) continue;
        const auto literal = loaded_long(block, image, sh2_long_literal(block.address_of(l), load));
        if (!literal) continue;
        const auto target = loaded_offset(block, image, read_be32(image, *literal));
        if (!target || *target <= x) continue;
        if (jump_site) return std::nullopt;
        jump_site = l;
        callee = *target;
    }
    if (!jump_site) return std::nullopt;

    // Before the jump: one TST #imm,R0 / BT exit and one backward BRA into the handler.
    std::optional<std::uint64_t> wait_exit;
    std::optional<std::uint64_t> loop;
    for (std::uint64_t m = x; m + 4 <= *jump_site; m += 2) {
        const std::uint16_t word = read_be16(image, m);
        if ((word & 0xFF00) == 0xC800 && (read_be16(image, m + 2) & 0xFF00) == 0x8900) {
            const std::int64_t target = sh2_branch8_target(m + 2, read_be16(image, m + 2));
            if (target >= static_cast<std::int64_t>(block.source) && target < static_cast<std::int64_t>(stop)) {
                if (wait_exit && *wait_exit != static_cast<std::uint64_t>(target)) return std::nullopt;
                wait_exit = static_cast<std::uint64_t>(target);
            }
        }
        if ((word & 0xF000) == 0xA000) {
            const std::int64_t target = sh2_branch12_target(m, word);
            if (target < static_cast<std::int64_t>(m) && target >= static_cast<std::int64_t>(x)) {
                if (loop && *loop != static_cast<std::uint64_t>(target)) return std::nullopt;
                loop = static_cast<std::uint64_t>(target);
            }
        }
    }
    if (!wait_exit || !loop) return std::nullopt;
    return RenderPoints{static_cast<std::uint32_t>(*loop), static_cast<std::uint32_t>(*wait_exit),
                        static_cast<std::uint32_t>(callee)};
}

// The one routine that loads `comm`, waits on its byte (BF back to the byte load) and returns:
// the image offset of the byte load.
std::optional<std::uint64_t> comm_wait_routine(const Sh2LoadedBlock& block, Image image, std::uint64_t stop,
                                               std::uint32_t comm) {
    std::optional<std::uint64_t> found;
    for (std::uint64_t y = even_from(block.source); y + 12 <= stop; y += 2) {
        const std::uint16_t load = read_be16(image, y);
        if ((load & 0xF000) != 0xD000 || !block.holds_offset(y)) continue;
        const unsigned n = sh2_rn(load);
        if (!words_match(image, y + 2,
                         {{static_cast<std::uint16_t>(0x6000 | n << 4), 0xFFFF},
                          {0x8800, 0xFFFF},
                          {0x8B00, 0xFF00},
                          {0x000B, 0xFFFF},
                          {0x0009, 0xFFFF}}))
            continue;
        if (sh2_branch8_target(y + 6, read_be16(image, y + 6)) != static_cast<std::int64_t>(y + 2)) continue;
        const auto literal = loaded_long(block, image, sh2_long_literal(block.address_of(y), load));
        if (!literal || read_be32(image, *literal) != comm) continue;
        if (found) return std::nullopt;
        found = y + 2;
    }
    return found;
}

// A dispatcher at image offset i checked from its table on (the caller matched its ten words).
std::optional<SlaveCommandDispatchLayout> slave_layout_at(const Sh2LoadedBlock& block, Image image, std::uint64_t i,
                                                          std::uint64_t stop) {
    const std::uint64_t pc = block.address_of(i);
    const auto comm_at = loaded_offset(block, image, sh2_long_literal(pc, read_be16(image, i)));
    if (!comm_at) return std::nullopt;
    const std::uint64_t table = sh2_long_literal(pc + 10, read_be16(image, i + 10));  // MOVA
    const auto table_at = loaded_long(block, image, table);
    if (!table_at) return std::nullopt;

    // The table ends where the first handler's code begins.
    const std::uint32_t first = read_be32(image, *table_at);
    const auto first_at = loaded_offset(block, image, first);
    if (!first_at || *first_at <= *table_at) return std::nullopt;
    const std::uint64_t bytes = *first_at - *table_at;
    if (bytes % 4 != 0 || bytes > image.size() - *table_at || bytes == 4) return std::nullopt;
    std::vector<std::uint32_t> handlers;
    for (std::uint64_t at = *table_at; at < *table_at + bytes; at += 4) {
        const std::uint32_t handler = read_be32(image, at);
        const auto handler_at = loaded_offset(block, image, handler);
        if (!handler_at || *handler_at % 2 != 0) return std::nullopt;
        handlers.push_back(handler);
    }

    const std::optional<RenderPoints> render = render_points(block, image, block.offset_of(handlers[1]), stop);
    if (!render) return std::nullopt;
    const std::optional<std::uint64_t> wait = comm_wait_routine(block, image, stop, read_be32(image, *comm_at));
    if (!wait) return std::nullopt;

    SlaveCommandDispatchLayout layout;
    layout.command_loop = static_cast<std::uint32_t>(i);
    layout.return_point = static_cast<std::uint32_t>(i + 20);
    layout.comm_literal = static_cast<std::uint32_t>(kDataWindow + *comm_at);
    layout.command_table = static_cast<std::uint32_t>(kDataWindow + *table_at);
    layout.render_loop = render->loop;
    layout.render_wait_exit = render->wait_exit;
    layout.render_callee = render->callee;
    layout.comm_wait = static_cast<std::uint32_t>(*wait);
    layout.handlers = std::move(handlers);
    return layout;
}

}  // namespace

Sh2LoadedBlock read_sh2_loaded_block(Image image) {
    const MarsInitialDataLoad load = parse_mars_initial_data_load(image.data(), image.size());
    Sh2LoadedBlock block;
    block.source = load.source;
    block.size = load.size;
    block.base = 0x06000000 + std::uint64_t{load.destination};
    block.master_start_pc = load.master_start_pc;
    block.slave_start_pc = load.slave_start_pc;
    return block;
}

MasterCommandDispatchLayout derive_master_command_dispatch_layout(Image image) {
    const Sh2LoadedBlock block = read_sh2_loaded_block(image);
    const auto start = loaded_offset(block, image, block.master_start_pc);
    if (!start) throw std::runtime_error("MARS master start PC is outside the initial-data image");
    const std::uint64_t s = *start;
    const std::uint64_t stop = std::min<std::uint64_t>(image.size(), block.end());
    constexpr char kNotFound[] = "MARS master image has no structural command poll dispatcher";
    if (stop < s + 24) throw std::runtime_error(kNotFound);

    std::optional<MasterCommandDispatchLayout> found;
    for (std::uint64_t i = even_from(s); i + 24 <= stop; i += 2) {
        // Rn = COMM; R0 = byte at Rn; CMP/EQ #0,R0; BT back; R0 = byte at Rn + 1; SHLL2 R0;
        // Rk = table; R0 = long at R0 + Rk; JSR @R0; NOP; BRA back; NOP.
        const std::uint16_t comm = read_be16(image, i);
        const std::uint16_t table = read_be16(image, i + 12);
        if ((comm & 0xF000) != 0xD000 || (table & 0xF000) != 0xD000) continue;
        const unsigned n = sh2_rn(comm);
        const unsigned k = sh2_rn(table);
        if (!words_match(image, i + 2,
                         {{static_cast<std::uint16_t>(0x6000 | n << 4), 0xFFFF},
                          {0x8800, 0xFFFF},
                          {0x8900, 0xFF00},
                          {static_cast<std::uint16_t>(0x8401 | n << 4), 0xFFFF},
                          {0x4008, 0xFFFF}}) ||
            !words_match(image, i + 14,
                         {{static_cast<std::uint16_t>(0x000E | k << 4), 0xFFFF},
                          {0x400B, 0xFFFF},
                          {0x0009, 0xFFFF},
                          {0xA000, 0xF000},
                          {0x0009, 0xFFFF}}))
            continue;
        const auto at = static_cast<std::int64_t>(i);
        if (sh2_branch8_target(i + 6, read_be16(image, i + 6)) != at ||
            sh2_branch12_target(i + 20, read_be16(image, i + 20)) != at)
            continue;
        if (!block.holds_offset(i)) continue;

        const std::uint64_t pc = block.address_of(i);
        const auto comm_at = loaded_long(block, image, sh2_long_literal(pc, comm));
        const auto table_literal_at = loaded_long(block, image, sh2_long_literal(pc + 12, table));
        if (!comm_at || !table_literal_at) continue;
        const auto table_at = loaded_offset(block, image, read_be32(image, *table_literal_at));
        if (!table_at) continue;

        // Entries up to the first that is no even code offset of the loaded part, or the part's end.
        std::vector<std::uint32_t> handlers;
        for (std::uint64_t entry = *table_at; entry + 4 <= stop; entry += 4) {
            const auto handler = loaded_offset(block, image, read_be32(image, entry));
            if (!handler || *handler % 2 != 0) break;
            handlers.push_back(static_cast<std::uint32_t>(*handler));
        }
        if (handlers.empty()) continue;
        if (found) throw std::runtime_error("MARS master image has ambiguous command poll dispatchers");

        MasterCommandDispatchLayout layout;
        layout.start = static_cast<std::uint32_t>(s);
        layout.command_poll = static_cast<std::uint32_t>(i);
        layout.return_point = static_cast<std::uint32_t>(i + 20);
        layout.comm_literal = static_cast<std::uint32_t>(kDataWindow + *comm_at);
        layout.command_table = static_cast<std::uint32_t>(kDataWindow + *table_at);
        layout.handlers = std::move(handlers);
        found = std::move(layout);
    }
    if (!found) throw std::runtime_error(kNotFound);
    return *found;
}

SlaveCommandDispatchLayout derive_slave_command_dispatch_layout(Image image) {
    const Sh2LoadedBlock block = read_sh2_loaded_block(image);
    const std::uint64_t p = block.slave_start_pc;
    const auto start = loaded_offset(block, image, p);
    if (!start || image.size() - *start < 8)
        throw std::runtime_error("MARS slave start PC is outside the initial-data image");
    const std::uint64_t b = *start;

    // Rn = pointer; Rv = long at Rn; JMP @Rv.
    const std::uint16_t load = read_be16(image, b);
    if ((load & 0xF000) != 0xD000)
        throw std::runtime_error("MARS slave bootstrap does not begin with a PC-relative pointer load");
    const unsigned n = sh2_rn(load);
    const std::uint16_t dereference = read_be16(image, b + 2);
    if ((dereference & 0xF00F) != 0x6002 || sh2_rm(dereference) != n)
        throw std::runtime_error("MARS slave bootstrap does not dereference its startup pointer");
    const unsigned v = sh2_rn(dereference);
    if (read_be16(image, b + 4) != (0x402B | v << 8))
        throw std::runtime_error("MARS slave bootstrap does not jump through the loaded startup target");

    constexpr char kPointerLeaves[] = "SH2 runtime pointer leaves MARS initial-data image";
    const auto literal = loaded_offset(block, image, sh2_long_literal(p, load));
    if (!literal) throw std::runtime_error(kPointerLeaves);
    const auto pointer = loaded_offset(block, image, read_be32(image, *literal));
    if (!pointer) throw std::runtime_error(kPointerLeaves);
    const auto target = loaded_offset(block, image, read_be32(image, *pointer));
    if (!target) throw std::runtime_error("MARS slave bootstrap target is outside the initial-data image");
    const std::uint64_t t = *target;
    const std::uint64_t stop = std::min<std::uint64_t>(image.size(), block.end());
    constexpr char kNotFound[] = "MARS slave image has no structural indexed command dispatcher";
    if (stop < t + 20) throw std::runtime_error(kNotFound);

    std::optional<SlaveCommandDispatchLayout> found;
    for (std::uint64_t i = even_from(t); i + 20 <= stop; i += 2) {
        // Rn = COMM; R0 = byte at Rn; CMP/EQ #0,R0; BT; MOV R0,Rg; MOVA table,R0; SHLL2 Rg;
        // R0 = long at R0 + Rg; JSR @R0; NOP.
        const std::uint16_t comm = read_be16(image, i);
        if ((comm & 0xF000) != 0xD000) continue;
        const std::uint16_t copy = read_be16(image, i + 8);
        if ((copy & 0xF0FF) != 0x6003) continue;
        const unsigned c = sh2_rn(comm);
        const unsigned g = sh2_rn(copy);
        if (!words_match(image, i + 2,
                         {{static_cast<std::uint16_t>(0x6000 | c << 4), 0xFFFF}, {0x8800, 0xFFFF}, {0x8900, 0xFF00}}) ||
            !words_match(image, i + 10,
                         {{0xC700, 0xFF00},
                          {static_cast<std::uint16_t>(0x4008 | g << 8), 0xFFFF},
                          {static_cast<std::uint16_t>(0x000E | g << 4), 0xFFFF},
                          {0x400B, 0xFFFF},
                          {0x0009, 0xFFFF}}))
            continue;
        if (!block.holds_offset(i)) continue;
        std::optional<SlaveCommandDispatchLayout> layout = slave_layout_at(block, image, i, stop);
        if (!layout) continue;
        if (found) throw std::runtime_error("MARS slave image has ambiguous indexed command dispatchers");
        layout->start = static_cast<std::uint32_t>(t);
        found = std::move(layout);
    }
    if (!found) throw std::runtime_error(kNotFound);
    return *found;
}

Sh2OverlayRange derive_transform_overlay_layout(Image image) {
    const Sh2LoadedBlock block = read_sh2_loaded_block(image);
    UniqueMatch<Sh2OverlayRange> match("transform overlay copy flow is structurally ambiguous",
                                       "transform overlay copy flow was not found");
    if (block.size < 18) match.take();
    for (std::uint64_t i = even_from(block.source); i + 18 <= block.end(); i += 2) {
        // The copy loop, then BRA on.
        if ((read_be16(image, i + 16) & 0xF000) != 0xA000) continue;
        if (const auto range = overlay_copy(block, image, i, block.address_of(i))) match.offer(*range);
    }
    return match.take();
}

Sh2OverlayRange derive_raster_overlay_layout(Image image, const SlaveCommandDispatchLayout& slave) {
    const Sh2LoadedBlock block = read_sh2_loaded_block(image);
    UniqueMatch<Sh2OverlayRange> match("raster overlay copy flow is structurally ambiguous",
                                       "raster overlay copy flow was not found");
    for (const std::uint32_t handler : slave.handlers) {
        const auto m = loaded_offset(block, image, handler);
        if (!m) continue;
        // A BSR among the handler's first 256 bytes to a copy routine that returns.
        const std::uint64_t end = std::min(block.end(), *m + kRasterCallWindow);
        for (std::uint64_t j = even_from(*m); j + 2 <= end; j += 2) {
            const std::uint16_t word = read_be16(image, j);
            if ((word & 0xF000) != 0xB000 || !block.holds_offset(j)) continue;
            const std::int64_t w = sh2_branch12_target(block.address_of(j), word);
            if (w < 0 || !block.holds_address(static_cast<std::uint64_t>(w))) continue;
            const std::uint64_t r = block.offset_of(static_cast<std::uint64_t>(w));
            if (r + 20 > block.end()) continue;
            if (!words_match(image, r + 16, {{0x000B, 0xFFFF}, {0x0009, 0xFFFF}})) continue;
            if (const auto range = overlay_copy(block, image, r, static_cast<std::uint64_t>(w))) match.offer(*range);
        }
    }
    return match.take();
}

}  // namespace tolmo::retail_rom
