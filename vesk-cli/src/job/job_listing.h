// The job listing: one summary per stored job that is not running, for the
// banner of resumable jobs, newest first. Each journal is locked through
// the listing's own open only while it is summarized, so a running job
// (whose lock cannot be taken) is left out and never loses its lock. Thread
// safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "records/records.h"

namespace vesk::job {

struct JobListEntry {
  std::string id;                  // from the Job record
  std::string created_at;          // from the Job record
  std::vector<std::string> sources;  // each source's location, in order
  std::string destination;
  bool move_files = false;
  std::uint64_t done_files = 0;    // sources whose last result is verified and has no error
  std::uint64_t failed_files = 0;  // sources whose last result has an error
  JobStatus last_status = JobStatus::Unfinished;  // of the last session; "unfinished" without one
  std::optional<std::string> last_error;          // of the last session
  std::string last_activity;  // the last session's end, else its start; created_at without a session
  // What the job asked for besides its sources' locations, so that a form
  // rebuilt from it asks for the same: one entry per source, in order, the
  // digest a URL must have and the Apple CSV of a path; and the report.
  std::vector<std::optional<ExpectedHash>> expected_hashes;
  std::vector<std::optional<std::string>> icloud_csvs;
  bool report_enabled = false;
  std::optional<std::string> report_path;

  friend bool operator==(const JobListEntry&, const JobListEntry&) = default;
};

// Prunes old journals (by `clock`), then summarizes every "*.jsonl" journal of the folder
// (in listing order) that can be opened, locked and replayed, and sorts the
// summaries by last_activity, greatest first (stable: equal times keep the
// listing's order). A folder that cannot be listed gives an empty list.
// Never fails.
std::vector<JobListEntry> list_jobs(platform::FileSystem& fs, const std::filesystem::path& jobs_dir,
                                    Clock& clock = system_clock());

// The summary of the journal at `path`; nullopt when it cannot be opened,
// is locked by a running job, or cannot be replayed. Taken from the
// journal's summary file (see journal_summary.h) when that still describes
// the journal exactly; otherwise the journal is replayed and the summary
// file written anew.
std::optional<JobListEntry> job_summary(platform::FileSystem& fs, const std::filesystem::path& path);

}  // namespace vesk::job
