// The final copy report: written once at the end of every copy or move run
// (completed, interrupted, stopped or failed to start) when the job has
// reports on. It replaces the live report at the job's report path, or goes
// to the standard output when the job has no report path. The report file
// is written under a temporary name beside it and renamed into place, so
// the path holds either the live report or the whole final report, never a
// half-written one; it never replaces a file the job did not write. Reads only its arguments; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/standard_output.h"
#include "records/records.h"
#include "records/session_summary.h"
#include "report/report_file.h"
#include "report/text_sink.h"

namespace vesk::report {

// A folder whose times could not be restored after the copy.
struct DirMetadataWarning {
  std::filesystem::path folder;
  std::string warning;
};

// An Apple CSV entry that no copied file matched.
struct AppleMissingEntry {
  std::string file_name;
  std::string apple_hash;  // as read from the CSV
};

// An Apple CSV that applied to a source, with the number of file names in
// its hash list.
struct CsvListSummary {
  std::filesystem::path csv_path;
  std::uint64_t entry_count = 0;
};

// Everything the final copy report reads. The run's results, folder
// warnings, missing Apple entries and files not attempted come from the
// copier's run result (all empty after a run that failed to start); the
// rest from the job and its journal.
struct CopyReportInput {
  std::vector<FileCopyResult> results;  // this session's, then earlier sessions'
  std::vector<DirMetadataWarning> dir_errors;
  std::vector<std::string> sources;  // each JobSource's location, in job order
  std::string destination;
  HashAlgorithm algorithm = HashAlgorithm::Sha256;
  HashMode hash_mode = HashMode::Full;
  std::uint64_t total_time_ms = 0;  // elapsed_ms summed over every session
  bool report_enabled = false;
  std::optional<std::filesystem::path> report_path;
  std::vector<CsvListSummary> csv_lists;  // one per source with an Apple CSV, in source order
  std::vector<AppleMissingEntry> apple_missing;
  std::vector<SessionSummary> sessions;  // the last one is the session just ended
  std::vector<std::filesystem::path> not_attempted;
  std::optional<std::string> job_id;  // present when the job stays resumable
};

// The line printed on the standard output after a report file is written,
// without its line feed: "Report written to: {path}".
std::string report_written_line(const std::filesystem::path& report_path);

// The line by which a final report names the job that stays resumable:
// "Job ID:" and "{id} (resume with the Resume button in Vesk, or: Vesk
// --resume {id})", with its line feed.
std::string job_id_line(std::string_view id);

// Writes the final report when `input.report_enabled`; otherwise does
// nothing and succeeds. With a report path: writes a temporary file beside
// it, syncs it, renames it onto the path under `claim` (report_file.h) and
// syncs the folder, then prints "Report written to: {path}" on `out` (a
// failure of that line is ignored). Without one: writes the report to
// `out`, holding its lock throughout. Fails with WriteReport "a file
// already exists at the report path: {path}" when the claim may not replace
// what the path holds, else with WriteReport carrying the OS error's text;
// the report path then keeps what it held before and no temporary file is
// left. The "Date/Time:" value is the local time of `clock`.
Result<void> write_copy_report(platform::FileSystem& fs, platform::StandardOutput& out,
                               const CopyReportInput& input, Clock& clock = system_clock(),
                               const ReportClaim& claim = {});

// The report's text, with `date_time` as its "Date/Time:" value (the local
// time now in "%Y-%m-%d %H:%M:%S" for a real report), written to `sink`.
// Returns the sink's first error, writing nothing after it.
platform::OsResult<void> write_copy_report_text(TextSink& sink, const CopyReportInput& input,
                                                std::string_view date_time);

}  // namespace vesk::report
