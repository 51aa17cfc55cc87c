/*
 * Tests for list_jobs on the JobStoreTest fixture's jobs folder. Journals are written record by
 * record, listed, and compared either as whole JobListEntry values or by id. They cover how each
 * source's last result is counted and the newest-first order with folder-order ties. They also
 * cover lines longer than kListingMaxLineBytes and entries that are not readable journals.
 */
#include "job/job_listing.h"

#include <gtest/gtest.h>

#include <fstream>

#include "job/job_store_fixture.h"
#include "job/journal_reader.h"

namespace vesk::job {
namespace {

using JobListingTest = JobStoreTest;

TEST_F(JobListingTest, SummariesCountTheLastResultOfEachSource) {
  // A skipped copy with no digests, which must count as neither done nor failed.
  FileCopyResult unverified = file_result("/s/d", "/d/d", "N/A", "N/A");
  unverified.skipped = true;
  // a and c (its last result verified, the doubled slash naming the same source) make 2 done; b
  // and e make 2 failed; d is neither. The status and error come from the second session.
  write_journal("counts", {
                              job_record("counts", "2024-05-01 09:00:00", spec_with_extras()),
                              session_start("2024-05-01 09:00:01"),
                              file_record(file_result("/s/a", "/d/a")),
                              file_record(failed_result("/s/b", "/d/b")),
                              file_record(failed_result("/s/c", "/d/c")),
                              file_record(file_result("/s//c", "/d/c")),  // failed, then verified
                              file_record(unverified),
                              session_end("2024-05-01 09:05:00", JobStatus::Completed),
                              session_start("2024-05-01 10:00:00"),
                              file_record(failed_result("/s/e", "/d/e")),
                              session_end("2024-05-01 10:00:07", JobStatus::Interrupted, "unplugged", 7000),
                          });
  // Only a Job record: the status stays Unfinished and last_activity falls back to created_at.
  write_journal("bare", {job_record("bare", "2024-05-02 08:00:00")});
  // A session started but never ended, so last_activity is that start, 09:00:01.
  write_journal("crashed", {job_record("crashed", "2024-04-30 08:00:00"), session_start("2024-04-30 08:00:01")});

  // The spec without extras leaves the hash and CSV entry of both sources empty.
  const std::vector<std::optional<ExpectedHash>> no_hashes(2);
  const std::vector<std::optional<std::string>> no_csvs(2);
  // Ordered by last_activity: bare at 05-02 08:00, counts at 05-01 10:00:07, crashed at 04-30
  // 08:00:01.
  const std::vector<JobListEntry> expected = {
      {"bare", "2024-05-02 08:00:00", {"/src/a", "https://h/f"}, "/dst", true, 0, 0, JobStatus::Unfinished,
       std::nullopt, "2024-05-02 08:00:00", no_hashes, no_csvs, false, std::nullopt},
      {"counts", "2024-05-01 09:00:00", {"/src/a", "https://h/f"}, "/dst", true, 2, 2, JobStatus::Interrupted,
       "unplugged", "2024-05-01 10:00:07", {std::nullopt, ExpectedHash{HashAlgorithm::Blake3, "abab"}},
       {"/src/a/acct-account-download-details.csv", std::nullopt}, true, "/dst/forensic_report_202405010900.txt"},
      {"crashed", "2024-04-30 08:00:00", {"/src/a", "https://h/f"}, "/dst", true, 0, 0, JobStatus::Unfinished,
       std::nullopt, "2024-04-30 08:00:01", no_hashes, no_csvs, false, std::nullopt},
  };
  EXPECT_EQ(list_jobs(fs_, jobs_), expected);
}

TEST_F(JobListingTest, ListsNewestFirstKeepingTheFolderOrderOnTies) {
  const std::string ids[] = {"a", "b", "c", "d", "e", "f"};
  // Four journals share one time, so their order shows that ties keep the folder's listing order.
  const std::string times[] = {"2024-05-01 09:00:00", "2024-05-01 09:00:00", "2024-05-03 09:00:00",
                               "2024-05-01 09:00:00", "2024-05-02 09:00:00", "2024-05-01 09:00:00"};
  for (int i = 0; i < 6; ++i) write_journal(ids[i], {job_record(ids[i], times[i])});
  std::vector<std::string> folder_order;
  const auto listing = fs_.list_dir(jobs_);
  ASSERT_TRUE(listing.has_value());
  // The order is read from the same listing that list_jobs walks, since a folder's order is not
  // fixed; each id is the first letter of its file name.
  for (const auto& e : *listing) folder_order.push_back(e.name.substr(0, 1));

  // c (05-03) and then e (05-02) lead, and the four tied journals follow in folder order.
  std::vector<std::string> expected = {"c", "e"};
  for (const auto& id : folder_order) {
    if (id != "c" && id != "e") expected.push_back(id);
  }
  std::vector<std::string> got;
  for (const auto& e : list_jobs(fs_, jobs_)) got.push_back(e.id);
  EXPECT_EQ(got, expected);
}

// A real journal's output records can be longer than the listing's line
// bound (every destination that existed before, on one line); the listing
// skips them anyway, so such a journal lists as ever, and a damaged line
// that long is passed over like any damaged line.
TEST_F(JobListingTest, LinesLongerThanTheListingBoundDoNotHideAJob) {
  std::vector<std::filesystem::path> dirs;
  // One path of about 4000 bytes for every 4000 bytes of the bound, so the single created_dirs
  // line exceeds kListingMaxLineBytes.
  for (std::size_t bytes = 0; bytes <= kListingMaxLineBytes; bytes += 4000) {
    dirs.push_back("/dest/" + std::to_string(dirs.size()) + "/" + std::string(3990, 'd'));
  }
  const std::filesystem::path path = write_journal("long", {
                                                               job_record("long"),
                                                               session_start("2024-05-01 09:00:01"),
                                                               created_dirs(dirs),
                                                               file_record(file_result("/s/a", "/d/a")),
                                                           });
  // An unclosed string longer than the bound makes a damaged line, followed by a valid record that
  // must still count.
  const std::string damaged = R"({"record":"file","result":")" + std::string(kListingMaxLineBytes, 'x') + "\n";
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << damaged << record_line(file_record(file_result("/s/b", "/d/b"))).value();
  }
  const auto listed = list_jobs(fs_, jobs_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "long");
  // /s/a and /s/b, the one after the damaged line, both count as done.
  EXPECT_EQ(listed[0].done_files, 2u);
}

TEST_F(JobListingTest, LeavesOutWhatIsNotAReadableJournal) {
  write_journal("good", {job_record("good")});
  // Neither the upper-case extension nor the ".json" file is listed.
  vesk::testing::write_file(jobs_ / "UPPER.JSONL", record_line(job_record("UPPER")).value());
  vesk::testing::write_file(jobs_ / "other.json", record_line(job_record("other")).value());
  // No Job record comes first, so the journal cannot be replayed; it is left out of the list but
  // stays on disk.
  write_journal("damaged", {session_start("2024-05-01 09:00:00")});
  // One trailing invalid byte keeps the whole journal out of the list.
  vesk::testing::write_file(jobs_ / "bad-utf8.jsonl", record_line(job_record("bad")).value() + "\xff\n");
  std::filesystem::create_directory(jobs_ / "dir.jsonl");
  // A link to a listed journal does not list the job a second time.
  std::filesystem::create_symlink(jobs_ / "good.jsonl", jobs_ / "link.jsonl");

  const auto listed = list_jobs(fs_, jobs_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "good");
  EXPECT_TRUE(exists(jobs_ / "damaged.jsonl"));

  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(list_jobs(fs_, tmp_ / "no-such-folder").empty());
}

}  // namespace
}  // namespace vesk::job
