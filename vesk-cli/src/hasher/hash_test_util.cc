/*
 * Builds the hasher tests' inputs and reference digests: seeded random bytes, the output of the
 * peer command-line tools run through the shell, and one-update HashState digests. RecordingBar
 * keeps its position and messages under one mutex, so workers can report to it at once.
 */
#include "hasher/hash_test_util.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstring>
#include <random>

#include "hasher/hash_state.h"
#include "testing/temp_dir.h"

namespace vesk::testing {

// Each 64-bit draw fills 8 bytes in host byte order, and the tail takes one draw per byte.
// Example: n = 13 gives one 8-byte draw, then 5 single draws.
std::string random_contents(std::uint64_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (; i < n; ++i) s[i] = static_cast<char>(gen());
  return s;
}

std::string write_random_file(const std::filesystem::path& path, std::uint64_t n, std::uint64_t seed) {
  std::string s = random_contents(n, seed);
  write_file(path, s);
  return s;
}

std::string tool_digest(HashAlgorithm algorithm, const std::filesystem::path& path) {
  // Any algorithm other than SHA-256 or MD5 runs b3sum.
  const char* tool = algorithm == HashAlgorithm::Sha256 ? "sha256sum" : algorithm == HashAlgorithm::Md5 ? "md5sum" : "b3sum";
  const std::string command = std::string(tool) + " '" + path.string() + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  // Only the first line is read, at most 255 characters, which is enough for a digest and the file
  // name.
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  const int status = ::pclose(p);
  if (!got || status != 0) {
    ADD_FAILURE() << command << " failed with status " << status;
    return {};
  }
  std::string out(line);
  // The tools print the digest, then a space and the name; only the digest is kept.
  return out.substr(0, out.find(' '));
}

std::string one_shot_digest(HashAlgorithm algorithm, const std::string& contents) {
  HashState s(algorithm);
  update_digest(s, std::as_bytes(std::span(contents.data(), contents.size())));
  return finish_digest_hex(std::move(s));
}

std::string algorithm_name(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::Sha256: return "sha256";
    case HashAlgorithm::Blake3: return "blake3";
    case HashAlgorithm::Md5: return "md5";
  }
  // Reached only for a value outside the enum.
  return "?";
}

void RecordingBar::inc(std::uint64_t delta) const {
  {
    std::lock_guard lock(mutex_);
    position_ += delta;
  }
  // Runs after the lock is released, so the callback may call position() or messages() without
  // deadlocking on the non-recursive mutex.
  if (on_inc) on_inc();
}

void RecordingBar::set_message(std::string_view message) const {
  std::lock_guard lock(mutex_);
  messages_.emplace_back(message);
}

std::uint64_t RecordingBar::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

std::vector<std::string> RecordingBar::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

}  // namespace vesk::testing
