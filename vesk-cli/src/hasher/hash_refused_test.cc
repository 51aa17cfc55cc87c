// An OpenSSL told to hand out only FIPS-approved implementations, with no
// FIPS provider to give them, refuses SHA-256 and MD5 alike: the check says
// so in words instead of the process aborting. Its own program, because the
// refusal holds for the whole process.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "hasher/hash_state.h"

namespace vesk {
namespace {

TEST(HashAlgorithmCheckTest, AnAlgorithmOpenSslRefusesFailsTheCheck) {
  EXPECT_TRUE(check_hash_algorithm(HashAlgorithm::Blake3).has_value());
  ASSERT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1);
  EXPECT_EQ(check_hash_algorithm(HashAlgorithm::Md5).error(),
            "the MD5 algorithm is not available from the system's OpenSSL (it may be limited to FIPS-approved "
            "algorithms)");
  EXPECT_EQ(check_hash_algorithm(HashAlgorithm::Sha256).error(),
            "the SHA256 algorithm is not available from the system's OpenSSL (it may be limited to FIPS-approved "
            "algorithms)");
  EXPECT_TRUE(check_hash_algorithm(HashAlgorithm::Blake3).has_value());
}

}  // namespace
}  // namespace vesk
