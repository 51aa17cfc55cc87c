// Work accounting of a copy run. CopyProgress holds the run's counters:
// work units done (the run's CopyControl counter: one unit per byte copied
// and, with hashing, one more per byte verified) and files ended.
// WorkShare is one file's budget of work units, credited as its bytes go and
// made up in full when the file ends, so a run's credits never pass its
// total and reach it once every file has ended. A CopyProgress is shared by
// every worker of the run (its operations are lock-free and safe from any
// thread); a WorkShare is used by the one thread that handles its file.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/progress_bar.h"

namespace vesk {

struct CopyProgress {
  // The run's overall bar (null: none), advanced by every credit; its
  // message shows the files ended.
  platform::ProgressBar* bar;
  // The run's CopyControl::work_done.
  std::atomic<std::uint64_t>& work_done;
  // Files ended so far: copied, skipped or finally failed.
  std::atomic<std::uint64_t> files_done{0};
  // Files whose final result has been reported (its status line sent).
  std::atomic<std::uint64_t> files_reported{0};
  // Files still to copy when the copy phase starts.
  std::uint64_t total_files;
};

// The work units of a file of `size` bytes: size x `work_factor` (2 with
// hashing, 1 without), saturating at the largest 64-bit value.
std::uint64_t work_budget(std::uint64_t size, std::uint64_t work_factor);

struct WorkShare {
  CopyProgress& progress;
  // The file's work units (see work_budget).
  std::uint64_t budget;
  // Units credited so far; never more than `budget`.
  std::uint64_t credited = 0;
};

// Credits min(n, budget - credited) units: to `credited`, to the run's
// work_done and to its bar. Does nothing when that is 0.
void add_work(WorkShare& share, std::uint64_t n);

// Credits what is left of the budget (nothing when that is 0). Called once
// when the file ends, whatever its result.
void finish_work(WorkShare& share);

// Counts one more file ended, sets the bar's message to "{done}/{total} files"
// and returns the new count.
std::uint64_t count_file_done(CopyProgress& progress);

}  // namespace vesk
