/*
 * Checks that Blake3Tree gives the same digest as the official incremental BLAKE3 hasher for each
 * size in boundary_sizes(), each way of splitting the input into updates and each of no pool, a
 * private pool of three threads and the shared hash pool. It also checks that digest() can be
 * taken between updates without changing what later updates produce. Finally it hashes whole files
 * through hash_file and hash_file_unbuffered and compares both results with the digest the test
 * utility gets from an outside tool.
 */
#include "hasher/blake3_tree.h"

#include <blake3.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hasher/hash_file.h"
#include "hasher/hash_pool.h"
#include "hasher/hash_test_util.h"
#include "testing/temp_dir.h"

namespace vesk {
namespace {

using Digest = std::array<std::uint8_t, Blake3Tree::kDigestSize>;

// Clamps `n` to what remains after `from`, so a piece that runs past the end is cut short: for a
// 10-byte string, from 8 and n 5 give 2 bytes. `from` must not exceed the string's size.
std::span<const std::byte> bytes(const std::string& s, std::size_t from = 0, std::size_t n = std::string::npos) {
  return std::as_bytes(std::span(s.data(), s.size())).subspan(from, std::min(n, s.size() - from));
}

// The official incremental hasher, fed in one piece: the reference.
Digest reference(const std::string& input, std::size_t n) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, input.data(), n);
  Digest out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// Feeds the first `n` bytes of `input` in pieces whose sizes cycle through `pieces`.
Digest tree_digest(const std::string& input, std::size_t n, const std::vector<std::size_t>& pieces,
                   ThreadPool* pool) {
  Blake3Tree tree;
  std::size_t at = 0;
  // A size of 0 makes no update at all, so the empty input's digest comes from digest() alone; the
  // last piece is cut to the bytes left.
  for (std::size_t i = 0; at < n; ++i) {
    const std::size_t piece = std::min(pieces[i % pieces.size()], n - at);
    tree.update(bytes(input, at, piece), pool);
    at += piece;
  }
  return tree.digest();
}

constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;

// Sizes around the chunk, the largest subtree, the parallel threshold and
// the pipeline's buffer, and a few that are none of these.
std::vector<std::size_t> boundary_sizes() {
  // The largest size, 13 MiB - 1, still fits in the 13 MiB input, as does every b + 1 below.
  std::vector<std::size_t> sizes = {0, 1, 63, 64, 65, 1000, 5 * kMiB + 12'345, 9 * kMiB + 777, 13 * kMiB - 1};
  for (std::size_t b : {kKiB, 2 * kKiB, 3 * kKiB, 256 * kKiB, 512 * kKiB, kMiB, kMiB + kKiB, 2 * kMiB,
                        4 * kMiB, 4 * kMiB + kKiB, 8 * kMiB}) {
    for (std::size_t d : {b - 1, b, b + 1}) sizes.push_back(d);
  }
  return sizes;
}

TEST(Blake3TreeTest, MatchesTheReferenceForEverySizeSplitAndPool) {
  const std::string input = testing::random_contents(13 * kMiB, 21);
  auto pool3 = ThreadPool::create(3, 8 << 20);
  ASSERT_TRUE(pool3.has_value());
  std::mt19937_64 gen(4);
  std::vector<std::size_t> random_pieces;
  // Piece sizes from 1 byte to 3 MiB, fixed by the seed so failures repeat.
  for (int i = 0; i < 16; ++i) random_pieces.push_back(1 + gen() % (3 * kMiB));

  // From left: one update, pieces above the parallel threshold, pieces of exactly 256 chunks,
  // pieces of one chunk plus a byte (so that a partial chunk is always pending between updates)
  // and a mix that includes a single-byte update.
  const std::vector<std::vector<std::size_t>> splits = {
      {input.size()}, {4 * kMiB}, {256 * kKiB}, {kKiB + 1}, {3 * kMiB + 5, 1, 2 * kMiB - 3}, random_pieces};
  for (std::size_t n : boundary_sizes()) {
    const Digest expected = reference(input, n);
    for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), pool3->get(), hash_pool()}) {
      for (const auto& split : splits) {
        SCOPED_TRACE(std::to_string(n) + " bytes, first piece " + std::to_string(split[0]) + ", pool of " +
                     std::to_string(pool == nullptr ? 0 : pool->size()));
        EXPECT_EQ(tree_digest(input, n, split, pool), expected);
      }
    }
  }
}

TEST(Blake3TreeTest, DigestCanBeTakenBetweenUpdates) {
  const std::string input = testing::random_contents(3 * kMiB + 99, 22);
  Blake3Tree tree;
  // 2 MiB + 1 bytes hash 2048 whole chunks and keep 1 byte pending; the next update tops that
  // chunk up with 1023 bytes before hashing it.
  tree.update(bytes(input, 0, 2 * kMiB + 1), hash_pool());
  EXPECT_EQ(tree.digest(), reference(input, 2 * kMiB + 1));
  tree.update(bytes(input, 2 * kMiB + 1), hash_pool());
  EXPECT_EQ(tree.digest(), reference(input, input.size()));
}

// Whole files on both read paths against b3sum, at random sizes up to a
// few pipeline buffers and at the subtree and buffer boundaries.
TEST(Blake3TreeTest, FilesMatchB3sum) {
  testing::TempDir dir;
  std::mt19937_64 gen(23);
  // Sizes just past a 256-chunk subtree, around 1 MiB and around the larger buffers; each file's
  // seed differs (size + 1), so no two share contents.
  std::vector<std::uint64_t> sizes = {256 * kKiB + 1, kMiB - 1, kMiB + kKiB + 1, 8 * kMiB + 1, 16 * kMiB - kKiB};
  for (int i = 0; i < 6; ++i) sizes.push_back(gen() % (20 * kMiB));
  for (std::uint64_t size : sizes) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const auto p = dir / "f";
    testing::write_random_file(p, size, size + 1);
    const std::string expected = testing::tool_digest(HashAlgorithm::Blake3, p);
    auto& fs = platform::posix_file_system();
    // value_or("error") turns a failed hash into a mismatch that the trace reports, rather than an
    // unchecked access.
    EXPECT_EQ(hash_file(fs, p, HashAlgorithm::Blake3).value_or("error"), expected);
    EXPECT_EQ(hash_file_unbuffered(fs, p, HashAlgorithm::Blake3).value_or("error"), expected);
  }
}

}  // namespace
}  // namespace vesk
