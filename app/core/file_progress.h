// Per-file progress for the pages: every call of the engine's per-file
// progress callback becomes one `file-progress` event at once, unbatched,
// emitted on the calling thread (the copier's workers, download workers, the
// production pipeline's threads). The throttling of running counts (files
// of 100 MiB and more, at most once a second) is the engine's: it calls
// these callbacks only as often as the pages should hear of it. Thread safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/callbacks.h"
#include "core/shell.h"

namespace vesk::app {

// The final component of `name` read as a Windows path: split at every
// backslash and slash, empty parts and single dots after the first part
// skipped, a drive, UNC share, device or verbatim prefix and the root not
// components. The last component when it is an ordinary name, else the
// whole name (no component, "..", or a leading "."). A URL gives the last
// segment of its path, query kept. Pure.
std::string progress_display_name(std::string_view name);

// The `FileProgress` payload, compact JSON with the keys file_id, filename,
// bytes_done, bytes_total, is_complete, is_verifying in this order. Texts
// that are not valid UTF-8 are written with U+FFFD. Pure.
std::string file_progress_json(std::string_view name, std::uint64_t bytes_done, std::uint64_t bytes_total,
                               bool is_complete, bool is_verifying);

// The per-file progress callback of a run (copier, downloads, production):
// emits `file-progress` through `shell` for each call. `shell` must outlive
// every copy of the callback. Never throws towards the engine.
ProgressFn file_progress_emitter(Shell& shell);

}  // namespace vesk::app
