#include "job/job_listing.h"

#include <algorithm>
#include <utility>

#include "job/job_store.h"
#include "job/journal_summary.h"

namespace vesk::job {

std::optional<JobListEntry> job_summary(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto file = open_locked_journal(fs, path);
  if (!file.has_value() || *file == nullptr) return std::nullopt;
  if (auto summarized = read_summary(fs, path, **file)) return summarized;
  auto reader = journal_reader(**file);
  auto replay = replay_journal(*reader);
  if (!replay.has_value()) return std::nullopt;

  JobListEntry entry;
  entry.id = replay->job.id;
  entry.created_at = replay->job.created_at;
  for (const JobSource& source : replay->job.spec.sources) entry.sources.push_back(source.location);
  entry.destination = replay->job.spec.destination;
  entry.move_files = replay->job.spec.move_files;
  for (const auto& [source, result] : replay->done) {
    if (result.error.has_value()) {
      ++entry.failed_files;
    } else if (result.verified) {
      ++entry.done_files;
    }
  }
  if (replay->sessions.empty()) {
    entry.last_activity = entry.created_at;
  } else {
    const SessionSummary& last = replay->sessions.back();
    entry.last_status = last.status;
    entry.last_error = last.error;
    entry.last_activity = last.ended_at.value_or(last.started_at);
  }
  // Still under the lock: nothing can have been appended since the replay.
  write_summary(fs, path, **file, entry);
  return entry;
}

std::vector<JobListEntry> list_jobs(platform::FileSystem& fs, const std::filesystem::path& jobs_dir, Clock& clock) {
  prune_old_journals(fs, jobs_dir, clock);
  std::vector<JobListEntry> jobs;
  auto entries = fs.list_dir(jobs_dir);
  if (!entries.has_value()) return jobs;
  for (const platform::DirEntry& entry : *entries) {
    if (!is_journal_name(entry.name)) continue;
    if (auto summary = job_summary(fs, jobs_dir / entry.name)) jobs.push_back(std::move(*summary));
  }
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const JobListEntry& a, const JobListEntry& b) { return a.last_activity > b.last_activity; });
  return jobs;
}

}  // namespace vesk::job
