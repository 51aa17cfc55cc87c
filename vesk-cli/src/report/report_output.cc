#include "report/report_output.h"

#include <memory>
#include <string>
#include <utility>

#include "report/copy_report.h"

namespace vesk::report {
namespace {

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
    if (!file.error().is(OsErrorKind::AlreadyExists) || n == 100) return file.error();
  }
}

}  // namespace

Result<void> write_report_to_file(platform::FileSystem& fs, platform::StandardOutput& out,
                                  const std::filesystem::path& report_path, const ReportTextFn& write_text) {
  auto created = create_temp_beside(fs, report_path);
  if (!created) return report_error(created.error());
  // Named variables, not a structured binding: clang 14 cannot capture one.
  std::filesystem::path temp = std::move(created->first);
  std::unique_ptr<platform::WritableFile> file = std::move(created->second);
  auto write = [&]() -> platform::OsResult<void> {
    BufferedWriter writer([&file](std::string_view text) { return write_bytes(*file, text); });
    VESK_TRY(write_text(writer));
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
  auto lock = out.lock();
  (void)out.write(report_written_line(report_path) + "\n");
  return {};
}

Result<void> write_report_to_output(platform::StandardOutput& out, const ReportTextFn& write_text) {
  auto lock = out.lock();
  BufferedWriter writer([&out](std::string_view text) { return out.write(text); });
  auto written = write_text(writer);
  if (written) written = writer.flush();
  if (!written) return report_error(written.error());
  return {};
}

}  // namespace vesk::report
