/*
 * Checks that path_key and source_digest each split the listed paths into exactly the groups that
 * path_equal makes, so neither merges unequal paths nor splits equal ones.
 */
#include "job/listing_tally.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path.h"

namespace vesk::job {
namespace {

// Two sources are one exactly when the job store's maps take them as one.
TEST(ListingTallyTest, SourceDigestsAgreeWithPathEquality) {
  // Thirty paths that differ by slashes, dot segments, spaces, non-ASCII letters or backslashes.
  const std::vector<std::string> paths = {
      "",     ".",     "/",      "//",    "a",      "/a",      "a/",     "./a",      "a/.",  "a//b",
      "a/b",  "/a/b",  "//a/b/", "a/b/.", "a/./b",  "..",      "../a",   "a/..",     "a/../b", "/..",
      "/a/..", "a b",  "a/b c",  "ab",    "a/bc",   "a/b/c",   "é/x",    "/é//x/",  "a\\b",  "a/\\b",
  };
  // Every ordered pair, each path with itself included: 30 × 30 = 900 checks per expectation.
  for (const std::string& a : paths) {
    for (const std::string& b : paths) {
      // Quotes around each path make an empty or spaced path visible in a failure.
      EXPECT_EQ(path_key(a) == path_key(b), path_equal(a, b)) << '"' << a << "\" \"" << b << '"';
      EXPECT_EQ(source_digest(a) == source_digest(b), path_equal(a, b)) << '"' << a << "\" \"" << b << '"';
    }
  }
}

}  // namespace
}  // namespace vesk::job
