// SessionSummary: one session (one run) of a copy or move job, as replay
// reads it from the journal and as the reports list it. Plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/records.h"

namespace vesk {

struct SessionSummary {
  std::string started_at;               // local time, "%Y-%m-%d %H:%M:%S"
  std::optional<std::string> ended_at;  // none while the session has no end record
  std::optional<std::string> error;     // reason of an interrupted or failed session
  std::uint64_t elapsed_ms = 0;         // 0 while the session has no end record
  JobStatus status = JobStatus::Unfinished;

  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

}  // namespace vesk
