#pragma once
// The CPU preparation of the native 3D layer of a direct present, and the slot of the prefetch that
// runs it for the next scene while the current frame is composed and shown. Neither makes an
// OpenGL call: the preparation may run on any thread, and the slot only starts, waits for and hands
// over its task.

#include <cstdint>
#include <functional>
#include <future>
#include <span>
#include <vector>

#include "native3d/geometry/native_raster_records.hpp"
#include "graphics/native_render_config.hpp"
#include "base/parallel_for.hpp"
#include "bridge/native3d_scene.hpp"

namespace tolmo {

// The native layer of one scene: where the picture sits, its raster vertices and its draw records
// in primitive order (`first_vertex` indexes `vertices`).
struct NativePreparedDirectLayer {
    NativePresentationLayout layout{};
    std::vector<NativeRasterVertex> vertices;
    std::vector<NativeDraw> draws;
};

// Primitives per assembly chunk, and per participant of the chunked assembly at least.
inline constexpr std::uint64_t kNativeAssemblyChunk = 48;
inline constexpr std::uint64_t kNativeAssemblyPrimitivesPerParticipant = 256;

// Participants of the preparation's pool for a hardware-thread report: clamp(h / 2, 1, 8).
std::uint64_t native_append_participants(std::uint64_t hardware_threads);

// Where a preparation step may fail; the test seam below names them.
enum class NativePreparationStep : std::uint8_t {
    fill_edge_product = 0,  // fill-edge overrides and painter depth groups
    smooth_product = 1,
    curved_product = 2,
    assembly_chunk = 3,  // the index is the chunk's
};

// How one preparation assembled its primitives.
struct NativePreparationReport {
    std::uint64_t assembly_participants = 1;  // 1: on the calling thread, no chunks
    std::uint64_t chunks = 0;
    std::uint64_t last_chunk_primitives = 0;
};

struct NativePreparationOptions {
    ParallelFor* pool = nullptr;     // null: everything on the calling thread
    std::uint64_t participants = 1;  // of the pool, the calling thread included
    NativePreparationReport* report = nullptr;
    // Called before each product task and each chunk, on the thread that runs it; tests throw here.
    std::function<void(NativePreparationStep, std::uint64_t)> before_step;
};

// The whole preparation: CRAM check ("Native3D direct raster requires 256 CRAM entries"), sink
// reset, the three parallel products, the subdivision positions and the assembly, serial with a
// sink or up to 256 primitives, else in chunks of 48 joined in chunk order. The result is the same
// for every participant count. At most one preparation runs at a time in the process: the chunk
// scratch is shared.
NativePreparedDirectLayer prepare_native_direct_layer(std::span<const Native3dScenePrimitive> primitives,
                                                      std::span<const std::uint16_t> cram,
                                                      const Native3dNativeRenderConfig& config,
                                                      const NativePreparationOptions& options);

// Sink reset and prepared-draw recording, shared with the snapshot render.
void native_reset_paint_order_sink(Native3dPaintOrderDiagnostics& sink,
                                   std::span<const Native3dScenePrimitive> primitives);
void native_record_prepared_draws(Native3dPaintOrderDiagnostics& sink, const std::vector<NativeRasterVertex>& vertices,
                                  const std::vector<NativeDraw>& draws);

// Whether a prefetch made for `prefetched` may stand for a present with `present`: the settings
// that shape the geometry are equal and no paint-order audit is attached.
bool native_prefetch_config_matches(const Native3dNativeRenderConfig& prefetched,
                                    const Native3dNativeRenderConfig& present);

// The prefetch slot: at most one pending preparation of the next scene on a thread of its own. The
// scene is read in place; the caller keeps it unchanged at the same address until it takes or drops
// the prefetch. Destroying the slot waits for a running task.
class NativeDirectLayerPrefetch {
public:
    using Prepare = std::function<NativePreparedDirectLayer(
        std::span<const Native3dScenePrimitive>, std::span<const std::uint16_t>, const Native3dNativeRenderConfig&)>;

    explicit NativeDirectLayerPrefetch(Prepare prepare);
    ~NativeDirectLayerPrefetch();
    NativeDirectLayerPrefetch(const NativeDirectLayerPrefetch&) = delete;
    NativeDirectLayerPrefetch& operator=(const NativeDirectLayerPrefetch&) = delete;

    // Drops a pending task (waiting for it), then starts a new one unless a sink is attached.
    void prefetch(std::span<const Native3dScenePrimitive> primitives, std::span<const std::uint16_t> cram,
                  const Native3dNativeRenderConfig& config);
    // The prefetched layer when it matches (its exception rethrown), else a preparation made now;
    // the slot is empty afterwards either way.
    NativePreparedDirectLayer take(std::span<const Native3dScenePrimitive> primitives,
                                   std::span<const std::uint16_t> cram, const Native3dNativeRenderConfig& config);
    // Waits for a pending task and drops it with its result or exception.
    void drop();
    bool pending() const { return prefetched_layer.valid(); }

private:
    bool matches(std::span<const Native3dScenePrimitive> primitives, std::span<const std::uint16_t> cram,
                 const Native3dNativeRenderConfig& config) const;

    Prepare prepare_;
    std::future<NativePreparedDirectLayer> prefetched_layer;
    const Native3dScenePrimitive* prefetch_primitives = nullptr;
    std::uint64_t prefetch_primitive_count = 0;
    const std::uint16_t* prefetch_cram = nullptr;
    Native3dNativeRenderConfig prefetch_config{};
};

}  // namespace tolmo
