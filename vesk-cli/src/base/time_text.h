// Local-time texts of journals, reports and job identifiers.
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

// The current local time as "%Y-%m-%d %H:%M:%S".
std::string now_text();

}  // namespace vesk
