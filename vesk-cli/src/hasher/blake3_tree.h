// Blake3Tree: the running BLAKE3 digest (unkeyed, 32-byte output) of one
// input, built from whole subtrees whose chaining values are joined in
// order, so that the subtrees of a large update can be hashed on several
// threads at once. Any split of the input, and any number of threads, gives
// the standard BLAKE3 digest. A Blake3Tree belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pool/thread_pool.h"

namespace vesk {

class Blake3Tree {
 public:
  static constexpr std::size_t kDigestSize = 32;

  // Updates of at least this many bytes spread over the pool.
  static constexpr std::size_t kParallelMinBytes = std::size_t{1} << 20;

  Blake3Tree();

  // Feeds `data`, next in input order. With a `pool` (of more than one
  // thread) and an update of kParallelMinBytes or more, the subtrees are
  // hashed on the pool's threads and the calling thread together; the call
  // returns when all are done. `pool` must not be the pool of the calling
  // thread.
  void update(std::span<const std::byte> data, ThreadPool* pool);

  // The digest of everything fed so far. The tree stays usable.
  std::array<std::uint8_t, kDigestSize> digest() const;

 private:
  static constexpr std::size_t kChunkLen = 1024;
  static constexpr std::size_t kMaxDepth = 54;
  using Cv = std::array<std::uint8_t, kDigestSize>;

  // Hashes `chunks` whole chunks at `p`, which start at chunk chunks_done_
  // and are followed by at least one more byte of input.
  void hash_chunks(const std::uint8_t* p, std::uint64_t chunks, ThreadPool* pool);
  // Adds the chaining value of the next `chunks` chunks (a power of two
  // dividing chunks_done_), joining equal subtrees as they complete.
  void push(Cv cv, std::uint64_t chunks);

  // The input's last chunk so far (0 to kChunkLen bytes, 0 only before the
  // first byte): it is hashed only once more input shows it is not the
  // last, since the last chunk is finished differently.
  std::array<std::uint8_t, kChunkLen> pending_{};
  std::size_t pending_len_ = 0;
  std::uint64_t chunks_done_ = 0;
  // The chaining values of the complete subtrees before pending_, largest
  // first; their sizes are the binary digits of chunks_done_.
  std::array<Cv, kMaxDepth> stack_{};
  std::size_t stack_len_ = 0;
};

}  // namespace vesk
