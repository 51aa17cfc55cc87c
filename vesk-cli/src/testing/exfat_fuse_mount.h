// ExfatFuseMount: a fresh exFAT image made by mkfs.exfat, attached to a loop
// device and mounted through exfat-fuse for one test: a FAT drive served by
// a FUSE driver, which refuses renameat2's flags (EINVAL) and hard links
// (EPERM) and renames in two directory writes. Where it cannot be mounted
// (no /dev/fuse, no loop device, the programs missing), mounted() is false
// and why_not() says why; VESK_REQUIRE_FUSE (fuse_mount.h) then skips the
// test, or fails it where CI is "true". For tests only; not thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace vesk::testing {

class ExfatFuseMount {
 public:
  // Makes an image of `bytes` bytes and mounts it.
  explicit ExfatFuseMount(std::uint64_t bytes = 64ull << 20);
  ExfatFuseMount(const ExfatFuseMount&) = delete;
  ExfatFuseMount& operator=(const ExfatFuseMount&) = delete;
  // Unmounts and detaches the loop device.
  ~ExfatFuseMount();

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  // The mount point.
  const std::filesystem::path& path() const { return mount_point_; }

 private:
  TempDir tmp_;
  std::filesystem::path image_ = tmp_ / "exfat.img";
  std::filesystem::path mount_point_ = tmp_ / "mnt";
  std::filesystem::path log_ = tmp_ / "log";
  std::string loop_device_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace vesk::testing
