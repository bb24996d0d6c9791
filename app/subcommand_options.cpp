/*
 * Builds one constant option table for each of the four subcommands cold-boot, rom-info,
 * runtime-state-create and runtime-state-info, hands them out by reference, and parses argv
 * against them with the shared parse_command_options. Each parse function fills a default-built
 * options struct through the rows' setters, then runs the checks a row cannot express: non-empty
 * paths and the phase range. program_usage_text joins these four tables and the boot-stream table
 * into one usage text, in a fixed order. Number values are read with base 0, so "0x1F", "017" and
 * "15" are hex, octal and decimal.
 */
#include "app/subcommand_options.hpp"

#include <limits>
#include <stdexcept>

#include "app/boot_stream_options.hpp"

namespace tolmo {

namespace {

using Arg = OptionArgument;

// Short names for the listing kinds that each row passes after its setter.
constexpr OptionListing kRequired = OptionListing::required;
constexpr OptionListing kOptional = OptionListing::optional;
constexpr OptionListing kInside = OptionListing::inside;
constexpr OptionListing kUnlisted = OptionListing::unlisted;

// Unsigned 32-bit number with the base taken from the text. std::stoul is 64 bits wide here, so the
// 32-bit range is checked on top, failing with the conversion's own text.
std::uint32_t parse_u32(const std::string& text) {
    // Base 0 takes the base from the prefix: "0x10" gives 16 and "010" gives 8. Text that is not a
    // number throws std::invalid_argument from std::stoul. The value "4294967296" passes
    // std::stoul but fails the check below. So does "-1", which std::stoul wraps to the largest
    // unsigned long.
    const unsigned long value = std::stoul(text, nullptr, 0);
    if (value > std::numeric_limits<std::uint32_t>::max()) throw std::out_of_range("stoul");
    return static_cast<std::uint32_t>(value);
}

// std::stoull already covers the full 64-bit range, so no extra bound is checked here.
std::uint64_t parse_u64(const std::string& text) {
    return std::stoull(text, nullptr, 0);
}

// --out may be left out, keeping the struct's default "-".
constexpr OptionRow<ColdBootOptions> kColdBootRows[] = {
    {"--rom", "FILE", [](ColdBootOptions& o, const Arg& a) { o.rom_path = a.value; }, kRequired},
    {"--out", "FILE", [](ColdBootOptions& o, const Arg& a) { o.out_path = a.value; }, kOptional},
};

constexpr OptionCommand<ColdBootOptions> kColdBootCommand{.name = "cold-boot", .rows = kColdBootRows};

constexpr OptionRow<RomInfoOptions> kRomInfoRows[] = {
    {"--rom", "FILE", [](RomInfoOptions& o, const Arg& a) { o.rom_path = a.value; }, kRequired},
    {"--retail", "", [](RomInfoOptions& o, const Arg&) { o.retail = true; }, kOptional},
};

// Only rom-info and runtime-state-info set their own .missing_value text; the other two tables
// keep the field's default.
constexpr OptionCommand<RomInfoOptions> kRomInfoCommand{
    .name = "rom-info", .rows = kRomInfoRows, .missing_value = "missing value for ROM path"};

using StateCreate = RuntimeStateCreateOptions;

constexpr OptionRow<StateCreate> kRuntimeStateCreateRows[] = {
    {"--rom", "FILE", [](StateCreate& o, const Arg& a) { o.rom_path = a.value; }, kRequired},
    {"--work-ram", "FILE", [](StateCreate& o, const Arg& a) { o.work_ram_path = a.value; }, kRequired},
    {"--out", "FILE", [](StateCreate& o, const Arg& a) { o.out_path = a.value; }, kRequired},
    {"--phase", "N", [](StateCreate& o, const Arg& a) { o.phase = parse_u32(a.value); }, kOptional, false, "--latch"},
    {"--latch", "N", [](StateCreate& o, const Arg& a) { o.latch = parse_u32(a.value); }, kInside},
    {"--tick", "N", [](StateCreate& o, const Arg& a) { o.tick = parse_u64(a.value); }, kUnlisted},
    {"--scene-tick", "N", [](StateCreate& o, const Arg& a) { o.scene_tick = parse_u32(a.value); }, kUnlisted},
    {"--input", "N", [](StateCreate& o, const Arg& a) { o.input = parse_u32(a.value); }, kUnlisted},
};

constexpr OptionCommand<StateCreate> kRuntimeStateCreateCommand{.name = "runtime-state-create",
                                                                .rows = kRuntimeStateCreateRows};

constexpr OptionRow<RuntimeStateInfoOptions> kRuntimeStateInfoRows[] = {
    {"--state", "FILE", [](RuntimeStateInfoOptions& o, const Arg& a) { o.state_path = a.value; }, kRequired},
    {"--rom", "FILE", [](RuntimeStateInfoOptions& o, const Arg& a) { o.rom_path = a.value; }, kOptional},
};

// runtime-state-info is the only table that sets value_before_name.
constexpr OptionCommand<RuntimeStateInfoOptions> kRuntimeStateInfoCommand{
    .name = "runtime-state-info",
    .rows = kRuntimeStateInfoRows,
    .missing_value = "runtime-state-info option is missing a value",
    .value_before_name = true,
};

}  // namespace

// The accessors return references to namespace-scope constants, which live for the whole program.
const OptionCommand<ColdBootOptions>& cold_boot_option_command() {
    return kColdBootCommand;
}

const OptionCommand<RomInfoOptions>& rom_info_option_command() {
    return kRomInfoCommand;
}

const OptionCommand<RuntimeStateCreateOptions>& runtime_state_create_option_command() {
    return kRuntimeStateCreateCommand;
}

const OptionCommand<RuntimeStateInfoOptions>& runtime_state_info_option_command() {
    return kRuntimeStateInfoCommand;
}

ColdBootOptions parse_cold_boot_options(int argc, char** argv) {
    ColdBootOptions o;
    parse_command_options(kColdBootCommand, argc, argv, o);
    // An absent --rom and an explicit empty value both leave rom_path empty, so both fail here.
    if (o.rom_path.empty()) throw std::runtime_error("cold-boot requires --rom");
    return o;
}

RomInfoOptions parse_rom_info_options(int argc, char** argv) {
    RomInfoOptions o;
    parse_command_options(kRomInfoCommand, argc, argv, o);
    if (o.rom_path.empty()) throw std::runtime_error("rom-info requires --rom");
    return o;
}

RuntimeStateCreateOptions parse_runtime_state_create_options(int argc, char** argv) {
    RuntimeStateCreateOptions o;
    parse_command_options(kRuntimeStateCreateCommand, argc, argv, o);
    if (o.rom_path.empty() || o.work_ram_path.empty() || o.out_path.empty()) {
        throw std::runtime_error("runtime-state-create requires --rom, --work-ram and --out");
    }
    // The phase range is checked only after parsing: "--phase 3" parses, then fails here. latch,
    // tick, scene_tick and input are not range-checked.
    if (o.phase > 2) throw std::runtime_error("--phase must be 0..2");
    return o;
}

RuntimeStateInfoOptions parse_runtime_state_info_options(int argc, char** argv) {
    RuntimeStateInfoOptions o;
    parse_command_options(kRuntimeStateInfoCommand, argc, argv, o);
    if (o.state_path.empty()) throw std::runtime_error("runtime-state-info requires --state");
    return o;
}

// The usage order is fixed: cold-boot, boot-stream (its table comes from boot_stream_options),
// rom-info, runtime-state-create, runtime-state-info.
std::string program_usage_text() {
    std::string text;
    append_command_usage(text, kColdBootCommand);
    append_command_usage(text, boot_stream_option_command());
    append_command_usage(text, kRomInfoCommand);
    append_command_usage(text, kRuntimeStateCreateCommand);
    append_command_usage(text, kRuntimeStateInfoCommand);
    return text;
}

}  // namespace tolmo
