// Helpers shared by the hasher's tests: random files, the digests of the
// peer command-line tools, and a progress bar that records what it is told.
// For tests only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/hash_algorithm.h"
#include "platform/progress_bar.h"

namespace vesk::testing {

inline constexpr HashAlgorithm kAllAlgorithms[] = {HashAlgorithm::Sha256, HashAlgorithm::Blake3, HashAlgorithm::Md5};

// `n` pseudo-random bytes from `seed`.
std::string random_contents(std::uint64_t n, std::uint64_t seed);

// Writes `n` pseudo-random bytes to `path` and returns them.
std::string write_random_file(const std::filesystem::path& path, std::uint64_t n, std::uint64_t seed);

// The digest of `path` as sha256sum, b3sum or md5sum prints it; fails the
// test when the tool cannot be run.
std::string tool_digest(HashAlgorithm algorithm, const std::filesystem::path& path);

// The digest of `contents` computed in one piece.
std::string one_shot_digest(HashAlgorithm algorithm, const std::string& contents);

std::string algorithm_name(HashAlgorithm algorithm);

// Records the advances and messages it is given; `on_inc` (if set) runs
// after each advance.
class RecordingBar : public platform::ProgressBar {
 public:
  void inc(std::uint64_t delta) const override;
  void set_message(std::string_view message) const override;
  std::uint64_t position() const;
  std::vector<std::string> messages() const;
  std::function<void()> on_inc;

 private:
  mutable std::mutex mutex_;
  mutable std::uint64_t position_ = 0;
  mutable std::vector<std::string> messages_;
};

}  // namespace vesk::testing
