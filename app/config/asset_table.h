// EmbeddedAssetTable: the front end's files, each a brotli stream, behind a
// read-only perfect-hash index (one hash, one comparison, no probing), with
// the content-security-policy digests of the scripts. The table points into
// constant data generated at build time (see asset_table_builder.h) and is
// never changed; lookups may run on any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::app::config {

struct AssetDisplacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

struct AssetEntry {
  std::string_view key;                // "/index.html"
  std::span<const std::uint8_t> data;  // one complete brotli stream
};

struct ScriptHash {
  enum class Kind { kScript, kStyle };
  Kind kind;
  std::string_view text;  // 'sha256-<base64>'
};

struct DocumentScriptHashes {
  std::string_view key;
  std::span<const ScriptHash> hashes;
};

struct EmbeddedAssetTable {
  std::span<const AssetDisplacement> displacements;
  std::span<const AssetEntry> entries;  // in hash order
  std::uint64_t hash_key = 0;
  std::span<const ScriptHash> global_script_hashes;
  // Per-document digests, a map of the same form; empty in this build.
  std::span<const AssetDisplacement> document_displacements;
  std::span<const DocumentScriptHashes> document_entries;
  std::uint64_t document_hash_key = 0;

  // The entry stored under exactly `key`, or nullptr.
  const AssetEntry* find(std::string_view key) const;
  // The uncompressed bytes of `key`; nothing when the key is absent or its
  // stream does not decode.
  std::optional<std::string> get(std::string_view key) const;
  // The global script digests followed by the document's own.
  std::vector<ScriptHash> script_hashes(std::string_view document_key) const;
};

// Decodes one complete brotli stream; nothing when it is truncated or corrupt.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream);

// The table compiled into the application (generated at build time).
const EmbeddedAssetTable& embedded_assets();

}  // namespace vesk::app::config
