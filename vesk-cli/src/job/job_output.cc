#include "job/job_output.h"

#include <algorithm>
#include <set>

#include "base/engine_error.h"
#include "base/path.h"
#include "job/job_store.h"
#include "job/journal_summary.h"
#include "records/records.h"
#include "report/report_file.h"

namespace vesk::job {
namespace {

// Deepest first, journal order among equals, each folder once.
std::vector<std::filesystem::path> removal_order(std::vector<std::filesystem::path> dirs) {
  std::stable_sort(dirs.begin(), dirs.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return path_components(a.native()).size() > path_components(b.native()).size();
  });
  std::vector<std::filesystem::path> order;
  for (std::filesystem::path& dir : dirs) {
    if (!order.empty() && path_equal(order.back(), dir)) continue;
    order.push_back(std::move(dir));
  }
  return order;
}

// The destinations that a move job may hold the only copy of: those whose
// local source is gone. The job's own move took the source away (or someone
// else did since); either way, deleting the destination would lose the file.
PathSet only_copies(platform::FileSystem& fs, const JobReplay& replay) {
  PathSet kept;
  if (!replay.job.spec.move_files) return kept;
  auto consider = [&](const std::string& source, const std::string& dest) {
    if (is_url_location(source)) return;
    auto info = fs.stat(source, platform::LinkMode::NoFollow);
    if (!info.has_value() && info.error().is(OsErrorKind::NotFound)) kept.insert(dest);
  };
  for (const auto& [source, dest] : replay.started) consider(source, dest);
  for (const FileCopyResult& result : replay.done) consider(result.source_path, result.dest_path);
  return kept;
}

}  // namespace

const char kOnlyCopyText[] =
    "kept: this job moved the file here and its source is gone, so this is the only copy";
const char kReportEditedText[] = "kept: it was changed or replaced after this job wrote it";
const char kReportNotPlacedText[] = "kept: it is not a report this job wrote";
const char kReportOfKeptMovesText[] =
    "kept: it records the verification of the moved files that were kept as the only copies";

platform::OsResult<void> remove_file_force(platform::FileSystem& fs, const std::filesystem::path& path) {
  return fs.remove_file(path);
}

Result<DeleteOutputResult> delete_job_files(platform::FileSystem& fs, const std::filesystem::path& jobs_dir,
                                            std::string_view id) {
  VESK_ASSIGN_OR_RETURN(const std::filesystem::path path, journal_path(jobs_dir, id));
  auto file = open_locked_journal(fs, path);
  if (!file.has_value()) return EngineError::read_file("no job with id " + std::string(id));
  if (*file == nullptr) return EngineError::copy_file("job " + std::string(id) + " is still running");
  auto reader = journal_reader(**file);
  VESK_ASSIGN_OR_RETURN(const JobReplay replay, replay_journal(*reader, ProducedPaths::Collect));

  DeleteOutputResult out;
  const JobSpec& spec = replay.job.spec;
  // Opened once, and refused before anything goes when it is no longer the
  // folder the job wrote to.
  VESK_ASSIGN_OR_RETURN(const OutputRoot root, output_root(fs, spec, replay.destination));
  const auto kept = only_copies(fs, replay);
  bool kept_moves = false;
  for (const std::string* produced_entry : in_path_order(replay.produced)) {
    const std::string& produced = *produced_entry;
    const auto place = own_output_place(spec, produced);
    if (!place) {
      out.ignored.emplace_back(produced);
      continue;
    }
    if (kept.contains(produced) && fs.stat(produced, platform::LinkMode::NoFollow).has_value()) {
      out.failed.emplace_back(produced, kOnlyCopyText);
      kept_moves = true;
      continue;
    }
    auto removed = root.remove(fs, spec, *place, platform::RemoveScope::File);
    if (removed.has_value()) {
      ++out.deleted_files;
    } else if (removed.error().is(OsErrorKind::NotFound)) {
      ++out.already_gone;
    } else {
      out.failed.emplace_back(produced, removed.error().text());
    }
  }

  // A download a kill cut short left its temporary; it goes before the
  // folders, which it may keep from being empty. It is no copied file.
  TemporaryRemoval temporaries =
      remove_temporaries(fs, replay.job.id, spec, replay.temporaries, replay.report_paths, root);
  for (auto& failed : temporaries.failed) out.failed.push_back(std::move(failed));
  for (auto& ignored : temporaries.ignored) out.ignored.push_back(std::move(ignored));

  for (const std::filesystem::path& dir : removal_order(replay.created_dirs)) {
    // The destination itself, when the job made it, goes as any folder of
    // it: only when empty, and never through a final link.
    if (path_equal(dir, std::filesystem::path(spec.destination))) {
      if (root.is_destination(fs, dir) && fs.remove_dir(dir).has_value()) ++out.removed_folders;
      continue;
    }
    const auto place = own_output_place(spec, dir);
    if (!place) {
      out.ignored.push_back(dir);
      continue;
    }
    if (root.remove(fs, spec, *place, platform::RemoveScope::EmptyFolder).has_value()) {
      ++out.removed_folders;
    }
  }

  // A file that is no longer exactly the report this job placed there
  // (edited or replaced since) is someone else's now, and stays.
  const auto report_state = spec.report_enabled && spec.report_path
                                ? report::report_file_state(fs, *spec.report_path, placed_report_marks(fs, replay))
                                : report::ReportFileState::Absent;
  if (!report_state.has_value()) {
    out.failed.emplace_back(*spec.report_path, report_state.error().text());
  } else if (*report_state == report::ReportFileState::Foreign) {
    out.report_kept = replay.report_placed_at_path ? kReportEditedText : kReportNotPlacedText;
  } else if (*report_state == report::ReportFileState::Ours && kept_moves) {
    out.report_kept = kReportOfKeptMovesText;
  } else if (*report_state == report::ReportFileState::Ours) {
    auto removed = remove_file_force(fs, *spec.report_path);
    if (removed.has_value()) {
      out.report_deleted = true;
    } else if (!removed.error().is(OsErrorKind::NotFound)) {
      out.failed.emplace_back(*spec.report_path, removed.error().text());
    }
  }

  if (out.failed.empty()) {
    file->reset();
    (void)fs.remove_file(path);
    remove_summary(fs, path);
  }
  return out;
}

}  // namespace vesk::job
