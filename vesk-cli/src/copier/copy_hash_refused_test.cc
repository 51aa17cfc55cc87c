// A copy run whose algorithm the system's OpenSSL refuses (as one limited
// to FIPS-approved algorithms refuses MD5) fails when it starts, before it
// copies anything. Its own program, because the refusal holds for the whole
// process.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "copier/copy_job_driver.h"
#include "copier/copy_run_fixture.h"

namespace vesk::copier {
namespace {

TEST(CopyHashRefusedTest, ARefusedAlgorithmFailsTheRunBeforeAnyCopy) {
  ASSERT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1);
  for (const HashAlgorithm algorithm : {HashAlgorithm::Md5, HashAlgorithm::Sha256}) {
    RunFixture fx;
    write_tree(fx.src / "s", {{"a.txt", "aaaa"}});
    auto run = copy_job_driver(fx.services, fx.input({fx.src / "s"}, ConflictMode::Skip, false, HashMode::Full,
                                                     algorithm));
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(engine_error_text(run.error()),
              std::string("Failed to copy file: the ") + (algorithm == HashAlgorithm::Md5 ? "MD5" : "SHA256") +
                  " algorithm is not available from the system's OpenSSL (it may be limited to FIPS-approved "
                  "algorithms)");
    EXPECT_FALSE(stdfs::exists(fx.dst / "s"));
  }
  // BLAKE3 needs nothing from OpenSSL.
  RunFixture fx;
  write_tree(fx.src / "s", {{"a.txt", "aaaa"}});
  auto run = copy_job_driver(fx.services, fx.input({fx.src / "s"}, ConflictMode::Skip, false, HashMode::Full,
                                                   HashAlgorithm::Blake3));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->outcome, CopyOutcome::completed());
}

}  // namespace
}  // namespace vesk::copier
