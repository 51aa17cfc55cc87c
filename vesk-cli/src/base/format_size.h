// format_size: a byte count as users read it in reports and errors.
// Pure function; thread safe.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// Below 1024 "{n} bytes"; else the count in KB, MB or GB (1024-based) with
// two decimals, an exact tie rounded to the even digit ("1.50 KB").
std::string format_size(std::uint64_t bytes);

}  // namespace vesk
