// NameReservations: the destination paths that the downloads of one run
// have chosen, so that two downloads running at once never write the same
// file. A run that wants this passes as_hook() to its downloads; a name
// chosen twice in the run then gets a free "{stem} (n){ext}" name beside it
// for the later download. Thread safe; lives as long as the run.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>

#include "base/path.h"
#include "downloader/download_one.h"
#include "platform/file_system.h"

namespace vesk::downloader {

class NameReservations {
 public:
  // `fs` must outlive the object.
  explicit NameReservations(platform::FileSystem& fs) : fs_(fs) {}

  // Reserves `named` when no download of the run has it yet and returns it.
  // Otherwise reserves and returns the first "{stem} (n){ext}" beside it that
  // is neither reserved nor present on disk. Paths compare as paths.
  std::filesystem::path reserve(const std::filesystem::path& named);

  // A ChooseDestFn that reserves through this object, which must outlive it.
  ChooseDestFn as_hook();

 private:
  platform::FileSystem& fs_;
  std::mutex mu_;
  std::set<std::filesystem::path, PathLess> reserved_;  // guarded by mu_
};

}  // namespace vesk::downloader
