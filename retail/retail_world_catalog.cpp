/*
 * Finds the course directory, its course tables and the model-family table by scanning the image
 * for structure, then parses every model a course table names. load_from_rom runs the family-table
 * scan, then the directory scan, reads each distinct table's non-filler cells and merges their
 * roots into one ascending, duplicate-free list. It parses each root's vertices and command words
 * and numbers the assets in that order. Course index lists come last from a root-to-index map, and
 * the lookups binary-search assets and variant_roots, so both must stay sorted by root.
 */
#include "retail/retail_world_catalog.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>

#include "base/byte_order.hpp"

namespace tolmo {

namespace {

constexpr uint32_t kTrackDataBase = 0x800000;
constexpr uint32_t kSh2CartridgeBase = 0x22000000;
constexpr size_t kCourseTableBytes = 4096;
constexpr size_t kCourseTableCells = kCourseTableBytes / 4;
constexpr size_t kMaxDirectoryEntries = 32;
constexpr uint32_t kMaxModelVertices = 1024;
constexpr uint32_t kCommandBudget = 16384;  // a model holds at most 16 383 commands

using Image = std::span<const uint8_t>;

uint32_t read_be32(Image image, uint64_t offset) {
    if (offset > image.size() || image.size() - offset < 4)
        throw std::runtime_error("retail world catalog read exceeds cartridge image");
    return load_be32(image.data() + offset);
}

uint16_t read_be16(Image image, uint64_t offset) {
    if (offset > image.size() || image.size() - offset < 2)
        throw std::runtime_error("retail world catalog read exceeds cartridge image");
    return load_be16(image.data() + offset);
}

// Turns a guest address into an image offset and throws, with `what` in the message, when it lies
// below the base or at or past the image end; root 0x22000010 with base 0x22000000 gives offset
// 0x10.
uint64_t mapped_offset(uint32_t address, uint32_t base, uint64_t size, const char* what) {
    if (address < base) throw std::runtime_error(std::string(what) + " address is below mapped ROM base");
    const uint64_t offset = uint64_t(address) - base;
    if (offset >= size) throw std::runtime_error(std::string(what) + " address is outside cartridge image");
    return offset;
}

bool bytes_remain(Image image, uint64_t offset, uint64_t count) {
    return offset <= image.size() && image.size() - offset >= count;
}

// A model root by address alone: even, in the cartridge window and inside the image.
bool plausible_root(Image image, uint32_t value) {
    return value >= kSh2CartridgeBase && (value & 1u) == 0 && uint64_t(value) - kSh2CartridgeBase < image.size();
}

// Accepts a 4096-aligned address whose 1024 cells hold one filler value more than 512 times, every
// other cell being a plausible root and at least one such cell. The filler is the value with the
// highest count, the first to reach it on a tie: 1000 cells of one value and 24 roots give that
// value as filler. filler_out is written only on success.
bool inspect_course_table(Image image, uint32_t address, uint32_t* filler_out) {
    if (address < kTrackDataBase || (address & 0xFFFu) != 0) return false;
    const uint64_t offset = uint64_t(address) - kTrackDataBase;
    if (offset > image.size() || !bytes_remain(image, offset, kCourseTableBytes)) return false;

    std::unordered_map<uint32_t, uint32_t> counts;
    counts.reserve(kCourseTableCells);
    uint32_t filler = 0;
    uint32_t best = 0;
    for (size_t i = 0; i < kCourseTableCells; ++i) {
        const uint32_t n = ++counts[read_be32(image, offset + 4 * i)];
        if (n > best) {
            best = n;
            filler = read_be32(image, offset + 4 * i);
        }
    }
    if (best <= kCourseTableCells / 2) return false;  // only one value can exceed half

    size_t roots = 0;
    for (size_t i = 0; i < kCourseTableCells; ++i) {
        const uint32_t cell = read_be32(image, offset + 4 * i);
        if (cell == filler) continue;
        if (!plausible_root(image, cell)) return false;
        ++roots;
    }
    if (roots == 0) return false;
    if (filler_out) *filler_out = filler;
    return true;
}

// Byte size of a well-formed model at `root`, or 0.
uint64_t model_serialized_size(Image image, uint32_t root) {
    // Layout: a big-endian vertex count n (1 to 1024), two more bytes, n vertices of 6 bytes, then
    // commands up to the end word. Each command is a command word and an attribute word, then
    // index words (3 or 4 when the high byte is zero, 1 or 2 otherwise, the smaller for
    // triangles), plus 3 words for the normal flag.
    if (root < kSh2CartridgeBase || (root & 1u) != 0) return 0;
    const uint64_t o = uint64_t(root) - kSh2CartridgeBase;
    if (!bytes_remain(image, o, 4)) return 0;
    const uint32_t n = read_be16(image, o);
    if (n < 1 || n > kMaxModelVertices) return 0;
    uint64_t p = o + 4 + 6 * uint64_t(n);
    if (p > image.size()) return 0;
    for (uint32_t commands = 0; commands < kCommandBudget; ++commands) {
        if (!bytes_remain(image, p, 2)) return 0;
        const uint16_t command = read_be16(image, p);
        if (command == kRetailModelEndWord) {
            const uint64_t size = p + 2 - o;
            // The size runs from the root through the end word: n = 2 with the end word first
            // gives 4 + 12 + 2 = 18 bytes.
            return size > 0xFFFFFFFFu ? 0 : size;
        }
        if (!bytes_remain(image, p + 2, 2) || (command & kRetailOpcodeOutsideFamily) != 0) return 0;
        const bool triangle = (command & kRetailOpcodeTriangle) != 0;
        // High byte zero with the triangle and normal flags set gives payload 2·3 + 6 = 12, so the
        // command takes 16 bytes with its two leading words.
        uint64_t payload = 2 * uint64_t((command >> 8) == 0 ? (triangle ? 3 : 4) : (triangle ? 1 : 2));
        if (command & kRetailOpcodeNormal) payload += 6;
        if (!bytes_remain(image, p + 4, payload)) return 0;
        p += 4 + payload;
    }
    return 0;
}

// Finds the model-family table as the longest run of consecutive records, trying strides 8 to 32
// in steps of 4 and every even phase below the stride. A record passes when its first long is a
// well-formed model and every later long is zero or one. A best run under 4 records, or two runs
// tied at the longest, throws.
std::vector<uint32_t> discover_variant_model_roots(Image image) {
    // Each address is probed under many strides and phases, so its model check is cached here.
    std::unordered_map<uint32_t, bool> memo;
    auto valid_model = [&](uint32_t address) {
        if (!plausible_root(image, address)) return false;
        auto [it, inserted] = memo.try_emplace(address, false);
        if (inserted) it->second = model_serialized_size(image, address) != 0;
        return it->second;
    };
    auto record_passes = [&](uint64_t position, uint64_t stride) {
        if (!valid_model(read_be32(image, position))) return false;
        for (uint64_t i = 4; i < stride; i += 4) {
            const uint32_t value = read_be32(image, position + i);
            if (value != 0 && !valid_model(value)) return false;
        }
        return true;
    };

    uint64_t best_count = 0;
    uint64_t best_stride = 0;
    uint64_t best_start = 0;
    bool ambiguous = false;
    // Ties are judged only against the current best, so a later longer run clears the ambiguity
    // and ties below the best never count.
    auto close_run = [&](uint64_t count, uint64_t stride, uint64_t start) {
        if (count == 0) return;
        if (count > best_count) {
            best_count = count;
            best_stride = stride;
            best_start = start;
            ambiguous = false;
        } else if (count == best_count) {
            ambiguous = true;
        }
    };

    for (uint64_t stride = 8; stride <= 32; stride += 4) {
        for (uint64_t phase = 0; phase < stride; phase += 2) {
            uint64_t run = 0;
            uint64_t run_start = 0;
            // bytes_remain keeps the whole record inside the image, so record_passes reads nothing
            // past position + stride.
            for (uint64_t position = phase; bytes_remain(image, position, stride); position += stride) {
                if (record_passes(position, stride)) {
                    if (run == 0) run_start = position;
                    ++run;
                } else {
                    close_run(run, stride, run_start);
                    run = 0;
                }
            }
            close_run(run, stride, run_start);
        }
    }
    if (best_count < 4 || ambiguous)
        throw std::runtime_error("retail model-family table is missing or structurally ambiguous");

    std::vector<uint32_t> roots;
    for (uint64_t r = 0; r < best_count; ++r)
        for (uint64_t i = 0; i < best_stride; i += 4) {
            const uint32_t value = read_be32(image, best_start + r * best_stride + i);
            if (value != 0 && valid_model(value)) roots.push_back(value);
        }
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    return roots;
}

// Finds the course directory as the longest run, 2 to 32 entries, of consecutive 4-aligned longs
// that each name a valid course table; a tie at the longest length throws. Entries may repeat an
// address.
std::vector<uint32_t> find_course_directory(Image image) {
    std::unordered_map<uint32_t, bool> memo;
    auto valid_table = [&](uint32_t address) {
        // Cheap refusals first: nearly every long of the image fails them.
        if (address < kTrackDataBase || (address & 0xFFFu) != 0 || uint64_t(address) - kTrackDataBase >= image.size())
            return false;
        auto [it, inserted] = memo.try_emplace(address, false);
        if (inserted) it->second = inspect_course_table(image, address, nullptr);
        return it->second;
    };

    std::vector<uint32_t> best;
    best.reserve(kMaxDirectoryEntries);
    std::vector<uint32_t> run;
    run.reserve(kMaxDirectoryEntries);
    bool ambiguous = false;
    // Each start needs two longs left, since a directory has at least two entries.
    for (uint64_t start = 0; bytes_remain(image, start, 8); start += 4) {
        if (start >= 4 && valid_table(read_be32(image, start - 4))) continue;  // inside a run
        if (!valid_table(read_be32(image, start))) continue;
        run.clear();
        // A run longer than 32 is cut to its first 32 entries, and the entries past the cut are
        // then skipped as inside the run.
        for (uint64_t at = start; run.size() < kMaxDirectoryEntries && bytes_remain(image, at, 4); at += 4) {
            const uint32_t entry = read_be32(image, at);
            if (!valid_table(entry)) break;
            run.push_back(entry);
        }
        if (run.size() < 2) continue;
        if (run.size() > best.size()) {
            best = run;
            ambiguous = false;
        } else if (run.size() == best.size()) {
            ambiguous = true;
        }
    }
    if (best.size() < 2 || ambiguous)
        throw std::runtime_error("retail course directory is missing or structurally ambiguous");
    return best;
}

}  // namespace

RetailWorldCatalog RetailWorldCatalog::load_from_rom(std::span<const uint8_t> image) {
    RetailWorldCatalog catalog;
    catalog.variant_roots = discover_variant_model_roots(image);
    const std::vector<uint32_t> directory = find_course_directory(image);

    // Each distinct table once, in order of first appearance.
    std::unordered_map<uint32_t, std::vector<uint32_t>> table_roots;
    std::vector<uint32_t> all_roots;
    for (const uint32_t address : directory) {
        // A repeated directory address reuses the first reading; the repeat still gets its own
        // course below.
        if (table_roots.count(address)) continue;
        const uint64_t offset = mapped_offset(address, kTrackDataBase, image.size(), "track-data ROM");
        if (!bytes_remain(image, offset, kCourseTableBytes))
            throw std::runtime_error("retail course table overruns cartridge image");
        uint32_t filler = 0;
        // Inspected again to obtain the filler, which the directory scan's cache does not keep.
        if (!inspect_course_table(image, address, &filler))
            throw std::runtime_error("retail course table has invalid structure");
        std::vector<uint32_t> roots;
        for (size_t i = 0; i < kCourseTableCells; ++i) {
            const uint32_t cell = read_be32(image, offset + 4 * i);
            if (cell != filler) roots.push_back(cell);
        }
        // Sorted roots later map to ascending asset indices, because asset indices follow
        // ascending root order.
        std::sort(roots.begin(), roots.end());
        roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
        if (roots.empty()) throw std::runtime_error("retail course table contains no models");
        all_roots.insert(all_roots.end(), roots.begin(), roots.end());
        table_roots.emplace(address, std::move(roots));
    }
    std::sort(all_roots.begin(), all_roots.end());
    all_roots.erase(std::unique(all_roots.begin(), all_roots.end()), all_roots.end());
    // Asset indices are uint16_t, so at most 65535 roots, numbered 0 to 65534, fit.
    if (all_roots.size() > 65535) throw std::runtime_error("retail world catalog exceeds 16-bit asset index range");

    catalog.models.reserve(all_roots.size());
    for (const uint32_t root : all_roots) {
        ParsedModel model;
        model.root = root;
        char key[48];
        // The key is 15 + 8 + 9 = 32 characters plus the terminator, inside the 48-byte buffer.
        std::snprintf(key, sizeof key, "retail/world:0x%08X:model-v1", unsigned(root));
        model.key = key;
        // Course-table cells were only checked as plausible roots, never parsed, so each bound is
        // checked here and any failure throws instead of skipping the model.
        const uint64_t o = mapped_offset(root, kSh2CartridgeBase, image.size(), "SH2 cartridge");
        const uint32_t n = read_be16(image, o);
        if (n < 1 || n > kMaxModelVertices) throw std::runtime_error("retail world model has implausible vertex count");
        if (!bytes_remain(image, o, 4 + 6 * uint64_t(n)))
            throw std::runtime_error("retail world model vertex stream overruns cartridge image");
        model.vertices.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t v = o + 4 + 6 * uint64_t(i);
            model.vertices.push_back(RetailModelVertex{int16_t(read_be16(image, v)), int16_t(read_be16(image, v + 2)),
                                                       int16_t(read_be16(image, v + 4))});
        }
        model.command_words.reserve(128);
        uint64_t p = o + 4 + 6 * uint64_t(n);
        // take reads through read_be16, so a stream running past the image throws; every word, the
        // end word included, is kept.
        auto take = [&]() {
            const uint16_t word = read_be16(image, p);
            p += 2;
            model.command_words.push_back(word);
            return word;
        };
        uint32_t budget = kCommandBudget;
        for (;;) {
            const uint16_t command = take();
            if (command == kRetailModelEndWord) break;
            take();  // attribute
            if (command & kRetailOpcodeOutsideFamily)
                throw std::runtime_error("retail world model uses unsupported command family");
            const bool triangle = (command & kRetailOpcodeTriangle) != 0;
            const int indices = (command >> 8) == 0 ? (triangle ? 3 : 4) : (triangle ? 1 : 2);
            for (int i = 0; i < indices; ++i) take();
            if (command & kRetailOpcodeNormal)
                for (int i = 0; i < 3; ++i) take();
            // Counted after each command, so a 16384th non-end command throws.
            if (--budget == 0) throw std::runtime_error("retail world model command stream exceeds safety cap");
        }
        catalog.models.push_back(std::move(model));
    }

    std::unordered_map<uint32_t, uint16_t> asset_of_root;
    asset_of_root.reserve(catalog.models.size());
    catalog.assets.reserve(catalog.models.size());
    for (const ParsedModel& model : catalog.models) {
        // An asset's index is its position in assets, which equals its position in models and in
        // all_roots.
        asset_of_root.emplace(model.root, uint16_t(catalog.assets.size()));
        catalog.assets.push_back(RetailModelAsset{model.root, model.key, model.vertices, model.command_words});
    }

    catalog.course_asset_indices.reserve(directory.size());
    catalog.courses.reserve(directory.size());
    for (const uint32_t address : directory) {
        const auto table = table_roots.find(address);
        // The first loop entered every directory address into table_roots and every table root
        // into all_roots, so these lookups cannot miss.
        if (table == table_roots.end()) throw std::logic_error("retail world catalog lost a course table");
        std::vector<uint16_t> indices;
        indices.reserve(table->second.size());
        for (const uint32_t root : table->second) {
            const auto found = asset_of_root.find(root);
            if (found == asset_of_root.end()) throw std::logic_error("retail world catalog lost a model root");
            indices.push_back(found->second);
        }
        catalog.course_asset_indices.push_back(std::move(indices));
    }
    // Course i views course_asset_indices[i], which the loop above filled completely.
    for (size_t i = 0; i < directory.size(); ++i)
        catalog.courses.push_back(RetailWorldCourseCatalog{uint16_t(i), directory[i], catalog.course_asset_indices[i]});
    return catalog;
}

// Binary search by root works because assets follow the ascending, duplicate-free all_roots.
bool RetailWorldCatalog::is_course_model_root(uint32_t root) const {
    const auto it = std::lower_bound(assets.begin(), assets.end(), root,
                                     [](const RetailModelAsset& a, uint32_t r) { return a.root < r; });
    return it != assets.end() && it->root == root;
}

bool RetailWorldCatalog::is_variant_model_root(uint32_t root) const {
    return std::binary_search(variant_roots.begin(), variant_roots.end(), root);
}

const RetailModelAsset* RetailWorldCatalog::asset(uint16_t index) const {
    return index < assets.size() ? &assets[index] : nullptr;
}

const RetailWorldCourseCatalog* RetailWorldCatalog::course(uint16_t index) const {
    if (index >= courses.size() || courses[index].course_index != index) return nullptr;
    return &courses[index];
}

}  // namespace tolmo
