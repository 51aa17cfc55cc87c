#include <condition_variable>
#include <mutex>

#include "base/time_text.h"
#include "platform/clock.h"

namespace vesk {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic_now() override { return std::chrono::steady_clock::now(); }

  bool wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) override {
    // Each wait has its own mutex and condition: nothing but the stop
    // request ever wakes it, and waiters do not contend with each other.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock::~Clock() = default;

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

std::string now_text(Clock& clock) {
  return local_time_text(std::chrono::system_clock::to_time_t(clock.wall_now()), kDateTimeFormat);
}

}  // namespace vesk
