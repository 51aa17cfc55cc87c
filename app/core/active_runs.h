// The runs in progress in this process, and the way out when the window is
// closed while one is going: the process ends at once, after flushing the
// standard streams, without static destructors that would race the run's
// threads. The journal of a copy run then keeps a session without an end,
// which the job store reads as ended unexpectedly, so the job stays
// resumable. Thread safe.
#pragma once

#include <cstddef>

namespace vesk::app {

// Counts one run in progress for its lifetime.
class ActiveRun {
 public:
  ActiveRun();
  ~ActiveRun();
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;
};

std::size_t runs_in_progress();

// For the shell, when the main window has closed: with a run in progress,
// flushes stdout and stderr and ends the process with `exit_code` at once
// (never returns); otherwise returns and the shell shuts down as usual.
void end_process_if_runs_in_progress(int exit_code);

}  // namespace vesk::app
