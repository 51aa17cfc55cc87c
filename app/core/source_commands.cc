#include "core/source_commands.h"

#include "base/utf8.h"
#include "icloudcopy/account_csv_search.h"

namespace vesk::app {

Result<std::vector<std::string>, std::string> existing_clipboard_paths(platform::FileSystem& fs,
                                                                        const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    std::string_view reason;
    if (!is_valid_utf8(entry)) {
      reason = "its name is not valid UTF-8, so it cannot be passed on exactly";
    } else if (entry.find('\0') != std::string::npos) {
      reason = "its name holds a NUL character";
    } else {
      continue;
    }
    return unexpected("the clipboard entry \"" + lossy_utf8(entry) + "\" cannot be added: " + std::string(reason));
  }
  std::vector<std::string> paths;
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    if (fs.stat(std::filesystem::path(entry), platform::LinkMode::Follow).has_value()) paths.push_back(entry);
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
