// The visual checkpoint file: 44 blocks in a fixed order, multi-byte values as the host (little-endian)
// holds them, guest memory images as the guest holds them.
//
// A load reads and checks the whole file into staging values first and changes the runtime only once
// all of it is good, so a refused file leaves the running machine exactly as it was. A save writes a
// temporary file beside the target and renames it over the target only when every byte is on disk, so
// a failed save never costs the checkpoint that was there before.
#include "scene/native_visual_checkpoint.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "base/rom_image.hpp"
#include "scene/native_retail_scene.hpp"

namespace tolmo {

namespace {

constexpr std::uint32_t k68kStateSize = 96;
constexpr std::uint32_t kSh2StateSize = 9136;
constexpr std::uint64_t kStateImageLimit = 398216;
constexpr std::uint64_t kSdramVectorLimit = 0x40000;
constexpr std::uint64_t kWriterMapLimit = 0x40000;
constexpr std::uint64_t kFramebufferVectorLimit = 0x40000;
constexpr std::uint32_t kIdentityLimit = 0x10000;
constexpr std::size_t kDriverRecordSize = 88;
constexpr std::size_t kPortRecordSize = 72;
constexpr std::size_t kSh2BusRecordSize = 120;
constexpr std::size_t kIdentityImageSize = 92;
constexpr std::size_t kDreqRegisterSize = 20;
constexpr std::size_t kOnchipBytes = Sh2SdramBus::kOnchipSize;

static_assert(sizeof(Native68kState) == k68kStateSize);
static_assert(sizeof(NativeSh2State) == kSh2StateSize);

constexpr const char* kWriteFailed = "visual checkpoint write failed";
constexpr const char* kArrayWriteFailed = "visual checkpoint array write failed";
constexpr const char* kVectorWriteFailed = "visual checkpoint vector write failed";
constexpr const char* kTruncated = "visual checkpoint is truncated";
constexpr const char* kArrayTruncated = "visual checkpoint array is truncated";
constexpr const char* kVectorTruncated = "visual checkpoint vector is truncated";
constexpr const char* kVectorSizeInvalid = "visual checkpoint vector size is invalid";

// ---- Field images at fixed offsets ----
// Values go in and out one field at a time, never as raw structure bytes: padding stays zero in the
// file and a flag byte read back becomes a proper bool.

template <class T>
void put(std::uint8_t* at, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        *at = value ? 1 : 0;
    } else if constexpr (std::is_array_v<T>) {
        using Element = std::remove_extent_t<T>;
        for (std::size_t i = 0; i < std::extent_v<T>; ++i) put(at + i * sizeof(Element), value[i]);
    } else {
        static_assert(std::is_integral_v<T>);
        std::memcpy(at, &value, sizeof value);
    }
}

template <class T>
void get(const std::uint8_t* at, T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        value = *at != 0;
    } else if constexpr (std::is_array_v<T>) {
        using Element = std::remove_extent_t<T>;
        for (std::size_t i = 0; i < std::extent_v<T>; ++i) get(at + i * sizeof(Element), value[i]);
    } else {
        static_assert(std::is_integral_v<T>);
        std::memcpy(&value, at, sizeof value);
    }
}

struct ImageWriter {
    std::uint8_t* image;
    template <class T>
    void operator()(std::size_t offset, const T& value) const {
        put(image + offset, value);
    }
};

struct ImageReader {
    const std::uint8_t* image;
    template <class T>
    void operator()(std::size_t offset, T& value) const {
        get(image + offset, value);
    }
};

// The 96-byte 68K register image: d0..d7, a0..a7, pc, usp, ssp, sr, stopped, a padding byte, then the
// instruction count and budget.
template <class State, class Field>
void native68k_fields(State& s, Field&& field) {
    field(0, s.d);
    field(32, s.a);
    field(64, s.pc);
    field(68, s.usp);
    field(72, s.ssp);
    field(76, s.sr);
    field(78, s.stopped);
    field(80, s.instruction_count);
    field(88, s.instruction_budget);
}

// The 9136-byte SH-2 image: the register block, then the drivers' working state at the offsets the
// structure declares. The last eight bytes, `unused_9128` and the four bytes of alignment after
// it, carry nothing and are not visited: they are written as zero and ignored when read.
template <class State, class Field>
void native_sh2_fields(State& s, Field&& field) {
#define TOLMO_SH2_FIELD(name) field(offsetof(NativeSh2State, name), s.name)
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
}

// The 92-byte builder-vertex identity image, padding zero.
template <class Identity, class Field>
void identity_fields(Identity& s, Field&& field) {
    field(offsetof(Native3dBuilderVertexIdentity, valid), s.valid);
    field(offsetof(Native3dBuilderVertexIdentity, source), s.source);
    field(offsetof(Native3dBuilderVertexIdentity, word0), s.word0);
    field(offsetof(Native3dBuilderVertexIdentity, word1), s.word1);
    field(offsetof(Native3dBuilderVertexIdentity, word2), s.word2);
    field(offsetof(Native3dBuilderVertexIdentity, vertex_pointer), s.vertex_pointer);
    field(offsetof(Native3dBuilderVertexIdentity, slot_valid), s.slot_valid);
    field(offsetof(Native3dBuilderVertexIdentity, vertex_count), s.vertex_count);
}

// ---- The three scalar records, as plain values ----

struct DriverRecord {
    std::uint64_t bridge_frame_counter = 0;
    std::uint8_t slave_request_pending = 0;
    std::uint64_t slave_request_count = 0;
    std::uint64_t slave_commands_executed = 0;
    std::uint64_t slave_service_count = 0;
    std::uint64_t slave_request_pcs = 0;
    std::uint16_t slave_request_comm2 = 0;
    std::uint32_t slave_service_master_pc = 0;
    std::uint16_t slave_service_comm2 = 0;
    std::uint8_t master_command_active = 0;
    std::uint8_t slave_render_bootstrapped = 0;
    std::uint8_t slave_render_active = 0;
    std::uint8_t slave_render_busy = 0;
    std::uint8_t cmd02_resume = 0;
    std::uint8_t cmd05_resume = 0;
    std::uint8_t cmd2a_resume = 0;
    std::uint8_t cmd2b_resume = 0;
    std::uint8_t cmd2d_resume = 0;
    std::uint8_t cmd25_wait = 0;
    std::uint8_t cmd20_phase = 0;
    std::uint8_t cmd2c_phase = 0;
    std::uint8_t cmd2f_phase = 0;
    std::uint8_t cmd22_phase = 0;
    std::uint8_t cmd27_phase = 0;
    std::uint32_t pending_vblank_resume_pc = 0;
    std::uint16_t saved_wait_command = 0;
};

template <class Record, class Field>
void driver_record_fields(Record& s, Field&& field) {
    field(0, s.bridge_frame_counter);
    field(8, s.slave_request_pending);
    field(16, s.slave_request_count);
    field(24, s.slave_commands_executed);
    field(32, s.slave_service_count);
    field(40, s.slave_request_pcs);
    field(48, s.slave_request_comm2);
    field(52, s.slave_service_master_pc);
    field(56, s.slave_service_comm2);
    field(58, s.master_command_active);
    field(59, s.slave_render_bootstrapped);
    field(60, s.slave_render_active);
    field(61, s.slave_render_busy);
    field(62, s.cmd02_resume);
    field(63, s.cmd05_resume);
    field(64, s.cmd2a_resume);
    field(65, s.cmd2b_resume);
    field(66, s.cmd2d_resume);
    field(67, s.cmd25_wait);
    field(68, s.cmd20_phase);
    field(69, s.cmd2c_phase);
    field(70, s.cmd2f_phase);
    field(71, s.cmd22_phase);
    field(72, s.cmd27_phase);
    field(76, s.pending_vblank_resume_pc);
    field(80, s.saved_wait_command);
}

// The runtime's members and the record's fields, in the record's order (both ways).
template <class Runtime, class Record>
void copy_driver_record(Runtime& from, Record& to) {
    to.bridge_frame_counter = from.bridge_frame_counter;
    to.slave_request_pending = from.slave_request_pending;
    to.slave_request_count = from.slave_request_count;
    to.slave_commands_executed = from.slave_commands_executed;
    to.slave_service_count = from.slave_service_count;
    to.slave_request_pcs = from.slave_request_pcs;
    to.slave_request_comm2 = from.slave_request_comm2;
    to.slave_service_master_pc = from.slave_service_master_pc;
    to.slave_service_comm2 = from.slave_service_comm2;
    to.master_command_active = from.master_command_active;
    to.slave_render_bootstrapped = from.slave_render_bootstrapped;
    to.slave_render_active = from.slave_render_active;
    to.slave_render_busy = from.slave_render_busy;
    to.cmd02_resume = from.cmd02_resume;
    to.cmd05_resume = from.cmd05_resume;
    to.cmd2a_resume = from.cmd2a_resume;
    to.cmd2b_resume = from.cmd2b_resume;
    to.cmd2d_resume = from.cmd2d_resume;
    to.cmd25_wait = from.cmd25_wait;
    to.cmd20_phase = from.cmd20_phase;
    to.cmd2c_phase = from.cmd2c_phase;
    to.cmd2f_phase = from.cmd2f_phase;
    to.cmd22_phase = from.cmd22_phase;
    to.cmd27_phase = from.cmd27_phase;
    to.pending_vblank_resume_pc = from.pending_vblank_resume_pc;
    to.saved_wait_command = from.saved_wait_command;
}

// The 68K-side bus scalars of block 25; the two DAC and PWM counters are signed in the file and held
// as their unsigned bit patterns by the bus.
struct PortRecord {
    bool unlimited_dynamic_visibility = false;
    bool byte_mask_armed = false;
    std::uint8_t psg_latch = 0;
    bool dac_playing = false;
    std::uint8_t dac_command = 0;
    std::uint8_t dac_rate = 0;
    std::uint16_t dac_bank = 0;
    std::uint16_t dac_address = 0;
    std::uint32_t dac_remaining = 0;
    std::uint8_t dac_level = 0;
    std::uint8_t dac_byte = 0;
    bool dac_low_nibble_pending = false;
    std::uint64_t dac_clock = 0;
    bool logo_pwm_active = false;
    bool logo_pwm_registers_written = false;
    std::uint32_t logo_pwm_delay = 0;
    std::uint32_t logo_pwm_source = 0;
    std::uint32_t logo_pwm_remaining = 0;
    std::uint64_t logo_pwm_clock = 0;
    std::uint32_t md_vdp_address = 0;
    std::uint16_t md_control_first = 0;
    std::uint8_t md_vdp_code = 0;
    bool md_control_pending = false;
    bool md_fill_pending = false;
};

template <class Record, class Field>
void port_record_fields(Record& s, Field&& field) {
    field(0, s.unlimited_dynamic_visibility);
    field(1, s.byte_mask_armed);
    field(2, s.psg_latch);
    field(3, s.dac_playing);
    field(4, s.dac_command);
    field(5, s.dac_rate);
    field(6, s.dac_bank);
    field(8, s.dac_address);
    field(12, s.dac_remaining);
    field(16, s.dac_level);
    field(17, s.dac_byte);
    field(18, s.dac_low_nibble_pending);
    field(24, s.dac_clock);
    field(32, s.logo_pwm_active);
    field(33, s.logo_pwm_registers_written);
    field(36, s.logo_pwm_delay);
    field(40, s.logo_pwm_source);
    field(44, s.logo_pwm_remaining);
    field(48, s.logo_pwm_clock);
    field(56, s.md_vdp_address);
    field(60, s.md_control_first);
    field(62, s.md_vdp_code);
    field(63, s.md_control_pending);
    field(64, s.md_fill_pending);
}

template <class From, class To>
void copy_port_record(From& from, To& to) {
    to.unlimited_dynamic_visibility = from.unlimited_dynamic_visibility;
    to.byte_mask_armed = from.byte_mask_armed;
    to.psg_latch = from.psg_latch;
    to.dac_playing = from.dac_playing;
    to.dac_command = from.dac_command;
    to.dac_rate = from.dac_rate;
    to.dac_bank = from.dac_bank;
    to.dac_address = from.dac_address;
    to.dac_remaining = from.dac_remaining;
    to.dac_level = from.dac_level;
    to.dac_byte = from.dac_byte;
    to.dac_low_nibble_pending = from.dac_low_nibble_pending;
    to.dac_clock = from.dac_clock;
    to.logo_pwm_active = from.logo_pwm_active;
    to.logo_pwm_registers_written = from.logo_pwm_registers_written;
    to.logo_pwm_delay = from.logo_pwm_delay;
    to.logo_pwm_source = from.logo_pwm_source;
    to.logo_pwm_remaining = from.logo_pwm_remaining;
    to.logo_pwm_clock = from.logo_pwm_clock;
    to.md_vdp_address = from.md_vdp_address;
    to.md_control_first = from.md_control_first;
    to.md_vdp_code = from.md_vdp_code;
    to.md_control_pending = from.md_control_pending;
    to.md_fill_pending = from.md_fill_pending;
}

// The SH-2 bus scalars of block 42.
struct Sh2BusRecord {
    Sh2SdramBus::CallRecord last_call_record;
    std::uint32_t call_record_count = 0;
    Sh2SdramBus::CallRecord first_call_record;
    std::uint32_t first_call_record_flag = 0;
    Sh2SdramBus::CallRecord first_call_record_copy;
    std::uint8_t first_call_record_copy_flag = 0;
    std::uint64_t onchip_byte_write_count = 0;
    std::uint32_t last_onchip_byte_write = 0;
    std::uint32_t sar0 = 0;
    std::uint32_t dar0 = 0;
    std::uint32_t tcr0 = 0;
    std::uint32_t chcr0 = 0;
    std::uint32_t dmaor = 0;
    std::uint8_t capture_writer_context = 0;
    std::uint32_t raster_kind_override = 0;
    std::uint8_t raster_bank_override = 0;
    std::uint32_t last_builder_record_address = 0;
    std::uint32_t last_builder_return_address = 0;
    bool unlimited_dynamic_visibility = false;
};

template <class Call, class Field>
void call_record_fields(std::size_t base, Call& s, Field&& field) {
    field(base, s.stack_address);
    field(base + 4, s.return_address);
    field(base + 8, s.writer_pc);
    field(base + 12, s.processor);
}

template <class Record, class Field>
void sh2_bus_record_fields(Record& s, Field&& field) {
    field(0, s.last_call_record.stack_address);
    field(4, s.last_call_record.return_address);
    field(8, s.last_call_record.writer_pc);
    field(12, s.call_record_count);
    field(16, s.last_call_record.processor);
    call_record_fields(20, s.first_call_record, field);
    field(36, s.first_call_record_flag);
    call_record_fields(40, s.first_call_record_copy, field);
    field(56, s.first_call_record_copy_flag);
    field(64, s.onchip_byte_write_count);
    field(72, s.last_onchip_byte_write);
    field(76, s.sar0);
    field(80, s.dar0);
    field(84, s.tcr0);
    field(88, s.chcr0);
    field(92, s.dmaor);
    field(96, s.capture_writer_context);
    field(100, s.raster_kind_override);
    field(104, s.raster_bank_override);
    field(108, s.last_builder_record_address);
    field(112, s.last_builder_return_address);
    field(116, s.unlimited_dynamic_visibility);
}

template <class From, class To>
void copy_sh2_bus_record(From& from, To& to) {
    to.last_call_record = from.last_call_record;
    to.call_record_count = from.call_record_count;
    to.first_call_record = from.first_call_record;
    to.first_call_record_flag = from.first_call_record_flag;
    to.first_call_record_copy = from.first_call_record_copy;
    to.first_call_record_copy_flag = static_cast<std::uint8_t>(from.first_call_record_copy_flag);
    to.onchip_byte_write_count = from.onchip_byte_write_count;
    to.last_onchip_byte_write = from.last_onchip_byte_write;
    to.sar0 = from.sar0;
    to.dar0 = from.dar0;
    to.tcr0 = from.tcr0;
    to.chcr0 = from.chcr0;
    to.dmaor = from.dmaor;
    to.capture_writer_context = from.capture_writer_context;
    to.raster_kind_override = from.raster_kind_override;
    to.raster_bank_override = from.raster_bank_override;
    to.last_builder_record_address = from.last_builder_record_address;
    to.last_builder_return_address = from.last_builder_return_address;
    to.unlimited_dynamic_visibility = from.unlimited_dynamic_visibility;
}

template <std::size_t N, class Fields>
std::array<std::uint8_t, N> image_of(Fields&& fields) {
    std::array<std::uint8_t, N> image{};
    fields(ImageWriter{image.data()});
    return image;
}

// ---- Stream helpers ----

class CheckpointOut {
public:
    explicit CheckpointOut(std::ostream& out) : out_(out) {}

    void bytes(const void* data, std::size_t size, const char* message) {
        out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out_) throw std::runtime_error(message);
    }
    template <class T>
    void value(const T& v, const char* message = kWriteFailed) {
        std::uint8_t image[sizeof(T)];
        put(image, v);
        bytes(image, sizeof image, message);
    }
    // An array of host-order values, one after the other.
    template <class T>
    void values(const T* data, std::size_t count, const char* message) {
        std::vector<std::uint8_t> image(count * sizeof(T));
        for (std::size_t i = 0; i < count; ++i) put(image.data() + i * sizeof(T), data[i]);
        bytes(image.data(), image.size(), message);
    }

private:
    std::ostream& out_;
};

class CheckpointIn {
public:
    explicit CheckpointIn(std::istream& in) : in_(in) {}

    void bytes(void* data, std::size_t size, const char* message) {
        in_.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
        if (static_cast<std::size_t>(in_.gcount()) != size) throw std::runtime_error(message);
    }
    template <class T>
    T value(const char* message = kTruncated) {
        std::uint8_t image[sizeof(T)];
        bytes(image, sizeof image, message);
        T v{};
        get(image, v);
        return v;
    }
    template <class T>
    void values(T* data, std::size_t count, const char* message) {
        std::vector<std::uint8_t> image(count * sizeof(T));
        bytes(image.data(), image.size(), message);
        for (std::size_t i = 0; i < count; ++i) get(image.data() + i * sizeof(T), data[i]);
    }
    bool at_end() { return in_.peek() == std::char_traits<char>::eof(); }

private:
    std::istream& in_;
};

// A vector read from the file, grown to the size the bus indexes by its fixed windows (new bytes 0):
// the file may hold a shorter one, and the bus never checks an address against the vector's size.
template <class T>
void grow_to(std::vector<T>& v, std::size_t size) {
    if (v.size() < size) v.resize(size, T{});
}

// Everything a load takes from the file, read and checked before the runtime changes.
struct Staged {
    RuntimeState state;
    Native68kState m68k;
    NativeSh2State master;
    NativeSh2State slave;
    std::uint32_t scheduler_handler = 0;
    std::uint16_t scheduler_command = 0;
    DriverRecord driver;
    CommLink comm;
    std::array<std::uint8_t, kDreqRegisterSize> dreq_registers{};
    std::vector<std::uint16_t> dreq_fifo;
    // VdpPortBus
    std::array<std::uint8_t, 256> port_mars_registers{};
    std::vector<std::uint8_t> z80_area;
    std::vector<std::uint8_t> io_area;
    std::array<std::uint16_t, 2> pad_buttons{};
    std::array<bool, 2> pad_six_button{};
    std::array<std::uint8_t, 2> pad_phase{};
    std::array<std::uint8_t, 2> pad_th{};
    std::array<bool, 2> pad_th_seen{};
    PortRecord port;
    // Sh2SdramBus
    std::vector<std::uint8_t> cfg_sdram;
    std::vector<std::uint8_t> sdram;
    std::vector<std::uint32_t> sdram_writer_pcs;
    std::vector<std::uint8_t> onchip;
    std::array<std::uint8_t, 2> raster_overlay{};
    std::array<std::uint8_t, 2> engine_active{};
    std::array<std::uint16_t, 2> copy_run_length{};
    std::array<std::uint16_t, 2> longest_copy_run{};
    std::array<std::uint32_t, 2> next_copy_address{};
    std::array<std::uint8_t, 2> copy_tracking{};
    std::uint8_t current_processor = 0;
    std::vector<std::uint8_t> sh2_mars_registers;
    std::array<std::uint16_t, 256> own_palette{};
    std::array<std::array<std::uint32_t, 2>, 6> divider{};
    std::vector<std::uint8_t> own_framebuffer;
    Sh2BusRecord sh2;
    std::unordered_map<std::uint32_t, Native3dBuilderVertexIdentity> identities;
};

}  // namespace

// ---- Vector blocks ----

void checkpoint_write_vector(std::ostream& out, const std::vector<std::uint8_t>& bytes) {
    CheckpointOut writer(out);
    writer.value(static_cast<std::uint64_t>(bytes.size()), kWriteFailed);
    writer.bytes(bytes.data(), bytes.size(), kVectorWriteFailed);
}

std::vector<std::uint8_t> checkpoint_read_vector(std::istream& in, std::uint64_t max_count) {
    CheckpointIn reader(in);
    const auto count = reader.value<std::uint64_t>(kTruncated);
    if (count > max_count) throw std::runtime_error(kVectorSizeInvalid);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    reader.bytes(bytes.data(), bytes.size(), kVectorTruncated);
    return bytes;
}

// ---- Save ----

void NativeRetailSceneRuntime::save_diagnostic_visual_checkpoint(const std::string& path,
                                                                 std::uint32_t frame_tag) const {
    const std::string temporary = path + ".tmp";
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot create visual checkpoint: " + path);

    try {
        CheckpointOut out(file);
        // Blocks 1 to 5; the magic and the version are checked together.
        file.write(kVisualCheckpointMagic, sizeof kVisualCheckpointMagic);
        out.value(kVisualCheckpointVersion);
        out.value(frame_tag);
        out.value(k68kStateSize);
        out.value(kSh2StateSize);

        // Block 6: the run-time state image, header and digests included.
        checkpoint_write_vector(file, state.serialize());

        // Blocks 7 to 9.
        out.bytes(image_of<k68kStateSize>([&](auto field) { native68k_fields(m68k, field); }).data(), k68kStateSize,
                  kWriteFailed);
        for (const NativeSh2State* cpu : {&master, &slave}) {
            const auto image = image_of<kSh2StateSize>([&](auto field) { native_sh2_fields(*cpu, field); });
            out.bytes(image.data(), image.size(), kWriteFailed);
        }

        // Blocks 10 and 11: the main loop's scheduler.
        out.value(main_loop.scheduler().handler);
        out.value(main_loop.scheduler().command);

        // Block 12: the command-driver record.
        DriverRecord driver;
        copy_driver_record(*this, driver);
        out.bytes(image_of<kDriverRecordSize>([&](auto field) { driver_record_fields(driver, field); }).data(),
                  kDriverRecordSize, kWriteFailed);

        // Blocks 13 to 16: the COMM and DREQ links.
        out.values(comm.words, 8, kWriteFailed);
        out.value(comm.write_count);
        out.bytes(dreq.registers.data(), dreq.registers.size(), kArrayWriteFailed);
        out.value(static_cast<std::uint32_t>(dreq.fifo.size()));
        for (const std::uint16_t word : dreq.fifo) out.value(word);

        // Blocks 17 to 25: the 68K-side bus.
        out.bytes(bus.mars_registers.data(), bus.mars_registers.size(), kArrayWriteFailed);
        out.bytes(bus.z80_area.data(), bus.z80_area.size(), kArrayWriteFailed);
        out.bytes(bus.io_area.data(), bus.io_area.size(), kArrayWriteFailed);
        out.values(bus.pad_buttons.data(), 2, kArrayWriteFailed);
        out.values(bus.pad_six_button.data(), 2, kArrayWriteFailed);
        out.values(bus.pad_phase.data(), 2, kArrayWriteFailed);
        out.values(bus.pad_th.data(), 2, kArrayWriteFailed);
        out.values(bus.pad_th_seen.data(), 2, kArrayWriteFailed);
        PortRecord port;
        copy_port_record(bus, port);
        out.bytes(image_of<kPortRecordSize>([&](auto field) { port_record_fields(port, field); }).data(),
                  kPortRecordSize, kWriteFailed);

        // Blocks 26 to 42: the SH-2 bus.
        checkpoint_write_vector(file, sh2_bus.cfg_sdram);
        checkpoint_write_vector(file, sh2_bus.sdram);
        out.value(static_cast<std::uint64_t>(sh2_bus.sdram_writer_pcs.size()));
        out.values(sh2_bus.sdram_writer_pcs.data(), sh2_bus.sdram_writer_pcs.size(), kVectorWriteFailed);
        out.bytes(sh2_bus.onchip, sizeof sh2_bus.onchip, kWriteFailed);
        std::uint8_t flags[2];
        std::uint16_t halfwords[2];
        std::uint32_t longs[2];
        for (int i = 0; i < 2; ++i) flags[i] = sh2_bus.onchip_engine[i].raster_overlay;
        out.values(flags, 2, kArrayWriteFailed);
        for (int i = 0; i < 2; ++i) flags[i] = sh2_bus.onchip_engine[i].engine_active;
        out.values(flags, 2, kArrayWriteFailed);
        for (int i = 0; i < 2; ++i) halfwords[i] = sh2_bus.onchip_engine[i].copy_run_length;
        out.values(halfwords, 2, kArrayWriteFailed);
        for (int i = 0; i < 2; ++i) halfwords[i] = sh2_bus.onchip_engine[i].longest_copy_run;
        out.values(halfwords, 2, kArrayWriteFailed);
        for (int i = 0; i < 2; ++i) longs[i] = sh2_bus.onchip_engine[i].next_copy_address;
        out.values(longs, 2, kArrayWriteFailed);
        for (int i = 0; i < 2; ++i) flags[i] = sh2_bus.onchip_engine[i].copy_tracking;
        out.values(flags, 2, kArrayWriteFailed);
        out.value(sh2_bus.current_processor);
        out.bytes(sh2_bus.mars_registers, sizeof sh2_bus.mars_registers, kArrayWriteFailed);
        out.values(sh2_bus.own_palette, 256, kArrayWriteFailed);
        for (const std::uint32_t* reg :
             {sh2_bus.dvsr, sh2_bus.dvdnt, sh2_bus.dvcr, sh2_bus.vcrdiv, sh2_bus.dvdnth, sh2_bus.dvdntl})
            out.values(reg, 2, kArrayWriteFailed);
        checkpoint_write_vector(file, sh2_bus.own_framebuffer);
        Sh2BusRecord record;
        copy_sh2_bus_record(sh2_bus, record);
        out.bytes(image_of<kSh2BusRecordSize>([&](auto field) { sh2_bus_record_fields(record, field); }).data(),
                  kSh2BusRecordSize, kWriteFailed);

        // Blocks 43 and 44: the builder-vertex identities in ascending key order.
        std::vector<std::uint32_t> keys;
        keys.reserve(sh2_bus.builder_identities.size());
        for (const auto& entry : sh2_bus.builder_identities) keys.push_back(entry.first);
        std::sort(keys.begin(), keys.end());
        out.value(static_cast<std::uint32_t>(keys.size()));
        for (const std::uint32_t key : keys) {
            std::array<std::uint8_t, 4 + kIdentityImageSize> entry{};
            put(entry.data(), key);
            identity_fields(sh2_bus.builder_identities.at(key), ImageWriter{entry.data() + 4});
            out.bytes(entry.data(), entry.size(), kWriteFailed);
        }

        // Everything must reach the disk before the new file may replace the old one.
        file.flush();
        if (!file) throw std::runtime_error(kWriteFailed);
        file.close();
        if (!file) throw std::runtime_error(kWriteFailed);
        if (std::rename(temporary.c_str(), path.c_str()) != 0)
            throw std::runtime_error("cannot create visual checkpoint: " + path);
    } catch (...) {
        if (file.is_open()) file.close();
        std::remove(temporary.c_str());
        throw;
    }
}

// ---- Load ----

std::uint32_t NativeRetailSceneRuntime::load_diagnostic_visual_checkpoint(const std::string& path) {
    // A folder opens for reading here but holds no bytes to read; it cannot be a checkpoint file.
    std::error_code kind_error;
    const bool folder = std::filesystem::is_directory(path, kind_error);
    std::ifstream file;
    if (!folder) file.open(path, std::ios::binary);
    if (folder || !file) throw std::runtime_error("cannot open visual checkpoint: " + path);
    CheckpointIn in(file);
    auto staged = std::make_unique<Staged>();
    Staged& s = *staged;

    // Blocks 1 to 5.
    char magic[sizeof kVisualCheckpointMagic] = {};
    file.read(magic, sizeof magic);
    if (file.gcount() != static_cast<std::streamsize>(sizeof magic) ||
        std::memcmp(magic, kVisualCheckpointMagic, sizeof magic) != 0)
        throw std::runtime_error("visual checkpoint magic mismatch");
    if (in.value<std::uint32_t>() != kVisualCheckpointVersion)
        throw std::runtime_error("unsupported visual checkpoint version");
    const auto frame_tag = in.value<std::uint32_t>();
    const auto m68k_size = in.value<std::uint32_t>();
    const auto sh2_size = in.value<std::uint32_t>();
    if (m68k_size != k68kStateSize || sh2_size != kSh2StateSize)
        throw std::runtime_error("visual checkpoint CPU ABI mismatch");

    // Block 6, then the cartridge identity: a checkpoint of another image is refused here.
    s.state = RuntimeState::deserialize(checkpoint_read_vector(file, kStateImageLimit));
    rom_image->require_source_rom(s.state.source_rom_sha256_hex());

    // Blocks 7 to 9.
    {
        std::array<std::uint8_t, k68kStateSize> image{};
        in.bytes(image.data(), image.size(), kTruncated);
        native68k_fields(s.m68k, ImageReader{image.data()});
    }
    for (NativeSh2State* cpu : {&s.master, &s.slave}) {
        std::vector<std::uint8_t> image(kSh2StateSize);
        in.bytes(image.data(), image.size(), kTruncated);
        native_sh2_fields(*cpu, ImageReader{image.data()});
    }

    // Blocks 10 and 11, checked as the scheduler's patch checks them.
    s.scheduler_handler = in.value<std::uint32_t>();
    s.scheduler_command = in.value<std::uint16_t>();
    Scheduler68k{}.patch(s.scheduler_handler, s.scheduler_command);

    // Block 12.
    {
        std::array<std::uint8_t, kDriverRecordSize> image{};
        in.bytes(image.data(), image.size(), kTruncated);
        driver_record_fields(s.driver, ImageReader{image.data()});
    }

    // Blocks 13 to 16.
    in.values(s.comm.words, 8, kTruncated);
    s.comm.write_count = in.value<std::uint64_t>();
    in.bytes(s.dreq_registers.data(), s.dreq_registers.size(), kArrayTruncated);
    const auto fifo_count = in.value<std::uint32_t>();
    if (fifo_count > MarsDreqLink::fifo_capacity) throw std::runtime_error("visual checkpoint DREQ FIFO is invalid");
    s.dreq_fifo.resize(fifo_count);
    in.values(s.dreq_fifo.data(), fifo_count, kTruncated);

    // Blocks 17 to 25.
    in.bytes(s.port_mars_registers.data(), s.port_mars_registers.size(), kArrayTruncated);
    s.z80_area.resize(std::tuple_size_v<decltype(bus.z80_area)>);
    in.bytes(s.z80_area.data(), s.z80_area.size(), kArrayTruncated);
    s.io_area.resize(std::tuple_size_v<decltype(bus.io_area)>);
    in.bytes(s.io_area.data(), s.io_area.size(), kArrayTruncated);
    in.values(s.pad_buttons.data(), 2, kArrayTruncated);
    in.values(s.pad_six_button.data(), 2, kArrayTruncated);
    in.values(s.pad_phase.data(), 2, kArrayTruncated);
    in.values(s.pad_th.data(), 2, kArrayTruncated);
    in.values(s.pad_th_seen.data(), 2, kArrayTruncated);
    {
        std::array<std::uint8_t, kPortRecordSize> image{};
        in.bytes(image.data(), image.size(), kTruncated);
        port_record_fields(s.port, ImageReader{image.data()});
    }

    // Blocks 26 to 29.
    s.cfg_sdram = checkpoint_read_vector(file, kSdramVectorLimit);
    s.sdram = checkpoint_read_vector(file, kSdramVectorLimit);
    const auto writers = in.value<std::uint64_t>(kTruncated);
    if (writers > kWriterMapLimit) throw std::runtime_error(kVectorSizeInvalid);
    s.sdram_writer_pcs.resize(static_cast<std::size_t>(writers));
    in.values(s.sdram_writer_pcs.data(), s.sdram_writer_pcs.size(), kVectorTruncated);

    // Blocks 30 to 42.
    s.onchip.resize(2 * kOnchipBytes);
    in.bytes(s.onchip.data(), s.onchip.size(), kTruncated);
    in.values(s.raster_overlay.data(), 2, kArrayTruncated);
    in.values(s.engine_active.data(), 2, kArrayTruncated);
    in.values(s.copy_run_length.data(), 2, kArrayTruncated);
    in.values(s.longest_copy_run.data(), 2, kArrayTruncated);
    in.values(s.next_copy_address.data(), 2, kArrayTruncated);
    in.values(s.copy_tracking.data(), 2, kArrayTruncated);
    // The bus indexes its per-CPU tables with this byte: anything but 0 is the slave.
    s.current_processor = in.value<std::uint8_t>() != 0 ? 1 : 0;
    s.sh2_mars_registers.resize(Sh2SdramBus::kMarsRegisterSize);
    in.bytes(s.sh2_mars_registers.data(), s.sh2_mars_registers.size(), kArrayTruncated);
    in.values(s.own_palette.data(), 256, kArrayTruncated);
    for (auto& reg : s.divider) in.values(reg.data(), 2, kArrayTruncated);
    s.own_framebuffer = checkpoint_read_vector(file, kFramebufferVectorLimit);
    {
        std::array<std::uint8_t, kSh2BusRecordSize> image{};
        in.bytes(image.data(), image.size(), kTruncated);
        sh2_bus_record_fields(s.sh2, ImageReader{image.data()});
    }

    // Blocks 43 and 44; of two entries with one key the first stays.
    const auto identities = in.value<std::uint32_t>();
    if (identities > kIdentityLimit) throw std::runtime_error("visual checkpoint provenance count is invalid");
    for (std::uint32_t i = 0; i < identities; ++i) {
        std::array<std::uint8_t, 4 + kIdentityImageSize> entry{};
        in.bytes(entry.data(), entry.size(), kTruncated);
        std::uint32_t key = 0;
        get(entry.data(), key);
        Native3dBuilderVertexIdentity identity;
        identity_fields(identity, ImageReader{entry.data() + 4});
        s.identities.emplace(key, identity);
    }

    if (!in.at_end()) throw std::runtime_error("visual checkpoint has unexpected trailing data");
    file.close();

    // The bus windows keep their full sizes whatever the file held.
    grow_to(s.cfg_sdram, Sh2SdramBus::kCfgSdramSize);
    grow_to(s.sdram, Sh2SdramBus::kSdramSize);
    grow_to(s.sdram_writer_pcs, Sh2SdramBus::kSdramSize);
    grow_to(s.own_framebuffer, Sh2SdramBus::kFramebufferStorageSize);

    // ---- Everything is good: the machine takes the checkpoint's state. Nothing below can fail. ----
    // The video state has changed, so its revision moves on from the old one rather than starting over.
    s.state.video_revision = state.video_revision + 1;
    state = std::move(s.state);
    m68k = s.m68k;
    master = s.master;
    slave = s.slave;
    main_loop.patch(s.scheduler_handler, s.scheduler_command);
    copy_driver_record(s.driver, *this);
    comm = s.comm;
    std::copy(s.dreq_registers.begin(), s.dreq_registers.end(), dreq.registers.begin());
    dreq.fifo.assign(s.dreq_fifo.begin(), s.dreq_fifo.end());

    bus.mars_registers = s.port_mars_registers;
    std::copy(s.z80_area.begin(), s.z80_area.end(), bus.z80_area.begin());
    std::copy(s.io_area.begin(), s.io_area.end(), bus.io_area.begin());
    bus.pad_buttons = s.pad_buttons;
    bus.pad_six_button = s.pad_six_button;
    bus.pad_phase = s.pad_phase;
    bus.pad_th = s.pad_th;
    bus.pad_th_seen = s.pad_th_seen;
    copy_port_record(s.port, bus);

    sh2_bus.cfg_sdram = std::move(s.cfg_sdram);
    sh2_bus.sdram = std::move(s.sdram);
    sh2_bus.sdram_writer_pcs = std::move(s.sdram_writer_pcs);
    std::memcpy(sh2_bus.onchip, s.onchip.data(), sizeof sh2_bus.onchip);
    // What was resolved from the old on-chip images no longer holds.
    std::memset(sh2_bus.onchip_loader_source_valid, 0, sizeof sh2_bus.onchip_loader_source_valid);
    for (auto& cpu : sh2_bus.onchip_routine_cache)
        for (auto& slot : cpu) slot = Sh2SdramBus::OnchipRoutineSlot{};
    for (int i = 0; i < 2; ++i) {
        Sh2SdramBus::OnchipEngineState& engine = sh2_bus.onchip_engine[i];
        engine.raster_overlay = s.raster_overlay[i];
        engine.engine_active = s.engine_active[i];
        engine.resident_source_pc = 0;
        engine.copy_run_length = s.copy_run_length[i];
        engine.longest_copy_run = s.longest_copy_run[i];
        engine.next_copy_address = s.next_copy_address[i];
        engine.copy_tracking = s.copy_tracking[i];
    }
    sh2_bus.current_processor = s.current_processor;
    std::memcpy(sh2_bus.mars_registers, s.sh2_mars_registers.data(), sizeof sh2_bus.mars_registers);
    std::copy(s.own_palette.begin(), s.own_palette.end(), sh2_bus.own_palette);
    std::uint32_t* divider[] = {sh2_bus.dvsr,   sh2_bus.dvdnt,  sh2_bus.dvcr,
                                sh2_bus.vcrdiv, sh2_bus.dvdnth, sh2_bus.dvdntl};
    for (std::size_t r = 0; r < 6; ++r) std::copy(s.divider[r].begin(), s.divider[r].end(), divider[r]);
    sh2_bus.own_framebuffer = std::move(s.own_framebuffer);
    copy_sh2_bus_record(s.sh2, sh2_bus);
    sh2_bus.builder_identities = std::move(s.identities);

    // The wiring of construction again: the restored state owns new storage.
    dreq.sink_context = &sh2_bus;
    dreq.sink = &Sh2SdramBus::dreq_fifo_sink;
    share_video_storage_with_sh2_bus();
    sh2_bus.comm = &comm;
    sh2_bus.dreq = &dreq;
    bus.dreq = &dreq;
    bus.comm = &comm;

    bridge.begin_frame(bridge_frame_counter);

    // The presentation starts over as after construction, the compositor's caches of the old machine's
    // pictures included.
    oracle_frame = Native3dGpuFrame{};
    oracle_frame.fnv1a64 = Native3dRenderBridge::kFnvOffsetBasis;
    ownership.ownership_frame = Native3dGpuFrame{};
    ownership.ownership_frame.fnv1a64 = Native3dRenderBridge::kFnvOffsetBasis;
    ownership.retained_scene = Native3dSceneFrame{};
    ownership.retained_palette = {};
    ownership.retained_palette_valid = false;
    ownership.native_scene_retained = false;
    ownership.semantic_owner_map.clear();
    for (Native3dRasterMaps& maps : ownership.raster_maps) maps.release();
    compositor_cache = RetailFrameCompositorCache{};
    for (auto* map : {&retail_rgb, &owner_mask, &md_background, &foreground_veto, &underlay_image, &semantic_layer,
                      &semantic_priority})
        map->clear();
    for (auto* map : {&foreground_source_identity, &underlay_identity, &provenance_writer_pc,
                      &provenance_writer_context, &semantic_publication})
        map->clear();
    // Only the flags: the renderer may still be preparing a layer from the front slot's scene.
    deferred_front.valid = false;
    deferred_back.valid = false;
    world_visibility_stats = WorldVisibilityStats{};
    last_presented_scene = ~std::uint64_t{0};
    ++ownership.scene_generation;
    ++ownership.scene_build_generation;
    ++ownership.raster_activity_generation;
    last_auto_fill_count = sh2_bus.auto_fill_count;
    ownership.retained_scene_handler = 0;
    ownership.presentation_handler = state.read_work32(rom_data.scene_handler_slot);
    return frame_tag;
}

}  // namespace tolmo
