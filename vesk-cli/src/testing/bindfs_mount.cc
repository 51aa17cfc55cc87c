#include "testing/bindfs_mount.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "testing/child_process.h"
#include "testing/small_tmpfs.h"

namespace vesk::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr long kFuseSuperMagic = 0x65735546;

}  // namespace

BindfsMount::BindfsMount(const std::vector<std::string>& options) : options_(options) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_not_ = std::string("FUSE cannot be mounted here: /dev/fuse: ") + std::strerror(errno);
    return;
  }
  stdfs::create_directories(backing_);
  stdfs::create_directories(mount_point_);
  mount();
}

bool BindfsMount::unmount() {
  if (!mounted_) return false;
  mounted_ = false;
  const auto status = run_logged({"fusermount3", "-u", mount_point_.string()}, log_, why_not_);
  if (!status || *status != 0) {
    if (status) why_not_ = "fusermount3 could not unmount: " + read_file(log_);
    return false;
  }
  return true;
}

bool BindfsMount::remount(Device device) {
  if (!unmount()) return false;
  std::optional<SmallTmpfs> holder;
  if (device == Device::Another) {
    holder.emplace(1 << 20);
    if (!holder->mounted()) {
      why_not_ = holder->why_not();
      return false;
    }
  }
  mount();
  return mounted_;
}

void BindfsMount::mount() {
  // Without -f bindfs returns once the mount is made, and its daemon ends
  // by itself when the mount goes.
  std::vector<std::string> args{"bindfs"};
  args.insert(args.end(), options_.begin(), options_.end());
  args.push_back(backing_.string());
  args.push_back(mount_point_.string());
  const auto status = run_logged(args, log_, why_not_);
  if (!status) return;
  if (*status != 0) {
    why_not_ = "bindfs could not mount (status " + std::to_string(*status) + "): " + read_file(log_);
    return;
  }
  struct statfs st {};
  if (::statfs(mount_point_.c_str(), &st) != 0 || st.f_type != kFuseSuperMagic) {
    why_not_ = "bindfs said it was mounted, but " + mount_point_.string() + " is no FUSE mount";
    (void)run_logged({"fusermount3", "-u", "-z", mount_point_.string()}, log_, why_not_);
    return;
  }
  mounted_ = true;
}

BindfsMount::~BindfsMount() {
  if (!mounted_) return;
  std::string ignored;
  (void)run_logged({"fusermount3", "-u", "-z", mount_point_.string()}, log_, ignored);
}

}  // namespace vesk::testing
