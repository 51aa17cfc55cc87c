#include "config/asset_table_builder.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "config/asset_hash.h"

namespace vesk::app::config {

namespace fs = std::filesystem;

Result<std::vector<SourceAsset>, std::string> read_asset_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return unexpected("front-end folder not found: " + folder.string());
  }
  std::vector<SourceAsset> out;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return unexpected("cannot list " + folder.string() + ": " + ec.message());
  for (const fs::directory_entry& e : it) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in.good() && !in.eof()) return unexpected("cannot read " + e.path().string());
    std::string key = "/" + fs::relative(e.path(), folder).generic_string();
    out.push_back({std::move(key), ss.str()});
  }
  std::sort(out.begin(), out.end(),
            [](const SourceAsset& a, const SourceAsset& b) { return a.key < b.key; });
  return out;
}

Result<PerfectHashIndex, std::string> build_perfect_hash(const std::vector<std::string>& keys) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  PerfectHashIndex index;
  if (n == 0) return index;
  const std::uint32_t buckets_n = (n + 4) / 5;
  for (std::uint64_t hash_key = 1; hash_key < 1000; ++hash_key) {
    std::vector<AssetHashes> hashes;
    for (const std::string& k : keys) hashes.push_back(asset_hash(k, hash_key));
    std::vector<std::vector<std::size_t>> buckets(buckets_n);
    for (std::size_t i = 0; i < keys.size(); ++i) buckets[hashes[i].g % buckets_n].push_back(i);
    std::vector<std::uint32_t> bucket_order(buckets_n);
    for (std::uint32_t b = 0; b < buckets_n; ++b) bucket_order[b] = b;
    std::stable_sort(bucket_order.begin(), bucket_order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return buckets[a].size() > buckets[b].size();
    });
    std::vector<AssetDisplacement> disp(buckets_n, {0, 0});
    std::vector<std::size_t> slot(n, SIZE_MAX);
    bool ok = true;
    for (std::uint32_t b : bucket_order) {
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          std::vector<std::uint32_t> taken;
          bool fits = true;
          for (std::size_t k : buckets[b]) {
            const std::uint32_t s = asset_displace(hashes[k], d1, d2, n);
            if (slot[s] != SIZE_MAX || std::find(taken.begin(), taken.end(), s) != taken.end()) {
              fits = false;
              break;
            }
            taken.push_back(s);
          }
          if (!fits) continue;
          for (std::size_t j = 0; j < taken.size(); ++j) slot[taken[j]] = buckets[b][j];
          disp[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    index.hash_key = hash_key;
    index.displacements = std::move(disp);
    index.order = std::move(slot);
    return index;
  }
  return unexpected(std::string("no perfect hash found for the asset keys"));
}

std::string csp_sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int b64_len = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(b64_len)) +
         "'";
}

namespace {

Result<std::string, std::string> brotli_compress(const std::string& bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return unexpected(std::string("brotli compression failed"));
  }
  out.resize(size);
  return out;
}

}  // namespace

Result<BuiltAssetTable, std::string> build_asset_table(const std::vector<SourceAsset>& assets) {
  BuiltAssetTable t;
  std::vector<std::string> keys;
  for (const SourceAsset& a : assets) keys.push_back(a.key);
  VESK_ASSIGN_OR_RETURN(t.index, build_perfect_hash(keys));
  // Identical files share one stream.
  std::map<std::string, std::size_t> stream_of_bytes;
  std::vector<std::size_t> stream_of_asset;
  for (const SourceAsset& a : assets) {
    auto [it, inserted] = stream_of_bytes.emplace(a.bytes, t.streams.size());
    if (inserted) {
      VESK_ASSIGN_OR_RETURN(std::string stream, brotli_compress(a.bytes));
      t.streams.push_back(std::move(stream));
    }
    stream_of_asset.push_back(it->second);
    if (a.key.ends_with(".js")) t.script_hashes.push_back(csp_sha256(a.bytes));
  }
  for (std::size_t asset : t.index.order) {
    t.keys.push_back(assets[asset].key);
    t.stream_of_entry.push_back(stream_of_asset[asset]);
  }
  return t;
}

namespace {

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string emit_asset_table_source(const BuiltAssetTable& t) {
  std::ostringstream o;
  o << "// Generated at build time from the front end's folder; do not edit.\n"
       "#include \"config/asset_table.h\"\n\nnamespace vesk::app::config {\nnamespace {\n\n";
  for (std::size_t i = 0; i < t.streams.size(); ++i) {
    o << "const std::uint8_t kStream" << i << "[] = {";
    for (std::size_t j = 0; j < t.streams[i].size(); ++j) {
      if (j % 20 == 0) o << "\n";
      o << static_cast<unsigned>(static_cast<unsigned char>(t.streams[i][j])) << ",";
    }
    o << "};\n";
  }
  o << "\nconst AssetDisplacement kDisplacements[] = {";
  for (const AssetDisplacement& d : t.index.displacements) o << "{" << d.d1 << "u," << d.d2 << "u},";
  if (t.index.displacements.empty()) o << "{0u,0u}";
  o << "};\nconst AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < t.keys.size(); ++i) {
    o << "    {" << cpp_string(t.keys[i]) << ", kStream" << t.stream_of_entry[i] << "},\n";
  }
  if (t.keys.empty()) o << "    {\"\", {}},\n";
  o << "};\nconst ScriptHash kScriptHashes[] = {\n";
  for (const std::string& h : t.script_hashes) {
    o << "    {ScriptHash::Kind::kScript, " << cpp_string(h) << "},\n";
  }
  if (t.script_hashes.empty()) o << "    {ScriptHash::Kind::kScript, \"\"},\n";
  o << "};\n\n}  // namespace\n\nconst EmbeddedAssetTable& embedded_assets() {\n"
       "  static const EmbeddedAssetTable kTable = {\n"
    << "      std::span<const AssetDisplacement>(kDisplacements, " << t.index.displacements.size()
    << "),\n      std::span<const AssetEntry>(kEntries, " << t.keys.size() << "),\n      "
    << t.index.hash_key << "ULL,\n      std::span<const ScriptHash>(kScriptHashes, "
    << t.script_hashes.size() << "),\n      {},\n      {},\n      0,\n  };\n  return kTable;\n}\n\n"
    << "}  // namespace vesk::app::config\n";
  return o.str();
}

BuiltTableView::BuiltTableView(const BuiltAssetTable& t) {
  for (std::size_t i = 0; i < t.keys.size(); ++i) {
    const std::string& s = t.streams[t.stream_of_entry[i]];
    entries_.push_back({t.keys[i], std::span<const std::uint8_t>(
                                       reinterpret_cast<const std::uint8_t*>(s.data()), s.size())});
  }
  for (const std::string& h : t.script_hashes) hashes_.push_back({ScriptHash::Kind::kScript, h});
  view_.displacements = t.index.displacements;
  view_.entries = entries_;
  view_.hash_key = t.index.hash_key;
  view_.global_script_hashes = hashes_;
}

}  // namespace vesk::app::config
