// Routines the game copies into on-chip memory at run time, and where copied code came from: the
// bus watches on-chip writes, keeps the writer PC of every SDRAM byte, and answers provenance
// queries by matching bytes and instruction patterns against the cartridge's initial-load block.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "aot/sh2_instruction_table.hpp"
#include "machine/sh2_run_loop.hpp"
#include "machine/aot_sh2_bus.hpp"
#include "machine/native_sh2_state.hpp"

namespace tolmo {

namespace {

// One cache entry per 2-byte on-chip offset; the static_assert in
// cached_onchip_loader_source_for_entry ties this count to the row length of
// onchip_loader_sources.
constexpr std::uint32_t kOnchipHalfwords = Sh2SdramBus::kOnchipSize / 2;
// A contiguous longword copy from the on-chip base must reach this many longwords (1608 bytes)
// before track_onchip_write marks the engine active.
constexpr std::uint32_t kResidentRunLength = 402;
// Loaders and routines are matched against the ROM by this many bytes taken from their entry.
constexpr std::uint32_t kLoaderProbeBytes = 16;

// Where `needle` occurs in `haystack`: the one offset when it occurs exactly once.
bool unique_match(const std::uint8_t* haystack, std::size_t haystack_size, const std::uint8_t* needle,
                  std::size_t needle_size, std::size_t& found) {
    // An empty needle would match everywhere, so it and a needle longer than the haystack both
    // report no match.
    if (needle_size == 0 || needle_size > haystack_size) return false;
    std::size_t matches = 0;
    const std::uint8_t* end = haystack + haystack_size;
    // Each search resumes one byte past the previous hit, so overlapping occurrences count: needle
    // "AA" in "AAA" is found twice and the result is false.
    for (const std::uint8_t* at = haystack;; ++at) {
        at = std::search(at, end, needle, needle + needle_size);
        if (at == end) break;
        // found is already written by the first hit when a second one makes the result false, so
        // callers read it only on true.
        if (++matches > 1) return false;
        found = static_cast<std::size_t>(at - haystack);
    }
    return matches == 1;
}

// The shift SHLL, SHLL2, SHLL8 or SHLL16 of register n applies, or 0.
unsigned shift_of(std::uint16_t word, unsigned n) {
    static constexpr std::pair<std::string_view, unsigned> kShifts[] = {
        {"SHLL Rn", 1}, {"SHLL2 Rn", 2}, {"SHLL8 Rn", 8}, {"SHLL16 Rn", 16}};
    // The first mnemonic that matches decides; a shift of another register gives 0, which ends the
    // caller's scan just as a non-shift does.
    const auto op = bootstrap::sh2_c::sh2_decode(word);
    for (const auto& [instruction, count] : kShifts) {
        if (op.is(instruction)) return op.n == n ? count : 0;
    }
    return 0;
}

}  // namespace

// ---- Bookkeeping of the write paths ----

void Sh2SdramBus::track_onchip_write(std::uint32_t offset, Width width) {
    // Each of the two processors keeps its own engine state and on-chip image, selected by the low
    // bit.
    const unsigned processor = current_processor & 1u;
    // The numeric value of Width is used as the byte count here and elsewhere, so a longword write
    // invalidates 4 bytes' worth of loader entries.
    invalidate_onchip_loader_source_cache(offset, static_cast<std::uint32_t>(width));
    OnchipEngineState& engine = onchip_engine[processor];
    switch (width) {
    case Width::byte:
        ++onchip_byte_write_count;
        last_onchip_byte_write = kOnchipBase + offset;
        // A byte write breaks any longword copy run; a byte at offset 0 also marks a raster
        // overlay.
        engine.copy_tracking = 0;
        engine.copy_run_length = 0;
        if (offset == 0) engine.raster_overlay = 1;
        break;
    case Width::word:
        engine.copy_tracking = 0;
        engine.copy_run_length = 0;
        break;
    case Width::longword: {
        const std::uint32_t address = kOnchipBase + offset;
        // Only a longword at offset 0 starts a run, with length 1 and the next expected store at
        // base+4.
        if (offset == 0) {
            // The copy of a resident engine starts at the base of on-chip memory.
            engine.copy_run_length = 1;
            engine.next_copy_address = kOnchipBase + 4;
            engine.copy_tracking = 1;
            engine.raster_overlay = 0;
            engine.engine_active = 0;
            engine.resident_source_pc = 0;
        } else if (engine.copy_tracking != 0 && address == engine.next_copy_address &&
                   engine.copy_run_length != 0xFFFF) {
            ++engine.copy_run_length;
            engine.longest_copy_run = std::max(engine.longest_copy_run, engine.copy_run_length);
            engine.next_copy_address += 4;
            // The flag is set exactly when the run reaches 402 (last store at offset 1604); a
            // later break clears tracking but leaves engine_active set until a new offset-0
            // longword or mark_onchip_raster_overlay.
            if (engine.copy_run_length == kResidentRunLength) engine.engine_active = 1;
        } else {
            engine.copy_tracking = 0;
            engine.copy_run_length = 0;
        }
        break;
    }
    }
}

void Sh2SdramBus::invalidate_onchip_loader_source_cache(std::uint32_t offset, std::uint32_t length) {
    if (length == 0 || offset >= kOnchipSize) return;
    const unsigned processor = current_processor & 1u;
    // A loader is recognised by 16 bytes from its entry, so a write invalidates the entries up to
    // 15 bytes before it.
    const std::uint32_t first = offset < 15 ? 0 : (offset - 15) & ~1u;
    // The 64-bit sum keeps offset + length from wrapping before it is clamped to the on-chip size.
    const std::uint32_t end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{offset} + length, kOnchipSize));
    for (std::uint32_t at = first; at < end; at += 2) onchip_loader_source_valid[processor][at / 2] = 0;
    // Any on-chip write can move or alter a copied routine, so every routine slot of this
    // processor is dropped, not only nearby ones.
    for (OnchipRoutineSlot& slot : onchip_routine_cache[processor]) slot.valid = 0;
}

void Sh2SdramBus::track_sdram_write_after(std::uint32_t offset, Width width, std::uint32_t value,
                                          std::uint32_t writer_pc) {
    // Writer PCs are kept per byte only while the ring publication hook is installed, and writes
    // past the end of sdram_writer_pcs are skipped.
    if (ring_publication_hook.function != nullptr) {
        const unsigned n = static_cast<unsigned>(width);
        for (unsigned i = 0; i < n && offset + i < sdram_writer_pcs.size(); ++i)
            sdram_writer_pcs[offset + i] = writer_pc;
    }
    // Word writes are always observed; longword writes only with the hook installed; byte writes
    // never.
    if (width == Width::word) {
        observe_sdram_word_written(kSdramBase + offset, static_cast<std::uint16_t>(value), writer_pc);
    } else if (width == Width::longword && ring_publication_hook.function != nullptr) {
        observe_sdram_long_written(kSdramBase + offset, value, writer_pc);
    }
}

void Sh2SdramBus::track_long_write(std::uint32_t address, std::uint32_t value, std::uint32_t writer_pc) {
    // A function prologue's STS.L PR,@-R15 of a routine in the loaded block: the call record.
    if (!inside_loaded_block(map_code_address(value), 2)) return;
    std::uint16_t opcode = 0;
    if (!initial_load_opcode(writer_pc, opcode) || opcode != 0x4F22) return;
    // Without a live state there are no registers to compare, so the record is skipped.
    NativeSh2State* state = current_live_state();
    if (state == nullptr) return;
    sync_live_state();
    // The live registers are synced first; a store counts only if it went to R15 and stored PR,
    // which rejects other longword stores from the same instruction address.
    if (address != state->r[15] || value != state->pr) return;
    last_call_record = CallRecord{address, value, writer_pc, current_processor};
    ++call_record_count;
    // last_call_record is overwritten by every match, while first_call_record and
    // first_call_record_copy each latch the first match under their own flag.
    if (first_call_record_flag == 0) {
        first_call_record = last_call_record;
        first_call_record_flag = 1;
    }
    if (first_call_record_copy_flag == 0) {
        first_call_record_copy = last_call_record;
        first_call_record_copy_flag = 1;
    }
}

// ---- Resident engine ----

bool Sh2SdramBus::onchip_resident_engine_active() const {
    return onchip_engine[current_processor & 1u].engine_active != 0;
}

void Sh2SdramBus::mark_onchip_raster_overlay() {
    OnchipEngineState& engine = onchip_engine[current_processor & 1u];
    engine.raster_overlay = 1;
    engine.engine_active = 0;
    // Clearing the cached source forces execute_onchip_resident_entry to rediscover it on its next
    // call.
    engine.resident_source_pc = 0;
}

std::uint32_t Sh2SdramBus::discover_onchip_resident_source_pc() const {
    // copy_run_length is zeroed by any write that breaks the run, so discovery works only while
    // the run is intact.
    const std::uint32_t run = onchip_engine[current_processor & 1u].copy_run_length;
    if (rom == nullptr || run == 0) return 0;
    // The copied image covers 4 bytes per longword of the run, capped at the on-chip size: a run
    // of 402 gives 1608 bytes.
    const std::uint32_t wanted = std::min<std::uint32_t>(4u * run, kOnchipSize);
    if (initial_data_load.size < wanted || !inside_loaded_block(initial_data_load.source, initial_data_load.size)) {
        return 0;
    }
    std::size_t found = 0;
    // The copied bytes must occur exactly once in the initial-load block; the result is the ROM
    // offset of that copy.
    if (!unique_match(rom + initial_data_load.source, initial_data_load.size, onchip[current_processor & 1u], wanted,
                      found)) {
        return 0;
    }
    return initial_data_load.source + static_cast<std::uint32_t>(found);
}

void Sh2SdramBus::execute_onchip_resident_entry(NativeSh2State& state, std::uint32_t entry_offset) {
    OnchipEngineState& engine = onchip_engine[current_processor & 1u];
    // The discovered source is cached until an offset-0 longword copy or an overlay mark resets
    // it.
    if (engine.resident_source_pc == 0) engine.resident_source_pc = discover_onchip_resident_source_pc();
    const std::uint32_t source = engine.resident_source_pc;
    // The second test rejects a source + entry_offset that wraps past 2^32.
    if (source == 0 || source + entry_offset < source) {
        throw std::runtime_error("unable to resolve resident on-chip SH2 source from the user ROM");
    }
    // The routine runs from its ROM copy until execution reaches the return address in PR; any
    // other stop is treated as an error.
    const auto result = local_aot::run_sh2_until(state, *this, source + entry_offset, state.pr,
                                                 local_aot::Sh2Boundary::none, 0, local_aot::Sh2Image::rom_sdram);
    if (result != local_aot::Sh2RunResult::until_reached) {
        throw std::runtime_error("local SH2 subroutine stopped unexpectedly");
    }
}

// ---- Loader provenance ----

std::uint32_t Sh2SdramBus::onchip_loader_provenance(std::uint32_t address) const {
    const std::uint32_t offset = map_code_address(address);
    // address - kOnchipBase wraps for addresses below the base, so one test accepts on-chip
    // addresses and the other accepts mapped offsets up to kOnchipSize.
    if (address - kOnchipBase >= kOnchipSize && offset > kOnchipSize) return 0;
    // At least 4 bytes must remain: the load and one shift.
    if (offset > kOnchipSize - 4) return 0;
    const std::uint8_t* memory = onchip[current_processor & 1u];
    const auto load = bootstrap::sh2_c::sh2_decode(load_be16(memory + offset));
    if (!load.is("MOV.W @Rm+,Rn")) return 0;
    const unsigned n = load.n;
    unsigned total = 0;
    bool shifted = false;
    // Consecutive shifts of the loaded register are summed: SHLL8 then SHLL2 totals 10, giving
    // 0xA01; bit 0 flags a match and the total sits in bits 8 to 15, hence the limit of 255.
    for (std::uint32_t at = offset + 2; at + 2 <= kOnchipSize; at += 2) {
        const unsigned shift = shift_of(load_be16(memory + at), n);
        if (shift == 0) break;
        total += shift;
        shifted = true;
    }
    if (!shifted || total > 255) return 0;
    return 1u | (total << 8);
}

std::uint32_t Sh2SdramBus::onchip_loader_source_for_entry(std::uint32_t entry) const {
    if (rom == nullptr) return 0;
    const std::uint32_t offset = map_code_address(entry);
    if (entry - kOnchipBase >= kOnchipSize && offset > kOnchipSize) return 0;
    // The whole 16-byte probe must lie inside on-chip memory.
    if (offset + kLoaderProbeBytes > kOnchipSize) return 0;
    if (initial_data_load.size < kLoaderProbeBytes ||
        !inside_loaded_block(initial_data_load.source, initial_data_load.size)) {
        return 0;
    }
    const std::uint8_t* code = onchip[current_processor & 1u] + offset;
    const std::uint16_t first = load_be16(code);
    if ((first & 0xF0FFu) != 0x60D5u) return 0;  // MOV.W @R13+,Rn
    const unsigned n = bootstrap::sh2_c::sh2_decode(first).n;
    // The word at +10 must load the next register the same way: for n = 3, 0x63D5 first and 0x64D5
    // at +10; R15 is excluded because R16 does not exist.
    if (n == 15 || load_be16(code + 10) != (0x60D5u | ((n + 1) << 8))) return 0;
    std::size_t found = 0;
    // The 16 entry bytes must occur exactly once in the initial-load block; the result is their
    // ROM offset.
    if (!unique_match(rom + initial_data_load.source, initial_data_load.size, code, kLoaderProbeBytes, found)) {
        return 0;
    }
    return initial_data_load.source + static_cast<std::uint32_t>(found);
}

std::uint32_t Sh2SdramBus::cached_onchip_loader_source_for_entry(std::uint32_t entry) {
    const std::uint32_t offset = map_code_address(entry);
    // Odd or out-of-range offsets are never looked up and give 0.
    if (offset >= kOnchipSize || (offset & 1u) != 0) return 0;
    const unsigned processor = current_processor & 1u;
    const std::uint32_t index = offset / 2;
    static_assert(kOnchipHalfwords == sizeof onchip_loader_sources[0] / sizeof onchip_loader_sources[0][0]);
    // Results are computed lazily and stay valid until invalidate_onchip_loader_source_cache
    // clears an overlapping entry.
    if (onchip_loader_source_valid[processor][index] == 0) {
        onchip_loader_sources[processor][index] = onchip_loader_source_for_entry(entry);
        onchip_loader_source_valid[processor][index] = 1;
    }
    return onchip_loader_sources[processor][index];
}

Sh2SdramBus::OnchipRoutineForSource Sh2SdramBus::onchip_routine_for_source(std::uint32_t rom_offset) {
    if (!inside_loaded_block(rom_offset, kLoaderProbeBytes)) return {};
    const unsigned processor = current_processor & 1u;
    // A 32-slot direct-mapped cache indexed by bits 2 to 6 of the ROM offset: 0x1234 goes to slot
    // 13, and the key check separates offsets that share a slot.
    OnchipRoutineSlot& slot = onchip_routine_cache[processor][(rom_offset >> 2) & 31u];
    if (slot.valid != 0 && slot.key == rom_offset) return slot.routine;
    const std::uint8_t* memory = onchip[processor];
    const std::uint8_t* wanted = rom + rom_offset;
    // The first occurrence of the ROM's 16 bytes in this processor's on-chip memory is used; a
    // miss is not cached.
    const std::uint8_t* at = std::search(memory, memory + kOnchipSize, wanted, wanted + kLoaderProbeBytes);
    if (at == memory + kOnchipSize) return {};
    const auto position = static_cast<std::uint32_t>(at - memory);
    OnchipRoutineForSource routine;
    // Kind 2 marks an even position whose loader entry resolves back to this same ROM offset; any
    // other match is kind 1.
    routine.kind =
        (position & 1u) == 0 && cached_onchip_loader_source_for_entry(kOnchipBase + position) == rom_offset ? 2 : 1;
    routine.rom_source = rom_offset;
    routine.onchip_offset = position;
    slot = OnchipRoutineSlot{rom_offset, routine, 1};
    return routine;
}

// ---- Call provenance ----

Sh2SdramBus::CallProvenance Sh2SdramBus::initial_load_call_provenance(std::uint32_t address) {
    const std::uint32_t b = map_code_address(address);
    const std::uint32_t source = initial_data_load.source;
    // b is a return address inside the initial-load block; the upper bound is inclusive, so an
    // address just past the end is accepted.
    if (b < source || std::uint64_t{b} > std::uint64_t{source} + initial_data_load.size) return {};
    const std::uint32_t relative = b - source;
    // Only even offsets that fit both vectors are cached; others are recomputed on every call.
    const bool cacheable = (relative & 1u) == 0 && relative / 2 < initial_load_calls.size() &&
                           relative / 2 < initial_load_call_computed.size();
    if (cacheable && initial_load_call_computed[relative / 2] != 0) return initial_load_calls[relative / 2];

    CallProvenance record;
    std::uint16_t call = 0;
    // Word 0 is no instruction: without a word before the return address there is no call.
    const auto jsr = bootstrap::sh2_c::sh2_decode(relative >= 4 && initial_load_opcode(b - 4, call) ? call : 0);
    if (jsr.is("JSR @Rm")) {
        // On the SH-2 a JSR leaves PR at its own address plus 4, past the delay slot, so the call
        // sits 4 bytes before the return address.
        record.call_address = b - 4;
        record.call_register = jsr.m;
        // The caller's prologue: MOV.L R14,@-R15 then STS.L PR,@-R15, the nearest one before the call.
        for (std::uint32_t at = b - 8; relative >= 8; at -= 2) {
            std::uint16_t first = 0;
            std::uint16_t second = 0;
            if (initial_load_opcode(at, first) && first == 0x2FE6 && initial_load_opcode(at + 2, second) &&
                second == 0x4F22) {
                record.caller_entry = at;
                // Any word of the form 0x53Ex between the caller's entry and the JSR sets
                // argument_flag.
                for (std::uint32_t scan = at; scan < b - 4; scan += 2) {
                    std::uint16_t word = 0;
                    if (initial_load_opcode(scan, word) && (word & 0xFFF0u) == 0x53E0u) record.argument_flag = 1;
                }
                break;
            }
            if (at - source < 2) break;
        }
    }
    // Records without a JSR are cached as well, so a failed lookup is not repeated.
    if (cacheable) {
        initial_load_calls[relative / 2] = record;
        initial_load_call_computed[relative / 2] = 1;
    }
    return record;
}

bool Sh2SdramBus::initial_load_call_record_identity(std::uint32_t return_address, std::uint32_t record_address,
                                                    std::uint32_t record_count, std::uint32_t record_stride,
                                                    std::uint32_t element_stride, std::uint32_t element_count,
                                                    std::uint32_t* out_record, std::uint32_t* out_element) {
    if (out_record == nullptr || out_element == nullptr || record_count == 0 || record_stride == 0 ||
        element_stride == 0 || element_count == 0) {
        return false;
    }
    const CallProvenance call = initial_load_call_provenance(return_address);
    // A call_register of 0xFF is treated as no call found.
    if (call.call_register == 0xFF) return false;
    const std::uint32_t g = call.call_address;
    // Four words before the JSR are read, so the call must sit at least 8 bytes in.
    if (g < 8) return false;
    std::uint16_t table_word = 0, count_word = 0, push = 0, target_word = 0;
    if (!initial_load_opcode(g - 8, table_word) || !initial_load_opcode(g - 6, count_word) ||
        !initial_load_opcode(g - 4, push) || !initial_load_opcode(g - 2, target_word)) {
        return false;
    }
    // MOV.L @(disp,PC),Rt; MOV #imm,Rk; MOV.L Rk,@-R15; MOV.L @(disp,PC),Rj; then the JSR @Rj.
    using bootstrap::sh2_c::sh2_decode;
    const auto table_load = sh2_decode(table_word);
    const auto count_move = sh2_decode(count_word);
    const auto target_load = sh2_decode(target_word);
    // The push must store the count register: MOV.L Rk,@-R15 is 0x2F06 with k in bits 4 to 7, and
    // the second literal must load the register the JSR jumps through.
    if (!table_load.is("MOV.L @(disp,PC),Rn") || !count_move.is("MOV #imm,Rn") ||
        push != (0x2F06u | (count_move.n << 4)) || !target_load.is("MOV.L @(disp,PC),Rn") ||
        target_load.n != call.call_register) {
        return false;
    }
    const auto literal = static_cast<std::uint32_t>(bootstrap::sh2_c::sh2_literal_address(table_load, g - 8));
    if (!inside_loaded_block(literal, 4)) return false;
    std::uint32_t base = load_be32(rom + literal);
    // A base in 0x26000000..0x263FFFFF has bit 29 cleared: 0x26004000 becomes 0x06004000.
    if (base - 0x26000000u < 0x400000u) base &= ~0x20000000u;
    if (record_address < base) return false;
    const std::uint32_t offset = record_address - base;
    // The product is taken in 64 bits so large counts and strides cannot wrap.
    if (std::uint64_t{offset} >= std::uint64_t{record_count} * record_stride) return false;
    const std::uint32_t within = offset % record_stride;
    // With base 0x06004000, record 0x06004034, record stride 0x20, element stride 4 and 8
    // elements: offset 0x34 gives record 1 and within 0x14 gives element 5.
    if (within % element_stride != 0 || within / element_stride >= element_count) return false;
    *out_record = offset / record_stride;
    *out_element = within / element_stride;
    return true;
}

}  // namespace tolmo
