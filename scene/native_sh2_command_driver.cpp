// The SH-2 command drivers of the scene runtime. Nothing runs free: a master command posted in COMM0
// runs synchronously inside the 68K's COMM read, stops just before it would wait for the 68K or the
// DMA and resumes on a later read; a slave command posted in COMM2 is latched and run at the next
// point where the game's code would let the slave see it; the slave's render loop is advanced once
// per frame and whenever SH-2 code waits for it.

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/sh2_run_loop.hpp"
#include "base/byte_order.hpp"
#include "base/hex_text.hpp"
#include "base/rom_image.hpp"
#include "base/stage_timer.hpp"
#include "scene/native_retail_scene.hpp"
#include "scene/native_sh2_onchip.hpp"
#include "scene/native_sh2_waits.hpp"

namespace tolmo {

namespace {

using local_aot::Sh2Boundary;
using local_aot::Sh2Image;
using local_aot::Sh2RunResult;
using nativegen_sh2::image0_form;
using nativegen_sh2::NativeSh2Comm6Yield;
using nativegen_sh2::NativeSh2DmaYield;
using nativegen_sh2::NativeSh2DreqYield;

constexpr std::uint32_t kSdramBase = 0x06000000u;
constexpr std::uint32_t kSdramLast = 0x063FFFFFu;
// Return-instruction word that ends each handler scan below; the scans treat the first such word
// after the entry as the handler's end.
constexpr std::uint32_t kRts = 0x000B;
// Command bytes 0x00-0x3F with no handler the driver knows how to run (bit n: command n).
constexpr std::uint64_t kUnsupportedCommands = 0xFFFF4318FFFFFF93ull;
// How far past its entry a handler is searched for its waits and its return.
constexpr std::uint32_t kScanWindow = 512;

// Chooses the image in which run_sh2_until runs on-chip code. Bit 0 of current_processor picks the
// master's or the slave's engine entry. A non-zero raster_overlay there selects the overlay image,
// otherwise the transform program.
Sh2Image onchip_image(const Sh2SdramBus& bus) {
    return bus.onchip_engine[bus.current_processor & 1u].raster_overlay != 0 ? Sh2Image::raster_overlay
                                                                             : Sh2Image::transform_program;
}

// Serves one call out of image 0 (the run stopped with result 2): the callee runs on-chip, through a
// built-in entry or as the resident engine, and the state comes back at the return address.
// Returns the PC to go on from.
std::uint32_t serve_onchip_call(NativeSh2State& state, Sh2SdramBus& bus) {
    // Both are read before state.pc is overwritten. `p` is where the run left image 0, and `ra` is
    // the return address that every path below must come back to.
    const std::uint32_t p = state.pc;
    const std::uint32_t ra = state.pr;
    // Inside SDRAM the call may target a routine copied from the ROM. Kind 2 is served natively as
    // the vertex loader, and kind 1 runs in the on-chip image until it reaches `ra`. Any other
    // kind falls through to the image-0 path.
    if (p >= kSdramBase && p <= kSdramLast) {
        const Sh2SdramBus::OnchipRoutineForSource routine = bus.onchip_routine_for_source(p - 0x05FE0000u);
        if (routine.kind == 2) {
            nativegen_sh2::native_sh2_cmd02_vertex_loader_observed(state, bus, routine.rom_source,
                                                                   routine.onchip_offset);
            return ra;
        }
        if (routine.kind == 1) {
            const Sh2RunResult result = local_aot::run_sh2_until(state, bus, routine.onchip_offset, ra,
                                                                 Sh2Boundary::none, 0, onchip_image(bus));
            // With no boundary the run can only stop normally at `ra`; any other result means the
            // routine ran somewhere unexpected, so the call fails.
            if (result != Sh2RunResult::until_reached)
                throw std::runtime_error("local SH2 overlay subroutine stopped unexpectedly");
            return ra;
        }
    }
    const std::uint32_t target = image0_form(p);
    // From here the state's PC is the return address, and the check at the end requires every path
    // that serves the callee to leave it there.
    state.pc = ra;

    if (target == 0) {
        nativegen_sh2::native_sh2_onchip_00(state, bus, 0);
    } else {
        const Sh2SdramBus::CallProvenance provenance = bus.initial_load_call_provenance(ra);
        // The call must have gone through a register numbered 0 to 15 that still holds a value
        // whose image-0 form equals the target. Otherwise the call cannot be matched to its origin
        // and is refused.
        if (provenance.call_register >= 16 || image0_form(state.r[provenance.call_register]) != target)
            throw std::runtime_error("unsupported local SH2 on-chip call provenance");
        // An active resident engine serves the entry natively. Otherwise the callee's code runs in
        // the on-chip image until it returns to `ra`.
        if (bus.onchip_resident_engine_active()) {
            bus.execute_onchip_resident_entry(state, target);
        } else {
            const Sh2RunResult result =
                local_aot::run_sh2_until(state, bus, target, ra, Sh2Boundary::none, 0, onchip_image(bus));
            if (result != Sh2RunResult::until_reached)
                throw std::runtime_error("local SH2 on-chip call stopped unexpectedly");
        }
    }
    if (state.pc != ra) throw std::runtime_error("local SH2 on-chip hook returned at unexpected PC");
    return ra;
}

// Runs image-0 code from `pc` until the PC equals `until` (result 0) or, with a boundary, until a
// block ends at it (result 1), serving every call into on-chip code on the way.
Sh2RunResult run_local_sh2_rom_until(NativeSh2State& state, Sh2SdramBus& bus, std::uint32_t pc, std::uint32_t until,
                                     Sh2Boundary boundary, std::uint32_t boundary_pc) {
    // Each time the run leaves image 0, the on-chip call is served and the run resumes at its
    // return address with the same stop and boundary. So nested calls out of the ROM image are
    // transparent to the caller.
    for (;;) {
        const Sh2RunResult result =
            local_aot::run_sh2_until(state, bus, pc, until, boundary, boundary_pc, Sh2Image::rom_sdram);
        // Without a boundary every normal stop is reported as until_reached. With a boundary the
        // run's own result, stop or boundary, passes through, so the caller can tell them apart.
        if (result != Sh2RunResult::left_image)
            return boundary == Sh2Boundary::none ? Sh2RunResult::until_reached : result;
        pc = serve_onchip_call(state, bus);
    }
}

Sh2RunResult run_local_sh2_rom_until(NativeSh2State& state, Sh2SdramBus& bus, std::uint32_t pc, std::uint32_t until) {
    return run_local_sh2_rom_until(state, bus, pc, until, Sh2Boundary::none, 0);
}

// The stop is PR as it is on entry, which is the subroutine's return address. PR is read once, so
// calls inside the subroutine that change PR do not move the stop.
void run_local_sh2_rom_subroutine(NativeSh2State& state, Sh2SdramBus& bus, std::uint32_t pc) {
    run_local_sh2_rom_until(state, bus, pc, state.pr);
}

// Never returns normally: after running to `stop` it always throws the DREQ yield.
// execute_sh2_command catches it and sets the command's resume flag, and a later service continues
// from `stop`.
[[noreturn]] void run_local_sh2_until_dreq_yield(NativeSh2State& state, Sh2SdramBus& bus, std::uint32_t pc,
                                                 std::uint32_t stop) {
    run_local_sh2_rom_until(state, bus, pc, stop);
    throw NativeSh2DreqYield();
}

// Same as the DREQ variant, but the DMA yield it throws makes execute_sh2_command set the 2A, 2B
// or 2D resume flag.
[[noreturn]] void run_local_sh2_until_dma_yield(NativeSh2State& state, Sh2SdramBus& bus, std::uint32_t pc,
                                                std::uint32_t stop) {
    run_local_sh2_rom_until(state, bus, pc, stop);
    throw NativeSh2DmaYield();
}

// ---- Command-flow scans over the handler's code in the cartridge ----

struct CartridgeCode {
    // The whole cartridge; every offset these scans use is a ROM offset, the same form as the
    // handler addresses from the dispatch table.
    const std::uint8_t* bytes;
    std::uint64_t size;

    std::uint16_t word(std::uint64_t at) const {
        // Reads are big-endian and bounds-checked, so a scan that runs off the end of the ROM
        // throws instead of reading past the buffer.
        if (at + 2 > size) throw std::runtime_error("SH2 command-flow read exceeds ROM");
        return load_be16(bytes + at);
    }
    std::uint32_t long_at(std::uint64_t at) const {
        if (at + 4 > size) throw std::runtime_error("SH2 command-flow read exceeds ROM");
        return load_be32(bytes + at);
    }
};

std::int64_t bt_target(std::uint64_t at, std::uint16_t word) {
    // The branch's low byte is a signed word displacement counted from at + 4. Example: at =
    // 0x104, low byte 0xFC (-4) gives 0x104 + 4 - 8 = 0x100.
    return static_cast<std::int64_t>(at) + 4 + 2 * static_cast<std::int8_t>(word & 0xFF);
}

// The handler entry, then every COMM6 word poll loop in its body, in code order.
std::vector<std::uint32_t> comm6_phases(const CartridgeCode& code, std::uint32_t h) {
    constexpr char kNoReturn[] = "SH2 command-flow analysis found no local return";
    // The scan never goes further than 512 bytes past the entry, nor past the end of the ROM.
    const std::uint64_t limit = std::min<std::uint64_t>(code.size, std::uint64_t{h} + kScanWindow);
    // Phase 0 is always the entry itself; each poll loop found adds the address where the next
    // service resumes.
    std::vector<std::uint32_t> phases{h};
    // The first iteration reads three words, so the window must hold at least six bytes.
    if (limit < std::uint64_t{h} + 6) throw std::runtime_error(kNoReturn);
    for (std::uint64_t i = h;; i += 2) {
        const std::uint16_t w0 = code.word(i);
        if (w0 == kRts) {
            // A return at offset 0 is refused as no usable return.
            if (i == 0) throw std::runtime_error(kNoReturn);
            break;
        }
        const std::uint16_t w1 = code.word(i + 2);
        const std::uint16_t w2 = code.word(i + 4);
        // A poll loop is three words. The third is a branch whose target is the first word, and
        // the first and second words have the masked forms tested here and share register field
        // bits 8-11. The back() check keeps a loop at the entry from being recorded twice.
        if ((w2 & 0xFF00) == 0x8900 && bt_target(i + 4, w2) == static_cast<std::int64_t>(i) &&
            (w0 & 0xF00F) == 0x6001 && (w1 & 0xF00F) == 0x3000 && (w0 & 0x0F00) == (w1 & 0x0F00) && phases.back() != i)
            phases.push_back(static_cast<std::uint32_t>(i));
        // The next iteration reads up to i + 8, so a handler whose return is not within the window
        // throws rather than being cut short.
        if (limit < i + 8) throw std::runtime_error(kNoReturn);
    }
    // A phase command whose code shows no poll loop cannot be split into services, so it is
    // refused.
    if (phases.size() == 1) throw std::runtime_error("native SH2 command has no structurally derived wait phases");
    return phases;
}

struct PollFlow {
    // ROM offset of the poll routine's first word; the master resumes at routine + 2 (05, 2A) or
    // at the routine itself (2B, 2D).
    std::uint32_t routine = 0;       // R
    // The word after the three-word call sequence, where the handler goes on once the poll routine
    // returns.
    std::uint32_t continuation = 0;  // C
};

// The one register call of the handler to a routine that loops on a long read until a bit is set.
PollFlow poll_flow(const CartridgeCode& code, std::uint32_t h, const Sh2SdramBus::MarsInitialDataLoad& load) {
    const std::uint64_t limit = std::min<std::uint64_t>(code.size, std::uint64_t{h} + kScanWindow);
    std::uint64_t p = 0;
    bool found_return = false;
    // The handler's end is its first return word within the window. Only the code before it is
    // searched for the call.
    for (std::uint64_t at = h; at + 2 <= limit; at += 2) {
        if (code.word(at) == kRts) {
            p = at;
            found_return = true;
            break;
        }
    }
    if (!found_return || p == 0) throw std::runtime_error("SH2 polled command has no local return");
    // A three-word call sequence must fit between the entry and the return.
    if (p < std::uint64_t{h} + 6) throw std::runtime_error("SH2 command has no structural poll flow");

    // The game's initial data load copies ROM bytes [source, source + size) to SDRAM at base +
    // destination. Addresses are moved between the two by that fixed offset.
    const std::uint64_t src = load.source;
    const std::uint64_t n = load.size;
    const std::uint64_t image_first = std::uint64_t{kSdramBase} + load.destination;
    const std::uint64_t image_end = image_first + n;
    auto in_image = [&](std::uint64_t address) { return address >= image_first && address < image_end; };

    PollFlow flow;
    bool matched = false;
    for (std::uint64_t i = h; i + 6 <= p; i += 2) {
        const std::uint16_t w0 = code.word(i);
        const std::uint16_t w1 = code.word(i + 2);
        // Candidate call: a word of the 0xD000 form followed by one of the 0x400B form that uses
        // the same register field. Other pairs are skipped.
        if ((w0 & 0xF000) != 0xD000 || (w1 & 0xF0FF) != 0x400B || (w0 & 0x0F00) != (w1 & 0x0F00)) continue;
        // The candidate must lie in the copied range, so that its SDRAM address, which the
        // PC-relative literal depends on, is known.
        if (i < src || i >= src + n) throw std::runtime_error("SH2 command source leaves initial image");
        const std::uint64_t a = i - src + load.destination + kSdramBase;
        // Literal address: (a + 4) rounded down to four bytes, plus four times the low byte.
        // Example: a = 0x06001002, low byte 3 gives 0x06001004 + 12 = 0x06001010.
        const std::uint64_t literal = ((a + 4) & ~std::uint64_t{3}) + 4 * (w0 & 0xFFu);
        if (!in_image(literal)) throw std::runtime_error("SH2 command target leaves initial image");
        // The literal, a call target in SDRAM, is read back from the ROM through the same source
        // offset.
        const std::uint32_t t = code.long_at(literal - image_first + src);
        if (!in_image(t)) throw std::runtime_error("SH2 command target leaves initial image");
        const std::uint64_t r = t - image_first + src;
        // A target too close to the end of the ROM to hold the four-word pattern is not a
        // candidate.
        if (r + 8 > code.size) continue;
        const std::uint16_t load_word = code.word(r);
        const std::uint16_t read_word = code.word(r + 2);
        const std::uint16_t test_word = code.word(r + 4);
        const std::uint16_t branch_word = code.word(r + 6);
        // The routine must be a literal load into a register, a long read through that register, a
        // test, and a branch back to the read word at r + 2. That loop spins until the tested bit
        // is set.
        if ((load_word & 0xF000) != 0xD000 || (read_word & 0xFF00) != 0x5000 ||
            ((read_word >> 4) & 0xF) != ((load_word >> 8) & 0xF) || (test_word & 0xFF00) != 0xC800 ||
            (branch_word & 0xFF00) != 0x8900 || bt_target(r + 6, branch_word) != static_cast<std::int64_t>(r + 2))
            continue;
        // More than one matching call would leave the resume point undecided, so the command is
        // refused.
        if (matched) throw std::runtime_error("SH2 command has ambiguous poll flow");
        matched = true;
        flow.routine = static_cast<std::uint32_t>(r);
        flow.continuation = static_cast<std::uint32_t>(i + 6);
    }
    if (!matched) throw std::runtime_error("SH2 command has no structural poll flow");
    return flow;
}

bool is_phase_command(std::uint8_t c) {
    // Commands split at their COMM6 poll loops.
    return c == 0x20 || c == 0x22 || c == 0x25 || c == 0x27 || c == 0x2C || c == 0x2F;
}

bool is_poll_command(std::uint8_t c) {
    // Commands that stop at a poll routine until DREQ (02, 05) or DMA channel 0 (2A, 2B, 2D)
    // finishes. Every other supported command runs straight to its return point.
    return c == 0x02 || c == 0x05 || c == 0x2A || c == 0x2B || c == 0x2D;
}

// The handshake trace's switch, read once per process.
struct HandshakeTrace {
    bool enabled = false;
    bool unlimited = false;
    std::uint64_t lines = 0;
};

HandshakeTrace& handshake_trace() {
    // Initialised once per process. Any non-empty value other than "0" turns tracing on, and the
    // value "ring" also lifts the line limit.
    static HandshakeTrace trace = [] {
        HandshakeTrace t;
        const char* value = std::getenv("TOLMO_NATIVE_HANDSHAKE_TRACE");
        if (value != nullptr && value[0] != '\0' && std::string(value) != "0") {
            t.enabled = true;
            t.unlimited = std::string(value) == "ring";
        }
        return t;
    }();
    return trace;
}

// Lines written before a limited trace falls silent for the rest of the process.
constexpr std::uint64_t kTraceLineLimit = 1000;

// A command's flow as its handler's code gives it: the COMM6 phases, or the poll routine and where the
// handler goes on after calling it; neither for the commands that run straight to their return.
struct CommandFlow {
    std::vector<std::uint32_t> phases;
    PollFlow poll;
};

CommandFlow derive_command_flow(const CartridgeCode& code, std::uint8_t command, std::uint32_t h) {
    CommandFlow flow;
    if (is_phase_command(command)) {
        flow.phases = comm6_phases(code, h);
    } else if (is_poll_command(command)) {
        // Only poll commands need the initial data load, as their call target is found through its
        // SDRAM copy.
        flow.poll = poll_flow(code, h, Sh2SdramBus::parse_initial_data_load(code.bytes, code.size));
    }
    return flow;
}

}  // namespace

// ---- Master commands ----

void NativeRetailSceneRuntime::service_comm(void* context) {
    // Static trampoline registered on the bus; `context` is the runtime that registered it.
    static_cast<NativeRetailSceneRuntime*>(context)->service_comm();
}

void NativeRetailSceneRuntime::service_comm() {
    // A command runs only while COMM0's high byte is non-zero. complete_sh2_command later requires
    // the handler to have cleared it again.
    if (comm.words[0] >= 0x100) execute_sh2_command();
}

void NativeRetailSceneRuntime::clear_master_continuation() {
    // Drops every resume flag and phase counter, so the next service of any command starts from
    // its entry.
    cmd02_resume = 0;
    cmd05_resume = 0;
    cmd2a_resume = 0;
    cmd2b_resume = 0;
    cmd2d_resume = 0;
    cmd25_wait = 0;
    cmd20_phase = 0;
    cmd2c_phase = 0;
    cmd2f_phase = 0;
    cmd22_phase = 0;
    cmd27_phase = 0;
}

void NativeRetailSceneRuntime::trace_handshake(const char* name) const {
    HandshakeTrace& trace = handshake_trace();
    if (!trace.enabled) return;
    // Only a limited trace counts lines; an unlimited one never stops writing.
    if (!trace.unlimited) {
        if (trace.lines >= kTraceLineLimit) return;
        ++trace.lines;
    }
    // read32 is not const, so the DMA registers are read through a cast of the bus. The line is
    // written to stderr in one piece.
    Sh2SdramBus& sh2 = const_cast<Sh2SdramBus&>(sh2_bus);
    std::ostringstream line;
    line << "native-handshake " << name << std::hex;
    line << " handler=0x" << state.read_work32(rom_data.scene_handler_slot);
    line << " cpu_pc=0x" << m68k.pc;
    line << " comm0=0x" << comm.words[0] << " comm1=0x" << comm.words[1];
    line << " master_pc=0x" << master.pc << " master_pr=0x" << master.pr << " master_r13=0x" << master.r[13]
         << " master_r14=0x" << master.r[14] << " master_r15=0x" << master.r[15];
    line << " dreq_ctrl=0x" << dreq.control_as_read() << " dreq_len=0x" << dreq.length();
    line << " cmd20_phase=0x" << unsigned{cmd20_phase} << " cmd25_wait=0x" << unsigned{cmd25_wait} << " cmd2c_phase=0x"
         << unsigned{cmd2c_phase} << " cmd2f_phase=0x" << unsigned{cmd2f_phase} << " cmd22_phase=0x"
         << unsigned{cmd22_phase} << " cmd27_phase=0x" << unsigned{cmd27_phase};
    line << std::dec << " fifo=" << dreq.fifo.size() << std::hex;
    line << " chcr=0x" << sh2_bus.chcr0;
    line << " dar=0x" << sh2.read32(0xFFFFFF84u) << " tcr=0x" << sh2.read32(0xFFFFFF88u);
    line << " onchip_owner=0x" << unsigned{sh2_bus.current_processor};
    line << " slave_r14=0x" << slave.r[14] << " slave_r15=0x" << slave.r[15] << '\n';
    const std::string text = line.str();
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void NativeRetailSceneRuntime::execute_sh2_command() {
    // Adds this service's time, nested slave commands included, to sh2_master_us when stage timing
    // is on.
    StageTimer timer(perf_stage_diagnostics, stage_timings.sh2_master_us);

    const std::uint16_t comm0 = comm.words[0];
    const std::uint8_t command = static_cast<std::uint8_t>(comm0 & 0xFF);
    // The bit table rejects command bytes whose handler the driver cannot run, before any code is
    // scanned or run.
    if (command > 0x2F || ((kUnsupportedCommands >> command) & 1u) != 0)
        throw std::runtime_error("native SH2 command has no linked generated handler: COMM0_HI=" +
                                 std::to_string(comm0 >> 8) + " COMM0_LO=" + std::to_string(command));
    const MasterCommandDispatchLayout& layout = rom_data.master_dispatch;
    if (command >= layout.handlers.size())
        throw std::runtime_error("native SH2 command index outside derived retail table");
    const std::uint32_t h = layout.handlers[command];
    const std::uint32_t rp = layout.return_point;

    // The flow is derived from the cartridge at every service and never kept.
    const CartridgeCode code{rom_image->bytes().data(), rom_image->size()};
    const CommandFlow flow = derive_command_flow(code, command, h);
    const std::vector<std::uint32_t>& phases = flow.phases;

    // The master is current for the whole run; every exit path below sets it again, so a failure
    // never leaves the slave current.
    sh2_bus.current_processor = 0;
    master_command_active = 1;
    bool completed = false;
    try {
        completed = dispatch_sh2_command(command, h, rp, phases, flow.poll.routine, flow.poll.continuation);
    } catch (const NativeSh2DreqYield&) {
        sh2_bus.current_processor = 0;
        master_command_active = 0;
        if (command == 0x02)
            cmd02_resume = 1;
        else
            cmd05_resume = 1;
        trace_handshake("sh2-command-yield");
        return;
    } catch (const NativeSh2DmaYield&) {
        sh2_bus.current_processor = 0;
        master_command_active = 0;
        // Any DMA yield that is neither 2A nor 2D is recorded as 2B, the third command of
        // run_dma_polled_command.
        if (command == 0x2A) {
            cmd2a_resume = 1;
            trace_handshake("sh2-command-2a-yield");
        } else if (command == 0x2D) {
            cmd2d_resume = 1;
            trace_handshake("sh2-command-2d-yield");
        } else {
            cmd2b_resume = 1;
            trace_handshake("sh2-command-2b-yield");
        }
        return;
    } catch (const NativeSh2Comm6Yield&) {
        sh2_bus.current_processor = 0;
        master_command_active = 0;
        // A COMM6 yield advances the command's phase counter, so the next service runs the next
        // phase.
        hold_comm6_phase(command, phases.size());
        return;
    } catch (const std::exception& error) {
        sh2_bus.current_processor = 0;
        master_command_active = 0;
        throw std::runtime_error("native SH2 command failed command=0x" + upper_hex(command) + " master_pc=0x" +
                                 upper_hex(master.pc) + " master_pr=0x" + upper_hex(master.pr) + " master_r15=0x" +
                                 upper_hex(master.r[15]) + " slave_pc=0x" + upper_hex(slave.pc) + " slave_r15=0x" +
                                 upper_hex(slave.r[15]) + " comm0=0x" + upper_hex(comm.words[0]) + " comm1=0x" +
                                 upper_hex(comm.words[1]) + " dreq_ctrl=0x" + upper_hex(dreq.control_as_read()) +
                                 " dreq_len=0x" + upper_hex(dreq.length()) + ": " + error.what());
    }
    // Still waiting: the resume state stays as it is, and a later COMM read tries again.
    if (!completed) return;
    complete_sh2_command();
}

// Runs, starts or resumes the command as its kind asks; true when it ran to the return point, false
// when it still waits for the 68K or the DMA and nothing ran.
bool NativeRetailSceneRuntime::dispatch_sh2_command(std::uint8_t command, std::uint32_t h, std::uint32_t rp,
                                                    const std::vector<std::uint32_t>& phases, std::uint32_t r,
                                                    std::uint32_t c) {
    switch (command) {
    case 0x03:
    case 0x06:
    case 0x21:
    case 0x26:
        if (command == 0x21) trace_handshake("sh2-command-21");
        if (command == 0x26) trace_handshake("sh2-command-26");
        // PR holds the return point, so the handler's own return lands where the run stops.
        master.pr = rp;
        run_local_sh2_rom_until(master, sh2_bus, h, rp);
        return true;
    case 0x02:
        // First service: the run to the poll routine's read word always ends in a DREQ yield, so
        // control never falls through to the length check in the same call.
        if (cmd02_resume == 0) {
            trace_handshake("sh2-command-02-prepare");
            master.pr = rp;
            run_local_sh2_until_dreq_yield(master, sh2_bus, h, r + 2);
        }
        // A later service with DREQ data still pending runs nothing and reports the command as
        // waiting.
        if (dreq.length() != 0) return false;
        trace_handshake("sh2-command-02-resume");
        run_local_sh2_rom_until(master, sh2_bus, c, rp);
        cmd02_resume = 0;
        return true;
    case 0x05:
        if (cmd05_resume == 0) {
            trace_handshake("sh2-command-prepare");
            master.pr = rp;
            run_local_sh2_until_dreq_yield(master, sh2_bus, h, r + 2);
        }
        if (dreq.length() != 0) return false;
        trace_handshake("sh2-command-resume");
        // Command 05 finishes its poll routine from the read word up to the return address its
        // call left in PR. It must land on the continuation before the rest of the handler runs.
        run_local_sh2_rom_until(master, sh2_bus, r + 2, master.pr);
        if (master.pc != c) throw std::runtime_error("local SH2 command 05 poll returned at unexpected PC");
        run_local_sh2_rom_until(master, sh2_bus, c, rp);
        cmd05_resume = 0;
        return true;
    case 0x2A:
    case 0x2B:
    case 0x2D: return run_dma_polled_command(command, h, rp, r, c);
    case 0x25:
        if (!run_comm6_phase(phases, rp, cmd25_wait, "sh2-command-25-prepare", "sh2-command-25-resume",
                             "sh2-command-25-resume"))
            return false;
        cmd25_wait = 0;
        return true;
    default: return run_comm6_phase_command(command, phases, rp);
    }
}

// Commands 2A, 2B and 2D: prepared up to their poll routine, resumed once DMA channel 0 has ended its
// transfer.
bool NativeRetailSceneRuntime::run_dma_polled_command(std::uint8_t command, std::uint32_t h, std::uint32_t rp,
                                                      std::uint32_t r, std::uint32_t c) {
    // The resume flag belonging to this command, cleared only once the command has run to its
    // return point.
    std::uint8_t& resume = command == 0x2A ? cmd2a_resume : command == 0x2B ? cmd2b_resume : cmd2d_resume;
    if (resume == 0) {
        trace_handshake(command == 0x2A   ? "sh2-command-2a-prepare"
                        : command == 0x2B ? "sh2-command-2b-prepare"
                                          : "sh2-command-2d-prepare");
        master.pr = rp;
        // 2A stops at the routine's read word, 2B and 2D at the routine's first word. The resume
        // side starts from the same point.
        run_local_sh2_until_dma_yield(master, sh2_bus, h, command == 0x2A ? r + 2 : r);
    }
    // Until bit 1 of CHCR0 is set, nothing runs and the command keeps waiting.
    if ((sh2_bus.chcr0 & 2u) == 0) {
        master_command_active = 0;
        return false;
    }
    if (command == 0x2A) {
        trace_handshake("sh2-command-2a-resume");
        // The rest of the poll routine runs as a subroutine up to its PR return. The handler then
        // continues from the continuation to the return point.
        run_local_sh2_rom_subroutine(master, sh2_bus, r + 2);
    } else {
        trace_handshake(command == 0x2B ? "sh2-command-2b-resume" : "sh2-command-2d-resume");
        run_local_sh2_rom_subroutine(master, sh2_bus, r);
    }
    run_local_sh2_rom_until(master, sh2_bus, c, rp);
    resume = 0;
    return true;
}

// Commands 20, 22, 27, 2C and 2F: one COMM6 phase per service, from the phase member on.
bool NativeRetailSceneRuntime::run_comm6_phase_command(std::uint8_t command, const std::vector<std::uint32_t>& phases,
                                                       std::uint32_t rp) {
    // Picks the command's phase counter and its three trace names; any command other than 20, 22,
    // 27 or 2C is taken as 2F.
    std::uint8_t* phase = nullptr;
    const char* names[3] = {};
    switch (command) {
    case 0x20:
        phase = &cmd20_phase;
        names[0] = "sh2-command-20-prepare", names[1] = "sh2-command-20-phase", names[2] = "sh2-command-20-finish";
        break;
    case 0x22:
        phase = &cmd22_phase;
        names[0] = "sh2-command-22-prepare", names[1] = "sh2-command-22-phase", names[2] = "sh2-command-22-finish";
        break;
    case 0x27:
        phase = &cmd27_phase;
        names[0] = "sh2-command-27-prepare", names[1] = "sh2-command-27-phase", names[2] = "sh2-command-27-finish";
        break;
    case 0x2C:
        phase = &cmd2c_phase;
        names[0] = "sh2-command-2c-prepare", names[1] = "sh2-command-2c-phase", names[2] = "sh2-command-2c-finish";
        break;
    default:
        phase = &cmd2f_phase;
        names[0] = "sh2-command-2f-prepare", names[1] = "sh2-command-2f-phase", names[2] = "sh2-command-2f-finish";
        break;
    }
    if (!run_comm6_phase(phases, rp, *phase, names[0], names[1], names[2])) return false;
    *phase = 0;
    return true;
}

// One phase of a COMM6 command: from one poll loop (or the entry) to the next; true when the last
// phase ran to the return point.
bool NativeRetailSceneRuntime::run_comm6_phase(const std::vector<std::uint32_t>& phases, std::uint32_t rp,
                                               std::uint8_t p, const char* prepare, const char* phase,
                                               const char* finish) {
    const std::size_t n = phases.size();
    // The counter comes from the state of a previous service; it must index a derived phase.
    if (p >= n) throw std::runtime_error("native SH2 command has an invalid derived COMM6 phase");
    std::size_t next = 1;
    // Phase 0 is the first service: PR is set to the return point and the entry runs without
    // waiting for COMM6.
    if (p == 0) {
        trace_handshake(prepare);
        master.pr = rp;
    } else {
        // At a later phase a zero COMM6 means the 68K has not answered yet: nothing runs and the
        // command keeps waiting.
        if (comm.words[6] == 0) {
            master_command_active = 0;
            return false;
        }
        next = std::size_t{p} + 1;
        trace_handshake(next == n ? finish : phase);
    }
    std::uint32_t pc = phases[p];
    // The stop is whatever PR holds now, which is the return point set at phase 0 when the handler
    // has not changed it.
    const std::uint32_t stop = master.pr;
    // The run yields when a block ends at the next poll loop. On the last phase the index is
    // clamped to the final loop and the run is expected to reach the stop. Example with phases {h,
    // A, B}: service 1 runs h to A, service 2 runs A to B, service 3 runs from B to the return
    // point.
    const std::uint32_t boundary = phases[std::min(next, n - 1)];
    for (;;) {
        const Sh2RunResult result =
            local_aot::run_sh2_until(master, sh2_bus, pc, stop, Sh2Boundary::block_end, boundary, Sh2Image::rom_sdram);
        if (result == Sh2RunResult::left_image) {
            pc = serve_onchip_call(master, sh2_bus);
            continue;
        }
        // The yield is caught by execute_sh2_command, which calls hold_comm6_phase.
        if (result == Sh2RunResult::boundary_reached) throw NativeSh2Comm6Yield();
        // Reaching the stop completes the command only on the last phase; earlier, it means the
        // derived phases do not match the code.
        if (next == n) return true;
        throw std::runtime_error("native SH2 command completed before derived COMM6 phase boundary");
    }
}

// A COMM6 command stopped before a poll loop: the next service runs the following phase.
void NativeRetailSceneRuntime::hold_comm6_phase(std::uint8_t command, std::size_t phase_count) {
    // Command 25 keeps a single flag, so after its first yield the phase index stays at 1.
    if (command == 0x25) {
        cmd25_wait = 1;
        trace_handshake("sh2-command-25-yield");
        return;
    }
    std::uint8_t* phase = command == 0x20   ? &cmd20_phase
                          : command == 0x22 ? &cmd22_phase
                          : command == 0x27 ? &cmd27_phase
                          : command == 0x2C ? &cmd2c_phase
                                            : &cmd2f_phase;
    // The counter advances at most to the last phase index. A further yield there leaves it
    // unchanged, so the same phase runs again.
    if (*phase + std::size_t{1} < phase_count) ++*phase;
    trace_handshake(command == 0x20   ? "sh2-command-20-yield"
                    : command == 0x22 ? "sh2-command-22-yield"
                    : command == 0x27 ? "sh2-command-27-yield"
                    : command == 0x2C ? "sh2-command-2c-yield"
                                      : "sh2-command-2f-yield");
}

// The command ran to its return point: the master is idle again, and the slave command its handler
// latched runs before the answer is checked.
void NativeRetailSceneRuntime::complete_sh2_command() {
    sh2_bus.current_processor = 0;
    master_command_active = 0;
    trace_handshake("sh2-command-complete");
    // A slave command latched while the handler ran is executed before the completion check, as
    // the game's answer may depend on it.
    service_slave_comm();
    // Completion requires COMM0's high byte cleared and bit 0 of COMM1 set; otherwise the handler
    // returned without answering.
    if (comm.words[0] > 0xFF || (comm.words[1] & 1u) == 0)
        throw std::runtime_error("native SH2 command returned without retail completion");
    // Only a completed command clears its continuation; waiting commands keep theirs for the next
    // service.
    clear_master_continuation();
}

// ---- Slave commands and render loop ----

void NativeRetailSceneRuntime::service_comm_write(void* context, std::uint64_t kind) {
    // These trampolines forward the bus's C-style callbacks to the runtime passed as `context`.
    static_cast<NativeRetailSceneRuntime*>(context)->service_comm_write(kind);
}
void NativeRetailSceneRuntime::request_slave_comm(void* context) {
    static_cast<NativeRetailSceneRuntime*>(context)->request_slave_comm();
}
void NativeRetailSceneRuntime::service_slave_comm(void* context) {
    static_cast<NativeRetailSceneRuntime*>(context)->service_slave_comm();
}
void NativeRetailSceneRuntime::service_slave_comm_at_wait(void* context) {
    static_cast<NativeRetailSceneRuntime*>(context)->service_slave_comm_at_wait();
}
void NativeRetailSceneRuntime::service_slave_render_at_wait(void* context) {
    static_cast<NativeRetailSceneRuntime*>(context)->service_slave_render_at_wait();
}
void NativeRetailSceneRuntime::service_slave_comm_start(void* context) {
    static_cast<NativeRetailSceneRuntime*>(context)->service_slave_comm_start();
}

void NativeRetailSceneRuntime::request_slave_comm() {
    // Latches the request and records COMM2 and both PCs for diagnostics. The PCs pack the 68K PC
    // into the high 32 bits and the master PC into the low 32 bits.
    slave_request_count += 1;
    slave_request_pending = 1;
    slave_request_comm2 = comm.words[2];
    slave_request_pcs = std::uint64_t{m68k.pc} << 32 | master.pc;
}

void NativeRetailSceneRuntime::service_comm_write(std::uint64_t kind) {
    // A kind 2 write latches a slave request. A kind 0 write drops any half-run master command
    // state; other kinds are ignored.
    if (kind == 2)
        request_slave_comm();
    else if (kind == 0)
        clear_master_continuation();
}

namespace {

// The long the game's slave table holds for a command index (a signed byte).
std::uint32_t slave_table_target(Sh2SdramBus& bus, const SlaveCommandDispatchLayout& layout, std::uint8_t index) {
    // The index is a signed byte scaled by four. Example: index 0x81 is -127, so the long at
    // command_table - 508 is read.
    return bus.read32(layout.command_table +
                      static_cast<std::uint32_t>(4 * static_cast<std::int32_t>(static_cast<std::int8_t>(index))));
}

bool is_render_target(const SlaveCommandDispatchLayout& layout, std::uint32_t target) {
    // The render command's target is the second handler in the slave table; a table with fewer
    // than two entries has none.
    return layout.handlers.size() > 1 && target == layout.handlers[1];
}

}  // namespace

void NativeRetailSceneRuntime::service_slave_comm() {
    // The service counters are updated on every call, even when no command runs.
    slave_service_count += 1;
    slave_service_master_pc = master.pc;
    slave_service_comm2 = comm.words[2];
    const auto index = static_cast<std::uint8_t>(comm.words[2] >> 8);
    if (slave_request_pending != 1 || index == 0) return;
    // The render command is left latched here; only the wait-point services and the start service
    // run it.
    if (is_render_target(rom_data.slave_dispatch, slave_table_target(sh2_bus, rom_data.slave_dispatch, index))) return;
    slave_commands_executed += 1;
    slave_request_pending = 0;
    execute_slave_command(index);
}

void NativeRetailSceneRuntime::service_slave_comm_at_wait() {
    if (slave_request_pending != 0) {
        // A cleared COMM2 withdraws the request: the latch is dropped and nothing runs.
        if (comm.words[2] == 0) {
            slave_request_pending = 0;
            return;
        }
        const auto index = static_cast<std::uint8_t>(comm.words[2] >> 8);
        // With index 0, service_slave_comm only updates its counters and returns.
        if (index == 0) {
            service_slave_comm();
        } else if (is_render_target(rom_data.slave_dispatch,
                                    slave_table_target(sh2_bus, rom_data.slave_dispatch, index))) {
            slave_commands_executed += 1;
            slave_request_pending = 0;
            execute_slave_command(index);
            // A request latched while the render command ran is served at once through the
            // non-render path.
            if (slave_request_pending != 0) service_slave_comm();
        } else {
            service_slave_comm();
        }
    }
    // The render loop advances at this wait only while COMM2 is still set and the loop is active.
    if (comm.words[2] != 0 && slave_render_active == 1) poll_slave_render();
}

void NativeRetailSceneRuntime::service_slave_render_at_wait() {
    if (slave_request_pending != 0) {
        if (comm.words[2] == 0) {
            slave_request_pending = 0;
        } else {
            const auto index = static_cast<std::uint8_t>(comm.words[2] >> 8);
            if (index == 0) {
                service_slave_comm();
            } else if (is_render_target(rom_data.slave_dispatch,
                                        slave_table_target(sh2_bus, rom_data.slave_dispatch, index))) {
                slave_commands_executed += 1;
                slave_request_pending = 0;
                execute_slave_command(index);
                if (slave_request_pending != 0) service_slave_comm();
            } else {
                service_slave_comm();
            }
        }
    }
    // Unlike the COMM wait, this wait always polls; poll_slave_render itself skips an inactive or
    // busy loop.
    poll_slave_render();
}

void NativeRetailSceneRuntime::service_slave_comm_start() {
    // Only the render command starts here; any other latched request stays pending for a later
    // service.
    if (slave_request_pending == 0) return;
    if (comm.words[2] == 0) {
        slave_request_pending = 0;
        return;
    }
    const auto index = static_cast<std::uint8_t>(comm.words[2] >> 8);
    if (index == 0) return;
    if (is_render_target(rom_data.slave_dispatch, slave_table_target(sh2_bus, rom_data.slave_dispatch, index))) {
        slave_commands_executed += 1;
        slave_request_pending = 0;
        execute_slave_command(index);
    }
}

void NativeRetailSceneRuntime::execute_slave_command(std::uint8_t index) {
    // Adds the slave command's time to sh2_slave_us when stage timing is on.
    StageTimer timer(perf_stage_diagnostics, stage_timings.sh2_slave_us);
    const SlaveCommandDispatchLayout& layout = rom_data.slave_dispatch;

    // Every way out, the refused table checks included, leaves the master as the current processor:
    // the bus's per-processor state would otherwise be taken as the slave's by whatever runs after the
    // failure is caught.
    struct MasterAgain {
        Sh2SdramBus& bus;
        ~MasterAgain() { bus.current_processor = 0; }
    } master_again{sh2_bus};

    sh2_bus.current_processor = 1;
    // The registers as the game's slave dispatcher leaves them at its call.
    slave.r[1] = sh2_bus.read32(layout.comm_literal);
    // r0 is the index sign-extended and r2 its table offset, so a negative index reads before the
    // table, as in slave_table_target.
    slave.r[0] = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(index)));
    slave.r[2] = 4 * slave.r[0];
    const std::uint32_t target = sh2_bus.read32(layout.command_table + slave.r[2]);
    slave.r[0] = target;

    // The table checks come after the registers are set, so a refused command still leaves the
    // slave's registers as the dispatcher would.
    if (index >= layout.handlers.size()) throw std::runtime_error("native slave command index outside retail table");
    if (layout.handlers[index] != target)
        throw std::runtime_error("native slave command target disagrees with local ROM table");
    const std::uint32_t pc = image0_form(target);

    slave.pr = layout.return_point;
    // Index 1 is the render bootstrap, and 2 and 3 may call into on-chip code. 4 to 7 must stay in
    // the ROM image to their return. Any other index is refused.
    switch (index) {
    case 1: initialize_slave_render(pc); break;
    case 2:
    case 3: run_local_sh2_rom_until(slave, sh2_bus, pc, layout.return_point); break;
    case 4:
    case 5:
    case 6:
    case 7:
        if (local_aot::run_sh2_until(slave, sh2_bus, pc, layout.return_point, Sh2Boundary::none, 0,
                                     Sh2Image::rom_sdram) != Sh2RunResult::until_reached)
            throw std::runtime_error("local SH2 subroutine stopped unexpectedly");
        break;
    default: throw std::runtime_error("native slave command selected an idle/unported table slot");
    }
    sh2_bus.current_processor = 0;

    // The render command stays active while COMM2 is set, and the slave's PC stays where the
    // bootstrap stopped, for poll_slave_render to continue.
    if (is_render_target(layout, target)) {
        slave_render_active = comm.words[2] != 0 ? 1 : 0;
        return;
    }
    // Every other handler must have cleared COMM2 by its return; the slave then goes back to
    // waiting in its command loop.
    if (comm.words[2] != 0)
        throw std::runtime_error(
            "native slave handler returned without clearing COMM2 command=" + std::to_string(index) + " target=0x" +
            lower_hex(target) + " comm2=0x" + lower_hex(comm.words[2]) + " slave_pc=0x" + lower_hex(slave.pc));
    slave.pc = layout.command_loop;
}

void NativeRetailSceneRuntime::initialize_slave_render(std::uint32_t pc) {
    const SlaveCommandDispatchLayout& layout = rom_data.slave_dispatch;
    // The guard restores the processor that was current on entry, on success and on failure alike.
    const std::uint8_t previous = sh2_bus.current_processor;
    struct Restore {
        Sh2SdramBus& bus;
        std::uint8_t cpu;
        ~Restore() { bus.current_processor = cpu; }
    } restore{sh2_bus, previous};
    // Cleared first, so a failed bootstrap leaves the render loop marked as not bootstrapped.
    slave_render_bootstrapped = 0;
    sh2_bus.current_processor = 1;
    // The bootstrap must stop where a block ends at the render wait exit. Reaching the render
    // callee first counts as a failure.
    if (run_local_sh2_rom_until(slave, sh2_bus, pc, layout.render_callee, Sh2Boundary::block_end,
                                layout.render_wait_exit) != Sh2RunResult::boundary_reached)
        throw std::runtime_error("local SH2 slave render bootstrap stopped unexpectedly");
    sh2_bus.mark_onchip_raster_overlay();
    slave_render_bootstrapped = 1;
}

void NativeRetailSceneRuntime::poll_slave_render() {
    // The busy flag stops re-entry: SH-2 code run by the render loop can reach a wait hook that
    // would poll again.
    if (slave_render_active == 0 || slave_render_busy == 1) return;
    const SlaveCommandDispatchLayout& layout = rom_data.slave_dispatch;
    {
        struct Restore {
            Sh2SdramBus& bus;
            std::uint8_t cpu;
            std::uint8_t& busy;
            ~Restore() {
                busy = 0;
                bus.current_processor = cpu;
            }
        } restore{sh2_bus, sh2_bus.current_processor, slave_render_busy};
        // The guard clears the busy flag and restores the previous processor on every way out of
        // the block.
        slave_render_busy = 1;
        sh2_bus.current_processor = 1;
        // Each poll runs from the top of the render loop. It stops at the next wait exit, or on
        // reaching the callee, in which case the callee then runs to its PR return.
        if (run_local_sh2_rom_until(slave, sh2_bus, layout.render_loop, layout.render_callee, Sh2Boundary::block_end,
                                    layout.render_wait_exit) == Sh2RunResult::until_reached)
            run_local_sh2_rom_until(slave, sh2_bus, layout.render_callee, slave.pr);
    }
    // A cleared COMM2 ends the render command: the loop goes inactive and the slave returns to its
    // command loop.
    if (comm.words[2] != 0) return;
    slave_render_active = 0;
    slave.pc = layout.command_loop;
}

void NativeRetailSceneRuntime::service_slave_render_frame() {
    // The per-frame poll is skipped while a master command is running; the slave then advances
    // only at wait points.
    if (master_command_active == 1) return;
    poll_slave_render();
}

}  // namespace tolmo
