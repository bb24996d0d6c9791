// The start-up sequence: leaves the run-time state as the game's own reset code would have left it
// when it reaches its main loop. The reset code itself is not run; its effects are applied directly
// and only the game's bulk table-copy routine runs, as recompiled code.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace tolmo {

class RomImage;
class RuntimeState;
struct CommLink;
struct RetailRomData;
struct Scheduler68k;

struct InitSequenceOptions {
    std::span<const std::uint8_t> rom;        // the cartridge bytes; may be empty
    const RetailRomData* rom_data = nullptr;  // parsed from `rom` when null
    const RomImage* image = nullptr;          // when given, the table-copy routine runs
    CommLink* comm = nullptr;                 // when given, the first four COMM words are cleared
    Scheduler68k* scheduler = nullptr;        // when given, patched with the boot handler
};

struct InitSequenceResult {
    std::uint32_t scheduler_handler = 0;
    std::uint32_t initial_vint_command = 0;
    std::uint32_t reset_pc = 0;
    std::uint32_t install_handler_pc = 0;
};

struct RomHeader {
    std::uint32_t initial_ssp = 0;
    std::uint32_t initial_pc = 0;
    std::uint32_t hint_vector = 0;
    std::uint32_t vint_vector = 0;
    std::uint16_t checksum = 0;  // read, not verified
};

RomHeader parse_rom_header(std::span<const std::uint8_t> rom);
InitSequenceResult run_init_sequence(RuntimeState& state, const InitSequenceOptions& options);
// Returns the boot handler and the V-INT command that goes with it.
std::pair<std::uint32_t, std::uint32_t> apply_adapter_init(RuntimeState& state, const RetailRomData& rom_data);
void bulk_table_copy(RuntimeState& state, const RomImage& image, std::uint32_t routine);
// The two SH-2 boot acknowledgements, "M_OK" and "S_OK", in the first four COMM words.
void publish_sh2_boot_handshake(CommLink& comm);

}  // namespace tolmo
