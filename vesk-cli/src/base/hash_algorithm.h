// HashAlgorithm: the digests a copy can be proved with. The ordinals are
// stable (they are stored). Plain value; no shared state.
#pragma once

#include <cstdint>

namespace vesk {

enum class HashAlgorithm : std::uint8_t {
  Sha256 = 0,  // FIPS 180-4, 64 hexadecimal digits
  Blake3 = 1,  // unkeyed, 32-byte output, 64 hexadecimal digits
  Md5 = 2,     // RFC 1321, 32 hexadecimal digits
};

}  // namespace vesk
