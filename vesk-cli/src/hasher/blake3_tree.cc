#include "hasher/blake3_tree.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hasher/blake3_subtree.h"

namespace vesk {
namespace {

static_assert(VESK_BLAKE3_CHUNK_LEN == 1024 && VESK_BLAKE3_CV_LEN == Blake3Tree::kDigestSize);
// vesk_blake3_root reads the stack as one run of bytes.
static_assert(sizeof(std::array<std::array<std::uint8_t, 32>, 2>) == 64);

struct Subtree {
  std::uint64_t first;   // chunk index within the update
  std::uint64_t chunks;  // a power of two
};

// The update's chunks as a run of subtrees in input order, each a power of
// two in size, aligned to its size in the whole input (the tree's shape
// requires it) and no larger than the subtree function takes.
std::vector<Subtree> split_into_subtrees(std::uint64_t counter, std::uint64_t chunks) {
  std::vector<Subtree> out;
  std::uint64_t first = 0;
  while (first < chunks) {
    std::uint64_t k = std::min<std::uint64_t>(std::bit_floor(chunks - first), VESK_BLAKE3_MAX_SUBTREE_CHUNKS);
    while (((counter + first) & (k - 1)) != 0) k /= 2;
    out.push_back({first, k});
    first += k;
  }
  return out;
}

}  // namespace

void Blake3Tree::update(std::span<const std::byte> data, ThreadPool* pool) {
  auto p = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t n = data.size();
  if (n == 0) return;
  if (pending_len_ > 0) {
    const std::size_t take = std::min(kChunkLen - pending_len_, n);
    std::memcpy(pending_.data() + pending_len_, p, take);
    pending_len_ += take;
    p += take;
    n -= take;
    if (n == 0) return;
    // A full pending chunk with more input after it is not the last one.
    hash_chunks(pending_.data(), 1, nullptr);
    pending_len_ = 0;
  }
  // Keep back the last chunk (1 to kChunkLen bytes), which may be the input's last.
  const std::uint64_t whole = (n - 1) / kChunkLen;
  hash_chunks(p, whole, pool);
  p += whole * kChunkLen;
  n -= whole * kChunkLen;
  std::memcpy(pending_.data(), p, n);
  pending_len_ = n;
}

void Blake3Tree::hash_chunks(const std::uint8_t* p, std::uint64_t chunks, ThreadPool* pool) {
  if (chunks == 0) return;
  const std::vector<Subtree> subtrees = split_into_subtrees(chunks_done_, chunks);
  std::vector<Cv> cvs(subtrees.size());
  const std::uint64_t base = chunks_done_;
  auto hash_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      vesk_blake3_subtree_cv(p + subtrees[i].first * kChunkLen, subtrees[i].chunks, base + subtrees[i].first,
                             cvs[i].data());
    }
  };

  const std::size_t threads = pool == nullptr ? 1 : pool->size();
  if (threads < 2 || chunks * kChunkLen < kParallelMinBytes) {
    hash_range(0, subtrees.size());
  } else {
    // About equal shares of bytes, one per thread; the calling thread takes
    // the first itself instead of sleeping through the wait.
    const std::uint64_t share = (chunks + threads - 1) / threads;
    std::vector<std::size_t> bounds{0};
    std::uint64_t in_share = 0;
    for (std::size_t i = 0; i < subtrees.size(); ++i) {
      in_share += subtrees[i].chunks;
      if (in_share >= share && i + 1 < subtrees.size()) {
        bounds.push_back(i + 1);
        in_share = 0;
      }
    }
    bounds.push_back(subtrees.size());
    TaskBatch batch(*pool);
    for (std::size_t g = 1; g + 1 < bounds.size(); ++g) {
      batch.submit([&hash_range, from = bounds[g], to = bounds[g + 1]] { hash_range(from, to); });
    }
    hash_range(bounds[0], bounds[1]);
    if (auto waited = batch.wait(); !waited.has_value()) {
      // The subtree function cannot throw; a failure here is a broken build.
      std::fprintf(stderr, "vesk: BLAKE3 subtree task failed: %s\n", waited.error().c_str());
      std::abort();
    }
  }
  for (std::size_t i = 0; i < subtrees.size(); ++i) push(cvs[i], subtrees[i].chunks);
}

void Blake3Tree::push(Cv cv, std::uint64_t chunks) {
  chunks_done_ += chunks;
  // Each 0 bit above the new subtree's own is a left sibling of equal size
  // now complete on the stack; more input follows, so no join is the root.
  for (std::uint64_t t = chunks_done_ / chunks; (t & 1) == 0; t >>= 1) {
    vesk_blake3_parent_cv(stack_[--stack_len_].data(), cv.data(), cv.data());
  }
  stack_[stack_len_++] = cv;
}

std::array<std::uint8_t, Blake3Tree::kDigestSize> Blake3Tree::digest() const {
  std::array<std::uint8_t, kDigestSize> out;
  vesk_blake3_root(stack_[0].data(), stack_len_, pending_.data(), pending_len_, chunks_done_, out.data());
  return out;
}

}  // namespace vesk
