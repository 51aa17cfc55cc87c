// Local-time texts of journals, reports and job identifiers. The current
// time comes from the OS layer's clock (now_text in platform/clock.h).
// Thread safe (localtime_r).
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace vesk {

inline constexpr const char* kDateTimeFormat = "%Y-%m-%d %H:%M:%S";
inline constexpr const char* kJobIdTimeFormat = "%Y%m%d-%H%M%S";

// `when` in the local time zone, formatted by strftime's `format`.
std::string local_time_text(std::time_t when, const char* format);

}  // namespace vesk
