/*
 * Tests ThreadPool and TaskBatch on real threads. It checks that the pool has at least one thread
 * and each thread gets the chosen stack size, and that a refused stack size fails create. It
 * checks the worker_count table, and that nested and fanned-out work finishes on one thread
 * because a waiting pool thread runs queued tasks. It checks that many threads can feed one batch
 * that is reused after wait, and that an escaped exception is reported without stopping the other
 * tasks.
 */
#include "pool/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <stdexcept>


namespace vesk {
namespace {

// 16 << 20 = 16,777,216 bytes, the stack size requested for every pool in these tests.
constexpr std::size_t kStackBytes = std::size_t{16} << 20;

// Reads the calling thread's stack size through glibc's pthread_getattr_np; EXPECT rather than
// ASSERT is used because a helper returning a value cannot use ASSERT.
std::size_t current_stack_size() {
  pthread_attr_t attr;
  EXPECT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
  std::size_t size = 0;
  EXPECT_EQ(::pthread_attr_getstacksize(&attr, &size), 0);
  ::pthread_attr_destroy(&attr);
  return size;
}

TEST(ThreadPoolTest, ThreadsHaveTheChosenStackAndAtLeastOneThread) {
  EXPECT_GE(default_pool_size(), 1u);
  // Asks for zero threads; create raises that to one.
  auto pool = ThreadPool::create(0, kStackBytes);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->size(), 1u);
  std::size_t stack = 0;
  TaskBatch batch(**pool);
  batch.submit([&] { stack = current_stack_size(); });
  ASSERT_TRUE(batch.wait().has_value());
  // At least, not equal: the system may round the requested size up to its page size.
  EXPECT_GE(stack, kStackBytes);
}

TEST(ThreadPoolTest, RefusedStackSizeIsTheBuildError) {
  // A one-byte stack is below the system minimum, and the thread library's EINVAL comes back from
  // create as the OsError code.
  auto pool = ThreadPool::create(2, 1);
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().code, EINVAL);
}

// Example traced: Half with 3 processors gives 3 / 2 = 1; Full with 0 pending gives min(8, 0) = 0,
// raised to 1.
TEST(WorkerCountTest, FollowsSpeedProcessorsAndPendingWork) {
  const struct {
    ThreadSpeed speed;
    std::size_t pending;
    std::size_t processors;
    std::size_t workers;
  } rows[] = {
      {ThreadSpeed::Full, 100, 8, 8}, {ThreadSpeed::Full, 3, 8, 3}, {ThreadSpeed::Full, 0, 8, 1},
      {ThreadSpeed::Half, 100, 8, 4}, {ThreadSpeed::Half, 100, 3, 1}, {ThreadSpeed::Half, 100, 1, 1},
      {ThreadSpeed::Slow, 100, 8, 1}, {ThreadSpeed::Slow, 1, 1, 1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(worker_count(row.speed, row.pending, row.processors), row.workers)
        << static_cast<int>(row.speed) << " " << row.pending << " " << row.processors;
  }
}

// Tasks that fan out into further tasks of the same batch, and tasks that
// wait for inner batches of their own, both finish on a pool of one thread.
TEST(ThreadPoolTest, NestedWorkFinishesOnASingleThread) {
  auto pool = ThreadPool::create(1, kStackBytes);
  ASSERT_TRUE(pool.has_value());

  std::atomic<int> leaves{0};
  TaskBatch fan_out(**pool);
  // Each level submits two tasks to the same batch and returns, so depth 10 yields 2^10 = 1024
  // leaves with no task ever blocking.
  std::function<void(int)> spread = [&](int depth) {
    if (depth == 0) {
      leaves.fetch_add(1);
      return;
    }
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
    // This wait runs on the pool's only thread; it gets through only because wait runs queued
    // tasks while helping. Depth 8 gives 2^8 = 256 innermost calls.
    ASSERT_TRUE(inner.wait().has_value());
  };
  TaskBatch outer(**pool);
  outer.submit([&] { nest(8); });
  ASSERT_TRUE(outer.wait().has_value());
  EXPECT_EQ(inner_done.load(), 256);
}

TEST(ThreadPoolTest, ManyThreadsShareOneBatch) {
  auto pool = ThreadPool::create(8, kStackBytes);
  ASSERT_TRUE(pool.has_value());
  std::atomic<long> sum{0};
  TaskBatch batch(**pool);
  for (int i = 1; i <= 2000; ++i) batch.submit([&sum, i] { sum.fetch_add(i); });
  ASSERT_TRUE(batch.wait().has_value());
  // 1 + 2 + ... + 2000 = 2000 × 2001 / 2 = 2,001,000.
  EXPECT_EQ(sum.load(), 2000L * 2001 / 2);
  // The batch can be used again once waited for.
  batch.submit([&sum] { sum.store(-1); });
  ASSERT_TRUE(batch.wait().has_value());
  EXPECT_EQ(sum.load(), -1);
}

TEST(ThreadPoolTest, AnEscapedExceptionIsReportedAndThePoolGoesOn) {
  auto pool = ThreadPool::create(2, kStackBytes);
  ASSERT_TRUE(pool.has_value());
  std::atomic<int> ran{0};
  TaskBatch batch(**pool);
  batch.submit([] { throw std::runtime_error("listing broke"); });
  for (int i = 0; i < 10; ++i) batch.submit([&] { ran.fetch_add(1); });
  auto done = batch.wait();
  ASSERT_FALSE(done.has_value());
  // The first escaped exception's text is returned, yet the other ten tasks still ran.
  EXPECT_EQ(done.error(), "listing broke");
  EXPECT_EQ(ran.load(), 10);

  batch.submit([&] { ran.fetch_add(1); });
  // wait cleared the recorded failure, so the reused batch reports success.
  EXPECT_TRUE(batch.wait().has_value());
  EXPECT_EQ(ran.load(), 11);
}

}  // namespace
}  // namespace vesk
