/*
 * Turns each call of the engine's per-file progress callback into one `file-progress` event.
 * file_progress_emitter wraps a Shell in a ProgressFn, and each call of it builds a payload with
 * file_progress_json and emits it at once. The payload carries the raw name as file_id. Its
 * filename is the last component that progress_display_name reads from that name, splitting it as
 * a Windows path once strip_prefix has dropped any drive, UNC, device or verbatim prefix. Nothing
 * is kept between calls.
 */
#include "core/file_progress.h"

#include <optional>

#include "records/json_text.h"

namespace vesk::app {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A letter and a colon at the start, as in `C:`; nothing after them is checked, so `C:x` counts as
// having a drive too.
bool has_drive(std::string_view s) { return s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':'; }

// Drops the leading part up to (not including) the next separator.
void skip_part(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && !is_sep(s[i])) ++i;
  s.remove_prefix(i);
}

// Drops a Windows path prefix: `\\?\UNC\server\share`, `\\?\C:`,
// `\\?\name`, `\\.\device`, `\\server\share` or `C:`. Returns whether one
// was there.
bool strip_prefix(std::string_view& s) {
  // The verbatim prefix is tested before the device and plain UNC forms because all three start
  // with two backslashes. For `\\?\UNC\srv\share\x.dat`, dropping `\\?\`, `UNC\`, `srv`, one
  // separator and `share` leaves `\x.dat`.
  if (s.starts_with(R"(\\?\)")) {
    s.remove_prefix(4);
    if (s.starts_with(R"(UNC\)")) {
      s.remove_prefix(4);
      skip_part(s);
      if (!s.empty()) s.remove_prefix(1);
      skip_part(s);
    } else if (has_drive(s)) {
      s.remove_prefix(2);
    } else {
      skip_part(s);
    }
    return true;
  }
  if (s.starts_with(R"(\\.\)")) {
    s.remove_prefix(4);
    skip_part(s);
    return true;
  }
  if (s.starts_with(R"(\\)")) {
    s.remove_prefix(2);
    skip_part(s);
    if (!s.empty()) s.remove_prefix(1);
    skip_part(s);
    return true;
  }
  if (has_drive(s)) {
    s.remove_prefix(2);
    return true;
  }
  return false;
}

}  // namespace

// For `C:\`, the drive is stripped and the root is only a separator, so no component remains and
// the whole name is returned. For `./b`, the `.` is taken first and `b` then replaces it.
std::string progress_display_name(std::string_view name) {
  std::string_view rest = name;
  const bool prefixed = strip_prefix(rest);
  const bool rooted = !rest.empty() && is_sep(rest.front());
  std::optional<std::string_view> last;
  bool first = true;
  while (!rest.empty()) {
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && !is_sep(rest[n])) ++n;
    const std::string_view part = rest.substr(0, n);
    rest.remove_prefix(n);
    if (part.empty()) continue;
    // A leading "." of a plain relative path is a component of its own;
    // every other "." is not.
    if (part == "." && !(first && !prefixed && !rooted)) {
      first = false;
      continue;
    }
    first = false;
    last = part;
  }
  if (!last || *last == "." || *last == "..") return std::string(name);
  return std::string(*last);
}

std::string file_progress_json(std::string_view name, std::uint64_t bytes_done, std::uint64_t bytes_total,
                               bool is_complete, bool is_verifying) {
  std::string out = "{";
  append_json_key(out, "file_id");
  append_json_text(out, name);
  append_json_key(out, "filename");
  // file_id keeps the name as given; filename is its display form, so `C:\d\big.iso` gives
  // `big.iso`.
  append_json_text(out, progress_display_name(name));
  append_json_key(out, "bytes_done");
  append_json_u64(out, bytes_done);
  append_json_key(out, "bytes_total");
  append_json_u64(out, bytes_total);
  append_json_key(out, "is_complete");
  out += is_complete ? "true" : "false";
  append_json_key(out, "is_verifying");
  out += is_verifying ? "true" : "false";
  out += '}';
  return out;
}

ProgressFn file_progress_emitter(Shell& shell) {
  // The lambda holds only a reference to shell, so every payload is built and emitted on the
  // calling thread.
  return [&shell](std::string_view name, std::uint64_t done, std::uint64_t total, bool complete, bool verifying) {
    // A failed event is one lost progress update, never the engine's concern.
    try {
      shell.emit("file-progress", file_progress_json(name, done, total, complete, verifying));
    } catch (...) {
    }
  };
}

}  // namespace vesk::app
