// The URL sources of a copy run, which the driver hands over before it
// plans any local file: what an earlier session fetched is reused, the
// conflict mode is applied to destinations that exist, the rest is
// downloaded into the destination folder, and every download becomes a
// FileCopyResult. For now only a job without URL sources is served; a job
// with any is refused. Runs on the driver's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.h"
#include "console/console_bars.h"
#include "copier/copy_job_input.h"
#include "records/records.h"

namespace vesk::copier {

struct UrlSourcesOutcome {
  // Reused and skipped results in source order, then the downloaded ones.
  std::vector<FileCopyResult> results;
  // Set when the run was stopped during the downloads: every URL that was
  // to be downloaded, then every local source's path. The run then ends
  // stopped without touching a local file.
  std::optional<std::vector<std::filesystem::path>> stopped_not_attempted;
};

// Handles the URL sources of `input`. A job without any records an empty
// list of preexisting URL destinations (when the journal has none yet) and
// returns no results. Errors: Download "URL sources in a copy job are not
// supported yet" when `input` has a URL source (nothing is fetched or
// recorded then).
Result<UrlSourcesOutcome> run_url_sources(const CopyServices& services, const CopyJobInput& input,
                                          console::ConsoleBars& bars);

}  // namespace vesk::copier
