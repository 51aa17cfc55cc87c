// The outcome records of an iCloud production run: one
// ProductionFileOutcome per listed file, the ZipFailure of each account
// folder that could not be zipped, and the ProductionOutcome with its
// counts. The production pipeline builds them and the production report and
// the application read them; they live here, below both, so that neither
// depends on the other. In-memory values, never serialized; no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// A staged file that a merge stored beside a different existing file:
// `old_path` is the merge's label, "/" and the file's path relative to the
// merged folder; `new_name` the final name of the numbered file it became.
struct RenamedFile {
  std::string old_path;
  std::string new_name;
  friend bool operator==(const RenamedFile&, const RenamedFile&) = default;
};

// What happened to one entry of the production list.
struct ProductionFileOutcome {
  std::string file_name;  // the entry's File_Name
  std::string url;        // the entry's File_Link
  // Where the encrypted file was downloaded to (or found), or the
  // destination folder when no download record exists.
  std::filesystem::path dest_path;
  // Never filled: a merge leaves an identical existing file alone without
  // recording it.
  std::vector<std::string> collisions;
  std::vector<RenamedFile> renamed;  // filled only when the merge succeeded
  // Present once decryption succeeded (or was skipped on resume).
  std::optional<std::filesystem::path> decrypted_path;
  // The staging folder; present only when the merge succeeded.
  std::optional<std::filesystem::path> unzipped_path;
  std::optional<std::string> apple_hash;  // GPG_SHA256 as read
  // The digest of the downloaded (or reused) encrypted file, lower-case
  // hexadecimal; absent when no digest was made (no download, a failed
  // request, a file resumed without being hashed again).
  std::optional<std::string> downloaded_hash;
  std::optional<std::string> error;  // absent on success
  bool hash_verified = false;        // the encrypted file matched apple_hash
  // The folders directly in the destination (account folders) into which
  // this entry's merge placed at least one file, also when the merge failed
  // later, in the order first placed. Not part of the report.
  std::vector<std::filesystem::path> merged_folders;
};

// An account folder whose zipping failed.
struct ZipFailure {
  std::string folder;  // "{account folder}/{zipped sub-folder}", not a path
  std::string error;
  friend bool operator==(const ZipFailure&, const ZipFailure&) = default;
};

// The result of a production run that reached its file phase.
struct ProductionOutcome {
  std::vector<ProductionFileOutcome> files;  // in processing order
  std::vector<ZipFailure> zip_failures;      // sorted by folder, bytewise
  std::uint64_t total = 0;                   // files.size()
  std::uint64_t verified = 0;                // hash_verified
  std::uint64_t decrypted = 0;               // decrypted_path present
  std::uint64_t unzipped = 0;                // unzipped_path present
  std::uint64_t failed = 0;                  // error present
  std::uint64_t collision_count = 0;         // sum of collisions' lengths
  std::uint64_t renamed_count = 0;           // sum of renamed's lengths
  std::uint64_t zipped = 0;                  // account folders zipped
};

}  // namespace vesk
