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
// append_json_text, byte for byte, written a run of plain bytes at a time: a
// run's completion carries tens of thousands of paths, and the byte-by-byte
// writer costs more than the rest of the payload together.
inline void text(std::string& out, std::string_view v) {
  if (!is_valid_utf8(v)) {
    append_json_text(out, v);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto u = static_cast<unsigned char>(v[i]);
    if (u >= 0x20 && u != '"' && u != '\\') continue;
    out.append(v.data() + plain, i - plain);
    plain = i + 1;
    switch (u) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
  }
  out.append(v.data() + plain, v.size() - plain);
  out += '"';
}
inline void u64(std::string& out, std::uint64_t v) { append_json_u64(out, v); }
inline void boolean(std::string& out, bool v) { out += v ? "true" : "false"; }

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
