/*
 * Hashes a file with OpenSSL's EVP SHA-256, reading it in 256 KiB chunks until a read returns zero
 * bytes, and returns the digest as lower-case hex.
 */
#include "icloudproduction/file_sha256.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace vesk::icloudproduction {

Result<std::string> file_sha256(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto file = fs.open_read(path);
  if (!file) return EngineError::read_file(file.error().text());
  // The context is freed by the unique_ptr on every return path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return EngineError::read_file("SHA-256 is not available");
  }
  std::vector<std::byte> buf(256 * 1024);
  for (;;) {
    auto n = (*file)->read(buf);
    if (!n) return EngineError::read_file(n.error().text());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  // Each digest byte becomes two characters, high nibble first: 0xa7 gives "a7", and a 32-byte
  // digest gives 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

}  // namespace vesk::icloudproduction
