/*
 * Checks HashState against published answers, checks that a digest does not depend on how the
 * input is cut into updates, and checks digest length and case. Each test builds fresh states and
 * finishes every one exactly once.
 */
#include "hasher/hash_state.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vesk {
namespace {

// Views the string's characters as bytes without copying.
std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Hashes the whole input in one update.
std::string digest(HashAlgorithm a, const std::string& input) {
  HashState s(a);
  update_digest(s, bytes(input));
  return finish_digest_hex(std::move(s));
}

// The input of BLAKE3's published test vectors: byte i is i mod 251.
std::string blake3_vector_input(std::size_t n) {
  std::string s(n, '\0');
  // Example: byte 251 is 0 again and byte 252 is 1.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

struct Known {
  HashAlgorithm algorithm;
  std::string input;
  // Expected lower-case hex, compared as text with the digest.
  const char* hex;
};

TEST(HashStateTest, KnownAnswers) {
  const std::vector<Known> cases = {
      // FIPS 180-4 examples.
      {HashAlgorithm::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {HashAlgorithm::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashAlgorithm::Sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {HashAlgorithm::Sha256, std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // RFC 1321 test suite.
      {HashAlgorithm::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {HashAlgorithm::Md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
      {HashAlgorithm::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {HashAlgorithm::Md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {HashAlgorithm::Md5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {HashAlgorithm::Md5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // BLAKE3's published vectors, around its 1 KiB chunk and beyond.
      {HashAlgorithm::Blake3, "", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {HashAlgorithm::Blake3, "abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {HashAlgorithm::Blake3, blake3_vector_input(1),
       "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {HashAlgorithm::Blake3, blake3_vector_input(1023),
       "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {HashAlgorithm::Blake3, blake3_vector_input(1024),
       "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {HashAlgorithm::Blake3, blake3_vector_input(1025),
       "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {HashAlgorithm::Blake3, blake3_vector_input(2048),
       "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {HashAlgorithm::Blake3, blake3_vector_input(2049),
       "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
      {HashAlgorithm::Blake3, blake3_vector_input(3073),
       "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
      {HashAlgorithm::Blake3, blake3_vector_input(8193),
       "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
      {HashAlgorithm::Blake3, blake3_vector_input(31744),
       "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
      {HashAlgorithm::Blake3, blake3_vector_input(102400),
       "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
  for (const auto& c : cases) {
    // The label uses the enum's integer and the input's size, because an input can be a million
    // bytes long.
    SCOPED_TRACE(std::to_string(static_cast<int>(c.algorithm)) + " over " + std::to_string(c.input.size()) + " bytes");
    EXPECT_EQ(digest(c.algorithm, c.input), c.hex);
  }
}

TEST(HashStateTest, AnySplitOfTheInputGivesTheSameDigest) {
  // A fixed seed makes the input the same on every run.
  std::mt19937 gen(7);
  std::string input(300'000, '\0');
  for (auto& c : input) c = static_cast<char>(gen());
  for (HashAlgorithm a : {HashAlgorithm::Sha256, HashAlgorithm::Blake3, HashAlgorithm::Md5}) {
    const std::string whole = digest(a, input);
    // The sizes fall on and around SHA-256's and MD5's 64-byte block and BLAKE3's 1024-byte chunk,
    // and 300000 is a multiple of few of them. Example: pieces of 4096 give 73 full pieces (299008
    // bytes) and a last one of 992.
    for (std::size_t piece : {1u, 63u, 64u, 1023u, 1024u, 1025u, 4096u, 65537u}) {
      HashState s(a);
      for (std::size_t at = 0; at < input.size(); at += piece) {
        // std::min keeps the last subspan inside the input.
        update_digest(s, bytes(input).subspan(at, std::min(piece, input.size() - at)));
      }
      EXPECT_EQ(finish_digest_hex(std::move(s)), whole) << "pieces of " << piece;
    }
  }
}

TEST(HashStateTest, DigestLengthsAndLowerCase) {
  EXPECT_EQ(digest(HashAlgorithm::Sha256, "x").size(), 64u);
  EXPECT_EQ(digest(HashAlgorithm::Blake3, "x").size(), 64u);
  EXPECT_EQ(digest(HashAlgorithm::Md5, "x").size(), 32u);
  for (HashAlgorithm a : {HashAlgorithm::Sha256, HashAlgorithm::Blake3, HashAlgorithm::Md5}) {
    // npos means every character is a lower-case hex digit.
    EXPECT_EQ(digest(a, "x").find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
}  // namespace vesk
