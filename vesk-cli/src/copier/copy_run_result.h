// What one session of a copy or move job returns to its caller: every
// file's result, the folders whose times could not be restored, the Apple
// CSV entries that no copied file matched, the files the run never handled
// and how the run ended. The final copy report and the session's end record
// are made from it. Plain values; thread safe as values are.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "records/records.h"
#include "report/copy_report.h"

namespace vesk::copier {

// How a copy run ended.
struct CopyOutcome {
  enum class Kind : std::uint8_t { Completed, Interrupted, Stopped };
  Kind kind = Kind::Completed;
  // Interrupted only: why the run could not go on.
  std::string text;

  static CopyOutcome completed() { return CopyOutcome{}; }
  static CopyOutcome interrupted(std::string why) { return CopyOutcome{Kind::Interrupted, std::move(why)}; }
  static CopyOutcome stopped() { return CopyOutcome{Kind::Stopped, {}}; }

  friend bool operator==(const CopyOutcome&, const CopyOutcome&) = default;
};

struct CopyRunResult {
  // The URL sources' results first, then the local files' in plan order.
  std::vector<FileCopyResult> results;
  // Folders whose times could not be restored; empty unless Completed.
  std::vector<report::DirMetadataWarning> dir_errors;
  // Apple CSV entries that no copied file of their source matched; empty
  // unless Completed.
  std::vector<report::AppleMissingEntry> apple_missing;
  // Every planned source file that the run never handled, in plan order.
  std::vector<std::filesystem::path> not_attempted;
  CopyOutcome outcome;
};

}  // namespace vesk::copier
