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
void append_copy_summary(std::string& out, const copier::CopySessionResult& run, HashMode hash_mode);

// About the bytes of a summary: the keys and numbers of each row, its texts,
// and the counts; escapes make it a little more.
std::size_t summary_size_hint(const copier::CopySessionResult& run) {
  std::size_t n = 1024;
  const auto opt = [](const std::optional<std::string>& t) { return t ? t->size() : 0; };
  for (const FileCopyResult& r : run.results) {
    n += 480 + r.source_path.size() + r.dest_path.size() + r.src_hash.size() + r.dest_hash.size() +
         opt(r.skip_reason) + opt(r.error) + opt(r.metadata_error) + opt(r.apple_hash) + opt(r.move_error);
  }
  for (const auto& d : run.dir_errors) n += 8 + d.folder.native().size() + d.warning.size();
  return n;
}

// The payload with its summary written in place (null without a run), so
// that a run of many files builds its large payload once, in one buffer.
std::string complete_json(bool success, bool stopped, std::string_view status, const std::optional<std::string>& error,
                          const copier::CopySessionResult* run, HashMode hash_mode,
                          const std::optional<std::string>& job_id) {
  std::string out;
  if (run != nullptr) out.reserve(summary_size_hint(*run));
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
    append_copy_summary(out, *run, hash_mode);
  } else {
    out += "null";
  }
  json::key(out, "job_id");
  json::opt_text(out, job_id);
  out += '}';
  return out;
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
    if (r.verified) ++c.verified_count;
    if (!r.verified && !r.skipped && !unverified) ++c.failed_count;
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

// Rows [from, to), comma separated, with a comma first unless `from` is 0.
void append_rows_between(std::string& out, const std::vector<FileCopyResult>& rows, std::size_t from,
                         std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (i > 0) out += ',';
    append_result_row(out, rows[i]);
  }
}

std::string result_rows(const std::vector<FileCopyResult>& rows, std::size_t from, std::size_t to) {
  std::string part;
  part.reserve((to - from) * 600);
  append_rows_between(part, rows, from, to);
  return part;
}

// The completion of a large run waits on its rows, while the processors
// that copied its files stand idle: the rows are written in parts on
// threads of their own and joined in order. A part whose thread cannot be
// had is written here.
void append_result_rows(std::string& out, const std::vector<FileCopyResult>& rows) {
  constexpr std::size_t kRowsPerPart = 2048;
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parts = std::min(threads, (rows.size() + kRowsPerPart - 1) / kRowsPerPart);
  if (parts <= 1) {
    append_rows_between(out, rows, 0, rows.size());
    return;
  }
  const std::size_t per_part = (rows.size() + parts - 1) / parts;
  std::vector<std::future<std::string>> written;
  for (std::size_t p = 1; p < parts; ++p) {
    const std::size_t from = p * per_part;
    const std::size_t to = std::min(rows.size(), from + per_part);
    try {
      written.push_back(std::async(std::launch::async, result_rows, std::cref(rows), from, to));
    } catch (const std::system_error&) {
      break;
    }
  }
  append_rows_between(out, rows, 0, per_part);
  for (auto& part : written) out += part.get();
  const std::size_t done = std::min(rows.size(), (written.size() + 1) * per_part);
  append_rows_between(out, rows, done, rows.size());
}

void append_copy_summary(std::string& out, const copier::CopySessionResult& run, HashMode hash_mode) {
  const CopySummaryCounts c = count_copy_results(run);
  out += '{';
  json::key(out, "results");
  out += '[';
  append_result_rows(out, run.results);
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
  std::string out;
  append_copy_summary(out, run, hash_mode);
  return out;
}

std::string copy_complete_json(const copier::CopySessionResult& run, HashMode hash_mode) {
  std::optional<std::string> job_id;
  if (run.journal_kept) job_id = run.job_id;
  switch (run.outcome.kind) {
    case copier::CopyOutcome::Kind::Completed: return complete_json(true, false, "completed", {}, &run, hash_mode, job_id);
    case copier::CopyOutcome::Kind::Interrupted:
      return complete_json(false, false, "interrupted", run.outcome.text, &run, hash_mode, job_id);
    case copier::CopyOutcome::Kind::Stopped: return complete_json(false, true, "stopped", {}, &run, hash_mode, job_id);
  }
  return copy_failed_json("unknown run outcome");
}

std::string copy_failed_json(std::string_view why) {
  return complete_json(false, false, "failed", std::string(why), nullptr, HashMode::Full, std::nullopt);
}

}  // namespace vesk::app
