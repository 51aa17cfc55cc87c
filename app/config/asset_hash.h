// The keyed hash of the embedded asset table's perfect-hash index, shared by
// the build-time generator and the run-time lookup so that both place every
// key at the same entry. Pure; thread safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::app::config {

struct AssetHashes {
  std::uint32_t g;   // picks the displacement pair
  std::uint32_t f1;  // multiplied by the pair's first value
  std::uint32_t f2;  // added to the pair's second value
};

inline std::uint64_t asset_hash_mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

inline AssetHashes asset_hash(std::string_view key, std::uint64_t hash_key) {
  std::uint64_t a = hash_key ^ 0xcbf29ce484222325ULL;
  std::uint64_t b = asset_hash_mix(hash_key + 0x9e3779b97f4a7c15ULL);
  for (unsigned char c : key) {
    a = (a ^ c) * 0x100000001b3ULL;
    b = asset_hash_mix(b ^ c);
  }
  a = asset_hash_mix(a ^ key.size());
  b = asset_hash_mix(b + a);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
          static_cast<std::uint32_t>(b)};
}

// The entry index of a key whose displacement pair is (d1, d2), among `n`
// entries. Arithmetic wraps at 32 bits like the generator's.
inline std::uint32_t asset_displace(const AssetHashes& h, std::uint32_t d1, std::uint32_t d2,
                                    std::uint32_t n) {
  return (d2 + h.f1 * d1 + h.f2) % n;
}

}  // namespace vesk::app::config
