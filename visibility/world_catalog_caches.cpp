/*
 * Serves three per-asset caches, each a function-local static indexed by the asset's position in
 * the catalog: decoded polygons, the sorted source-address key of each polygon, and a map from
 * one-vertex-omitted keys to the polygons that carry them. An entry is filled on its first request
 * and marked ready, and later requests return the stored entry. The key and alias caches build on
 * the decoded cache, so requesting either one fills the decoded entry first.
 * warm_world_visibility_caches requests all three for every asset and then builds each course's
 * detail-lift table.
 */
#include "visibility/world_catalog_caches.hpp"

#include <algorithm>

#include "bridge/native3d_render_bridge.hpp"
#include "visibility/course_detail_lifts.hpp"

namespace tolmo {
namespace {

// FNV-1a over a word's bytes, least significant first.
std::uint64_t fnv_word(std::uint64_t h, std::uint32_t word) {
    // Example: the word 0x11223344 feeds the bytes 0x44, 0x33, 0x22, 0x11 into hash_byte, in that
    // order.
    for (int i = 0; i < 4; ++i) h = Native3dRenderBridge::hash_byte(h, static_cast<std::uint8_t>(word >> (8 * i)));
    return h;
}

// A vertex's source address: 6 bytes per vertex, starting 4 bytes past the model root. Root
// 0x06010000 with index 2 gives 0x06010000 + 4 + 12 = 0x06010010.
std::uint32_t vertex_source(std::uint32_t root, std::uint32_t index) {
    return root + 4u + 6u * index;
}

// One cache: an entry and a ready flag per catalog asset.
template <typename Entry>
struct WorldCache {
    // One entry per asset, at the asset's catalog position; `ready` runs parallel to it.
    std::vector<Entry> entries;
    // 0 until the entry at the same position has been built; an entry whose build threw stays at
    // 0.
    std::vector<std::uint8_t> ready;

    // Resets when the catalog's asset count differs; returns null for an index outside it.
    Entry* slot(const RetailWorldCatalog& catalog, std::uint16_t index) {
        // The size check runs on every call, so a catalog with a different asset count drops every
        // entry and every ready flag at once. A catalog with the same count keeps the old entries.
        if (entries.size() != catalog.assets.size()) {
            entries.clear();
            entries.resize(catalog.assets.size());
            ready.assign(catalog.assets.size(), 0);
        }
        // The caller turns this null into its own static empty container.
        if (index >= entries.size()) return nullptr;
        return &entries[index];
    }
    // Bounds-checked, so an index the cache has never been sized for reads as not ready.
    bool is_ready(std::uint16_t index) const { return index < ready.size() && ready[index] != 0; }
};

// The static is created on the first call, and every call shares it; writes happen only where the
// header allows them.
WorldCache<std::vector<RetailModelPrimitive>>& decoded_cache() {
    static WorldCache<std::vector<RetailModelPrimitive>> cache;
    return cache;
}
WorldCache<std::vector<PrimitiveSourceKey>>& key_cache() {
    static WorldCache<std::vector<PrimitiveSourceKey>> cache;
    return cache;
}
WorldCache<PreparedSeamAliasMap>& alias_cache() {
    static WorldCache<PreparedSeamAliasMap> cache;
    return cache;
}

}  // namespace

// The count is hashed first and all four id slots follow, padding zeros included, so every key
// that compares equal also hashes equal.
std::uint64_t PrimitiveSourceKeyHash::operator()(const PrimitiveSourceKey& key) const noexcept {
    std::uint64_t h = fnv_word(Native3dRenderBridge::kFnvOffsetBasis, key.count);
    for (const std::uint32_t id : key.ids) h = fnv_word(h, id);
    return h;
}

// Example: a triangle with addresses 0x30, 0x10, 0x20 gives ids {0, 0x10, 0x20, 0x30} and count 3.
PrimitiveSourceKey primitive_key(const Native3dScenePrimitive& p) {
    PrimitiveSourceKey key;
    if (!p.fully_correlated_3d || (p.vertex_count != 3 && p.vertex_count != 4)) return key;
    for (std::uint8_t j = 0; j < p.vertex_count; ++j) {
        // A zero address discards the partly filled key and returns a fresh empty key with count
        // 0.
        if (p.vertices[j].source_address == 0) return PrimitiveSourceKey{};
        key.ids[j] = p.vertices[j].source_address;
    }
    key.count = p.vertex_count;
    std::sort(key.ids.begin(), key.ids.end());
    return key;
}

// A quad minus one vertex gives count 3 and a triangle gives count 2. Example: a triangle with
// addresses 0x40, 0x10, 0x30 and omitted 0 gives {0x10, 0x30, 0, 0}.
PrimitiveSourceKey primitive_key_omitting_vertex(const Native3dScenePrimitive& p, std::uint8_t omitted) {
    PrimitiveSourceKey key;
    if (!p.fully_correlated_3d || (p.vertex_count != 3 && p.vertex_count != 4) || omitted >= p.vertex_count) return key;
    std::size_t n = 0;
    for (std::uint8_t j = 0; j < p.vertex_count; ++j) {
        if (j == omitted) continue;
        if (p.vertices[j].source_address == 0) return PrimitiveSourceKey{};
        key.ids[n++] = p.vertices[j].source_address;
    }
    // Only the n filled slots are sorted, so padding stays at the end. A quad's three-vertex alias
    // {a,b,c,0} therefore never equals a triangle's full key {0,a,b,c}, even though both have
    // count 3.
    std::sort(key.ids.begin(), key.ids.begin() + std::ptrdiff_t(n));
    key.count = std::uint8_t(n);
    return key;
}

const std::vector<RetailModelPrimitive>& decoded_world_commands(const RetailWorldCatalog& catalog,
                                                                std::uint16_t asset_index,
                                                                const RetailModelAsset& asset) {
    static const std::vector<RetailModelPrimitive> empty;
    auto& cache = decoded_cache();
    std::vector<RetailModelPrimitive>* entry = cache.slot(catalog, asset_index);
    if (entry == nullptr) return empty;
    // The flag is read only after slot() has sized the ready vector for this catalog, so the index
    // is in range here.
    if (cache.ready[asset_index]) return *entry;
    *entry = decode_retail_model_commands(asset, nullptr);
    cache.ready[asset_index] = 1;
    return *entry;
}

const std::vector<PrimitiveSourceKey>& prepared_world_command_keys(const RetailWorldCatalog& catalog,
                                                                   std::uint16_t asset_index,
                                                                   const RetailModelAsset& asset) {
    static const std::vector<PrimitiveSourceKey> empty;
    auto& cache = key_cache();
    std::vector<PrimitiveSourceKey>* entry = cache.slot(catalog, asset_index);
    if (entry == nullptr) return empty;
    if (cache.ready[asset_index]) return *entry;
    // This may build the decoded entry as well; the returned reference stays valid while this
    // entry is built.
    const std::vector<RetailModelPrimitive>& decoded = decoded_world_commands(catalog, asset_index, asset);
    std::vector<PrimitiveSourceKey> keys;
    keys.reserve(decoded.size());
    for (const RetailModelPrimitive& polygon : decoded) {
        // Every polygon gets a key, valid or not, so the list stays parallel to the decoded list.
        PrimitiveSourceKey key;
        // Here the count is copied as decoded, with no 3-or-4 check and no zero check, so a key's
        // position always equals its polygon's position in the decoded list.
        key.count = polygon.count;
        for (std::size_t j = 0; j < polygon.count && j < 4; ++j)
            key.ids[j] = vertex_source(asset.root, polygon.indices[j]);
        // All four slots are sorted, as in primitive_key, so a polygon's catalog key equals the
        // key of the same polygon read from the frame.
        std::sort(key.ids.begin(), key.ids.end());
        keys.push_back(key);
    }
    *entry = std::move(keys);
    cache.ready[asset_index] = 1;
    return *entry;
}

const PreparedSeamAliasMap& prepared_world_seam_alias_candidates(const RetailWorldCatalog& catalog,
                                                                 std::uint16_t asset_index,
                                                                 const RetailModelAsset& asset) {
    static const PreparedSeamAliasMap empty;
    auto& cache = alias_cache();
    PreparedSeamAliasMap* entry = cache.slot(catalog, asset_index);
    if (entry == nullptr) return empty;
    if (cache.ready[asset_index]) return *entry;
    const std::vector<RetailModelPrimitive>& decoded = decoded_world_commands(catalog, asset_index, asset);
    PreparedSeamAliasMap map;
    map.reserve(decoded.size());
    for (std::size_t c = 0; c < decoded.size(); ++c) {
        const RetailModelPrimitive& polygon = decoded[c];
        // Only triangles and quads get aliases; their positions c stay the decoded positions.
        if (polygon.count != 3 && polygon.count != 4) continue;
        // A temporary primitive lets the alias keys come from the same
        // primitive_key_omitting_vertex that is applied to live polygons.
        Native3dScenePrimitive temp;
        temp.fully_correlated_3d = true;
        temp.vertex_count = polygon.count;
        for (std::size_t j = 0; j < polygon.count; ++j)
            temp.vertices[j].source_address = vertex_source(asset.root, polygon.indices[j]);
        for (std::uint8_t v = 0; v < polygon.count; ++v) {
            const PrimitiveSourceKey k = primitive_key_omitting_vertex(temp, v);
            // Only a key built from all the remaining vertices is stored; an empty key (count 0)
            // is skipped. One polygon adds one entry per vertex, and several polygons may share a
            // key.
            if (k.count + 1 == polygon.count) map[k].push_back({std::uint32_t(c), v});
        }
    }
    *entry = std::move(map);
    cache.ready[asset_index] = 1;
    return *entry;
}

void warm_world_visibility_caches(const RetailWorldCatalog& catalog) {
    for (std::size_t i = 0; i < catalog.assets.size(); ++i) {
        const auto index = std::uint16_t(i);
        prepared_world_command_keys(catalog, index, catalog.assets[i]);
        prepared_world_seam_alias_candidates(catalog, index, catalog.assets[i]);
    }
    // Called only to build and store each course's lift table; the returned table is not used
    // here.
    for (const RetailWorldCourseCatalog& course : catalog.courses) course_detail_lifts(catalog, course);
}

bool decoded_world_commands_ready(std::uint16_t asset_index) {
    return decoded_cache().is_ready(asset_index);
}
bool prepared_world_command_keys_ready(std::uint16_t asset_index) {
    return key_cache().is_ready(asset_index);
}
bool prepared_world_seam_alias_candidates_ready(std::uint16_t asset_index) {
    return alias_cache().is_ready(asset_index);
}

}  // namespace tolmo
