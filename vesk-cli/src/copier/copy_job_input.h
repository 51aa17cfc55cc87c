// The inputs of one session of a copy or move job as the copier takes them,
// and the OS services it runs over. The caller owns both; the copier reads
// them on its own threads for the length of one call, so the callbacks must
// accept calls from several threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "base/callbacks.h"
#include "base/copy_control.h"
#include "base/hash_algorithm.h"
#include "console/console_bars.h"
#include "icloudcopy/apple_csv.h"
#include "job/job_store.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/http_client.h"
#include "platform/terminal.h"
#include "records/copier_source.h"
#include "records/records.h"

namespace vesk::copier {

struct CopyJobInput {
  // The job's sources in the job's order.
  std::vector<CopierSource> sources;
  std::filesystem::path destination;
  HashAlgorithm algorithm = HashAlgorithm::Sha256;
  HashMode hash_mode = HashMode::Full;
  ConflictMode conflict_mode = ConflictMode::Skip;
  ThreadSpeed thread_speed = ThreadSpeed::Full;
  // One entry per source, at its position: the source's Apple hash list, or
  // null when it has no Apple CSV. Shorter than `sources` means none for
  // the rest.
  std::vector<std::shared_ptr<const icloudcopy::AppleHashMap>> apple_maps;
  // Pause, stop and the work counters of the run; never null.
  std::shared_ptr<CopyControl> control;
  StatusFn on_status;
  ProgressFn on_file_progress;
  bool move_files = false;
  // The job's open journal, or null for a run that keeps none.
  job::JobJournal* journal = nullptr;
};

struct CopyServices {
  platform::FileSystem& fs;
  // Where the console bars and per-file lines go.
  platform::Terminal& terminal;
  // Off: never draw bars (the desktop application).
  console::BarsDrawing bars = console::BarsDrawing::Auto;
  // Fetches the job's URL sources; may be null for a run without any.
  platform::HttpClient* http = nullptr;
  // Times the run: session times, progress throttles, the retry wait.
  Clock& clock = system_clock();
};

}  // namespace vesk::copier
