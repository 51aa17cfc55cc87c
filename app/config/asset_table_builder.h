// Build-time side of the embedded asset table: reads the front end's folder,
// compresses each distinct file once (brotli, quality 11, 22-bit window),
// finds a perfect-hash index for the keys, computes the scripts' digests and
// writes the table as C++ source. Used by the host tool asset_table_gen and
// by the tests. Not thread safe (plain values).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/asset_table.h"

namespace vesk::app::config {

struct SourceAsset {
  std::string key;    // "/index.html"
  std::string bytes;  // uncompressed
};

struct PerfectHashIndex {
  std::uint64_t hash_key = 0;
  std::vector<AssetDisplacement> displacements;
  // order[i]: the position in the input key list of the key at entry i.
  std::vector<std::size_t> order;
};

struct BuiltAssetTable {
  PerfectHashIndex index;
  std::vector<std::string> keys;              // entry order
  std::vector<std::size_t> stream_of_entry;   // index into streams
  std::vector<std::string> streams;           // distinct brotli streams
  std::vector<std::string> script_hashes;     // one per ".js" key, in listing order
};

// Every regular file under `folder`, keyed by its relative path, sorted by key
// (the listing order). Fails with a text naming the file that cannot be read.
Result<std::vector<SourceAsset>, std::string> read_asset_folder(const std::filesystem::path& folder);

// An index that places each of `keys` (distinct) at its own entry. Fails only
// when no hash key in the search range works.
Result<PerfectHashIndex, std::string> build_perfect_hash(const std::vector<std::string>& keys);

// Compresses, indexes and digests `assets` (distinct keys).
Result<BuiltAssetTable, std::string> build_asset_table(const std::vector<SourceAsset>& assets);

// "'sha256-<base64 of the SHA-256 of bytes>'".
std::string csp_sha256(const std::string& bytes);

// C++ source defining embedded_assets() over the built table.
std::string emit_asset_table_source(const BuiltAssetTable& table);

// A run-time view of a built table (the same lookup code the application
// uses), valid while `table` lives.
class BuiltTableView {
 public:
  explicit BuiltTableView(const BuiltAssetTable& table);
  const EmbeddedAssetTable& table() const { return view_; }

 private:
  std::vector<AssetEntry> entries_;
  std::vector<ScriptHash> hashes_;
  EmbeddedAssetTable view_;
};

}  // namespace vesk::app::config
