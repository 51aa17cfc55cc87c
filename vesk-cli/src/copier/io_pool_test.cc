/*
 * Checks the I/O thread count against a table of speeds and processor counts that covers both
 * floors and the plain multiples, then checks that a built pool has the size it was asked for.
 */
#include "copier/io_pool.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vesk::copier {
namespace {

TEST(IoPoolTest, ThreadCountFollowsTheSpeed) {
  struct Row {
    ThreadSpeed speed;
    std::size_t processors;
    std::size_t threads;
  };
  // Worked rows: Full with 4 gives max(8, 16) = 16 and with 12 gives 24; Half with 4 gives max(2,
  // 2) = 2 and with 12 gives 6; Slow gives 1 at any count.
  const Row rows[] = {
      {ThreadSpeed::Full, 4, 16}, {ThreadSpeed::Full, 12, 24}, {ThreadSpeed::Full, 1, 16},
      {ThreadSpeed::Half, 4, 2},  {ThreadSpeed::Half, 12, 6},  {ThreadSpeed::Half, 1, 2},
      {ThreadSpeed::Slow, 1, 1},  {ThreadSpeed::Slow, 64, 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(io_thread_count(row.speed, row.processors), row.threads)
        << static_cast<int>(row.speed) << " with " << row.processors;
  }
  EXPECT_EQ(io_thread_count(ThreadSpeed::Full), std::max<std::size_t>(2 * default_pool_size(), 16));
}

TEST(IoPoolTest, BuildsThePoolItIsAskedFor) {
  auto io = build_io_pool(3);
  ASSERT_TRUE(io.has_value());
  EXPECT_EQ((*io)->size(), 3u);
}

}  // namespace
}  // namespace vesk::copier
