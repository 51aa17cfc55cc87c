/*
 * Counts this process's threads by the entries of /proc/self/task, and finds its storage read
 * bytes in /proc/self/io.
 */
#include "testing/process_stats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vesk::testing {

std::uint64_t live_thread_count() {
  std::uint64_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::uint64_t storage_read_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // Lines are key-number pairs; reading stops at the read_bytes: key.
  while (in >> key >> value) {
    if (key == "read_bytes:") return value;
  }
  ADD_FAILURE() << "no read_bytes in /proc/self/io";
  return 0;
}

}  // namespace vesk::testing
