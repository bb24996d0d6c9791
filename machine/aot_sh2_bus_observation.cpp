// The 3D-pipeline recognisers of the SH-2 bus. On selected accesses the bus looks at the
// instructions around the reader or writer PC and at the live registers of the running code; when a
// known pattern matches it raises an observation event through a hook. A pattern that does not match
// in every detail leaves the access a plain access.
#include <array>
#include <cstring>
#include <span>

#include "aot/sh2_instruction_table.hpp"
#include "machine/aot_sh2_bus.hpp"
#include "machine/native_sh2_state.hpp"

namespace tolmo {

namespace {

// Cleared from addresses before they are compared with SDRAM pointers, so cached and cache-through
// views match.
constexpr std::uint32_t kCacheThroughBit = 0x20000000u;

using bootstrap::sh2_c::sh2_decode;
using bootstrap::sh2_c::Sh2Decoded;

}  // namespace

// ---- Helpers ----

bool Sh2SdramBus::sdram_span(std::uint32_t address, std::uint32_t length) const {
    // 64-bit arithmetic keeps address + length from wrapping. With 16 bytes, kSdramBase +
    // kSdramSize - 16 passes and kSdramBase + kSdramSize - 15 fails.
    return address >= kSdramBase && std::uint64_t{address} - kSdramBase + length <= kSdramSize;
}

std::uint32_t Sh2SdramBus::sdram_tag(std::uint32_t address) const {
    // Tags are kept per SDRAM byte in sdram_writer_pcs; addresses outside SDRAM read tag 0.
    return sdram_span(address, 1) ? sdram_writer_pcs[address - kSdramBase] : 0;
}

void Sh2SdramBus::set_sdram_tag(std::uint32_t address, std::uint32_t tag) {
    // Tags for addresses outside SDRAM are dropped.
    if (sdram_span(address, 1)) sdram_writer_pcs[address - kSdramBase] = tag;
}

std::uint32_t Sh2SdramBus::sdram_long(std::uint32_t address) const {
    // No bounds check; every caller checks sdram_span first.
    return load_be32(sdram.data() + (address - kSdramBase));
}

// A tag is a source only when it names a whole 16-byte vertex entry in SDRAM.
std::uint32_t Sh2SdramBus::entry_tag(std::uint32_t address) const {
    const std::uint32_t tag = sdram_tag(address);
    // The tag is itself an address, and it counts only if 16 bytes from it fit in SDRAM; anything
    // else reads as 0.
    return sdram_span(tag, 16) ? tag : 0;
}

bool Sh2SdramBus::onchip_code(std::uint32_t pc, std::uint32_t& offset, std::uint16_t& word) const {
    offset = map_code_address(pc);
    // Fails when the mapped offset leaves no room for a whole 16-bit instruction in on-chip SRAM.
    if (offset > kOnchipSize - 2) return false;
    word = load_be16(onchip[current_processor & 1u] + offset);
    return true;
}

NativeSh2State* Sh2SdramBus::synced_live_state() const {
    NativeSh2State* state = current_live_state();
    // The live state is synced only when one exists; otherwise null comes back and nothing is
    // synced.
    if (state != nullptr) sync_live_state();
    return state;
}

// ---- Raster writes ----

void Sh2SdramBus::raise_raster_write(std::uint32_t address, std::uint8_t value, std::uint32_t writer_pc) {
    const bool capture = capture_writer_context != 0;
    // While a ring override is active, raster events are suppressed unless writer context is being
    // captured.
    if (raster_kind_override != 0 && !capture) return;
    Native3dRasterWriteEvent event;
    // Kind 0 marks an ordinary write; a nonzero kind is the ring address set in
    // observe_sdram_word_written.
    event.kind = raster_kind_override;
    event.address = address & ~kCacheThroughBit;
    event.writer_pc = capture ? writer_pc : 0;
    if (NativeSh2State* state = synced_live_state()) {
        if (capture) {
            event.writer_pr = state->pr;
            event.r8 = state->r[8];
            event.r9 = state->r[9];
            // This read goes through the normal read path, so it can reach the slow decode and its
            // observers.
            event.byte_at_r14 = read8(state->r[14]);
        }
        if (event.kind == 0 || capture) event.r14 = state->r[14];
    }
    if (event.kind == 0) {
        // Bank 1 is reported only when a select exists and its bit is clear, matching the drawing
        // half framebuffer_bank_offset picks in that case.
        event.bank = framebuffer_select != nullptr && (*framebuffer_select & 1u) == 0 ? 1 : 0;
    } else {
        event.bank = raster_bank_override;
    }
    event.value = value;
    // Called without a null check; store_framebuffer_byte tests the hook before calling here.
    raster_write_hook.function(raster_write_hook.context, event);
}

// ---- Builder input ----

bool Sh2SdramBus::native3d_builder_activation_from_write(std::uint32_t writer_pc, std::uint32_t address,
                                                         std::uint16_t value, std::uint32_t* out_record,
                                                         std::uint32_t* out_return) {
    // The pattern starts with the instruction before writer_pc, so a PC below 2 cannot match.
    if (writer_pc < 2) return false;
    std::uint16_t load_word = 0, store_word = 0;
    if (!initial_load_opcode(writer_pc - 2, load_word) || !initial_load_opcode(writer_pc, store_word)) return false;
    // MOV.W @Rm+,R0; MOV.W R0,@(0,Rn)
    const auto load = sh2_decode(load_word);
    const auto store = sh2_decode(store_word);
    // The load must target R0 and the store must use displacement 0, so the store writes exactly
    // the word just loaded.
    if (!load.is("MOV.W @Rm+,Rn") || load.n != 0 || !store.is("MOV.W R0,@(disp,Rn)") || store.d != 0) return false;
    NativeSh2State* state = synced_live_state();
    if (state == nullptr) return false;
    // After the post-increment, rm - 2 is the halfword just loaded and rm - 4 is the start of the
    // record.
    const std::uint32_t rm = state->r[load.m];
    const std::uint32_t rn = state->r[store.n];
    if (address != rn || address - kOnchipBase >= kOnchipSize) return false;
    // The record needs all 24 bytes in SDRAM. For rm = kSdramBase + 0x104, the record is
    // kSdramBase + 0x100 and the value is checked against the halfword at +0x102.
    if (rm < 4 || !sdram_span(rm - 4, 24)) return false;
    if (value != load_be16(sdram.data() + (rm - 2 - kSdramBase))) return false;
    if (out_record != nullptr) *out_record = rm - 4;
    if (out_return != nullptr) *out_return = state->pr;
    return true;
}

// ---- Ring publication ----

bool Sh2SdramBus::native3d_ring_publication_from_write(std::uint32_t writer_pc, std::uint32_t address,
                                                       std::uint16_t value, std::uint32_t* out_offset) {
    // Only the master processor writing the value 4 can publish, since the first instruction must
    // be MOV #4,R0.
    if (current_processor != 0 || value != 4 || writer_pc < 2) return false;
    std::uint16_t words[5];
    for (int i = 0; i < 5; ++i) {
        if (!initial_load_opcode(writer_pc - 2 + 2 * i, words[i])) return false;
    }
    const auto store = sh2_decode(words[1]);
    const auto mask_load = sh2_decode(words[2]);
    const unsigned n = store.n;
    // MOV #4,R0; MOV.W R0,@(28,Rn); MOV.W @(disp,PC),R0; ADD #64,Rn; AND R0,Rn
    if (words[0] != 0xE004u || !store.is("MOV.W R0,@(disp,Rn)") || store.d != 14 ||
        !mask_load.is("MOV.W @(disp,PC),Rn") || mask_load.n != 0 || words[3] != (0x7040u | (n << 8)) ||
        words[4] != (0x2009u | (n << 8))) {
        return false;
    }
    NativeSh2State* state = synced_live_state();
    if (state == nullptr) return false;
    const std::uint32_t rn = state->r[n];
    // The write must land on rn + 28, where rn is the ring entry before the ADD #64 advances it.
    if (!sdram_span(rn, 1) || (address & ~kCacheThroughBit) != rn + 28) return false;
    // A publication needs an earlier builder activation whose 24-byte record is still in SDRAM.
    if (!sdram_span(last_builder_record_address, 24)) return false;
    if (out_offset != nullptr) *out_offset = rn - kSdramBase;
    return true;
}

// ---- Status waits ----

bool Sh2SdramBus::native3d_status_wait_from_read(std::uint32_t reader_pc, std::uint32_t address) const {
    // Only master word reads at offset 0x1C of a 64-byte-aligned SDRAM entry qualify, which is the
    // same field the ring publication writes.
    if (current_processor != 0 || !sdram_span(address, 2) || (address & 0x3Fu) != 0x1Cu) return false;
    std::uint16_t read = 0, test = 0, branch = 0;
    if (!initial_load_opcode(reader_pc, read) || !initial_load_opcode(reader_pc + 2, test) ||
        !initial_load_opcode(reader_pc + 4, branch)) {
        return false;
    }
    // MOV.W @(disp,Rm),R0; TST #8,R0; BT backwards
    const auto loop = sh2_decode(branch);
    // 0xC808 is TST #8,R0, and bit 7 of the 8-bit BT displacement marks a backward branch, so the
    // code spins until bit 3 of the status word is set.
    return sh2_decode(read).is("MOV.W @(disp,Rm),R0") && test == 0xC808u && loop.is("BT label") &&
           (loop.d & 0x80u) != 0;
}

bool Sh2SdramBus::native3d_builder_yield_from_read(std::uint32_t reader_pc, std::uint32_t address) const {
    if (current_processor != 0 || !sdram_span(address, 2) || (address & 0x3Fu) != 0x1Cu) return false;
    const NativeSh2State* master = live_state[0];
    // The return address must leave room for the BSR at pr - 4.
    if (master == nullptr || master->pr < 4) return false;
    std::uint16_t read = 0, call_word = 0, slot_word = 0;
    if (!initial_load_opcode(reader_pc, read)) return false;
    const auto pop = sh2_decode(read);
    if (!pop.is("MOV.W @Rm+,Rn") || pop.n != 0) return false;  // MOV.W @Rm+,R0
    const unsigned m = pop.m;
    const std::uint32_t pr = master->pr;
    if (!initial_load_opcode(pr - 4, call_word)) return false;
    const auto call = sh2_decode(call_word);
    if (!call.is("BSR label")) return false;
    if (!initial_load_opcode(pr - 2, slot_word)) return false;
    const auto slot = sh2_decode(slot_word);
    // The BSR delay slot must add to the same pointer register the reader pops from.
    if (!slot.is("ADD #imm,Rn") || slot.n != m) return false;  // ADD #imm,Rm
    std::int32_t displacement = call.d;
    // Sign-extends the 12-bit BSR displacement. 0xFFE gives -2 and a target of pr - 4. PR already
    // equals the BSR address + 4, so target = pr + 2·disp.
    if ((displacement & 0x800) != 0) displacement -= 0x1000;
    const std::uint32_t target = pr + static_cast<std::uint32_t>(displacement * 2);
    // The reader and the return address may name the code by guest address or by cartridge key.
    if (map_code_address(reader_pc) < map_code_address(target)) return false;
    std::uint16_t first = 0, second = 0, third = 0;
    if (!initial_load_opcode(target, first) || !initial_load_opcode(target + 2, second) ||
        !initial_load_opcode(target + 4, third)) {
        return false;
    }
    // MOV.L @(d,Rk),Rn; MOV.L @(d+1,Rk),R(n+1); the same MOV.W @Rm+,R0
    const auto load = sh2_decode(first);
    if (!load.is("MOV.L @(disp,Rm),Rn") || load.n == 15u) return false;
    const std::uint16_t expected_second =
        static_cast<std::uint16_t>(0x5000u | ((load.n + 1) << 8) | (first & 0x00F0u) | ((first + 1) & 0xFu));
    // d = 15 is rejected, because d + 1 would wrap to 0 in the nibble. The third instruction must
    // be the same pop the reader executes.
    return load.d != 0xFu && second == expected_second && third == read;
}

void Sh2SdramBus::observe_word_read(std::uint32_t address, std::uint32_t reader_pc) {
    if (native3d_status_wait_from_read(reader_pc, address) || native3d_builder_yield_from_read(reader_pc, address)) {
        // Either wait pattern lets the slave render at this point through the render-at-wait hook.
        service_slave_render_at_wait();
    }
    // The busy flag stops the reads that observe_preprojection makes itself from starting another
    // observation.
    if (preprojection_function != nullptr && preprojection_busy == 0) observe_preprojection(address, reader_pc);
}

// ---- Preprojection and projection results ----

void Sh2SdramBus::observe_preprojection(std::uint32_t address, std::uint32_t reader_pc) {
    // reader_pc is used directly as an offset into on-chip SRAM; the bound keeps both reader_pc -
    // 2 and reader_pc + 1 within its first 4 KiB.
    if (reader_pc < 2 || reader_pc > 0xFFE) return;
    const std::uint8_t* memory = onchip[current_processor & 1u];
    const auto read = sh2_decode(load_be16(memory + reader_pc));
    const auto call = sh2_decode(load_be16(memory + reader_pc - 2));
    if (!read.is("MOV.W @Rm+,Rn") || read.n != 0 || !call.is("JSR @Rm")) return;  // JSR @Rj; MOV.W @Rm+,R0
    NativeSh2State* state = synced_live_state();
    // The routine must be in mode 2, and the word read must come from the pointer register of the
    // pop.
    if (state == nullptr || state->native_routine_mode != 2 || address != state->r[read.m]) return;
    const std::uint32_t routine = state->r[call.m];
    const std::uint32_t mapped = map_code_address(routine);
    std::uint32_t source = cached_onchip_loader_source_for_entry(routine);
    // The routine's source falls back to its mapped address when no loader source is cached for
    // it.
    if (source == 0) source = mapped;

    Native3dPreprojectionEvent event;
    // These read16 and read32 calls can re-enter observe_word_read; the flag blocks that, and it
    // is cleared on every exit, exceptions included.
    preprojection_busy = 1;
    try {
        event.x = static_cast<std::int16_t>(read16(address));
        event.y = static_cast<std::int16_t>(read16(address + 2));
        event.z = static_cast<std::int16_t>(read16(address + 4));
        // Twelve longs are 48 bytes, so the matrix ends right at r5.
        event.matrix_address = state->r[5] - 48;
        for (std::uint32_t i = 0; i < 12; ++i) event.matrix[i] = read32(event.matrix_address + 4 * i);
    } catch (...) {
        preprojection_busy = 0;
        throw;
    }
    preprojection_busy = 0;
    event.loader_provenance = static_cast<std::uint16_t>(onchip_loader_provenance(mapped));
    event.invocation_kind = state->command02_opponent != 0 ? 3 : 0;
    event.vertex_address = address;
    if (address > 3) {
        // The list header counts only in the cached ROM window or as an image offset above the
        // writable boot copy; the cache-through alias is not taken.
        const std::uint32_t header_address = address - 4;
        // The all-ones start fails the bound below unless one of the two cases sets an offset.
        std::uint64_t header_offset = ~std::uint64_t{0};
        if (header_address - 0x02000000u < 0x400000u)
            header_offset = header_address - 0x02000000u;
        else if (header_address >= 0x40000u)
            header_offset = header_address;
        // The check is written as rom_size - header_offset so it cannot overflow near the top of
        // the range.
        const std::uint8_t* header = rom != nullptr && header_offset <= rom_size && rom_size - header_offset >= 4
                                         ? rom + header_offset
                                         : nullptr;
        const std::uint16_t count = header != nullptr ? load_be16(header) : 0;
        // A count outside 1..1024 leaves the header fields at their defaults.
        if (count >= 1 && count <= 1024) {
            event.vertex_list_header_address = address - 4;
            event.vertex_count = count;
        }
    }
    event.output_record_address = state->r[10];
    event.routine_rom_source = source;
    event.r5 = state->r[5];
    event.r14 = state->r[14];
    event.model_invocation_active = state->command02_opponent;
    event.model_ids =
        static_cast<std::uint16_t>(state->command02_opponent_index | (state->command02_opponent_component << 8));
    event.model_address = state->command02_model_root;
    // Marks the output record in r10 as awaiting its projection result, keyed by its SDRAM offset.
    if (sdram_span(state->r[10], 1)) pending_projections[state->r[10] - kSdramBase] = Native3dPendingProjection{0, 1};
    preprojection_function(projection_hook_context, event);
}

void Sh2SdramBus::observe_projection_result(std::uint32_t address, std::uint16_t value) {
    // A result is recognised by the word written at record + 14, the last halfword of a 16-byte
    // record. A write at kSdramBase + 0x20E looks up record 0x200.
    if (projection_result_function == nullptr || pending_projections.empty() || address < kSdramBase + 14) return;
    const std::uint32_t record = address - 14;
    const auto pending = pending_projections.find(record - kSdramBase);
    if (pending == pending_projections.end() || !sdram_span(record, 16)) return;
    Native3dProjectionResultEvent event;
    event.output_record_address = record;
    for (int i = 0; i < 3; ++i) event.words[i] = sdram_long(record + 4 * i);
    event.pending_value = pending->second.value;
    if (pending->second.use_live_r3 != 0) {
        const NativeSh2State* state = synced_live_state();
        // In native routine mode 2, live R3 takes the place of the stored pending value.
        if (state != nullptr && state->native_routine_mode == 2) event.pending_value = state->r[3];
    }
    // The written word fills the upper half; the halfword already at record + 12 fills the lower
    // half.
    event.screen_halfwords = (std::uint32_t{value} << 16) | load_be16(sdram.data() + (record + 12 - kSdramBase));
    // Tagging record + 1 with the record itself lets entry_tag later name this output record as a
    // vertex source.
    set_sdram_tag(record + 1, record);
    // Erased before the hook runs, so a write the hook causes cannot report the same record twice.
    pending_projections.erase(pending);
    projection_result_function(projection_hook_context, event);
}

// ---- Word writes ----

void Sh2SdramBus::track_word_write(std::uint32_t address, std::uint16_t value, std::uint32_t writer_pc) {
    // Only stores into on-chip SRAM can be builder activations.
    if (address - kOnchipBase >= kOnchipSize) return;
    std::uint32_t record = 0;
    std::uint32_t return_address = 0;
    if (!native3d_builder_activation_from_write(writer_pc, address, value, &record, &return_address)) return;
    // The ring publication names the record the builder last read, whether or not its input is watched.
    last_builder_record_address = record;
    last_builder_return_address = return_address;
    if (builder_input_hook.function == nullptr) return;
    const Native3dBuilderVertexIdentity identity = native3d_builder_vertex_identity(record);
    // The source tag passed is the one on byte 4 of the record, the start of its first vertex
    // pointer.
    builder_input_hook.function(builder_input_hook.context, record, return_address, sdram_tag(record + 4), identity,
                                sdram.data() + (record - kSdramBase), 24);
}

void Sh2SdramBus::observe_sdram_word_written(std::uint32_t address, std::uint16_t value, std::uint32_t writer_pc) {
    // Every observed SDRAM word write is checked for a projection result before the ring test.
    observe_projection_result(address, value);
    std::uint32_t ring_offset = 0;
    if (!native3d_ring_publication_from_write(writer_pc, address, value, &ring_offset)) return;
    const std::uint32_t ring = kSdramBase + ring_offset;
    const std::uint8_t bank = framebuffer_select != nullptr && (*framebuffer_select & 1u) == 0 ? 1 : 0;
    // The hook fires only when the whole 64-byte ring entry is in SDRAM; only then are the
    // overrides set.
    if (ring_publication_hook.function != nullptr && sdram_span(ring, 64)) {
        const std::uint32_t builder = last_builder_record_address;
        const Native3dBuilderVertexIdentity identity = native3d_builder_vertex_identity(builder);
        ring_publication_hook.function(ring_publication_hook.context, ring, sdram.data() + ring_offset, 64, bank,
                                       builder, last_builder_return_address, sdram_tag(builder + 4), identity,
                                       sdram.data() + (builder - kSdramBase), 24);
        raster_kind_override = ring;
        raster_bank_override = bank;
    }
    // The slave renders the published record now; its raster writes carry the override.
    try {
        // The slave render is requested on every recognised publication, even without a hook, in
        // which case the kind override stays 0.
        service_slave_render_at_wait();
    } catch (...) {
        raster_kind_override = 0;
        throw;
    }
    raster_kind_override = 0;
}

// ---- Vertex identities and source tags ----

Native3dBuilderVertexIdentity Sh2SdramBus::native3d_builder_vertex_identity(std::uint32_t record) const {
    Native3dBuilderVertexIdentity result;
    if (!sdram_span(record, 20)) return result;
    // Bit 0 of record byte 3 selects a 3-vertex record; otherwise the record has 4 vertices.
    const std::uint8_t count = (sdram[record + 3 - kSdramBase] & 1u) != 0 ? 3 : 4;
    bool yielded = false;
    const auto known = builder_identities.find(record);
    if (known != builder_identities.end() && known->second.vertex_count == count) {
        for (unsigned i = 0; i < count; ++i) {
            // A remembered slot is used only while the record still holds the same vertex pointer.
            if (sdram_long(record + 4 + 4 * i) != known->second.vertex_pointer[i]) continue;
            if (known->second.slot_valid[i] != 0) {
                result.word0[i] = known->second.word0[i];
                result.word1[i] = known->second.word1[i];
                result.word2[i] = known->second.word2[i];
                result.vertex_pointer[i] = known->second.vertex_pointer[i];
                result.slot_valid[i] = 1;
                yielded = true;
            }
            if (sdram_span(known->second.source[i], 16)) {
                result.source[i] = known->second.source[i];
                yielded = true;
            }
        }
    }
    if (!yielded) {
        for (unsigned i = 0; i < count; ++i) {
            // Falls back to the tags on byte 1 of each pointer slot, which
            // observe_sdram_long_written sets at record + 5 + 4i.
            result.source[i] = entry_tag(record + 5 + 4 * i);
            if (result.source[i] != 0) yielded = true;
        }
    }
    // Returns the default identity, whose valid stays 0, when no slot gave anything.
    if (!yielded) return Native3dBuilderVertexIdentity{};
    result.valid = 1;
    result.vertex_count = count;
    return result;
}

bool Sh2SdramBus::native3d_builder_vertex_write_from_state(std::uint32_t writer_pc, std::uint32_t address,
                                                           std::uint32_t value, std::uint32_t* out_record,
                                                           std::uint32_t* out_slot, std::uint32_t* out_count,
                                                           std::uint32_t* out_entry) {
    std::uint32_t offset = 0;
    std::uint16_t store_word = 0;
    if (!onchip_code(writer_pc, offset, store_word)) return false;
    const auto store = sh2_decode(store_word);
    const unsigned displacement = store.d;
    // MOV.L Rm,@(4s+4,Rn)
    if (!store.is("MOV.L Rm,@(disp,Rn)") || displacement < 1 || displacement > 4) return false;
    const std::uint32_t slot = displacement - 1;
    NativeSh2State* state = synced_live_state();
    if (state == nullptr || value != state->r[store.m]) return false;
    const std::uint32_t record = state->r[store.n] & ~kCacheThroughBit;
    if (!sdram_span(record, 20) || (address & ~kCacheThroughBit) != record + 4 * slot + 4) return false;
    const std::uint32_t count = (sdram[record + 3 - kSdramBase] & 1u) != 0 ? 3 : 4;
    if (slot >= count) return false;
    // Each slot's 16-byte entry sits at r12 + 16·slot, and its last long must equal the pointer
    // being stored.
    const std::uint32_t entry = (state->r[12] + 16 * slot) & ~kCacheThroughBit;
    if (!sdram_span(entry, 16) || sdram_long(entry + 12) != value) return false;
    if (out_record != nullptr) *out_record = record;
    if (out_slot != nullptr) *out_slot = slot;
    if (out_count != nullptr) *out_count = count;
    if (out_entry != nullptr) *out_entry = entry;
    return true;
}

bool Sh2SdramBus::native3d_copy16_from_state(std::uint32_t writer_pc, std::uint32_t address, std::uint32_t value,
                                             std::uint32_t* out_source, std::uint32_t* out_destination) {
    std::uint32_t offset = 0;
    std::uint16_t store = 0;
    if (!onchip_code(writer_pc, offset, store)) return false;
    const std::uint8_t* memory = onchip[current_processor & 1u];
    // When writer_pc is at the RTS, 0x000B, the store is the instruction in its delay slot.
    if (store == 0x000Bu) {
        offset += 2;
        if (offset > kOnchipSize - 2) return false;
        store = load_be16(memory + offset);
    }
    // MOV.L Rm,@(12,Rn) in the delay slot of an RTS.
    const auto last_store = sh2_decode(store);
    // Displacement 3 means offset 12, and the word before the store must be an RTS.
    if (!last_store.is("MOV.L Rm,@(disp,Rn)") || last_store.d != 3 || offset < 2 ||
        load_be16(memory + offset - 2) != 0x000Bu) {
        return false;
    }
    const unsigned n = last_store.n;
    const unsigned m = last_store.m;
    const std::uint32_t rts = offset - 2;
    int stored[4] = {-1, -1, -1, -1};
    // The routine's window: back from the RTS, at most 32 bytes, not past an earlier RTS. Each word is
    // decoded once here; the search for the source register below looks at every word many times.
    std::uint32_t window = rts;
    while (window >= 2 && rts - (window - 2) <= 32 && load_be16(memory + window - 2) != 0x000Bu) window -= 2;
    std::array<Sh2Decoded, 17> body;
    std::size_t body_size = 0;
    for (std::uint32_t at = window; at < rts; at += 2) body[body_size++] = sh2_decode(load_be16(memory + at));
    const std::span<const Sh2Decoded> window_ops(body.data(), body_size);
    for (const Sh2Decoded& op : window_ops) {
        // Records the register stored to each of offsets 0, 4, 8 and 12 through Rn; a later store
        // overrides an earlier one.
        if (op.is("MOV.L Rm,@(disp,Rn)") && op.n == n && op.d <= 3u) stored[op.d] = static_cast<int>(op.m);
    }
    stored[3] = static_cast<int>(m);  // the delay slot's store is the last one
    for (const int reg : stored) {
        if (reg < 0) return false;
    }
    int source_register = -1;
    // Looks for the one register k whose offsets 0, 4, 8 and 12 are loaded into the stored
    // registers. If two registers qualify, the pattern is rejected as ambiguous.
    for (unsigned k = 0; k < 16; ++k) {
        bool loads_all = true;
        for (unsigned d = 0; d < 4 && loads_all; ++d) {
            bool found = false;
            for (const Sh2Decoded& op : window_ops) {
                found =
                    op.is("MOV.L @(disp,Rm),Rn") && op.m == k && op.d == d && op.n == static_cast<unsigned>(stored[d]);
                if (found) break;
            }
            loads_all = found;
        }
        if (loads_all) {
            if (source_register >= 0) return false;
            source_register = static_cast<int>(k);
        }
    }
    if (source_register < 0) return false;
    NativeSh2State* state = synced_live_state();
    if (state == nullptr || value != state->r[m]) return false;
    const std::uint32_t rn = state->r[n];
    const std::uint32_t rk = state->r[source_register];
    if (address != rn + 12 || !sdram_span(rk, 16) || !sdram_span(rn, 16)) return false;
    // Source and destination must hold the same 16 bytes for the write to count as a copy.
    if (std::memcmp(sdram.data() + (rk - kSdramBase), sdram.data() + (rn - kSdramBase), 16) != 0) return false;
    if (out_source != nullptr) *out_source = rk;
    if (out_destination != nullptr) *out_destination = rn;
    return true;
}

void Sh2SdramBus::observe_sdram_long_written(std::uint32_t address, std::uint32_t value, std::uint32_t writer_pc) {
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    if (native3d_copy16_from_state(writer_pc, address, value, &source, &destination)) {
        // The copy carries the source entry's tag over to the destination, on byte 1 of each.
        if (const std::uint32_t tag = entry_tag(source + 1); tag != 0) set_sdram_tag(destination + 1, tag);
    }
    std::uint32_t record = 0, slot = 0, count = 0, entry = 0;
    if (!native3d_builder_vertex_write_from_state(writer_pc, address, value, &record, &slot, &count, &entry)) return;
    Native3dBuilderVertexIdentity& identity = builder_identities[record];
    // A write to slot 0, or a change in vertex count, starts the identity over.
    if (slot == 0 || identity.vertex_count != count) {
        identity = Native3dBuilderVertexIdentity{};
        identity.vertex_count = static_cast<std::uint8_t>(count);
    }
    // The stored entry stays unmarked: the valid byte belongs to the identity query's answer.
    identity.vertex_pointer[slot] = value;
    identity.word0[slot] = sdram_long(entry);
    identity.word1[slot] = sdram_long(entry + 4);
    identity.word2[slot] = sdram_long(entry + 8);
    identity.slot_valid[slot] = 1;
    identity.source[slot] = entry_tag(entry + 1);
    // The source is tagged on byte 1 of the pointer slot just written, record + 5 + 4·slot, which
    // is where the fallback in native3d_builder_vertex_identity reads it.
    set_sdram_tag((address & ~kCacheThroughBit) + 1, identity.source[slot]);
}

}  // namespace tolmo
