/*
 * Builds the production report's text in three pieces and writes each to a TextSink in order,
 * stopping at the first failed write. The pieces are the header with times, status, bundle,
 * destination and outcome counts; one entry per file in the outcome's order; and closing sections
 * that list the failed, colliding and renamed files and the zip failures again.
 * write_production_report chooses the sink: nothing when the report is disabled, the report-file
 * helper when a path is set, or else the standard output. Every caller-supplied string goes
 * through text() before it reaches the report.
 */
#include "report/production_report.h"

#include <string_view>

#include "base/utf8.h"
#include "report/report_output.h"
#include "report/report_text.h"

namespace vesk::report {
namespace {

constexpr std::string_view kTitleLine = "           Vesk iCloud Production Report                  \n";

std::string num(std::uint64_t n) { return std::to_string(n); }
std::string text(std::string_view s) { return lossy_utf8(s); }

// Lowers only ASCII A–Z and leaves every other byte as it is, so hash comparison ignores letter
// case without depending on the locale. For example, "AbC1" becomes "abc1".
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string section_heading(std::string_view title) {
  std::string out(kSeparatorLine);
  out += title;
  out += '\n';
  out += kSeparatorLine;
  return out;
}

std::string header(const ProductionReportInput& in) {
  const ProductionOutcome& o = in.outcome;
  std::string out(kBannerLine);
  out += kTitleLine;
  out += kBannerLine;
  out += value_line("Started:", in.started_at);
  out += value_line("Finished:", in.finished_at);
  out += value_line("Total Time:", format_elapsed(in.elapsed_ms));
  // Failed is the only status that adds a second line, the error text. A Kind without a case here
  // writes no Status line.
  switch (in.status.kind) {
    case ProductionReportStatus::Kind::Completed: out += value_line("Status:", "Completed"); break;
    case ProductionReportStatus::Kind::Stopped: out += value_line("Status:", "STOPPED BY USER"); break;
    case ProductionReportStatus::Kind::Failed:
      out += value_line("Status:", "FAILED");
      out += value_line("Error:", text(in.status.error));
      break;
  }
  out += kSeparatorLine;
  out += value_line("Bundle URL:", text(in.bundle_url));
  out += value_line("Destination:", text(in.destination));
  out += kSeparatorLine;
  out += value_line("Total Files:", num(o.total));
  out += value_line("Hash Verified:", num(o.verified));
  out += value_line("Decrypted:", num(o.decrypted));
  out += value_line("Unzipped:", num(o.unzipped));
  out += value_line("Collisions:", num(o.collision_count));
  out += value_line("Renamed:", num(o.renamed_count));
  out += value_line("Failed:", num(o.failed));
  out += value_line("Folders Zipped:", num(o.zipped));
  // Counted from the list itself, so this number always equals the number of entries in the ZIP
  // FAILURES section.
  out += value_line("Zip Failed:", num(o.zip_failures.size()));
  // The header ends with this heading so that the per-file entries follow it directly.
  out += section_heading("FILE DETAILS:");
  return out;
}

std::string file_entry(const ProductionFileOutcome& f) {
  // An error outranks collisions, so a file with both is tagged [FAIL]. Renames alone leave a file
  // at [PASS].
  const std::string_view tag = f.error ? "[FAIL]" : !f.collisions.empty() ? "[WARN]" : "[PASS]";
  std::string out;
  out += std::string(tag) + "  " + text(f.file_name) + "\n";
  out += "   URL:             " + text(f.url) + "\n";
  if (f.apple_hash) out += "   Apple Hash:      " + text(*f.apple_hash) + "\n";
  if (f.downloaded_hash) {
    std::string mark;
    // The mark appears only when both hashes are known, and the comparison ignores case, so "AB"
    // against "ab" gets the check mark. With no Apple hash, the downloaded hash is printed bare.
    if (f.apple_hash) mark = lower(*f.downloaded_hash) == lower(*f.apple_hash) ? " ✓" : " ✗ MISMATCH";
    out += "   Downloaded Hash: " + text(*f.downloaded_hash) + mark + "\n";
  }
  // A failed file gets no Decrypted or Unzipped line; its Error line at the end of the entry takes
  // their place.
  if (!f.error) {
    out += std::string("   Decrypted:       ") + (f.decrypted_path ? "YES" : "NO") + "\n";
    out += std::string("   Unzipped:        ") + (f.unzipped_path ? "YES" : "NO") + "\n";
  }
  if (!f.collisions.empty()) {
    out += "   Collisions:      " + num(f.collisions.size()) + " file(s) skipped\n";
    for (const std::string& c : f.collisions) out += "     ⚠  " + text(c) + "\n";
  }
  if (!f.renamed.empty()) {
    out += "   Renamed:         " + num(f.renamed.size()) + " file(s)\n";
    for (const RenamedFile& r : f.renamed) out += "     ↳  " + text(r.old_path) + " → " + text(r.new_name) + "\n";
  }
  if (f.error) out += "   Error:           " + text(*f.error) + "\n";
  // The blank line separates one file entry from the next.
  out += '\n';
  return out;
}

std::string closing_sections(const ProductionOutcome& o) {
  std::string out;
  bool any = false;
  // Each closing section appears only when at least one file has something for it. An outcome with
  // no failures, collisions, renames or zip failures yields only the final banner.
  for (const auto& f : o.files) any = any || f.error.has_value();
  if (any) {
    out += section_heading("FAILURES:");
    for (const auto& f : o.files) {
      if (f.error) out += "  ✗  " + text(f.file_name) + "\n     " + text(*f.error) + "\n";
    }
    out += '\n';
  }
  any = false;
  for (const auto& f : o.files) any = any || !f.collisions.empty();
  if (any) {
    out += section_heading("COLLISIONS (files skipped — already exist at destination):");
    for (const auto& f : o.files) {
      if (f.collisions.empty()) continue;
      out += "  ⚠  " + text(f.file_name) + " (" + num(f.collisions.size()) + " file(s))\n";
      for (const std::string& c : f.collisions) out += "     " + text(c) + "\n";
    }
    out += '\n';
  }
  any = false;
  for (const auto& f : o.files) any = any || !f.renamed.empty();
  if (any) {
    out += section_heading("RENAMED FILES (destination existed with different content):");
    for (const auto& f : o.files) {
      if (f.renamed.empty()) continue;
      out += "  " + text(f.file_name) + "  (" + num(f.renamed.size()) + " file(s) renamed)\n";
      for (const RenamedFile& r : f.renamed) out += "     " + text(r.old_path) + " → " + text(r.new_name) + "\n";
    }
    out += '\n';
  }
  if (!o.zip_failures.empty()) {
    out += section_heading("ZIP FAILURES (account folder could not be zipped):");
    for (const ZipFailure& z : o.zip_failures) out += "  ✗  " + text(z.folder) + "\n     " + text(z.error) + "\n";
    out += '\n';
  }
  // The closing banner is written even when no section preceded it.
  out += kBannerLine;
  return out;
}

}  // namespace

// Each file entry is a separate write, so a sink error partway through leaves the entries after it
// unwritten.
platform::OsResult<void> write_production_report_text(TextSink& sink, const ProductionReportInput& in) {
  VESK_TRY(sink.write(header(in)));
  for (const ProductionFileOutcome& f : in.outcome.files) VESK_TRY(sink.write(file_entry(f)));
  return sink.write(closing_sections(in.outcome));
}

Result<void> write_production_report(platform::FileSystem& fs, platform::StandardOutput& out,
                                     const ProductionReportInput& input, const ReportClaim& claim) {
  // A disabled report succeeds without touching the file system or the output.
  if (!input.report_enabled) return {};
  // The lambda holds input by reference, which is sound because the lambda is used only within
  // this call.
  const ReportTextFn text_fn = [&input](TextSink& sink) { return write_production_report_text(sink, input); };
  // A report path takes precedence: the standard output receives the report itself only when no
  // path is set.
  if (input.report_path) return write_report_to_file(fs, out, *input.report_path, text_fn, claim);
  return write_report_to_output(out, text_fn);
}

}  // namespace vesk::report
