// Fetching one URL: download_one GETs a DownloadItem into a destination
// folder, naming the file from the response, streaming the body to it,
// checking the received size against the announced length, optionally
// hashing the written file past the OS cache and comparing the digest with
// the expected one. It never fails: every failure, a stop included, is a
// DownloadResult with its error set. Calls for different items may run at
// once on different threads; they share only the HTTP client, the file
// system, the console bars, the run's control and the callbacks, all of
// which accept concurrent calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/callbacks.h"
#include "base/copy_control.h"
#include "base/result.h"
#include "console/console_bars.h"
#include "downloader/download_item.h"
#include "fsops/partial_file.h"
#include "platform/file_system.h"
#include "platform/clock.h"
#include "platform/http_client.h"

namespace vesk::downloader {

// Body reads go through one buffer of this size per download.
inline constexpr std::size_t kReadBufferBytes = 262'144;
// Writes to the file are gathered in a buffer of this size.
inline constexpr std::size_t kWriteBufferBytes = 8'192;
// Least time between two progress calls of one download while it receives
// or verifies.
inline constexpr std::uint64_t kProgressIntervalMs = 1'000;

// The OS services a download uses. All must outlive every call.
struct DownloadServices {
  platform::FileSystem& fs;
  platform::HttpClient& http;
  // Times the downloads and their progress calls.
  Clock& clock = system_clock();
};

// Decides where a download is written, once the response has named it:
// given the destination folder joined with the chosen name, answers the
// path to write (that one or another), or a text that fails the download
// with that text as its error before any file is created. Called on the
// download's thread, once per response. An empty hook writes to the named
// path, replacing any file there.
using ChooseDestFn =
    std::function<Result<std::filesystem::path, std::string>(const std::filesystem::path& named)>;

// Called with the item and the final path of a download whose body arrived
// whole (and was hashed), right before its temporary is renamed to that
// path: the last moment at which the caller can note that the path is
// about to hold the item's file. Answers why the file must not be
// published, or nothing: a reason fails the download with it and leaves the
// temporary to be removed. Called on the download's thread.
using PublishFn = std::function<std::optional<std::string>(const DownloadItem& item,
                                                           const std::filesystem::path& final_path)>;

// Called by download_urls on the worker thread as soon as the item at
// `index` has finished, successfully or not, before the next item starts on
// that thread (never for an item a stop left unstarted).
using FinishedFn = std::function<void(std::size_t index, const DownloadResult& result)>;

// What a caller may add to the downloads of a call; every member may be
// left empty.
struct DownloadHooks {
  ChooseDestFn choose_dest = {};
  // The tag of the temporary name, "{final name}.partial-{tag}" (see
  // fsops/partial_file.h); empty: eight random hexadecimal digits. A tagged
  // temporary left by an earlier call is replaced.
  std::string partial_tag = {};
  // Where the temporary's path is recorded before it is created; a failure
  // to record fails the download as one to create the file. Null: nowhere.
  fsops::TemporaryLog* temporaries = nullptr;
  PublishFn before_publish = {};
  FinishedFn on_finished = {};  // used by download_urls only
  // The download's folder held open by the caller for its whole run;
  // null: each download holds it itself. Either way the temporary, the
  // check's read, the rename into place and the removal of a failed
  // download go from the held folder down, never through a link put on
  // the way since and never into a mount (a path that does not lie below
  // the folder fails the download).
  platform::Folder* held_folder = nullptr;
};

// Fetches `item` into `folder` (which the caller has checked exists) and
// returns its result. The body is written to a temporary beside the chosen
// path, created only once a response with a status below 400 arrives, and
// renamed to the chosen path (replacing a file there) only when the whole
// body arrived, the size check passed, the digest was taken and the data is
// on stable storage; the folder is synced after the rename, so that a
// result without an error names a durable file. Every failure before the
// rename deletes the temporary and leaves the chosen path as it was; a
// failed sync gives "Sync error: {}" (after the rename, with the file in
// place). A
// digest that differs from the expected one is no failure of the transfer:
// that file is published too, with the mismatch as its error. A failed
// rename gives "Rename error: {}". `item.resume_dest`, when set, is the
// chosen path (also the result's `dest_path` when the request fails) and
// `hooks.choose_dest` is not asked. Progress goes to `progress`
// with the item's URL as the name: at the start, at most once a second
// while receiving and while verifying, when verification starts and when
// the download completes (a failed download gets no completing call). Each
// download shows its own bar in `bars`, removed when it ends. `control` is
// asked before each body write and after each verified chunk: a pause holds
// the download there, a stop ends it with the error "Aborted".
DownloadResult download_one(const DownloadServices& services, const DownloadItem& item,
                            const std::filesystem::path& folder, console::ConsoleBars& bars, CopyControl& control,
                            const ProgressFn& progress, const DownloadHooks& hooks = {});

}  // namespace vesk::downloader
