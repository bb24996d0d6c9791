// The seven observation hooks of the scene runtime: the SH-2 bus raises its 3D-pipeline events into
// them and they hand each on to the render bridge, settling the source class of a preprojection
// vertex whose raiser did not know it.
#include "scene/native_retail_scene.hpp"

namespace tolmo {

namespace {

// Recovers the runtime from the context pointer that register_observation_hooks stores with each
// hook; every hook in this file goes through it.
NativeRetailSceneRuntime& runtime_of(void* context) {
    return *static_cast<NativeRetailSceneRuntime*>(context);
}

// Half-open range: the first SDRAM byte is inside, the byte at base plus size is not.
constexpr bool in_sdram(std::uint32_t address) {
    return address >= Sh2SdramBus::kSdramBase && address < Sh2SdramBus::kSdramBase + Sh2SdramBus::kSdramSize;
}

}  // namespace

// Installs the seven hooks with this runtime as context; the constructor calls it only when
// observing, and the hooks then stay installed. The two projection hooks share one context field
// and take plain function pointers, while the other five carry their context in a pair.
void NativeRetailSceneRuntime::register_observation_hooks() {
    sh2_bus.ring_publication_hook = {this, &NativeRetailSceneRuntime::observe_render_ring_publish};
    sh2_bus.builder_input_hook = {this, &NativeRetailSceneRuntime::observe_native3d_builder_input};
    sh2_bus.raster_write_hook = {this, &NativeRetailSceneRuntime::observe_native3d_raster_write};
    sh2_bus.projection_hook_context = this;
    sh2_bus.preprojection_function = &NativeRetailSceneRuntime::observe_native3d_preprojection;
    sh2_bus.projection_result_function = &NativeRetailSceneRuntime::observe_native3d_projection_result;
    sh2_bus.model_invocation_hook = {this, &NativeRetailSceneRuntime::observe_native3d_model_invocation};
    sh2_bus.opponent_record_hook = {this, &NativeRetailSceneRuntime::observe_native3d_opponent_record};
}

// The renderer may change at run time; a runtime that observes only for the native scene stops
// feeding the bridge once it draws retail again.
bool NativeRetailSceneRuntime::observation_active() const {
    // Each hook tests this per event, so a renderer switch needs no re-registration; with observe
    // set, events flow in either renderer mode.
    return observe || renderer_mode == Native3dRendererMode::native_gpu;
}

void NativeRetailSceneRuntime::observe_render_ring_publish(
    void* context, std::uint32_t ring_record_address, const std::uint8_t* ring_record, std::uint64_t ring_record_size,
    std::uint8_t bank, std::uint32_t builder_record_address, std::uint32_t builder_return_address,
    std::uint32_t builder_tag, const Native3dBuilderVertexIdentity& identity, const std::uint8_t* builder_record,
    std::uint64_t builder_record_size) {
    NativeRetailSceneRuntime& self = runtime_of(context);
    // Events raised while inactive are dropped, not queued.
    if (!self.observation_active()) return;
    self.bridge.observe_projected_ring(ring_record_address, ring_record, ring_record_size, bank, builder_record_address,
                                       builder_return_address, builder_tag, identity, builder_record,
                                       builder_record_size);
}

void NativeRetailSceneRuntime::observe_native3d_builder_input(void* context, std::uint32_t builder_record_address,
                                                              std::uint32_t return_address, std::uint32_t tag,
                                                              const Native3dBuilderVertexIdentity& identity,
                                                              const std::uint8_t* builder_record,
                                                              std::uint64_t builder_record_size) {
    NativeRetailSceneRuntime& self = runtime_of(context);
    if (!self.observation_active()) return;
    self.bridge.observe_builder_input(builder_record_address, return_address, tag, identity, builder_record,
                                      builder_record_size);
}

void NativeRetailSceneRuntime::observe_native3d_raster_write(void* context, const Native3dRasterWriteEvent& event) {
    NativeRetailSceneRuntime& self = runtime_of(context);
    if (!self.observation_active()) return;
    self.bridge.observe_raster_write(event);
}

// Returns a copy of the event in which only invocation_kind can differ. A vertex whose source the
// raiser already set comes back unchanged. Otherwise the tests run in order and the first match
// wins: a candidate root in the course catalog gives track_world even if it is also a variant
// root; a variant root gives opponent_vehicle; a source address in SDRAM gives player_vehicle;
// origin 1 with a valid loader shift of exactly 6 gives menu_preview_3d. A vertex matching none is
// settled as unknown.
Native3dPreprojectionEvent NativeRetailSceneRuntime::classify_preprojection(
    const Native3dPreprojectionEvent& event) const {
    using SourceClass = Native3dRenderBridge::SourceClass;
    Native3dPreprojectionEvent settled = event;
    const Native3dRenderBridge::PreprojectionVertex vertex = Native3dRenderBridge::preprojection_vertex(event);
    if (vertex.source != 0) return settled;
    SourceClass source = SourceClass::unknown;
    if (vertex.candidate_model_root != 0 && catalog.is_course_model_root(vertex.candidate_model_root)) {
        source = SourceClass::track_world;
    } else if (vertex.candidate_model_root != 0 && catalog.is_variant_model_root(vertex.candidate_model_root)) {
        source = SourceClass::opponent_vehicle;
    } else if (in_sdram(vertex.source_address)) {
        source = SourceClass::player_vehicle;
    } else if (vertex.origin == 1 && vertex.loader_shift_valid != 0 && vertex.loader_shift == 6) {
        source = SourceClass::menu_preview_3d;
    }
    // The settled class is stored in the invocation_kind byte of the copy.
    settled.invocation_kind = static_cast<std::uint8_t>(source);
    return settled;
}

void NativeRetailSceneRuntime::observe_native3d_preprojection(void* context, const Native3dPreprojectionEvent& event) {
    NativeRetailSceneRuntime& self = runtime_of(context);
    if (!self.observation_active()) return;
    // Preprojection vertices are the only events classified before forwarding; the other hooks
    // pass their events through unchanged.
    self.bridge.observe_preprojection_vertex(self.classify_preprojection(event));
}

void NativeRetailSceneRuntime::observe_native3d_projection_result(void* context,
                                                                  const Native3dProjectionResultEvent& event) {
    NativeRetailSceneRuntime& self = runtime_of(context);
    if (!self.observation_active()) return;
    self.bridge.observe_projection_result(event);
}

void NativeRetailSceneRuntime::observe_native3d_model_invocation(void* context,
                                                                 const Native3dModelInvocationEvent& event) {
    NativeRetailSceneRuntime& self = runtime_of(context);
    if (!self.observation_active()) return;
    // Not forwarded as an event: the invoked model is copied from SDRAM into the bridge's dynamic
    // model list, which skips roots it already holds.
    self.capture_native3d_dynamic_model_snapshot(event.model_address);
}

}  // namespace tolmo
