#include "core/job_commands.h"

#include "core/json_out.h"
#include "job/job_store.h"
#include "records/records.h"

namespace vesk::app {

namespace {

// The form's word for an algorithm (the settings' and the copy command's).
std::string form_algorithm_word(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::Md5: return "md5";
    case HashAlgorithm::Blake3: return "blake3";
    case HashAlgorithm::Sha256: break;
  }
  return "sha256";
}

nlohmann::ordered_json entry_json(const job::JobListEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = lossy_text(e.id);
  j["created_at"] = lossy_text(e.created_at);
  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
  for (const std::string& s : e.sources) sources.push_back(lossy_text(s));
  j["sources"] = std::move(sources);
  j["destination"] = lossy_text(e.destination);
  j["move_files"] = e.move_files;
  j["done_files"] = e.done_files;
  j["failed_files"] = e.failed_files;
  j["last_status"] = std::string(to_word(e.last_status));
  j["last_error"] = lossy_optional_text(e.last_error);
  j["last_activity"] = lossy_text(e.last_activity);
  // Each source's expected digest and Apple CSV in the copy command's own
  // forms, so that a form rebuilt from the job sends them again.
  nlohmann::ordered_json hashes = nlohmann::ordered_json::array();
  for (const std::optional<ExpectedHash>& h : e.expected_hashes) {
    hashes.push_back(h ? nlohmann::ordered_json{{"algorithm", form_algorithm_word(h->algorithm)},
                                                {"value", lossy_text(h->digest)}}
                       : nlohmann::ordered_json(nullptr));
  }
  j["source_hashes"] = std::move(hashes);
  nlohmann::ordered_json csvs = nlohmann::ordered_json::array();
  for (const std::optional<std::string>& csv : e.icloud_csvs) csvs.push_back(lossy_optional_text(csv));
  j["icloud_csv_paths"] = std::move(csvs);
  j["report_enabled"] = e.report_enabled;
  j["report_path"] = lossy_optional_text(e.report_path);
  return j;
}

}  // namespace

std::string invalid_job_id_text(std::string_view id) {
  return engine_error_text(EngineError::read_file(job::invalid_job_id_reason(id)));
}

std::string job_list_json(const std::vector<job::JobListEntry>& entries, const StoredReportNotes& notes) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const job::JobListEntry& e : entries) {
    nlohmann::ordered_json entry = entry_json(e);
    // Only when there is something to say, as the deletion's report_kept.
    if (const auto note = notes.find(e.id); note != notes.end()) entry["report_note"] = lossy_text(note->second);
    j.push_back(std::move(entry));
  }
  return compact_json(j);
}

std::string delete_output_json(const job::DeleteOutputResult& result) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["deleted_files"] = result.deleted_files;
  j["already_gone"] = result.already_gone;
  j["removed_folders"] = result.removed_folders;
  j["report_deleted"] = result.report_deleted;
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  for (const auto& [path, error] : result.failed) {
    failed.push_back(nlohmann::ordered_json::array({lossy_path(path), lossy_text(error)}));
  }
  j["failed"] = std::move(failed);
  // Of those, the files a move took from their source, which were kept on
  // purpose as the only copy: no retry deletes them, and the page says so.
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  for (const auto& [path, error] : result.failed) {
    if (error == job::kOnlyCopyText) kept.push_back(lossy_path(path));
  }
  j["kept_only_copies"] = std::move(kept);
  // Only when there is something to say: the answer stays as it was for
  // every job whose report and records are its own.
  if (result.report_kept) j["report_kept"] = lossy_optional_text(result.report_kept);
  if (!result.ignored.empty()) {
    nlohmann::ordered_json ignored = nlohmann::ordered_json::array();
    for (const auto& path : result.ignored) ignored.push_back(lossy_path(path));
    j["ignored"] = std::move(ignored);
  }
  return compact_json(j);
}

std::string list_copy_jobs(platform::FileSystem& fs, const StoredReportNotes& notes) {
  auto dir = job::jobs_dir();
  if (!dir.has_value()) return "[]";
  return job_list_json(job::list_jobs(fs, *dir), notes);
}

StoredReportNotes settle_stored_jobs(platform::FileSystem& fs) {
  StoredReportNotes notes;
  auto dir = job::jobs_dir();
  if (!dir) return notes;
  for (job::StoredReportNote& n : job::settle_stored_reports(fs, *dir)) notes.insert_or_assign(n.id, std::move(n.note));
  return notes;
}

Result<std::optional<std::string>, std::string> discard_copy_job(platform::FileSystem& fs, std::string_view id) {
  if (!is_job_id_form(id)) return unexpected(invalid_job_id_text(id));
  auto dir = job::jobs_dir();
  if (!dir.has_value()) return unexpected(engine_error_text(dir.error()));
  auto discarded = job::discard_job(fs, *dir, id);
  if (!discarded.has_value()) return unexpected(engine_error_text(discarded.error()));
  return std::move(*discarded);
}

Result<job::DeleteOutputResult, std::string> delete_job_output(platform::FileSystem& fs, std::string_view id) {
  if (!is_job_id_form(id)) return unexpected(invalid_job_id_text(id));
  auto dir = job::jobs_dir();
  if (!dir.has_value()) return unexpected(engine_error_text(dir.error()));
  auto deleted = job::delete_job_files(fs, *dir, id);
  if (!deleted.has_value()) return unexpected(job::delete_refused_text(deleted.error()));
  return std::move(*deleted);
}

}  // namespace vesk::app
