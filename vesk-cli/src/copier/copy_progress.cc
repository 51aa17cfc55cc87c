/*
 * Turns a file size into its work budget and credits a file's work to the run's shared counter and
 * bar, clamped so that no share passes its budget. finish_work tops a share up to that budget, and
 * count_file_done bumps the ended-file count and the bar message.
 */
#include "copier/copy_progress.h"

#include <algorithm>
#include <limits>
#include <string>

namespace vesk {

std::uint64_t work_budget(std::uint64_t size, std::uint64_t work_factor) {
  std::uint64_t budget;
  if (__builtin_mul_overflow(size, work_factor, &budget)) return std::numeric_limits<std::uint64_t>::max();
  return budget;
}

void add_work(WorkShare& share, std::uint64_t n) {
  // credited never exceeds budget, so this subtraction cannot wrap.
  const std::uint64_t d = std::min(n, share.budget - share.credited);
  if (d == 0) return;
  share.credited += d;
  share.progress.work_done.fetch_add(d);
  if (share.progress.bar != nullptr) share.progress.bar->inc(d);
}

void finish_work(WorkShare& share) { add_work(share, share.budget - share.credited); }

std::uint64_t count_file_done(CopyProgress& progress) {
  const std::uint64_t done = progress.files_done.fetch_add(1) + 1;
  if (progress.bar != nullptr) {
    progress.bar->set_message(std::to_string(done) + "/" + std::to_string(progress.total_files) + " files");
  }
  return done;
}

}  // namespace vesk
