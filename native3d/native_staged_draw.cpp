// The staged draw of the native 3D layer. The game paints back to front; the rebuilt scene is drawn
// with a depth buffer, and the game's paint order is re-imposed in fixed stages wherever depth alone
// would give another picture: screen fills, coplanar painter groups, the camera-attached player
// car, fills painted before the player and the geometry the visibility extension adds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <unordered_set>
#include <vector>

#include "native3d/geometry/native_painter_groups.hpp"
#include "native3d/native3d_opengl_backend_impl.hpp"
#include "native3d/native_paint_order.hpp"

namespace tolmo {

namespace {

using Stage = Native3dPaintOrderStage;

// Returns the steady-clock time elapsed since `start` in whole microseconds, cut to 32 bits, so a
// span longer than 2^32 µs (about 71.6 minutes) wraps around; it is used only for the per-pass
// timings.
std::uint32_t microseconds_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

// Ordinary depth-tested geometry: anything that is not a screen fill, not the camera-attached
// player car and not in a painter group, since each of those three has its own stages.
bool outside_groups(const NativeDraw& d) {
    return !d.screen_world_fill && !d.camera_attached_player && !d.has_painter_depth_group;
}
// Painter-group members, leaving out screen fills and the player car even when they carry a group,
// so those draws are never drawn twice as group members.
bool group_candidate(const NativeDraw& d) {
    return !d.screen_world_fill && !d.camera_attached_player && d.has_painter_depth_group;
}

// The submitting half of the staged draw: the state of the stage being drawn, the event recorder
// and the batched range draw.
class StageSubmitter {
public:
    // `firsts` and `counts` are scratch vectors owned by the caller and reused on every call;
    // reserving the draw count up front means `range` never grows them while it batches.
    StageSubmitter(const GlApi& gl, const std::vector<NativeDraw>& draws, std::vector<std::int32_t>& firsts,
                   std::vector<std::int32_t>& counts, Native3dPaintOrderDiagnostics* sink)
        : gl_(gl), draws_(draws), firsts_(firsts), counts_(counts), sink_(sink) {
        // Event order numbers carry on from the events already in the sink, so several draws
        // recorded into one sink keep one rising sequence.
        if (sink_ != nullptr) order_ = sink_->draw_events.size();
        firsts_.reserve(draws.size());
        counts_.reserve(draws.size());
    }

    // Sets only the stage and flags written into diagnostic events; it changes no GL state, so
    // each caller sets the matching depth, colour and stencil state itself before drawing.
    void stage(Stage stage, bool depth_test, bool depth_write, bool color_write, bool stencil_write,
               bool stencil_test) {
        stage_ = static_cast<std::uint8_t>(stage);
        depth_test_ = depth_test;
        depth_write_ = depth_write;
        color_write_ = color_write;
        stencil_write_ = stencil_write;
        stencil_test_ = stencil_test;
    }

    // Without a sink, nothing is recorded. Otherwise each event holds the draw's primitive index,
    // its list index, the next order number and the current stage flags.
    void record(std::size_t index) {
        if (sink_ == nullptr) return;
        sink_->draw_events.push_back({draws_[index].primitive_index, index, order_++, stage_, depth_test_, depth_write_,
                                      color_write_, stencil_write_, stencil_test_});
    }

    // Draws exactly one entry with its own call, for places where members must go out one by one
    // in a chosen order rather than in list order.
    void submit_one(std::size_t index) {
        record(index);
        const NativeDraw& d = draws_[index];
        gl_.glDrawArrays(d.mode, d.first_vertex, static_cast<GLsizei>(d.vertex_count));
    }

    // Consecutive selected draws of one mode go out in one call; unselected draws between them do
    // not split the batch.
    template <typename Predicate>
    void range(std::size_t begin, std::size_t end, Predicate selected) {
        // Walks the list in order, gathering selected draws into batches of one mode. Modes [T, T,
        // L, T] give the batches {0, 1}, {2} and {3}. An unselected draw of any mode between two T
        // draws is skipped and leaves the batch whole.
        std::size_t index = begin;
        while (true) {
            while (index < end && !selected(draws_[index])) ++index;
            if (index >= end) return;
            const std::uint32_t mode = draws_[index].mode;
            firsts_.clear();
            counts_.clear();
            // If the scan reaches `end` without meeting a selected draw of another mode, `next`
            // stays `end` and the outer loop ends after this batch.
            std::size_t next = end;
            for (std::size_t k = index; k < end; ++k) {
                const NativeDraw& d = draws_[k];
                if (!selected(d)) continue;
                // The first selected draw of another mode ends the batch and starts the next one,
                // so list order is kept across mode changes.
                if (d.mode != mode) {
                    next = k;
                    break;
                }
                record(k);
                firsts_.push_back(d.first_vertex);
                counts_.push_back(static_cast<std::int32_t>(d.vertex_count));
            }
            // The batch always holds at least the draw found at `index`. A one-entry batch is sent
            // as a plain draw, and longer ones as one multi-draw in list order.
            if (firsts_.size() == 1) {
                gl_.glDrawArrays(mode, firsts_[0], counts_[0]);
            } else {
                gl_.glMultiDrawArrays(mode, firsts_.data(), counts_.data(), static_cast<GLsizei>(firsts_.size()));
            }
            index = next;
        }
    }

private:
    // Borrowed references: the GL entry points, the draw list and the two scratch vectors must
    // outlive the submitter.
    const GlApi& gl_;
    const std::vector<NativeDraw>& draws_;
    std::vector<std::int32_t>& firsts_;
    std::vector<std::int32_t>& counts_;
    // Nullable. When it is null, no events are recorded and the order counter stays at zero.
    Native3dPaintOrderDiagnostics* sink_;
    std::uint64_t order_ = 0;
    // The defaults describe colour writes only, and hold until the first `stage` call.
    std::uint8_t stage_ = 0;
    bool depth_test_ = false;
    bool depth_write_ = false;
    bool color_write_ = true;
    bool stencil_write_ = false;
    bool stencil_test_ = false;
};

// Members of one painter group in the order the game paints them.
void order_group_members(std::vector<std::size_t>& members, std::uint64_t key, const std::vector<NativeDraw>& draws,
                         std::vector<std::size_t>& explicit_positions, std::vector<std::size_t>& explicit_members) {
    // A key without the slot-group base bit keeps each member in place except the ones with an
    // explicit painter slot, which are sorted by slot among their own positions. For [a(slot 5),
    // b(no slot), c(slot 2)], positions 0 and 2 receive c then a, giving [c, b, a].
    if ((key & kNativeSlotGroupKeyBase) == 0) {
        explicit_positions.clear();
        explicit_members.clear();
        for (std::size_t m = 0; m < members.size(); ++m) {
            if (draws[members[m]].explicit_painter_slot) {
                explicit_positions.push_back(m);
                explicit_members.push_back(members[m]);
            }
        }
        // With zero or one explicit member there is nothing to reorder.
        if (explicit_members.size() <= 1) return;
        std::stable_sort(explicit_members.begin(), explicit_members.end(),
                         [&](std::size_t a, std::size_t b) { return draws[a].painter_slot < draws[b].painter_slot; });
        for (std::size_t k = 0; k < explicit_positions.size(); ++k)
            members[explicit_positions[k]] = explicit_members[k];
        return;
    }
    // Slot-keyed groups sort by lower detail_palette first, then unanchored before anchored, and
    // anchored members by painter slot. Unanchored ties compare equal, so the stable sort keeps
    // their list order.
    std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
        const NativeDraw& x = draws[a];
        const NativeDraw& y = draws[b];
        if (x.detail_palette != y.detail_palette) return x.detail_palette < y.detail_palette;
        if (x.anchored != y.anchored) return x.anchored < y.anchored;
        if (x.anchored) return x.painter_slot < y.painter_slot;
        return false;
    });
}

// The plan without painter groups: the whole list in one painter pass, or, with a clip flag, the
// depth prepasses and then the list in runs of equal clip class.
void draw_without_painter_groups(const GlApi& gl, StageSubmitter& submit, const std::vector<NativeDraw>& draws,
                                 bool draw_distance_balanced_or_detail, bool draw_distance_extended) {
    // Without painter groups, the draws are painted in list order. Depth is used only to clip
    // certain classes against the depth laid down by the prepasses.
    const std::size_t n = draws.size();
    auto all = [](const NativeDraw&) { return true; };
    // With neither flag, the whole list goes out once with depth testing off, as pure painter
    // order.
    if (!draw_distance_balanced_or_detail && !draw_distance_extended) {
        gl.glDisable(GL_DEPTH_TEST);
        submit.stage(Stage::painter_global, false, false, true, false, false);
        submit.range(0, n, all);
        return;
    }
    // The prepasses write depth only: colour is masked off and depth writes are on, and nothing is
    // painted.
    gl.glEnable(GL_DEPTH_TEST);
    gl.glDepthFunc(GL_LEQUAL);
    gl.glDepthMask(GL_TRUE);
    gl.glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    if (draw_distance_balanced_or_detail) {
        submit.stage(Stage::opponent_live_depth_prepass, true, true, false, false, false);
        submit.range(0, n, [](const NativeDraw& d) { return d.opponent_vehicle && d.live; });
    }
    if (draw_distance_extended) {
        gl.glEnable(GL_POLYGON_OFFSET_FILL);
        // Polygon offset with 4096 units pushes the underlay depth back, so later clip draws lying
        // about as deep still pass the LEQUAL test against it.
        gl.glPolygonOffset(0.0f, 4096.0f);
        submit.stage(Stage::world_supplement_depth_prepass, true, true, false, false, false);
        submit.range(0, n,
                     [](const NativeDraw& d) { return d.track_world && d.supplemental && d.extended_range_underlay; });
        gl.glDisable(GL_POLYGON_OFFSET_FILL);
    }
    // From here colour is written and depth is not, so the clip draws test against the prepass
    // depth without adding to it.
    gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.glDepthMask(GL_FALSE);
    // Class 1 is supplemental opponent-vehicle parts and class 2 is live non-detail track world,
    // each only under its flag. Both are depth-tested. Class 0 is painted with depth off.
    auto clip_class = [&](const NativeDraw& d) {
        if (draw_distance_balanced_or_detail && d.opponent_vehicle && d.supplemental) return 1;
        if (draw_distance_extended && d.track_world && d.live && !d.detail_palette) return 2;
        return 0;
    };
    // Consecutive draws of one class share a GL state, so the list is cut into runs and drawn in
    // list order. The classes [0, 0, 1, 0] give three runs: painter, clip, painter.
    std::size_t run = 0;
    while (run < n) {
        const int cls = clip_class(draws[run]);
        std::size_t run_end = run + 1;
        while (run_end < n && clip_class(draws[run_end]) == cls) ++run_end;
        if (cls == 0) {
            gl.glDisable(GL_DEPTH_TEST);
            submit.stage(Stage::painter_global, false, false, true, false, false);
        } else {
            gl.glEnable(GL_DEPTH_TEST);
            gl.glDepthFunc(GL_LEQUAL);
            submit.stage(cls == 1 ? Stage::opponent_supplement_depth_clip : Stage::world_live_depth_clip, true, false,
                         true, false, false);
        }
        submit.range(run, run_end, all);
        run = run_end;
    }
    // Leaves depth testing off and depth writes on for whatever follows.
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDepthMask(GL_TRUE);
}

// The index of the first camera-attached player draw; the list's size when there is none.
std::size_t first_camera_attached_player(const std::vector<NativeDraw>& draws) {
    // Linear scan. `n` serves as the "no player" value, which the caller tests as `player < n`.
    const std::size_t n = draws.size();
    std::size_t player = n;
    for (std::size_t i = 0; i < n; ++i) {
        if (draws[i].camera_attached_player) {
            player = i;
            break;
        }
    }
    return player;
}

// 1. Screen fills first.
void draw_screen_fills_first(const GlApi& gl, StageSubmitter& submit, std::size_t n) {
    // Fills neither test nor write depth, so every later depth-tested draw lands over them against
    // the depth cleared to 1.0.
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDepthMask(GL_FALSE);
    submit.stage(Stage::initial_painter_slot, false, false, true, false, false);
    submit.range(0, n, [](const NativeDraw& d) { return d.screen_world_fill != 0; });
}

// 2. The world with depth.
void draw_world_with_depth(const GlApi& gl, StageSubmitter& submit, std::size_t n, std::size_t player, bool marker) {
    // Depth clamp stays on through every later stage until the end of draw_native_geometry, so
    // geometry past the near or far plane is clamped rather than clipped away.
    gl.glEnable(GL_DEPTH_TEST);
    gl.glDepthFunc(GL_LEQUAL);
    gl.glDepthMask(GL_TRUE);
    gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.glEnable(GL_DEPTH_CLAMP);
    submit.stage(Stage::world_before_late_fill, true, true, true, false, false);
    // With a player marker, only draws before the player's index are drawn here, and the tail
    // stage covers the rest. Without one, the whole list is drawn except vehicle-class draws,
    // which wait for stage 8 after the fill overlay.
    if (marker) {
        submit.range(0, player, outside_groups);
    } else {
        submit.range(0, n, [](const NativeDraw& d) { return outside_groups(d) && !d.vehicle_class; });
    }
}

// The group keys in the order of their first occurrence.
std::vector<std::uint64_t> collect_group_keys(const std::vector<NativeDraw>& draws) {
    // Group 0 is never a key. The `seen` set drops repeats, so each key appears once, at its first
    // position in the list. The n/16 + 1 reserve is only a size guess.
    const std::size_t n = draws.size();
    std::vector<std::uint64_t> keys;
    keys.reserve(n / 16 + 1);
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(n / 16 + 1);
    for (const NativeDraw& d : draws) {
        if (group_candidate(d) && d.painter_depth_group != 0 && seen.insert(d.painter_depth_group).second)
            keys.push_back(d.painter_depth_group);
    }
    return keys;
}

// 3-4. Coplanar groups as decals, in the order of their first occurrence.
void draw_coplanar_groups_as_decals(const GlApi& gl, StageSubmitter& submit, const std::vector<NativeDraw>& draws) {
    // Relies on the depth test and LEQUAL left on by the world stage. Every group is drawn here,
    // wherever its members sit in the list, before the tail stage.
    const std::size_t n = draws.size();
    const std::vector<std::uint64_t> keys = collect_group_keys(draws);
    std::vector<std::size_t> members, explicit_positions, explicit_members;
    members.reserve(32);
    explicit_positions.reserve(32);
    explicit_members.reserve(32);
    for (const std::uint64_t key : keys) {
        auto member = [key](const NativeDraw& d) { return group_candidate(d) && d.painter_depth_group == key; };
        members.clear();
        // Members are gathered by a full scan of the list for each key, so the cost grows with
        // keys times draws.
        for (std::size_t i = 0; i < n; ++i) {
            if (member(draws[i])) members.push_back(i);
        }
        order_group_members(members, key, draws, explicit_positions, explicit_members);
        // The colour pass tests against the world's depth but writes none, so coplanar members
        // cannot reject each other, and the later member in the ordered list wins each pixel.
        gl.glDepthMask(GL_FALSE);
        submit.stage(Stage::painter_group_color, true, false, true, false, false);
        for (const std::size_t i : members) submit.submit_one(i);
        gl.glDepthMask(GL_TRUE);
        // A depth-only pass then writes the group's depth, so later depth-tested stages are hidden
        // behind the group. List order is enough here because only depth is written.
        gl.glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        submit.stage(Stage::painter_group_depth, true, true, false, false, false);
        submit.range(0, n, member);
        gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    }
}

// 5. The tail from the camera-attached player on, in the game's order.
void draw_tail_from_player(const GlApi& gl, StageSubmitter& submit, const std::vector<NativeDraw>& draws,
                           std::size_t player) {
    // Splits the list from the player's index onward into alternating runs. Player runs are
    // painted with depth off over everything already drawn. Other runs are depth-tested and
    // depth-written, limited to outside_groups draws. The tail [P, P, W, P] gives three runs:
    // painter, depth, painter.
    const std::size_t n = draws.size();
    auto all = [](const NativeDraw&) { return true; };
    std::size_t run = player;
    while (run < n) {
        const bool attached = draws[run].camera_attached_player != 0;
        std::size_t run_end = run + 1;
        while (run_end < n && (draws[run_end].camera_attached_player != 0) == attached) ++run_end;
        if (attached) {
            gl.glDisable(GL_DEPTH_TEST);
            gl.glDepthMask(GL_FALSE);
            submit.stage(Stage::tail_painter_slot, false, false, true, false, false);
            submit.range(run, run_end, all);
        } else {
            gl.glEnable(GL_DEPTH_TEST);
            gl.glDepthFunc(GL_LEQUAL);
            gl.glDepthMask(GL_TRUE);
            submit.stage(Stage::tail_world_depth, true, true, true, false, false);
            submit.range(run, run_end, outside_groups);
        }
        run = run_end;
    }
}

// 6. The fill overlay over the world.
void draw_fill_overlay(const GlApi& gl, StageSubmitter& submit, std::size_t n, bool detail_overlay) {
    // Repaints, with depth off, the screen fills that the world stage covered: edge overlays
    // always, and detail overlays only when `detail_overlay` is set, which the caller passes as
    // false whenever a player marker exists.
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDepthMask(GL_FALSE);
    submit.stage(Stage::retail_edge_fill_overlay, false, false, true, false, false);
    submit.range(0, n, [detail_overlay](const NativeDraw& d) {
        return d.screen_world_fill && !d.camera_attached_player &&
               (d.fill_edge_overlay || (d.detail_fill_overlay && detail_overlay));
    });
}

// 7. What the game paints after the player car's first draw stays in front of the fills.
void draw_after_player_in_front_of_fills(const GlApi& gl, StageSubmitter& submit, std::size_t n, std::size_t player) {
    // Every live draw at or after the player's index, fills included, is painted again over the
    // fills in list order with depth off. Live tail draws therefore reach the screen twice.
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDepthMask(GL_FALSE);
    submit.stage(Stage::retail_authored_painter, false, false, true, false, false);
    submit.range(player, n, [](const NativeDraw& d) { return d.live != 0; });
}

// The player car only where the fills painted before it left their mark in the stencil.
void draw_player_over_pre_player_fills(const GlApi& gl, StageSubmitter& submit, const std::vector<NativeDraw>& draws) {
    const std::size_t n = draws.size();
    // The threshold becomes the lowest painter_order among live player-vehicle draws. For orders
    // 40 and 52 it is 40, so a live edge-overlay fill at order 12 counts as pre-player and one at
    // 45 does not.
    std::uint32_t threshold = 0xFFFFFFFFu;
    bool any_player = false;
    for (const NativeDraw& d : draws) {
        if (d.player_vehicle && d.live) {
            any_player = true;
            threshold = std::min(threshold, d.painter_order);
        }
    }
    auto pre_player_fill = [threshold](const NativeDraw& d) {
        return d.screen_world_fill && d.live && d.fill_edge_overlay && d.painter_order < threshold;
    };
    // No player, or a threshold still at the maximum, means no fill can count, and the whole
    // stencil pass is skipped.
    const bool any_fill =
        any_player && threshold != 0xFFFFFFFFu && std::any_of(draws.begin(), draws.end(), pre_player_fill);
    if (any_fill) {
        // The stencil is cleared to 0, then the pre-player fills write 1 wherever they cover, with
        // colour and depth masked off. Depth testing is off, so every covered pixel passes.
        gl.glStencilMask(0xFF);
        gl.glClearStencil(0);
        gl.glClear(GL_STENCIL_BUFFER_BIT);
        gl.glEnable(GL_STENCIL_TEST);
        gl.glStencilFunc(GL_ALWAYS, 1, 0xFF);
        gl.glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
        gl.glDisable(GL_DEPTH_TEST);
        gl.glDepthMask(GL_FALSE);
        gl.glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        submit.stage(Stage::preplayer_fill_stencil, false, false, false, true, false);
        submit.range(0, n, pre_player_fill);
        gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        // Stencil writes are frozen, and the live player car is painted with depth off only where
        // the stencil holds 1, putting it over the fills painted before it.
        gl.glStencilMask(0);
        gl.glStencilFunc(GL_EQUAL, 1, 0xFF);
        gl.glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
        submit.stage(Stage::player_after_preplayer_fill, false, false, true, false, true);
        submit.range(0, n, [](const NativeDraw& d) { return d.player_vehicle && d.live; });
        // Stencil testing is turned off and the write mask set back to 0xFF, because the next
        // frame's clear here relies on that mask. Depth testing stays disabled after this
        // function.
        gl.glDisable(GL_STENCIL_TEST);
        gl.glStencilMask(0xFF);
    }
}

// 8. Vehicles in front of the fills, then the player car over the fills painted before it.
void draw_vehicles_in_front_of_fills(const GlApi& gl, StageSubmitter& submit, const std::vector<NativeDraw>& draws) {
    // Vehicles are drawn after the overlay, depth-tested and depth-written. The overlay fills
    // wrote no depth, so a vehicle covers them wherever it passes against the world.
    gl.glEnable(GL_DEPTH_TEST);
    gl.glDepthFunc(GL_LEQUAL);
    gl.glDepthMask(GL_TRUE);
    submit.stage(Stage::foreground_after_fill, true, true, true, false, false);
    submit.range(0, draws.size(), [](const NativeDraw& d) { return d.vehicle_class && outside_groups(d); });
    draw_player_over_pre_player_fills(gl, submit, draws);
}

}  // namespace

// Without the maximum draw distance, the simple plan is used. Otherwise the stages run in a fixed
// order: fills, then world, then groups against the world's depth, then the tail, the overlay, and
// finally the post-player repaint or the vehicles.
void Native3dOpenGlBackend::Impl::draw_native_geometry(const std::vector<NativeDraw>& draws, bool draw_distance_maximum,
                                                       bool draw_distance_balanced_or_detail,
                                                       bool draw_distance_extended,
                                                       bool disable_exact_detail_fill_overlay,
                                                       Native3dPaintOrderDiagnostics* sink) {
    StageSubmitter submit(gl, draws, multi_draw_firsts, multi_draw_counts, sink);
    const std::size_t n = draws.size();

    if (!draw_distance_maximum) {
        draw_without_painter_groups(gl, submit, draws, draw_distance_balanced_or_detail, draw_distance_extended);
        return;
    }

    const std::size_t player = first_camera_attached_player(draws);
    // The marker chooses between the player-tail path (stages 5 and 7) and the vehicle path (stage
    // 8), and it also turns off the detail overlay.
    const bool marker = player < n;

    draw_screen_fills_first(gl, submit, n);
    draw_world_with_depth(gl, submit, n, player, marker);
    draw_coplanar_groups_as_decals(gl, submit, draws);
    if (marker) {
        draw_tail_from_player(gl, submit, draws, player);
    }
    draw_fill_overlay(gl, submit, n, !disable_exact_detail_fill_overlay && !marker);
    if (marker) {
        draw_after_player_in_front_of_fills(gl, submit, n, player);
    } else {
        draw_vehicles_in_front_of_fills(gl, submit, draws);
    }

    // Whichever path ran, this leaves depth writes and colour writes on and depth test and depth
    // clamp off for the passes after the native layer.
    gl.glDepthMask(GL_TRUE);
    gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDisable(GL_DEPTH_CLAMP);
}

// AA jitter is fixed at zero here. Lighting targets are resolved against kNativeTargetAllClasses,
// and reflection and shadow targets against kNativeTargetVehicleClasses. smooth_geometry is on
// when either smooth geometry or curved surfaces is not off.
void Native3dOpenGlBackend::Impl::set_native_raster_uniforms(const Native3dNativeRenderConfig& config,
                                                             const NativePresentationLayout& layout) {
    const auto& u = uniforms.native_raster;
    gl.glUniform1f(u.horizontal_ndc_scale, layout.horizontal_ndc_scale);
    gl.glUniform2f(u.aa_jitter_ndc, 0.0f, 0.0f);
    gl.glUniform1i(u.enhanced_lighting, config.enhanced_lighting != Native3dEnhancementMode::off ? 1 : 0);
    gl.glUniform1i(u.environment_reflections, config.environment_reflections != Native3dEnhancementMode::off ? 1 : 0);
    gl.glUniform1i(u.surface_microdetail, config.surface_microdetail);
    gl.glUniform1ui(u.enhanced_lighting_targets,
                    native_enhancement_effective_targets(config.enhanced_lighting, config.enhanced_lighting_targets,
                                                         kNativeTargetAllClasses));
    gl.glUniform1ui(
        u.environment_reflection_targets,
        native_enhancement_effective_targets(config.environment_reflections, config.environment_reflection_targets,
                                             kNativeTargetVehicleClasses));
    gl.glUniform1ui(u.dynamic_shadow_targets,
                    native_enhancement_effective_targets(config.dynamic_shadows, config.dynamic_shadow_targets,
                                                         kNativeTargetVehicleClasses));
    gl.glUniform1i(u.smooth_geometry, config.smooth_geometry != Native3dSmoothGeometryMode::off ||
                                              config.curved_surfaces != Native3dCurvedSurfacesMode::off
                                          ? 1
                                          : 0);
}

// Bumps the layer generation and marks the layer non-empty. With more than one MSAA sample, it
// draws into the multisample target; otherwise it draws straight into the resolve target. Both
// colour attachments are written.
void Native3dOpenGlBackend::Impl::begin_native_layer_draw(const Native3dNativeRenderConfig& config,
                                                          const NativePresentationLayout& layout) {
    ++layer_generation;
    layer_empty = false;
    gl.glBindVertexArray(vertex_array);
    gl.glUseProgram(programs.native_raster);
    set_native_raster_uniforms(config, layout);
    gl.glDisable(GL_DITHER);
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDisable(GL_BLEND);
    if (config.msaa_samples > 1) {
        gl.glEnable(GL_MULTISAMPLE);
    } else {
        gl.glDisable(GL_MULTISAMPLE);
    }
    gl.glBindFramebuffer(GL_FRAMEBUFFER, config.msaa_samples > 1 ? msaa_framebuffer : resolve_framebuffer);
    const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    gl.glDrawBuffers(2, buffers);
    // The layout measures viewport_y from the top while GL counts from the bottom. With height
    // 480, viewport_y 40 and viewport height 400, the GL origin is 480 − 440 = 40.
    gl.glViewport(static_cast<GLint>(layout.viewport_x),
                  static_cast<GLint>(config.height) - static_cast<GLint>(layout.viewport_y + layout.viewport_height),
                  static_cast<GLsizei>(layout.viewport_width), static_cast<GLsizei>(layout.viewport_height));
    // Colour is cleared to transparent black and depth to 1.0, so the first depth-tested draw
    // passes LEQUAL. The stencil is not cleared here; the pre-player stencil stage clears it when
    // it runs.
    gl.glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    gl.glClearDepth(1.0);
    gl.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

// Each attachment is blitted on its own with a single read and draw buffer, at the full target
// size rather than only the viewport. Both draw buffers are restored afterwards for later drawing
// into the resolve target.
void Native3dOpenGlBackend::Impl::resolve_native_layer(const Native3dNativeRenderConfig& config) {
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, msaa_framebuffer);
    gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, resolve_framebuffer);
    const auto w = static_cast<GLint>(config.width);
    const auto h = static_cast<GLint>(config.height);
    for (const GLenum attachment : {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1}) {
        gl.glReadBuffer(attachment);
        gl.glDrawBuffer(attachment);
        gl.glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    gl.glDrawBuffers(2, buffers);
}

// Takes the prepared layer, uploads its vertices to the storage buffer at binding 0, draws it,
// resolves it when multisampled, and records the four timings.
void Native3dOpenGlBackend::Impl::render_direct_layer(std::span<const Native3dScenePrimitive> primitives,
                                                      std::span<const std::uint16_t> cram,
                                                      const Native3dNativeRenderConfig& config) {
    ensure_target(config);
    const auto start = std::chrono::steady_clock::now();
    PreparedDirectLayer layer = prefetch.take(primitives, cram, config);
    const std::uint32_t geom_prepare = microseconds_since(start);
    // An empty layer over a target that already holds only the clear is left untouched, and only
    // the preparation time is reported. run_every_pass forces the full pass anyway.
    if (layer.draws.empty() && layer_empty && !run_every_pass) {
        // The layer holds the clear alone already; clearing it again would change no pixel.
        layer_valid = true;
        timings.geom_prepare = geom_prepare;
        timings.vertex_upload = 0;
        timings.draw_3d = 0;
        timings.msaa_resolve = 0;
        return;
    }

    const auto upload_start = std::chrono::steady_clock::now();
    const std::uint32_t buffer = storage_buffers[kGlVertexBuffer];
    // An empty vertex list uploads with a null pointer and zero size.
    upload(buffer, layer.vertices.empty() ? nullptr : layer.vertices.data(),
           layer.vertices.size() * sizeof(NativeRasterVertex));
    gl.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
    const std::uint32_t vertex_upload = microseconds_since(upload_start);

    const auto draw_start = std::chrono::steady_clock::now();
    begin_native_layer_draw(config, layer.layout);
    draw_native_geometry(layer.draws, config.draw_distance_maximum != 0, config.draw_distance_balanced_or_detail != 0,
                         config.draw_distance_extended != 0, config.disable_exact_detail_fill_overlay != 0,
                         config.paint_order_diagnostics);
    const std::uint32_t draw_3d = microseconds_since(draw_start);

    std::uint32_t msaa_resolve = 0;
    if (config.msaa_samples > 1) {
        const auto resolve_start = std::chrono::steady_clock::now();
        resolve_native_layer(config);
        msaa_resolve = microseconds_since(resolve_start);
    }
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    layer_valid = true;
    // Stored after drawing, so the next empty frame can take the early return above.
    layer_empty = layer.draws.empty();
    timings.geom_prepare = geom_prepare;
    timings.vertex_upload = vertex_upload;
    timings.draw_3d = draw_3d;
    timings.msaa_resolve = msaa_resolve;
}

Native3dOpenGlBackend::Impl::PreparedDirectLayer Native3dOpenGlBackend::Impl::prepare_direct_layer(
    std::span<const Native3dScenePrimitive> primitives, std::span<const std::uint16_t> cram,
    const Native3dNativeRenderConfig& config) {
    // Both statics are built once, on the first call, from the processor count at that moment. The
    // pool gets one worker fewer than the participant count.
    static const std::uint64_t participants = native_append_participants(usable_processor_count());
    static ParallelFor append_workers(participants - 1);
    NativePreparationOptions options;
    options.pool = &append_workers;
    options.participants = participants;
    return prepare_native_direct_layer(primitives, cram, config, options);
}

// Hands the same three inputs to the prefetch member that render_direct_layer later takes its
// prepared layer from.
void Native3dOpenGlBackend::prefetch_direct_layer(std::span<const Native3dScenePrimitive> primitives,
                                                  std::span<const std::uint16_t> cram,
                                                  const Native3dNativeRenderConfig& config) {
    impl_->prefetch.prefetch(primitives, cram, config);
}

}  // namespace tolmo
