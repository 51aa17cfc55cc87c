// The production's own record of its temporaries. The pipeline keeps no
// journal, yet a run that was killed leaves temporaries behind (downloads,
// decryptions, extractions, merge copies and archives under way), and a
// file of the user's or of the production may carry a name of the same
// form. So every temporary's path is appended, synced, to a small manifest
// in the destination before it is created; the next run removes exactly the
// paths that manifest lists, then the manifest, and nothing found by its
// name. A run that ends (well or not) removes its manifest once none of its
// temporaries is left. A run holds its manifest's lock while it lasts, so
// that a second run on the same destination never removes the first one's
// temporaries (it cannot record its own either, and fails). Thread safe.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "fsops/partial_file.h"
#include "platform/file_system.h"

namespace vesk::icloudproduction {

// The manifest's name in the destination.
inline constexpr std::string_view kTemporaryManifestName = ".vesk-production-temporaries";

class TemporaryManifest final : public fsops::TemporaryLog {
 public:
  // Takes over the manifest of `destination`: removes every temporary that
  // an earlier run listed in it (only absolute paths whose name is a
  // random-tagged temporary's; links are removed, never followed), then the
  // manifest. A manifest whose lock a running run holds, or a file of that
  // name that is no manifest (without its first line), is left alone;
  // recording then fails. Never fails itself.
  TemporaryManifest(platform::FileSystem& fs, std::filesystem::path destination);
  // Removes the temporaries it listed that are still there (every thread
  // of the run must have ended), then the manifest when they all went.
  ~TemporaryManifest() override;
  TemporaryManifest(const TemporaryManifest&) = delete;
  TemporaryManifest& operator=(const TemporaryManifest&) = delete;

  // Appends `paths` to the manifest and syncs it; the first call creates
  // the manifest (never replacing a file) and syncs the destination folder,
  // so that its name is durable before any temporary's. Errors: the
  // system's error of the step that failed.
  platform::OsResult<void> record(std::span<const std::filesystem::path> paths) override;

 private:
  platform::FileSystem& fs_;
  const std::filesystem::path path_;
  std::mutex mu_;
  std::unique_ptr<platform::WritableFile> file_;  // guarded by mu_
  std::vector<std::filesystem::path> listed_;     // guarded by mu_
};

}  // namespace vesk::icloudproduction
