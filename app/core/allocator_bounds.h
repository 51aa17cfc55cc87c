// How much freed memory the application process keeps between runs. The
// allocator's own default moves its thresholds up to the largest block a
// run frees (a run's result list and its completion text are megabytes),
// and every per-thread arena then keeps up to twice that much free at its
// top for good; with each run's threads taking arenas, the process grew by
// megabytes a run without end. Fixed thresholds keep each arena's free top
// small and send blocks of a megabyte or more straight back to the system
// when freed, while a file's buffers (256 KiB each) stay in the arenas and
// cost no system call. Thread safe.
#pragma once

namespace vesk::app {

// Sets the fixed thresholds: blocks of 1 MiB or more come from and go back
// to the system; an arena's free top over 2 MiB is given back. Call once,
// at start-up, before the first run.
void bound_retained_memory();

// Gives the pages freed inside the arenas back to the system; called when
// a run has ended and let go of its results.
void release_freed_memory();

}  // namespace vesk::app
