#include "job/job_output.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/engine_error.h"
#include "base/os_error.h"
#include "job/job_listing.h"
#include "job/job_store.h"
#include "job/job_store_fixture.h"
#include "report/copy_report.h"
#include "testing/fault_injecting_file_system.h"

namespace vesk::job {
namespace {

using vesk::testing::FaultInjectingFileSystem;
using vesk::testing::write_file;

class JobOutputTest : public JobStoreTest {
 protected:
  std::filesystem::path src_ = tmp_ / "src";
  std::filesystem::path out_ = tmp_ / "out";
  std::filesystem::path report_ = tmp_ / "report.txt";

  // A stopped job that created out/x, out/x/y and out/z, wrote out/x/y/1
  // (started only), out/x/2 (verified) and out/3 (failed verification),
  // skipped out/kept (already there), and never got to write out/gone.
  void SetUp() override {
    JobStoreTest::SetUp();
    std::filesystem::create_directories(src_);
    std::filesystem::create_directories(out_ / "x" / "y");
    std::filesystem::create_directories(out_ / "z");
    for (const char* f : {"x/y/1", "x/2", "3", "kept", "z/foreign"}) write_file(out_ / f, f);
    write_file(src_ / "2", "2");
    write_file(report_, "report");

    JobSpec spec = test_spec(out_);
    spec.move_files = false;
    spec.report_enabled = true;
    spec.report_path = report_;
    FileCopyResult skipped = file_result(src_ / "kept", out_ / "kept", "N/A", "N/A");
    skipped.skipped = true;
    FileCopyResult mismatch = file_result(src_ / "3", out_ / "3", "aa", "bb");
    mismatch.error = "Hash mismatch!";
    write_journal("job", {
                             job_record("job", "2024-05-01 09:00:00", spec),
                             session_start("2024-05-01 09:00:01"),
                             created_dirs({out_ / "x", out_ / "z"}),
                             created_dirs({out_ / "x" / "y", out_ / "x/"}),
                             started(src_ / "1", out_ / "x" / "y" / "1"),
                             started(src_ / "gone", out_ / "gone"),
                             file_record(file_result(src_ / "2", out_ / "x" / "2")),
                             file_record(mismatch),
                             file_record(skipped),
                             report_record("report"),
                         });
  }
};

TEST_F(JobOutputTest, DeletesWhatTheJobWroteThenItsJournal) {
  auto result = delete_job_files(fs_, jobs_, "job");
  ASSERT_TRUE(result.has_value()) << engine_error_text(result.error());
  EXPECT_EQ(*result, (DeleteOutputResult{3, 1, 2, true, {}}));
  for (const char* f : {"x/y/1", "x/2", "3", "x"}) EXPECT_FALSE(exists(out_ / f)) << f;
  // Sources, skipped destinations and files the job did not write stay, and
  // so does the folder holding one.
  EXPECT_TRUE(exists(src_ / "2"));
  EXPECT_TRUE(exists(out_ / "kept"));
  EXPECT_TRUE(exists(out_ / "z" / "foreign"));
  EXPECT_FALSE(exists(report_));
  EXPECT_FALSE(exists(jobs_ / "job.jsonl"));
  EXPECT_EQ(delete_job_files(fs_, jobs_, "job").error(), EngineError::read_file("no job with id job"));
}

TEST_F(JobOutputTest, FailuresAreListedAndKeepTheJournalForAnotherTry) {
  FaultInjectingFileSystem faulty(fs_);
  // Produced files go in path order: out/3, out/gone, out/x/2, out/x/y/1.
  faulty.fail(FaultInjectingFileSystem::Op::RemoveFile, EBUSY, 3);
  faulty.fail(FaultInjectingFileSystem::Op::RemoveDir, EBUSY, 0);
  auto result = delete_job_files(faulty, jobs_, "job");
  ASSERT_TRUE(result.has_value());
  const DeleteOutputResult expected{2, 1, 0, true, {{out_ / "x" / "2", OsError{EBUSY}.text()}}};
  EXPECT_EQ(*result, expected);
  EXPECT_TRUE(exists(out_ / "x" / "2"));
  EXPECT_TRUE(exists(jobs_ / "job.jsonl"));
  ASSERT_EQ(list_jobs(fs_, jobs_).size(), 1u);

  // A failed report deletion is listed as well.
  write_file(report_, "report");
  faulty.clear();
  faulty.fail(FaultInjectingFileSystem::Op::RemoveFile, EPERM, 5);
  result = delete_job_files(faulty, jobs_, "job");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (DeleteOutputResult{1, 3, 2, false, {{report_, OsError{EPERM}.text()}}}));
  EXPECT_TRUE(exists(jobs_ / "job.jsonl"));

  result = delete_job_files(fs_, jobs_, "job");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (DeleteOutputResult{0, 4, 0, true, {}}));
  EXPECT_FALSE(exists(jobs_ / "job.jsonl"));
}

// A download that a kill cut short left the temporary it recorded; a
// user's file named like it was never recorded. Deleting the output and
// discarding the job each remove the one and keep the other.
TEST_F(JobOutputTest, DeletingTheOutputOrDiscardingRemovesTheRecordedTemporaries) {
  enum class Way { DeleteOutput, Discard };
  for (const Way way : {Way::DeleteOutput, Way::Discard}) {
    SCOPED_TRACE(way == Way::DeleteOutput ? "delete output" : "discard");
    const std::filesystem::path killed = out_ / "x" / "big.bin.partial-job";
    const std::filesystem::path mine = out_ / "mine.bin.partial-job";
    write_file(killed, "cut short");
    write_file(mine, "the user's own");
    JobSpec spec = test_spec(out_);
    spec.report_enabled = false;
    write_journal("dl", {job_record("dl", "2024-05-01 09:00:00", spec), session_start("2024-05-01 09:00:01"),
                         created_dirs({out_ / "x"}), Record{Record::Temporary{killed}}});
    if (way == Way::DeleteOutput) {
      auto result = delete_job_files(fs_, jobs_, "dl");
      ASSERT_TRUE(result.has_value()) << engine_error_text(result.error());
      EXPECT_TRUE(result->failed.empty());
      EXPECT_EQ(result->deleted_files, 0u) << "a temporary is no copied file";
    } else {
      ASSERT_TRUE(discard_job(fs_, jobs_, "dl").has_value());
    }
    EXPECT_FALSE(exists(killed));
    EXPECT_EQ(vesk::testing::read_file(mine), "the user's own");
    EXPECT_FALSE(exists(jobs_ / "dl.jsonl"));
  }
}

TEST_F(JobOutputTest, TheReportIsLeftAloneWhenReportsWereOff) {
  JobSpec spec = test_spec(out_);
  spec.report_enabled = false;
  spec.report_path = report_;
  write_journal("noreport", {job_record("noreport", "2024-05-01 09:00:00", spec)});
  EXPECT_EQ(delete_job_files(fs_, jobs_, "noreport").value(), DeleteOutputResult{});
  EXPECT_TRUE(exists(report_));
  EXPECT_FALSE(exists(jobs_ / "noreport.jsonl"));

  write_journal("damaged", {session_start("2024-05-01 09:00:00")});
  EXPECT_EQ(delete_job_files(fs_, jobs_, "damaged").error(),
            EngineError::read_file("the job journal is damaged (no job record)"));
  EXPECT_TRUE(exists(jobs_ / "damaged.jsonl"));
}

TEST_F(JobOutputTest, AMoveJobKeepsTheFilesWhoseSourcesAreGone) {
  // out/m1 was moved (its source is gone), out/m2 was started before a stop
  // (its source is still there), out/m3 was moved and then deleted by hand.
  const std::filesystem::path moves = tmp_ / "moves";
  std::filesystem::create_directories(moves);
  write_file(moves / "m1", "moved");
  write_file(moves / "m2", "copy");
  write_file(src_ / "m2", "copy");
  JobSpec spec = test_spec(moves);
  spec.move_files = true;
  FileCopyResult moved = file_result(src_ / "m1", moves / "m1");
  moved.moved = true;
  FileCopyResult gone = file_result(src_ / "m3", moves / "m3");
  gone.moved = true;
  write_journal("move", {job_record("move", "2024-05-01 09:00:00", spec), session_start("2024-05-01 09:00:01"),
                         started(src_ / "m1", moves / "m1"), file_record(moved), started(src_ / "m2", moves / "m2"),
                         file_record(gone)});

  auto result = delete_job_files(fs_, jobs_, "move");
  ASSERT_TRUE(result.has_value()) << engine_error_text(result.error());
  EXPECT_EQ(*result, (DeleteOutputResult{1, 1, 0, false, {{moves / "m1", kOnlyCopyText}}}));
  EXPECT_TRUE(exists(moves / "m1"));
  EXPECT_FALSE(exists(moves / "m2"));
  EXPECT_TRUE(exists(src_ / "m2"));
  EXPECT_TRUE(exists(jobs_ / "move.jsonl"));
}

// A journal of an earlier version records no report marks: its report is
// the file that names the job, as the final report of a kept job does.
TEST_F(JobStoreTest, AJournalWithoutReportMarksOwnsOnlyAReportNamingItsJob) {
  const std::filesystem::path report = tmp_ / "report.txt";
  JobSpec spec = test_spec(tmp_ / "out");
  spec.report_enabled = true;
  spec.report_path = report;
  struct Case {
    const char* what;
    std::string text;
    bool own;
  };
  const std::vector<Case> cases = {
      {"names the job", "Status: stopped\n" + report::job_id_line("old-1") + "FILE DETAILS:\n", true},
      {"names another job", report::job_id_line("old-2"), false},
      {"names no job", "notes\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_journal("old-1", {job_record("old-1", "2024-05-01 09:00:00", spec), session_start("2024-05-01 09:00:01")});
    write_file(report, c.text);
    EXPECT_EQ(open_job(fs_, jobs_, "old-1", clock_).has_value(), c.own);
    auto deleted = delete_job_files(fs_, jobs_, "old-1");
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(deleted->report_deleted, c.own);
    EXPECT_EQ(std::filesystem::exists(report), !c.own);
  }
}

}  // namespace
}  // namespace vesk::job
