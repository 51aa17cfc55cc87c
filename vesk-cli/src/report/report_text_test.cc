/*
 * Tests the report text helpers and BufferedWriter: time formats at their thresholds, the order of
 * file_entry_tag's rules in both hash modes, the exact lines of a file entry, the sources and
 * sessions blocks, and the buffer's flushing and retry. Expected texts are compared whole, so
 * column widths and line feeds are checked along with the words.
 */
#include "report/report_text.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/file_system.h"
#include "report/text_sink.h"

namespace vesk::report {
namespace {

TEST(ReportText, DurationAndElapsedFormats) {
  // Pairs sit on each side of a threshold; 59999 rounds up to "60.00s" but keeps the seconds form
  // because the unit is chosen before rounding.
  const std::vector<std::pair<std::uint64_t, std::string>> durations = {
      {0, "0ms"},         {999, "999ms"},       {1000, "1.00s"}, {3333, "3.33s"},
      {59999, "60.00s"},  {60000, "1.00m"},     {90000, "1.50m"}, {125000, "2.08m"},
  };
  for (const auto& [ms, text] : durations) EXPECT_EQ(format_duration_ms(ms), text) << ms;
  // 7200500 checks that leftover milliseconds are dropped; 90061000 checks that hours do not wrap
  // at 24.
  const std::vector<std::pair<std::uint64_t, std::string>> elapsed = {
      {0, "0ms"},           {999, "999ms"},          {1999, "1s"},
      {59999, "59s"},       {60000, "1m 0s"},        {3599999, "59m 59s"},
      {3600000, "1h 0m 0s"}, {90061000, "25h 1m 1s"}, {7200500, "2h 0m 0s"},
  };
  for (const auto& [ms, text] : elapsed) EXPECT_EQ(format_elapsed(ms), text) << ms;
}

// Fixed paths and the given digests; every other field keeps its default.
FileCopyResult result(std::string src, std::string dest) {
  FileCopyResult r;
  r.source_path = "/s/f";
  r.dest_path = "/d/f";
  r.src_hash = std::move(src);
  r.dest_hash = std::move(dest);
  return r;
}

TEST(ReportText, EntryTagsFollowTheFirstRuleThatApplies) {
  // The digest value that marks a side with nothing to show.
  const std::string na(kNoDigest);
  struct Row {
    const char* what;
    FileCopyResult r;
    const char* hashing_on;
    const char* hashing_off;
  };
  std::vector<Row> rows;
  // Each row is checked under both Full and NoHash; only the verified outcomes differ between
  // them.
  auto add = [&rows](const char* what, FileCopyResult r, const char* on, const char* off) {
    rows.push_back(Row{what, std::move(r), on, off});
  };
  {
    FileCopyResult r = result("aa", "aa");
    // Skipped wins even over a verified result whose digests match.
    r.skipped = r.verified = true;
    add("keep-both match", r, "[Skipped]", "[Skipped]");
  }
  add("unverified download", result(na, "dd"), "[Downloaded - Not Verified]", "[Downloaded - Not Verified]");
  {
    // One result is changed a field at a time, so each row differs from the one before by a single
    // field, in the order file_entry_tag tests them.
    FileCopyResult r = result("aa", "aa");
    r.verified = true;
    r.error = "e";
    add("verified with error", r, "[Failed]", "[Failed]");
    r.error.reset();
    r.moved = true;
    add("moved", r, "[Moved and Verified]", "[Moved]");
    r.moved = false;
    add("copied", r, "[Copied and Verified]", "[Copied]");
    r.move_error = "busy";
    add("source not removed", r, "[Copied and Verified - Source Not Removed]", "[Copied - Source Not Removed]");
  }
  {
    // Unverified rows: a real mismatch outranks the error, a missing digest with an error gives
    // "[Failed]", and with no error the tag is a verification failure even when both digests
    // agree.
    FileCopyResult r = result("aa", "bb");
    r.error = "Hash mismatch!";
    add("mismatch with error", r, "[Failed - Verification]", "[Failed - Verification]");
    r = result(na, na);
    r.error = "gone";
    add("failed", r, "[Failed]", "[Failed]");
    add("neither verified nor failed", result(na, na), "[Failed - Verification]", "[Failed - Verification]");
    add("equal digests, not verified", result("aa", "aa"), "[Failed - Verification]", "[Failed - Verification]");
  }
  for (const Row& row : rows) {
    EXPECT_EQ(file_entry_tag(row.r, HashMode::Full), row.hashing_on) << row.what;
    EXPECT_EQ(file_entry_tag(row.r, HashMode::NoHash), row.hashing_off) << row.what;
  }
}

TEST(ReportText, EntryLinesByHashModeAndAppleFields) {
  FileCopyResult r = result("aa", "aa");
  r.verified = true;
  r.file_size = 1408;
  r.copy_time_ms = 42;
  std::string out;
  append_file_entry(out, r, HashMode::NoHash);
  // With NoHash the digest lines are left out; labels are padded so every value starts at column
  // 21.
  EXPECT_EQ(out,
            "[Copied]\n"
            "   /s/f\n"
            "   Size:             1.38 KB\n"
            "   Destination Path: /d/f\n"
            "   Time:             42ms\n"
            "\n");

  // apple_hash_missing with no apple_hash adds the single N/A line, after the Move Error line.
  r.apple_hash_missing = true;
  r.move_error = "Device or resource busy";
  out.clear();
  append_file_entry(out, r, HashMode::Full);
  EXPECT_EQ(out,
            "[Copied and Verified - Source Not Removed]\n"
            "   /s/f\n"
            "   Size:             1.38 KB\n"
            "   Source Hash:      aa\n"
            "   Destination Hash: aa\n"
            "   Destination Path: /d/f\n"
            "   Time:             42ms\n"
            "   Move Error:       Device or resource busy\n"
            "   Apple Hash:       N/A (not in Apple CSV)\n"
            "\n");

  // "Copy Verified" follows `verified`, not the destination's Apple match.
  r.move_error.reset();
  r.apple_hash_missing = false;
  r.apple_hash = "AA";
  r.src_matches_apple = true;
  r.dest_matches_apple = false;
  r.full_chain_verified = false;
  out.clear();
  append_file_entry(out, r, HashMode::Full);
  // The source matched and the copy is verified, yet with full_chain_verified false the custody
  // line still reads BROKEN.
  EXPECT_TRUE(out.ends_with("   Apple Hash:       AA\n"
                            "   Apple Match:      ✓ Transit OK\n"
                            "   Copy Verified:    ✓ Copy OK\n"
                            "   Chain of Custody: ✗ BROKEN\n"
                            "\n"))
      << out;
}

TEST(ReportText, SourcesBlockSingularAndPlural) {
  // Zero sources take the plural heading with no list; a source byte that is not valid UTF-8 goes
  // through lossy_utf8, so the expected text holds its replacement.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "Sources (0):\nDestination:        /d\n"},
      {{"/a"}, "Source:             /a\nDestination:        /d\n"},
      {{"/a", "/b\xff"}, "Sources (2):\n  - /a\n  - /b\xEF\xBF\xBD\nDestination:        /d\n"},
  };
  for (const auto& [sources, text] : cases) {
    StringSink sink;
    ASSERT_TRUE(write_sources_block(sink, sources, "/d").has_value());
    EXPECT_EQ(sink.text(), text);
  }
}

TEST(ReportText, SessionsBlockAndHashModeLine) {
  SessionSummary crashed;
  crashed.started_at = "2024-01-02 03:04:05";
  crashed.status = JobStatus::Unfinished;
  SessionSummary interrupted;
  interrupted.started_at = "2024-01-02 04:00:00";
  interrupted.ended_at = "2024-01-02 05:00:01";
  // 3601000 ms is one hour and one second, "1h 0m 1s"; the crashed session has no ended_at, so its
  // line holds only the start and status.
  interrupted.elapsed_ms = 3601000;
  interrupted.status = JobStatus::Interrupted;
  interrupted.error = "No space left";
  StringSink sink;
  const std::vector<SessionSummary> sessions = {crashed, interrupted};
  ASSERT_TRUE(write_sessions_block(sink, sessions).has_value());
  ASSERT_TRUE(write_hash_mode_line(sink, HashAlgorithm::Blake3, HashMode::Full).has_value());
  ASSERT_TRUE(write_hash_mode_line(sink, HashAlgorithm::Md5, HashMode::NoHash).has_value());
  EXPECT_EQ(sink.text(), std::string(kSeparatorLine) + "SESSIONS:\n" + std::string(kSeparatorLine) +
                             "1. 2024-01-02 03:04:05 — ENDED UNEXPECTEDLY (Vesk was closed or crashed)\n"
                             "2. 2024-01-02 04:00:00 → 2024-01-02 05:00:01 (1h 0m 1s) — INTERRUPTED\n"
                             "   Error: No space left\n"
                             "\n"
                             "Hash Mode:          BLAKE3 (full verify)\n"
                             "Hash Mode:          Disabled\n");
}

TEST(BufferedWriter, WritesWhenFullAndKeepsTheBufferOnFailure) {
  std::string target;
  int fail = 0;
  // An 8-byte buffer, with a target that fails with the errno in fail while it is non-zero.
  BufferedWriter writer(
      [&](std::string_view text) -> platform::OsResult<void> {
        if (fail > 0) return OsError{fail};
        target.append(text);
        return {};
      },
      8);
  ASSERT_TRUE(writer.write("abcde").has_value());
  EXPECT_EQ(target, "");
  // Filling exactly to capacity does not flush; the next byte that would not fit sends all 8 and
  // is kept.
  ASSERT_TRUE(writer.write("fgh").has_value());  // fits exactly
  EXPECT_EQ(target, "");
  ASSERT_TRUE(writer.write("i").has_value());
  EXPECT_EQ(target, "abcdefgh");
  // The buffered "i" goes first, then the longer text unbuffered, so order is kept.
  ASSERT_TRUE(writer.write("0123456789").has_value());  // larger than the buffer: straight through
  EXPECT_EQ(target, "abcdefghi0123456789");

  ASSERT_TRUE(writer.write("xy").has_value());
  fail = EIO;
  // A failed flush keeps both bytes buffered, so the next flush sends them once the target works.
  EXPECT_EQ(writer.flush().error(), OsError{EIO});
  EXPECT_EQ(writer.buffered(), 2u);
  fail = 0;
  ASSERT_TRUE(writer.flush().has_value());
  EXPECT_EQ(target, "abcdefghi0123456789xy");
}

}  // namespace
}  // namespace vesk::report
