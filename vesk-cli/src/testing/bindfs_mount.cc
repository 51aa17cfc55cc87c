/*
 * Mounts a backing folder through bindfs, unmounts it with fusermount3, and ends its daemon for
 * crash tests. Each outside program runs through run_logged, and its output goes to log_. A
 * failure's text is kept in why_not_. mount counts a mount only when statfs on the mount point
 * reports FUSE. remount is unmount followed by mount. kill_driver finds the daemon in /proc, sends
 * it SIGKILL, and waits on a pidfd.
 */
#include "testing/bindfs_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "testing/child_process.h"
#include "testing/small_tmpfs.h"

namespace vesk::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr long kFuseSuperMagic = 0x65735546;

// The process of the bindfs daemon that serves `mount_point`, found by its
// command line; -1 when there is none.
pid_t bindfs_daemon(const stdfs::path& mount_point) {
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the numeric folders of /proc are processes, which also makes the std::stol below safe.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with the system's calls: a process that ends meanwhile fails the
    // read (ESRCH), which a stream would throw.
    std::string cmdline;
    const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    // Reads until end of file or a failed read; a failed read leaves whatever was read so far.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmdline.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::vector<std::string_view> args;
    // Splits on NUL. For "bindfs\0/b\0/mnt\0" this gives bindfs, /b and /mnt, and the loop stops
    // with `at` equal to the size. With no final NUL, find gives npos, min clamps it to the size,
    // and the tail becomes the last argument.
    for (std::size_t at = 0; at < cmdline.size();) {
      const std::size_t end = std::min(cmdline.find('\0', at), cmdline.size());
      args.push_back(std::string_view(cmdline).substr(at, end - at));
      at = end + 1;
    }
    if (args.empty() || stdfs::path(args.front()).filename() != "bindfs") continue;
    for (const std::string_view arg : args) {
      if (arg == mount_point.native()) return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

}  // namespace

bool BindfsMount::kill_driver() {
  if (!mounted_) return false;
  const pid_t pid = bindfs_daemon(mount_point_);
  if (pid <= 0) {
    why_not_ = "no bindfs daemon serves " + mount_point_.string();
    return false;
  }
  // Not our child: its end is told by a descriptor of the process, not by
  // waiting for it.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    why_not_ = std::string("pidfd_open: ") + std::strerror(errno);
    return false;
  }
  bool ended = ::kill(pid, SIGKILL) == 0;
  if (ended) {
    struct pollfd ready {pidfd, POLLIN, 0};
    // A pidfd becomes readable once its process has ended; the wait is limited to 30 seconds.
    ended = ::poll(&ready, 1, 30'000) == 1;
  }
  if (!ended) why_not_ = "the bindfs daemon of " + mount_point_.string() + " did not end";
  ::close(pidfd);
  return ended;
}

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
  // mounted_ is cleared before fusermount3 runs. After a failed unmount, mounted() is false and
  // the destructor does not try again.
  mounted_ = false;
  const auto status = run_logged({"fusermount3", "-u", mount_point_.string()}, log_, why_not_);
  if (!status || *status != 0) {
    // When status is empty, run_logged has already set why_not_.
    if (status) why_not_ = "fusermount3 could not unmount: " + read_file(log_);
    return false;
  }
  return true;
}

bool BindfsMount::remount(Device device) {
  if (!unmount()) return false;
  // The tmpfs held here stays mounted through mount() below and goes when the function returns.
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
  // kFuseSuperMagic is compared with f_type to tell a FUSE mount from the plain folder beneath it.
  if (::statfs(mount_point_.c_str(), &st) != 0 || st.f_type != kFuseSuperMagic) {
    why_not_ = "bindfs said it was mounted, but " + mount_point_.string() + " is no FUSE mount";
    (void)run_logged({"fusermount3", "-u", "-z", mount_point_.string()}, log_, why_not_);
    return;
  }
  mounted_ = true;
}

BindfsMount::~BindfsMount() {
  if (!mounted_) return;
  // Failures here go to a local string, so why_not_ keeps its last reason.
  std::string ignored;
  (void)run_logged({"fusermount3", "-u", "-z", mount_point_.string()}, log_, ignored);
}

}  // namespace vesk::testing
