// The production report: the plain-text account of one iCloud production
// run, written once after the pipeline has returned (completed, stopped or
// failed alike) when the user gave a report path, or to the standard output
// without one. It gives the run's times and status, the bundle and
// destination, the outcome's counts, one entry per listed file, and the
// sections that repeat failures, collisions, renamed files and account
// folders that could not be zipped. Reads only its arguments; callable from
// any thread. The passphrase is never an input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/file_system.h"
#include "platform/standard_output.h"
#include "records/production_outcome.h"
#include "report/report_file.h"
#include "report/text_sink.h"

namespace vesk::report {

// How the run ended; `error` is the display text of a Failed run's error.
struct ProductionReportStatus {
  enum class Kind : std::uint8_t { Completed, Stopped, Failed };
  Kind kind = Kind::Completed;
  std::string error;
};

struct ProductionReportInput {
  ProductionOutcome outcome;  // empty after a failed run
  std::string bundle_url;
  std::string destination;
  std::string started_at;   // local time, "%Y-%m-%d %H:%M:%S"
  std::string finished_at;  // local time, "%Y-%m-%d %H:%M:%S"
  std::uint64_t elapsed_ms = 0;
  bool report_enabled = false;
  std::optional<std::filesystem::path> report_path;
  ProductionReportStatus status;
};

// Writes the report when `input.report_enabled`; otherwise does nothing
// and succeeds. With a report path: under a temporary name beside it,
// synced and renamed onto the path, which must hold nothing (a production
// keeps no record of earlier reports, so it replaces none), the folder
// synced, then "Report written to: {path}" on `out`. Without one: to `out`,
// holding its lock throughout. Errors: WriteReport "a file already exists
// at the report path: {path}" when anything is at the path; WriteReport
// with the OS error's text otherwise; the report path then keeps what it
// held before and no temporary file is left. `claim` may record the
// temporary (report_file.h); its `own` must be empty.
Result<void> write_production_report(platform::FileSystem& fs, platform::StandardOutput& out,
                                     const ProductionReportInput& input, const ReportClaim& claim = {});

// The report's text, written to `sink`. Returns the sink's first error,
// writing nothing after it.
platform::OsResult<void> write_production_report_text(TextSink& sink, const ProductionReportInput& input);

}  // namespace vesk::report
