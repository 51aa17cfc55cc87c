// Where a finished report goes: a file at the report path, written under a
// temporary name beside it, synced and renamed into place with its folder
// synced after (so the path never holds a half-written report, and holds the
// whole report once the call succeeds), followed by the line "Report
// written to: {path}" on the standard output; or the standard output itself, held
// locked while the report is written. Both go through an 8,192-byte buffer.
// Callable from any thread.
#pragma once

#include <filesystem>
#include <functional>

#include "base/result.h"
#include "platform/file_system.h"
#include "platform/standard_output.h"
#include "report/report_file.h"
#include "report/text_sink.h"

namespace vesk::report {

// Writes a whole report to a sink and returns the sink's first error.
using ReportTextFn = std::function<platform::OsResult<void>(TextSink&)>;

// Writes the report that `write_text` produces to `report_path` as above,
// taking the path under `claim` (report_file.h: by default only where
// nothing is), then prints "Report written to: {path}" on `out` (a failure
// of that line is ignored). Errors: WriteReport "a file already exists at
// the report path: {path}" when the claim may not replace what is there;
// WriteReport with the OS error's text otherwise; the path then keeps what
// it held before (unless only the folder's sync after the rename failed: the
// report is then in place but not known to be durable) and no temporary
// file is left.
Result<void> write_report_to_file(platform::FileSystem& fs, platform::StandardOutput& out,
                                  const std::filesystem::path& report_path, const ReportTextFn& write_text,
                                  const ReportClaim& claim = {});

// Writes the report to `out`, holding its lock throughout. Errors:
// WriteReport with the OS error's text.
Result<void> write_report_to_output(platform::StandardOutput& out, const ReportTextFn& write_text);

}  // namespace vesk::report
