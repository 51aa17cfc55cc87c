// CopyControl: the control of one copy or production run, shared by the
// application (pause, resume, stop), the run's driver and workers (the gate)
// and the progress batcher (the work counters). Every operation is safe from
// any thread at any time; share it through std::shared_ptr.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vesk {

enum class RunState : std::uint8_t { Running = 0, Paused = 1, Stopped = 2 };

class CopyControl {
 public:
  // At most this long a stop or pause waits for a file start under way: a
  // destination that hangs in its making does not hold up the answer.
  static constexpr std::chrono::milliseconds kStartWait{500};

  // `start_wait`: how long stop and pause wait for the file starts under
  // way (kStartWait unless a test needs otherwise).
  explicit CopyControl(std::chrono::milliseconds start_wait = kStartWait) : start_wait_(start_wait) {}
  CopyControl(const CopyControl&) = delete;
  CopyControl& operator=(const CopyControl&) = delete;

  // Units of work done and in all (their meaning belongs to the copy run's
  // work accounting). The driver sets both before its workers start.
  std::atomic<std::uint64_t> work_done{0};
  std::atomic<std::uint64_t> work_total{0};

  RunState state() const { return state_.load(); }
  bool is_stopped() const { return state_.load() == RunState::Stopped; }

  // Each setter stores its state whatever the current one is.
  // stop and resume wake every thread waiting in wait_while_paused; pause
  // wakes nobody (workers notice it at their next pass through the gate).
  // stop and pause return once every file start begun before them has
  // ended (see begin_start), or after kStartWait should one hang.
  void stop();
  void pause();
  void resume();

  // A file's start, the making of its destination, bracketed against stop
  // and pause: begin_start answers true, and the start may go ahead, only
  // while the run is running; end_start follows every true answer once the
  // destination exists or failed. Once stop or pause has returned, no
  // destination is made that was not begun before it.
  bool begin_start();
  void end_start();
  // begin_start once the run is not paused: waits out a pause, and answers
  // false, with no start begun, when the run is stopped.
  bool wait_to_start();

  // The gate. Returns at once unless the run is paused; otherwise blocks
  // until it is not. Returns true when the state that ended the wait (or
  // was found at once) is Stopped, false when Running.
  bool wait_while_paused();

  // Blocks until the gate holds at least `count` threads at once, or until
  // `timeout` passes (true when the count was reached). Lets a caller know
  // that a pause has taken hold, not only that it was asked for.
  bool wait_until_held(std::size_t count, std::chrono::milliseconds timeout);

 private:
  void set_and_wake(RunState s);
  void wait_for_starts();

  std::atomic<RunState> state_{RunState::Running};
  // Guards no data: it orders the gate's check-then-sleep against the
  // wake-ups of stop and resume, so no wake-up falls between the two.
  std::mutex pause_lock_;
  std::condition_variable resume_signal_;
  std::condition_variable held_signal_;
  std::size_t held_ = 0;  // threads asleep in the gate; guarded by pause_lock_
  // Starts under way. A start counts itself before it reads the state and a
  // setter stores the state before it reads the count, so of any start and
  // setter at least one sees the other.
  std::atomic<std::size_t> starting_{0};
  const std::chrono::milliseconds start_wait_;
  std::mutex start_lock_;
  std::condition_variable starts_ended_;
};

// Ends, when it goes, a start that CopyControl allowed.
class StartEnd {
 public:
  explicit StartEnd(CopyControl& control) : control_(control) {}
  StartEnd(const StartEnd&) = delete;
  StartEnd& operator=(const StartEnd&) = delete;
  ~StartEnd() { control_.end_start(); }

 private:
  CopyControl& control_;
};

}  // namespace vesk
