/*
 * Builds the plain-text copy report from a run's results. It tallies them once into Counts, then
 * writes to a TextSink, in order: the header, the hash-mode and sources blocks, the totals, an
 * optional iCloud block, an optional sessions block, one entry per file and the closing lists.
 * Each block is built as a string and written in one call, and the first write error ends the
 * report. write_copy_report does nothing when reports are disabled, reads the clock once, and
 * sends the text to the report file when a path is set, else to standard output.
 */
#include "report/copy_report.h"

#include <memory>

#include "base/path.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "report/report_output.h"
#include "report/report_text.h"

namespace vesk::report {
namespace {

// Tallies over all results for the totals and iCloud blocks; copy_failures alone comes from
// count_copy_failures instead of this loop.
struct Counts {
  std::uint64_t files = 0;
  std::uint64_t total_size = 0;
  std::uint64_t verified = 0;
  std::uint64_t skipped = 0;
  std::uint64_t unverified = 0;
  std::uint64_t failed = 0;
  std::uint64_t metadata_warnings = 0;
  std::uint64_t moved = 0;
  std::uint64_t not_removed = 0;
  std::uint64_t chain_verified = 0;
  std::uint64_t with_apple_hash = 0;
  std::uint64_t transit_failures = 0;
  std::uint64_t copy_failures = 0;
  std::uint64_t missing_from_csv = 0;
};

Counts count(const std::vector<FileCopyResult>& results) {
  Counts c;
  c.files = results.size();
  for (const FileCopyResult& r : results) {
    c.total_size += r.file_size;
    // Counted as the file list tags each entry: a file verified whose
    // result failed a later step (its sync, its journal line) is a failure.
    const bool verified = r.verified && !r.error;
    c.verified += verified;
    c.skipped += r.skipped;
    const bool unverified = is_unverified_download(r);
    c.unverified += unverified;
    // Counted directly, not as files - skipped - unverified - verified: a
    // keep-both match is both skipped and verified and would be taken off
    // twice, hiding a real failure (or wrapping below zero).
    c.failed += !r.skipped && !verified && !unverified;
    c.metadata_warnings += r.metadata_error.has_value();
    c.moved += r.moved;
    c.not_removed += r.move_error.has_value();
    // Comparing an optional with true or false counts only values that are set, so an absent
    // full_chain_verified or src_matches_apple adds to neither count.
    c.chain_verified += r.full_chain_verified == true;
    c.with_apple_hash += r.apple_hash.has_value();
    c.transit_failures += r.src_matches_apple == false;
    c.missing_from_csv += r.apple_hash_missing;
  }
  c.copy_failures = count_copy_failures(results);
  return c;
}

std::string num(std::uint64_t n) { return std::to_string(n); }

std::string header(const CopyReportInput& in, std::string_view date_time) {
  std::string out;
  out += kBannerLine;
  out += kForensicTitleLine;
  out += kBannerLine;
  out += value_line("Date/Time:", date_time);
  if (!in.sessions.empty()) {
    const SessionSummary& last = in.sessions.back();
    out += value_line("Status:", status_word(last.status));
    if (last.error) out += value_line("Error:", *last.error);
  }
  if (in.job_id) out += job_id_line(*in.job_id);
  return out;
}

std::string totals(const CopyReportInput& in, const Counts& c) {
  std::string out;
  out += value_line("Total Files:", num(c.files));
  out += value_line("Total Size:", format_size(c.total_size));
  out += value_line("Total Time:", format_duration_ms(in.total_time_ms));
  // Integer division, and zero files gives 0 instead of dividing by zero; for example, 1000 ms
  // over 3 files averages 333 ms.
  out += value_line("Avg Time/File:", format_duration_ms(c.files == 0 ? 0 : in.total_time_ms / c.files));
  // Verified, Failed and Not Verified appear only in Full hash mode.
  if (in.hash_mode == HashMode::Full) {
    out += value_line("Verified:", num(c.verified));
    out += value_line("Failed:", num(c.failed));
    if (c.unverified > 0) {
      out += value_line("Not Verified:", num(c.unverified) + " (downloads with no expected hash to check against)");
    }
  }
  out += value_line("Skipped:", num(c.skipped));
  out += value_line("Metadata Warnings:", num(c.metadata_warnings));
  out += value_line("Dir Meta Warnings:", num(in.dir_errors.size()));
  // The move lines appear only when some file was moved or failed to be removed.
  if (c.moved > 0 || c.not_removed > 0) {
    out += value_line("Moved:", num(c.moved));
    out += value_line("Not Removed:", num(c.not_removed) + " (copied and verified, but source deletion failed)");
  }
  if (!in.not_attempted.empty()) out += value_line("Not Attempted:", num(in.not_attempted.size()));
  return out;
}

std::string icloud_block(const CopyReportInput& in, const Counts& c) {
  std::string out;
  out += kSeparatorLine;
  out += value_line("iCloud Production:", "Yes");
  // A single CSV gets one value line; more are listed one per line under a heading with their
  // count.
  if (in.csv_lists.size() == 1) {
    out += value_line("CSV File:", path_display(in.csv_lists[0].csv_path));
  } else {
    out += "CSV Files (" + num(in.csv_lists.size()) + "):\n";
    for (const CsvListSummary& l : in.csv_lists) out += "  - " + path_display(l.csv_path) + "\n";
  }
  std::uint64_t entries = 0;
  for (const CsvListSummary& l : in.csv_lists) entries += l.entry_count;
  out += value_line("Total CSV Entries:", num(entries));
  // Counts files whose full chain matched against those that have an Apple hash at all, for
  // example "3 / 4 files".
  out += value_line("Chain Verified:",
                    num(c.chain_verified) + " / " + num(c.with_apple_hash) + " files (full Apple hash match)");
  out += value_line("Transit Failures:", num(c.transit_failures) + " (Source Hash != Apple CSV Hash)");
  out += value_line("Copy Failures:", num(c.copy_failures) + " (Destination Hash != Source Hash)");
  out += value_line("Missing from CSV:", num(c.missing_from_csv) + " (files copied but not in Apple CSV)");
  out += value_line("Missing from Disk:", num(in.apple_missing.size()) + " (files in Apple CSV but not found)");
  return out;
}

std::string section_heading(std::string_view title) {
  std::string out;
  out += kSeparatorLine;
  out += title;
  out += '\n';
  out += kSeparatorLine;
  return out;
}

std::string closing_sections(const CopyReportInput& in) {
  std::string out;
  bool chain_failure = false;
  // Only an explicit false is a chain failure; an absent value is not.
  for (const FileCopyResult& r : in.results) chain_failure = chain_failure || r.full_chain_verified == false;
  // The failure section needs both at least one CSV list and at least one failure.
  if (!in.csv_lists.empty() && chain_failure) {
    out += section_heading("iCLOUD CHAIN OF CUSTODY FAILURES:");
    for (const FileCopyResult& r : in.results) {
      if (r.full_chain_verified != false) continue;
      out += "  ✗  " + lossy_utf8(r.source_path) + "\n";
      if (r.src_matches_apple == false) out += "      → Transit failure: source hash does not match Apple hash\n";
      // A listed file may show both reasons, one of them, or neither when its chain failed for
      // some other reason.
      if (!r.verified) out += "      → Copy failure: destination hash does not match source hash\n";
    }
    out += '\n';
  }
  if (!in.apple_missing.empty()) {
    out += section_heading("MISSING EVIDENCE (in Apple CSV but not found on disk):");
    for (const AppleMissingEntry& m : in.apple_missing) {
      out += "  ✗  " + lossy_utf8(m.file_name) + "\n";
      out += "      Apple Hash: " + lossy_utf8(m.apple_hash) + "\n";
    }
    out += '\n';
  }
  if (!in.not_attempted.empty()) {
    out += section_heading("NOT ATTEMPTED (the job ended before these were copied):");
    for (const std::filesystem::path& p : in.not_attempted) out += "  -  " + path_display(p) + "\n";
    out += '\n';
  }
  if (!in.dir_errors.empty()) {
    out += section_heading("DIRECTORY METADATA WARNINGS:");
    for (const DirMetadataWarning& w : in.dir_errors) {
      out += "  ⚠  " + path_display(w.folder) + ": " + w.warning + "\n";
    }
    out += '\n';
  }
  out += kBannerLine;
  return out;
}

}  // namespace

std::string report_written_line(const std::filesystem::path& report_path) {
  return "Report written to: " + path_display(report_path);
}

platform::OsResult<void> write_copy_report_text(TextSink& sink, const CopyReportInput& in,
                                                std::string_view date_time) {
  const Counts c = count(in.results);
  VESK_TRY(sink.write(header(in, date_time)));
  VESK_TRY(write_hash_mode_line(sink, in.algorithm, in.hash_mode));
  VESK_TRY(sink.write(kSeparatorLine));
  VESK_TRY(write_sources_block(sink, in.sources, in.destination));
  VESK_TRY(sink.write(totals(in, c)));
  if (!in.csv_lists.empty()) VESK_TRY(sink.write(icloud_block(in, c)));
  // The sessions block is left out only for a single session that completed; several sessions, or
  // one that did not complete, are listed.
  const bool one_completed_session = in.sessions.size() == 1 && in.sessions[0].status == JobStatus::Completed;
  if (!in.sessions.empty() && !one_completed_session) VESK_TRY(write_sessions_block(sink, in.sessions));
  VESK_TRY(sink.write(section_heading("FILE DETAILS:")));
  // File entries follow the order of results, and each one takes the hash mode to decide what it
  // shows.
  for (const FileCopyResult& r : in.results) VESK_TRY(write_file_entry(sink, r, in.hash_mode));
  return sink.write(closing_sections(in));
}

// The same id appears twice: once as the value, and again in the resume command.
std::string job_id_line(std::string_view id) {
  return value_line("Job ID:", std::string(id) + " (resume with the Resume button in Vesk, or: Vesk --resume " +
                                   std::string(id) + ")");
}

Result<void> write_copy_report(platform::FileSystem& fs, platform::StandardOutput& out,
                               const CopyReportInput& input, Clock& clock, const ReportClaim& claim) {
  // A disabled report writes nothing and succeeds.
  if (!input.report_enabled) return {};
  const std::string date_time = now_text(clock);
  // Wraps the text in a callable so the file and output helpers can write it into their own sinks.
  // It captures input and date_time by reference, so both must outlive the helper call, as they do
  // here.
  const ReportTextFn text = [&](TextSink& sink) { return write_copy_report_text(sink, input, date_time); };
  if (input.report_path) return write_report_to_file(fs, out, *input.report_path, text, claim);
  return write_report_to_output(out, text);
}

}  // namespace vesk::report
