// Retrying a job's failed files through whole sessions, as the application
// resumes a job: a file whose check failed stays at its destination, and the
// next session must copy or fetch it again and report it anew, under every
// conflict mode, never take it for a file that was there before the job.
#include "copier/copy_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "copier/copy_run_fixture.h"
#include "hasher/hash_test_util.h"
#include "platform/curl_http_client.h"
#include "testing/flipping_file_system.h"
#include "testing/forwarding_file_system.h"
#include "testing/loopback_http_server.h"

namespace vesk::copier {
namespace {

using vesk::testing::read_file;
using vesk::testing::write_file;

// The two contents have different SHA-256 digests, so a download of kTampered checked against
// kOriginal's digest fails with a mismatch message that names both digests.
constexpr const char* kOriginal = "original evidence";
constexpr const char* kTampered = "tampered evidence";

using vesk::testing::FlippingFileSystem;

// A file of the user's at the download's destination before the job starts.
enum class UserFile { Absent, Present };

// A job that an earlier version began: its journal holds only the File
// record of the download that failed, no Started record.
enum class StartedRecords { Kept, Dropped };

// One case of the download retry test. `started` defaults to Kept, so most rows give only the mode
// and whether a user file is present.
struct RetryRow {
  ConflictMode mode;
  UserFile user_file;
  StartedRecords started = StartedRecords::Kept;
};

// Removes every underscore from the mode's word, so the result joins with the suffixes that
// row_name appends to form one test name.
std::string mode_name(ConflictMode mode) {
  std::string name(to_word(mode));
  name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
  return name;
}

// Builds a distinct name for each row. For example, {KeepBoth, Present, Dropped} gives the
// KeepBoth name followed by "OverAUserFile" and "WithoutStartedRecords". Without the suffix, the
// two Skip rows would get the same name.
std::string row_name(const ::testing::TestParamInfo<RetryRow>& info) {
  std::string name = mode_name(info.param.mode);
  if (info.param.user_file == UserFile::Present) name += "OverAUserFile";
  if (info.param.started == StartedRecords::Dropped) name += "WithoutStartedRecords";
  return name;
}

// Sets only the body and leaves every other route field at its default. The 404 case sets its
// status afterwards.
testing::HttpRoute serving(std::string body) {
  testing::HttpRoute route;
  route.body = std::move(body);
  return route;
}

class RetrySessionTest : public ::testing::Test {
 protected:
  // If the server fails to start, the assertion ends the test before any session runs. The
  // destination folder is created here so that the first session finds it.
  void SetUp() override {
    server_ = testing::LoopbackHttpServer::start();
    ASSERT_TRUE(server_);
    stdfs::create_directories(fx_.dst);
  }

  JobSpec spec_of(std::vector<JobSource> sources, ConflictMode mode) const {
    JobSpec spec;
    spec.sources = std::move(sources);
    spec.destination = fx_.dst.string();
    spec.conflict_mode = mode;
    return spec;
  }

  // One session of the job, through `fs`: the first when `spec` is given,
  // else a resume of the job of the session before.
  CopySessionResult session(platform::FileSystem& fs, std::optional<JobSpec> spec = std::nullopt) {
    // A given spec creates the job; otherwise the job named by id_ is reopened. The first call
    // must therefore pass a spec, since id_ stays empty until a journal has been created or
    // opened.
    auto journal = spec ? job::create_job(fs, fx_.jobs(), std::move(*spec)) : job::open_job(fs, fx_.jobs(), id_);
    EXPECT_TRUE(journal.has_value()) << engine_error_text(journal.error());
    // An empty result makes the callers' ASSERT_EQ on results.size() fail cleanly instead of
    // reading past the end.
    if (!journal) return {};
    id_ = journal->id;
    CopyServices services{fs, fx_.terminal, console::BarsDrawing::Off};
    services.http = &client_;
    // Each session gets a fresh CopyControl, so no pause or stop from an earlier session carries
    // over.
    auto run = run_copy_session(services, out_, std::move(journal).value(), std::make_shared<CopyControl>(), {});
    EXPECT_TRUE(run.has_value()) << engine_error_text(run.error());
    if (!run) return {};
    // A file that fails its check still ends the session as Completed. The failure appears only in
    // that file's result.
    EXPECT_EQ(run->outcome.kind, CopyOutcome::Kind::Completed);
    EXPECT_EQ(run->results.size(), 1u);
    return std::move(run).value();
  }

  // The journal is `<id>.jsonl` in the fixture's jobs folder.
  stdfs::path journal_file() const { return fx_.jobs() / (id_ + ".jsonl"); }
  bool journal_exists() const { return present(journal_file()); }

  // Rewrites the journal, keeping every line except those that start with the started record's
  // prefix. Each kept line gets its newline back, so the file still reads line by line.
  void drop_started_records() const {
    std::istringstream lines(read_file(journal_file()));
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(R"({"record":"started")")) kept += line + "\n";
    }
    write_file(journal_file(), kept);
  }

  RunFixture fx_;
  std::unique_ptr<testing::LoopbackHttpServer> server_;
  // The HTTP client that each session uses for its downloads.
  platform::CurlHttpClient client_;
  DiscardedOutput out_;
  // Empty until the first session, then the id of the job that later sessions resume.
  std::string id_;
};

class DownloadRetryTest : public RetrySessionTest, public ::testing::WithParamInterface<RetryRow> {};

// The server's request count accumulates across sessions, one fetch per session: 1 after the
// first, 2 after the 404 retry, 3 after the tampered retry and 4 after the good one.
TEST_P(DownloadRetryTest, AFileThatFailedItsHashIsFetchedAgainAndStaysFailedUntilItMatches) {
  const RetryRow row = GetParam();
  platform::FileSystem& fs = fx_.services.fs;
  const std::string digest = vesk::testing::one_shot_digest(HashAlgorithm::Sha256, kOriginal);
  server_->route("/evidence.bin", serving(kTampered));
  if (row.user_file == UserFile::Present) write_file(fx_.dst / "evidence.bin", "the user's own");
  // Under KeepBoth with a user file present, the download lands at "evidence (1).bin". Every retry
  // must reuse that name and not treat it as a user file. In every other row the file lands at
  // "evidence.bin".
  const stdfs::path dest = row.mode == ConflictMode::KeepBoth && row.user_file == UserFile::Present
                               ? fx_.dst / "evidence (1).bin"
                               : fx_.dst / "evidence.bin";
  const std::string url = server_->url("/evidence.bin");

  // `fetches` is the total number of requests expected since the test began, not the number in
  // this session.
  auto expect_mismatch = [&](const CopySessionResult& s, int fetches) {
    ASSERT_EQ(s.results.size(), 1u);
    const FileCopyResult& r = s.results[0];
    EXPECT_EQ(r.source_path, url);
    EXPECT_EQ(r.dest_path, dest);
    EXPECT_FALSE(r.skipped) << r.skip_reason.value_or("");
    EXPECT_FALSE(r.verified);
    EXPECT_EQ(r.error, "Hash mismatch: expected " + digest + ", got " +
                           vesk::testing::one_shot_digest(HashAlgorithm::Sha256, kTampered));
    EXPECT_EQ(server_->requests("/evidence.bin"), fetches);
    EXPECT_TRUE(s.journal_kept) << "a failed file must leave the job to retry";
    EXPECT_TRUE(journal_exists());
    // The failed file stays at the destination, and the next session must replace it rather than
    // take it for a pre-existing file.
    EXPECT_EQ(read_file(dest), kTampered) << "the file that failed is kept for inspection";
  };

  {
    SCOPED_TRACE("first session");
    const JobSource source{url, ExpectedHash{HashAlgorithm::Sha256, digest}, {}};
    expect_mismatch(session(fs, spec_of({source}, row.mode)), 1);
    // The records are dropped after the first session, so every resume sees only the failed File
    // record.
    if (row.started == StartedRecords::Dropped) drop_started_records();
  }
  {
    SCOPED_TRACE("retry, the server failing the request");
    testing::HttpRoute gone = serving("gone");
    gone.status = 404;
    // A 404 response makes the download fail before any hash check, which gives the "Request
    // failed: " error instead of a mismatch.
    server_->route("/evidence.bin", gone);
    const CopySessionResult s = session(fs);
    ASSERT_EQ(s.results.size(), 1u);
    EXPECT_EQ(s.results[0].dest_path, dest) << "the file that this retry was to replace";
    EXPECT_TRUE(s.results[0].error.value_or("").starts_with("Request failed: ")) << s.results[0].error.value_or("");
    EXPECT_TRUE(s.journal_kept);
    // A failed request leaves the earlier tampered file untouched.
    EXPECT_EQ(read_file(dest), kTampered);
  }
  {
    SCOPED_TRACE("retry, the server as at first");
    server_->route("/evidence.bin", serving(kTampered));
    // The count is 3 because the 404 retry's request also counts.
    expect_mismatch(session(fs), 3);
  }

  // Retry once the server serves the right file.
  server_->route("/evidence.bin", serving(kOriginal));
  const CopySessionResult last = session(fs);
  ASSERT_EQ(last.results.size(), 1u);
  EXPECT_TRUE(last.results[0].verified);
  EXPECT_FALSE(last.results[0].error.has_value()) << *last.results[0].error;
  EXPECT_EQ(last.results[0].dest_path, dest);
  EXPECT_EQ(server_->requests("/evidence.bin"), 4);
  // Once the only file verifies, the job ends and its journal file is removed.
  EXPECT_FALSE(last.journal_kept);
  EXPECT_FALSE(journal_exists());
  // Only KeepBoth with a user file keeps both files. Under Overwrite and KeepNewer, the user's
  // file at "evidence.bin" has been replaced by the download.
  Tree expected{{dest.filename().string(), kOriginal}};
  if (row.user_file == UserFile::Present && row.mode == ConflictMode::KeepBoth) {
    expected["evidence.bin"] = "the user's own";
  }
  EXPECT_EQ(read_tree(fx_.dst), expected);
}

class LocalRetryTest : public RetrySessionTest, public ::testing::WithParamInterface<ConflictMode> {};

TEST_P(LocalRetryTest, AFileThatFailedVerificationIsCopiedAgainAndStaysFailedUntilItVerifies) {
  write_file(fx_.src / "evidence.txt", kOriginal);
  // Sessions run through `flipping` are expected to fail verification with "Hash mismatch!". The
  // last session uses the plain file system instead.
  FlippingFileSystem flipping(fx_.services.fs);
  const stdfs::path dest = fx_.dst / "evidence.txt";

  auto expect_failed = [&](const CopySessionResult& s) {
    ASSERT_EQ(s.results.size(), 1u);
    const FileCopyResult& r = s.results[0];
    EXPECT_EQ(r.dest_path, dest);
    EXPECT_FALSE(r.skipped) << r.skip_reason.value_or("");
    EXPECT_FALSE(r.verified);
    EXPECT_EQ(r.error, "Hash mismatch!");
    EXPECT_TRUE(s.journal_kept);
    EXPECT_TRUE(journal_exists());
  };

  {
    SCOPED_TRACE("first session");
    // A local source with no expected hash, so the failure comes from verifying the copy.
    const JobSource source{(fx_.src / "evidence.txt").string(), {}, {}};
    expect_failed(session(flipping, spec_of({source}, GetParam())));
  }
  {
    SCOPED_TRACE("retry, still failing");
    expect_failed(session(flipping));
  }

  // Retry with verification reads that are sound again.
  const CopySessionResult last = session(fx_.services.fs);
  ASSERT_EQ(last.results.size(), 1u);
  EXPECT_TRUE(last.results[0].verified);
  EXPECT_FALSE(last.results[0].skipped);
  EXPECT_FALSE(last.results[0].error.has_value()) << *last.results[0].error;
  EXPECT_FALSE(last.journal_kept);
  EXPECT_FALSE(journal_exists());
  // Under every mode, including KeepBoth and Skip, the retry replaces the failed copy in place and
  // leaves no second file.
  EXPECT_EQ(read_tree(fx_.dst), (Tree{{"evidence.txt", kOriginal}}));
}

// Fourteen rows: eight keep the started records, and six drop them to mimic a job begun by an
// earlier version.
INSTANTIATE_TEST_SUITE_P(Modes, DownloadRetryTest,
                         ::testing::Values(RetryRow{ConflictMode::Skip, UserFile::Absent},
                                           RetryRow{ConflictMode::Overwrite, UserFile::Absent},
                                           RetryRow{ConflictMode::KeepBoth, UserFile::Absent},
                                           RetryRow{ConflictMode::KeepNewer, UserFile::Absent},
                                           RetryRow{ConflictMode::Abort, UserFile::Absent},
                                           RetryRow{ConflictMode::Overwrite, UserFile::Present},
                                           RetryRow{ConflictMode::KeepBoth, UserFile::Present},
                                           RetryRow{ConflictMode::KeepNewer, UserFile::Present},
                                           RetryRow{ConflictMode::Skip, UserFile::Absent, StartedRecords::Dropped},
                                           RetryRow{ConflictMode::Overwrite, UserFile::Absent, StartedRecords::Dropped},
                                           RetryRow{ConflictMode::KeepBoth, UserFile::Absent, StartedRecords::Dropped},
                                           RetryRow{ConflictMode::KeepNewer, UserFile::Absent, StartedRecords::Dropped},
                                           RetryRow{ConflictMode::Abort, UserFile::Absent, StartedRecords::Dropped},
                                           RetryRow{ConflictMode::KeepBoth, UserFile::Present,
                                                    StartedRecords::Dropped}),
                         row_name);

// The local test runs once per conflict mode, named by mode_name.
INSTANTIATE_TEST_SUITE_P(Modes, LocalRetryTest,
                         ::testing::Values(ConflictMode::Skip, ConflictMode::Overwrite, ConflictMode::KeepBoth,
                                           ConflictMode::KeepNewer, ConflictMode::Abort),
                         [](const ::testing::TestParamInfo<ConflictMode>& row) { return mode_name(row.param); });

}  // namespace
}  // namespace vesk::copier
