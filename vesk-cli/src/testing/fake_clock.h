// FakeClock: a Clock whose time moves only when a test advances it. Waits
// on it block until the test advances the monotonic time to their deadline
// (or stops them); waiters() and wait_for_waiters let a test know that the
// code under test has reached its wait before advancing, so a test of a
// 5-second wait runs at once and never races the real time. Thread safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>

#include "platform/clock.h"

namespace vesk::testing {

class FakeClock final : public Clock {
 public:
  // How the time moves: only by advance, or also by every wait, which then
  // jumps the time to its deadline and returns at once (for tests that only
  // need a wait to pass, and measure how long it was).
  enum class Advance : std::uint8_t { ByHand, OnWait };

  // 2026-03-14 09:26:53 UTC: a fixed, unremarkable date.
  static constexpr std::chrono::system_clock::time_point kDefaultWall{std::chrono::seconds(1'773'480'413)};

  // A clock whose wall time starts at `wall`; its monotonic time starts at
  // an arbitrary point.
  explicit FakeClock(std::chrono::system_clock::time_point wall = kDefaultWall);

  std::chrono::system_clock::time_point wall_now() override;
  std::chrono::steady_clock::time_point monotonic_now() override;
  bool wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) override;

  // Moves both the wall and the monotonic time forward by `by` (a negative
  // amount is treated as zero) and wakes the waits that became due.
  void advance(std::chrono::steady_clock::duration by);

  // Chooses how the time moves from now on; ByHand at first.
  void set_advance(Advance advance);

  // Sets the wall time alone, as when the system time is changed; the
  // monotonic time does not move.
  void set_wall(std::chrono::system_clock::time_point wall);

  // The number of waits in wait_until whose deadline the clock has not
  // reached (a wait that advance made due no longer counts, even before its
  // thread has run on).
  std::size_t waiters() const;

  // Blocks until waiters() is at least `count`, or
  // `real_timeout` of real time passes (so that a broken test fails instead
  // of hanging). True when the count was reached.
  bool wait_for_waiters(std::size_t count, std::chrono::milliseconds real_timeout = std::chrono::seconds(30));

 private:
  mutable std::mutex mu_;
  std::condition_variable_any time_moved_;  // advance, for the waits
  std::condition_variable waiters_changed_;  // a wait began or ended, for wait_for_waiters
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point monotonic_;
  Advance advance_ = Advance::ByHand;
  std::multiset<std::chrono::steady_clock::time_point> deadlines_;  // of the waits in progress

  std::size_t pending_locked() const;
};

}  // namespace vesk::testing
