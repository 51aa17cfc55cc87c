/*
 * Tests of FakeClock: time moves only by hand, a wait becomes due only at its deadline, OnWait
 * mode jumps to the deadline, and a stop ends a wait. Threaded tests call wait_for_waiters before
 * advancing, so that the wait has recorded its deadline first.
 */
#include "testing/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>

#include <stdlib.h>
#include <time.h>

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, TimeMovesOnlyWhenAdvanced) {
  FakeClock clock;
  const auto wall = clock.wall_now();
  const auto mono = clock.monotonic_now();
  EXPECT_EQ(wall, FakeClock::kDefaultWall);
  clock.advance(1500ms);
  EXPECT_EQ(clock.wall_now() - wall, 1500ms);
  EXPECT_EQ(clock.monotonic_now() - mono, 1500ms);
  // A negative advance is clamped and leaves the monotonic time unchanged.
  clock.advance(-5s);
  EXPECT_EQ(clock.monotonic_now() - mono, 1500ms);

  clock.set_wall(wall - 24h);
  EXPECT_EQ(clock.wall_now(), wall - 24h);
  EXPECT_EQ(clock.monotonic_now() - mono, 1500ms);
}

TEST(FakeClockTest, NowTextIsTheClocksLocalTime) {
  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC-2", 1);  // POSIX sign: two hours east of UTC
  tzset();
  FakeClock clock;
  EXPECT_EQ(now_text(clock), "2026-03-14 11:26:53");
  clock.advance(61s);
  EXPECT_EQ(now_text(clock), "2026-03-14 11:27:54");
  // Restores TZ, or removes it when it was unset, and reloads it so that later tests see the old
  // zone.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(FakeClockTest, AWaitWakesOnlyOnceAdvancedToItsDeadline) {
  FakeClock clock;
  auto waited = std::async(std::launch::async, [&] { return clock.wait_for(5s); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // 4999 ms leaves the wait 1 ms short, so it still counts as a waiter and its future is not
  // ready.
  clock.advance(4999ms);
  EXPECT_EQ(clock.waiters(), 1u);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_EQ(clock.waiters(), 0u);
  EXPECT_TRUE(waited.get());
}

TEST(FakeClockTest, AdvancingOnWaitJumpsToTheDeadline) {
  FakeClock clock;
  clock.set_advance(FakeClock::Advance::OnWait);
  const auto mono = clock.monotonic_now();
  EXPECT_TRUE(clock.wait_for(5s));
  // A deadline already reached returns true without moving the time, which the next line checks.
  EXPECT_TRUE(clock.wait_until(mono, {}));
  EXPECT_EQ(clock.monotonic_now() - mono, 5s);
  EXPECT_EQ(clock.wall_now(), FakeClock::kDefaultWall + 5s);
  std::stop_source stopped;
  stopped.request_stop();
  // A requested stop skips the jump and returns false, so the time stays 5 seconds ahead.
  EXPECT_FALSE(clock.wait_for(1h, stopped.get_token()));
  EXPECT_EQ(clock.monotonic_now() - mono, 5s);
}

TEST(FakeClockTest, AStopEndsAWait) {
  FakeClock clock;
  std::stop_source source;
  auto waited = std::async(std::launch::async, [&] { return clock.wait_for(1h, source.get_token()); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  source.request_stop();
  EXPECT_FALSE(waited.get());
  // After a stopped wait, a zero-length wait still returns true.
  EXPECT_TRUE(clock.wait_for(0s));
}

}  // namespace
}  // namespace vesk::testing
