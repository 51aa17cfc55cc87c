/*
 * Checks the copy-result JSON writers against fixed texts: the unverified rule and the counts of
 * single-row runs, one row's full field order and escaping, the payload text writer byte for byte
 * against the engine's, a summary without files, a 10007-row completion split into parts, and the
 * completion payload for each outcome. The helpers build rows from two digest texts and a few
 * flags, and build Apple rows on top of a verified row.
 */
#include "core/copy_results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/payload_json.h"
#include "records/json_text.h"

#include <string>
#include <vector>

namespace vesk::app {
namespace {

// Any digest text will do here: rows only compare it with itself, with kNA or with a different
// text.
constexpr const char* kH = "aa11";
// The exact src_hash text that is_unverified looks for.
constexpr const char* kNA = "N/A";

// The paths are fixed, so cases differ only in digests, flags and error.
FileCopyResult row(std::string src_hash, std::string dest_hash, bool verified, bool skipped = false,
                   std::optional<std::string> error = std::nullopt) {
  FileCopyResult r;
  r.source_path = "/src/f";
  r.dest_path = "/dst/f";
  r.src_hash = std::move(src_hash);
  r.dest_hash = std::move(dest_hash);
  r.verified = verified;
  r.skipped = skipped;
  r.error = std::move(error);
  return r;
}

// Starts from a verified row with equal digests, so every Apple case adds one to verified_count
// and differs only in its icloud counters.
FileCopyResult apple(std::optional<bool> src, std::optional<bool> dest, std::optional<bool> chain) {
  FileCopyResult r = row(kH, kH, true);
  r.apple_hash = kH;
  r.src_matches_apple = src;
  r.dest_matches_apple = dest;
  r.full_chain_verified = chain;
  return r;
}

// `counts` is written for a run whose result list holds just this row.
struct Case {
  const char* what;
  FileCopyResult result;
  bool unverified;
  CopySummaryCounts counts;  // of a run holding this one row
};

// total_files is always 1 because each case's run has one row; the side counters stay zero unless
// the case sets them.
CopySummaryCounts counts(std::uint64_t verified, std::uint64_t failed, std::uint64_t unverified,
                         std::uint64_t skipped) {
  CopySummaryCounts c;
  c.total_files = 1;
  c.verified_count = verified;
  c.failed_count = failed;
  c.unverified_count = unverified;
  c.skipped_count = skipped;
  return c;
}

TEST(CopyResultsTest, UnverifiedRuleAndCountsPerRow) {
  // An error outranks `verified`: the last case is verified yet counts as failed. A skipped row
  // that is also verified counts in both verified and skipped.
  std::vector<Case> cases = {
      {"verified copy", row(kH, kH, true), false, counts(1, 0, 0, 0)},
      {"download without expected digest", row(kNA, kH, false), true, counts(0, 0, 1, 0)},
      {"hashing off", row(kNA, kNA, true), false, counts(1, 0, 0, 0)},
      {"skipped, no digest", row(kNA, kH, false, true), false, counts(0, 0, 0, 1)},
      {"failed", row(kNA, kNA, false, false, "Failed to copy file: x"), false, counts(0, 1, 0, 0)},
      {"failed download with digest", row(kNA, kH, false, false, "mismatch"), false, counts(0, 1, 0, 0)},
      {"keep-both match", row(kH, kH, true, true), false, counts(1, 0, 0, 1)},
      {"digests differ", row(kH, "bb22", false), false, counts(0, 1, 0, 0)},
      {"verified, then its sync failed", row(kH, kH, true, false, "the copy could not be forced to the drive: x"),
       false, counts(0, 1, 0, 0)},
  };
  {
    // All three Apple matches are true, so only the chain counter moves.
    Case c{"Apple chain verified", apple(true, true, true), false, counts(1, 0, 0, 0)};
    c.counts.icloud_chain_verified_count = 1;
    cases.push_back(c);
  }
  {
    // The source differs from Apple's digest; the source and destination still agree, so the row
    // remains verified.
    Case c{"Apple transit failure", apple(false, false, false), false, counts(1, 0, 0, 0)};
    c.counts.icloud_transit_failures = 1;
    cases.push_back(c);
  }
  {
    Case c{"Apple copy failure", apple(true, false, false), false, counts(1, 0, 0, 0)};
    c.counts.icloud_copy_failures = 1;
    cases.push_back(c);
  }
  // With no Apple data at all, no icloud counter moves.
  cases.push_back({"no Apple CSV", apple(std::nullopt, std::nullopt, std::nullopt), false, counts(1, 0, 0, 0)});
  {
    // One row can raise several side counters at once, and none of them touches the four main
    // counts.
    FileCopyResult r = row(kH, kH, true);
    r.apple_hash_missing = true;
    r.metadata_error = "times";
    r.moved = true;
    Case c{"missing from CSV, moved, metadata warning", r, false, counts(1, 0, 0, 0)};
    c.counts.icloud_missing_from_csv = 1;
    c.counts.meta_warning_count = 1;
    c.counts.moved_count = 1;
    cases.push_back(c);
  }
  {
    FileCopyResult r = row(kH, kH, true);
    r.move_error = "source kept";
    Case c{"move error", r, false, counts(1, 0, 0, 0)};
    c.counts.move_error_count = 1;
    cases.push_back(c);
  }
  // Each case is counted in a run of its own, so an expected count of 1 belongs to that row alone.
  for (const Case& c : cases) {
    EXPECT_EQ(is_unverified(c.result), c.unverified) << c.what;
    copier::CopySessionResult run;
    run.results = {c.result};
    EXPECT_EQ(count_copy_results(run), c.counts) << c.what;
  }
}

// The quote is escaped, the invalid byte 0xff comes out as U+FFFD (bytes EF BF BD), unset
// optionals are written as null, and `unverified` comes last.
TEST(CopyResultsTest, RowJsonHasEveryFieldInOrder) {
  FileCopyResult r = apple(true, false, false);
  r.source_path = "/src/\"q\".txt";
  r.dest_path = std::string("/dst/\xff.txt");
  // 2^64-1 is written in full, so the number never passes through a double.
  r.file_size = 18446744073709551615u;
  r.skip_reason = "why";
  r.copy_time_ms = 12;
  EXPECT_EQ(copy_result_row_json(r),
            "{\"source_path\":\"/src/\\\"q\\\".txt\",\"dest_path\":\"/dst/\xef\xbf\xbd.txt\","
            "\"file_size\":18446744073709551615,\"src_hash\":\"aa11\",\"dest_hash\":\"aa11\",\"verified\":true,"
            "\"skipped\":false,\"skip_reason\":\"why\",\"error\":null,\"copy_time_ms\":12,\"metadata_error\":null,"
            "\"apple_hash\":\"aa11\",\"src_matches_apple\":true,\"dest_matches_apple\":false,"
            "\"full_chain_verified\":false,\"apple_hash_missing\":false,\"moved\":false,\"move_error\":null,"
            "\"unverified\":false}");
}

// The payloads' text writer must give the bytes of the engine's, whatever
// the text: every byte value alone and between plain text, and texts that
// are not UTF-8.
TEST(CopyResultsTest, PayloadTextWriterMatchesTheEngineEscaping) {
  // The last text has its length given as 8, so the NUL and the bytes after it are kept.
  std::vector<std::string> texts = {"", "plain/path.txt", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80",
                                    "\xff", "a\xc3(b", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ab\xe2\x82",
                                    "\"\\\"\\", std::string("\x7f\x1f\x01\0 end", 8)};
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    texts.push_back(byte);
    texts.push_back("head " + byte + " tail");
  }
  for (const std::string& t : texts) {
    // Both writers append to "x", so the test checks appending to existing text and not only
    // writing into an empty string.
    std::string engine = "x";
    append_json_text(engine, t);
    std::string ours = "x";
    json::text(ours, t);
    EXPECT_EQ(ours, engine) << "a text of " << t.size() << " bytes";
  }
}

// The results list stays present and empty. not_attempted_count is 2, the size of its list, and
// icloud_missing_from_disk is 1, one entry. report_error sits between not_attempted_count and
// moved_count.
TEST(CopyResultsTest, SummaryOfARunWithoutFilesStillCarriesItsLists) {
  copier::CopySessionResult run;
  run.not_attempted = {"/src/a", "/src/b"};
  run.missing_from_disk = {{"x.jpg", "ab"}};
  run.report_error = "Failed to write report: No space left on device";
  run.dir_errors = {{"/dst/d", "times not restored"}};
  EXPECT_EQ(copy_summary_json(run, HashMode::NoHash),
            R"({"results":[],"dir_errors":[["/dst/d","times not restored"]],"total_files":0,"verified_count":0,)"
            R"("failed_count":0,"unverified_count":0,"skipped_count":0,"meta_warning_count":0,)"
            R"("not_attempted_count":2,"report_error":"Failed to write report: No space left on device",)"
            R"("moved_count":0,"move_error_count":0,"icloud_chain_verified_count":0,"icloud_transit_failures":0,)"
            R"("icloud_copy_failures":0,"icloud_missing_from_csv":0,"icloud_missing_from_disk":1,"hash_mode":"no_hash"})");
}

TEST(CopyResultsTest, ALargeRunsRowsComeInOrderEachOnce) {
  // Enough rows to be written in parts; every row differs from the next.
  copier::CopySessionResult run;
  std::string expected = R"({"results":[)";
  // 10007 rows make nine parts of 1024 (9216 rows) and a last part of 791, ten in all.
  for (std::size_t i = 0; i < 10007; ++i) {
    // The verified and skipped patterns, together with file_size = i, make each row differ from
    // its neighbours.
    FileCopyResult r = row(kH, kH, i % 3 != 0, i % 7 == 0);
    // The quote in each path makes every row go through escaping.
    r.source_path = "/src/d" + std::to_string(i / 100) + "/f\"" + std::to_string(i);
    r.file_size = i;
    if (i > 0) expected += ',';
    expected += copy_result_row_json(r);
    run.results.push_back(std::move(r));
  }
  expected += "],";
  const std::string summary = copy_summary_json(run, HashMode::Full);
  // A summary begins with its rows, comma-joined inside "results":[ ... ],.
  EXPECT_EQ(summary.substr(0, expected.size()), expected);
  // The completion's rows come apart, in parts of whole rows: each part is
  // a list of rows when bracketed, and the rest holds their empty list.
  const SplicedPayload spliced = copy_complete_spliced(run, HashMode::Full);
  EXPECT_EQ(spliced.path, (std::vector<std::string>{"results", "results"}));
  ASSERT_EQ(spliced.items.size(), 10u);
  std::size_t rows = 0;
  for (const std::string& part : spliced.items) {
    const nlohmann::json list = nlohmann::json::parse("[" + part + "]");
    EXPECT_EQ(list.size(), rows + 1024 <= 10007 ? 1024u : 10007u - rows);
    // A part's first file_size equals the number of rows before it, which proves the parts keep
    // their order.
    EXPECT_EQ(list.front()["file_size"], rows);
    rows += list.size();
  }
  EXPECT_EQ(rows, 10007u);
  // `at` points at the `]` of an empty list, so the rows are spliced in between the brackets.
  EXPECT_EQ(spliced.text.substr(spliced.at - 1, 2), "[]");
  EXPECT_EQ(nlohmann::json::parse(spliced.text)["results"]["results"], nlohmann::json::array());
  // Joined, the text holds the summary as it is written on its own. Compared
  // as a truth: a difference in ten thousand rows is no use printed.
  const std::string whole = spliced_text(spliced);
  // The 10 skips the text `"results":`, which is 10 characters long, so the comparison starts at
  // the summary's `{`.
  EXPECT_TRUE(whole.substr(whole.find(R"("results":{)") + 10, summary.size()) == summary);
}

TEST(CopyResultsTest, CompletePayloadPerOutcomeAndJobIdRule) {
  copier::CopySessionResult run;
  // The id text is opaque; it shows up only when the journal is kept.
  run.job_id = "20240501-100000-00AB";
  const std::string summary = copy_summary_json(run, HashMode::Full);
  struct Row {
    copier::CopyOutcome outcome;
    bool kept;
    std::string expected;
  };
  // Only "completed" has success true, and only "stopped" has stopped true. error carries the
  // interrupted outcome's text.
  const Row rows[] = {
      {copier::CopyOutcome::completed(), false,
       R"({"success":true,"stopped":false,"status":"completed","error":null,"results":)" + summary +
           R"(,"job_id":null})"},
      {copier::CopyOutcome::completed(), true,
       R"({"success":true,"stopped":false,"status":"completed","error":null,"results":)" + summary +
           R"(,"job_id":"20240501-100000-00AB"})"},
      {copier::CopyOutcome::interrupted("disk gone"), true,
       R"({"success":false,"stopped":false,"status":"interrupted","error":"disk gone","results":)" + summary +
           R"(,"job_id":"20240501-100000-00AB"})"},
      {copier::CopyOutcome::stopped(), true,
       R"({"success":false,"stopped":true,"status":"stopped","error":null,"results":)" + summary +
           R"(,"job_id":"20240501-100000-00AB"})"},
  };
  // The same run is reused with only its outcome and journal flag changed, so the summary computed
  // once above still applies.
  for (const Row& r : rows) {
    run.outcome = r.outcome;
    run.journal_kept = r.kept;
    EXPECT_EQ(copy_complete_json(run, HashMode::Full), r.expected);
  }
  // A failed payload has null results and a null job_id, with `why` as its error.
  EXPECT_EQ(copy_failed_json("Directory not found: no sources provided"),
            R"({"success":false,"stopped":false,"status":"failed","error":"Directory not found: no sources provided",)"
            R"("results":null,"job_id":null})");
}

}  // namespace
}  // namespace vesk::app
