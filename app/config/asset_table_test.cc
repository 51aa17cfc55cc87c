/*
 * Tests the embedded asset table from build to lookup. A fixture of source assets goes through
 * build_asset_table, and BuiltTableView turns the result into an EmbeddedAssetTable whose lookups
 * are checked against the original bytes. Other tests check that identical contents share one
 * compressed stream and that script digests follow listing order. They also check that cut or
 * padded streams fail to decompress, that the perfect hash gives each key its own slot, and that
 * the compiled-in table matches the folder it was built from.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/asset_hash.h"
#include "config/asset_table.h"
#include "config/asset_table_builder.h"

namespace vesk::app::config {
namespace {

// Nine assets. The settings and help pages hold the same shell text, so there are eight distinct
// contents. Two keys end in ".js", and "/empty.txt" covers a zero-length asset.
std::vector<SourceAsset> fixture() {
  const std::string shell = "<!doctype html><p>page shell</p>";
  return {
      {"/index.html", "<!doctype html><p>main</p>"},
      {"/settings.html", shell},
      {"/help.html", shell},
      {"/_app/immutable/entry/start.AbC_-123.js", "export const start = 1;"},
      {"/_app/immutable/chunks/x1.js", "export const x = 2;"},
      {"/_app/version.json", "{\"version\":\"1795660777653\"}"},
      {"/_app/immutable/assets/0.css", ":root{--color-surface:#f4f5f7}"},
      {"/robots.txt", "User-agent: *\n"},
      {"/empty.txt", ""},
  };
}

TEST(AssetTable, EveryKeyFoundUnknownAndNearKeysMiss) {
  const auto assets = fixture();
  auto built = build_asset_table(assets);
  ASSERT_TRUE(built.has_value()) << built.error();
  BuiltTableView view(*built);
  const EmbeddedAssetTable& t = view.table();
  for (const SourceAsset& a : assets) {
    SCOPED_TRACE(a.key);
    auto got = t.get(a.key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, a.bytes);
    // Flipping the lowest bit of the last character turns ".html" into ".htmm" and ".js" into
    // ".jr", so the probe differs from a stored key by one byte and must still miss.
    std::string one_byte = a.key;
    one_byte.back() ^= 1;
    EXPECT_FALSE(t.get(one_byte).has_value());
    std::string upper = a.key;
    // Upper-casing every character checks that keys match byte for byte, with no case folding.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(t.get(upper).has_value());
  }
  // An absent key, an empty key and a key without its leading slash must all miss.
  EXPECT_FALSE(t.get("/nothing.html").has_value());
  EXPECT_FALSE(t.get("").has_value());
  EXPECT_FALSE(t.get("index.html").has_value());
}

TEST(AssetTable, IdenticalFilesShareOneStream) {
  auto built = build_asset_table(fixture());
  ASSERT_TRUE(built.has_value());
  // The nine assets contain one duplicated content, so the builder must produce eight streams.
  EXPECT_EQ(built->streams.size(), fixture().size() - 1);
  BuiltTableView view(*built);
  const AssetEntry* s = view.table().find("/settings.html");
  const AssetEntry* h = view.table().find("/help.html");
  ASSERT_TRUE(s && h);
  // Both entries' data start at the same address, so the shared content is held once rather than
  // once per key.
  EXPECT_EQ(s->data.data(), h->data.data());
}

TEST(AssetTable, ScriptHashesAreTheScriptsDigestsInListingOrder) {
  auto assets = fixture();
  // Sorting by key puts ".../chunks/x1.js" before ".../entry/start...js" ('c' sorts before 'e').
  // script_hashes must follow this listing order, not the fixture's order.
  std::sort(assets.begin(), assets.end(),
            [](const SourceAsset& a, const SourceAsset& b) { return a.key < b.key; });
  auto built = build_asset_table(assets);
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->script_hashes.size(), 2u);
  // The empty input's digest is a known value.
  EXPECT_EQ(csp_sha256(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(built->script_hashes[0], csp_sha256("export const x = 2;"));
  EXPECT_EQ(built->script_hashes[1], csp_sha256("export const start = 1;"));
  // Each hash has 53 characters: the 8-character "'sha256-" prefix, 44 base64 characters for the
  // 32-byte digest, and the closing quote.
  for (const std::string& h : built->script_hashes) EXPECT_EQ(h.size(), 53u);
}

TEST(AssetTable, CorruptOrCutStreamsDecodeToNothing) {
  // One asset of 5000 repeated bytes plus a short tail gives a single stream, streams[0], that the
  // cuts below can shorten or extend.
  auto built = build_asset_table({{"/a.js", std::string(5000, 'a') + "tail"}});
  ASSERT_TRUE(built.has_value());
  const std::string& stream = built->streams[0];
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_TRUE(brotli_decompress(bytes(stream)).has_value());
  // Decoding must give no value for the stream missing its last byte, for one stray byte after its
  // end, and for four arbitrary bytes. Partial contents are never returned.
  EXPECT_FALSE(brotli_decompress(bytes(stream.substr(0, stream.size() - 1))).has_value());
  EXPECT_FALSE(brotli_decompress(bytes(stream + "x")).has_value());
  EXPECT_FALSE(brotli_decompress(bytes(std::string("\xff\xff\xff\xff", 4))).has_value());
}

TEST(PerfectHash, EachKeyOnItsOwnEntryAtManySizes) {
  // Each key's slot is found the way a lookup finds it. The key is hashed with the index's
  // hash_key, and h.g modulo the displacement count picks the displacement. The pair then
  // displaces into n slots, and order maps the slot back to the key's position in keys.
  for (std::size_t n : {1u, 2u, 7u, 60u, 400u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/_app/immutable/chunks/" + std::to_string(i) + ".js");
    auto index = build_perfect_hash(keys);
    ASSERT_TRUE(index.has_value()) << n;
    std::set<std::uint32_t> slots;
    for (const std::string& k : keys) {
      const AssetHashes h = asset_hash(k, index->hash_key);
      const AssetDisplacement& d = index->displacements[h.g % index->displacements.size()];
      const std::uint32_t slot = asset_displace(h, d.d1, d.d2, static_cast<std::uint32_t>(n));
      EXPECT_EQ(keys[index->order[slot]], k);
      slots.insert(slot);
    }
    // Having n distinct slots shows that no two keys landed on the same slot.
    EXPECT_EQ(slots.size(), n);
  }
}

TEST(AssetTable, EmptyTableFindsNothing) {
  // Building from no assets must succeed, and a lookup on the result must simply miss.
  auto built = build_asset_table({});
  ASSERT_TRUE(built.has_value());
  BuiltTableView view(*built);
  EXPECT_FALSE(view.table().get("/index.html").has_value());
}

TEST(EmbeddedAssets, TheCompiledInTableMatchesItsFolder) {
  // VESK_EMBEDDED_UI_DIR is read like the build step reads its folder. The entry count must match,
  // each key must read back its bytes, and the hashes for "/index.html" must be the ".js" digests
  // in folder order.
  auto folder = read_asset_folder(VESK_EMBEDDED_UI_DIR);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  const EmbeddedAssetTable& t = embedded_assets();
  ASSERT_EQ(t.entries.size(), folder->size());
  std::vector<std::string> expected_hashes;
  for (const SourceAsset& a : *folder) {
    SCOPED_TRACE(a.key);
    auto got = t.get(a.key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, a.bytes);
    if (a.key.ends_with(".js")) expected_hashes.push_back(csp_sha256(a.bytes));
  }
  std::vector<std::string> hashes;
  for (const ScriptHash& h : t.script_hashes("/index.html")) hashes.emplace_back(h.text);
  EXPECT_EQ(hashes, expected_hashes);
  EXPECT_TRUE(t.get("/index.html").has_value());
  // The settings and help pages must still share one data buffer in the compiled-in table.
  EXPECT_EQ(t.get("/settings.html"), t.get("/help.html"));
  EXPECT_EQ(t.find("/settings.html")->data.data(), t.find("/help.html")->data.data());
}

}  // namespace
}  // namespace vesk::app::config
