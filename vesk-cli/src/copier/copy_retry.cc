#include "copier/copy_retry.h"

#include <utility>

#include "base/path.h"
#include "copier/held_destination.h"
#include "job/session.h"

namespace vesk::copier {
namespace {

// Asks `stop` until `wait` has passed in whole seconds; the clock runs on
// while a pause holds the caller inside `stop`.
Result<void> wait_before_retry(Clock& clock, const StopFn& stop, std::chrono::seconds wait) {
  const auto begin = clock.monotonic_now();
  while (std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic_now() - begin) < wait) {
    if (stop && stop()) return EngineError::aborted();
    (void)clock.wait_for(kRetryPoll);
  }
  return {};
}

// How the run reaches `dest`, a file's destination: through a mount when
// the held destination finds one on its way (held_mount_on_the_way).
WayToFile way_to(const CopyRunContext& run, const std::filesystem::path& dest) {
  if (run.destination == nullptr) return WayToFile::Open;
  const auto place = run.destination->place_of(dest);
  return place && held_mount_on_the_way(*place) ? WayToFile::ThroughMount : WayToFile::Open;
}

}  // namespace

bool RunInterruption::is_set() const {
  std::lock_guard lock(mutex_);
  return text_.has_value();
}

std::optional<std::string> RunInterruption::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void RunInterruption::set_if_empty(std::string text) {
  std::lock_guard lock(mutex_);
  if (!text_) text_ = std::move(text);
}

std::string copy_failure_message(CopyPhase phase, const EngineError& error) {
  using Kind = EngineError::Kind;
  if (phase == CopyPhase::Preparing) return "Could not prepare the copy: " + engine_error_text(error);
  const bool copying = phase == CopyPhase::Copying;
  if (error.kind() == Kind::CopyFile) {
    return (copying ? "Could not write the destination file while copying: "
                    : "Could not write the destination file to the drive: ") +
           error.detail();
  }
  if (error.kind() == Kind::ReadFile) {
    return (copying ? "Could not read the source file while copying: "
                    : "Could not read the destination file to verify it: ") +
           error.detail();
  }
  return engine_error_text(error);
}

std::optional<std::string> diagnose_failure(platform::FileSystem& fs, const std::filesystem::path& source_root,
                                            const std::filesystem::path& dest_folder, WayToFile way) {
  if (!fs.stat(source_root, platform::LinkMode::Follow)) {
    return "The source is no longer reachable: " + path_display(source_root);
  }
  if (!fs.stat(dest_folder, platform::LinkMode::Follow)) {
    return "The destination is no longer reachable: " + path_display(dest_folder);
  }
  // The free space of a path is its own drive's: a drive mounted at the
  // destination folder answers for itself, full as it may be, though the
  // run never writes into it.
  if (way == WayToFile::ThroughMount) return std::nullopt;
  if (const auto free = fs.free_space(dest_folder); free && *free < kOutOfSpaceBytes) {
    return "The destination is out of space: " + path_display(dest_folder);
  }
  return std::nullopt;
}

std::string failed_status_line(std::string_view name, std::string_view reason) {
  std::string line = "Failed: ";
  line += name;
  line += ": ";
  line += reason;
  return line;
}

Result<FileCopyResult> copy_file_with_retry(const CopyRunContext& run, const FileToCopy& file,
                                            std::uint64_t budget) {
  const auto start = run.clock.monotonic_now();
  platform::FileSystem& fs = run.fs;
  WorkShare share{.progress = run.progress, .budget = budget};
  FileAttempts attempts;
  const std::string name = file_name_text(file.source);
  const std::string display = path_display(file.source);
  auto status = [&run](std::uint64_t done, std::uint64_t total, std::string_view text) {
    if (run.on_status) run.on_status(done, total, text);
  };

  const std::filesystem::path planned_dest =
      file.resume_dest ? *file.resume_dest
                       : derived_destination(file.source, file.source_root, file.dest_folder).value_or(file.dest_folder);
  FileToCopy attempt_file = file;
  std::string message;
  for (int attempt = 1;; ++attempt) {
    auto result = copy_one_file(run, attempt_file, share, attempts);
    if (result) {
      if (run.journal != nullptr && run.committer == nullptr) job::record_file_result(*run.journal, *result);
      return result;
    }
    if (result.error().is_aborted()) return EngineError::aborted();
    message = copy_failure_message(attempts.phase, result.error());
    if (attempt >= kMaxAttempts || attempts.moved_by_rename || run.interruption.is_set()) break;

    status(0, 0, "Retrying " + name);
    const WayToFile way = way_to(run, attempts.settled_dest.value_or(planned_dest));
    const bool cause = diagnose_failure(fs, file.source_root, file.dest_folder, way).has_value();
    VESK_TRY(wait_before_retry(run.clock, run.stop, cause ? kRetryWait : std::chrono::seconds(0)));
    // The retry writes where the first attempt settled: looking at the
    // destination again would find the first attempt's partial file and
    // skip it, or keep it beside a second numbered copy.
    if (attempts.settled_dest) attempt_file.resume_dest = attempts.settled_dest;
  }

  const auto source_info = fs.stat(file.source, platform::LinkMode::Follow);
  // Only a partial file of this file's own attempts is deleted, and only
  // while the source remains: a file at a resume destination that no
  // attempt wrote may be the only copy left by an earlier move.
  std::optional<std::filesystem::path> to_delete;
  if (!attempts.moved_by_rename) {
    const auto written = attempts.wrote_dest ? attempts.settled_dest : file.resume_dest;
    if (written) {
      if (attempts.wrote_dest && source_info) {
        to_delete = written;
      } else if (fs.stat(*written, platform::LinkMode::NoFollow)) {
        message += " (the destination file was kept: " + path_display(*written) + ")";
      }
    }
  }
  const bool moved = attempts.moved_by_rename;
  if (moved) message += job::kMovedUnverified;

  // Diagnosed before the partial file goes, which may be what filled the
  // drive.
  const WayToFile way = way_to(run, attempts.settled_dest.value_or(planned_dest));
  if (const auto cause = diagnose_failure(fs, file.source_root, file.dest_folder, way)) {
    run.interruption.set_if_empty(*cause + " (while copying " + display + ": " + message + ")");
  }
  // From the held folder: a link put on the way since leads to files that
  // are not this attempt's.
  if (to_delete) (void)remove_partial_dest(run, file, *to_delete);
  if (run.on_file_progress) run.on_file_progress(display, 0, 0, true, false);
  finish_work(share);
  const std::uint64_t n = count_file_done(run.progress);
  const std::uint64_t total = run.progress.total_files;
  if (run.console_output == ConsoleOutput::On) {
    run.bars.println("Progress: " + std::to_string(n) + "/" + std::to_string(total) + " - " + name +
                     " (FAILED: " + message + ")");
  }

  FileCopyResult r;
  r.source_path = file.source;
  r.dest_path = planned_dest;
  r.file_size = source_info ? source_info->size : 0;
  // A renamed file's source is gone: the digest it had before the rename is
  // kept for the resume to check the file against.
  r.src_hash = moved ? attempts.renamed_digest : std::string(kNoDigest);
  r.dest_hash = std::string(kNoDigest);
  r.error = std::move(message);
  r.copy_time_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(run.clock.monotonic_now() - start).count());
  r.moved = moved;
  if (run.journal != nullptr && run.committer == nullptr) job::record_file_result(*run.journal, r);
  return r;
}

}  // namespace vesk::copier
