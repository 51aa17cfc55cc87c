/*
 * Builds the job list's figures from journal records. Sources are keyed by a 16-byte BLAKE3 digest
 * of path_key, each copy result is classed Done, Failed or Neither, and ResultCounts::replace
 * moves one source between the counts. ListingTally::apply replays records one at a time, keeping
 * each source's last class so that a later result replaces an earlier one. JournalTally keeps the
 * same counts under a mutex, and listing_entry turns a Job record, counts and last session into a
 * JobListEntry.
 */
#include "job/listing_tally.h"

#include <blake3.h>

#include <variant>

#include "base/path.h"

namespace vesk::job {

SourceDigest source_digest(std::string_view path) {
  const std::string key = path_key(path);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, key.data(), key.size());
  SourceDigest out;
  // Finalizing to out.size() bytes gives the first 16 bytes of BLAKE3's output.
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

ResultClass result_class(const FileCopyResult& result) {
  // An error wins over verified: a verified result that carries an error counts as Failed.
  if (result.error.has_value()) return ResultClass::Failed;
  if (result.verified) return ResultClass::Done;
  return ResultClass::Neither;
}

// Neither touches no counter. Example: a source that failed and is then verified gives failed −1
// and done +1.
void ResultCounts::replace(ResultClass before, ResultClass after) {
  if (before == ResultClass::Done) --done_files;
  if (before == ResultClass::Failed) --failed_files;
  if (after == ResultClass::Done) ++done_files;
  if (after == ResultClass::Failed) ++failed_files;
}

void ListingTally::apply(const Record& record) {
  if (const auto* job = std::get_if<Record::Job>(&record.value)) {
    job_ = *job;
  } else if (const auto* start = std::get_if<Record::SessionStart>(&record.value)) {
    last_session_ = SessionSummary{start->at, std::nullopt, std::nullopt, 0, JobStatus::Unfinished};
  } else if (const auto* end = std::get_if<Record::SessionEnd>(&record.value)) {
    // A session end with no session start before it is ignored.
    if (!last_session_) return;
    last_session_->ended_at = end->at;
    last_session_->error = end->error;
    last_session_->elapsed_ms = end->elapsed_ms;
    last_session_->status = end->status;
  } else if (const auto* file = std::get_if<Record::File>(&record.value)) {
    const ResultClass now = result_class(file->result);
    auto [it, inserted] = last_class_.try_emplace(source_digest(file->result.source_path), now);
    // A source seen for the first time counts from Neither; a later result moves it out of its
    // previous class. Example: Failed, then Done, leaves failed 0 and done 1.
    counts_.replace(inserted ? ResultClass::Neither : it->second, now);
    it->second = now;
  }
}

std::optional<JobListEntry> ListingTally::entry() const {
  if (!job_) return std::nullopt;
  return listing_entry(*job_, counts_, last_session_);
}

void JournalTally::start_from(ResultCounts at_open) {
  std::lock_guard<std::mutex> lock(mu_);
  counts_ = at_open;
  session_class_.clear();
  // Both flags are reset, so counts() answers nullopt until the next session_started.
  exact_ = true;
  in_session_ = false;
}

void JournalTally::session_started(bool appended) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!appended) exact_ = false;
  in_session_ = true;
}

void JournalTally::lose_track() {
  std::lock_guard<std::mutex> lock(mu_);
  exact_ = false;
}

std::optional<ResultCounts> JournalTally::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!exact_ || !in_session_) return std::nullopt;
  return counts_;
}

JobListEntry listing_entry(const Record::Job& job, const ResultCounts& counts,
                           const std::optional<SessionSummary>& last_session) {
  JobListEntry entry;
  entry.id = job.id;
  entry.created_at = job.created_at;
  for (const JobSource& source : job.spec.sources) {
    entry.sources.push_back(source.location);
    entry.expected_hashes.push_back(source.expected_hash);
    entry.icloud_csvs.push_back(source.icloud_csv ? std::optional(source.icloud_csv->native()) : std::nullopt);
  }
  entry.report_enabled = job.spec.report_enabled;
  if (job.spec.report_path) entry.report_path = job.spec.report_path->native();
  entry.destination = job.spec.destination;
  entry.move_files = job.spec.move_files;
  entry.done_files = counts.done_files;
  entry.failed_files = counts.failed_files;
  if (last_session) {
    entry.last_status = last_session->status;
    entry.last_error = last_session->error;
    // last_activity is the session's end, or its start if it never ended; without any session it
    // is the job's creation time.
    entry.last_activity = last_session->ended_at.value_or(last_session->started_at);
  } else {
    entry.last_activity = entry.created_at;
  }
  return entry;
}

}  // namespace vesk::job
