/*
 * Shared fixtures for the report tests: expect_golden compares a text with a stored golden under
 * the report test-data folder, digest makes fake hashes, and the builders return sessions and
 * per-session result sets. Each result in first_session_results and second_session_results covers
 * one outcome. copy_report_test picks them by index, so changing their order changes what those
 * tests check.
 */
#include "report/golden.h"

#include <filesystem>

#include "testing/golden.h"

namespace vesk::report::testing {

void expect_golden(std::string_view name, const std::string& actual) {
  vesk::testing::expect_golden(VESK_REPORT_TESTDATA, name, actual);
}

// 64 copies of one character, the length of a hex SHA-256 digest, so fixture hashes differ only by
// the chosen character.
std::string digest(char c) { return std::string(64, c); }

std::vector<std::string> fixture_sources() {
  return {"/evidence/case", "https://example.org/report.pdf", "https://example.org/matched.zip"};
}

SessionSummary crashed_session() {
  SessionSummary s;
  s.started_at = "2024-05-01 09:00:00";
  s.status = JobStatus::Unfinished;
  return s;
}

SessionSummary running_session() {
  SessionSummary s;
  s.started_at = "2024-05-01 10:00:00";
  s.status = JobStatus::Running;
  return s;
}

namespace {

// A result under the case folders with no-digest hashes; callers overwrite the fields their
// outcome needs.
FileCopyResult local(std::string_view name) {
  FileCopyResult r;
  r.source_path = std::filesystem::path("/evidence/case") / name;
  r.dest_path = std::filesystem::path("/mnt/dest/case") / name;
  r.src_hash = std::string(kNoDigest);
  r.dest_hash = std::string(kNoDigest);
  return r;
}

// The full chain counts as verified only when both sides match the CSV hash; e.g. mismatch's
// (true, false) gives false.
void apple(FileCopyResult& r, std::string hash, bool src_matches, bool dest_matches) {
  r.apple_hash = std::move(hash);
  r.src_matches_apple = src_matches;
  r.dest_matches_apple = dest_matches;
  r.full_chain_verified = src_matches && dest_matches;
}

}  // namespace

std::vector<FileCopyResult> first_session_results() {
  FileCopyResult copied = local("a.txt");
  copied.file_size = 1152;
  copied.src_hash = copied.dest_hash = digest('a');
  copied.verified = true;
  copied.copy_time_ms = 1500;
  apple(copied, digest('A'), true, true);

  // Skipped before any copy: no hashes and not verified.
  FileCopyResult skipped = local("b.txt");
  skipped.file_size = 10;
  skipped.skipped = true;
  skipped.skip_reason = "destination file already exists";

  FileCopyResult download;
  download.source_path = "https://example.org/report.pdf";
  download.dest_path = "/mnt/dest/report.pdf";
  // 3 MiB plus 5000 bytes, with no source digest, so it is an unverified download.
  download.file_size = 3 * 1048576 + 5000;
  download.src_hash = std::string(kNoDigest);
  download.dest_hash = digest('d');
  download.copy_time_ms = 61000;
  return {copied, skipped, download};
}

std::vector<FileCopyResult> second_session_results() {
  // Both skipped and verified, the keep-both match whose counting the Failed tests check.
  FileCopyResult keep_both = local("c.jpg");
  keep_both.file_size = 2048;
  keep_both.src_hash = keep_both.dest_hash = digest('c');
  keep_both.verified = true;
  keep_both.skipped = true;
  keep_both.skip_reason = "destination verified (hash match)";

  FileCopyResult mismatch = local("d.mov");
  // 5 GiB; the ull suffix keeps the product from overflowing int.
  mismatch.file_size = 5ull * 1073741824;
  mismatch.src_hash = digest('e');
  mismatch.dest_hash = digest('f');
  mismatch.error = "Hash mismatch!";
  mismatch.copy_time_ms = 125000;
  apple(mismatch, digest('e'), true, false);

  FileCopyResult failed = local("e\xff.bin");
  failed.error = "Failed to copy file: source vanished during the copy";
  failed.copy_time_ms = 5123;

  FileCopyResult transit = local("f.heic");
  transit.file_size = 700;
  transit.src_hash = transit.dest_hash = digest('1');
  transit.verified = true;
  transit.copy_time_ms = 12;
  transit.metadata_error = "file times could not be set";
  // Neither side matches the CSV hash, yet the copy itself verified and only its file times
  // failed.
  apple(transit, digest('2'), false, false);

  FileCopyResult not_listed = local("g.png");
  not_listed.file_size = 1023;
  not_listed.src_hash = not_listed.dest_hash = digest('3');
  not_listed.verified = true;
  not_listed.copy_time_ms = 999;
  // Flagged as missing from the CSV hash list rather than given an apple_hash.
  not_listed.apple_hash_missing = true;

  FileCopyResult matched;
  matched.source_path = "https://example.org/matched.zip";
  matched.dest_path = "/mnt/dest/matched.zip";
  matched.file_size = 1048576;
  // The two hashes differ only in letter case, yet the result is verified.
  matched.src_hash = "ABC123";
  matched.dest_hash = "abc123";
  matched.verified = true;
  matched.copy_time_ms = 1000;
  // Order is relied on: tests take index 0 as the keep-both match and index 1 as the mismatch; in
  // the first session, index 0 is the copied file and index 2 is the download.
  return {keep_both, mismatch, failed, transit, not_listed, matched};
}

}  // namespace vesk::report::testing
