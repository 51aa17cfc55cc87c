#include "testing/bindfs_mount.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "testing/child_process.h"

extern char** environ;

namespace vesk::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr long kFuseSuperMagic = 0x65735546;
// Generous for a loaded machine; the wait ends as soon as the program does.
constexpr std::chrono::milliseconds kLimit{30'000};

// Runs `args` (args[0] looked up on PATH), its output appended to `log`,
// and waits for it: its exit status, or why it gave none (it is then
// killed).
std::optional<int> run(const std::vector<std::string>& args, const stdfs::path& log, std::string& why_not) {
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) {
    why_not = "cannot open " + log.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out);
  if (spawned != 0) {
    why_not = "cannot start " + args[0] + ": " + std::strerror(spawned);
    return std::nullopt;
  }
  auto status = wait_for(pid, kLimit);
  if (!status) {
    kill_and_reap(pid);
    why_not = args[0] + " did not end within " + std::to_string(kLimit.count()) + " ms";
  }
  return status;
}

std::string contents_of(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

BindfsMount::BindfsMount() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_not_ = std::string("FUSE cannot be mounted here: /dev/fuse: ") + std::strerror(errno);
    return;
  }
  stdfs::create_directories(backing_);
  stdfs::create_directories(mount_point_);
  // Without -f bindfs returns once the mount is made, and its daemon ends
  // by itself when the mount goes.
  const auto status = run({"bindfs", backing_.string(), mount_point_.string()}, log_, why_not_);
  if (!status) return;
  if (*status != 0) {
    why_not_ = "bindfs could not mount (status " + std::to_string(*status) + "): " + contents_of(log_);
    return;
  }
  struct statfs st {};
  if (::statfs(mount_point_.c_str(), &st) != 0 || st.f_type != kFuseSuperMagic) {
    why_not_ = "bindfs said it was mounted, but " + mount_point_.string() + " is no FUSE mount";
    (void)run({"fusermount3", "-u", "-z", mount_point_.string()}, log_, why_not_);
    return;
  }
  mounted_ = true;
}

BindfsMount::~BindfsMount() {
  if (!mounted_) return;
  std::string ignored;
  (void)run({"fusermount3", "-u", "-z", mount_point_.string()}, log_, ignored);
}

}  // namespace vesk::testing
