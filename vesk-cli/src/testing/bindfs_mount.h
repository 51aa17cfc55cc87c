// BindfsMount: a fresh folder mounted through bindfs for one test, a FUSE
// driver as users meet it: it refuses renameat2's flags (EINVAL), as
// network shares and most FUSE drivers do, and makes hard links. Where it
// cannot be mounted (no /dev/fuse, no bindfs), mounted() is false and
// why_not() says why; VESK_REQUIRE_FUSE (fuse_mount.h) then skips the test,
// or fails it where CI is "true". For tests only; not thread safe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vesk::testing {

class BindfsMount {
 public:
  // Mounts a fresh backing folder with bindfs's `options` (e.g.
  // "--delete-deny"); bindfs returns once its mount is made.
  explicit BindfsMount(const std::vector<std::string>& options = {});
  BindfsMount(const BindfsMount&) = delete;
  BindfsMount& operator=(const BindfsMount&) = delete;
  // Unmounts (lazily, should something still hold the mount).
  ~BindfsMount();

  // Unmounts and mounts the backing folder again, as a FUSE drive comes
  // back after a remount: the driver numbers its folders anew, and the
  // mount takes the lowest free device number, most often its old one; with
  // Device::Another a tmpfs holds that one meanwhile, so that it cannot.
  // False, with why_not, when it could not.
  enum class Device { Lowest, Another };
  bool remount(Device device = Device::Lowest);
  // Unmounts, leaving the mount point, a folder of the drive beneath, as a
  // drive that is not mounted does. False, with why_not, when it could not.
  bool unmount();

  // Ends the driver at once, as a power cut or a crash of the machine ends
  // it: nothing it held is cleaned up, so that a file that was open when it
  // was told to remove its name stays in the backing folder under the
  // hidden name the driver gave it, and every call through the mount fails
  // (ENOTCONN) until remount(). False, with why_not, when it could not.
  bool kill_driver();

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  // The mount point.
  const std::filesystem::path& path() const { return mount_point_; }
  // The folder the mount shows, reached without the driver.
  const std::filesystem::path& backing() const { return backing_; }

 private:
  void mount();

  std::vector<std::string> options_;
  TempDir tmp_;
  std::filesystem::path backing_ = tmp_ / "backing";
  std::filesystem::path mount_point_ = tmp_ / "mnt";
  std::filesystem::path log_ = tmp_ / "log";
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace vesk::testing
