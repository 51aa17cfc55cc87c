// The starts of copy and move runs: the option texts of the main page's
// form mapped to the engine's enumerations (exact, case-sensitive; any
// other text takes the default), the job's sources with their Apple CSVs
// and expected digests, the JobSpec, and start_copy_task, which installs a
// fresh run control and starts the run on a task of its own. Pure functions
// except start_copy_task, which is thread safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_commands.h"
#include "core/run_control.h"
#include "core/run_services.h"
#include "core/task_runner.h"
#include "job/job_store.h"
#include "records/records.h"

namespace vesk::app {

// "blake3" and "md5"; anything else Sha256.
HashAlgorithm map_algorithm(std::string_view text);
// "no_hash"; anything else Full.
HashMode map_hash_mode(std::string_view text);
// "overwrite", "abort", "keep_both", "keep_newer"; anything else Skip.
ConflictMode map_conflict_mode(std::string_view text);
// "half", "slow"; anything else Full.
ThreadSpeed map_thread_speed(std::string_view text);

// One JobSource per source, in order: its location unchanged; the Apple CSV
// at its position when present (not null); for a URL source only (exact
// "http://" or "https://"), the expected digest at its position when present
// with a non-empty value, its algorithm mapped "md5", "blake3", else Sha256.
std::vector<JobSource> build_job_sources(const std::vector<std::string>& sources,
                                         const std::vector<std::optional<std::string>>& icloud_csv_paths,
                                         const std::vector<std::optional<SourceHashInput>>& source_hashes);

// The JobSpec of the form. Any Apple CSV path (an empty one too, and one
// beyond the last source) forces Sha256 and Full hashing.
JobSpec build_job_spec(const ForensicCopyArgs& args);

// Installs a fresh control in `state` and starts the run of `journal` on
// `tasks`. Never fails: a run that cannot start ends with `copy-complete`.
void start_copy_task(const RunServices& services, CopyControlState& state, TaskRunner& tasks,
                     job::JobJournal journal);

// The commands over explicit run services (the dispatcher's entries use the
// process's own; tests hand in theirs).
IpcAnswer run_forensic_copy_with(const RunServices& services, CopyControlState& state, TaskRunner& tasks,
                                 const ForensicCopyArgs& args);
IpcAnswer resume_copy_job_with(const RunServices& services, CopyControlState& state, TaskRunner& tasks,
                               std::string_view job_id);

}  // namespace vesk::app
