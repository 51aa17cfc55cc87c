/*
 * Builds the plain-text pieces of a copy report: time formats, fixed-width label columns, status
 * words, and whole blocks for sources, sessions, hash mode and one file entry. Each block
 * assembles its lines in a local string and hands it to the sink in a single write, returning that
 * write's result. file_entry_tag picks an entry's tag from an ordered series of checks on the
 * result, and append_file_entry adds the detail lines below it.
 */
#include "report/report_text.h"

#include <charconv>
#include <optional>

#include "base/path.h"
#include "base/utf8.h"

namespace vesk::report {
namespace {

// Each line is 58 characters plus its line feed; the asserts hold the constants to that width if
// they are edited.
static_assert(kBannerLine.size() == 59 && kSeparatorLine.size() == 59);
static_assert(kForensicTitleLine.size() == 59);

// to_chars instead of printf: the GUI toolkit may set a locale with a
// decimal comma, and the rounding is the same (exact value, ties to even).
std::string fixed2(double value) {
  char buf[64];
  // to_chars writes no terminator, so the string runs from buf to r.ptr; 3.333 becomes "3.33".
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

// "   {label}" padded to 21 characters, `value`, line feed.
void detail_line(std::string& out, std::string_view label, std::string_view value) {
  out += "   ";
  out += label;
  // Pads the label to 18 so, after the three-space indent, every value starts at column 21:
  // "Size:" (5) gets 13 spaces, and a label of 18 or more gets none.
  if (label.size() < 18) out.append(18 - label.size(), ' ');
  out += value;
  out += '\n';
}

bool both_digests_differ(const FileCopyResult& r) {
  // True only when both sides have a real digest and they differ; a missing digest on either side
  // is never a mismatch.
  return r.src_hash != kNoDigest && r.dest_hash != kNoDigest && r.src_hash != r.dest_hash;
}

}  // namespace

std::string_view status_word(JobStatus status) {
  switch (status) {
    case JobStatus::Running: return "IN PROGRESS";
    case JobStatus::Completed: return "Completed";
    case JobStatus::Interrupted: return "INTERRUPTED";
    case JobStatus::Stopped: return "STOPPED BY USER";
    case JobStatus::Failed: return "FAILED TO START";
    case JobStatus::Unfinished: return "ENDED UNEXPECTEDLY (Vesk was closed or crashed)";
  }
  // Reached only for a value outside the listed enumerators, which gets an empty word.
  return "";
}

std::string_view algorithm_name(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::Sha256: return "SHA256";
    case HashAlgorithm::Blake3: return "BLAKE3";
    case HashAlgorithm::Md5: return "MD5";
  }
  return "";
}

std::string format_duration_ms(std::uint64_t ms) {
  // The unit is chosen on the raw milliseconds before rounding, so 59999 stays in seconds and
  // prints "60.00s", while 125000 is 2.0833 minutes, "2.08m".
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms < 60000) return fixed2(static_cast<double>(ms) / 1000.0) + "s";
  return fixed2(static_cast<double>(ms) / 60000.0) + "m";
}

std::string format_elapsed(std::uint64_t ms) {
  // s is whole seconds, h whole hours, m minutes within the hour, r seconds within the minute:
  // 90061000 gives s = 90061, h = 25, m = 1, r = 1, "25h 1m 1s"; leftover milliseconds are
  // dropped, so 7200500 is "2h 0m 0s".
  const std::uint64_t s = ms / 1000, h = ms / 3600000, m = (s % 3600) / 60, r = s % 60;
  if (ms >= 3600000) return std::to_string(h) + "h " + std::to_string(m) + "m " + std::to_string(r) + "s";
  // Below an hour s is under 3600, so this tests for at least a minute; 3599999 gives "59m 59s".
  if (s % 3600 >= 60) return std::to_string(m) + "m " + std::to_string(r) + "s";
  if (ms >= 1000) return std::to_string(s) + "s";
  return std::to_string(ms) + "ms";
}

bool is_unverified_download(const FileCopyResult& result) {
  // The destination was hashed but the source had no digest to compare with; a skipped or failed
  // result never counts.
  return !result.skipped && !result.error && result.src_hash == kNoDigest && result.dest_hash != kNoDigest;
}

std::uint64_t count_unverified_downloads(std::span<const FileCopyResult> results) {
  std::uint64_t n = 0;
  for (const FileCopyResult& r : results) n += is_unverified_download(r) ? 1 : 0;
  return n;
}

std::uint64_t count_copy_failures(std::span<const FileCopyResult> results) {
  std::uint64_t n = 0;
  for (const FileCopyResult& r : results) {
    // Both fields are optional: comparing with true and false counts only results where both are
    // known, the source matched and the destination did not.
    n += (r.src_matches_apple == true && r.dest_matches_apple == false) ? 1 : 0;
  }
  return n;
}

std::string value_line(std::string_view label, std::string_view value) {
  std::string line(label);
  // Pads to 20 so top-level values start at column 21: "Hash Mode:" (10) gets 10 spaces.
  if (line.size() < 20) line.append(20 - line.size(), ' ');
  line += value;
  line += '\n';
  return line;
}

platform::OsResult<void> write_sources_block(TextSink& sink, std::span<const std::string> sources,
                                             std::string_view destination) {
  std::string out;
  // Exactly one source takes the singular line; zero or several take the counted heading, zero
  // giving "Sources (0):" with no list.
  if (sources.size() == 1) {
    out += value_line("Source:", lossy_utf8(sources[0]));
  } else {
    out += "Sources (" + std::to_string(sources.size()) + "):\n";
    for (const std::string& s : sources) out += "  - " + lossy_utf8(s) + "\n";
  }
  out += value_line("Destination:", lossy_utf8(destination));
  return sink.write(out);
}

platform::OsResult<void> write_sessions_block(TextSink& sink, std::span<const SessionSummary> sessions) {
  std::string out;
  out += kSeparatorLine;
  out += "SESSIONS:\n";
  out += kSeparatorLine;
  std::size_t number = 0;
  for (const SessionSummary& s : sessions) {
    // Numbered from 1 in the order given; end and elapsed time appear only when ended_at is set.
    out += std::to_string(++number) + ". " + s.started_at;
    if (s.ended_at) out += " → " + *s.ended_at + " (" + format_elapsed(s.elapsed_ms) + ")";
    out += " — ";
    out += status_word(s.status);
    out += '\n';
    if (s.error) out += "   Error: " + *s.error + "\n";
  }
  out += '\n';
  return sink.write(out);
}

platform::OsResult<void> write_hash_mode_line(TextSink& sink, HashAlgorithm algorithm, HashMode hash_mode) {
  // NoHash ignores the algorithm; any other mode prints it with "(full verify)".
  if (hash_mode == HashMode::NoHash) return sink.write(value_line("Hash Mode:", "Disabled"));
  return sink.write(value_line("Hash Mode:", std::string(algorithm_name(algorithm)) + " (full verify)"));
}

std::string_view file_entry_tag(const FileCopyResult& r, HashMode hash_mode) {
  const bool hashing = hash_mode == HashMode::Full;
  // The first rule that applies wins: skipped before anything else, then an unverified download,
  // then the verified outcomes, where an error still means failure.
  if (r.skipped) return "[Skipped]";
  if (is_unverified_download(r)) return "[Downloaded - Not Verified]";
  if (r.verified) {
    if (r.error) return "[Failed]";
    if (r.moved) return hashing ? "[Moved and Verified]" : "[Moved]";
    if (!r.move_error) return hashing ? "[Copied and Verified]" : "[Copied]";
    return hashing ? "[Copied and Verified - Source Not Removed]" : "[Copied - Source Not Removed]";
  }
  // For an unverified result a real digest mismatch outranks the error text; with no mismatch and
  // no error, as with equal digests never marked verified, the tag is still a verification
  // failure.
  if (both_digests_differ(r)) return "[Failed - Verification]";
  if (r.error) return "[Failed]";
  return "[Failed - Verification]";
}

void append_file_entry(std::string& out, const FileCopyResult& r, HashMode hash_mode) {
  const bool hashing = hash_mode == HashMode::Full;
  out += file_entry_tag(r, hash_mode);
  out += '\n';
  out += "   " + lossy_utf8(r.source_path) + "\n";
  detail_line(out, "Size:", format_size(r.file_size));
  // Digest lines appear only with HashMode::Full.
  if (hashing) {
    detail_line(out, "Source Hash:", r.src_hash);
    detail_line(out, "Destination Hash:", r.dest_hash);
  }
  detail_line(out, "Destination Path:", lossy_utf8(r.dest_path));
  detail_line(out, "Time:", format_duration_ms(r.copy_time_ms));
  if (r.skip_reason) detail_line(out, "Skip Reason:", *r.skip_reason);
  if (r.error) detail_line(out, "Error:", *r.error);
  if (is_unverified_download(r)) {
    detail_line(out, "Note:",
                "No expected hash was given, so the download was hashed but not checked against anything.");
  }
  if (r.move_error) detail_line(out, "Move Error:", *r.move_error);
  if (r.metadata_error) detail_line(out, "Metadata Warning:", *r.metadata_error);
  // Without an Apple digest a line appears only when apple_hash_missing is set; with one, all four
  // Apple lines appear, and an unset src_matches_apple or full_chain_verified reads as the failure
  // text.
  if (!r.apple_hash) {
    if (r.apple_hash_missing) detail_line(out, "Apple Hash:", "N/A (not in Apple CSV)");
  } else {
    detail_line(out, "Apple Hash:", *r.apple_hash);
    detail_line(out, "Apple Match:",
                r.src_matches_apple == true ? "✓ Transit OK" : "✗ TRANSIT FAILURE (file may have been altered)");
    detail_line(out, "Copy Verified:", r.verified ? "✓ Copy OK" : "✗ COPY FAILURE");
    detail_line(out, "Chain of Custody:", r.full_chain_verified == true ? "✓ FULLY VERIFIED" : "✗ BROKEN");
  }
  out += '\n';
}

platform::OsResult<void> write_file_entry(TextSink& sink, const FileCopyResult& result, HashMode hash_mode) {
  std::string out;
  append_file_entry(out, result, hash_mode);
  return sink.write(out);
}

}  // namespace vesk::report
