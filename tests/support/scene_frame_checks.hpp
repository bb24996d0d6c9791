/*
 * Checks that a scene frame rebuilt from captured ring records is consistent with those records
 * and with its own counters. Primitive k is paired with ring record k by position, and its record
 * address, publication index, painter order and presentation centre are compared. Each primitive
 * is then sorted into exactly one group (fully correlated, screen fill or fallback), and
 * correlated ones are also tallied by source class. Those tallies are compared with the frame's
 * counters. The presentation centre is checked last, against a fixed default when it was not
 * derived.
 */
#pragma once

// The counters of a rebuilt scene frame against its primitives and the capture it came from. Every
// frame a test builds goes through it.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "bridge/native3d_render_bridge.hpp"
#include "bridge/native3d_scene.hpp"

namespace tolmo::testing {

inline void expect_scene_frame_invariants(const Native3dSceneFrame& frame,
                                          std::span<const Native3dRenderBridge::ProjectedRingRecord> rings) {
    using SourceClass = Native3dRenderBridge::SourceClass;
    // ASSERT returns on mismatch, so the later frame.primitives[k] indexing never runs past the
    // vector.
    ASSERT_EQ(frame.primitives.size(), rings.size()) << "one primitive per ring record";
    std::uint32_t with_words = 0, fully = 0, fills = 0, fallbacks = 0, ambiguous = 0;
    // Slots 0 to 5 are compared below as unknown, track, player, opponent, auxiliary and menu
    // preview.
    std::uint32_t per_class[7] = {};
    for (std::size_t k = 0; k < rings.size(); ++k) {
        const Native3dScenePrimitive& p = frame.primitives[k];
        SCOPED_TRACE(::testing::Message() << "primitive " << k);
        EXPECT_EQ(p.ring_record, rings[k].address);
        EXPECT_EQ(p.publication_index, rings[k].publication_index);
        EXPECT_EQ(p.painter_order, k);
        EXPECT_EQ(p.display.record_index, k);
        EXPECT_FALSE(p.presentation_supplemental);
        // The frame's centre is narrowed to int16 before comparing, matching the primitive's field
        // width.
        EXPECT_EQ(p.presentation_center_x, static_cast<std::int16_t>(frame.presentation_center_x));
        EXPECT_EQ(p.presentation_center_y, static_cast<std::int16_t>(frame.presentation_center_y));
        EXPECT_EQ(p.presentation_center_derived, frame.presentation_center_derived);
        if (rings[k].has_builder_words) ++with_words;
        // A record without builder words must yield no vertices; with words, a topology of 4 means
        // four vertices.
        EXPECT_EQ(p.vertex_count, rings[k].has_builder_words ? p.topology : 0);
        // The counters are recounted from the vertex flags, so the stored totals cannot drift from
        // the vertices.
        std::uint8_t correlated = 0, ambiguous_vertices = 0;
        for (int i = 0; i < p.vertex_count; ++i) {
            correlated += p.vertices[i].correlated ? 1 : 0;
            ambiguous_vertices += p.vertices[i].ambiguous ? 1 : 0;
        }
        EXPECT_EQ(p.correlated_vertices, correlated);
        EXPECT_EQ(p.ambiguous_vertices, ambiguous_vertices);
        if (p.fully_correlated_3d) {
            EXPECT_EQ(p.correlated_vertices, p.vertex_count);
            EXPECT_GT(p.vertex_count, 0);
        }
        const bool fill = p.origin == Native3dPrimitiveOrigin::retail_screen_fill;
        // The equality holds both ways: a fill origin requires the fill class, and the fill class
        // requires a fill origin.
        EXPECT_EQ(fill, p.source_class == SourceClass::screen_world_fill);
        if (p.fully_correlated_3d) {
            // Capture never classes a batch as a screen fill, so a matched primitive is no fill.
            EXPECT_FALSE(fill);
            ++fully;
            ++per_class[static_cast<int>(p.source_class) % 7];
        } else if (fill) {
            ++fills;
        } else {
            ++fallbacks;
            EXPECT_EQ(p.origin, Native3dPrimitiveOrigin::retail_ring);
        }
        // Ambiguity counts only for correlated or fill primitives; a fallback's ambiguous vertices
        // are ignored.
        if ((p.fully_correlated_3d || fill) && p.ambiguous_vertices != 0) ++ambiguous;
    }
    EXPECT_EQ(frame.triangles + frame.quads, with_words);
    // Each primitive lands in exactly one branch above, so the three totals sum to the ring count.
    EXPECT_EQ(frame.correlated_3d + frame.fallback + frame.screen_world_fill, rings.size());
    EXPECT_EQ(frame.correlated_3d, frame.track_world + frame.player_vehicle + frame.opponent_vehicle + frame.auxiliary +
                                       frame.menu_preview_3d + frame.unknown);
    EXPECT_EQ(frame.fallback, fallbacks);
    EXPECT_EQ(frame.unknown, per_class[0]);
    EXPECT_EQ(frame.track_world, per_class[1]);
    EXPECT_EQ(frame.player_vehicle, per_class[2]);
    EXPECT_EQ(frame.opponent_vehicle, per_class[3]);
    EXPECT_EQ(frame.auxiliary, per_class[4]);
    EXPECT_EQ(frame.menu_preview_3d, per_class[5]);
    EXPECT_EQ(frame.correlated_3d, fully);
    EXPECT_EQ(frame.screen_world_fill, fills);
    EXPECT_EQ(frame.ambiguous, ambiguous);
    EXPECT_EQ(frame.supplemental_models, 0u);
    EXPECT_EQ(frame.supplemental_primitives, 0u);
    if (!frame.presentation_center_derived) {
        EXPECT_EQ(frame.presentation_center_x, 160);
        EXPECT_EQ(frame.presentation_center_y, 112);
        EXPECT_EQ(frame.presentation_center_votes, 0u);
    } else {
        // A derived centre needs at least four votes.
        EXPECT_GT(frame.presentation_center_votes, 3u);
    }
}

}  // namespace tolmo::testing
