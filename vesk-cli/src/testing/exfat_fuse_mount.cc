/*
 * Builds an exFAT drive for one test: an image file, mkfs.exfat, a loop device from losetup, and
 * then mount.exfat-fuse. Each step that fails stores its reason in why_not_ and returns, leaving
 * mounted_ false. mounted_ becomes true only when statfs on the mount point reports FUSE. The
 * destructor unmounts only a counted mount, and it detaches the loop device whenever losetup named
 * one, even when mounting then failed.
 */
#include "testing/exfat_fuse_mount.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "testing/child_process.h"

namespace vesk::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr long kFuseSuperMagic = 0x65735546;

// Runs `args`; false with `why_not` set when it did not end with status 0.
bool run_ok(const std::vector<std::string>& args, const stdfs::path& log, std::string& why_not) {
  const auto status = run_logged(args, log, why_not);
  if (!status) return false;
  if (*status != 0) {
    // The log holds the output of every earlier step too, since run_logged appends to it.
    why_not = args[0] + " failed (status " + std::to_string(*status) + "): " + read_file(log);
    return false;
  }
  return true;
}

}  // namespace

ExfatFuseMount::ExfatFuseMount(std::uint64_t bytes) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_not_ = std::string("FUSE cannot be mounted here: /dev/fuse: ") + std::strerror(errno);
    return;
  }
  stdfs::create_directories(mount_point_);
  {
    // The scope closes the new empty file before resize_file sets its length.
    std::ofstream image(image_, std::ios::binary);
  }
  stdfs::resize_file(image_, bytes);
  if (!run_ok({"mkfs.exfat", image_.string()}, log_, why_not_)) return;
  const stdfs::path device_out = tmp_ / "loop-device";
  // losetup's output goes to its own file rather than log_, so that the device name alone can be
  // read back.
  if (!run_ok({"losetup", "--find", "--show", image_.string()}, device_out, why_not_)) return;
  // Reads the first whitespace-delimited word; an empty file leaves loop_device_ empty.
  std::ifstream(device_out) >> loop_device_;
  if (loop_device_.empty()) {
    why_not_ = "losetup named no loop device";
    return;
  }
  if (!run_ok({"mount.exfat-fuse", loop_device_, mount_point_.string()}, log_, why_not_)) return;
  struct statfs st {};
  if (::statfs(mount_point_.c_str(), &st) != 0 || st.f_type != kFuseSuperMagic) {
    why_not_ = "exfat-fuse said it was mounted, but " + mount_point_.string() + " is no FUSE mount";
    return;
  }
  mounted_ = true;
}

ExfatFuseMount::~ExfatFuseMount() {
  std::string ignored;
  if (mounted_) (void)run_logged({"umount", mount_point_.string()}, log_, ignored);
  if (!loop_device_.empty()) (void)run_logged({"losetup", "-d", loop_device_}, log_, ignored);
}

}  // namespace vesk::testing
