// The callbacks through which the engine reports progress to the
// application: status lines, per-file byte progress and the log of finished
// downloads. The application implements them; the engine only calls them.
// Each may be called from several engine threads at once and must accept
// that; none reports a failure back to the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace vesk {

// A status line of a run: (done, total, text), where done and total count
// what the line is about (files, downloads).
using StatusFn = std::function<void(std::uint64_t done, std::uint64_t total, std::string_view text)>;

// Byte progress of one file: (name, bytes done, bytes total, is complete,
// is verifying). A total of 0 means the size is not known yet.
using ProgressFn = std::function<void(std::string_view name, std::uint64_t bytes_done, std::uint64_t bytes_total,
                                      bool is_complete, bool is_verifying)>;

// Told of each finished download: (name taken from the URL, downloads
// finished so far including this one, number of downloads).
using DownloadLogFn = std::function<void(std::string_view name, std::uint64_t done, std::uint64_t total)>;

}  // namespace vesk
