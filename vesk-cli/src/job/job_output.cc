#include "job/job_output.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "base/engine_error.h"
#include "base/path.h"
#include "hasher/hash_file.h"
#include "job/job_store.h"
#include "job/journal_record.h"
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

// Keeps `aside` in the job's journal as one of its temporaries, durably,
// before the report is moved there: a cut then leaves nothing the job
// cannot find again.
platform::OsResult<void> record_aside(platform::WritableFile& journal, const std::filesystem::path& aside) {
  auto line = record_line(Record{Record::Temporary{aside.native()}});
  if (!line) return OsError{EILSEQ};
  // A line feed first: the journal may end in a line a crash cut short, and
  // an empty line costs nothing on reading.
  const std::string text = "\n" + *line;
  VESK_TRY(journal.write_all(std::as_bytes(std::span(text.data(), text.size()))));
  return journal.sync();
}

}  // namespace

const char kOnlyCopyText[] =
    "kept: this job moved the file here and its source is gone, so this is the only copy";
const char kReportEditedText[] = "kept: it was changed or replaced after this job wrote it";
const char kReportNotPlacedText[] = "kept: it is not a report this job wrote";
const char kReportOfKeptMovesText[] =
    "kept: it records the verification of the moved files that were kept as the only copies";

std::string unconfirmed_copy_text(UnconfirmedCopy why, bool remounted, const std::string& detail) {
  std::string text = "kept: its folder's drive cannot tell this folder from another";
  if (remounted) text += " since it was mounted again";
  switch (why) {
    case UnconfirmedCopy::NoDigest: return text + ", and no digest was recorded for this copy to tell it by";
    case UnconfirmedCopy::DigestChanged:
      return text + ", and this file no longer holds the digest this job recorded for its copy";
    case UnconfirmedCopy::Unreadable:
      return text + ", and this file could not be read to check the digest this job recorded for its copy: " +
             detail;
  }
  return text;
}

std::string delete_refused_text(const EngineError& error) {
  if (error.kind() == EngineError::Kind::CopyFile) return "Nothing was deleted: " + error.detail();
  return engine_error_text(error);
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
  // A report a cut left aside goes back to its path first, whatever else
  // is refused, and is then judged as any report there is.
  const std::vector<report::ReportMark> marks = placed_report_marks(fs, replay);
  const report::OwnTail own_tail = live_report_tail(replay.done, spec.hash_mode);
  AsideSettling asides = settle_report_asides(fs, spec, replay.temporaries, replay.report_paths, marks, own_tail);
  for (auto& failed : asides.failed) out.failed.push_back(std::move(failed));
  // Where a report set aside was kept beside its path, which the deletion
  // of the job's report leaves alone: said after what became of the file
  // at the path.
  const std::optional<std::string> kept_asides = aside_notes(asides);
  // Opened once, and refused before anything goes when it is no longer the
  // folder the job wrote to.
  VESK_ASSIGN_OR_RETURN(const OutputRoot root, output_root(fs, spec, replay.destination));
  const auto kept = only_copies(fs, replay);
  // In a folder its drive cannot confirm, the digest the job recorded of
  // each copy is what tells its file from someone else's: only a file that
  // still holds it goes.
  PathMap<const FileCopyResult*> recorded;
  if (root.unconfirmed) {
    for (const FileCopyResult& result : replay.done) {
      if (result.dest_hash != kNoDigest || result.dest_stamp) recorded.try_emplace(result.dest_path, &result);
    }
  }
  // Why such a file stays; none when it still has the numbers the job
  // stamped its copy with, or holds its copy's digest.
  const auto why_kept = [&](const std::string& produced, const OwnPlace& place) -> std::optional<std::string> {
    const auto it = recorded.find(produced);
    if (it == recorded.end()) return unconfirmed_copy_text(UnconfirmedCopy::NoDigest, root.remounted);
    if (const FileCopyResult& result = *it->second; result.dest_stamp) {
      const auto info = root.held->stat_beneath(place.relative);
      if (info && stamp_shows_copy(*result.dest_stamp, *info, root.remounted)) return std::nullopt;
      if (result.dest_hash == kNoDigest) return unconfirmed_copy_text(UnconfirmedCopy::NoDigest, root.remounted);
    }
    const auto digest = hash_file_unbuffered(*root.held, place.relative, spec.algorithm);
    if (!digest) return unconfirmed_copy_text(UnconfirmedCopy::Unreadable, root.remounted, digest.error().detail());
    if (*digest != it->second->dest_hash) return unconfirmed_copy_text(UnconfirmedCopy::DigestChanged, root.remounted);
    return std::nullopt;
  };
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
    if (auto why = root.unconfirmed ? why_kept(produced, *place) : std::nullopt) {
      if (root.held->stat_beneath(place->relative).has_value()) {
        out.failed.emplace_back(produced, std::move(*why));
      } else {
        ++out.already_gone;
      }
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
  // (edited or replaced since) is someone else's now, and stays; the check
  // is made on the file moved off the path, so that one saved there in the
  // meantime is never the one removed.
  if (spec.report_enabled && spec.report_path) {
    report::ReportClaim claim;
    claim.own = marks;
    claim.own_tail = own_tail;
    claim.record_temporary = [&file](const std::filesystem::path& aside) { return record_aside(**file, aside); };
    // While moved files are kept as the only copies, their report stays
    // too: it is only looked at.
    const auto remove_or_look = [&]() -> platform::OsResult<report::ReportRemoval> {
      if (!kept_moves) return report::remove_own_report(fs, *spec.report_path, claim);
      VESK_ASSIGN_OR_RETURN(const report::ReportFileState state,
                            report::report_file_state(fs, *spec.report_path, marks, claim.own_tail));
      return report::ReportRemoval{state, std::nullopt};
    };
    const auto removal = remove_or_look();
    if (!removal.has_value()) {
      out.failed.emplace_back(*spec.report_path, removal.error().text());
    } else if (removal->kept_at) {
      out.report_kept = report::report_kept_beside_text(*spec.report_path, *removal->kept_at);
    } else if (removal->found == report::ReportFileState::Foreign) {
      out.report_kept = replay.report_placed_at_path ? kReportEditedText : kReportNotPlacedText;
    } else if (removal->found == report::ReportFileState::Ours && kept_moves) {
      out.report_kept = kReportOfKeptMovesText;
    } else if (removal->found == report::ReportFileState::Ours) {
      out.report_deleted = true;
    }
  }
  if (kept_asides) {
    if (!out.report_kept) {
      out.report_kept = kept_asides;
    } else {
      *out.report_kept += out.report_kept->ends_with('.') ? " " : ". ";
      *out.report_kept += *kept_asides;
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
