#include "base/format_size.h"

#include <charconv>

namespace vesk {

std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  if (bytes < kKb) return std::to_string(bytes) + " bytes";
  const char* unit = bytes < kMb ? " KB" : bytes < kGb ? " MB" : " GB";
  const std::uint64_t div = bytes < kMb ? kKb : bytes < kGb ? kMb : kGb;
  // to_chars rounds like printf in the C locale (exact value, ties to even)
  // but never takes a decimal comma from a locale the GUI toolkit set.
  // Dividing by a power of two is exact, so a tie in the text is a real tie.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(bytes) / static_cast<double>(div),
                               std::chars_format::fixed, 2);
  return std::string(buf, r.ptr) + unit;
}

}  // namespace vesk
