#include "hasher/blake3_tree.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hasher/blake3_subtree.h"

namespace vesk {

Blake3Tree::Blake3Tree() {
  // The C code picks its SIMD kernels on first use by writing a global
  // without synchronisation. Make that first use happen once, here, under
  // the thread-safe initialisation of a local static, before any two threads
  // can hash at the same time.
  [[maybe_unused]] static const bool cpu_detected = [] {
    std::uint8_t chunk[kChunkLen] = {};
    Cv cv;
    vesk_blake3_subtree_cv(chunk, 1, 0, cv.data());
    return true;
  }();
}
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
    // The subtrees are handed out one at a time to whichever thread is free,
    // the calling thread among them: on a busy machine a thread that is
    // descheduled holds up the update by one subtree, not by a fixed share.
    std::atomic<std::size_t> next{0};
    auto take_subtrees = [&] {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < subtrees.size();) {
        hash_range(i, i + 1);
      }
    };
    TaskBatch batch(*pool);
    const std::size_t helpers = std::min(threads, subtrees.size()) - 1;
    for (std::size_t h = 0; h < helpers; ++h) batch.submit(take_subtrees);
    take_subtrees();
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
