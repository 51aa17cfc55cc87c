#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(SystemClockTest, WaitEndsAtTheDeadline) {
  Clock& clock = system_clock();
  const auto before = clock.monotonic_now();
  EXPECT_TRUE(clock.wait_until(before - 1s, {}));
  EXPECT_TRUE(clock.wait_for(1ms));
  EXPECT_GE(clock.monotonic_now() - before, 1ms);
}

TEST(SystemClockTest, StopEndsAWaitEarly) {
  Clock& clock = system_clock();
  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(clock.wait_for(1h, already.get_token()));

  // Whether the request lands before or during the wait, the hour-long
  // wait must end.
  std::stop_source source;
  std::thread stopper([&] { source.request_stop(); });
  EXPECT_FALSE(clock.wait_for(1h, source.get_token()));
  stopper.join();
}

}  // namespace
}  // namespace vesk
