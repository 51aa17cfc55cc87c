// Finding Apple's account CSV, the file whose name ends in
// "-account-download-details.csv" (letter case ignored), in a folder tree.
// Runs on the caller's thread; thread safe (it shares only the file system).
#pragma once

#include <filesystem>
#include <optional>

#include "platform/file_system.h"

namespace vesk::icloudcopy {

// The path of the account CSV under `folder`, or nothing. A folder's own
// files are looked at before any sub-folder, in the order the file system
// lists them, the first match winning; then each sub-folder's whole tree in
// listing order. Links are followed; a folder reached a second time (as
// through a link back up the tree) is not searched again, so a link cycle
// ends. Folders that cannot be listed and entries that cannot be read are
// passed over; names that are not valid UTF-8 never match. Never fails.
std::optional<std::filesystem::path> search_account_csv(platform::FileSystem& fs,
                                                        const std::filesystem::path& folder);

// The account CSV proposed for a source folder: search_account_csv(folder).
std::optional<std::filesystem::path> find_account_csv(platform::FileSystem& fs,
                                                      const std::filesystem::path& folder);

}  // namespace vesk::icloudcopy
