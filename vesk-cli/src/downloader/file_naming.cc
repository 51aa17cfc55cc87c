#include "downloader/file_naming.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/hex_digit.h"
#include "base/utf8.h"

namespace vesk::downloader {
namespace {

constexpr std::string_view kFallbackName = "download";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// The UTF-8 forms of the characters with the Unicode White_Space property
// beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_unicode_space(std::string_view s) {
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (is_ascii_space(s.front())) {
      s.remove_prefix(1);
      changed = true;
      continue;
    }
    for (const auto space : kWideSpaces) {
      if (s.starts_with(space)) {
        s.remove_prefix(space.size());
        changed = true;
        break;
      }
    }
  }
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (is_ascii_space(s.back())) {
      s.remove_suffix(1);
      changed = true;
      continue;
    }
    for (const auto space : kWideSpaces) {
      if (s.ends_with(space)) {
        s.remove_suffix(space.size());
        changed = true;
        break;
      }
    }
  }
  return s;
}

void append_latin1(std::string& out, unsigned char byte) {
  if (byte < 0x80) {
    out += static_cast<char>(byte);
  } else {
    out += static_cast<char>(0xC0 | (byte >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3F));
  }
}

// Each byte, decoded from a "%" escape or raw, becomes one Latin-1
// character: the header's charset is never interpreted.
std::string percent_decode_latin1(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit_value(s[i + 1]);
      const int lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        append_latin1(out, static_cast<unsigned char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      if (s[i + 1] == '+' && lo >= 0) {
        append_latin1(out, static_cast<unsigned char>(lo));
        i += 2;
        continue;
      }
    }
    append_latin1(out, static_cast<unsigned char>(s[i]));
  }
  return out;
}

// The header text after the first occurrence of `key` (searched in the
// lower-cased copy), or nothing.
std::optional<std::string_view> after_parameter(std::string_view header, std::string_view lowered,
                                                std::string_view key) {
  const auto at = lowered.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  return header.substr(at + key.size());
}

std::string_view cut_at(std::string_view s, char c) {
  const auto at = s.find(c);
  return at == std::string_view::npos ? s : s.substr(0, at);
}

}  // namespace

std::string file_name_from_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const auto slash = url.rfind('/');
  std::string_view segment = slash == std::string_view::npos ? url : url.substr(slash + 1);
  segment = cut_at(segment, '?');
  segment = cut_at(segment, '#');
  // "." and ".." would name the folder itself or its parent.
  if (segment.empty() || segment == "." || segment == "..") return std::string(kFallbackName);
  return replace_control_characters(segment);
}

std::string sanitize_file_name(std::string_view name) {
  // A NUL would end the name early at the system call, silently naming
  // another file than the one reported; the other controls would travel
  // into the reports and the terminal.
  std::string out = replace_control_characters(name);
  for (char& c : out) {
    if (c == '/' || c == '\\') c = '_';
  }
  const auto first = out.find_first_not_of('.');
  if (first == std::string::npos) return std::string(kFallbackName);
  const auto last = out.find_last_not_of('.');
  return out.substr(first, last - first + 1);
}

std::optional<std::string> file_name_from_content_disposition(std::string_view header) {
  const std::string lowered = ascii_lowered(header);

  if (auto rest = after_parameter(header, lowered, "filename*=")) {
    if (const auto quotes = rest->find("''"); quotes != std::string_view::npos) rest = rest->substr(quotes + 2);
    const std::string_view value = trim_unicode_space(cut_at(*rest, ';'));
    if (!value.empty()) return sanitize_file_name(percent_decode_latin1(value));
  }

  if (const auto rest = after_parameter(header, lowered, "filename=")) {
    std::string_view value = trim_unicode_space(cut_at(*rest, ';'));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (!value.empty()) return sanitize_file_name(value);
  }
  return std::nullopt;
}

bool hash_matches_expected(std::string_view digest, std::string_view expected) {
  // Lower-casing the whole of Unicode maps no character outside ASCII onto a
  // hexadecimal digit, so ASCII lower-casing decides the same equality.
  return ascii_lowered(digest) == ascii_lowered(expected);
}

}  // namespace vesk::downloader
