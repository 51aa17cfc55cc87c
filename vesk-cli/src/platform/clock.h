// Clock: the engine's only source of time and its only way to wait. Wall
// time dates records and texts; monotonic time measures durations and
// throttles; wait_until is a wait that a stop request ends early. The engine
// takes a Clock& from its caller, so a test can hand in a clock it advances
// by hand (testing/fake_clock.h) and run the engine's waits in simulated
// time. Every implementation is thread safe.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

namespace vesk {

class Clock {
 public:
  virtual ~Clock();

  // The current date and time (may jump when the system time is set).
  virtual std::chrono::system_clock::time_point wall_now() = 0;

  // A time that only moves forward, for measuring durations.
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;

  // Blocks the caller until monotonic_now() reaches `deadline` or a stop is
  // requested through `stop`, whichever comes first. Returns true when the
  // deadline was reached, false when the stop was requested (before or
  // during the wait). A token with no stop state never ends the wait early.
  // Any number of threads may wait at once.
  virtual bool wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) = 0;

  // wait_until(monotonic_now() + duration, stop).
  bool wait_for(std::chrono::steady_clock::duration duration, std::stop_token stop = {}) {
    return wait_until(monotonic_now() + duration, std::move(stop));
  }
};

// The machine's clocks. Lives for the whole process.
Clock& system_clock();

// The wall time of `clock` in the local time zone as "%Y-%m-%d %H:%M:%S".
std::string now_text(Clock& clock);

}  // namespace vesk
