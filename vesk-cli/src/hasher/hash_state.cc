/*
 * Keeps one running digest per HashState behind Impl: an OpenSSL EVP context for SHA-256 and MD5,
 * a Blake3Tree for BLAKE3. The constructor starts the EVP digest, update_digest forwards each span
 * to whichever engine the algorithm uses, and finish_digest_hex takes Impl out of the state and
 * turns its result into hex. check_hash_algorithm probes OpenSSL once per process and keeps the
 * answer. Any crypto failure past that check aborts rather than returning a wrong digest.
 */
#include "hasher/hash_state.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "hasher/blake3_tree.h"
#include "hasher/hash_pool.h"

namespace vesk {
namespace {

// Used only where the digest cannot go on; there is no error path back to the caller.
[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "vesk: the crypto library failed: %s\n", what);
  std::abort();
}

// Fetching an EVP_MD looks it up in the provider tables under a lock; doing
// it once per process keeps that off every file's path.
const EVP_MD* fetched_md(HashAlgorithm algorithm) {
  // Both statics are fetched on the first call whatever the algorithm, once and thread-safely; a
  // null result is kept, so every later call for that algorithm aborts.
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  // Any value but Md5 selects SHA-256; BLAKE3 never gets here because the constructor returns
  // first.
  const EVP_MD* md = algorithm == HashAlgorithm::Md5 ? md5 : sha256;
  if (md == nullptr) crypto_failure("EVP_MD_fetch");
  return md;
}

// Whether a digest of `name` can be both fetched and started: a provider
// may list an algorithm and still refuse to run it.
bool digest_usable(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Fetching alone is not enough: only a successful EVP_DigestInit_ex2 proves the provider will
  // run it.
  const bool ok = md != nullptr && ctx != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return ok;
}

// Example: byte 0xa5 gives kDigits[10] = 'a' then kDigits[5] = '5', so "a5".
std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

struct HashState::Impl {
  // Stays null for BLAKE3; EVP_MD_CTX_free accepts null, so the destructor needs no check.
  EVP_MD_CTX* evp = nullptr;
  Blake3Tree blake3;

  ~Impl() { EVP_MD_CTX_free(evp); }
};

Result<void, std::string> check_hash_algorithm(HashAlgorithm algorithm) {
  if (algorithm == HashAlgorithm::Blake3) return {};
  // The probe runs at the first SHA-256 or MD5 check and holds for the process, so a later change
  // to OpenSSL's default properties is not seen.
  static const bool sha256 = digest_usable("SHA2-256");
  static const bool md5 = digest_usable("MD5");
  if (algorithm == HashAlgorithm::Md5 ? md5 : sha256) return {};
  return unexpected(std::string("the ") + (algorithm == HashAlgorithm::Md5 ? "MD5" : "SHA256") +
                    " algorithm is not available from the system's OpenSSL (it may be limited to FIPS-approved "
                    "algorithms)");
}

HashState::HashState(HashAlgorithm algorithm) : algorithm_(algorithm), impl_(std::make_unique<Impl>()) {
  if (algorithm == HashAlgorithm::Blake3) return;
  impl_->evp = EVP_MD_CTX_new();
  if (impl_->evp == nullptr) crypto_failure("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex2(impl_->evp, fetched_md(algorithm), nullptr) != 1) crypto_failure("EVP_DigestInit_ex2");
}

HashState::HashState(HashState&&) noexcept = default;
HashState& HashState::operator=(HashState&&) noexcept = default;
HashState::~HashState() = default;

void update_digest(HashState& state, std::span<const std::byte> data) {
  // Empty spans are skipped for both engines.
  if (data.empty()) return;
  if (state.algorithm_ == HashAlgorithm::Blake3) {
    state.impl_->blake3.update(data, hash_pool());
    return;
  }
  if (EVP_DigestUpdate(state.impl_->evp, data.data(), data.size()) != 1) crypto_failure("EVP_DigestUpdate");
}

std::string finish_digest_hex(HashState&& state) {
  // Moving Impl into a local frees its context when this returns, after the digest has been read.
  const std::unique_ptr<HashState::Impl> impl = std::move(state.impl_);
  if (state.algorithm_ == HashAlgorithm::Blake3) {
    const auto out = impl->blake3.digest();
    return to_hex(out.data(), out.size());
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  // Set by OpenSSL to the real length: 32 bytes for SHA-256 and 16 for MD5, so 64 and 32 hex
  // digits.
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(impl->evp, out, &n) != 1) crypto_failure("EVP_DigestFinal_ex");
  return to_hex(out, n);
}

}  // namespace vesk
