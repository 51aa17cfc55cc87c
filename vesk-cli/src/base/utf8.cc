/*
 * Byte-level UTF-8 work: sequence_length decodes one sequence under the strict ranges of
 * well-formed UTF-8 and reports how many bytes form an ill-formed maximal subpart. is_valid_utf8
 * and lossy_utf8 both walk the string with it, one rejecting and the other substituting U+FFFD.
 * replace_control_characters matches its few control and direction sequences by their exact bytes
 * instead of decoding.
 */
#include "base/utf8.h"

#include <cstdint>

namespace vesk {
namespace {

// Length of the well-formed sequence at s[i], or 0 when ill-formed; in that
// case *bad is the length of the maximal subpart to replace (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* bad) {
  // The bytes are read as unsigned, so the range checks below are comparisons of byte values.
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  *bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The second byte is narrowed after 0xE0 to reject overlong forms, and after 0xED to reject
    // encoded surrogates.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // The second byte is narrowed after 0xF0 to reject overlong forms, and after 0xF4 to stop at
    // U+10FFFF. Lead bytes from 0xF5 up fall through to the rejection below.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A truncated sequence is one maximal subpart: for "\xE2\x82" at the end, k reaches 2 with no
    // byte left, so bad is 2 and one U+FFFD replaces both bytes.
    if (i + k >= s.size()) { *bad = k; return 0; }
    const std::uint8_t t = b(i + k);
    // Only the first continuation byte has a narrowed range, and the rest may be any value from
    // 0x80 to 0xBF.
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The lead and the k-1 continuation bytes already accepted form the bad subpart. The offending
    // byte is not part of it and starts the next step.
    if (t < l || t > h) { *bad = k; return 0; }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, bad;
  while (i < s.size()) {
    // ASCII runs are the common case in paths and JSON.
    if (static_cast<std::uint8_t>(s[i]) < 0x80) { ++i; continue; }
    const std::size_t n = sequence_length(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, bad;
  while (i < s.size()) {
    const std::size_t n = sequence_length(s, i, &bad);
    if (n == 0) {
      // These three bytes are U+FFFD in UTF-8.
      out += "\xEF\xBF\xBD";
      // Skipping only the bad subpart means a byte that broke a sequence, such as the 'A' in
      // "\xF0\x9F\x98A", is read again as a start of its own.
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string replace_control_characters(std::string_view name) {
  // Reads past the end as 0, which matches none of the multi-byte patterns, so a name ending
  // mid-sequence is left as it is.
  const auto b = [&](std::size_t k) { return k < name.size() ? static_cast<std::uint8_t>(name[k]) : 0; };
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::uint8_t c = b(i);
    std::size_t control = 0;  // the length of the control character at i, if any
    if (c < 0x20 || c == 0x7F) {
      control = 1;
    } else if (c == 0xC2 && b(i + 1) >= 0x80 && b(i + 1) <= 0x9F) {
      control = 2;
    } else if (c == 0xE2 && b(i + 1) == 0x80 && (b(i + 2) == 0x8E || b(i + 2) == 0x8F ||
                                                  (b(i + 2) >= 0xAA && b(i + 2) <= 0xAE))) {
      control = 3;
    } else if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) >= 0xA6 && b(i + 2) <= 0xA9) {
      control = 3;
    }
    if (control > 0) {
      out += '_';
      i += control;
    } else {
      // Everything else is copied one byte at a time, so multi-byte characters and ill-formed
      // bytes pass through unchanged.
      out += name[i];
      ++i;
    }
  }
  return out;
}

}  // namespace vesk
