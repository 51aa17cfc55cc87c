#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "copier/copy_job_driver.h"
#include "copier/copy_run_fixture.h"
#include "hasher/hash_test_util.h"
#include "pool/thread_pool.h"
#include "testing/forwarding_file_system.h"

namespace vesk::copier {
namespace {

using namespace std::chrono_literals;
using vesk::testing::read_file;

constexpr std::uint64_t kPipelineSize = (8u << 20) + 4096;

// A tree of `n` small files in a few folders, all of one size so that they
// are taken in plan order.
Tree small_tree(int n) {
  Tree tree;
  for (int i = 0; i < n; ++i) {
    tree["d" + std::to_string(i % 3) + "/f" + std::to_string(100 + i) + ".txt"] = "contents " + std::to_string(100 + i);
  }
  return tree;
}

// Calls `act` on the worker's thread when the `nth` "Copying" line arrives.
void at_nth_copy(RunFixture& fx, int nth, std::function<void()> act) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  fx.on_status_line = [seen, nth, act = std::move(act)](std::string_view text) {
    if (text.starts_with("Copying ") && seen->fetch_add(1) + 1 == nth) act();
  };
}

int copy_lines(const RunFixture& fx) {
  int n = 0;
  for (const auto& s : fx.statuses()) n += s.starts_with("Copying ") ? 1 : 0;
  return n;
}

std::size_t files_under(const stdfs::path& dir) {
  std::size_t n = 0;
  if (!stdfs::exists(dir)) return n;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Waits until a worker is held by the pause, so nothing moves any more.
void wait_for_pause(CopyControl& control) { ASSERT_TRUE(control.wait_until_held(1, 30s)) << "the pause never held"; }

struct ControlRow {
  bool pipeline;  // one large hashed file, else many small ones
};

class RunControlTest : public ::testing::TestWithParam<ControlRow> {
 protected:
  // Sources for the row and the "Copying" line to act on.
  std::pair<stdfs::path, int> make_sources(RunFixture& fx, Tree& tree) {
    if (GetParam().pipeline) {
      tree = {{"big.bin", vesk::testing::random_contents(kPipelineSize, 3)}};
    } else {
      tree = small_tree(12);
    }
    write_tree(fx.src / "s", tree);
    return {fx.src / "s", GetParam().pipeline ? 1 : 4};
  }
};

TEST_P(RunControlTest, APauseHoldsTheRunUntilResumed) {
  RunFixture fx;
  Tree tree;
  auto [source, nth] = make_sources(fx, tree);
  at_nth_copy(fx, nth, [&fx] { fx.control->pause(); });
  auto in = fx.input({source}, ConflictMode::Skip, false, HashMode::Full, HashAlgorithm::Blake3, ThreadSpeed::Slow);
  auto running = std::async(std::launch::async, [&] { return copy_job_driver(fx.services, in); });
  wait_for_pause(*fx.control);
  // The file whose start met the pause has nothing written yet.
  EXPECT_EQ(files_under(fx.dst / "s"), static_cast<std::size_t>(nth - 1));
  const std::uint64_t held = fx.control->work_done.load();
  const int lines = copy_lines(fx);
  EXPECT_EQ(fx.control->work_done.load(), held);
  EXPECT_EQ(copy_lines(fx), lines);
  EXPECT_LT(held, fx.control->work_total.load());
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  fx.control->resume();
  auto run = running.get();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->outcome, CopyOutcome::completed());
  EXPECT_EQ(read_tree(fx.dst / "s"), tree);
  for (const auto& r : run->results) EXPECT_TRUE(r.verified);
}

TEST_P(RunControlTest, AStopEndsTheRunAndListsWhatWasNotDone) {
  RunFixture fx;
  Tree tree;
  auto [source, nth] = make_sources(fx, tree);
  // Paused first, then stopped: a stop also reaches a paused worker.
  at_nth_copy(fx, nth, [&fx] { fx.control->pause(); });
  auto in = fx.input({source}, ConflictMode::Skip, true, HashMode::Full, HashAlgorithm::Sha256, ThreadSpeed::Slow);
  auto running = std::async(std::launch::async, [&] { return copy_job_driver(fx.services, in); });
  wait_for_pause(*fx.control);
  fx.control->stop();
  auto run = running.get();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->outcome, CopyOutcome::stopped());
  EXPECT_EQ(run->results.size() + run->not_attempted.size(), tree.size());
  EXPECT_EQ(run->results.size(), static_cast<std::size_t>(nth - 1));
  for (const auto& r : run->results) EXPECT_TRUE(r.verified && r.moved);
  for (const auto& p : run->not_attempted) {
    EXPECT_TRUE(present(p)) << "a file not handled keeps its source: " << p;
    EXPECT_FALSE(present(fx.dst / "s" / p.lexically_relative(source))) << "nor has a partial copy: " << p;
  }
  EXPECT_TRUE(run->dir_errors.empty());
  EXPECT_LT(fx.control->work_done.load(), fx.control->work_total.load());
}

INSTANTIATE_TEST_SUITE_P(Paths, RunControlTest, ::testing::Values(ControlRow{true}, ControlRow{false}));

// With every worker of a full-speed run held by a pause, a stop ends them
// all: no file waiting for its turn starts, and each is listed as not
// attempted with nothing written for it.
TEST(RunControlWorkersTest, AStopReachesEveryHeldWorkerAndNoQueuedFileStarts) {
  RunFixture fx;
  const Tree tree = small_tree(64);
  write_tree(fx.src / "s", tree);
  const std::size_t workers = worker_count(ThreadSpeed::Full, tree.size());
  at_nth_copy(fx, 1, [&fx] { fx.control->pause(); });
  auto in = fx.input({fx.src / "s"}, ConflictMode::Skip, false, HashMode::Full, HashAlgorithm::Sha256, ThreadSpeed::Full);
  auto running = std::async(std::launch::async, [&] { return copy_job_driver(fx.services, in); });
  ASSERT_TRUE(fx.control->wait_until_held(workers, 30s)) << "the pause never held every worker";
  const int started = copy_lines(fx);
  EXPECT_LE(started, static_cast<int>(2 * workers));
  fx.control->stop();
  auto run = running.get();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->outcome, CopyOutcome::stopped());
  EXPECT_EQ(copy_lines(fx), started);
  EXPECT_EQ(run->results.size() + run->not_attempted.size(), tree.size());
  EXPECT_GE(run->not_attempted.size(), tree.size() - static_cast<std::size_t>(started));
  for (const auto& p : run->not_attempted) {
    EXPECT_FALSE(present(fx.dst / "s" / p.lexically_relative(fx.src / "s"))) << "nothing written for " << p;
  }
}

// A stop that comes while a worker opens its file's source, past the gate:
// the destination is not made. Opened for writing below the destination
// after the stop, it would be a file started once the stop reached the run.
TEST(RunControlWorkersTest, AStopWhileTheSourceOpensMakesNoDestination) {
  class StopOnOpen : public vesk::testing::ForwardingFileSystem {
   public:
    StopOnOpen(platform::FileSystem& base, RunFixture& fx) : ForwardingFileSystem(base), fx_(fx) {}
    platform::OsResult<std::unique_ptr<platform::ReadableFile>> open_source(const stdfs::path& p) override {
      if (!stopped_.exchange(true)) fx_.control->stop();
      return ForwardingFileSystem::open_source(p);
    }
    platform::OsResult<std::unique_ptr<platform::WritableFile>> open_write(const stdfs::path& p,
                                                                           platform::CreateMode mode) override {
      if (stopped_ && p.native().starts_with(fx_.dst.native())) written_after_stop_.push_back(p);
      return ForwardingFileSystem::open_write(p, mode);
    }
    std::vector<stdfs::path> written_after_stop() const { return written_after_stop_; }

   private:
    RunFixture& fx_;
    std::atomic<bool> stopped_{false};
    std::vector<stdfs::path> written_after_stop_;
  };
  RunFixture fx;
  write_tree(fx.src / "s", small_tree(3));
  StopOnOpen fs(platform::posix_file_system(), fx);
  CopyServices services{fs, fx.terminal, console::BarsDrawing::Off};
  auto in = fx.input({fx.src / "s"}, ConflictMode::Skip, false, HashMode::Full, HashAlgorithm::Sha256, ThreadSpeed::Slow);
  auto run = copy_job_driver(services, in);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->outcome, CopyOutcome::stopped());
  EXPECT_EQ(fs.written_after_stop(), std::vector<stdfs::path>{});
  EXPECT_EQ(files_under(fx.dst), 0u);
  EXPECT_EQ(run->not_attempted.size(), 3u);
}

// A run stopped part way and resumed as a second session of its job ends
// where an uninterrupted run ends.
TEST(RunResumeTest, AStoppedRunResumedEndsLikeAnUninterruptedOne) {
  for (const bool moving : {false, true}) {
    SCOPED_TRACE(moving ? "move" : "copy");
    Tree tree = small_tree(10);
    tree["d1/big.bin"] = vesk::testing::random_contents(kPipelineSize, 11);

    RunFixture straight;
    write_tree(straight.src / "s", tree);
    auto whole = copy_job_driver(straight.services, straight.input({straight.src / "s"}, ConflictMode::Skip, moving));
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(whole->outcome, CopyOutcome::completed());

    RunFixture fx;
    write_tree(fx.src / "s", tree);
    at_nth_copy(fx, 4, [&fx] { fx.control->stop(); });
    auto in = fx.input({fx.src / "s"}, ConflictMode::Skip, moving);
    std::string id;
    {
      auto journal = fx.new_job(in);
      id = journal.id;
      in.journal = &journal;
      auto first = copy_job_driver(fx.services, in);
      ASSERT_TRUE(first.has_value());
      ASSERT_EQ(first->outcome, CopyOutcome::stopped());
      ASSERT_FALSE(first->not_attempted.empty());
      job::end_session(journal, JobStatus::Stopped, std::nullopt);
    }
    fx.on_status_line = nullptr;
    fx.control = std::make_shared<CopyControl>();
    auto again = fx.input({fx.src / "s"}, ConflictMode::Skip, moving);
    auto journal = fx.reopen_job(id);
    again.journal = &journal;
    auto second = copy_job_driver(fx.services, again);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->outcome, CopyOutcome::completed());
    job::end_session(journal, JobStatus::Completed, std::nullopt);
    const auto merged = job::merge_previous_results(journal, second->results, second->not_attempted);
    EXPECT_EQ(merged.size(), tree.size());

    for (const auto& r : merged) EXPECT_TRUE(r.verified && !r.skipped && r.moved == moving) << r.source_path;
    EXPECT_TRUE(job::job_ends_cleanly(journal, job::RunEnd::Completed, merged));

    EXPECT_EQ(read_tree(fx.dst), read_tree(straight.dst));
    EXPECT_EQ(read_tree(fx.dst / "s"), tree);
    EXPECT_EQ(present(fx.src / "s"), present(straight.src / "s"));
    EXPECT_EQ(present(fx.src / "s"), !moving);
  }
}

// A move stopped after some files went resumes on the job's one numbering,
// to the end of all its files: the moved files' sources are gone and the
// session plans them no more, yet they are the job's and count first.
TEST(RunResumeTest, AResumedMoveNumbersItsFilesAfterThoseMovedBefore) {
  RunFixture fx;
  const Tree tree = small_tree(12);
  write_tree(fx.src / "s", tree);
  auto in = fx.input({fx.src / "s"}, ConflictMode::Skip, true, HashMode::Full, HashAlgorithm::Sha256, ThreadSpeed::Slow);
  // The stop comes as the fifth file is renamed: four have moved by then,
  // however late their results are delivered.
  // The files are renamed into place from the destination folder the run
  // holds.
  class StopAtFifthRename : public vesk::testing::ForwardingFileSystem {
   public:
    StopAtFifthRename(platform::FileSystem& base, RunFixture& fx) : ForwardingFileSystem(base), fx_(fx) {}
    platform::OsResult<std::unique_ptr<platform::Folder>> open_folder(const stdfs::path& p) override {
      VESK_ASSIGN_OR_RETURN(auto folder, ForwardingFileSystem::open_folder(p));
      return std::unique_ptr<platform::Folder>(new Counting(std::move(folder), *this));
    }

   private:
    class Counting final : public vesk::testing::ForwardingFolder {
     public:
      Counting(std::unique_ptr<platform::Folder> base, StopAtFifthRename& fs)
          : ForwardingFolder(std::move(base)), fs_(fs) {}
      platform::OsResult<void> rename_beneath(const stdfs::path& from, const stdfs::path& relative,
                                              platform::RenameMode mode) override {
        if (++fs_.renames_ == 5) fs_.fx_.control->stop();
        return ForwardingFolder::rename_beneath(from, relative, mode);
      }

     private:
      StopAtFifthRename& fs_;
    };

    RunFixture& fx_;
    std::atomic<int> renames_{0};
  };
  StopAtFifthRename stopping(platform::posix_file_system(), fx);
  const CopyServices services{stopping, fx.terminal, console::BarsDrawing::Off};
  std::string id;
  {
    auto journal = fx.new_job(in);
    id = journal.id;
    in.journal = &journal;
    auto first = copy_job_driver(services, in);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->outcome, CopyOutcome::stopped());
    job::end_session(journal, JobStatus::Stopped, std::nullopt);
  }
  fx.control = std::make_shared<CopyControl>();
  (void)fx.take_numbers();
  auto again = fx.input({fx.src / "s"}, ConflictMode::Skip, true);
  auto journal = fx.reopen_job(id);
  again.journal = &journal;
  auto second = copy_job_driver(fx.services, again);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->outcome, CopyOutcome::completed());
  job::end_session(journal, JobStatus::Completed, std::nullopt);
  EXPECT_EQ(job::merge_previous_results(journal, second->results, second->not_attempted).size(), tree.size());
  auto numbers = fx.take_numbers();
  ASSERT_FALSE(numbers.empty());
  ASSERT_LT(numbers.size(), tree.size());
  std::sort(numbers.begin(), numbers.end());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(numbers[i].first, tree.size() - numbers.size() + i + 1);
    EXPECT_EQ(numbers[i].second, tree.size());
  }
}

}  // namespace
}  // namespace vesk::copier
