// ActingFileSystem: a forwarding file system that lets a test act at an
// exact point of the code under test: just before each rename and each file
// removal it is asked for, it runs the test's action with the number of that
// call (renames and removals counted together, from 1), then makes the
// call. What another program does between a check and the act that follows
// it is thus done at that point every time, with no timing involved.
// Test-only; thread safe as the base is, the action run on the caller's
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "testing/forwarding_file_system.h"

namespace vesk::testing {

class ActingFileSystem final : public ForwardingFileSystem {
 public:
  ActingFileSystem(platform::FileSystem& base, std::function<void(std::uint64_t call)> act)
      : ForwardingFileSystem(base), act_(std::move(act)) {}

  platform::OsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                  platform::RenameMode mode) override {
    act_(++calls_);
    return ForwardingFileSystem::rename(from, to, mode);
  }
  platform::OsResult<void> remove_file(const std::filesystem::path& p) override {
    act_(++calls_);
    return ForwardingFileSystem::remove_file(p);
  }

  // The renames and removals asked for so far.
  std::uint64_t calls() const { return calls_; }

 private:
  std::function<void(std::uint64_t)> act_;
  std::atomic<std::uint64_t> calls_{0};
};

}  // namespace vesk::testing
