/*
 * Sends a finished report either to a file at its path or to the standard output, both through a
 * BufferedWriter. For a file, the claim is checked before anything is created. The report is then
 * written to a temporary file beside the path, with its digest taken from the same bytes, synced,
 * closed and handed to place_report. Any failure removes the temporary.
 */
#include "report/report_output.h"

#include <memory>
#include <string>
#include <utility>

#include "report/copy_report.h"
#include "report/report_file.h"

namespace vesk::report {
namespace {

platform::OsResult<void> write_bytes(platform::WritableFile& file, std::string_view text) {
  return file.write_all(std::as_bytes(std::span(text.data(), text.size())));
}

EngineError report_error(const OsError& e) { return EngineError::write_report(e.text()); }

}  // namespace

Result<void> write_report_to_file(platform::FileSystem& fs, platform::StandardOutput& out,
                                  const std::filesystem::path& report_path, const ReportTextFn& write_text,
                                  const ReportClaim& claim) {
  // EEXIST from the claim check or from place_report means something the claim may not replace
  // holds the path, so it gets the path-taken text; any other error is named with its system text.
  const auto report_error_at = [&report_path](const OsError& e) {
    if (e.is(OsErrorKind::AlreadyExists)) return EngineError::write_report(report_path_taken_text(report_path));
    return EngineError::write_report(report_not_written_text(report_path, e));
  };
  if (auto claimable = check_report_claim(fs, report_path, claim); !claimable) {
    return report_error_at(claimable.error());
  }
  auto created = create_temp_beside(fs, report_path, claim);
  // EEXIST here is the temporary's name, never the report path's.
  if (!created) return EngineError::write_report(report_not_written_text(report_path, created.error()));
  // Named variables, not a structured binding: clang 14 cannot capture one.
  std::filesystem::path temp = std::move(created->first);
  std::unique_ptr<platform::WritableFile> file = std::move(created->second);
  auto write = [&]() -> platform::OsResult<void> {
    ReportDigest digest;
    // The digest is fed exactly the chunks the writer hands to the file, in order, so the mark
    // given to place_report is of the bytes written; growing is false because the file is
    // finished.
    BufferedWriter writer([&file, &digest](std::string_view text) {
      digest.add(text);
      return write_bytes(*file, text);
    });
    VESK_TRY(write_text(writer));
    VESK_TRY(writer.flush());
    // Synced and closed before placing, so the report is durable under its temporary name before
    // the rename, matching the default TempFile::Closed.
    VESK_TRY(file->sync());
    file.reset();
    return place_report(fs, temp, report_path, digest.mark(false), claim);
  };
  if (auto written = write(); !written) {
    // Closes the file if the failure came before the close, then removes the temporary; the
    // removal's own error is dropped so the caller sees the write's.
    file.reset();
    (void)fs.remove_file(temp);
    return report_error_at(written.error());
  }
  auto lock = out.lock();
  (void)out.write(report_written_line(report_path) + "\n");
  return {};
}

Result<void> write_report_to_output(platform::StandardOutput& out, const ReportTextFn& write_text) {
  auto lock = out.lock();
  BufferedWriter writer([&out](std::string_view text) { return out.write(text); });
  auto written = write_text(writer);
  // flush runs only when write_text succeeded, so the first error is the one returned.
  if (written) written = writer.flush();
  if (!written) return report_error(written.error());
  return {};
}

}  // namespace vesk::report
