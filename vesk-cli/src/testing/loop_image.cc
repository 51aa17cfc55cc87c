/*
 * Builds a throwaway drive: an image file of the requested size in a temporary folder, formatted
 * for its Kind, attached to a free loop device and mounted. Every external tool runs through run()
 * or run_logged with the shared log file, and each failure leaves its reason in why_not_, the
 * latest one winning. The constructor just stops at the first failure, so mounted_ stays false and
 * the test can skip. replug() and unplug() clear mounted_ before they unmount, so a failed unmount
 * still leaves the drive counted as unmounted.
 */
#include "testing/loop_image.h"

#include <sys/mount.h>

#include <optional>
#include <vector>

#include "testing/child_process.h"

namespace vesk::testing {

LoopImage::LoopImage(Kind kind, std::uint64_t size_bytes) : kind_(kind) {
  std::filesystem::create_directories(mount_point_);
  write_file(image_, "");
  // Grows the empty file to size_bytes (64 << 20 = 67108864 bytes by default) before mkfs formats
  // it.
  std::filesystem::resize_file(image_, size_bytes);
  const bool made = kind == Kind::Ext4             ? run({"mkfs.ext4", "-q", "-F", image_.string()})
                    : kind == Kind::Ext4SmallInodes ? run({"mkfs.ext4", "-q", "-F", "-I", "128", image_.string()})
                                                    : run({"mkfs.exfat", image_.string()});
  if (!made) return;
  device_ = attach();
  if (!device_.empty()) mounted_ = mount(device_);
}

LoopImage::~LoopImage() {
  std::string ignored;
  if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  if (!device_.empty()) (void)run_logged({"losetup", "-d", device_}, log_, ignored);
}

bool LoopImage::replug() {
  if (!mounted_) return false;
  mounted_ = false;
  if (!run({"umount", mount_point_.string()})) return false;
  // Attached anew while the old device still holds it: it cannot come back
  // on the same one.
  const std::string next = attach();
  (void)run({"losetup", "-d", device_});
  device_ = next;
  if (device_.empty()) return false;
  mounted_ = mount(device_);
  return mounted_;
}

bool LoopImage::unplug() {
  if (!mounted_) return false;
  mounted_ = false;
  return run({"umount", mount_point_.string()});
}

std::string LoopImage::attach() {
  const std::filesystem::path out = tmp_ / "device";
  std::string why;
  // losetup prints the device it chose, and the shell writes that name to the file `device`, from
  // which it is read back. The paths come in as $0 and $1 rather than spliced into the command
  // text, so no quoting is needed.
  const auto status = run_logged({"sh", "-c", "losetup -f --show \"$0\" > \"$1\"", image_.string(), out.string()},
                                 log_, why);
  if (!status || *status != 0) {
    // A null status means the command could not be run at all, and run_logged's own reason is
    // kept; a nonzero status keeps the log instead.
    why_not_ = status ? "no loop device could be attached: " + read_file(log_) : why;
    return {};
  }
  std::string device = read_file(out);
  while (!device.empty() && device.back() == '\n') device.pop_back();
  return device;
}

bool LoopImage::mount(const std::string& device) {
  return kind_ == Kind::ExfatFuse ? run({"mount.exfat-fuse", device, mount_point_.string()})
                                  : run({"mount", "-t", "ext4", device, mount_point_.string()});
}

bool LoopImage::run(const std::vector<std::string>& args) {
  std::string why;
  const auto status = run_logged(args, log_, why);
  if (!status) {
    why_not_ = why;
    return false;
  }
  if (*status != 0) {
    why_not_ = args[0] + " failed (status " + std::to_string(*status) + "): " + read_file(log_);
    return false;
  }
  return true;
}

}  // namespace vesk::testing
