/*
 * Tests the summary cache through the job store: listing a journal writes its summary and, while
 * the journal is unchanged, trusts it. Trust is detected by editing the summary's done count to 9.
 * A listing that shows 9 used the summary; one that shows the journal's true count rebuilt it.
 * Other tests cover changed journals, and summaries that are foreign, damaged, folders or links.
 * They also check removal when a job is discarded, deleted, finished or pruned, and what a
 * session's end or a lost session record leaves.
 */
#include "job/journal_summary.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "job/job_listing.h"
#include "job/job_output.h"
#include "job/job_store.h"
#include "job/job_store_fixture.h"
#include "job/session.h"
#include "testing/fault_injecting_file_system.h"

namespace vesk::job {
namespace {

using vesk::testing::FaultInjectingFileSystem;

// The job's extras with its report off: a live report's writes would count
// among the session's, which the tests here fail one by one.
JobSpec spec_without_live_report() {
  JobSpec spec = spec_with_extras();
  spec.report_enabled = false;
  return spec;
}

class JournalSummaryTest : public JobStoreTest {
 protected:
  // The summary beside the journal of job id.
  std::filesystem::path summary(const std::string& id) { return jobs_ / (id + ".summary"); }

  // The journal of "j": two files done, one failed, one session.
  std::vector<Record> records() {
    return {
        job_record("j", "2024-05-01 09:00:00", spec_without_live_report()),
        session_start("2024-05-01 09:00:01"),
        file_record(file_result("/s/a", "/d/a")),
        file_record(failed_result("/s/b", "/d/b")),
        file_record(file_result("/s/c", "/d/c")),
        session_end("2024-05-01 09:05:00", JobStatus::Interrupted, "unplugged", 7),
    };
  }

  // The listing of "j" with the given counts, last status, error and activity; its other fields
  // are what the journal of records() lists.
  JobListEntry entry(std::uint64_t done, std::uint64_t failed, JobStatus status, std::optional<std::string> error,
                     std::string activity) {
    return JobListEntry{"j",
                        "2024-05-01 09:00:00",
                        {"/src/a", "https://h/f"},
                        "/dst",
                        true,
                        done,
                        failed,
                        status,
                        std::move(error),
                        std::move(activity),
                        {std::nullopt, ExpectedHash{HashAlgorithm::Blake3, "abab"}},
                        {"/src/a/acct-account-download-details.csv", std::nullopt},
                        false,
                        "/dst/forensic_report_202405010900.txt"};
  }

  // The one listed job.
  JobListEntry listed() {
    // Returns an empty entry when the count is wrong, so the comparison fails instead of indexing
    // an empty list.
    auto jobs = list_jobs(fs_, jobs_, clock_);
    EXPECT_EQ(jobs.size(), 1u);
    return jobs.empty() ? JobListEntry{} : jobs[0];
  }

  // The summary of "j" with its done count changed from `done` to 9: what
  // a listing that trusts it shows.
  void tamper_done_count(std::uint64_t done = 2) {
    // The default of 2 matches the two done files of records(). ASSERT_NE here ends only this
    // helper, not the calling test.
    std::string text = vesk::testing::read_file(summary("j"));
    const std::string from = "\"done_files\":" + std::to_string(done) + ",";
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), "\"done_files\":9,");
    vesk::testing::write_file(summary("j"), text);
  }
};

// The first listing replays the journal and writes the summary. After the edit, both list_jobs and
// job_summary show 9, so both read the summary.
TEST_F(JournalSummaryTest, ListingWritesTheSummaryAndUsesItWhileTheJournalIsUnchanged) {
  write_journal("j", records());
  const JobListEntry expected = entry(2, 1, JobStatus::Interrupted, "unplugged", "2024-05-01 09:05:00");
  EXPECT_EQ(listed(), expected);
  ASSERT_TRUE(exists(summary("j")));

  tamper_done_count();
  JobListEntry trusted = expected;
  trusted.done_files = 9;
  EXPECT_EQ(listed(), trusted);
  EXPECT_EQ(job_summary(fs_, jobs_ / "j.jsonl"), trusted);
}

// Whatever changed the journal after its summary was written, the listing
// counts the journal as it is and writes the summary again.
TEST_F(JournalSummaryTest, SummaryOfOtherBytesIsRebuilt) {
  // The journal text of records(), each line as record_line writes it.
  const std::string full = [&] {
    std::string text;
    for (const Record& r : records()) text += record_line(r).value();
    return text;
  }();
  const std::string last_line = record_line(records().back()).value();
  // Appended: a new session with no end fails /s/a, leaving c done and a, b failed, so 1 done, 2
  // failed, Unfinished, active at the new start. Cut: only 20 bytes of the session end line
  // survive, so there is no end, and the last activity is the session start. Same size: "N/A"
  // becomes "N/B", keeping the length, so only the fingerprint tells; the counts stay at 2 and 1.
  const struct {
    const char* name;
    std::string journal_after;
    JobListEntry expected;
  } cases[] = {
      {"appended after the summary",
       full + record_line(session_start("2024-05-01 10:00:00")).value() +
           record_line(file_record(failed_result("/s/a", "/d/a"))).value(),
       entry(1, 2, JobStatus::Unfinished, std::nullopt, "2024-05-01 10:00:00")},
      {"cut short by a crash", full.substr(0, full.size() - last_line.size() + 20),
       entry(2, 1, JobStatus::Unfinished, std::nullopt, "2024-05-01 09:00:01")},
      {"other bytes of the same size",
       [&] {
         std::string text = full;
         const std::string from = R"("dest_path":"/d/b","file_size":0,"src_hash":"N/A")";
         text.replace(text.find(from), from.size(), R"("dest_path":"/d/b","file_size":0,"src_hash":"N/B")");
         return text;
       }(),
       entry(2, 1, JobStatus::Interrupted, "unplugged", "2024-05-01 09:05:00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh journal whose summary is edited, so a listing that trusted it
    // would show 9.
    write_journal("j", records());
    (void)listed();
    tamper_done_count();
    vesk::testing::write_file(jobs_ / "j.jsonl", c.journal_after);
    EXPECT_EQ(listed(), c.expected);
    // Rewritten for the journal as it is now: the next listing takes it.
    tamper_done_count(c.expected.done_files);
    JobListEntry trusted = c.expected;
    trusted.done_files = 9;
    EXPECT_EQ(listed(), trusted);
  }
}

TEST_F(JournalSummaryTest, SummaryThatIsNoSummaryOfThisJournalIsRebuilt) {
  write_journal("other", {job_record("other", "2024-05-02 09:00:00")});
  write_journal("j", records());
  (void)list_jobs(fs_, jobs_, clock_);
  // elsewhere is this journal's own summary with done 9, kept outside jobs_. A listing that
  // followed the link to it would show 9.
  const std::string others = vesk::testing::read_file(summary("other"));
  const std::string own = vesk::testing::read_file(summary("j"));
  const std::string elsewhere = own.substr(0, own.find("\"done_files\"")) + "\"done_files\":9," +
                                own.substr(own.find("\"failed_files\""));
  vesk::testing::write_file(tmp_ / "elsewhere.summary", elsewhere);

  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"another journal's", [&] { vesk::testing::write_file(summary("j"), others); }},
      {"damaged", [&] { vesk::testing::write_file(summary("j"), own.substr(0, own.size() / 2)); }},
      {"of another form", [&] { vesk::testing::write_file(summary("j"), "{\"format\":2" + own.substr(11)); }},
      {"a folder", [&] { std::filesystem::create_directory(summary("j")); }},
      {"a link to a summary that would fit",
       [&] { std::filesystem::create_symlink(tmp_ / "elsewhere.summary", summary("j")); }},
  };
  const JobListEntry expected = entry(2, 1, JobStatus::Interrupted, "unplugged", "2024-05-01 09:05:00");
  // Each case must list the true counts and leave a rewritten summary byte-equal to the journal's
  // own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(summary("j"));
    c.plant();
    EXPECT_EQ(job_summary(fs_, jobs_ / "j.jsonl"), expected);
    // A folder at the summary's name is still there afterwards, so there is no file to compare.
    if (!std::filesystem::is_directory(summary("j"))) {
      EXPECT_EQ(vesk::testing::read_file(summary("j")), own);
    }
  }
  // The link's target is unchanged and the link itself is gone: the write replaced the name rather
  // than writing through it.
  EXPECT_EQ(vesk::testing::read_file(tmp_ / "elsewhere.summary"), elsewhere);
  EXPECT_FALSE(std::filesystem::is_symlink(summary("j")));
  EXPECT_FALSE(exists(jobs_ / "j.summary-tmp"));
}

TEST_F(JournalSummaryTest, SummaryGoesWithItsJournal) {
  // Discarded.
  write_journal("j", records());
  (void)listed();
  ASSERT_TRUE(exists(summary("j")));
  ASSERT_TRUE(discard_job(fs_, jobs_, "j").has_value());
  EXPECT_FALSE(exists(summary("j")));

  // Its output deleted.
  write_journal("j", records());
  (void)listed();
  ASSERT_TRUE(exists(summary("j")));
  ASSERT_TRUE(delete_job_files(fs_, jobs_, "j").has_value());
  EXPECT_FALSE(exists(jobs_ / "j.jsonl"));
  EXPECT_FALSE(exists(summary("j")));

  // Finished.
  auto job = create_job(fs_, jobs_, test_spec("/dst"), clock_);
  ASSERT_TRUE(job.has_value());
  const std::string id = job->id;
  // Closes the new job's writer before listing; the next assertions check that the listing wrote
  // its summary.
  job->writer.reset();
  ASSERT_EQ(list_jobs(fs_, jobs_, clock_).size(), 1u);
  ASSERT_TRUE(exists(summary(id)));
  auto reopened = open_job(fs_, jobs_, id, clock_);
  ASSERT_TRUE(reopened.has_value());
  // Finishing the job removes its summary.
  finish_job(fs_, std::move(*reopened));
  EXPECT_FALSE(exists(summary(id)));

  // Pruned, and left without a journal.
  write_journal("old", {job_record("old")});
  write_journal("j", records());
  (void)list_jobs(fs_, jobs_, clock_);
  set_age(jobs_ / "old.jsonl", kJournalMaxAge + std::chrono::seconds(1));
  vesk::testing::write_file(summary("orphan"), "{}");
  vesk::testing::write_file(jobs_ / "orphan.summary-tmp", "{");
  vesk::testing::write_file(jobs_ / "j.summary-tmp", "{");
  // Pruning removes the aged journal with its summary, and the summary and temporary file named
  // for a journal that does not exist. It keeps both files of "j", whose journal remains.
  prune_old_journals(fs_, jobs_, clock_);
  EXPECT_FALSE(exists(jobs_ / "old.jsonl"));
  EXPECT_FALSE(exists(summary("old")));
  EXPECT_FALSE(exists(summary("orphan")));
  EXPECT_FALSE(exists(jobs_ / "orphan.summary-tmp"));
  EXPECT_TRUE(exists(summary("j")));
  EXPECT_TRUE(exists(jobs_ / "j.summary-tmp"));  // its journal is there: a write may be under way
}

// A session's end leaves the summary of the journal as it leaves it, with
// every source counted by its last result: before this session, in it, or
// both.
TEST_F(JournalSummaryTest, SessionEndWritesTheSummaryOfItsJournal) {
  write_journal("j", records());
  auto job = open_job(fs_, jobs_, "j", clock_);
  ASSERT_TRUE(job.has_value());
  begin_session(*job);
  // Skipped and not verified: counted as neither done nor failed.
  FileCopyResult skipped = file_result("/s/e", "/d/e");
  skipped.skipped = true;
  skipped.verified = false;
  const std::vector<FileCopyResult> results = {
      file_result("/s/b", "/d/b"),     // failed before, done now
      failed_result("/s//a", "/d/a"),  // done before, failed now
      failed_result("/s/d", "/d/d"),   // new: failed, then done
      file_result("/s/d", "/d/d"),
      skipped,                         // new, neither
      failed_result("/s/f", "/d/f"),   // new, failed
  };
  // Before: a and c done, b failed. Each source counts by its last result: b done, a failed, c
  // done, d done, e neither, f failed, so 3 done and 2 failed. The counts show that "/s//a" is
  // taken as a.
  for (const FileCopyResult& r : results) record_file_result(*job, r);
  (void)end_session(*job, JobStatus::Completed, std::nullopt);
  const std::string ended_at = now_text(clock_);
  job->writer.reset();

  ASSERT_TRUE(exists(summary("j")));
  const JobListEntry expected = entry(3, 2, JobStatus::Completed, std::nullopt, ended_at);
  // Finding 9 after the edit shows that end_session wrote the summary for the journal as it now
  // is. Removing it and listing again rebuilds the same counts.
  tamper_done_count(3);
  JobListEntry trusted = expected;
  trusted.done_files = 9;
  EXPECT_EQ(listed(), trusted);
  std::filesystem::remove(summary("j"));
  EXPECT_EQ(listed(), expected);
}

// Each case fails one write or sync of the session with ENOSPC, and in every case no summary is
// left.
TEST_F(JournalSummaryTest, SessionThatLostARecordLeavesNoSummary) {
  const struct {
    const char* name;
    FaultInjectingFileSystem::Op op;
    int nth;  // of the session's operations of that kind
  } cases[] = {
      {"session start", FaultInjectingFileSystem::Op::FileWrite, 1},
      {"file result", FaultInjectingFileSystem::Op::FileWrite, 2},
      {"session end", FaultInjectingFileSystem::Op::FileWrite, 3},
      {"sync", FaultInjectingFileSystem::Op::FileSync, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_journal("j", records());
    // Starts with no summary, so any found afterwards came from this session.
    std::filesystem::remove(summary("j"));
    FaultInjectingFileSystem faulty(fs_);
    auto job = open_job(faulty, jobs_, "j", clock_);
    ASSERT_TRUE(job.has_value());
    // Armed after open_job, so nth counts only the session's operations.
    faulty.fail(c.op, ENOSPC, c.nth);
    begin_session(*job);
    record_file_result(*job, file_result("/s/b", "/d/b"));
    (void)end_session(*job, JobStatus::Completed, std::nullopt);
    job->writer.reset();
    EXPECT_FALSE(exists(summary("j")));
  }
}

}  // namespace
}  // namespace vesk::job
