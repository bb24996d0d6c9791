#pragma once

// Every thread the program starts first calls `tolmo_use_alternate_signal_stack`, so that the crash
// filter still has a stack to run on when the fault is the thread's own stack overflowing. Threads
// that call it today: the driver's (main) thread at start-up, the recompiler's 68K compile thread, the
// worker pools' threads and the overlay text task.

#include <cstddef>

// Size of each thread's alternate signal stack. The crash filter formats its report in fixed buffers
// on this stack (about 18 KiB of path, report, log and read buffers), and sanitizer builds pad its
// frames, so it is well above the 64 KiB the filter needs at the least.
inline constexpr std::size_t kTolmoSignalStackBytes = 256 * 1024;

// Gives the calling thread its own alternate signal stack (one guard page below it), replacing any
// smaller one a runtime may have set; a second call on the same thread changes nothing. The stack is
// released when the thread ends. Failures leave the thread as it was: a crash there is still reported
// unless its stack is exhausted.
void tolmo_use_alternate_signal_stack() noexcept;
