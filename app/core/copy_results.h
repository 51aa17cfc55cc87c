// What the pages see of a copy or move run: one CopyResultRow per file, the
// CopySummary with its counts (the `results` of `copy-complete`), and the
// CopyCompletePayload itself, each as compact JSON with its keys in a fixed
// order. Pure functions; thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/engine_error.h"
#include "base/result.h"
#include "copier/copy_session.h"
#include "core/spliced_payload.h"
#include "records/records.h"

namespace vesk::app {

// A row is unverified when it is not skipped, has no error, its src_hash is
// exactly "N/A" and its dest_hash is not: a download without an expected
// digest, hashed with nothing to compare it with.
bool is_unverified(const FileCopyResult& r);

// The counts of a summary, over the final result list.
struct CopySummaryCounts {
  std::uint64_t total_files = 0;
  std::uint64_t verified_count = 0;
  std::uint64_t failed_count = 0;  // neither verified, nor skipped, nor unverified
  std::uint64_t unverified_count = 0;
  std::uint64_t skipped_count = 0;
  std::uint64_t meta_warning_count = 0;
  std::uint64_t not_attempted_count = 0;
  std::uint64_t moved_count = 0;
  std::uint64_t move_error_count = 0;
  std::uint64_t icloud_chain_verified_count = 0;
  std::uint64_t icloud_transit_failures = 0;  // source differs from Apple's digest
  std::uint64_t icloud_copy_failures = 0;     // source matched, destination did not
  std::uint64_t icloud_missing_from_csv = 0;
  std::uint64_t icloud_missing_from_disk = 0;
  friend bool operator==(const CopySummaryCounts&, const CopySummaryCounts&) = default;
};

CopySummaryCounts count_copy_results(const copier::CopySessionResult& run);

// `to_result_row`: the row's JSON object (the 18 fields of the result, then
// `unverified`).
std::string copy_result_row_json(const FileCopyResult& r);

// `build_copy_summary`: the CopySummary's JSON object, ending with the
// `hash_mode` ("full" or "no_hash") the run was made with.
std::string copy_summary_json(const copier::CopySessionResult& run, HashMode hash_mode);

// The `copy-complete` payload of a run that reached the driver's end: status
// from its outcome, the summary, and the job id when the journal was kept.
// `hash_mode`: the job's own.
std::string copy_complete_json(const copier::CopySessionResult& run, HashMode hash_mode);

// The same payload with the rows of its summary apart, about a thousand
// rows a part (none for a run without files), at the path results.results:
// a large run's payload is handed to the pages so, never joined.
SplicedPayload copy_complete_spliced(const copier::CopySessionResult& run, HashMode hash_mode);

// The `copy-complete` payload of a run that failed with an engine error, or
// whose work ended abnormally (`why`): status "failed", no results, no id.
std::string copy_failed_json(std::string_view why);

}  // namespace vesk::app
