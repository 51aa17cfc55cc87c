// The run commands as the pages reach them: through the dispatcher, with
// their arguments as JSON, over the process's own run services.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "core/active_runs.h"
#include "core/dispatcher.h"
#include "core/testing/recording_shell.h"
#include "testing/temp_dir.h"

namespace vesk::app {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

class RunCommandsTest : public ::testing::Test {
 protected:
  // Pointing APPDATA into the temporary directory keeps the application folder, and anything a run
  // stores there, inside the test's scratch space.
  RunCommandsTest() { ::setenv("APPDATA", (tmp_ / "appdata").c_str(), 1); }

  // The dispatcher may answer on another thread, so the promise carries the answer back and get()
  // blocks until it arrives. The EXPECT_TRUE checks that the command was accepted at all.
  IpcAnswer call(std::string_view command, const json& args) {
    std::promise<IpcAnswer> answered;
    EXPECT_TRUE(dispatcher_.dispatch(command, args.dump(), CallerOrigin::kOwn,
                                     [&answered](IpcAnswer a) { answered.set_value(std::move(a)); }));
    return answered.get_future().get();
  }

  vesk::testing::TempDir tmp_;
  testing::RecordingShell shell_;
  Dispatcher dispatcher_{shell_};
};

TEST_F(RunCommandsTest, ACopyStartedThroughTheDispatcherCompletes) {
  stdfs::create_directories(tmp_ / "src");
  vesk::testing::write_file(tmp_ / "src/a.txt", "alpha");
  // reportPath is left out, and sourceHashes is an empty array, so no URL source needs a digest.
  const json args = {{"sources", {(tmp_ / "src").string()}},
                     {"destination", (tmp_ / "dst").string()},
                     {"algorithm", "blake3"},
                     {"hashMode", "full"},
                     {"conflictMode", "skip"},
                     {"threadSpeed", "slow"},
                     {"icloudCsvPaths", json::array()},
                     {"sourceHashes", json::array()},
                     {"reportEnabled", false},
                     {"moveFiles", false}};
  const IpcAnswer answer = call("run_forensic_copy", args);
  ASSERT_EQ(answer.kind, IpcAnswer::Kind::kValue) << answer.text;
  // The answer "null" only means the run started; its outcome arrives later in the copy-complete
  // event.
  EXPECT_EQ(answer.text, "null");
  ASSERT_TRUE(shell_.wait_for_event("copy-complete"));
  const json done = json::parse(shell_.events_named("copy-complete")[0].payload);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["results"]["verified_count"], 1);
  // The destination keeps the source folder's name, so src/a.txt is copied to dst/src/a.txt.
  EXPECT_EQ(vesk::testing::read_file(tmp_ / "dst/src/a.txt"), "alpha");
  // Waiting for the dispatcher to go idle first lets the run's task finish fully before the count
  // of runs in progress is read.
  dispatcher_.wait_idle();
  EXPECT_EQ(runs_in_progress(), 0u);

  // A completed run leaves no unfinished job with this id, so resuming it fails, and the engine's
  // error text comes back as the answer.
  const IpcAnswer none = call("resume_copy_job", {{"jobId", "20240101-000000-0000"}});
  EXPECT_EQ(none.kind, IpcAnswer::Kind::kError);
  EXPECT_EQ(none.text, "Failed to read file: no unfinished job with id 20240101-000000-0000");
}

TEST_F(RunCommandsTest, AProductionThatCannotDownloadEndsWithItsError) {
  // Port 1 on the loopback address is expected to refuse the connection, so the download fails and
  // the run must report that.
  const json args = {{"gpgUrl", "http://127.0.0.1:1/bundle.zip.gpg"},
                     {"gpgPassword", "not to be seen"},
                     {"destination", (tmp_ / "dest").string()},
                     {"threadSpeed", "full"},
                     {"reportPath", nullptr}};
  // A failure after the start is not the answer; the command still answers with a value and
  // reports the error in production-complete.
  const IpcAnswer answer = call("run_icloud_production_cmd", args);
  ASSERT_EQ(answer.kind, IpcAnswer::Kind::kValue) << answer.text;
  ASSERT_TRUE(shell_.wait_for_event("production-complete"));
  const json done = json::parse(shell_.events_named("production-complete")[0].payload);
  EXPECT_EQ(done["success"], false);
  EXPECT_EQ(done["stopped"], false);
  EXPECT_TRUE(done["error"].get<std::string>().starts_with("Failed to download file: ")) << done;
  // Every recorded event's payload is searched for the passphrase, not just the completion event.
  for (const auto& e : shell_.events()) EXPECT_EQ(e.payload.find("not to be seen"), std::string::npos);
}

TEST(ActiveRunsDeathTest, AClosedWindowEndsTheProcessOnlyDuringARun) {
  // The ActiveRun lives only inside the EXPECT_EXIT child, so the call in the child ends it with
  // code 7, while this call, with no run, returns.
  end_process_if_runs_in_progress(3);  // no run: returns
  EXPECT_EXIT(
      {
        const ActiveRun run;
        end_process_if_runs_in_progress(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace vesk::app
