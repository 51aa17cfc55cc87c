/*
 * Formats a time_t as local time through localtime_r and strftime in a 128-byte buffer.
 */
#include "base/time_text.h"

namespace vesk {

std::string local_time_text(std::time_t when, const char* format) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[128];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace vesk
