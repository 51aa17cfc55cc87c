// Test fixture of the whole-run tests: source trees and a destination in a
// fresh temporary folder, the job store in a temporary application-data
// folder, a run's inputs over the real file system, and the status lines a
// run sends. Test only; the status recorder is thread safe, the rest is not.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/copy_control.h"
#include "copier/copy_job_driver.h"
#include "copier/copy_session.h"
#include "job/job_store.h"
#include "job/session.h"
#include "platform/standard_output.h"
#include "testing/fake_clock.h"
#include "testing/fake_terminal.h"
#include "testing/temp_dir.h"

namespace vesk::copier {

namespace stdfs = std::filesystem;

// Relative path to contents of every regular file below a folder.
using Tree = std::map<std::string, std::string>;

inline void write_tree(const stdfs::path& root, const Tree& tree) {
  for (const auto& [rel, contents] : tree) {
    stdfs::create_directories((root / rel).parent_path());
    vesk::testing::write_file(root / rel, contents);
  }
}

inline Tree read_tree(const stdfs::path& root) {
  Tree tree;
  if (!stdfs::exists(root)) return tree;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) tree[e.path().lexically_relative(root).string()] = vesk::testing::read_file(e.path());
  }
  return tree;
}

inline bool present(const stdfs::path& p) { return stdfs::exists(stdfs::symlink_status(p)); }

// Standard output that keeps nothing, for runs whose report goes nowhere.
class DiscardedOutput final : public platform::StandardOutput {
 public:
  std::unique_lock<std::mutex> lock() override { return std::unique_lock(mu_); }
  platform::OsResult<void> write(std::string_view) override { return {}; }

 private:
  std::mutex mu_;
};

// One session of the job `journal` through `fs`, as the application runs
// it: its result, or none when it failed. The retry's wait after a failure
// passes at once.
inline std::optional<CopySessionResult> run_session(platform::FileSystem& fs, job::JobJournal journal) {
  vesk::testing::FakeTerminal terminal{false};
  vesk::testing::FakeClock clock;
  clock.set_advance(vesk::testing::FakeClock::Advance::OnWait);
  const CopyServices services{fs, terminal, console::BarsDrawing::Off, nullptr, clock};
  DiscardedOutput out;
  auto run = run_copy_session(services, out, std::move(journal), std::make_shared<CopyControl>(), {});
  if (!run) return std::nullopt;
  return std::move(run).value();
}

class RunFixture {
 public:
  vesk::testing::TempDir tmp;
  stdfs::path src = tmp / "src";
  stdfs::path dst = tmp / "dst";
  vesk::testing::FakeTerminal terminal{false};
  CopyServices services{platform::posix_file_system(), terminal, console::BarsDrawing::Off};
  std::shared_ptr<CopyControl> control = std::make_shared<CopyControl>();
  // Called with every status line, on the worker's thread, after it is kept.
  std::function<void(std::string_view)> on_status_line;

  RunFixture() {
    stdfs::create_directories(src);
    stdfs::create_directories(tmp / "appdata");
    ::setenv("APPDATA", (tmp / "appdata").c_str(), 1);
  }

  // A run of the local sources `sources` into `dst`.
  CopyJobInput input(std::vector<stdfs::path> sources, ConflictMode conflict = ConflictMode::Skip,
                     bool moving = false, HashMode hashing = HashMode::Full,
                     HashAlgorithm algorithm = HashAlgorithm::Sha256, ThreadSpeed speed = ThreadSpeed::Full) {
    CopyJobInput in;
    for (auto& s : sources) in.sources.push_back(CopierSource{CopierSource::Local{std::move(s)}});
    in.destination = dst;
    in.algorithm = algorithm;
    in.hash_mode = hashing;
    in.conflict_mode = conflict;
    in.thread_speed = speed;
    in.control = control;
    in.on_status = [this](std::uint64_t done, std::uint64_t total, std::string_view text) {
      {
        std::lock_guard lock(mu_);
        statuses_.emplace_back(text);
        if (total > 0) numbers_.emplace_back(done, total);
      }
      if (on_status_line) on_status_line(text);
    };
    in.move_files = moving;
    return in;
  }

  // A new job for `in` in the temporary jobs folder, its session begun.
  job::JobJournal new_job(const CopyJobInput& in) {
    JobSpec spec;
    for (const auto& s : in.sources) {
      spec.sources.push_back(JobSource{std::get<CopierSource::Local>(s.value).path.string(), {}, {}});
    }
    spec.destination = in.destination.string();
    spec.algorithm = in.algorithm;
    spec.hash_mode = in.hash_mode;
    spec.conflict_mode = in.conflict_mode;
    spec.thread_speed = in.thread_speed;
    spec.move_files = in.move_files;
    auto journal = job::create_job(services.fs, jobs(), spec);
    EXPECT_TRUE(journal.has_value());
    job::begin_session(*journal);
    return std::move(journal).value();
  }

  // The stored job `id` opened again, its new session begun.
  job::JobJournal reopen_job(const std::string& id) {
    auto journal = job::open_job(services.fs, jobs(), id);
    EXPECT_TRUE(journal.has_value()) << (journal ? "" : engine_error_text(journal.error()));
    job::begin_session(*journal);
    return std::move(journal).value();
  }

  stdfs::path jobs() const {
    auto dir = job::jobs_dir();
    EXPECT_TRUE(dir.has_value());
    return *dir;
  }

  std::vector<std::string> statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
  }

  // The (done, total) of every line that reports an item finished, in the
  // order sent; cleared by take.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> take_numbers() {
    std::lock_guard lock(mu_);
    return std::exchange(numbers_, {});
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> statuses_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> numbers_;
};

inline const FileCopyResult* result_for(const CopyRunResult& run, const stdfs::path& source) {
  for (const auto& r : run.results) {
    if (r.source_path == source) return &r;
  }
  return nullptr;
}

inline job::RunEnd run_end(const CopyOutcome& outcome) {
  switch (outcome.kind) {
    case CopyOutcome::Kind::Completed: return job::RunEnd::Completed;
    case CopyOutcome::Kind::Interrupted: return job::RunEnd::Interrupted;
    case CopyOutcome::Kind::Stopped: return job::RunEnd::Stopped;
  }
  return job::RunEnd::Failed;
}

inline JobStatus status_of(const CopyOutcome& outcome) {
  switch (outcome.kind) {
    case CopyOutcome::Kind::Completed: return JobStatus::Completed;
    case CopyOutcome::Kind::Interrupted: return JobStatus::Interrupted;
    case CopyOutcome::Kind::Stopped: return JobStatus::Stopped;
  }
  return JobStatus::Failed;
}

}  // namespace vesk::copier
