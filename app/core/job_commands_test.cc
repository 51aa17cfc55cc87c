/*
 * Checks the job commands in two ways. Golden files pin the JSON of list entries and of a
 * deletion's outcome, and the tests check the job id form and its error text. Against a jobs
 * folder from AppEnvScope and a temporary destination, they list, discard and delete a stopped
 * job. They also check refusals: ids of the wrong form, a destination replaced since the run, and
 * a job whose journal another process holds locked.
 */
#include "core/job_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/testing/app_env.h"
#include "job/job_store.h"
#include "job/session.h"
#include "platform/file_system.h"
#include "testing/golden.h"
#include "testing/temp_dir.h"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using vesk::testing::write_file;

// The folder of golden files comes from a build definition.
constexpr const char* kTestData = VESK_APP_CORE_TESTDATA;

TEST(JobJson, GoldenForms) {
  // The first entry fills every optional part, including one missing digest and one missing CSV.
  // The second has empty lists, no error, no report, and a destination whose byte is not valid
  // UTF-8, which the lossy writing must turn into text.
  const std::vector<job::JobListEntry> entries = {
      {"20261214-101500-0a1f", "2026-12-14 10:15:00", {"/src/a b", "https://h/f?x=\"1\""}, "/mnt/dest", true, 3, 1,
       JobStatus::Interrupted, "unplugged \\ drive", "2026-12-14 10:20:07",
       {std::nullopt, ExpectedHash{HashAlgorithm::Md5, "abab"}}, {"/src/a b/acct-account-download-details.csv", std::nullopt},
       true, "/mnt/dest/forensic_report_202612141015.txt"},
      {"20261213-090000-ffff", "2026-12-13 09:00:00", {}, "/d/\xff", false, 0, 0, JobStatus::Unfinished, std::nullopt,
       "2026-12-13 09:00:00", {}, {}, false, std::nullopt},
  };
  vesk::testing::expect_golden(kTestData, "job_list.json", job_list_json(entries));
  // No entries give an empty array.
  EXPECT_EQ(job_list_json({}), "[]");

  job::DeleteOutputResult result;
  result.deleted_files = 5;
  result.already_gone = 2;
  result.removed_folders = 1;
  result.report_deleted = true;
  // Of these three failures only the one with job::kOnlyCopyText also appears in kept_only_copies;
  // the other two appear in failed alone.
  result.failed = {{"/mnt/dest/held.bin", "Text file busy (os error 26)"},
                   {"/mnt/dest/moved.bin", job::kOnlyCopyText},
                   {fs::path("/mnt/dest/\xC3\x28.bin"), "Permission denied (os error 13)"}};
  // Setting report_kept and a non-empty ignored list makes both optional keys appear in the golden
  // form.
  result.report_kept = job::kReportOfKeptMovesText;
  result.ignored = {"/cases/victim/evidence.txt"};
  vesk::testing::expect_golden(kTestData, "delete_output_result.json", delete_output_json(result));
  // A default result has no report_kept and no ignored, so those keys are left out entirely.
  EXPECT_EQ(delete_output_json({}),
            R"({"deleted_files":0,"already_gone":0,"removed_folders":0,"report_deleted":false,"failed":[],)"
            R"("kept_only_copies":[]})");
}

TEST(JobIdForm, AcceptsOnlyLettersDigitsAndHyphens) {
  // Letters, digits and hyphens up to job::kMaxJobIdBytes pass, even a lone hyphen.
  for (const std::string& ok :
       std::vector<std::string>{"20261214-101500-0a1f", "A", "-", std::string(job::kMaxJobIdBytes, 'a')}) {
    EXPECT_TRUE(is_job_id_form(ok)) << ok;
  }
  // Refused: empty text, path separators, dots, spaces, non-ASCII letters, an embedded NUL, and
  // one byte over the length limit.
  for (const std::string& bad : std::vector<std::string>{"", "../x", "a/b", "a.b", ".", "a b", "a\\b", "\xC3\xA9",
                                                        std::string("a\0b", 3),
                                                        std::string(job::kMaxJobIdBytes + 1, 'a')}) {
    EXPECT_FALSE(is_job_id_form(bad)) << bad;
  }
  EXPECT_EQ(invalid_job_id_text("../x"), "Failed to read file: not a valid job id: ../x");
  // A huge identifier is refused by its length and not sent back whole.
  EXPECT_EQ(invalid_job_id_text(std::string(50'000'000, 'a')),
            "Failed to read file: not a valid job id: it is 50000000 bytes long, longer than any job id");
}

// Each test gets its own jobs folder through env_ and its own destination in dest_, on the POSIX
// file system.
class JobCommands : public ::testing::Test {
 protected:
  // A stopped copy job that wrote one file into the destination; with
  // `identity`, its journal records the destination's as a run does.
  std::string make_stopped_job(bool identity = false) {
    fs::create_directories(dest_.path());
    JobSpec spec;
    spec.sources = {JobSource{"/src/a", std::nullopt, std::nullopt}};
    spec.destination = dest_.path().string();
    auto journal = job::create_job(fs_, env_.jobs_folder(), spec);
    EXPECT_TRUE(journal.has_value());
    job::begin_session(*journal);
    if (identity) {
      EXPECT_TRUE(job::accept_destination(*journal, fs_).has_value());
      EXPECT_TRUE(job::record_preexisting(*journal, SourceKind::Local, {}).has_value());
    }
    const fs::path out = dest_ / "a";
    job::record_started(*journal, "/src/a", out, job::SyncJournal::Yes);
    write_file(out, "data");
    FileCopyResult r;
    r.source_path = "/src/a";
    r.dest_path = out;
    r.file_size = 4;
    r.src_hash = r.dest_hash = "h";
    r.verified = true;
    job::record_file_result(*journal, r);
    (void)job::end_session(*journal, JobStatus::Stopped, std::nullopt);
    return journal->id;
  }

  testing::AppEnvScope env_;
  vesk::testing::TempDir dest_;
  platform::FileSystem& fs_ = platform::posix_file_system();
};

// No job has been created yet, so there is nothing to list.
TEST_F(JobCommands, NoJobsFolderListsNothing) { EXPECT_EQ(list_copy_jobs(fs_), "[]"); }

TEST_F(JobCommands, ListsAStoppedJobAndDeletesItsOutput) {
  const std::string id = make_stopped_job();
  const auto listed = nlohmann::json::parse(list_copy_jobs(fs_));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["last_status"], "stopped");
  EXPECT_TRUE(listed[0]["last_error"].is_null());
  EXPECT_EQ(listed[0]["done_files"], 1);

  // Deleting the output removes the one written file and the journal. Afterwards the job is no
  // longer listed, and a second delete reports that no job has that id.
  auto deleted = delete_job_output(fs_, id);
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(deleted->deleted_files, 1u);
  EXPECT_TRUE(deleted->failed.empty());
  EXPECT_FALSE(fs::exists(dest_ / "a"));
  EXPECT_EQ(list_copy_jobs(fs_), "[]");
  EXPECT_EQ(delete_job_output(fs_, id).error(), "Failed to read file: no job with id " + id);
}

// A discard removes only the journal, leaving the copied file. Discarding an id that is already
// gone still succeeds.
TEST_F(JobCommands, DiscardForgetsTheJournalOnlyAndTwiceIsFine) {
  const std::string id = make_stopped_job();
  ASSERT_TRUE(discard_copy_job(fs_, id).has_value());
  EXPECT_TRUE(fs::exists(dest_ / "a"));
  EXPECT_EQ(list_copy_jobs(fs_), "[]");
  EXPECT_TRUE(discard_copy_job(fs_, id).has_value());
}

// A destination replaced since never keeps its job: the discard forgets it,
// leaves both folders alone, and its answer says so.
TEST_F(JobCommands, DiscardLeavesADestinationItCannotConfirmAndSaysSo) {
  // The destination is moved aside and a new folder with a different `a` takes its path, so the
  // identity in the journal no longer matches. Neither folder's file may change.
  const std::string id = make_stopped_job(true);
  const fs::path moved = dest_.path().string() + ".moved";
  fs::rename(dest_.path(), moved);
  fs::create_directories(dest_.path());
  write_file(dest_ / "a", "a later job's");
  auto discarded = discard_copy_job(fs_, id);
  ASSERT_TRUE(discarded.has_value()) << discarded.error();
  EXPECT_EQ(*discarded, job::destination_left_note(dest_.path(), job::DestinationFound::NewerFolder));
  EXPECT_EQ(list_copy_jobs(fs_), "[]");
  EXPECT_EQ(vesk::testing::read_file(dest_ / "a"), "a later job's");
  EXPECT_EQ(vesk::testing::read_file(moved / "a"), "data");
  fs::remove_all(moved);
}

// A Delete refused because the destination is another folder now says
// that nothing was deleted, and is not taken for a failed copy.
TEST_F(JobCommands, ADeleteRefusedForADestinationItCannotConfirmSaysNothingWasDeleted) {
  // Same setup as the discard case, but the deletion is refused outright. The job stays listed so
  // it can still be acted on.
  const std::string id = make_stopped_job(true);
  const fs::path moved = dest_.path().string() + ".moved";
  fs::rename(dest_.path(), moved);
  fs::create_directories(dest_.path());
  write_file(dest_ / "a", "a later job's");
  auto deleted = delete_job_output(fs_, id);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), "Nothing was deleted: " + job::destination_refusal_text(
                                                             dest_.path(), job::DestinationFound::NewerFolder));
  EXPECT_EQ(vesk::testing::read_file(dest_ / "a"), "a later job's");
  EXPECT_EQ(vesk::testing::read_file(moved / "a"), "data");
  EXPECT_EQ(nlohmann::json::parse(list_copy_jobs(fs_)).size(), 1u);
  fs::remove_all(moved);
}

TEST_F(JobCommands, IdsThatAreNotTheFormAreRefusedBeforeAnyPath) {
  const std::string id = make_stopped_job();
  // A journal one folder up, which "../" would reach.
  write_file(env_.app_folder() / "x.jsonl", "kept");
  // Every id here fails the form check, even `id + "."` and `"../jobs/" + id`, which would reach
  // the real journal. So none of them reaches a path.
  for (const std::string& bad : std::vector<std::string>{"../x", "../jobs/" + id, id + ".", "", "a/b"}) {
    EXPECT_EQ(discard_copy_job(fs_, bad).error(), "Failed to read file: not a valid job id: " + bad);
    EXPECT_EQ(delete_job_output(fs_, bad).error(), "Failed to read file: not a valid job id: " + bad);
  }
  // Nothing outside or inside the jobs folder was touched, and the real job is still listed.
  EXPECT_TRUE(fs::exists(env_.app_folder() / "x.jsonl"));
  EXPECT_TRUE(fs::exists(dest_ / "a"));
  EXPECT_EQ(nlohmann::json::parse(list_copy_jobs(fs_)).size(), 1u);
}

// Holds the exclusive lock on `path` in a child process until destroyed.
class LockInOtherProcess {
 public:
  // The child opens the journal and takes a non-blocking exclusive flock, reports success over the
  // ready pipe, then blocks until the parent closes the release pipe. The parent waits for that
  // byte, so the lock is held before the constructor returns. _exit keeps the child from running
  // the test process's exit handlers.
  explicit LockInOtherProcess(const fs::path& path) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release_[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(release_[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    char ok = 'n';
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, 'y');
  }
  // Closing the write end gives the child end of file, so it exits and drops the lock; waitpid
  // then reaps it.
  ~LockInOtherProcess() {
    ::close(release_[1]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  // The release pipe: the child reads from index 0, the parent holds index 1 until destruction.
  int release_[2] = {-1, -1};
};

// While the lock is held, the job is hidden from the list, and delete and discard are both refused
// with their own texts. Once the scope ends and the lock is released, the job is listed again.
TEST_F(JobCommands, ARunningJobLockedByAnotherProcessIsNotListedAndIsRefused) {
  const std::string id = make_stopped_job();
  {
    LockInOtherProcess running(env_.jobs_folder() / (id + ".jsonl"));
    EXPECT_EQ(list_copy_jobs(fs_), "[]");
    EXPECT_EQ(delete_job_output(fs_, id).error(), "Nothing was deleted: job " + id + " is still running");
    EXPECT_EQ(discard_copy_job(fs_, id).error(), "Failed to copy file: job " + id + " is running");
    EXPECT_TRUE(fs::exists(dest_ / "a"));
  }
  EXPECT_EQ(nlohmann::json::parse(list_copy_jobs(fs_)).size(), 1u);
}

}  // namespace
}  // namespace vesk::app
