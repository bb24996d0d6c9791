// tolmo-native: the program's entry point. It records the build digests for crash reports, installs
// the crash filter, then dispatches on the first argument to a subcommand, or to the product launch
// when there is none, and turns a failure that reaches it into a crash report, one "ERROR: " line and
// an exit status.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/boot_stream_setup.hpp"
#include "app/crash_report.hpp"
#include "app/frame_pacing.hpp"
#include "app/json_object.hpp"
#include "app/product_launch.hpp"
#include "app/stream_loop.hpp"
#include "app/stream_output.hpp"
#include "app/subcommand_options.hpp"
#include "app/windowed_loop.hpp"
#include "aot/recompiler_init.hpp"
#include "machine/boot.hpp"
#include "base/rom_image.hpp"
#include "machine/runtime_state.hpp"
#include "base/sha256.hpp"
#include "machine/scheduler68k.hpp"
#include "base/supported_rom.hpp"
#include "retail/retail_rom_data.hpp"

namespace {

constexpr const char* kProvenanceFileName = ".tolmo-build-provenance.json";
// Executable paths of this many characters or more skip the provenance file.
constexpr std::size_t kExecutablePathCapacity = 260;

}  // namespace

// The string value of member `name` in `text`, or "". A minimal scanner, not a JSON parser: the value
// runs from the first double quote after the member's colon to the next one, taken literally.
static std::string tolmo_json_string_field(const std::string& text, const char* name) {
    const std::string pattern = std::string("\"") + name + "\"";
    const std::size_t member = text.find(pattern);
    if (member == std::string::npos) return {};
    const std::size_t colon = text.find(':', member + pattern.size());
    if (colon == std::string::npos) return {};
    const std::size_t open = text.find('"', colon + 1);
    if (open == std::string::npos) return {};
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string::npos) return {};
    return text.substr(open + 1, close - open - 1);
}

// Reads the provenance file beside the executable named by `executable_path` into the crash digests.
// A value of exactly 64 characters is taken as it stands; any other length, a missing or unreadable
// file and an over-long executable path leave "unknown". Never fails.
static void tolmo_read_build_provenance(const std::string& executable_path) {
    if (executable_path.empty() || executable_path.size() >= kExecutablePathCapacity) return;
    std::string text;
    try {
        const auto path = std::filesystem::path(executable_path).parent_path() / kProvenanceFileName;
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
        if (!file) return;
        char chunk[4096];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
    } catch (const std::exception&) {
        return;
    }
    const std::string executable = tolmo_json_string_field(text, "executable_sha256");
    if (executable.size() == 64) std::memcpy(g_tolmo_crash_executable_sha256, executable.c_str(), 65);
    const std::string source = tolmo_json_string_field(text, "source_sha256");
    if (source.size() == 64) std::memcpy(g_tolmo_crash_source_sha256, source.c_str(), 65);
}

// The executable's own path, or "" when it cannot be told or is too long for the provenance lookup.
static std::string tolmo_executable_path() {
    char buffer[kExecutablePathCapacity];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // A result that fills the whole buffer may have been cut short.
    if (length < 1 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}

static int tolmo_run_rom_info(int argc, char** argv) {
    const tolmo::RomInfoOptions options = tolmo::parse_rom_info_options(argc, argv);
    const auto rom = tolmo::RomImage::from_file(options.rom_path);
    if (options.retail) rom.require_source_rom(tolmo::supported_rom_sha256_hex());
    std::string line;
    tolmo::JsonObject o(line);
    o.str("schema", "tolmo.rom-info/v1");
    o.u("size", rom.size());
    o.str("sha256", rom.source_rom_sha256_hex());
    o.close_line();
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
}

// Reads a Work RAM image of exactly 64 KiB. At most one byte more is read, so an oversized input is
// refused without being read whole.
static std::vector<std::uint8_t> tolmo_read_work_ram_file(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw std::runtime_error("cannot open Work RAM input");
    std::vector<std::uint8_t> bytes(tolmo::RuntimeState::kWorkRamSize + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const std::size_t n = std::fread(bytes.data() + got, 1, bytes.size() - got, file.get());
        if (n == 0) break;
        got += n;
    }
    if (got != tolmo::RuntimeState::kWorkRamSize) {
        throw std::runtime_error("Work RAM input must contain exactly 65536 bytes");
    }
    bytes.resize(got);
    return bytes;
}

static void run_runtime_state_create(int argc, char** argv) {
    const tolmo::RuntimeStateCreateOptions options = tolmo::parse_runtime_state_create_options(argc, argv);

    const auto rom = tolmo::RomImage::from_file(options.rom_path);
    rom.require_source_rom(tolmo::supported_rom_sha256_hex());
    const std::vector<std::uint8_t> work_ram = tolmo_read_work_ram_file(options.work_ram_path);

    tolmo::RuntimeState state(rom);
    state.tick = options.tick;
    state.scene = static_cast<std::uint32_t>(tolmo::RuntimeScene::race);
    state.scene_tick = options.scene_tick;
    state.input = options.input;
    state.previous_input = options.input;
    state.scheduler_phase = options.phase;
    state.scheduler_latch = options.latch;
    std::memcpy(state.work_ram.data(), work_ram.data(), state.work_ram.size());
    state.save_file(options.out_path);

    std::printf("runtime state wrote: %s bytes=%zu sha256=%s\n", options.out_path.c_str(), state.serialize().size(),
                tolmo::sha256_hex(state.canonical_sha256()).c_str());
}

// cold-boot: the game's start-up sequence on a fresh machine, headless, with the state saved unless
// the output is "-".
static void run_cold_boot(int argc, char** argv) {
    const tolmo::ColdBootOptions options = tolmo::parse_cold_boot_options(argc, argv);

    const auto rom = tolmo::RomImage::from_file(options.rom_path);
    rom.require_source_rom(tolmo::supported_rom_sha256_hex());
    tolmo::RuntimeState state(rom);
    const tolmo::RetailRomData rom_data = tolmo::RetailRomData::parse(rom.bytes());
    tolmo::local_aot::initialize(rom, rom_data);
    tolmo::Scheduler68k scheduler;
    tolmo::InitSequenceOptions init;
    init.rom = rom.bytes();
    init.rom_data = &rom_data;
    init.image = &rom;
    init.scheduler = &scheduler;
    const tolmo::InitSequenceResult boot = tolmo::run_init_sequence(state, init);
    const bool write_file = options.out_path != "-";
    if (write_file) state.save_file(options.out_path);

    std::string line;
    tolmo::JsonObject o(line);
    o.str("schema", "tolmo.cold-boot/v1");
    o.u("reset_pc", boot.reset_pc);
    o.u("install_handler_pc", boot.install_handler_pc);
    o.u("scheduler_handler", boot.scheduler_handler);
    o.u("initial_vint_command", boot.initial_vint_command & 0xFFFFu);
    o.str("scene", tolmo::runtime_scene_name(static_cast<tolmo::RuntimeScene>(state.scene)));
    o.u("handler_slot", boot.scheduler_handler);
    o.u("c87a", state.read_work16(rom_data.vint_state_slot));
    o.str("state_sha256", tolmo::sha256_hex(state.canonical_sha256()));
    if (write_file) o.str("out", options.out_path);
    o.close_line();
    std::fwrite(line.data(), 1, line.size(), stdout);
}

static void run_runtime_state_info(int argc, char** argv) {
    const tolmo::RuntimeStateInfoOptions options = tolmo::parse_runtime_state_info_options(argc, argv);

    const auto state = tolmo::RuntimeState::load_file(options.state_path);
    if (!options.rom_path.empty()) {
        const auto rom = tolmo::RomImage::from_file(options.rom_path);
        if (rom.sha256() != state.source_rom_sha256) {
            throw std::runtime_error("runtime state and cartridge ROM identities differ");
        }
    }
    std::string line;
    tolmo::JsonObject o(line);
    o.str("schema", "tolmo.runtime-state-info/v1");
    o.u("tick", state.tick);
    o.str("scene", tolmo::runtime_scene_name(static_cast<tolmo::RuntimeScene>(state.scene)));
    o.u("scene_tick", state.scene_tick);
    o.u("scheduler_phase", state.scheduler_phase);
    o.u("scheduler_latch", state.scheduler_latch);
    o.str("source_rom_sha256", state.source_rom_sha256_hex());
    o.str("state_sha256", tolmo::sha256_hex(state.canonical_sha256()));
    o.close_line();
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// boot-stream: the run's set-up, then one of the two loops: the window at the display's pace, or the
// stream as fast as its input comes.
static int run_boot_stream(int argc, char** argv) {
    const std::unique_ptr<tolmo::BootStreamRun> run = tolmo::set_up_boot_stream(argc, argv);
    if (run->options.standalone_present) {
        tolmo::SceneRuntimeWindowedPresenter presenter(*run->runtime);
        tolmo::SteadyFramePacingClock clock;
        return tolmo::run_windowed_loop(*run, presenter, clock);
    }
    return tolmo::run_stream_loop(*run, stdin, stdout);
}

// The launch without arguments: the settings file beside the executable unless one was chosen, the
// one cartridge image found there, then boot-stream in the window with the built-in arguments.
static int tolmo_run_product_launch(const char* program_name) {
    tolmo::point_settings_file_beside(tolmo::default_product_executable_dir(program_name));
    const std::filesystem::path rom = tolmo::find_default_product_rom(program_name);
    std::vector<std::string> arguments = tolmo::product_launch_arguments(program_name, rom);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return run_boot_stream(static_cast<int>(arguments.size()), argv.data());
}

static int tolmo_dispatch(int argc, char** argv) {
    if (argc < 2) return tolmo_run_product_launch(argc > 0 ? argv[0] : nullptr);
    const std::string command = argv[1];
    if (command == "--help") {
        const std::string usage = tolmo::program_usage_text();
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        return 0;
    }
    if (command == "cold-boot") {
        run_cold_boot(argc, argv);
        return 0;
    }
    if (command == "boot-stream") return run_boot_stream(argc, argv);
    if (command == "rom-info") return tolmo_run_rom_info(argc, argv);
    if (command == "runtime-state-create") {
        run_runtime_state_create(argc, argv);
        return 0;
    }
    if (command == "runtime-state-info") {
        run_runtime_state_info(argc, argv);
        return 0;
    }
    std::fprintf(stderr, "unknown command: %s\n", command.c_str());
    return 2;
}

int main(int argc, char** argv) {
    tolmo_read_build_provenance(tolmo_executable_path());
    tolmo_install_crash_filter();
    // Timers sleep with clock_nanosleep, whose resolution needs no raising here.
    try {
        const int status = tolmo_dispatch(argc, argv);
        // A report that never reached its reader (a full disk, a closed pipe) is not a success.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw std::runtime_error("cannot write standard output");
        return status;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        tolmo_write_handled_failure(e.what());
        std::fprintf(stderr, "ERROR: %s\n", e.what());
        return 1;
    }
}
