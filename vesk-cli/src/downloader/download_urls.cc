/*
 * Downloads a list of items at once into one folder. download_urls first checks the list, each
 * item's hash algorithm and the destination, then starts a thread pool whose tasks all run
 * download_worker over one shared DownloadRun. Workers claim item indexes from an atomic counter,
 * fetch each item with download_one and leave its result in the ResultSlot of that index. Once the
 * pool has finished, collect_download_results gathers the slots in item order. A slot left empty
 * means a worker returned early on a stop, so the call reports Aborted instead.
 */
#include "downloader/download_urls.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "base/path.h"
#include "hasher/hash_state.h"
#include "pool/thread_pool.h"
#include "downloader/file_naming.h"

namespace vesk::downloader {
namespace {

// Only the worker that claimed the index writes a slot, and the caller reads it after the batch
// has finished; the mutex guards that handoff between threads.
struct ResultSlot {
  std::mutex mu;
  std::optional<DownloadResult> result;
};

// What the workers of one call share.
struct DownloadRun {
  const DownloadServices& services;
  const std::vector<DownloadItem>& items;
  const std::filesystem::path& folder;
  console::ConsoleBars& bars;
  CopyControl& control;
  const ProgressFn& progress;
  const DownloadLogFn& log;
  const DownloadHooks& hooks;
  std::vector<ResultSlot> slots;
  // next_index hands each index out exactly once; done counts finished downloads in the order they
  // finish and feeds the log.
  std::atomic<std::size_t> next_index{0};
  std::atomic<std::uint64_t> done{0};
};

void download_worker(DownloadRun& run) {
  const std::size_t count = run.items.size();
  for (;;) {
    // fetch_add gives every worker a distinct index, so items start in list order and none is
    // fetched twice; an index at or past count ends the worker.
    const std::size_t index = run.next_index.fetch_add(1);
    if (index >= count) return;
    // Passed right before the download starts (see the copy workers).
    if (run.control.wait_while_paused()) return;
    const DownloadItem& item = run.items[index];
    DownloadResult result =
        download_one(run.services, item, run.folder, run.bars, run.control, run.progress, run.hooks);
    if (run.hooks.on_finished) run.hooks.on_finished(index, result);
    // With 12 items the log sees each done value from 1 to 12 exactly once, even when item 0
    // finishes last.
    const std::uint64_t done = run.done.fetch_add(1) + 1;
    if (run.log) run.log(file_name_from_url(item.url), done, count);
    std::lock_guard lock(run.slots[index].mu);
    run.slots[index].result = std::move(result);
  }
}

// The slots' results in item order, or nothing when a slot is empty.
std::optional<std::vector<DownloadResult>> collect_download_results(std::vector<ResultSlot>& slots) {
  std::vector<DownloadResult> results;
  results.reserve(slots.size());
  for (auto& slot : slots) {
    std::lock_guard lock(slot.mu);
    if (!slot.result) return std::nullopt;
    results.push_back(std::move(*slot.result));
  }
  return results;
}

}  // namespace

bool is_url(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

Result<std::vector<DownloadResult>> download_urls(const DownloadServices& services,
                                                  const std::vector<DownloadItem>& items,
                                                  const std::filesystem::path& folder, ThreadSpeed speed,
                                                  console::ConsoleBars& bars, std::shared_ptr<CopyControl> control,
                                                  const ProgressFn& progress, const DownloadLogFn& log,
                                                  const DownloadHooks& hooks) {
  if (items.empty()) return EngineError::download("no URLs provided");
  for (const DownloadItem& item : items) {
    if (!item.hash_algorithm) continue;
    if (auto usable = check_hash_algorithm(*item.hash_algorithm); !usable) return EngineError::download(usable.error());
  }
  if (!services.fs.stat(folder, platform::LinkMode::Follow)) {
    return EngineError::directory_not_found("destination does not exist: " + path_display(folder));
  }

  // The slots are built in place at the item count; a std::mutex cannot be moved. The other
  // members are references, valid only because the batch below is waited on before return.
  DownloadRun run{services, items, folder, bars, *control, progress, log, hooks,
                  std::vector<ResultSlot>(items.size()), {}, {}};

  const std::size_t workers = worker_count(speed, items.size());
  auto pool = ThreadPool::create(workers, kDownloadStackBytes);
  // If a pool of the sized worker count cannot start, a single thread is tried before giving up.
  if (!pool) pool = ThreadPool::create(1, kDownloadStackBytes);
  if (!pool) return EngineError::download("cannot start a download thread: " + pool.error().text());

  {
    TaskBatch batch(**pool);
    // One task per pool thread; capturing run by reference is only valid because batch.wait blocks
    // inside this scope.
    for (std::size_t i = 0; i < (*pool)->size(); ++i) batch.submit([&run] { download_worker(run); });
    if (auto waited = batch.wait(); !waited) return EngineError::download(waited.error());
  }

  // This is checked after every worker has ended, so a pause set during the last download still
  // holds the call until resume or stop.
  if (control->wait_while_paused()) return EngineError::aborted();
  // A stop that a later pause or resume overwrote still ended the workers
  // early: the items they left are not downloaded, so the run counts as
  // stopped rather than as finished.
  auto results = collect_download_results(run.slots);
  if (!results) return EngineError::aborted();
  return std::move(*results);
}

}  // namespace vesk::downloader
