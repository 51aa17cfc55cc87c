// Test fixture of the one-file copy tests: a temporary source and
// destination folder, a run context over a chosen file system, and the
// status lines and progress events the copy sends. Test only; the recorders
// are thread safe, the rest is not.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/copy_control.h"
#include "console/console_bars.h"
#include "copier/copy_one_file.h"
#include "copier/copy_progress.h"
#include "platform/file_system.h"
#include "testing/fake_terminal.h"
#include "testing/temp_dir.h"

namespace vesk::copier {

struct StatusLine {
  std::uint64_t done;
  std::uint64_t total;
  std::string text;
  friend bool operator==(const StatusLine&, const StatusLine&) = default;
};

struct ProgressEvent {
  std::string name;
  std::uint64_t done;
  std::uint64_t total;
  bool complete;
  bool verifying;
  friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const StatusLine& s) {
  return os << "(" << s.done << ", " << s.total << ", " << s.text << ")";
}
inline std::ostream& operator<<(std::ostream& os, const ProgressEvent& e) {
  return os << "(" << e.name << ", " << e.done << ", " << e.total << ", " << e.complete << ", " << e.verifying << ")";
}

class CopyFixture {
 public:
  vesk::testing::TempDir tmp;
  std::filesystem::path src_dir = tmp / "src";
  std::filesystem::path dst_dir = tmp / "dst";
  vesk::testing::FakeTerminal terminal{false};
  // The run's clock: real time unless a test drives it by hand.
  Clock* clock = &system_clock();
  console::ConsoleBars bars{terminal, console::BarsDrawing::Off, system_clock()};
  std::atomic<std::uint64_t> work_done{0};
  CopyProgress progress{.bar = nullptr, .work_done = work_done, .total_files = 1};
  RunInterruption interruption;
  CopyControl control;

  CopyFixture() {
    std::filesystem::create_directories(src_dir);
    std::filesystem::create_directories(dst_dir);
  }

  // A run context over `fs` whose stop callback is the control's gate.
  CopyRunContext context(platform::FileSystem& fs, HashMode hash_mode = HashMode::Full,
                         ConflictMode conflict = ConflictMode::Skip, bool moving = false,
                         HashAlgorithm algorithm = HashAlgorithm::Sha256) {
    return CopyRunContext{
        .fs = fs,
        .clock = *clock,
        .algorithm = algorithm,
        .hash_mode = hash_mode,
        .conflict_mode = conflict,
        .bars = bars,
        .progress = progress,
        .on_status = [this](std::uint64_t d, std::uint64_t t,
                            std::string_view text) { record(statuses_, StatusLine{d, t, std::string(text)}); },
        .on_file_progress = [this](std::string_view name, std::uint64_t d, std::uint64_t t, bool c,
                                   bool v) { record(events_, ProgressEvent{std::string(name), d, t, c, v}); },
        .stop = [this] { return control.wait_while_paused(); },
        .console_output = ConsoleOutput::Off,
        .moving = moving,
        .journal = nullptr,
        .interruption = interruption,
    };
  }

  // A file source "name" of `src_dir`, to go to `dst_dir`.
  FileToCopy file(const std::string& name) const {
    return FileToCopy{.source = src_dir / name, .source_root = src_dir, .dest_folder = dst_dir};
  }

  std::vector<StatusLine> statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<ProgressEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  template <class T>
  void record(std::vector<T>& list, T item) {
    std::lock_guard lock(mu_);
    list.push_back(std::move(item));
  }

  mutable std::mutex mu_;
  std::vector<StatusLine> statuses_;
  std::vector<ProgressEvent> events_;
};

inline bool path_exists(const std::filesystem::path& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

}  // namespace vesk::copier
