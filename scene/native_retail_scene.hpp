#pragma once

// The scene runtime that drives the game frame by frame across both processors. Only the parts the
// driver's diagnostics already rely on stand here so far: the per-frame stage timings and the
// allocation-free scene name used by crash reports.

#include <cstdint>

namespace tolmo {

class NativeRetailSceneRuntime {
public:
    // Stage timings of the current frame, whole microseconds, filled only while stage timing is on.
    struct PerfStageTimings {
        std::uint64_t total_us = 0;          // the whole step, from entry to the end of audio
        std::uint64_t producer_us = 0;       // step entry to the end of the main loop
        std::uint64_t pre_slave_us = 0;      // slave render poll at the start of the step
        std::uint64_t main_loop_us = 0;      // the 68K main loop frame
        std::uint64_t m68k_handler_us = 0;   // the scene handler as recompiled code
        std::uint64_t sh2_master_us = 0;     // master commands, slave commands run inside included
        std::uint64_t sh2_slave_us = 0;      // slave commands
        std::uint64_t scene_build_us = 0;    // rebuilding the native scene
        std::uint64_t visibility_us = 0;     // the world pass
        std::uint64_t visibility_wait_us = 0;  // waiting for the visibility worker
        std::uint64_t owner_us = 0;          // ownership checks
        std::uint64_t decode_us = 0;         // vector decode
        bool native_scene_path = false;
        bool producer_records = false;
    };
};

// Names the scene of a 68K handler address without a scene runtime. It allocates nothing, takes no
// lock and cannot fail, so a crash filter running in a damaged process may call it; it therefore
// knows no scenes and answers "unknown_native_handler" for every address.
const char* native_retail_scene_name(std::uint32_t handler) noexcept;

}  // namespace tolmo
