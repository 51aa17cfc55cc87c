// The background run of an iCloud production, from the command's answer to
// `production-complete`: its progress batcher (status lines only, never
// `copy-work`), the destination folder, the pipeline with the application's
// callbacks, the production report, and the completion payload. The
// passphrase stays in the engine's Passphrase, handed from the command to
// the pipeline, which wipes it; it reaches no text of the back end. Nothing
// escapes a run's thread: an exception ends the run as a failure with its
// text. Thread safe; runs may overlap.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/copy_control.h"
#include "base/engine_error.h"
#include "base/result.h"
#include "core/run_services.h"
#include "core/task_runner.h"
#include "icloudproduction/passphrase.h"
#include "records/production_outcome.h"
#include "records/records.h"

namespace vesk::app {

struct ProductionParams {
  std::string gpg_url;
  icloudproduction::Passphrase password;
  std::filesystem::path destination;
  ThreadSpeed speed = ThreadSpeed::Full;
  // The reportPath text: reports are on exactly when it is given.
  std::optional<std::string> report_path;
};

// How run_production_job failed: the error, and whether the report of the
// failed run was written to the report path.
struct ProductionJobError {
  EngineError error;
  bool report_written = false;
};

// The `production-complete` payload of a run whose pipeline returned its
// outcome: success, and the summary with `report_path`. Pure.
std::string production_complete_json(const ProductionOutcome& outcome, const std::optional<std::string>& report_path);

// The payload of a failed run: stopped (and no error) for the engine's stop
// error, else the error's text followed, when the failure report was
// written, by " (A report of the failed run was saved to {report_path}.)".
// Pure.
std::string production_failed_json(const ProductionJobError& failure, const std::optional<std::string>& report_path);

// The payload of a run whose work ended abnormally (`why`). Pure.
std::string production_abnormal_json(std::string_view why);

// The run itself on the calling thread: creates the destination folder, runs
// the pipeline with `status` and the `file-progress` emitter, writes the
// report (completed, stopped when `control` was stopped, or failed).
Result<ProductionOutcome, ProductionJobError> run_production_job(const RunServices& services, ProductionParams params,
                                                                 std::shared_ptr<CopyControl> control,
                                                                 const StatusFn& status);

// The whole run with its batcher, ending with `production-complete`. Never
// throws.
void production_task(const RunServices& services, ProductionParams params,
                     std::shared_ptr<CopyControl> control) noexcept;

// production_task as a task of `tasks`; returns at once. When no thread can
// be started the run ends at once with a failed `production-complete`.
void spawn_production_task(const RunServices& services, TaskRunner& tasks, ProductionParams params,
                           std::shared_ptr<CopyControl> control);

}  // namespace vesk::app
