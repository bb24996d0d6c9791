/*
 * Bridges guest calls into the SH2 on-chip routines and runs them natively. Each entry records
 * register snapshots, uses the return address in PR to tell whether the caller is drawing an
 * opponent record or loading vertices, reports that to hooks on the bus, and then runs the guest
 * image until control comes back to PR. Pointers are compared in the image-relative form that
 * image0_form produces, so on-chip and SDRAM addresses can be matched against the bus's provenance
 * values. The opponent record context in NativeSh2State is set for one on-chip run and restored
 * afterwards, also when the run throws.
 */
#include "scene/native_sh2_onchip.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/byte_order.hpp"
#include "machine/sh2_run_loop.hpp"
#include "machine/aot_sh2_bus.hpp"

namespace tolmo::nativegen_sh2 {

namespace {

using local_aot::Sh2Boundary;
using local_aot::Sh2Image;
using local_aot::Sh2RunResult;

constexpr std::uint32_t kSdramBase = 0x06000000u;
constexpr std::uint32_t kSdramLast = 0x063FFFFFu;
constexpr std::uint32_t kOnchipBase = 0xC0000000u;
constexpr std::uint32_t kOnchipLast = 0xC0000FFFu;

// The game's table of opponent records: 15 records of 60 bytes, each three components of 20 bytes.
constexpr std::uint32_t kRecordCount = 15;
constexpr std::uint32_t kRecordStride = 60;
constexpr std::uint32_t kComponentStride = 20;
constexpr std::uint32_t kComponentCount = 3;

// Who called: the provenance of the return address in PR and the converted register it names.
struct CallRegister {
    // False when the provenance names no register (index 16 or higher); value is then meaningless.
    bool ok = false;
    Sh2SdramBus::CallProvenance provenance;
    std::uint32_t value = 0;
};

CallRegister call_register(NativeSh2State& state, Sh2SdramBus& bus) {
    CallRegister out;
    out.provenance = bus.initial_load_call_provenance(state.pr);
    // A register index of 16 or more means the return address has no known call site, so the
    // result stays not ok.
    if (out.provenance.call_register >= 16) return out;
    out.ok = true;
    out.value = image0_form(state.r[out.provenance.call_register]);
    return out;
}

void run_onchip(NativeSh2State& state, Sh2SdramBus& bus, std::uint32_t entry, Sh2Image image) {
    // Runs with no boundary and stops only when execution reaches the current PR, which is the
    // caller's return address.
    const Sh2RunResult result = local_aot::run_sh2_until(state, bus, entry, state.pr, Sh2Boundary::none, 0, image);
    // Any other stop, such as leaving through an unexpected path, is treated as fatal to the call.
    if (result != Sh2RunResult::until_reached) throw std::runtime_error("local SH2 on-chip guest stopped unexpectedly");
}

struct RecordContext {
    std::uint8_t active = 0;
    std::uint8_t index = 0xFF;
    std::uint8_t component = 0xFF;
    std::uint32_t model_root = 0;
};

RecordContext record_context(const NativeSh2State& state) {
    return {state.command02_opponent, state.command02_opponent_index, state.command02_opponent_component,
            state.command02_model_root};
}

void set_record_context(NativeSh2State& state, const RecordContext& context) {
    state.command02_opponent = context.active;
    state.command02_opponent_index = context.index;
    state.command02_opponent_component = context.component;
    state.command02_model_root = context.model_root;
}

// The record pointer with the cache-through SDRAM window folded onto SDRAM.
std::uint32_t fold_cache_through(std::uint32_t address) {
    // Moves the 0x26000000–0x263FFFFF window down by 0x20000000, so 0x26001234 becomes 0x06001234
    // and record identity sees one address per record.
    if (address >= 0x26000000u && address <= 0x263FFFFFu) return address - 0x20000000u;
    return address;
}

void take_capture(NativeSh2State& state, std::uint32_t entry_r15) {
    state.capture_entry_r15 = entry_r15;
    state.capture_exit_r15 = state.r[15];
    state.capture_entry_pc = state.onchip_entry_pc;
    std::memcpy(state.capture_copy_a, state.capture_source_a, sizeof state.capture_copy_a);
    std::memcpy(state.capture_copy_b, state.capture_source_b, sizeof state.capture_copy_b);
    const std::uint32_t count = state.trace_ring_count;
    // The trace ring holds 256 entries, so at most the last 256 writes survive.
    const std::uint32_t n = std::min<std::uint32_t>(count, 256);
    state.captured_entry_count = n;
    // Rebuilds chronological order. With count 300, first is 44, so slots 44..255 and then 0..43
    // are copied, oldest first. With count 256 or less, copying starts at slot 0.
    const std::uint32_t first = count > 256 ? count % 256 : 0;
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t slot = (first + k) % 256;
        state.captured_ring_a[k] = state.trace_ring_a[slot];
        state.captured_ring_b[k] = state.trace_ring_b[slot];
        state.captured_ring_c[k] = state.trace_ring_c[slot];
        state.captured_ring_d[k] = state.trace_ring_d[slot];
    }
    // Set once, so later calls never overwrite the first capture.
    state.capture_taken = 1;
}

// The big-endian cartridge word at a model header, when the address reaches the cartridge.
bool cartridge_word(const Sh2SdramBus& bus, std::uint32_t address, std::uint16_t& out) {
    std::uint64_t offset = 0;
    // Bits 22–27 equal to 8 select the cartridge window at 0x02000000 (bits above 27 are ignored).
    // Only the low 22 bits are used as the ROM offset.
    if (((address >> 22) & 0x3Fu) == 8u) {
        offset = address & 0x3FFFFFu;
    } else if (address > 0x3FFFFu && bus.rom_size > 0x40000u) {
        offset = address;
    } else {
        return false;
    }
    // The bounds check requires four bytes past offset to lie inside the ROM.
    if (bus.rom == nullptr || offset + 4 > bus.rom_size) return false;
    out = load_be16(bus.rom + offset);
    return true;
}

}  // namespace

std::uint32_t image0_form(std::uint32_t value) {
    // For example, 0xC0000010 maps to 0x10, and SDRAM addresses are rebased onto the state's SDRAM
    // image reference.
    if (value >= kOnchipBase && value <= kOnchipLast) return value - kOnchipBase;
    if (value >= kSdramBase && value <= kSdramLast)
        return value - kSdramBase + NativeSh2State::sdram_image_source_ref();
    return value;
}

template <>
void native_sh2_onchip_00<Sh2SdramBus>(NativeSh2State& state, Sh2SdramBus& bus, std::uint32_t entry) {
    // Diagnostics of the entry.
    state.onchip_call_count += 1;
    state.onchip_entry_pc = state.pc;
    state.onchip_entry_r13_at_entry = state.r[13];
    state.onchip_entry_r14_at_entry = state.r[14];
    state.onchip_entry_r15 = state.r[15];
    // The trace ring restarts on every entry, so a capture only ever holds this call's entries.
    state.trace_ring_count = 0;
    const std::uint32_t entry_r15 = state.r[15];

    // Is the caller drawing one of the game's opponent records?
    std::uint32_t index = 0xFF;
    std::uint32_t component = 0xFF;
    std::uint32_t record = 0;
    bool found = false;
    const CallRegister call = call_register(state, bus);
    // A call register of zero in image form is taken as the opponent drawing path. The caller's
    // own return address is then at r15+12 and its record pointer at r15+8.
    if (call.ok && call.value == 0) {
        const std::uint32_t caller_return = bus.read32(state.r[15] + 12);
        if (bus.initial_load_call_provenance(caller_return).call_register < 16) {
            record = fold_cache_through(bus.read32(state.r[15] + 8));
            found = bus.initial_load_call_record_identity(caller_return, record, kRecordCount, kRecordStride,
                                                          kComponentStride, kComponentCount, &index, &component);
        }
    }

    const RecordContext saved = record_context(state);
    if (found) {
        // Only component 0 fires the record hook. It reports components 1 and 2: for k=1 it reads
        // the word at record+36 and the halfwords at record+22, +24 and +26; for k=2 it reads
        // record+56 and +42, +44, +46.
        if (component == 0 && bus.opponent_record_hook.function != nullptr) {
            Native3dOpponentRecordEvent event;
            event.record_base_address = state.r[13];
            std::int16_t* offsets[2] = {event.first, event.second};
            for (std::uint32_t k = 1; k <= 2; ++k) {
                event.values[k - 1] = bus.read32(record + 16 + kComponentStride * k);
                for (std::uint32_t w = 0; w < 3; ++w)
                    offsets[k - 1][w] =
                        static_cast<std::int16_t>(bus.read16(record + 2 + 2 * w + kComponentStride * k));
            }
            bus.opponent_record_hook.function(bus.opponent_record_hook.context, event);
        }
        // The context names the record only while the guest runs, and the model root is the
        // current r13.
        set_record_context(state,
                           {1, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(component), state.r[13]});
        if (bus.native3d_unlimited_dynamic_visibility() && bus.model_invocation_hook.function != nullptr) {
            Native3dModelInvocationEvent event;
            event.model_address = state.r[13];
            // Packs index in the low byte and component in the high byte. Index 3 with component 1
            // gives 0x0103.
            event.model_ids = static_cast<std::uint16_t>((index & 0xFFu) | (component & 0xFFu) << 8);
            bus.model_invocation_hook.function(bus.model_invocation_hook.context, event);
        }
    } else {
        set_record_context(state, {0, 0xFF, 0xFF, 0});
    }

    // History of the calls.
    const std::uint32_t slot = state.history_count % 16;
    state.history_r11[slot] = state.r[11];
    state.history_r13[slot] = state.r[13];
    state.history_r14[slot] = state.r[14];
    state.history_count += 1;
    state.onchip_entry_argument = entry;
    state.onchip_entry_r7 = state.r[7];
    state.onchip_entry_r11 = state.r[11];
    state.onchip_entry_r12 = state.r[12];
    state.onchip_entry_r13 = state.r[13];
    state.onchip_entry_r14 = state.r[14];
    state.onchip_entry_r8 = state.r[8];

    try {
        // The processor's engine flag picks the image: the raster overlay if set, the transform
        // program otherwise.
        if (bus.onchip_engine[bus.current_processor & 1].raster_overlay != 0) {
            state.raster_overlay_running = 1;
            state.native_routine_mode = 1;
            state.raster_overlay_entered = 1;
            state.raster_overlay_cleared = 0;
            run_onchip(state, bus, entry, Sh2Image::raster_overlay);
            state.raster_overlay_running = 0;
        } else {
            state.native_routine_mode = 2;
            run_onchip(state, bus, entry, Sh2Image::transform_program);
        }
    } catch (...) {
        // Restores the caller's context before rethrowing, so a failed run does not leave this
        // call's record active.
        set_record_context(state, saved);
        throw;
    }
    set_record_context(state, saved);

    // Captures only when the guest returned with a different stack pointer than on entry, and only
    // for the first such call.
    if (state.r[15] != entry_r15 && state.capture_taken == 0) take_capture(state, entry_r15);

    state.onchip_exit_r13 = state.r[13];
    state.onchip_exit_r14 = state.r[14];
    state.onchip_exit_r15 = state.r[15];
    // Keeps the three words now at the top of the stack.
    for (std::uint32_t k = 0; k < 3; ++k) state.onchip_exit_stack[k] = bus.read32(state.r[15] + 4 * k);
    state.onchip_return_count += 1;
}

template <>
void native_sh2_cmd02_vertex_loader_observed<Sh2SdramBus>(NativeSh2State& state, Sh2SdramBus& bus, std::uint32_t source,
                                                          std::uint32_t onchip_offset) {
    const CallRegister call = call_register(state, bus);
    // A match requires a known caller entry and a call register that holds the same image-form
    // address as source.
    const bool match = call.ok && call.provenance.caller_entry != 0 && call.value == source;
    const std::uint8_t origin = match ? 2 : 0;
    const std::uint32_t r13 = state.r[13];
    const auto y = static_cast<std::int16_t>(bus.read16(r13));
    const auto z = static_cast<std::int16_t>(bus.read16(r13 + 2));
    const std::uint32_t shift = bus.onchip_loader_provenance(onchip_offset);

    if (bus.preprojection_function != nullptr) {
        // The bus's record carries the names the render bridge maps back (see the bridge).
        Native3dPreprojectionEvent event{};
        event.record_size = 0;
        event.present = origin;
        event.loader_provenance = static_cast<std::uint16_t>(shift & 0xFFFFu);
        event.invocation_kind = origin == 2 ? 4 : 0;
        // Overwrites the zero set above. It is the caller's entry on a match and zero otherwise.
        event.record_size = match ? call.provenance.caller_entry : 0;
        event.vertex_address = r13 - 2;
        if (r13 - 2 > 3) {
            std::uint16_t count = 0;
            // Accepts the halfword at r13-6 as a vertex count only when it is read from the
            // cartridge and lies in 1..1024.
            if (cartridge_word(bus, r13 - 6, count) && count >= 1 && count <= 1024) {
                event.vertex_list_header_address = r13 - 6;
                event.vertex_count = count;
            }
        }
        event.output_record_address = state.r[10];
        event.routine_rom_source = source;
        event.matrix_address = state.r[4];
        event.r5 = state.r[5];
        event.r14 = 0;
        event.x = static_cast<std::int16_t>(state.r[0] & 0xFFFFu);
        event.y = y;
        event.z = z;
        event.center_x = static_cast<std::int16_t>(state.r[9] & 0xFFFFu);
        event.center_y = static_cast<std::int16_t>(state.r[12] & 0xFFFFu);
        event.projection_scale =
            match && call.provenance.argument_flag != 0 ? static_cast<std::int32_t>(state.r[3]) : 0;
        event.model_invocation_active = 0;
        event.model_ids = 0xFFFF;
        event.model_address = 0;
        // Twelve consecutive words starting at r4.
        for (std::uint32_t k = 0; k < 12; ++k) event.matrix[k] = bus.read32(state.r[4] + 4 * k);

        const std::uint32_t slot = state.r[10];
        // Pending entries are indexed by byte offset from SDRAM base, covering only the first
        // 0x40000 bytes. Each stored value comes from this event's scale, not from live r3.
        if (slot >= kSdramBase && slot < 0x06040000u) {
            Native3dPendingProjection& pending = bus.pending_projections[slot - kSdramBase];
            pending.value = static_cast<std::uint32_t>(event.projection_scale);
            pending.use_live_r3 = 0;
        }
        bus.preprojection_function(bus.projection_hook_context, event);
    }

    // The hook runs before the loader itself, so it sees registers and memory as they were before
    // the load.
    run_onchip(state, bus, onchip_offset, Sh2Image::transform_program);
}

}  // namespace tolmo::nativegen_sh2
