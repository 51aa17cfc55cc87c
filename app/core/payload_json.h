// Small writers of compact JSON for the event payloads, on top of the
// engine's string escaping: optional values written as null, never left
// out. Texts that are not valid UTF-8 (paths, mostly) are written in their
// lossy form. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "records/json_text.h"

namespace vesk::app::json {

inline void key(std::string& out, std::string_view k) { append_json_key(out, k); }
inline void text(std::string& out, std::string_view v) { append_json_text(out, v); }
inline void u64(std::string& out, std::uint64_t v) { append_json_u64(out, v); }
inline void boolean(std::string& out, bool v) { out += v ? "true" : "false"; }

// `"k":v`, for the payloads' runs of counts.
inline void count(std::string& out, std::string_view k, std::uint64_t v) {
  key(out, k);
  u64(out, v);
}

inline void opt_text(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    text(out, *v);
  } else {
    out += "null";
  }
}

inline void opt_bool(std::string& out, const std::optional<bool>& v) {
  if (v) {
    boolean(out, *v);
  } else {
    out += "null";
  }
}

}  // namespace vesk::app::json
