/*
 * Turns clipboard text into file paths. clipboard_paths splits the data into lines and skips blank
 * lines, lines starting with '#', and the first line in the GNOME format. It hands each other line
 * to file_uri_path, which gives a decoded local path, nothing for a URI that is not a local file,
 * or a reason that goes into refused.
 */
#include "shell_gtk/clipboard_text.h"

#include "base/hex_digit.h"
#include "base/utf8.h"

namespace vesk::app::shell {

Result<std::optional<std::string>, std::string> file_uri_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file:";
  // A text shorter than the scheme, or one whose scheme differs when compared without case, is not
  // a file URI and is skipped silently rather than refused.
  if (uri.size() < kScheme.size()) return std::optional<std::string>();
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = uri[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kScheme[i]) return std::optional<std::string>();
  }
  std::string_view rest = uri.substr(kScheme.size());
  if (!rest.starts_with("//")) return unexpected(std::string("it names no absolute path"));
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return unexpected(std::string("it names no absolute path"));
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::optional<std::string>();
  rest = rest.substr(slash);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char byte = rest[i];
    if (byte == '%') {
      if (i + 2 >= rest.size()) return unexpected(std::string("it holds a broken percent escape"));
      const int hi = hex_digit_value(rest[i + 1]), lo = hex_digit_value(rest[i + 2]);
      if (hi < 0 || lo < 0) return unexpected(std::string("it holds a broken percent escape"));
      // For example, %20 gives hi 2 and lo 0, so byte 32, a space, and i then skips both digits.
      byte = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // The system would cut the path at a NUL.
    if (byte == '\0') return unexpected(std::string("its path holds a NUL character"));
    path.push_back(byte);
  }
  return std::optional<std::string>(std::move(path));
}

ClipboardFiles clipboard_paths(std::string_view data, ClipboardFormat format) {
  // Some owners count the string's terminator in the data.
  while (data.ends_with('\0')) data.remove_suffix(1);
  // Some owners start the text with a byte-order mark and end lines with a
  // carriage return alone; a name's own line breaks are always escaped.
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  ClipboardFiles files;
  bool first_line = true;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view line = data.substr(start, end - start);
    start = end + 1;
    // A CR LF pair counts as a single line break.
    if (end < data.size() && data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
    const bool action_line = format == ClipboardFormat::kGnomeCopiedFiles && first_line;
    first_line = false;
    if (action_line || line.empty() || line.front() == '#') continue;
    auto path = file_uri_path(line);
    if (!path.has_value()) {
      files.refused.push_back("the clipboard entry \"" + lossy_utf8(line) + "\" cannot be read as a file: " +
                              path.error());
      continue;
    }
    // An empty optional (another scheme or another host) adds nothing.
    if (*path) files.paths.push_back(std::move(**path));
  }
  return files;
}

}  // namespace vesk::app::shell
