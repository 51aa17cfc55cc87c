#include "core/copy_task.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/engine_error.h"
#include "core/active_runs.h"
#include "core/allocator_bounds.h"
#include "core/copy_results.h"
#include "core/file_progress.h"
#include "core/progress_batcher.h"

namespace vesk::app {

namespace {

std::string abnormal_end(std::string_view what) {
  return "the copy run ended abnormally: " + std::string(what);
}

SplicedPayload failed(std::string_view why) { return whole_payload(copy_failed_json(why)); }

void emit_complete(Shell& shell, SplicedPayload payload) {
  try {
    shell.emit_spliced("copy-complete", std::move(payload));
  } catch (...) {
  }
}

// The session with its batcher. `while_stopping` sees the session's result
// once the batcher has been told to stop, while its last cycle runs out:
// the completion payload of a large run is built there instead of after the
// join. Nothing is emitted before the join.
template <class WhileStopping>
Result<copier::CopySessionResult> session_with_batcher(const RunServices& services,
                                                       std::shared_ptr<CopyControl> control,
                                                       job::JobJournal journal, WhileStopping&& while_stopping) {
  std::optional<ProgressBatcher> started;
  try {
    started.emplace(services.shell, services.clock, control);
  } catch (...) {
    // The run never began: a new job goes as a failed first run does.
    if (journal.sessions.empty()) job::finish_job(services.fs, std::move(journal));
    throw;
  }
  ProgressBatcher& batcher = *started;
  copier::CopySessionCallbacks callbacks;
  callbacks.on_status = batcher.status_fn();
  callbacks.on_file_progress = file_progress_emitter(services.shell);
  const copier::CopyServices copy_services{services.fs, services.terminal, console::BarsDrawing::Off, services.http,
                                          services.clock};
  auto result = copier::run_copy_session(copy_services, services.out, std::move(journal), std::move(control),
                                         std::move(callbacks));
  batcher.request_stop();
  while_stopping(result);
  batcher.join();
  return result;
}

}  // namespace

Result<copier::CopySessionResult> copy_blocking_task(const RunServices& services,
                                                     std::shared_ptr<CopyControl> control, job::JobJournal journal) {
  return session_with_batcher(services, std::move(control), std::move(journal),
                              [](const Result<copier::CopySessionResult>&) {});
}

void copy_task(const RunServices& services, std::shared_ptr<CopyControl> control, job::JobJournal journal) noexcept {
  SplicedPayload payload;
  // The run's results are let go of after the completion is on its way:
  // freeing tens of thousands of rows takes a while.
  std::optional<Result<copier::CopySessionResult>> finished;
  const HashMode hash_mode = journal.spec.hash_mode;
  try {
    try {
      finished = session_with_batcher(services, std::move(control), std::move(journal),
                                 [&payload, hash_mode](const Result<copier::CopySessionResult>& result) {
                                   payload = result ? copy_complete_spliced(*result, hash_mode)
                                                    : failed(engine_error_text(result.error()));
                                 });
    } catch (const std::exception& e) {
      payload = failed(abnormal_end(e.what()));
    } catch (...) {
      payload = failed(abnormal_end("unknown error"));
    }
  } catch (...) {
    // Not even the failure could be described (no memory): the pages still
    // learn that the run is over.
    payload = whole_payload(
        R"({"success":false,"stopped":false,"status":"failed","error":null,"results":null,"job_id":null})");
  }
  emit_complete(services.shell, std::move(payload));
}

void spawn_copy_task(const RunServices& services, TaskRunner& tasks, std::shared_ptr<CopyControl> control,
                     job::JobJournal journal) {
  struct Run {
    RunServices services;
    std::shared_ptr<CopyControl> control;
    job::JobJournal journal;
    // Counted from before the thread starts, so that a window closed at
    // once still finds the run.
    std::unique_ptr<ActiveRun> active = std::make_unique<ActiveRun>();
  };
  auto run = std::make_shared<Run>(Run{services, std::move(control), std::move(journal)});
  std::string refused = "the system refused a new thread";
  try {
    if (tasks.spawn([run] {
          copy_task(run->services, std::move(run->control), std::move(run->journal));
          // The run's results are gone by now: what they took goes back.
          release_freed_memory();
        })) {
      return;
    }
  } catch (const std::exception& e) {
    refused = e.what();
  }
  if (run->journal.sessions.empty()) job::finish_job(services.fs, std::move(run->journal));
  emit_complete(services.shell, failed(abnormal_end("failed to spawn thread: " + refused)));
}

}  // namespace vesk::app
