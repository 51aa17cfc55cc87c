// Production runs through the command: with the pipeline injected, for the
// completion payload, the report and its failure note; and once end to end
// against the engine's pipeline on a loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/production_command.h"
#include "core/production_task.h"
#include "core/run_control.h"
#include "core/task_runner.h"
#include "core/testing/recording_shell.h"
#include "icloudproduction/production_test_support.h"
#include "icloudproduction/temporary_manifest.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/forwarding_file_system.h"
#include "testing/fake_terminal.h"
#include "testing/temp_dir.h"

namespace vesk::app {
namespace {

namespace stdfs = std::filesystem;
using vesk::testing::read_file;
using vesk::testing::write_file;

// A recognizable passphrase: the tests compare what reached the pipeline with it and check that no
// emitted payload contains it.
constexpr const char* kSecret = "correct horse battery staple";

// One verified file and one failed file, a zip failure and non-zero counts, so every written field
// of the summary has a value to compare.
ProductionOutcome two_file_outcome() {
  ProductionOutcome o;
  ProductionFileOutcome ok;
  ok.file_name = "p1.zip.gpg";
  ok.url = "https://h/p1.zip.gpg";
  ok.dest_path = "/dest/p1.zip.gpg";
  ok.decrypted_path = "/dest/p1.zip";
  ok.unzipped_path = "/dest/p1_unzipped";
  ok.apple_hash = "AB";
  ok.downloaded_hash = "ab";
  ok.hash_verified = true;
  ok.renamed = {RenamedFile{"acct/x", "x (1)"}};
  ProductionFileOutcome bad;
  bad.file_name = "p2.zip.gpg";
  bad.url = "https://h/p2.zip.gpg";
  bad.dest_path = "/dest";
  bad.apple_hash = "CD";
  bad.collisions = {"c1", "c2"};
  bad.error = "Aborted";
  o.files = {ok, bad};
  o.zip_failures = {ZipFailure{"acct/Docs", "link loop"}};
  o.total = 2;
  o.verified = 1;
  o.decrypted = 1;
  o.unzipped = 1;
  o.failed = 1;
  o.collision_count = 2;
  o.renamed_count = 1;
  o.zipped = 3;
  return o;
}

// Each test's runs share one shell, one run-control state and one task runner, and the injected
// pipeline records what it was given in the fields below.
class ProductionTaskTest : public ::testing::Test {
 protected:
  // Waits for every spawned run before the members it still uses, such as shell_ and the recorded
  // fields, are destroyed.
  ~ProductionTaskTest() override { tasks_.wait_idle(); }

  // What the injected pipeline does, given its control.
  using Script = std::function<Result<ProductionOutcome>(CopyControl&, const StatusFn&, const ProgressFn&)>;

  // Services whose pipeline first records its arguments under mu_, because runs may overlap, and
  // then follows the script. The HTTP client is null, since the injected pipeline needs none.
  RunServices services(Script script, platform::FileSystem& fs = platform::posix_file_system()) {
    RunServices s{shell_, system_clock(), fs, terminal_, platform::posix_standard_output(), nullptr, {}};
    s.production = [this, script](std::string_view url, icloudproduction::Passphrase password,
                                  const stdfs::path& destination, ThreadSpeed speed, std::shared_ptr<CopyControl> control,
                                  const StatusFn& status, const ProgressFn& progress, const stdfs::path& work) {
      {
        std::lock_guard lock(mu_);
        ++calls_;
        seen_url_ = std::string(url);
        // The passphrase's bytes are copied out, so they can be compared after the pipeline
        // returns.
        seen_password_ = std::string(password.bytes().data(), password.size());
        seen_speed_ = speed;
        seen_speeds_.push_back(speed);
        // The job passes the destination as the work folder too, and has created it before the
        // pipeline runs.
        EXPECT_EQ(destination, work);
        EXPECT_TRUE(stdfs::is_directory(destination));
      }
      return script(*control, status, progress);
    };
    return s;
  }

  // Arguments for a run into tmp_/dest with the test passphrase. The speed text defaults to
  // "full".
  ProductionArgs args(std::optional<std::string> report_path, std::string speed = "full") {
    return ProductionArgs{"https://bundle.test/acme.zip.gpg", kSecret, (tmp_ / "dest").string(), std::move(speed),
                          std::move(report_path)};
  }

  std::string run(Script script, ProductionArgs a, platform::FileSystem& fs = platform::posix_file_system()) {
    // The position of this run's completion among those already emitted, so that runs made one
    // after another in one test each read their own payload.
    const std::size_t n = shell_.events_named("production-complete").size() + 1;
    const IpcAnswer answer = run_icloud_production_with(services(std::move(script), fs), state_, tasks_, std::move(a));
    EXPECT_EQ(answer.kind, IpcAnswer::Kind::kValue);
    EXPECT_EQ(answer.text, "null");
    // The command answers at once; the payload comes later from the task's thread.
    EXPECT_TRUE(shell_.wait_for_event("production-complete", n));
    const auto done = shell_.events_named("production-complete");
    // An empty string when the wait timed out, so the comparisons fail instead of indexing past
    // the end.
    return done.size() >= n ? done[n - 1].payload : std::string();
  }

  vesk::testing::TempDir tmp_;
  testing::RecordingShell shell_;
  vesk::testing::FakeTerminal terminal_{false};
  CopyControlState state_;
  TaskRunner tasks_;
  std::mutex mu_;
  int calls_ = 0;
  std::string seen_url_;
  std::string seen_password_;
  ThreadSpeed seen_speed_ = ThreadSpeed::Slow;
  std::vector<ThreadSpeed> seen_speeds_;
};

TEST_F(ProductionTaskTest, ACompletedRunSendsItsSummaryAfterEveryBatch) {
  const std::string done = run(
      [](CopyControl&, const StatusFn& status, const ProgressFn& progress) {
        // Two status lines around one file-progress call, all before the outcome returns.
        status(0, 0, "Downloading bundle...");
        progress("https://h/p1.zip.gpg", 0, 0, false, false);
        status(1, 2, "Done: p1.zip.gpg");
        return two_file_outcome();
      },
      args(std::nullopt, "HALF"));
  EXPECT_EQ(done,
            R"({"success":true,"stopped":false,"error":null,"results":{"total":2,"verified":1,"decrypted":1,)"
            R"("failed":1,"collision_count":2,"renamed_count":1,"zipped":3,)"
            R"("zip_failures":[{"folder":"acct/Docs","error":"link loop"}],"files":[)"
            R"({"file_name":"p1.zip.gpg","url":"https://h/p1.zip.gpg","dest_path":"/dest/p1.zip.gpg",)"
            R"("decrypted_path":"/dest/p1.zip","hash_verified":true,"apple_hash":"AB","downloaded_hash":"ab",)"
            R"("collisions":[],"error":null},)"
            R"({"file_name":"p2.zip.gpg","url":"https://h/p2.zip.gpg","dest_path":"/dest","decrypted_path":null,)"
            R"("hash_verified":false,"apple_hash":"CD","downloaded_hash":null,"collisions":["c1","c2"],)"
            R"("error":"Aborted"}],"report_path":null}})");
  EXPECT_EQ(seen_password_, kSecret);
  EXPECT_EQ(seen_url_, "https://bundle.test/acme.zip.gpg");
  EXPECT_EQ(seen_speed_, ThreadSpeed::Full);  // "HALF" is not "half"

  // The last event is the completion, so no batch was emitted after it.
  const auto events = shell_.events();
  ASSERT_EQ(events.back().name, "production-complete");
  std::string lines;
  for (const auto& e : events) {
    EXPECT_NE(e.name, "copy-work");
    // No payload of any event, batched or direct, carries the passphrase.
    EXPECT_EQ(e.payload.find(kSecret), std::string::npos) << e.name;
    if (e.name == "copy-progress-batch") lines += e.payload;
  }
  // Status lines reach the front end as objects inside `copy-progress-batch` payloads.
  EXPECT_NE(lines.find(R"({"done":1,"total":2,"filename":"Done: p1.zip.gpg"})"), std::string::npos);
  // file-progress is emitted directly, one event per call, not batched.
  EXPECT_EQ(shell_.events_named("file-progress").size(), 1u);
}

TEST_F(ProductionTaskTest, SpeedAndStopReachTheRunStartedLast) {
  std::mutex gate;
  // The gate stays held until both runs have started and the stop has been sent, so neither
  // pipeline can finish early.
  std::unique_lock hold(gate);
  const auto wait_then_report = [&gate](CopyControl& control, const StatusFn&, const ProgressFn&)
      -> Result<ProductionOutcome> {
    std::lock_guard released(gate);
    // Each pipeline takes the gate in turn, and the one whose control was stopped answers aborted.
    if (control.is_stopped()) return EngineError::aborted();
    return ProductionOutcome{};
  };
  ASSERT_EQ(run_icloud_production_with(services(wait_then_report), state_, tasks_, args(std::nullopt, "half")).kind,
            IpcAnswer::Kind::kValue);
  // The first run's control, compared after the second start has installed its own.
  const auto first = state_.current();
  ASSERT_EQ(run_icloud_production_with(services(wait_then_report), state_, tasks_, args(std::nullopt, "slow")).kind,
            IpcAnswer::Kind::kValue);
  EXPECT_NE(state_.current(), first);
  // Stops only the current control, which is the second run's, so the first run completes.
  state_.stop();
  hold.unlock();
  ASSERT_TRUE(shell_.wait_for_event("production-complete", 2));
  const auto done = shell_.events_named("production-complete");
  std::vector<std::string> payloads{done[0].payload, done[1].payload};
  // Sorted because the runs finish in either order. The stopped payload sorts first because
  // `{"success":f` precedes `{"success":t`.
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(payloads[0], R"({"success":false,"stopped":true,"error":null,"results":null})");
  EXPECT_TRUE(payloads[1].starts_with(R"({"success":true,"stopped":false,"error":null,"results":{"total":0,)"));
  // The stop did not reach the run started first.
  EXPECT_FALSE(first->is_stopped());
  std::sort(seen_speeds_.begin(), seen_speeds_.end());
  // Sorted because the two pipelines record their speeds in either order.
  EXPECT_EQ(seen_speeds_, (std::vector<ThreadSpeed>{ThreadSpeed::Half, ThreadSpeed::Slow}));
}

TEST_F(ProductionTaskTest, FailuresReportsAndTheirNote) {
  const std::string report = (tmp_ / "report.txt").string();
  const std::string unwritable = (tmp_ / "no-such-folder/report.txt").string();
  // A script that returns the given error without doing anything.
  const auto fails_with = [](EngineError e) {
    return [e](CopyControl&, const StatusFn&, const ProgressFn&) -> Result<ProductionOutcome> { return e; };
  };
  const auto succeeds = [](CopyControl&, const StatusFn&, const ProgressFn&) -> Result<ProductionOutcome> {
    return ProductionOutcome{};
  };

  // A failed run with a report: the report is written, and the error ends with the note naming its
  // path.
  EXPECT_EQ(run(fails_with(EngineError::read_file("no CSV")), args(report)),
            R"({"success":false,"stopped":false,"error":"Failed to read file: no CSV (A report of the failed run was saved to )" +
                report + R"x(.)","results":null})x");
  EXPECT_NE(read_file(report).find("FAILED"), std::string::npos);
  EXPECT_NE(read_file(report).find("Failed to read file: no CSV"), std::string::npos);

  // The report's folder does not exist, so the write fails and no note follows the pipeline's
  // error.
  EXPECT_EQ(run(fails_with(EngineError::read_file("no CSV")), args(unwritable)),
            R"({"success":false,"stopped":false,"error":"Failed to read file: no CSV","results":null})");
  // Reports off: the error stands alone.
  EXPECT_EQ(run(fails_with(EngineError::read_file("no CSV")), args(std::nullopt)),
            R"({"success":false,"stopped":false,"error":"Failed to read file: no CSV","results":null})");

  // A successful pipeline whose report cannot be written ends the run as a failure carrying the
  // write error.
  const std::string write_failed = run(succeeds, args(unwritable));
  EXPECT_TRUE(write_failed.starts_with(R"({"success":false,"stopped":false,"error":"Failed to write report: )"))
      << write_failed;
  EXPECT_TRUE(write_failed.ends_with(R"(,"results":null})"));

  // A report path that holds a file: refused before the pipeline runs, and
  // the file (here the failed run's report) is kept.
  const std::string failed_report = read_file(report);
  // The call count before a run that is refused for its taken report path; the pipeline must not
  // be called.
  const int calls_at_refusal = calls_;
  EXPECT_EQ(run(succeeds, args(report)), R"({"success":false,"stopped":false,"error":"Failed to write report: )"
                                          R"(a file already exists at the report path: )" +
                                              report + R"(","results":null})");
  EXPECT_EQ(calls_, calls_at_refusal);
  EXPECT_EQ(read_file(report), failed_report);
  std::filesystem::remove(report);

  // The engine's stop error gives stopped with no error text, and the report still records the
  // stop.
  EXPECT_EQ(run(fails_with(EngineError::aborted()), args(report)),
            R"({"success":false,"stopped":true,"error":null,"results":null})");
  EXPECT_NE(read_file(report).find("STOPPED BY USER"), std::string::npos);
  std::filesystem::remove(report);

  // A stop that the pipeline absorbs: the outcome goes out, the report says stopped.
  const std::string absorbed = run(
      [](CopyControl& control, const StatusFn&, const ProgressFn&) -> Result<ProductionOutcome> {
        // Stops its own control but still returns an outcome, so the payload reports success while
        // the report reads stopped.
        control.stop();
        return two_file_outcome();
      },
      args(report));
  EXPECT_TRUE(absorbed.starts_with(R"({"success":true,"stopped":false,"error":null,"results":{"total":2,)"));
  EXPECT_TRUE(absorbed.ends_with(R"("report_path":")" + report + R"("}})"));
  EXPECT_NE(read_file(report).find("STOPPED BY USER"), std::string::npos);

  // A destination that cannot be made: no pipeline, no report, no note.
  const int calls_before = calls_;
  // A file where the destination's parent should be, so creating the destination fails with
  // ENOTDIR.
  write_file(tmp_ / "file", "");
  ProductionArgs blocked = args((tmp_ / "report2.txt").string());
  blocked.destination = (tmp_ / "file/dest").string();
  const std::string no_dest = run(succeeds, blocked);
  EXPECT_TRUE(no_dest.starts_with(R"({"success":false,"stopped":false,"error":"Failed to create directory: )" +
                                   blocked.destination + ": " + OsError{ENOTDIR}.text() + "\""))
      << no_dest;
  // The run ended before the report input was built: no note, no report file and no pipeline call.
  EXPECT_EQ(no_dest.find("A report"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(tmp_ / "report2.txt"));
  EXPECT_EQ(calls_, calls_before);
}

// Creates files through its base, noting for each new report temporary
// whether the manifest beside it listed it first.
class ManifestCheckingFileSystem : public vesk::testing::ForwardingFileSystem {
 public:
  // `manifest` is the file read each time a report temporary is opened.
  ManifestCheckingFileSystem(platform::FileSystem& base, stdfs::path manifest)
      : ForwardingFileSystem(base), manifest_(std::move(manifest)) {}
  platform::OsResult<std::unique_ptr<platform::WritableFile>> open_write(const stdfs::path& p,
                                                                       platform::CreateMode mode) override {
    // Only report temporaries are checked, recognized by the report's file name followed by
    // ".partial".
    if (p.filename().native().starts_with("report.txt.partial")) {
      // A missing manifest reads as empty, which records false.
      const std::string listed = stdfs::exists(manifest_) ? read_file(manifest_) : std::string();
      // Listed by its name in the manifest's own folder, the first root.
      listed_first.push_back(listed.find("0/" + p.filename().native() + '\0') != std::string::npos);
    }
    return ForwardingFileSystem::open_write(p, mode);
  }
  std::vector<bool> listed_first;

 private:
  stdfs::path manifest_;
};

// The report's temporary is listed, before it is created, in a manifest of
// its own in the report's folder, the one folder the report writes. A kill
// leaves it listed; the next report there removes it, and no file of its
// form that no manifest lists.
TEST_F(ProductionTaskTest, TheReportsTemporaryIsListedBeforeItIsCreated) {
  // The manifest that writing report.txt uses in the report's folder.
  const stdfs::path manifest = tmp_ / std::string(icloudproduction::kTemporaryManifestName);
  // A temporary left by a killed report, in the form that belongs to report.txt.
  const stdfs::path killed = tmp_ / "report.txt.partial-0123abcd";
  {
    // The killed run's manifest, left as a kill leaves it.
    vesk::testing::FaultInjectingFileSystem stuck(platform::posix_file_system());
    // The leftover manifest lists the temporary; removals are then made to fail before it leaves
    // scope, so what it wrote stays on disk.
    icloudproduction::TemporaryManifest left(stuck, tmp_.path());
    ASSERT_TRUE(left.record(std::span(&killed, 1)).has_value());
    write_file(killed, "a report cut short");
    stuck.fail(vesk::testing::FaultInjectingFileSystem::Op::RemoveFile, EIO, 0);
  }
  // Files of the temporary form that no manifest lists; they must survive.
  const std::vector<stdfs::path> users = {tmp_ / "report.txt.partial", tmp_ / "report.txt.partial-89abcdef"};
  for (const stdfs::path& p : users) write_file(p, "the user's own");

  ManifestCheckingFileSystem checking(platform::posix_file_system(), manifest);
  const auto succeeds = [](CopyControl&, const StatusFn&, const ProgressFn&) -> Result<ProductionOutcome> {
    return ProductionOutcome{};
  };
  const std::string done = run(succeeds, args((tmp_ / "report.txt").string()), checking);
  EXPECT_TRUE(done.starts_with(R"({"success":true,)")) << done;
  EXPECT_NE(read_file(tmp_ / "report.txt").find("Completed"), std::string::npos);
  // Exactly one report temporary was opened, and it was already listed when it was opened.
  EXPECT_EQ(checking.listed_first, std::vector<bool>{true});
  // The next report in the folder removed the killed temporary and, once done, its own manifest.
  EXPECT_FALSE(stdfs::exists(killed));
  EXPECT_FALSE(stdfs::exists(manifest));
  // The unlisted files keep their content.
  for (const stdfs::path& p : users) EXPECT_EQ(read_file(p), "the user's own") << p;
}

// The report's folder is no destination of the production: a manifest
// planted there (or left by a run whose destination it was) gives the
// report only its own temporary, directly in the folder and named after
// the report. Files and folder trees of the temporary form anywhere else
// stay, and so do their entries, for the run whose they may be.
TEST_F(ProductionTaskTest, AManifestInTheReportsFolderGivesTheReportOnlyItsOwnTemporary) {
  const stdfs::path manifest = tmp_ / std::string(icloudproduction::kTemporaryManifestName);
  // The report's own leftover temporary, directly in the folder and named after report.txt.
  const stdfs::path own = tmp_ / "report.txt.partial-0123abcd";
  const std::vector<stdfs::path> files = {
      tmp_ / "other.txt.partial-89abcdef",            // named after no report of this run
      tmp_ / "case/report.txt.partial-01234567",      // named after the report, but deeper
      tmp_ / "dest/acct/photo.jpg.partial-aaaabbbb",  // in the production's destination
  };
  const std::vector<stdfs::path> trees = {tmp_ / "case/old/evidence.partial-ccccdddd",
                                          tmp_ / "report.txt.d.partial-eeeeffff"};
  // A manifest written by hand in its header and entry format, listing the files and trees
  // relative to tmp_, then the report's own temporary by name.
  std::string text = "vesk production temporaries 2\n";
  for (const stdfs::path& p : files) text += "0/" + p.lexically_relative(tmp_.path()).native() + '\0';
  for (const stdfs::path& p : trees) text += "0/" + p.lexically_relative(tmp_.path()).native() + '\0';
  text += "0/" + own.filename().native() + '\0';
  write_file(manifest, text);
  write_file(own, "a report cut short");
  for (const stdfs::path& p : files) {
    stdfs::create_directories(p.parent_path());
    write_file(p, "the user's own");
  }
  for (const stdfs::path& p : trees) {
    stdfs::create_directories(p / "sub");
    write_file(p / "sub/e.txt", "the user's own");
  }

  const auto succeeds = [](CopyControl&, const StatusFn&, const ProgressFn&) -> Result<ProductionOutcome> {
    return ProductionOutcome{};
  };
  // Runs on the real file system, with the planted manifest as the only record.
  const std::string done = run(succeeds, args((tmp_ / "report.txt").string()));
  EXPECT_TRUE(done.starts_with(R"({"success":true,)")) << done;
  EXPECT_NE(read_file(tmp_ / "report.txt").find("Completed"), std::string::npos);
  // Only the report's own temporary is removed.
  EXPECT_FALSE(stdfs::exists(own));
  for (const stdfs::path& p : files) EXPECT_EQ(read_file(p), "the user's own") << p;
  for (const stdfs::path& p : trees) EXPECT_EQ(read_file(p / "sub/e.txt"), "the user's own") << p;
  // The entries that are not the report's stay listed.
  const std::string left = read_file(manifest);
  // The entries that are not the report's stay, so the manifest file remains.
  for (const stdfs::path& p : files) EXPECT_NE(left.find(p.filename().native()), std::string::npos) << p;
}

TEST_F(ProductionTaskTest, AThrowingPipelineStillEndsTheRun) {
  const std::string done = run(
      [](CopyControl&, const StatusFn& status, const ProgressFn&) -> Result<ProductionOutcome> {
        status(0, 0, "Downloading bundle...");
        // Throws after one status line, bypassing the Result entirely.
        throw std::runtime_error("boom");
      },
      args(std::nullopt));
  EXPECT_EQ(done, R"({"success":false,"stopped":false,"error":"the production run ended abnormally: boom","results":null})");
  // The status line sent before the throw still goes out, in a single batch, before the
  // completion.
  ASSERT_EQ(shell_.events_named("copy-progress-batch").size(), 1u);
  EXPECT_EQ(shell_.events().back().name, "production-complete");
}

// The engine's pipeline end to end: a bundle and one part served on 127.0.0.1.
class ProductionEndToEndTest : public icloudproduction::prodtest::ProductionTest {};

TEST_F(ProductionEndToEndTest, ARealProductionCompletes) {
  // A part archive holding one document; the returned digest goes into the CSV.
  const std::string digest = make_part("p1_2024.zip.gpg", {{"acct1/Docs/d.txt", "doc"}});
  // The bundle's CSV lists the part with its served URL and digest, with CRLF line endings.
  const std::string csv = "GPG_Size,Notes,File_Link,GPG_SHA256,File_Name\r\n+100,one," +
                          server_->url("/files/p1_2024.zip.gpg") + "," + digest + ",p1_2024.zip.gpg\r\n";
  // The CSV is zipped into the bundle, which is encrypted and served together with the part.
  make_zip(made_ / "bundle.zip", {{"export/ACME-account-download-details.csv", csv}});
  encrypt(made_ / "bundle.zip", made_ / "acme_production_2024.zip.gpg");
  server_->route("/bundle/acme_production_2024.zip.gpg", file_route(made_ / "acme_production_2024.zip.gpg"));
  server_->route("/files/p1_2024.zip.gpg", file_route(made_ / "p1_2024.zip.gpg"));

  testing::RecordingShell shell;
  CopyControlState state;
  TaskRunner tasks;
  // A real HTTP client this time, and services.production is left empty, so the engine's pipeline
  // runs.
  const RunServices services{shell, system_clock(), fs_, terminal_, platform::posix_standard_output(), client_.get(),
                             {}};
  const std::string report = (root_ / "production report.txt").string();
  const IpcAnswer answer = run_icloud_production_with(
      services, state, tasks,
      ProductionArgs{server_->url("/bundle/acme_production_2024.zip.gpg"), icloudproduction::prodtest::kPassphrase,
                     dest_.path().string(), "full", report});
  ASSERT_EQ(answer.kind, IpcAnswer::Kind::kValue);
  ASSERT_TRUE(shell.wait_for_event("production-complete"));
  // The task's thread has ended before the checks, and before tasks and shell go out of scope.
  tasks.wait_idle();
  const std::string done = shell.events_named("production-complete")[0].payload;
  EXPECT_TRUE(done.starts_with(R"({"success":true,"stopped":false,"error":null,"results":{"total":1,"verified":1,)"
                               R"("decrypted":1,"failed":0,"collision_count":0,"renamed_count":0,"zipped":1,)"))
      << done;
  // The part was downloaded, decrypted and unpacked into the destination.
  EXPECT_EQ(read_file(dest_ / "acct1/Docs/d.txt"), "doc");
  EXPECT_NE(read_file(report).find("Completed"), std::string::npos);
  for (const auto& e : shell.events()) {
    EXPECT_EQ(e.payload.find(icloudproduction::prodtest::kPassphrase), std::string::npos) << e.name;
    EXPECT_NE(e.name, "copy-work");
  }
  EXPECT_EQ(shell.events().back().name, "production-complete");
  // The engine's pipeline emits file-progress at least once.
  EXPECT_FALSE(shell.events_named("file-progress").empty());
}

}  // namespace
}  // namespace vesk::app
