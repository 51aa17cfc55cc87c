// hash_bench: times one whole-file digest as the engine computes it.
//   hash_bench <cached|unbuffered> <sha256|blake3|md5> <file>
// prints "<digest> <seconds> <MiB/s>" on one line.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "hasher/hash_file.h"

// Any mode other than "unbuffered" uses the ordinary hash_file path.
int main(int argc, char** argv) {
  using vesk::HashAlgorithm;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <cached|unbuffered> <sha256|blake3|md5> <file>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], name = argv[2];
  const std::filesystem::path path = argv[3];
  // Only the three names below are accepted; any other name exits 2 before a file is touched.
  HashAlgorithm algorithm;
  if (name == "sha256") {
    algorithm = HashAlgorithm::Sha256;
  } else if (name == "blake3") {
    algorithm = HashAlgorithm::Blake3;
  } else if (name == "md5") {
    algorithm = HashAlgorithm::Md5;
  } else {
    std::fprintf(stderr, "unknown algorithm %s\n", name.c_str());
    return 2;
  }
  auto& fs = vesk::platform::posix_file_system();
  // Only the digest itself is timed; choosing the algorithm and reading the file size fall outside
  // the timed span.
  const auto start = std::chrono::steady_clock::now();
  auto digest = mode == "unbuffered" ? vesk::hash_file_unbuffered(fs, path, algorithm)
                                     : vesk::hash_file(fs, path, algorithm);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!digest) {
    std::fprintf(stderr, "%s\n", vesk::engine_error_text(digest.error()).c_str());
    return 1;
  }
  std::error_code ec;
  const double mib = static_cast<double>(std::filesystem::file_size(path, ec)) / (1024.0 * 1024.0);
  // Throughput is the file size in MiB divided by the elapsed seconds. For example, a 512 MiB file
  // hashed in 2 s prints 256.0.
  std::printf("%s %.6f %.1f\n", digest->c_str(), seconds, mib / seconds);
  return 0;
}
