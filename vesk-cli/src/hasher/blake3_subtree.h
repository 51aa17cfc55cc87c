/* BLAKE3 tree pieces over the official C implementation's internal
 * compression functions, for hashing whole subtrees of one input on several
 * threads and joining their chaining values in order (see Blake3Tree). The
 * official hasher keeps these steps private. Every function is pure and
 * thread safe. Unkeyed hashing with the default 32-byte output only. */
#ifndef VESK_HASHER_BLAKE3_SUBTREE_H
#define VESK_HASHER_BLAKE3_SUBTREE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VESK_BLAKE3_CHUNK_LEN = 1024,
  VESK_BLAKE3_CV_LEN = 32,
  /* The largest subtree vesk_blake3_subtree_cv takes, in chunks. */
  VESK_BLAKE3_MAX_SUBTREE_CHUNKS = 256,
};

/* The chaining value of the subtree made of the `chunk_count` whole chunks
 * at `input`, the first of which is chunk number `chunk_counter` of the
 * input. `chunk_count` is a power of two from 1 to
 * VESK_BLAKE3_MAX_SUBTREE_CHUNKS and divides `chunk_counter`; the subtree
 * must not be the whole input (more bytes follow it). */
void vesk_blake3_subtree_cv(const uint8_t *input, size_t chunk_count, uint64_t chunk_counter,
                            uint8_t cv[VESK_BLAKE3_CV_LEN]);

/* The chaining value of the parent of two adjacent subtrees that is not the
 * root. */
void vesk_blake3_parent_cv(const uint8_t left[VESK_BLAKE3_CV_LEN], const uint8_t right[VESK_BLAKE3_CV_LEN],
                           uint8_t cv[VESK_BLAKE3_CV_LEN]);

/* The digest of an input whose last chunk is the `last_len` bytes (0 to
 * VESK_BLAKE3_CHUNK_LEN; 0 only for the empty input) at `last`, chunk
 * number `chunk_counter`, preceded by the subtrees whose chaining values are
 * `stack` (`stack_len` of them, leftmost first, each subtree larger than
 * the ones after it, as their sizes are the binary digits of
 * `chunk_counter`). */
void vesk_blake3_root(const uint8_t *stack, size_t stack_len, const uint8_t *last, size_t last_len,
                      uint64_t chunk_counter, uint8_t out[VESK_BLAKE3_CV_LEN]);

#ifdef __cplusplus
}
#endif

#endif
