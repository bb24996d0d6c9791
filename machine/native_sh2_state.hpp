#pragma once

#include <cstddef>
#include <cstdint>

namespace tolmo {

// One SH-2 processor as the host keeps it between runs of recompiled code: the register block, then
// the working state of the command drivers and of the built-in on-chip routines. The visual checkpoint
// stores every field at its offset in a 9136-byte image, so every offset below is part of that file
// format (moving one needs a new kVisualCheckpointVersion: a load checks only the image's size);
// fields named `unused_*` are never written and keep the record's places.
struct NativeSh2State {
    // Register block (bytes 0-111); the run loops copy exactly these fields to and from the
    // generated-code structure.
    std::uint32_t r[16] = {};
    std::uint32_t pc = 0;
    std::uint32_t pr = 0;
    std::uint32_t gbr = 0;
    std::uint32_t vbr = 0;
    std::uint32_t mach = 0;
    std::uint32_t macl = 0;
    std::uint32_t sr = 0;
    bool sleeping = false;
    std::uint64_t instruction_count = 0;
    std::uint64_t instruction_budget = 0;  // 0: unlimited

    // The last call of the on-chip routine at offset 0: its entry argument and registers.
    std::uint32_t onchip_entry_argument = 0;  // 112
    std::uint32_t onchip_entry_r7 = 0;
    std::uint32_t onchip_entry_r11 = 0;
    std::uint32_t onchip_entry_r12 = 0;
    std::uint32_t onchip_entry_r13 = 0;
    std::uint32_t onchip_entry_r14 = 0;  // 132
    std::uint8_t unused_136[16] = {};
    std::uint8_t capture_source_a[16] = {};   // 152: copied by the capture, written by nothing
    std::uint32_t trace_ring_a[256] = {};     // 168
    std::uint32_t trace_ring_b[256] = {};     // 1192
    std::uint32_t trace_ring_c[256] = {};     // 2216
    std::uint32_t trace_ring_d[256] = {};     // 3240
    std::uint32_t trace_ring_count = 0;       // 4264
    std::uint32_t captured_ring_a[256] = {};  // 4268
    std::uint32_t captured_ring_b[256] = {};  // 5292
    std::uint32_t captured_ring_c[256] = {};  // 6316
    std::uint32_t captured_ring_d[256] = {};  // 7340
    std::uint32_t captured_entry_count = 0;   // 8364
    std::uint8_t unused_8368[100] = {};
    std::uint32_t history_r11[16] = {};  // 8468
    std::uint32_t history_r13[16] = {};  // 8532
    std::uint32_t history_r14[16] = {};  // 8596
    std::uint32_t history_count = 0;     // 8660
    std::uint8_t unused_8664[236] = {};
    std::uint32_t constructed_marker = 0;  // 8900: all ones once the scene runtime built the record
    std::uint8_t unused_8904[48] = {};
    std::uint8_t raster_overlay_entered = 0;  // 8952
    std::uint8_t raster_overlay_cleared = 0;  // 8953
    std::uint8_t raster_overlay_running = 0;  // 8954
    // 8955, a byte nothing else writes: non-zero lets the run loop force the opponent coarse-cull
    // routine's answer.
    std::uint8_t opponent_coarse_cull_enable = 0;
    std::uint8_t unused_8956[16] = {};
    std::uint32_t onchip_entry_pc = 0;  // 8972
    std::uint32_t onchip_entry_r13_at_entry = 0;
    std::uint32_t onchip_entry_r14_at_entry = 0;
    std::uint32_t onchip_entry_r15 = 0;   // 8984
    std::uint32_t onchip_call_count = 0;  // 8988

    // Record context of the running on-chip call, read by the SH-2 bus's observation paths.
    std::uint8_t command02_opponent = 0;            // 8992: an opponent record is active
    std::uint8_t command02_opponent_index = 0;      // 8993: record 0-14, 0xFF none
    std::uint8_t command02_opponent_component = 0;  // 8994: component 0-2, 0xFF none
    std::uint8_t unused_8995 = 0;
    std::uint32_t command02_model_root = 0;  // 8996: the model (R13) of the running call

    std::uint32_t onchip_exit_r13 = 0;  // 9000
    std::uint32_t onchip_exit_r14 = 0;
    std::uint32_t onchip_exit_r15 = 0;
    std::uint32_t onchip_exit_stack[3] = {};  // 9012: the longs at R15, R15 + 4, R15 + 8
    std::uint32_t onchip_return_count = 0;    // 9024
    std::uint32_t capture_entry_r15 = 0;      // 9028
    std::uint32_t capture_exit_r15 = 0;       // 9032
    std::uint32_t capture_entry_pc = 0;       // 9036
    std::uint32_t capture_taken = 0;          // 9040
    std::uint8_t capture_copy_a[16] = {};     // 9044: bytes 152-167
    std::uint8_t capture_source_b[16] = {};   // 9060: copied by the capture, written by nothing
    std::uint8_t capture_copy_b[16] = {};     // 9076: bytes 9060-9075
    std::uint8_t unused_9092[28] = {};
    // 9120: on-chip image of the last call: 2 the transform program, 1 the raster overlay, 0 none yet.
    // Mode 2 is the one in which the SH-2 bus observes preprojections and a pending projection takes
    // the live R3.
    std::uint32_t native_routine_mode = 0;
    std::uint32_t onchip_entry_r8 = 0;  // 9124
    std::uint32_t unused_9128 = 0;      // the record ends with 4 bytes of alignment

    // The cartridge offset from which the initial data load filled SDRAM, one per process: whoever
    // loads the SH-2 bus stores it here first, and the bus maps SDRAM code addresses back to the
    // cartridge with it.
    static std::uint32_t& sdram_image_source_ref();

    // Whether detailed SH-2 instruction diagnostics were asked for, one per process and false at
    // start: the driver sets it from its options and only crash reports read it.
    static bool& detailed_instruction_diagnostics_ref();
};

static_assert(sizeof(NativeSh2State) == 9136);
static_assert(offsetof(NativeSh2State, pc) == 64);
static_assert(offsetof(NativeSh2State, sr) == 88);
static_assert(offsetof(NativeSh2State, sleeping) == 92);
static_assert(offsetof(NativeSh2State, instruction_count) == 96);
static_assert(offsetof(NativeSh2State, instruction_budget) == 104);
static_assert(offsetof(NativeSh2State, onchip_entry_argument) == 112);
static_assert(offsetof(NativeSh2State, onchip_entry_r7) == 116);
static_assert(offsetof(NativeSh2State, onchip_entry_r11) == 120);
static_assert(offsetof(NativeSh2State, onchip_entry_r12) == 124);
static_assert(offsetof(NativeSh2State, onchip_entry_r13) == 128);
static_assert(offsetof(NativeSh2State, onchip_entry_r14) == 132);
static_assert(offsetof(NativeSh2State, capture_source_a) == 152);
static_assert(offsetof(NativeSh2State, trace_ring_a) == 168);
static_assert(offsetof(NativeSh2State, trace_ring_b) == 1192);
static_assert(offsetof(NativeSh2State, trace_ring_c) == 2216);
static_assert(offsetof(NativeSh2State, trace_ring_d) == 3240);
static_assert(offsetof(NativeSh2State, trace_ring_count) == 4264);
static_assert(offsetof(NativeSh2State, captured_ring_a) == 4268);
static_assert(offsetof(NativeSh2State, captured_ring_b) == 5292);
static_assert(offsetof(NativeSh2State, captured_ring_c) == 6316);
static_assert(offsetof(NativeSh2State, captured_ring_d) == 7340);
static_assert(offsetof(NativeSh2State, captured_entry_count) == 8364);
static_assert(offsetof(NativeSh2State, history_r11) == 8468);
static_assert(offsetof(NativeSh2State, history_r13) == 8532);
static_assert(offsetof(NativeSh2State, history_r14) == 8596);
static_assert(offsetof(NativeSh2State, history_count) == 8660);
static_assert(offsetof(NativeSh2State, constructed_marker) == 8900);
static_assert(offsetof(NativeSh2State, raster_overlay_entered) == 8952);
static_assert(offsetof(NativeSh2State, raster_overlay_cleared) == 8953);
static_assert(offsetof(NativeSh2State, raster_overlay_running) == 8954);
static_assert(offsetof(NativeSh2State, opponent_coarse_cull_enable) == 8955);
static_assert(offsetof(NativeSh2State, onchip_entry_pc) == 8972);
static_assert(offsetof(NativeSh2State, onchip_entry_r13_at_entry) == 8976);
static_assert(offsetof(NativeSh2State, onchip_entry_r14_at_entry) == 8980);
static_assert(offsetof(NativeSh2State, onchip_entry_r15) == 8984);
static_assert(offsetof(NativeSh2State, onchip_call_count) == 8988);
static_assert(offsetof(NativeSh2State, command02_opponent) == 8992);
static_assert(offsetof(NativeSh2State, command02_opponent_index) == 8993);
static_assert(offsetof(NativeSh2State, command02_opponent_component) == 8994);
static_assert(offsetof(NativeSh2State, command02_model_root) == 8996);
static_assert(offsetof(NativeSh2State, onchip_exit_r13) == 9000);
static_assert(offsetof(NativeSh2State, onchip_exit_r14) == 9004);
static_assert(offsetof(NativeSh2State, onchip_exit_r15) == 9008);
static_assert(offsetof(NativeSh2State, onchip_exit_stack) == 9012);
static_assert(offsetof(NativeSh2State, onchip_return_count) == 9024);
static_assert(offsetof(NativeSh2State, capture_entry_r15) == 9028);
static_assert(offsetof(NativeSh2State, capture_exit_r15) == 9032);
static_assert(offsetof(NativeSh2State, capture_entry_pc) == 9036);
static_assert(offsetof(NativeSh2State, capture_taken) == 9040);
static_assert(offsetof(NativeSh2State, capture_copy_a) == 9044);
static_assert(offsetof(NativeSh2State, capture_source_b) == 9060);
static_assert(offsetof(NativeSh2State, capture_copy_b) == 9076);
static_assert(offsetof(NativeSh2State, native_routine_mode) == 9120);
static_assert(offsetof(NativeSh2State, onchip_entry_r8) == 9124);

}  // namespace tolmo
