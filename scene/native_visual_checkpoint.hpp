#pragma once

// The visual checkpoint: an image of the running machine between two frames, written and read by the
// scene runtime (NativeRetailSceneRuntime::save_diagnostic_visual_checkpoint and
// load_diagnostic_visual_checkpoint) so that a run can be resumed at an exact frame for diagnosis.
// Everything is in it but the sound synthesiser's state (NativeAudio: FM, PSG and PWM), which a load
// leaves as the loading runtime has it, and what the runtime clears after a load
// (start_over_after_checkpoint_load: the on-chip routine caches, the SH-2 bus's pending projections,
// the presentation); the sound driver's replay state is saved.
//
// The file is 44 blocks in a fixed order. Blocks 1 to 5 are the header (magic, version, frame tag and
// the two CPU state sizes); everything after it is declared by `persist_visual_checkpoint` below,
// which save and load walk. Blocks 8, 9 and 44 take their offsets from the structures (offsetof):
// NativeSh2State's member order, pinned by the static_asserts in machine/native_sh2_state.hpp, is
// file format. The test (tests/scene/native_visual_checkpoint_test.cpp) declares the 44 blocks
// again by hand, to find them in a file.
//
// Of the layout a load checks the magic, the version and the two CPU state sizes, beyond that only
// that the blocks fit: a file whose records were laid out otherwise loads without complaint. So the
// version changes with any change to a block's layout, order or meaning.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tolmo {

// "TOLMOVC1", the first eight bytes of every checkpoint.
inline constexpr char kVisualCheckpointMagic[8] = {'T', 'O', 'L', 'M', 'O', 'V', 'C', '1'};
// Change with any change to a block's layout, order or meaning: a load does not see a record changed
// within the same size.
inline constexpr std::uint32_t kVisualCheckpointVersion = 3;

// ---- The blocks after the header, in file order ----
//
// A visit hands each saved value to an `Io`, which writes it, reads it or inspects it:
//   io.state(state)               block 6, the run-time state image
//   io.record(size, fields)       a fixed-size block; `fields()` calls io.field(offset, member) for each
//                                 value at its offset (io.template field<FileType>(...) where the file
//                                 holds fewer bytes than the member); bytes no field covers are zero
//   io.value(member)              one value as the host holds it
//   io.image(member)              a fixed run of host-order values (a C array or std::array)
//   io.array(member)              the same, as an array block: its failures say "array"
//   io.array(items, &Item::member)  the same member of each item of a C array, as one array block
//   io.vector(member, limit, window)   a u64 byte count, then the bytes; a shorter vector read back
//                                 is grown to the `window` the bus indexes it by (new bytes zero)
//   io.counted(member, limit, window)  the same with a u64 element count, then the elements
//   io.fifo(member, capacity)     a u32 word count, then the words
//   io.scheduler(main_loop)       the main loop's scheduler handler and command
//   io.processor(member)          the byte that selects the SH-2 the bus serves (anything but 0: slave)
//   io.identities(map, entry)     a u32 count, then per entry by ascending key a record of the u32 key
//                                 and the fields `entry(entry_io, value)` hands to `entry_io`
// Owners are template parameters so that a visit serves const (save) and non-const (load) owners
// alike; the header needs none of their definitions. The bytes each of these becomes, and the writer
// and the staging reader that save and load hand to the visit, are in scene/checkpoint_codec.hpp.

inline constexpr std::size_t k68kStateImageSize = 96;
inline constexpr std::size_t kSh2StateImageSize = 9136;
inline constexpr std::size_t kDriverBlockSize = 88;
inline constexpr std::size_t kPortBlockSize = 72;
inline constexpr std::size_t kSh2BusBlockSize = 120;
inline constexpr std::size_t kIdentityImageSize = 92;
inline constexpr std::size_t kIdentityEntrySize = 4 + kIdentityImageSize;  // the u32 key, then the image

inline constexpr std::uint64_t kStateImageLimit = 398216;
inline constexpr std::uint64_t kSdramVectorLimit = 0x40000;
inline constexpr std::uint64_t kWriterMapLimit = 0x40000;
inline constexpr std::uint64_t kFramebufferVectorLimit = 0x40000;
inline constexpr std::uint32_t kIdentityLimit = 0x10000;

// Block 7: d0..d7, a0..a7, pc, usp, ssp, sr, stopped, a padding byte, then the instruction count and
// budget.
template <class Io, class State>
void persist_68k_state(Io& io, State& s) {
    io.record(k68kStateImageSize, [&] {
        io.field(0, s.d);
        io.field(32, s.a);
        io.field(64, s.pc);
        io.field(68, s.usp);
        io.field(72, s.ssp);
        io.field(76, s.sr);
        io.field(78, s.stopped);
        io.field(80, s.instruction_count);
        io.field(88, s.instruction_budget);
    });
}

// Blocks 8 and 9: the register block, then the drivers' working state at the offsets the structure
// declares. The last eight bytes, `unused_9128` and the four bytes of alignment after it, carry
// nothing and are not visited: they are written as zero and ignored when read.
template <class Io, class State>
void persist_sh2_state(Io& io, State& s) {
    using Layout = std::remove_const_t<State>;
    io.record(kSh2StateImageSize, [&] {
#define TOLMO_SH2_FIELD(name) io.field(offsetof(Layout, name), s.name)
        TOLMO_SH2_FIELD(r);
        TOLMO_SH2_FIELD(pc);
        TOLMO_SH2_FIELD(pr);
        TOLMO_SH2_FIELD(gbr);
        TOLMO_SH2_FIELD(vbr);
        TOLMO_SH2_FIELD(mach);
        TOLMO_SH2_FIELD(macl);
        TOLMO_SH2_FIELD(sr);
        TOLMO_SH2_FIELD(sleeping);
        TOLMO_SH2_FIELD(instruction_count);
        TOLMO_SH2_FIELD(instruction_budget);
        TOLMO_SH2_FIELD(onchip_entry_argument);
        TOLMO_SH2_FIELD(onchip_entry_r7);
        TOLMO_SH2_FIELD(onchip_entry_r11);
        TOLMO_SH2_FIELD(onchip_entry_r12);
        TOLMO_SH2_FIELD(onchip_entry_r13);
        TOLMO_SH2_FIELD(onchip_entry_r14);
        TOLMO_SH2_FIELD(unused_136);
        TOLMO_SH2_FIELD(capture_source_a);
        TOLMO_SH2_FIELD(trace_ring_a);
        TOLMO_SH2_FIELD(trace_ring_b);
        TOLMO_SH2_FIELD(trace_ring_c);
        TOLMO_SH2_FIELD(trace_ring_d);
        TOLMO_SH2_FIELD(trace_ring_count);
        TOLMO_SH2_FIELD(captured_ring_a);
        TOLMO_SH2_FIELD(captured_ring_b);
        TOLMO_SH2_FIELD(captured_ring_c);
        TOLMO_SH2_FIELD(captured_ring_d);
        TOLMO_SH2_FIELD(captured_entry_count);
        TOLMO_SH2_FIELD(unused_8368);
        TOLMO_SH2_FIELD(history_r11);
        TOLMO_SH2_FIELD(history_r13);
        TOLMO_SH2_FIELD(history_r14);
        TOLMO_SH2_FIELD(history_count);
        TOLMO_SH2_FIELD(unused_8664);
        TOLMO_SH2_FIELD(constructed_marker);
        TOLMO_SH2_FIELD(unused_8904);
        TOLMO_SH2_FIELD(raster_overlay_entered);
        TOLMO_SH2_FIELD(raster_overlay_cleared);
        TOLMO_SH2_FIELD(raster_overlay_running);
        TOLMO_SH2_FIELD(opponent_coarse_cull_enable);
        TOLMO_SH2_FIELD(unused_8956);
        TOLMO_SH2_FIELD(onchip_entry_pc);
        TOLMO_SH2_FIELD(onchip_entry_r13_at_entry);
        TOLMO_SH2_FIELD(onchip_entry_r14_at_entry);
        TOLMO_SH2_FIELD(onchip_entry_r15);
        TOLMO_SH2_FIELD(onchip_call_count);
        TOLMO_SH2_FIELD(command02_opponent);
        TOLMO_SH2_FIELD(command02_opponent_index);
        TOLMO_SH2_FIELD(command02_opponent_component);
        TOLMO_SH2_FIELD(unused_8995);
        TOLMO_SH2_FIELD(command02_model_root);
        TOLMO_SH2_FIELD(onchip_exit_r13);
        TOLMO_SH2_FIELD(onchip_exit_r14);
        TOLMO_SH2_FIELD(onchip_exit_r15);
        TOLMO_SH2_FIELD(onchip_exit_stack);
        TOLMO_SH2_FIELD(onchip_return_count);
        TOLMO_SH2_FIELD(capture_entry_r15);
        TOLMO_SH2_FIELD(capture_exit_r15);
        TOLMO_SH2_FIELD(capture_entry_pc);
        TOLMO_SH2_FIELD(capture_taken);
        TOLMO_SH2_FIELD(capture_copy_a);
        TOLMO_SH2_FIELD(capture_source_b);
        TOLMO_SH2_FIELD(capture_copy_b);
        TOLMO_SH2_FIELD(unused_9092);
        TOLMO_SH2_FIELD(native_routine_mode);
        TOLMO_SH2_FIELD(onchip_entry_r8);
#undef TOLMO_SH2_FIELD
    });
}

// Block 12: the command driver's progress, kept by the scene runtime.
template <class Io, class Runtime>
void persist_command_driver(Io& io, Runtime& r) {
    io.record(kDriverBlockSize, [&] {
        io.field(0, r.bridge_frame_counter);
        io.field(8, r.slave_request_pending);
        io.field(16, r.slave_request_count);
        io.field(24, r.slave_commands_executed);
        io.field(32, r.slave_service_count);
        io.field(40, r.slave_request_pcs);
        io.field(48, r.slave_request_comm2);
        io.field(52, r.slave_service_master_pc);
        io.field(56, r.slave_service_comm2);
        io.field(58, r.master_command_active);
        io.field(59, r.slave_render_bootstrapped);
        io.field(60, r.slave_render_active);
        io.field(61, r.slave_render_busy);
        io.field(62, r.cmd02_resume);
        io.field(63, r.cmd05_resume);
        io.field(64, r.cmd2a_resume);
        io.field(65, r.cmd2b_resume);
        io.field(66, r.cmd2d_resume);
        io.field(67, r.cmd25_wait);
        io.field(68, r.cmd20_phase);
        io.field(69, r.cmd2c_phase);
        io.field(70, r.cmd2f_phase);
        io.field(71, r.cmd22_phase);
        io.field(72, r.cmd27_phase);
        io.field(76, r.pending_vblank_resume_pc);
        io.field(80, r.saved_wait_command);
    });
}

// Blocks 13 to 16: the COMM words and their write count, the DREQ registers and FIFO.
template <class Io, class Comm, class Dreq>
void persist_mars_links(Io& io, Comm& comm, Dreq& dreq) {
    io.image(comm.words);
    io.value(comm.write_count);
    io.array(dreq.registers);
    io.fifo(dreq.fifo, std::remove_const_t<Dreq>::fifo_capacity);
}

// Blocks 17 to 25: the 68K-side bus; block 25 is its scalar record.
template <class Io, class Bus>
void persist_port_bus(Io& io, Bus& b) {
    io.array(b.mars_registers);
    io.array(b.z80_area);
    io.array(b.io_area);
    io.array(b.pad_buttons);
    io.array(b.pad_six_button);
    io.array(b.pad_phase);
    io.array(b.pad_th);
    io.array(b.pad_th_seen);
    io.record(kPortBlockSize, [&] {
        io.field(0, b.unlimited_dynamic_visibility);
        io.field(1, b.byte_mask_armed);
        io.field(2, b.psg_latch);
        io.field(3, b.dac_playing);
        io.field(4, b.dac_command);
        io.field(5, b.dac_rate);
        io.field(6, b.dac_bank);
        io.field(8, b.dac_address);
        io.field(12, b.dac_remaining);
        io.field(16, b.dac_level);
        io.field(17, b.dac_byte);
        io.field(18, b.dac_low_nibble_pending);
        io.field(24, b.dac_clock);
        io.field(32, b.logo_pwm_active);
        io.field(33, b.logo_pwm_registers_written);
        io.field(36, b.logo_pwm_delay);
        io.field(40, b.logo_pwm_source);
        io.field(44, b.logo_pwm_remaining);
        io.field(48, b.logo_pwm_clock);
        io.field(56, b.md_vdp_address);
        io.field(60, b.md_control_first);
        io.field(62, b.md_vdp_code);
        io.field(63, b.md_control_pending);
        io.field(64, b.md_fill_pending);
    });
}

// One call record of the SH-2 bus at `base` in block 42.
template <class Io, class Call>
void persist_call_record(Io& io, std::size_t base, Call& c) {
    io.field(base, c.stack_address);
    io.field(base + 4, c.return_address);
    io.field(base + 8, c.writer_pc);
    io.field(base + 12, c.processor);
}

// Blocks 26 to 42: the SH-2 bus; block 42 is its scalar record.
template <class Io, class Bus>
void persist_sh2_bus(Io& io, Bus& b) {
    using Layout = std::remove_const_t<Bus>;
    using Engine = typename Layout::OnchipEngineState;
    io.vector(b.cfg_sdram, kSdramVectorLimit, Layout::kCfgSdramSize);
    io.vector(b.sdram, kSdramVectorLimit, Layout::kSdramSize);
    io.counted(b.sdram_writer_pcs, kWriterMapLimit, Layout::kSdramSize);
    io.image(b.onchip);
    io.array(b.onchip_engine, &Engine::raster_overlay);
    io.array(b.onchip_engine, &Engine::engine_active);
    io.array(b.onchip_engine, &Engine::copy_run_length);
    io.array(b.onchip_engine, &Engine::longest_copy_run);
    io.array(b.onchip_engine, &Engine::next_copy_address);
    io.array(b.onchip_engine, &Engine::copy_tracking);
    io.processor(b.current_processor);
    io.array(b.mars_registers);
    io.array(b.own_palette);
    io.array(b.dvsr);
    io.array(b.dvdnt);
    io.array(b.dvcr);
    io.array(b.vcrdiv);
    io.array(b.dvdnth);
    io.array(b.dvdntl);
    io.vector(b.own_framebuffer, kFramebufferVectorLimit, Layout::kFramebufferStorageSize);
    io.record(kSh2BusBlockSize, [&] {
        // The last call record's processor sits after the call count.
        io.field(0, b.last_call_record.stack_address);
        io.field(4, b.last_call_record.return_address);
        io.field(8, b.last_call_record.writer_pc);
        io.field(12, b.call_record_count);
        io.field(16, b.last_call_record.processor);
        persist_call_record(io, 20, b.first_call_record);
        io.field(36, b.first_call_record_flag);
        persist_call_record(io, 40, b.first_call_record_copy);
        io.template field<std::uint8_t>(56, b.first_call_record_copy_flag);
        io.field(64, b.onchip_byte_write_count);
        io.field(72, b.last_onchip_byte_write);
        io.field(76, b.sar0);
        io.field(80, b.dar0);
        io.field(84, b.tcr0);
        io.field(88, b.chcr0);
        io.field(92, b.dmaor);
        io.field(96, b.capture_writer_context);
        io.field(100, b.raster_kind_override);
        io.field(104, b.raster_bank_override);
        io.field(108, b.last_builder_record_address);
        io.field(112, b.last_builder_return_address);
        io.field(116, b.unlimited_dynamic_visibility);
    });
}

// One entry of block 44 after its key: the builder-vertex identity image, padding zero.
template <class Io, class Identity>
void persist_builder_identity(Io& io, Identity& s) {
    using Layout = std::remove_const_t<Identity>;
#define TOLMO_IDENTITY_FIELD(name) io.field(4 + offsetof(Layout, name), s.name)
    TOLMO_IDENTITY_FIELD(valid);
    TOLMO_IDENTITY_FIELD(source);
    TOLMO_IDENTITY_FIELD(word0);
    TOLMO_IDENTITY_FIELD(word1);
    TOLMO_IDENTITY_FIELD(word2);
    TOLMO_IDENTITY_FIELD(vertex_pointer);
    TOLMO_IDENTITY_FIELD(slot_valid);
    TOLMO_IDENTITY_FIELD(vertex_count);
#undef TOLMO_IDENTITY_FIELD
}

// Blocks 6 to 44 of the scene runtime `rt`.
template <class Io, class Runtime>
void persist_visual_checkpoint(Io& io, Runtime& rt) {
    io.state(rt.state);
    persist_68k_state(io, rt.m68k);
    persist_sh2_state(io, rt.master);
    persist_sh2_state(io, rt.slave);
    io.scheduler(rt.main_loop);  // blocks 10 and 11
    persist_command_driver(io, rt);
    persist_mars_links(io, rt.comm, rt.dreq);
    persist_port_bus(io, rt.bus);
    persist_sh2_bus(io, rt.sh2_bus);
    // Blocks 43 and 44, in ascending key order.
    io.identities(rt.sh2_bus.builder_identities,
                  [](auto& entry_io, auto& identity) { persist_builder_identity(entry_io, identity); });
}

}  // namespace tolmo
