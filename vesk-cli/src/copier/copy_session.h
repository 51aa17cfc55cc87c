// run_copy_session: one whole session of an open copy or move job, the one
// sequence that the desktop application, the crash test and the benchmarks
// all run: begin the session, load the sources' Apple CSVs, run the copy
// driver, end the session with the status of its outcome, merge earlier
// sessions' results, write the final report and delete the journal or leave
// the job resumable. Runs on the caller's thread and blocks until the
// session has ended; the callbacks are called from the copier's threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.h"
#include "base/copy_control.h"
#include "base/result.h"
#include "copier/copy_job_input.h"
#include "copier/copy_run_result.h"
#include "job/job_store.h"
#include "platform/standard_output.h"
#include "records/records.h"
#include "report/copy_report.h"

namespace vesk::copier {

// A session that reached the copy driver's end, whatever its outcome.
struct CopySessionResult {
  std::string job_id;
  // This session's results, then earlier sessions' results of sources this
  // session did not handle.
  std::vector<FileCopyResult> results;
  std::vector<report::DirMetadataWarning> dir_errors;
  std::vector<report::AppleMissingEntry> missing_from_disk;
  std::vector<std::filesystem::path> not_attempted;
  // Display text of the final report's error; none when it was written or
  // not wanted.
  std::optional<std::string> report_error;
  // Set when the report moved beside a report that was no longer the job's
  // own (JobJournal::report_note).
  std::optional<std::string> report_note;
  // Set when the job's record named paths it could not have made, which
  // were left alone (JobJournal::records_note).
  std::optional<std::string> records_note;
  CopyOutcome outcome;
  // The journal stays, unlocked, for a later resume.
  bool journal_kept = false;
};

struct CopySessionCallbacks {
  StatusFn on_status;
  ProgressFn on_file_progress;
  // Called with the merged results once the session's end is recorded,
  // before the report, when the journal is to be deleted. Answering false
  // keeps the journal (journal_kept then says so): for a caller that must
  // record the results durably before the only other record of them goes.
  std::function<bool(const std::vector<FileCopyResult>&)> before_journal_deleted;
};

// Runs one session of `journal`'s job with `control` as its run control.
// The journal is closed when this returns: deleted when the job ended
// cleanly (job::should_delete_journal) and its report, when it has one, was
// placed durably; else left for a resume (a report that could not be placed
// says so in report_error, with its path and the reason, and the resume
// writes it; a resume that found nothing left to copy and still could not
// place it says that the job stays for its report alone, and that another
// resume helps only once the cause is mended).
// Errors (the session ended as failed, its end recorded and its report
// written, a report error dropped): those of job::load_source_csvs and of
// copy_job_driver.
Result<CopySessionResult> run_copy_session(const CopyServices& services, platform::StandardOutput& out,
                                           job::JobJournal journal, std::shared_ptr<CopyControl> control,
                                           CopySessionCallbacks callbacks);

}  // namespace vesk::copier
