#pragma once
// The inventory of the game's 3D world models, found in the cartridge image by structure alone:
// the course directory, the course tables it names, the model-family table and every model a
// course table names. Built once by load_from_rom and read-only afterwards (no lock: it is
// complete before any other thread reads it).
//
// Guest addresses: course tables are 68K addresses (image offset = address - 0x800000); models are
// SH-2 addresses in the cartridge window (image offset = address - 0x22000000).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "retail/retail_car_asset.hpp"

namespace tolmo {

// One course: its position in the course directory, the 68K address of its course table and the
// asset indices of its models, ascending.
struct RetailWorldCourseCatalog {
    uint16_t course_index = 0;
    uint32_t table_address = 0;
    std::span<const uint16_t> asset_indices;
};

class RetailWorldCatalog {
    // The owned data of one model; `assets` views these.
    struct ParsedModel {
        uint32_t root = 0;
        std::string key;  // "retail/world:0x%08X:model-v1"
        std::vector<RetailModelVertex> vertices;
        std::vector<uint16_t> command_words;  // first command word through the end word
    };

    RetailWorldCatalog() = default;

    std::vector<ParsedModel> models;  // ascending root; owns everything the views below point into

public:
    // Throws std::runtime_error (std::logic_error for broken internal invariants) when a table is
    // missing, ambiguous or malformed.
    static RetailWorldCatalog load_from_rom(std::span<const uint8_t> image);

    // The views point into the catalog's own heap storage: a move keeps it in place, a copy
    // would leave the views pointing at the original.
    RetailWorldCatalog(const RetailWorldCatalog&) = delete;
    RetailWorldCatalog& operator=(const RetailWorldCatalog&) = delete;
    RetailWorldCatalog(RetailWorldCatalog&&) noexcept = default;
    RetailWorldCatalog& operator=(RetailWorldCatalog&&) noexcept = default;
    ~RetailWorldCatalog() = default;

    bool is_course_model_root(uint32_t root) const;
    bool is_variant_model_root(uint32_t root) const;
    // Null when the index is out of range.
    const RetailModelAsset* asset(uint16_t index) const;
    const RetailWorldCourseCatalog* course(uint16_t index) const;

    // Read by the catalog's users; never changed after construction.
    std::vector<RetailModelAsset> assets;                     // parallel to the models; position = asset index
    std::vector<std::vector<uint16_t>> course_asset_indices;  // one per directory entry
    std::vector<RetailWorldCourseCatalog> courses;            // directory order
    std::vector<uint32_t> variant_roots;                      // model-family members, ascending
};

}  // namespace tolmo
