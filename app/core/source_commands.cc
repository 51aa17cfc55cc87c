/*
 * Filters the clipboard entries the shell read down to paths the file system knows, and refuses
 * any name that a JSON text could not carry exactly. It also searches source folders in order for
 * the account CSV.
 */
#include "core/source_commands.h"

#include "base/utf8.h"
#include "icloudcopy/account_csv_search.h"

namespace vesk::app {

ClipboardFiles existing_clipboard_paths(platform::FileSystem& fs, const ClipboardFiles& read) {
  ClipboardFiles out;
  // The shell's refusals are copied first, so they come before this function's own.
  out.refused = read.refused;
  for (const std::string& entry : read.paths) {
    std::string_view reason;
    if (!is_valid_utf8(entry)) {
      reason = "its name is not valid UTF-8, so it cannot be passed on exactly";
    } else if (entry.find('\0') != std::string::npos) {
      reason = "its name holds a NUL character";
    } else {
      // An empty entry, or one whose stat fails, is dropped without any refusal.
      if (!entry.empty() && fs.stat(std::filesystem::path(entry), platform::LinkMode::Follow).has_value()) {
        out.paths.push_back(entry);
      }
      continue;
    }
    out.refused.push_back("the clipboard entry \"" + lossy_utf8(entry) + "\" cannot be added: " + std::string(reason));
  }
  return out;
}

std::optional<std::string> find_icloud_csv(platform::FileSystem& fs, const std::vector<std::string>& sources) {
  for (const std::string& source : sources) {
    if (auto found = icloudcopy::find_account_csv(fs, std::filesystem::path(source))) {
      // The first source that yields a CSV wins, and later sources are never searched.
      return lossy_utf8(found->native());
    }
  }
  return std::nullopt;
}

}  // namespace vesk::app
