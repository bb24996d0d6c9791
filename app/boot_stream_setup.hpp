#pragma once

// The set-up stage of a boot-stream run: the options, the cartridge image, the controller protocol,
// the flight recorder, the crash-report settings and the diagnostic output files, in the run's order.
// The loops take the finished run over.

#include <cstdint>
#include <memory>
#include <optional>

#include "app/boot_stream_options.hpp"
#include "app/frame_flight_recorder.hpp"
#include "machine/rom_image.hpp"

namespace tolmo {

// What one run owns between its set-up and its end.
struct BootStreamRun {
    BootStreamOptions options;
    std::optional<RomImage> rom;
    bool six_button_pad = false;
    FrameFlightRecorder flight_recorder;
    std::uint64_t frame = 0;  // the next frame of the run
    BootStreamOutputFiles outputs;
};

// Runs the set-up for the command line (argv[1] is "boot-stream"). Fails with the first refusal.
std::unique_ptr<BootStreamRun> set_up_boot_stream(int argc, char** argv);

}  // namespace tolmo
