// The job commands around the engine's job store: the list of resumable jobs,
// discarding one job's journal, and deleting one job's output, with the JSON
// forms the front end reads. Texts that come from the file system are
// written lossily as UTF-8 (a Linux path is bytes). An identifier is checked
// for its form before any path is built from it. Thread safe.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "job/job_listing.h"
#include "job/job_output.h"
#include "job/job_store.h"
#include "platform/file_system.h"

namespace vesk::app {

// The job store's check of a job identifier's form, checked here before
// any path is built from an identifier.
using job::is_job_id_form;

// The engine's display text for an identifier of the wrong form.
std::string invalid_job_id_text(std::string_view id);

// What the settling of the stored jobs' reports told of each job, by its
// identifier: where a report set aside was kept beside its path.
using StoredReportNotes = std::map<std::string, std::string, std::less<>>;

// The compact JSON of one list entry and of a deletion's outcome; the
// latter lists in `kept_only_copies` the paths of `failed` that were kept as
// the only copy of a moved file. An entry whose job has a note in `notes`
// carries it as `report_note`.
std::string job_list_json(const std::vector<job::JobListEntry>& entries, const StoredReportNotes& notes = {});
std::string delete_output_json(const job::DeleteOutputResult& result);

// list_copy_jobs: the resumable jobs, newest first, as a JSON array, each
// with its note of `notes`; an empty array when the jobs folder cannot be
// found or read. Never fails.
std::string list_copy_jobs(platform::FileSystem& fs, const StoredReportNotes& notes = {});

// What cuts left beside the reports of the stored jobs that are not
// running, settled as the application starts (job::settle_stored_reports
// in the jobs folder); nothing when the jobs folder cannot be found. Never
// fails. The notes of the jobs whose report set aside was kept beside its
// path, for the banner that offers them.
StoredReportNotes settle_stored_jobs(platform::FileSystem& fs);

// discard_copy_job: deletes the journal of `id`; the note of a discard that
// left the job's destination alone (job::discard_job), else none. Error: the
// engine error's display text.
Result<std::optional<std::string>, std::string> discard_copy_job(platform::FileSystem& fs, std::string_view id);

// delete_job_output: deletes what the job `id` produced. Error: the engine
// error's display text; a refusal's says that nothing was deleted
// (job::delete_refused_text).
Result<job::DeleteOutputResult, std::string> delete_job_output(platform::FileSystem& fs, std::string_view id);

}  // namespace vesk::app
