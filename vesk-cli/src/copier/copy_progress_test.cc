/*
 * Checks that credits follow the bytes until clamped at the budget, that finish_work makes up the
 * rest, that budgets saturate, and that files ending on several threads each get their own count
 * and message.
 */
#include "copier/copy_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include "hasher/hash_test_util.h"

namespace vesk {
namespace {

TEST(CopyProgressTest, CreditsFollowTheBytesButNeverPassTheBudget) {
  std::atomic<std::uint64_t> work_done{0};
  testing::RecordingBar bar;
  CopyProgress progress{.bar = &bar, .work_done = work_done, .total_files = 1};
  WorkShare share{.progress = progress, .budget = work_budget(1000, 2)};
  EXPECT_EQ(share.budget, 2000u);
  // Each add credits 600 until the fourth, which is clamped to the 200 left: 1800 + 200 = 2000.
  for (std::uint64_t expected : {600u, 1200u, 1800u, 2000u}) {
    add_work(share, 600);
    EXPECT_EQ(share.credited, expected);
    EXPECT_EQ(work_done.load(), expected);
    EXPECT_EQ(bar.position(), expected);
  }
  // Nothing is left, so work_done stays at 2000.
  finish_work(share);
  EXPECT_EQ(work_done.load(), 2000u);
}

TEST(CopyProgressTest, FinishWorkCreditsWhatIsLeft) {
  std::atomic<std::uint64_t> work_done{0};
  CopyProgress progress{.bar = nullptr, .work_done = work_done, .total_files = 1};
  // A file ended with no credits, such as a skipped one, is credited its whole budget at once.
  WorkShare skipped{.progress = progress, .budget = 2000};
  finish_work(skipped);
  EXPECT_EQ(work_done.load(), 2000u);
  WorkShare half{.progress = progress, .budget = 1000};
  add_work(half, 400);
  // 400 credited, plus the 600 left, makes 1000; with the earlier 2000 that is 3000.
  finish_work(half);
  EXPECT_EQ(work_done.load(), 3000u);
}

TEST(CopyProgressTest, BudgetSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // kMax is odd: (kMax/2 + 1) x 2 is kMax + 1 and saturates, while kMax/2 x 2 is kMax - 1.
  EXPECT_EQ(work_budget(kMax / 2 + 1, 2), kMax);
  EXPECT_EQ(work_budget(kMax / 2, 2), kMax - 1);
  EXPECT_EQ(work_budget(kMax, 1), kMax);
}

TEST(CopyProgressTest, FilesEndingOnManyThreadsAreEachCounted) {
  std::atomic<std::uint64_t> work_done{0};
  testing::RecordingBar bar;
  CopyProgress progress{.bar = &bar, .work_done = work_done, .total_files = 3};
  std::vector<std::uint64_t> counts(3);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        WorkShare share{.progress = progress, .budget = 100};
        add_work(share, 30);
        finish_work(share);
        counts[i] = count_file_done(progress);
      });
    }
  }
  // Threads end in any order, so only the sorted counts are fixed.
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(progress.files_done.load(), 3u);
  // Three files, each with a budget of 100.
  EXPECT_EQ(work_done.load(), 300u);
  auto messages = bar.messages();
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"1/3 files", "2/3 files", "3/3 files"}));
}

}  // namespace
}  // namespace vesk
