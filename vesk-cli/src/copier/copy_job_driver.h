// copy_job_driver: one session of a copy or move job, from its checks to its
// outcome. It checks the options, hands the URL sources over first, walks
// and plans the local sources, refuses a folder copied into itself, checks
// the free space, orders the work largest first, creates the destination
// folders, makes the conflict pre-checks and their journal records, deals
// with two planned files that share one destination, and runs the copy
// workers (copy_worker.h). Runs on the caller's thread and blocks until the
// run has ended; its pools are its own. Thread safe for separate runs.
#pragma once

#include <cstddef>

#include "base/result.h"
#include "copier/copy_job_input.h"
#include "copier/copy_run_result.h"
#include "pool/thread_pool.h"
#include "records/records.h"

namespace vesk::copier {

// The stack of each copy worker thread.
inline constexpr std::size_t kCopyWorkerStackBytes = std::size_t{8} << 20;

// Runs the session and returns its result: Completed, Interrupted (with the
// first diagnosed cause of a final failure) or Stopped. Files that fail are
// results, not errors. Errors, each before any local file is copied:
// DirectoryNotFound "no sources provided"; CopyFile "iCloud Production mode
// requires SHA256 hashing algorithm" or "iCloud Production mode requires
// Full hash mode (no --no-hash)" when a source has an Apple hash list;
// CopyFile with check_hash_algorithm's text when the run's algorithm is
// not available;
// CreateDirectory with the system's text when a missing destination cannot
// be created, and with the destination's path and the system's text when
// it cannot be opened to be held for the run (every write of the run then
// goes from the folder held, see held_destination.h); those of run_url_sources; DirectoryNotFound with a local
// source's path when it cannot be read or a folder source has no final
// name; ReadFile "cannot determine parent of {}" / "cannot determine name
// of {}" for a file source; CopyFile "the destination {} lies inside the
// source {} being copied" when a folder source would be copied into itself
// (by path, or by the identity of a folder on the way); DirectoryNotReadable
// from the I/O pool or the walk; InsufficientSpace or DirectoryNotFound
// from the free-space check; CreateDirectory from the folder creation;
// CopyFile "Abort: destination file already exists: {}" under Abort, or
// "Abort: two source files have the same destination: {}"; CopyFile when
// not even one copy worker can start. After the copy phase only
// DirectoryNotReadable, when the folder-times pass cannot build its pool.
// Whatever was written before an error stays, and so do its journal records.
Result<CopyRunResult> copy_job_driver(const CopyServices& services, const CopyJobInput& input);

}  // namespace vesk::copier
