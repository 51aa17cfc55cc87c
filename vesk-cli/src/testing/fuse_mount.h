// FuseMount: the flush-counting FUSE file system (flush_counting_fuse.cc)
// mounted for one test over a fresh backing folder, and what it recorded
// once unmounted: which files and folders a power cut would still lose, and
// how many FSYNC, FSYNCDIR and SYNCFS requests reached it. Where FUSE cannot
// be mounted, mounted() is false and why_not() says why; VESK_REQUIRE_FUSE
// then skips the test, or fails it where CI is "true". For tests only; not
// thread safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vesk::testing {

// What the file system kept, keyed by path inside the mount ("/" is its
// root, "/a/b" a name in it). A path it saw nothing happen to is absent.
struct FlushRecord {
  struct Entry {
    bool folder = false;
    // FSYNC (FSYNCDIR for a folder) since its last change.
    bool synced = false;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::uint64_t fsyncs = 0;
  std::uint64_t fsyncdirs = 0;
  std::uint64_t syncfses = 0;
  std::map<std::string, Entry> paths;

  // The path inside the mount of `p`, a path below `mount_point` (or it).
  static std::string inside(const std::filesystem::path& mount_point, const std::filesystem::path& p);
};

class FuseMount {
 public:
  // Mounts over a fresh backing folder and waits, up to a limit, until the
  // mount answers. `device` is the FUSE device whose absence means that no
  // mount can be made here.
  explicit FuseMount(const std::filesystem::path& device = "/dev/fuse");
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  // Unmounts, if unmount() has not, and ends the file system.
  ~FuseMount();

  bool mounted() const { return pid_ > 0; }
  const std::string& why_not() const { return why_not_; }
  // The mount point.
  const std::filesystem::path& path() const { return mount_point_; }
  // The folder the mount shows: files put here directly are ones the file
  // system saw nothing happen to.
  const std::filesystem::path& backing() const { return backing_; }

  // Unmounts, waits for the file system to end and returns its record.
  // Fails the calling test, and returns none, when either goes wrong.
  std::optional<FlushRecord> unmount();

 private:
  bool start(const std::filesystem::path& device);
  void stop_program();

  TempDir tmp_;
  std::filesystem::path backing_ = tmp_ / "backing";
  std::filesystem::path mount_point_ = tmp_ / "mnt";
  std::filesystem::path record_ = tmp_ / "record";
  std::filesystem::path log_ = tmp_ / "log";
  pid_t pid_ = -1;
  std::string why_not_;
};

// Whether a test without FUSE fails (CI is "true": a missing FUSE there must
// not pass unseen) or skips.
enum class MissingFuse : std::uint8_t { Skip, Fail };
MissingFuse missing_fuse();

}  // namespace vesk::testing

// Skips the calling test, saying why, when `mount` is not mounted; fails it
// instead where missing_fuse() says so.
#define VESK_REQUIRE_FUSE(mount)                                                           \
  do {                                                                                     \
    if (!(mount).mounted()) {                                                              \
      if (::vesk::testing::missing_fuse() == ::vesk::testing::MissingFuse::Fail) {         \
        FAIL() << "FUSE is required where CI is true: " << (mount).why_not();              \
      }                                                                                    \
      GTEST_SKIP() << (mount).why_not();                                                   \
    }                                                                                      \
  } while (0)
