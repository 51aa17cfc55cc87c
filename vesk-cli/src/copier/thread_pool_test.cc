/*
 * Tests ThreadPool and TaskBatch together with the I/O pool helpers: thread stack size and minimum
 * thread count, a refused stack size as the build error, and the io_thread_count table. Further
 * cases cover batches that fan out or nest on one thread, a batch shared by many threads and
 * reused after wait, and an exception that escapes a task and comes back as the batch's error.
 */
#include "pool/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <stdexcept>

#include "copier/io_pool.h"

namespace vesk::copier {
namespace {

std::size_t current_stack_size() {
  pthread_attr_t attr;
  // pthread_getattr_np is a glibc extension that reads the running thread's attributes, including
  // its actual stack size.
  EXPECT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
  std::size_t size = 0;
  EXPECT_EQ(::pthread_attr_getstacksize(&attr, &size), 0);
  ::pthread_attr_destroy(&attr);
  return size;
}

TEST(ThreadPoolTest, ThreadsHaveTheChosenStackAndAtLeastOneThread) {
  EXPECT_GE(default_pool_size(), 1u);
  // A request for zero threads still yields a pool with one thread.
  auto pool = ThreadPool::create(0, kIoPoolStackBytes);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->size(), 1u);
  std::size_t stack = 0;
  TaskBatch batch(**pool);
  batch.submit([&] { stack = current_stack_size(); });
  ASSERT_TRUE(batch.wait().has_value());
  // The stack is checked as at least the chosen size, since the system may round it up.
  EXPECT_GE(stack, kIoPoolStackBytes);

  auto io = build_io_pool(3);
  ASSERT_TRUE(io.has_value());
  EXPECT_EQ((*io)->size(), 3u);
}

TEST(ThreadPoolTest, RefusedStackSizeIsTheBuildError) {
  // A one-byte stack is refused, and the system's EINVAL is what create returns.
  auto pool = ThreadPool::create(2, 1);
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().code, EINVAL);
}

TEST(ThreadPoolTest, IoThreadCountFollowsTheSpeed) {
  struct Row {
    ThreadSpeed speed;
    std::size_t processors;
    std::size_t threads;
  };
  // The rows follow max(2 × processors, 16) for Full, max(processors / 2, 2) for Half, and 1 for
  // Slow; for example, Full with 12 processors gives 24, and Half with 1 gives 2.
  const Row rows[] = {
      {ThreadSpeed::Full, 4, 16}, {ThreadSpeed::Full, 12, 24}, {ThreadSpeed::Full, 1, 16},
      {ThreadSpeed::Half, 4, 2},  {ThreadSpeed::Half, 12, 6},  {ThreadSpeed::Half, 1, 2},
      {ThreadSpeed::Slow, 1, 1},  {ThreadSpeed::Slow, 64, 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(io_thread_count(row.speed, row.processors), row.threads)
        << static_cast<int>(row.speed) << " with " << row.processors;
  }
  // Without a processor count, default_pool_size() is used as that count.
  EXPECT_EQ(io_thread_count(ThreadSpeed::Full), std::max<std::size_t>(2 * default_pool_size(), 16));
}

// Tasks that fan out into further tasks of the same batch, and tasks that
// wait for inner batches of their own, both finish on a pool of one thread.
TEST(ThreadPoolTest, NestedWorkFinishesOnASingleThread) {
  auto pool = ThreadPool::create(1, kIoPoolStackBytes);
  ASSERT_TRUE(pool.has_value());

  std::atomic<int> leaves{0};
  TaskBatch fan_out(**pool);
  std::function<void(int)> spread = [&](int depth) {
    if (depth == 0) {
      leaves.fetch_add(1);
      return;
    }
    // Tasks add more tasks to the batch that is already being waited on; ten levels of doubling
    // give 2^10 = 1024 leaves.
    fan_out.submit([&, depth] { spread(depth - 1); });
    fan_out.submit([&, depth] { spread(depth - 1); });
  };
  fan_out.submit([&] { spread(10); });
  ASSERT_TRUE(fan_out.wait().has_value());
  EXPECT_EQ(leaves.load(), 1024);

  std::atomic<int> inner_done{0};
  std::function<void(int)> nest = [&](int depth) {
    if (depth == 0) {
      inner_done.fetch_add(1);
      return;
    }
    TaskBatch inner(**pool);
    inner.submit([&, depth] { nest(depth - 1); });
    inner.submit([&, depth] { nest(depth - 1); });
    // Each level blocks on its own inner batch while running on the pool's only thread; eight
    // levels give 2^8 = 256 leaf tasks.
    ASSERT_TRUE(inner.wait().has_value());
  };
  TaskBatch outer(**pool);
  outer.submit([&] { nest(8); });
  ASSERT_TRUE(outer.wait().has_value());
  EXPECT_EQ(inner_done.load(), 256);
}

TEST(ThreadPoolTest, ManyThreadsShareOneBatch) {
  auto pool = ThreadPool::create(8, kIoPoolStackBytes);
  ASSERT_TRUE(pool.has_value());
  std::atomic<long> sum{0};
  TaskBatch batch(**pool);
  for (int i = 1; i <= 2000; ++i) batch.submit([&sum, i] { sum.fetch_add(i); });
  ASSERT_TRUE(batch.wait().has_value());
  // The sum of 1 to 2000 is 2000 × 2001 / 2 = 2001000.
  EXPECT_EQ(sum.load(), 2000L * 2001 / 2);
  // The batch can be used again once waited for.
  batch.submit([&sum] { sum.store(-1); });
  ASSERT_TRUE(batch.wait().has_value());
  EXPECT_EQ(sum.load(), -1);
}

TEST(ThreadPoolTest, AnEscapedExceptionIsReportedAndThePoolGoesOn) {
  auto pool = ThreadPool::create(2, kIoPoolStackBytes);
  ASSERT_TRUE(pool.has_value());
  std::atomic<int> ran{0};
  TaskBatch batch(**pool);
  batch.submit([] { throw std::runtime_error("listing broke"); });
  for (int i = 0; i < 10; ++i) batch.submit([&] { ran.fetch_add(1); });
  auto done = batch.wait();
  ASSERT_FALSE(done.has_value());
  // The batch's error carries the exception's what() text, and the other ten tasks still run.
  EXPECT_EQ(done.error(), "listing broke");
  EXPECT_EQ(ran.load(), 10);

  batch.submit([&] { ran.fetch_add(1); });
  // After an error has been reported, the same batch waits cleanly on new work.
  EXPECT_TRUE(batch.wait().has_value());
  EXPECT_EQ(ran.load(), 11);
}

}  // namespace
}  // namespace vesk::copier
