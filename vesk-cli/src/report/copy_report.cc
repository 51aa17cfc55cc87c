#include "report/copy_report.h"

#include <cerrno>
#include <memory>

#include "base/path.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "report/report_text.h"

namespace vesk::report {
namespace {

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
    c.verified += r.verified;
    c.skipped += r.skipped;
    const bool unverified = is_unverified_download(r);
    c.unverified += unverified;
    // Counted directly, not as files - skipped - unverified - verified: a
    // keep-both match is both skipped and verified and would be taken off
    // twice, hiding a real failure (or wrapping below zero).
    c.failed += !r.skipped && !r.verified && !unverified;
    c.metadata_warnings += r.metadata_error.has_value();
    c.moved += r.moved;
    c.not_removed += r.move_error.has_value();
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
  if (in.job_id) {
    out += value_line("Job ID:", *in.job_id + " (resume with the Resume button in Vesk, or: Vesk --resume " +
                                     *in.job_id + ")");
  }
  return out;
}

std::string totals(const CopyReportInput& in, const Counts& c) {
  std::string out;
  out += value_line("Total Files:", num(c.files));
  out += value_line("Total Size:", format_size(c.total_size));
  out += value_line("Total Time:", format_duration_ms(in.total_time_ms));
  out += value_line("Avg Time/File:", format_duration_ms(c.files == 0 ? 0 : in.total_time_ms / c.files));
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
  if (in.csv_lists.size() == 1) {
    out += value_line("CSV File:", path_display(in.csv_lists[0].csv_path));
  } else {
    out += "CSV Files (" + num(in.csv_lists.size()) + "):\n";
    for (const CsvListSummary& l : in.csv_lists) out += "  - " + path_display(l.csv_path) + "\n";
  }
  std::uint64_t entries = 0;
  for (const CsvListSummary& l : in.csv_lists) entries += l.entry_count;
  out += value_line("Total CSV Entries:", num(entries));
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
  for (const FileCopyResult& r : in.results) chain_failure = chain_failure || r.full_chain_verified == false;
  if (!in.csv_lists.empty() && chain_failure) {
    out += section_heading("iCLOUD CHAIN OF CUSTODY FAILURES:");
    for (const FileCopyResult& r : in.results) {
      if (r.full_chain_verified != false) continue;
      out += "  ✗  " + path_display(r.source_path) + "\n";
      if (r.src_matches_apple == false) out += "      → Transit failure: source hash does not match Apple hash\n";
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

platform::OsResult<void> write_bytes(platform::WritableFile& file, std::string_view text) {
  return file.write_all(std::as_bytes(std::span(text.data(), text.size())));
}

EngineError report_error(const OsError& e) { return EngineError::write_report(e.text()); }

// A fresh file beside `path` that nobody else is writing: the first of
// "{name}.partial", "{name}.partial-2", ... that does not exist yet.
Result<std::pair<std::filesystem::path, std::unique_ptr<platform::WritableFile>>, OsError> create_temp_beside(
    platform::FileSystem& fs, const std::filesystem::path& path) {
  const std::string base = path.filename().native() + ".partial";
  for (int n = 1;; ++n) {
    std::filesystem::path temp = path;
    temp.replace_filename(n == 1 ? base : base + "-" + std::to_string(n));
    auto file = fs.open_write(temp, platform::CreateMode::New);
    if (file) return std::pair{std::move(temp), std::move(file).value()};
    if (file.error().code != EEXIST || n == 100) return file.error();
  }
}

Result<void> write_report_file(platform::FileSystem& fs, const std::filesystem::path& report_path,
                               const CopyReportInput& input) {
  auto created = create_temp_beside(fs, report_path);
  if (!created) return report_error(created.error());
  auto [temp, file] = std::move(created).value();
  auto write = [&]() -> platform::OsResult<void> {
    BufferedWriter writer([&file](std::string_view text) { return write_bytes(*file, text); });
    VESK_TRY(write_copy_report_text(writer, input, now_text()));
    VESK_TRY(writer.flush());
    VESK_TRY(file->sync());
    file.reset();
    return fs.rename(temp, report_path, platform::RenameMode::Replace);
  };
  if (auto written = write(); !written) {
    file.reset();
    (void)fs.remove_file(temp);
    return report_error(written.error());
  }
  return {};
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
  const bool one_completed_session = in.sessions.size() == 1 && in.sessions[0].status == JobStatus::Completed;
  if (!in.sessions.empty() && !one_completed_session) VESK_TRY(write_sessions_block(sink, in.sessions));
  VESK_TRY(sink.write(section_heading("FILE DETAILS:")));
  for (const FileCopyResult& r : in.results) VESK_TRY(write_file_entry(sink, r, in.hash_mode));
  return sink.write(closing_sections(in));
}

Result<void> write_copy_report(platform::FileSystem& fs, platform::StandardOutput& out,
                               const CopyReportInput& input) {
  if (!input.report_enabled) return {};
  if (input.report_path) {
    VESK_TRY(write_report_file(fs, *input.report_path, input));
    auto lock = out.lock();
    (void)out.write(report_written_line(*input.report_path) + "\n");
    return {};
  }
  auto lock = out.lock();
  BufferedWriter writer([&out](std::string_view text) { return out.write(text); });
  auto written = write_copy_report_text(writer, input, now_text());
  if (written) written = writer.flush();
  if (!written) return report_error(written.error());
  return {};
}

}  // namespace vesk::report
