// Golden files for the report tests and the fixture both report tests
// share: one job over two sessions. For tests only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "records/session_summary.h"

namespace vesk::report::testing {

// Compares `actual` byte for byte with testdata/{name}. With the environment
// variable VESK_UPDATE_GOLDEN=1 it writes `actual` there instead.
void expect_golden(std::string_view name, const std::string& actual);

// The job of the fixture: two sources (a folder with Apple CSVs and a URL).
std::vector<std::string> fixture_sources();
inline constexpr std::string_view kFixtureDestination = "/mnt/dest";

// The results of the first session (which crashed), in source-path order,
// and of the second one, in the order they finished.
std::vector<FileCopyResult> first_session_results();
std::vector<FileCopyResult> second_session_results();

// The first session without an end; the second as it begins.
SessionSummary crashed_session();
SessionSummary running_session();

// A digest made of one repeated hex digit.
std::string digest(char c);

}  // namespace vesk::report::testing
