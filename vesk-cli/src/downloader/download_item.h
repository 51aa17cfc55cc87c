// DownloadItem, one URL to fetch with its optional expected digest and
// verification algorithm, and DownloadResult, the outcome of fetching it.
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/hash_algorithm.h"

namespace vesk::downloader {

struct DownloadItem {
  std::string url;
  // The digest the downloaded file must have, in any letter case; absent:
  // no comparison.
  std::optional<std::string> expected_hash;
  // The algorithm of the verification digest; absent: no digest is made
  // (and then no comparison either, even with an expected hash).
  std::optional<HashAlgorithm> hash_algorithm;
  // Where an earlier session of the same job was writing this item: the
  // download is written there again, whatever name the response gives, and
  // no destination hook is asked. Absent: the response names the file.
  std::optional<std::filesystem::path> resume_dest = {};
};

struct DownloadResult {
  std::string url;  // the item's URL, unchanged
  // The destination folder joined with the chosen file name, also on
  // failure (for a failed request, the name the URL gives).
  std::filesystem::path dest_path;
  // The written file's digest in lower-case hexadecimal; empty when no
  // algorithm was given or the download failed.
  std::string hash;
  std::optional<std::string> error;  // absent on success
  std::uint64_t bytes = 0;           // bytes received and written
  std::uint64_t elapsed_ms = 0;
  // true: the digest equals the expected one; false: it differs; absent: no
  // comparison was made (no expected hash or no algorithm), or the download
  // failed.
  std::optional<bool> verified;
};

}  // namespace vesk::downloader
