#include "copier/copy_session.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/engine_error.h"
#include "copier/copy_job_driver.h"
#include "job/session.h"

namespace vesk::copier {

namespace {

job::RunEnd run_end_of(const CopyOutcome& outcome) {
  switch (outcome.kind) {
    case CopyOutcome::Kind::Completed: return job::RunEnd::Completed;
    case CopyOutcome::Kind::Interrupted: return job::RunEnd::Interrupted;
    case CopyOutcome::Kind::Stopped: return job::RunEnd::Stopped;
  }
  return job::RunEnd::Failed;
}

JobStatus status_of(const CopyOutcome& outcome) {
  switch (outcome.kind) {
    case CopyOutcome::Kind::Completed: return JobStatus::Completed;
    case CopyOutcome::Kind::Interrupted: return JobStatus::Interrupted;
    case CopyOutcome::Kind::Stopped: return JobStatus::Stopped;
  }
  return JobStatus::Failed;
}

std::uint64_t total_ms(const std::vector<SessionSummary>& sessions) {
  std::uint64_t sum = 0;
  for (const SessionSummary& s : sessions) sum += s.elapsed_ms;
  return sum;
}

// The report's fields that come from the job alone.
report::CopyReportInput report_base(const JobSpec& spec) {
  report::CopyReportInput in;
  for (const JobSource& s : spec.sources) in.sources.push_back(s.location);
  in.destination = spec.destination;
  in.algorithm = spec.algorithm;
  in.hash_mode = spec.hash_mode;
  const job::ReportSettings settings = job::report_options(spec);
  in.report_enabled = settings.report_enabled;
  in.report_path = settings.report_path;
  return in;
}

// Whether the journal goes, asking the caller's hook before it does.
bool decide_deletion(const job::JobJournal& journal, job::RunEnd end, const std::vector<FileCopyResult>& merged,
                     const CopySessionCallbacks& callbacks) {
  if (!job::should_delete_journal(journal, end, merged)) return false;
  return !callbacks.before_journal_deleted || callbacks.before_journal_deleted(merged);
}

// Said after a report that could not be placed where its job ended: the
// journal stays so that a resume can write the report.
constexpr std::string_view kReportKeepsJob = " (the job stays unfinished: resume it to write the report)";
// Said instead when the session found every file done already: the job was
// kept for its report alone, and another resume would only meet the same
// refusal until its cause is mended. The journal still stays: it is the
// only record of the job's digests and results until a report is placed.
constexpr std::string_view kReportAloneKeepsJob =
    " (this resume had nothing left to copy: the job stays unfinished for its report alone, and resuming it "
    "again writes the report only once the cause above is mended; or discard the job)";

// Whether the session changed nothing that the journal held when it was
// opened: every file's result as an earlier session recorded it, none left
// unattempted.
bool nothing_left_to_copy(const job::JobJournal& journal, const CopyRunResult& run) {
  if (journal.sessions.empty() || !run.not_attempted.empty()) return false;
  return std::all_of(run.results.begin(), run.results.end(), [&journal](const FileCopyResult& r) {
    const auto it = journal.done.find(r.source_path);
    return it != journal.done.end() && *it == r;
  });
}

void close_job(platform::FileSystem& fs, job::JobJournal journal, bool delete_journal) {
  if (delete_journal) {
    job::finish_job(fs, std::move(journal));
  }
  // Otherwise the journal closes here, unlocked, for a later resume.
}

EngineError fail_session(const CopyServices& services, platform::StandardOutput& out, job::JobJournal journal,
                         const CopySessionCallbacks& callbacks, EngineError error) {
  const std::string text = engine_error_text(error);
  const std::vector<SessionSummary> sessions = job::end_session(journal, JobStatus::Failed, text);
  std::vector<FileCopyResult> merged = job::merge_previous_results(journal, {}, {});
  bool delete_journal = decide_deletion(journal, job::RunEnd::Failed, merged, callbacks);
  report::CopyReportInput in = report_base(journal.spec);
  in.results = std::move(merged);
  in.total_time_ms = total_ms(sessions);
  in.sessions = sessions;
  // A failed first run that wrote output keeps its journal so that the
  // output can be found and deleted: the report then names the job.
  if (!delete_journal) in.job_id = journal.id;
  // A journal goes only once its job's report is durably in place.
  if (!report::write_copy_report(services.fs, out, in, services.clock, job::report_claim(journal))) {
    delete_journal = false;
  }
  close_job(services.fs, std::move(journal), delete_journal);
  return error;
}

}  // namespace

Result<CopySessionResult> run_copy_session(const CopyServices& services, platform::StandardOutput& out,
                                           job::JobJournal journal, std::shared_ptr<CopyControl> control,
                                           CopySessionCallbacks callbacks) {
  job::begin_session(journal);
  const JobSpec& spec = journal.spec;

  auto csvs = job::load_source_csvs(services.fs, spec);
  if (!csvs) return fail_session(services, out, std::move(journal), callbacks, std::move(csvs).error());

  std::vector<report::CsvListSummary> csv_lists;
  CopyJobInput input;
  for (auto& csv : *csvs) {
    if (!csv) {
      input.apple_maps.push_back(nullptr);
      continue;
    }
    csv_lists.push_back(report::CsvListSummary{csv->csv_path, csv->hashes.size()});
    input.apple_maps.push_back(std::make_shared<const icloudcopy::AppleHashMap>(std::move(csv->hashes)));
  }
  input.sources = job::to_copy_sources(spec.sources);
  input.destination = spec.destination;
  input.algorithm = spec.algorithm;
  input.hash_mode = spec.hash_mode;
  input.conflict_mode = spec.conflict_mode;
  input.thread_speed = spec.thread_speed;
  input.control = std::move(control);
  input.on_status = callbacks.on_status;
  input.on_file_progress = callbacks.on_file_progress;
  input.move_files = spec.move_files;
  input.journal = &journal;

  auto run = copy_job_driver(services, input);
  if (!run) return fail_session(services, out, std::move(journal), callbacks, std::move(run).error());

  const CopyOutcome& outcome = run->outcome;
  std::optional<std::string> session_error;
  if (outcome.kind == CopyOutcome::Kind::Interrupted) session_error = outcome.text;
  const std::vector<SessionSummary> sessions = job::end_session(journal, status_of(outcome), session_error);
  std::vector<FileCopyResult> merged = job::merge_previous_results(journal, std::move(run->results), run->not_attempted);
  bool delete_journal = decide_deletion(journal, run_end_of(outcome), merged, callbacks);

  report::CopyReportInput in = report_base(spec);
  in.results = std::move(merged);
  in.dir_errors = run->dir_errors;
  in.total_time_ms = total_ms(sessions);
  in.csv_lists = std::move(csv_lists);
  in.apple_missing = run->apple_missing;
  in.sessions = sessions;
  in.not_attempted = run->not_attempted;
  if (!delete_journal) in.job_id = journal.id;

  CopySessionResult result;
  if (auto written = report::write_copy_report(services.fs, out, in, services.clock, job::report_claim(journal));
      !written) {
    result.report_error = engine_error_text(written.error());
    if (const auto& kept = journal.kept_report) {
      journal.report_note = job::report_kept_note(kept->kept, kept->beside, kept->placed, false);
    }
    // The journal is the only way left to a report of this job.
    if (delete_journal) {
      delete_journal = false;
      *result.report_error +=
          nothing_left_to_copy(journal, *run) ? kReportAloneKeepsJob : kReportKeepsJob;
    }
  }
  for (const auto* note : {&journal.report_note, &journal.records_note}) {
    if (!*note) continue;
    auto lock = out.lock();
    (void)out.write(**note + "\n");
  }
  result.report_note = journal.report_note;
  result.records_note = journal.records_note;
  result.job_id = journal.id;
  result.results = std::move(in.results);
  result.dir_errors = std::move(run->dir_errors);
  result.missing_from_disk = std::move(run->apple_missing);
  result.not_attempted = std::move(run->not_attempted);
  result.outcome = std::move(run->outcome);
  result.journal_kept = !delete_journal;
  close_job(services.fs, std::move(journal), delete_journal);
  return result;
}

}  // namespace vesk::copier
