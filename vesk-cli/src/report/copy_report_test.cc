/*
 * Tests the final copy report writer against stored goldens and the real POSIX file system.
 * Fixture builders make a CopyReportInput for a resumable two-session job and for a stopped move.
 * report_text renders one into a StringSink with a fixed date. Reports written to disk or to
 * standard output are run through with_fixed_date and then compared with that text or with a
 * golden. Standard output is captured by pointing descriptor 1 at a temporary file. ReportClaim
 * callbacks, plus fault-injecting and acting file systems, check that the writer replaces only
 * what the claim names as the job's own and leaves no temporary behind.
 */
#include "report/copy_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <cstdio>

#include "base/engine_error.h"
#include "platform/file_system.h"
#include "platform/standard_output.h"
#include "report/golden.h"
#include "report/report_file.h"
#include "report/report_text.h"
#include "testing/acting_file_system.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/temp_dir.h"

namespace vesk::report {
namespace {

using testing::digest;
using vesk::testing::read_file;
using vesk::testing::TempDir;
using vesk::testing::write_file;

// The one "Date/Time:" value every expected text carries; with_fixed_date writes it into real
// reports so that both sides compare equal.
constexpr std::string_view kFixedDate = "2024-05-01 10:05:31";

// Real POSIX file system and standard output; tests that need failures or interleaved saves wrap
// fs() rather than replace it.
platform::FileSystem& fs() { return platform::posix_file_system(); }
platform::StandardOutput& out() { return platform::posix_standard_output(); }

// The fixture job after its second session completed with failed files:
// this session's results, then the first session's.
CopyReportInput two_session_job() {
  CopyReportInput in;
  in.results = testing::second_session_results();
  // Earlier sessions' results are appended after this session's, the order CopyReportInput.results
  // requires.
  for (FileCopyResult& r : testing::first_session_results()) in.results.push_back(std::move(r));
  in.dir_errors = {{"/evidence/case/sub", "folder times could not be restored"}};
  in.sources = testing::fixture_sources();
  in.destination = testing::kFixtureDestination;
  // Set to the second session's elapsed_ms below; the crashed session is given no elapsed time
  // here.
  in.total_time_ms = 330000;
  in.report_enabled = true;
  // Two CSV lists, so the report uses its several-CSV form; HeaderAndTotalsByRunShape drops one to
  // reach the single "CSV File:" form.
  in.csv_lists = {{"/cases/a-account-download-details.csv", 120}, {"/cases/b-account-download-details.csv", 7}};
  // One unmatched CSV entry, so the missing-evidence section is present in the golden.
  in.apple_missing = {{"IMG_0004.HEIC", digest('9')}};
  SessionSummary second = testing::running_session();
  second.ended_at = "2024-05-01 10:05:30";
  second.elapsed_ms = 330000;
  second.status = JobStatus::Completed;
  // The crashed session comes first because the last session must be the one just ended.
  in.sessions = {testing::crashed_session(), second};
  // A job id makes the report print its "Job ID:" line with the resume hint.
  in.job_id = "20240501-090000-0a1f";
  return in;
}

// A stopped first run of a NoHash move: one moved file, one whose source
// could not be removed, one failure, and files never reached.
CopyReportInput stopped_move_job() {
  CopyReportInput in;
  FileCopyResult moved;
  moved.source_path = "/evidence/one/a.doc";
  moved.dest_path = "/mnt/dest/one/a.doc";
  moved.file_size = 4096;
  // Both hashes are kNoDigest, matching the NoHash mode set below, yet the result counts as
  // verified.
  moved.src_hash = moved.dest_hash = std::string(kNoDigest);
  moved.verified = moved.moved = true;
  moved.copy_time_ms = 7;
  // kept starts as a copy of moved, so it stays verified; only its removal from the source failed.
  FileCopyResult kept = moved;
  kept.source_path = "/evidence/one/b.doc";
  kept.dest_path = "/mnt/dest/one/b.doc";
  kept.moved = false;
  kept.move_error = "the source could not be removed";
  // failed is derived from kept, so move_error is reset; otherwise the failure would also carry
  // the kept file's removal error.
  FileCopyResult failed = kept;
  failed.source_path = "/evidence/one/c.doc";
  failed.dest_path = "/mnt/dest/one/c.doc";
  failed.verified = false;
  failed.move_error.reset();
  failed.error = "Failed to copy file: destination went away";
  in.results = {moved, kept, failed};
  in.sources = {"/evidence/one"};
  in.destination = "/mnt/dest";
  in.hash_mode = HashMode::NoHash;
  in.total_time_ms = 2500;
  in.report_enabled = true;
  SessionSummary s;
  s.started_at = "2024-05-02 08:00:00";
  s.ended_at = "2024-05-02 08:00:02";
  s.elapsed_ms = 2500;
  s.status = JobStatus::Stopped;
  in.sessions = {s};
  // Files the stopped run never reached; the report lists them apart from the results.
  in.not_attempted = {"/evidence/one/d.doc", "/evidence/one/e\xff.doc"};
  in.job_id = "20240502-080000-beef";
  return in;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT can only return from a void function; a
// sink error still fails the test but text is returned.
std::string report_text(const CopyReportInput& in) {
  StringSink sink;
  EXPECT_TRUE(write_copy_report_text(sink, in, kFixedDate).has_value());
  return sink.text();
}

// A real report says the time it was written; goldens hold a fixed one.
std::string with_fixed_date(std::string text) {
  // The label includes the leading line feed and the padding, so it matches only the header line
  // and the value starts right after it.
  constexpr std::string_view kLabel = "\nDate/Time:          ";
  const std::size_t at = text.find(kLabel);
  EXPECT_NE(at, std::string::npos) << text;
  if (at == std::string::npos) return text;
  const std::size_t start = at + kLabel.size();
  // The value runs up to the next line feed; with none, find returns npos and substr clamps to the
  // end of the text.
  const std::string value = text.substr(start, text.find('\n', start) - start);
  // Each 'd' must be a digit and every other character must match exactly; this is the "%Y-%m-%d
  // %H:%M:%S" form the header promises.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  bool ok = value.size() == shape.size();
  for (std::size_t i = 0; ok && i < shape.size(); ++i) {
    ok = shape[i] == 'd' ? (value[i] >= '0' && value[i] <= '9') : value[i] == shape[i];
  }
  EXPECT_TRUE(ok) << value;
  // The real value is replaced even when its shape check failed, so the comparison that follows
  // still reports any other difference.
  text.replace(start, value.size(), kFixedDate);
  return text;
}

// Points the process's standard output at a file (or a given descriptor)
// until finish().
class StdoutRedirect {
 public:
  // Flushing stdio first sends output buffered so far to the old target rather than into the
  // redirect.
  explicit StdoutRedirect(int fd) {
    std::fflush(stdout);
    // A duplicate of the original descriptor 1, kept so restore() can put it back.
    saved_ = ::dup(STDOUT_FILENO);
    // A negative fd closes descriptor 1 outright; the closed-output test uses this to get EBADF.
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
    } else {
      ::close(STDOUT_FILENO);
    }
  }
  ~StdoutRedirect() { restore(); }
  // Idempotent: saved_ becomes -1 after the first call, so the destructor's call does nothing
  // after an explicit restore().
  void restore() {
    if (saved_ < 0) return;
    // Flushes again so anything printed while redirected lands in the file before descriptor 1 is
    // swapped back.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

// Runs `body` with standard output going to a file and returns what it printed.
template <class F>
std::string capture_stdout(F body) {
  // The temporary folder outlives the redirect, so the file is still there to read after standard
  // output is restored.
  TempDir dir;
  const auto path = dir / "stdout";
  // O_CLOEXEC keeps the capture file from leaking into any child process.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  {
    // After dup2, descriptor 1 holds its own reference, so the original fd can be closed at once.
    StdoutRedirect redirect(fd);
    ::close(fd);
    body();
  }
  // Read only after the redirect's scope has ended, so every printed byte has been flushed into
  // the file.
  return read_file(path);
}

// Expected error for a report going to standard output, which names no path.
std::string report_error_text(int code) {
  return engine_error_text(EngineError::write_report(OsError{code}.text()));
}

// The error of a report that could not take its path.
std::string report_error_text(const std::filesystem::path& path, int code) {
  return "Failed to write report: the report could not be written to " + path.string() + ": " + OsError{code}.text();
}

// Directory order is unspecified, so callers sort the result whenever they expect more than one
// name.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

TEST(CopyReport, TwoSessionJobMatchesGolden) {
  testing::expect_golden("final_report_two_sessions.txt", report_text(two_session_job()));
}

// Digests the text into a mark with the given growing flag; the tests pass true for live-report
// states and false for a finished report.
ReportMark mark_of(std::string_view text, bool growing) {
  ReportDigest digest;
  digest.add(text);
  return digest.mark(growing);
}

// The path holds the live report grown by one entry, which the claim's second mark names; the
// final report must replace it.
TEST(CopyReport, FileReplacesTheLiveReportAndIsAnnounced) {
  TempDir dir;
  CopyReportInput in = two_session_job();
  in.report_path = dir / "report.txt";
  // The live report's opening, and one entry appended after it.
  write_file(*in.report_path, "live report text\nentry\n");
  std::vector<ReportMark> recorded;
  ReportClaim claim;
  // Two marks, the live report's opening and its state after one appended entry; the file holds
  // the second.
  claim.own = {mark_of("live report text\n", true), mark_of("live report text\nentry\n", true)};
  claim.record = [&](const ReportMark& m) -> platform::OsResult<void> {
    recorded.push_back(m);
    return {};
  };
  Result<void> written;
  const std::string printed =
      capture_stdout([&] { written = write_copy_report(fs(), out(), in, system_clock(), claim); });
  ASSERT_TRUE(written.has_value()) << engine_error_text(written.error());
  const std::string text = read_file(*in.report_path);
  EXPECT_EQ(with_fixed_date(text), report_text(in));
  // The claim hears exactly one record, the mark of the finished text with growing false.
  EXPECT_EQ(recorded, std::vector<ReportMark>{mark_of(text, false)});
  EXPECT_EQ(printed, "Report written to: " + in.report_path->string() + "\n");
  // Only the report remains, so the temporary beside it was renamed away rather than left behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.txt"});
}

// What a report may replace at its path, checked before anything is
// written: only a file the claim names as the job's own.
TEST(CopyReport, ReplacesNothingItDidNotWrite) {
  TempDir dir;
  const std::string own = "own report\n";
  write_file(dir / "target.txt", own);
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;  // empty: nothing at the path
    std::vector<ReportMark> own;
    bool replaced;
  };
  const auto file_with = [](std::string text) {
    return [text](const std::filesystem::path& p) { write_file(p, text); };
  };
  // Each case pairs what is at the path with the claim's marks; a path is replaced only when it
  // holds a regular file whose contents match a mark, and never a link, FIFO or folder.
  const std::vector<Case> cases = {
      {"nothing there", {}, {}, true},
      {"another file", file_with(own), {}, false},
      {"the job's whole report", file_with(own), {mark_of(own, false)}, true},
      {"the job's report, edited since", file_with(own + "note\n"), {mark_of(own, false)}, false},
      {"the job's live report as far as recorded", file_with(own), {mark_of(own, true)}, true},
      {"the job's live report, grown past its last record", file_with(own + "note\n"), {mark_of(own, true)}, false},
      {"the job's live report, cut short", file_with("own"), {mark_of(own, true)}, false},
      {"a link to the job's report",
       [&](const std::filesystem::path& p) { std::filesystem::create_symlink(dir / "target.txt", p); },
       {mark_of(own, false)},
       false},
      {"a dangling link", [&](const std::filesystem::path& p) { std::filesystem::create_symlink(dir / "none", p); },
       {},
       false},
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, {}, false},
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, {}, false},
  };
  // Each case gets its own path, so files made by earlier cases cannot affect later ones.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path path = dir / ("report-" + std::to_string(n++) + ".txt");
    if (c.make) c.make(path);
    // symlink_status, so a link is recorded as a link rather than as the file it points to.
    const auto before = std::filesystem::symlink_status(path).type();
    CopyReportInput in = two_session_job();
    in.report_path = path;
    bool recorded = false;
    Result<void> written;
    ReportClaim claim;
    claim.own = c.own;
    claim.record = [&](const ReportMark&) -> platform::OsResult<void> {
      recorded = true;
      return {};
    };
    capture_stdout([&] { written = write_copy_report(fs(), out(), in, system_clock(), claim); });
    EXPECT_EQ(written.has_value(), c.replaced);
    // The claim's record is called only when the report actually took the path.
    EXPECT_EQ(recorded, c.replaced);
    if (c.replaced) {
      EXPECT_EQ(with_fixed_date(read_file(path)), report_text(in));
    } else {
      EXPECT_EQ(engine_error_text(written.error()),
                "Failed to write report: a file already exists at the report path: " + path.string());
      EXPECT_EQ(std::filesystem::symlink_status(path).type(), before);
      if (before == std::filesystem::file_type::regular) {
        // A regular file that was kept still holds its own text and was not overwritten in place.
        EXPECT_NE(read_file(path).find("own"), std::string::npos);
      }
    }
    // Whether it succeeded or not, no ".partial" temporary is left beside the path.
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
      EXPECT_FALSE(entry.path().filename().native().starts_with(path.filename().native() + ".partial")) << entry.path();
    }
  }
  // The link's target is unchanged, so the writer never wrote through the link.
  EXPECT_EQ(read_file(dir / "target.txt"), own);
}

// An examiner saving at the report path at each step of the job's
// replacing its own earlier report there: what they saved is never
// replaced, and when their file or the job's earlier report had to leave
// the path for a moment and another took it meanwhile, both stay and the
// claim hears where, and whose it was.
TEST(CopyReport, AFileSavedAtThePathWhileTheReportReplacesItStays) {
  const std::string earlier = "the job's earlier report\n";
  struct Case {
    const char* what;
    std::map<std::uint64_t, std::string> saves;  // before which rename or removal, what is saved
    bool placed;
    std::vector<std::string> names;
    std::string at_path;
    std::optional<std::string> kept;  // what is kept beside, at "case (1).txt"
  };
  // Saves at call 1 or 2 land while the earlier report is being moved aside and leave the new
  // report unplaced; a save at call 3 comes after placement and simply stays at the path.
  const std::vector<Case> cases = {
      {"edited just before the earlier report leaves the path", {{1, "notes\n"}}, false, {"case.txt"}, "notes\n", {}},
      {"saved anew while the earlier report stands aside",
       {{2, "notes\n"}},
       false,
       {"case (1).txt", "case.txt"},
       "notes\n",
       earlier},
      {"edited once the new report is placed", {{3, "notes\n"}}, true, {"case.txt"}, "notes\n", {}},
      {"edited, then saved anew while the edit stands aside",
       {{1, "notes\n"}, {2, "second notes\n"}},
       false,
       {"case (1).txt", "case.txt"},
       "second notes\n",
       "notes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::filesystem::path path = dir / "case.txt";
    write_file(path, earlier);
    // The acting file system calls back with a running call count, and the save meant for that
    // call is written at the path then, like a user saving mid-replacement.
    vesk::testing::ActingFileSystem acting(fs(), [&](std::uint64_t call) {
      if (const auto it = c.saves.find(call); it != c.saves.end()) write_file(path, it->second);
    });
    ReportClaim claim;
    // The claim names the earlier report as the job's own live report, so replacing it is allowed.
    claim.own = {mark_of(earlier, true)};
    std::optional<KeptAside> kept_at;
    // Captures where a displaced file was kept and whose it was.
    claim.kept_beside = [&](const KeptAside& k) { kept_at = k; };
    CopyReportInput in = two_session_job();
    in.report_path = path;
    Result<void> written;
    capture_stdout([&] { written = write_copy_report(acting, out(), in, system_clock(), claim); });
    // rbegin is valid because every case has at least one save; this checks the call count reached
    // the last save, so the case really ran.
    EXPECT_GE(acting.calls(), c.saves.rbegin()->first) << "the save was never made";
    EXPECT_EQ(written.has_value(), c.placed);
    EXPECT_EQ(read_file(path), c.at_path);
    std::vector<std::string> names = names_in(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
    if (c.kept) {
      ASSERT_TRUE(kept_at);
      // The displaced file is kept beside the path under a numbered name, here "case (1).txt".
      EXPECT_EQ(kept_at->at, dir / "case (1).txt");
      // own is true only when the kept file is the job's earlier report; e.g. in the
      // edit-then-save case it holds "notes\n" and own is false.
      EXPECT_EQ(kept_at->own, *c.kept == earlier);
      // The path ends up holding the user's save, never the job's file, in every kept case.
      EXPECT_FALSE(kept_at->path_holds_own);
      EXPECT_EQ(read_file(dir / "case (1).txt"), *c.kept);
    } else {
      EXPECT_FALSE(kept_at);
    }
  }
}

// A claim that keeps temporaries hears of the report's temporary before
// the file exists; when it cannot keep it, nothing is created.
TEST(CopyReport, TheTemporaryIsRecordedBeforeItIsCreated) {
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "kept" : "not kept");
    TempDir dir;
    std::vector<std::filesystem::path> recorded;
    ReportClaim claim;
    claim.record_temporary = [&](const std::filesystem::path& p) -> platform::OsResult<void> {
      // When the claim hears of it, the temporary must not exist yet, not even as a dangling link.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(p))) << p;
      recorded.push_back(p);
      // Refusing with ENOSPC stands for a claim that cannot keep its record of the temporary.
      if (!kept) return OsError{ENOSPC};
      return {};
    };
    CopyReportInput in = two_session_job();
    in.report_path = dir / "report.txt";
    Result<void> written;
    capture_stdout([&] { written = write_copy_report(fs(), out(), in, system_clock(), claim); });
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].parent_path(), dir.path());
    // The temporary is named after the report with a ".partial-" suffix and sits in the same
    // folder, so the rename stays within one folder.
    EXPECT_TRUE(recorded[0].filename().native().starts_with("report.txt.partial-")) << recorded[0];
    if (kept) {
      ASSERT_TRUE(written.has_value()) << engine_error_text(written.error());
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.txt"});
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(engine_error_text(written.error()), report_error_text(*in.report_path, ENOSPC));
      // A refused record means nothing was created, so the folder stays empty.
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    }
  }
}

// A report whose mark the claim cannot keep does not take its path: the
// job would not know it for its own afterwards.
TEST(CopyReport, AReportWhoseMarkCannotBeKeptIsNotPlaced) {
  TempDir dir;
  ReportClaim claim;
  // Every record fails with EIO, so the finished report must not be renamed into place.
  claim.record = [](const ReportMark&) -> platform::OsResult<void> { return OsError{EIO}; };
  CopyReportInput in = two_session_job();
  in.report_path = dir / "report.txt";
  Result<void> written;
  capture_stdout([&] { written = write_copy_report(fs(), out(), in, system_clock(), claim); });
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(engine_error_text(written.error()), report_error_text(*in.report_path, EIO));
  // The folder is empty afterwards, so the temporary was removed after the failed record.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// A device node at the report path (made here rather than taken from /dev,
// so that a fault could not harm the machine's own) is never opened,
// written or replaced. Needs root.
TEST(CopyReport, DeviceAtTheReportPathIsLeftAlone) {
  TempDir dir;
  const std::filesystem::path full = dir / "full";
  // Skipped rather than failed when node creation is not permitted.
  if (::mknod(full.c_str(), S_IFCHR | 0666, ::makedev(1, 7)) != 0) GTEST_SKIP() << "mknod needs root";
  CopyReportInput in = two_session_job();
  in.report_path = full;
  Result<void> written;
  const std::string printed = capture_stdout([&] { written = write_copy_report(fs(), out(), in); });
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(engine_error_text(written.error()),
            "Failed to write report: a file already exists at the report path: " + full.string());
  // Nothing is announced when the report was not written.
  EXPECT_EQ(printed, "");
  EXPECT_EQ(std::filesystem::symlink_status(full).type(), std::filesystem::file_type::character);
  // The node is still a character device and no temporary was left beside it.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"full"});
}

TEST(CopyReport, WithoutReportPathGoesToStandardOutput) {
  Result<void> written;
  // No report path, so the whole report goes to standard output; its date is normalised before
  // comparing with the golden.
  const std::string printed = capture_stdout([&] { written = write_copy_report(fs(), out(), stopped_move_job()); });
  ASSERT_TRUE(written.has_value()) << engine_error_text(written.error());
  testing::expect_golden("final_report_stdout.txt", with_fixed_date(printed));
}

TEST(CopyReport, DisabledWritesNothing) {
  TempDir dir;
  CopyReportInput in = two_session_job();
  in.report_enabled = false;
  in.report_path = dir / "report.txt";
  // A live file exists at the path, yet a disabled report must leave it exactly as it is.
  write_file(*in.report_path, "live\n");
  Result<void> written;
  const std::string printed = capture_stdout([&] { written = write_copy_report(fs(), out(), in); });
  EXPECT_TRUE(written.has_value());
  EXPECT_EQ(printed, "");
  EXPECT_EQ(read_file(*in.report_path), "live\n");
}

TEST(CopyReport, FailuresLeaveThePathAsItWasAndPrintNothing) {
  TempDir dir;
  // Wraps the real file system; arm() makes one operation fail, and clear() after each case keeps
  // that failure from reaching the next case.
  vesk::testing::FaultInjectingFileSystem faulty(fs());
  using Op = vesk::testing::FaultInjectingFileSystem::Op;
  struct Case {
    const char* what;
    std::filesystem::path path;
    std::string error;
    std::function<void()> arm;
  };
  std::filesystem::create_directory(dir / "folder");
  write_file(dir / "kept.txt", "live\n");
  // The claim owns kept.txt's text, so only the armed failure stops its replacement.
  ReportClaim own_live;
  own_live.own = {mark_of("live\n", true)};
  // Cases in order: the temporary cannot be created in a missing folder (ENOENT); a folder is
  // refused by the claim; then rename, file creation and folder sync are each made to fail.
  const std::vector<Case> cases = {
      {"missing folder", dir / "absent" / "report.txt", report_error_text(dir / "absent" / "report.txt", ENOENT),
       [] {}},
      {"path is a folder", dir / "folder",
       "Failed to write report: a file already exists at the report path: " + (dir / "folder").string(), [] {}},
      {"rename fails", dir / "kept.txt", report_error_text(dir / "kept.txt", EIO),
       [&] { faulty.fail(Op::Rename, EIO); }},
      {"create fails", dir / "kept.txt", report_error_text(dir / "kept.txt", EACCES),
       [&] { faulty.fail(Op::OpenWrite, EACCES); }},
      {"folder sync fails", dir / "new.txt", report_error_text(dir / "new.txt", EIO),
       [&] { faulty.fail(Op::SyncPath, EIO); }},
  };
  for (const Case& c : cases) {
    c.arm();
    CopyReportInput in = two_session_job();
    in.report_path = c.path;
    Result<void> written;
    const std::string printed =
        capture_stdout([&] { written = write_copy_report(faulty, out(), in, system_clock(), own_live); });
    faulty.clear();
    ASSERT_FALSE(written.has_value()) << c.what;
    EXPECT_EQ(written.error().kind(), EngineError::Kind::WriteReport) << c.what;
    EXPECT_EQ(engine_error_text(written.error()), c.error) << c.what;
    EXPECT_EQ(printed, "") << c.what;
    // Removes whatever the folder-sync case left at new.txt, so the final listing checks only for
    // leftover temporaries.
    std::filesystem::remove(dir / "new.txt");
  }
  // The replaceable file kept its live text through every failure.
  EXPECT_EQ(read_file(dir / "kept.txt"), "live\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
  std::vector<std::string> names = names_in(dir.path());
  std::sort(names.begin(), names.end());
  // Exactly the two fixtures remain, so no case left a temporary file.
  EXPECT_EQ(names, (std::vector<std::string>{"folder", "kept.txt"}));  // no temporary left behind
}

TEST(CopyReport, ClosedStandardOutputIsAnErrorNotASignal) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends from passing to any child process.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // nobody reads: writing raises SIGPIPE unless it is ignored
  Result<void> to_pipe;
  {
    StdoutRedirect redirect(fds[1]);
    ::close(fds[1]);
    // Writing into a pipe nobody reads must come back as an EPIPE error rather than end the
    // process.
    to_pipe = write_copy_report(fs(), out(), stopped_move_job());
  }
  ASSERT_FALSE(to_pipe.has_value());
  EXPECT_EQ(engine_error_text(to_pipe.error()), report_error_text(EPIPE));

  Result<void> to_closed;
  {
    // With descriptor 1 closed, the write fails with EBADF and is reported as an error.
    StdoutRedirect redirect(-1);
    to_closed = write_copy_report(fs(), out(), stopped_move_job());
  }
  ASSERT_FALSE(to_closed.has_value());
  EXPECT_EQ(engine_error_text(to_closed.error()), report_error_text(EBADF));
}

// A keep-both match is skipped and verified at once; it must not hide a
// real failure by being taken off the failures twice. A file verified whose
// result failed a later step is listed [Failed], and counted so.
TEST(CopyReport, FailedCountsEveryResultThatIsNeitherSkippedVerifiedNorAnUnverifiedDownload) {
  // keep_both is both skipped and verified; mismatch carries a hash error; download has no
  // expected hash and no error; not_journaled is verified but carries an error.
  FileCopyResult keep_both = testing::second_session_results()[0];
  FileCopyResult mismatch = testing::second_session_results()[1];
  FileCopyResult download = testing::first_session_results()[2];
  FileCopyResult not_journaled = testing::first_session_results()[0];
  not_journaled.moved = true;
  not_journaled.error = "the file could not be recorded in the job's journal: Input/output error";
  struct Case {
    std::vector<FileCopyResult> results;
    const char* failed;
    const char* verified;
  };
  // E.g. the last case counts not_journaled as failed rather than verified, giving Failed 1 and
  // Verified 1 (the keep-both match); two keep-both matches plus a download give Verified 2 and
  // Failed 0.
  const std::vector<Case> cases = {
      {{keep_both, mismatch}, "Failed:             1\n", "Verified:           1\n"},
      {{keep_both}, "Failed:             0\n", "Verified:           1\n"},
      {{keep_both, keep_both, download}, "Failed:             0\n", "Verified:           2\n"},
      {{mismatch, download, keep_both, mismatch}, "Failed:             2\n", "Verified:           1\n"},
      {{not_journaled, keep_both}, "Failed:             1\n", "Verified:           1\n"},
  };
  for (const Case& c : cases) {
    CopyReportInput in;
    in.results = c.results;
    in.report_enabled = true;
    const std::string text = report_text(in);
    // The leading line feed anchors the label to a line start, so a label inside another line
    // cannot match.
    EXPECT_NE(text.find(std::string("\n") + c.failed), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\n") + c.verified), std::string::npos) << text;
  }
}

TEST(CopyReport, HeaderAndTotalsByRunShape) {
  struct Case {
    const char* what;
    CopyReportInput in;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // A single session that completed, used where a run ended normally.
  auto completed = [] {
    SessionSummary s = testing::running_session();
    s.ended_at = "2024-05-01 10:00:10";
    s.elapsed_ms = 10000;
    s.status = JobStatus::Completed;
    return s;
  };
  std::vector<Case> cases;
  {
    CopyReportInput in;
    // Three identical results over 10000 ms give an average of 10000 / 3 = 3333 ms, printed as
    // "3.33s".
    in.results = {testing::first_session_results()[0], testing::first_session_results()[0],
                  testing::first_session_results()[0]};
    in.sources = {"/one"};
    in.total_time_ms = 10000;
    in.sessions = {completed()};
    cases.push_back({"clean single session", in,
                     {"Status:             Completed\nHash Mode:          SHA256 (full verify)\n",
                      "Total Time:         10.00s\nAvg Time/File:      3.33s\nVerified:           3\n"
                      "Failed:             0\nSkipped:            0\n"},
                     {"Job ID:", "SESSIONS:", "Not Verified:", "Moved:", "iCloud Production:", "Error:"}});
    // The same input with one result failed and a job id now prints the Job ID line, but still no
    // sessions section for one session.
    in.results[1].verified = false;
    in.results[1].error = "Hash mismatch!";
    in.job_id = "20240501-100000-00ff";
    cases.push_back({"single completed session with a failure", in,
                     {"Job ID:             20240501-100000-00ff (resume with the Resume button in Vesk, or: "
                      "Vesk --resume 20240501-100000-00ff)\n",
                      "Failed:             1\n"},
                     {"SESSIONS:"}});
  }
  {
    CopyReportInput in;
    // No results at all, so counts are zero, the average is printed as "0ms", and the status line
    // reads FAILED TO START followed by the session's error.
    SessionSummary failed = testing::running_session();
    failed.ended_at = "2024-05-01 10:00:00";
    failed.status = JobStatus::Failed;
    failed.error = "Failed to read file: /cases/x.csv: bad header";
    in.sessions = {failed};
    cases.push_back({"first run failed to start", in,
                     {"Status:             FAILED TO START\nError:              Failed to read file: /cases/x.csv: "
                      "bad header\nHash Mode:",
                      "Sources (0):\nDestination:        \nTotal Files:        0\n",
                      "Avg Time/File:      0ms\n", "SESSIONS:"},
                     {"Job ID:"}});
  }
  {
    CopyReportInput in;
    // Two downloads over 59999 ms print as "60.00s", and 29999.5 ms each averages to "30.00s";
    // neither counts as failed, both as Not Verified.
    in.results = {testing::first_session_results()[2], testing::first_session_results()[2]};
    in.total_time_ms = 59999;
    cases.push_back({"only unverified downloads", in,
                     {"Total Time:         60.00s\nAvg Time/File:      30.00s\nVerified:           0\n"
                      "Failed:             0\n"
                      "Not Verified:       2 (downloads with no expected hash to check against)\n"},
                     {"Status:", "SESSIONS:"}});
  }
  {
    CopyReportInput in;
    in.results = {testing::first_session_results()[2]};
    // A missing entry with no CSV lists still gets its own section, while the CSV production and
    // chain-of-custody headings stay out.
    in.apple_missing = {{"x.jpg", "abc"}};
    cases.push_back({"missing evidence without an Apple CSV", in,
                     {"MISSING EVIDENCE (in Apple CSV but not found on disk):\n" + std::string(kSeparatorLine) +
                      "  ✗  x.jpg\n      Apple Hash: abc\n\n"},
                     {"iCloud Production:", "iCLOUD CHAIN OF CUSTODY FAILURES:"}});
  }
  {
    CopyReportInput in = two_session_job();
    // One CSV left, so the singular "CSV File:" form is used with that list's entry count.
    in.csv_lists.pop_back();
    FileCopyResult broken = testing::first_session_results()[0];
    broken.full_chain_verified = false;  // source and copy both fine: no arrow line
    in.results = {broken};
    cases.push_back({"one CSV", in,
                     {"CSV File:           /cases/a-account-download-details.csv\nTotal CSV Entries:  120\n",
                      "iCLOUD CHAIN OF CUSTODY FAILURES:\n" + std::string(kSeparatorLine) +
                          "  ✗  /evidence/case/a.txt\n\n"},
                     {"CSV Files"}});
  }
  for (Case& c : cases) {
    // Set here for every case, so the builders above need not set it.
    c.in.report_enabled = true;
    const std::string text = report_text(c.in);
    for (const std::string& s : c.present) {
      EXPECT_NE(text.find(s), std::string::npos) << c.what << ": " << s << "\n" << text;
    }
    for (const std::string& s : c.absent) {
      EXPECT_EQ(text.find(s), std::string::npos) << c.what << ": " << s << "\n" << text;
    }
  }
}

}  // namespace
}  // namespace vesk::report
