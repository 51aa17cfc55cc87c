/*
 * Builds the job list. list_jobs prunes old journals, then hands each journal-named entry to
 * job_summary. job_summary holds the journal's lock, reuses a summary file that still fits, or
 * else replays the records into a ListingTally and writes the summary back. The entries are then
 * sorted by newest activity.
 */
#include "job/job_listing.h"

#include <algorithm>
#include <utility>

#include "job/job_store.h"
#include "job/journal_reader.h"
#include "job/journal_summary.h"
#include "job/listing_tally.h"

namespace vesk::job {

std::optional<JobListEntry> job_summary(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto file = open_locked_journal(fs, path);
  // A null handle means another process holds the lock, a running job, which is left out just like
  // a journal that cannot be opened.
  if (!file.has_value() || *file == nullptr) return std::nullopt;
  if (auto summarized = read_summary(fs, path, **file)) return summarized;

  // Only what the list shows is kept of the records, never a job's state.
  auto readable = journal_reader(**file);
  JournalReader reader(*readable, OutputRecords::Skip, kListingMaxLineBytes);
  ListingTally tally;
  for (;;) {
    auto record = reader.next();
    // A reader error drops the whole journal rather than listing partial counts; an empty inner
    // value marks the end of the records.
    if (!record.has_value()) return std::nullopt;
    if (!*record) break;
    tally.apply(**record);
  }
  std::optional<JobListEntry> entry = tally.entry();
  if (!entry) return std::nullopt;
  // Still under the lock: nothing can have been appended since the reading.
  write_summary(fs, path, **file, *entry);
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
  // The stable sort with ">" on the time strings keeps the folder's listing order among equal
  // last_activity values.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const JobListEntry& a, const JobListEntry& b) { return a.last_activity > b.last_activity; });
  return jobs;
}

}  // namespace vesk::job
