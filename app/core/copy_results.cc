#include "core/copy_results.h"

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "base/path.h"
#include "core/payload_json.h"

namespace vesk::app {

namespace {

constexpr std::string_view kNoDigest = "N/A";

void append_result_row(std::string& out, const FileCopyResult& r);
void append_copy_summary(SplicedPayload& payload, const copier::CopySessionResult& run, HashMode hash_mode);

// About the bytes of a row: its keys and numbers and its texts; escapes
// make it a little more.
std::size_t row_size_hint(const FileCopyResult& r) {
  const auto opt = [](const std::optional<std::string>& t) { return t ? t->size() : 0; };
  return 480 + r.source_path.size() + r.dest_path.size() + r.src_hash.size() + r.dest_hash.size() +
         opt(r.skip_reason) + opt(r.error) + opt(r.metadata_error) + opt(r.apple_hash) + opt(r.move_error);
}

// The payload, with its summary's rows apart (none without a run), so that
// a run of many files writes each byte of its large payload once.
SplicedPayload complete_json(bool success, bool stopped, std::string_view status,
                             const std::optional<std::string>& error, const copier::CopySessionResult* run,
                             HashMode hash_mode, const std::optional<std::string>& job_id) {
  SplicedPayload payload;
  std::string& out = payload.text;
  out += '{';
  json::key(out, "success");
  json::boolean(out, success);
  json::key(out, "stopped");
  json::boolean(out, stopped);
  json::key(out, "status");
  json::text(out, status);
  json::key(out, "error");
  json::opt_text(out, error);
  json::key(out, "results");
  if (run != nullptr) {
    append_copy_summary(payload, *run, hash_mode);
    payload.path = {"results", "results"};
  } else {
    out += "null";
  }
  json::key(out, "job_id");
  json::opt_text(out, job_id);
  out += '}';
  return payload;
}

}  // namespace

bool is_unverified(const FileCopyResult& r) {
  return !r.skipped && !r.error && r.src_hash == kNoDigest && r.dest_hash != kNoDigest;
}

CopySummaryCounts count_copy_results(const copier::CopySessionResult& run) {
  CopySummaryCounts c;
  for (const FileCopyResult& r : run.results) {
    const bool unverified = is_unverified(r);
    ++c.total_files;
    // Counted as the rows are marked: a file verified whose result failed a
    // later step (its sync, its journal line) is a failure.
    const bool verified = r.verified && !r.error;
    if (verified) ++c.verified_count;
    if (!verified && !r.skipped && !unverified) ++c.failed_count;
    if (unverified) ++c.unverified_count;
    if (r.skipped) ++c.skipped_count;
    if (r.metadata_error) ++c.meta_warning_count;
    if (r.moved) ++c.moved_count;
    if (r.move_error) ++c.move_error_count;
    if (r.full_chain_verified == true) ++c.icloud_chain_verified_count;
    if (r.src_matches_apple == false) ++c.icloud_transit_failures;
    if (r.src_matches_apple == true && r.dest_matches_apple == false) ++c.icloud_copy_failures;
    if (r.apple_hash_missing) ++c.icloud_missing_from_csv;
  }
  c.not_attempted_count = run.not_attempted.size();
  c.icloud_missing_from_disk = run.missing_from_disk.size();
  return c;
}

std::string copy_result_row_json(const FileCopyResult& r) {
  std::string out;
  append_result_row(out, r);
  return out;
}

namespace {

// The keys are written as literals: this runs once per file of the run.
// Paths go to the writer as they are; it writes a path that is not UTF-8 in
// the lossy form path_display gives.
void append_result_row(std::string& out, const FileCopyResult& r) {
  out += "{\"source_path\":";
  json::text(out, r.source_path);
  out += ",\"dest_path\":";
  json::text(out, r.dest_path);
  out += ",\"file_size\":";
  json::u64(out, r.file_size);
  out += ",\"src_hash\":";
  json::text(out, r.src_hash);
  out += ",\"dest_hash\":";
  json::text(out, r.dest_hash);
  out += ",\"verified\":";
  json::boolean(out, r.verified);
  out += ",\"skipped\":";
  json::boolean(out, r.skipped);
  out += ",\"skip_reason\":";
  json::opt_text(out, r.skip_reason);
  out += ",\"error\":";
  json::opt_text(out, r.error);
  out += ",\"copy_time_ms\":";
  json::u64(out, r.copy_time_ms);
  out += ",\"metadata_error\":";
  json::opt_text(out, r.metadata_error);
  out += ",\"apple_hash\":";
  json::opt_text(out, r.apple_hash);
  out += ",\"src_matches_apple\":";
  json::opt_bool(out, r.src_matches_apple);
  out += ",\"dest_matches_apple\":";
  json::opt_bool(out, r.dest_matches_apple);
  out += ",\"full_chain_verified\":";
  json::opt_bool(out, r.full_chain_verified);
  out += ",\"apple_hash_missing\":";
  json::boolean(out, r.apple_hash_missing);
  out += ",\"moved\":";
  json::boolean(out, r.moved);
  out += ",\"move_error\":";
  json::opt_text(out, r.move_error);
  out += ",\"unverified\":";
  json::boolean(out, is_unverified(r));
  out += '}';
}

// The most rows in one part of a summary's rows: a part stays well under
// the size a shell hands a window in one piece.
constexpr std::size_t kRowsPerPart = 1024;

// Rows [from, to), comma separated.
std::string rows_between(const std::vector<FileCopyResult>& rows, std::size_t from, std::size_t to) {
  std::size_t size = 0;
  for (std::size_t i = from; i < to; ++i) size += row_size_hint(rows[i]) + 1;
  std::string out;
  out.reserve(size);
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    append_result_row(out, rows[i]);
  }
  return out;
}

// The rows in parts of kRowsPerPart rows. The completion of a large run
// waits on its rows, while the processors that copied its files stand idle:
// the parts are written on threads of their own, each a run of consecutive
// parts. Parts whose thread cannot be had are written on this one.
std::vector<std::string> result_row_parts(const std::vector<FileCopyResult>& rows) {
  const std::size_t count = (rows.size() + kRowsPerPart - 1) / kRowsPerPart;
  std::vector<std::string> parts(count);
  if (count == 0) return parts;
  const auto write_parts = [&rows, &parts](std::size_t from, std::size_t to) {
    for (std::size_t p = from; p < to; ++p) {
      parts[p] = rows_between(rows, p * kRowsPerPart, std::min(rows.size(), (p + 1) * kRowsPerPart));
    }
  };
  const std::size_t threads = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  const auto first_of = [count, threads](std::size_t t) { return t * count / threads; };
  std::size_t started = 1;
  std::vector<std::future<void>> helpers;
  for (; started < threads; ++started) {
    try {
      helpers.push_back(std::async(std::launch::async, write_parts, first_of(started), first_of(started + 1)));
    } catch (const std::system_error&) {
      break;
    }
  }
  write_parts(0, first_of(1));
  write_parts(first_of(started), count);
  for (auto& h : helpers) h.get();
  return parts;
}

void append_copy_summary(SplicedPayload& payload, const copier::CopySessionResult& run, HashMode hash_mode) {
  const CopySummaryCounts c = count_copy_results(run);
  std::string& out = payload.text;
  out += '{';
  json::key(out, "results");
  out += '[';
  payload.at = out.size();
  payload.items = result_row_parts(run.results);
  out += ']';
  json::key(out, "dir_errors");
  out += '[';
  for (std::size_t i = 0; i < run.dir_errors.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    json::text(out, path_display(run.dir_errors[i].folder));
    out += ',';
    json::text(out, run.dir_errors[i].warning);
    out += ']';
  }
  out += ']';
  json::count(out, "total_files", c.total_files);
  json::count(out, "verified_count", c.verified_count);
  json::count(out, "failed_count", c.failed_count);
  json::count(out, "unverified_count", c.unverified_count);
  json::count(out, "skipped_count", c.skipped_count);
  json::count(out, "meta_warning_count", c.meta_warning_count);
  json::count(out, "not_attempted_count", c.not_attempted_count);
  json::key(out, "report_error");
  json::opt_text(out, run.report_error);
  // Only when there is something to say, as for a job whose report and
  // records are all its own the summary stays as it was.
  if (run.report_note) {
    json::key(out, "report_note");
    json::opt_text(out, run.report_note);
  }
  if (run.records_note) {
    json::key(out, "records_note");
    json::opt_text(out, run.records_note);
  }
  json::count(out, "moved_count", c.moved_count);
  json::count(out, "move_error_count", c.move_error_count);
  json::count(out, "icloud_chain_verified_count", c.icloud_chain_verified_count);
  json::count(out, "icloud_transit_failures", c.icloud_transit_failures);
  json::count(out, "icloud_copy_failures", c.icloud_copy_failures);
  json::count(out, "icloud_missing_from_csv", c.icloud_missing_from_csv);
  json::count(out, "icloud_missing_from_disk", c.icloud_missing_from_disk);
  // The page draws the results by the mode they were made with, whatever its
  // setting is by the time it shows them.
  json::key(out, "hash_mode");
  json::text(out, hash_mode == HashMode::NoHash ? "no_hash" : "full");
  out += '}';
}

}  // namespace

std::string copy_summary_json(const copier::CopySessionResult& run, HashMode hash_mode) {
  SplicedPayload summary;
  append_copy_summary(summary, run, hash_mode);
  return spliced_text(summary);
}

SplicedPayload copy_complete_spliced(const copier::CopySessionResult& run, HashMode hash_mode) {
  std::optional<std::string> job_id;
  if (run.journal_kept) job_id = run.job_id;
  switch (run.outcome.kind) {
    case copier::CopyOutcome::Kind::Completed: return complete_json(true, false, "completed", {}, &run, hash_mode, job_id);
    case copier::CopyOutcome::Kind::Interrupted:
      return complete_json(false, false, "interrupted", run.outcome.text, &run, hash_mode, job_id);
    case copier::CopyOutcome::Kind::Stopped: return complete_json(false, true, "stopped", {}, &run, hash_mode, job_id);
  }
  return whole_payload(copy_failed_json("unknown run outcome"));
}

std::string copy_complete_json(const copier::CopySessionResult& run, HashMode hash_mode) {
  return spliced_text(copy_complete_spliced(run, hash_mode));
}

std::string copy_failed_json(std::string_view why) {
  return complete_json(false, false, "failed", std::string(why), nullptr, HashMode::Full, std::nullopt).text;
}

}  // namespace vesk::app
