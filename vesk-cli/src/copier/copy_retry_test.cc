/*
 * Tests copy_file_with_retry and its two helpers against the real POSIX file system, mostly
 * wrapped in a FaultInjectingFileSystem that fails a chosen operation with a chosen errno. Each
 * test builds a fresh CopyFixture with temporary source and destination folders, writes files,
 * injects faults, then checks the returned result, what lies at the destination, the status lines,
 * the progress, the run's interruption or the journal. In these tests a fault count of 1 fails
 * only the first call, so the retry succeeds, and 0 fails every call, so both attempts fail. The
 * wait tests drive a FakeClock from the test thread while the copy runs on another.
 */
#include "copier/copy_retry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "copier/copy_test_fixture.h"
#include "copier/outcome_line.h"
#include "hasher/hash_test_util.h"
#include "job/job_store.h"
#include "records/records.h"
#include "testing/fake_clock.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/os_text.h"

namespace vesk::copier {
namespace {

using Op = vesk::testing::FaultInjectingFileSystem::Op;
using vesk::testing::read_file;
using vesk::testing::write_file;

using vesk::testing::os_text;

platform::FileSystem& posix() { return platform::posix_file_system(); }

// Counts the status lines whose text matches exactly; the tests count "Retrying a.txt" to learn
// how many retries ran and "Copying a.txt" to learn how many attempts began.
std::size_t count(const std::vector<StatusLine>& lines, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const StatusLine& l) { return l.text == text; }));
}

TEST(CopyFailureMessageTest, NamesThePhaseAndTheFailedSide) {
  const EngineError write = EngineError::copy_file("disk gone");
  const EngineError read = EngineError::read_file("bad sector");
  const EngineError other = EngineError::download("x");
  struct Row {
    CopyPhase phase;
    EngineError error;
    std::string message;
  };
  // While preparing, the error's display text is wrapped whatever its kind; while copying or
  // verifying, a CopyFile error names the write and a ReadFile error the read, with only the
  // detail kept. Any other kind, aborted included, gives its display text alone.
  const Row rows[] = {
      {CopyPhase::Preparing, write, "Could not prepare the copy: Failed to copy file: disk gone"},
      {CopyPhase::Preparing, read, "Could not prepare the copy: Failed to read file: bad sector"},
      {CopyPhase::Copying, write, "Could not write the destination file while copying: disk gone"},
      {CopyPhase::Copying, read, "Could not read the source file while copying: bad sector"},
      {CopyPhase::Verifying, write, "Could not write the destination file to the drive: disk gone"},
      {CopyPhase::Verifying, read, "Could not read the destination file to verify it: bad sector"},
      {CopyPhase::Copying, other, "Failed to download file: x"},
      {CopyPhase::Verifying, EngineError::aborted(), "Operation aborted"},
  };
  for (const Row& row : rows) EXPECT_EQ(copy_failure_message(row.phase, row.error), row.message);
}

TEST(DiagnoseFailureTest, FindsALostSourceALostDestinationOrAFullDrive) {
  vesk::testing::TempDir tmp;
  const auto src = tmp / "src";
  const auto dst = tmp / "dst";
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(dst);
  vesk::testing::FaultInjectingFileSystem fs(posix());
  // With both roots gone, the source is reported, so the source is checked before the destination.
  EXPECT_EQ(diagnose_failure(fs, tmp / "gone", tmp / "also-gone"),
            "The source is no longer reachable: " + path_display(tmp / "gone"));
  EXPECT_EQ(diagnose_failure(fs, src, tmp / "gone"),
            "The destination is no longer reachable: " + path_display(tmp / "gone"));
  EXPECT_EQ(diagnose_failure(fs, src, dst), std::nullopt);
  // One byte below kOutOfSpaceBytes counts as full, while exactly 1'048'576 does not, because the
  // test is "less than".
  fs.set_free_space(1'048'575);
  EXPECT_EQ(diagnose_failure(fs, src, dst), "The destination is out of space: " + path_display(dst));
  fs.set_free_space(1'048'576);
  EXPECT_EQ(diagnose_failure(fs, src, dst), std::nullopt);
  // Zero free space would count as full, but the free-space query itself fails here, and an
  // unreadable free space is no cause.
  fs.set_free_space(0);
  fs.fail(Op::FreeSpace, EIO, 0);
  EXPECT_EQ(diagnose_failure(fs, src, dst), std::nullopt);
}

// An injected write failure has no diagnosed cause, so the retry follows at
// once.
class RetryTest : public ::testing::TestWithParam<HashMode> {
 protected:
  // The fault must hit the write path the hash mode takes: the hashed copy writes through
  // FileWrite, while NoHash hands the copy to the system's CopyFile.
  Op write_op() const { return GetParam() == HashMode::Full ? Op::FileWrite : Op::CopyFile; }
};

TEST_P(RetryTest, AFileThatFailsOnceGivesTheSecondAttemptsResult) {
  CopyFixture fx;
  write_file(fx.src_dir / "a.txt", "second time lucky");
  vesk::testing::FaultInjectingFileSystem faulty(posix());
  // Only the first write fails, so the second attempt succeeds and its result is the one returned.
  faulty.fail(write_op(), EIO, 1);
  auto r = copy_file_with_retry(fx.context(faulty, GetParam()), fx.file("a.txt"), 100);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->verified);
  EXPECT_FALSE(r->error.has_value());
  EXPECT_EQ(read_file(fx.dst_dir / "a.txt"), "second time lucky");
  EXPECT_EQ(count(fx.statuses(), "Retrying a.txt"), 1u);
  EXPECT_EQ(outcome_status_line("a.txt", *r), "Copied: a.txt");
  EXPECT_FALSE(fx.interruption.is_set());
}

TEST_P(RetryTest, AFileThatFailsTwiceIsAFailedResultAndItsPartialFileIsRemoved) {
  CopyFixture fx;
  write_file(fx.src_dir / "a.txt", "never written");
  vesk::testing::FaultInjectingFileSystem faulty(posix());
  // Every write fails, so both attempts fail and the failure is final.
  faulty.fail(write_op(), EIO, 0);
  // The budget of 26 is twice the 13 bytes of "never written"; the same pattern of twice the
  // source size runs through the other tests.
  auto r = copy_file_with_retry(fx.context(faulty, GetParam()), fx.file("a.txt"), 26);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error, "Could not write the destination file while copying: " + os_text(EIO));
  EXPECT_EQ(r->dest_path, fx.dst_dir / "a.txt");
  EXPECT_EQ(r->file_size, 13u);
  // A failed file carries "N/A" for both digests, and none of the verified, skipped and moved
  // flags.
  EXPECT_EQ(r->src_hash, "N/A");
  EXPECT_EQ(r->dest_hash, "N/A");
  EXPECT_FALSE(r->verified || r->skipped || r->moved);
  // The partial file the attempts wrote is gone, because the source is still there.
  EXPECT_FALSE(path_exists(fx.dst_dir / "a.txt"));
  EXPECT_EQ(count(fx.statuses(), "Retrying a.txt"), 1u);
  // The line says why, as the result does.
  EXPECT_EQ(outcome_status_line("a.txt", *r), "Failed: a.txt: " + *r->error);
  EXPECT_EQ(fx.events(), (std::vector<ProgressEvent>{{path_display(fx.src_dir / "a.txt"), 0, 0, true, false}}));
  // The whole budget is credited to the run even though the file failed.
  EXPECT_EQ(fx.work_done.load(), 26u);
  // EIO leaves the source, the destination and the free space intact, so diagnose_failure finds no
  // cause and the run is not interrupted.
  EXPECT_FALSE(fx.interruption.is_set());
}

TEST_P(RetryTest, ARunAlreadyInterruptedDoesNotRetry) {
  CopyFixture fx;
  write_file(fx.src_dir / "a.txt", "x");
  // The run is interrupted before the file starts, so the one failed write is final: no retry
  // follows, and the earlier cause is not replaced.
  fx.interruption.set_if_empty("first cause");
  vesk::testing::FaultInjectingFileSystem faulty(posix());
  faulty.fail(write_op(), EIO, 1);
  auto r = copy_file_with_retry(fx.context(faulty, GetParam()), fx.file("a.txt"), 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->error.has_value());
  EXPECT_EQ(count(fx.statuses(), "Retrying a.txt"), 0u);
  EXPECT_EQ(fx.interruption.text(), "first cause");
}

INSTANTIATE_TEST_SUITE_P(Hashing, RetryTest, ::testing::Values(HashMode::Full, HashMode::NoHash));

// A retry must not look at the partial file of its own first attempt as if
// it were a file that was there before.
TEST(RetryTest, TheRetryWritesWhereTheFirstAttemptSettled) {
  // Skip and KeepNewer would see the first attempt's partial a.txt as an existing file and skip it
  // or compare it, and KeepBoth would pick "a (2).txt"; the retry must instead reuse the
  // destination the first attempt chose.
  for (const ConflictMode mode : {ConflictMode::Skip, ConflictMode::KeepNewer, ConflictMode::KeepBoth}) {
    CopyFixture fx;
    write_file(fx.src_dir / "a.txt", "the real content");
    // With KeepBoth and a file already at a.txt, the first attempt settles on "a (1).txt".
    if (mode == ConflictMode::KeepBoth) write_file(fx.dst_dir / "a.txt", "someone else's");
    const auto target = fx.dst_dir / (mode == ConflictMode::KeepBoth ? "a (1).txt" : "a.txt");
    vesk::testing::FaultInjectingFileSystem faulty(posix());
    faulty.fail(Op::FileWrite, EIO, 1);
    // Only Full hashing uses FileWrite, so this test fixes the hash mode rather than taking it as
    // a parameter; the budget of 32 is twice the 16 bytes of content.
    auto r = copy_file_with_retry(fx.context(faulty, HashMode::Full, mode), fx.file("a.txt"), 32);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->skipped) << to_word(mode);
    EXPECT_TRUE(r->verified);
    EXPECT_EQ(r->dest_path, target);
    EXPECT_EQ(read_file(target), "the real content");
    EXPECT_FALSE(path_exists(fx.dst_dir / "a (2).txt"));
    if (mode == ConflictMode::KeepBoth) {
      EXPECT_EQ(read_file(fx.dst_dir / "a.txt"), "someone else's");
    }
  }
}

TEST(RetryTest, AFinalFailureRemovesTheNumberedPartialFileAndKeepsTheOriginal) {
  CopyFixture fx;
  write_file(fx.src_dir / "a.txt", "new");
  write_file(fx.dst_dir / "a.txt", "old");
  vesk::testing::FaultInjectingFileSystem faulty(posix());
  // Every write fails, so under KeepBoth both attempts target "a (1).txt" and the final failure
  // removes it, while the original a.txt is never touched.
  faulty.fail(Op::FileWrite, EIO, 0);
  auto r = copy_file_with_retry(fx.context(faulty, HashMode::Full, ConflictMode::KeepBoth), fx.file("a.txt"), 6);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->error.has_value());
  EXPECT_FALSE(path_exists(fx.dst_dir / "a (1).txt"));
  EXPECT_FALSE(path_exists(fx.dst_dir / "a (2).txt"));
  EXPECT_EQ(read_file(fx.dst_dir / "a.txt"), "old");
}

// The file at a resume destination is deleted after a final failure only
// when this file's attempts wrote it and the source is still there.
TEST(RetryTest, AResumeDestinationIsDeletedOnlyWhenItCannotBeTheOnlyCopy) {
  struct Row {
    bool source_there;
    bool write_fails;  // else the source cannot be read, and nothing is written
    bool kept;
  };
  // Each row gives whether the source exists, whether the write fails (otherwise the source cannot
  // be opened), and whether the resume destination survives. Only the first row both wrote the
  // file and still has its source, so only there is the destination deleted.
  for (const Row row : {Row{true, true, false}, Row{false, false, true}, Row{true, false, true}}) {
    CopyFixture fx;
    const auto resume = fx.dst_dir / "a.txt";
    write_file(resume, "moved here by an earlier session");
    if (row.source_there) write_file(fx.src_dir / "a.txt", "source");
    vesk::testing::FaultInjectingFileSystem faulty(posix());
    faulty.fail(row.write_fails ? Op::FileWrite : Op::OpenSource, EIO, 0);
    auto file = fx.file("a.txt");
    // A resume destination is taken as the destination directly, so the earlier session's file
    // sits where the attempts write.
    file.resume_dest = resume;
    auto r = copy_file_with_retry(fx.context(faulty), file, 2);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->error.has_value());
    EXPECT_EQ(r->dest_path, resume);
    EXPECT_EQ(path_exists(resume), row.kept);
    // Whenever the destination is kept, the failure message ends with this note naming it.
    const std::string note = " (the destination file was kept: " + path_display(resume) + ")";
    EXPECT_EQ(r->error->ends_with(note), row.kept) << *r->error;
    if (row.kept) {
      EXPECT_EQ(read_file(resume), "moved here by an earlier session");
    }
  }
}

// A source the user may not read fails its file before any attempt opens
// the destination: whatever is there (the user's own file, or the copy an
// earlier session made at a resume destination) stays as it was, whatever
// the hash mode and the conflict mode.
TEST(RetryTest, ASourceThatCannotBeOpenedLeavesTheDestinationAlone) {
  struct Row {
    ConflictMode mode;
    bool resume;
  };
  // Every conflict mode is checked, plus one resumed file, because each mode treats an existing
  // destination differently.
  const Row rows[] = {{ConflictMode::Skip, false},     {ConflictMode::Overwrite, false},
                      {ConflictMode::Abort, false},    {ConflictMode::KeepBoth, false},
                      {ConflictMode::KeepNewer, false}, {ConflictMode::Overwrite, true}};
  for (const HashMode hashing : {HashMode::Full, HashMode::NoHash}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(to_word(hashing)) + " " + std::string(to_word(row.mode)) +
                   (row.resume ? " resumed" : ""));
      CopyFixture fx;
      const auto dest = fx.dst_dir / "a.txt";
      write_file(dest, "the user's older file");
      // The destination is backdated an hour so that KeepNewer sees the source as newer and would
      // replace it.
      std::filesystem::last_write_time(dest, std::filesystem::last_write_time(dest) - std::chrono::hours(1));
      write_file(fx.src_dir / "a.txt", "a source the user may not read");
      vesk::testing::FaultInjectingFileSystem faulty(posix());
      // Root reads any file: the permission error is injected where the
      // source is opened, by the hashed copy, the system copy or a digest.
      faulty.fail(Op::OpenSource, EACCES, 0);
      faulty.fail(Op::CopyFile, EACCES, 0);
      auto file = fx.file("a.txt");
      if (row.resume) file.resume_dest = dest;
      auto r = copy_file_with_retry(fx.context(faulty, hashing, row.mode), file, 60);
      ASSERT_TRUE(r.has_value());
      // Skip settles on the existing file before touching the source, so only Skip ends without an
      // error.
      EXPECT_EQ(r->error.has_value(), row.mode != ConflictMode::Skip);
      EXPECT_FALSE(r->verified || r->moved);
      EXPECT_EQ(r->dest_path, dest);
      ASSERT_TRUE(path_exists(dest));
      EXPECT_EQ(read_file(dest), "the user's older file");
      // No numbered copy appears even under KeepBoth, so the destination was never opened.
      EXPECT_FALSE(path_exists(fx.dst_dir / "a (1).txt"));
    }
  }
}

TEST(RetryTest, AMoveByRenameThatCannotBeVerifiedIsNotRetriedAndStaysMoved) {
  CopyFixture fx;
  write_file(fx.src_dir / "a.txt", "renamed");
  vesk::testing::FaultInjectingFileSystem faulty(posix());
  faulty.fail(Op::OpenUnbuffered, EIO, 0);
  auto file = fx.file("a.txt");
  file.same_volume = true;
  // The fourth argument makes this a move, and same_volume lets it go by rename; the rename
  // succeeds, and only the later verifying read fails.
  auto r = copy_file_with_retry(fx.context(faulty, HashMode::Full, ConflictMode::Skip, true), file, 14);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->moved);
  EXPECT_EQ(r->error, "Could not read the destination file to verify it: " + os_text(EIO) +
                          " (the file was moved to the destination but could not be verified)");
  // No retry follows a move by rename: the result stays moved, with the failure message noting
  // that the file was moved but not verified.
  EXPECT_EQ(count(fx.statuses(), "Retrying a.txt"), 0u);
  EXPECT_EQ(read_file(fx.dst_dir / "a.txt"), "renamed");
}

// A destination that is the source under a second name (a hard or symbolic
// link, a second mount) must be neither emptied nor deleted.
TEST(SameFileTest, ASourceReachedThroughTheDestinationFails) {
  struct Row {
    ConflictMode mode;
    HashMode hashing;
    bool moving;
    bool resume;
    bool symlink;
  };
  // The rows mix the conflict mode, the hash mode, copying against moving, resuming and the kind
  // of link, so that each write and delete path meets a destination that is the source itself.
  const Row rows[] = {
      {ConflictMode::Overwrite, HashMode::Full, false, false, false},
      {ConflictMode::Overwrite, HashMode::NoHash, false, false, true},
      {ConflictMode::KeepBoth, HashMode::Full, true, false, false},
      {ConflictMode::KeepNewer, HashMode::NoHash, true, false, true},
      {ConflictMode::Skip, HashMode::Full, true, true, false},
  };
  for (const Row& row : rows) {
    CopyFixture fx;
    const auto src = fx.src_dir / "a.txt";
    const auto dst = fx.dst_dir / "a.txt";
    write_file(src, "only copy");
    if (row.symlink) {
      std::filesystem::create_symlink(src, dst);
    } else {
      std::filesystem::create_hard_link(src, dst);
    }
    auto file = fx.file("a.txt");
    if (row.resume) file.resume_dest = dst;
    // The plain POSIX file system is used with no faults, so the failure can only come from the
    // copy finding that source and destination are the same file.
    auto r = copy_file_with_retry(fx.context(posix(), row.hashing, row.mode, row.moving), file, 18);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->error.has_value() && r->error->starts_with(
                                            "Could not prepare the copy: Failed to copy file: source and destination "
                                            "are the same file: " +
                                            path_display(dst)))
        << r->error.value_or("");
    // Neither name lost the content: the shared file was neither emptied nor deleted.
    EXPECT_EQ(read_file(src), "only copy");
    EXPECT_EQ(read_file(dst), "only copy");
    EXPECT_FALSE(path_exists(fx.dst_dir / "a (1).txt"));
  }
}

TEST(SpecialFileTest, AFifoIsAFailedResultAndIsNeverOpened) {
  for (const HashMode mode : {HashMode::Full, HashMode::NoHash}) {
    CopyFixture fx;
    ASSERT_EQ(::mkfifo((fx.src_dir / "pipe").c_str(), 0600), 0);
    vesk::testing::FaultInjectingFileSystem counting(posix());
    // The counting wrapper injects nothing; a budget of 0 suits a file that is never read.
    auto r = copy_file_with_retry(fx.context(counting, mode), fx.file("pipe"), 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->error, "Could not prepare the copy: Failed to read file: not a regular file: " +
                            path_display(fx.src_dir / "pipe"));
    // No open of any kind reached the FIFO; opening one for reading would block until a writer
    // appears.
    EXPECT_EQ(counting.calls(Op::OpenSource) + counting.calls(Op::CopyFile) + counting.calls(Op::OpenRead), 0);
    EXPECT_FALSE(path_exists(fx.dst_dir / "pipe"));
  }
}

// ---- the wait before a retry ----

TEST(RetryWaitTest, TheWaitLastsFiveSecondsAndAStopDuringItEndsTheFile) {
  for (const bool pause_first : {false, true}) {
    SCOPED_TRACE(pause_first ? "paused, then stopped" : "stopped");
    CopyFixture fx;
    vesk::testing::FakeClock clock;
    fx.clock = &clock;
    write_file(fx.src_dir / "a.txt", "x");
    vesk::testing::FaultInjectingFileSystem faulty(posix());
    // Every write fails with ENOSPC, and 1000 free bytes is below kOutOfSpaceBytes, so each
    // failure is diagnosed as a full drive.
    faulty.fail(Op::FileWrite, ENOSPC, 0);
    faulty.set_free_space(1000);  // diagnosed as a full drive: a 5 s wait
    const CopyRunContext run = fx.context(faulty);
    // The copy runs on another thread because it blocks on the fake clock, which only this thread
    // advances.
    auto copying = std::async(std::launch::async, [&] { return copy_file_with_retry(run, fx.file("a.txt"), 2); });

    // Four seconds in, the file still waits and its second attempt has not
    // begun.
    for (auto waited = std::chrono::milliseconds(0); waited < std::chrono::seconds(4); waited += kRetryPoll) {
      ASSERT_TRUE(clock.wait_for_waiters(1)) << "not waiting after " << waited.count() << " ms";
      clock.advance(kRetryPoll);
    }
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // One "Copying" line means the second attempt has not begun yet.
    EXPECT_EQ(count(fx.statuses(), "Copying a.txt"), 1u);
    if (pause_first) {
      fx.control.pause();
      // One poll lets the worker see the pause; the control then confirms that one worker is held
      // before stop is called on it.
      clock.advance(kRetryPoll);
      ASSERT_TRUE(fx.control.wait_until_held(1, std::chrono::seconds(30)));
      fx.control.stop();
    } else {
      fx.control.stop();
      // The stop is seen at the next poll, which this advance brings about.
      clock.advance(kRetryPoll);
    }
    auto r = copying.get();
    // A stop during the wait gives Aborted instead of a file result, and nothing is set as the
    // interruption.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_aborted());
    EXPECT_EQ(count(fx.statuses(), "Copying a.txt"), 1u);
    EXPECT_EQ(count(fx.statuses(), "Retrying a.txt"), 1u);
    EXPECT_FALSE(fx.interruption.is_set());
  }
}

TEST(RetryWaitTest, AfterFiveSecondsTheSecondAttemptRuns) {
  CopyFixture fx;
  vesk::testing::FakeClock clock;
  fx.clock = &clock;
  write_file(fx.src_dir / "a.txt", "x");
  vesk::testing::FaultInjectingFileSystem faulty(posix());
  faulty.fail(Op::FileWrite, ENOSPC, 0);
  faulty.set_free_space(1000);
  const CopyRunContext run = fx.context(faulty);
  auto copying = std::async(std::launch::async, [&] { return copy_file_with_retry(run, fx.file("a.txt"), 2); });
  // The worker is waiting once it is blocked on the clock; the time is taken from here so that
  // only the wait is measured.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  const auto begin = clock.monotonic_now();
  // At 4.9 s, one poll short of kRetryWait, the second attempt must not have begun yet.
  clock.advance(kRetryWait - kRetryPoll);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(count(fx.statuses(), "Copying a.txt"), 1u);
  // The faults are cleared and 2^40 bytes are reported free before the last poll, so the retry
  // succeeds.
  faulty.clear();
  faulty.set_free_space(std::uint64_t{1} << 40);
  clock.advance(kRetryPoll);
  auto r = copying.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->verified) << r->error.value_or("");
  EXPECT_EQ(count(fx.statuses(), "Copying a.txt"), 2u);
  // The clock moved exactly kRetryWait, 50 polls of 100 ms, before the second attempt ran.
  EXPECT_EQ(clock.monotonic_now() - begin, kRetryWait);
}

// ---- the journal ----

std::string journal_text(const job::JobJournal& journal) { return read_file(journal.path); }

// Counts each spot where an object opens with a "record" key of that tag; a record whose key is
// not first would not be counted.
std::size_t count_records(const std::string& text, std::string_view tag) {
  const std::string key = "{\"record\":\"" + std::string(tag) + "\"";
  std::size_t n = 0;
  for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + 1)) ++n;
  return n;
}

TEST(RetryJournalTest, ARetriedFileHasOneStartedAndOneFileRecord) {
  CopyFixture fx;
  JobSpec spec;
  spec.destination = fx.dst_dir.string();
  auto journal = job::create_job(posix(), fx.tmp / "jobs", spec);
  ASSERT_TRUE(journal.has_value());
  write_file(fx.src_dir / "a.txt", "new");
  write_file(fx.dst_dir / "a.txt", "old");
  vesk::testing::FaultInjectingFileSystem faulty(posix());
  // The first write fails once, so two attempts run for one file under KeepBoth.
  faulty.fail(Op::FileWrite, EIO, 1);
  auto run = fx.context(faulty, HashMode::Full, ConflictMode::KeepBoth);
  run.journal = &*journal;
  auto r = copy_file_with_retry(run, fx.file("a.txt"), 6);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->verified);
  const std::string text = journal_text(*journal);
  // Two attempts still give one started record and one file record, and the file record names the
  // numbered destination.
  EXPECT_EQ(count_records(text, "started"), 1u) << text;
  EXPECT_EQ(count_records(text, "file"), 1u) << text;
  EXPECT_NE(text.find(path_display(fx.dst_dir / "a (1).txt")), std::string::npos);
}

TEST(RetryJournalTest, SkipsAndResumedFilesWriteNoStartedRecord) {
  CopyFixture fx;
  JobSpec spec;
  spec.destination = fx.dst_dir.string();
  auto journal = job::create_job(posix(), fx.tmp / "jobs", spec);
  ASSERT_TRUE(journal.has_value());
  write_file(fx.src_dir / "a.txt", "new");
  write_file(fx.src_dir / "b.txt", "new");
  write_file(fx.dst_dir / "a.txt", "old");
  auto run = fx.context(posix(), HashMode::Full, ConflictMode::Skip);
  run.journal = &*journal;
  // Since a.txt is already at the destination, Skip settles on it without copying.
  ASSERT_TRUE(copy_file_with_retry(run, fx.file("a.txt"), 6)->skipped);
  auto resumed = fx.file("b.txt");
  resumed.resume_dest = fx.dst_dir / "b.txt";
  ASSERT_TRUE(copy_file_with_retry(run, resumed, 6)->verified);
  const std::string text = journal_text(*journal);
  // Neither the skipped file nor the resumed file writes a started record, though each writes a
  // file record.
  EXPECT_EQ(count_records(text, "started"), 0u) << text;
  EXPECT_EQ(count_records(text, "file"), 2u) << text;
}

}  // namespace
}  // namespace vesk::copier
