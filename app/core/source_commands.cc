#include "core/source_commands.h"

#include "core/unicode_space.h"
#include "base/utf8.h"
#include "icloudcopy/account_csv_search.h"

namespace vesk::app {

std::vector<std::string> clipboard_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_space(line);
    if (!line.empty()) lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::vector<std::string> existing_clipboard_paths(platform::FileSystem& fs, std::string_view text) {
  std::vector<std::string> paths;
  for (std::string& line : clipboard_lines(text)) {
    if (fs.stat(std::filesystem::path(line), platform::LinkMode::Follow).has_value()) paths.push_back(std::move(line));
  }
  return paths;
}

std::optional<std::string> find_icloud_csv(platform::FileSystem& fs, const std::vector<std::string>& sources) {
  for (const std::string& source : sources) {
    if (auto found = icloudcopy::find_account_csv(fs, std::filesystem::path(source))) {
      return lossy_utf8(found->native());
    }
  }
  return std::nullopt;
}

}  // namespace vesk::app
