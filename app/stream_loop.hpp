#pragma once
// The headless stream loop of "boot-stream": one header line, then one tick per controller mask read
// from standard input or a replay file, each tick's record written and flushed before the next input
// is read, until the input ends or a tick fails.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/boot_stream_setup.hpp"

namespace tolmo {

// Writes one whole record and flushes it, so that the reader has it before the next input is read.
// Fails with "cannot write standard output".
void emit_record(std::FILE* out, const std::string& text);

// The checkpoint of `frame` in a save directory: "frame_" + the frame in decimal + ".qzcp".
std::string checkpoint_frame_path(const std::string& directory, std::uint32_t frame);

// The checkpoints asked for on the command line after the step of `frame`: "--visual-checkpoint-save"
// at its frame, then "--visual-checkpoint-save-dir" at the listed frames, each with the frame as its
// tag. Failures propagate.
void save_requested_checkpoints(const BootStreamOptions& options, const NativeRetailSceneRuntime& runtime,
                                std::uint32_t frame);

// One line of `in` without its line feed and without one carriage return before it (a tool on
// Windows ends its lines with both). False at the end of input or on a read error.
bool read_input_line(std::FILE* in, std::string& line);

// The masks of a replay file: one field per line after "#" comments are removed, lines without a
// field skipped, each field converted with the base taken from its text. Fails with "cannot open
// headless input replay: " + path, "headless input line must contain one mask at line " + line
// number, or the conversion's "stoul".
std::vector<std::uint32_t> load_headless_inputs(const std::string& path);

// Runs the loop over `in` (ignored with a replay) and writes to `out`. Failures before the first tick
// propagate; a failed tick ends the stream with its "stop" line. Returns the exit status, 0.
int run_stream_loop(BootStreamRun& run, std::FILE* in, std::FILE* out);

}  // namespace tolmo
