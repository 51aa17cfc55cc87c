/*
 * Hands out destination paths for one run's downloads under one mutex. A path seen for the first
 * time is kept. A repeated path gets the first numbered name beside it that is neither reserved
 * nor on disk.
 */
#include "downloader/name_reservations.h"

#include "fsops/engine_fs.h"

namespace vesk::downloader {

std::filesystem::path NameReservations::reserve(const std::filesystem::path& named) {
  std::lock_guard lock(mu_);
  if (reserved_.insert(named).second) return named;
  auto free_name = fsops::keep_both_path(fs_, named,
                                         [this](const std::filesystem::path& p) { return reserved_.contains(p); });
  reserved_.insert(free_name);
  return free_name;
}

ChooseDestFn NameReservations::as_hook() {
  return [this](const std::filesystem::path& named) -> Result<std::filesystem::path, std::string> {
    return reserve(named);
  };
}

}  // namespace vesk::downloader
