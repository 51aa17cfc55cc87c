// The copy phase and the end of a copy run. copy_worker threads take the
// pending files one at a time from a shared counter, largest first, and
// hand each to copy_file_with_retry; a pause holds them between files, a
// stop ends them, and the first final failure with a diagnosed cause
// (lost source, lost destination, full drive) lets files in progress
// finish but starts no new one. After the workers, finish_copy_run puts
// the results in plan order and, for a run that went through, restores the
// destination folders' times (removing emptied source folders when moving)
// and lists the Apple CSV entries that no copied file matched. The phase's
// shared state is thread safe; the functions here run on the driver's
// thread and block until their work is done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "console/console_bars.h"
#include "copier/copy_job_input.h"
#include "copier/copy_one_file.h"
#include "copier/held_destination.h"
#include "copier/copy_plan.h"
#include "copier/copy_run_result.h"
#include "copier/result_commit.h"
#include "pool/thread_pool.h"
#include "report/copy_report.h"

namespace vesk::copier {

// What the copy phase reads; built by the driver, which owns every part.
struct CopyPhaseInput {
  const CopyServices& services;
  const CopyJobInput& input;
  const CopyPlan& plan;
  // One per planned file; the workers fill the empty ones they handle.
  ResultSlots& slots;
  // Plan indices of the files still to copy, in the order to take them.
  std::span<const std::size_t> pending;
  // 2 with hashing, 1 without.
  std::uint64_t work_factor = 2;
  console::ConsoleBars& bars;
  // The run's overall bar; finished with "Done!" when the workers end.
  console::ConsoleBar overall_bar;
  ConsoleOutput console_output = ConsoleOutput::Off;
  // Destinations that a keep-both copy must not take (see CopyRunContext).
  std::function<bool(const std::filesystem::path&)> name_taken;
  // The run's status lines; the counts of the files' lines go through it as
  // the phase counts them (1 to pending.size(), of pending.size()).
  StatusFn on_status;
  // Every result goes through it into its slot.
  ResultCommitter& committer;
  // The volumes the run writes to.
  RunVolumes& volumes;
  // The destination the run holds; every file is written from it.
  const HeldDestination& destination;
};

// Runs one copy_worker per thread of `pool` over `phase.pending` and waits
// for all of them and for the commit of every result they handed over. Returns Stopped when a worker learnt of a stop (a file
// it was copying is left without a result), else Interrupted with the
// first diagnosed cause of a final failure, else Completed. An unexpected
// failure inside a worker (an exception) interrupts the run with its text
// rather than leave a file silently unhandled.
CopyOutcome run_copy_workers(const CopyPhaseInput& phase, ThreadPool& pool);

// The run's result after the workers have ended: `url_results`, then the
// filled slots' results in plan order (taken out of the slots, which are
// left with none); the sources of empty slots in `not_attempted`. For a
// Completed run, also the
// folder-times pass on a new I/O pool, made durable with the destination's
// volume and, when moving, the folders that held the emptied source
// folders, and the Apple pass. Errors:
// DirectoryNotReadable when that I/O pool cannot be built (the files stay
// copied and journaled).
Result<CopyRunResult> finish_copy_run(const CopyServices& services, RunVolumes& volumes, const CopyJobInput& input,
                                      const CopyPlan& plan, ResultSlots& slots, CopyOutcome outcome,
                                      std::vector<FileCopyResult> url_results, const HeldDestination& destination);

// Restores the times of every folder of `folders` at the destination,
// deepest first, one depth level at a time with each level in parallel on
// `pool`, then each source folder's own. When `moving`, a source folder is
// removed once it is empty and its destination folder exists. Returns the
// folders whose times could not be set (the source folder's path and the
// warning); a destination folder that does not exist is passed over. The
// times are set from the folder the run holds (`held`).
std::vector<report::DirMetadataWarning> restore_folder_times(platform::FileSystem& fs, const HeldDestination& held,
                                                             ThreadPool& pool,
                                                             std::span<const FolderPlan> folders,
                                                             const std::filesystem::path& destination, bool moving);

// For each local source with an Apple hash list, in source order: the
// list's entries (name, digest as read) whose name is not the final name of
// any result whose source lies at or below that source. Within one list
// the order is the list's own.
std::vector<report::AppleMissingEntry> apple_missing_entries(const CopyJobInput& input,
                                                             std::span<const FileCopyResult> local_results);

}  // namespace vesk::copier
