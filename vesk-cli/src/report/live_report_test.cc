#include "report/live_report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "base/path.h"
#include "platform/file_system.h"
#include "report/golden.h"
#include "report/report_text.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vesk::report {
namespace {

using testing::crashed_session;
using testing::first_session_results;
using testing::fixture_sources;
using testing::kFixtureDestination;
using testing::running_session;
using testing::second_session_results;
using vesk::testing::read_file;
using vesk::testing::TempDir;

// The earlier results as open_live_report takes them.
std::vector<const FileCopyResult*> pointers_to(const std::vector<FileCopyResult>& results) {
  std::vector<const FileCopyResult*> out;
  for (const FileCopyResult& r : results) out.push_back(&r);
  return out;
}

platform::FileSystem& fs() { return platform::posix_file_system(); }

bool file_contains(const std::filesystem::path& path, std::string_view text) {
  return read_file(path).find(text) != std::string::npos;
}

std::string entry_text(const FileCopyResult& r, HashMode mode) {
  std::string out;
  append_file_entry(out, r, mode);
  return out;
}

TEST(LiveReport, SecondSessionAfterCrashMatchesGolden) {
  TempDir dir;
  const auto path = dir / "report.txt";
  // The job's own report of its first session, which the new one replaces.
  const std::string older = "an older, longer report that must be truncated\n";
  vesk::testing::write_file(path, older);
  ReportDigest digest;
  digest.add(older);
  std::vector<ReportMark> recorded;
  ReportClaim claim;
  claim.own = {digest.mark(false)};
  claim.record = [&](const ReportMark& m) -> platform::OsResult<void> {
    recorded.push_back(m);
    return {};
  };
  claim.record_extent = [&](const ReportMark& m) { recorded.push_back(m); };
  const std::vector<SessionSummary> sessions = {crashed_session(), running_session()};
  const std::vector<FileCopyResult> earlier = first_session_results();
  auto report = open_live_report(fs(), system_clock(), path, fixture_sources(), kFixtureDestination,
                                 HashAlgorithm::Sha256, HashMode::Full, sessions, pointers_to(earlier), claim);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  for (const FileCopyResult& r : second_session_results()) live_report_add_file(*report, r);
  const auto last = stop_live_report(*report);
  testing::expect_golden("live_report_second_session.txt", read_file(path));
  // Its opening was recorded before it took the path, then its extent before
  // each write that followed: the file is the job's exactly as far as the
  // last record, and a line added by someone else makes it theirs.
  ASSERT_GE(recorded.size(), 2u);
  for (const ReportMark& m : recorded) EXPECT_TRUE(m.growing);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, recorded.back());
  EXPECT_EQ(report_file_state(fs(), path, recorded).value(), ReportFileState::Ours);
  EXPECT_EQ(report_file_state(fs(), path, std::span(recorded).first(1)).value(), ReportFileState::Foreign);
  EXPECT_EQ(report_file_state(fs(), path, claim.own).value(), ReportFileState::Foreign);
  vesk::testing::write_file(path, read_file(path) + "Examiner's note.\n");
  EXPECT_EQ(report_file_state(fs(), path, recorded).value(), ReportFileState::Foreign);
}

ReportMark mark_of(std::string_view bytes, bool growing) {
  ReportDigest digest;
  digest.add(bytes);
  return digest.mark(growing);
}

// A drive may keep a live report's size without the bytes of its last
// writes: an extent the job recorded, then NUL bytes up to the size of an
// extent recorded after it, is the job's. Nothing else with NUL bytes is.
TEST(LiveReport, ANulTailIsTheJobsOnlyUpToALaterExtent) {
  const std::string opening = "Status: IN PROGRESS\nFILE DETAILS\n";
  const std::string first = "[VERIFIED]\n   /src/a\n\n";
  const std::string second = "[VERIFIED]\n   /src/b\n\n";
  const ReportMark m0 = mark_of(opening, true);
  const ReportMark m1 = mark_of(opening + first, true);
  const ReportMark m2 = mark_of(opening + first + second, true);
  const auto nul_to = [](std::string bytes, const ReportMark& to) {
    bytes.resize(static_cast<std::size_t>(to.size), '\0');
    return bytes;
  };
  struct Row {
    const char* name;
    std::string file;
    std::vector<ReportMark> marks;
    ReportFileState expected;
  };
  std::string stray = nul_to(opening, m2);
  stray.back() = 'x';
  std::string edited = nul_to(opening, m2);
  edited[0] = 's';
  const std::vector<Row> rows = {
      {"opening then NULs to the last extent", nul_to(opening, m2), {m0, m1, m2}, ReportFileState::Ours},
      {"opening then NULs to a middle extent", nul_to(opening, m1), {m0, m1, m2}, ReportFileState::Ours},
      {"an extent then NULs to the next", nul_to(opening + first, m2), {m0, m1, m2}, ReportFileState::Ours},
      {"NULs past every extent", nul_to(opening, m2) + '\0', {m0, m1, m2}, ReportFileState::Foreign},
      {"NULs to an extent recorded before", nul_to(opening, m2), {m2, m0}, ReportFileState::Foreign},
      {"a byte that is not NUL", stray, {m0, m1, m2}, ReportFileState::Foreign},
      {"an edited opening", edited, {m0, m1, m2}, ReportFileState::Foreign},
      {"after a final report's mark", nul_to(opening, m2), {mark_of(opening, false), m2}, ReportFileState::Foreign},
      {"to a final report's size", nul_to(opening, m2), {m0, ReportMark{m2.size, m2.digest, false}},
       ReportFileState::Foreign},
  };
  TempDir dir;
  const auto path = dir / "report.txt";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vesk::testing::write_file(path, row.file);
    const auto state = report_file_state(fs(), path, row.marks);
    ASSERT_TRUE(state.has_value()) << state.error().text();
    EXPECT_EQ(*state, row.expected);
  }
  // Where the live report may hold the job's next writes past its last mark
  // (the journal, on another drive, may not have kept their mark), NUL bytes
  // in their place are the job's too, and any other text is not. A drive
  // may also keep the first page of a write and not the next: the start of
  // the job's next write, then NUL bytes to its size, recorded or not.
  const OwnTail next_write = [&second](std::string_view tail) { return std::string_view(second).starts_with(tail); };
  const ReportMark unrecorded{m2.size + 20, {}, true};
  for (const auto& [name, file, expected] :
       {std::tuple{"NULs past every extent", nul_to(opening, m2) + '\0', ReportFileState::Ours},
        std::tuple{"NULs then a byte past every extent", nul_to(opening, m2) + 'x', ReportFileState::Foreign},
        std::tuple{"the next write cut at a page, NULs to its extent", nul_to(opening + first + second.substr(0, 9), m2),
                   ReportFileState::Ours},
        std::tuple{"the next write cut at a page, NULs past every extent",
                   nul_to(opening + first + second + second.substr(0, 5), unrecorded), ReportFileState::Ours},
        std::tuple{"a note, then NULs to the next extent", nul_to(opening + first + "checked", m2),
                   ReportFileState::Foreign}}) {
    SCOPED_TRACE(name);
    vesk::testing::write_file(path, file);
    const auto state = report_file_state(fs(), path, std::vector<ReportMark>{m0, m1, m2}, next_write);
    ASSERT_TRUE(state.has_value()) << state.error().text();
    EXPECT_EQ(*state, expected);
  }
}

TEST(LiveReport, FirstSessionHasNoSessionsBlock) {
  TempDir dir;
  const auto path = dir / "report.txt";
  const std::vector<SessionSummary> sessions = {running_session()};
  const std::vector<std::string> sources = {"/evidence/one"};
  auto report = open_live_report(fs(), system_clock(), path, sources, "/mnt/dest", HashAlgorithm::Blake3,
                                 HashMode::NoHash, sessions, {});
  ASSERT_TRUE(report.has_value());
  stop_live_report(*report);
  const std::string text = read_file(path);
  EXPECT_EQ(text.find("SESSIONS:"), std::string::npos);
  EXPECT_NE(text.find("Started:            2024-05-01 10:00:00\n"
                      "Hash Mode:          Disabled\n"),
            std::string::npos);
  EXPECT_NE(text.find("Source:             /evidence/one\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("FILE DETAILS (in the order files finished):\n" + std::string(kSeparatorLine)));
}

TEST(LiveReport, FileGrowsWhileResultsArriveAndStopFlushesTheRest) {
  TempDir dir;
  const auto path = dir / "report.txt";
  const std::vector<SessionSummary> sessions = {running_session()};
  vesk::testing::FakeClock clock;
  auto report = open_live_report(fs(), clock, path, fixture_sources(), kFixtureDestination, HashAlgorithm::Sha256,
                                 HashMode::Full, sessions, {});
  ASSERT_TRUE(report.has_value());
  // The header is on disk as soon as the report is open.
  EXPECT_TRUE(file_contains(path, "Status:             IN PROGRESS\n"));

  // An entry waits in the buffer until the flusher's next second; once the
  // flusher waits again, that flush is done.
  const auto results = second_session_results();
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    live_report_add_file(*report, results[i]);
    clock.advance(kLiveReportFlushInterval - std::chrono::milliseconds(1));
    EXPECT_FALSE(file_contains(path, entry_text(results[i], HashMode::Full)));
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(clock.wait_for_waiters(1));
    EXPECT_TRUE(file_contains(path, entry_text(results[i], HashMode::Full)));
  }

  // Whatever the flusher has not reached yet is written by stop, which
  // returns only once the flusher has ended.
  live_report_add_file(*report, results[2]);
  stop_live_report(*report);
  EXPECT_TRUE(read_file(path).ends_with(entry_text(results[2], HashMode::Full)));

  // Stopped: further results and a second stop change nothing.
  const std::string stopped = read_file(path);
  live_report_add_file(*report, results[3]);
  stop_live_report(*report);
  EXPECT_EQ(read_file(path), stopped);
}

TEST(LiveReport, ConcurrentEntriesLandWholeAndOnce) {
  TempDir dir;
  const auto path = dir / "report.txt";
  const std::vector<SessionSummary> sessions = {running_session()};
  auto report =
      open_live_report(fs(), system_clock(), path, {}, "/d", HashAlgorithm::Md5, HashMode::Full, sessions, {});
  ASSERT_TRUE(report.has_value());
  const std::string header = read_file(path);

  constexpr int kThreads = 6, kPerThread = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&report, t] {
      for (int i = 0; i < kPerThread; ++i) {
        FileCopyResult r = second_session_results()[static_cast<std::size_t>(i % 6)];
        r.source_path = "/src/t" + std::to_string(t) + "/f" + std::to_string(i);
        live_report_add_file(*report, r);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  stop_live_report(*report);

  const std::string text = read_file(path);
  ASSERT_TRUE(text.starts_with(header));
  // Every entry ends with an empty line and holds none inside it.
  std::set<std::string> seen;
  std::size_t pos = header.size();
  while (pos < text.size()) {
    const std::size_t end = text.find("\n\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string entry = text.substr(pos, end + 2 - pos);
    const std::size_t line2 = entry.find('\n') + 1;
    const std::string source = entry.substr(line2 + 3, entry.find('\n', line2) - line2 - 3);
    const int i = std::stoi(source.substr(source.rfind('f') + 1));
    FileCopyResult expected = second_session_results()[static_cast<std::size_t>(i % 6)];
    expected.source_path = source;
    EXPECT_EQ(entry, entry_text(expected, HashMode::Full));
    EXPECT_TRUE(seen.insert(source).second) << source << " twice";
    pos = end + 2;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(LiveReport, ReportInMissingFolderFailsToOpen) {
  TempDir dir;
  auto report = open_live_report(fs(), system_clock(), dir / "absent" / "report.txt", {}, "/d", HashAlgorithm::Sha256,
                                 HashMode::Full, {}, {});
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), OsError{ENOENT});
}

TEST(LiveReport, MoveHandsTheOpenReportOver) {
  TempDir dir;
  const auto path = dir / "report.txt";
  auto opened = open_live_report(fs(), system_clock(), path, {}, "/d", HashAlgorithm::Sha256, HashMode::Full, {}, {});
  ASSERT_TRUE(opened.has_value());
  LiveReport report = std::move(opened).value();
  const auto results = second_session_results();
  live_report_add_file(report, results[5]);
  {
    LiveReport other = std::move(report);
    live_report_add_file(other, results[4]);
  }  // destruction stops the report and writes it out
  const std::string text = read_file(path);
  EXPECT_TRUE(text.ends_with(entry_text(results[5], HashMode::Full) + entry_text(results[4], HashMode::Full)));
}

}  // namespace
}  // namespace vesk::report
