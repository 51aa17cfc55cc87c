#include "base/copy_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A gate that never opens would hang the test run; give up loudly instead.
constexpr auto kDeadlock = 30s;

std::future<bool> enter_gate(CopyControl& c) {
  return std::async(std::launch::async, [&c] { return c.wait_while_paused(); });
}

TEST(CopyControlTest, FreshControlPassesTheGate) {
  CopyControl c;
  EXPECT_FALSE(c.is_stopped());
  EXPECT_FALSE(c.wait_while_paused());
  EXPECT_EQ(c.work_done.load(), 0u);
  EXPECT_EQ(c.work_total.load(), 0u);
}

TEST(CopyControlTest, StopWithoutPauseIsSeenAtOnce) {
  CopyControl c;
  c.stop();
  EXPECT_TRUE(c.is_stopped());
  EXPECT_TRUE(c.wait_while_paused());
}

TEST(CopyControlTest, ResumeOrStopReleasesEveryBlockedWorker) {
  for (const bool stop : {false, true}) {
    CopyControl c;
    c.pause();
    std::vector<std::future<bool>> workers;
    for (int i = 0; i < 4; ++i) workers.push_back(enter_gate(c));
    ASSERT_TRUE(c.wait_until_held(4, kDeadlock));
    for (auto& w : workers) EXPECT_EQ(w.wait_for(0ms), std::future_status::timeout);
    stop ? c.stop() : c.resume();
    for (auto& w : workers) {
      ASSERT_EQ(w.wait_for(kDeadlock), std::future_status::ready);
      EXPECT_EQ(w.get(), stop);
    }
  }
}

TEST(CopyControlTest, PauseAfterStopBlocksAgain) {
  CopyControl c;
  c.stop();
  c.pause();
  EXPECT_EQ(c.state(), RunState::Paused);
  EXPECT_FALSE(c.wait_until_held(1, 0ms));
  auto w = enter_gate(c);
  ASSERT_TRUE(c.wait_until_held(1, kDeadlock));
  EXPECT_EQ(w.wait_for(0ms), std::future_status::timeout);
  c.resume();
  ASSERT_EQ(w.wait_for(kDeadlock), std::future_status::ready);
  EXPECT_FALSE(w.get());
}

// A stop or pause answers only once a destination begun before it exists,
// and a start asked for after it is refused.
TEST(CopyControlTest, StopAndPauseWaitForTheStartsUnderWay) {
  for (const bool stop : {false, true}) {
    CopyControl c(kDeadlock);
    ASSERT_TRUE(c.begin_start());
    auto setter = std::async(std::launch::async, [&c, stop] { stop ? c.stop() : c.pause(); });
    while (c.state() == RunState::Running) std::this_thread::yield();
    EXPECT_FALSE(c.begin_start());
    // A setter that did not wait would be back well within this.
    EXPECT_EQ(setter.wait_for(100ms), std::future_status::timeout);
    c.end_start();
    ASSERT_EQ(setter.wait_for(kDeadlock), std::future_status::ready);
    c.resume();
    EXPECT_TRUE(c.begin_start());
    c.end_start();
  }
}

TEST(CopyControlTest, AStartThatHangsDoesNotHoldTheStop) {
  CopyControl c(1ms);
  ASSERT_TRUE(c.begin_start());
  auto setter = std::async(std::launch::async, [&c] { c.stop(); });
  ASSERT_EQ(setter.wait_for(kDeadlock), std::future_status::ready);
  EXPECT_TRUE(c.is_stopped());
  c.end_start();
}

// A resume or stop that lands between a worker's finding Paused and its going
// to sleep must still wake it. Hammer that window many times.
TEST(CopyControlTest, NoWakeUpIsLost) {
  for (int round = 0; round < 2000; ++round) {
    CopyControl c;
    c.pause();
    std::atomic<bool> entered{false};
    auto w = std::async(std::launch::async, [&] {
      entered = true;
      return c.wait_while_paused();
    });
    while (!entered) std::this_thread::yield();
    const bool stop = round % 2 == 1;
    stop ? c.stop() : c.resume();
    ASSERT_EQ(w.wait_for(kDeadlock), std::future_status::ready) << "round " << round;
    EXPECT_EQ(w.get(), stop);
  }
}

TEST(CopyControlTest, CountersAreSharedAcrossThreads) {
  CopyControl c;
  c.work_total = 4000;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) c.work_done.fetch_add(1);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.work_done.load(), c.work_total.load());
}

}  // namespace
}  // namespace vesk
