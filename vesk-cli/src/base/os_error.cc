#include "base/os_error.h"

#include <cstring>

namespace vesk {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r: returns the message, which may or may not live in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

}  // namespace vesk
