// The text an OS error is expected to show, built from strerror so that no
// test hard-codes the C library's wording.
#pragma once

#include <cstring>
#include <string>

namespace vesk::testing {

inline std::string os_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace vesk::testing
