// Copy and move runs through the commands, with the real engine on
// temporary folders and a recording shell.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/copy_command.h"
#include "core/run_control.h"
#include "core/task_runner.h"
#include "job/job_output.h"
#include "core/testing/recording_shell.h"
#include "hasher/hash_test_util.h"
#include "platform/curl_http_client.h"
#include "testing/fake_terminal.h"
#include "core/progress_batcher.h"
#include "testing/fake_clock.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/forwarding_file_system.h"
#include "testing/loopback_http_server.h"
#include "testing/small_tmpfs.h"
#include "testing/temp_dir.h"

namespace vesk::app {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using vesk::testing::one_shot_digest;
using vesk::testing::write_file;

class CopyRunTest : public ::testing::Test {
 protected:
  CopyRunTest() {
    stdfs::create_directories(src_);
    ::setenv("APPDATA", (tmp_ / "appdata").c_str(), 1);
  }
  ~CopyRunTest() override { tasks_.wait_idle(); }

  ForensicCopyArgs args(std::vector<std::string> sources) {
    ForensicCopyArgs a;
    a.sources = std::move(sources);
    a.destination = dst_.string();
    a.algorithm = "sha256";
    a.hash_mode = "full";
    a.conflict_mode = "skip";
    a.thread_speed = "full";
    return a;
  }

  RunServices services() { return RunServices{shell_, system_clock(), fs_, terminal_, platform::posix_standard_output(), &http_, {}}; }

  // Starts the run and waits for its copy-complete (the `n`th of the test).
  json run(const ForensicCopyArgs& a, std::size_t n = 1) {
    const IpcAnswer answer = run_forensic_copy_with(services(), state_, tasks_, a);
    EXPECT_EQ(answer.kind, IpcAnswer::Kind::kValue) << answer.text;
    return complete(n);
  }
  json resume(const std::string& id, std::size_t n) {
    const IpcAnswer answer = resume_copy_job_with(services(), state_, tasks_, id);
    EXPECT_EQ(answer.kind, IpcAnswer::Kind::kValue) << answer.text;
    return complete(n);
  }
  json complete(std::size_t n) {
    EXPECT_TRUE(shell_.wait_for_event("copy-complete", n));
    const auto events = shell_.events_named("copy-complete");
    if (events.size() < n) return json();
    return json::parse(events[n - 1].payload);
  }

  std::vector<stdfs::path> journals() {
    std::vector<stdfs::path> out;
    const stdfs::path jobs = tmp_ / "appdata/com.corvane.vesk/jobs";
    if (!stdfs::exists(jobs)) return out;
    for (const auto& e : stdfs::directory_iterator(jobs)) {
      if (e.path().extension() == ".jsonl") out.push_back(e.path());
    }
    return out;
  }

  // Every batch and work counter came before the one completion event.
  void expect_progress_before_completion() {
    const auto events = shell_.events();
    const auto done = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "copy-complete"; });
    ASSERT_NE(done, events.end());
    for (auto it = done + 1; it != events.end(); ++it) {
      EXPECT_NE(it->name, "copy-progress-batch");
      EXPECT_NE(it->name, "copy-work");
    }
  }

  vesk::testing::TempDir tmp_;
  stdfs::path src_ = tmp_ / "src";
  stdfs::path dst_ = tmp_ / "dst";
  testing::RecordingShell shell_;
  vesk::testing::FaultInjectingFileSystem fs_{platform::posix_file_system()};
  vesk::testing::FakeTerminal terminal_{false};
  platform::CurlHttpClient http_;
  CopyControlState state_;
  TaskRunner tasks_;
};

TEST_F(CopyRunTest, ACompletedRunSendsItsSummaryAndDropsTheJournal) {
  write_file(src_ / "a.txt", "alpha");
  stdfs::create_directories(src_ / "sub");
  write_file(src_ / "sub/b.txt", "beta");
  const json done = run(args({src_.string()}));
  EXPECT_EQ(done["success"], true);
  EXPECT_EQ(done["stopped"], false);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_TRUE(done["error"].is_null());
  EXPECT_TRUE(done["job_id"].is_null());
  EXPECT_EQ(done["results"]["total_files"], 2);
  EXPECT_EQ(done["results"]["verified_count"], 2);
  EXPECT_EQ(done["results"]["failed_count"], 0);
  EXPECT_TRUE(journals().empty());
  EXPECT_EQ(vesk::testing::read_file(dst_ / "src/sub/b.txt"), "beta");
  EXPECT_FALSE(shell_.events_named("copy-progress-batch").empty());
  EXPECT_FALSE(shell_.events_named("copy-work").empty());
  expect_progress_before_completion();
  // The run's control is the one installed, and stays there.
  ASSERT_NE(state_.current(), nullptr);
}

TEST_F(CopyRunTest, AFailedFileKeepsTheJournalAndSendsTheJobId) {
  write_file(src_ / "a.txt", "alpha");
  fs_.fail(vesk::testing::FaultInjectingFileSystem::Op::OpenSource, EIO, 0);
  const json done = run(args({src_.string()}));
  EXPECT_EQ(done["success"], true);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["results"]["failed_count"], 1);
  ASSERT_TRUE(done["job_id"].is_string());
  ASSERT_EQ(journals().size(), 1u);
  EXPECT_EQ(journals()[0].stem(), done["job_id"].get<std::string>());
  // A failed file reports one completing file-progress with no bytes.
  const auto progress = shell_.events_named("file-progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_NE(progress[0].payload.find(R"("bytes_done":0,"bytes_total":0,"is_complete":true,"is_verifying":false)"),
            std::string::npos);

  // Resumed once the fault is gone, it completes and the journal goes.
  fs_.clear();
  const json again = resume(done["job_id"], 2);
  EXPECT_EQ(again["status"], "completed");
  EXPECT_EQ(again["results"]["failed_count"], 0);
  EXPECT_TRUE(again["job_id"].is_null());
  EXPECT_TRUE(journals().empty());
}

TEST_F(CopyRunTest, AStoppedRunSendsTheJobIdAndItsResumeCompletes) {
  write_file(src_ / "a.txt", "alpha");
  write_file(src_ / "b.txt", "beta");
  // The control is installed before the run starts, so the stop reaches it
  // before any file is taken.
  ASSERT_EQ(run_forensic_copy_with(services(), state_, tasks_, args({src_.string()})).kind, IpcAnswer::Kind::kValue);
  state_.stop();
  const json stopped = complete(1);
  EXPECT_EQ(stopped["success"], false);
  EXPECT_EQ(stopped["stopped"], true);
  EXPECT_EQ(stopped["status"], "stopped");
  EXPECT_TRUE(stopped["error"].is_null());
  EXPECT_EQ(stopped["results"]["not_attempted_count"], 2);
  ASSERT_TRUE(stopped["job_id"].is_string());
  expect_progress_before_completion();

  const json done = resume(stopped["job_id"], 2);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["results"]["verified_count"], 2);
  EXPECT_TRUE(done["job_id"].is_null());
  EXPECT_TRUE(journals().empty());
}

TEST_F(CopyRunTest, TheSummaryCarriesTheHashModeOfTheJobAlsoWhenResumed) {
  write_file(src_ / "a.txt", "alpha");
  ForensicCopyArgs a = args({src_.string()});
  a.hash_mode = "no_hash";
  ASSERT_EQ(run_forensic_copy_with(services(), state_, tasks_, a).kind, IpcAnswer::Kind::kValue);
  state_.stop();
  const json stopped = complete(1);
  EXPECT_EQ(stopped["results"]["hash_mode"], "no_hash");
  ASSERT_TRUE(stopped["job_id"].is_string());
  // The resume names no mode: the job's own is the one its results follow.
  const json done = resume(stopped["job_id"], 2);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["results"]["hash_mode"], "no_hash");
  EXPECT_EQ(run(args({src_.string()}), 3)["results"]["hash_mode"], "full");
}

TEST_F(CopyRunTest, FailedStartsOfNewAndResumedJobs) {
  write_file(src_ / "a.txt", "alpha");
  const stdfs::path csv = tmp_ / "x-account-download-details.csv";
  ForensicCopyArgs a = args({src_.string()});
  a.icloud_csv_paths = {(tmp_ / "missing.csv").string()};
  const json failed = run(a);
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Failed to read file: " + (tmp_ / "missing.csv").string()))
      << failed["error"];
  EXPECT_TRUE(failed["results"].is_null());
  EXPECT_TRUE(failed["job_id"].is_null());
  EXPECT_TRUE(journals().empty());

  // A job with one earlier session keeps its journal when a resume fails.
  write_file(csv, "File_Name,GPG_SHA256\na.txt," + one_shot_digest(HashAlgorithm::Sha256, "alpha") + "\n");
  a.icloud_csv_paths = {csv.string()};
  ASSERT_EQ(run_forensic_copy_with(services(), state_, tasks_, a).kind, IpcAnswer::Kind::kValue);
  state_.stop();
  const json stopped = complete(2);
  ASSERT_TRUE(stopped["job_id"].is_string());
  stdfs::remove(csv);
  const json resumed = resume(stopped["job_id"], 3);
  EXPECT_EQ(resumed["status"], "failed");
  EXPECT_TRUE(resumed["job_id"].is_null());
  EXPECT_EQ(journals().size(), 1u);
}

TEST_F(CopyRunTest, EmptySourcesFailWithoutAJournal) {
  const json done = run(args({}));
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["error"], "Directory not found: no sources provided");
  EXPECT_TRUE(done["job_id"].is_null());
  EXPECT_TRUE(journals().empty());
  EXPECT_TRUE(shell_.events_named("copy-work").empty());
}

TEST_F(CopyRunTest, AppleChainKeepBothMatchAndUnverifiedDownload) {
  write_file(src_ / "a.txt", "alpha");
  const stdfs::path csv = tmp_ / "x-account-download-details.csv";
  write_file(csv, "File_Name,GPG_SHA256\na.txt," + one_shot_digest(HashAlgorithm::Sha256, "alpha") +
                      "\nnot-here.txt," + std::string(64, 'c') + "\n");
  ForensicCopyArgs a = args({src_.string()});
  a.icloud_csv_paths = {csv.string()};
  a.algorithm = "md5";  // an Apple CSV forces SHA-256
  const json first = run(a);
  EXPECT_EQ(first["results"]["icloud_chain_verified_count"], 1);
  EXPECT_EQ(first["results"]["icloud_missing_from_disk"], 1);
  EXPECT_EQ(first["results"]["results"][0]["full_chain_verified"], true);

  // The same copy again in keep-both mode finds an identical destination.
  ForensicCopyArgs again = args({src_.string()});
  again.conflict_mode = "keep_both";
  const json second = run(again, 2);
  EXPECT_EQ(second["results"]["skipped_count"], 1);
  EXPECT_EQ(second["results"]["verified_count"], 1);
  EXPECT_EQ(second["results"]["failed_count"], 0);

  auto server = vesk::testing::LoopbackHttpServer::start();
  ASSERT_NE(server, nullptr);
  vesk::testing::HttpRoute route;
  route.body = "downloaded";
  server->route("/f.bin", route);
  const json download = run(args({server->url("/f.bin")}), 3);
  EXPECT_EQ(download["status"], "completed");
  EXPECT_EQ(download["results"]["unverified_count"], 1);
  EXPECT_EQ(download["results"]["failed_count"], 0);
  EXPECT_EQ(download["results"]["results"][0]["unverified"], true);
  // A URL download always reports its progress.
  EXPECT_FALSE(shell_.events_named("file-progress").empty());
}

TEST_F(CopyRunTest, CommandErrorsStartNothing) {
  write_file(tmp_ / "appdata-file", "");
  ::setenv("APPDATA", (tmp_ / "appdata-file").c_str(), 1);
  const IpcAnswer create = run_forensic_copy_with(services(), state_, tasks_, args({src_.string()}));
  EXPECT_EQ(create.kind, IpcAnswer::Kind::kError);
  EXPECT_EQ(create.text, "Failed to create directory: " +
                             path_display(tmp_ / "appdata-file" / "com.corvane.vesk" / "jobs") + ": " +
                             OsError{ENOTDIR}.text());
  EXPECT_EQ(state_.current(), nullptr);

  // The application folder made for the jobs, whose name cannot be made
  // durable.
  ::setenv("APPDATA", (tmp_ / "new-appdata").c_str(), 1);
  fs_.fail(vesk::testing::FaultInjectingFileSystem::Op::SyncPath, EIO);
  const IpcAnswer unsynced = run_forensic_copy_with(services(), state_, tasks_, args({src_.string()}));
  EXPECT_EQ(unsynced.text, "Failed to create directory: " + path_display(tmp_ / "new-appdata") +
                               ": the new folder's name could not be forced to the drive: " + OsError{EIO}.text());
  EXPECT_EQ(state_.current(), nullptr);
  fs_.clear();

  ::setenv("APPDATA", (tmp_ / "appdata").c_str(), 1);
  const IpcAnswer bad = resume_copy_job_with(services(), state_, tasks_, "../x");
  EXPECT_EQ(bad.text, "Failed to read file: not a valid job id: ../x");
  const IpcAnswer none = resume_copy_job_with(services(), state_, tasks_, "20240101-000000-0000");
  EXPECT_EQ(none.text, "Failed to read file: no unfinished job with id 20240101-000000-0000");
  EXPECT_EQ(state_.current(), nullptr);
  tasks_.wait_idle();
  EXPECT_TRUE(shell_.events().empty());
}

// The standard output of a run, kept.
class CapturedOutput final : public platform::StandardOutput {
 public:
  std::unique_lock<std::mutex> lock() override { return std::unique_lock(lock_); }
  platform::OsResult<void> write(std::string_view text) override {
    std::lock_guard guard(text_mu_);
    text_ += text;
    return {};
  }
  std::string text() {
    std::lock_guard guard(text_mu_);
    return text_;
  }

 private:
  std::mutex lock_;
  std::mutex text_mu_;
  std::string text_;
};

TEST_F(CopyRunTest, FinalReportsAndTheirErrors) {
  write_file(src_ / "a.txt", "alpha");
  CapturedOutput out;
  const RunServices s{shell_, system_clock(), fs_, terminal_, out, &http_, {}};
  const auto run_with = [&](bool enabled, std::optional<std::string> path, std::size_t n) {
    ForensicCopyArgs a = args({src_.string()});
    a.conflict_mode = "overwrite";
    a.report_enabled = enabled;
    a.report_path = std::move(path);
    EXPECT_EQ(run_forensic_copy_with(s, state_, tasks_, a).kind, IpcAnswer::Kind::kValue);
    return complete(n);
  };

  // Reports on without a path: the report goes to the standard output.
  const json to_stdout = run_with(true, std::nullopt, 1);
  EXPECT_EQ(to_stdout["status"], "completed");
  EXPECT_TRUE(to_stdout["results"]["report_error"].is_null());
  EXPECT_NE(out.text().find("Vesk Forensic Report"), std::string::npos);

  // Reports off: the path is kept in the job, nothing is written there.
  const json off = run_with(false, (tmp_ / "off.txt").string(), 2);
  EXPECT_TRUE(off["results"]["report_error"].is_null());
  EXPECT_FALSE(stdfs::exists(tmp_ / "off.txt"));

  // A report that cannot be written does not fail the run.
  const json unwritable = run_with(true, (tmp_ / "no-such-folder/r.txt").string(), 3);
  EXPECT_EQ(unwritable["status"], "completed");
  EXPECT_TRUE(unwritable["results"]["report_error"].get<std::string>().starts_with("Failed to write report: "))
      << unwritable;

  const json written = run_with(true, (tmp_ / "r.txt").string(), 4);
  EXPECT_TRUE(written["results"]["report_error"].is_null());
  EXPECT_NE(vesk::testing::read_file(tmp_ / "r.txt").find("Vesk Forensic Report"), std::string::npos);
}

// A run never replaces a file it did not write at its report path: a new
// job refuses to start over anything there, and a resumed job replaces only
// the reports its own sessions placed, writing beside anything else.
TEST_F(CopyRunTest, AReportPathHoldsOnlyWhatTheJobWrote) {
  write_file(src_ / "a.txt", "alpha");
  const auto with_report = [&](const stdfs::path& report) {
    ForensicCopyArgs a = args({src_.string()});
    a.conflict_mode = "overwrite";
    a.report_enabled = true;
    a.report_path = report.string();
    return a;
  };
  const auto taken_text = [](const stdfs::path& p) {
    return "Failed to write report: a file already exists at the report path: " + p.string();
  };

  write_file(tmp_ / "target.txt", "an earlier run's report\n");
  struct Case {
    const char* what;
    std::function<bool(const stdfs::path&)> make;  // false: cannot be made here
  };
  const std::vector<Case> cases = {
      {"a file", [](const stdfs::path& p) {
         write_file(p, "an earlier run's report\n");
         return true;
       }},
      {"a link", [&](const stdfs::path& p) {
         stdfs::create_symlink(tmp_ / "target.txt", p);
         return true;
       }},
      {"a FIFO", [](const stdfs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"a device", [](const stdfs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 7)) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const stdfs::path report = tmp_ / (std::string("taken-") + c.what + ".txt");
    if (!c.make(report)) continue;
    const auto type = stdfs::symlink_status(report).type();
    const IpcAnswer answer = run_forensic_copy_with(services(), state_, tasks_, with_report(report));
    EXPECT_EQ(answer.kind, IpcAnswer::Kind::kError);
    EXPECT_EQ(answer.text, taken_text(report));
    EXPECT_EQ(stdfs::symlink_status(report).type(), type);
    EXPECT_TRUE(journals().empty());
    EXPECT_FALSE(stdfs::exists(dst_));
  }
  EXPECT_EQ(vesk::testing::read_file(tmp_ / "target.txt"), "an earlier run's report\n");

  // A stopped job's resume replaces the job's own report.
  const stdfs::path own = tmp_ / "own.txt";
  ASSERT_EQ(run_forensic_copy_with(services(), state_, tasks_, with_report(own)).kind, IpcAnswer::Kind::kValue);
  state_.stop();
  const json stopped = complete(1);
  ASSERT_TRUE(stopped["job_id"].is_string());
  EXPECT_NE(vesk::testing::read_file(own).find("STOPPED BY USER"), std::string::npos);
  const json done = resume(stopped["job_id"], 2);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_TRUE(done["results"]["report_error"].is_null()) << done;
  EXPECT_EQ(vesk::testing::read_file(own).find("Job ID:"), std::string::npos);
  EXPECT_NE(vesk::testing::read_file(own).find("Completed"), std::string::npos);

  // Replaced by someone else: the resume keeps the file, writes its report
  // beside it and says so.
  const stdfs::path mine = tmp_ / "mine.txt";
  ASSERT_EQ(run_forensic_copy_with(services(), state_, tasks_, with_report(mine)).kind, IpcAnswer::Kind::kValue);
  state_.stop();
  const json again = complete(3);
  ASSERT_TRUE(again["job_id"].is_string());
  write_file(mine, "the investigator's notes\n");
  const json beside = resume(again["job_id"], 4);
  EXPECT_EQ(beside["status"], "completed");
  EXPECT_EQ(beside["results"]["report_note"], job::report_kept_note(mine, tmp_ / "mine (1).txt")) << beside;
  // The temporaries the job recorded for its report before are its own.
  EXPECT_FALSE(beside["results"].contains("records_note")) << beside;
  EXPECT_EQ(vesk::testing::read_file(mine), "the investigator's notes\n");
  EXPECT_NE(vesk::testing::read_file(tmp_ / "mine (1).txt").find("Completed"), std::string::npos);
  EXPECT_TRUE(journals().empty());
}

// A report kept in a folder that takes nothing now (a drive mounted read
// only): the note says where the job's report was to go, not that it went
// there, and the error says why it did not.
TEST_F(CopyRunTest, AReportThatCouldNotBeWrittenBesideTheKeptOneIsNotSaidToBeThere) {
  write_file(src_ / "a.txt", "alpha");
  const stdfs::path folder = tmp_ / "reports";
  stdfs::create_directories(folder);
  vesk::testing::SmallTmpfs drive(1 << 20, folder);
  if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
  const stdfs::path kept = folder / "kept.txt";
  ForensicCopyArgs a = args({src_.string()});
  a.report_enabled = true;
  a.report_path = kept.string();
  ASSERT_EQ(run_forensic_copy_with(services(), state_, tasks_, a).kind, IpcAnswer::Kind::kValue);
  state_.stop();
  const json stopped = complete(1);
  ASSERT_TRUE(stopped["job_id"].is_string()) << stopped;
  write_file(kept, "the investigator's notes\n");
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  const json resumed = resume(stopped["job_id"], 2);
  EXPECT_TRUE(resumed["results"]["report_error"].is_string()) << resumed;
  EXPECT_EQ(resumed["results"]["report_note"], job::report_kept_note(kept, folder / "kept (1).txt", true, false))
      << resumed;
  EXPECT_FALSE(stdfs::exists(folder / "kept (1).txt"));
  EXPECT_EQ(vesk::testing::read_file(kept), "the investigator's notes\n");
}

// Moves the run's clock on by one second, once, when the copier has read
// half of a source file: the copy's next running count is then due.
class ClockJumpFileSystem final : public vesk::testing::ForwardingFileSystem {
 public:
  ClockJumpFileSystem(platform::FileSystem& base, vesk::testing::FakeClock& clock)
      : ForwardingFileSystem(base), clock_(clock) {}

  platform::OsResult<std::unique_ptr<platform::ReadableFile>> open_source(const std::filesystem::path& p) override {
    auto file = ForwardingFileSystem::open_source(p);
    if (!file) return file;
    return std::unique_ptr<platform::ReadableFile>(std::make_unique<Reader>(std::move(file).value(), clock_));
  }

 private:
  class Reader final : public platform::ReadableFile {
   public:
    Reader(std::unique_ptr<platform::ReadableFile> base, vesk::testing::FakeClock& clock)
        : base_(std::move(base)), clock_(clock) {}
    platform::OsResult<std::size_t> read(std::span<std::byte> buf) override {
      auto n = base_->read(buf);
      if (n) jump_at(read_ += *n);
      return n;
    }
    platform::OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) override {
      auto n = base_->read_at(offset, buf);
      if (n) jump_at(offset + *n);
      return n;
    }
    platform::OsResult<std::uint64_t> size() override { return base_->size(); }

   private:
    void jump_at(std::uint64_t reached) {
      if (reached >= kHalf && !jumped_) {
        jumped_ = true;
        clock_.advance(std::chrono::seconds(1));
      }
    }
    std::unique_ptr<platform::ReadableFile> base_;
    vesk::testing::FakeClock& clock_;
    std::uint64_t read_ = 0;
    bool jumped_ = false;
  };

  static constexpr std::uint64_t kHalf = 52'428'800;
  vesk::testing::FakeClock& clock_;
};

TEST_F(CopyRunTest, RunningCountsOfALargeFileFollowTheRunsClock) {
  // 100 MiB, the smallest file that reports running counts; sparse, so the
  // test writes nothing.
  {
    std::ofstream(src_ / "big.bin").flush();
  }
  stdfs::resize_file(src_ / "big.bin", 104'857'600);
  vesk::testing::FakeClock clock;
  ClockJumpFileSystem fs(platform::posix_file_system(), clock);
  const RunServices s{shell_, clock, fs, terminal_, platform::posix_standard_output(), &http_, {}};
  ASSERT_EQ(run_forensic_copy_with(s, state_, tasks_, args({(src_ / "big.bin").string()})).kind,
            IpcAnswer::Kind::kValue);
  // The clock stands still while the file is copied except for the one
  // jump of a second half way: one running count at the start and one
  // after the jump, however many chunks go by; then verification and end.
  ASSERT_TRUE(shell_.wait_for_event("file-progress", 4));
  // The batcher's cycles run on the same clock: move it on until the run
  // has stopped its batcher and ended.
  for (int i = 0; i < 1000 && !shell_.wait_for_event("copy-complete", 1, std::chrono::milliseconds(20)); ++i) {
    if (clock.waiters() > 0) clock.advance(kBatchPeriod);
  }
  ASSERT_EQ(shell_.events_named("copy-complete").size(), 1u);
  EXPECT_EQ(json::parse(shell_.events_named("copy-complete")[0].payload)["status"], "completed");
  const std::string name =
      R"({"file_id":)" + json((src_ / "big.bin").string()).dump() + R"(,"filename":"big.bin","bytes_done":)";
  const auto progress = shell_.events_named("file-progress");
  ASSERT_EQ(progress.size(), 4u);
  std::vector<std::uint64_t> running;
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(progress[i].payload.starts_with(name)) << progress[i].payload;
    EXPECT_TRUE(progress[i].payload.ends_with(R"(,"bytes_total":104857600,"is_complete":false,"is_verifying":false})"))
        << progress[i].payload;
    running.push_back(std::stoull(progress[i].payload.substr(name.size())));
  }
  EXPECT_LT(running[0], running[1]);
  EXPECT_EQ(progress[2].payload, name + R"(104857600,"bytes_total":104857600,"is_complete":false,"is_verifying":true})");
  EXPECT_EQ(progress[3].payload, name + R"(104857600,"bytes_total":104857600,"is_complete":true,"is_verifying":false})");
}

// Pauses the run through the application's slot, as pause_copy does, when
// the run opens its `nth` source file.
class PauseAtOpenFileSystem final : public vesk::testing::ForwardingFileSystem {
 public:
  PauseAtOpenFileSystem(platform::FileSystem& base, CopyControlState& state, int nth)
      : ForwardingFileSystem(base), state_(state), nth_(nth) {}
  platform::OsResult<std::unique_ptr<platform::ReadableFile>> open_source(const std::filesystem::path& p) override {
    if (opened_.fetch_add(1) + 1 == nth_) state_.pause();
    return ForwardingFileSystem::open_source(p);
  }

 private:
  CopyControlState& state_;
  const int nth_;
  std::atomic<int> opened_{0};
};

std::size_t files_under(const stdfs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Pause and stop through the application's slot: once the pause holds the
// run, no further file is started, not even the one whose source was being
// opened as the pause came; the stop then ends it with the rest not
// attempted. The batcher runs on the fake clock, moved on by hand.
TEST_F(CopyRunTest, APauseHoldsTheRunAndAStopStartsNoQueuedFile) {
  for (int i = 0; i < 8; ++i) write_file(src_ / ("f" + std::to_string(i) + ".txt"), std::string(100, 'a' + i));
  vesk::testing::FakeClock clock;
  PauseAtOpenFileSystem fs(platform::posix_file_system(), state_, 3);
  const RunServices s{shell_, clock, fs, terminal_, platform::posix_standard_output(), &http_, {}};
  ForensicCopyArgs a = args({src_.string()});
  a.thread_speed = "slow";
  ASSERT_EQ(run_forensic_copy_with(s, state_, tasks_, a).kind, IpcAnswer::Kind::kValue);
  const auto control = state_.current();
  ASSERT_TRUE(control->wait_until_held(1, std::chrono::seconds(30)));
  // Two files done and the third, opened as the pause came, held before its
  // destination was made.
  EXPECT_EQ(files_under(dst_), 2u);
  state_.stop();
  for (int i = 0; i < 1000 && !shell_.wait_for_event("copy-complete", 1, std::chrono::milliseconds(20)); ++i) {
    if (clock.waiters() > 0) clock.advance(kBatchPeriod);
  }
  const json done = complete(1);
  EXPECT_EQ(done["status"], "stopped");
  EXPECT_EQ(done["results"]["total_files"], 2);
  EXPECT_EQ(done["results"]["not_attempted_count"], 6);
  EXPECT_EQ(files_under(dst_), 2u) << "the held file and every other one never started";
}

// The free-space check runs on the run's own thread: an exception there
// must end the run with "failed", never the process.
class ThrowingSpaceFileSystem final : public vesk::testing::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  platform::OsResult<std::uint64_t> free_space(const std::filesystem::path&) override {
    throw std::runtime_error("space query exploded");
  }
};

TEST_F(CopyRunTest, AnExceptionInTheRunEndsItAsFailed) {
  write_file(src_ / "a.txt", "alpha");
  ThrowingSpaceFileSystem fs(platform::posix_file_system());
  ASSERT_EQ(run_forensic_copy_with(RunServices{shell_, system_clock(), fs, terminal_, platform::posix_standard_output(),
                                               &http_, {}},
                                   state_, tasks_, args({src_.string()}))
                .kind,
            IpcAnswer::Kind::kValue);
  const json done = complete(1);
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["error"], "the copy run ended abnormally: space query exploded");
  EXPECT_TRUE(done["results"].is_null());
  EXPECT_TRUE(done["job_id"].is_null());
  expect_progress_before_completion();
}

TEST(CopySpecTest, OptionTextsMapCaseSensitivelyWithDefaults) {
  struct Row {
    std::string algorithm, hash_mode, conflict, speed;
    HashAlgorithm a;
    HashMode h;
    ConflictMode c;
    ThreadSpeed s;
  };
  const Row rows[] = {
      {"sha256", "full", "skip", "full", HashAlgorithm::Sha256, HashMode::Full, ConflictMode::Skip, ThreadSpeed::Full},
      {"blake3", "no_hash", "overwrite", "half", HashAlgorithm::Blake3, HashMode::NoHash, ConflictMode::Overwrite,
       ThreadSpeed::Half},
      {"md5", "no_hash", "abort", "slow", HashAlgorithm::Md5, HashMode::NoHash, ConflictMode::Abort, ThreadSpeed::Slow},
      {"SHA256", "none", "keep_both", "HALF", HashAlgorithm::Sha256, HashMode::Full, ConflictMode::KeepBoth,
       ThreadSpeed::Full},
      {"Blake3", "NO_HASH", "keep_newer", "", HashAlgorithm::Sha256, HashMode::Full, ConflictMode::KeepNewer,
       ThreadSpeed::Full},
      {"", "", "", "Slow", HashAlgorithm::Sha256, HashMode::Full, ConflictMode::Skip, ThreadSpeed::Full},
      {"MD5", "full", "Keep_Both", "slow ", HashAlgorithm::Sha256, HashMode::Full, ConflictMode::Skip,
       ThreadSpeed::Full},
  };
  for (const Row& r : rows) {
    ForensicCopyArgs a;
    a.algorithm = r.algorithm;
    a.hash_mode = r.hash_mode;
    a.conflict_mode = r.conflict;
    a.thread_speed = r.speed;
    const JobSpec spec = build_job_spec(a);
    EXPECT_EQ(spec.algorithm, r.a) << r.algorithm;
    EXPECT_EQ(spec.hash_mode, r.h) << r.hash_mode;
    EXPECT_EQ(spec.conflict_mode, r.c) << r.conflict;
    EXPECT_EQ(spec.thread_speed, r.s) << r.speed;
  }
}

TEST(CopySpecTest, SourcesCsvRuleAndExpectedHashes) {
  ForensicCopyArgs a;
  a.sources = {"https://h/a", "/local/b", "HTTP://h/c", "http://h/d", "http://h/e"};
  a.algorithm = "md5";
  a.hash_mode = "no_hash";
  a.icloud_csv_paths = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""};
  a.source_hashes = {SourceHashInput{"md5", "ABC "}, SourceHashInput{"md5", "x"}, SourceHashInput{"md5", "y"},
                     SourceHashInput{"whirlpool", ""}};
  a.report_enabled = false;
  a.report_path = "/r.txt";
  a.move_files = true;
  const JobSpec spec = build_job_spec(a);
  // The CSV path past the last source still forces SHA-256 and hashing.
  EXPECT_EQ(spec.algorithm, HashAlgorithm::Sha256);
  EXPECT_EQ(spec.hash_mode, HashMode::Full);
  ASSERT_EQ(spec.sources.size(), 5u);
  EXPECT_EQ(spec.sources[0].expected_hash, (ExpectedHash{HashAlgorithm::Md5, "ABC "}));
  EXPECT_EQ(spec.sources[1].expected_hash, std::nullopt);  // local
  EXPECT_EQ(spec.sources[2].expected_hash, std::nullopt);  // capitals: local
  EXPECT_EQ(spec.sources[3].expected_hash, std::nullopt);  // empty value
  EXPECT_EQ(spec.sources[4].expected_hash, std::nullopt);  // list too short
  for (const JobSource& s : spec.sources) EXPECT_EQ(s.icloud_csv, std::nullopt);
  EXPECT_EQ(spec.sources[2].location, "HTTP://h/c");
  EXPECT_TRUE(spec.move_files);
  EXPECT_FALSE(spec.report_enabled);
  EXPECT_EQ(spec.report_path, stdfs::path("/r.txt"));

  ForensicCopyArgs b;
  b.sources = {"/x", "https://h/y"};
  b.icloud_csv_paths = {std::string(""), std::string("/c.csv")};
  b.source_hashes = {SourceHashInput{"blake3", "11"}, SourceHashInput{"blake3", "22"}};
  const JobSpec with_csv = build_job_spec(b);
  EXPECT_EQ(with_csv.sources[0].icloud_csv, stdfs::path(""));
  EXPECT_EQ(with_csv.sources[1].icloud_csv, stdfs::path("/c.csv"));
  EXPECT_EQ(with_csv.sources[1].expected_hash, (ExpectedHash{HashAlgorithm::Blake3, "22"}));
}

}  // namespace
}  // namespace vesk::app
