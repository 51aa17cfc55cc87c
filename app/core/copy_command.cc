/*
 * Turns a form's option texts into a JobSpec, creates a new job journal or opens an existing one
 * in the jobs folder, and hands it to a fresh run task. Any failure before the run starts comes
 * back as an error answer carrying the engine error's text; once started, the command answers JSON
 * null at once and the run's outcome is reported when it ends.
 */
#include "core/copy_command.h"

#include <utility>

#include "base/engine_error.h"
#include "core/copy_task.h"

namespace vesk::app {

namespace {

// The command's own answer carries no result; the run reports its outcome later.
IpcAnswer null_answer() { return IpcAnswer{IpcAnswer::Kind::kValue, "null"}; }

IpcAnswer error_answer(const EngineError& error) { return IpcAnswer{IpcAnswer::Kind::kError, engine_error_text(error)}; }

}  // namespace

// Matching is exact, so "MD5" or "" gives Sha256.
HashAlgorithm map_algorithm(std::string_view text) {
  if (text == "blake3") return HashAlgorithm::Blake3;
  if (text == "md5") return HashAlgorithm::Md5;
  return HashAlgorithm::Sha256;
}

HashMode map_hash_mode(std::string_view text) { return text == "no_hash" ? HashMode::NoHash : HashMode::Full; }

ConflictMode map_conflict_mode(std::string_view text) {
  if (text == "overwrite") return ConflictMode::Overwrite;
  if (text == "abort") return ConflictMode::Abort;
  if (text == "keep_both") return ConflictMode::KeepBoth;
  if (text == "keep_newer") return ConflictMode::KeepNewer;
  return ConflictMode::Skip;
}

ThreadSpeed map_thread_speed(std::string_view text) {
  if (text == "half") return ThreadSpeed::Half;
  if (text == "slow") return ThreadSpeed::Slow;
  return ThreadSpeed::Full;
}

std::vector<JobSource> build_job_sources(const std::vector<std::string>& sources,
                                         const std::vector<std::optional<std::string>>& icloud_csv_paths,
                                         const std::vector<std::optional<SourceHashInput>>& source_hashes) {
  std::vector<JobSource> out;
  out.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    JobSource source;
    // The digest is taken only for a URL source and only when its position exists in
    // source_hashes, which may be shorter than sources; missing, null and empty entries leave the
    // source without an expected digest.
    if (is_url_location(sources[i]) && i < source_hashes.size() && source_hashes[i] && !source_hashes[i]->value.empty()) {
      // The digest's algorithm text is mapped like the form's, minus the
      // form's own default handling: anything but md5 and blake3 is SHA-256.
      source.expected_hash = ExpectedHash{map_algorithm(source_hashes[i]->algorithm), source_hashes[i]->value};
    }
    // As with digests, a CSV list shorter than sources leaves the later sources without one.
    if (i < icloud_csv_paths.size() && icloud_csv_paths[i]) source.icloud_csv = *icloud_csv_paths[i];
    source.location = sources[i];
    out.push_back(std::move(source));
  }
  return out;
}

JobSpec build_job_spec(const ForensicCopyArgs& args) {
  JobSpec spec;
  spec.sources = build_job_sources(args.sources, args.icloud_csv_paths, args.source_hashes);
  spec.destination = args.destination;
  spec.algorithm = map_algorithm(args.algorithm);
  spec.hash_mode = map_hash_mode(args.hash_mode);
  spec.conflict_mode = map_conflict_mode(args.conflict_mode);
  spec.thread_speed = map_thread_speed(args.thread_speed);
  // Every entry is scanned, including entries beyond the last source that build_job_sources
  // ignores, and the override comes after the mappings so it wins over the form's own algorithm
  // and hash mode.
  bool any_csv = false;
  for (const auto& csv : args.icloud_csv_paths) any_csv = any_csv || csv.has_value();
  if (any_csv) {
    spec.algorithm = HashAlgorithm::Sha256;
    spec.hash_mode = HashMode::Full;
  }
  spec.move_files = args.move_files;
  spec.report_enabled = args.report_enabled;
  if (args.report_path) spec.report_path = *args.report_path;
  return spec;
}

void start_copy_task(const RunServices& services, CopyControlState& state, TaskRunner& tasks,
                     job::JobJournal journal) {
  // install() replaces the control before the task starts, so the run is steered through its own
  // fresh control.
  spawn_copy_task(services, tasks, state.install(), std::move(journal));
}

IpcAnswer run_forensic_copy_with(const RunServices& services, CopyControlState& state, TaskRunner& tasks,
                                 const ForensicCopyArgs& args) {
  // The jobs folder is resolved on every call; if it or the journal fails, nothing is installed or
  // started.
  auto jobs = job::jobs_dir();
  if (!jobs) return error_answer(jobs.error());
  auto journal = job::create_job(services.fs, *jobs, build_job_spec(args), services.clock);
  if (!journal) return error_answer(journal.error());
  start_copy_task(services, state, tasks, std::move(journal).value());
  return null_answer();
}

IpcAnswer resume_copy_job_with(const RunServices& services, CopyControlState& state, TaskRunner& tasks,
                               std::string_view job_id) {
  auto jobs = job::jobs_dir();
  if (!jobs) return error_answer(jobs.error());
  // Same steps as a new run, except that the journal is opened by its job id rather than created
  // from a spec.
  auto journal = job::open_job(services.fs, *jobs, job_id, services.clock);
  if (!journal) return error_answer(journal.error());
  start_copy_task(services, state, tasks, std::move(journal).value());
  return null_answer();
}

}  // namespace vesk::app
