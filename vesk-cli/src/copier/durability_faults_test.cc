// Sync failures that the system reports once, to one caller, or not where
// the run would look: none may let a claim or a removal through, and what
// can be retried is finished by a resume.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "copier/copy_job_driver.h"
#include "copier/copy_run_fixture.h"
#include "copier/copy_session.h"
#include "copier/result_commit.h"
#include "hasher/hash_test_util.h"
#include "job/session.h"
#include "testing/fake_clock.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/power_cut_file_system.h"
#include "testing/temp_dir.h"

namespace vesk::copier {
namespace {

using Op = vesk::testing::FaultInjectingFileSystem::Op;
using FirstHeard = vesk::testing::FaultInjectingFileSystem::FirstHeard;

const Tree kTree{{"a.txt", "alpha evidence"}, {"sub/b.txt", "beta evidence"}, {"sub/c.txt", std::string(9000, 'c')}};

bool starts_with(const std::optional<std::string>& text, std::string_view prefix) {
  return text && text->starts_with(prefix);
}

struct ClaimRow {
  const char* name;
  bool moving;
  // The run's journal is written through the faulty file system too.
  bool journal_through_faults;
  std::function<void(vesk::testing::FaultInjectingFileSystem&)> arrange;
  std::string_view error;  // how every result's error begins
};

// Each row breaks one sync the way a drive does; every file of the run must
// then end failed with the reason, and every source of a move must stay.
TEST(DurabilityFaultsTest, NoClaimOrRemovalPassesASyncThatFailed) {
  const std::vector<ClaimRow> rows = {
      // Another program's sync is told of the writeback error first; a
      // volume opened anew at each sync would never hear of it.
      {"writeback error heard first by another program", false, false,
       [](auto& fs) { fs.writeback_error(Op::FileWrite, EIO, 1, FirstHeard::Other); }, kNotDurable},
      // The journal's sync after a move's Started line fails once (the
      // first two are the run's Preexisting lines): that line may be lost,
      // so nothing is renamed, and whatever the journal says after it is
      // not trusted either.
      {"journal sync fails once at a Started line", true, true,
       [](auto& fs) { fs.fail(Op::FileSync, EIO, 3); }, kJournalFailed},
      // A drive a volume's sync does not reach: each file is synced itself.
      {"a file's own sync fails on a drive synced file by file", false, false,
       [](auto& fs) {
         fs.set_reach(platform::VolumeReach::PerFile);
         fs.fail(Op::FileSync, EIO, 0);
       },
       kNotDurable},
      // A drive whose volume sync sends no cache flush: the flush after it
      // fails, and what the sync wrote back may still be in the drive's
      // cache.
      {"the flush after an unflushed drive's volume sync fails", false, false,
       [](auto& fs) {
         fs.set_reach(platform::VolumeReach::WholeUnflushed);
         fs.fail(Op::VolumeFlush, EIO, 0);
       },
       kNotDurable},
  };
  for (const ClaimRow& row : rows) {
    SCOPED_TRACE(row.name);
    RunFixture fx;
    const stdfs::path s = fx.src / "s";
    write_tree(s, kTree);
    vesk::testing::FaultInjectingFileSystem faulty(platform::posix_file_system());
    const CopyServices services{faulty, fx.terminal, console::BarsDrawing::Off};
    auto in = fx.input({s}, ConflictMode::Skip, row.moving);
    // One at a time, so that the fault comes before any result is claimed.
    in.thread_speed = ThreadSpeed::Slow;
    std::optional<job::JobJournal> journal;
    if (row.journal_through_faults) {
      JobSpec spec;
      spec.sources.push_back(JobSource{s.string(), {}, {}});
      spec.destination = fx.dst.string();
      spec.move_files = row.moving;
      spec.thread_speed = ThreadSpeed::Slow;
      auto created = job::create_job(faulty, fx.jobs(), spec);
      ASSERT_TRUE(created.has_value());
      journal.emplace(std::move(*created));
      job::begin_session(*journal);
    } else {
      journal.emplace(fx.new_job(in));
    }
    in.journal = &*journal;
    row.arrange(faulty);
    auto run = copy_job_driver(services, in);
    ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
    ASSERT_EQ(run->results.size(), kTree.size());
    for (const FileCopyResult& r : run->results) {
      EXPECT_FALSE(job::counts_as_done(r)) << r.source_path;
      EXPECT_TRUE(starts_with(r.error, row.error)) << r.source_path << ": " << r.error.value_or("");
      EXPECT_FALSE(r.moved) << r.source_path;
    }
    EXPECT_EQ(read_tree(s), kTree) << "a source went";
  }
}

// A drive whose volume sync sends no cache flush gets one flush after each
// volume sync, shared by the batch that sync serves, never one per file; a
// drive whose volume sync flushes itself gets none.
TEST(DurabilityFaultsTest, AnUnflushedDriveGetsOneFlushPerVolumeSyncAndNoOtherDriveAny) {
  Tree tree;
  for (int i = 0; i < 24; ++i) tree["f" + std::to_string(i) + ".txt"] = "evidence " + std::to_string(i);
  for (const bool moving : {false, true}) {
    for (const auto reach : {platform::VolumeReach::Whole, platform::VolumeReach::WholeUnflushed}) {
      const bool unflushed = reach == platform::VolumeReach::WholeUnflushed;
      SCOPED_TRACE(std::string(moving ? "move" : "copy") + (unflushed ? " onto an unflushed drive" : ""));
      RunFixture fx;
      const stdfs::path s = fx.src / "s";
      write_tree(s, tree);
      vesk::testing::FaultInjectingFileSystem faulty(platform::posix_file_system());
      faulty.set_reach(reach);
      const CopyServices services{faulty, fx.terminal, console::BarsDrawing::Off};
      auto in = fx.input({s}, ConflictMode::Skip, moving);
      auto run = copy_job_driver(services, in);
      ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
      EXPECT_EQ(run->outcome, CopyOutcome::completed());
      EXPECT_EQ(read_tree(fx.dst / "s"), tree);
      const int syncs = faulty.calls(Op::VolumeSync);
      EXPECT_GT(syncs, 0);
      EXPECT_EQ(faulty.calls(Op::VolumeFlush), unflushed ? syncs : 0);
    }
  }
}

struct RetryRow {
  const char* name;
  Op op;
  std::string_view first_error;
  bool ends_with;  // the error ends, rather than begins, with first_error
};

// A file that a rename moved whose only failure was the move's sync or its
// check's read is not given up: the run keeps its job, and the resume syncs
// or reads it again and records it moved and verified.
TEST(DurabilityFaultsTest, AResumeFinishesARenamedFileWhoseSyncOrCheckFailed) {
  const std::vector<RetryRow> rows = {
      {"the move's sync fails", Op::VolumeSync, job::kMoveNotForced, false},
      {"the check's read fails", Op::OpenUnbuffered, job::kMovedUnverified, true},
  };
  for (const RetryRow& row : rows) {
    SCOPED_TRACE(row.name);
    RunFixture fx;
    const stdfs::path s = fx.src / "s";
    write_tree(s, {{"a.txt", "moved evidence"}});
    vesk::testing::FaultInjectingFileSystem faulty(platform::posix_file_system());
    faulty.fail(row.op, EIO, 1);
    const CopyServices services{faulty, fx.terminal, console::BarsDrawing::Off};
    auto in = fx.input({s}, ConflictMode::Skip, true);
    std::string id;
    {
      auto journal = fx.new_job(in);
      id = journal.id;
      in.journal = &journal;
      auto run = copy_job_driver(services, in);
      ASSERT_TRUE(run.has_value());
      ASSERT_EQ(run->results.size(), 1u);
      const FileCopyResult& r = run->results[0];
      EXPECT_TRUE(r.moved);
      ASSERT_TRUE(r.error.has_value());
      EXPECT_TRUE(row.ends_with ? r.error->ends_with(row.first_error) : r.error->starts_with(row.first_error))
          << *r.error;
      EXPECT_FALSE(job::beyond_resume(r));
      job::end_session(journal, JobStatus::Completed, std::nullopt);
      const auto merged = job::merge_previous_results(journal, run->results, run->not_attempted);
      EXPECT_FALSE(job::should_delete_journal(journal, job::RunEnd::Completed, merged));
    }
    auto journal = fx.reopen_job(id);
    in.journal = &journal;
    auto run = copy_job_driver(fx.services, in);
    ASSERT_TRUE(run.has_value());
    job::end_session(journal, JobStatus::Completed, std::nullopt);
    const auto merged = job::merge_previous_results(journal, run->results, run->not_attempted);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_TRUE(merged[0].moved && merged[0].verified && !merged[0].error) << merged[0].error.value_or("");
    EXPECT_EQ(merged[0].dest_hash, vesk::testing::one_shot_digest(HashAlgorithm::Sha256, "moved evidence"));
    EXPECT_TRUE(job::should_delete_journal(journal, job::RunEnd::Completed, merged));
  }
}

// A folder of the destination that is another drive's mount point holds
// files that no sync of the destination's own volume covers: a batch of
// results is made durable on every volume its files lie on.
TEST(DurabilityFaultsTest, FilesOnADriveMountedInsideTheDestinationAreSyncedOnTheirDrive) {
  vesk::testing::TempDir tmp;
  const stdfs::path dst = tmp / "dst";
  const stdfs::path mount = dst / "inner";
  stdfs::create_directories(mount);
  // The inner drive first: a path is taken as on the first volume it lies in.
  vesk::testing::PowerCutFileSystem power({mount, tmp.path()});
  RunVolumes volumes(power);
  ASSERT_TRUE(volumes.hold(dst).has_value());
  std::vector<FileCopyResult> results;
  for (const stdfs::path& dest : {dst / "top.txt", mount / "deep.txt"}) {
    auto file = power.open_write(dest, platform::CreateMode::New);
    ASSERT_TRUE(file.has_value());
    const std::string bytes = dest.filename().string();
    ASSERT_TRUE((*file)->write_all(std::as_bytes(std::span(bytes))).has_value());
    FileCopyResult r;
    r.source_path = "/s/" + bytes;
    r.dest_path = dest;
    r.verified = true;
    results.push_back(r);
  }
  {
    ResultCommitter committer(nullptr, volumes);
    for (const FileCopyResult& r : results) committer.submit(r, [](FileCopyResult done) {
      EXPECT_TRUE(job::counts_as_done(done)) << done.error.value_or("");
    });
    committer.drain();
  }
  power.cut();
  for (const FileCopyResult& r : results) {
    EXPECT_EQ(vesk::testing::read_file(r.dest_path), stdfs::path(r.dest_path).filename().string()) << r.dest_path;
  }
}

// The run's last sync makes the folder times durable before its end can let
// the journal go: when it fails the run says so and its job stays.
TEST(DurabilityFaultsTest, ARunWhoseLastSyncFailsIsInterrupted) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  write_tree(s, {{"a.txt", "one"}});
  vesk::testing::FaultInjectingFileSystem faulty(platform::posix_file_system());
  // The first sync commits the file's result; the second is the run's last.
  faulty.fail(Op::VolumeSync, EIO, 2);
  const CopyServices services{faulty, fx.terminal, console::BarsDrawing::Off};
  auto in = fx.input({s});
  auto journal = fx.new_job(in);
  in.journal = &journal;
  auto run = copy_job_driver(services, in);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->results.size(), 1u);
  EXPECT_TRUE(job::counts_as_done(run->results[0])) << run->results[0].error.value_or("");
  EXPECT_EQ(run->outcome.kind, CopyOutcome::Kind::Interrupted);
  EXPECT_EQ(run->outcome.text, "The end of the run could not be forced to the drive: " + OsError{EIO}.text());
}

// A job whose report could not be placed durably keeps its journal, so
// that a resume writes the report; the resume then ends the job.
TEST(DurabilityFaultsTest, AJobKeepsItsJournalUntilItsReportIsPlaced) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  write_tree(s, kTree);
  vesk::testing::FaultInjectingFileSystem faulty(platform::posix_file_system());
  vesk::testing::FakeClock clock;
  const stdfs::path report = fx.tmp / "reports" / "case.txt";
  stdfs::create_directories(report.parent_path());
  JobSpec spec;
  spec.sources.push_back(JobSource{s.string(), {}, {}});
  spec.destination = fx.dst.string();
  spec.report_enabled = true;
  spec.report_path = report;
  auto created = job::create_job(faulty, fx.jobs(), spec, clock);
  ASSERT_TRUE(created.has_value());
  const std::string id = created->id;
  // Every sync of a folder by path fails from now on: the copy syncs its
  // volume, so only the report's folder is met.
  faulty.fail(Op::SyncPath, EIO, 0);
  DiscardedOutput out;
  const CopyServices services{faulty, fx.terminal, console::BarsDrawing::Off, nullptr, clock};
  auto ended = run_copy_session(services, out, std::move(*created), fx.control, {});
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->outcome.kind, CopyOutcome::Kind::Completed);
  ASSERT_TRUE(ended->report_error.has_value());
  EXPECT_TRUE(ended->report_error->ends_with("(the job stays unfinished: resume it to write the report)"))
      << *ended->report_error;
  EXPECT_TRUE(ended->journal_kept);
  EXPECT_TRUE(stdfs::exists(fx.jobs() / (id + ".jsonl")));

  auto reopened = job::open_job(fx.services.fs, fx.jobs(), id, clock);
  ASSERT_TRUE(reopened.has_value()) << engine_error_text(reopened.error());
  const CopyServices sound{fx.services.fs, fx.terminal, console::BarsDrawing::Off, nullptr, clock};
  auto resumed = run_copy_session(sound, out, std::move(*reopened), fx.control, {});
  ASSERT_TRUE(resumed.has_value());
  EXPECT_FALSE(resumed->report_error.has_value()) << resumed->report_error.value_or("");
  EXPECT_FALSE(resumed->journal_kept);
  EXPECT_FALSE(stdfs::exists(fx.jobs() / (id + ".jsonl")));
  EXPECT_NE(vesk::testing::read_file(report).find("a.txt"), std::string::npos);
}

}  // namespace
}  // namespace vesk::copier
