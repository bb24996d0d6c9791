// Opponent model capture: the version search over the cartridge with its two caches, the extent of
// a live model, snapshots of live models, recorded car bodies and the per-frame capture that links
// each car's versions and parts in the render bridge. Models are placed in SDRAM through the bus.
#include "scene/native_retail_scene.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/rom_image.hpp"
#include "support/fixture_cartridge.hpp"

namespace tolmo {
namespace {

using Versions = std::array<std::uint32_t, 3>;

using tolmo::testing::fixture_cartridge;

// Builds an observing retail runtime. The construction test shows this registers all seven hooks,
// including the opponent-record and model-invocation hooks these tests raise.
std::unique_ptr<NativeRetailSceneRuntime> make_runtime() {
    return std::make_unique<NativeRetailSceneRuntime>(
        fixture_cartridge(), 50'000'000, true, Native3dRendererMode::retail, Native3dBackendPreference::reference,
        WorldVisibilityMode::original, true);
}

// A model as the game keeps it: vertex count, one more word, the vertices, then `triangles` triangle
// commands and the end word. Returns the address just past it.
std::uint32_t place_model(Sh2SdramBus& bus, std::uint32_t at, std::uint16_t n, std::uint32_t triangles = 1) {
    // The model's size is 4 + 6n + 10 per triangle + 2. With n = 3 and one triangle that is 4 + 18
    // + 10 + 2 = 34 bytes, the span the extent test asserts.
    std::uint32_t a = at;
    auto put = [&](std::uint16_t w) {
        bus.write16(a, w);
        a += 2;
    };
    put(n);
    put(0);
    for (std::uint16_t i = 0; i < n; ++i) {
        // Vertex i is (16i, -8i, i + 100), so vertex 2 is (32, -16, 102), the value the snapshot
        // test compares.
        put(static_cast<std::uint16_t>(i * 16));
        put(static_cast<std::uint16_t>(-i * 8));
        put(static_cast<std::uint16_t>(i + 100));
    }
    // Each triangle is five halfwords. 818 triangles plus the end word make the 4091 command words
    // of the snapshot test.
    for (std::uint32_t t = 0; t < triangles; ++t) {
        put(0x0001);
        put(0x0500);
        put(0);
        put(16);
        put(32);
    }
    // The end word closes the command list; live_model_end returns the address just past it.
    put(0x0C00);
    return a;
}

// Leaves 0x4000 bytes below SDRAM's end at 0x06040000, which is room for three small versions.
constexpr std::uint32_t kBase = 0x0603C000;

// Three versions back to back: version 0 with `n0` vertices, the coarser two with 3.
Versions place_versions(Sh2SdramBus& bus, std::uint16_t n0 = 4) {
    // With n0 = 4, version 0 takes 4 + 24 + 12 = 40 bytes. So f is kBase + 0x28 and g is f + 34 =
    // kBase + 0x4A, with each model starting where the last ended.
    const std::uint32_t f = place_model(bus, kBase, n0);
    const std::uint32_t g = place_model(bus, f, 3);
    place_model(bus, g, 3);
    return {kBase, f, g};
}

// The fixture cartridge's bytes with the given 16-byte tables appended.
RomImage image_with(const std::vector<std::array<std::uint32_t, 4>>& tables, std::size_t misalign = 0) {
    // Pads the copy to a multiple of 4 with 0xFF, then adds misalign more bytes. For example, 1001
    // bytes become 1004, or 1006 with misalign 2, which puts every appended table off the 4-byte
    // grid.
    std::vector<std::uint8_t> bytes(fixture_cartridge().bytes().begin(), fixture_cartridge().bytes().end());
    bytes.resize((bytes.size() + 3) / 4 * 4 + misalign, 0xFF);
    for (const auto& table : tables)
        for (const std::uint32_t v : table)
            for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<std::uint8_t>(v >> s));
    return RomImage::from_bytes(std::move(bytes));
}

// Linear search over this frame's snapshots; returns null when no snapshot has that root.
const Native3dRenderBridge::DynamicModelSnapshot* snapshot_of(const Native3dRenderBridge& bridge, std::uint32_t root) {
    for (const auto& snapshot : bridge.dynamic_models)
        if (snapshot.model_root == root) return &snapshot;
    return nullptr;
}

// live_model_end(model, limit) returns the address past the end word only when the whole model,
// end word included, fits below the limit and both lie in SDRAM. Every other case gives 0.
TEST(OpponentCapture, LiveModelEndDecodesOnlyBelowTheLimit) {
    const auto runtime = make_runtime();
    const std::uint32_t end = place_model(runtime->sh2_bus, kBase, 3);  // 4 + 18 + 12 bytes
    ASSERT_EQ(end, kBase + 34);
    place_model(runtime->sh2_bus, 0x0603FFD0, 3);  // ends 0x0603FFF2
    runtime->sh2_bus.write16(0x0603E000, 0);       // a model without vertices

    struct Case {
        const char* name;
        std::uint32_t model;
        std::uint32_t limit;
        std::uint32_t expected;
    };
    // A limit of exactly 0x06040000 is allowed, but 0x06040002 is refused even though the model
    // ends far below it. With the limit at kBase + 24, only 2 bytes follow the 22 bytes of header
    // and vertices. That is enough for the first triangle word but not for the rest of the
    // triangle.
    const Case cases[] = {
        {"exact limit", kBase, end, end},
        {"limit beyond the end word", kBase, end + 0x100, end},
        {"limit at SDRAM end", 0x0603FFD0, 0x06040000, 0x0603FFF2},
        {"limit above SDRAM", kBase, 0x06040002, 0},
        {"model below SDRAM", 0x05FFFFF0, 0x06000100, 0},
        {"limit cuts the end word", kBase, end - 2, 0},
        {"odd limit cuts the end word", kBase, end - 1, 0},
        {"room for one command word", kBase, kBase + 6 + 18, 0},  // the decoder needs more than one
        {"no room for a command word", kBase, kBase + 5 + 18, 0},
        {"no vertices", 0x0603E000, 0x0603E100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runtime->live_model_end(c.model, c.limit), c.expected);
    }
    // A model holding only the end word ends right after it.
    runtime->sh2_bus.write16(0x0603E100, 2);
    // Two vertices end at +16, so an end word at +16 ends the model at +18. One word of room is
    // therefore enough when that word is the end word.
    runtime->sh2_bus.write16(0x0603E100 + 4 + 12, 0x0C00);
    EXPECT_EQ(runtime->live_model_end(0x0603E100, 0x0603E100 + 6 + 12), 0x0603E100u + 6 + 12);
}

// A 16-byte table is accepted when its first long is zero, its three addresses ascend, and each
// model ends where the next begins. Asking by any version finds the same table. A refusal stores
// the asked address's first SDRAM word in rejected_model_words.
TEST(OpponentCapture, VersionTablesAreAcceptedOnlyWhenTheModelsLieBackToBack) {
    struct Case {
        const char* name;
        std::vector<std::array<std::uint32_t, 4>> tables;  // h, f, g from the placed models by index
        std::size_t misalign;
        int query;  // version whose address is asked for
        std::optional<Versions> expected;
    };
    // Placeholders resolved per runtime: 1 = h, 2 = f, 3 = g, 4 = g + 2, 5 = h + 0x2002.
    const Case cases[] = {
        {"the table", {{0, 1, 2, 3}}, 0, 0, Versions{1, 2, 3}},
        {"asked by version 1", {{0, 1, 2, 3}}, 0, 1, Versions{1, 2, 3}},
        {"asked by version 2", {{0, 1, 2, 3}}, 0, 2, Versions{1, 2, 3}},
        {"first long not zero", {{7, 1, 2, 3}}, 0, 0, std::nullopt},
        {"middle model ends short of the last", {{0, 1, 2, 4}}, 0, 0, std::nullopt},
        {"search goes on after a refused table", {{0, 1, 2, 4}, {0, 1, 2, 3}}, 0, 0, Versions{1, 2, 3}},
        {"not ascending", {{0, 2, 1, 3}}, 0, 0, std::nullopt},
        {"last model elsewhere", {{0, 1, 2, 5}}, 0, 0, std::nullopt},
        {"table off the 4-byte grid", {{0, 1, 2, 3}}, 2, 0, std::nullopt},
        {"no table", {}, 0, 0, std::nullopt},
    };
    // A fresh runtime per case keeps one case's cache or refusal from answering the next. The
    // extra model at h + 0x2002 gives the last-model-elsewhere case a live model to point at.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto runtime = make_runtime();
        const Versions v = place_versions(runtime->sh2_bus);
        const std::uint32_t far = v[0] + 0x2002;
        place_model(runtime->sh2_bus, far, 3);
        // Maps placeholders 1 to 5 to addresses, while 0 and 7 pass through so the first long
        // stays literal. Placeholder 4 is g + 2, an address where version 1's model does not end.
        auto resolve = [&](std::uint32_t x) -> std::uint32_t {
            switch (x) {
            case 1: return v[0];
            case 2: return v[1];
            case 3: return v[2];
            case 4: return v[2] + 2;
            case 5: return far;
            default: return x;
            }
        };
        std::vector<std::array<std::uint32_t, 4>> tables;
        for (const auto& t : c.tables) tables.push_back({t[0], resolve(t[1]), resolve(t[2]), resolve(t[3])});
        const RomImage image = image_with(tables, c.misalign);
        // The runtime keeps only a pointer to the image, so the image lives in the same iteration
        // scope as every search that reads it.
        runtime->rom_image = &image;
        const std::uint32_t asked = v[static_cast<std::size_t>(c.query)];
        const Versions* found = runtime->opponent_versions(asked);
        if (!c.expected) {
            EXPECT_EQ(found, nullptr);
            // The refusal is kept against the address asked, with the SDRAM word read there at
            // that time.
            EXPECT_EQ(runtime->rejected_model_words.at(asked), runtime->sdram_word(asked));
            continue;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, v);
        // An accepted table fills the cache under all three versions, each with its own first word
        // as header, and leaves none of them refused.
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(runtime->opponent_version_cache.at(v[i]).versions, v);
            EXPECT_EQ(runtime->opponent_version_cache.at(v[i]).header, runtime->sdram_word(v[i]));
            EXPECT_FALSE(runtime->rejected_model_words.contains(v[i]));
        }
    }
}

// With 811 triangles the span is 58 + 24 + 8110 = 8192 = 0x2000 and the table is accepted. One
// more triangle makes 0x200A and the table is refused, so the span limit is 0x2000, inclusive.
TEST(OpponentCapture, VersionsSpanAtMost8KiB) {
    // Version 0 has 7 vertices and one triangle (58 bytes), version 1 three vertices and `triangles`
    // triangles: g - h = 58 + 24 + 10 x triangles.
    struct Case {
        std::uint32_t triangles;
        std::uint32_t span;
        bool accepted;
    };
    const Case cases[] = {{811, 0x2000, true}, {812, 0x200A, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.triangles);
        const auto runtime = make_runtime();
        Sh2SdramBus& bus = runtime->sh2_bus;
        const std::uint32_t h = 0x06030000;
        const std::uint32_t f = place_model(bus, h, 7);
        const std::uint32_t g = place_model(bus, f, 3, c.triangles);
        place_model(bus, g, 3);
        ASSERT_EQ(g - h, c.span);
        // Confirms that version 1 still ends exactly at g. Back-to-back therefore holds in both
        // cases, and only the span decides.
        ASSERT_EQ(runtime->live_model_end(f, g), g);
        const RomImage image = image_with({{0, h, f, g}});
        runtime->rom_image = &image;
        EXPECT_EQ(runtime->opponent_versions(g) != nullptr, c.accepted);
    }
}

// A refusal is cached per address and first word, so the same address is not searched again until
// its word changes. A successful search through another version fills all three cache entries and
// lifts the refusal.
TEST(OpponentCapture, RejectionIsRememberedPerFirstWordAndVersionsDropWhenTheModelChanges) {
    const auto runtime = make_runtime();
    Sh2SdramBus& bus = runtime->sh2_bus;
    const Versions a = place_versions(bus, 4);
    const RomImage without = image_with({});
    runtime->rom_image = &without;
    EXPECT_EQ(runtime->opponent_versions(a[0]), nullptr);

    // Searched once per address and word: a table appearing later is not seen for the same word.
    const RomImage with_a = image_with({{0, a[0], a[1], a[2]}});
    runtime->rom_image = &with_a;
    // Still null: a[0] and its word match the refusal stored just before, so the new table is
    // never searched.
    EXPECT_EQ(runtime->opponent_versions(a[0]), nullptr);
    // Another address is searched afresh and fills the cache for all three.
    ASSERT_NE(runtime->opponent_versions(a[1]), nullptr);
    // Answered from the cache filled by the search through a[1].
    ASSERT_NE(runtime->opponent_versions(a[0]), nullptr);

    // A recorded body counts while version 0 keeps its first word.
    runtime->opponent_detail_level = OpponentDetailLevel::medium;
    place_model(bus, 0x06030000, 3);
    place_model(bus, 0x06030100, 3);
    Native3dOpponentRecordEvent record;
    record.record_base_address = a[0];
    record.values[0] = 0x06030000;
    record.values[1] = 0x06030100;
    bus.opponent_record_hook.function(bus.opponent_record_hook.context, record);
    ASSERT_NE(runtime->assembled_opponent_body(a[0]), nullptr);

    // The game replaces version 0 with a model of another vertex count: body and versions drop.
    const Versions b = place_versions(bus, 5);
    EXPECT_EQ(runtime->assembled_opponent_body(a[0]), nullptr);
    // The search runs again for the new word, and the old table's a[1] and a[2] no longer sit back
    // to back with the new models. This refusal is stored under the new word.
    EXPECT_EQ(runtime->opponent_versions(a[0]), nullptr);  // the old table no longer fits
    EXPECT_FALSE(runtime->opponent_version_cache.contains(a[0]));
    // ...until it is seen again: version 0's new word was just refused, so a table that fits the new
    // models is found through another version, which clears that refusal.
    const RomImage with_b = image_with({{0, b[0], b[1], b[2]}});
    runtime->rom_image = &with_b;
    // Null because of the refusal stored at the previous query for this address and word, even
    // though with_b fits.
    EXPECT_EQ(runtime->opponent_versions(b[0]), nullptr);
    // Searching through b[1] finds the table and lifts b[0]'s refusal, so b[0] is then answered
    // from the cache.
    ASSERT_NE(runtime->opponent_versions(b[1]), nullptr);
    ASSERT_NE(runtime->opponent_versions(b[0]), nullptr);
    EXPECT_EQ(*runtime->opponent_versions(b[0]), b);
    EXPECT_FALSE(runtime->rejected_model_words.contains(b[0]));
}

// Outside SDRAM, the refusal stores the halfword the bus reads at the asked address.
TEST(OpponentCapture, ModelsOutsideSdramAreRefusedUnderTheWordTheBusReads) {
    // The game may draw a model straight from the cartridge: it has no version table, and the refusal
    // keeps the model's first word as the SH-2 bus reads it there, not an SDRAM word.
    const auto runtime = make_runtime();
    Sh2SdramBus& bus = runtime->sh2_bus;
    const RomImage image = image_with({});
    runtime->rom_image = &image;
    std::uint32_t model = 0;
    // Takes the first non-zero halfword in the scanned range as a model start. The test relies on
    // the fixture cartridge having one there.
    for (std::uint32_t a = 0x02200200; a < 0x02201000 && model == 0; a += 2)
        if (bus.read16(a) != 0) model = a;
    ASSERT_NE(model, 0u);
    // Both the found address and the address 0x00200000 lower must be refused, each under the word
    // the bus reads at that exact address.
    for (const std::uint32_t asked : {model, model - 0x00200000u}) {
        SCOPED_TRACE(asked);
        EXPECT_EQ(runtime->opponent_versions(asked), nullptr);
        EXPECT_EQ(runtime->rejected_model_words.at(asked), bus.read16(asked));
    }
}

// Records are never kept with level off. With low they are kept only at balanced, detail or
// maximum distance, and with medium, high or ultra they are kept at every distance shown.
TEST(OpponentCapture, OpponentRecordsAreKeptOnlyWhileDetailCaptureIsActive) {
    struct Case {
        OpponentDetailLevel level;
        WorldVisibilityMode distance;
        bool recorded;
    };
    const Case cases[] = {
        {OpponentDetailLevel::off, WorldVisibilityMode::maximum, false},
        {OpponentDetailLevel::low, WorldVisibilityMode::original, false},
        {OpponentDetailLevel::low, WorldVisibilityMode::extended, false},
        {OpponentDetailLevel::low, WorldVisibilityMode::balanced, true},
        {OpponentDetailLevel::low, WorldVisibilityMode::detail, true},
        {OpponentDetailLevel::low, WorldVisibilityMode::maximum, true},
        {OpponentDetailLevel::medium, WorldVisibilityMode::original, true},
        {OpponentDetailLevel::high, WorldVisibilityMode::original, true},
        {OpponentDetailLevel::ultra, WorldVisibilityMode::extended, true},
    };
    const auto runtime = make_runtime();
    Sh2SdramBus& bus = runtime->sh2_bus;
    const Versions v = place_versions(bus);
    const RomImage image = image_with({{0, v[0], v[1], v[2]}});
    runtime->rom_image = &image;
    for (const Case& c : cases) {
        // The trace packs the two enum values into one number.
        SCOPED_TRACE(static_cast<int>(c.level) * 10 + static_cast<int>(c.distance));
        // Clearing first stops a body from an earlier recording case from satisfying a case that
        // must not record.
        runtime->assembled_opponent_bodies.clear();
        runtime->opponent_detail_level = c.level;
        runtime->set_world_visibility_mode(c.distance);
        Native3dOpponentRecordEvent record;
        // The record names version 1 by its uncached mirror, yet the body is found under plain
        // v[0]. The address is folded and mapped through the version table to version 0.
        record.record_base_address = v[1] | 0x20000000u;  // uncached mirror of version 1
        // This part also arrives as a mirror and is kept as 0x06030000.
        record.values[0] = 0x26030000;
        record.values[1] = 0x06030100;
        record.first[0] = 1;
        record.first[1] = -2;
        record.first[2] = 3;
        record.second[0] = -32768;
        record.second[1] = 0;
        record.second[2] = 32767;
        bus.opponent_record_hook.function(bus.opponent_record_hook.context, record);
        const auto* body = runtime->assembled_opponent_body(v[0]);
        if (!c.recorded) {
            EXPECT_EQ(body, nullptr);
            continue;
        }
        ASSERT_NE(body, nullptr);
        // The header is version 0's first word, which place_versions sets to 4.
        EXPECT_EQ(body->header, 4);
        ASSERT_EQ(body->parts.size(), 2u);
        EXPECT_EQ(body->parts[0].model_address, 0x06030000u);
        // Offsets are the record values times 256: 1, -2 and 3 give 256, -512 and 768, and the
        // extremes -32768 and 32767 give -8388608 and 8388352.
        EXPECT_EQ(body->parts[0].offset_x, 256);
        EXPECT_EQ(body->parts[0].offset_y, -512);
        EXPECT_EQ(body->parts[0].offset_z, 768);
        EXPECT_EQ(body->parts[1].model_address, 0x06030100u);
        EXPECT_EQ(body->parts[1].offset_x, -32768 * 256);
        EXPECT_EQ(body->parts[1].offset_y, 0);
        EXPECT_EQ(body->parts[1].offset_z, 32767 * 256);
    }

    // A component outside SDRAM leaves the car's previous body in place.
    runtime->opponent_detail_level = OpponentDetailLevel::medium;
    for (const std::uint32_t outside : {0x02010000u, 0x06040000u, 0x00000000u}) {
        Native3dOpponentRecordEvent record;
        record.record_base_address = v[0];
        record.values[0] = 0x06030200;
        record.values[1] = outside;
        bus.opponent_record_hook.function(bus.opponent_record_hook.context, record);
        const auto* body = runtime->assembled_opponent_body(v[0]);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(body->parts.at(0).model_address, 0x06030000u);
    }
}

// Snapshots take the live model and fold mirrors to the SDRAM root. They read at most 4096 command
// words and never read past SDRAM's end.
TEST(OpponentCapture, SnapshotsReadLiveModelsAndAtMost4096CommandWords) {
    const auto runtime = make_runtime();
    Sh2SdramBus& bus = runtime->sh2_bus;
    place_model(bus, 0x06030000, 3);
    // 818 triangles of five words plus the end word give 4091 words, under the 4096-word read.
    place_model(bus, 0x06020000, 3, 818);  // 4 091 command words with the end word
    // 820 triangles give 4101 words, so the end word is never reached.
    place_model(bus, 0x06010000, 3, 820);  // 4 101: the end word lies beyond the read
    bus.write16(0x06034000, 0);
    // Vertices end at 0x0603FFE6 and the commands at 0x0603FFF2, both inside SDRAM.
    place_model(bus, 0x0603FFD0, 3);  // its command words are read up to SDRAM's end
    // 100 vertices need 600 bytes, which from 0x0603FFFC runs far past 0x06040000.
    bus.write16(0x0603FFFC, 100);     // vertices would pass SDRAM's end
    struct Case {
        const char* name;
        std::uint32_t model;
        bool taken;
        std::uint32_t root;
    };
    const Case cases[] = {
        {"live model", 0x06030000, true, 0x06030000},
        {"uncached mirror folds", 0x26030000, true, 0x06030000},
        {"4 091 command words", 0x06020000, true, 0x06020000},
        {"end word past 4 096 words", 0x06010000, false, 0},
        {"no vertices", 0x06034000, false, 0},
        {"near SDRAM end", 0x0603FFD0, true, 0x0603FFD0},
        {"vertices past SDRAM", 0x0603FFFC, false, 0},
        {"below SDRAM", 0x02010000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts a new frame so that refused cases can check for an empty list.
        runtime->bridge.begin_frame(9);
        EXPECT_EQ(runtime->capture_native3d_dynamic_model_snapshot(c.model), c.taken);
        if (!c.taken) {
            EXPECT_TRUE(runtime->bridge.dynamic_models.empty());
            continue;
        }
        const auto* snapshot = snapshot_of(runtime->bridge, c.root);
        ASSERT_NE(snapshot, nullptr);
        EXPECT_EQ(snapshot->vertex_count, 3);
        ASSERT_EQ(snapshot->vertices.size(), 3u);
        EXPECT_EQ(snapshot->vertices[2], (RetailModelVertex{32, -16, 102}));
        // A direct capture links no detail model.
        EXPECT_EQ(snapshot->detail_model_root, 0u);
        // The second offer of the same model is answered from the bridge.
        EXPECT_TRUE(runtime->capture_native3d_dynamic_model_snapshot(c.model));
        EXPECT_EQ(runtime->bridge.dynamic_models.size(), 1u);
    }
}

// Each case records an optional body at medium, then sets the tested level and distance and
// captures from one drawn batch of car index 14, component 0. Snapshots come out with the drawn
// version first, then finer versions, then body parts.
TEST(OpponentCapture, BatchesLinkEachCarsVersionsAndBodyParts) {
    constexpr std::uint32_t kPart0 = 0x06030000, kPart1 = 0x06030100;
    struct Case {
        const char* name;
        int version;  // version of the drawn batch
        bool body;    // a body was recorded for the car
        OpponentDetailLevel level;
        WorldVisibilityMode distance;
        std::vector<int> snapshots;  // versions snapshotted, by index
        std::array<int, 3> detail;   // detail version linked to each version, -1 none
        bool parts;                  // parts attached to version 0
    };
    // Without a body, only version 2 gets a link, to version 1. With a body, every version from
    // the drawn one down to 0 is snapshotted, each linked to the next finer version, and version 0
    // carries the parts. Low level at original or extended distance captures nothing, not even the
    // drawn version.
    const Case cases[] = {
        {"version 2 without a body",
         2,
         false,
         OpponentDetailLevel::medium,
         WorldVisibilityMode::original,
         {2, 1},
         {-1, -1, 1},
         false},
        {"version 1 without a body",
         1,
         false,
         OpponentDetailLevel::medium,
         WorldVisibilityMode::original,
         {1},
         {-1, -1, -1},
         false},
        {"version 0 without a body",
         0,
         false,
         OpponentDetailLevel::medium,
         WorldVisibilityMode::original,
         {0},
         {-1, -1, -1},
         false},
        {"version 0 with a body",
         0,
         true,
         OpponentDetailLevel::high,
         WorldVisibilityMode::original,
         {0},
         {-1, -1, -1},
         true},
        {"version 1 with a body",
         1,
         true,
         OpponentDetailLevel::ultra,
         WorldVisibilityMode::original,
         {1, 0},
         {-1, 0, -1},
         true},
        {"version 2 with a body",
         2,
         true,
         OpponentDetailLevel::low,
         WorldVisibilityMode::balanced,
         {2, 1, 0},
         {-1, 0, 1},
         true},
        {"low detail, original distance",
         2,
         true,
         OpponentDetailLevel::low,
         WorldVisibilityMode::original,
         {},
         {-1, -1, -1},
         false},
        {"low detail, extended distance",
         0,
         true,
         OpponentDetailLevel::low,
         WorldVisibilityMode::extended,
         {},
         {-1, -1, -1},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto runtime = make_runtime();
        Sh2SdramBus& bus = runtime->sh2_bus;
        const Versions v = place_versions(bus);
        place_model(bus, kPart0, 3);
        place_model(bus, kPart1, 3);
        const RomImage image = image_with({{0, v[0], v[1], v[2]}});
        runtime->rom_image = &image;
        if (c.body) {
            // Recorded at medium first, since some of the tested levels would refuse the record.
            runtime->opponent_detail_level = OpponentDetailLevel::medium;
            Native3dOpponentRecordEvent record;
            record.record_base_address = v[0];
            record.values[0] = kPart0;
            record.values[1] = kPart1;
            // first[0] = 2 becomes offset_x 512 on part 0, which is checked at the end.
            record.first[0] = 2;
            bus.opponent_record_hook.function(bus.opponent_record_hook.context, record);
        }
        runtime->opponent_detail_level = c.level;
        runtime->set_world_visibility_mode(c.distance);
        runtime->bridge.begin_frame(11);
        Native3dRenderBridge::TransformBatch batch;
        batch.command02_opponent = 1;
        batch.command02_opponent_index = 14;
        batch.command02_opponent_component = 0;
        // The drawn root is an uncached mirror while the expected roots are plain, so capture must
        // fold it.
        batch.command02_model_root = v[static_cast<std::size_t>(c.version)] | 0x20000000u;
        runtime->bridge.batches.push_back(batch);
        runtime->capture_native3d_opponent_models_from_batches();

        std::vector<std::uint32_t> roots;
        for (const auto& snapshot : runtime->bridge.dynamic_models) roots.push_back(snapshot.model_root);
        std::vector<std::uint32_t> expected;
        for (const int i : c.snapshots) expected.push_back(v[static_cast<std::size_t>(i)]);
        if (c.parts) expected.insert(expected.end(), {kPart0, kPart1});
        EXPECT_EQ(roots, expected);
        for (std::size_t i = 0; i < 3; ++i) {
            const auto* snapshot = snapshot_of(runtime->bridge, v[i]);
            if (snapshot == nullptr) continue;
            EXPECT_EQ(snapshot->detail_model_root, c.detail[i] < 0 ? 0u : v[static_cast<std::size_t>(c.detail[i])])
                << "version " << i;
            EXPECT_EQ(snapshot->parts.size(), i == 0 && c.parts ? 2u : 0u) << "version " << i;
        }
        if (c.parts) {
            EXPECT_EQ(snapshot_of(runtime->bridge, v[0])->parts[0].offset_x, 512);
        }
    }
}

// Non-opponent batches and record index 15 capture nothing. A component-0 draw of version 2 also
// snapshots version 1, while a component-1 draw snapshots only the drawn model.
TEST(OpponentCapture, BatchesOutsideACarBodyAreSkipped) {
    struct Case {
        const char* name;
        std::uint8_t opponent;
        std::uint8_t index;
        std::uint8_t component;
        std::size_t snapshots;
    };
    const Case cases[] = {
        {"not an opponent draw", 0, 3, 0, 0},
        {"record index 15", 1, 15, 0, 0},
        {"record index 14: version 2 and its version 1", 1, 14, 0, 2},
        {"component 1: snapshot only", 1, 3, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto runtime = make_runtime();
        const Versions v = place_versions(runtime->sh2_bus);
        const RomImage image = image_with({{0, v[0], v[1], v[2]}});
        runtime->rom_image = &image;
        runtime->opponent_detail_level = OpponentDetailLevel::medium;
        runtime->bridge.begin_frame(12);
        Native3dRenderBridge::TransformBatch batch;
        batch.command02_opponent = c.opponent;
        batch.command02_opponent_index = c.index;
        batch.command02_opponent_component = c.component;
        batch.command02_model_root = v[2];
        runtime->bridge.batches.push_back(batch);
        runtime->capture_native3d_opponent_models_from_batches();
        EXPECT_EQ(runtime->bridge.dynamic_models.size(), c.snapshots);
        // Only a car body's batch looks up the versions.
        EXPECT_EQ(runtime->opponent_version_cache.empty(), !(c.snapshots != 0 && c.component == 0));
    }
}

// The model-invocation hook snapshots at low level and original distance, where batch capture does
// nothing. It folds the mirror address and performs no version lookup, so no cache entry or
// refusal appears.
TEST(OpponentCapture, ModelInvocationSnapshotsEvenWithoutDetailCapture) {
    const auto runtime = make_runtime();
    Sh2SdramBus& bus = runtime->sh2_bus;
    place_model(bus, 0x06030000, 3);
    runtime->opponent_detail_level = OpponentDetailLevel::low;
    runtime->set_world_visibility_mode(WorldVisibilityMode::original);
    runtime->bridge.begin_frame(13);
    Native3dModelInvocationEvent event;
    event.model_address = 0x26030000;
    event.model_ids = 0x0002;
    bus.model_invocation_hook.function(bus.model_invocation_hook.context, event);
    ASSERT_EQ(runtime->bridge.dynamic_models.size(), 1u);
    EXPECT_EQ(runtime->bridge.dynamic_models[0].model_root, 0x06030000u);
    EXPECT_TRUE(runtime->opponent_version_cache.empty());
    EXPECT_TRUE(runtime->rejected_model_words.empty());
}

}  // namespace
}  // namespace tolmo
