#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/byte_order.hpp"
#include "base/mars_initial_data_load.hpp"
#include "machine/mars_links.hpp"

namespace tolmo {

struct NativeSh2State;

// ---- Observation records of the game's 3D pipeline (raised through the hook slots below) ----
// The bus raises most of them from the accesses its recognisers match; the opponent-record and
// model-invocation events, and the preprojection of a vertex whose loader is served built in, are
// raised by the built-in on-chip routines (scene/native_sh2_onchip.cpp).

struct Native3dRasterWriteEvent {
    std::uint32_t kind = 0;     // raster kind override, 0 outside a ring render
    std::uint32_t address = 0;  // framebuffer address written, cache-through bit cleared
    std::uint32_t writer_pc = 0;
    std::uint32_t writer_pr = 0;
    std::uint32_t r8 = 0;
    std::uint32_t r9 = 0;
    std::uint32_t r14 = 0;
    std::uint8_t byte_at_r14 = 0;
    std::uint8_t bank = 0;
    std::uint8_t value = 0;
};

struct Native3dPreprojectionEvent {
    std::uint8_t present = 1;
    std::uint16_t loader_provenance = 0;
    std::uint8_t invocation_kind = 0;
    std::uint32_t record_size = 296;
    std::uint32_t vertex_address = 0;
    std::uint32_t vertex_list_header_address = 0;
    std::uint16_t vertex_count = 0;
    std::uint32_t output_record_address = 0;
    std::uint32_t routine_rom_source = 0;
    std::uint32_t matrix_address = 0;
    std::uint32_t r5 = 0;
    std::uint32_t r14 = 0;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::int16_t z = 0;
    // Projection centre and scale: known only to the built-in command-02 vertex loader, which reads
    // them from the caller's registers; the bus's own observation leaves them 0.
    std::int16_t center_x = 0;
    std::int16_t center_y = 0;
    std::int32_t projection_scale = 0;
    std::uint8_t model_invocation_active = 0;
    std::uint16_t model_ids = 0;
    std::uint32_t model_address = 0;
    std::uint32_t matrix[12] = {};  // signed 16.16, row by row
};

struct Native3dProjectionResultEvent {
    std::uint32_t output_record_address = 0;
    std::uint32_t words[3] = {};
    std::uint32_t pending_value = 0;
    std::uint32_t screen_halfwords = 0;  // (halfword at +14) << 16 | halfword at +12
};

struct Native3dPendingProjection {
    std::uint32_t value = 0;
    std::uint8_t use_live_r3 = 0;
};

// Its 92-byte little-endian image (padding included) is what the visual checkpoint stores.
struct Native3dBuilderVertexIdentity {
    std::uint8_t valid = 0;
    std::uint32_t source[4] = {};
    std::uint32_t word0[4] = {};
    std::uint32_t word1[4] = {};
    std::uint32_t word2[4] = {};
    std::uint32_t vertex_pointer[4] = {};
    std::uint8_t slot_valid[4] = {};
    std::uint8_t vertex_count = 0;
};
static_assert(sizeof(Native3dBuilderVertexIdentity) == 92);

struct Native3dModelInvocationEvent {
    std::uint32_t model_address = 0;
    std::uint16_t model_ids = 0;
};

struct Native3dOpponentRecordEvent {
    std::uint32_t record_base_address = 0;
    std::uint32_t values[2] = {};
    std::int16_t first[3] = {};
    std::int16_t second[3] = {};
};

// A hook the bus calls back into its owner with; skipped while it runs, so a hook that reaches the
// bus again does not recurse.
struct Sh2BusHook {
    void* context = nullptr;
    void (*function)(void* context) = nullptr;
    bool busy = false;
};

template <typename Function>
struct Sh2ObservationSlot {
    void* context = nullptr;
    Function function = nullptr;
};

// The bus both SH-2 processors see while their recompiled code runs. Guest memory images are stored
// big-endian. One instance serves both processors; `current_processor` chooses whose on-chip memory
// and divider an access reaches.
//
// The access paths are split over several sources: memory map (aot_sh2_bus_access.cpp), initial data
// load and code-to-ROM mapping (aot_sh2_bus.cpp), DREQ, DMA and divider (aot_sh2_bus_peripherals.cpp),
// 32X registers and slave COMM hooks (aot_sh2_bus_mars.cpp), and the provenance and observation
// points the write and read paths call (aot_sh2_bus_onchip.cpp, aot_sh2_bus_observation.cpp).
class Sh2SdramBus {
public:
    static constexpr std::uint32_t kSdramBase = 0x06000000u;
    static constexpr std::size_t kSdramSize = 0x40000;
    static constexpr std::size_t kCfgSdramSize = 0x40000;
    static constexpr std::uint32_t kOnchipBase = 0xC0000000u;
    static constexpr std::size_t kOnchipSize = 0x1000;
    static constexpr std::uint32_t kFramebufferBase = 0x04000000u;
    static constexpr std::size_t kFramebufferBankSize = 0x20000;
    static constexpr std::size_t kFramebufferStorageSize = 2 * kFramebufferBankSize;
    static constexpr std::size_t kMarsRegisterSize = 0x1000;

    // The cartridge header's description of the block the boot copies into SDRAM.
    using MarsInitialDataLoad = tolmo::MarsInitialDataLoad;

    // On-chip routine found for a ROM source: kind 0 absent, 1 bytes present, 2 present and loaded
    // from this very source.
    struct OnchipRoutineForSource {
        std::uint8_t kind = 0;
        std::uint32_t rom_source = 0;
        std::uint32_t onchip_offset = 0;
    };
    struct OnchipRoutineSlot {
        std::uint32_t key = 0;
        OnchipRoutineForSource routine;
        std::uint8_t valid = 0;
    };
    // Who called the code at a return address; register 0xFF means no call.
    struct CallProvenance {
        std::uint32_t caller_entry = 0;
        std::uint32_t call_address = 0;
        std::uint8_t call_register = 0xFF;
        std::uint8_t argument_flag = 0;
    };
    struct CallRecord {
        std::uint32_t stack_address = 0;
        std::uint32_t return_address = 0;
        std::uint32_t writer_pc = 0;
        std::uint32_t processor = 0;
    };
    // Per-processor state of routines copied into on-chip memory.
    struct OnchipEngineState {
        std::uint8_t raster_overlay = 0;
        std::uint8_t engine_active = 0;
        std::uint32_t resident_source_pc = 0;
        std::uint16_t copy_run_length = 0;
        std::uint16_t longest_copy_run = 0;
        std::uint32_t next_copy_address = 0;
        std::uint8_t copy_tracking = 0;
    };

    using CausalSync = void (*)(void* live, NativeSh2State& state);
    using RingPublicationFunction = void (*)(void* context, std::uint32_t ring_record_address,
                                             const std::uint8_t* ring_record, std::uint64_t ring_record_size,
                                             std::uint8_t bank, std::uint32_t builder_record_address,
                                             std::uint32_t builder_return_address, std::uint32_t builder_tag,
                                             const Native3dBuilderVertexIdentity& identity,
                                             const std::uint8_t* builder_record, std::uint64_t builder_record_size);
    using BuilderInputFunction = void (*)(void* context, std::uint32_t builder_record_address,
                                          std::uint32_t return_address, std::uint32_t tag,
                                          const Native3dBuilderVertexIdentity& identity,
                                          const std::uint8_t* builder_record, std::uint64_t builder_record_size);
    using ModelInvocationFunction = void (*)(void* context, const Native3dModelInvocationEvent& event);
    using OpponentRecordFunction = void (*)(void* context, const Native3dOpponentRecordEvent& event);
    using RasterWriteFunction = void (*)(void* context, const Native3dRasterWriteEvent& event);
    using PreprojectionFunction = void (*)(void* context, const Native3dPreprojectionEvent& event);
    using ProjectionResultFunction = void (*)(void* context, const Native3dProjectionResultEvent& event);

    Sh2SdramBus();
    Sh2SdramBus(const Sh2SdramBus&) = delete;
    Sh2SdramBus& operator=(const Sh2SdramBus&) = delete;
    virtual ~Sh2SdramBus();

    // Plain accesses: reader and writer PC 0.
    virtual std::uint8_t read8(std::uint32_t address);
    virtual std::uint16_t read16(std::uint32_t address);
    virtual std::uint32_t read32(std::uint32_t address);
    // Constant-pool loads of generated code: straight from the cartridge inside its windows.
    virtual std::uint16_t read_literal16(std::uint32_t address);
    virtual std::uint32_t read_literal32(std::uint32_t address);
    virtual void write8(std::uint32_t address, std::uint8_t value);
    virtual void write16(std::uint32_t address, std::uint16_t value);
    virtual void write32(std::uint32_t address, std::uint32_t value);
    virtual bool native3d_unlimited_dynamic_visibility() const;

    // Full accesses with the PC of the accessing instruction.
    std::uint8_t read8(std::uint32_t address, std::uint32_t reader_pc);
    std::uint8_t read8_slow(std::uint32_t address, std::uint32_t reader_pc);
    std::uint16_t read16_slow(std::uint32_t address, std::uint32_t reader_pc);
    std::uint32_t read32_slow(std::uint32_t address, std::uint32_t reader_pc);
    void write8(std::uint32_t address, std::uint8_t value, std::uint32_t writer_pc);
    void write16(std::uint32_t address, std::uint16_t value, std::uint32_t writer_pc);
    void write32(std::uint32_t address, std::uint32_t value, std::uint32_t writer_pc);

    // The word read's inline answer, or false when it must take the slow path (the run loop's
    // callbacks make the same decision before passing the live PC).
    bool read16_fast(std::uint32_t address, std::uint16_t& value) const;
    bool read32_fast(std::uint32_t address, std::uint32_t& value) const;
    // The byte read's inline answer for SDRAM, on-chip memory and the framebuffer bank, directly or
    // through the cache-through alias; false sends it to `read8_slow` (byte reads observe nothing).
    bool read8_fast(std::uint32_t address, std::uint8_t& value) const;
    // The stores the run loop's callbacks make inline: SDRAM and the framebuffer bank, directly or
    // through the cache-through alias, while no hook would watch them. They make exactly the store
    // of the full write; false means the full write with the writer PC must run instead (and has
    // stored nothing yet).
    bool write8_fast(std::uint32_t address, std::uint8_t value);
    bool write16_fast(std::uint32_t address, std::uint16_t value);
    bool write32_fast(std::uint32_t address, std::uint32_t value);

    // `length` cartridge bytes for a ROM address, or null.
    const std::uint8_t* rom_at(std::uint32_t address, std::size_t length) const;

    // ---- Initial data load ----
    static MarsInitialDataLoad parse_initial_data_load(const std::uint8_t* data, std::size_t size);
    // Attaches the cartridge (not copied: the caller keeps it alive) and loads SDRAM from it.
    void load_rom(const std::uint8_t* data, std::size_t size);
    void load_sdram_image(const MarsInitialDataLoad& record, const std::uint8_t* image, std::size_t image_size);

    // ---- Code-to-ROM mapping ----
    // On-chip addresses become on-chip offsets, SDRAM code addresses the cartridge offsets they were
    // loaded from; anything else is returned unchanged.
    std::uint32_t map_code_address(std::uint32_t address) const;
    // True when a mapped value of `width` bytes lies inside the cartridge's initial-load block.
    bool inside_loaded_block(std::uint32_t mapped, std::uint32_t width) const;
    // The big-endian instruction halfword at a mapped address inside the loaded block.
    bool initial_load_opcode(std::uint32_t address, std::uint16_t& out) const;
    // The instruction halfword at a code address: on-chip memory for on-chip addresses, else the
    // cartridge through the mapping, inside the loaded block.
    bool code_halfword(std::uint32_t address, std::uint16_t& out) const;
    // Whether the block keyed by `block_key` is the game's opponent coarse-cull routine, with the
    // field offset it tests; see the run loop.
    std::uint8_t native3d_opponent_coarse_cull_entry(std::uint32_t block_key, std::uint32_t* field_offset) const;

    // ---- On-chip routines and load provenance (aot_sh2_bus_onchip.cpp) ----
    // All of these act on the current processor's on-chip memory and tables.
    // 1 | (total shift << 8) when the code at `address` loads a halfword with MOV.W @Rm+,Rn and shifts
    // that Rn left, else 0.
    std::uint32_t onchip_loader_provenance(std::uint32_t address) const;
    // The cartridge offset the on-chip loader routine at `entry` was copied from, or 0.
    std::uint32_t onchip_loader_source_for_entry(std::uint32_t entry) const;
    std::uint32_t cached_onchip_loader_source_for_entry(std::uint32_t entry);
    OnchipRoutineForSource onchip_routine_for_source(std::uint32_t rom_offset);
    void invalidate_onchip_loader_source_cache(std::uint32_t offset, std::uint32_t length);
    // The cartridge offset of the resident engine the current copy run brought into on-chip memory,
    // when the loaded block holds it exactly once; else 0.
    std::uint32_t discover_onchip_resident_source_pc() const;
    // Runs the resident engine's entry at `entry_offset` as recompiled cartridge code until it
    // returns to the state's PR.
    void execute_onchip_resident_entry(NativeSh2State& state, std::uint32_t entry_offset);
    bool onchip_resident_engine_active() const;
    void mark_onchip_raster_overlay();
    CallProvenance initial_load_call_provenance(std::uint32_t address);
    bool initial_load_call_record_identity(std::uint32_t return_address, std::uint32_t record_address,
                                           std::uint32_t record_count, std::uint32_t record_stride,
                                           std::uint32_t element_stride, std::uint32_t element_count,
                                           std::uint32_t* out_record, std::uint32_t* out_element);

    // ---- Native3D observation (aot_sh2_bus_observation.cpp) ----
    // The recognisers as separate queries, true when the pattern matches; the access paths apply
    // the same tests.
    bool native3d_builder_activation_from_write(std::uint32_t writer_pc, std::uint32_t address, std::uint16_t value,
                                                std::uint32_t* out_record, std::uint32_t* out_return);
    bool native3d_builder_vertex_write_from_state(std::uint32_t writer_pc, std::uint32_t address, std::uint32_t value,
                                                  std::uint32_t* out_record, std::uint32_t* out_slot,
                                                  std::uint32_t* out_count, std::uint32_t* out_entry);
    // `out_offset` receives the ring record's SDRAM offset.
    bool native3d_ring_publication_from_write(std::uint32_t writer_pc, std::uint32_t address, std::uint16_t value,
                                              std::uint32_t* out_offset);
    bool native3d_status_wait_from_read(std::uint32_t reader_pc, std::uint32_t address) const;
    bool native3d_builder_yield_from_read(std::uint32_t reader_pc, std::uint32_t address) const;
    // `out_source` and `out_destination` receive the copied entry's source and destination addresses.
    bool native3d_copy16_from_state(std::uint32_t writer_pc, std::uint32_t address, std::uint32_t value,
                                    std::uint32_t* out_source, std::uint32_t* out_destination);
    Native3dBuilderVertexIdentity native3d_builder_vertex_identity(std::uint32_t record_address) const;

    // ---- DREQ, DMA channel 0 ----
    static bool dreq_fifo_sink(void* context, std::uint16_t word);
    bool consume_dreq_word(std::uint16_t word);
    void service_queued_dreq();

    // ---- 32X registers, COMM hooks ----
    void write_mars_video8(std::uint32_t offset, std::uint8_t value);
    std::uint8_t read_mars_video8(std::uint32_t offset) const;
    void mars_auto_fill();
    void publish_slave_comm();
    void service_slave_comm();
    void service_slave_comm_at_wait();
    void service_slave_comm_start();
    void service_slave_render_at_wait();

    // The live state of the processor now running, or null.
    NativeSh2State* current_live_state() const;
    // Copies the running code's registers into the current live state when a sync is installed.
    void sync_live_state() const;

    // ---- State (declaration order of the bus's record) ----
    std::vector<std::uint8_t> cfg_sdram;
    std::vector<std::uint8_t> sdram;
    std::vector<std::uint32_t> sdram_writer_pcs;
    MarsInitialDataLoad initial_data_load;
    std::uint8_t onchip[2][kOnchipSize] = {};
    std::uint32_t onchip_loader_sources[2][kOnchipSize / 2] = {};
    std::uint8_t onchip_loader_source_valid[2][kOnchipSize / 2] = {};
    OnchipRoutineSlot onchip_routine_cache[2][32] = {};
    std::vector<CallProvenance> initial_load_calls;
    std::vector<std::uint8_t> initial_load_call_computed;
    OnchipEngineState onchip_engine[2] = {};
    CallRecord last_call_record;
    std::uint32_t call_record_count = 0;
    CallRecord first_call_record;
    std::uint32_t first_call_record_flag = 0;
    CallRecord first_call_record_copy;
    std::uint32_t first_call_record_copy_flag = 0;
    std::uint64_t onchip_byte_write_count = 0;
    std::uint32_t last_onchip_byte_write = 0;
    std::uint8_t current_processor = 0;  // 0 master, 1 slave
    NativeSh2State* live_state[2] = {};
    void* causal_sync_context = nullptr;
    CausalSync causal_sync = nullptr;
    std::uint8_t mars_registers[kMarsRegisterSize] = {};
    std::uint16_t own_palette[256] = {};
    std::uint32_t dvsr[2] = {};
    std::uint32_t dvdnt[2] = {};
    std::uint32_t dvcr[2] = {};
    std::uint32_t vcrdiv[2] = {};
    std::uint32_t dvdnth[2] = {};
    std::uint32_t dvdntl[2] = {};
    std::uint32_t sar0 = 0;
    std::uint32_t dar0 = 0;
    std::uint32_t tcr0 = 0;
    std::uint32_t chcr0 = 0;
    std::uint32_t dmaor = 1;
    std::vector<std::uint8_t> own_framebuffer;
    std::uint8_t* shared_video_registers = nullptr;
    std::size_t shared_video_registers_size = 0;
    std::uint16_t* shared_palette = nullptr;
    std::size_t shared_palette_words = 0;
    std::uint8_t* shared_framebuffer = nullptr;
    std::size_t shared_framebuffer_size = 0;
    std::uint32_t* framebuffer_select = nullptr;  // bit 0 is FS
    MarsDreqLink* dreq = nullptr;
    std::uint64_t auto_fill_count = 0;
    CommLink own_comm;
    CommLink* comm = &own_comm;
    Sh2BusHook slave_comm_service_hook;
    Sh2BusHook slave_comm_service_at_wait_hook;
    Sh2BusHook slave_comm_request_hook;
    Sh2BusHook slave_command_start_hook;
    Sh2BusHook slave_render_at_wait_hook;
    std::uint32_t slave_comm_wait_pc = 0;
    Sh2ObservationSlot<RingPublicationFunction> ring_publication_hook;
    Sh2ObservationSlot<BuilderInputFunction> builder_input_hook;
    Sh2ObservationSlot<ModelInvocationFunction> model_invocation_hook;
    Sh2ObservationSlot<OpponentRecordFunction> opponent_record_hook;
    Sh2ObservationSlot<RasterWriteFunction> raster_write_hook;
    // The preprojection and projection-result observers are bare functions sharing one context.
    void* projection_hook_context = nullptr;
    PreprojectionFunction preprojection_function = nullptr;
    ProjectionResultFunction projection_result_function = nullptr;
    std::uint8_t capture_writer_context = 0;
    std::uint32_t raster_kind_override = 0;
    std::uint8_t raster_bank_override = 0;
    std::uint32_t last_builder_record_address = 0;
    std::uint32_t last_builder_return_address = 0;
    std::uint8_t preprojection_busy = 0;
    // Not in a visual checkpoint; the runtime clears them after a load.
    std::unordered_map<std::uint32_t, Native3dPendingProjection> pending_projections;
    std::unordered_map<std::uint32_t, Native3dBuilderVertexIdentity> builder_identities;
    bool unlimited_dynamic_visibility = false;
    const std::uint8_t* rom = nullptr;
    std::size_t rom_size = 0;

private:
    enum class Width : std::uint8_t { byte = 1, word = 2, longword = 4 };

    // The address with the cache-through bit cleared for the windows the fast paths serve, or the
    // address itself (the ROM's cache-through window and everything else keep theirs).
    static std::uint32_t fast_path_address(std::uint32_t address);
    // Where in the framebuffer storage a framebuffer address reaches, when `width` bytes from there
    // fit inside the storage; otherwise kNoFramebufferOffset (the full access then fails).
    static constexpr std::size_t kNoFramebufferOffset = ~std::size_t{0};
    std::size_t framebuffer_fast_offset(std::uint32_t address, unsigned width) const;
    // Stores one word into the framebuffer storage at a checked offset, zero bytes transparent in
    // the overwrite image.
    void store_framebuffer_word_fast(std::size_t offset, std::uint32_t address, std::uint16_t value);

    std::uint32_t read_slow(std::uint32_t address, Width width, std::uint32_t reader_pc);
    void write(std::uint32_t address, std::uint32_t value, Width width, std::uint32_t writer_pc);
    std::uint32_t read_register_area(std::uint32_t address, Width width, std::uint32_t reader_pc);
    void write_register_area(std::uint32_t address, std::uint32_t value, Width width);
    std::uint32_t read_peripheral(std::uint32_t address, Width width);
    void write_peripheral(std::uint32_t address, std::uint32_t value, Width width);
    void write_divider(std::uint32_t offset, std::uint32_t value);
    void write_framebuffer_word(std::uint32_t address, std::uint16_t value, std::uint32_t writer_pc);
    void store_framebuffer_byte(std::size_t storage_offset, std::uint32_t address, std::uint8_t value,
                                std::uint32_t writer_pc);
    std::uint8_t* framebuffer_storage();
    std::size_t framebuffer_storage_size() const;
    std::size_t framebuffer_bank_offset() const;
    std::uint16_t* palette_words();
    std::size_t palette_word_count() const;
    std::uint16_t* comm_words();
    bool dma_ready() const;
    bool draining_dreq = false;
    void transfer_dreq_word(std::uint16_t word);
    void call_hook(Sh2BusHook& hook);
    void service_comm2_read(std::uint32_t reader_pc);
    void reset_provenance_caches();

    // Provenance and observation points (aot_sh2_bus_onchip.cpp, aot_sh2_bus_observation.cpp). The
    // write hooks run around the store the access makes; the read hook runs before an SDRAM or on-chip
    // word is read.
    void track_long_write(std::uint32_t address, std::uint32_t value, std::uint32_t writer_pc);
    void track_sdram_write_after(std::uint32_t offset, Width width, std::uint32_t value, std::uint32_t writer_pc);
    void track_onchip_write(std::uint32_t offset, Width width);
    void raise_raster_write(std::uint32_t address, std::uint8_t value, std::uint32_t writer_pc);
    void observe_word_read(std::uint32_t address, std::uint32_t reader_pc);
    bool word_read_needs_slow_path(std::uint32_t address) const;
    // The inline answer of a word or long read below the observation checks.
    template <unsigned Width>
    bool read_fast(std::uint32_t address, std::uint32_t& value) const;

    // Observation helpers (aot_sh2_bus_observation.cpp).
    bool sdram_span(std::uint32_t address, std::uint32_t length) const;
    std::uint32_t sdram_tag(std::uint32_t address) const;
    void set_sdram_tag(std::uint32_t address, std::uint32_t tag);
    std::uint32_t sdram_long(std::uint32_t address) const;
    std::uint32_t entry_tag(std::uint32_t address) const;
    bool onchip_code(std::uint32_t pc, std::uint32_t& offset, std::uint16_t& word) const;
    NativeSh2State* synced_live_state() const;
    void observe_preprojection(std::uint32_t address, std::uint32_t reader_pc);
    void observe_projection_result(std::uint32_t address, std::uint16_t value);
    void track_word_write(std::uint32_t address, std::uint16_t value, std::uint32_t writer_pc);
    void observe_sdram_word_written(std::uint32_t address, std::uint16_t value, std::uint32_t writer_pc);
    void observe_sdram_long_written(std::uint32_t address, std::uint32_t value, std::uint32_t writer_pc);
};

// ---- Inline fast paths ----

inline std::uint32_t Sh2SdramBus::fast_path_address(std::uint32_t address) {
    if ((address & 0xF0000000u) == 0x20000000u && address - 0x22000000u >= 0x400000u) return address & ~0x20000000u;
    return address;
}

inline std::size_t Sh2SdramBus::framebuffer_fast_offset(std::uint32_t address, unsigned width) const {
    const std::size_t size = shared_framebuffer != nullptr ? shared_framebuffer_size : own_framebuffer.size();
    // The SH-2 draws into the bank the display is not showing.
    const bool fs = framebuffer_select != nullptr && (*framebuffer_select & 1u) != 0;
    const std::size_t offset = (fs ? 0 : kFramebufferBankSize) + (address & 0x1FFFFu);
    return offset + width <= size ? offset : kNoFramebufferOffset;
}

inline void Sh2SdramBus::store_framebuffer_word_fast(std::size_t offset, std::uint32_t address, std::uint16_t value) {
    std::uint8_t* bytes = (shared_framebuffer != nullptr ? shared_framebuffer : own_framebuffer.data()) + offset;
    const auto high = static_cast<std::uint8_t>(value >> 8);
    const auto low = static_cast<std::uint8_t>(value);
    // Bit 17 of the address selects the overwrite image, where a zero byte leaves the pixel below.
    const bool overwrite = (address & 0x20000u) != 0;
    if (!overwrite || high != 0) bytes[0] = high;
    if (!overwrite || low != 0) bytes[1] = low;
}

inline bool Sh2SdramBus::word_read_needs_slow_path(std::uint32_t address) const {
    if (preprojection_function != nullptr) return true;
    return current_processor == 0 && address - kSdramBase < kSdramSize && (address & 0x3Fu) == 0x1Cu;
}

template <unsigned Width>
inline bool Sh2SdramBus::read_fast(std::uint32_t address, std::uint32_t& value) const {
    if (address - 0x22000000u < 0x400000u) {
        const std::uint64_t offset = address & 0x3FFFFFu;
        value = rom != nullptr && offset + Width <= rom_size ? load_be(rom + offset, Width) : 0;
        return true;
    }
    const std::uint32_t a = fast_path_address(address);
    if (a - kSdramBase <= kSdramSize - Width) {
        value = load_be(sdram.data() + (a - kSdramBase), Width);
        return true;
    }
    if (a - kOnchipBase <= kOnchipSize - Width) {
        value = load_be(onchip[current_processor & 1u] + (a - kOnchipBase), Width);
        return true;
    }
    if (a - kFramebufferBase < kFramebufferStorageSize) {
        const std::size_t offset = framebuffer_fast_offset(a, Width);
        if (offset == kNoFramebufferOffset) return false;
        value = load_be((shared_framebuffer != nullptr ? shared_framebuffer : own_framebuffer.data()) + offset, Width);
        return true;
    }
    return false;
}

inline bool Sh2SdramBus::read16_fast(std::uint32_t address, std::uint16_t& value) const {
    if (word_read_needs_slow_path(address)) return false;
    std::uint32_t word = 0;
    if (!read_fast<2>(address, word)) return false;
    value = static_cast<std::uint16_t>(word);
    return true;
}

inline bool Sh2SdramBus::read32_fast(std::uint32_t address, std::uint32_t& value) const {
    return read_fast<4>(address, value);
}

inline bool Sh2SdramBus::read8_fast(std::uint32_t address, std::uint8_t& value) const {
    const std::uint32_t a = fast_path_address(address);
    if (a - kSdramBase < kSdramSize) {
        value = sdram[a - kSdramBase];
        return true;
    }
    if (a - kOnchipBase < kOnchipSize) {
        value = onchip[current_processor & 1u][a - kOnchipBase];
        return true;
    }
    if (a - kFramebufferBase < kFramebufferStorageSize) {
        const std::size_t offset = framebuffer_fast_offset(a, 1);
        if (offset == kNoFramebufferOffset) return false;
        value = (shared_framebuffer != nullptr ? shared_framebuffer : own_framebuffer.data())[offset];
        return true;
    }
    return false;
}

inline bool Sh2SdramBus::write8_fast(std::uint32_t address, std::uint8_t value) {
    const std::uint32_t a = fast_path_address(address);
    if (a - kSdramBase < kSdramSize) {
        // Writer PCs are kept only for the ring publication's observers.
        if (ring_publication_hook.function != nullptr) return false;
        sdram[a - kSdramBase] = value;
        return true;
    }
    if (a - kFramebufferBase < kFramebufferStorageSize && raster_write_hook.function == nullptr) {
        const std::size_t offset = framebuffer_fast_offset(a, 1);
        if (offset == kNoFramebufferOffset) return false;
        if (value != 0) (shared_framebuffer != nullptr ? shared_framebuffer : own_framebuffer.data())[offset] = value;
        return true;
    }
    return false;
}

inline bool Sh2SdramBus::write16_fast(std::uint32_t address, std::uint16_t value) {
    const std::uint32_t a = fast_path_address(address);
    if (a - kSdramBase < kSdramSize - 1) {
        // The master's store of 4 may publish a ring record; projection results and writer PCs
        // have observers only while their hooks are installed.
        if (ring_publication_hook.function != nullptr || projection_result_function != nullptr) return false;
        if (value == 4 && current_processor == 0) return false;
        store_be16(sdram.data() + (a - kSdramBase), value);
        return true;
    }
    if (a - kFramebufferBase < kFramebufferStorageSize && raster_write_hook.function == nullptr) {
        const std::size_t offset = framebuffer_fast_offset(a, 2);
        if (offset == kNoFramebufferOffset) return false;
        store_framebuffer_word_fast(offset, a, value);
        return true;
    }
    return false;
}

inline bool Sh2SdramBus::write32_fast(std::uint32_t address, std::uint32_t value) {
    // A value that names code of the loaded block may be a call record's return address: the full
    // write looks at the writing instruction.
    if (inside_loaded_block(map_code_address(value), 2)) return false;
    const std::uint32_t a = fast_path_address(address);
    if (a - kSdramBase < kSdramSize - 3) {
        if (ring_publication_hook.function != nullptr) return false;
        store_be32(sdram.data() + (a - kSdramBase), value);
        return true;
    }
    if (a - kFramebufferBase < kFramebufferStorageSize && raster_write_hook.function == nullptr) {
        // Two word stores, high half first. Once the four bytes fit, the second word fits too, also
        // where its address wraps into the next bank image.
        if (framebuffer_fast_offset(a, 4) == kNoFramebufferOffset) return false;
        store_framebuffer_word_fast(framebuffer_fast_offset(a, 2), a, static_cast<std::uint16_t>(value >> 16));
        store_framebuffer_word_fast(framebuffer_fast_offset(a + 2, 2), a + 2, static_cast<std::uint16_t>(value));
        return true;
    }
    return false;
}

}  // namespace tolmo
