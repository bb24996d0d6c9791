#include "aot/recompiler_init.hpp"

#include <array>
#include <iostream>
#include <map>
#include <stdexcept>

#include "aot/module_cache.hpp"
#include "aot/module_loader.hpp"
#include "aot/sh2_dispatch.hpp"
#include "aot/tcc_binding.hpp"
#include "base/supported_rom.hpp"

namespace tolmo::local_aot {

std::mutex g_mutex;
M68kDispatchTable g_m68k;

namespace {

// Overlay ranges, cache folder and SH-2 code images with empty tables, as every attempt starts.
void prepare_images(const RomImage& image, const RetailRomData& rom, const std::filesystem::path& cache_dir) {
    g_runtime_profile.transform_source = rom.transform_overlay.image_offset;
    g_runtime_profile.transform_length = rom.transform_overlay.length;
    g_runtime_profile.raster_source = rom.raster_overlay.image_offset;
    g_runtime_profile.raster_length = rom.raster_overlay.length;
    g_cache_dir = cache_dir;

    const std::span<const std::uint8_t> bytes = image.bytes();
    const std::uint64_t transform_end =
        std::uint64_t{rom.transform_overlay.image_offset} + rom.transform_overlay.length;
    if (transform_end > bytes.size()) throw std::runtime_error("transform source outside ROM");
    const std::uint64_t raster_end = std::uint64_t{rom.raster_overlay.image_offset} + rom.raster_overlay.length;
    if (raster_end > bytes.size() || rom.raster_overlay.length > rom.transform_overlay.length)
        throw std::runtime_error("raster source outside ROM");

    const auto transform = bytes.subspan(rom.transform_overlay.image_offset, rom.transform_overlay.length);
    g_sh2_images[0].assign(bytes.begin(), bytes.end());
    g_sh2_images[1].assign(transform.begin(), transform.end());
    g_sh2_images[2].assign(transform.begin(), transform.end());
    const auto raster = bytes.subspan(rom.raster_overlay.image_offset, rom.raster_overlay.length);
    std::copy(raster.begin(), raster.end(), g_sh2_images[2].begin());
    for (std::size_t i = 0; i < g_sh2.size(); ++i)
        g_sh2[i] = {0, std::vector<QzSh2Function>((g_sh2_images[i].size() + 1) / 2)};
}

// Compiles the aggregate of `pcs` of `image` into `file`.
void build_sh2_aggregate(Sh2Image image, const std::vector<std::uint32_t>& pcs, const std::filesystem::path& file) {
    std::string joined;
    for (std::size_t i = 0; i < pcs.size(); ++i) {
        bootstrap::Sh2MaterializedProgram program;
        std::string error;
        if (!materialize_sh2_block(image, pcs[i], program, error))
            throw std::runtime_error("cached SH2 aggregate materialization failed at 0x" + hex8(pcs[i]) + ": " + error);
        if (i == 0)
            joined = program.source;
        else
            joined += function_only(program.source, program.symbol) + "\n";
    }
    TccApi tcc = load_tcc();
    try {
        compile_module(tcc, joined, file);
    } catch (...) {
        release_tcc(tcc);
        throw;
    }
    release_tcc(tcc);
}

// Loads (building it first when absent) the aggregate of the per-block modules an earlier run left
// for image `number`. Its failures are only a warning: the blocks then go through the lazy path.
void load_sh2_aggregate(unsigned number) {
    const auto image = static_cast<Sh2Image>(number);
    try {
        const std::vector<std::uint32_t> pcs = cached_dynamic_sh2_pcs(g_cache_dir, number);
        if (pcs.empty()) return;
        const std::filesystem::path file = module_path(g_cache_dir / std::string(sh2_dynamic_folder),
                                                       sh2_aggregate_module_name(number, sh2_aggregate_hash(pcs)));
        if (!std::filesystem::is_regular_file(file)) {
            CacheBuildLock lock(g_cache_dir);
            // Another process may have built it while this one waited for the lock.
            if (!std::filesystem::is_regular_file(file)) build_sh2_aggregate(image, pcs, file);
        }
        void* module = open_module(file);
        for (const std::uint32_t pc : pcs)
            install_sh2_symbol(image, pc, load_symbol<QzSh2Function>(module, "qz_runtime_sh2_" + hex8(pc)));
    } catch (const std::exception& e) {
        std::cerr << "warning: cached SH2 aggregate unavailable: " << e.what() << "\n" << std::flush;
    }
}

// One attempt of the 68K stage after the module's presence was noted.
void run_m68k_stage(const RomImage& image, const RetailRomData& rom, bool cached) {
    const std::filesystem::path file = module_path(g_cache_dir, m68k_module_name);
    std::vector<M68kDerivedClosure> closures;
    bool built = false;
    if (!cached) {
        CacheBuildLock lock(g_cache_dir);
        // Another process may have built it while this one waited for the lock.
        if (!std::filesystem::is_regular_file(file)) {
            std::string source;
            closures = derive_m68k(image, rom, true, &source);
            compile_modules(load_tcc(), std::array<CompileJob, 1>{CompileJob{source, file}});
            built = true;
        }
    }
    if (!built) closures = derive_m68k(image, rom, false, nullptr);
    resolve_m68k_symbols(open_module(file), closures);
    for (unsigned number = 0; number < 3; ++number) load_sh2_aggregate(number);
}

void initialize_locked(const RomImage& image, const RetailRomData* prepared) {
    const std::string sha = image.source_rom_sha256_hex();
    if (g_initialized && sha == g_rom_sha) return;
    close_modules();
    g_initialized = false;
    g_rom_sha.clear();

    image.require_source_rom(supported_rom_sha256_hex());
    const std::filesystem::path cache_dir = cache_key_dir(cache_root(), sha);
    const RetailRomData rom = prepared != nullptr ? *prepared : RetailRomData::parse(image.bytes());
    prepare_images(image, rom, cache_dir);
    // 68K modules resolve the helper library by name; it must be in the process first. Its
    // absence is no fault of the cache, so it fails before the cache is judged.
    load_aot_runtime();

    for (bool retry = false;; retry = true) {
        const bool cached = std::filesystem::is_regular_file(module_path(cache_dir, m68k_module_name));
        try {
            run_m68k_stage(image, rom, cached);
            break;
        } catch (...) {
            close_modules();
            {
                // Not while another process is building a module in it.
                CacheBuildLock lock(cache_dir);
                std::error_code ignored;
                std::filesystem::remove_all(cache_dir, ignored);
            }
            if (!cached || retry) throw;
        }
        // A cached module that does not load or lacks a function: rebuild it once from scratch.
        std::filesystem::create_directories(cache_dir);
        prepare_images(image, rom, cache_dir);
    }
    g_rom_sha = sha;
    g_initialized = true;
}

}  // namespace

void initialize(const RomImage& image) {
    std::lock_guard lock(g_mutex);
    initialize_locked(image, nullptr);
}

void initialize(const RomImage& image, const RetailRomData& rom) {
    std::lock_guard lock(g_mutex);
    initialize_locked(image, &rom);
}

bool initialized() {
    return g_initialized;
}

std::uint32_t m68k_host_wait_pc() {
    return g_runtime_profile.host_wait_pc;
}

M68kDispatchView m68k_dispatch_view() {
    return {g_m68k.base, g_m68k.slots.data(), g_m68k.slots.size()};
}

QzM68kFunction resolve_m68k(std::uint32_t pc) {
    if (pc < g_m68k.base) return nullptr;
    const std::uint32_t offset = pc - g_m68k.base;
    if ((offset & 1) != 0 || offset / 2 >= g_m68k.slots.size()) return nullptr;
    return g_m68k.slots[offset / 2];
}

bool contains_m68k(std::uint32_t pc) {
    return resolve_m68k(pc) != nullptr;
}

void resolve_m68k_symbols(void* module, const std::vector<M68kDerivedClosure>& closures) {
    std::map<std::uint32_t, QzM68kFunction> functions;
    for (const M68kDerivedClosure& closure : closures) {
        const auto function = load_symbol<QzM68kFunction>(module, "qz_runtime_m68k_" + hex8(closure.root));
        for (const auto& instruction : closure.derivation.instructions) functions.emplace(instruction.pc, function);
        functions[closure.root] = function;
    }
    if (functions.empty()) return;
    const std::uint32_t lowest = functions.begin()->first;
    const std::uint32_t highest = functions.rbegin()->first;
    g_m68k.base = lowest;
    g_m68k.slots.assign((highest - lowest) / 2 + 1, nullptr);
    for (const auto& [pc, function] : functions) g_m68k.slots[(pc - lowest) / 2] = function;
}

void close_modules() {
    close_loaded_modules();
    g_runtime_profile = {};
    g_m68k = {};
    for (Sh2DispatchTable& table : g_sh2) table = {};
    for (auto& image : g_sh2_images) image.clear();
    g_cache_dir.clear();
}

}  // namespace tolmo::local_aot
