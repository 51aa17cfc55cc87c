#include "shell_gtk/clipboard_text.h"

#include <vector>

#include "base/hex_digit.h"

namespace vesk::app::shell {

std::optional<std::string> file_uri_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = uri[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = uri.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  rest = rest.substr(slash);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      if (i + 2 >= rest.size()) return std::nullopt;
      const int hi = hex_digit_value(rest[i + 1]), lo = hex_digit_value(rest[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      const char byte = static_cast<char>(hi * 16 + lo);
      // A NUL cannot be part of a path.
      if (byte == '\0') return std::nullopt;
      path.push_back(byte);
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  return path;
}

std::string clipboard_paths(std::string_view data, ClipboardFormat format) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  std::string out;
  bool first_line = true;
  for (std::string_view line : lines) {
    const bool action_line = format == ClipboardFormat::kGnomeCopiedFiles && first_line;
    first_line = false;
    if (action_line || line.empty() || line.front() == '#') continue;
    if (std::optional<std::string> path = file_uri_path(line)) {
      if (!out.empty()) out += '\n';
      out += *path;
    }
  }
  return out;
}

}  // namespace vesk::app::shell
