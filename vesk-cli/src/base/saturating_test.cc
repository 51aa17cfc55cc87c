/*
 * Checks that saturating_add adds exactly below the limit and stops at the largest value at and
 * past it.
 */
#include "base/saturating.h"

#include <gtest/gtest.h>

#include <limits>

namespace vesk {
namespace {

TEST(SaturatingAddTest, StopsAtTheLargestValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_add(2, 3), 5u);
  // kMax - 1 plus 1 fits exactly, so this case is the boundary.
  EXPECT_EQ(saturating_add(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_add(kMax - 1, 2), kMax);
  EXPECT_EQ(saturating_add(kMax, kMax), kMax);
  EXPECT_EQ(saturating_add(0, kMax), kMax);
}

}  // namespace
}  // namespace vesk
