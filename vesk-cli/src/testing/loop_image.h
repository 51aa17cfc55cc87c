// LoopImage: a drive for one test, an image file with a fresh file system
// attached to a loop device and mounted, that can be unplugged and plugged
// in again: it comes back on another loop device, so with another device
// number, as a USB drive comes back as another sdX. Ext4 is mounted by the
// kernel (Ext4SmallInodes made with 128-byte inodes, which leave no room
// for birth times), exFAT through its FUSE driver (exfat-fuse), whose inode
// numbers are made anew at each mount. Needs root, loop devices and the tools
// (losetup, mkfs.ext4 or mkfs.exfat, mount.exfat-fuse): where one is
// missing, mounted() is false and why_not() says why, for the test to skip.
// For tests only; not thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vesk::testing {

class LoopImage {
 public:
  enum class Kind { Ext4, Ext4SmallInodes, ExfatFuse };

  explicit LoopImage(Kind kind, std::uint64_t size_bytes = 64u << 20);
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;
  // Unmounts and detaches (lazily, should something still hold the mount).
  ~LoopImage();

  // Unmounts the drive and mounts it again from another loop device. False,
  // with why_not, when it could not.
  bool replug();
  // Unmounts the drive, leaving its mount point, a folder of the drive
  // beneath, as an unplugged drive does. False, with why_not, when it could
  // not.
  bool unplug();

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  // The mount point.
  const std::filesystem::path& path() const { return mount_point_; }
  // The loop device the image is attached to now ("/dev/loopN").
  const std::string& device() const { return device_; }

 private:
  // Attaches the image to a free loop device; the device, or empty.
  std::string attach();
  bool mount(const std::string& device);
  bool run(const std::vector<std::string>& args);

  Kind kind_;
  TempDir tmp_;
  std::filesystem::path image_ = tmp_ / "drive.img";
  std::filesystem::path mount_point_ = tmp_ / "mnt";
  std::filesystem::path log_ = tmp_ / "log";
  std::string device_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace vesk::testing
