#pragma once

// The options of the subcommands beside "boot-stream", one table each, and the program's usage text,
// which all five tables make.

#include <cstdint>
#include <string>

#include "app/command_options.hpp"

namespace tolmo {

struct ColdBootOptions {
    std::string rom_path;
    std::string out_path = "-";  // "-": the state is not saved
};

struct RomInfoOptions {
    std::string rom_path;
    bool retail = false;  // the image must be the supported revision
};

struct RuntimeStateCreateOptions {
    std::string rom_path;
    std::string work_ram_path;
    std::string out_path;
    std::uint64_t tick = 0;
    std::uint32_t scene_tick = 0;
    std::uint32_t phase = 0;
    std::uint32_t latch = 0;
    std::uint32_t input = 0;
};

struct RuntimeStateInfoOptions {
    std::string state_path;
    std::string rom_path;  // empty: the state is not compared with a cartridge
};

const OptionCommand<ColdBootOptions>& cold_boot_option_command();
const OptionCommand<RomInfoOptions>& rom_info_option_command();
const OptionCommand<RuntimeStateCreateOptions>& runtime_state_create_option_command();
const OptionCommand<RuntimeStateInfoOptions>& runtime_state_info_option_command();

// The options from argv[2] on, then the checks between them. Fail with the first refusal.
ColdBootOptions parse_cold_boot_options(int argc, char** argv);
RomInfoOptions parse_rom_info_options(int argc, char** argv);
RuntimeStateCreateOptions parse_runtime_state_create_options(int argc, char** argv);
RuntimeStateInfoOptions parse_runtime_state_info_options(int argc, char** argv);

// What "--help" prints: every subcommand's usage lines.
std::string program_usage_text();

}  // namespace tolmo
