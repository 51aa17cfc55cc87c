#include "copier/copy_worker.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "base/path.h"
#include "base/utf8.h"
#include "copier/copy_progress.h"
#include "copier/copy_retry.h"
#include "copier/dest_folders.h"
#include "copier/held_destination.h"
#include "copier/io_pool.h"
#include "copier/outcome_line.h"
#include "copier/run_volumes.h"
#include "fsops/engine_fs.h"
#include "job/session.h"

namespace vesk::copier {
namespace {

constexpr std::string_view kSharedDestSkip = "another source file of this job has the same destination";
constexpr std::string_view kSharedDestFail =
    "Not copied: another source file of this job goes to the same destination, which this job does not "
    "overwrite: ";

struct WorkerShared {
  const CopyPhaseInput& phase;
  const CopyRunContext& run;
  CopyControl& control;
  std::atomic<bool> stop_flag{false};
  std::atomic<std::uint64_t> next_index{0};
};

// The result of a later file with a shared destination under Skip,
// KeepNewer or Overwrite: nothing is written, the file ends at once.
FileCopyResult settle_shared(const CopyRunContext& run, const CopyPlan& plan, const PlannedFile& file,
                             SharedDestination::Action action, std::uint64_t budget) {
  WorkShare share{.progress = run.progress, .budget = budget};
  finish_work(share);
  const std::uint64_t n = count_file_done(run.progress);
  const std::uint64_t total = run.progress.total_files;
  FileCopyResult r;
  r.source_path = planned_source(plan, file);
  r.dest_path = planned_dest(plan, file);
  const std::string name = file_name_text(r.source_path);
  r.file_size = file.size;
  r.src_hash = r.dest_hash = std::string(kNoDigest);
  std::string console_suffix;
  if (action == SharedDestination::Action::Skip) {
    r.skipped = true;
    r.skip_reason = std::string(kSharedDestSkip);
    console_suffix = " (skipped)";
  } else {
    r.error = std::string(kSharedDestFail) + path_display(r.dest_path);
    console_suffix = " (FAILED: " + *r.error + ")";
    if (run.on_file_progress) run.on_file_progress(path_display(r.source_path), 0, 0, true, false);
  }
  if (run.console_output == ConsoleOutput::On) {
    run.bars.println("Progress: " + std::to_string(n) + "/" + std::to_string(total) + " - " + name + console_suffix);
  }
  return r;
}

// The file's status line, from its result as delivered: durable, recorded,
// and final (a failed sync has made it failed; a move's source is gone or
// kept). Numbered in the order the results become final.
void report_outcome(const CopyRunContext& run, const FileCopyResult& r) {
  if (!run.on_status) return;
  const std::uint64_t n = run.progress.files_reported.fetch_add(1) + 1;
  run.on_status(n, run.progress.total_files, outcome_status_line(file_name_text(r.source_path), r));
}

Result<FileCopyResult> handle_file(const WorkerShared& w, std::size_t index) {
  const CopyPhaseInput& phase = w.phase;
  const CopyPlan& plan = phase.plan;
  const PlannedFile& planned = plan.files[index];
  const PlannedRoot& root = plan.roots[plan.dirs[planned.dir].root];
  const std::uint64_t budget = work_budget(planned.size, phase.work_factor);
  const auto shared = plan.shared.find(index);
  if (shared != plan.shared.end() && shared->second.action != SharedDestination::Action::Reserved) {
    return settle_shared(w.run, plan, planned, shared->second.action, budget);
  }
  FileToCopy file{
      .source = planned_source(plan, planned),
      .source_root = root.root,
      .dest_folder = root.dest_folder,
      .apple_map = root.apple_map,
      .same_volume = planned.same_volume,
      .resume_dest = planned.resume_dest,
      .source_hold = root.source_hold.get(),
      // A source the journal names is the job's only as the file it
      // found: a link standing at its name now is never read through.
      .source_link = planned.link && !planned.resume_dest,
  };
  if (shared != plan.shared.end()) {
    // The reserved name is journaled, synced, before anything is written
    // there, so that a resumed run finds this file's output again. A move
    // journals it in the copy, which must know whether the line was written.
    if (w.run.journal != nullptr && !w.run.moving) {
      job::record_started(*w.run.journal, file.source, shared->second.reserved, job::SyncJournal::Yes);
    }
    file.resume_dest = shared->second.reserved;
  }
  if (const auto recorded = plan.recorded_moves.find(index); recorded != plan.recorded_moves.end()) {
    WorkShare share{.progress = w.run.progress, .budget = budget};
    VESK_ASSIGN_OR_RETURN(std::optional<FileCopyResult> finished,
                          finish_recorded_move(w.run, file, recorded->second, share));
    if (finished) return std::move(*finished);
  }
  return copy_file_with_retry(w.run, file, budget);
}

void copy_worker(WorkerShared& w) {
  const CopyPhaseInput& phase = w.phase;
  for (;;) {
    if (w.stop_flag.load()) return;
    if (w.run.interruption.is_set()) return;
    const std::uint64_t i = w.next_index.fetch_add(1);
    if (i >= phase.pending.size()) return;
    // The gate is the last step before the file starts: a pause or stop
    // that came while the worker took its turn holds or ends it before
    // anything of the file is touched. A file taken and then stopped stays
    // without a result, so it counts as not attempted.
    if (w.control.wait_while_paused()) {
      w.stop_flag.store(true);
      return;
    }
    const std::size_t index = phase.pending[i];
    std::optional<Result<FileCopyResult>> result;
    // An exception here would leave the file without a result and the run
    // looking complete; it interrupts the run instead, so the job stays
    // resumable.
    try {
      result = handle_file(w, index);
    } catch (const std::exception& e) {
      w.run.interruption.set_if_empty("Unexpected failure while copying " +
                                      path_display(planned_source(phase.plan, phase.plan.files[index])) + ": " + e.what());
      return;
    } catch (...) {
      w.run.interruption.set_if_empty("Unexpected failure while copying " +
                                      path_display(planned_source(phase.plan, phase.plan.files[index])));
      return;
    }
    if (!*result) {
      if ((*result).error().is_aborted()) {
        w.stop_flag.store(true);
      } else {
        w.run.interruption.set_if_empty(engine_error_text((*result).error()));
      }
      return;
    }
    FileCopyResult done = std::move(*result).value();
    // A moved file's destination was made durable before its source went.
    const auto sync = done.moved ? ResultCommitter::Sync::Already : ResultCommitter::Sync::Needed;
    phase.committer.submit(
        std::move(done),
        [&slots = phase.slots, &run = w.run, index](FileCopyResult r) {
          report_outcome(run, r);
          slots.put(index, std::move(r));
        },
        sync);
  }
}

bool exists(platform::FileSystem& fs, const std::filesystem::path& path) {
  return fs.stat(path, platform::LinkMode::Follow).has_value();
}

// Removes `folder` when it is empty; failures are passed over (a folder
// still in use simply stays). A folder below a held source goes from the
// held folder that holds its name, never through a link put on the way
// since; the held source folder itself only while its name still leads to
// the very folder held.
void remove_if_empty(platform::FileSystem& fs, const HeldDestination* source, const std::filesystem::path& folder) {
  if (source == nullptr) {
    const auto entries = fs.list_dir(folder);
    if (entries && entries->empty()) (void)fs.remove_dir(folder);
    return;
  }
  if (const auto place = source->place_of(folder)) {
    (void)place->folder->remove_beneath(place->relative, platform::RemoveScope::EmptyFolder);
    return;
  }
  const auto name = path_file_name(folder.native());
  if (!path_equal(folder, source->path()) || !name || !folder.has_parent_path()) return;
  const auto parent = fs.open_folder(folder.parent_path());
  if (!parent) return;
  const std::filesystem::path leaf{std::string(*name)};
  const auto there = (*parent)->stat_beneath(leaf);
  const platform::FileInfo& held = source->root().info();
  if (!there || there->type != platform::FileType::Directory || there->device != held.device ||
      there->inode != held.inode) {
    return;
  }
  (void)(*parent)->remove_beneath(leaf, platform::RemoveScope::EmptyFolder);
}

// Gives `dest` `times`, through the folder the run holds when it lies below
// the destination, never by its name: a folder put at that name since gets
// nothing, and a link there that the run follows is set through the folder
// it led to when the run began, held since, wherever it leads now.
std::optional<std::string> set_folder_times(platform::FileSystem& fs, const HeldDestination& held,
                                            const std::filesystem::path& dest, const platform::FileTimes& times) {
  const auto place = held.place_of(dest);
  if (!place) return fsops::set_file_times_by_path(fs, dest, times);
  if (platform::Folder* followed = held.followed_folder(dest)) {
    if (auto set = followed->set_times(times); !set) return "file times set: " + set.error().text();
    return std::nullopt;
  }
  const auto folder = held.held_folder_at(dest);
  if (!folder) return "file times set: " + folder.error().detail();
  if (*folder) {
    if (auto set = (*folder)->set_times(times); !set) return "file times set: " + set.error().text();
    return std::nullopt;
  }
  // No folder held there: a link, a mount or nothing stands at the name,
  // and the try by name fails naming it; or the folder the run knows there
  // could not be opened, and is reached by its name from the folder held
  // above it.
  if (auto set = place->folder->set_times_beneath(place->relative, times); !set) {
    return "file times set: " + held_write_error(*place, set.error()).detail();
  }
  return std::nullopt;
}

// Gives `dest` the times of the source folder `source`: those read at
// planning when the run moves, else the source's present ones.
std::optional<std::string> restore_times(platform::FileSystem& fs, const HeldDestination& held,
                                         const FolderPlan& folder, const std::filesystem::path& source,
                                         const std::filesystem::path& dest) {
  if (const auto it = folder.move_times.find(source); it != folder.move_times.end()) {
    if (!it->second) return it->second.error().text();
    return set_folder_times(fs, held, dest, *it->second);
  }
  const auto info = fs.stat(source, platform::LinkMode::Follow);
  if (!info) return info.error().text();
  return set_folder_times(fs, held, dest, info->times);
}

// One subfolder's step of the folder-times pass.
std::optional<report::DirMetadataWarning> copy_folder_times(platform::FileSystem& fs, const HeldDestination& held,
                                                            const FolderPlan& folder,
                                                            const std::filesystem::path& dest_root,
                                                            const std::filesystem::path& subfolder, bool moving) {
  std::optional<report::DirMetadataWarning> warning;
  const auto dest = derived_destination(subfolder, folder.source, dest_root);
  // A source folder is removed only when its counterpart exists: otherwise
  // nothing of it may have arrived at the destination.
  if (!dest || !exists(fs, *dest)) return warning;
  if (auto w = restore_times(fs, held, folder, subfolder, *dest)) {
    warning = report::DirMetadataWarning{subfolder, std::move(*w)};
  }
  if (moving) remove_if_empty(fs, folder.source_hold.get(), subfolder);
  return warning;
}

// Syncs what the folder-times pass changed: every held volume, and where a
// volume is synced file by file each destination folder the pass gave
// times; when moving, the folders that held the moved source folders.
platform::OsResult<void> sync_run_end(platform::FileSystem& fs, RunVolumes& volumes, const CopyJobInput& input,
                                      const CopyPlan& plan) {
  VESK_TRY(volumes.sync_all());
  for (const FolderPlan& folder : plan.folders) {
    const std::filesystem::path dest_root = input.destination / folder.name;
    std::vector<std::filesystem::path> dests{dest_root};
    for (const auto& sub : folder.subfolders) {
      if (auto dest = derived_destination(sub, folder.source, dest_root)) dests.push_back(std::move(*dest));
    }
    for (const auto& dest : dests) {
      if (!exists(fs, dest)) continue;
      VESK_ASSIGN_OR_RETURN(RunVolume * volume, volumes.of(dest));
      VESK_TRY(sync_folder(fs, *volume, dest));
    }
  }
  if (input.move_files) {
    for (const FolderPlan& folder : plan.folders) VESK_TRY(fs.sync_path(containing_folder(folder.source)));
  }
  return {};
}

}  // namespace

CopyOutcome run_copy_workers(const CopyPhaseInput& phase, ThreadPool& pool) {
  const CopyJobInput& input = phase.input;
  console::ConsoleBar overall = phase.overall_bar;
  CopyProgress progress{.bar = &overall, .work_done = input.control->work_done,
                        .total_files = phase.pending.size()};
  RunInterruption interruption;
  const std::shared_ptr<CopyControl> control = input.control;
  const CopyRunContext run{
      .fs = phase.services.fs,
      .clock = phase.services.clock,
      .algorithm = input.algorithm,
      .hash_mode = input.hash_mode,
      .conflict_mode = input.conflict_mode,
      .bars = phase.bars,
      .progress = progress,
      .on_status = phase.on_status,
      .on_file_progress = input.on_file_progress,
      .stop = [control] { return control->wait_while_paused(); },
      .begin_start = [control] { return control->wait_to_start(); },
      .end_start = [control] { control->end_start(); },
      .console_output = phase.console_output,
      .moving = input.move_files,
      .journal = input.journal,
      .interruption = interruption,
      .name_taken = phase.name_taken,
      .committer = &phase.committer,
      .volumes = &phase.volumes,
      .destination = &phase.destination,
  };
  WorkerShared shared{.phase = phase, .run = run, .control = *control};
  {
    TaskBatch batch(pool);
    for (std::size_t k = 0; k < pool.size(); ++k) batch.submit([&shared] { copy_worker(shared); });
    if (auto waited = batch.wait(); !waited) {
      interruption.set_if_empty("Unexpected failure of a copy worker: " + waited.error());
    }
  }
  phase.committer.drain();
  phase.overall_bar.finish_with_message("Done!");
  if (shared.stop_flag.load()) return CopyOutcome::stopped();
  if (auto text = interruption.text()) return CopyOutcome::interrupted(std::move(*text));
  return CopyOutcome::completed();
}

std::vector<report::DirMetadataWarning> restore_folder_times(platform::FileSystem& fs, const HeldDestination& held,
                                                             ThreadPool& pool,
                                                             std::span<const FolderPlan> folders,
                                                             const std::filesystem::path& destination, bool moving) {
  std::vector<report::DirMetadataWarning> warnings;
  for (const FolderPlan& folder : folders) {
    const std::filesystem::path dest_root = destination / folder.name;
    const std::vector<std::filesystem::path> sorted = sort_dirs_deepest_first(folder.subfolders);
    std::size_t begin = 0;
    while (begin < sorted.size()) {
      const std::size_t depth = path_depth(sorted[begin]);
      std::size_t end = begin + 1;
      while (end < sorted.size() && path_depth(sorted[end]) == depth) ++end;
      std::vector<std::optional<report::DirMetadataWarning>> level(end - begin);
      {
        TaskBatch batch(pool);
        for (std::size_t k = begin; k < end; ++k) {
          batch.submit(
              [&, k] { level[k - begin] = copy_folder_times(fs, held, folder, dest_root, sorted[k], moving); });
        }
        // A task that threw left its folder untouched; nothing to report.
        (void)batch.wait();
      }
      for (auto& w : level) {
        if (w) warnings.push_back(std::move(*w));
      }
      begin = end;
    }
    if (exists(fs, dest_root)) {
      if (auto w = restore_times(fs, held, folder, folder.source, dest_root)) {
        warnings.push_back(report::DirMetadataWarning{folder.source, std::move(*w)});
      }
      if (moving) remove_if_empty(fs, folder.source_hold.get(), folder.source);
    }
  }
  return warnings;
}

std::vector<report::AppleMissingEntry> apple_missing_entries(const CopyJobInput& input,
                                                             std::span<const FileCopyResult> local_results) {
  std::vector<report::AppleMissingEntry> missing;
  for (std::size_t s = 0; s < input.sources.size() && s < input.apple_maps.size(); ++s) {
    const auto* local = std::get_if<CopierSource::Local>(&input.sources[s].value);
    const auto& map = input.apple_maps[s];
    if (local == nullptr || !map) continue;
    std::set<std::string> names;
    for (const FileCopyResult& r : local_results) {
      if (!lies_at_or_below(r.source_path, local->path)) continue;
      const auto name = path_file_name(r.source_path);
      if (name && is_valid_utf8(*name)) names.emplace(*name);
    }
    for (const auto& [file_name, digest] : *map) {
      if (!names.contains(file_name)) missing.push_back(report::AppleMissingEntry{file_name, digest});
    }
  }
  return missing;
}

Result<CopyRunResult> finish_copy_run(const CopyServices& services, RunVolumes& volumes, const CopyJobInput& input,
                                      const CopyPlan& plan, ResultSlots& slots, CopyOutcome outcome,
                                      std::vector<FileCopyResult> url_results, const HeldDestination& destination) {
  CopyRunResult run;
  const std::size_t local_begin = url_results.size();
  run.results = slots.take_all(std::move(url_results), [&](std::size_t i) {
    run.not_attempted.emplace_back(planned_source(plan, plan.files[i]));
  });
  run.outcome = std::move(outcome);
  if (run.outcome.kind != CopyOutcome::Kind::Completed) return run;

  VESK_ASSIGN_OR_RETURN(auto pool, build_io_pool(io_thread_count(input.thread_speed)));
  run.dir_errors =
      restore_folder_times(services.fs, destination, *pool, plan.folders, input.destination, input.move_files);
  pool.reset();
  // What the pass changed is durable before the run's end can let its
  // journal go: the folders' times, and a move's emptied source folders.
  // A run whose end cannot be made so keeps its job, and says why.
  if (auto synced = sync_run_end(services.fs, volumes, input, plan); !synced) {
    run.outcome = CopyOutcome::interrupted("The end of the run could not be forced to the drive: " +
                                           synced.error().text());
  }
  run.apple_missing = apple_missing_entries(
      input, std::span<const FileCopyResult>(run.results).subspan(local_begin));
  return run;
}

}  // namespace vesk::copier
