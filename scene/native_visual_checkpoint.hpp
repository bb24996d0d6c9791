#pragma once

// The visual checkpoint: a complete image of the running machine between two frames, written and read
// by the scene runtime (NativeRetailSceneRuntime::save_diagnostic_visual_checkpoint and
// load_diagnostic_visual_checkpoint) so that a run can be resumed at an exact frame for diagnosis.
// Only the build that wrote a checkpoint reads it back: the recorded sizes of the two CPU state
// structures guard against another build.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

namespace tolmo {

// "TOLMOVC1", the first eight bytes of every checkpoint.
inline constexpr char kVisualCheckpointMagic[8] = {'T', 'O', 'L', 'M', 'O', 'V', 'C', '1'};
inline constexpr std::uint32_t kVisualCheckpointVersion = 3;

// Writes a vector block: the u64 byte count, then the bytes. Throws std::runtime_error with
// "visual checkpoint write failed" when the count cannot be written and "visual checkpoint vector
// write failed" when the bytes cannot.
void checkpoint_write_vector(std::ostream& out, const std::vector<std::uint8_t>& bytes);

// Reads a vector block whose count may be at most `max_count`. Throws std::runtime_error with
// "visual checkpoint is truncated" for a short count, "visual checkpoint vector size is invalid" for a
// count over the limit and "visual checkpoint vector is truncated" for short data.
std::vector<std::uint8_t> checkpoint_read_vector(std::istream& in, std::uint64_t max_count);

}  // namespace tolmo
