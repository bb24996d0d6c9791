// The scene runtime's observation hooks: which hooks and detail flags construction sets, the hooks
// falling silent when the renderer leaves native-gpu, the source classification of preprojection
// vertices and the mapping of the bus's records into the render bridge.
#include "scene/native_retail_scene.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/rom_image.hpp"
#include "support/fixture_cartridge.hpp"

namespace tolmo {
namespace {

using SourceClass = Native3dRenderBridge::SourceClass;

using tolmo::testing::fixture_cartridge;

// Every runtime here gets the same fixture cartridge and the same fixed remaining arguments, so
// cases differ only in renderer mode and the observe flag.
std::unique_ptr<NativeRetailSceneRuntime> make_runtime(Native3dRendererMode mode, bool observe) {
    return std::make_unique<NativeRetailSceneRuntime>(fixture_cartridge(), 50'000'000, observe, mode,
                                                      Native3dBackendPreference::reference,
                                                      WorldVisibilityMode::original, true);
}

// Counts a hook only when both its function and its context are set, giving 0 to 7. The
// preprojection and projection-result entries share projection_hook_context, so a missing shared
// context lowers the count by two at once.
int registered_hooks(const Sh2SdramBus& bus) {
    const bool hooks[] = {
        bus.ring_publication_hook.function != nullptr && bus.ring_publication_hook.context != nullptr,
        bus.builder_input_hook.function != nullptr && bus.builder_input_hook.context != nullptr,
        bus.raster_write_hook.function != nullptr && bus.raster_write_hook.context != nullptr,
        bus.preprojection_function != nullptr && bus.projection_hook_context != nullptr,
        bus.projection_result_function != nullptr && bus.projection_hook_context != nullptr,
        bus.model_invocation_hook.function != nullptr && bus.model_invocation_hook.context != nullptr,
        bus.opponent_record_hook.function != nullptr && bus.opponent_record_hook.context != nullptr,
    };
    int n = 0;
    for (const bool hook : hooks) n += hook ? 1 : 0;
    return n;
}

// Builds a one-vertex preprojection event with present 0 and fixed coordinates. Callers set the
// origin, the loader provenance and the raised class themselves where a case needs them.
Native3dPreprojectionEvent vertex_event(std::uint32_t source_address, std::uint32_t candidate_root) {
    Native3dPreprojectionEvent event;
    event.present = 0;
    event.vertex_address = source_address;
    event.vertex_list_header_address = candidate_root;
    event.vertex_count = 1;
    // The silence test gives its projection result this same output record address, and the
    // bus-record test moves both to 0x06010040, so in each test a vertex and its projection result
    // share one address.
    event.output_record_address = 0x06010000;
    event.x = 10;
    event.y = -20;
    event.z = 30;
    return event;
}

// Retail without observe is the only case with no hooks, and native-gpu registers all seven even
// without observe. The three detail flags follow observe alone, so native-gpu without observe gets
// hooks but no writer context, no raster-write capture and no statistics.
TEST(ObservationHooks, ConstructionRegistersHooksAndSetsDetailFlagsFromObserve) {
    struct Case {
        Native3dRendererMode mode;
        bool observe;
        int hooks;
        bool flags;
    };
    const Case cases[] = {
        {Native3dRendererMode::retail, false, 0, false},
        {Native3dRendererMode::native_gpu, false, 7, false},
        {Native3dRendererMode::retail, true, 7, true},
        {Native3dRendererMode::native_gpu, true, 7, true},
    };
    for (const Case& c : cases) {
        // Names the mode and the observe flag, so a failing expectation says which of the four
        // cases broke.
        SCOPED_TRACE(std::string(c.mode == Native3dRendererMode::retail ? "retail" : "native-gpu") +
                     (c.observe ? " observing" : ""));
        const auto runtime = make_runtime(c.mode, c.observe);
        EXPECT_EQ(registered_hooks(runtime->sh2_bus), c.hooks);
        EXPECT_EQ(runtime->sh2_bus.capture_writer_context, c.flags ? 1 : 0);
        EXPECT_EQ(runtime->bridge.capture_raster_writes, c.flags);
        EXPECT_EQ(runtime->bridge.collect_statistics, c.flags);
        // With any hook registered, the ring-publication and projection contexts are the runtime
        // object itself. With none registered, the contexts are not checked.
        if (c.hooks != 0) {
            EXPECT_EQ(runtime->sh2_bus.ring_publication_hook.context, runtime.get());
            EXPECT_EQ(runtime->sh2_bus.projection_hook_context, runtime.get());
        }
    }
}

// raise_all calls every function pointer without a null check, so after the switch to retail the
// pointers must still be set. The test shows that the callbacks then record nothing, rather than
// being removed.
TEST(ObservationHooks, HooksFallSilentAfterSwitchingToRetailWithoutObserve) {
    const auto runtime = make_runtime(Native3dRendererMode::native_gpu, false);
    Sh2SdramBus& bus = runtime->sh2_bus;
    // These are zero-filled buffers of the sizes the bridge takes. The bus-record test shows that
    // a 63-byte ring record is refused with an exception.
    const std::array<std::uint8_t, 64> ring{};
    const std::array<std::uint8_t, 24> builder{};
    const Native3dBuilderVertexIdentity identity{};
    Native3dRasterWriteEvent raster;
    raster.address = 0x24000200;
    raster.value = 7;
    Native3dProjectionResultEvent result;
    result.output_record_address = 0x06010000;
    // Raises five of the seven hooks. The model-invocation and opponent-record hooks are not
    // exercised here.
    auto raise_all = [&] {
        bus.ring_publication_hook.function(bus.ring_publication_hook.context, 0x06020000, ring.data(), ring.size(), 1,
                                           0x06021000, 0x06000100, 0x06000200, identity, builder.data(),
                                           builder.size());
        bus.builder_input_hook.function(bus.builder_input_hook.context, 0x06021000, 0x06000100, 0x06000200, identity,
                                        builder.data(), builder.size());
        bus.raster_write_hook.function(bus.raster_write_hook.context, raster);
        bus.preprojection_function(bus.projection_hook_context, vertex_event(0x06030004, 0));
        bus.projection_result_function(bus.projection_hook_context, result);
    };

    // Frame 2 starts from empty lists only because begin_frame clears what frame 1 gathered.
    // Without that, the second set of expectations would see frame 1's records.
    runtime->bridge.begin_frame(1);
    raise_all();
    EXPECT_EQ(runtime->bridge.ring_records.size(), 1u);
    EXPECT_EQ(runtime->bridge.preprojection_vertices.size(), 1u);
    // The single preprojection vertex also opens one transform batch.
    EXPECT_EQ(runtime->bridge.batches.size(), 1u);
    // The raster write may land in either list; the test only requires that it landed somewhere.
    EXPECT_FALSE(runtime->bridge.framebuffer_fills.empty() && runtime->bridge.non_ring_writes.empty());

    // With observe off, leaving native-gpu must mute every callback, even though construction
    // registered them.
    runtime->set_renderer_mode(Native3dRendererMode::retail);
    runtime->bridge.begin_frame(2);
    raise_all();
    EXPECT_TRUE(runtime->bridge.ring_records.empty());
    EXPECT_TRUE(runtime->bridge.preprojection_vertices.empty());
    EXPECT_TRUE(runtime->bridge.batches.empty());
    EXPECT_TRUE(runtime->bridge.framebuffer_fills.empty());
    EXPECT_TRUE(runtime->bridge.non_ring_writes.empty());
}

// classify_preprojection fills invocation_kind only when the raiser left it zero. In that case a
// course root gives track_world, a variant root gives opponent_vehicle and an SDRAM source with no
// known root gives player_vehicle. A non-SDRAM source with present 1 and a valid shift of 6 gives
// menu_preview_3d, and everything else is unknown.
TEST(ObservationHooks, PreprojectionSourceClassIsSettledOnlyWhenTheRaiserLeftItZero) {
    const auto runtime = make_runtime(Native3dRendererMode::retail, true);
    // The cases need at least one course asset and one variant root. The first course root must
    // not be a variant root, or the course case would end up testing the variant rule.
    ASSERT_FALSE(runtime->catalog.assets.empty());
    ASSERT_FALSE(runtime->catalog.variant_roots.empty());
    const std::uint32_t course_root = runtime->catalog.assets.front().root;
    ASSERT_FALSE(runtime->catalog.is_variant_model_root(course_root));
    // A variant root that is not also a course root, so the variant rule decides.
    std::uint32_t variant_root = 0;
    // Keeps the last variant root that is not also a course root. A value of 0 afterwards means
    // the catalog has none, and the assertion then stops the test.
    for (const std::uint32_t root : runtime->catalog.variant_roots)
        if (!runtime->catalog.is_course_model_root(root)) variant_root = root;
    ASSERT_NE(variant_root, 0u);

    struct Case {
        const char* name;
        std::uint32_t source_address;
        std::uint32_t candidate_root;
        std::uint8_t origin;
        std::uint8_t shift_valid;
        std::uint8_t shift;
        std::uint8_t raised_source;
        SourceClass expected;
    };
    // 0x0603FFFE still counts as SDRAM and 0x06040000 does not, while the mirror 0x26030004 is
    // unknown. The root rule beats the loader rule, since a course root from the cartridge stays
    // track_world. An unlisted root such as 0x06030000 falls back to the source address, and a
    // non-zero raised value (4 auxiliary, 1 track_world) wins over both.
    const Case cases[] = {
        {"course root with an SDRAM source", 0x06030004, course_root, 0, 0, 0, 0, SourceClass::track_world},
        {"course root from the cartridge", course_root + 4, course_root, 1, 1, 6, 0, SourceClass::track_world},
        {"variant root", 0x06030004, variant_root, 0, 0, 0, 0, SourceClass::opponent_vehicle},
        {"SDRAM source without a root", 0x06030004, 0, 0, 0, 0, 0, SourceClass::player_vehicle},
        {"uncached SDRAM mirror is not SDRAM", 0x26030004, 0, 0, 0, 0, 0, SourceClass::unknown},
        {"SDRAM end", 0x0603FFFE, 0, 0, 0, 0, 0, SourceClass::player_vehicle},
        {"past SDRAM", 0x06040000, 0, 0, 0, 0, 0, SourceClass::unknown},
        {"unknown root, SDRAM source", 0x06030004, 0x06030000, 0, 0, 0, 0, SourceClass::player_vehicle},
        {"on-chip loader shift 6", 0x02010000, 0, 1, 1, 6, 0, SourceClass::menu_preview_3d},
        {"shift 6 not valid", 0x02010000, 0, 1, 0, 6, 0, SourceClass::unknown},
        {"shift 11", 0x02010000, 0, 1, 1, 11, 0, SourceClass::unknown},
        {"shift 6 from the built-in loader", 0x02010000, 0, 2, 1, 6, 0, SourceClass::unknown},
        {"raiser's auxiliary stays", 0x06030004, course_root, 0, 0, 0, 4, SourceClass::auxiliary},
        {"raiser's track stays", 0x02010000, variant_root, 1, 1, 6, 1, SourceClass::track_world},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Native3dPreprojectionEvent event = vertex_event(c.source_address, c.candidate_root);
        event.present = c.origin;
        // Packs the valid flag into the low byte and the shift into the high byte: valid 1 with
        // shift 6 gives 0x0601.
        event.loader_provenance = static_cast<std::uint16_t>(c.shift_valid | c.shift << 8);
        event.invocation_kind = c.raised_source;
        // Returns a settled copy, and the vertex address must pass through it untouched.
        const Native3dPreprojectionEvent settled = runtime->classify_preprojection(event);
        EXPECT_EQ(settled.invocation_kind, static_cast<std::uint8_t>(c.expected));
        EXPECT_EQ(settled.vertex_address, event.vertex_address);

        // Through the hook: the bridge keeps the settled class and the batch takes it.
        runtime->bridge.begin_frame(3);
        Sh2SdramBus& bus = runtime->sh2_bus;
        // The hook receives the unsettled event, so the class checked below shows that the hook
        // classifies on its own.
        bus.preprojection_function(bus.projection_hook_context, event);
        ASSERT_EQ(runtime->bridge.preprojection_vertices.size(), 1u);
        EXPECT_EQ(runtime->bridge.preprojection_vertices[0].source, static_cast<std::uint8_t>(c.expected));
        EXPECT_EQ(runtime->bridge.batches.at(0).source_class, c.expected);
    }
}

// Checks that each hook argument lands in the bridge field of the same meaning, and that a bridge
// exception escapes the hook.
TEST(ObservationHooks, BusRecordsReachTheBridgeUnderItsNames) {
    const auto runtime = make_runtime(Native3dRendererMode::retail, true);
    Sh2SdramBus& bus = runtime->sh2_bus;
    Native3dRenderBridge& bridge = runtime->bridge;
    bridge.begin_frame(5);

    std::array<std::uint8_t, 64> ring{};
    // The ring bytes run 0, 3, up to 189 and the builder bytes run 0xA0 to 0xB7. These distinct
    // patterns make a swapped, shifted or truncated copy fail the array comparisons below.
    for (std::size_t i = 0; i < ring.size(); ++i) ring[i] = static_cast<std::uint8_t>(i * 3);
    std::array<std::uint8_t, 24> builder{};
    for (std::size_t i = 0; i < builder.size(); ++i) builder[i] = static_cast<std::uint8_t>(0xA0 + i);
    Native3dBuilderVertexIdentity identity{};
    identity.valid = 1;
    identity.vertex_count = 3;
    // The arguments after the context are: ring address, ring bytes and size, producer bank 1,
    // builder source, return PC, writer PC, identity, and builder bytes and size. The expectations
    // map each of them to its record field.
    bus.ring_publication_hook.function(bus.ring_publication_hook.context, 0x06020040, ring.data(), ring.size(), 1,
                                       0x06021000, 0x06000100, 0x06000200, identity, builder.data(), builder.size());
    ASSERT_EQ(bridge.ring_records.size(), 1u);
    const Native3dRenderBridge::ProjectedRingRecord& record = bridge.ring_records[0];
    EXPECT_EQ(record.address, 0x06020040u);
    EXPECT_EQ(record.producer_bank, 1);
    EXPECT_EQ(record.builder_source, 0x06021000u);
    EXPECT_EQ(record.builder_return_pc, 0x06000100u);
    EXPECT_EQ(record.builder_writer_pc, 0x06000200u);
    EXPECT_EQ(record.identity.vertex_count, 3);
    EXPECT_TRUE(record.has_builder_words);
    EXPECT_EQ(record.builder_words, builder);
    EXPECT_EQ(record.ring_record, ring);

    bus.builder_input_hook.function(bus.builder_input_hook.context, 0x06021000, 0x06000100, 0x06000200, identity,
                                    builder.data(), builder.size());
    ASSERT_EQ(bridge.builder_inputs.size(), 1u);
    EXPECT_EQ(bridge.builder_inputs[0].builder_source, 0x06021000u);

    // The vertex and the result share output record 0x06010040, and after both have been raised
    // the vertex reports a projected result.
    Native3dPreprojectionEvent event = vertex_event(0x06030004, 0);
    event.output_record_address = 0x06010040;
    bus.preprojection_function(bus.projection_hook_context, event);
    Native3dProjectionResultEvent result;
    result.output_record_address = 0x06010040;
    result.words[0] = 0x00010000;
    result.words[1] = 0x00020000;
    result.words[2] = 0x00030000;
    result.screen_halfwords = 0x00120034;
    bus.projection_result_function(bus.projection_hook_context, result);
    ASSERT_EQ(bridge.preprojection_vertices.size(), 1u);
    EXPECT_EQ(bridge.preprojection_vertices[0].source_address, 0x06030004u);
    EXPECT_TRUE(bridge.preprojection_vertices[0].has_projected_result);

    // 0x04000400 is recorded as a framebuffer fill carrying both address and value. r14 is set but
    // not checked.
    Native3dRasterWriteEvent raster;
    raster.address = 0x04000400;
    raster.value = 9;
    raster.r14 = 0x0600AAAA;
    bus.raster_write_hook.function(bus.raster_write_hook.context, raster);
    ASSERT_FALSE(bridge.framebuffer_fills.empty());
    EXPECT_EQ(bridge.framebuffer_fills.back().address, 0x04000400u);
    EXPECT_EQ(bridge.framebuffer_fills.back().value, 9);

    // A malformed ring record is the bridge's failure, passed out of the hook unchanged.
    std::string message;
    // Size 63 is one byte short of the 64-byte ring record. The runtime_error must pass out of the
    // hook, and the record count staying at 1 shows nothing was appended before the throw. If
    // nothing is thrown, the message stays empty and the test fails.
    try {
        bus.ring_publication_hook.function(bus.ring_publication_hook.context, 0x06020080, ring.data(), 63, 1, 0, 0, 0,
                                           identity, nullptr, 0);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(bridge.ring_records.size(), 1u);
}

}  // namespace
}  // namespace tolmo
