#include "job/job_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <variant>

#include "base/engine_error.h"
#include "base/os_error.h"
#include "job/job_listing.h"
#include "job/job_store.h"
#include "job/job_store_fixture.h"
#include "job/session.h"
#include "report/copy_report.h"
#include "report/report_text.h"
#include "testing/acting_file_system.h"
#include "testing/bind_mount.h"
#include "testing/bindfs_mount.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/fuse_mount.h"
#include "testing/loop_image.h"
#include "testing/os_text.h"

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
  EXPECT_EQ(*result, (DeleteOutputResult{3, 1, 2, true, {}, std::nullopt, {}}));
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

// An examiner saving at the report path while "Delete All Copied Files"
// removes the job's report: what they saved is never the file removed.
TEST_F(JobOutputTest, AFileSavedAtTheReportPathWhileTheReportIsDeletedStays) {
  struct Case {
    const char* what;
    std::uint64_t save_before;  // the rename or removal before which the examiner saves
    bool report_deleted;
    std::optional<std::string> report_kept;
  };
  const std::vector<Case> cases = {
      {"edited just before it is removed", 1, false, kReportEditedText},
      {"saved anew once the report left the path", 2, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    vesk::testing::ActingFileSystem acting(fs_, [&](std::uint64_t call) {
      if (call == c.save_before) write_file(report_, "examiner's notes");
    });
    auto result = delete_job_files(acting, jobs_, "job");
    ASSERT_TRUE(result.has_value()) << engine_error_text(result.error());
    EXPECT_EQ(result->report_deleted, c.report_deleted);
    EXPECT_EQ(result->report_kept, c.report_kept);
    EXPECT_EQ(vesk::testing::read_file(report_), "examiner's notes");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"jobs", "out", "report.txt", "src"}));
  }
}

TEST_F(JobOutputTest, FailuresAreListedAndKeepTheJournalForAnotherTry) {
  FaultInjectingFileSystem faulty(fs_);
  // Produced files go in path order: out/3, out/gone, out/x/2, out/x/y/1.
  faulty.fail(FaultInjectingFileSystem::Op::RemoveFile, EBUSY, 3);
  faulty.fail(FaultInjectingFileSystem::Op::RemoveDir, EBUSY, 0);
  auto result = delete_job_files(faulty, jobs_, "job");
  ASSERT_TRUE(result.has_value());
  const DeleteOutputResult expected{2, 1, 0, true, {{out_ / "x" / "2", OsError{EBUSY}.text()}}, std::nullopt, {}};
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
  EXPECT_EQ(*result, (DeleteOutputResult{1, 3, 2, false, {{report_, OsError{EPERM}.text()}}, std::nullopt, {}}));
  EXPECT_TRUE(exists(jobs_ / "job.jsonl"));

  result = delete_job_files(fs_, jobs_, "job");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (DeleteOutputResult{0, 4, 0, true, {}, std::nullopt, {}}));
  EXPECT_FALSE(exists(jobs_ / "job.jsonl"));
}

// A download that a kill cut short left the temporary it recorded; a
// user's file named like it was never recorded. Deleting the output and
// discarding the job each remove the one and keep the other.
TEST_F(JobOutputTest, DeletingTheOutputOrDiscardingRemovesTheRecordedTemporaries) {
  enum class Way { DeleteOutput, Discard };
  for (const Way way : {Way::DeleteOutput, Way::Discard}) {
    SCOPED_TRACE(way == Way::DeleteOutput ? "delete output" : "discard");
    const std::filesystem::path killed = out_ / "x" / "big.bin.partial-dl";
    const std::filesystem::path mine = out_ / "mine.bin.partial-dl";
    // A report's temporary is named after the report path of its session,
    // which a kept report moved beside it since.
    const std::filesystem::path first_report = tmp_ / "first.txt";
    const std::filesystem::path report_killed = tmp_ / "first.txt.partial-0123abcd";
    write_file(killed, "cut short");
    write_file(report_killed, "a report cut short");
    write_file(mine, "the user's own");
    JobSpec spec = test_spec(out_);
    spec.report_enabled = false;
    spec.report_path = first_report;
    JobSpec moved = spec;
    moved.report_path = tmp_ / "first (1).txt";
    write_journal("dl", {job_record("dl", "2024-05-01 09:00:00", spec), session_start("2024-05-01 09:00:01"),
                         created_dirs({out_ / "x"}), Record{Record::Temporary{killed}},
                         Record{Record::Temporary{report_killed}}, job_record("dl", "2024-05-01 09:00:00", moved)});
    if (way == Way::DeleteOutput) {
      auto result = delete_job_files(fs_, jobs_, "dl");
      ASSERT_TRUE(result.has_value()) << engine_error_text(result.error());
      EXPECT_TRUE(result->failed.empty());
      EXPECT_TRUE(result->ignored.empty());
      EXPECT_EQ(result->deleted_files, 0u) << "a temporary is no copied file";
    } else {
      ASSERT_TRUE(discard_job(fs_, jobs_, "dl").has_value());
    }
    EXPECT_FALSE(exists(killed));
    EXPECT_FALSE(exists(report_killed));
    EXPECT_EQ(vesk::testing::read_file(mine), "the user's own");
    EXPECT_FALSE(exists(jobs_ / "dl.jsonl"));
  }
}

// A damaged or hand-edited journal may name anything. Whatever its
// Temporary, File, Started and CreatedDirs records name outside the job's
// destination and report folder, or in a form the job never makes, is left
// alone by the deletion of the output, by a discard and by a resume, and the
// deletion says what it ignored.
TEST_F(JobOutputTest, HostileRecordsTouchNothingOutsideTheJob) {
  const std::filesystem::path victim = tmp_ / "victim";
  std::filesystem::create_directories(victim / "empty");
  write_file(victim / "evidence.txt", "evidence");
  write_file(victim / "ev.partial-job", "evidence");
  write_file(victim / "ev.partial-0123abcd", "evidence");
  write_file(out_ / "mine.txt", "the user's own");
  std::filesystem::create_symlink(victim, out_ / "lnk");
  const std::vector<std::pair<const char*, std::vector<Record>>> cases = {
      {"absolute temporary", {Record{Record::Temporary{victim / "evidence.txt"}}}},
      {"temporary of a temporary's form outside", {Record{Record::Temporary{victim / "ev.partial-0123abcd"}}}},
      {"temporary through ..", {Record{Record::Temporary{out_ / ".." / "victim" / "ev.partial-job"}}}},
      {"temporary through a link", {Record{Record::Temporary{out_ / "lnk" / "ev.partial-job"}}}},
      {"a user's file as a temporary", {Record{Record::Temporary{out_ / "mine.txt"}}}},
      {"beside the report, not named after it", {Record{Record::Temporary{tmp_ / "other.partial-0123abcd"}}}},
      {"beside the report, named after a part of it", {Record{Record::Temporary{tmp_ / "rep.partial-0123abcd"}}}},
      {"file outside", {file_record(file_result(src_ / "e", victim / "evidence.txt"))}},
      {"file through ..", {file_record(file_result(src_ / "e", out_ / ".." / "victim" / "evidence.txt"))}},
      {"file through a link", {started(src_ / "e", out_ / "lnk" / "evidence.txt")}},
      {"folder outside", {created_dirs({victim / "empty"})}},
  };
  write_file(tmp_ / "other.partial-0123abcd", "evidence");
  write_file(tmp_ / "rep.partial-0123abcd", "evidence");
  const auto victim_tree = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(victim)) names.push_back(e.path().native());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = victim_tree();
  enum class Way { DeleteOutput, Discard, Resume };
  for (const auto& [name, records] : cases) {
    for (const Way way : {Way::DeleteOutput, Way::Discard, Way::Resume}) {
      SCOPED_TRACE(std::string(name) + (way == Way::DeleteOutput ? ", delete output"
                                        : way == Way::Discard    ? ", discard"
                                                                 : ", resume"));
      JobSpec spec = test_spec(out_);
      spec.move_files = false;
      spec.report_enabled = false;
      spec.report_path = report_;
      std::vector<Record> journal = {job_record("h", "2024-05-01 09:00:00", spec),
                                     session_start("2024-05-01 09:00:01")};
      journal.insert(journal.end(), records.begin(), records.end());
      write_journal("h", journal);
      if (way == Way::DeleteOutput) {
        auto result = delete_job_files(fs_, jobs_, "h");
        ASSERT_TRUE(result.has_value()) << engine_error_text(result.error());
        EXPECT_EQ(result->deleted_files, 0u);
        EXPECT_EQ(result->removed_folders, 0u);
        // Named outside the job: ignored; through a link inside it: refused
        // by the file system, and listed as not deleted.
        EXPECT_EQ(result->ignored.size() + result->failed.size(), 1u);
      } else if (way == Way::Discard) {
        ASSERT_TRUE(discard_job(fs_, jobs_, "h").has_value());
      } else {
        auto job = open_job(fs_, jobs_, "h", clock_);
        ASSERT_TRUE(job.has_value()) << engine_error_text(job.error());
        begin_session(*job);
        end_session(*job, JobStatus::Stopped, std::nullopt);
        // Only temporaries are removed at a resume; those it left are said.
        const bool temporary = std::holds_alternative<Record::Temporary>(records.front().value);
        EXPECT_EQ(job->records_note.has_value(), temporary);
      }
      std::filesystem::remove(jobs_ / "h.jsonl");
      EXPECT_EQ(victim_tree(), before);
      EXPECT_EQ(vesk::testing::read_file(victim / "evidence.txt"), "evidence");
      EXPECT_EQ(vesk::testing::read_file(out_ / "mine.txt"), "the user's own");
      EXPECT_EQ(vesk::testing::read_file(tmp_ / "other.partial-0123abcd"), "evidence");
      EXPECT_EQ(vesk::testing::read_file(tmp_ / "rep.partial-0123abcd"), "evidence");
    }
  }
}

// The destination the journal names by its identity is moved away after a
// kill and something else put at its path. Deleting the output and resuming
// refuse, saying what stands there, and touch neither it nor the job's own
// folder; discarding forgets the job all the same, removing nothing in the
// destination, and says so. Where the path still leads to the job's folder
// all three go on; where nothing is there (a power cut can take a folder
// just made) they go on without it.
TEST_F(JobOutputTest, ADestinationNoLongerTheJobsIsRefusedByEveryWay) {
  namespace stdfs = std::filesystem;
  const stdfs::path moved = tmp_ / "out.moved";
  const stdfs::path victim = tmp_ / "victim";
  const char* const kNames[] = {"x/y/1", "x/2", "x/big.bin.partial-swap"};
  enum class Swap {
    LinkToVictim,
    OtherFolder,
    File,
    LinkToOwnFolder,
    Gone,
    MadeAnew,
    BoundOver,
    FuseFolderBound,
    LinkToFuseFolder
  };
  enum class Way { DeleteOutput, Discard, Resume };
  struct Row {
    Swap swap;
    const char* name;
    DestinationFound found;
  };
  const Row rows[] = {
      {Swap::LinkToVictim, "a link to another folder", DestinationFound::Link},
      {Swap::OtherFolder, "another folder copied there", DestinationFound::NewerFolder},
      {Swap::File, "a file", DestinationFound::NotFolder},
      {Swap::LinkToOwnFolder, "a link to the job's folder", DestinationFound::Same},
      {Swap::Gone, "nothing", DestinationFound::Nothing},
      {Swap::MadeAnew, "the folder deleted and made anew", DestinationFound::NewerFolder},
      {Swap::BoundOver, "an older folder bound there", DestinationFound::OtherFolder},
      {Swap::FuseFolderBound, "a folder of a FUSE drive bound there", DestinationFound::OtherDrive},
      {Swap::LinkToFuseFolder, "a link to a folder of a FUSE drive", DestinationFound::Link},
  };
  const auto tree = [](const stdfs::path& root) {
    std::vector<std::string> names;
    if (!stdfs::exists(root)) return names;
    if (!stdfs::is_directory(root)) return std::vector<std::string>{vesk::testing::read_file(root)};
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
      names.push_back(e.path().lexically_relative(root).native() + "=" +
                      (e.is_regular_file() ? vesk::testing::read_file(e.path()) : std::string("/")));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const Row& row : rows) {
    for (const Way way : {Way::DeleteOutput, Way::Discard, Way::Resume}) {
      SCOPED_TRACE(std::string(row.name) + (way == Way::DeleteOutput ? ", delete output"
                                            : way == Way::Discard    ? ", discard"
                                                                     : ", resume"));
      for (const stdfs::path& p : {out_, moved, victim}) stdfs::remove_all(p);
      // The victim is older than the job's folder.
      for (const stdfs::path& root : {victim, out_}) {
        for (const char* f : kNames) {
          stdfs::create_directories((root / f).parent_path());
          write_file(root / f, root == out_ ? "the job's" : "evidence");
        }
      }
      JobSpec spec = test_spec(out_);
      spec.move_files = false;
      spec.report_enabled = false;
      write_journal("swap", {job_record("swap", "2024-05-01 09:00:00", spec), session_start("2024-05-01 09:00:01"),
                             preexisting_at(out_),
                             created_dirs({out_ / "x", out_ / "x" / "y"}), started(src_ / "1", out_ / "x" / "y" / "1"),
                             file_record(file_result(src_ / "2", out_ / "x" / "2")),
                             Record{Record::Temporary{out_ / "x" / "big.bin.partial-swap"}}});
      stdfs::rename(out_, moved);
      std::optional<vesk::testing::BindMount> bound;
      std::optional<vesk::testing::BindfsMount> fuse;
      switch (row.swap) {
        case Swap::LinkToVictim: stdfs::create_directory_symlink(victim, out_); break;
        case Swap::OtherFolder: stdfs::copy(victim, out_, stdfs::copy_options::recursive); break;
        case Swap::File: write_file(out_, "a file"); break;
        case Swap::LinkToOwnFolder: stdfs::create_directory_symlink(moved, out_); break;
        case Swap::Gone: break;
        case Swap::MadeAnew:
          // Put back by hand: the same names, in a folder made since.
          stdfs::remove_all(moved);
          stdfs::copy(victim, out_, stdfs::copy_options::recursive);
          break;
        case Swap::BoundOver:
          stdfs::create_directory(out_);
          bound.emplace(victim, out_);
          if (!bound->mounted()) GTEST_SKIP() << bound->why_not();
          break;
        case Swap::FuseFolderBound:
        case Swap::LinkToFuseFolder:
          fuse.emplace();
          VESK_REQUIRE_FUSE(*fuse);
          stdfs::copy(victim, fuse->path() / "victim", stdfs::copy_options::recursive);
          if (row.swap == Swap::LinkToFuseFolder) {
            stdfs::create_directory_symlink(fuse->path() / "victim", out_);
            break;
          }
          stdfs::create_directory(out_);
          bound.emplace(fuse->path() / "victim", out_);
          if (!bound->mounted()) GTEST_SKIP() << bound->why_not();
          break;
      }
      const auto victim_before = tree(victim);
      const auto moved_before = tree(moved);
      const auto at_dest_before = tree(out_);
      const bool refused = row.found != DestinationFound::Same && row.found != DestinationFound::Nothing;
      const EngineError refusal = EngineError::copy_file(destination_refusal_text(out_, row.found));
      if (way == Way::DeleteOutput) {
        auto result = delete_job_files(fs_, jobs_, "swap");
        if (refused) {
          ASSERT_FALSE(result.has_value());
          EXPECT_EQ(result.error(), refusal);
        } else {
          ASSERT_TRUE(result.has_value()) << engine_error_text(result.error());
          EXPECT_EQ(result->deleted_files, row.found == DestinationFound::Same ? 2u : 0u);
          EXPECT_TRUE(result->failed.empty());
        }
      } else if (way == Way::Discard) {
        auto result = discard_job(fs_, jobs_, "swap");
        ASSERT_TRUE(result.has_value()) << engine_error_text(result.error());
        EXPECT_EQ(*result, row.found == DestinationFound::Same ? std::nullopt
                                                               : std::optional(destination_left_note(out_, row.found)));
        EXPECT_FALSE(exists(jobs_ / "swap.jsonl")) << "a discard always forgets the job";
      } else {
        auto job = open_job(fs_, jobs_, "swap", clock_);
        if (refused) {
          ASSERT_FALSE(job.has_value());
          EXPECT_EQ(job.error(), refusal);
        } else {
          ASSERT_TRUE(job.has_value()) << engine_error_text(job.error());
          EXPECT_EQ(job->destination_folder != nullptr, row.found == DestinationFound::Same);
          begin_session(*job);
          end_session(*job, JobStatus::Stopped, std::nullopt);
        }
      }
      EXPECT_EQ(tree(victim), victim_before);
      if (refused || row.found == DestinationFound::Nothing) {
        EXPECT_EQ(tree(moved), moved_before);
        EXPECT_EQ(tree(out_), at_dest_before);
        if (refused) {
          EXPECT_EQ(exists(jobs_ / "swap.jsonl"), way != Way::Discard) << "kept for a later try";
        }
      } else {
        // What the way removes, it removes from the job's own folder.
        EXPECT_FALSE(exists(moved / "x" / "big.bin.partial-swap"));
        EXPECT_EQ(exists(moved / "x" / "2"), way != Way::DeleteOutput);
      }
      bound.reset();
      fuse.reset();
      stdfs::remove_all(out_);
      stdfs::remove(jobs_ / "swap.jsonl");
    }
  }
}

// The SHA-256 of "the job's", a copy as the journal recorded it; and the
// digest recorded of a copy whose file holds "changed since" now.
constexpr const char* kJobsDigest = "cf23afdd19648d9d5e3fae7c53967b1169014509600649d2d4082a8415f86573";
constexpr const char* kJobsDigest3 = "0000000000000000000000000000000000000000000000000000000000000003";

// The destination's drive unplugged and plugged in again, or remounted: it
// comes back with another device number, and a FUSE driver may number its
// folders anew. Where the drive keeps what tells the folder (ext4: its
// UUID, the folder's inode and birth time, or its generation where inodes
// have no room for a birth time), every way goes on, also for a journal of
// the earlier version that recorded the device and inode alone; a folder
// deleted and made anew there is refused. Where it keeps nothing (FUSE
// drivers after a remount), a resume writes into the folder named, the
// deletion of the output removes only the files that still hold the digest
// the job recorded of them, and a discard forgets the job and leaves the
// folder alone. Within a mount that stands, another folder is told on
// every drive; a drive that is not there, and a link put in the folder's
// place on a drive that cannot confirm the folder, are refused.
TEST_F(JobOutputTest, AReplugOrRemountKeepsTheJobWhereTheDriveCanTell) {
  namespace stdfs = std::filesystem;
  using vesk::testing::LoopImage;
  enum class Drive { Ext4, Ext4SmallInodes, ExfatFuse, Bindfs };
  enum class Change {
    Replug,
    ReplugAndMadeAnew,
    MadeAnew,
    OtherFolderMovedIn,
    Link,
    ReplugAndLink,
    Unplug,
    OnAnotherDevice,
    None
  };
  enum class Way { DeleteOutput, Discard, Resume };
  struct Row {
    const char* name;
    Drive drive;
    Change change;
    bool earlier_journal;
    DestinationFound found;
  };
  const Row rows[] = {
      {"ext4 on another loop device", Drive::Ext4, Change::Replug, false, DestinationFound::Same},
      {"ext4 on another loop device, earlier journal", Drive::Ext4, Change::Replug, true, DestinationFound::Same},
      {"ext4 replugged, the folder made anew", Drive::Ext4, Change::ReplugAndMadeAnew, false,
       DestinationFound::NewerFolder},
      {"ext4 unplugged, its mount point left", Drive::Ext4, Change::Unplug, false, DestinationFound::DriveAbsent},
      {"exFAT through FUSE on another loop device", Drive::ExfatFuse, Change::Replug, false,
       DestinationFound::Unconfirmed},
      {"bindfs remounted", Drive::Bindfs, Change::Replug, false, DestinationFound::Unconfirmed},
      {"bindfs remounted on another device number, earlier journal", Drive::Bindfs, Change::OnAnotherDevice, true,
       DestinationFound::Unconfirmed},
      {"bindfs still mounted", Drive::Bindfs, Change::None, false, DestinationFound::Unconfirmed},
      {"bindfs still mounted, earlier journal", Drive::Bindfs, Change::None, true, DestinationFound::Unconfirmed},
      {"ext4 with 128-byte inodes on another loop device", Drive::Ext4SmallInodes, Change::Replug, false,
       DestinationFound::Same},
      {"ext4 with 128-byte inodes, the folder made anew with its number", Drive::Ext4SmallInodes, Change::MadeAnew,
       false, DestinationFound::NewerFolder},
      {"exFAT through FUSE unplugged, its mount point left", Drive::ExfatFuse, Change::Unplug, false,
       DestinationFound::DriveAbsent},
      {"bindfs unmounted, its mount point left", Drive::Bindfs, Change::Unplug, false,
       DestinationFound::DriveAbsent},
      {"exFAT through FUSE, another folder moved into its place", Drive::ExfatFuse, Change::OtherFolderMovedIn,
       false, DestinationFound::Unconfirmed},
      {"bindfs, another folder moved into its place", Drive::Bindfs, Change::OtherFolderMovedIn, false,
       DestinationFound::OtherFolder},
      {"bindfs still mounted, a link to the job's folder", Drive::Bindfs, Change::Link, false,
       DestinationFound::Link},
      {"bindfs remounted, a link to the job's folder", Drive::Bindfs, Change::ReplugAndLink, false,
       DestinationFound::Link},
  };
  for (const Row& row : rows) {
    for (const Way way : {Way::DeleteOutput, Way::Discard, Way::Resume}) {
      SCOPED_TRACE(std::string(row.name) + (way == Way::DeleteOutput ? ", delete output"
                                            : way == Way::Discard    ? ", discard"
                                                                     : ", resume"));
      std::optional<LoopImage> image;
      std::optional<vesk::testing::BindfsMount> fuse;
      if (row.drive == Drive::Bindfs) {
        fuse.emplace();
        VESK_REQUIRE_FUSE(*fuse);
      } else {
        image.emplace(row.drive == Drive::Ext4              ? LoopImage::Kind::Ext4
                      : row.drive == Drive::Ext4SmallInodes ? LoopImage::Kind::Ext4SmallInodes
                                                            : LoopImage::Kind::ExfatFuse);
        if (!image->mounted()) GTEST_SKIP() << image->why_not();
      }
      const stdfs::path dst = (image ? image->path() : fuse->path()) / "dst";
      const stdfs::path other = dst.parent_path() / "other";
      stdfs::create_directories(dst / "x");
      write_file(dst / "x" / "2", "the job's");
      write_file(dst / "x" / "3", "changed since");
      write_file(dst / "x" / "big.bin.partial-swap", "cut short");
      const auto put_later_folder = [](const stdfs::path& at) {
        stdfs::create_directories(at / "x");
        write_file(at / "x" / "2", "a later job's");
        write_file(at / "x" / "3", "a later job's");
        write_file(at / "x" / "big.bin.partial-swap", "a later job's");
      };
      if (row.change == Change::OtherFolderMovedIn) put_later_folder(other);
      JobSpec spec = test_spec(dst);
      spec.move_files = false;
      spec.report_enabled = false;
      const FolderIdentity recorded = row.earlier_journal ? earlier_identity_of(dst) : identity_of(dst);
      write_journal("swap", {job_record("swap", "2024-05-01 09:00:00", spec), session_start("2024-05-01 09:00:01"),
                             Record{Record::Preexisting{SourceKind::Local, {}, recorded}}, created_dirs({dst / "x"}),
                             file_record(file_result(src_ / "2", dst / "x" / "2", kJobsDigest, kJobsDigest)),
                             file_record(file_result(src_ / "3", dst / "x" / "3", kJobsDigest3, kJobsDigest3)),
                             Record{Record::Temporary{dst / "x" / "big.bin.partial-swap"}}});
      if (row.change == Change::Unplug) {
        ASSERT_TRUE(image ? image->unplug() : fuse->unmount()) << (image ? image->why_not() : fuse->why_not());
      } else if (row.change == Change::OnAnotherDevice) {
        const std::uint64_t before = earlier_identity_of(dst).device;
        ASSERT_TRUE(fuse->remount(vesk::testing::BindfsMount::Device::Another)) << fuse->why_not();
        ASSERT_NE(earlier_identity_of(dst).device, before);
      } else if (row.change == Change::Replug || row.change == Change::ReplugAndMadeAnew ||
                 row.change == Change::ReplugAndLink) {
        ASSERT_TRUE(image ? image->replug() : fuse->remount()) << (image ? image->why_not() : fuse->why_not());
      }
      switch (row.change) {
        case Change::ReplugAndMadeAnew:
          stdfs::remove_all(dst);
          put_later_folder(dst);
          break;
        case Change::MadeAnew:
          stdfs::remove_all(dst);
          put_later_folder(dst);
          // The drive gives the freed number again: only its generation
          // tells the folder.
          ASSERT_EQ(earlier_identity_of(dst).inode, recorded.inode);
          break;
        case Change::OtherFolderMovedIn:
          stdfs::rename(dst, dst.parent_path() / "moved");
          stdfs::rename(other, dst);
          break;
        case Change::Link:
        case Change::ReplugAndLink:
          stdfs::rename(dst, dst.parent_path() / "moved");
          stdfs::create_directory_symlink("moved", dst);
          break;
        default: break;
      }
      const std::string before_2 = exists(dst) ? vesk::testing::read_file(dst / "x" / "2") : "";
      const std::string before_3 = exists(dst) ? vesk::testing::read_file(dst / "x" / "3") : "";
      const bool same = row.found == DestinationFound::Same;
      const bool unconfirmed = row.found == DestinationFound::Unconfirmed;
      // A remount is said where the drive tells one: by its mount id, or by
      // another device number where the journal or the system records none.
      const bool remounted = unconfirmed && mounted_again(recorded, identity_of(dst));
      // The folder there holds a later job's files at the job's names.
      const bool strangers = row.change == Change::OtherFolderMovedIn || row.change == Change::MadeAnew ||
                             row.change == Change::ReplugAndMadeAnew;
      if (way == Way::DeleteOutput) {
        auto result = delete_job_files(fs_, jobs_, "swap");
        if (same) {
          ASSERT_TRUE(result.has_value()) << engine_error_text(result.error());
          EXPECT_EQ(result->deleted_files, 2u);
        } else if (unconfirmed && strangers) {
          ASSERT_TRUE(result.has_value()) << engine_error_text(result.error());
          EXPECT_EQ(result->deleted_files, 0u);
          const std::string changed = unconfirmed_copy_text(UnconfirmedCopy::DigestChanged, remounted);
          EXPECT_EQ(result->failed, (std::vector<std::pair<stdfs::path, std::string>>{{dst / "x" / "2", changed},
                                                                                       {dst / "x" / "3", changed}}));
        } else if (unconfirmed) {
          ASSERT_TRUE(result.has_value()) << engine_error_text(result.error());
          EXPECT_EQ(result->deleted_files, 1u);
          EXPECT_EQ(result->failed,
                    (std::vector<std::pair<stdfs::path, std::string>>{
                        {dst / "x" / "3", unconfirmed_copy_text(UnconfirmedCopy::DigestChanged, remounted)}}));
        } else {
          ASSERT_FALSE(result.has_value());
          EXPECT_EQ(result.error(), EngineError::copy_file(destination_refusal_text(dst, row.found)));
        }
      } else if (way == Way::Discard) {
        auto result = discard_job(fs_, jobs_, "swap");
        ASSERT_TRUE(result.has_value()) << engine_error_text(result.error());
        EXPECT_EQ(*result, same ? std::nullopt : std::optional(destination_left_note(dst, row.found, {}, remounted)));
      } else {
        auto job = open_job(fs_, jobs_, "swap", clock_);
        if (row.found == DestinationFound::Same || row.found == DestinationFound::Unconfirmed) {
          ASSERT_TRUE(job.has_value()) << engine_error_text(job.error());
          EXPECT_NE(job->destination_folder, nullptr);
          begin_session(*job);
          end_session(*job, JobStatus::Stopped, std::nullopt);
        } else {
          ASSERT_FALSE(job.has_value());
          EXPECT_EQ(job.error(), EngineError::copy_file(destination_refusal_text(dst, row.found)));
        }
      }
      // Only a way that went on in the job's own folder removed anything,
      // and in one its drive cannot confirm only what holds the job's
      // digest.
      const bool went_on = same || (unconfirmed && way != Way::Discard);
      if (row.change == Change::Unplug) {
        EXPECT_FALSE(exists(dst)) << "nothing is made on the drive beneath";
      } else {
        EXPECT_EQ(exists(dst / "x" / "big.bin.partial-swap"), !went_on);
        if (way == Way::DeleteOutput && (same || unconfirmed) && !strangers) {
          EXPECT_FALSE(exists(dst / "x" / "2"));
        } else {
          EXPECT_EQ(vesk::testing::read_file(dst / "x" / "2"), before_2);
        }
        if (way == Way::DeleteOutput && same) {
          EXPECT_FALSE(exists(dst / "x" / "3"));
        } else {
          EXPECT_EQ(vesk::testing::read_file(dst / "x" / "3"), before_3);
        }
      }
      stdfs::remove(jobs_ / "swap.jsonl");
    }
  }
}

// Each copy "Delete All Copied Files" keeps in a folder its drive cannot
// confirm as the job's says why it stays, and a discard of the job says why
// it left the folder alone: the drive was mounted again only where it tells
// so (here by another device number), not where the folder was numbered
// anew while the drive stayed mounted (a journal of the earlier version,
// which recorded that number alone, on a FUSE drive).
TEST_F(JobOutputTest, WhatDeleteKeepsInAnUnconfirmedFolderSaysWhy) {
  namespace stdfs = std::filesystem;
  enum class Recorded { StartedOnly, Unhashed, OtherDigest, Unreadable };
  enum class Since { Remount, RenumberedWhileMounted };
  struct Row {
    const char* name;
    Recorded recorded;
    Since since;
    std::string kept;
  };
  const Row rows[] = {
      {"an unfinished copy, its Started line alone", Recorded::StartedOnly, Since::Remount,
       "kept: its folder's drive cannot tell this folder from another since it was mounted again, and no digest "
       "was recorded for this copy to tell it by"},
      {"a copy of a job without hashing", Recorded::Unhashed, Since::Remount,
       "kept: its folder's drive cannot tell this folder from another since it was mounted again, and no digest "
       "was recorded for this copy to tell it by"},
      {"a copy that no longer holds its digest", Recorded::OtherDigest, Since::Remount,
       "kept: its folder's drive cannot tell this folder from another since it was mounted again, and this file "
       "no longer holds the digest this job recorded for its copy"},
      {"a copy that cannot be read", Recorded::Unreadable, Since::Remount,
       "kept: its folder's drive cannot tell this folder from another since it was mounted again, and this file "
       "could not be read to check the digest this job recorded for its copy: " + vesk::testing::os_text(EIO)},
      {"an unfinished copy, no remount", Recorded::StartedOnly, Since::RenumberedWhileMounted,
       "kept: its folder's drive cannot tell this folder from another, and no digest was recorded for this copy "
       "to tell it by"},
      {"a copy that no longer holds its digest, no remount", Recorded::OtherDigest, Since::RenumberedWhileMounted,
       "kept: its folder's drive cannot tell this folder from another, and this file no longer holds the digest "
       "this job recorded for its copy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vesk::testing::BindfsMount fuse;
    VESK_REQUIRE_FUSE(fuse);
    const stdfs::path dst = fuse.path() / "dst";
    const stdfs::path copy = dst / "x" / "f";
    stdfs::create_directories(dst / "x");
    write_file(copy, row.recorded == Recorded::OtherDigest ? "changed since" : "the job's");
    JobSpec spec = test_spec(dst);
    spec.move_files = false;
    spec.report_enabled = false;
    if (row.recorded == Recorded::Unhashed) spec.hash_mode = HashMode::NoHash;
    FolderIdentity recorded = identity_of(dst);
    if (row.since == Since::RenumberedWhileMounted) {
      recorded = earlier_identity_of(dst);
      ++recorded.inode;
    }
    std::vector<Record> journal{job_record("kept", "2024-05-01 09:00:00", spec), session_start("2024-05-01 09:00:01"),
                                Record{Record::Preexisting{SourceKind::Local, {}, recorded}},
                                created_dirs({dst / "x"})};
    if (row.recorded == Recorded::StartedOnly) {
      journal.push_back(started(src_ / "f", copy));
    } else if (row.recorded == Recorded::Unhashed) {
      // A copy without hashing is taken as it is: it counts as verified.
      FileCopyResult unhashed = file_result(src_ / "f", copy, std::string(kNoDigest), std::string(kNoDigest));
      unhashed.verified = true;
      journal.push_back(file_record(unhashed));
    } else {
      journal.push_back(file_record(file_result(src_ / "f", copy, kJobsDigest, kJobsDigest)));
    }
    write_journal("kept", journal);
    if (row.since == Since::Remount) {
      ASSERT_TRUE(fuse.remount(vesk::testing::BindfsMount::Device::Another)) << fuse.why_not();
    }
    FaultInjectingFileSystem faulty(fs_);
    if (row.recorded == Recorded::Unreadable) faulty.fail(FaultInjectingFileSystem::Op::OpenUnbuffered, EIO, 0);

    auto result = delete_job_files(faulty, jobs_, "kept");
    ASSERT_TRUE(result.has_value()) << engine_error_text(result.error());
    EXPECT_EQ(result->deleted_files, 0u);
    EXPECT_EQ(result->failed, (std::vector<std::pair<stdfs::path, std::string>>{{copy, row.kept}}));
    EXPECT_TRUE(exists(copy));

    auto note = discard_job(fs_, jobs_, "kept");
    ASSERT_TRUE(note.has_value()) << engine_error_text(note.error());
    EXPECT_EQ(*note, "The destination " + path_display(dst) +
                         " could not be confirmed as this job's folder (its drive keeps nothing that tells this "
                         "folder from another" +
                         (row.since == Since::Remount ? " since it was mounted again" : "") +
                         "), so nothing in it was removed; the job was forgotten.");
  }
}

// A folder bound below the destination since the job wrote there is not the
// job's: deleting the output leaves what it holds, names it as failed (so
// the journal stays), and removes the rest.
TEST_F(JobOutputTest, DeletingTheOutputStopsAtAMountBelowTheDestination) {
  namespace stdfs = std::filesystem;
  const stdfs::path dst = tmp_ / "bound-dst";
  const stdfs::path victim = tmp_ / "victim";
  stdfs::create_directories(dst / "src" / "d");
  stdfs::create_directories(victim);
  write_file(dst / "src" / "g", "the job's");
  write_file(victim / "f", "evidence");
  JobSpec spec = test_spec(dst);
  spec.move_files = false;
  spec.report_enabled = false;
  write_journal("bound", {job_record("bound", "2024-05-01 09:00:00", spec), session_start("2024-05-01 09:00:01"),
                          preexisting_at(dst), created_dirs({dst / "src", dst / "src" / "d"}),
                          file_record(file_result(src_ / "d" / "f", dst / "src" / "d" / "f")),
                          file_record(file_result(src_ / "g", dst / "src" / "g"))});
  vesk::testing::BindMount bound(victim, dst / "src" / "d");
  if (!bound.mounted()) GTEST_SKIP() << bound.why_not();
  auto result = delete_job_files(fs_, jobs_, "bound");
  ASSERT_TRUE(result.has_value()) << engine_error_text(result.error());
  EXPECT_EQ(result->deleted_files, 1u);
  EXPECT_EQ(result->failed, (std::vector<std::pair<stdfs::path, std::string>>{
                                {dst / "src" / "d" / "f", OsError{EXDEV}.text()}}));
  EXPECT_EQ(vesk::testing::read_file(victim / "f"), "evidence");
  EXPECT_FALSE(exists(dst / "src" / "g"));
  EXPECT_TRUE(exists(jobs_ / "bound.jsonl"));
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
  spec.report_enabled = true;
  spec.report_path = report_;
  FileCopyResult moved = file_result(src_ / "m1", moves / "m1");
  moved.moved = true;
  FileCopyResult gone = file_result(src_ / "m3", moves / "m3");
  gone.moved = true;
  write_journal("move", {job_record("move", "2024-05-01 09:00:00", spec), session_start("2024-05-01 09:00:01"),
                         started(src_ / "m1", moves / "m1"), file_record(moved), started(src_ / "m2", moves / "m2"),
                         file_record(gone), report_record("report")});

  // The report is the record of the kept files' verification: it stays too.
  auto result = delete_job_files(fs_, jobs_, "move");
  ASSERT_TRUE(result.has_value()) << engine_error_text(result.error());
  EXPECT_EQ(*result,
            (DeleteOutputResult{1, 1, 0, false, {{moves / "m1", kOnlyCopyText}}, kReportOfKeptMovesText, {}}));
  EXPECT_EQ(vesk::testing::read_file(report_), "report");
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
    // A report that is not the job's own stays; the resume would write beside it.
    {
      auto opened = open_job(fs_, jobs_, "old-1", clock_);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(opened->report_note.has_value(), !c.own);
    }
    auto deleted = delete_job_files(fs_, jobs_, "old-1");
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(deleted->report_deleted, c.own);
    EXPECT_EQ(std::filesystem::exists(report), !c.own);
  }
}

// A power cut leaves a live report as far as it last reached the drive,
// which may be any extent the journal kept, the opening included, however
// many later ones the journal synced since.
TEST_F(JobStoreTest, ALiveReportAtAnyRecordedExtentIsTheJobsOwn) {
  const std::filesystem::path report = tmp_ / "report.txt";
  JobSpec spec = test_spec(tmp_ / "out");
  spec.report_enabled = true;
  spec.report_path = report;
  const std::vector<std::string> extents = {"opening\n", "opening\nentry 1\n", "opening\nentry 1\nentry 2\n",
                                            "opening\nentry 1\nentry 2\nentry 3\n"};
  std::vector<Record> records = {job_record("live-1", "2024-05-01 09:00:00", spec),
                                 session_start("2024-05-01 09:00:01")};
  for (const std::string& extent : extents) records.push_back(report_record(extent, true));
  for (const std::string& left : extents) {
    SCOPED_TRACE(left);
    write_journal("live-1", records);
    write_file(report, left);
    auto opened = open_job(fs_, jobs_, "live-1", clock_);
    ASSERT_TRUE(opened.has_value());
    EXPECT_FALSE(opened->report_note) << *opened->report_note;
  }
}

// A cut while a report stood aside leaves it at a name the journal kept:
// resuming, discarding or deleting the job's output puts it back at its
// path, or beside it when another file now holds the path, the job's own
// report as well as a stranger's file, even where the file at the path is
// the job's later report; what the user is told says where.
TEST_F(JobStoreTest, AReportACutLeftAsideIsSettledBeforeAnythingElse) {
  const std::filesystem::path report = tmp_ / "report.txt";
  const std::filesystem::path aside = report::report_aside_path(report);
  JobSpec spec = test_spec(tmp_ / "out");
  spec.report_enabled = true;
  spec.report_path = report;
  const std::string own = "the job's live report\n";
  const std::string newer = "the job's final report\n";
  struct Case {
    const char* what;
    std::string aside_holds;
    std::optional<std::string> path_holds;
    std::string then_at_path;
    std::optional<std::string> then_beside;  // at "report (1).txt"
  };
  const std::vector<Case> cases = {
      {"the job's report, cut before its replacement", own, std::nullopt, own, std::nullopt},
      {"the job's report, already replaced", own, newer, newer, own},
      {"the job's report, another file saved at the path since", own, "notes\n", "notes\n", own},
      {"an edited report, cut before it went back", "notes\n", std::nullopt, "notes\n", std::nullopt},
      {"an edited report, another file saved at the path since", "notes\n", newer, newer, "notes\n"},
  };
  const std::filesystem::path beside = tmp_ / "report (1).txt";
  // Whether `note` says where the file set aside was kept.
  const auto names_beside = [&](const std::optional<std::string>& note) {
    return note && note->find("is kept at " + path_display(beside)) != std::string::npos;
  };
  enum class Then { Resume, Discard, Delete };
  for (const Then then : {Then::Resume, Then::Discard, Then::Delete}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (then == Then::Resume    ? ", resumed"
                                          : then == Then::Discard ? ", discarded"
                                                                  : ", deleted"));
      for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
        if (e.path().filename() != "jobs") std::filesystem::remove_all(e.path());
      }
      write_journal("cut-1", {job_record("cut-1", "2024-05-01 09:00:00", spec), session_start("2024-05-01 09:00:01"),
                              report_record(own, true), Record{Record::Temporary{aside}},
                              report_record(newer, false)});
      write_file(aside, c.aside_holds);
      if (c.path_holds) write_file(report, *c.path_holds);
      if (then == Then::Resume) {
        auto opened = open_job(fs_, jobs_, "cut-1", clock_);
        ASSERT_TRUE(opened.has_value()) << engine_error_text(opened.error());
        // A note tells where a kept file went; the job's own report is no stranger.
        EXPECT_EQ(opened->report_note.has_value(), c.then_beside || c.then_at_path == "notes\n");
        EXPECT_EQ(names_beside(opened->report_note), c.then_beside.has_value()) << *opened->report_note;
        if (c.then_beside == own) {
          EXPECT_NE(opened->report_note->find("This job's report set aside"), std::string::npos);
        }
      } else if (then == Then::Discard) {
        auto discarded = discard_job(fs_, jobs_, "cut-1");
        ASSERT_TRUE(discarded.has_value());
        EXPECT_EQ(names_beside(*discarded), c.then_beside.has_value()) << discarded->value_or("");
      } else {
        auto deleted = delete_job_files(fs_, jobs_, "cut-1");
        ASSERT_TRUE(deleted.has_value());
        // The aside name is the job's own, not a record it could not have made.
        EXPECT_EQ(deleted->ignored, std::vector<std::filesystem::path>{});
        EXPECT_EQ(names_beside(deleted->report_kept), c.then_beside.has_value()) << deleted->report_kept.value_or("");
      }
      EXPECT_FALSE(exists(aside));
      const bool deleted_own = then == Then::Delete && c.then_at_path != "notes\n";
      if (deleted_own) {
        EXPECT_FALSE(exists(report));
      } else {
        EXPECT_EQ(vesk::testing::read_file(report), c.then_at_path);
      }
      if (c.then_beside) {
        EXPECT_EQ(vesk::testing::read_file(beside), *c.then_beside);
      } else if (then != Then::Resume || c.then_at_path != "notes\n") {
        EXPECT_FALSE(exists(beside));
      }
    }
  }
}

// A cut may keep a live report's next write, whole or cut short, after the
// journal lost that write's mark: bytes past the last recorded extent that
// are entries of the job's own results are still the job's report; anything
// else there makes the file someone else's.
TEST_F(JobStoreTest, ALiveReportPastItsLastMarkIsTheJobsOnlyWithItsOwnEntries) {
  const std::filesystem::path report = tmp_ / "report.txt";
  JobSpec spec = test_spec(tmp_ / "out");
  spec.move_files = false;
  spec.report_enabled = true;
  spec.report_path = report;
  const FileCopyResult one = file_result("/src/a/1", tmp_ / "out" / "1");
  const FileCopyResult two = failed_result("/src/a/2", tmp_ / "out" / "2");
  const FileCopyResult stranger = file_result("/src/a/3", tmp_ / "out" / "3");
  const auto entry = [&](const FileCopyResult& r) {
    std::string text;
    report::append_file_entry(text, r, spec.hash_mode);
    return text;
  };
  const std::string opening = "IN PROGRESS\nFILE DETAILS:\n";
  // A drive that kept the size of the next writes, and their bytes only up
  // to the end of a 4 KiB page: NUL bytes from there.
  const std::string long_opening = "IN PROGRESS\n" + std::string(4000, '-') + "\nFILE DETAILS:\n";
  const std::string two_entries = long_opening + entry(one) + entry(two);
  ASSERT_LT(long_opening.size(), 4096u);
  ASSERT_GT(two_entries.size(), 4096u);
  const auto cut_at_page = [&](const std::string& text) {
    return text.substr(0, 4096) + std::string(two_entries.size() - 4096, '\0');
  };
  struct Case {
    const char* what;
    std::string file;
    bool own;
    std::vector<std::string> marked = {};  // the extents recorded; the opening alone when none
  };
  const std::vector<Case> cases = {
      {"the next write whole", opening + entry(one) + entry(two), true},
      {"the next write cut short in an entry", opening + entry(one) + entry(two).substr(0, 40), true},
      {"the next write cut short in its first line", opening + entry(one).substr(0, 4), true},
      {"a note appended", opening + "checked, J.\n", false},
      {"an entry, then a note", opening + entry(one) + "checked, J.\n", false},
      {"an entry of no result of the job", opening + entry(stranger), false},
      {"the last write's first page, NULs to its recorded extent", cut_at_page(two_entries), true,
       {long_opening, two_entries}},
      {"a note's first page, NULs to a recorded extent", cut_at_page(long_opening + std::string(300, 'n')), false,
       {long_opening, two_entries}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Record> records = {job_record("tail-1", "2024-05-01 09:00:00", spec),
                                   session_start("2024-05-01 09:00:01")};
    for (const std::string& extent : c.marked.empty() ? std::vector<std::string>{opening} : c.marked) {
      records.push_back(report_record(extent, true));
    }
    records.push_back(file_record(one));
    records.push_back(file_record(two));
    write_journal("tail-1", records);
    write_file(report, c.file);
    auto opened = open_job(fs_, jobs_, "tail-1", clock_);
    ASSERT_TRUE(opened.has_value()) << engine_error_text(opened.error());
    EXPECT_EQ(opened->report_note.has_value(), !c.own) << opened->report_note.value_or("");
    // The next session's live report takes the path of a report that is the
    // job's, and goes beside one that is not.
    begin_session(*opened);
    (void)end_session(*opened, JobStatus::Stopped, std::nullopt);
    EXPECT_EQ(vesk::testing::read_file(report) == c.file, !c.own);
    EXPECT_EQ(exists(tmp_ / "report (1).txt"), !c.own);
    std::filesystem::remove(tmp_ / "report (1).txt");
  }
}

}  // namespace
}  // namespace vesk::job
