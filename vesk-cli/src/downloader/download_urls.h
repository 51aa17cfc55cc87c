// The URL download driver: download_urls fetches a list of DownloadItems
// into one folder on a pool of worker threads of its own, sized by the
// run's thread speed, and returns one result per item in item order. Items
// start in list order, at most one per worker at a time; a worker takes the
// next item as soon as it is free. Per-item failures are results, never
// errors of the call. Thread safe: calls share nothing but what the caller
// passes, which must accept concurrent calls.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/callbacks.h"
#include "base/copy_control.h"
#include "base/result.h"
#include "console/console_bars.h"
#include "downloader/download_item.h"
#include "downloader/download_one.h"
#include "records/records.h"

namespace vesk::downloader {

// The stack of each download worker thread.
inline constexpr std::size_t kDownloadStackBytes = std::size_t{8} << 20;

// Whether `text` is a URL source: it begins with "http://" or "https://",
// byte for byte (lower case only, no blanks trimmed).
bool is_url(std::string_view text);

// Downloads every item into `folder` with download_one and returns their
// results in item order. `log` is called after each finished download with
// the name its URL gives, the count of downloads finished so far in this
// call and the item count; `progress`, `bars`, `control` and `hooks` go to
// download_one, and `hooks.on_finished` is told of each finished download
// before `log`. The call keeps `control` until it returns, and holds
// while the run is paused, also after the last download. Errors, checked in
// this order: Download "no URLs provided" for an empty list; Download
// with check_hash_algorithm's text when an item's algorithm is unavailable;
// DirectoryNotFound "destination does not exist: {folder}" when the folder's
// metadata cannot be read (nothing is requested then); Aborted when the run
// is stopped (or was stopped and then paused or resumed again, leaving items
// undone): the results are dropped, files completed stay on disk, the one in
// progress is deleted; Download with the reason when no worker thread can
// be started or a worker fails unexpectedly.
Result<std::vector<DownloadResult>> download_urls(const DownloadServices& services,
                                                  const std::vector<DownloadItem>& items,
                                                  const std::filesystem::path& folder, ThreadSpeed speed,
                                                  console::ConsoleBars& bars, std::shared_ptr<CopyControl> control,
                                                  const ProgressFn& progress, const DownloadLogFn& log,
                                                  const DownloadHooks& hooks = {});

}  // namespace vesk::downloader
