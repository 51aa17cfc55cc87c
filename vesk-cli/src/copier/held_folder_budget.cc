#include "copier/held_folder_budget.h"

#include <algorithm>

#include "copier/io_pool.h"
#include "platform/open_file_limit.h"

namespace vesk::copier {
namespace {

// Counted generously: a run that meets the limit fails its files with "Too
// many open files", while a folder let go early only costs its reopening.
constexpr std::uint64_t kBesideTheRun = 64;
constexpr std::uint64_t kPerCopyWorker = 6;
constexpr std::uint64_t kPerIoThread = 3;

}  // namespace

std::size_t folders_a_run_may_hold(std::uint64_t open_file_limit, std::size_t processors) {
  const std::uint64_t workers = worker_count(ThreadSpeed::Full, processors, processors);
  const std::uint64_t io_threads = io_thread_count(ThreadSpeed::Full, processors);
  const std::uint64_t beside = kBesideTheRun + kPerCopyWorker * workers + kPerIoThread * io_threads;
  const std::uint64_t left = open_file_limit > beside ? open_file_limit - beside : 0;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(left, kFewestHeldFolders, kMostHeldFolders));
}

std::size_t folders_a_run_may_hold() { return folders_a_run_may_hold(platform::open_file_limit()); }

}  // namespace vesk::copier
