#include "platform/open_file_limit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace vesk::platform {
namespace {

// A soft limit below the hard one is raised to it, and told as it is now.
TEST(OpenFileLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 64) GTEST_SKIP() << "no finite hard limit above 64";
  struct rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(open_file_limit(), 64u);
  const auto raised = raise_open_file_limit();
  struct rlimit now {};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(raised.has_value()) << raised.error().text();
  EXPECT_EQ(*raised, before.rlim_max);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
}

}  // namespace
}  // namespace vesk::platform
