// HashState: the running digest of one input for one HashAlgorithm, fed in
// order with update_digest and finished once into lower-case hexadecimal
// text. SHA-256 and MD5 go through OpenSSL 3's EVP interface, BLAKE3
// through its official C implementation's compression functions, a large
// update spread over the shared hashing pool (Blake3Tree, hash_pool.h).
// A HashState belongs to one thread at a time (it may be handed from
// thread to thread with proper ordering); different states share nothing
// but that pool and may be used concurrently.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/hash_algorithm.h"
#include "base/result.h"

namespace vesk {

class HashState {
 public:
  // A fresh state for `algorithm`. Precondition: check_hash_algorithm
  // accepted `algorithm` (every run checks its algorithms when it starts).
  // Aborts the process when the crypto library fails even so: a digest that
  // silently differs from the standard one is never an option.
  explicit HashState(HashAlgorithm algorithm);
  HashState(HashState&&) noexcept;
  HashState& operator=(HashState&&) noexcept;
  ~HashState();

  HashAlgorithm algorithm() const { return algorithm_; }

 private:
  struct Impl;
  friend void update_digest(HashState& state, std::span<const std::byte> data);
  friend std::string finish_digest_hex(HashState&& state);

  HashAlgorithm algorithm_;
  std::unique_ptr<Impl> impl_;
};

// Whether the crypto library can compute `algorithm` here: BLAKE3 is built
// in; SHA-256 and MD5 come from OpenSSL, which may refuse them (an OpenSSL
// restricted to FIPS algorithms refuses MD5). Error: "the {SHA256|MD5}
// algorithm is not available from the system's OpenSSL (it may be limited
// to FIPS-approved algorithms)". Thread safe.
Result<void, std::string> check_hash_algorithm(HashAlgorithm algorithm);

// Feeds `data` to `state`. Bytes must come in input order; any split of the
// input gives the same digest. `state` must not have been finished.
void update_digest(HashState& state, std::span<const std::byte> data);

// Finishes `state` and returns its digest as lower-case hexadecimal text
// (two digits per byte, high nibble first): 64 digits for SHA-256 and
// BLAKE3, 32 for MD5.
std::string finish_digest_hex(HashState&& state);

}  // namespace vesk
