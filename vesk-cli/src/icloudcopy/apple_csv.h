// The two readings of Apple's account CSV ("*-account-download-details.csv"):
// an AppleHashMap (file name to the SHA-256 that Apple recorded) for checking
// copies, and the ordered ProductionEntry list that a production works
// through; and parse_gpg_size for its size column. Both readers stream the
// file, keep only qualifying rows and fail as a whole with one text: a
// half-read list is never returned. Pure functions over the file system;
// thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "platform/file_system.h"

namespace vesk::icloudcopy {

// File_Name (trimmed, case kept) to GPG_SHA256 (trimmed, case and form kept).
using AppleHashMap = std::unordered_map<std::string, std::string>;

// A gpg_size that was absent or could not be read.
inline constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();

// One row of the production list.
struct ProductionEntry {
  // Shown in status lines and reports, so its control and bidirectional
  // formatting characters are replaced by "_" (replace_control_characters).
  std::string file_name;
  std::string file_link;
  std::string gpg_sha256;
  std::uint64_t gpg_size = kUnknownSize;
  friend bool operator==(const ProductionEntry&, const ProductionEntry&) = default;
};

// Reads the File_Name and GPG_SHA256 columns (found by their trimmed header,
// case counting; other columns and the column order do not matter). Rows
// with either cell blank are passed over; a later row with the same name
// replaces an earlier one. Errors: "Failed to open CSV '{path}': {reason}",
// "Failed to read CSV headers: {reason}", "CSV missing required column
// 'File_Name'" (or 'GPG_SHA256'), "Failed to read CSV row: {reason}", and
// "CSV contained no valid File_Name/GPG_SHA256 entries".
Result<AppleHashMap, std::string> load_apple_hash_csv(platform::FileSystem& fs, const std::filesystem::path& path);

// Reads File_Name, File_Link, GPG_SHA256 and, when present, GPG_Size, in
// file order with duplicates kept; rows with a blank required cell are passed
// over. Errors as load_apple_hash_csv, the missing columns checked in the
// order File_Name, File_Link, GPG_SHA256, and "CSV contained no valid
// File_Name/File_Link/GPG_SHA256 entries".
Result<std::vector<ProductionEntry>, std::string> load_production_csv(platform::FileSystem& fs,
                                                                      const std::filesystem::path& path);

// The byte count in a GPG_Size cell: a plain integer ("1048576", "+512"), or
// a decimal number and a 1024-based unit (B, BYTE, BYTES, KB, KIB, MB, MIB,
// GB, GIB, TB, TIB; any case), truncated. Anything else, and any count of
// 2^64 or more, is kUnknownSize. Never fails.
std::uint64_t parse_gpg_size(std::string_view text);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace vesk::icloudcopy
