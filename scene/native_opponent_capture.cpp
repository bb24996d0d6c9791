// Opponent model capture: the versions of each opponent car that the game keeps in SH-2 SDRAM, found
// through the version tables of the cartridge, snapshots of the live models and the parts that make
// up each car body, handed to the render bridge for the visibility extension's distant cars.
#include <algorithm>
#include <exception>

#include "base/byte_order.hpp"
#include "base/rom_image.hpp"
#include "retail/retail_car_asset.hpp"
#include "scene/native_retail_scene.hpp"

namespace tolmo {

namespace {

constexpr std::uint32_t kSdramBegin = Sh2SdramBus::kSdramBase;
constexpr std::uint32_t kSdramEnd = Sh2SdramBus::kSdramBase + Sh2SdramBus::kSdramSize;  // 0x06040000
// Largest allowed distance, 0x2000 bytes, from the first to the third version in a cartridge
// version entry.
constexpr std::uint32_t kMaxVersionSpan = 0x2000;
// Cap on the command words read for one live model snapshot: 4096 words.
constexpr std::size_t kMaxSnapshotWords = 0x1000;

constexpr bool in_sdram(std::uint32_t address) {
    return address >= kSdramBegin && address < kSdramEnd;
}

// The uncached mirror of SDRAM reaches the same bytes.
constexpr std::uint32_t fold(std::uint32_t address) {
    // Example: 0x26012340 folds to 0x06012340; addresses outside that window pass through
    // unchanged.
    return address >= 0x26000000u && address <= 0x263FFFFFu ? address & ~0x20000000u : address;
}

}  // namespace

// Big-endian word at an SH-2 address; both bytes must lie in SDRAM or the result is 0, which
// callers cannot tell from a stored zero.
std::uint16_t NativeRetailSceneRuntime::sdram_word(std::uint32_t address) const {
    if (!in_sdram(address) || !in_sdram(address + 1)) return 0;
    return load_be16(sh2_bus.sdram, address - kSdramBegin);
}

// Medium, High and Ultra always capture; Low captures only in the Balanced, Detail and Maximum
// draw modes; any other level, Off included, never does.
bool NativeRetailSceneRuntime::opponent_capture_active() const {
    switch (opponent_detail_level) {
    case OpponentDetailLevel::medium:
    case OpponentDetailLevel::high:
    case OpponentDetailLevel::ultra: return true;
    case OpponentDetailLevel::low:
        return world_visibility_mode == WorldVisibilityMode::balanced ||
               world_visibility_mode == WorldVisibilityMode::detail ||
               world_visibility_mode == WorldVisibilityMode::maximum;
    default: return false;
    }
}

// Builds the body of the opponent whose record was raised. The record's base address must resolve
// to a version table; the body is filed under the first version with the header word read there
// now, so assembled_opponent_body drops it once that word changes.
void NativeRetailSceneRuntime::observe_native3d_opponent_record(void* context,
                                                                const Native3dOpponentRecordEvent& event) {
    NativeRetailSceneRuntime& self = *static_cast<NativeRetailSceneRuntime*>(context);
    if (!self.observation_active() || !self.opponent_capture_active()) return;
    const std::array<std::uint32_t, 3>* versions = self.opponent_versions(fold(event.record_base_address));
    if (versions == nullptr) return;
    const std::uint32_t version0 = (*versions)[0];
    const std::uint16_t header = self.sdram_word(version0);
    AssembledOpponentBody body{header, {}};
    const std::int16_t* offsets[2] = {event.first, event.second};
    for (int i = 0; i < 2; ++i) {
        const std::uint32_t model = fold(event.values[i]);
        // A record whose components are not live models leaves the car's earlier body in place.
        if (!in_sdram(model)) return;
        // Offsets are scaled by 256: a stored offset of -3 becomes -768.
        body.parts.push_back({model, offsets[i][0] * 256, offsets[i][1] * 256, offsets[i][2] * 256});
    }
    self.assembled_opponent_bodies[version0] = std::move(body);
}

// Returns the three ascending version addresses of the car that includes model, or null. A cache
// hit counts only while the model's word still equals the word read when it was cached; a changed
// word drops the entry and forces a new search. A failed search is remembered with the word it
// saw, so the next call with the same word skips the scan of the whole image.
const std::array<std::uint32_t, 3>* NativeRetailSceneRuntime::opponent_versions(std::uint32_t model) {
    // A model drawn from outside SDRAM (the cartridge) has no version table, but its refusal is kept
    // under the word the SH-2 bus reads there.
    const std::uint16_t word = in_sdram(model) ? sdram_word(model) : sh2_bus.read16(model);
    if (const auto cached = opponent_version_cache.find(model); cached != opponent_version_cache.end()) {
        if (cached->second.header == word) return &cached->second.versions;
        opponent_version_cache.erase(cached);
    }
    if (const auto rejected = rejected_model_words.find(model);
        rejected != rejected_model_words.end() && rejected->second == word)
        return nullptr;
    // Recorded before the search so it stands if nothing is found; a match erases it again.
    rejected_model_words[model] = word;

    if (rom_image == nullptr) return nullptr;
    const std::span<const std::uint8_t> image = rom_image->bytes();
    const std::size_t usable = image.size() & ~std::size_t{3};
    for (std::size_t q = 0; q + 16 <= usable; q += 4) {
        const std::uint8_t* entry = image.data() + q;
        const std::uint32_t z = load_be32(entry);
        const std::uint32_t h = load_be32(entry + 4);
        const std::uint32_t f = load_be32(entry + 8);
        const std::uint32_t g = load_be32(entry + 12);
        // A candidate entry is four big-endian words: zero, then three addresses, one of which is
        // model.
        if (z != 0 || (model != h && model != f && model != g)) continue;
        // The three must rise strictly, lie in SDRAM and span at most 0x2000 bytes: h, h+0x600,
        // h+0x1100 passes; h, h+0x1000, h+0x2400 fails.
        if (h < kSdramBegin || !(h < f && f < g) || g > kSdramEnd - 1 || g - h > kMaxVersionSpan) continue;
        // Each version's command list must end exactly where the next version begins, which ties
        // the entry to what is live in SDRAM now.
        if (live_model_end(h, f) != f || live_model_end(f, g) != g) continue;
        for (const std::uint32_t address : {h, f, g}) {
            // All three addresses are cached, each with its own current word, so a lookup by any
            // version hits.
            opponent_version_cache[address] = OpponentVersions{sdram_word(address), {h, f, g}};
            rejected_model_words.erase(address);
        }
        return &opponent_version_cache.at(model).versions;
    }
    return nullptr;
}

// Returns the address just past a live model's command list, or 0 when the model is out of range,
// has a zero count, does not fit below limit, or its commands fail to decode.
std::uint32_t NativeRetailSceneRuntime::live_model_end(std::uint32_t model, std::uint32_t limit) const {
    if (model < kSdramBegin || limit > kSdramEnd) return 0;
    const std::uint32_t n = sdram_word(model);
    // The vertices follow the count and one more word and must leave room for one command word.
    if (n == 0 || std::uint64_t{model} + 6 + 6 * std::uint64_t{n} > limit) return 0;
    // Layout: count word, one more word, then n vertices of three words each; n = 10 gives first =
    // model + 64.
    const std::uint32_t first = model + 4 + 6 * n;
    std::vector<std::uint16_t> words;
    words.reserve((limit - first) / 2);
    for (std::uint32_t a = first; a + 2 <= limit; a += 2) words.push_back(sdram_word(a));
    const std::vector<RetailModelVertex> vertices(n);
    std::uint64_t used = 0;
    try {
        decode_retail_model_commands(RetailModelAsset{model, "live-model-extent", vertices, words}, &used);
    } catch (const std::exception&) {
        return 0;
    }
    // used counts decoded words: with n = 10 and 20 words used, the end is model + 104.
    return first + 2 * static_cast<std::uint32_t>(used);
}

const NativeRetailSceneRuntime::AssembledOpponentBody* NativeRetailSceneRuntime::assembled_opponent_body(
    std::uint32_t version0) const {
    const auto found = assembled_opponent_bodies.find(version0);
    if (found == assembled_opponent_bodies.end() || found->second.header != sdram_word(version0)) return nullptr;
    return &found->second;
}

// Copies a live model from SDRAM into the bridge's dynamic models and reports whether a snapshot
// of it exists afterwards; a root the bridge already holds counts as success without a second
// copy. Vertices are signed triples; the command words run to the end of SDRAM or 4096 words,
// whichever comes first.
bool NativeRetailSceneRuntime::capture_native3d_dynamic_model_snapshot(std::uint32_t model) {
    const std::uint32_t m = fold(model);
    if (m < kSdramBegin || std::uint64_t{m} + 4 > kSdramEnd) return false;
    for (const Native3dRenderBridge::DynamicModelSnapshot& snapshot : bridge.dynamic_models)
        if (fold(snapshot.model_root) == m) return true;
    const std::uint16_t n = sdram_word(m);
    if (n == 0 || std::uint64_t{m} + 6 * std::uint64_t{n} + 6 > kSdramEnd) return false;
    std::vector<RetailModelVertex> vertices(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t at = m + 4 + 6 * i;
        vertices[i] = {static_cast<std::int16_t>(sdram_word(at)), static_cast<std::int16_t>(sdram_word(at + 2)),
                       static_cast<std::int16_t>(sdram_word(at + 4))};
    }
    // Example: n = 3 puts the vertices at m+4, m+10 and m+16 and the commands at m+22.
    const std::uint32_t c = m + 4 + 6 * std::uint32_t{n};
    const std::size_t count = std::min<std::size_t>((kSdramEnd - c) / 2, kMaxSnapshotWords);
    std::vector<std::uint16_t> words(count);
    for (std::size_t i = 0; i < count; ++i) words[i] = sdram_word(c + 2 * static_cast<std::uint32_t>(i));
    std::vector<RetailModelPrimitive> primitives;
    try {
        primitives =
            decode_retail_model_commands(RetailModelAsset{m, "live-command02-opponent", vertices, words}, nullptr);
    } catch (const std::exception&) {
        return false;
    }
    bridge.observe_dynamic_model_snapshot(m, n, vertices, primitives, 0);
    return true;
}

// Snapshots each part and links the car's first version to its parts; a missing or stale body
// links nothing.
void NativeRetailSceneRuntime::link_native3d_opponent_assembly(std::uint32_t version0) {
    const AssembledOpponentBody* body = assembled_opponent_body(version0);
    if (body == nullptr) return;
    // A part that cannot be read is still linked; the bridge places what it has.
    for (const Native3dRenderBridge::OpponentModelPart& part : body->parts)
        capture_native3d_dynamic_model_snapshot(part.model_address);
    bridge.link_dynamic_model_detail(version0, 0, body->parts);
}

// For each batch that draws an opponent with index 0 to 14, snapshots its root; for component 0 it
// then chains the versions: third to second, second to first, first to its assembled parts. A link
// to the first version needs a current assembled body, so a car whose record has not been raised
// keeps only its snapshots.
void NativeRetailSceneRuntime::capture_native3d_opponent_models_from_batches() {
    if (!opponent_capture_active()) return;
    // Snapshots append to the bridge's lists, not to its batches; the batches stay in place.
    for (const Native3dRenderBridge::TransformBatch& batch : bridge.batches) {
        if (batch.command02_opponent == 0 || batch.command02_opponent_index > 14 || batch.command02_model_root == 0)
            continue;
        if (!capture_native3d_dynamic_model_snapshot(batch.command02_model_root)) continue;
        if (batch.command02_opponent_component != 0) continue;
        const std::uint32_t root = fold(batch.command02_model_root);
        const std::array<std::uint32_t, 3>* found = opponent_versions(root);
        if (found == nullptr) continue;
        const std::array<std::uint32_t, 3> v = *found;
        // k is the root's position among the versions, 0 for the first through 2 for the third.
        const std::size_t k = static_cast<std::size_t>(std::find(v.begin(), v.end(), root) - v.begin());
        if (k == 2) {
            if (!capture_native3d_dynamic_model_snapshot(v[1])) continue;
            bridge.link_dynamic_model_detail(v[2], v[1], {});
        }
        if (k == 1 || k == 2) {
            if (assembled_opponent_body(v[0]) == nullptr) continue;
            if (!capture_native3d_dynamic_model_snapshot(v[0])) continue;
            bridge.link_dynamic_model_detail(v[1], v[0], {});
        }
        link_native3d_opponent_assembly(v[0]);
    }
}

}  // namespace tolmo
