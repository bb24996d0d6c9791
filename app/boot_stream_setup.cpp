#include "app/boot_stream_setup.hpp"

#include "app/frontend_graphics_settings.hpp"

namespace tolmo {

std::unique_ptr<BootStreamRun> set_up_boot_stream(int argc, char** argv) {
    auto run = std::make_unique<BootStreamRun>();
    BootStreamOptions& options = run->options;
    options = prepare_boot_stream_options(argc, argv);
    run->rom.emplace(RomImage::from_file(options.rom_path));
    run->six_button_pad = frontend_six_button_pad();
    if (options.flight_recorder) {
        run->flight_recorder.configure(options.flight_recorder_path, options.flight_recorder_window);
        // The recorder's records hold stage timings, so it always implies them.
        options.stage_diagnostics = true;
    }
    record_boot_stream_crash_settings(options);
    run->outputs = open_boot_stream_output_files(options);
    return run;
}

}  // namespace tolmo
