/*
 * Resolves a planned file's source and destination paths from its folder entry, orders files by
 * size and totals their work units. It also gathers the per-file result slots into the run's
 * result list. ResultSlots keeps a filled flag beside each plan index's result. take_all compacts
 * the filled results in place, reports each empty slot through the callback, then puts the `ahead`
 * results in front. pending_indices lists the slots still empty.
 */
#include "copier/copy_plan.h"

#include <algorithm>
#include <iterator>

#include "base/path.h"
#include "base/saturating.h"
#include "copier/copy_progress.h"

namespace vesk::copier {

std::string planned_source(const CopyPlan& plan, const PlannedFile& file) {
  const PlannedDir& dir = plan.dirs[file.dir];
  // An empty name means the folder entry's own path is the file's path, so nothing is joined onto
  // it.
  return file.name.empty() ? dir.source : path_join(dir.source, file.name);
}

std::string planned_dest(const CopyPlan& plan, const PlannedFile& file) {
  const PlannedDir& dir = plan.dirs[file.dir];
  return file.name.empty() ? dir.dest : path_join(dir.dest, file.name);
}

std::vector<std::size_t> sort_by_size_desc(std::vector<std::size_t> indices, std::span<const PlannedFile> files) {
  // Stable, so files of equal size keep their given order: sizes 5, 9, 5 at indices 0, 1, 2 give
  // 1, 0, 2.
  std::stable_sort(indices.begin(), indices.end(),
                   [files](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
  return indices;
}

std::uint64_t total_work_bytes(std::span<const std::size_t> indices, std::span<const PlannedFile> files,
                               std::uint64_t work_factor) {
  std::uint64_t total = 0;
  // Both the per-file budget and the running sum saturate, so one oversized file makes the total
  // the largest value rather than wrapping.
  for (const std::size_t i : indices) total = saturating_add(total, work_budget(files[i].size, work_factor));
  return total;
}

ResultSlots::ResultSlots(std::size_t count, std::size_t ahead) : filled_(count, 0) {
  // Capacity for the `ahead` results too, so the insert in take_all fits without reallocating.
  results_.reserve(ahead + count);
  results_.resize(count);
}

std::vector<FileCopyResult> ResultSlots::take_all(std::vector<FileCopyResult> ahead,
                                                  const std::function<void(std::size_t)>& on_empty) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < filled_.size(); ++i) {
    if (filled_[i] == 0) {
      on_empty(i);
      continue;
    }
    // kept never passes i, so moving forward never overwrites a filled slot not yet read: filled
    // flags 1, 0, 1 move slot 2 to slot 1 and keep 2.
    if (kept != i) results_[kept] = std::move(results_[i]);
    ++kept;
  }
  results_.resize(kept);
  results_.insert(results_.begin(), std::make_move_iterator(ahead.begin()), std::make_move_iterator(ahead.end()));
  filled_ = {};
  std::vector<FileCopyResult> out = std::move(results_);
  results_ = {};
  return out;
}

std::vector<std::size_t> pending_indices(const ResultSlots& slots) {
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots.empty(i)) pending.push_back(i);
  }
  return pending;
}

}  // namespace vesk::copier
