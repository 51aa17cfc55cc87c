/*
 * Looks assets up in the embedded perfect-hash tables and decodes their brotli streams. phf_find
 * hashes the key once with the table's hash key and picks a displacement pair by h.g. It then
 * computes a single entry index with asset_displace and confirms the match by comparing the stored
 * key, since an absent key still lands on some entry. find and script_hashes share phf_find for
 * the asset map and the per-document digest map; get decodes the found entry.
 */
#include "config/asset_table.h"

#include <brotli/decode.h>

#include "config/asset_hash.h"

namespace vesk::app::config {
namespace {

template <class Entry>
const Entry* phf_find(std::span<const AssetDisplacement> displacements,
                      std::span<const Entry> entries, std::uint64_t hash_key,
                      std::string_view key) {
  // Empty spans would make the modulo divide by zero, so an empty table finds nothing.
  if (displacements.empty() || entries.empty()) return nullptr;
  const AssetHashes h = asset_hash(key, hash_key);
  const AssetDisplacement& d = displacements[h.g % displacements.size()];
  const Entry& e = entries[asset_displace(h, d.d1, d.d2, static_cast<std::uint32_t>(entries.size()))];
  return e.key == key ? &e : nullptr;
}

}  // namespace

const AssetEntry* EmbeddedAssetTable::find(std::string_view key) const {
  return phf_find(displacements, entries, hash_key, key);
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (e == nullptr) return std::nullopt;
  return brotli_decompress(e->data);
}

std::vector<ScriptHash> EmbeddedAssetTable::script_hashes(std::string_view document_key) const {
  // Global digests come first, then any document-specific ones; an unknown document gets only the
  // global list.
  std::vector<ScriptHash> out(global_script_hashes.begin(), global_script_hashes.end());
  if (const DocumentScriptHashes* d =
          phf_find(document_displacements, document_entries, document_hash_key, document_key)) {
    out.insert(out.end(), d->hashes.begin(), d->hashes.end());
  }
  return out;
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  constexpr std::size_t kBlock = 4096;
  std::uint8_t block[kBlock];
  BrotliDecoderResult result;
  // Decodes into a 4096-byte block and appends what was written, repeating while the decoder
  // reports it needs more output space.
  do {
    std::uint8_t* next_out = block;
    std::size_t avail_out = kBlock;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    out.append(reinterpret_cast<const char*>(block), kBlock - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // NEEDS_MORE_INPUT means the stream was cut short.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace vesk::app::config
