#pragma once
// Per-model caches over the world catalog, built once per process: each model's decoded polygons,
// the source key of every polygon and, for matching polygons across shared edges, the keys of each
// polygon with one vertex left out. The key of a polygon is the set of SH-2 addresses its vertices
// are read from, so a polygon the game drew this frame and the same polygon taken from the catalog
// have equal keys.
//
// The caches carry no lock: every entry a worker reads is built beforehand on the thread that runs
// the world pass (the start-up warm-up and the pass's own priming); workers only read ready entries.
// An entry is valid only for the catalog it was built from; one catalog per process is assumed, and
// a catalog with another asset count resets the cache.

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "retail/retail_car_asset.hpp"
#include "retail/retail_world_catalog.hpp"
#include "bridge/native3d_scene.hpp"

namespace tolmo {

struct PrimitiveSourceKey {
    std::array<std::uint32_t, 4> ids{};  // vertex source addresses, sorted
    std::uint8_t count = 0;              // 0: no key

    bool valid() const { return count != 0; }
    friend bool operator==(const PrimitiveSourceKey&, const PrimitiveSourceKey&) = default;
};

// 64-bit FNV-1a over the count widened to 32 bits, then the four ids, each little-endian.
struct PrimitiveSourceKeyHash {
    std::uint64_t operator()(const PrimitiveSourceKey& key) const noexcept;
};

struct PreparedSeamAliasCandidate {
    std::uint32_t command_index = 0;  // position in the model's decoded polygon list
    std::uint8_t omitted_vertex = 0;
};

using PreparedSeamAliasMap =
    std::unordered_map<PrimitiveSourceKey, std::vector<PreparedSeamAliasCandidate>, PrimitiveSourceKeyHash>;

// The full key: all four slots sorted, so a triangle's spare 0 comes first. Empty unless the
// primitive is fully correlated, has 3 or 4 vertices and no zero source address.
PrimitiveSourceKey primitive_key(const Native3dScenePrimitive& primitive);
// The key of every vertex but `omitted`: the remaining slots sorted, zeros at the end.
PrimitiveSourceKey primitive_key_omitting_vertex(const Native3dScenePrimitive& primitive, std::uint8_t omitted);

// `asset` must be catalog.asset(asset_index). An index outside the catalog gives a static empty
// container. References stay valid until a catalog with another asset count resets the cache.
const std::vector<RetailModelPrimitive>& decoded_world_commands(const RetailWorldCatalog& catalog,
                                                                std::uint16_t asset_index,
                                                                const RetailModelAsset& asset);
const std::vector<PrimitiveSourceKey>& prepared_world_command_keys(const RetailWorldCatalog& catalog,
                                                                   std::uint16_t asset_index,
                                                                   const RetailModelAsset& asset);
const PreparedSeamAliasMap& prepared_world_seam_alias_candidates(const RetailWorldCatalog& catalog,
                                                                 std::uint16_t asset_index,
                                                                 const RetailModelAsset& asset);

// Fills every model's entries and every course's detail-lift table. Runs once, before any thread
// that reads the caches exists. A decoder error passes through, leaving that entry not ready.
void warm_world_visibility_caches(const RetailWorldCatalog& catalog);

// Whether an entry is built; for tests of the cache's own rules.
bool decoded_world_commands_ready(std::uint16_t asset_index);
bool prepared_world_command_keys_ready(std::uint16_t asset_index);
bool prepared_world_seam_alias_candidates_ready(std::uint16_t asset_index);

}  // namespace tolmo
