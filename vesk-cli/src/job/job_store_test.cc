/*
 * Tests the job store. It creates journals with ids built from a time stamp and a counter, and a
 * per-journal lock marks a job as running to every other open, list, discard or delete, in this
 * process or another. It also covers refusing bad ids, replaying journal records into a job's
 * state, pruning old or never-written journals, settling report leftovers, and finding the jobs
 * folder from the environment. JobStoreTest gives most tests a fresh jobs folder. Failures come
 * through FaultInjectingFileSystem, and durability is checked by cutting a PowerCutFileSystem and
 * reading back with the real one.
 */
#include "job/job_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/engine_error.h"
#include "base/os_error.h"
#include "base/time_text.h"
#include "job/job_listing.h"
#include "job/job_output.h"
#include "job/job_store_fixture.h"
#include "job/journal_reader.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/power_cut_file_system.h"

namespace vesk::job {
namespace {

using platform::LinkMode;

// Renders an error as its message text, so a failed assertion prints something readable and tests
// can compare whole messages.
std::string text(const EngineError& e) { return engine_error_text(e); }

// Every operation that reads a journal sees the job `id` as running, and
// each failed attempt leaves the holder's lock in place.
void expect_running(platform::FileSystem& fs, const std::filesystem::path& jobs, const std::string& id) {
  // Two rounds are needed because only the second one shows that the first round's refused
  // attempts left the holder's lock in place and did not take or drop it.
  for (int round = 0; round < 2; ++round) {
    auto opened = open_job(fs, jobs, id);
    // The same wording proves the journal was found and refused because of its lock, not because
    // it was missing or damaged.
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), EngineError::copy_file("job " + id + " is already running"));
    // A running job is left out of the listing, not listed with a flag.
    for (const JobListEntry& e : list_jobs(fs, jobs)) EXPECT_NE(e.id, id);
    // discard and delete refuse with their own wording, and both use the copy_file kind like
    // open_job.
    EXPECT_EQ(discard_job(fs, jobs, id).error(), EngineError::copy_file("job " + id + " is running"));
    EXPECT_EQ(delete_job_files(fs, jobs, id).error(), EngineError::copy_file("job " + id + " is still running"));
  }
  // No refused operation removed the journal file.
  EXPECT_TRUE(std::filesystem::exists(jobs / (id + ".jsonl")));
}

// Even in the process that holds the lock, a second open_job sees the job as running, so the lock
// does not let its own process in twice.
TEST_F(JobStoreTest, AnOpenJobIsRunningForEveryOtherReaderInTheProcess) {
  auto job = create_job(fs_, jobs_, test_spec(tmp_ / "dst"));
  ASSERT_TRUE(job.has_value()) << text(job.error());
  const std::string id = job->id;
  expect_running(fs_, jobs_, id);

  // Closing without finishing releases the lock and keeps the journal.
  *job = JobJournal{};
  // Once the JobJournal is emptied, its writer is gone and the lock with it, so the listing shows
  // the job again, exactly once.
  auto listed = list_jobs(fs_, jobs_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  auto reopened = open_job(fs_, jobs_, id);
  ASSERT_TRUE(reopened.has_value()) << text(reopened.error());
  // The spec read back from the journal equals the spec the job was created with.
  EXPECT_EQ(reopened->spec, test_spec(tmp_ / "dst"));
  // The reopened journal takes the lock again, just as create_job did.
  expect_running(fs_, jobs_, id);

  // finish_job consumes the journal and removes its file.
  finish_job(fs_, std::move(*reopened));
  EXPECT_FALSE(exists(jobs_ / (id + ".jsonl")));
}

TEST_F(JobStoreTest, AJobLockedByAnotherProcessIsRunning) {
  const std::string id = "20240501-093015-0a1f";
  const auto path = write_journal(id, {job_record(id)});
  // The child writes one byte once it holds the lock, or exits without one.
  int ready[2];
  // The pipe lets the parent wait until the child really holds the lock, so it never checks before
  // the lock is taken.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The child opens the existing journal for append and takes the lock the same way a writer
    // does. _exit skips the exit handlers and destructors copied from the parent's test process.
    auto file = platform::posix_file_system().open_write(path, platform::CreateMode::ExistingAppend);
    if (!file.has_value() || !(*file)->try_lock().value_or(false)) ::_exit(1);
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    // The child sleeps while holding the lock until the parent kills it.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ssize_t n;
  // The read is retried when a signal interrupts it before any byte arrives.
  do {
    n = ::read(ready[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  // Exactly one byte means the lock is held, and 0 means the child exited first.
  const bool held = n == 1;
  // The child is killed and reaped before the assertion, because a failing ASSERT returns from the
  // test and would otherwise leave the child running.
  if (held) expect_running(fs_, jobs_, id);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(held) << "the child never took the lock";

  // The lock ends with the process that held it.
  auto opened = open_job(fs_, jobs_, id);
  // Once the child process has died, its lock is gone and the job opens normally.
  EXPECT_TRUE(opened.has_value());
}

TEST_F(JobStoreTest, CreatedJobsHaveTimeStampedIdsAndAJobRecord) {
  const auto nested = tmp_ / "a" / "b" / "jobs";
  // The fake clock is moved away from its start, and the id and created_at below must match this
  // clock, not the system clock.
  clock_.advance(std::chrono::milliseconds(1500));
  // The nested folders do not exist yet, so create_job has to make every missing level.
  auto job = create_job(fs_, nested, test_spec("/dst"), clock_);
  ASSERT_TRUE(job.has_value()) << text(job.error());
  // The 20 characters are a 15-character time stamp in kJobIdTimeFormat, a dash, and four
  // lowercase hex digits. The loop checks a dash at index 8 (inside the stamp) and at index 15,
  // digits elsewhere below 15, and hex from 16 on.
  ASSERT_EQ(job->id.size(), 20u);
  EXPECT_EQ(job->id.substr(0, 15),
            local_time_text(std::chrono::system_clock::to_time_t(clock_.wall_now()), kJobIdTimeFormat));
  for (std::size_t i = 0; i < 20; ++i) {
    const char c = job->id[i];
    if (i == 8 || i == 15) {
      EXPECT_EQ(c, '-') << job->id;
    } else if (i < 15) {
      EXPECT_TRUE(c >= '0' && c <= '9') << job->id;
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << job->id;
    }
  }
  EXPECT_EQ(job->path, nested / (job->id + ".jsonl"));
  // A new job has no sessions yet and nothing to call a crash.
  EXPECT_TRUE(job->sessions.empty());
  EXPECT_FALSE(job->previous_session_crashed);

  // The journal on disk holds exactly one record, the Job record.
  auto records = read_journal(fs_, job->path);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  const auto& rec = std::get<Record::Job>((*records)[0].value);
  EXPECT_EQ(rec.id, job->id);
  EXPECT_EQ(rec.spec, test_spec("/dst"));
  // The created_at in the record and the session's start are both taken from the clock passed to
  // create_job.
  EXPECT_EQ(rec.created_at, now_text(clock_));
  EXPECT_EQ(job->session_started_at, now_text(clock_));
}

TEST_F(JobStoreTest, ATakenIdMovesToTheNextCounterWrappingAtFfff) {
  const struct {
    std::uint16_t seed;
    std::vector<std::string> taken;
    std::string expected;
  } cases[] = {
      {0x0a1f, {}, "20240501-093015-0a1f"},
      {0x0a1f, {"0a1f"}, "20240501-093015-0a20"},
      {0x0a1f, {"0a1f", "0a20"}, "20240501-093015-0a21"},
      {0xffff, {"ffff"}, "20240501-093015-0000"},
      {0x0009, {"0009"}, "20240501-093015-000a"},
  };
  // Each case seeds the counter and pre-creates the taken ids. The id moves up one per taken file:
  // a taken seed of 0xffff wraps to 0000, and a taken 0009 gives 000a, so the counter is written
  // in lowercase hex and padded to four digits.
  for (const auto& c : cases) {
    // Every case gets its own folder, so files taken in one case cannot push the counter in
    // another.
    vesk::testing::TempDir dir;
    // An empty file is enough to take an id, so only the name matters.
    for (const auto& t : c.taken) vesk::testing::write_file(dir / ("20240501-093015-" + t + ".jsonl"), "");
    // detail::create_journal takes the time stamp and the counter seed directly, which makes the
    // id predictable.
    auto job = detail::create_journal(fs_, dir.path(), test_spec("/dst"), "20240501-093015", c.seed, clock_);
    ASSERT_TRUE(job.has_value()) << text(job.error());
    EXPECT_EQ(job->id, c.expected);
    EXPECT_EQ(job->id.size(), 20u);
  }
}

// If the new journal cannot be locked, the job is not created and nothing is left in the jobs
// folder.
TEST_F(JobStoreTest, ANewJobThatCannotBeLockedIsNotCreated) {
  vesk::testing::FaultInjectingFileSystem faulty(fs_);
  faulty.fail(vesk::testing::FaultInjectingFileSystem::Op::FileTryLock, ENOLCK);
  auto job = create_job(faulty, jobs_, test_spec("/dst"));
  ASSERT_FALSE(job.has_value());
  const std::string message = text(job.error());
  // The id is random here, so only the prefix (the jobs folder and a slash) and the suffix
  // (.jsonl, the reason and the OS text) are checked.
  EXPECT_TRUE(message.starts_with("Failed to create directory: " + path_display(jobs_) + "/")) << message;
  EXPECT_TRUE(message.ends_with(".jsonl: the job's journal could not be locked: " + OsError{ENOLCK}.text()))
      << message;
  EXPECT_TRUE(std::filesystem::is_empty(jobs_));
}

// A jobs folder that cannot be made, or made durable, is named with what
// failed: the folder above it, or the new folder whose name its parent's
// sync was to keep.
TEST_F(JobStoreTest, AJobsFolderThatCannotBeMadeOrMadeDurableIsNamed) {
  using Op = vesk::testing::FaultInjectingFileSystem::Op;
  // Because a regular file stands where a folder is needed, making the folder fails with ENOTDIR,
  // and the error names the jobs path that was asked for.
  vesk::testing::write_file(tmp_ / "file", "");
  const auto blocked = tmp_ / "file" / "jobs";
  EXPECT_EQ(text(create_job(fs_, blocked, test_spec("/dst")).error()),
            "Failed to create directory: " + path_display(blocked) + ": " + OsError{ENOTDIR}.text());

  vesk::testing::FaultInjectingFileSystem faulty(fs_);
  // Both app and app/jobs are new here. When syncing a parent fails, the error names app, not the
  // jobs folder below it.
  faulty.fail(Op::SyncPath, EIO);
  const auto app = tmp_ / "app";
  EXPECT_EQ(text(create_job(faulty, app / "jobs", test_spec("/dst")).error()),
            "Failed to create directory: " + path_display(app) +
                ": the new folder's name could not be forced to the drive: " + OsError{EIO}.text());
}

// A new journal whose record cannot be written or made durable is no job:
// its file goes again, and the error names it.
TEST_F(JobStoreTest, ANewJournalThatCannotBeMadeDurableIsNotCreatedAndIsNamed) {
  using Op = vesk::testing::FaultInjectingFileSystem::Op;
  // Each row pairs an injected operation with the reason expected between the path and the OS
  // text. A failed open adds no reason of its own.
  struct Row {
    Op op;
    std::string what;
  };
  // With seed 7 in an empty folder, the counter is 0007, so the path is known in advance.
  const auto path = jobs_ / "20240501-093015-0007.jsonl";
  for (const auto& [op, what] : {Row{Op::OpenWrite, ""},
                                 Row{Op::FileTryLock, "the job's journal could not be locked: "},
                                 Row{Op::FileWrite, "the job's journal could not be written: "},
                                 Row{Op::FileSync, "the job's journal could not be forced to the drive: "},
                                 Row{Op::SyncPath, "the job's journal's name could not be forced to the drive: "}}) {
    // A fresh wrapper for each row makes only that row's operation fail.
    vesk::testing::FaultInjectingFileSystem faulty(fs_);
    faulty.fail(op, EIO);
    auto job = detail::create_journal(faulty, jobs_, test_spec("/dst"), "20240501-093015", 7, clock_);
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(text(job.error()),
              "Failed to create directory: " + path_display(path) + ": " + what + OsError{EIO}.text());
    // Whatever step fails, even after the file was written and synced, the half-made journal is
    // removed.
    EXPECT_TRUE(std::filesystem::is_empty(jobs_));
  }
}

TEST_F(JobStoreTest, InvalidIdsAreRefusedByEveryOperation) {
  // The ids cover empty, a dot, backslash and slash separators, a parent step and a space. Each
  // operation refuses all of them with the same read_file error.
  for (const std::string id : {"", "a.b", "..\\x", "a/b", "../x", "a b"}) {
    const EngineError expected = EngineError::read_file("not a valid job id: " + id);
    EXPECT_EQ(journal_path(jobs_, id).error(), expected);
    EXPECT_EQ(open_job(fs_, jobs_, id).error(), expected);
    EXPECT_EQ(discard_job(fs_, jobs_, id).error(), expected);
    EXPECT_EQ(delete_job_files(fs_, jobs_, id).error(), expected);
  }
  // Letters of either case, digits and a dash are accepted, and the path is the id with .jsonl
  // added.
  EXPECT_EQ(journal_path(jobs_, "Ab-09").value(), jobs_ / "Ab-09.jsonl");
}

TEST_F(JobStoreTest, OpenAndDiscardFailuresLeaveTheJournal) {
  // A missing job cannot be opened, but discarding it succeeds, since there is nothing to remove.
  EXPECT_EQ(open_job(fs_, jobs_, "nope").error(), EngineError::read_file("no unfinished job with id nope"));
  EXPECT_TRUE(discard_job(fs_, jobs_, "nope").has_value());

  // A journal whose records do not begin with a Job record is reported as damaged and still kept
  // on disk.
  const auto damaged = write_journal("damaged", {session_start("2024-05-01 10:00:00")});
  EXPECT_EQ(open_job(fs_, jobs_, "damaged").error(),
            EngineError::read_file("the job journal is damaged (no job record)"));
  EXPECT_TRUE(exists(damaged));

  // A symbolic link planted as a journal is never followed.
  const auto elsewhere = write_journal("elsewhere", {job_record("elsewhere")});
  std::filesystem::create_symlink(elsewhere, jobs_ / "link.jsonl");
  // The link points at a valid journal, yet open_job answers as if no job existed.
  EXPECT_EQ(open_job(fs_, jobs_, "link").error(), EngineError::read_file("no unfinished job with id link"));

  vesk::testing::FaultInjectingFileSystem faulty(fs_);
  faulty.fail(vesk::testing::FaultInjectingFileSystem::Op::RemoveFile, EBUSY);
  // A failed remove comes back as a copy_file error that holds only the OS text, and the journal
  // stays.
  EXPECT_EQ(discard_job(faulty, jobs_, "damaged").error(), EngineError::copy_file(OsError{EBUSY}.text()));
  EXPECT_TRUE(exists(damaged));
  // A damaged journal can still be discarded once removal works.
  EXPECT_TRUE(discard_job(fs_, jobs_, "damaged").has_value());
  EXPECT_FALSE(exists(damaged));
}

TEST(JobReplayTest, RecordsApplyInOrder) {
  const std::vector<Record> records = {
      job_record("first", "2024-05-01 09:00:00"),
      session_end("2024-05-01 09:00:01", JobStatus::Failed, "ignored"),  // no session yet
      session_start("2024-05-01 09:00:02"),
      session_end("2024-05-01 09:00:03", JobStatus::Stopped, std::nullopt, 10),
      session_end("2024-05-01 09:00:04", JobStatus::Interrupted, "cable", 20),  // the later end wins
      job_record("second", "2024-05-01 09:00:05", test_spec("/other")),
      session_start("2024-05-01 09:00:06"),  // never ended
      Record{Record::Preexisting{SourceKind::Local, {"/d/x", "/d/y"}}},
      created_dirs({"/d/a", "/d/a/b"}),
      created_dirs({"/d/a"}),
      started("/s/1", "/d/1-first"),
      started("/s/1", "/d/1"),
      file_record(failed_result("/s/2", "/d/2")),
      file_record(file_result("/s/2", "/d/2")),
  };
  // Collect asks replay to gather the destinations the job wrote. Without it, produced stays
  // empty, as tested further on.
  auto replay = replay_records(records, ProducedPaths::Collect);
  ASSERT_TRUE(replay.has_value());
  // A second Job record replaces the id and spec, but the sessions read so far are kept.
  EXPECT_EQ(replay->job.id, "second");
  EXPECT_EQ(replay->job.spec, test_spec("/other"));
  // The end before any session was ignored. For the first session the later of its two ends wins,
  // and the second session has no end, so it is Unfinished.
  const std::vector<SessionSummary> sessions = {
      {"2024-05-01 09:00:02", "2024-05-01 09:00:04", "cable", 20, JobStatus::Interrupted},
      {"2024-05-01 09:00:06", std::nullopt, std::nullopt, 0, JobStatus::Unfinished},
  };
  EXPECT_EQ(replay->sessions, sessions);
  // Created folders are appended in order, and duplicates are kept.
  EXPECT_EQ(replay->created_dirs, (std::vector<std::filesystem::path>{"/d/a", "/d/a/b", "/d/a"}));
  // A later Started record for the same source replaces the earlier destination.
  EXPECT_EQ(replay->started.at("/s/1"), "/d/1");
  // Looking up /s//2 finds the entry for /s/2, so keys match by path and a doubled separator names
  // the same path. The later successful result has replaced the failed one.
  ASSERT_TRUE(replay->done.contains("/s//2"));
  EXPECT_EQ(*replay->done.find("/s//2"), file_result("/s/2", "/d/2"));
  EXPECT_EQ(replay->kinds, std::set<SourceKind>{SourceKind::Local});
  EXPECT_EQ(replay->preexisting.size(), 2u);
  // produced holds every Started destination, including the replaced /d/1-first, as well as the
  // destination of the File record.
  EXPECT_EQ(replay->produced, (PathSet{"/d/1-first", "/d/1", "/d/2"}));

  vesk::testing::FakeClock clock;
  const JobJournal journal = job_from_replay(std::move(*replay), "/j", nullptr, clock);
  // The last session never ended, so job_from_replay marks the previous session as crashed.
  EXPECT_TRUE(journal.previous_session_crashed);
  EXPECT_EQ(journal.sessions.size(), 2u);

  // Without a Job record, replay refuses the records as a damaged journal.
  EXPECT_EQ(replay_records({session_start("x"), started("/a", "/b")}).error(),
            EngineError::read_file("the job journal is damaged (no job record)"));
}

// The maps hash their paths; reports and the journal take them in path
// order, which is not the order of the bytes ('-' sorts before '/').
TEST(JobReplayTest, InPathOrderSortsByComponents) {
  // By bytes, /a-c would sort before /a/b, because '-' (0x2d) comes before '/' (0x2f). Compared by
  // components, "a" comes before "a-c", so everything under /a goes first, and /a//b/c sorts as a,
  // b, c, after /a/b.
  const PathMap<int> map{{"/a-c", 1}, {"/a/b", 2}, {"/a", 3}, {"/a//b/c", 4}, {"/", 5}};
  std::vector<std::string> keys;
  for (const auto* entry : in_path_order(map)) keys.push_back(entry->first);
  EXPECT_EQ(keys, (std::vector<std::string>{"/", "/a", "/a/b", "/a//b/c", "/a-c"}));
  // Relative paths follow the same rule: component "a" of a/b comes before "a-", which comes
  // before "b".
  const PathSet set{"b", "a/b", "a-"};
  std::vector<std::string> members;
  for (const std::string* member : in_path_order(set)) members.push_back(*member);
  EXPECT_EQ(members, (std::vector<std::string>{"a/b", "a-", "b"}));
}

TEST(JobReplayTest, EndedSessionsAreNotACrash) {
  auto replay = replay_records(
      {job_record("j"), session_start("a"), session_end("b", JobStatus::Completed)});
  ASSERT_TRUE(replay.has_value());
  vesk::testing::FakeClock clock;
  // Every session that started also ended, so nothing counts as a crash.
  EXPECT_FALSE(job_from_replay(std::move(*replay), "/j", nullptr, clock).previous_session_crashed);
}

TEST(JobReplayTest, TheProducedRuleDecidesWhichDestinationsTheJobWrote) {
  const auto with = [](std::string src, std::string dest, bool verified, bool skipped,
                       std::optional<std::string> error) {
    // The helper starts from file_result and then overrides the flags, so verified need not follow
    // the digests, as in the case-differs row.
    FileCopyResult r = file_result("/s", "/d", std::move(src), std::move(dest));
    r.verified = verified;
    r.skipped = skipped;
    r.error = std::move(error);
    return r;
  };
  const struct {
    const char* name;
    FileCopyResult result;
    bool produced;
  } cases[] = {
      {"verified", with("aa", "aa", true, false, std::nullopt), true},
      {"verified keep-both skip", with("aa", "aa", true, true, std::nullopt), false},
      {"unverified copy without hashing", with("N/A", "N/A", true, false, std::nullopt), true},
      {"digests differ", with("aa", "bb", false, false, "Hash mismatch!"), true},
      {"digests differ but skipped", with("aa", "bb", false, true, std::nullopt), false},
      {"digest case differs", with("AA", "aa", false, false, std::nullopt), true},
      {"unverified download", with("N/A", "bb", false, false, std::nullopt), true},
      {"download with an error", with("N/A", "bb", false, false, "Download failed"), false},
      {"skipped download", with("N/A", "bb", false, true, std::nullopt), false},
      {"failed before writing", with("aa", "N/A", false, false, "Read failed"), false},
      {"nothing hashed", with("N/A", "N/A", false, false, std::nullopt), false},
      {"plain skip", with("N/A", "N/A", false, true, "exists"), false},
  };
  // According to the table, a skip never counts as produced, and a verified result counts even
  // without digests. Otherwise the destination needs a digest, and an error only rules a result
  // out when the source has none, as in the failed download.
  for (const auto& c : cases) {
    auto replay = replay_records({job_record("j"), file_record(c.result)}, ProducedPaths::Collect);
    ASSERT_TRUE(replay.has_value());
    EXPECT_EQ(replay->produced.contains("/d"), c.produced) << c.name;
    // With the default mode, produced stays empty whatever the result.
    EXPECT_TRUE(replay_records({job_record("j"), file_record(c.result)})->produced.empty()) << c.name;
  }
}

// A new job's record and its journal's name are durable before create_job
// returns, however many folders it made; an empty journal (a cut while a job
// was created) is no job to resume, and it goes.
TEST_F(JobStoreTest, ANewJobIsDurableAndAnEmptyJournalIsNoJob) {
  // The PowerCutFileSystem watches the temporary folder, so a cut keeps only what was forced to
  // the drive there.
  vesk::testing::PowerCutFileSystem power(std::vector<std::filesystem::path>{tmp_.path()});
  const auto nested = tmp_ / "a" / "jobs";
  auto job = create_job(power, nested, test_spec("/dst"), clock_);
  ASSERT_TRUE(job.has_value()) << text(job.error());
  const auto path = job->path;
  // The writer is closed before the cut, and the journal is then read back through the real file
  // system.
  job->writer.reset();
  power.cut();
  auto records = read_journal(fs_, path);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  // The Job record and the names of the new folders and the file all survived the cut.
  EXPECT_EQ(std::get<Record::Job>((*records)[0].value).id, job->id);

  // What a cut can leave of a journal being created: nothing, its size
  // without its data, or its first line cut short.
  const std::string record = *record_line(job_record("20240501-093015-0001"));
  // The four shapes are an empty file, 400 zero bytes, the first 25 bytes of the record with no
  // newline, and that torn start padded with zeros. Each one makes open_job report no job and
  // remove the file.
  for (const std::string& unwritten :
       {std::string(), std::string(400, '\0'), record.substr(0, 25), record.substr(0, 25) + std::string(300, '\0')}) {
    const std::string empty_id = "20240501-093015-0001";
    vesk::testing::write_file(jobs_ / (empty_id + ".jsonl"), unwritten);
    auto opened = open_job(fs_, jobs_, empty_id, clock_);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(text(opened.error()), "Failed to read file: no unfinished job with id " + empty_id);
    EXPECT_FALSE(exists(jobs_ / (empty_id + ".jsonl"))) << unwritten.size() << " bytes";
  }
  // A first line followed by another was written, however damaged: the
  // journal stays.
  const std::string damaged_id = "20240501-093015-0002";
  // A torn first line followed by a whole line means more than the creation was written. The open
  // result does not matter here, only that the file is kept.
  vesk::testing::write_file(jobs_ / (damaged_id + ".jsonl"), record.substr(0, 25) + "\n" + record);
  (void)open_job(fs_, jobs_, damaged_id, clock_);
  EXPECT_TRUE(exists(jobs_ / (damaged_id + ".jsonl")));
}

TEST_F(JobStoreTest, PruningDeletesUnlockedJournalsOlderThan48Hours) {
  using std::chrono::hours;
  using std::chrono::seconds;
  const std::string record = *record_line(job_record("j"));
  const struct {
    std::string name;
    std::chrono::seconds age;
    bool kept;
    // The default contents are a non-empty line, so those files are judged by age alone.
    std::string contents = "x\n";
  } cases[] = {
      // Never written: left by a cut while a job was created, unless it is
      // being created now.
      {"empty.jsonl", seconds(61), false, ""},
      {"empty-now.jsonl", seconds(59), true, ""},
      {"zeros.jsonl", seconds(61), false, std::string(400, '\0')},
      {"torn.jsonl", seconds(61), false, record.substr(0, 20)},
      {"only-its-record.jsonl", seconds(61), true, record},
      {"old.jsonl", hours(48) + seconds(1), false},
      {"just-48-hours.jsonl", hours(48), true},
      {"older.jsonl", hours(24 * 30), false},
      {"recent.jsonl", hours(47), true},
      {"future.jsonl", -hours(1), true},
      {"old.json", hours(72), true},
      {"OLD.JSONL", hours(72), true},
      {"old.jsonl.bak", hours(72), true},
      {".jsonl", hours(72), true},
      {"damaged.jsonl", hours(72), false, "\xff\n"},
  };
  // These cases show the limits. A never-written file survives at 59 seconds and goes at 61. A
  // journal goes at 48 hours and one second but stays at exactly 48 hours. A file dated in the
  // future stays. Only names ending in exactly .jsonl, in lowercase and with a non-empty stem, are
  // touched.
  for (const auto& c : cases) {
    vesk::testing::write_file(jobs_ / c.name, c.contents);
    set_age(jobs_ / c.name, c.age);
  }
  const auto locked_path = write_journal("locked", {job_record("locked")});
  set_age(locked_path, hours(72));
  // Holding the lock makes the oldest journal count as running, so the prune must skip it.
  auto holder = fs_.open_write(locked_path, platform::CreateMode::ExistingAppend);
  ASSERT_TRUE(holder.has_value() && (*holder)->try_lock().value());

  prune_old_journals(fs_, jobs_, clock_);
  for (const auto& c : cases) EXPECT_EQ(exists(jobs_ / c.name), c.kept) << c.name;
  EXPECT_TRUE(exists(locked_path));

  // Once the holder is released, the same journal is old and unlocked and goes.
  holder->reset();
  prune_old_journals(fs_, jobs_, clock_);
  EXPECT_FALSE(exists(locked_path));
  // A jobs folder that does not exist is no error, and the call just returns.
  prune_old_journals(fs_, tmp_ / "missing", clock_);
}

// What cuts left beside the reports of stored jobs is settled when the
// application starts, and before the prune forgets a job: a live report
// set aside goes back to a free path, or, where the job's final report or
// a stranger's file holds the path, beside it at a numbered name, and the
// settling says where; a report's temporary goes; a temporary below the
// destination, a running job's leftovers and a stranger's file stay.
TEST_F(JobStoreTest, WhatACutLeftBesideAReportIsSettledAtStartAndBeforeThePrune) {
  const std::string live = "Status: IN PROGRESS\n";
  const std::string final_report = "Status: COMPLETED\n";
  struct Job {
    std::string id;
    std::filesystem::path folder;
    std::chrono::seconds age;
    bool running = false;
    std::optional<std::string> at_path = {};  // what holds the report path
  };
  // The five jobs cover a free report path, a path held by the job's final report, a job old
  // enough to prune, a running job, and a path held by another file.
  const Job jobs[] = {
      {"20240501-093015-0001", tmp_ / "free", std::chrono::hours(1)},
      {"20240501-093015-0002", tmp_ / "taken", std::chrono::hours(1), false, final_report},
      {"20240501-093015-0003", tmp_ / "old", std::chrono::hours(49)},
      {"20240501-093015-0004", tmp_ / "running", std::chrono::hours(1), true},
      {"20240501-093015-0005", tmp_ / "held", std::chrono::hours(1), false, "an examiner's notes\n"},
  };
  std::vector<std::unique_ptr<platform::WritableFile>> holders;
  for (const Job& job : jobs) {
    std::filesystem::create_directories(job.folder / "dst");
    const auto report = job.folder / "case.txt";
    JobSpec spec = test_spec(job.folder / "dst");
    spec.report_enabled = true;
    spec.report_path = report;
    // The aside file and the temporary are recorded in the journal. The partial under the
    // destination is recorded too but must stay. The second aside name is unrecorded and counts as
    // a stranger's file.
    vesk::testing::write_file(job.folder / "case.txt.partial-aside-0123abcd", live);
    vesk::testing::write_file(job.folder / "case.txt.partial-89abcdef", live);
    vesk::testing::write_file(job.folder / "dst" / "a.partial-76543210", "half a copy");
    vesk::testing::write_file(job.folder / "case.txt.partial-aside-fedcba98", "a stranger's file");
    if (job.at_path) vesk::testing::write_file(report, *job.at_path);
    // The live report's digest is recorded as growing, before the temporaries. The final report's
    // digest comes last, and that is what tells the job's own later report apart from a stranger's
    // file at the path.
    const auto path = write_journal(
        job.id, {job_record(job.id, "2024-05-01 09:30:15", spec), report_record(live, true),
                 Record{Record::Temporary{(job.folder / "case.txt.partial-aside-0123abcd").native()}},
                 Record{Record::Temporary{(job.folder / "case.txt.partial-89abcdef").native()}},
                 Record{Record::Temporary{(job.folder / "dst" / "a.partial-76543210").native()}},
                 report_record(final_report)});
    set_age(path, job.age);
    if (job.running) {
      auto holder = fs_.open_write(path, platform::CreateMode::ExistingAppend);
      ASSERT_TRUE(holder.has_value() && (*holder)->try_lock().value());
      holders.push_back(std::move(*holder));
    }
  }
  // When settled, both recorded temporaries are gone and the live report is back at case.txt, or
  // at case (1).txt when the path was held. Unsettled, they all remain.
  const auto expect_settled = [&](const Job& job, bool settled) {
    SCOPED_TRACE(job.id);
    EXPECT_EQ(exists(job.folder / "case.txt.partial-aside-0123abcd"), !settled);
    EXPECT_EQ(exists(job.folder / "case.txt.partial-89abcdef"), !settled);
    EXPECT_TRUE(exists(job.folder / "dst" / "a.partial-76543210"));
    EXPECT_TRUE(exists(job.folder / "case.txt.partial-aside-fedcba98"));
    if (job.at_path) {
      // Never removed to make room: the report set aside is kept beside.
      EXPECT_EQ(vesk::testing::read_file(job.folder / "case.txt"), *job.at_path);
      // The numbered name puts " (1)" between the stem and the extension.
      EXPECT_EQ(exists(job.folder / "case (1).txt"), settled);
      if (settled) {
        EXPECT_EQ(vesk::testing::read_file(job.folder / "case (1).txt"), live);
      }
    } else {
      EXPECT_EQ(exists(job.folder / "case.txt"), settled);
    }
    if (settled && !job.at_path) {
      EXPECT_EQ(vesk::testing::read_file(job.folder / "case.txt"), live);
    }
  };

  // The prune only settles jobs it is about to forget: only the 49-hour job is older than
  // kJournalMaxAge, and its journal goes too.
  prune_old_journals(fs_, jobs_, clock_);
  for (const Job& job : jobs) expect_settled(job, job.age > kJournalMaxAge);
  EXPECT_FALSE(exists(jobs_ / (jobs[2].id + ".jsonl")));

  std::vector<StoredReportNote> notes = settle_stored_reports(fs_, jobs_);
  // At start, every job that is not running is settled. The pruned job already is, and the running
  // job is skipped while its lock is held.
  for (const Job& job : jobs) expect_settled(job, !job.running);
  // Said of the jobs whose report set aside was kept beside its path, and
  // which of the two files is the job's later report.
  const auto note_of = [](const Job& job, const std::string& then) {
    return StoredReportNote{job.id, "This job's report set aside from " + path_display(job.folder / "case.txt") +
                                        " is kept at " + path_display(job.folder / "case (1).txt") + ": " + then};
  };
  // The notes are sorted by id, so the check does not depend on the order in which settling
  // returns them.
  std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  // Only the two jobs whose path was held get a note, and the wording differs between the job's
  // own final report and another file.
  EXPECT_EQ(notes, (std::vector<StoredReportNote>{
                       note_of(jobs[1], "the report of this job that took its place stays at " +
                                            path_display(jobs[1].folder / "case.txt") + "."),
                       note_of(jobs[4], "another file was saved at the path while it stood aside.")}));
  for (const Job& job : jobs) {
    // Settling does not remove the journals of jobs that are still too young to prune.
    if (job.age <= kJournalMaxAge) {
      EXPECT_TRUE(exists(jobs_ / (job.id + ".jsonl"))) << job.id;
    }
  }
}

TEST_F(JobStoreTest, JobsFolderFollowsTheEnvironment) {
  // The variables are saved and restored because setenv changes the whole process, and later tests
  // must see the original environment.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto appdata = saved("APPDATA");
  const auto xdg = saved("XDG_DATA_HOME");
  const auto home = saved("HOME");

  ::setenv("APPDATA", tmp_.path().c_str(), 1);
  // A non-empty APPDATA comes first, with the application's folder and then jobs below it.
  EXPECT_EQ(jobs_dir().value(), tmp_ / "com.corvane.vesk" / "jobs");
  ::setenv("APPDATA", "", 1);
  ::setenv("XDG_DATA_HOME", "/data", 1);
  // An empty APPDATA is ignored, so an absolute XDG_DATA_HOME is used instead.
  EXPECT_EQ(jobs_dir().value(), std::filesystem::path("/data/com.corvane.vesk/jobs"));
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  // A relative XDG_DATA_HOME is ignored too, so the folder falls back to .local/share under HOME.
  EXPECT_EQ(jobs_dir().value(), std::filesystem::path("/home/u/.local/share/com.corvane.vesk/jobs"));

  const auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  // A variable that was unset before the test is unset again, not left empty.
  restore("APPDATA", appdata);
  restore("XDG_DATA_HOME", xdg);
  restore("HOME", home);
}

}  // namespace
}  // namespace vesk::job
