/*
 * Tests the job session layer: which recorded results count a source as done, where a copy cut
 * short is resumed, and how a run's results merge with earlier ones. It also checks what each
 * recording call appends and syncs, how sessions open and close the live report, and how a resume,
 * a discard or an output deletion clears what a kill left. Most cases write a journal through the
 * fixture, open it with open_job, call the session functions, then read the journal file or the
 * disk back. Table-driven tests reset the folders they use on each row, so no row sees another's
 * files.
 */
#include "job/session.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/engine_error.h"
#include "job/job_output.h"
#include "job/job_store.h"
#include "job/job_store_fixture.h"
#include "job/journal_reader.h"
#include "report/live_report.h"
#include "report/report_text.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/temp_dir.h"

namespace vesk::job {
namespace {

using vesk::testing::FaultInjectingFileSystem;
using vesk::testing::read_file;
using vesk::testing::write_file;
using Op = FaultInjectingFileSystem::Op;

// The earlier results as open_live_report takes them.
std::vector<const FileCopyResult*> pointers_to(const std::vector<FileCopyResult>& results) {
  // The pointers point into `results`, so that vector must outlive every use of them; the live
  // report test keeps `earlier` alive until open_live_report's scope closes.
  std::vector<const FileCopyResult*> out;
  for (const FileCopyResult& r : results) out.push_back(&r);
  return out;
}

// Sets only the four location and digest fields and leaves every other field at FileCopyResult's
// default. The completed_result table treats such a result as an unverified download.
FileCopyResult download_result(const std::string& url, const std::filesystem::path& dest, std::string src_hash,
                               std::string dest_hash) {
  FileCopyResult r;
  r.source_path = url;
  r.dest_path = dest;
  r.src_hash = std::move(src_hash);
  r.dest_hash = std::move(dest_hash);
  return r;
}

// Takes the result by value, so a shared base such as `ok` stays unchanged when several rows
// derive from it.
FileCopyResult with_error(FileCopyResult r, std::string error) {
  r.error = std::move(error);
  return r;
}

// The caller chooses `verified`, and that choice decides the case: a skip counts as done only when
// it is verified.
FileCopyResult skipped(FileCopyResult r, bool verified) {
  r.skipped = true;
  r.verified = verified;
  r.skip_reason = "exists";
  return r;
}

// Builds on JobStoreTest and uses its fs_, jobs_, tmp_, clock_ and write_journal; each helper here
// goes through the real journal file rather than in-memory state.
class SessionTest : public JobStoreTest {
 protected:
  // Writes the journal of `id` and opens it as a resumed job through `fs`.
  JobJournal resume(const std::string& id, const std::vector<Record>& records, platform::FileSystem& fs) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    write_journal(id, records);
    auto job = open_job(fs, jobs_, id, clock_);
    EXPECT_TRUE(job.has_value()) << engine_error_text(job.error());
    return std::move(*job);
  }
  // Same as above, opened through the fixture's own file system rather than a wrapper that injects
  // faults.
  JobJournal resume(const std::string& id, const std::vector<Record>& records) { return resume(id, records, fs_); }

  std::vector<Record> records_of(const JobJournal& job) {
    // Reads the journal back from disk at job.path, so callers see only records that reached the
    // file. On a read failure the EXPECT records it and an empty list comes back, which makes the
    // callers' size checks fail.
    auto records = read_journal(fs_, job.path);
    EXPECT_TRUE(records.has_value());
    return records.has_value() ? *records : std::vector<Record>{};
  }

  static std::string text(const EngineError& e) { return engine_error_text(e); }
};

// A fixed job id. Journals written under it are named after it, which is why the identity test
// removes jobs_ / (kId + ".jsonl") between kinds.
const std::string kId = "20240501-093015-00ab";

// Only the last result recorded for a source decides. That result must carry no error and no
// unverified skip, and either be verified or be a download with a real destination digest.
TEST_F(SessionTest, CompletedResultTakesOnlyTheLastResultThatCountsAsDone) {
  struct Row {
    const char* name;
    std::vector<FileCopyResult> recorded;  // in journal order, one source
    bool done;
  };
  const std::filesystem::path d = "/dst/f";
  const FileCopyResult ok = file_result("/s/f", d);
  const std::vector<Row> rows = {
      {"verified", {ok}, true},
      {"verified with an error", {with_error(ok, "Move failed")}, false},
      {"KeepBoth match: skipped and verified", {skipped(ok, true)}, true},
      {"skip that is not verified", {skipped(file_result("/s/f", d, "N/A", "N/A"), false)}, false},
      {"failed", {failed_result("/s/f", d)}, false},
      {"mismatch", {file_result("/s/f", d, "aa", "bb")}, false},
      {"not verified though both digests are real", {[&] {
         FileCopyResult r = ok;
         r.verified = false;
         return r;
       }()},
       false},
      {"unverified download", {download_result("/s/f", d, "N/A", "cc")}, true},
      {"unverified download without a digest", {download_result("/s/f", d, "N/A", "N/A")}, false},
      {"unverified download with an error", {with_error(download_result("/s/f", d, "N/A", "cc"), "x")}, false},
      {"skipped download", {skipped(download_result("/s/f", d, "N/A", "cc"), false)}, false},
      {"done, then failed again", {ok, failed_result("/s/f", d)}, false},
      {"failed, then done", {failed_result("/s/f", d), ok}, true},
      {"never recorded", {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row resumes a journal of one session start followed by that row's results, in the order
    // they are listed.
    std::vector<Record> records = {job_record(kId), session_start("2024-05-01 09:30:16")};
    for (const FileCopyResult& r : row.recorded) records.push_back(file_record(r));
    JobJournal job = resume(kId, records);
    // The journal holds "/s/f" but the lookup key has a doubled and a trailing slash. A match
    // therefore shows that paths are compared in normalized form, not as raw strings.
    const auto got = completed_result(job, "/s//f/");  // looked up as a path
    ASSERT_EQ(got.has_value(), row.done);
    if (row.done) {
      // The result handed back is the last one recorded; for "failed, then done" that is `ok`, not
      // the failure before it.
      EXPECT_EQ(*got, row.recorded.back());
    }
  }
}

// resume_destination may only send a resumed copy to a name the journal or the disk proves belongs
// to the job. A name left unclaimed returns nothing, so the caller picks the destination afresh.
TEST_F(SessionTest, ResumeDestinationFollowsStartedRecordsThenTheDiskAfterACrash) {
  // What stands at the row's name: the job's copy cut short holds the
  // start of the source's bytes ("xyz"), a stranger's file other bytes.
  enum class Disk { Missing, OwnStart, Stranger, Longer, DanglingLink, LinkToOwnStart, Unreadable };
  struct Row {
    const char* name;
    bool crashed;
    std::vector<Record> extra;  // after the job's one session start
    Disk disk;
    const char* expected;  // "" for none
    // The destination was found a folder its drive cannot confirm as the
    // job's (DestinationFound::Unconfirmed).
    bool unconfirmed = false;
    // The disk state stands at the numbered name, not the planned one.
    bool at_other = false;
  };
  const std::filesystem::path source = tmp_ / "src" / "f";
  const std::filesystem::path planned = tmp_ / "dst" / "f";
  const std::filesystem::path other = tmp_ / "dst" / "f (1)";
  const Record local_pre{Record::Preexisting{SourceKind::Local, {tmp_ / "dst" / "old"}}};
  const Record planned_pre{Record::Preexisting{SourceKind::Local, {planned}}};
  const Record url_pre{Record::Preexisting{SourceKind::Urls, {}}};
  // Names the numbered file "f (1)", so a row that expects "other" shows the answer came from this
  // Started record rather than from the planned name.
  const Record start_other = started(source, other);
  const Record done_rec = file_record(file_result(source, planned));
  const Record failed_rec = file_record(failed_result(source, planned));
  // A file the job wrote that failed its check, journaled without a Started
  // record as earlier versions journaled downloads.
  const Record mismatch_rec = file_record(with_error(file_result(source, other, "aa", "bb"), "Hash mismatch!"));
  const std::vector<Row> rows = {
      {"Started record after clean sessions", false, {local_pre, start_other}, Disk::OwnStart, "other"},
      {"clean sessions never take the disk", false, {local_pre}, Disk::OwnStart, ""},
      {"done source", true, {local_pre, start_other, done_rec}, Disk::OwnStart, ""},
      {"Started record beats a failed result", true, {local_pre, start_other, failed_rec}, Disk::OwnStart, "other"},
      {"a failed check's file without a Started record", false, {local_pre, mismatch_rec}, Disk::OwnStart, "other"},
      {"a failed result that wrote nothing", false, {local_pre, failed_rec}, Disk::OwnStart, ""},
      {"crash: the job's copy cut short at the planned name", true, {local_pre}, Disk::OwnStart, "planned"},
      // A file the journal does not name is someone else's unless it shows
      // it is the job's.
      {"crash: a stranger's file at the planned name", true, {local_pre}, Disk::Stranger, ""},
      {"crash: a file longer than its source", true, {local_pre}, Disk::Longer, ""},
      {"crash: a link to the job's start", true, {local_pre}, Disk::LinkToOwnStart, ""},
      {"crash: planned file was there before", true, {planned_pre}, Disk::OwnStart, ""},
      {"crash: no Preexisting record of the kind", true, {url_pre}, Disk::OwnStart, ""},
      {"crash: no Preexisting record at all", true, {}, Disk::OwnStart, ""},
      {"crash: planned file missing", true, {local_pre}, Disk::Missing, ""},
      {"crash: dangling link", true, {local_pre}, Disk::DanglingLink, ""},
      {"crash: metadata unreadable", true, {local_pre}, Disk::Unreadable, ""},
      {"crash: source has a failed result", true, {local_pre, failed_rec}, Disk::OwnStart, ""},
      // After a failure the job did not write (a verified copy kept as it
      // was beside a source that no longer agrees), a name the journal
      // gives that holds other bytes than the source's start may hold the
      // only copy: it is never written again with what the source holds now.
      {"crash: Started record, then a kept failure, other bytes there", true, {local_pre, start_other, failed_rec},
       Disk::Stranger, "", false, true},
      {"crash: Started record, then a kept failure, a longer file there", true, {local_pre, start_other, failed_rec},
       Disk::Longer, "", false, true},
      {"crash: Started record, then a kept failure, its start there", true, {local_pre, start_other, failed_rec},
       Disk::OwnStart, "other", false, true},
      {"a failed check's own file with other bytes is copied again", false, {local_pre, mismatch_rec}, Disk::Stranger,
       "other", false, true},
      // Another folder's file may stand at a name there: only what the
      // journal names and shows the start of its source is the job's.
      {"crash in an unconfirmed folder: planned file exists", true, {local_pre}, Disk::OwnStart, "", true},
      {"crash in an unconfirmed folder: Started record, nothing there", true, {local_pre, start_other}, Disk::Missing,
       "other", true, true},
      {"crash in an unconfirmed folder: Started record, its start there", true, {local_pre, start_other},
       Disk::OwnStart, "other", true, true},
      {"crash in an unconfirmed folder: Started record, a stranger's file there", true, {local_pre, start_other},
       Disk::Stranger, "", true, true},
      {"a failed check's file in an unconfirmed folder", false, {local_pre, mismatch_rec}, Disk::OwnStart, "other",
       true, true},
      {"a stranger's file at a failed check's name in an unconfirmed folder", false, {local_pre, mismatch_rec},
       Disk::Stranger, "", true, true},
  };
  std::filesystem::create_directories(source.parent_path());
  // The source holds "xyz". OwnStart writes "x", a prefix of it; Longer writes "xyzw", 4 bytes
  // against the source's 3; Stranger writes "q", which differs at the first byte.
  write_file(source, "xyz");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty destination folder, so no disk state carries over from the row
    // before.
    std::filesystem::remove_all(tmp_ / "dst");
    std::filesystem::create_directories(tmp_ / "dst");
    const std::filesystem::path at = row.at_other ? other : planned;
    // Unreadable also writes "x", so the file exists; its failure comes only from the stat fault
    // injected below.
    if (row.disk == Disk::OwnStart || row.disk == Disk::Unreadable) write_file(at, "x");
    if (row.disk == Disk::Stranger) write_file(at, "q");
    if (row.disk == Disk::Longer) write_file(at, "xyzw");
    // The link's target "gone" is never created, so the link dangles.
    if (row.disk == Disk::DanglingLink) std::filesystem::create_symlink(tmp_ / "dst" / "gone", at);
    if (row.disk == Disk::LinkToOwnStart) {
      write_file(tmp_ / "dst" / "elsewhere", "x");
      std::filesystem::create_symlink(tmp_ / "dst" / "elsewhere", at);
    }

    // Crashed rows leave out the session end, so the journal stops in the middle of a session; the
    // ASSERT below checks that open_job reads this as a crash.
    std::vector<Record> records = {job_record(kId), session_start("2024-05-01 09:30:16")};
    if (!row.crashed) records.push_back(session_end("2024-05-01 09:31:00", JobStatus::Stopped));
    records.insert(records.end(), row.extra.begin(), row.extra.end());
    JobJournal job = resume(kId, records);
    ASSERT_EQ(job.previous_session_crashed, row.crashed);
    // Set directly on the opened journal, standing for a drive that cannot confirm the folder as
    // the job's.
    job.destination_unconfirmed = row.unconfirmed;

    FaultInjectingFileSystem fs(fs_);
    // Every stat through `fs` now fails with EACCES, so the planned file's metadata cannot be read
    // even though the file is there.
    if (row.disk == Disk::Unreadable) fs.fail(Op::Stat, EACCES, 0);
    const auto got = resume_destination(job, fs, source, planned, SourceKind::Local);
    const std::string expected = row.expected;
    if (expected.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, that is, when `got`
      // does hold a value, so the dereference happens only then.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, expected == "other" ? other : planned);
    }
  }
}

// The new results come first in the order given, and they replace any earlier result for the same
// source. Earlier results for sources that are neither rerun nor listed as handled follow, sorted
// by path.
TEST_F(SessionTest, MergeAppendsEarlierResultsNotHandledNowInPathOrder) {
  const FileCopyResult old_a = file_result("/s/a/b", "/d/a/b");
  const FileCopyResult old_dash = file_result("/s/a-b", "/d/a-b");
  const FileCopyResult old_c = failed_result("/s/c", "/d/c");
  const FileCopyResult old_skipped = file_result("/s/n", "/d/n");
  const FileCopyResult old_z = file_result("/s/z", "/d/z");
  JobJournal job = resume(kId, {job_record(kId), session_start("2024-05-01 09:30:16"), file_record(old_z),
                                file_record(old_dash), file_record(old_c), file_record(old_skipped),
                                file_record(old_a)});

  // new_c replaces the earlier failure old_c, and the handled list "/s//n/" drops old_skipped
  // despite its spelling. new_x stays ahead of new_c: only the earlier results are sorted.
  const FileCopyResult new_c = file_result("/s/c", "/d/c");
  const FileCopyResult new_x = file_result("/s/x", "/d/x");
  // "/s/a/b" sorts before "/s/a-b" component by component, though not as
  // plain text.
  EXPECT_EQ(merge_previous_results(job, {new_x, new_c}, {"/s//n/"}),
            (std::vector<FileCopyResult>{new_x, new_c, old_a, old_dash, old_z}));
  // With nothing new and nothing handled, every earlier result comes back, including the failed
  // old_c, in component path order.
  EXPECT_EQ(merge_previous_results(job, {}, {}),
            (std::vector<FileCopyResult>{old_a, old_dash, old_c, old_skipped, old_z}));
}

TEST_F(SessionTest, PreexistingNeededAnswersFromTheJournalAsOpened) {
  // A freshly created job has no Preexisting record yet, so both kinds still need one.
  auto created = create_job(fs_, jobs_, test_spec(tmp_ / "dst"));
  ASSERT_TRUE(created.has_value()) << text(created.error());
  EXPECT_TRUE(preexisting_needed(*created, SourceKind::Local));
  EXPECT_TRUE(preexisting_needed(*created, SourceKind::Urls));
  finish_job(fs_, std::move(*created));

  // The resumed journal already holds a Urls Preexisting record, so only Local is still needed.
  JobJournal job = resume(kId, {job_record(kId), session_start("2024-05-01 09:30:16"),
                                Record{Record::Preexisting{SourceKind::Urls, {"/d/u"}}}});
  begin_session(job);
  EXPECT_FALSE(preexisting_needed(job, SourceKind::Urls));
  EXPECT_TRUE(preexisting_needed(job, SourceKind::Local));
  // Recording Local during this run leaves the answer at true: preexisting_needed reads the
  // journal as it was opened, not what this run has appended since.
  EXPECT_TRUE(record_preexisting(job, SourceKind::Local, {"/d/l"}).has_value());
  EXPECT_TRUE(preexisting_needed(job, SourceKind::Local));
  EXPECT_EQ(records_of(job).back(), (Record{Record::Preexisting{SourceKind::Local, {"/d/l"}}}));
}

TEST_F(SessionTest, EachRecordingWritesItsRecordAndSyncsAsItShould) {
  // The wrapper passes calls through to fs_ and counts each operation, so each row's syncs are
  // measured as a difference of counts.
  FaultInjectingFileSystem fs(fs_);
  JobJournal job = resume(kId, {job_record(kId)}, fs);
  const FileCopyResult result = file_result("/s/f", "/d/f");
  struct Row {
    const char* name;
    std::function<void()> call;
    std::optional<Record> written;  // none: nothing appended
    int syncs;
  };
  // begin_session appends a session start stamped with job.session_started_at and does not sync
  // the journal.
  int syncs = fs.calls(Op::FileSync);
  begin_session(job);
  EXPECT_EQ(records_of(job).back(), session_start(job.session_started_at));
  EXPECT_EQ(fs.calls(Op::FileSync), syncs);

  // The rows run in order against one job, so the journal grows row by row. Only a Started record
  // asked to sync and a Preexisting record sync, once each; an empty folder list appends nothing.
  const std::vector<Row> rows = {
      {"Started", [&] { record_started(job, "/s/f", "/d/f", SyncJournal::No); }, started("/s/f", "/d/f"), 0},
      {"Started, synced", [&] { record_started(job, "/s/g", "/d/g (1)", SyncJournal::Yes); },
       started("/s/g", "/d/g (1)"), 1},
      {"Preexisting", [&] { EXPECT_TRUE(record_preexisting(job, SourceKind::Urls, {}).has_value()); },
       Record{Record::Preexisting{SourceKind::Urls, {}}}, 1},
      {"no folders", [&] { record_created_dirs(job, {}); }, std::nullopt, 0},
      {"CreatedDirs", [&] { record_created_dirs(job, {"/d/a", "/d/a/b"}); }, created_dirs({"/d/a", "/d/a/b"}), 0},
      {"File", [&] { record_file_result(job, result); }, file_record(result), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both baselines are taken just before each call, so the checks cover only what that row's
    // call did.
    const std::size_t lines = records_of(job).size();
    syncs = fs.calls(Op::FileSync);
    row.call();
    const std::vector<Record> records = records_of(job);
    if (row.written) {
      ASSERT_EQ(records.size(), lines + 1);
      EXPECT_EQ(records.back(), *row.written);
    } else {
      EXPECT_EQ(records.size(), lines);
    }
    EXPECT_EQ(fs.calls(Op::FileSync) - syncs, row.syncs);
  }
  // end_session syncs exactly once, so a closed session reaches the disk even when the rows before
  // it wrote unsynced records.
  syncs = fs.calls(Op::FileSync);
  end_session(job, JobStatus::Completed, std::nullopt);
  EXPECT_EQ(fs.calls(Op::FileSync) - syncs, 1);
}

TEST_F(SessionTest, EndSessionReturnsTheSessionsAndTheClosedOne) {
  // A closed earlier session with an error and 44000 ms elapsed; it must come back unchanged, as
  // the first of the returned sessions.
  const SessionSummary earlier{"2024-05-01 09:30:16", "2024-05-01 09:31:00", "Disk gone", 44000,
                               JobStatus::Interrupted};
  JobJournal job = resume(kId, {job_record(kId), session_start(earlier.started_at),
                                session_end(*earlier.ended_at, earlier.status, earlier.error, earlier.elapsed_ms)});
  // The time is taken 3 seconds before begin_session. The NE check below shows that the session
  // start is stamped when begin_session is called, not when the job was opened.
  const std::string started_at = now_text(clock_);
  clock_.advance(std::chrono::seconds(3));
  begin_session(job);
  const std::string begun_at = now_text(clock_);
  // Sub-millisecond parts round down.
  clock_.advance(std::chrono::microseconds(61'234'999));
  // The clock moved 61'234'999 µs, which is 61234.999 ms; rounding down gives the 61'234 checked
  // below.
  const auto sessions = end_session(job, JobStatus::Stopped, std::nullopt);

  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0], earlier);
  // job.sessions still holds only the earlier session: end_session returns the closed one appended
  // to a new list and does not add it to the job.
  EXPECT_EQ(job.sessions, std::vector<SessionSummary>{earlier});
  const SessionSummary& now = sessions[1];
  EXPECT_EQ(now.started_at, job.session_started_at);
  EXPECT_EQ(now.started_at, begun_at);
  EXPECT_NE(now.started_at, started_at);
  EXPECT_EQ(now.ended_at, now_text(clock_));
  EXPECT_NE(now.ended_at, begun_at);
  EXPECT_EQ(now.error, std::nullopt);
  EXPECT_EQ(now.status, JobStatus::Stopped);
  EXPECT_EQ(now.elapsed_ms, 61'234u);
  EXPECT_EQ(records_of(job).back(), session_end(*now.ended_at, JobStatus::Stopped, std::nullopt, now.elapsed_ms));

  // Read back, the journal tells the same sessions.
  job = JobJournal{};
  // The journal was dropped above so the file is closed; reopening replays its session records
  // into the same summaries.
  auto reopened = open_job(fs_, jobs_, kId);
  ASSERT_TRUE(reopened.has_value()) << text(reopened.error());
  EXPECT_EQ(reopened->sessions, sessions);
}

// The live report a session writes, and the report that open_live_report
// writes from the arguments the session should give it.
TEST_F(SessionTest, BeginSessionOpensTheLiveReportWithEarlierResultsInPathOrder) {
  const FileCopyResult old_b = file_result("/s/b", "/d/b");
  const FileCopyResult old_a = failed_result("/s/a/x", "/d/a/x");
  const FileCopyResult old_dash = file_result("/s/a-x", "/d/a-x");
  // How a session with no end record is summarized: no end time, no error, 0 ms elapsed, status
  // Unfinished.
  const SessionSummary crashed{"2024-05-01 09:30:16", std::nullopt, std::nullopt, 0, JobStatus::Unfinished};
  JobSpec spec = test_spec(tmp_ / "dst");
  // A copy: a move's verified result that has not moved yet is one the
  // session finishes and lists then.
  spec.move_files = false;
  spec.report_enabled = true;
  spec.report_path = tmp_ / "report.txt";
  const FileCopyResult now_c = file_result("/s/c", "/d/c");

  struct Row {
    const char* name;
    bool resumed;
  };
  for (const Row row : {Row{"new job", false}, Row{"resumed after a crash", true}}) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty jobs folder and no report files, so the comparison sees only
    // this row's output.
    std::filesystem::remove_all(jobs_);
    std::filesystem::create_directories(jobs_);
    std::filesystem::remove(*spec.report_path);
    std::filesystem::remove(tmp_ / "expected.txt");
    JobJournal job;
    if (row.resumed) {
      // The earlier results are journaled out of path order (b, a-x, a/x), so the report's order
      // can only come from sorting.
      job = resume(kId, {job_record(kId, "2024-05-01 09:30:15", spec), session_start(crashed.started_at),
                         file_record(old_b), file_record(old_dash), file_record(old_a)});
    } else {
      auto created = create_job(fs_, jobs_, spec);
      ASSERT_TRUE(created.has_value()) << text(created.error());
      job = std::move(*created);
    }
    begin_session(job);
    record_file_result(job, now_c);
    end_session(job, JobStatus::Completed, std::nullopt);

    std::vector<SessionSummary> sessions;
    std::vector<FileCopyResult> earlier;
    if (row.resumed) {
      sessions.push_back(crashed);
      // Component path order: "/s/a/x" before "/s/a-x" before "/s/b".
      earlier = {old_a, old_dash, old_b};
    }
    // The current session goes to open_live_report as Running with no end, as begin_session has it
    // when the report is opened.
    sessions.push_back(SessionSummary{job.session_started_at, std::nullopt, std::nullopt, 0, JobStatus::Running});
    std::vector<std::string> sources;
    for (const JobSource& s : spec.sources) sources.push_back(s.location);
    const auto expected_path = tmp_ / "expected.txt";
    {
      // Scoped so that stop_live_report has finished writing the expected file before it is read.
      auto expected = report::open_live_report(fs_, system_clock(), expected_path, sources, spec.destination,
                                               spec.algorithm, spec.hash_mode, sessions, pointers_to(earlier));
      ASSERT_TRUE(expected.has_value()) << expected.error().text();
      report::live_report_add_file(*expected, now_c);
      report::stop_live_report(*expected);
    }
    // A byte-for-byte match shows begin_session gave open_live_report these sources, sessions and
    // sorted earlier results, and that later entries went in through the same add and stop calls.
    EXPECT_EQ(read_file(*spec.report_path), read_file(expected_path));
  }
}

// The live report of a session that never ended is the job's own: the
// resume replaces it, and only it.
// A live report is the job's own exactly as far as its journal recorded it.
// After a crash, the resume replaces it and the deletion of the job's output
// deletes it; once someone appended a note to it (or replaced it), both keep
// it as it is: the resume writes its report beside it and says so.
TEST_F(SessionTest, AfterACrashOnlyTheUntouchedLiveReportIsReplacedOrDeleted) {
  // Each case either resumes the job or deletes its output. `appended` is "" when the crashed
  // report is left untouched, a note when text is added, and nullptr when a note alone replaces
  // the file.
  enum class Way { Resume, DeleteOutput };
  struct Case {
    const char* name;
    const char* appended;  // nullptr: the file is replaced by a note alone
    Way way;
    bool placed = true;  // else the job was killed before its session placed a report
  };
  const Case cases[] = {
      {"untouched, resumed", "", Way::Resume},
      {"note appended, resumed", "\nExaminer's note: seal intact.\n", Way::Resume},
      {"replaced, resumed", nullptr, Way::Resume},
      {"untouched, output deleted", "", Way::DeleteOutput},
      {"note appended, output deleted", "\nExaminer's note: seal intact.\n", Way::DeleteOutput},
      {"never placed, someone's file there, resumed", nullptr, Way::Resume, false},
      {"never placed, someone's file there, output deleted", nullptr, Way::DeleteOutput, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::testing::TempDir dir(tmp_.path());
    JobSpec spec = test_spec(dir / "dst");
    spec.move_files = false;
    spec.report_enabled = true;
    spec.report_path = dir / "report.txt";
    auto created = create_job(fs_, jobs_, spec, clock_);
    ASSERT_TRUE(created.has_value()) << text(created.error());
    const std::string id = created->id;
    if (c.placed) {
      begin_session(*created);
      // Enough entries that the report's buffer goes to the file more than once.
      for (int i = 0; i < 60; ++i) {
        // Sixty long names push the report's buffer to the file more than once, so a kill leaves a
        // report with content on disk.
        const std::string name = "/s/file-with-a-long-enough-name-" + std::to_string(i);
        record_file_result(*created, file_result(name, "/d/" + std::to_string(i)));
      }
    }
    // The process ends here: no session end, the journal simply closes.
    *created = JobJournal{};
    // The report as the kill left it. The check below shows the last entry reached the file
    // without any session end.
    const std::string crashed = c.placed ? read_file(*spec.report_path) : std::string();
    if (c.placed) {
      ASSERT_NE(crashed.find("file-with-a-long-enough-name-59"), std::string::npos);
    }
    // An edit is either a replacement or a non-empty append; an empty append leaves the file
    // exactly as the job wrote it.
    const bool edited = c.appended == nullptr || *c.appended != '\0';
    // A replacement holds only the note, while an append keeps the crashed report in front of the
    // note.
    const std::string left = c.appended == nullptr ? "an investigator's notes\n" : crashed + c.appended;
    if (edited) write_file(*spec.report_path, left);

    if (c.way == Way::DeleteOutput) {
      auto deleted = delete_job_files(fs_, jobs_, id);
      ASSERT_TRUE(deleted.has_value()) << text(deleted.error());
      // The report is deleted only when untouched; an edited file stays, and report_kept says why,
      // with one text for a report that was never placed.
      EXPECT_EQ(deleted->report_deleted, !edited);
      const char* kept_text = c.placed ? kReportEditedText : kReportNotPlacedText;
      EXPECT_EQ(deleted->report_kept, edited ? std::optional<std::string>(kept_text) : std::nullopt);
      if (edited) {
        EXPECT_EQ(read_file(*spec.report_path), left);
      } else {
        EXPECT_FALSE(exists(*spec.report_path));
      }
      continue;
    }
    auto resumed = open_job(fs_, jobs_, id, clock_);
    ASSERT_TRUE(resumed.has_value()) << text(resumed.error());
    // Where an edited report is kept aside: the new live report goes beside it under the next
    // numbered name.
    const std::filesystem::path beside = dir / "report (1).txt";
    // The resumed spec points at the numbered name only when the old report was edited.
    EXPECT_EQ(resumed->spec.report_path, edited ? beside : *spec.report_path);
    EXPECT_EQ(resumed->report_note, edited ? std::optional<std::string>(
                                                 report_kept_note(*spec.report_path, beside, c.placed))
                                           : std::nullopt);
    // What the kill left under the names the job recorded (its report's
    // temporaries, named after the report path of their time) is the
    // job's own: it goes, and no note calls it foreign.
    if (c.placed) {
      // A placed report left at least one recorded temporary, so the loop below has files to test.
      ASSERT_FALSE(resumed->temporaries.empty());
    }
    // Writes into each recorded temporary path, standing for a file the kill left behind there.
    for (const std::string& t : resumed->temporaries) write_file(t, "left by the kill");
    begin_session(*resumed);
    EXPECT_EQ(resumed->records_note, std::nullopt);
    // begin_session removed them all, and the records_note check above shows none was reported as
    // foreign.
    for (const std::string& t : resumed->temporaries) EXPECT_FALSE(exists(t)) << t;
    end_session(*resumed, JobStatus::Stopped, std::nullopt);
    const std::string live = read_file(edited ? beside : *spec.report_path);
    // The resumed session rewrote its report, so the content differs from what the crash left.
    EXPECT_NE(live, crashed);
    // The crashed session, when there was one, is in it as unfinished.
    EXPECT_EQ(live.find(std::string(report::status_word(JobStatus::Unfinished))) != std::string::npos, c.placed);
    // The edited file is left exactly as the user left it.
    if (edited) {
      EXPECT_EQ(read_file(*spec.report_path), left);
    }
    *resumed = JobJournal{};
    // The job's record now names the report beside: a later resume finds it
    // its own.
    auto again = open_job(fs_, jobs_, id, clock_);
    // Opening a third time must find the numbered report as the job's own, so no note is raised
    // again.
    ASSERT_TRUE(again.has_value()) << text(again.error());
    EXPECT_EQ(again->spec.report_path, edited ? beside : *spec.report_path);
    EXPECT_EQ(again->report_note, std::nullopt);
    begin_session(*again);
    EXPECT_EQ(again->records_note, std::nullopt);
    end_session(*again, JobStatus::Stopped, std::nullopt);
  }
}

// A session records its report's temporary before creating it, so a kill
// leaves the file with its record. The resume, a discard and the deletion
// of the job's output each remove it, and no file of the same form that
// no record names.
TEST_F(SessionTest, AReportTemporaryAKillLeftGoesOnlyWhenItWasRecorded) {
  enum class Way { Resume, Discard, DeleteOutput };
  for (const Way way : {Way::Resume, Way::Discard, Way::DeleteOutput}) {
    // The enum value is the only trace label, so a failure names the way by number.
    SCOPED_TRACE(static_cast<int>(way));
    const std::filesystem::path dir = tmp_ / ("way-" + std::to_string(static_cast<int>(way)));
    std::filesystem::create_directories(dir);
    JobSpec spec = test_spec(dir / "dst");
    spec.report_enabled = true;
    spec.report_path = dir / "report.txt";
    auto created = create_job(fs_, jobs_, spec, clock_);
    ASSERT_TRUE(created.has_value()) << text(created.error());
    const std::string id = created->id;
    begin_session(*created);
    std::vector<std::filesystem::path> recorded;
    for (const Record& r : records_of(*created)) {
      // Collects every Temporary record in the journal, in order.
      if (const auto* t = std::get_if<Record::Temporary>(&r.value)) recorded.emplace_back(t->path);
    }
    // Exactly one temporary was recorded, in the report's folder. The report already took that
    // path, so nothing exists there at this point.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].parent_path(), dir);
    EXPECT_FALSE(exists(recorded[0])) << "the live report took its path";
    EXPECT_FALSE(wrote_output(*created)) << "a report's temporary keeps no failed first run's journal";
    // The process ends while the next report's temporary is being written.
    *created = JobJournal{};
    // A file written at the recorded path after the journal closed, standing for a report
    // temporary cut short by the kill.
    write_file(recorded[0], "a report cut short");
    // Files named like report temporaries but named by no record; each way must leave them with
    // their content intact.
    const std::vector<std::filesystem::path> users = {dir / "report.txt.partial", dir / "report.txt.partial-0123abcd"};
    for (const auto& p : users) write_file(p, "the user's own");

    if (way == Way::Resume) {
      auto resumed = open_job(fs_, jobs_, id, clock_);
      ASSERT_TRUE(resumed.has_value()) << text(resumed.error());
      begin_session(*resumed);
      end_session(*resumed, JobStatus::Stopped, std::nullopt);
      // The resumed report still says "IN PROGRESS" after a Stopped end.
      EXPECT_NE(read_file(*spec.report_path).find("IN PROGRESS"), std::string::npos);
    } else if (way == Way::Discard) {
      ASSERT_TRUE(discard_job(fs_, jobs_, id).has_value());
    } else {
      auto removed = delete_job_files(fs_, jobs_, id);
      ASSERT_TRUE(removed.has_value()) << text(removed.error());
      EXPECT_TRUE(removed->failed.empty());
      EXPECT_TRUE(removed->report_deleted);
    }
    // Each of the three ways removed the recorded temporary.
    EXPECT_FALSE(exists(recorded[0]));
    for (const auto& p : users) EXPECT_EQ(read_file(p), "the user's own") << p;
  }
}

// The destination's identity goes into the journal when a run accepts it:
// with the job's first Preexisting record, or at once when the folder the
// journal recorded was gone and the run made it anew; a journal of an
// earlier version gets none, and a held destination is not read again.
TEST_F(SessionTest, AcceptingTheDestinationRecordsItsIdentityOnce) {
  const std::filesystem::path dst = tmp_ / "dst";
  // The destination identity carried by each Preexisting record, in journal order; std::nullopt
  // where a record carries none.
  const auto identities = [&](const JobJournal& job) {
    std::vector<std::optional<FolderIdentity>> out;
    for (const Record& r : records_of(job)) {
      if (const auto* p = std::get_if<Record::Preexisting>(&r.value)) out.push_back(p->destination);
    }
    return out;
  };
  enum class Journal { New, EarlierVersion, Held, MadeAnew };
  // New is a created job. EarlierVersion has a Preexisting record without an identity. Held has
  // one with the folder's identity. MadeAnew has the identity of a folder removed before the open.
  for (const Journal kind : {Journal::New, Journal::EarlierVersion, Journal::Held, Journal::MadeAnew}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::filesystem::remove_all(dst);
    std::filesystem::create_directories(dst);
    // The identity of the folder as first created. Only MadeAnew replaces the folder, so for every
    // other kind the identity taken later matches it.
    const FolderIdentity first = identity_of(dst);
    std::vector<Record> records = {job_record(kId, "2024-05-01 09:00:00", test_spec(dst)),
                                   session_start("2024-05-01 09:00:01")};
    if (kind == Journal::EarlierVersion) records.push_back(Record{Record::Preexisting{SourceKind::Local, {}}});
    if (kind == Journal::Held || kind == Journal::MadeAnew) {
      records.push_back(Record{Record::Preexisting{SourceKind::Local, {}, first}});
    }
    JobJournal job;
    if (kind == Journal::New) {
      auto created = create_job(fs_, jobs_, test_spec(dst), clock_);
      ASSERT_TRUE(created.has_value());
      job = std::move(*created);
    } else {
      write_journal(kId, records);
      // The folder is gone at open, so open_job cannot hold it; the check below expects a held
      // folder only for Held.
      if (kind == Journal::MadeAnew) std::filesystem::remove(dst);
      auto opened = open_job(fs_, jobs_, kId, clock_);
      ASSERT_TRUE(opened.has_value()) << text(opened.error());
      job = std::move(*opened);
      EXPECT_EQ(job.destination_folder != nullptr, kind == Journal::Held);
      // Recreated after the open, giving a new identity that accept_destination must record
      // straight away.
      if (kind == Journal::MadeAnew) std::filesystem::create_directories(dst);
    }
    const FolderIdentity now = identity_of(dst);
    ASSERT_TRUE(accept_destination(job, fs_).has_value());
    // Only a job without a Local Preexisting record (New) appends one here, and that record
    // carries the identity accepted above.
    if (preexisting_needed(job, SourceKind::Local)) {
      ASSERT_TRUE(record_preexisting(job, SourceKind::Local, {}).has_value());
    }
    using Ids = std::vector<std::optional<FolderIdentity>>;
    switch (kind) {
      case Journal::New: EXPECT_EQ(identities(job), (Ids{now})); break;
      case Journal::EarlierVersion: EXPECT_EQ(identities(job), (Ids{std::nullopt})); break;
      case Journal::Held: EXPECT_EQ(identities(job), (Ids{first})); break;
      case Journal::MadeAnew: EXPECT_EQ(identities(job), (Ids{first, now})); break;
    }
    // Closes the journal, then removes the kId file so the next kind does not open the previous
    // kind's records.
    job = JobJournal{};
    std::filesystem::remove(jobs_ / (kId + ".jsonl"));
  }
}

// A resume holds the destination it checked: the folder moved away and a
// link put at its path between the check and the removal of the job's
// temporaries changes nothing of where they are removed.
TEST_F(SessionTest, BeginSessionRemovesTemporariesFromTheFolderItChecked) {
  const std::filesystem::path dst = tmp_ / "dst";
  const std::filesystem::path victim = tmp_ / "victim";
  std::filesystem::create_directories(dst);
  std::filesystem::create_directories(victim);
  // The temporary's name ends with the job id, and the same name sits in both folders so a removal
  // at the wrong folder would show.
  const std::string name = "big.bin.partial-" + kId;
  write_file(dst / name, "cut short");
  write_file(victim / name, "evidence");
  JobSpec spec = test_spec(dst);
  spec.report_enabled = false;
  // The journal records the destination as checked and a temporary in it.
  JobJournal job = resume(kId, {job_record(kId, "2024-05-01 09:00:00", spec), session_start("2024-05-01 09:00:01"),
                                preexisting_at(dst),
                                Record{Record::Temporary{dst / name}}});
  // After the open and before begin_session, the checked folder moves away and a link to another
  // folder takes its path.
  std::filesystem::rename(dst, tmp_ / "dst.moved");
  std::filesystem::create_directory_symlink(victim, dst);
  begin_session(job);
  end_session(job, JobStatus::Stopped, std::nullopt);
  // The other folder's file survives while the moved folder's temporary is gone, so the removal
  // went through the folder held at open, not through its path.
  EXPECT_EQ(read_file(victim / name), "evidence");
  EXPECT_FALSE(exists(tmp_ / "dst.moved" / name));
}

TEST_F(SessionTest, NoLiveReportWithoutAPathOrWithReportsOff) {
  // With reports off a path is set; with reports on none is set, so each case lacks one of the
  // two.
  for (bool enabled : {false, true}) {
    JobSpec spec = test_spec(tmp_ / "dst");
    spec.report_enabled = enabled;
    if (!enabled) spec.report_path = tmp_ / "report.txt";
    auto job = create_job(fs_, jobs_, spec);
    ASSERT_TRUE(job.has_value()) << text(job.error());
    begin_session(*job);
    record_file_result(*job, file_result("/s/f", "/d/f"));
    end_session(*job, JobStatus::Completed, std::nullopt);
    // report_options passes the spec's path and flag through unchanged.
    EXPECT_EQ(report_options(spec), (ReportSettings{spec.report_path, enabled}));
    finish_job(fs_, std::move(*job));
  }
  // Neither case created the report file.
  EXPECT_FALSE(exists(tmp_ / "report.txt"));
}

TEST_F(SessionTest, WorkersRecordAtOnceIntoTheJournalAndTheLiveReport) {
  JobSpec spec = test_spec(tmp_ / "dst");
  spec.report_enabled = true;
  spec.report_path = tmp_ / "report.txt";
  auto job = create_job(fs_, jobs_, spec);
  ASSERT_TRUE(job.has_value()) << text(job.error());
  begin_session(*job);
  constexpr int kThreads = 4;
  constexpr int kFiles = 40;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // Four threads record into one job at once. Each file gets a Started record and a result, with
    // a lookup in between reading while other threads write.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = "/s/t" + std::to_string(t) + "-" + std::to_string(i);
        // Every eighth Started record is synced (i = 0, 8, 16, ...), so syncs run alongside
        // unsynced appends.
        record_started(*job, name, name + ".out", i % 8 == 0 ? SyncJournal::Yes : SyncJournal::No);
        (void)completed_result(*job, name);
        record_file_result(*job, file_result(name, name + ".out"));
      }
    });
  }
  for (std::thread& w : workers) w.join();
  end_session(*job, JobStatus::Completed, std::nullopt);

  // All 4 × 40 = 160 Started records and results are found on replay, so no concurrent append was
  // lost or garbled.
  auto replay = replay_records(records_of(*job));
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(replay->done.size(), std::size_t{kThreads * kFiles});
  EXPECT_EQ(replay->started.size(), std::size_t{kThreads * kFiles});
  const std::string report = read_file(*spec.report_path);
  // The last entry of each thread reached the live report.
  for (int t = 0; t < kThreads; ++t) {
    const std::string last = "/s/t" + std::to_string(t) + "-" + std::to_string(kFiles - 1) + ".out";
    EXPECT_NE(report.find(last), std::string::npos) << last;
  }
}

TEST(ToCopySources, OnlyLowerCaseHttpPrefixesAreUrls) {
  const ExpectedHash hash{HashAlgorithm::Md5, "ABCDEF"};
  const std::vector<JobSource> sources = {
      {"https://h/f", hash, std::nullopt}, {"http://h/g", std::nullopt, "/csv/a.csv"},
      {"HTTP://h/f", hash, std::nullopt},  {"Https://h/f", std::nullopt, std::nullopt},
      {"http:/", std::nullopt, std::nullopt}, {"/data/a b", hash, "/csv/b.csv"},
  };
  const std::vector<CopierSource> expected = {
      {CopierSource::Url{"https://h/f", hash}},     {CopierSource::Url{"http://h/g", std::nullopt}},
      {CopierSource::Local{"HTTP://h/f"}},          {CopierSource::Local{"Https://h/f"}},
      {CopierSource::Local{"http:/"}},              {CopierSource::Local{"/data/a b"}},
  };
  EXPECT_EQ(to_copy_sources(sources), expected);
}

TEST_F(SessionTest, LoadSourceCsvsReadsEachSourcesListAndStopsAtTheFirstFailure) {
  const auto good = tmp_ / "good-account-download-details.csv";
  const auto bad = tmp_ / "bad.csv";
  const auto worse = tmp_ / "worse.csv";
  // good has the File_Name column, bad lacks it, and worse is empty.
  write_file(good, "File_Name,GPG_SHA256\nIMG_1.HEIC,ABC123\n");
  write_file(bad, "Name,GPG_SHA256\nIMG_1.HEIC,ABC123\n");
  write_file(worse, "");

  JobSpec spec = test_spec(tmp_ / "dst");
  spec.sources = {{"/s/a", std::nullopt, std::nullopt}, {"/s/b", std::nullopt, good}};
  // A source without a CSV gets an empty entry in its own position, so the list lines up with
  // spec.sources.
  auto loaded = load_source_csvs(fs_, spec);
  ASSERT_TRUE(loaded.has_value()) << text(loaded.error());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_FALSE((*loaded)[0].has_value());
  ASSERT_TRUE((*loaded)[1].has_value());
  EXPECT_EQ((*loaded)[1]->csv_path, good);
  EXPECT_EQ((*loaded)[1]->hashes, (icloudcopy::AppleHashMap{{"IMG_1.HEIC", "ABC123"}}));

  spec.sources = {{"/s/a", std::nullopt, good}, {"/s/b", std::nullopt, bad}, {"/s/c", std::nullopt, worse}};
  // Loading stops at bad: the error names bad's missing column, and the empty worse after it is
  // never reported.
  loaded = load_source_csvs(fs_, spec);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), EngineError::read_file(bad.string() + ": CSV missing required column 'File_Name'"));
}

// What a run leaves of its job, as the back end decides it at the end.
TEST_F(SessionTest, AFailedFirstRunKeepsItsJournalExactlyWhenItWroteOutput) {
  enum class Wrote { Nothing, Folders, File, StartedOnly };
  struct Row {
    const char* name;
    bool resumed;
    Wrote wrote;
    RunEnd end;
    bool file_error;  // the result written has an error
    bool deleted;
  };
  // A first run that fails keeps its journal only if it wrote something, even just a Started
  // record. A clean completion drops the journal; a failed file, a stop or an interruption keeps
  // it, and a resumed run's failure keeps it even without output.
  const std::vector<Row> rows = {
      {"first run fails before writing", false, Wrote::Nothing, RunEnd::Failed, false, true},
      {"first run fails after creating folders", false, Wrote::Folders, RunEnd::Failed, false, false},
      {"first run fails after copying a file", false, Wrote::File, RunEnd::Failed, false, false},
      {"first run fails in the middle of a file", false, Wrote::StartedOnly, RunEnd::Failed, false, false},
      {"resumed run fails before writing", true, Wrote::Nothing, RunEnd::Failed, false, false},
      {"completes cleanly", false, Wrote::File, RunEnd::Completed, false, true},
      {"resumed run completes cleanly", true, Wrote::File, RunEnd::Completed, false, true},
      {"completes with a failed file", false, Wrote::File, RunEnd::Completed, true, false},
      {"stopped", false, Wrote::Nothing, RunEnd::Stopped, false, false},
      {"interrupted", false, Wrote::File, RunEnd::Interrupted, false, false},
  };
  const auto dst = tmp_ / "dst";
  const auto csv = tmp_ / "missing.csv";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(jobs_);
    std::filesystem::remove_all(dst);
    std::filesystem::create_directories(jobs_);
    JobSpec spec = test_spec(dst);
    // A copy: a move's output deletion keeps files whose sources are gone.
    spec.move_files = false;
    // A source whose CSV does not exist, so load_source_csvs fails below, as it would in a real
    // run.
    if (row.end == RunEnd::Failed) spec.sources.push_back({"/s/c", std::nullopt, csv});

    JobJournal job;
    if (row.resumed) {
      job = resume(kId, {job_record(kId, "2024-05-01 09:30:15", spec), session_start("2024-05-01 09:30:16"),
                         session_end("2024-05-01 09:31:00", JobStatus::Stopped)});
    } else {
      auto created = create_job(fs_, jobs_, spec);
      ASSERT_TRUE(created.has_value()) << text(created.error());
      job = std::move(*created);
    }
    const std::string id = job.id;
    begin_session(job);
    std::vector<FileCopyResult> results;
    // A partial file with only a Started record: no result and no recorded folders.
    if (row.wrote == Wrote::StartedOnly) {
      std::filesystem::create_directories(dst);
      write_file(dst / "partial", "da");
      record_started(job, "/s/a/partial", dst / "partial", SyncJournal::No);
    } else if (row.wrote != Wrote::Nothing) {
      // Both Folders and File record dst and dst/sub as folders the job created.
      std::filesystem::create_directories(dst / "sub");
      record_created_dirs(job, {dst, dst / "sub"});
    }
    if (row.wrote == Wrote::File) {
      write_file(dst / "sub" / "f", "data");
      FileCopyResult r = file_result("/s/a/f", dst / "sub" / "f");
      // A result with mismatched digests and an error, so the completed run still has a failed
      // file.
      if (row.file_error) r = with_error(file_result("/s/a/f", dst / "sub" / "f", "aa", "bb"), "Hash mismatch!");
      record_started(job, r.source_path, r.dest_path, SyncJournal::No);
      record_file_result(job, r);
      results.push_back(r);
    }
    // Any recorded output counts, a lone Started record included.
    EXPECT_EQ(wrote_output(job), row.wrote != Wrote::Nothing);

    std::vector<FileCopyResult> merged;
    if (row.end == RunEnd::Failed) {
      // The run's own road to failure: an Apple CSV that cannot be read.
      auto csvs = load_source_csvs(fs_, spec);
      ASSERT_FALSE(csvs.has_value());
      end_session(job, JobStatus::Failed, engine_error_text(csvs.error()));
      merged = merge_previous_results(job, {}, {});
    } else {
      const JobStatus status = row.end == RunEnd::Completed ? JobStatus::Completed
                               : row.end == RunEnd::Stopped ? JobStatus::Stopped
                                                            : JobStatus::Interrupted;
      end_session(job, status, std::nullopt);
      merged = merge_previous_results(job, std::move(results), {});
    }
    // Decided from the run's end and the merged results.
    const bool deleted = should_delete_journal(job, row.end, merged);
    EXPECT_EQ(deleted, row.deleted);
    if (deleted) {
      // finish_job takes the journal; a kept journal is only closed.
      finish_job(fs_, std::move(job));
    } else {
      job = JobJournal{};
    }

    const auto journal = jobs_ / (id + ".jsonl");
    EXPECT_EQ(exists(journal), !row.deleted);
    if (!row.deleted && row.wrote != Wrote::Nothing) {
      // The kept journal still finds the output and can undo it.
      auto removed = delete_job_files(fs_, jobs_, id);
      ASSERT_TRUE(removed.has_value()) << text(removed.error());
      EXPECT_EQ(removed->deleted_files, row.wrote == Wrote::Folders ? 0u : 1u);
      if (row.wrote == Wrote::StartedOnly) {
        EXPECT_FALSE(exists(dst / "partial"));
      } else {
        EXPECT_EQ(removed->removed_folders, 2u);
        EXPECT_FALSE(exists(dst));
      }
    }
  }
}

}  // namespace
}  // namespace vesk::job
