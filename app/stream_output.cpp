/*
 * Builds every record the stream loop writes for a tick: the JSON header and stop lines, the
 * visual, external-control and autopilot index lines, and the TLQB and TLQN binary frames. Each
 * JSON record is appended to one string through JsonObject; a nested object is opened from its
 * parent, filled by a helper in the anonymous namespace and closed before the parent writes on,
 * and close_line ends the record. Binary frames are a little-endian header followed by picture
 * bytes and then PCM bytes. TLQN also widens the retail picture to RGBA and clears the alpha of
 * the pixels that the native snapshot covers. Every function here reads the runtime through a
 * const reference.
 */
#include "app/stream_output.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <stdexcept>

#include "base/byte_order.hpp"
#include "scene/native3d_reference_renderer.hpp"
#include "bridge/native3d_scene_reconstruction.hpp"
#include "graphics/visibility_modes.hpp"

namespace tolmo {

namespace {

// The standard base64 alphabet, indexed by a six-bit group value from 0 to 63; the trailing NUL of
// the literal is never indexed.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Counts the elements that differ from zero in any range with begin and end, such as the CRAM word
// arrays that write_pipeline passes.
template <class Range>
std::uint64_t count_nonzero(const Range& values) {
    return static_cast<std::uint64_t>(
        std::count_if(std::begin(values), std::end(values), [](auto v) { return v != 0; }));
}

// Eight bytes at a time: a byte's high bit is set in `t` exactly when the byte is non-zero.
std::uint64_t count_nonzero_bytes(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    // Each byte of this mask holds its seven low bits. Adding 0x7F to a byte's low seven bits
    // gives at most 0xFE, so no carry crosses into the next byte.
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    std::uint64_t n = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t w;
        // memcpy reads the eight bytes without an aligned load. Byte order does not matter,
        // because each byte is tested on its own.
        std::memcpy(&w, data + i, 8);
        // The high bit of a byte in t is set when its low seven bits are non-zero (0x01 + 0x7F =
        // 0x80) or when the byte's own high bit is set, which the OR brings in (0x80 gives 0x7F |
        // 0x80 = 0xFF). 0x00 gives 0x7F, with the high bit clear.
        const std::uint64_t t = ((w & kLow7) + kLow7) | w;
        // Masking with ~kLow7 keeps only the eight high bits, so popcount adds the number of
        // non-zero bytes in the word.
        n += static_cast<std::uint64_t>(std::popcount(t & ~kLow7));
    }
    // The tail of fewer than eight bytes is counted one byte at a time. An empty span returns 0.
    for (; i < size; ++i) n += data[i] != 0;
    return n;
}

// Takes the child object by value and closes it at the end, so the caller's parent object can go
// on writing after the call.
void write_perf(JsonObject o, const NativeRetailSceneRuntime::PerfStageTimings& t) {
    o.u("total_us", t.total_us);
    o.u("producer_us", t.producer_us);
    o.u("pre_slave_us", t.pre_slave_us);
    o.u("main_loop_us", t.main_loop_us);
    o.u("m68k_handler_us", t.m68k_handler_us);
    o.u("sh2_master_us", t.sh2_master_us);
    o.u("sh2_slave_us", t.sh2_slave_us);
    o.u("scene_build_us", t.scene_build_us);
    o.u("visibility_us", t.visibility_us);
    o.u("visibility_wait_us", t.visibility_wait_us);
    o.u("owner_us", t.owner_us);
    o.u("decode_us", t.decode_us);
    o.b("native_scene_path", t.native_scene_path);
    o.b("producer_records", t.producer_records);
    o.close();
}

// Writes the runtime's world visibility statistics as one object and closes it, in the same way as
// write_perf.
void write_world_visibility(JsonObject o, const WorldVisibilityStats& w) {
    o.u("retail_course_directory_offset", w.retail_course_directory_offset);
    o.u("retail_course_index", w.retail_course_index);
    o.b("track_provider_eligible", w.track_provider_eligible);
    o.b("live_track_matrix", w.live_track_matrix);
    o.u("live_projection_evidence_vertices", w.live_projection_evidence_vertices);
    o.b("live_projection_default_compatible", w.live_projection_default_compatible);
    o.b("live_projection_override", w.live_projection_override);
    o.s("live_projection_numerator", w.live_projection_numerator);
    o.u("retail_track_batches", w.retail_track_batches);
    o.u("catalog_matched_batches", w.catalog_matched_batches);
    o.u("retail_track_models", w.retail_track_models);
    o.u("retail_catalog_primitives", w.retail_catalog_primitives);
    o.u("retail_handoff_primitives", w.retail_handoff_primitives);
    o.u("retail_nonpresentable_catalog_primitives", w.retail_nonpresentable_catalog_primitives);
    o.u("catalog_models", w.catalog_models);
    o.u("catalog_primitives", w.catalog_primitives);
    o.u("behind_camera_primitives", w.behind_camera_primitives);
    o.u("far_culled_primitives", w.far_culled_primitives);
    o.u("backface_culled_primitives", w.backface_culled_primitives);
    o.u("backface_quantization_rescued_primitives", w.backface_quantization_rescued_primitives);
    o.u("backface_quantized_front_retained_primitives", w.backface_quantized_front_retained_primitives);
    o.u("geometric_primitives", w.geometric_primitives);
    o.u("handoff_suppressed_primitives", w.handoff_suppressed_primitives);
    o.u("retail_static_overlay_suppressed_primitives", w.retail_static_overlay_suppressed_primitives);
    o.u("retail_course_geometric_agreement_primitives", w.retail_course_geometric_agreement_primitives);
    o.u("retail_course_behind_disagreement_primitives", w.retail_course_behind_disagreement_primitives);
    o.u("retail_course_far_disagreement_primitives", w.retail_course_far_disagreement_primitives);
    o.u("retail_course_backface_disagreement_primitives", w.retail_course_backface_disagreement_primitives);
    o.u("supplemental_models", w.supplemental_models);
    o.u("supplemental_primitives", w.supplemental_primitives);
    o.s("farthest_view_z", w.farthest_view_z);
    o.close();
}

// The bridge report of the tick: the bridge's own statistics, the runtime's scene and ownership state,
// and three diagnostics computed here from the tick's capture (the reference render, a scene rebuilt
// without the visibility passes, and the projection check).
void write_render_bridge(JsonObject o, const NativeRetailSceneRuntime& rt) {
    const Native3dRenderBridge& br = rt.bridge;
    // These three values are computed afresh from the bridge's captured ring records and vertices
    // on every call. That cost is paid only for ticks whose line asks for the render bridge part.
    const Native3dReferenceFrame reference = render_native3d_reference(br.ring_records);
    const Native3dSceneFrame scene =
        build_native3d_scene_frame(br.ring_records, br.preprojection_vertices, br.batches, true);
    const Native3dProjectionValidation projection = validate_native3d_projection(br.preprojection_vertices);
    const Native3dOwnerAudit& audit = rt.ownership.owner_audit;
    // The runtime's oracle frame; its counters are written under the "vector_" keys further down.
    const Native3dGpuFrame& vector = rt.oracle_frame;
    const std::uint32_t owner_handler = rt.ownership.retained_scene_handler;
    const std::uint32_t presentation_handler = rt.ownership.presentation_handler;

    // A fixed label for the stage that this report describes. It does not depend on the tick.
    o.str("stage", "projected_ring+live_preprojection");
    o.u("frame_id", br.frame_id);
    o.u("records", br.records);
    o.u("first_address", br.first_address);
    o.u("last_address", br.last_address);
    o.u("fnv1a64", br.fnv1a64);
    o.u("pre_vertices", br.pre_vertices);
    o.u("pre_with_result", br.pre_with_result);
    o.u("loader_shift6", br.loader_shift6);
    o.u("loader_shift11", br.loader_shift11);
    o.u("first_pre_source", br.first_pre_source);
    o.u("last_pre_source", br.last_pre_source);
    o.u("first_pre_dst", br.first_pre_dst);
    o.u("last_pre_dst", br.last_pre_dst);
    o.s("pre_min_x", br.pre_min_x);
    o.s("pre_max_x", br.pre_max_x);
    o.s("pre_min_y", br.pre_min_y);
    o.s("pre_max_y", br.pre_max_y);
    o.s("pre_min_z", br.pre_min_z);
    o.s("pre_max_z", br.pre_max_z);
    o.u("pre_fnv1a64", br.pre_fnv1a64);
    o.u("transform_batches", br.transform_batches);
    o.u("track_world_batches", br.track_world_batches);
    o.u("player_vehicle_batches", br.player_vehicle_batches);
    o.u("opponent_vehicle_batches", br.opponent_vehicle_batches);
    o.u("auxiliary_batches", br.auxiliary_batches);
    o.u("menu_preview_batches", br.menu_preview_batches);
    o.u("unknown_batches", br.unknown_batches);
    o.u("raster_writes", br.raster_writes);
    o.u("non_ring_framebuffer_writes", br.non_ring_framebuffer_writes);
    o.u("raster_unmatched", br.raster_unmatched);
    {
        // The owner audit is its own nested object, closed before the parent writes the renderer
        // keys.
        JsonObject a = o.object("owner_audit");
        a.u("writes", audit.writes);
        a.u("publication_matches", audit.publication_matches);
        a.u("bank_matches", audit.bank_matches);
        a.u("presentable_writes", audit.presentable_writes);
        a.u("semantic_span_pixels", audit.semantic_span_pixels);
        a.u("final_native_pixels", audit.final_native_pixels);
        a.close();
    }
    // Only the native_gpu mode is written as "native-gpu"; every other mode is written as
    // "retail". The backend name comes separately from renderer_backend_name.
    o.str("renderer_mode", rt.renderer() == Native3dRendererMode::native_gpu ? "native-gpu" : "retail");
    o.str("renderer_backend", renderer_backend_name(rt));
    o.b("native_scene_valid", rt.ownership.native_scene_retained);
    o.u("native_scene_owner_handler", owner_handler);
    o.str("native_scene_owner_scene", rt.scene_name(owner_handler));
    o.u("presentation_handler", presentation_handler);
    o.str("presentation_scene", rt.scene_name(presentation_handler));
    o.str("draw_distance", world_visibility_mode_name(rt.world_visibility_mode));
    // The runtime's scene names are looked up for the retained-scene owner handler and the
    // presentation handler. Each handler is written next to its name.
    write_world_visibility(o.object("world_visibility"), rt.world_visibility_stats);
    o.u("vector_decoded_records", vector.decoded_records);
    o.u("vector_drawable_primitives", vector.drawable_primitives);
    o.u("vector_raster_spans", vector.raster_spans);
    o.u("vector_projected_vertices", vector.projected_vertices);
    o.u("vector_projection_matches", vector.projection_matches);
    o.u("vector_projection_mismatches", vector.projection_mismatches);
    o.u("vector_touched_pixels", vector.touched_pixels);
    o.u("vector_fnv1a64", vector.fnv1a64);
    o.u("reference_primitives", reference.primitives.size());
    o.u("reference_drawable", reference.drawable);
    o.u("scene_primitives", scene.primitives.size());
    o.u("scene_correlated_3d", scene.correlated_3d);
    o.u("scene_fallback", scene.fallback);
    o.u("scene_triangles", scene.triangles);
    o.u("scene_quads", scene.quads);
    o.u("scene_track_world", scene.track_world);
    o.u("scene_player_vehicle", scene.player_vehicle);
    o.u("scene_opponent_vehicle", scene.opponent_vehicle);
    o.u("scene_auxiliary", scene.auxiliary);
    o.u("scene_unknown", scene.unknown);
    o.u("projection_samples", projection.samples);
    o.u("projection_matches", projection.matches);
    o.u("projection_mismatches", projection.mismatches);
    o.u("projection_pipeline1", projection.pipeline1);
    o.u("projection_command02", projection.command02);
    o.u("projection_unsupported", projection.unsupported);
    o.close();
}

void write_pipeline(JsonObject o, const NativeRetailSceneRuntime& rt, const std::vector<std::uint8_t>& rgb) {
    const RuntimeState& st = rt.state;
    const VdpPortBus& bus = rt.bus;
    // Each bank is counted once, and the counts serve both the combined key and the per-bank keys
    // below.
    const std::uint64_t bank0_nonzero = count_nonzero_bytes(bus.mars_framebuffer_bank(0));
    const std::uint64_t bank1_nonzero = count_nonzero_bytes(bus.mars_framebuffer_bank(1));
    o.u("mars_bitmap_mode", bus.mars_bitmap_mode());
    o.u("framebuffer_select", st.framebuffer_select);
    o.u("mars_framebuffer_nonzero", bank0_nonzero + bank1_nonzero);
    o.u("mars_cram_nonzero", count_nonzero(st.mars_cram));
    o.u("presented_rgb_nonzero", count_nonzero_bytes(rgb));
    o.u("md_cram_nonzero", count_nonzero(st.md_cram));
    o.u("md_vram_nonzero", count_nonzero_bytes(st.vram));
    o.u("comm_writes", rt.comm.write_count);
    o.u("vdp_writes", bus.mmio_writes.size());
    o.u("mars_fb_bank0_nonzero", bank0_nonzero);
    o.u("mars_fb_bank1_nonzero", bank1_nonzero);
    using Sample = MarsFramebufferSample;
    // Fixed sample words are read from both framebuffer banks, chosen by the MarsFramebufferSample
    // values.
    o.u("line0_bank0", bus.mars_framebuffer_word(0, Sample::line0));
    o.u("line0_bank1", bus.mars_framebuffer_word(1, Sample::line0));
    o.u("word_0x1f00_bank0", bus.mars_framebuffer_word(0, Sample::word_0x1f00));
    o.u("word_0x1f00_bank1", bus.mars_framebuffer_word(1, Sample::word_0x1f00));
    o.u("pixel_word_line0_bank0", bus.mars_framebuffer_word(0, Sample::pixel_word_line0));
    o.u("pixel_word_line0_bank1", bus.mars_framebuffer_word(1, Sample::pixel_word_line0));
    // Fixed CRAM entries are sampled. Index 255 for "cram_last" needs mars_cram to hold at least
    // 256 entries.
    o.u("cram0", st.mars_cram[0]);
    o.u("cram1", st.mars_cram[1]);
    o.u("cram2", st.mars_cram[2]);
    o.u("cram3", st.mars_cram[3]);
    o.u("cram8", st.mars_cram[8]);
    o.u("cram16", st.mars_cram[16]);
    o.u("cram_last", st.mars_cram[255]);
    static constexpr const char* kRegisterKeys[] = {"mars_vdp_reg0", "mars_vdp_reg1", "mars_vdp_reg2",
                                                    "mars_vdp_reg3", "mars_vdp_reg4", "mars_vdp_reg5"};
    // Registers 0 to 5 are read in turn. Each is written under the key at the same index in
    // kRegisterKeys.
    for (std::uint32_t i = 0; i < 6; ++i) o.u(kRegisterKeys[i], bus.mars_vdp_register(i));
    o.close();
}

// Writes the peak of this tick's samples together with the bus's cumulative sound-chip write
// counters.
void write_audio_state(JsonObject o, const NativeRetailSceneRuntime& rt, const std::vector<std::int16_t>& audio) {
    const NativeAudio& a = rt.bus.audio;
    o.u("peak", audio_peak(audio));
    o.u("fm_port_writes", a.fm_port_writes);
    o.u("fm_register_writes", a.fm_register_writes);
    o.u("psg_writes", a.psg_writes);
    o.u("pwm_writes", a.pwm_writes);
    o.u("z80_dac_commands", a.z80_dac_commands);
    o.u("z80_dac_samples", a.z80_dac_samples);
    o.u("last_z80_dac_command", a.last_z80_dac_command);
    o.close();
}

// A car's place in the race, as the player and the opponent objects both give it.
void write_standing(JsonObject& o, const RetailEntityRecord& r) {
    o.u("rank", r.rank);
    o.u("segment", r.segment);
    o.u("lap", r.lap);
    o.u("progress", r.progress());
}

}  // namespace

std::string encode_base64(const unsigned char* data, std::size_t size) {
    // The output is pre-sized to four characters per started group of three bytes and filled with
    // '=', so padding needs no separate write. Example: 4 bytes give 8 characters, and an empty
    // input gives an empty string.
    std::string out((size + 2) / 3 * 4, '=');
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3, o += 4) {
        // Three bytes are packed big-endian into 24 bits, which are then read out as four six-bit
        // indices.
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        o[0] = kBase64Alphabet[v >> 18];
        o[1] = kBase64Alphabet[(v >> 12) & 63];
        o[2] = kBase64Alphabet[(v >> 6) & 63];
        o[3] = kBase64Alphabet[v & 63];
    }
    // One leftover byte fills o[0] and o[1] and keeps two '='. Two leftover bytes also fill o[2]
    // and keep one '='. The missing low byte is treated as zero.
    if (i < size) {
        const bool two = i + 1 < size;
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (two ? std::uint32_t{data[i + 1]} << 8 : 0u);
        o[0] = kBase64Alphabet[v >> 18];
        o[1] = kBase64Alphabet[(v >> 12) & 63];
        if (two) o[2] = kBase64Alphabet[(v >> 6) & 63];
    }
    return out;
}

std::vector<std::uint8_t> pcm_s16le_bytes(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Each sample's two's-complement bit pattern is stored low byte first. Example: -1 gives
        // FF FF, and 0x1234 gives 34 12.
        store_le16(bytes.data() + 2 * i, static_cast<std::uint16_t>(samples[i]));
    }
    return bytes;
}

std::uint32_t audio_peak(const std::vector<std::int16_t>& samples) {
    std::uint32_t peak = 0;
    for (const std::int16_t s : samples) {
        // The negation is done in int32, so that -32768 yields 32768 rather than overflowing
        // int16. An empty vector returns 0.
        const std::uint32_t magnitude =
            s < 0 ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(s)) : static_cast<std::uint32_t>(s);
        peak = std::max(peak, magnitude);
    }
    return peak;
}

std::string_view renderer_backend_name(const NativeRetailSceneRuntime& runtime) {
    // When no GPU renderer is attached, the name is "retail".
    return runtime.gpu_renderer != nullptr ? runtime.gpu_renderer->backend_name() : std::string_view("retail");
}

std::string_view presentation_aspect_name(Native3dAspectMode aspect) {
    // Only the two known aspect modes have names; any other value is written as "unknown".
    switch (aspect) {
    case Native3dAspectMode::aspect_4_3: return "4:3";
    case Native3dAspectMode::aspect_16_9: return "16:9 Hor+";
    default: return "unknown";
    }
}

std::string stream_header_line(const BootStreamOptions& options) {
    std::string out;
    JsonObject o(out);
    // The external-control header holds only its schema and control-bit names, and it returns
    // before any picture or audio fields are written.
    if (options.external_control_stream) {
        o.str("schema", "tolmo.external-control-stream/v1");
        o.str("controls", kExternalControlBits);
        o.close_line();
        return out;
    }
    const Native3dNativeRenderConfig& rc = options.render_config;
    // This is the same condition the stream loop uses to send TLQN frames, so a v3 header always
    // comes with native frames.
    const bool native = options.binary && rc.width != 0 && rc.height != 0;
    o.str("schema", native ? "tolmo.boot-stream/v3" : "tolmo.boot-stream/v1");
    // The retail picture size is fixed at 320 by 224 in every non-external header.
    o.u("width", 320);
    o.u("height", 224);
    if (native) {
        JsonObject n = o.object("native3d");
        n.u("width", rc.width);
        n.u("height", rc.height);
        n.u("msaa", rc.msaa_samples);
        n.str("format", "rgba8");
        n.str("source_aspect", "4:3");
        n.str("presentation_aspect", presentation_aspect_name(rc.aspect));
        n.close();
    }
    JsonObject audio = o.object("audio");
    audio.u("sample_rate", 48000);
    audio.u("channels", 2);
    audio.str("format", "s16le");
    // At 48000 Hz, 800 frames per tick is one sixtieth of a second of audio for each tick.
    audio.u("frames_per_tick", 800);
    audio.close();
    o.close_line();
    return out;
}

std::string visual_tick_line(const StreamTick& tick, const NativeRetailSceneRuntime& runtime, VisualTickParts parts) {
    const NativeRetailSceneRuntime::Frame& f = *tick.result;
    std::string out;
    // Base64 sizes are reserved up front, at four characters per started group of three bytes. The
    // PCM bytes are twice the sample count. 2048 more bytes cover the remaining fields, so large
    // pictures avoid repeated regrowth.
    const std::size_t rgb_text = parts.rgb ? (f.rgb.size() + 2) / 3 * 4 : 0;
    const std::size_t pcm_text = parts.audio ? (f.audio.size() * 2 + 2) / 3 * 4 : 0;
    out.reserve(rgb_text + pcm_text + 2048);
    JsonObject o(out);
    o.str("kind", "visual_tick");
    o.u("frame", tick.frame);
    o.str("scene", runtime.scene_name(tick.handler()));
    o.u("handler", tick.handler());
    o.u("next_handler", runtime.handler_pc());
    o.u("input", tick.input);
    o.u("command", f.vint_command());
    o.u("vint_calls", f.vint_calls());
    o.u("c87a", runtime.vint_state());
    o.u("cpu_a7", runtime.m68k.a[7]);
    o.u("cpu_a5", runtime.m68k.a[5]);
    o.u("cpu_pc", runtime.m68k.pc);
    // The perf and render bridge objects are written only on request. The pipeline and audio_state
    // objects are written on every visual tick.
    if (parts.perf) write_perf(o.object("perf"), runtime.stage_timings);
    if (parts.render_bridge) write_render_bridge(o.object("render_bridge"), runtime);
    o.str("source", "native_generated_68k_32x");
    write_pipeline(o.object("pipeline"), runtime, f.rgb);
    if (parts.rgb) {
        JsonObject boot = o.object("boot");
        boot.u("width", 320);
        boot.u("height", 224);
        // The raw RGB bytes of the tick are encoded whole, with no header of their own. A reader
        // sizes them from width and height.
        boot.str("rgb_base64", encode_base64(f.rgb.data(), f.rgb.size()));
        boot.close();
    }
    write_audio_state(o.object("audio_state"), runtime, f.audio);
    if (parts.audio) {
        const std::vector<std::uint8_t> pcm = pcm_s16le_bytes(f.audio);
        JsonObject audio = o.object("audio");
        audio.str("pcm_base64", encode_base64(pcm.data(), pcm.size()));
        // The frame count is written as 800 whatever the length of the encoded PCM.
        audio.u("frames", 800);
        audio.close();
    }
    o.close_line();
    return out;
}

std::string external_control_tick_line(const StreamTick& tick, const NativeRetailSceneRuntime& runtime) {
    std::string out;
    // A fixed 4096-byte reserve covers the player object and the opponents array.
    out.reserve(4096);
    JsonObject o(out);
    o.str("kind", "external_control_tick");
    o.u("frame", tick.frame);
    o.str("scene", runtime.scene_name(tick.handler()));
    o.u("handler", tick.handler());
    o.u("input", tick.input);
    o.u("difficulty", runtime.difficulty());
    o.u("menu_row", runtime.menu_row());
    o.u("option_level", runtime.menu_option_level());
    o.u("menu_phase", runtime.menu_phase());
    o.u("transmission", runtime.transmission());
    {
        const RetailEntityRecord r = runtime.player_record();
        JsonObject p = o.object("player");
        p.s("x", r.x);
        p.s("y", r.y);
        p.s("heading", r.heading);
        p.s("target_heading", r.target_heading);
        p.s("speed", r.speed);
        p.s("speed_display", r.speed_display);
        p.u("gear", r.gear);
        write_standing(p, r);
        p.s("lateral", r.lateral);
        p.s("steering", r.steering);
        p.u("collision", r.collision);
        p.u("boundary_collision", r.boundary_collision());
        p.u("surface_modifier_mask", r.surface_modifier_mask());
        p.s("surface", r.surface);
        p.s("target_x", r.target_x);
        p.s("target_y", r.target_y);
        p.close();
    }
    JsonArray opponents = o.array("opponents");
    // Opponents are numbered from 1 through kRetailOpponentCount inclusive, and each array entry
    // carries its number as "i".
    for (std::uint32_t i = 1; i <= kRetailOpponentCount; ++i) {
        const RetailEntityRecord r = runtime.opponent_record(i);
        JsonObject e = opponents.object();
        e.u("i", i);
        e.s("x", r.x);
        e.s("y", r.y);
        e.s("speed", r.speed);
        e.s("heading", r.heading);
        e.s("lateral", r.lateral);
        e.u("collision", r.collision);
        write_standing(e, r);
        e.close();
    }
    opponents.close();
    o.close_line();
    return out;
}

std::vector<std::uint8_t> tlqb_frame(const StreamTick& tick, bool rgb, const std::vector<std::uint8_t>& pcm) {
    const std::vector<std::uint8_t>& image = tick.result->rgb;
    const std::size_t image_bytes = rgb ? image.size() : 0;
    // The header is 24 bytes: "TLQB", then frame, handler, input, picture byte count and PCM byte
    // count, each as a little-endian 32-bit value. Example: with the picture off and 3200 PCM
    // bytes, the frame is 3224 bytes long.
    std::vector<std::uint8_t> frame(24 + image_bytes + pcm.size());
    std::memcpy(frame.data(), "TLQB", 4);
    store_le32(&frame[4], tick.frame);
    store_le32(&frame[8], tick.handler());
    store_le32(&frame[12], tick.input);
    // The count is 0 when the picture is off, so a reader always finds the PCM at offset 24 plus
    // this count.
    store_le32(&frame[16], static_cast<std::uint32_t>(image_bytes));
    store_le32(&frame[20], static_cast<std::uint32_t>(pcm.size()));
    if (image_bytes != 0) std::memcpy(&frame[24], image.data(), image_bytes);
    if (!pcm.empty()) std::memcpy(&frame[24 + image_bytes], pcm.data(), pcm.size());
    return frame;
}

std::uint8_t tlqn_native_status(const NativeRetailSceneRuntime& runtime) {
    // With no ring records, the status is no scene. Otherwise a retained native scene gives a
    // native image, and a scene that is not retained gives an invalid scene.
    if (runtime.bridge.ring_records.empty()) return kTlqnNoScene;
    return runtime.ownership.native_scene_retained ? kTlqnNativeImage : kTlqnInvalidScene;
}

std::vector<std::uint8_t> tlqn_frame(const StreamTick& tick, bool rgb, const std::vector<std::uint8_t>& pcm,
                                     const TlqnNative& native) {
    const std::vector<std::uint8_t>& image = tick.result->rgb;
    // A TLQN frame always carries the retail picture, so a tick without an RGB picture of exactly
    // kTlqnRetailRgbBytes throws instead of producing a frame.
    if (!rgb || image.size() != kTlqnRetailRgbBytes) {
        throw std::runtime_error("Native3D binary transport requires retail RGB composition");
    }
    // The snapshot is used only with the native-image status; a pointer passed with any other
    // status is ignored.
    const Native3dNativeFrame* snapshot = native.status == kTlqnNativeImage ? native.snapshot : nullptr;
    if (native.status == kTlqnNativeImage && (snapshot == nullptr || snapshot->rgba.empty())) {
        throw std::runtime_error("Native3D valid scene produced no native pixels");
    }
    const std::size_t native_bytes = snapshot != nullptr ? snapshot->rgba.size() : 0;
    // The buffer is zero-filled, so any header bytes that are not stored below read as zero.
    std::vector<std::uint8_t> frame(kTlqnHeaderBytes + kTlqnRetailRgbaBytes + native_bytes + pcm.size(), 0);
    std::memcpy(frame.data(), "TLQN", 4);
    store_le32(&frame[4], tick.frame);
    store_le32(&frame[8], tick.handler());
    store_le32(&frame[12], tick.input);
    store_le32(&frame[16], static_cast<std::uint32_t>(kTlqnRetailRgbaBytes));
    store_le32(&frame[20], static_cast<std::uint32_t>(native_bytes));
    store_le32(&frame[24], static_cast<std::uint32_t>(pcm.size()));
    // Only the low bit of the framebuffer select is kept.
    frame[28] = static_cast<std::uint8_t>(native.framebuffer_select & 1u);
    frame[32] = native.status;

    std::uint8_t* retail = &frame[kTlqnHeaderBytes];
    // Each RGB pixel is widened to RGBA and starts opaque, with alpha 255.
    for (std::size_t p = 0; p < kTlqnRetailPixels; ++p) {
        retail[p * 4] = image[p * 3];
        retail[p * 4 + 1] = image[p * 3 + 1];
        retail[p * 4 + 2] = image[p * 3 + 2];
        retail[p * 4 + 3] = 255;
    }
    // Retail pixels that the native picture covers become transparent: each retail pixel's centre is
    // mapped into the snapshot's viewport.
    if (snapshot != nullptr && native_bytes == std::size_t{snapshot->width} * snapshot->height * 4 &&
        native.ownership.size() == kTlqnRetailPixels && snapshot->viewport_width != 0 &&
        snapshot->viewport_height != 0) {
        for (std::uint32_t r = 0; r < 224; ++r) {
            // (2r + 1) / 448 is the centre of retail row r as a fraction of the 224 rows. Example:
            // with viewport_height 1080 and viewport_y 0, row 0 maps to y 2 and row 223 maps to y
            // 1077.
            const std::uint32_t y = snapshot->viewport_y + ((2 * r + 1) * snapshot->viewport_height) / 448;
            if (y >= snapshot->height) continue;
            for (std::uint32_t c = 0; c < 320; ++c) {
                const std::size_t p = std::size_t{r} * 320 + c;
                // Only pixels with a non-zero entry in the ownership map can become transparent.
                if (native.ownership[p] == 0) continue;
                // The columns use the same centre rule over 320 columns, hence 640. Example: with
                // viewport_width 1440 and viewport_x 0, column 0 maps to x 2 and column 319 maps
                // to x 1437.
                const std::uint32_t x = snapshot->viewport_x + ((2 * c + 1) * snapshot->viewport_width) / 640;
                if (x >= snapshot->width) continue;
                // A native pixel with any alpha clears the retail pixel's alpha. A native pixel
                // with zero alpha leaves the retail pixel opaque.
                if (snapshot->rgba[(std::size_t{y} * snapshot->width + x) * 4 + 3] != 0) retail[p * 4 + 3] = 0;
            }
        }
    }
    std::uint8_t* rest = retail + kTlqnRetailRgbaBytes;
    // The native RGBA bytes follow the retail block unchanged, and the PCM comes after them.
    if (native_bytes != 0) std::memcpy(rest, snapshot->rgba.data(), native_bytes);
    if (!pcm.empty()) std::memcpy(rest + native_bytes, pcm.data(), pcm.size());
    return frame;
}

std::string autopilot_index_line(const StreamTick& tick, const NativeRetailSceneRuntime& runtime) {
    // The player record is read once, and all the standing and position fields come from that
    // copy.
    const RetailEntityRecord player = runtime.player_record();
    std::string out;
    JsonObject o(out);
    o.str("schema", "tolmo.autopilot-index/v1");
    o.u("frame", tick.frame);
    o.str("scene", runtime.scene_name(tick.handler()));
    o.u("handler", tick.handler());
    o.u("input", tick.input);
    o.u("difficulty", runtime.difficulty());
    o.u("transmission", runtime.transmission());
    o.u("lap", player.lap);
    o.u("segment", player.segment);
    o.u("progress", player.progress());
    o.u("rank", player.rank);
    o.s("x", player.x);
    o.s("y", player.y);
    o.s("speed", player.speed);
    o.close_line();
    return out;
}

std::string stop_line(std::uint32_t frame, std::uint32_t handler, std::string_view reason) {
    std::string out;
    JsonObject o(out);
    o.str("kind", "stop");
    o.u("frame", frame);
    o.u("handler", handler);
    // The reason is written as a JSON string; the stream loop passes the failing tick's exception
    // text.
    o.str("reason", reason);
    o.close_line();
    return out;
}

}  // namespace tolmo
