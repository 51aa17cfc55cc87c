#include "hasher/blake3_subtree.h"

#include <string.h>

#include "blake3_impl.h"

_Static_assert(VESK_BLAKE3_CHUNK_LEN == BLAKE3_CHUNK_LEN, "chunk length");
_Static_assert(VESK_BLAKE3_CV_LEN == BLAKE3_OUT_LEN, "chaining value length");

void vesk_blake3_subtree_cv(const uint8_t *input, size_t chunk_count, uint64_t chunk_counter,
                            uint8_t cv[VESK_BLAKE3_CV_LEN]) {
  const uint8_t *inputs[VESK_BLAKE3_MAX_SUBTREE_CHUNKS] = {0};
  uint8_t level_a[VESK_BLAKE3_MAX_SUBTREE_CHUNKS * BLAKE3_OUT_LEN];
  uint8_t level_b[VESK_BLAKE3_MAX_SUBTREE_CHUNKS / 2 * BLAKE3_OUT_LEN];
  for (size_t i = 0; i < chunk_count; ++i) inputs[i] = input + i * BLAKE3_CHUNK_LEN;
  // All chunks at once, so that the widest SIMD kernel takes them in groups.
  blake3_hash_many(inputs, chunk_count, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, IV, chunk_counter, true, 0,
                   CHUNK_START, CHUNK_END, level_a);
  // Then one level of parents at a time up to the subtree's own node; the
  // two levels alternate so that no call reads what it writes.
  uint8_t *level = level_a;
  uint8_t *next = level_b;
  for (size_t n = chunk_count; n > 1; n /= 2) {
    for (size_t i = 0; i < n / 2; ++i) inputs[i] = level + i * BLAKE3_BLOCK_LEN;
    blake3_hash_many(inputs, n / 2, 1, IV, 0, false, PARENT, 0, 0, next);
    uint8_t *t = level;
    level = next;
    next = t;
  }
  memcpy(cv, level, BLAKE3_OUT_LEN);
}

void vesk_blake3_parent_cv(const uint8_t left[VESK_BLAKE3_CV_LEN], const uint8_t right[VESK_BLAKE3_CV_LEN],
                           uint8_t cv[VESK_BLAKE3_CV_LEN]) {
  uint8_t block[BLAKE3_BLOCK_LEN];
  memcpy(block, left, BLAKE3_OUT_LEN);
  memcpy(block + BLAKE3_OUT_LEN, right, BLAKE3_OUT_LEN);
  uint32_t words[8];
  memcpy(words, IV, sizeof words);
  blake3_compress_in_place(words, block, BLAKE3_BLOCK_LEN, 0, PARENT);
  store_cv_words(cv, words);
}

void vesk_blake3_root(const uint8_t *stack, size_t stack_len, const uint8_t *last, size_t last_len,
                      uint64_t chunk_counter, uint8_t out[VESK_BLAKE3_CV_LEN]) {
  uint32_t words[8];
  memcpy(words, IV, sizeof words);
  uint8_t start = CHUNK_START;
  // Every block but the last is compressed as it comes; the last one (1 to
  // 64 bytes, or none for the empty input) carries the chunk's end.
  while (last_len > BLAKE3_BLOCK_LEN) {
    blake3_compress_in_place(words, last, BLAKE3_BLOCK_LEN, chunk_counter, start);
    start = 0;
    last += BLAKE3_BLOCK_LEN;
    last_len -= BLAKE3_BLOCK_LEN;
  }
  uint8_t block[BLAKE3_BLOCK_LEN] = {0};
  if (last_len > 0) memcpy(block, last, last_len);
  const uint8_t flags = start | CHUNK_END;
  uint8_t wide[2 * BLAKE3_OUT_LEN];
  if (stack_len == 0) {
    blake3_compress_xof(words, block, (uint8_t)last_len, 0, flags | ROOT, wide);
    memcpy(out, wide, BLAKE3_OUT_LEN);
    return;
  }
  blake3_compress_in_place(words, block, (uint8_t)last_len, chunk_counter, flags);
  uint8_t right[BLAKE3_OUT_LEN];
  store_cv_words(right, words);
  // Fold the stack from its smallest subtree up; the leftmost join is the root.
  while (stack_len > 1) {
    --stack_len;
    vesk_blake3_parent_cv(stack + stack_len * BLAKE3_OUT_LEN, right, right);
  }
  uint8_t parent[BLAKE3_BLOCK_LEN];
  memcpy(parent, stack, BLAKE3_OUT_LEN);
  memcpy(parent + BLAKE3_OUT_LEN, right, BLAKE3_OUT_LEN);
  blake3_compress_xof(IV, parent, BLAKE3_BLOCK_LEN, 0, PARENT | ROOT, wide);
  memcpy(out, wide, BLAKE3_OUT_LEN);
}
