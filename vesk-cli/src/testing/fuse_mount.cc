/*
 * Runs the flush-counting FUSE program as a child process for one test, then unmounts it and reads
 * back the record it leaves. start() checks the device, creates the folders and spawns the
 * program. The program's output goes to a log file, and its readiness comes back on a pipe mapped
 * to descriptor 3. start() then waits for "ready\n" and confirms with statfs that the mount point
 * really is a FUSE mount. The shared state is pid_: a value above zero means the program runs, and
 * stop_program() and unmount() both reset it to -1 once they have reaped it. unmount() parses the
 * record file only after a clean exit.
 */
#include "testing/fuse_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "testing/child_process.h"

extern char** environ;

namespace vesk::testing {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;

// The statfs f_type that is_fuse() requires of the mount point.
constexpr long kFuseSuperMagic = 0x65735546;
// Generous for a loaded machine; the waits end as soon as the event comes.
constexpr milliseconds kMountLimit{20'000};
// Also bounds how long run() waits for any helper command, such as fusermount3.
constexpr milliseconds kUnmountLimit{30'000};
// The descriptor the program's readiness comes back on.
constexpr int kReadyFd = 3;

// Call this right after the failing call, before anything else can change errno.
std::string os_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// A file that is missing or unreadable gives an empty string.
std::string contents_of(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `args` (args[0] looked up on PATH) and waits for it; its exit status,
// or none when it cannot start or does not end in time (it is then killed).
std::optional<int> run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // posix_spawnp takes non-const char pointers, and the strings stay alive in `args` through the
  // wait below.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns an error number rather than setting errno, and a nonzero result means no
  // child exists.
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  auto status = wait_for(pid, kUnmountLimit);
  // The timed-out child is reaped here so it leaves no zombie, and the result stays none.
  if (!status) kill_and_reap(pid);
  return status;
}

bool is_fuse(const stdfs::path& p) {
  struct statfs st {};
  return ::statfs(p.c_str(), &st) == 0 && st.f_type == kFuseSuperMagic;
}

}  // namespace

// Works on the text of the paths alone. For example, mount point "/t/mnt" and p "/t/mnt/a/b" give
// "a/b", then "/a/b". A p equal to the mount point gives ".", which maps to "/".
std::string FlushRecord::inside(const stdfs::path& mount_point, const stdfs::path& p) {
  const stdfs::path rel = p.lexically_relative(mount_point);
  return rel == "." ? "/" : "/" + rel.string();
}

FuseMount::FuseMount(const stdfs::path& device) {
  // A start that failed after spawning keeps pid_, for example when no answer came in time or the
  // mount point has the wrong type. Its program is unmounted and ended here, so mounted() is false
  // afterwards. Failures that already cleared pid_ need nothing more.
  if (!start(device) && pid_ > 0) stop_program();
}

FuseMount::~FuseMount() {
  if (mounted()) stop_program();
}

bool FuseMount::start(const stdfs::path& device) {
  if (::access(device.c_str(), R_OK | W_OK) != 0) {
    why_not_ = "FUSE cannot be mounted here: " + os_text(device.string());
    return false;
  }
  stdfs::create_directories(backing_);
  stdfs::create_directories(mount_point_);
  const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int ready[2] = {-1, -1};
  // Every descriptor here is close-on-exec, so only the dup2 copies reach the child. The read end
  // stays in this process alone, so it reads end-of-file once the child's copy of the write end
  // closes.
  if (log < 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
    why_not_ = os_text("cannot prepare the FUSE program's output");
    if (log >= 0) ::close(log);
    return false;
  }
  // dup2 onto itself would leave the descriptor closed on exec.
  if (ready[1] == kReadyFd) {
    const int moved = ::fcntl(ready[1], F_DUPFD_CLOEXEC, kReadyFd + 1);
    ::close(ready[1]);
    ready[1] = moved;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);
  // The program gets the backing folder, the mount point, the record path and the readiness
  // descriptor's number as text.
  std::vector<std::string> args = {VESK_FLUSH_COUNTING_FUSE, backing_.string(), mount_point_.string(),
                                   record_.string(), std::to_string(kReadyFd)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn, unlike posix_spawnp, does not search PATH, so argv[0] is used as the path itself.
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(log);
  ::close(ready[1]);
  if (spawned != 0) {
    pid_ = -1;
    ::close(ready[0]);
    why_not_ = std::string("cannot start ") + args[0] + ": " + std::strerror(spawned);
    return false;
  }

  // The program answers once its mount is made, or closes the pipe by ending.
  const auto deadline = std::chrono::steady_clock::now() + kMountLimit;
  std::string answer;
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{ready[0], POLLIN, 0};
    // The remaining time is clamped at zero, so a passed deadline polls once without blocking. A
    // timeout (r == 0) leaves `ended` false.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[16];
    const ssize_t n = ::read(ready[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    answer.append(buf, static_cast<std::size_t>(n));
    // Reading stops at the first newline. Anything but exactly "ready\n" counts as a failure, for
    // example "ready\nmore" read in one chunk.
    if (answer.find('\n') != std::string::npos) break;
  }
  ::close(ready[0]);
  if (answer != "ready\n") {
    // Only a closed pipe waits for an exit status. A timeout keeps pid_ set, so the constructor
    // stops the program.
    if (auto status = ended ? wait_for(pid_, kMountLimit) : std::nullopt; status) {
      pid_ = -1;
      why_not_ = "the FUSE file system could not be mounted (status " + std::to_string(*status) +
                 "): " + contents_of(log_);
    } else {
      why_not_ = "the FUSE file system did not mount within " + std::to_string(kMountLimit.count()) + " ms";
    }
    return false;
  }
  // pid_ stays set, so the constructor unmounts and ends the program.
  if (!is_fuse(mount_point_)) {
    why_not_ = "the FUSE program said it was mounted, but " + mount_point_.string() + " is no FUSE mount";
    return false;
  }
  return true;
}

void FuseMount::stop_program() {
  // A lazy unmount lets go even of a mount something still holds.
  (void)run({"fusermount3", "-u", "-z", mount_point_.string()});
  if (!wait_for(pid_, kUnmountLimit)) kill_and_reap(pid_);
  pid_ = -1;
}

std::optional<FlushRecord> FuseMount::unmount() {
  if (!mounted()) {
    ADD_FAILURE() << "nothing to unmount: " << why_not_;
    return std::nullopt;
  }
  const auto unmounted = run({"fusermount3", "-u", mount_point_.string()});
  // The comparison with 0 is also true for none, that is, when fusermount3 could not start or did
  // not end in time.
  if (unmounted != 0) {
    ADD_FAILURE() << "fusermount3 -u " << mount_point_ << " failed"
                  << (unmounted ? " with status " + std::to_string(*unmounted) : std::string(" to end"));
    stop_program();
    return std::nullopt;
  }
  const auto status = wait_for(pid_, kUnmountLimit);
  if (!status) kill_and_reap(pid_);
  pid_ = -1;
  // A status of none, after a kill, is also unequal to 0.
  if (status != 0) {
    ADD_FAILURE() << "the FUSE file system did not end cleanly: " << contents_of(log_);
    return std::nullopt;
  }

  FlushRecord record;
  std::ifstream in(record_);
  std::string line;
  // Each line is either a counter or a path entry. For example, "fsync 11" sets record.fsyncs to
  // 11, and "folder synced /a" sets "/a" to a synced folder entry. Any kind other than "folder" is
  // a file, and any state other than "synced" is unsynced. A later line for the same path replaces
  // an earlier one.
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "fsync") {
      words >> record.fsyncs;
    } else if (kind == "fsyncdir") {
      words >> record.fsyncdirs;
    } else if (kind == "syncfs") {
      words >> record.syncfses;
    } else {
      std::string state;
      words >> state;
      std::string path;
      // Reads the rest of the line after skipping whitespace, so spaces inside a path are kept.
      std::getline(words >> std::ws, path);
      record.paths[path] = FlushRecord::Entry{kind == "folder", state == "synced"};
    }
  }
  // The loop ends normally only at end of file. A record file that never opened, or a failed read,
  // leaves eof() false.
  if (!in.eof()) {
    ADD_FAILURE() << "cannot read " << record_;
    return std::nullopt;
  }
  return record;
}

MissingFuse missing_fuse() {
  const char* ci = std::getenv("CI");
  // Only the exact value "true" fails; unset, empty or any other value skips.
  return ci != nullptr && std::string_view(ci) == "true" ? MissingFuse::Fail : MissingFuse::Skip;
}

}  // namespace vesk::testing
