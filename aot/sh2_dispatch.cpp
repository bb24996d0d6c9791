/*
 * Maps addresses in each SH-2 code image to compiled block functions, and fills any gap on first
 * use. resolve_sh2 reads an image's slot table without locking. resolve_sh2_or_materialize,
 * holding g_lazy_mutex, first tries the block's per-block module already in the cache folder.
 * Otherwise it materializes the block's C text and compiles it with TCC under a cross-process
 * cache lock, then loads the module and installs its function with install_sh2_symbol.
 * cached_dynamic_sh2_pcs recovers those modules' entry addresses from their file names.
 */
#include "aot/sh2_dispatch.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include <dlfcn.h>

#include "aot/module_cache.hpp"
#include "aot/module_loader.hpp"
#include "aot/tcc_binding.hpp"

namespace tolmo::local_aot {

// One table per Sh2Image value 0 to 2; table_of turns any other number into null.
std::array<Sh2DispatchTable, 3> g_sh2;
std::mutex g_lazy_mutex;

namespace {

// The table of an image, or null for a number above 2: no image borrows another's table, so
// the lazy path refuses such a number instead of running another image's block.
Sh2DispatchTable* table_of(Sh2Image image) {
    const auto number = static_cast<std::size_t>(image);
    return number < g_sh2.size() ? &g_sh2[number] : nullptr;
}

// Null for a missing table, an address below the base, an odd offset or an offset past the last
// slot; e.g. base 0x100 and address 0x106 give offset 6, slot 3.
QzSh2Function lookup(const Sh2DispatchTable* table_pointer, std::uint32_t address) {
    if (table_pointer == nullptr) return nullptr;
    const Sh2DispatchTable& table = *table_pointer;
    if (address < table.base) return nullptr;
    const std::uint32_t offset = address - table.base;
    if ((offset & 1) != 0 || offset / 2 >= table.slots.size()) return nullptr;
    return table.slots[offset / 2];
}

// Loads a module and finds the block's function in it. A module that loads but lacks the
// function is unloaded again, so that a rebuilt file of the same name is really loaded afresh.
QzSh2Function load_block(const std::filesystem::path& file, const std::string& symbol) {
    // open_module lies outside the try, so only a failed symbol lookup leads to the unload below.
    void* module = open_module(file);
    try {
        return load_symbol<QzSh2Function>(module, symbol);
    } catch (...) {
        // Searches from the newest entry, where the module just opened is expected;
        // std::next(loaded).base() turns the reverse iterator into the forward iterator of the
        // same element.
        const auto loaded = std::find_if(g_modules.rbegin(), g_modules.rend(),
                                         [module](const LoadedModule& m) { return m.handle == module; });
        if (loaded != g_modules.rend()) {
            g_modules.erase(std::next(loaded).base());
            ::dlclose(module);
        }
        throw;
    }
}

}  // namespace

QzSh2Function resolve_sh2(Sh2Image image, std::uint32_t address) {
    return lookup(table_of(image), address);
}

// The pointer refers to the vector's storage, which install_sh2_symbol invalidates whenever it
// inserts or resizes.
Sh2DispatchView sh2_dispatch_view(Sh2Image image) {
    Sh2DispatchTable* table = table_of(image);
    if (table == nullptr) return {};
    return {table->base, table->slots.data(), table->slots.size()};
}

void install_sh2_symbol(Sh2Image image, std::uint32_t address, QzSh2Function function) {
    Sh2DispatchTable* table_pointer = table_of(image);
    if (function == nullptr || (address & 1) != 0 || table_pointer == nullptr)
        throw std::runtime_error("invalid SH2 dispatch entry");
    Sh2DispatchTable& table = *table_pointer;
    if (table.slots.empty()) {
        table.base = address;
        table.slots.assign(1, function);
        return;
    }
    // Growing downwards: base 0x200 and address 0x1F8 insert 4 null slots in front, so the old
    // slot 0 moves to index 4 and still serves 0x200; both addresses are even, so the halving is
    // exact.
    if (address < table.base) {
        table.slots.insert(table.slots.begin(), (table.base - address) / 2, nullptr);
        table.base = address;
        table.slots[0] = function;
        return;
    }
    const std::size_t index = (address - table.base) / 2;
    if (index >= table.slots.size()) table.slots.resize(index + 1, nullptr);
    table.slots[index] = function;
}

bool materialize_sh2_block(Sh2Image image, std::uint32_t address, bootstrap::Sh2MaterializedProgram& program,
                           std::string& error) {
    // Image base 0, yield reason 0 and options 1, which leaves out the per-instruction cycle
    // statements, since the linear materializer writes them only for options 0.
    const std::vector<std::uint8_t>& code = g_sh2_images[static_cast<std::size_t>(image)];
    return bootstrap::materialize_sh2_image_from_entry(code, 0, address, program, error, static_cast<QzYieldReason>(0),
                                                       sh2_image_runtime_base(image), 1);
}

QzSh2Function resolve_sh2_or_materialize(Sh2Image image, std::uint32_t address) {
    if (QzSh2Function function = resolve_sh2(image, address)) return function;
    std::lock_guard lock(g_lazy_mutex);
    // Checked again under the lock, so a thread that waited here returns the block another thread
    // installed meanwhile instead of rebuilding it.
    if (QzSh2Function function = resolve_sh2(image, address)) return function;
    if (!g_initialized || g_cache_dir.empty())
        throw std::runtime_error("local AOT is not initialized for lazy SH2 materialization");
    const auto number = static_cast<unsigned>(image);
    if (number > 2 || g_sh2_images[number].empty())
        throw std::runtime_error("SH2 image is unavailable for lazy materialization");

    const std::filesystem::path file =
        module_path(g_cache_dir / std::string(sh2_dynamic_folder), sh2_dynamic_module_name(number, address));
    const std::string symbol = "qz_runtime_sh2_" + hex8(address);

    // Set when an existing file fails to load or lacks its symbol; it forces a rebuild below even
    // though the file exists.
    bool damaged = false;
    if (std::filesystem::is_regular_file(file)) {
        // A file that does not load or lacks its function (damaged) is rebuilt once, as the 68K
        // module is, rather than failing this block for ever. The new file replaces it by a rename.
        try {
            QzSh2Function function = load_block(file, symbol);
            install_sh2_symbol(image, address, function);
            return function;
        } catch (const std::exception&) {
            damaged = true;
        }
    }

    {
        CacheBuildLock lock(g_cache_dir);
        // Another process may have built it while this one waited for the lock.
        if (damaged || !std::filesystem::is_regular_file(file)) {
            bootstrap::Sh2MaterializedProgram program;
            std::string error;
            if (!materialize_sh2_block(image, address, program, error))
                throw std::runtime_error("lazy SH2 materialization failed at 0x" + hex8(address) + ": " + error);
            // The TCC binding is released on both the success and the failure path of
            // compile_module, and the failure is rethrown.
            TccApi tcc = load_tcc();
            try {
                compile_module(tcc, program.source, file);
            } catch (...) {
                release_tcc(tcc);
                throw;
            }
            release_tcc(tcc);
        }
    }

    // Reached after a build or when another process built the file; a failure here propagates with
    // the table unchanged.
    QzSh2Function function = load_block(file, symbol);
    install_sh2_symbol(image, address, function);
    return function;
}

std::vector<std::uint32_t> cached_dynamic_sh2_pcs(const std::filesystem::path& cache_folder, std::uint64_t image) {
    std::vector<std::uint32_t> pcs;
    const std::filesystem::path folder = cache_folder / std::string(sh2_dynamic_folder);
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return pcs;
    std::filesystem::directory_iterator entry(folder, error);
    if (error) return pcs;
    // Accepted stems are "sh2-dynamic-<digit>-" plus exactly eight hex digits; e.g.
    // "sh2-dynamic-1-00000A40" yields 0xA40. The digit is '0' + image.
    const std::string prefix = std::string("sh2-dynamic-") + static_cast<char>('0' + image) + "-";
    for (const std::filesystem::directory_iterator end; entry != end;) {
        if (entry->is_regular_file()) {
            const std::string stem = entry->path().filename().stem().string();
            if (stem.size() == prefix.size() + 8 && stem.compare(0, prefix.size(), prefix) == 0 &&
                std::all_of(stem.begin() + prefix.size(), stem.end(),
                            [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
                pcs.push_back(static_cast<std::uint32_t>(std::stoul(stem.substr(prefix.size()), nullptr, 16)));
        }
        // A folder that cannot be opened gives an empty list, but a failure while advancing
        // throws.
        entry.increment(error);
        if (error) throw std::filesystem::filesystem_error("cannot list cached SH2 modules", folder, error);
    }
    // Directory order is unspecified, so the list is sorted; unique drops names that give the same
    // address, such as ones differing only in extension or hex case.
    std::sort(pcs.begin(), pcs.end());
    pcs.erase(std::unique(pcs.begin(), pcs.end()), pcs.end());
    return pcs;
}

std::uint32_t sh2_image_source_pc(Sh2Image image) {
    switch (image) {
    case Sh2Image::transform_program: return g_runtime_profile.transform_source;
    case Sh2Image::raster_overlay: return g_runtime_profile.raster_source;
    // Image 0, and any other value, has no cartridge range and gives 0.
    default: return 0;
    }
}

std::uint32_t sh2_image_size(Sh2Image image) {
    switch (image) {
    case Sh2Image::transform_program: return g_runtime_profile.transform_length;
    case Sh2Image::raster_overlay: return g_runtime_profile.raster_length;
    default: return 0;
    }
}

}  // namespace tolmo::local_aot
