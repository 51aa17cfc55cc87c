// Saturating arithmetic on byte and work counts: a sum that would pass the
// largest 64-bit value stays at it, so a huge total reads as "more than
// there is" instead of wrapping round to a small one. Pure; thread safe.
#pragma once

#include <cstdint>
#include <limits>

namespace vesk {

// a + b, or the largest 64-bit value when the sum would not fit.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

}  // namespace vesk
