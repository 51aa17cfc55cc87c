#include "copier/copy_plan.h"

#include <algorithm>
#include <limits>

#include "copier/copy_progress.h"

namespace vesk::copier {

std::vector<std::size_t> sort_by_size_desc(std::vector<std::size_t> indices, std::span<const PlannedFile> files) {
  std::stable_sort(indices.begin(), indices.end(),
                   [files](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
  return indices;
}

std::uint64_t total_work_bytes(std::span<const std::size_t> indices, std::span<const PlannedFile> files,
                               std::uint64_t work_factor) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  for (const std::size_t i : indices) {
    const std::uint64_t units = work_budget(files[i].size, work_factor);
    total = units > kMax - total ? kMax : total + units;
  }
  return total;
}

std::vector<std::size_t> pending_indices(std::span<const ResultSlot> slots) {
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].empty()) pending.push_back(i);
  }
  return pending;
}

}  // namespace vesk::copier
