// The staged draw: which draws each stage submits, in which order and state, and how the calls
// are batched; and the layer render around it (clear, resolve, timings).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "native3d/gl/gl_test_support.hpp"
#include "native3d/native_paint_order.hpp"
#include "support/native_scene_fixture.hpp"

namespace tolmo {
namespace {

using namespace gltest;

// Counts the draw and blit calls the backend makes.
struct CallCounter {
    // Each real entry point is saved the moment the backend looks up its name, and the wrapper
    // forwards to it. The pointers and counters are static, so they are shared by every backend
    // made with this lookup.
    static inline PFNGLDRAWARRAYSPROC real_draw = nullptr;
    static inline PFNGLMULTIDRAWARRAYSPROC real_multi = nullptr;
    static inline PFNGLBLITFRAMEBUFFERPROC real_blit = nullptr;
    // One entry per call: mode and the number of draws it carries.
    static inline std::vector<std::pair<GLenum, int>> calls;
    static inline int blits = 0;

    static void APIENTRY draw(GLenum mode, GLint first, GLsizei count) {
        // A plain draw counts as one draw in one call; a multi-draw records its n draws as one
        // call.
        calls.emplace_back(mode, 1);
        real_draw(mode, first, count);
    }
    static void APIENTRY multi(GLenum mode, const GLint* first, const GLsizei* count, GLsizei n) {
        calls.emplace_back(mode, n);
        real_multi(mode, first, count, n);
    }
    static void APIENTRY blit(GLint a, GLint b, GLint c, GLint d, GLint e, GLint f, GLint g, GLint h, GLbitfield m,
                              GLenum filter) {
        ++blits;
        real_blit(a, b, c, d, e, f, g, h, m, filter);
    }
    static Native3dOpenGlBackend::ProcLookup lookup() {
        return [](const PlatformGlContext& shell, const char* name) -> void* {
            void* real = shell.proc(name);
            const std::string n(name);
            if (n == "glDrawArrays") {
                real_draw = reinterpret_cast<PFNGLDRAWARRAYSPROC>(real);
                return reinterpret_cast<void*>(&draw);
            }
            if (n == "glMultiDrawArrays") {
                real_multi = reinterpret_cast<PFNGLMULTIDRAWARRAYSPROC>(real);
                return reinterpret_cast<void*>(&multi);
            }
            if (n == "glBlitFramebuffer") {
                real_blit = reinterpret_cast<PFNGLBLITFRAMEBUFFERPROC>(real);
                return reinterpret_cast<void*>(&blit);
            }
            // Every other entry point is handed back unwrapped.
            return real;
        };
    }
    static void reset() {
        calls.clear();
        blits = 0;
    }
};

struct StagedDrawFixture : ::testing::Test {
    // The backend is built with the counting lookup, so its own GL table calls the wrappers.
    Native3dOpenGlBackend backend{CallCounter::lookup()};
    Native3dOpenGlBackend::Impl& impl = backend.impl();

    // Through an entry point the renderer itself never needs.
    bool enabled(GLenum capability) {
        // glIsEnabled is fetched straight from the shell, so the query goes around the backend's
        // table and its counters.
        auto is_enabled = reinterpret_cast<PFNGLISENABLEDPROC>(impl.shell.proc("glIsEnabled"));
        return is_enabled(capability) == GL_TRUE;
    }
};
using StagedDraw = StagedDrawFixture;

// Draw-record flags by letter, to keep the tables short:
// f screen fill, o fill-edge overlay, d detail fill overlay, v vehicle, p player, c camera-attached,
// l live, a anchored, x explicit slot, 9 detail palette, t track world, n opponent, s supplemental,
// u extended-range underlay, F triangle fan.
NativeDraw draw_of(std::uint64_t primitive, const std::string& flags, std::uint64_t group = 0, std::uint32_t slot = 0,
                   std::uint32_t order = 0) {
    NativeDraw d;
    d.primitive_index = primitive;
    // Each draw uses its own three vertices: primitive 4 takes vertices 12..14.
    d.first_vertex = std::int32_t(primitive * 3);
    d.vertex_count = 3;
    d.painter_depth_group = group;
    // A group of 0 means no painter depth group.
    d.has_painter_depth_group = group != 0;
    d.painter_slot = slot;
    d.painter_order = order;
    auto has = [&](char c) { return std::uint8_t(flags.find(c) != std::string::npos); };
    d.screen_world_fill = has('f');
    d.fill_edge_overlay = has('o');
    d.detail_fill_overlay = has('d');
    // Any of v, p and n makes a vehicle, and any of a, l and x makes it anchored. So "plc" gives a
    // live, anchored, camera-attached player vehicle.
    d.vehicle_class = has('v') | has('p') | has('n');
    d.player_vehicle = has('p');
    d.camera_attached_player = has('c');
    d.live = has('l');
    d.anchored = has('a') | has('l') | has('x');
    d.explicit_painter_slot = has('x');
    d.detail_palette = has('9');
    d.track_world = has('t');
    d.opponent_vehicle = has('n');
    d.supplemental = has('s');
    d.extended_range_underlay = has('u');
    d.mode = has('F') ? GL_TRIANGLE_FAN : GL_TRIANGLES;
    return d;
}

struct Flags {
    // These are passed to draw_native_geometry in this order: maximum, balanced, extended, no
    // detail overlay.
    bool maximum = false, balanced = false, extended = false, no_detail_overlay = false;
};

// The state every event of a stage reports: depth test, depth write, colour write, stencil write,
// stencil test.
std::array<bool, 5> stage_state(std::uint8_t stage) {
    switch (stage) {
    case 2:
    case 6:
    case 8: return {true, true, true, false, false};
    case 3:
    case 16:
    case 18: return {true, false, true, false, false};
    case 4:
    case 15:
    case 17: return {true, true, false, false, false};
    case 13: return {false, false, false, true, false};
    case 14: return {false, false, true, false, true};
    // Stages not listed, such as 0, 1, 5, 7 and 10, report colour write alone. Stage 13 writes
    // only the stencil, and stage 14 tests it while writing colour.
    default: return {false, false, true, false, false};
    }
}

struct Case {
    const char* name;
    Flags flags;
    std::vector<NativeDraw> draws;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> events;  // primitive, stage
    // Each entry is the number of draws one GL call carries. In the batching case, {1, 2, 2, 1}
    // is: the fill alone in stage 1; in stage 2, triangles 0 and 2 merged across fill 1, which
    // stage 2 does not select; fans 3 and 4; and triangle 5 after the mode changes back.
    std::vector<int> calls;                                      // draws per call, in order; empty: not checked
};

std::vector<Case> cases() {
    Flags max;
    max.maximum = true;
    Flags clip;
    clip.balanced = true;
    clip.extended = true;
    // max_and_clip sets all three flags, so its events show that maximum overrides balanced and
    // extended.
    Flags max_and_clip = clip;
    max_and_clip.maximum = true;
    Flags max_no_detail = max;
    max_no_detail.no_detail_overlay = true;
    return {
        {"empty list", {}, {}, {}, {}},
        {"no flags: one pass in list order",
         {},
         {draw_of(0, "tl"), draw_of(1, "fl"), draw_of(2, "nl")},
         {{0, 0}, {1, 0}, {2, 0}},
         {3}},
        {"clip flags without maximum",
         clip,
         {draw_of(0, "tl"), draw_of(1, "nl"), draw_of(2, "nsa"), draw_of(3, "tsu"), draw_of(4, "tl9"),
          draw_of(5, "tl")},
         {{1, 15}, {3, 17}, {0, 18}, {1, 0}, {2, 16}, {3, 0}, {4, 0}, {5, 18}},
         {}},
        {"maximum ignores the clip flags",
         max_and_clip,
         {draw_of(0, "tl"), draw_of(1, "nl"), draw_of(2, "nsa"), draw_of(3, "tsu")},
         {{0, 2}, {3, 2}, {1, 8}, {2, 8}},
         {}},
        {"fills twice, vehicles once before the marker",
         max,
         {draw_of(0, "flo"), draw_of(1, "fl"), draw_of(2, "tl"), draw_of(3, "nl"), draw_of(4, "fld")},
         {{0, 1}, {1, 1}, {4, 1}, {2, 2}, {0, 7}, {4, 7}, {3, 8}},
         {}},
        {"detail overlay disabled",
         max_no_detail,
         {draw_of(0, "flo"), draw_of(1, "fld")},
         {{0, 1}, {1, 1}, {0, 7}},
         {}},
        {"marker: vehicles before it in stage 2, tail in game order",
         max,
         {draw_of(0, "tl"), draw_of(1, "nl"), draw_of(2, "plc"), draw_of(3, "plc"), draw_of(4, "tl"),
          draw_of(5, "flco"), draw_of(6, "nl"), draw_of(7, "flo")},
         {{5, 1},
          {7, 1},
          {0, 2},
          {1, 2},
          {2, 5},
          {3, 5},
          {4, 6},
          {5, 5},
          {6, 6},
          {7, 7},
          {2, 10},
          {3, 10},
          {4, 10},
          {5, 10},
          {6, 10},
          {7, 10}},
         {}},
        {"marker on the first draw",
         max,
         {draw_of(0, "plc"), draw_of(1, "tl"), draw_of(2, "nl")},
         {{0, 5}, {1, 6}, {2, 6}, {0, 10}, {1, 10}, {2, 10}},
         {}},
        {"groups: single members, batch slots, detail palette last",
         max,
         {draw_of(0, "tl", 5), draw_of(1, "tsx", 7, 9), draw_of(2, "tl", 7), draw_of(3, "tsx", 7, 3),
          draw_of(4, "tl9", 0x8000000000000001ull, 1), draw_of(5, "tsx", 0x8000000000000001ull, 4),
          draw_of(6, "ts", 0x8000000000000001ull, 0), draw_of(7, "tsx", 0x8000000000000001ull, 2)},
         {{0, 3},
          {0, 4},
          {3, 3},
          {2, 3},
          {1, 3},
          {1, 4},
          {2, 4},
          {3, 4},
          {6, 3},
          {7, 3},
          {5, 3},
          {4, 3},
          {4, 4},
          {5, 4},
          {6, 4},
          {7, 4}},
         {}},
        {"batches merge across unselected draws and split by mode",
         max,
         {draw_of(0, "tl"), draw_of(1, "fl"), draw_of(2, "tl"), draw_of(3, "tlF"), draw_of(4, "tlF"), draw_of(5, "tl")},
         {{1, 1}, {0, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}},
         {1, 2, 2, 1}},
        {"stencil: a live overlay fill painted before the player",
         max,
         {draw_of(0, "flo", 0, 0, 1), draw_of(1, "pl", 0, 0, 5), draw_of(2, "flo", 0, 0, 9), draw_of(3, "tl", 0, 0, 2)},
         {{0, 1}, {2, 1}, {3, 2}, {0, 7}, {2, 7}, {1, 8}, {0, 13}, {1, 14}},
         {}},
        {"no stencil when the fill comes after the player",
         max,
         {draw_of(0, "pl", 0, 0, 1), draw_of(1, "flo", 0, 0, 5)},
         {{1, 1}, {1, 7}, {0, 8}},
         {}},
        {"no stencil for a fill without the overlay or not live",
         max,
         {draw_of(0, "fl", 0, 0, 1), draw_of(1, "fos", 0, 0, 2), draw_of(2, "pl", 0, 0, 5)},
         {{0, 1}, {1, 1}, {1, 7}, {2, 8}},
         {}},
    };
}

TEST_F(StagedDraw, StagesSelectOrderAndBatchTheDraws) {
    const auto config = target_config(64, 48);
    impl.ensure_target(config);
    for (const Case& c : cases()) {
        // One triangle per draw, plus three spare vertices.
        std::vector<NativeRasterVertex> vertices(c.draws.size() * 3 + 3);
        for (std::size_t i = 0; i < vertices.size(); ++i) {
            // Vertex i goes to ((i % 3) * 10, ((i + 1) % 3) * 10). For i = 0..2 that is (0,10),
            // (10,20), (20,0), a triangle with area that is the same for every draw.
            vertices[i].projected_x = float(i % 3) * 10.0f;
            vertices[i].projected_y = float((i + 1) % 3) * 10.0f;
            vertices[i].screen_center_x = 160;
            vertices[i].screen_center_y = 112;
            vertices[i].rgba = 0xFF00FF00u;
        }
        impl.upload(impl.storage_buffers[kGlVertexBuffer], vertices.data(),
                    vertices.size() * sizeof(NativeRasterVertex));
        impl.gl.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, impl.storage_buffers[kGlVertexBuffer]);
        // The layer draw is begun before the counters are reset, so only the geometry's own calls
        // are counted.
        impl.begin_native_layer_draw(config, native_presentation_layout(config));
        Native3dPaintOrderDiagnostics sink;
        CallCounter::reset();
        impl.draw_native_geometry(c.draws, c.flags.maximum, c.flags.balanced, c.flags.extended,
                                  c.flags.no_detail_overlay, &sink);
        ASSERT_EQ(sink.draw_events.size(), c.events.size()) << c.name;
        for (std::size_t k = 0; k < c.events.size(); ++k) {
            const Native3dPaintOrderDrawEvent& e = sink.draw_events[k];
            EXPECT_EQ(e.primitive_index, c.events[k].first) << c.name << " event " << k;
            EXPECT_EQ(e.stage, c.events[k].second) << c.name << " event " << k;
            // In every case the draw at list position i has primitive i, so the event's draw index
            // must equal its primitive index.
            EXPECT_EQ(e.draw_index, e.primitive_index) << c.name << " event " << k;
            // final_draw_order is the event's position in the sink: 0, 1, 2 in submission order.
            EXPECT_EQ(e.final_draw_order, k) << c.name << " event " << k;
            const auto state = stage_state(e.stage);
            EXPECT_EQ(
                (std::array<bool, 5>{e.depth_test, e.depth_write, e.color_write, e.stencil_write, e.stencil_test}),
                state)
                << c.name << " event " << k;
        }
        int submitted = 0;
        // The draws carried by all calls add up to the number of events, so each recorded event is
        // one submitted draw and nothing is drawn unrecorded.
        for (const auto& call : CallCounter::calls) submitted += call.second;
        EXPECT_EQ(submitted, int(c.events.size())) << c.name;
        if (!c.calls.empty()) {
            std::vector<int> sizes;
            for (const auto& call : CallCounter::calls) sizes.push_back(call.second);
            EXPECT_EQ(sizes, c.calls) << c.name;
        }
        // Every plan leaves the depth test, depth clamp and stencil test off.
        EXPECT_FALSE(enabled(GL_DEPTH_TEST)) << c.name;
        EXPECT_FALSE(enabled(GL_DEPTH_CLAMP)) << c.name;
        EXPECT_FALSE(enabled(GL_STENCIL_TEST)) << c.name;
        // Polygon offset fill is also left off.
        EXPECT_FALSE(enabled(GL_POLYGON_OFFSET_FILL)) << c.name;
    }
}

TEST_F(StagedDraw, WithoutASinkNothingIsRecordedAndASecondDrawContinuesTheOrder) {
    const auto config = target_config(64, 48);
    impl.ensure_target(config);
    const std::vector<NativeDraw> draws = {draw_of(0, "tl"), draw_of(1, "fl")};
    std::vector<NativeRasterVertex> vertices(6);
    impl.upload(impl.storage_buffers[kGlVertexBuffer], vertices.data(), vertices.size() * sizeof(NativeRasterVertex));
    impl.gl.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, impl.storage_buffers[kGlVertexBuffer]);
    impl.begin_native_layer_draw(config, native_presentation_layout(config));
    CallCounter::reset();
    // With no flags, both triangle draws go in one pass and merge into a single call.
    impl.draw_native_geometry(draws, false, false, false, false, nullptr);
    EXPECT_EQ(CallCounter::calls.size(), 1u);

    Native3dPaintOrderDiagnostics sink;
    // The maximum plan puts the fill in stage 1 and the track draw in stage 2. The flagless plan
    // that follows adds two stage-0 events, numbered 2 and 3 on the same sink.
    impl.draw_native_geometry(draws, true, false, false, false, &sink);
    impl.draw_native_geometry(draws, false, false, false, false, &sink);
    ASSERT_EQ(sink.draw_events.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(sink.draw_events[k].final_draw_order, k);
    EXPECT_EQ(sink.draw_events[2].stage, 0);
}

TEST_F(StagedDraw, TheLayerRenderClearsResolvesAndTimes) {
    const auto scene = testing::fixture_race_frame(6, 6, 2, 4);
    const auto cram = testing::fixture_cram();
    for (std::uint32_t samples : {1u, 4u}) {
        for (bool empty : {true, false}) {
            const std::string what = std::to_string(samples) + (empty ? " empty" : " scene");
            Native3dNativeRenderConfig config = target_config(160, 120, samples);
            impl.timings = {};
            // The sentinel shows whether each timing was written; any value other than 0xFFFFFFFF
            // passes.
            impl.timings.geom_prepare = impl.timings.vertex_upload = impl.timings.draw_3d = impl.timings.msaa_resolve =
                0xFFFFFFFFu;
            // Clearing the flag first makes the check below show that this render set it.
            impl.layer_valid = false;
            CallCounter::reset();
            const std::span<const Native3dScenePrimitive> primitives =
                empty ? std::span<const Native3dScenePrimitive>() : std::span<const Native3dScenePrimitive>(scene);
            impl.render_direct_layer(primitives, cram, config);
            EXPECT_TRUE(impl.layer_valid) << what;
            // With 4 samples the render makes two blits; with 1 sample it makes none.
            EXPECT_EQ(CallCounter::blits, samples > 1 ? 2 : 0) << what;
            EXPECT_NE(impl.timings.geom_prepare, 0xFFFFFFFFu) << what;
            EXPECT_NE(impl.timings.vertex_upload, 0xFFFFFFFFu) << what;
            EXPECT_NE(impl.timings.draw_3d, 0xFFFFFFFFu) << what;
            if (samples == 1) {
                // With 1 sample the resolve time is 0, but it is still written over the sentinel.
                EXPECT_EQ(impl.timings.msaa_resolve, 0u) << what;
            }
            EXPECT_NE(impl.timings.msaa_resolve, 0xFFFFFFFFu) << what;
            const auto colour = read_rgba8(impl, impl.native_color_texture, 160, 120);
            std::size_t covered = 0;
            // Starting at byte 3 and stepping by 4 reads each pixel's alpha; a non-zero alpha
            // counts the pixel as covered.
            for (std::size_t i = 3; i < colour.size(); i += 4) covered += colour[i] != 0 ? 1 : 0;
            if (empty) {
                // An empty scene submits no draw at all, yet still leaves a valid layer with every
                // pixel at alpha 0.
                EXPECT_TRUE(CallCounter::calls.empty()) << what;
                EXPECT_EQ(covered, 0u) << what;
            } else {
                EXPECT_GT(covered, 1000u) << what;
            }
        }
    }
    // A CRAM of 255 entries is rejected by the render with a runtime_error.
    EXPECT_THROW(impl.render_direct_layer(scene, std::vector<std::uint16_t>(255), target_config(160, 120)),
                 std::runtime_error);
}

TEST_F(StagedDraw, TheLayerRenderTakesOrDropsThePrefetch) {
    const auto scene = testing::fixture_race_frame(6, 6, 2, 4);
    const auto cram = testing::fixture_cram();
    const Native3dNativeRenderConfig config = target_config(160, 120);

    // Taken: the picture equals one prepared now.
    impl.render_direct_layer(scene, cram, config);
    const auto prepared_now = read_rgba8(impl, impl.native_color_texture, 160, 120);
    // The prefetch stays pending until a render takes or drops it.
    backend.prefetch_direct_layer(scene, cram, config);
    EXPECT_TRUE(impl.prefetch.pending());
    impl.render_direct_layer(scene, cram, config);
    EXPECT_FALSE(impl.prefetch.pending());
    EXPECT_EQ(read_rgba8(impl, impl.native_color_texture, 160, 120), prepared_now);

    // Dropped: another scene is presented.
    const auto other = testing::fixture_race_frame(4, 4, 0, 0);
    backend.prefetch_direct_layer(other, cram, config);
    // A render of a different scene drops the pending prefetch. The picture is the one prepared
    // for that scene, not the prefetched one.
    impl.render_direct_layer(scene, cram, config);
    EXPECT_FALSE(impl.prefetch.pending());
    EXPECT_EQ(read_rgba8(impl, impl.native_color_texture, 160, 120), prepared_now);

    // A failed prefetch reaches the present that takes it; nothing is drawn or timed.
    const std::vector<std::uint16_t> short_cram(255, 0);
    // The short CRAM's error is held by the prefetch and raised by the render that takes it, as
    // checked below.
    backend.prefetch_direct_layer(scene, short_cram, config);
    impl.layer_valid = false;
    // The sentinels show that the failed render neither marks the layer valid nor records a draw
    // time.
    impl.timings.draw_3d = 0xFFFFFFFFu;
    try {
        impl.render_direct_layer(scene, short_cram, config);
        ADD_FAILURE() << "the prefetch's failure was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Native3D direct raster requires 256 CRAM entries");
    }
    EXPECT_FALSE(impl.prefetch.pending());
    EXPECT_FALSE(impl.layer_valid);
    EXPECT_EQ(impl.timings.draw_3d, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace tolmo
