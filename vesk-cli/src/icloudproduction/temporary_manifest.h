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
// temporaries. The manifest sits in a folder that others may write (a shared
// case drive, a drive received from someone else), so it is read as
// untrusted: it names its temporaries relative to the run's own folders, and
// only a temporary's name below one of them, reached without following any
// link, is ever removed. Thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "fsops/partial_file.h"
#include "platform/file_system.h"

namespace vesk::icloudproduction {

// The manifest's name in the destination.
inline constexpr std::string_view kTemporaryManifestName = ".vesk-production-temporaries";
// The largest manifest a run writes (or reads): enough for a production's
// hundreds of thousands of temporaries, a merge making one per file.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{32} << 20;

class TemporaryManifest final : public fsops::TemporaryLog {
 public:
  // Takes over the manifest of `destination`: opens it without following a
  // link or waiting on a FIFO, takes its lock, and removes every temporary
  // an earlier run listed in it, then the manifest, reading it a part at a
  // time. Only an entry naming a random-tagged temporary below `destination`
  // or `work_folder` (empty: none but the destination) by plain names is
  // honoured, and each is removed from its folder's own handle, opened
  // once for the whole list, never through a link (Folder::remove_beneath),
  // and never past a mount (a folder on another drive, or one with a folder
  // bound on it), which stays with all it holds; any other entry is left
  // alone. With `owned` set, only the
  // temporaries it accepts (by their whole path) are this run's to remove
  // or record: an entry it refuses that would otherwise be honoured belongs
  // to another run on this folder, and stays listed, the manifest then
  // being kept and continued rather than removed. When the manifest cannot
  // be taken over (another run holds its lock, or the name holds anything
  // but a manifest of at most kMaxManifestBytes, or a listed temporary could
  // not be removed), nothing more is removed, refusal() says which file and
  // why and to move or rename it, and record() fails. Never fails itself.
  TemporaryManifest(platform::FileSystem& fs, std::filesystem::path destination,
                    std::filesystem::path work_folder = {},
                    std::function<bool(const std::filesystem::path&)> owned = {});
  // Removes the temporaries it listed that are still there (every thread
  // of the run must have ended), then the manifest when they all went and
  // it lists no other run's, and only then lets its lock go.
  ~TemporaryManifest() override;
  TemporaryManifest(const TemporaryManifest&) = delete;
  TemporaryManifest& operator=(const TemporaryManifest&) = delete;

  // Appends `paths` to the manifest and syncs it; the first call creates
  // the manifest (never replacing a file) and syncs the destination folder,
  // so that its name is durable before any temporary's. Errors: EBUSY when
  // refusal() is set; EACCES for a path that is not a random-tagged
  // temporary below the run's folders, or one `owned` refuses (it must not
  // be made); ENOSPC when
  // the manifest would pass kMaxManifestBytes; the system's error of the
  // step that failed.
  platform::OsResult<void> record(std::span<const std::filesystem::path> paths) override;

  // Why this run may not make temporaries here, naming the manifest; none
  // when it may.
  std::optional<std::string> refusal() const;

 private:
  struct Listed {
    std::size_t root;  // index into roots_
    std::filesystem::path relative;
  };

  void take_over();
  // Removes the temporary one entry of an earlier run's manifest names, in
  // the first version's form (absolute) or this one's, from the run's
  // folders as take_over opened them (null: not there). What could not be
  // removed and why, when something could not.
  std::optional<std::string> remove_entry(std::string_view entry, bool absolute_form);

  platform::FileSystem& fs_;
  const std::filesystem::path path_;
  std::vector<std::filesystem::path> roots_;  // the destination, then the work folder
  const std::function<bool(const std::filesystem::path&)> owned_;
  // The manifest lists temporaries of another run that `owned_` refused.
  bool lists_others_ = false;
  std::optional<std::string> refusal_;
  std::mutex mu_;
  // The run's folders as roots_ lists them, each held from the start, or
  // from its first temporary when it was not there yet (null till then).
  std::vector<std::unique_ptr<platform::Folder>> folders_;  // guarded by mu_
  std::unique_ptr<platform::WritableFile> file_;          // guarded by mu_
  std::uint64_t written_ = 0;                     // guarded by mu_
  std::vector<Listed> listed_;                    // guarded by mu_
};

}  // namespace vesk::icloudproduction
