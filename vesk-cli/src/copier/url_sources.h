// The URL sources of a copy run, which the driver hands over before it
// plans any local file: what an earlier session fetched is reused, the
// conflict mode is applied to destinations that exist, the rest is
// downloaded into the destination folder, and every download becomes a
// FileCopyResult. Runs on the driver's thread; the downloads run on the
// downloader's own pool, which has ended when run_url_sources returns.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "console/console_bars.h"
#include "copier/copy_job_input.h"
#include "copier/result_commit.h"
#include "records/records.h"

namespace vesk::copier {

struct UrlSourcesOutcome {
  // Reused and skipped results in source order, then the downloaded ones.
  std::vector<FileCopyResult> results;
  // One status line per URL skipped or downloaded in this session (none for
  // one reused from an earlier session): the URLs skipped before any
  // download first, in source order, then the downloads in the order they
  // ended; outcome_status_line of its result under the file name its URL
  // gives. Not sent here: the driver numbers them with the run's other files once
  // it knows how many there are.
  std::vector<std::string> status_lines;
  // Set when the run was stopped during the downloads: every URL whose
  // download had not ended, then every local source's path. The run then ends
  // stopped without touching a local file.
  std::optional<std::vector<std::filesystem::path>> stopped_not_attempted;
};

// Handles the URL sources of `input` into `input.destination`. With a
// journal, first removes the temporaries that this job's earlier sessions
// recorded (job::remove_temporaries), and, when the journal
// has no preexisting URL destinations yet, records those that exist under
// the names the URLs give (an empty list for a job without URLs). A URL
// that an earlier session completed is reused as it was and not fetched
// again; one that an earlier session began writing or wrote and failed (its
// Started record, its failed result's file, or its URL's own name after a
// crash, see resume_destination) is fetched again into that same file
// without a conflict check, with a Started record (synced) for it first
// when the journal has none. Otherwise the
// conflict mode applies to the name a download is actually saved under:
// Skip gives a skipped result ("destination exists (skip mode)", not
// journaled), KeepBoth saves to the first free "{stem} (n){ext}", Overwrite
// and KeepNewer replace the file; Abort fails the run before any download
// when the URL's own name exists, and fails only that download (with the
// abort text as its error) when a server-given name exists. Two downloads
// of one run never write the same path. Each download is written to a
// temporary ("{name}.partial-{job id}", recorded in the journal before it
// is created) and renamed into place only when whole; a Started record
// (synced) precedes the rename, and every download, failed or not, goes to
// `committer` as soon as it ends, which journals it once it is durable; the
// results returned are those it delivered. Errors: CopyFile "Abort: destination file
// already exists: {path}"; Download when `services.http` is null and there
// is something to fetch; any other error of download_urls unchanged, except
// a stop, which becomes `stopped_not_attempted` (the downloads that ended
// before the stop are results, the others not attempted).
// Every download is written from `destination`, the run's destination
// folder held open (DownloadHooks::held_folder).
Result<UrlSourcesOutcome> run_url_sources(const CopyServices& services, const CopyJobInput& input,
                                          console::ConsoleBars& bars, ResultCommitter& committer,
                                          platform::Folder& destination);

}  // namespace vesk::copier
