/*
 * Pins TZ to a fixed zone so that the formatted texts do not depend on the machine's zone, then
 * restores TZ.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace vesk {
namespace {

TEST(TimeTextTest, FormatsInTheLocalZone) {
  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  // POSIX writes offsets reversed, so "UTC-2" is two hours ahead and the epoch reads as 02:00:00.
  setenv("TZ", "UTC-2", 1);  // POSIX sign: two hours east of UTC
  tzset();
  EXPECT_EQ(local_time_text(0, kDateTimeFormat), "1970-01-01 02:00:00");
  EXPECT_EQ(local_time_text(1781430001, kJobIdTimeFormat), "20260614-114001");
  // Unsets TZ again if it was unset before, so later tests see the original zone.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace vesk
