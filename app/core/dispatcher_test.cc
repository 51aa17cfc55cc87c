/*
 * Exercises the dispatcher from outside, as the pages reach it: each test sends requests through
 * dispatch and checks the answer's kind and exact text, what changed on disk, what the shell saw
 * and which thread answered. The helper call turns the reply callback into a future, so inline and
 * task commands are awaited the same way. DispatcherTest declares the environment, the recording
 * shell and the dispatcher in that order, so the dispatcher is destroyed first and waits for its
 * tasks while the shell and environment still exist. The RunArgs tests call the argument readers
 * directly on parsed JSON, with no dispatcher.
 */
#include "core/dispatcher.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "core/agreement.h"
#include "base/path.h"
#include "core/app_folder.h"
#include "core/run_args.h"
#include "core/settings_store.h"
#include "core/testing/app_env.h"
#include "core/testing/recording_shell.h"
#include "job/journal_record.h"
#include "records/json_text.h"
#include "report/report_file.h"
#include "testing/temp_dir.h"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using testing::RecordingShell;
using Kind = IpcAnswer::Kind;

// The outcome of one request: handled mirrors dispatch's return value, and answer stays empty when
// dispatch returned false, since no reply comes then.
struct Answered {
  bool handled = false;
  std::optional<IpcAnswer> answer;
};

// Dispatches one request and waits for its answer (inline or from its task).
Answered call(Dispatcher& d, std::string_view command, std::string_view args,
              CallerOrigin origin = CallerOrigin::kOwn) {
  // The promise is held by a shared pointer so the reply lambda stays copyable (a std::promise
  // cannot be copied) and every copy of the reply keeps the promise alive, whichever thread runs
  // it.
  auto promise = std::make_shared<std::promise<IpcAnswer>>();
  std::future<IpcAnswer> future = promise->get_future();
  Answered out;
  out.handled = d.dispatch(command, args, origin, [promise](IpcAnswer a) { promise->set_value(std::move(a)); });
  // Waits only when the name was handled: for an unknown name the reply is never called, and
  // future.get() would block for good.
  if (out.handled) out.answer = future.get();
  return out;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Every command sent through this helper must be in the table; a request that was not handled
  // fails the expectation and yields an error answer reading "not handled", so the caller's own
  // checks fail with that text instead of throwing on an empty optional.
  IpcAnswer answer(std::string_view command, std::string_view args = "{}") {
    Answered a = call(dispatcher_, command, args);
    EXPECT_TRUE(a.handled) << command;
    return a.answer.value_or(IpcAnswer{Kind::kError, "not handled"});
  }

  // Declaration order matters for teardown: dispatcher_ is destroyed before shell_ and env_, and
  // its destructor waits for any task still running, which may still call the shell or write into
  // the environment's folders.
  testing::AppEnvScope env_;
  RecordingShell shell_;
  Dispatcher dispatcher_{shell_};
};

// Case, a trailing or leading space, and the empty name each count as unknown: dispatch returns
// false and the reply never runs. The last check shows the exact name is in the table, so the
// refusals come from the match and not from a missing command.
TEST_F(DispatcherTest, NamesMatchExactly) {
  for (const char* name : {"App_info", "app_info ", " app_info", "APP_INFO", "nope", ""}) {
    bool replied = false;
    EXPECT_FALSE(dispatcher_.dispatch(name, "{}", CallerOrigin::kOwn, [&](IpcAnswer) { replied = true; })) << name;
    EXPECT_FALSE(replied);
  }
  EXPECT_EQ(answer("app_info").kind, Kind::kValue);
}

// One row of the table test: the command name, the raw argument text as a page would send it, and
// the expected answer kind and text.
struct Case {
  const char* command;
  const char* args;
  Kind kind;
  std::string text;  // the whole answer, or (when `part`) a part of it
  bool part = false;
};

// Checks whole answer texts, so a change to any error wording shows up here. The rows show that ""
// is read as {}, that extra keys such as x are ignored, that a key given twice is an argument
// error, and that a job id of the wrong shape is answered as a failure to read the file rather
// than as an argument error.
TEST_F(DispatcherTest, AnswersByTheTable) {
  const std::string kArgErr = "invalid args `";
  // In the run_forensic_copy row, destination is missing and moveFiles has the wrong type;
  // destination is reported because it is read first. In the production rows, the numeric
  // gpgPassword is reported before the missing destination, and once the passphrase is a string
  // the answer names destination and carries none of the passphrase's text.
  const std::vector<Case> cases = {
      {"app_info", "{}", Kind::kValue, app_info_json(app_info())},
      {"list_copy_jobs", "{}", Kind::kValue, "[]"},
      {"list_copy_jobs", "", Kind::kValue, "[]"},
      {"pause_copy", R"({"jobId":"x"})", Kind::kValue, "null"},
      {"resume_copy", "{}", Kind::kValue, "null"},
      {"stop_copy", "{}", Kind::kValue, "null"},
      {"load_settings", R"({"x":1})", Kind::kValue, settings_json(default_settings())},
      {"discard_copy_job", "{}", Kind::kError,
       "invalid args `jobId` for command `discard_copy_job`: missing required key jobId"},
      {"discard_copy_job", R"({"jobId":5})", Kind::kError,
       "invalid args `jobId` for command `discard_copy_job`: invalid type: found a number, expected a string"},
      {"discard_copy_job", R"({"jobId":"a","jobId":"b"})", Kind::kError,
       "invalid args `jobId` for command `discard_copy_job`: the key is given more than once"},
      {"discard_copy_job", R"({"jobId":"a/b"})", Kind::kError, "Failed to read file: not a valid job id: a/b"},
      {"discard_copy_job", R"({"jobId":"20990101-000000-0000"})", Kind::kValue, "null"},
      {"discard_copy_job", "[1]", Kind::kError,
       "invalid args for command `discard_copy_job`: found an array, expected a JSON object of arguments"},
      {"discard_copy_job", "{", Kind::kError,
       "invalid args for command `discard_copy_job`: the arguments are not valid JSON"},
      {"save_settings", "{\"settings\":\"\xff\"}", Kind::kError,
       "invalid args for command `save_settings`: the arguments are not valid JSON"},
      {"delete_job_output", R"({"jobId":null})", Kind::kError,
       "invalid args `jobId` for command `delete_job_output`: invalid type: found null, expected a string"},
      {"delete_job_output", R"({"jobId":"."})", Kind::kError, "Failed to read file: not a valid job id: ."},
      {"delete_job_output", R"({"jobId":"nojob"})", Kind::kError, "Failed to read file: no job with id nojob"},
      {"resume_copy_job", R"({"jobId":"../x"})", Kind::kError, "Failed to read file: not a valid job id: ../x"},
      {"resume_copy_job", R"({"jobId":[]})", Kind::kError,
       "invalid args `jobId` for command `resume_copy_job`: invalid type: found an array, expected a string"},
      {"find_icloud_csv", "{}", Kind::kError,
       "invalid args `sources` for command `find_icloud_csv`: missing required key sources"},
      {"find_icloud_csv", R"({"sources":["/a",1]})", Kind::kError,
       "invalid args `sources` for command `find_icloud_csv`: element 1: invalid type: found a number, expected a "
       "string"},
      {"find_icloud_csv", R"({"sources":[]})", Kind::kValue, "null"},
      {"find_icloud_csv", R"({"sources":["/nonexistent-vesk-source"]})", Kind::kValue, "null"},
      {"save_settings", "{}", Kind::kError,
       "invalid args `settings` for command `save_settings`: missing required key settings"},
      {"save_settings", R"({"settings":{"algorithm":"a","hash_mode":"h","conflict_mode":"c"}})", Kind::kError,
       "invalid args `settings` for command `save_settings`: missing field `thread_speed`"},
      {"save_settings", R"({"settings":"x"})", Kind::kError,
       "invalid args `settings` for command `save_settings`: invalid type: found a string, expected an object"},
      {"save_settings", R"({"settings":{"algorithm":1,"hash_mode":"h","conflict_mode":"c","thread_speed":"t"}})",
       Kind::kError,
       "invalid args `settings` for command `save_settings`: invalid type for field `algorithm`: found a number, "
       "expected a string"},
      // The first failing argument in reading order is the one reported.
      {"run_forensic_copy", R"({"sources":[],"algorithm":"sha256","moveFiles":"yes"})", Kind::kError,
       "invalid args `destination` for command `run_forensic_copy`: missing required key destination"},
      {"run_icloud_production_cmd", R"({"gpgUrl":"https://h/b.gpg","gpgPassword":12345})", Kind::kError,
       "invalid args `gpgPassword` for command `run_icloud_production_cmd`: invalid type: found a number, expected a "
       "string"},
      {"run_icloud_production_cmd", R"({"gpgUrl":"https://h/b.gpg","gpgPassword":"s3cret pass"})", Kind::kError,
       "invalid args `destination` for command `run_icloud_production_cmd`: missing required key destination"},
  };
  // Each failure prints the command, its arguments and, on a kind mismatch, the answer text, so a
  // single failing row can be found among the many.
  for (const Case& c : cases) {
    const IpcAnswer a = answer(c.command, c.args);
    EXPECT_EQ(a.kind, c.kind) << c.command << " " << c.args << ": " << a.text;
    EXPECT_EQ(a.text, c.text) << c.command << " " << c.args;
  }
  // Arguments nested thousands of levels deep are refused before any step
  // that recurses per level, whichever way the command runs.
  const std::string deep = R"({"settings":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // The depth bound is applied inside dispatch before the body runs, so each of these commands
  // gets the same sentence, which names only the command and not the key that nests.
  for (const char* command : {"save_settings", "discard_copy_job", "run_forensic_copy"}) {
    EXPECT_EQ(answer(command, deep).text,
              std::string("invalid args for command `") + command + "`: the arguments nest more than 64 levels deep");
  }
  // A job id is checked for its length before anything else, and a huge one
  // does not come back whole in the answer.
  const std::string long_id = R"({"jobId":")" + std::string(1 << 20, 'a') + R"("})";
  // 1 << 20 is 1048576, so each id is a mebibyte of a; the answer gives that byte count in place
  // of the id, keeping the answer short.
  for (const char* command : {"discard_copy_job", "delete_job_output", "resume_copy_job"}) {
    EXPECT_EQ(answer(command, long_id).text,
              "Failed to read file: not a valid job id: it is 1048576 bytes long, longer than any job id");
  }
  // Argument errors touched nothing on disk.
  EXPECT_FALSE(fs::exists(env_.app_folder() / "settings.json"));
}

// Each pair gives a command and whether it is expected to answer inline. The same arguments go to
// every command: find_icloud_csv needs its sources key, and the other commands ignore a key they
// do not read.
TEST_F(DispatcherTest, InlineCommandsAnswerOnTheCallingThreadAndTasksOnTheirOwn) {
  const std::vector<std::pair<const char*, bool>> commands = {
      {"app_info", true},        {"eula_status", true},      {"accept_eula", true},
      {"list_copy_jobs", false}, {"pause_copy", true},       {"load_settings", false},
      {"find_icloud_csv", false}, {"read_clipboard_paths", false}, {"open_settings_window", false},
  };
  // Structured binding over the pairs: inline_command is true for the commands that must reply
  // before dispatch returns.
  for (const auto& [command, inline_command] : commands) {
    auto answered_on = std::make_shared<std::promise<std::thread::id>>();
    ASSERT_TRUE(dispatcher_.dispatch(command, R"({"sources":[]})", CallerOrigin::kOwn,
                                     [answered_on](IpcAnswer) { answered_on->set_value(std::this_thread::get_id()); }));
    auto future = answered_on->get_future();
    if (inline_command) {
      // A zero wait that finds the future ready proves the reply ran before dispatch returned; the
      // thread id then shows it ran on this thread.
      ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << command;
      EXPECT_EQ(future.get(), std::this_thread::get_id()) << command;
    } else {
      // For a task command get() blocks until the task answers, and the id must differ from the
      // test's thread.
      EXPECT_NE(future.get(), std::this_thread::get_id()) << command;
    }
  }
}

// Captures both standard streams while a request carrying a passphrase, a save with a number where
// a text is expected, an acceptance and a bad job id run; each answer is awaited before the
// captures end, so anything those commands print lands in them.
TEST_F(DispatcherTest, NeitherRequestsNorAnswersAreWrittenOut) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const IpcAnswer a = answer("run_icloud_production_cmd",
                             R"({"gpgUrl":"https://h/b.gpg","gpgPassword":"s3cret","destination":"/d"})");
  // The passphrase must not come back in the answer either.
  EXPECT_EQ(a.text.find("s3cret"), std::string::npos);
  (void)answer("save_settings", R"({"settings":{"algorithm":"a","hash_mode":"h","conflict_mode":"c","thread_speed":1}})");
  (void)answer("accept_eula");
  (void)answer("discard_copy_job", R"({"jobId":"../x"})");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The arguments hold a complete settings object so that save_settings would succeed if it ran.
// Each answer must be an error naming the command in backticks, and afterwards the application
// folder must not exist, so neither the acceptance nor the save wrote anything.
TEST_F(DispatcherTest, AForeignOriginIsRefusedBeforeAnythingRuns) {
  for (const char* command : {"accept_eula", "save_settings", "delete_job_output", "stop_copy", "run_forensic_copy"}) {
    Answered a = call(dispatcher_, command, R"({"settings":{"algorithm":"a","hash_mode":"h","conflict_mode":"c",
                                                "thread_speed":"t"}})",
                      CallerOrigin::kForeign);
    ASSERT_TRUE(a.handled);
    EXPECT_EQ(a.answer->kind, Kind::kError);
    EXPECT_NE(a.answer->text.find(std::string("`") + command + "`"), std::string::npos) << a.answer->text;
  }
  EXPECT_FALSE(fs::exists(env_.app_folder()));
  // An unknown name stays unknown, whatever the origin.
  EXPECT_FALSE(call(dispatcher_, "nope", "{}", CallerOrigin::kForeign).handled);
}

// The agreement starts unaccepted, and one accept_eula turns it to accepted. The saved object
// comes back as the identical text, keys in the same order, and the extra key other beside
// settings is ignored.
TEST_F(DispatcherTest, AgreementAndSettingsRoundTrips) {
  const auto status = nlohmann::json::parse(answer("eula_status").text);
  EXPECT_EQ(status["accepted"], false);
  EXPECT_EQ(answer("accept_eula").text, "null");
  EXPECT_EQ(nlohmann::json::parse(answer("eula_status").text)["accepted"], true);

  const std::string saved = R"({"algorithm":"md5","hash_mode":"no_hash","conflict_mode":"keep_both","thread_speed":"slow"})";
  EXPECT_EQ(answer("save_settings", std::string(R"({"settings":)") + saved + R"(,"other":true})").text, "null");
  EXPECT_EQ(answer("load_settings").text, saved);
}

// settings.json and eula.json are read only when they are regular files of
// a size the application writes: a FIFO there once froze the window in its
// open for good, a link had its target read, and a huge file was read whole
// on the window's thread. Each is read as damaged (settings) or not accepted
// (agreement), and the next save or acceptance replaces the name itself.
TEST_F(DispatcherTest, StoredFilesAreReadOnlyWhenRegularAndOfASizeTheApplicationWrites) {
  // A folder outside the application's folder holds the targets that links point at. The eula.json
  // there is one that accept_eula itself wrote, moved out, so a link to a real accepted agreement
  // must still read as not accepted.
  vesk::testing::TempDir elsewhere;
  const std::string saved = R"({"algorithm":"md5","hash_mode":"full","conflict_mode":"skip","thread_speed":"slow"})";
  const std::string target_settings =
      R"({"algorithm":"blake3","hash_mode":"full","conflict_mode":"skip","thread_speed":"full"})";
  vesk::testing::write_file(elsewhere / "settings.json", target_settings);
  fs::create_directories(env_.app_folder());
  ASSERT_EQ(answer("accept_eula").text, "null");
  fs::rename(env_.app_folder() / "eula.json", elsewhere / "eula.json");
  const std::string target_eula = vesk::testing::read_file(elsewhere / "eula.json");
  // Spaces are JSON white space: without a bound the file would load.
  const std::string huge_settings = target_settings + std::string(kMaxStoredFileBytes, ' ');

  // One shape of stored file: make builds it at a path, given the target file elsewhere, and
  // settings_error is the expected load_settings error.
  struct StoredCase {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& target)> make;
    std::string settings_error;  // with "{name}" for the file's name
  };
  const std::vector<StoredCase> cases = {
      {"a link to a good file", [](const fs::path& at, const fs::path& target) { fs::create_symlink(target, at); },
       "{name} is a symbolic link, which is never followed"},
      {"a dangling link", [](const fs::path& at, const fs::path&) { fs::create_symlink("/nonexistent-vesk", at); },
       "{name} is a symbolic link, which is never followed"},
      {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "{name} is not a regular file"},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       "{name} is a folder, not a file"},
      {"a file larger than the bound",
       [&](const fs::path& at, const fs::path& target) {
         // The target's file name picks what is padded: the settings target gets huge_settings,
         // and the agreement target gets its own text plus the same run of spaces.
         vesk::testing::write_file(at, target.filename() == "settings.json"
                                           ? huge_settings
                                           : vesk::testing::read_file(target) + std::string(kMaxStoredFileBytes, ' '));
       },
       "{name} holds more than 1024 KiB, far more than it ever needs"},
  };
  for (const StoredCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path settings = env_.app_folder() / "settings.json";
    const fs::path eula = env_.app_folder() / "eula.json";
    // Both stored files get the same shape in each case, so the settings and the agreement are
    // checked side by side.
    c.make(settings, elsewhere / "settings.json");
    c.make(eula, elsewhere / "eula.json");

    // Loading must fail with the sentence for that shape, while eula_status answers a value that
    // reads as not accepted.
    const IpcAnswer loaded = answer("load_settings");
    EXPECT_EQ(loaded.kind, Kind::kError);
    std::string want = c.settings_error;
    // 6 is the length of "{name}", so the placeholder is replaced by the file name.
    want.replace(want.find("{name}"), 6, "settings.json");
    EXPECT_EQ(loaded.text, want);
    EXPECT_EQ(nlohmann::json::parse(answer("eula_status").text)["accepted"], false);

    // symlink_status does not follow links, so only the real folder is removed here; in every
    // other case the save and the acceptance must replace the link, FIFO or oversized file under
    // the same name themselves.
    if (fs::is_directory(fs::symlink_status(settings))) {
      fs::remove(settings);
      fs::remove(eula);
    }
    EXPECT_EQ(answer("save_settings", R"({"settings":)" + saved + "}").text, "null");
    EXPECT_EQ(answer("load_settings").text, saved);
    EXPECT_EQ(answer("accept_eula").text, "null");
    EXPECT_EQ(nlohmann::json::parse(answer("eula_status").text)["accepted"], true);
    // Both targets are unchanged, so the writes replaced the links rather than writing through
    // them.
    EXPECT_EQ(vesk::testing::read_file(elsewhere / "settings.json"), target_settings);
    EXPECT_EQ(vesk::testing::read_file(elsewhere / "eula.json"), target_eula);
    // Clears both names so that the next case starts from nothing.
    fs::remove(settings);
    fs::remove(eula);
  }
}

// The page lists the jobs as the application starts: before the first
// listing answers, what cuts left beside the stored jobs' reports is put
// back or removed. Later listings leave that to the jobs' resume, discard
// and deletion, and read no journal whose summary still holds.
TEST_F(DispatcherTest, TheFirstListingSettlesWhatCutsLeftBesideTheStoredReports) {
  // Job 1's report path, folder/case.txt, does not exist yet. Its journal holds the job, a report
  // record with the digest of the live text, and two temporaries beside the report, both holding
  // that same live text.
  const fs::path folder = env_.appdata() / "reports";
  fs::create_directories(folder);
  fs::create_directories(env_.jobs_folder());
  const std::string live = "Status: IN PROGRESS\n";
  JobSpec spec;
  spec.sources.push_back(JobSource{(env_.appdata() / "src").string(), std::nullopt, std::nullopt});
  spec.destination = (env_.appdata() / "dst").string();
  spec.report_enabled = true;
  spec.report_path = folder / "case.txt";
  report::ReportDigest digest;
  digest.add(live);
  // Writes the live text at path and returns the journal line that records the file as a temporary
  // of the run; value() throws if the line cannot be built.
  const auto temporary = [&](const fs::path& path) {
    vesk::testing::write_file(path, live);
    return job::record_line(job::Record{job::Record::Temporary{path.native()}}).value();
  };
  const fs::path journal = env_.jobs_folder() / "20240501-093015-0001.jsonl";
  vesk::testing::write_file(
      journal, job::record_line(job::Record{job::Record::Job{"20240501-093015-0001", "2024-05-01 09:30:15", spec}})
                       .value() +
                   job::record_line(job::Record{job::Record::Report{digest.mark(true)}}).value() +
                   temporary(folder / "case.txt.partial-aside-0123abcd") +
                   temporary(folder / "case.txt.partial-89abcdef"));

  // A second job, whose report path an examiner's file holds since its
  // report was set aside: that report is kept beside it, and the banner's
  // entry of the job says where, in every listing of this run.
  const fs::path held = env_.appdata() / "held";
  // Job 2's report path is already taken by an examiner's file, so the temporary set aside beside
  // it cannot be put back under that name.
  fs::create_directories(held);
  spec.report_path = held / "case.txt";
  vesk::testing::write_file(held / "case.txt", "an examiner's notes\n");
  vesk::testing::write_file(
      env_.jobs_folder() / "20240501-093015-0002.jsonl",
      job::record_line(job::Record{job::Record::Job{"20240501-093015-0002", "2024-05-01 09:30:16", spec}}).value() +
          job::record_line(job::Record{job::Record::Report{digest.mark(true)}}).value() +
          temporary(held / "case.txt.partial-aside-0123abcd"));
  // Finds the job with the given id in a listing and returns its report_note, or nullopt when it
  // has none; an id missing from the listing fails the test.
  const auto note_of = [](const nlohmann::json& jobs, const std::string& id) -> std::optional<std::string> {
    for (const auto& j : jobs) {
      if (j["id"] == id) return j.contains("report_note") ? std::optional(j["report_note"].get<std::string>()) : std::nullopt;
    }
    ADD_FAILURE() << id << " is not listed";
    return std::nullopt;
  };
  // Both paths in the note go through path_display, as the dispatcher's own note does.
  const std::string kept_note = "This job's report set aside from " + path_display(held / "case.txt") +
                                " is kept at " + path_display(held / "case (1).txt") +
                                ": another file was saved at the path while it stood aside.";

  // After the first listing, case.txt holds the live text and neither temporary is left; the
  // examiner's file is untouched, and job 2's report sits at case (1).txt, with a note that only
  // job 2 carries.
  const nlohmann::json first = nlohmann::json::parse(answer("list_copy_jobs").text);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(vesk::testing::read_file(folder / "case.txt"), live);
  EXPECT_FALSE(fs::exists(folder / "case.txt.partial-aside-0123abcd"));
  EXPECT_FALSE(fs::exists(folder / "case.txt.partial-89abcdef"));
  EXPECT_EQ(vesk::testing::read_file(held / "case.txt"), "an examiner's notes\n");
  EXPECT_EQ(vesk::testing::read_file(held / "case (1).txt"), live);
  EXPECT_EQ(note_of(first, "20240501-093015-0001"), std::nullopt);
  EXPECT_EQ(note_of(first, "20240501-093015-0002"), kept_note);

  // Appends a new temporary both to the journal and to the disk after the first listing. The
  // second listing must leave it in place, since the settling runs once per dispatcher, and must
  // still give job 2 the note taken from the first settling.
  const std::string later = temporary(folder / "case.txt.partial-fedcba98");
  vesk::testing::write_file(journal, vesk::testing::read_file(journal) + later);
  const nlohmann::json second = nlohmann::json::parse(answer("list_copy_jobs").text);
  EXPECT_EQ(second.size(), 2u);
  EXPECT_TRUE(fs::exists(folder / "case.txt.partial-fedcba98"));
  EXPECT_EQ(note_of(second, "20240501-093015-0002"), kept_note);
}

// The clipboard names an existing file, a missing one and a file whose name holds a newline. A
// file named new also exists, so a reading that cut the name at the newline would still find a
// real file; the answer must hold the whole name and drop only the missing path.
TEST_F(DispatcherTest, ClipboardAndSettingsWindowGoThroughTheShell) {
  vesk::testing::TempDir dir;
  vesk::testing::write_file(dir / "f", "x");
  vesk::testing::write_file(dir / "new\nline.txt", "x");
  vesk::testing::write_file(dir / "new", "x");
  shell_.set_clipboard(ClipboardFiles{{(dir / "f").string(), (dir / "gone").string(), (dir / "new\nline.txt").string()},
                                      {}});
  EXPECT_EQ(answer("read_clipboard_paths").text,
            nlohmann::json({{"paths", {(dir / "f").string(), (dir / "new\nline.txt").string()}},
                            {"refused", nlohmann::json::array()}})
                .dump());
  // An empty clipboard still answers both lists, each empty.
  shell_.set_clipboard(ClipboardFiles{});
  EXPECT_EQ(answer("read_clipboard_paths").text, R"({"paths":[],"refused":[]})");
  // An entry that cannot be passed on is named and left out; the others
  // are added all the same.
  vesk::testing::write_file(dir / "\xff", "x");
  // The second member of ClipboardFiles holds the shell's own refusals. The answer keeps those
  // first and appends the dispatcher's refusal of the entry whose name cannot be passed on, while
  // the valid path is still listed.
  shell_.set_clipboard(ClipboardFiles{{(dir / "f").string(), (dir / "\xff").string()}, {"the shell's own"}});
  const IpcAnswer refused = answer("read_clipboard_paths");
  ASSERT_EQ(refused.kind, Kind::kValue);
  const nlohmann::json got = nlohmann::json::parse(refused.text);
  EXPECT_EQ(got["paths"], nlohmann::json::array({(dir / "f").string()}));
  ASSERT_EQ(got["refused"].size(), 2u);
  EXPECT_EQ(got["refused"][0], "the shell's own");
  EXPECT_NE(got["refused"][1].get<std::string>().find("cannot be added: its name is not valid UTF-8"), std::string::npos);
  // A failed read is answered as an error carrying the shell's text unchanged.
  shell_.set_clipboard(unexpected(std::string("clipboard busy (0x80070005)")));
  const IpcAnswer failed = answer("read_clipboard_paths");
  EXPECT_EQ(failed.kind, Kind::kError);
  EXPECT_EQ(failed.text, "clipboard busy (0x80070005)");

  // open_settings_window answers null on success and the shell's text on failure; the shell
  // records both calls, each asking for the window named settings.
  EXPECT_EQ(answer("open_settings_window").text, "null");
  shell_.set_open_window_result(unexpected(std::string("no display")));
  EXPECT_EQ(answer("open_settings_window").text, "no display");
  EXPECT_EQ(shell_.opened_windows(), (std::vector<std::string>{"settings", "settings"}));
}

// Sends twenty saves back to back without waiting, so their tasks overlap. Replies come from task
// threads, so mu guards answered; wait_idle makes sure all twenty have replied before the order is
// compared.
TEST_F(DispatcherTest, TwentyInterleavedSavesLandInArrivalOrder) {
  std::mutex mu;
  std::vector<int> answered;
  for (int i = 0; i < 20; ++i) {
    const std::string args = R"({"settings":{"algorithm":"a)" + std::to_string(i) +
                             R"(","hash_mode":"full","conflict_mode":"skip","thread_speed":"full"}})";
    // i is captured by value so that each reply records its own index; mu and answered are
    // captured by reference.
    ASSERT_TRUE(dispatcher_.dispatch("save_settings", args, CallerOrigin::kOwn, [&, i](IpcAnswer a) {
      EXPECT_EQ(a.text, "null");
      std::lock_guard lock(mu);
      answered.push_back(i);
    }));
  }
  dispatcher_.wait_idle();
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  // Replies in index order show the saves ran one at a time in dispatch order, and loading
  // afterwards gives a19, the last one sent.
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(answer("load_settings").text,
            R"({"algorithm":"a19","hash_mode":"full","conflict_mode":"skip","thread_speed":"full"})");
}

// A text cut at its NUL names another file: `a.txt\u0000.evil` is `a.txt` to
// the system. Every text argument with a NUL is refused, naming its key,
// before anything of the command runs.
TEST_F(DispatcherTest, ATextWithANulIsAnArgumentErrorBeforeAnythingRuns) {
  // a.txt holds evidence and dst/a.txt an earlier copy, so a copy with overwrite and moveFiles set
  // would change both files if any of these requests got as far as running.
  vesk::testing::TempDir dir;
  const std::string src = (dir / "a.txt").string();
  const std::string dst = (dir / "dst").string();
  vesk::testing::write_file(dir / "a.txt", "evidence");
  fs::create_directory(dir / "dst");
  vesk::testing::write_file(dir / "dst" / "a.txt", "earlier copy");
  // nlohmann writes the NUL as \u0000, as a page's JSON.stringify does.
  auto quoted = [](const std::string& text) { return nlohmann::json(text).dump(); };
  const std::string nul(1, '\0');
  // Builds a complete set of forensic copy arguments; each case puts a NUL into just one of
  // sources, destination, icloudCsvPaths or reportPath.
  auto copy_args = [&](const std::string& sources, const std::string& destination, const std::string& csv,
                       const std::string& report) {
    return R"({"sources":)" + sources + R"(,"destination":)" + destination +
           R"(,"algorithm":"sha256","hashMode":"full","conflictMode":"overwrite","threadSpeed":"full",)"
           R"("icloudCsvPaths":)" + csv + R"(,"sourceHashes":[null],"reportEnabled":true,"reportPath":)" + report +
           R"(,"moveFiles":true})";
  };
  const std::string good_src = "[" + quoted(src) + "]";
  const std::string good_dst = quoted(dst);
  const std::string nul_src = "[" + quoted(src + nul + ".evil") + "]";
  const std::string nul_dst = quoted(dst + nul + "evil");
  const std::string nul_report = quoted(dst + "/a.txt" + nul + ".report.txt");
  const std::string nul_id = quoted("20990101-000000-0000" + nul);
  struct NulCase {
    const char* command;
    std::string args;
    const char* key;
    const char* element;  // "" for a single text
  };
  // element names the index inside an array argument: the find_icloud_csv case puts the NUL in the
  // second source, so the answer names element 1.
  const std::vector<NulCase> cases = {
      {"run_forensic_copy", copy_args(nul_src, good_dst, "[null]", "null"), "sources", "element 0: "},
      {"run_forensic_copy", copy_args(good_src, nul_dst, "[null]", "null"), "destination", ""},
      {"run_forensic_copy", copy_args(good_src, good_dst, "[" + quoted(nul + "c.csv") + "]", "null"),
       "icloudCsvPaths", "element 0: "},
      {"run_forensic_copy", copy_args(good_src, good_dst, "[null]", nul_report), "reportPath", ""},
      {"run_icloud_production_cmd",
       R"({"gpgUrl":)" + quoted("https://127.0.0.1/b.gpg" + nul + "x") + R"(,"gpgPassword":"pw","destination":)" +
           good_dst + R"(,"threadSpeed":"full"})",
       "gpgUrl", ""},
      {"run_icloud_production_cmd",
       R"({"gpgUrl":"https://127.0.0.1/b.gpg","gpgPassword":"pw","destination":)" + nul_dst +
           R"(,"threadSpeed":"full"})",
       "destination", ""},
      {"run_icloud_production_cmd",
       R"({"gpgUrl":"https://127.0.0.1/b.gpg","gpgPassword":"pw","destination":)" + good_dst +
           R"(,"threadSpeed":"full","reportPath":)" + nul_report + "}",
       "reportPath", ""},
      {"find_icloud_csv", R"({"sources":[)" + quoted(dst) + "," + quoted(nul + dst) + "]}", "sources", "element 1: "},
      {"resume_copy_job", R"({"jobId":)" + nul_id + "}", "jobId", ""},
      {"discard_copy_job", R"({"jobId":)" + nul_id + "}", "jobId", ""},
      {"delete_job_output", R"({"jobId":)" + nul_id + "}", "jobId", ""},
  };
  // The answer must name the key and, for arrays, the element, in the same sentence shape for
  // every command.
  for (const NulCase& c : cases) {
    const IpcAnswer a = answer(c.command, c.args);
    EXPECT_EQ(a.kind, Kind::kError) << c.command << " " << c.args;
    EXPECT_EQ(a.text, std::string("invalid args `") + c.key + "` for command `" + c.command + "`: " + c.element +
                          "the text holds a NUL character")
        << c.args;
  }
  // Waits for any task that might have started before checking the disk: both files keep their
  // text, the shell saw no event, and the jobs folder is absent or empty.
  dispatcher_.wait_idle();
  EXPECT_EQ(vesk::testing::read_file(dir / "a.txt"), "evidence");
  EXPECT_EQ(vesk::testing::read_file(dir / "dst" / "a.txt"), "earlier copy");
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_FALSE(fs::exists(env_.jobs_folder()) && !fs::is_empty(env_.jobs_folder()));
}

// A shell whose clipboard read blocks until the test releases it.
class BlockingClipboardShell final : public Shell {
 public:
  void emit(std::string_view, std::string) override {}
  Result<void, std::string> open_window(std::string_view) override { return {}; }
  // Counts down entered once the read starts, then holds the calling thread until the test counts
  // down release.
  Result<ClipboardFiles, std::string> read_clipboard_files() override {
    entered.count_down();
    release.wait();
    return ClipboardFiles{};
  }
  // Each latch counts from one, so a single count_down opens it.
  std::latch entered{1};
  std::latch release{1};
};

// A clipboard read that never ends on its own occupies a task while the control commands are sent.
TEST(DispatcherControl, ControlCommandsAnswerAtOnceWhileATaskIsBusy) {
  testing::AppEnvScope env;
  BlockingClipboardShell shell;
  Dispatcher d(shell);
  std::promise<IpcAnswer> clipboard;
  ASSERT_TRUE(d.dispatch("read_clipboard_paths", "{}", CallerOrigin::kOwn,
                         [&](IpcAnswer a) { clipboard.set_value(std::move(a)); }));
  // Waits until the task is inside the shell, so the controls below are sent while it is truly
  // busy.
  shell.entered.wait();
  // Installs a control into the slot that the run commands use, and keeps it to read its state
  // afterwards.
  const auto control = d.control_state().install();
  for (const char* command : {"pause_copy", "stop_copy", "resume_copy"}) {
    std::optional<IpcAnswer> got;
    // Arguments given as "" are read as {}. got is filled by the reply, so an inline answer must
    // be there before dispatch returns.
    ASSERT_TRUE(d.dispatch(command, "", CallerOrigin::kOwn, [&](IpcAnswer a) { got = std::move(a); }));
    ASSERT_TRUE(got.has_value()) << command << " did not answer before dispatch returned";
    EXPECT_EQ(got->text, "null");
  }
  // After pause, stop and resume, in that order, the installed control reads Running.
  EXPECT_EQ(control->state(), RunState::Running);
  // Lets the clipboard task finish; without this the dispatcher's destructor, which waits for
  // every task, would block at the end of the test.
  shell.release.count_down();
  EXPECT_EQ(clipboard.get_future().get().text, R"({"paths":[],"refused":[]})");
}

// The keys appear in the reverse of their reading order, together with a key nobody reads, so the
// result shows that arguments are taken by key and not by position. Each entry of sourceHashes may
// be null, an object whose extra keys are ignored, or a pair of algorithm and value.
TEST(RunArgs, ForensicCopyArgumentsAreReadInOrder) {
  const auto args = nlohmann::json::parse(R"({
    "moveFiles": true, "reportPath": null, "reportEnabled": false,
    "sourceHashes": [null, {"algorithm": "md5", "value": "ab", "x": 1}, ["blake3", "cd"]],
    "icloudCsvPaths": [null, "/c.csv"], "threadSpeed": "half", "conflictMode": "keep_both",
    "hashMode": "full", "algorithm": "blake3", "destination": "/d", "sources": ["/a", "https://h/f", "http://h/g"],
    "unused": {}})");
  ArgReader reader("run_forensic_copy", args);
  const ForensicCopyArgs got = read_forensic_copy_args(reader).value();
  ForensicCopyArgs want;
  want.sources = {"/a", "https://h/f", "http://h/g"};
  want.destination = "/d";
  want.algorithm = "blake3";
  want.hash_mode = "full";
  want.conflict_mode = "keep_both";
  want.thread_speed = "half";
  want.icloud_csv_paths = {std::nullopt, "/c.csv"};
  want.source_hashes = {std::nullopt, SourceHashInput{"md5", "ab"}, SourceHashInput{"blake3", "cd"}};
  want.report_enabled = false;
  want.move_files = true;
  EXPECT_EQ(got, want);
}

// base ends right after the sourceHashes key, so each case appends its own value and the closing
// brace. The key is read last, so these errors can only come from it.
TEST(RunArgs, MalformedSourceHashesNameTheElementAndNoValue) {
  const std::string base = R"({"sources":[],"destination":"/d","algorithm":"a","hashMode":"h","conflictMode":"c",
      "threadSpeed":"t","icloudCsvPaths":[],"reportEnabled":true,"moveFiles":false,"sourceHashes":)";
  struct HashCase {
    const char* hashes;
    const char* reason;
  };
  const std::vector<HashCase> cases = {
      {R"([{"algorithm":"md5"}])", "element 0: missing field `value`"},
      {R"([null,{"algorithm":"md5","value":"v","value":"v"}])", "element 1: duplicate field `value`"},
      {R"([{"algorithm":"md5","value":7}])", "element 0: invalid type for field `value`: found a number, expected a string"},
      {R"([["md5"]])", "element 0: invalid length 1, expected struct SourceHashInput with 2 elements"},
      {R"(["secret-digest"])", "element 0: invalid type: found a string, expected struct SourceHashInput"},
      {R"({"a":1})", "invalid type: found an object, expected an array of SourceHashInput or null"},
  };
  for (const HashCase& c : cases) {
    // Parsed with parse_json_value rather than nlohmann::json::parse, as the case with value given
    // twice needs the repeat to still be there to be reported.
    const auto args = parse_json_value(base + c.hashes + "}");
    ASSERT_TRUE(args.has_value()) << c.hashes;
    ArgReader reader("run_forensic_copy", *args);
    auto got = read_forensic_copy_args(reader);
    ASSERT_FALSE(got.has_value()) << c.hashes;
    EXPECT_EQ(got.error(), std::string("invalid args `sourceHashes` for command `run_forensic_copy`: ") + c.reason);
    // The one case whose element is a bare string checks that the text given as a digest never
    // comes back in the error.
    EXPECT_EQ(got.error().find("secret-digest"), std::string::npos);
  }
}

// reportPath is optional: present as a string it is kept, absent it reads as nullopt, and a
// boolean is an error that asks for a string or null.
TEST(RunArgs, ProductionArgumentsAndTheOptionalReportPath) {
  const auto with = nlohmann::json::parse(
      R"({"gpgUrl":"https://h/b.gpg","gpgPassword":"pw","destination":"/d","threadSpeed":"slow","reportPath":"/r.txt"})");
  ArgReader r1("run_icloud_production_cmd", with);
  EXPECT_EQ(read_production_args(r1).value(), (ProductionArgs{"https://h/b.gpg", "pw", "/d", "slow", "/r.txt"}));
  const auto without = nlohmann::json::parse(R"({"gpgUrl":"u","gpgPassword":"pw","destination":"/d","threadSpeed":"s"})");
  ArgReader r2("run_icloud_production_cmd", without);
  EXPECT_EQ(read_production_args(r2).value().report_path, std::nullopt);
  const auto wrong = nlohmann::json::parse(R"({"gpgUrl":"u","gpgPassword":"pw","destination":"/d","threadSpeed":"s",
      "reportPath":false})");
  ArgReader r3("run_icloud_production_cmd", wrong);
  EXPECT_EQ(read_production_args(r3).error(),
            "invalid args `reportPath` for command `run_icloud_production_cmd`: invalid type: found a boolean, "
            "expected a string or null");
}

}  // namespace
}  // namespace vesk::app
