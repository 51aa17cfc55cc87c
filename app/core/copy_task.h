// The background run of a copy or move job, from the command's answer to
// `copy-complete`. copy_task carries one run on the calling thread: it
// starts the run's progress batcher, runs the job's session
// (copier::run_copy_session) with the batcher's status callback and the
// `file-progress` emitter, stops and joins the batcher, and emits
// `copy-complete`, so every batch of the run precedes it. Nothing escapes:
// an exception ends the run as "failed" with its text. spawn_copy_task runs
// copy_task as a task of its own. Thread safe; runs may overlap.
#pragma once

#include <memory>

#include "base/copy_control.h"
#include "base/result.h"
#include "copier/copy_session.h"
#include "core/run_services.h"
#include "core/task_runner.h"
#include "job/job_store.h"

namespace vesk::app {

// The session with its batcher (copy_blocking_task). Throws what the
// batcher's start or the session throws; the batcher is joined first.
Result<copier::CopySessionResult> copy_blocking_task(const RunServices& services,
                                                     std::shared_ptr<CopyControl> control, job::JobJournal journal);

// The whole run, ending with `copy-complete`. Never throws.
void copy_task(const RunServices& services, std::shared_ptr<CopyControl> control, job::JobJournal journal) noexcept;

// copy_task as a task of `tasks`; returns at once. When no thread can be
// started, the run ends at once with `copy-complete` "failed" (a job
// without any session then loses its journal, as a failed first run does).
// `services` is copied; what it refers to must outlive the run.
void spawn_copy_task(const RunServices& services, TaskRunner& tasks, std::shared_ptr<CopyControl> control,
                     job::JobJournal journal);

}  // namespace vesk::app
