/*
 * Converts between MS-DOS date and time fields and seconds since the Unix epoch in UTC, through a
 * day count from 1970-01-01 that days_from_civil computes and civil_from_days inverts.
 */
#include "icloudproduction/zip_format.h"

namespace vesk::icloudproduction::zip {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil), and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day ends a year; January and February belong to the year
  // before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule; m must be 1 to 12, which dos_to_file_time checks before this call.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<platform::FileTime> dos_to_file_time(DosDateTime dos) {
  // Date bits: year since 1980 in 9-15, month in 5-8, day in 0-4; time bits: hour in 11-15, minute
  // in 5-10, halved seconds in 0-4.
  const std::int64_t year = 1980 + (dos.date >> 9);
  const unsigned month = (dos.date >> 5) & 0x0f;
  const unsigned day = dos.date & 0x1f;
  const unsigned hour = dos.time >> 11;
  const unsigned minute = (dos.time >> 5) & 0x3f;
  const unsigned second = (dos.time & 0x1f) * 2;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // The fields can hold hours up to 31, minutes up to 63 and seconds up to 62, so each is checked
  // here.
  if (hour > 23 || minute > 59 || second > 58) return std::nullopt;
  const std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return platform::FileTime{secs, 0};
}

DosDateTime dos_from_unix_seconds(std::int64_t seconds) {
  // lo is day 3652 times 86400, i.e. 315532800; hi ends on an even second, the last that a halved
  // field can hold.
  const std::int64_t lo = days_from_civil(1980, 1, 1) * 86400;
  const std::int64_t hi = days_from_civil(2107, 12, 31) * 86400 + 86398;
  if (seconds < lo) seconds = lo;
  if (seconds > hi) seconds = hi;
  // After clamping, seconds is positive, so / and % yield the day and time of day with no negative
  // remainder.
  const std::int64_t days = seconds / 86400;
  const std::int64_t rest = seconds % 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  DosDateTime out;
  // y - 1980 is at most 127, which fits the 7-bit year field.
  out.date = static_cast<std::uint16_t>(((y - 1980) << 9) | (m << 5) | d);
  // (rest % 60) / 2 drops an odd second: 59 becomes field 29, read back as 58.
  out.time = static_cast<std::uint16_t>(((rest / 3600) << 11) | (((rest / 60) % 60) << 5) | ((rest % 60) / 2));
  return out;
}

}  // namespace vesk::icloudproduction::zip
