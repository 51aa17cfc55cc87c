/*
 * One mutex guards both times, the mode, and the multiset of deadlines of the waits in progress.
 * wait_until records its deadline, wakes wait_for_waiters, and blocks on time_moved_ until the
 * monotonic time reaches the deadline or a stop is requested. time_moved_ is a
 * condition_variable_any so that it can take the stop_token. advance moves both times, then wakes
 * both condition variables outside the lock.
 */
#include "testing/fake_clock.h"

#include <algorithm>
#include <iterator>

namespace vesk::testing {

FakeClock::FakeClock(std::chrono::system_clock::time_point wall)
    : wall_(wall), monotonic_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

std::chrono::system_clock::time_point FakeClock::wall_now() {
  std::lock_guard lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::monotonic_now() {
  std::lock_guard lock(mu_);
  return monotonic_;
}

bool FakeClock::wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // In OnWait mode, a deadline already reached is not jumped to; it takes the blocking path below,
  // whose predicate holds at once.
  if (advance_ == Advance::OnWait && !stop.stop_requested() && deadline > monotonic_) {
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - monotonic_);
    monotonic_ = deadline;
    lock.unlock();
    time_moved_.notify_all();
    waiters_changed_.notify_all();
    return true;
  }
  const auto entry = deadlines_.insert(deadline);
  waiters_changed_.notify_all();
  const bool due = time_moved_.wait(lock, stop, [&] { return monotonic_ >= deadline; });
  deadlines_.erase(entry);
  waiters_changed_.notify_all();
  // A stop makes this false even when the deadline was also reached.
  return due && !stop.stop_requested();
}

void FakeClock::advance(std::chrono::steady_clock::duration by) {
  {
    std::lock_guard lock(mu_);
    by = std::max(by, std::chrono::steady_clock::duration::zero());
    monotonic_ += by;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }
  time_moved_.notify_all();
  waiters_changed_.notify_all();
}

void FakeClock::set_advance(Advance advance) {
  std::lock_guard lock(mu_);
  advance_ = advance;
}

void FakeClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mu_);
  wall_ = wall;
}

std::size_t FakeClock::pending_locked() const {
  // upper_bound leaves out deadlines equal to the current time. At monotonic T with deadlines {T,
  // T+5s}, this counts 1.
  return static_cast<std::size_t>(std::distance(deadlines_.upper_bound(monotonic_), deadlines_.end()));
}

std::size_t FakeClock::waiters() const {
  std::lock_guard lock(mu_);
  return pending_locked();
}

bool FakeClock::wait_for_waiters(std::size_t count, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mu_);
  return waiters_changed_.wait_for(lock, real_timeout, [&] { return pending_locked() >= count; });
}

}  // namespace vesk::testing
